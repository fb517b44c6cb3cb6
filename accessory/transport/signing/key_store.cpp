#include "accessory/transport/signing/key_store.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "platform/base/format.h"
#include "platform/crypto/key.h"
#include "platform/crypto/secret_file.h"
#include "platform/log/log.h"
#include "platform/trust/certificate_builder.h"

namespace accessory {

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.accysignd", "KeyStore");
    return h;
}

struct Slot {
    uint32_t identifier;
    unsigned bits;
};
constexpr Slot kSlots[] = {{kACPSignPrivateKeyID, 2048}, {kACPSignIdentityID, 2048}, {kACPSignSportsKeyID, 1024}};

constexpr double kCertificateLifetimeDays = 20 * 365;

platform::Error failure(const std::string &what) { return platform::Error::make(kACPSignErrorDomain, 1, what); }

// A fresh key and its self-signed certificate, as PEM text (key, then certificate).
std::optional<std::string> makeIdentityPEM(uint32_t identifier, unsigned bits, std::string_view subjectName) {
    auto key = platform::crypto::Key::generateRSA(bits);
    if (!key) return std::nullopt;
    platform::trust::CertificateTemplate t;
    t.organizations = {"Ovrin"};
    t.commonName = platform::format("%s %08X", subjectName, identifier);
    t.subjectKey = key;
    const auto now = platform::Value::Date::now();
    t.notValidBefore = now;
    t.notValidAfter = {now.secondsSinceReference + kCertificateLifetimeDays * 86400};
    auto cert = platform::trust::issueCertificate(t, nullptr, *key);
    auto pem = key->pem();
    if (!cert || !pem) return std::nullopt;
    return *pem + cert->pem();
}

std::optional<ACPSignIdentity> readFile(const std::string &path, platform::Error *error) {
    auto bytes = platform::crypto::readSecretFile(path, error);
    if (!bytes) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char *>(bytes->data()), bytes->size());
    auto key = platform::crypto::Key::fromPEM(text);
    auto cert = platform::trust::Certificate::fromPEM(text);
    if (!key || !key->isPrivate() || !cert || !cert->publicKey() || !cert->publicKey()->matches(*key)) {
        platform::setError(error, failure("unreadable key file " + path));
        return std::nullopt;
    }
    ACPSignIdentity identity;
    EVP_PKEY_up_ref(key->native());
    identity.privateKey = std::shared_ptr<EVP_PKEY>(key->native(), EVP_PKEY_free);
    X509_up_ref(cert->native());
    identity.certificate = std::shared_ptr<X509>(cert->native(), X509_free);
    return identity;
}

}  // namespace

std::string ACPSignKeyStore::fileName(uint32_t identifier) { return platform::format("%08x.pem", identifier); }

std::shared_ptr<ACPSignKeyStore> ACPSignKeyStore::openOrCreate(const std::string &folder, std::string_view subjectName,
                                                               platform::Error *error) {
    if (!platform::crypto::prepareSecretFolder(folder, error)) return nullptr;
    auto store = std::make_shared<ACPSignKeyStore>();
    for (const Slot &slot : kSlots) {
        const std::string path = folder + "/" + fileName(slot.identifier);
        if (access(path.c_str(), F_OK) != 0) {
            auto pem = makeIdentityPEM(slot.identifier, slot.bits, subjectName);
            bool existed = false;
            if (!pem ||
                !platform::crypto::createSecretFileIfAbsent(
                    path, platform::crypto::ByteView(reinterpret_cast<const uint8_t *>(pem->data()), pem->size()),
                    &existed)) {
                platform::setError(error, failure("cannot make the key file " + path));
                return nullptr;
            }
            platform::crypto::wipe(*pem);
            if (!existed) logger().notice("Made the device key %08X", slot.identifier);
        }
        auto identity = readFile(path, error);
        if (!identity) return nullptr;
        store->entries_[slot.identifier] = *identity;
    }
    return store;
}

std::shared_ptr<X509> ACPSignKeyStore::copyCertificate(uint32_t identifier) const {
    auto it = entries_.find(identifier);
    return it == entries_.end() ? nullptr : it->second.certificate;
}

std::shared_ptr<EVP_PKEY> ACPSignKeyStore::copyPrivateKey(uint32_t identifier) const {
    auto it = entries_.find(identifier);
    return it == entries_.end() ? nullptr : it->second.privateKey;
}

std::optional<ACPSignIdentity> ACPSignKeyStore::copyIdentity(uint32_t identifier) const {
    auto it = entries_.find(identifier);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

}  // namespace accessory
