/*
 * Tests how the agent stores, finds and deletes keys and certificates by persistent reference. The
 * agent's keychain calls are redirected to a real item store in a temporary folder, so the tests
 * can inspect the store directly, behind the agent's back. Two switches in the fixture make
 * updates fail or make one add report a duplicate, which drives the agent into its
 * delete-and-add-again path. The last case turns persistent keys off, and the keys then live in
 * the process alone.
 */
#include "accounts/agent/keychain_items.h"

#include <gtest/gtest.h>

#include <utility>

#include "accounts/agent/key_pair.h"
#include "platform/keychain/server/item_store.h"
#include "platform/log/log.h"
#include "platform/trust/certificate_builder.h"
#include "tests/support/test_support.h"

namespace {

using namespace accounts;
namespace kc = platform::keychain;
using platform::Bytes;
using platform::Value;

// Item keys kept as they are: the test is about the agent's item handling.
class PlainSealer : public kc::ItemSealer {
  public:
    // Wrapping copies the key bytes and ignores the class number. It must stay the exact inverse
    // of unwrap, or stored items could not be read back.
    kc::Status wrap(int, kc::ByteView key, Bytes *wrapped) override {
        wrapped->assign(key.begin(), key.end());
        return kc::kStatusSuccess;
    }
    kc::Status unwrap(int, kc::ByteView wrapped, platform::crypto::SecretBytes *key) override {
        *key = platform::crypto::SecretBytes(Bytes(wrapped.begin(), wrapped.end()));
        return kc::kStatusSuccess;
    }
};

// Puts a temporary item store behind the agent's keychain functions for the length of one test.
class KeychainItemsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        store_ = kc::ItemStore::open(root_.path() + "/keychain.db", std::make_shared<PlainSealer>());
        ASSERT_TRUE(store_);
        // The installed calls hold this raw pointer, so they may be used only while store_ is
        // alive. TearDown removes them before the members are destroyed.
        kc::ItemStore *s = store_.get();
        std::vector<std::string> groups{kOvrinIDKeychainAccessGroup};
        // The lambdas copy the shared pointers, not the flags, so a test can flip a switch after
        // SetUp and the installed calls see it.
        auto failUpdates = failUpdates_;
        auto duplicateOnce = duplicateOnce_;
        setKeychainCallsForTesting(KeychainCalls{
            [s, groups, duplicateOnce](const Value::Dictionary &a, Value *r) -> kc::Status {
                // The exchange clears the flag while reading it, so one add is refused and the
                // agent's next attempt reaches the store.
                if (std::exchange(*duplicateOnce, false)) return kc::kStatusDuplicateItem;
                return s->add(a, groups, r);
            },
            [s, groups](const Value::Dictionary &q, Value *r) { return s->copyMatching(q, groups, r); },
            [s, groups, failUpdates](const Value::Dictionary &q, const Value::Dictionary &a) -> kc::Status {
                // The failure is reported without touching the store: the old item is still there,
                // and the agent has to delete it before adding again.
                return *failUpdates ? kc::kStatusItemNotFound : s->update(q, a, groups);
            },
            [s, groups](const Value::Dictionary &q) { return s->remove(q, groups); },
        });
    }
    void TearDown() override {
        setKeychainCallsForTesting(std::nullopt);
        // The in-memory case turns this off. It is restored here so that it comes back even if
        // that test stops at a failed assertion.
        __OvrinIDSetPersistentKeys(true);
        platform::log::setStderrEnabled(true);
    }
    // Counts the items of one class directly in the store. A failed query also gives 0, and a
    // result that is not an array counts as one item.
    size_t count(const char *cls) {
        Value r;
        if (store_->copyMatching({{kc::kClass, Value(cls)}, {kc::kMatchLimit, Value(kc::kMatchLimitAll)},
                                  {kc::kReturnAttributes, Value(true)}},
                                 {kOvrinIDKeychainAccessGroup}, &r) != kc::kStatusSuccess) {
            return 0;
        }
        return r.isArray() ? r.size() : 1;
    }
    // With no issuer given, the certificate is signed with its own subject key. The key is new on
    // each call, so two certificates differ even under the same name.
    static platform::trust::CertificateRef certificate(const std::string &cn) {
        auto key = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
        platform::trust::CertificateTemplate t;
        t.commonName = cn;
        t.subjectKey = key;
        t.setValidity(1);
        return platform::trust::issueCertificate(t, nullptr, *key);
    }
    // Declared before the store so that it is destroyed after it: the database closes before its
    // folder goes away.
    corvel::testing::TempRoot root_;
    std::unique_ptr<kc::ItemStore> store_;
    std::shared_ptr<bool> failUpdates_ = std::make_shared<bool>(false);
    std::shared_ptr<bool> duplicateOnce_ = std::make_shared<bool>(false);
};

