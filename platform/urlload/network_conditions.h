#pragma once
// The simulated state of the device's network, which URL loading consults
// before it starts a task: whether the network is reachable, over Wi-Fi or
// cellular, and whether the device is on external power. Tests (and a person
// at the console) set it; a change wakes the tasks that wait on it.
//
// A process starts reachable over Wi-Fi on external power, unless the
// environment says otherwise: CORVEL_NETWORK=unreachable|wifi|cellular and
// CORVEL_EXTERNAL_POWER=0|1.

#include <cstdint>
#include <functional>

namespace platform::urlload {

class NetworkConditions {
  public:
    enum class Interface { WiFi, Cellular };

    static bool reachable();
    static void setReachable(bool reachable);
    // The interface in use while reachable.
    static Interface interface();
    static void setInterface(Interface interface);
    static bool onExternalPower();
    static void setOnExternalPower(bool onPower);

    // Whether Wi-Fi is switched on (it may be on with no network in reach).
    // Starts on unless CORVEL_WIFI=0.
    static bool wifiEnabled();
    static void setWifiEnabled(bool enabled);

    // Back to the start-up state (tests).
    static void reset();

    // Observers of reachability and Wi-Fi changes, for services that follow
    // the network (called on the setter's thread, after the change, only
    // when the value changed). The token removes the observer.
    enum class Change { Reachability, WiFi };
    using Observer = std::function<void(Change change, bool value)>;
    static uint64_t addObserver(Observer observer);
    static void removeObserver(uint64_t token);

    // Called (on the setter's thread) after each change; URL loading uses it.
    static void setChangeHandler(std::function<void()> handler);
};

}  // namespace platform::urlload
