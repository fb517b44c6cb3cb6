#include "platform/urlload/network_conditions.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::urlload {
namespace {

struct Conditions {
    bool reachable = true;
    NetworkConditions::Interface interface = NetworkConditions::Interface::WiFi;
    bool power = true;
};

Conditions fromEnvironment() {
    Conditions c;
    if (const char *n = std::getenv("CORVEL_NETWORK")) {
        if (std::strcmp(n, "unreachable") == 0) c.reachable = false;
        else if (std::strcmp(n, "cellular") == 0) c.interface = NetworkConditions::Interface::Cellular;
    }
    if (const char *p = std::getenv("CORVEL_EXTERNAL_POWER")) c.power = std::strcmp(p, "0") != 0;
    return c;
}

// Never destroyed: URL loading's I/O thread may read them while the process ends.
std::mutex &mutex() {
    static auto *m = new std::mutex();
    return *m;
}
Conditions &state() {
    static auto *c = new Conditions(fromEnvironment());
    return *c;
}
std::function<void()> &handler() {
    static auto *h = new std::function<void()>();
    return *h;
}

template <class F>
void change(F f) {
    std::function<void()> h;
    {
        std::lock_guard<std::mutex> lock(mutex());
        f(state());
        h = handler();
    }
    if (h) h();
}

}  // namespace

bool NetworkConditions::reachable() {
    std::lock_guard<std::mutex> lock(mutex());
    return state().reachable;
}
void NetworkConditions::setReachable(bool reachable) {
    change([&](Conditions &c) { c.reachable = reachable; });
}
NetworkConditions::Interface NetworkConditions::interface() {
    std::lock_guard<std::mutex> lock(mutex());
    return state().interface;
}
void NetworkConditions::setInterface(Interface interface) {
    change([&](Conditions &c) { c.interface = interface; });
}
bool NetworkConditions::onExternalPower() {
    std::lock_guard<std::mutex> lock(mutex());
    return state().power;
}
void NetworkConditions::setOnExternalPower(bool onPower) {
    change([&](Conditions &c) { c.power = onPower; });
}
void NetworkConditions::reset() {
    change([](Conditions &c) { c = fromEnvironment(); });
}
void NetworkConditions::setChangeHandler(std::function<void()> h) {
    std::lock_guard<std::mutex> lock(mutex());
    handler() = std::move(h);
}

}  // namespace platform::urlload
