#include "accounts/agent/agent_services.h"

#include <gtest/gtest.h>

#include "platform/authkit/authkit.h"

#include "platform/analytics/analytics.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

using namespace accounts;

class AgentServicesTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::log::setStderrEnabled(false); }
    void TearDown() override { platform::log::setStderrEnabled(true); }
};

TEST_F(AgentServicesTest, ThrottleDoublesUpToADayAndResets) {
    platform::log::MemorySink sink;
    resetServerThrottle(std::nullopt);
    const std::string name = "throttled@example.com";
    int64_t expected[] = {1, 2, 4, 8};
    for (int64_t seconds : expected) {
        noteServerRequest(name);
        EXPECT_EQ(serverThrottleInterval(name), seconds);
    }
    EXPECT_TRUE(sink.contains("Updated throttle for 'th...ed@"));
    EXPECT_TRUE(sink.contains(".\?\?\?': 4 -> 8 seconds"));
    for (int i = 0; i < 20; ++i) noteServerRequest(name);
    EXPECT_EQ(serverThrottleInterval(name), 86400);
    EXPECT_TRUE(serverNextAllowedRequest(name).has_value());

    noteServerRequest(std::nullopt);
    EXPECT_TRUE(sink.contains("### Updated throttle with NULL OvrinID?"));

    noteServerRequest("other@example.com");
    resetServerThrottle(name);
    EXPECT_EQ(serverThrottleInterval(name), 0);
    EXPECT_EQ(serverThrottleInterval("other@example.com"), 1);
    resetServerThrottle(std::nullopt);
    EXPECT_EQ(serverThrottleInterval("other@example.com"), 0);
    EXPECT_FALSE(sink.contains("throttled@example.com")) << "names are masked";
}

TEST_F(AgentServicesTest, ServerResultEventsNumberTheMethod) {
    corvel::testing::TempRoot root;
    reportServerCallResult("com.ovrin.server.fetchCert", true);
    reportServerCallResult("com.ovrin.server.somethingElse", false);
    reportServerCallResult(std::nullopt, true);
    ASSERT_TRUE(platform::analytics::flush());
    auto events = platform::analytics::events("OIAAgent");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get("_op")->stringValue(), "ServerResult");
    EXPECT_EQ(events[0].get("command")->intValue(), 8);
    EXPECT_TRUE(events[0].get("success")->boolValue());
    EXPECT_EQ(events[1].get("command")->intValue(), 100);
    EXPECT_FALSE(events[1].get("success")->boolValue(true));
}

TEST_F(AgentServicesTest, SchedulerSemaphoreAndNextLaunch) {
    signalSchedulerSemaphore();  // none made yet: nothing happens
    auto semaphore = std::make_shared<SchedulerSemaphore>(0);
    setSchedulerSemaphore(semaphore);
    signalSchedulerSemaphore();
    EXPECT_TRUE(semaphore->try_acquire());
    setSchedulerSemaphore(nullptr);

    int64_t before = platform::ipc::openTransactionCount();
    EXPECT_EQ(scheduleNextLaunch(Value::Date{1000.5}, true), 0);
    EXPECT_EQ(platform::ipc::openTransactionCount(), before + 1);
    // The record stays from earlier runs: wait for this one's transaction to close.
    for (int i = 0; i < 500 && platform::ipc::openTransactionCount() != before; ++i) {
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(10));
    }
    ScheduledLaunch launch = lastScheduledLaunch();
    ASSERT_TRUE(launch.recorded);
    EXPECT_EQ(launch.absoluteTime, 1000.5);
    EXPECT_TRUE(launch.flag);
    EXPECT_EQ(platform::ipc::openTransactionCount(), before);
}

TEST_F(AgentServicesTest, MyInfoCacheHitsMissesAndClears) {
    int status = 1;
    EXPECT_FALSE(copyMyInfoCacheEntry("a@example.com", &status));
    EXPECT_EQ(status, -108);
    addMyInfoCacheEntry("a@example.com", Value(Value::Dictionary{{"first", Value("A")}}));
    addMyInfoCacheEntry("b@example.com", Value(Value::Dictionary{}));
    auto hit = copyMyInfoCacheEntry("a@example.com", &status);
    ASSERT_TRUE(hit);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hit->get("first")->stringValue(), "A");
    removeMyInfoCacheEntry(std::string("a@example.com"));
    EXPECT_FALSE(copyMyInfoCacheEntry("a@example.com"));
    EXPECT_TRUE(copyMyInfoCacheEntry("b@example.com"));
    removeMyInfoCacheEntry(std::nullopt);
    EXPECT_FALSE(copyMyInfoCacheEntry("b@example.com"));
}

TEST_F(AgentServicesTest, TokensAndClientInfoComeFromTheKit) {
    corvel::testing::TempRoot kitRoot;
    std::optional<std::string> dsid = "x", token = "y";
    EXPECT_EQ(copyHXToken("a@example.com", std::nullopt, &dsid, &token), platform::authkit::kAKStatusNoToken);
    EXPECT_FALSE(dsid);
    EXPECT_FALSE(token);
    EXPECT_EQ(copyHXToken(std::nullopt, std::nullopt, &dsid, &token), -100);
    ASSERT_TRUE(platform::authkit::issueAccountToken("a@example.com", {"alt-9", "tok-9"}));
    EXPECT_EQ(copyHXToken("a@example.com", std::nullopt, &dsid, &token), 0);
    EXPECT_EQ(dsid, "alt-9");
    EXPECT_EQ(token, "tok-9");
    auto info = copyClientInfo();
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("com.ovrin.coreservices.accountproofbundleagent"), std::string::npos) << *info;
    EXPECT_EQ(info->find("$("), std::string::npos) << *info;
    EXPECT_FALSE(copyServerURLOverride());
}

