/*
 * Makes, checks and stores lists of code hashes. makeSignedTrustCache serializes the hashes, signs
 * exactly those bytes and packs them with the signer's certificates. verifySignedTrustCache takes
 * such a pack apart and reads the hashes only after the signature and the signer's chain have
 * held. addToTrustCache merges hashes into the stored file and looks at no signature, so any check
 * has to come before that call.
 */
#include "platform/codesign/signed_trust_cache.h"

#include <filesystem>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/trust/policy.h"
#include "platform/trust/trust.h"
#include "platform/value/plist.h"

namespace platform::codesign {

namespace {

constexpr const char *kDomain = "com.ovrin.platform.codesign.trustcache";

// Both signing and verifying choose the algorithm from the key through this function, so the form
// needs no algorithm field and the two sides agree.
crypto::SignatureAlgorithm algorithmFor(const crypto::Key &key) {
    return key.type() == crypto::KeyType::kEC ? crypto::SignatureAlgorithm::kECDSASHA256
                                              : crypto::SignatureAlgorithm::kRSAPKCS1SHA256;
}

std::optional<VerifiedTrustCache> refuse(Error *error, std::string why) {
    setError(error, Error::make(kDomain, 1, std::move(why)));
    return std::nullopt;
}

}  // namespace

std::optional<Bytes> makeSignedTrustCache(const std::vector<Bytes> &codeHashes, const SigningIdentity &signer,
                                          Error *error) {
    if (!signer.certificate || !signer.privateKey) {
        setError(error, Error::make(kDomain, 1, "no signer"));
        return std::nullopt;
    }
    Value hashes = Value::array();
    for (const auto &h : codeHashes) hashes.push(Value(h));
    auto payload = plist::serialize(Value(Value::Dictionary{{"CodeHashes", hashes}}), plist::Format::Binary, error);
    if (!payload) return std::nullopt;
    auto signature = crypto::sign(*signer.privateKey, algorithmFor(*signer.privateKey), *payload, error);
    if (!signature) return std::nullopt;
    Value intermediates = Value::array();
    for (const auto &c : signer.intermediates) intermediates.push(Value(c->der()));
    return plist::serialize(Value(Value::Dictionary{{"Payload", Value(*payload)},
                                                    {"Signature", Value(*signature)},
                                                    {"Signer", Value(signer.certificate->der())},
                                                    {"Intermediates", intermediates}}),
                            plist::Format::Binary, error);
}

std::optional<VerifiedTrustCache> verifySignedTrustCache(crypto::ByteView bytes, Error *error) {
    auto outer = plist::parse(std::span<const uint8_t>(bytes.data(), bytes.size()));
    const Value *payload = outer ? outer->get("Payload") : nullptr;
    const Value *signature = outer ? outer->get("Signature") : nullptr;
    const Value *signerDer = outer ? outer->get("Signer") : nullptr;
    if (!payload || !payload->isData() || !signature || !signature->isData() || !signerDer || !signerDer->isData())
        return refuse(error, "not a signed trust cache");
    auto signer = trust::Certificate::fromDER(*signerDer->asData());
    if (!signer) return refuse(error, "the signer's certificate does not parse");
    auto key = signer->publicKey();
    // This proves only that the enclosed certificate's key signed the payload. Whether that
    // certificate counts for anything is decided by the evaluation below.
    if (!key || !crypto::verify(*key, algorithmFor(*key), *payload->asData(), *signature->asData()))
        return refuse(error, "the signature does not match");
    // The signer's certificate comes first, as the one to be judged. Intermediates that are not
    // data or do not parse are left out, and the chain then has to hold without them.
    std::vector<trust::CertificateRef> chain{signer};
    if (const Value *list = outer->get("Intermediates"); list && list->asArray())
        for (const Value &c : *list->asArray())
            if (c.isData())
                if (auto cert = trust::Certificate::fromDER(*c.asData())) chain.push_back(cert);
    auto evaluation = trust::Trust::create(chain, {trust::Policy::codeSigning()}, error);
    if (!evaluation || !evaluation->evaluate(error)) return refuse(error, "the signer is not trusted for code");
    // The bytes parsed here are the very ones the signature was checked over.
    auto inner = plist::parse(std::span<const uint8_t>(payload->asData()->data(), payload->asData()->size()));
    const Value *hashes = inner ? inner->get("CodeHashes") : nullptr;
    if (!hashes || !hashes->asArray()) return refuse(error, "the payload holds no code hashes");
    VerifiedTrustCache verified;
    verified.signer = signer;
    // Entries that are not data, are empty or are longer than 64 bytes are dropped without failing
    // the rest, so the result may hold fewer hashes than the payload, or none.
    for (const Value &h : *hashes->asArray())
        if (h.isData() && !h.asData()->empty() && h.asData()->size() <= 64) verified.codeHashes.push_back(*h.asData());
    return verified;
}

bool addToTrustCache(const std::vector<Bytes> &codeHashes, Error *error) {
    // Reading, merging and writing must be one step among the threads of a process, or two callers
    // could start from the same list and the later write would lose the other's hashes.
    static std::mutex lock;
    std::lock_guard guard(lock);
    const std::string path = paths::resolve(kTrustCacheFile);
    auto existing = plist::readFile(path);
    // A file that is absent or holds no such array counts as an empty list.
    Value hashes = existing && existing->get("CodeHashes") && existing->get("CodeHashes")->isArray()
                       ? *existing->get("CodeHashes")
                       : Value::array();
    for (const auto &h : codeHashes) {
        bool known = false;
        // The scan covers hashes added in this call too, so adding A, A and B to an empty list
        // stores A and B.
        for (const Value &v : *hashes.asArray())
            if (v.isData() && *v.asData() == h) known = true;
        if (!known) hashes.push(Value(h));
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!plist::writeFileAtomically(path, Value(Value::Dictionary{{"CodeHashes", hashes}}), plist::Format::Xml, error))
        return false;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 ec);
    return true;
}

}  // namespace platform::codesign
