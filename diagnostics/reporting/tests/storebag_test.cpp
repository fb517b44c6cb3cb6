#include "diagnostics/reporting/storebag.h"

#include <gtest/gtest.h>

#include "diagnostics/reporting/reporting_utilities.h"
#include "diagnostics/reporting/reportingd_agent.h"
#include "platform/crypto/base64.h"
#include "platform/prefs/prefs.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "platform/value/plist.h"
#include "tests/support/storebag_server.h"
#include "tests/support/test_support.h"

namespace diagnostics {
namespace {

using corvel::testing::StorebagServer;

Value section(const char *backend) {
    return Value(Value::Dictionary{{backend, Value(Value::Dictionary{{"active", Value(true)}})}});
}

class StorebagTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setInternalBuildForTesting(false);
        server_ = std::make_unique<StorebagServer>();
        agent_->setClockForTesting([this] { return clock_; });
    }
    void TearDown() override {
        for (auto &s : sessions_) agent_->invalidateReportingSession(s);
        sessions_.clear();
        setInternalBuildForTesting(std::nullopt);
    }
    std::shared_ptr<ReportingdSession> session(int64_t clientType) {
        auto s = agent_->createReportingSessionWithDelegateConnection(agent_, nullptr);
        s->setSessionInfo(Value(Value::Dictionary{{platform::rtcreporting::kRTCReportingSessionInfoClientType,
                                                   Value(clientType)},
                                                  {platform::rtcreporting::kRTCReportingSessionInfoSessionID,
                                                   Value(int64_t{1})}}),
                          Value(), Value::array(), false);
        sessions_.push_back(s);
        return s;
    }
    static void environment(int64_t type) {
        platform::prefs::setValue(kReportingPreferenceDomain, kEnvironmentTypeKey, Value(type));
    }
    Value entry(const std::string &name) {
        Value all = agent_->cachedStorebags();
        const Value *e = all.get(name);
        return e ? *e : Value();
    }

    corvel::testing::TempRoot root_;
    std::unique_ptr<StorebagServer> server_;
    std::shared_ptr<ReportingdAgent> agent_ = std::make_shared<ReportingdAgent>();
    std::vector<std::shared_ptr<ReportingdSession>> sessions_;
    double clock_ = 1.8e9;
};

TEST_F(StorebagTest, ConferencingTypesShareOneFetchAndOneEntry) {
    server_->setBag("conferencing", {StorebagServer::bagWithSection(section("owd"), "2.5"), 300, "", false, false});
    auto a = agent_->storebagForSession(*session(7));
    auto b = agent_->storebagForSession(*session(13));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, section("owd"));
    EXPECT_EQ(b, a);
    EXPECT_EQ(server_->fetches("conferencing"), 1u);
    EXPECT_EQ(agent_->cachedStorebags().size(), 1u);
    EXPECT_EQ(agent_->storebagVersionForSession(*sessions_[1]), "2.5");
    const Value e = entry("conferencing");
    EXPECT_EQ(e.get(kStorebagMaxAge)->intValue(), 300);
    EXPECT_EQ(e.get(kStorebagFetchState)->stringValue(), kFetchSuccessful);
    const auto request = server_->http().requests().at(0);
    EXPECT_EQ(request.target, "/bags/conferencing?version=8.0");

    clock_ += 299;
    agent_->storebagForSession(*sessions_[0]);
    EXPECT_EQ(server_->fetches("conferencing"), 1u);
    clock_ += 2;
    agent_->storebagForSession(*sessions_[0]);
    EXPECT_EQ(server_->fetches("conferencing"), 2u) << "stale after its max age";
}

TEST_F(StorebagTest, ATypeWithoutABagIsInvalidAndFetchesNothing) {
    for (int64_t type : {0, 2, 4, 24, -3}) EXPECT_FALSE(agent_->storebagForSession(*session(type))) << type;
    EXPECT_TRUE(server_->http().requests().empty());
    EXPECT_EQ(agent_->cachedStorebags().size(), 0u);
}

TEST_F(StorebagTest, MaxAgeFromTheHeaderOrTheRefreshCycleCapped) {
    Value bag = StorebagServer::bagWithSection(section("powerlog"));
    bag.set("refresh_cycle", Value(int64_t{100000}));
    server_->setBag("calling", {bag, 300, "", false, false});
    ASSERT_TRUE(agent_->storebagForSession(*session(5)));
    EXPECT_EQ(entry("calling").get(kStorebagMaxAge)->intValue(), 86400);

    for (auto [header, age] : std::vector<std::pair<std::string, int32_t>>{
             {"max-age=300", 300}, {"public, max-age=42", 42}, {"no-cache", 86400}, {"", 86400}, {"max-age", 86400}})
        EXPECT_EQ(maxAgeFromCacheControl(header), age) << header;
}

TEST_F(StorebagTest, AnUnchangedBagKeepsItsSectionAsSuccessful) {
    server_->setBag("messaging", {StorebagServer::bagWithSection(section("powerlog")), 0, "Tue, 01 Dec 2026 10:00:00 GMT",
                                  false, false});
    ASSERT_TRUE(agent_->storebagForSession(*session(8)));
    clock_ += 1;
    auto again = agent_->storebagForSession(*sessions_[0]);
    ASSERT_EQ(server_->fetches("messaging"), 2u);
    EXPECT_EQ(server_->http().requests().at(1).header("If-Modified-Since"), "Tue, 01 Dec 2026 10:00:00 GMT");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, section("powerlog"));
    EXPECT_EQ(entry("messaging").get(kStorebagFetchState)->stringValue(), kFetchSuccessful);
    EXPECT_EQ(entry("messaging").get(kStorebagLastModified)->stringValue(), "Tue, 01 Dec 2026 10:00:00 GMT");
}

