#pragma once
// The account server fixture with the agent's keychain items kept in an
// item store of the test's own, an account with its stored password, and
// account certificates issued under a test authority's pinned chain.

#include <memory>
#include <string>

#include "accounts/agent/key_pair.h"
#include "accounts/agent/keychain_items.h"
#include "accounts/agent/scheduler.h"
#include "accounts/agent/tests/account_server_fixture.h"
#include "platform/crypto/key.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/lifecycle.h"
#include "platform/keychain/server/item_store.h"
#include "platform/trust/certificate_builder.h"
#include "platform/trust/cms.h"
#include "platform/value/plist.h"

namespace accounts::testing {

namespace kc = platform::keychain;

// Item keys kept as they are: the tests are about the agent's records.
class PlainSealer : public kc::ItemSealer {
  public:
    kc::Status wrap(int, kc::ByteView key, platform::Bytes *wrapped) override {
        wrapped->assign(key.begin(), key.end());
        return kc::kStatusSuccess;
    }
    kc::Status unwrap(int, kc::ByteView wrapped, platform::crypto::SecretBytes *key) override {
        *key = platform::crypto::SecretBytes(platform::Bytes(wrapped.begin(), wrapped.end()));
        return kc::kStatusSuccess;
    }
};

class AgentTest : public AccountServerTest {
  protected:
    void SetUp() override {
        AccountServerTest::SetUp();
        store = kc::ItemStore::open(root.path() + "/keychain.db", std::make_shared<PlainSealer>());
        ASSERT_TRUE(store);
        kc::ItemStore *s = store.get();
        std::vector<std::string> groups{kOvrinIDKeychainAccessGroup};
        setKeychainCallsForTesting(KeychainCalls{
            [s, groups](const Value::Dictionary &a, Value *r) { return s->add(a, groups, r); },
            [s, groups](const Value::Dictionary &q, Value *r) { return s->copyMatching(q, groups, r); },
            [s, groups](const Value::Dictionary &q, const Value::Dictionary &a) { return s->update(q, a, groups); },
            [s, groups](const Value::Dictionary &q) { return s->remove(q, groups); },
        });
        setServerProtocolVersionForTesting(std::nullopt);
        resetTokenThrottle(std::nullopt);
        transactions = platform::ipc::openTransactionCount();
    }
    void TearDown() override {
        // Relaunch requests wait for the main queue: run them here, not in a later case.
        EXPECT_TRUE(corvel::testing::waitUntil([this] {
            platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
            return platform::ipc::openTransactionCount() <= transactions;
        }));
        setServerProtocolVersionForTesting(std::nullopt);
        AccountServerTest::TearDown();
        setKeychainCallsForTesting(std::nullopt);
    }
    static double now() { return platform::dispatch::currentDateSinceReferenceDate(); }
    static Value date(double t) { return Value(Value::Date{t}); }
    // An account with its directory identifier and stored password.
    void addAccount(const std::string &name = kName, const std::string &qvid = "qv1") {
        ASSERT_TRUE(__OvrinIDDBAddAccount(name, qvid));
        ASSERT_TRUE(__OvrinIDDBSetAccountValue(name, std::string(kOvrinIDAccountHashedPasswordKey), Value("hash"), false));
    }
    void set(const char *key, std::optional<Value> value, const std::string &name = kName) {
        ASSERT_TRUE(__OvrinIDDBSetAccountValue(name, std::string(key), std::move(value), false));
    }
    void setCertificate(const char *key, std::optional<Value> value, const std::string &qvid = "qv1") {
        ASSERT_TRUE(__OvrinIDDBSetCertificateValue(qvid, std::string(key), std::move(value), false));
    }
    Value::Dictionary certificateRecord(const std::string &qvid = "qv1") {
        Value::Dictionary record;
        __OvrinIDDBCopyCertificate(qvid, &record);
        return record;
    }
    size_t items(const char *cls) {
        Value r;
        if (store->copyMatching({{kc::kClass, Value(cls)}, {kc::kMatchLimit, Value(kc::kMatchLimitAll)},
                                 {kc::kReturnAttributes, Value(true)}},
                                {kOvrinIDKeychainAccessGroup}, &r) != kc::kStatusSuccess)
            return 0;
        return r.isArray() ? r.size() : 1;
    }

