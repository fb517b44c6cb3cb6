/*
 * Encrypts and decrypts through OpenSSL's EVP interface, with AES-CBC and with two authenticated
 * ciphers. Both CBC functions share one routine that differs only by a direction flag. The
 * authenticated pair keeps the tag after the ciphertext, and the nonce-carrying pair wraps it by
 * putting the nonce in front. Every failure, from a wrong length to a tag mismatch, comes back as
 * an empty optional with no detail.
 */
#include "platform/crypto/cipher.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace platform::crypto {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
// The deleter frees the context on every early return.
CipherContext newContext() { return CipherContext(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

// The key length alone picks the AES variant; null marks an unsupported length.
const EVP_CIPHER *cbcFor(size_t keyLength) {
    switch (keyLength) {
        case 16: return EVP_aes_128_cbc();
        case 24: return EVP_aes_192_cbc();
        case 32: return EVP_aes_256_cbc();
        default: return nullptr;
    }
}

const EVP_CIPHER *aeadFor(AEADAlgorithm algorithm) {
    // Any value other than kAES256GCM selects ChaCha20-Poly1305.
    return algorithm == AEADAlgorithm::kAES256GCM ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

// EVP's default PKCS padding stays on, so encrypting always adds 1 to 16 bytes and decrypting
// removes them. CBC carries no tag: a successful decrypt does not prove that the ciphertext is
// unaltered.
std::optional<Bytes> cbc(bool encrypt, ByteView key, ByteView iv, ByteView in) {
    const EVP_CIPHER *cipher = cbcFor(key.size());
    // EVP takes lengths as int; the margin keeps the padded output within that range too.
    if (!cipher || iv.size() != kAESBlockSize || in.size() > INT_MAX - 2 * kAESBlockSize) return std::nullopt;
    // Padding makes even an empty plaintext one whole block, so a valid ciphertext is never empty
    // or uneven.
    if (!encrypt && (in.empty() || in.size() % kAESBlockSize != 0)) return std::nullopt;
    auto ctx = newContext();
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // Room for the padding block: 20 bytes in give 16 from the update and 16 from the final call,
    // 32 in all.
    Bytes out(in.size() + kAESBlockSize);
    int n = 0, m = 0;
    if ((!in.empty() && EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
        // A decrypt that fails on its padding may already have put plaintext here.
        wipe(out);
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n + m));
    return out;
}

}  // namespace

std::optional<Bytes> aesCBCEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
    return cbc(true, key, iv, plaintext);
}

std::optional<Bytes> aesCBCDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
    return cbc(false, key, iv, ciphertext);
}

// The result is the ciphertext, as long as the plaintext, followed by the tag. A nonce must not be
// used twice with the same key; here that is left to the caller.
std::optional<Bytes> aeadSeal(AEADAlgorithm algorithm, ByteView key, ByteView nonce, ByteView plaintext,
                              ByteView associatedData) {
    if (key.size() != kAEADKeyLength || nonce.size() != kAEADNonceLength || plaintext.size() > INT_MAX - 64 ||
        associatedData.size() > INT_MAX)
        return std::nullopt;
    auto ctx = newContext();
    // The order matters: the cipher first, then the nonce length, and only then the key and the
    // nonce that is read by that length.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), aeadFor(algorithm), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    int n = 0;
    // A null output buffer marks the input as associated data: covered by the tag, but not part of
    // the result. It has to go in before the plaintext.
    if (!associatedData.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, associatedData.data(), static_cast<int>(associatedData.size())) != 1)
        return std::nullopt;
    Bytes out(plaintext.size() + kAEADTagLength);
    int written = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return std::nullopt;
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return std::nullopt;
    written += tail;
    // The tag exists only once the final call has succeeded.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAEADTagLength),
                            out.data() + written) != 1)
        return std::nullopt;
    out.resize(static_cast<size_t>(written) + kAEADTagLength);
    return out;
}

// Needs the same key, nonce and associated data as the sealing; a difference in any of them fails
// the tag check.
std::optional<SecretBytes> aeadOpen(AEADAlgorithm algorithm, ByteView key, ByteView nonce, ByteView sealed,
                                    ByteView associatedData) {
    if (key.size() != kAEADKeyLength || nonce.size() != kAEADNonceLength || sealed.size() < kAEADTagLength ||
        sealed.size() > INT_MAX || associatedData.size() > INT_MAX)
        return std::nullopt;
    const size_t length = sealed.size() - kAEADTagLength;
    auto ctx = newContext();
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), aeadFor(algorithm), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    int n = 0;
    if (!associatedData.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, associatedData.data(), static_cast<int>(associatedData.size())) != 1)
        return std::nullopt;
    Bytes out(length + kAESBlockSize);
    int written = 0;
    if (length && EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), static_cast<int>(length)) != 1) {
        wipe(out);
        return std::nullopt;
    }
    // Copied because the control call takes a mutable pointer.
    Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end());
    int tail = 0;
    // The tag is set before the final call, which compares it. Until that succeeds the decrypted
    // bytes are unverified, so a failure wipes them instead of returning them.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        wipe(out);
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(written + tail));
    return SecretBytes(std::move(out));
}

std::optional<Bytes> aeadSealWithRandomNonce(AEADAlgorithm algorithm, ByteView key, ByteView plaintext,
                                             ByteView associatedData) {
    Bytes nonce = randomBytes(kAEADNonceLength);
    // An empty result means that no random bytes were obtained; sealing stops there.
    if (nonce.empty()) return std::nullopt;
    auto sealed = aeadSeal(algorithm, key, nonce, plaintext, associatedData);
    if (!sealed) return std::nullopt;
    // Layout: nonce, ciphertext, tag. The nonce is not secret, and the opener needs it.
    nonce.insert(nonce.end(), sealed->begin(), sealed->end());
    return nonce;
}

std::optional<SecretBytes> aeadOpenWithLeadingNonce(AEADAlgorithm algorithm, ByteView key, ByteView sealed,
                                                    ByteView associatedData) {
    // The shortest valid input is a sealed empty plaintext; this check also keeps the split below
    // within bounds.
    if (sealed.size() < kAEADNonceLength + kAEADTagLength) return std::nullopt;
    return aeadOpen(algorithm, key, sealed.first(kAEADNonceLength), sealed.subspan(kAEADNonceLength), associatedData);
}

}  // namespace platform::crypto
