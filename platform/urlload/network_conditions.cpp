/*
 * Holds one process-wide set of simulated network conditions and tells listeners when they are
 * set. The setters and reset go through change(), which edits the state under the mutex and calls
 * out after releasing it; the getters take the same mutex. state(), handler() and observers() do
 * no locking themselves, so their callers must hold mutex().
 */
#include "platform/urlload/network_conditions.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace platform::urlload {
namespace {

struct Conditions {
    bool reachable = true;
    NetworkConditions::Interface interface = NetworkConditions::Interface::WiFi;
    bool power = true;
    bool wifi = true;
};

// An unlisted CORVEL_NETWORK value keeps the defaults, which is why "wifi" needs no branch. For
// the other two variables only the exact text "0" means off; "no" counts as on.
Conditions fromEnvironment() {
    Conditions c;
    if (const char *n = std::getenv("CORVEL_NETWORK")) {
        if (std::strcmp(n, "unreachable") == 0) c.reachable = false;
        else if (std::strcmp(n, "cellular") == 0) c.interface = NetworkConditions::Interface::Cellular;
    }
    if (const char *p = std::getenv("CORVEL_EXTERNAL_POWER")) c.power = std::strcmp(p, "0") != 0;
    if (const char *w = std::getenv("CORVEL_WIFI")) c.wifi = std::strcmp(w, "0") != 0;
    return c;
}

// Never destroyed: URL loading's I/O thread may read them while the process ends.
std::mutex &mutex() {
    static auto *m = new std::mutex();
    return *m;
}
Conditions &state() {
    // The environment is read at first use; later changes to it show only after reset().
    static auto *c = new Conditions(fromEnvironment());
    return *c;
}
std::function<void()> &handler() {
    static auto *h = new std::function<void()>();
    return *h;
}

struct Observers {
    uint64_t next = 1;
    std::map<uint64_t, NetworkConditions::Observer> byToken;
};
Observers &observers() {
    static auto *o = new Observers();
    return *o;
}

// Listeners are copied under the lock and called without it, because the mutex is not recursive: a
// listener that called a getter or removeObserver would otherwise deadlock.
template <class F>
void change(F f) {
    std::function<void()> h;
    std::vector<NetworkConditions::Observer> toCall;
    std::vector<std::pair<NetworkConditions::Change, bool>> changes;
    {
        std::lock_guard<std::mutex> lock(mutex());
        const Conditions before = state();
        f(state());
        h = handler();
        if (before.reachable != state().reachable)
            changes.emplace_back(NetworkConditions::Change::Reachability, state().reachable);
        if (before.wifi != state().wifi) changes.emplace_back(NetworkConditions::Change::WiFi, state().wifi);
        if (!changes.empty())
            for (auto &[token, o] : observers().byToken) toCall.push_back(o);
    }
    // Runs for each setter call, even when the value stayed the same, and before the observers.
    // Interface and power changes are told to this handler alone.
    if (h) h();
    // When reset() alters both values, all observers hear of reachability first, then of Wi-Fi.
    for (auto &[what, value] : changes)
        for (auto &o : toCall) o(what, value);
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
bool NetworkConditions::wifiEnabled() {
    std::lock_guard<std::mutex> lock(mutex());
    return state().wifi;
}
void NetworkConditions::setWifiEnabled(bool enabled) {
    change([&](Conditions &c) { c.wifi = enabled; });
}
uint64_t NetworkConditions::addObserver(Observer observer) {
    std::lock_guard<std::mutex> lock(mutex());
    // Tokens count up from 1, so 0 is not handed out.
    const uint64_t token = observers().next++;
    observers().byToken[token] = std::move(observer);
    return token;
}
// Does not wait for a change being delivered on another thread, so the observer may still be
// called once after this returns.
void NetworkConditions::removeObserver(uint64_t token) {
    std::lock_guard<std::mutex> lock(mutex());
    observers().byToken.erase(token);
}
void NetworkConditions::reset() {
    // Listeners stay registered and hear of the reset like any other change.
    change([](Conditions &c) { c = fromEnvironment(); });
}
// Replaces the previous handler; an empty function turns the calls off.
void NetworkConditions::setChangeHandler(std::function<void()> h) {
    std::lock_guard<std::mutex> lock(mutex());
    handler() = std::move(h);
}

}  // namespace platform::urlload
