// IconLayoutPairStep, played by the test as the setup assistant, against a
// relay daemon in the test's process that records its cloud services' calls.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "accounts/plugins/hd_sync_service_rly_delegate.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/relay/rly_cloud_account.h"
#include "platform/relay/server/relay_server.h"
#include "tests/support/test_support.h"

namespace {

namespace rly = platform::relay;
using accounts::HDSyncServiceRLYDelegate;
using platform::Value;
using namespace std::chrono_literals;

class IconLayoutStepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self, Value::Dictionary{{rly::kRLYCloudAccountsEntitlement, Value(true)}}}}));
        platform::Error error;
        relay_ = rly::server::RelayServer::create({}, &error);
        ASSERT_TRUE(relay_) << error.description();
        // The completion's delay runs on the test clock: each case moves it.
        clock_ = platform::dispatch::TestClock::install();
    }
    void TearDown() override {
        if (relay_) relay_->cancel();
        clock_.reset();
    }

    // Runs the step; true once the handler was called with success.
    struct Outcome {
        std::atomic<int> calls{0};
        std::atomic<bool> success{false};
        // On the dispatch clock, when the handler was called.
        std::atomic<platform::dispatch::MonotonicTime> at{};
    };
    std::shared_ptr<Outcome> complete(const std::shared_ptr<HDSyncServiceRLYDelegate> &step, Value::Dictionary answer) {
        auto outcome = std::make_shared<Outcome>();
        step->completeSetupWithResponseParametersHandler(std::move(answer),
                                                         [outcome](bool ok, const std::optional<platform::Error> &) {
                                                             outcome->success = ok;
                                                             outcome->at = platform::dispatch::monotonicNow();
                                                             ++outcome->calls;
                                                         });
        return outcome;
    }
    static Value::Dictionary answer(const char *realm) {
        Value::Dictionary d{{rly::kRLYServerResponseOvrinIDKey, Value("person@example.com")},
                            {rly::kRLYServerResponseProfileIDKey, Value("P:1")},
                            {rly::kRLYServerResponseAuthTokenKey, Value("token-canary")},
                            {rly::kRLYServerResponseStatusKey, Value(int64_t(0))},
                            {rly::kRLYServerResponseHandlesKey,
                             Value(Value::Array{Value(Value::Dictionary{{"uri", Value("rly:a@example.com")},
                                                                        {"status", Value(int64_t(5051))}})})}};
        if (realm) d[rly::kRLYServerResponseRealmUserIDKey] = Value(realm);
        return d;
    }
    static Value signIn() {
        Value found;
        corvel::testing::waitUntil([&] {
            for (const auto &c : rly::RLYRecordedCloudCalls().value_or(Value::Array{}))
                if (c.get("op")->stringValue() == "cloudSignIn") found = c;
            return !found.isNull();
        });
        return found;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::shared_ptr<rly::server::RelayServer> relay_;
    std::unique_ptr<platform::dispatch::TestClock> clock_;
};

TEST_F(IconLayoutStepTest, SignsTheRelayInAndReportsSuccessAfterTheDelay) {
    auto step = std::make_shared<HDSyncServiceRLYDelegate>();
    EXPECT_EQ(step->delegateServiceIdentifier(), rly::kRLYDelegateKey);
    EXPECT_EQ(step->accountSetupRequestParameters(), (Value::Dictionary{{"protocol-version", Value("4")}}));
    const auto start = platform::dispatch::monotonicNow();
    auto outcome = complete(step, answer(""));
    Value call = signIn();
    ASSERT_FALSE(call.isNull());
    EXPECT_EQ(call.get("username")->stringValue(), "person@example.com");
    EXPECT_TRUE(call.get("hasToken")->boolValue());
    const Value &defaults = *call.get("accountInfo");
    // An empty realm user ID: the profile ID authorises.
    EXPECT_EQ(defaults.get(rly::kRLYServiceDefaultsAuthorizationIDKey)->stringValue(), "P:1");
    EXPECT_EQ(defaults.get(rly::kRLYServiceDefaultsAccountIDKey)->stringValue(), "person@example.com");
    EXPECT_EQ(*defaults.get(rly::kRLYServiceDefaultsVettedAliasesKey), Value(Value::Array{Value("a@example.com")}));
    // The handles as they came.
    EXPECT_EQ(call.get("handles")->asArray()->at(0).get("uri")->stringValue(), "rly:a@example.com");
    clock_->advance(HDSyncServiceRLYDelegate::completionDelay());
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return outcome->calls == 1; }));
    EXPECT_TRUE(outcome->success);
    EXPECT_GE(outcome->at.load() - start, HDSyncServiceRLYDelegate::completionDelay());
    // Failing afterwards changes nothing.
    step->setupOperationFailed();
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_FALSE(log_.contains("canary"));
}

TEST_F(IconLayoutStepTest, RealmUserIDFirstAndNoOvrinIDNoSignIn) {
    auto step = std::make_shared<HDSyncServiceRLYDelegate>();
    auto outcome = complete(step, answer("R:9"));
    EXPECT_EQ(signIn().get("accountInfo")->get(rly::kRLYServiceDefaultsAuthorizationIDKey)->stringValue(), "R:9");
    clock_->advance(HDSyncServiceRLYDelegate::completionDelay());
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return outcome->calls == 1; }));

    auto noID = answer(nullptr);
    noID.erase(rly::kRLYServerResponseOvrinIDKey);
    auto second = complete(std::make_shared<HDSyncServiceRLYDelegate>(), noID);
    // The sign-in has been refused before the delay is over.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return log_.contains("Missing either the ovrinID"); }));
    clock_->advance(HDSyncServiceRLYDelegate::completionDelay());
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return second->calls == 1; }));
    EXPECT_TRUE(second->success);
    EXPECT_EQ(rly::RLYRecordedCloudCalls()->size(), 1u);
}

TEST_F(IconLayoutStepTest, AFailedSetupWithinTheSecondGetsNoAnswer) {
    // Failed before the second is up (here before it even starts, so that a
    // slow machine cannot let the second pass first).
    auto step = std::make_shared<HDSyncServiceRLYDelegate>();
    step->setupOperationFailed();
    auto outcome = complete(step, answer(""));
    clock_->advance(HDSyncServiceRLYDelegate::completionDelay());
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return log_.contains("... not dispatching completion, cancelled"); }));
    EXPECT_EQ(outcome->calls, 0);
}

}  // namespace
