#pragma once
// Accessory authentication (OpenSSL, on platform/trust and platform/crypto):
// the certificates accessories present, judged against the accessory
// certification authority, the facts they carry, and the challenges that
// prove an accessory holds its certificate's key. Namespace
// platform::accauth.
//
// An accessory certificate is one DER X.509 certificate. The authority's
// anchors are the certificate files in kAccessoryAnchorsFolder under the data
// root. The authentication facts are a private, non-critical extension
// (kAccessoryInfoExtensionOID) whose value is
//
//   SEQUENCE { version      INTEGER,   -- 2 or 3
//              class        INTEGER,   -- the certificate class, 0..255
//              capabilities OCTET STRING OPTIONAL }  -- the capability block
//
// A capability block is valid when it is kCapabilityBlockLength bytes long.
// Its first byte carries the grants the platform reads (kCapability…).
//
// A challenge response is the accessory's signature over the nonce with its
// certificate's key: RSA PKCS #1 v1.5 or ECDSA, over SHA-256.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/crypto/key.h"
#include "platform/trust/certificate.h"
#include "platform/value/error.h"

namespace platform::accauth {

using crypto::ByteView;

inline constexpr const char *kErrorDomain = "com.ovrin.platform.accauth";
enum ErrorCode : int64_t {
    kErrorInvalidCertificate = 1,  // not one DER certificate
    kErrorNotAccessory = 2,        // no readable authentication facts
    kErrorUntrusted = 3,           // does not chain to the accessory authority
    kErrorFailed = 4,              // the library or the file system failed
};

// Device paths under the data root.
inline constexpr const char *kAccessoryAnchorsFolder = "/etc/corvel/trust/accessory-anchors";
// Where the authority made on a development system keeps its key.
inline constexpr const char *kDevelopmentAuthorityFolder = "/var/db/accauth";
inline constexpr const char *kDevelopmentAuthorityName = "accessory-ca";

inline constexpr const char *kAccessoryInfoExtensionOID = "1.3.6.1.4.1.32473.200.1";
inline constexpr size_t kCapabilityBlockLength = 32;
// No accessory certificate is larger; longer input is not parsed.
inline constexpr size_t kMaxCertificateLength = 8192;

// Bits of the first capability byte.
inline constexpr uint8_t kCapabilityHighPowerCharging = 0x01;
inline constexpr uint8_t kCapabilityMakerAccessory = 0x02;
inline constexpr uint8_t kCapabilityMakerModule = 0x04;

class AccessoryCertificate {
  public:
    // Null (with error) for bytes that hold no certificate. A certificate
    // without readable facts still parses; its version is then 0.
    static std::shared_ptr<const AccessoryCertificate> parse(ByteView der, Error *error = nullptr);

    const trust::CertificateRef &certificate() const { return certificate_; }
    const Bytes &bytes() const { return bytes_; }

    // 2 or 3 as the certificate says; 0 without facts; other numbers as given.
    uint32_t authVersionMajor() const { return version_; }
    std::optional<uint32_t> certificateClass() const { return class_; }
    // The capability block, only when it is a valid one (32 bytes).
    std::optional<Bytes> capabilityBlock() const;
    // The block as carried, whatever its length.
    const std::optional<Bytes> &capabilities() const { return capabilities_; }

    // The serial number's bytes, big-endian magnitude.
    Bytes serialNumber() const;
    // 15 or 16 bytes, positive, not all zero.
    bool hasValidSerialNumber() const;

    // Chains to an anchor of the accessory authority, now.
    bool chainsToAccessoryAuthority(Error *error = nullptr) const;
    // The response signs the nonce with this certificate's key.
    bool verifyChallengeResponse(ByteView nonce, ByteView response) const;

    AccessoryCertificate(trust::CertificateRef certificate, Bytes bytes);

  private:
    trust::CertificateRef certificate_;
    Bytes bytes_;
    uint32_t version_ = 0;
    std::optional<uint32_t> class_;
    std::optional<Bytes> capabilities_;
};

// count fresh random bytes (empty when the generator fails).
Bytes makeNonce(size_t count);

// Upper-case hex, two digits per byte.
std::string serialNumberString(ByteView serial);

// Grants of a capability block; false for a block that is not valid.
bool capabilitiesAllowHighPowerCharging(ByteView capabilities);
bool capabilitiesMarkMakerAccessory(ByteView capabilities);
bool capabilitiesMarkMakerModule(ByteView capabilities);

// --- Making accessory certificates ---

// The extension value (DER) for the facts; empty when it cannot be encoded.
Bytes accessoryInfoExtensionValue(uint32_t version, uint32_t certificateClass,
                                  const std::optional<Bytes> &capabilities);
// The accessory's side of a challenge: the response a key gives for a nonce.
std::optional<Bytes> signChallenge(const crypto::Key &key, ByteView nonce, Error *error = nullptr);

// On a system whose accessory anchor folder holds no certificate, makes an
// authority: its certificate goes into the anchor folder, its key (owner
// only) into kDevelopmentAuthorityFolder, both named
// kDevelopmentAuthorityName. *made tells whether one was made now. An
// existing anchor is left alone.
bool ensureDevelopmentAuthority(bool *made = nullptr, Error *error = nullptr);

}  // namespace platform::accauth
