#pragma once
// The PEM form of the pairing identity: a begin and an end line naming the
// label around base64 text in lines of 64 characters ended by CR LF.

#include <memory>
#include <optional>
#include <string_view>

#include "platform/crypto/key.h"
#include "platform/trust/certificate.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kPemRSAPrivateKey = "RSA PRIVATE KEY";
inline constexpr const char *kPemRSAPublicKey = "RSA PUBLIC KEY";
inline constexpr const char *kPemCertificate = "CERTIFICATE";

platform::Bytes encode_pem(const platform::Bytes &bytes, std::string_view label);
// The bytes between the label's begin and end lines (both must be there);
// characters outside the base64 alphabet are skipped.
std::optional<platform::Bytes> decode_pem(const platform::Bytes &pem, std::string_view label);

std::shared_ptr<const platform::crypto::Key> lockcrypto_private_key_from_pem_data(const platform::Bytes &pem);
platform::trust::CertificateRef decode_pem_certificate(const platform::Bytes &pem);

}  // namespace sys
