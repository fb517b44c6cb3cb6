#pragma once
// The device's network for every process: the network stand-in
// (corvel-networkd) publishes whether the network is reachable and whether
// Wi-Fi is on as the states of two cross-process names, and a process that
// follows them sees each change through its NetworkConditions (observers
// included). Until the stand-in published a value, a follower keeps its own.

#include <cstdint>

namespace platform::urlload {

// The names' states: kSystemNetworkOff or kSystemNetworkOn (0: not published).
inline constexpr const char *kSystemReachabilityName = "com.ovrin.network.reachability";
inline constexpr const char *kSystemWiFiName = "com.ovrin.network.wifi";
inline constexpr uint64_t kSystemNetworkOff = 1;
inline constexpr uint64_t kSystemNetworkOn = 2;

// From now on this process's conditions follow the published ones (read at
// once, then on every post). False when the notification broker cannot be
// reached. Once per process; later calls answer the first one's result.
bool followSystemNetwork();

// Publishes the values given (the stand-in's side); false when the broker
// cannot be reached.
bool publishSystemReachability(bool reachable);
bool publishSystemWiFi(bool enabled);
// What is published now; nothing for a name not published yet.
struct SystemNetworkState {
    int reachable = -1;  // -1 not published, 0 off, 1 on
    int wifi = -1;
};
SystemNetworkState readSystemNetwork();

}  // namespace platform::urlload
