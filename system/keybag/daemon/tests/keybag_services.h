#pragma once
// The services protclassd's code calls, run in the test process on a fresh
// data root: the key store and the device registry, with the test program
// holding the entitlements protclassd holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/analytics/analytics.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/server/daemon.h"
#include "platform/keystore/keystore.h"
#include "platform/keystore/server/service.h"
#include "platform/paths/paths.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/keystore/keystore_client.h"
#include "tests/support/test_support.h"

namespace sys::testing {

inline std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

inline platform::Value::Dictionary protclassdEntitlements() {
    using platform::Value;
    return {{platform::keystore::kClientEntitlement, Value(true)},
            {platform::devreg::kNVRAMWriteEntitlement, Value(true)},
            {platform::devreg::kModifyEntitlement, Value(true)},
            {platform::devreg::kRebootEntitlement, Value(true)}};
}

// The key bag code's log lines while it lives.
class LogLines {
  public:
    LogLines() {
        KBSetLogRoutine([this](const char *, const std::string &m) {
            std::lock_guard lock(mutex_);
            lines_.push_back(m);
        });
    }
    ~LogLines() { KBSetLogRoutine(nullptr); }
    bool contains(const std::string &text) const {
        std::lock_guard lock(mutex_);
        for (const auto &l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // The index of the first line holding text; npos when none does.
    size_t find(const std::string &text) const {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return i;
        return std::string::npos;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class KeybagServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfExecutable(), protclassdEntitlements()}}));
        platform::Error error;
        registry_ = platform::devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry_) << error.description();
        store_ = platform::keystore::KeyStoreService::create(
            platform::paths::resolve(platform::keystore::kKeyStoreFolder), &error);
        ASSERT_TRUE(store_) << error.description();
        store_->activate();
    }
    void TearDown() override {
        if (store_) store_->cancel();
        if (registry_) registry_->cancel();
        // A tally a case posted is otherwise written a second later, into
        // whatever root is current then.
        platform::analytics::flush();
    }

    // A device bag made in the key store and installed; its handle.
    int32_t installDeviceBag(const std::string &passcode = "") {
        int32_t handle = 0;
        const auto *p = reinterpret_cast<const uint8_t *>(passcode.data());
        EXPECT_EQ(oks_bag_create(platform::keystore::kBagTypeDevice, -1, passcode.empty() ? nullptr : p,
                                 passcode.size(), &handle),
                  0u);
        EXPECT_EQ(oks_bag_set_system(handle, 0, nullptr, 0), 0u);
        return handle;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::devreg::server::Daemon> registry_;
    std::shared_ptr<platform::keystore::KeyStoreService> store_;
};

}  // namespace sys::testing
