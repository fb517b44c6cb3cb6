/*
 * Shares two on/off values, reachability and Wi-Fi, between processes as the states of named
 * notifications. Publishing sets a name's state and posts the name; following registers a handler
 * for each name on one serial queue, which reads the state back and passes it to
 * NetworkConditions. A one-off read or publish uses a token of its own, cancelled before the
 * return.
 */
#include "platform/urlload/system_network.h"

#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/notify/named.h"
#include "platform/urlload/network_conditions.h"

namespace platform::urlload {
namespace {

// -1 not published (or unreadable), 0 off, 1 on.
int stateOfToken(int token) {
    uint64_t state = 0;
    if (notify::getState(token, &state) != notify::kStatusOK) return -1;
    if (state != kSystemNetworkOff && state != kSystemNetworkOn) return -1;
    return state == kSystemNetworkOn ? 1 : 0;
}

int stateOf(const char *name) {
    int token = 0;
    if (notify::registerCheck(name, &token) != notify::kStatusOK) return -1;
    const int v = stateOfToken(token);
    notify::cancel(token);
    return v;
}

bool publish(const char *name, bool on) {
    int token = 0;
    if (notify::registerCheck(name, &token) != notify::kStatusOK) return false;
    // The state is set before the post, so a follower woken by the post reads the new value. When
    // the set fails, nothing is posted.
    const bool ok = notify::setState(token, on ? kSystemNetworkOn : kSystemNetworkOff) == notify::kStatusOK &&
                    notify::post(name) == notify::kStatusOK;
    notify::cancel(token);
    return ok;
}

void applyReachability(int token) {
    if (int v = stateOfToken(token); v >= 0) NetworkConditions::setReachable(v == 1);
}
void applyWiFi(int token) {
    if (int v = stateOfToken(token); v >= 0) NetworkConditions::setWifiEnabled(v == 1);
}

}  // namespace

bool followSystemNetwork() {
    static bool followed = [] {
        // One queue: a change is applied after the one posted before it.
        auto queue = dispatch::Queue::createSerial("com.ovrin.network.follow");
        int reachToken = 0, wifiToken = 0;
        if (notify::registerDispatch(kSystemReachabilityName, &reachToken, queue, &applyReachability) !=
                notify::kStatusOK ||
            notify::registerDispatch(kSystemWiFiName, &wifiToken, queue, &applyWiFi) != notify::kStatusOK)
            return false;
        // The first read runs on the handlers' queue, so it cannot interleave with a change being
        // applied, and sync has both values applied before the caller goes on.
        queue->sync([=] {
            applyReachability(reachToken);
            applyWiFi(wifiToken);
        });
        return true;
    }();
    return followed;
}

bool publishSystemReachability(bool reachable) { return publish(kSystemReachabilityName, reachable); }
bool publishSystemWiFi(bool enabled) { return publish(kSystemWiFiName, enabled); }

SystemNetworkState readSystemNetwork() { return {stateOf(kSystemReachabilityName), stateOf(kSystemWiFiName)}; }

}  // namespace platform::urlload
