/*
 * Provides the fixture that key store tests derive from. SetUp writes the entitlement policy,
 * launches the store and polls it until it answers; tests then send requests through call, which
 * uses the process-wide shared client. Because stopStore and startStore work on the same root_ and
 * store_, a test can use them in the middle of its body to play a reboot.
 */
#pragma once
// corvel-keystored as a real process with this test as its entitled client:
// a fresh root, the store started before each test and ended (cleanly)
// after it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/keystore/client.h"
#include "platform/notify/tests/test_support.h"
#include "tests/support/test_support.h"

namespace keystore_e2e {

inline platform::Bytes bytesOf(const std::string &s) { return platform::Bytes(s.begin(), s.end()); }

using corvel::testing::selfPath;

class KeyStoreProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), platform::Value::Dictionary{{platform::keystore::kClientEntitlement, true}}}}));
        startStore();
    }
    void TearDown() override {
        stopStore();
        platform::notify::testing::stopBroker();
    }

    void startStore() {
        namespace ks = platform::keystore;
        store_ = corvel::testing::ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(corvel::testing::waitUntil(
            [] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
    }
    void stopStore() {
        // Lets TearDown run after a test that has already stopped the store.
        if (!store_.running()) return;
        store_.signal(SIGTERM);
        auto status = store_.wait(std::chrono::seconds(10));
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    uint32_t call(uint32_t selector, std::vector<platform::keystore::Argument> in,
                  platform::keystore::CallOutput *out = nullptr, std::optional<platform::Bytes> structure = {}) {
        std::optional<platform::keystore::ByteView> s;
        // structure is a by-value parameter, so the bytes behind the view last until the request
        // returns.
        if (structure) s = platform::keystore::ByteView(*structure);
        return platform::keystore::Client::shared().call(selector, in, s, out);
    }

    corvel::testing::TempRoot root_;
    corvel::testing::ChildProcess store_;
};

}  // namespace keystore_e2e