    // The account authority: an intermediate carrying its marker under the
    // maker's root, made once per case.
    struct Authority {
        platform::trust::CertificateRef certificate;
        std::shared_ptr<const platform::crypto::Key> key;
    };
    Authority accountAuthority() {
        namespace authorities = platform::trust::testing;
        EXPECT_TRUE(authorities::installAnchor("maker-root-ca", platform::trust::kMakerRootsFolder));
        auto key = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
        platform::trust::CertificateTemplate t;
        t.commonName = "Test Account Authority";
        t.subjectKey = key;
        t.isCertificateAuthority = true;
        t.keyUsage = platform::trust::kKeyUsageKeyCertSign | platform::trust::kKeyUsageCRLSign;
        t.extensions = {{kAccountAuthorityIntermediateMarkerOID, platform::Bytes{0x05, 0x00}, false}};
        t.setValidity(30);
        auto root = authorities::authorityCertificate("maker-root-ca");
        return {platform::trust::issueCertificate(t, root.get(), *authorities::authorityKey("maker-root-ca")), key};
    }
    // An account certificate with the leaf marker (or without), issued by the authority.
    platform::trust::CertificateRef accountCertificate(const Authority &authority, bool marked = true,
                                                       std::shared_ptr<const platform::crypto::Key> key = nullptr) {
        platform::trust::CertificateTemplate t;
        t.commonName = kName;
        t.subjectKey = key ? key : platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
        t.keyUsage = platform::trust::kKeyUsageKeyEncipherment | platform::trust::kKeyUsageDigitalSignature;
        if (marked) t.extensions = {{kAccountAuthorityLeafMarkerOID, platform::Bytes{0x05, 0x00}, false}};
        t.setValidity(10);
        return platform::trust::issueCertificate(t, authority.certificate.get(), *authority.key);
    }
    // A certificate record whose certificate and key are in the keychain.
    void storeIssuedCertificate(const platform::trust::CertificateRef &certificate,
                                const platform::trust::CertificateRef &intermediate = nullptr) {
        auto key = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
        platform::Bytes certRef, keyRef, intermediateRef;
        ASSERT_TRUE(addCertificateToKeychain(certificate, "account " + std::to_string(++stored), &certRef));
        ASSERT_TRUE(addKeyToKeychain(std::string(kName), std::string("private key"), key, &keyRef));
        Value::Dictionary record{{"CertStatus", Value("CERT_ISSUED")},
                                 {"SerialNumber", Value("S-1")},
                                 {"Expires", date(now() + 86400 * 10)},
                                 {kOvrinIDCertificateCertificatePersistentReferenceKey, Value(certRef)},
                                 {kOvrinIDCertificatePrivateKeyPersistentReferenceKey, Value(keyRef)}};
        if (intermediate) {
            if (!copyCertificatePersistentRef(intermediate, &intermediateRef)) {
                ASSERT_TRUE(addCertificateToKeychain(intermediate, std::string("intermediate"), &intermediateRef));
            }
            record["IntermediateCertificateReference"] = Value(intermediateRef);
        }
        ASSERT_TRUE(__OvrinIDDBStoreCertificateRecord(std::string("qv1"), record));
        // Stored records are dirty: as after the check loop's pass, they are not.
        __OvrinIDDBCopyDirtyOvrinIDs(true, true);
    }
    // A validation record as the server sends it: Base64 of CMS signed data
    // over the property list, by the given signer.
    static std::string validationRecordText(const Value::Dictionary &content, const platform::trust::Certificate &signer,
                                            const platform::crypto::Key &key) {
        auto data = platform::plist::serialize(Value(content), platform::plist::Format::Xml);
        auto signedData = platform::trust::cmsSign(*data, signer, key);
        return *copyBase64StringWithAffixes(*signedData, std::nullopt, std::nullopt, 0);
    }

    std::unique_ptr<kc::ItemStore> store;
    int stored = 0;
    int64_t transactions = 0;
};

}  // namespace accounts::testing
