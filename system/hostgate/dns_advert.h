#pragma once
// DNS-SD advertising: the "syncing" registration for paired hosts (the
// service type followed by a checksum of each paired host's BUID) and the
// "pairing" one while wireless pairing is open, made as launch events that
// outlive the daemon; and the check of a Wi-Fi wake frame.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace sys {

struct data_ark;

inline constexpr const char *kSyncingEvent = "HOSTGATE.SALUTEL";
inline constexpr const char *kPairingEvent = "HOSTGATE.PAIRING.SALUTEL";
inline constexpr const char *kSyncingServiceType = "_ovrin-mobdev2._tcp";
inline constexpr const char *kPairingServiceType = "_ovrin-pairable._tcp";
inline constexpr int64_t kAdvertisedPort = 32498;

struct dns_context {
    std::mutex lock;
    data_ark *valueStore = nullptr;
    std::string dnssdServiceType;
    bool syncingRegistered = false;
    bool pairingRegistered = false;
};

bool dns_register(dns_context *ctx, const std::string *serviceString, bool syncing, bool pairing, bool power);
void dns_unregister(dns_context *ctx, bool syncing, bool pairing, bool power);
std::optional<std::string> copy_mdns_service_string();

// Wake frames: whether the frame carries the magic pattern (the MAC 16
// times) at the place its EtherType gives; and whether a wake that long
// ago (milliseconds) keeps the device awake.
bool wake_frame_matches(const platform::Bytes &frame, const platform::Bytes &pattern);
platform::Bytes wake_pattern_for(const platform::Bytes &macAddress);
bool wake_is_recent(int64_t nowMs, int64_t wakeMs);

}  // namespace sys
