#pragma once
// The challenge–response dialogue with a wired accessory's authentication
// coprocessor: up to the try limit, read its facts and certificate (or the
// cached one), check the certificate against the accessory authority, its
// serial number, version, revocation and charging grant, then have the
// coprocessor sign a fresh nonce and verify it. The certificate cache is
// kept as the outcome says. What follows from the outcome (the port tree,
// masks, power, lock-outs) is the bus port's.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/devreg/devreg.h"
#include "platform/value/value.h"

namespace accessory {

inline constexpr const char *kOvrinIDAuthCertNotCachedKey = "OvrinIDAuthCertNotCached";
inline constexpr const char *kOvrinIDAuthMaxTryCountKey = "OvrinIDAuthMaxTryCount";
inline constexpr uint8_t kOvrinIDAuthDefaultMaxTryCount = 5;
inline constexpr const char *kIOAccessoryManagerClass = "IOAccessoryManager";
// Stands for a coprocessor's missing upstream accessory manager.
inline constexpr platform::devreg::io_service_t kAuthUpstreamPlaceholder = 0x7FFFFFFF;

struct AuthSwitches {
    bool certNotCached = false;
    uint8_t maxTryCount = kOvrinIDAuthDefaultMaxTryCount;
};
// From "com.ovrin.accycarrierd": only the try count's low byte counts, and
// 0 keeps the default.
AuthSwitches AuthReadSwitches();

struct AuthProcessResult {
    bool passed = false;
    bool serviceFailed = false;
    uint8_t authMajor = 0;
    std::optional<platform::Bytes> caps;  // the 32 capability bytes of the last try
    std::optional<std::string> serial;    // the coprocessor's certificate serial number
    platform::devreg::io_service_t upstream = platform::devreg::IO_OBJECT_NULL;  // the caller releases it
    int tries = 0;
};

// The dialogue with the coprocessor, on the caller's queue (the connector's
// authentication queue). The certificate cache must be held.
AuthProcessResult AuthProcessRun(platform::devreg::io_service_t coprocessor, const AuthSwitches &switches);

// The accessory manager above a service, or 0.
platform::devreg::io_service_t IOAccMgrGetUpstreamService(platform::devreg::io_service_t service);

}  // namespace accessory
