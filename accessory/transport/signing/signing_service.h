#pragma once
// accysignd's service "com.ovrin.accysignd.nbx": certificates, raw
// signatures over SHA-1 digests, and the finish of a SHA-1 computation that
// the client started, signed raw or as CMS signed data carrying the
// device's serial number.
//
// Only peers holding kACPSignClientEntitlement get certificates and
// signatures; everyone else is answered "isValid" false. "test" is open.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accessory/transport/signing/key_store.h"
#include "platform/value/value.h"

namespace accessory {

inline constexpr const char *kACPSignServiceName = "com.ovrin.accysignd.nbx";
inline constexpr const char *kACPSignClientEntitlement = "com.ovrin.accysignd.signing-client";

// The state of an unfinished SHA-1 computation, as the device lays it out
// (little-endian words): five chaining words, the bit count (low, high),
// the 64-byte block buffer and the count of bytes in it.
inline constexpr size_t kACPSigningContextLength = 96;

// The object identifier (content octets) of the tag attribute that carries
// the serial number in "finalTagging" signatures.
inline constexpr std::array<uint8_t, 8> kACPTagAttributeOID = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59};

using ACPSHA1Digest = std::array<uint8_t, 20>;

class ACPSignService {
  public:
    // keys may be null (the key module could not be opened): every signing
    // request then answers "isValid" false.
    explicit ACPSignService(std::shared_ptr<const ACPSignKeyStore> keys);

    // The reply to send for a request, or null when nothing is sent. A
    // refusal is logged only when logRefusal says so (the daemon limits the
    // lines per peer).
    platform::Value handleRequest(const platform::Value &request, bool entitled, bool logRefusal = true) const;

    // Finishes the computation held in a 96-byte context; empty when the
    // context is not one.
    static std::optional<ACPSHA1Digest> finishSHA1(const platform::Bytes &context);
    // The device's serial number, read once; empty when missing or invalid.
    static std::optional<std::string> deviceSerialNumber();

  private:
    platform::Value cert(const platform::Value &request, platform::Value reply) const;
    platform::Value key(const platform::Value &request, platform::Value reply) const;
    platform::Value finalSports(const platform::Value &request, platform::Value reply) const;
    platform::Value finalTagging(const platform::Value &request, platform::Value reply) const;

    std::shared_ptr<const ACPSignKeyStore> keys_;
};

}  // namespace accessory