// Adding the same key twice must keep one item and one reference, because a caller may still hold
// the reference from the first add.
TEST_F(KeychainItemsTest, StoredKeyIsUpdatedInPlace) {
    auto key = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    Bytes first, second, found;
    ASSERT_TRUE(addKeyToKeychain("a@example.com", "private key", key, &first));
    ASSERT_TRUE(addKeyToKeychain("a@example.com", "private key", key, &second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(count(kc::kClassKey), 1u);
    ASSERT_TRUE(copyKeyPersistentRef(key, &found));
    EXPECT_EQ(found, first);
    KeyRef back;
    ASSERT_TRUE(copyKeyFromKeychainGivenPersistentRef(first, &back));
    EXPECT_TRUE(back->matches(*key));

    Value attrs;
    // Asks the store and not the agent, to see the label and accessibility that were really
    // written.
    ASSERT_EQ(store_->copyMatching({{kc::kClass, Value(kc::kClassKey)}, {kc::kPersistentRef, Value(first)},
                                    {kc::kReturnAttributes, Value(true)}},
                                   {kOvrinIDKeychainAccessGroup}, &attrs),
              kc::kStatusSuccess);
    EXPECT_EQ(attrs.get(kc::kLabel)->stringValue(), "Ovrin ID a@example.com private key");
    EXPECT_EQ(attrs.get(kc::kAccessible)->stringValue(), kc::kAccessibleAfterFirstUnlock);

    // Presence alone, asked again from what was found, until the agent removes it.
    EXPECT_TRUE(copyKeyFromKeychainGivenPersistentRef(first, nullptr));
    EXPECT_TRUE(copyKeyFromKeychainGivenPersistentRef(first, nullptr));
    EXPECT_TRUE(removeKeyFromKeychainGivenPersistentRef(first));
    // The two look-ups above succeeded, so this one fails if the agent still answers from what it
    // found earlier.
    EXPECT_FALSE(copyKeyFromKeychainGivenPersistentRef(first, nullptr));
    EXPECT_FALSE(removeKeyFromKeychainGivenPersistentRef(first));
    EXPECT_FALSE(addKeyToKeychain("a", "private key", nullptr, &first));
}

// A certificate follows the same rule as a key: a repeated add updates the item and returns the
// first reference.
TEST_F(KeychainItemsTest, CertificateTwiceGivesOneReference) {
    auto cert = certificate("account cert");
    ASSERT_TRUE(cert);
    Bytes first, second, found;
    ASSERT_TRUE(addCertificateToKeychain(cert, "label one", &first));
    ASSERT_TRUE(addCertificateToKeychain(cert, "label one", &second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(count(kc::kClassCertificate), 1u);
    ASSERT_TRUE(copyCertificatePersistentRef(cert, &found));
    EXPECT_EQ(found, first);
    platform::trust::CertificateRef back;
    ASSERT_TRUE(copyCertificateFromKeychainGivenPersistentRef(first, &back));
    EXPECT_EQ(back->der(), cert->der());
    ASSERT_TRUE(copyCertificateFromKeychainGivenPersistentRef(first, &back));
    EXPECT_EQ(back->der(), cert->der()) << "the second look-up is the first's";
    // A certificate without a label is refused, even though this one is already stored.
    EXPECT_FALSE(addCertificateToKeychain(cert, std::nullopt, &first));
}

// Storing may delete an item (after a failed update, or on a duplicate): what
// was found under its reference is not found there any more.
TEST_F(KeychainItemsTest, ItemsDeletedWhileStoringAreNotFoundByTheirOldReference) {
    auto key = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    auto cert = certificate("re-added");
    Bytes keyRef, certRef, spare;
    ASSERT_TRUE(addKeyToKeychain("a@example.com", "private key", key, &keyRef));
    ASSERT_TRUE(addCertificateToKeychain(cert, "label", &certRef));
    // Something after them, so that the re-added items get new references.
    ASSERT_TRUE(addCertificateToKeychain(certificate("spare"), "spare", &spare));
    platform::trust::CertificateRef back;
    // These look-ups come before the deletions on purpose: they give the agent a found item under
    // each old reference, which it must then forget.
    ASSERT_TRUE(copyKeyFromKeychainGivenPersistentRef(keyRef, nullptr));
    ASSERT_TRUE(copyCertificateFromKeychainGivenPersistentRef(certRef, &back));

    *failUpdates_ = true;
    platform::log::MemorySink sink;
    Bytes newKeyRef, newCertRef;
    ASSERT_TRUE(addKeyToKeychain("a@example.com", "private key", key, &newKeyRef));
    ASSERT_TRUE(addCertificateToKeychain(cert, "label", &newCertRef));
    // One message for the key and one for the certificate.
    EXPECT_EQ(sink.count("so deleting and re-adding item."), 2u);
    EXPECT_FALSE(sink.contains("a@example.com")) << "the account's name stays out of the log";
    // The checks on the old references mean something only if the new ones differ, so the test
    // stops here when they do not.
    ASSERT_NE(newKeyRef, keyRef);
    ASSERT_NE(newCertRef, certRef);
    // Still one key, so the old item was deleted and not left beside the new one.
    EXPECT_EQ(count(kc::kClassKey), 1u);
    EXPECT_FALSE(copyKeyFromKeychainGivenPersistentRef(keyRef, nullptr));
    EXPECT_FALSE(copyCertificateFromKeychainGivenPersistentRef(certRef, &back));
    EXPECT_TRUE(copyKeyFromKeychainGivenPersistentRef(newKeyRef, nullptr));
    ASSERT_TRUE(copyCertificateFromKeychainGivenPersistentRef(newCertRef, &back));
    EXPECT_EQ(back->der(), cert->der());

    // A duplicate on adding deletes the item of that label, found before or not.
    auto other = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    *duplicateOnce_ = true;
    Bytes otherRef;
    // The key is a different one but the label is the same. The first add is refused as a
    // duplicate, the agent deletes the item with that label, which is the one under newKeyRef, and
    // the second add goes through.
    ASSERT_TRUE(addKeyToKeychain("a@example.com", "private key", other, &otherRef));
    EXPECT_EQ(count(kc::kClassKey), 1u);
    EXPECT_FALSE(copyKeyFromKeychainGivenPersistentRef(newKeyRef, nullptr));
    EXPECT_TRUE(copyKeyFromKeychainGivenPersistentRef(otherRef, nullptr));
}

// Deleting something that is not there counts as success for a certificate but as failure for a
// key or a password.
TEST_F(KeychainItemsTest, DeletingUnknownReferences) {
    Bytes unknown;
    // Adding and then removing a certificate yields a well-formed reference that no longer points
    // to an item.
    ASSERT_TRUE(addCertificateToKeychain(certificate("gone"), "gone", &unknown));
    ASSERT_TRUE(removeCertificateFromKeychainGivenPersistentRef(unknown));
    EXPECT_TRUE(removeCertificateFromKeychainGivenPersistentRef(unknown)) << "already gone";
    EXPECT_FALSE(removeKeyFromKeychainGivenPersistentRef(unknown));
    platform::log::MemorySink sink;
    EXPECT_FALSE(removePasswordFromKeychainGivenPersistentRef(unknown));
    EXPECT_TRUE(sink.contains(" ? deleting item from keychain with persistentRef="));
    // A missing reference is a failure even for certificates, unlike one whose item is already
    // gone.
    EXPECT_FALSE(removeCertificateFromKeychainGivenPersistentRef(std::nullopt));
}

TEST_F(KeychainItemsTest, InMemoryModeKeepsKeysOnlyInTheProcess) {
    // Must come before the adds, since the mode decides whether a key goes to the store or stays
    // in memory.
    __OvrinIDSetPersistentKeys(false);
    auto a = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    auto b = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    Bytes refA, refB, found;
    ASSERT_TRUE(addKeyToKeychain("a", "private key", a, &refA));
    ASSERT_TRUE(addKeyToKeychain("a", "private key", b, &refB));
    EXPECT_EQ(refA.size(), 16u);
    // Two keys under the same account and label get separate references here; the second does not
    // replace the first.
    EXPECT_NE(refA, refB);
    ASSERT_TRUE(copyKeyPersistentRef(a, &found));
    EXPECT_EQ(found, refA);
    KeyRef back;
    ASSERT_TRUE(copyKeyFromKeychainGivenPersistentRef(refB, &back));
    // Compares the handles themselves: the very key object that was added comes back, not a copy
    // rebuilt from stored bytes.
    EXPECT_EQ(back, b);
    // Nothing reached the store, although both keys can be found by reference.
    EXPECT_EQ(count(kc::kClassKey), 0u);

    // Certificates have no in-memory form, so adding one fails in this mode.
    EXPECT_FALSE(addCertificateToKeychain(certificate("c"), "label", &found));
    EXPECT_FALSE(removePasswordFromKeychainGivenPersistentRef(refA));
    // The password removal above left the key under refA alone, so it can still be removed here,
    // once, and is then no longer found.
    EXPECT_TRUE(removeKeyFromKeychainGivenPersistentRef(refA));
    EXPECT_FALSE(copyKeyFromKeychainGivenPersistentRef(refA, &back));
}

}  // namespace