TEST_F(StorebagTest, ABadSignatureKeepsTheOldSectionForNineHundredSeconds) {
    server_->setBag("video", {StorebagServer::bagWithSection(section("powerlog")), 0, "", false, false});
    ASSERT_TRUE(agent_->storebagForSession(*session(9)));
    server_->setBag("video", {StorebagServer::bagWithSection(section("owd")), 0, "", true, false});
    clock_ += 1;
    auto kept = agent_->storebagForSession(*sessions_[0]);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, section("powerlog"));
    EXPECT_EQ(entry("video").get(kStorebagFetchState)->stringValue(), kFetchFailure);
    clock_ += 899;
    agent_->storebagForSession(*sessions_[0]);
    EXPECT_EQ(server_->fetches("video"), 2u) << "no retry within 900 s";
    clock_ += 1;
    server_->setBag("video", {StorebagServer::bagWithSection(section("owd")), 0, "", false, false});
    auto fresh = agent_->storebagForSession(*sessions_[0]);
    EXPECT_EQ(server_->fetches("video"), 3u);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, section("owd"));
}

TEST_F(StorebagTest, ACutAnswerIsAFailureWithNothingCached) {
    server_->setBag("camera", {StorebagServer::bagWithSection(section("powerlog")), 0, "", false, true});
    EXPECT_FALSE(agent_->storebagForSession(*session(10)));
    EXPECT_EQ(entry("camera").get(kStorebagFetchState)->stringValue(), kFetchFailure);
}

TEST_F(StorebagTest, EnvironmentsPickTheirSectionsAndSeedFallsBackToRelease) {
    Value bag = Value(Value::Dictionary{{"version", Value("1")},
                                        {"development", section("a")},
                                        {"ovrin_internal", section("b")},
                                        {"release", section("d")}});
    server_->setBag("relay", {bag, 0, "", false, false});
    struct Case {
        int64_t environment;
        std::optional<Value> section;
    };
    for (const Case &c : {Case{1, section("a")}, Case{2, section("b")}, Case{3, section("d")}, Case{4, section("d")},
                          Case{7, section("b")}}) {
        environment(c.environment);
        clock_ += 1000;
        auto s = session(12);
        EXPECT_EQ(agent_->storebagForSession(*s), c.section) << c.environment;
    }
    // 0 names no section: a failure that keeps what was fetched before.
    environment(0);
    clock_ += 1000;
    EXPECT_EQ(agent_->storebagForSession(*sessions_[0]), section("b"));
    EXPECT_EQ(entry("relay").get(kStorebagFetchState)->stringValue(), kFetchFailure);
    platform::prefs::removeValue(kReportingPreferenceDomain, kEnvironmentTypeKey);
    EXPECT_EQ(userDefaultsEnvironment(), 4);
    setInternalBuildForTesting(true);
    EXPECT_EQ(userDefaultsEnvironment(), 2);
}

TEST_F(StorebagTest, AnUnreachableServerGivesTheConferencingFallbackOnly) {
    platform::prefs::setValue(kReportingPreferenceDomain, kStorebagURLKey, Value("https://127.0.0.1:1/bags"));
    environment(4);
    auto fallback = agent_->storebagForSession(*session(7));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, section("owd"));
    EXPECT_EQ(agent_->storebagVersionForSession(*sessions_[0]), "1.0.0-Palaverix-Fallback");
    EXPECT_EQ(entry("conferencing").get(kStorebagMaxAge)->intValue(), 3600);
    EXPECT_EQ(entry("conferencing").get(kStorebagFetchState)->stringValue(), kFetchSuccessful);
    environment(3);
    clock_ += 4000;
    EXPECT_EQ(agent_->storebagForSession(*sessions_[0]), section("owd")) << "seed takes the fallback's release";
    EXPECT_FALSE(agent_->storebagForSession(*session(5)));
}

TEST_F(StorebagTest, OnlyHttpsServersAreUsed) {
    EXPECT_EQ(storebagServerURL(), server_->baseURL());
    platform::prefs::setValue(kReportingPreferenceDomain, kStorebagURLKey, Value("http://127.0.0.1:8/bags"));
    EXPECT_EQ(storebagServerURL().rfind("https://", 0), 0u);
    EXPECT_EQ(storebagServerURL().find("127.0.0.1"), std::string::npos);
}

TEST(StorebagEnvelopeTest, SignatureAndEnvelopeChecks) {
    corvel::testing::TempRoot root;
    StorebagServer server;
    const Bytes key = platform::rtcreporting::publicKeyData().value_or(Bytes());
    ASSERT_FALSE(key.empty());
    const Value bag = StorebagServer::bagWithSection(section("owd"));
    auto good = storebagFromEnvelope(StorebagServer::envelope(bag), key);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, bag);
    EXPECT_FALSE(storebagFromEnvelope(StorebagServer::envelope(bag, true), key));
    EXPECT_FALSE(storebagFromEnvelope(Bytes{'x'}, key));
    EXPECT_FALSE(storebagFromEnvelope(StorebagServer::envelope(bag), Bytes{1, 2, 3}));
    auto noSignature = platform::plist::serialize(Value(Value::Dictionary{{"bag", Value("AAAA")}}),
                                                  platform::plist::Format::Xml);
    EXPECT_FALSE(storebagFromEnvelope(*noSignature, key));
    EXPECT_EQ(decodeLenientBase64("YW\nJj*"), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(decodeLenientBase64("YWI"), (Bytes{'a', 'b'}));
    EXPECT_FALSE(decodeLenientBase64("**"));
}

}  // namespace
}  // namespace diagnostics
