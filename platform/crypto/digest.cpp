/*
 * Computes digests, HMACs and their hexadecimal text through OpenSSL's EVP interface. A Hasher
 * owns one digest context, set up in its constructor, fed by update and made ready again by
 * finish; digest is a single pass through such a Hasher. The HMAC functions keep contexts of their
 * own, one for each thread and digest, which outlive the call. An OpenSSL failure in hashing or
 * HMAC trips an assertion and is not reported to the caller.
 */
#include "platform/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <map>
#include <memory>

#include "platform/base/assert.h"

namespace platform::crypto {

namespace {

// The returned EVP_MD is OpenSSL's own static object, so callers do not free it. A value outside
// the enum falls through to SHA-256, and digestName does the same to stay in step.
const EVP_MD *md(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::kMD5: return EVP_md5();
        case DigestAlgorithm::kSHA1: return EVP_sha1();
        case DigestAlgorithm::kSHA256: return EVP_sha256();
        case DigestAlgorithm::kSHA384: return EVP_sha384();
        case DigestAlgorithm::kSHA512: return EVP_sha512();
    }
    return EVP_sha256();
}

}  // namespace

size_t digestLength(DigestAlgorithm algorithm) { return static_cast<size_t>(EVP_MD_get_size(md(algorithm))); }

const char *digestName(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::kMD5: return "md5";
        case DigestAlgorithm::kSHA1: return "sha1";
        case DigestAlgorithm::kSHA256: return "sha256";
        case DigestAlgorithm::kSHA384: return "sha384";
        case DigestAlgorithm::kSHA512: return "sha512";
    }
    return "sha256";
}

// Compares with the digestName spellings exactly, so "SHA256" or "sha-256" finds nothing.
std::optional<DigestAlgorithm> digestAlgorithmNamed(std::string_view name) {
    for (auto a : {DigestAlgorithm::kMD5, DigestAlgorithm::kSHA1, DigestAlgorithm::kSHA256, DigestAlgorithm::kSHA384,
                   DigestAlgorithm::kSHA512}) {
        if (name == digestName(a)) return a;
    }
    return std::nullopt;
}

struct Hasher::State {
    EVP_MD_CTX *ctx = nullptr;
};

Hasher::Hasher(DigestAlgorithm algorithm) : algorithm_(algorithm), s_(std::make_unique<State>()) {
    s_->ctx = EVP_MD_CTX_new();
    PLATFORM_ASSERT(s_->ctx && EVP_DigestInit_ex(s_->ctx, md(algorithm), nullptr) == 1);
}

Hasher::~Hasher() { EVP_MD_CTX_free(s_->ctx); }

void Hasher::update(ByteView data) {
    if (!data.empty()) PLATFORM_ASSERT(EVP_DigestUpdate(s_->ctx, data.data(), data.size()) == 1);
}

void Hasher::update(std::string_view text) {
    update(ByteView(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// The buffer starts at the largest digest size and is cut to the n bytes written, 32 for SHA-256.
// A finished context takes no more data, hence the new init with the same digest.
Bytes Hasher::finish() {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    PLATFORM_ASSERT(EVP_DigestFinal_ex(s_->ctx, out.data(), &n) == 1);
    out.resize(n);
    PLATFORM_ASSERT(EVP_DigestInit_ex(s_->ctx, md(algorithm_), nullptr) == 1);
    return out;
}

Bytes digest(DigestAlgorithm algorithm, ByteView data) {
    Hasher h(algorithm);
    h.update(data);
    return h.finish();
}

std::string hex(ByteView bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High half first: 0xA7 gives 10 and 7, so "a7".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string hexDigest(DigestAlgorithm algorithm, ByteView data) { return hex(digest(algorithm, data)); }

Bytes hmac(DigestAlgorithm algorithm, ByteView key, ByteView data) { return hmac(algorithm, key, {data}); }

Bytes hmac(DigestAlgorithm algorithm, ByteView key, std::initializer_list<ByteView> pieces) {
    // One context per thread and digest, its digest set once: setting it
    // looks the algorithm up in the provider tables, which costs more than
    // hashing a short message. Each use starts afresh with its own key.
    struct ContextFree {
        void operator()(EVP_MAC_CTX *ctx) const { EVP_MAC_CTX_free(ctx); }
    };
    // Fetched once for the whole process and kept, since every context is made from it.
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    PLATFORM_ASSERT(mac != nullptr);
    thread_local std::map<DigestAlgorithm, std::unique_ptr<EVP_MAC_CTX, ContextFree>> contexts;
    // The first use on a thread inserts a null entry, which the block below fills.
    auto &ctx = contexts[algorithm];
    if (!ctx) {
        ctx.reset(EVP_MAC_CTX_new(mac));
        PLATFORM_ASSERT(ctx != nullptr);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(EVP_MD_get0_name(md(algorithm))),
                                             0),
            OSSL_PARAM_construct_end(),
        };
        PLATFORM_ASSERT(EVP_MAC_CTX_set_params(ctx.get(), params) == 1);
    }
    static const uint8_t kEmpty = 0;
    Bytes out(EVP_MAX_MD_SIZE);
    size_t n = 0;
    // OpenSSL takes a null key to mean "keep the key set before", which on a reused context would
    // be an earlier caller's. An empty key therefore goes in as a real address with length 0.
    PLATFORM_ASSERT(EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), nullptr) == 1);
    for (ByteView data : pieces) {
        if (!data.empty()) PLATFORM_ASSERT(EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1);
    }
    PLATFORM_ASSERT(EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) == 1);
    out.resize(n);
    return out;
}

}  // namespace platform::crypto
