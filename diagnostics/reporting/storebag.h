#pragma once
// Store bags: signed configuration documents that name, per reporting
// environment, the backends a group of clients uses and each backend's
// profile. Fetched over HTTPS from the store-bag server (conditionally when
// a last-modified value is known), their RSA signature (PKCS #1 v1.5 over
// SHA-1) checked with the reporting client library's public key.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace diagnostics {

using platform::Bytes;
using platform::Value;

inline constexpr const char *kStorebagURLKey = "rtcreporting_storebag_url";
inline constexpr const char *kEnvironmentTypeKey = "environmentType";
inline constexpr const char *kConferencingStorebag = "conferencing";
inline constexpr int32_t kStorebagDefaultMaxAge = 86400;
inline constexpr int32_t kStorebagFailureRetryInterval = 900;
inline constexpr double kStorebagRequestTimeout = 15;

// The store bag of a client type, or none.
std::optional<std::string> storebagNameForClientType(int64_t clientType);
// The section key of an environment (1 to 4), or none.
std::optional<std::string> sectionKeyForEnvironment(int64_t environment);
int64_t userDefaultsEnvironment();
// The server's base address: the setting when it is an https address, else
// the deployment's server.
std::string storebagServerURL();
bool verifyStorebagSignature(const Bytes &publicKey, const Bytes &bag, const Bytes &signature);
// The conferencing store bag's built-in stand-in.
Value fallbackStorebag();
// Base64 that skips characters outside the alphabet.
std::optional<Bytes> decodeLenientBase64(const std::string &text);
// The max age of a "Cache-Control" value (86400 without "max-age").
int32_t maxAgeFromCacheControl(const std::string &header);
// The bag inside a fetched envelope once its signature checks out; none
// otherwise (logged).
std::optional<Value> storebagFromEnvelope(const Bytes &body, const Bytes &publicKey);

std::optional<Value> fetchStorebagWithName(const std::string &name, int32_t *maxAge, bool *notModified,
                                           std::optional<std::string> *lastModified);
std::optional<Value> fetchStorebagForEnvironmentAndClientType(int64_t clientType, int32_t *maxAge,
                                                              std::optional<std::string> *version, bool *notModified,
                                                              std::optional<std::string> *lastModified);

}  // namespace diagnostics