TEST_F(AgentServicesTest, ErrorsCarryDetailsAndConvertRecursively) {
    Value::Dictionary base{{"extra", Value(1)}};
    Error inner = createErrorWithDetails(-2, std::nullopt, "inner", std::nullopt, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(inner.userInfo().at("function").stringValue(), "-");
    EXPECT_EQ(inner.userInfo().at("file").stringValue(), "-");
    EXPECT_FALSE(inner.userInfo().contains(kErrorFailureReasonKey));
    base[Error::kUnderlyingKey] = inner.toValue();
    Error outer = createErrorWithDetails(-1, "why", "what", "try again", &base, "fn", "f.cpp", 12);
    EXPECT_EQ(outer.domain(), kCSIdentityErrorDomain);
    EXPECT_EQ(outer.userInfo().at(kErrorRecoverySuggestionKey).stringValue(), "try again");
    EXPECT_EQ(outer.userInfo().at("line").intValue(), 12);

    auto dict = createDictionaryFromError(outer);
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->get("Domain")->stringValue(), kCSIdentityErrorDomain);
    EXPECT_EQ(dict->get("Code")->intValue(), -1);
    const Value *under = dict->get("UserInfo")->get(Error::kUnderlyingKey);
    ASSERT_TRUE(under);
    EXPECT_EQ(under->get("Code")->intValue(), -2);
    EXPECT_EQ(under->get("UserInfo")->get("description")->stringValue(), "inner");
    EXPECT_FALSE(createDictionaryFromError(std::nullopt));
}

TEST_F(AgentServicesTest, DescribeValueShowsCredentialsOnlyAsPresent) {
    Value record(Value::Dictionary{{"HashedPassword", Value("s3cret")},
                                   {"PrivateKey", Value(platform::Bytes{1, 2})},
                                   {"Nested", Value(Value::Array{Value(Value::Dictionary{{"Password", Value("pw")}})})},
                                   {"AccountName", Value("a@example.com")}});
    std::string text = describeValue(record);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("pw\""), std::string::npos);
    EXPECT_NE(text.find("HashedPassword"), std::string::npos);
    EXPECT_NE(text.find("AccountName"), std::string::npos);
}

TEST_F(AgentServicesTest, DigestsAndBase64) {
    auto digest = createSHA256OfString("abc");
    ASSERT_TRUE(digest);
    EXPECT_EQ(corvel::testing::hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(createSHA256OfString(std::nullopt));

    platform::Bytes data(100, 0xab);
    auto pem = createBase64String(data, "-----BEGIN X-----\n", "-----END X-----\n", 64);
    ASSERT_TRUE(pem);
    EXPECT_EQ(pem->rfind("-----BEGIN X-----\n", 0), 0u);
    EXPECT_TRUE(pem->ends_with("=\n-----END X-----\n"));
    auto lines = createBase64StringWithLines(data);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->find('\n'), 64u);
    EXPECT_EQ(*createBase64String({1, 2, 3}, "", "", 0), "AQID");
    EXPECT_EQ(*createDataFromBase64String("AQID"), (platform::Bytes{1, 2, 3}));
    EXPECT_FALSE(createDataFromBase64String(""));
    EXPECT_FALSE(createDataFromBase64String(std::nullopt));
    Value::Uuid uuid = Value::Uuid::random();
    EXPECT_EQ(createDataFromUUID(uuid)->size(), 16u);
    EXPECT_FALSE(createDataFromUUID(std::nullopt));
}

TEST_F(AgentServicesTest, CollectionHelpers) {
    auto two = createDictionaryWithTwoPairs({"a", Value(1)}, {std::nullopt, Value(2)});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 1u);
    EXPECT_FALSE(createDictionaryWithThreePairs({"a", std::nullopt}, {}, {}));

    Value::Dictionary d{{"b", Value(true)},      {"i", Value(7)},          {"r", Value(2.5)},
                        {"s", Value("9")},       {"big", Value(int64_t{1} << 40)}};
    struct Case {
        const char *key;
        bool boolean;
        int32_t i;
        int64_t l;
        double r;
    } cases[] = {
        {"b", true, -1, -1, -1.0}, {"i", false, 7, 7, 7.0},         {"r", false, 2, 2, 2.5},
        {"s", false, -1, -1, -1.0}, {"big", false, -1, int64_t{1} << 40, double(int64_t{1} << 40)},
        {"none", false, -1, -1, -1.0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dictionaryGetBoolean(&d, c.key, false), c.boolean) << c.key;
        EXPECT_EQ(dictionaryGetInt(&d, c.key, -1), c.i) << c.key;
        EXPECT_EQ(dictionaryGetLong(&d, c.key, -1), c.l) << c.key;
        EXPECT_EQ(dictionaryGetDouble(&d, c.key, -1), c.r) << c.key;
    }
    EXPECT_EQ(dictionaryGetInt(nullptr, "i", 3), 3);

    int calls = 0;
    EXPECT_FALSE(dictionaryForEach(&d, [&](const std::string &, const Value &) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(dictionaryForEach(&d, [](const std::string &, const Value &) { return true; }));
    Value::Dictionary empty;
    EXPECT_FALSE(dictionaryForEach(&empty, [](const std::string &, const Value &) { return true; }));
    Value::Array numbers{Value(1), Value(2)};
    EXPECT_TRUE(arrayAllMatch(&numbers, [](const Value &v) { return v.isNumber(); }));
    Value::Array none;
    EXPECT_FALSE(arrayAllMatch(&none, [](const Value &) { return true; }));
    EXPECT_TRUE(setForEach(none, [](const Value &) { return false; }));
    EXPECT_FALSE(setForEach(numbers, [](const Value &v) { return v.intValue() == 1 ? false : true; }));
}

}  // namespace
