/*
 * Derives secret bytes from key material or a password with OpenSSL. Both functions check their
 * limits first, write into a buffer of the requested length and hand it over as SecretBytes; when
 * the derivation fails they wipe that buffer and return empty.
 */
#include "platform/crypto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>

namespace platform::crypto {

namespace {

const uint8_t kNothing = 0;
// Gives an empty view a non-null address, so that OpenSSL sees an empty value and not an absent
// one.
const uint8_t *ptr(ByteView v) { return v.empty() ? &kNothing : v.data(); }

}  // namespace

std::optional<SecretBytes> hkdf(DigestAlgorithm algorithm, ByteView inputKey, ByteView salt, ByteView info,
                                size_t length) {
    // HKDF numbers its output blocks with one byte, hence 255 digests: 8160 bytes for SHA-256,
    // 5100 for SHA-1.
    if (length == 0 || length > 255 * digestLength(algorithm)) return std::nullopt;
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once, whether or
    // not the context was made.
    EVP_KDF_free(kdf);
    if (!ctx) return std::nullopt;
    // Room for digest, key, salt, info and the end marker. The entries point at the caller's
    // bytes, which must stay alive until the derive call returns.
    OSSL_PARAM params[5];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digestName(algorithm)), 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(ptr(inputKey)),
                                                    inputKey.size());
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt.data()),
                                                        salt.size());
    if (!info.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t *>(info.data()),
                                                        info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) {
        wipe(out);
        return std::nullopt;
    }
    return SecretBytes(std::move(out));
}

std::optional<SecretBytes> pbkdf2(DigestAlgorithm algorithm, ByteView password, ByteView salt, uint32_t iterations,
                                  size_t length) {
    // OpenSSL takes these sizes and the count as int, so larger values are refused before the
    // casts below.
    if (iterations == 0 || length == 0 || length > INT_MAX || password.size() > INT_MAX || salt.size() > INT_MAX ||
        iterations > INT_MAX)
        return std::nullopt;
    const EVP_MD *md = EVP_get_digestbyname(digestName(algorithm));
    Bytes out(length);
    if (!md || PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(ptr(password)), static_cast<int>(password.size()),
                                 ptr(salt), static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                                 static_cast<int>(length), out.data()) != 1) {
        wipe(out);
        return std::nullopt;
    }
    return SecretBytes(std::move(out));
}

}  // namespace platform::crypto
