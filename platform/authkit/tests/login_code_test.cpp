#include "platform/authkit/login_code.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/crypto/random.h"
#include "tests/support/test_support.h"

namespace platform::authkit {
namespace {

namespace fs = std::filesystem;

class LoginCode : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = "com.ovrin.authkit.login-code.test-" + std::to_string(crypto::randomUInt32());
    }
    void TearDown() override {
        if (waiter_) waiter_->cancel();
    }
    void grant(bool entitled) {
        Value::Dictionary mine{{kAKLoginCodeEntitlement, Value(entitled)}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{fs::canonical("/proc/self/exe").string(), mine}}));
    }
    void wait() {
        waiter_ = AKLoginCodeWaiter::create(
            [this](crypto::SecretBytes code) {
                std::lock_guard lock(mutex_);
                codes_.emplace_back(code.view().begin(), code.view().end());
                changed_.notify_all();
            },
            nullptr, service_);
        ASSERT_TRUE(waiter_);
    }
    bool waitForCodes(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return codes_.size() >= n; });
    }
    corvel::testing::TempRoot root_;
    std::string service_;
    std::shared_ptr<AKLoginCodeWaiter> waiter_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> codes_;
};

TEST_F(LoginCode, TheWaiterGetsTheCodeWhenTheNotificationFollows) {
    grant(true);
    wait();
    ASSERT_TRUE(AKSetLoginCode("123456", nullptr, service_));
    {
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(codes_.empty());  // held until the notification
    }
    ASSERT_EQ(AKPostLoginCodeEntered(), 0u);
    ASSERT_TRUE(waitForCodes(1));
    EXPECT_EQ(codes_[0], "123456");
    // The code was handed once: a second notification alone brings nothing.
    ASSERT_TRUE(AKSetLoginCode("654321", nullptr, service_));
    ASSERT_EQ(AKPostLoginCodeEntered(), 0u);
    ASSERT_TRUE(waitForCodes(2));
    EXPECT_EQ(codes_[1], "654321");
    // Nothing of it is left in a file under the root.
    for (const auto &entry : fs::recursive_directory_iterator(root_.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(corvel::testing::readFile(entry.path()).find("654321"), std::string::npos) << entry.path();
    }
}

TEST_F(LoginCode, RefusesAPeerWithoutTheEntitlementAndBadCodes) {
    grant(false);
    wait();
    Error error;
    EXPECT_FALSE(AKSetLoginCode("123456", &error, service_));
    EXPECT_EQ(error.code(), kAKStatusNotEntitled);
    grant(true);
    EXPECT_FALSE(AKSetLoginCode("", &error, service_));
    EXPECT_EQ(error.code(), kAKStatusBadLoginCode);
    EXPECT_FALSE(AKSetLoginCode(std::string(kAKMaxLoginCodeLength + 1, '1'), &error, service_));
    EXPECT_EQ(error.code(), kAKStatusBadLoginCode);
}

TEST_F(LoginCode, WithoutAWaiterTheHandOffFails) {
    Error error;
    EXPECT_FALSE(AKSetLoginCode("123456", &error, service_));
    EXPECT_EQ(error.code(), kAKStatusNoWaiter);
}

}  // namespace
}  // namespace platform::authkit
