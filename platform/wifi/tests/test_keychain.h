#pragma once
// A keychain service in the test's process over the real item store, its
// item keys wrapped with a key of the test's own, so callers of the
// keychain client need no key store daemon. The root's entitlement policy
// must give this executable the Wi-Fi access group.

#include <filesystem>
#include <memory>

#include "platform/crypto/cipher.h"
#include "platform/crypto/random.h"
#include "platform/keychain/server/item_store.h"
#include "platform/keychain/server/service.h"
#include "platform/wifi/wifi.h"
#include "tests/support/test_support.h"

namespace platform::wifi::testing {

class TestSealer : public keychain::ItemSealer {
  public:
    keychain::Status wrap(int, keychain::ByteView key, Bytes *wrapped) override {
        *wrapped = *crypto::aeadSealWithRandomNonce(crypto::AEADAlgorithm::kAES256GCM, key_, key);
        return keychain::kStatusSuccess;
    }
    keychain::Status unwrap(int, keychain::ByteView wrapped, crypto::SecretBytes *key) override {
        auto k = crypto::aeadOpenWithLeadingNonce(crypto::AEADAlgorithm::kAES256GCM, key_, wrapped);
        if (!k) return keychain::kStatusDecode;
        *key = std::move(*k);
        return keychain::kStatusSuccess;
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
        auto store = keychain::ItemStore::open(folder + "/keychain.db", std::make_shared<TestSealer>());
        if (store) service_ = keychain::KeychainService::create(std::move(store));
        if (service_) service_->activate();
    }
    ~TestKeychain() {
        if (service_) service_->cancel();
    }
    explicit operator bool() const { return service_ != nullptr; }

  private:
    std::shared_ptr<keychain::KeychainService> service_;
};

// The entitlements a caller of the Wi-Fi manager holds.
inline Value::Dictionary wifiEntitlements() {
    return {{keychain::kAccessGroupsEntitlement, Value::Array{Value(kKeychainAccessGroup)}}};
}

}  // namespace platform::wifi::testing
