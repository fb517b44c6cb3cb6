#pragma once
// DNS-SD advertising: the "syncing" registration for paired hosts (the
// service type followed by a checksum of each paired host's BUID) and the
// "pairing" one while wireless pairing is open, made as launch events that
// outlive the daemon; and the check of a Wi-Fi wake frame.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/devreg/devreg.h"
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
    // The system power registration: made once, kept until withdrawn.
    platform::devreg::IONotificationPortRef powerPort;
    platform::devreg::io_object_t powerNotifier = 0;
    platform::devreg::io_connect_t powerConnection = 0;
};

inline constexpr uint32_t kPowerCanSleep = 0xE0000270;
inline constexpr uint32_t kPowerWillSleep = 0xE0000280;
inline constexpr uint32_t kPowerWillNotSleep = 0xE0000290;
inline constexpr uint32_t kPowerHasPoweredOn = 0xE0000300;
inline constexpr uint32_t kPowerWillPowerOn = 0xE0000320;
inline constexpr const char *kWifiDriverClass = "OvrinBCMWLANCore";

// Takes the system's sleep and wake (once; dns_register with power does the
// same with its registrations).
bool dns_register_power(dns_context *ctx);
// System power: the advertisements go before sleep and come back after a
// wake, which also checks whether a Wi-Fi wake frame woke the device.
void _sleep_wake_notification_callback(dns_context *ctx, uint32_t messageType, intptr_t argument);
// Keeps the device awake 30 seconds when the Wi-Fi driver's last wake
// frame is ours and recent; true when it took the assertion.
bool _did_wake_for_wifi_wake_packet();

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
