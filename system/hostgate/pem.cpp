#include "system/hostgate/pem.h"

#include <string>

#include "platform/crypto/base64.h"
#include "system/hostgate/hostgate_log.h"

namespace sys {
namespace {

bool isBase64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

}  // namespace

platform::Bytes encode_pem(const platform::Bytes &bytes, std::string_view label) {
    std::string text = "-----BEGIN " + std::string(label) + "-----\r\n";
    std::string b64 = platform::crypto::base64Encode(bytes);
    for (size_t i = 0; i < b64.size(); i += 64) text += b64.substr(i, 64) + "\r\n";
    text += "-----END " + std::string(label) + "-----\r\n";
    return platform::Bytes(text.begin(), text.end());
}

std::optional<platform::Bytes> decode_pem(const platform::Bytes &pem, std::string_view label) {
    std::string_view text(reinterpret_cast<const char *>(pem.data()), pem.size());
    std::string begin = "-----BEGIN " + std::string(label) + "-----";
    std::string end = "-----END " + std::string(label) + "-----";
    size_t b = text.find(begin);
    if (b == std::string_view::npos) return std::nullopt;
    size_t from = b + begin.size();
    size_t e = text.find(end, from);
    if (e == std::string_view::npos) return std::nullopt;
    std::string body;
    for (char c : text.substr(from, e - from))
        if (isBase64(c)) body.push_back(c);
    return platform::crypto::base64Decode(body);
}

std::shared_ptr<const platform::crypto::Key> lockcrypto_private_key_from_pem_data(const platform::Bytes &pem) {
    auto der = decode_pem(pem, kPemRSAPrivateKey);
    if (!der) {
        LOCKLOG("lockcrypto_decode_pem failed");
        return nullptr;
    }
    auto key = platform::crypto::Key::fromDER(*der);
    if (!key || !key->isPrivate()) {
        LOCKLOG("SecKeyCreateRSAPrivateKey failed");
        return nullptr;
    }
    return key;
}

platform::trust::CertificateRef decode_pem_certificate(const platform::Bytes &pem) {
    auto der = decode_pem(pem, kPemCertificate);
    if (!der) return nullptr;
    return platform::trust::Certificate::fromDER(*der);
}

}  // namespace sys
