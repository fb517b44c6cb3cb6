#pragma once
// A keychain service in the test's process over the real item store, its
// item keys wrapped with a key of the test's own, so callers of the
// keychain client need no key store daemon. The root's entitlement policy
// must give this executable the access groups it uses (startForThisProgram
// writes it so).

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/crypto/cipher.h"
#include "platform/crypto/random.h"
#include "platform/keychain/server/item_store.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/server/service.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace platform::keychain::testing {

class TestSealer : public ItemSealer {
  public:
    Status wrap(int, ByteView key, Bytes *wrapped) override {
        *wrapped = *crypto::aeadSealWithRandomNonce(crypto::AEADAlgorithm::kAES256GCM, key_, key);
        return kStatusSuccess;
    }
    Status unwrap(int, ByteView wrapped, crypto::SecretBytes *key) override {
        auto k = crypto::aeadOpenWithLeadingNonce(crypto::AEADAlgorithm::kAES256GCM, key_, wrapped);
        if (!k) return kStatusDecode;
        *key = std::move(*k);
        return kStatusSuccess;
    }

  private:
    const Bytes key_ = crypto::randomBytes(32);
};

// Started in the root (whose policy is written first); stops with the object.
class TestKeychain {
  public:
    explicit TestKeychain(const corvel::testing::TempRoot &root) {
        const std::string folder = root.path() + "/test-keychain";
        std::filesystem::create_directories(folder);
        auto store = ItemStore::open(folder + "/keychain.db", std::make_shared<TestSealer>());
        if (store) service_ = KeychainService::create(std::move(store));
        if (service_) service_->activate();
    }
    ~TestKeychain() {
        if (service_) service_->cancel();
    }
    explicit operator bool() const { return service_ != nullptr; }

    // The root's policy written whole, giving this program the access groups
    // and the other entitlements, then the keychain started in it; null when
    // either fails.
    static std::unique_ptr<TestKeychain> startForThisProgram(const corvel::testing::TempRoot &root,
                                                             const std::vector<std::string> &groups,
                                                             Value::Dictionary entitlements = {}) {
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        Value::Array array;
        for (const auto &g : groups) array.push_back(Value(g));
        entitlements[kAccessGroupsEntitlement] = Value(std::move(array));
        if (!corvel::testing::writeEntitlementPolicy(root, {{self, std::move(entitlements)}})) return nullptr;
        auto keychain = std::make_unique<TestKeychain>(root);
        return *keychain ? std::move(keychain) : nullptr;
    }

  private:
    std::shared_ptr<KeychainService> service_;
};

}  // namespace platform::keychain::testing
