#pragma once
// The checks a wired accessory's authentication coprocessor is put through:
// its certificate against the accessory authority, its serial number,
// version, revocation and capabilities, and the proof that it holds the
// certificate's key (a signature over a fresh nonce). Each answers the same
// question for the same input; none trusts the bytes it is given.
//
// Revoked serial numbers are listed in kRevokedSerialsFile under the data
// root: a property-list array of upper-case hexadecimal serials (as
// serialNumberString writes them). A missing file revokes nothing; one that
// cannot be read revokes everything, so a damaged list never lets a revoked
// accessory through.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/accauth/accauth.h"

namespace platform::accauth {

inline constexpr const char *kRevokedSerialsFile = "/etc/corvel/trust/accessory-revoked.plist";
// The capability bit that grants charging through the connector.
inline constexpr uint8_t kCapabilityInductiveCharging = 0x08;
// A coprocessor's certificate and its signature are never longer.
inline constexpr size_t kCoprocessorCertificateMaxLength = 2048;
inline constexpr size_t kCoprocessorSignatureMaxLength = 128;
inline constexpr size_t kCoprocessorSerialMaxLength = 16;

struct CoprocessorCertificateRequest {
    ByteView certificate;
    uint8_t version = 0;  // the coprocessor's authentication major version
};

struct CoprocessorChallengeRequest {
    ByteView certificate;
    ByteView nonce;
    ByteView response;
    uint8_t version = 0;
};

// The nonce length for an authentication version: 20 for 2, 32 for 3, else 0.
size_t coprocessorNonceLength(uint8_t version);

// The certificate parses and chains to the accessory authority now.
bool coprocessorCertificateVerifyAuthority(const CoprocessorCertificateRequest &request);
// The certificate's serial number's bytes, however long; none when it does
// not parse.
std::optional<Bytes> coprocessorCertificateSerialNumber(ByteView certificate);
// The authentication version the certificate itself carries; 0 when none.
uint32_t coprocessorCertificateVersion(ByteView certificate);
// 1 when the serial is not revoked for this version (2 or 3), else 0.
int coprocessorSerialNotRevoked(ByteView serial, uint8_t version);
// The 32-byte capabilities the certificate grants for this version, the
// all-zero record when it carries none; none when the certificate does not
// parse or carries another version.
std::optional<Bytes> coprocessorCertificateCapabilities(ByteView certificate, uint8_t version);
bool coprocessorCapabilitiesAllowCharging(ByteView capabilities);
bool coprocessorCapabilitiesMarkMaker(ByteView capabilities);
// 1 when the response is the certificate key's signature over the nonce,
// with the nonce of the version's length and a response of at most
// kCoprocessorSignatureMaxLength bytes; else 0.
int coprocessorVerifyChallenge(const CoprocessorChallengeRequest &request);

}  // namespace platform::accauth
