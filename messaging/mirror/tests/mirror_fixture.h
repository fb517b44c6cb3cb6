/*
 * Builds the keychain surroundings once per suite and clears what a case may have left behind
 * before the next one runs. The entitlement policy is written for the running test binary before
 * the keychain is created, and storedSalt() lets a case look at the stored item directly.
 */
#pragma once
// One keychain in the test's process for the program's root, giving the
// program the access group of the device salt; each case starts without
// the salt item and without a model folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "messaging/mirror/xk_tiko_cryptographer.h"
#include "messaging/mirror/xk_tiko_messages_daemon.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace messaging::testing {

// The policy is keyed by executable path, so the link is resolved to the real binary. If that
// fails the result is an empty string.
inline std::string selfPath() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

class MirrorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto &root = corvel::testing::processTempRoot();
        namespace kc = platform::keychain;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{selfPath(), {{kc::kAccessGroupsEntitlement,
                                  platform::Value::Array{platform::Value(kTikoDeviceSaltAccessGroup)}}}}}));
        keychain_ = new platform::keychain::testing::TestKeychain(root);
        ASSERT_TRUE(*keychain_);
    }
    static void TearDownTestSuite() {
        delete keychain_;
        keychain_ = nullptr;
    }
    void SetUp() override {
        // The result is ignored, as finding no salt to remove is normal.
        platform::keychain::remove(TikoDeviceSaltAttributes());
        std::error_code ec;
        std::filesystem::remove_all(XKTikoMessagesDaemon::quilloryFolder(), ec);
    }

    // Uses the same attributes as the removal in SetUp, plus a request for the data. The lookup
    // status is dropped, so callers judge by the returned value alone.
    static platform::Value storedSalt() {
        auto query = TikoDeviceSaltAttributes();
        query[platform::keychain::kReturnData] = true;
        platform::Value result;
        platform::keychain::copyMatching(query, &result);
        return result;
    }

    platform::log::MemorySink sink_;
    // Static because the suite hooks are static; owned from SetUpTestSuite to TearDownTestSuite,
    // while sink_ is new for each case.
    static inline platform::keychain::testing::TestKeychain *keychain_ = nullptr;
};

}  // namespace messaging::testing
