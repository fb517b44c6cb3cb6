#pragma once
// The simulated state of the device's network, which URL loading consults
// before it starts a task: whether the network is reachable, over Wi-Fi or
// cellular, and whether the device is on external power. Tests (and a person
// at the console) set it; a change wakes the tasks that wait on it.
//
// A process starts reachable over Wi-Fi on external power, unless the
// environment says otherwise: CORVEL_NETWORK=unreachable|wifi|cellular and
// CORVEL_EXTERNAL_POWER=0|1.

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

    // Back to the start-up state (tests).
    static void reset();

    // Called (on the setter's thread) after each change; URL loading uses it.
    static void setChangeHandler(std::function<void()> handler);
};

}  // namespace platform::urlload
