#include "diagnostics/reporting/reportingd_session.h"

#include <gtest/gtest.h>

#include "diagnostics/reporting/reporting_backends.h"
#include "diagnostics/reporting/reporting_utilities.h"
#include "diagnostics/reporting/reportingd_agent.h"
#include "diagnostics/reporting/tests/owd_test_adaptor.h"
#include "platform/powerlog/powerlog.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "tests/support/storebag_server.h"
#include "tests/support/test_support.h"

namespace diagnostics {
namespace {

namespace rtc = platform::rtcreporting;
using corvel::testing::StorebagServer;

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

Value info(int64_t type, int64_t id, const char *token = nullptr, int64_t level = 0) {
    Value v = dict({{rtc::kRTCReportingSessionInfoClientType, Value(type)},
                    {rtc::kRTCReportingSessionInfoSessionID, Value(id)}});
    if (token)
        v.set(rtc::kRTCReportingSessionInfoHierarchyToken,
              dict({{rtc::kRTCReportingHierarchyTokenTokenID, Value(token)},
                    {rtc::kRTCReportingHierarchyTokenLevel, Value(level)}}));
    return v;
}

Value message(uint16_t category, uint16_t type, Value payload = Value()) {
    Value m = dict({{rtc::kRTCReportingMessageParametersCategory, Value(uint64_t{category})},
                    {rtc::kRTCReportingMessageParametersType, Value(uint64_t{type})}});
    if (!payload.isNull()) m.set(rtc::kRTCReportingMessageParametersPayload, payload);
    return m;
}

// A backend whose answers a test sets.
class ScriptedBackend : public RTCReportingBackend {
  public:
    ScriptedBackend(std::string name, std::optional<std::string> reply)
        : RTCReportingBackend(std::move(name), Value::dictionary(), "Wristlet"), reply_(std::move(reply)) {}
    std::vector<Value> received;
    std::optional<std::string> flushText;
    std::optional<Error> flushError;
    std::optional<std::string> sendMessageTimestampMethodRespCodeEventIDFlag(const Value &payload, const timeval &,
                                                                               uint16_t, uint16_t, uint16_t,
                                                                               int32_t) override {
        received.push_back(payload);
        return reply_;
    }
    std::optional<std::string> flushMessagesWithCompletion(FlushCompletion completion) override {
        if (completion) completion(flushText, flushError);
        return std::nullopt;
    }

  private:
    std::optional<std::string> reply_;
};

class ReportingdSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setInternalBuildForTesting(false);
        OWDAdaptor::reset();
        server_ = std::make_unique<StorebagServer>();
        const Value both = dict({{"owd", Value::dictionary()}, {"powerlog", Value::dictionary()}});
        server_->setBag("conferencing", {StorebagServer::bagWithSection(both, "7.1"), 3600, "", false, false});
        server_->setBag("calling", {StorebagServer::bagWithSection(dict({{"powerlog", Value::dictionary()}}), "5.0"),
                                    3600, "", false, false});
    }
    void TearDown() override {
        for (auto &s : sessions_) agent_->invalidateReportingSession(s);
        sessions_.clear();
        setInternalBuildForTesting(std::nullopt);
    }
    std::shared_ptr<ReportingdSession> session(const Value &sessionInfo, bool aggregator = false) {
        auto s = agent_->createReportingSessionWithDelegateConnection(agent_, nullptr);
        s->setSessionInfo(sessionInfo, Value(), Value::array(), aggregator);
        sessions_.push_back(s);
        return s;
    }
    // Ends a session as its connection's end does: out of the registry, then
    // its last reference goes.
    void end(std::shared_ptr<ReportingdSession> &s) {
        agent_->invalidateReportingSession(s);
        std::erase(sessions_, s);
        s.reset();
    }
    static std::vector<platform::powerlog::RegisteredEvent> events() {
        return platform::powerlog::registeredEvents("AvHostD-RTC");
    }

    corvel::testing::TempRoot root_;
    std::unique_ptr<StorebagServer> server_;
    std::shared_ptr<ReportingdAgent> agent_ = std::make_shared<ReportingdAgent>();
    std::vector<std::shared_ptr<ReportingdSession>> sessions_;
};

TEST_F(ReportingdSessionTest, BeforeStartNothingIsSentAndAFlushSaysSo) {
    auto s = session(info(7, 1));
    EXPECT_FALSE(s->sendMessageWithDictionaryError(message(3, 1, dict({{"a", Value(1)}}))));
    EXPECT_FALSE(s->fetchReportingStates());
    int calls = 0;
    s->internalFlushMessagesWithCompletion([&](std::optional<std::string> text, std::optional<Error> error) {
        ++calls;
        EXPECT_FALSE(text);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), rtc::kRTCReportingErrorDomain);
        EXPECT_EQ(error->code(), -1);
        EXPECT_EQ(error->localizedDescription(), "No backends available to send message");
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s->displayURL(), "URL not available");
    EXPECT_TRUE(events().empty());
}

TEST_F(ReportingdSessionTest, StartBuildsTheBagsBackendsAndSendsTheStartMessage) {
    for (bool internal : {false, true}) {
        setInternalBuildForTesting(internal);
        OWDAdaptor::reset();
        auto s = session(info(7, internal ? 2 : 1));
        auto states = s->startConfig();
        ASSERT_TRUE(states);
        EXPECT_EQ(*states, Value(Value::Array{Value("owd"), Value("powerlog")}));
        EXPECT_EQ(s->storebagVersion(), "7.1");
        auto calls = OWDAdaptor::recorded();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, 0);
        EXPECT_EQ(calls[0].respCode, 0);
        const Value *start = calls[0].dict.get("ClientData");
        ASSERT_TRUE(start);
        EXPECT_EQ(start->size(), internal ? 8u : 2u) << start->description();
        ASSERT_TRUE(start->get("AutomaticTimeSet"));
        EXPECT_TRUE(start->get("AutomaticTimeSet")->boolValue(false));
        EXPECT_TRUE(start->get("Locale"));
        if (internal) {
            EXPECT_FALSE(start->get("SerialNum")->stringValue().empty());
        }
        EXPECT_TRUE(events().empty()) << "method 0 stays out of the power log";
    }
    auto powerlog = sessions_[0]->backends().at("powerlog");
    powerlog->setState(RTCReportingBackendStateDisabled);
    EXPECT_EQ(*sessions_[0]->fetchReportingStates(), Value(Value::Array{Value("owd")}));
}

TEST_F(ReportingdSessionTest, MessagesAreWrappedFilteredAndTheHTTPSReplyWins) {
    auto s = session(info(7, 1));
    auto dashboard = std::make_shared<ScriptedBackend>(rtc::kRTCReportingBackendDashboard, "dashboard said");
    auto post = std::make_shared<ScriptedBackend>(rtc::kRTCReportingBackendHTTPPost, "post said");
    auto picky = std::make_shared<ScriptedBackend>("picky", "picky said");
    picky->setEventWhitelist(Value::Array{Value(int64_t{9})});
    auto denying = std::make_shared<ScriptedBackend>("denying", std::nullopt);
    denying->setEventBlacklist(Value::Array{Value(int64_t{3})});
    s->setBackendsForTesting({{dashboard->name(), dashboard}, {post->name(), post}, {"picky", picky}, {"denying", denying}});
    const Value payload = dict({{"k", Value("v")}});
    EXPECT_EQ(s->sendMessageWithDictionaryError(message(3, 1, payload)), "post said");
    EXPECT_EQ(dashboard->received, (std::vector<Value>{dict({{"ClientData", payload}})}));
    EXPECT_TRUE(picky->received.empty());
    EXPECT_TRUE(denying->received.empty());
    EXPECT_EQ(s->sendMessageWithDictionaryError(message(9, 1)), "post said");
    EXPECT_EQ(picky->received, (std::vector<Value>{Value::dictionary()}));

    Value noCategory = message(3, 1);
    noCategory.remove(rtc::kRTCReportingMessageParametersCategory);
    Value noType = message(3, 1);
    noType.remove(rtc::kRTCReportingMessageParametersType);
    EXPECT_FALSE(s->sendMessageWithDictionaryError(noCategory));
    EXPECT_FALSE(s->sendMessageWithDictionaryError(noType));
    EXPECT_EQ(dashboard->received.size(), 2u);

    dashboard->setDisplayURL("https://dash.example");
    EXPECT_EQ(s->displayURL(), "https://dash.example");
    post->setDisplayURL("https://post.example");
    EXPECT_EQ(s->displayURL(), "https://post.example");
}

TEST_F(ReportingdSessionTest, AFlushCompletesOnceWithTheFirstError) {
    auto s = session(info(7, 1));
    auto a = std::make_shared<ScriptedBackend>("a", std::nullopt);
    auto b = std::make_shared<ScriptedBackend>("b", std::nullopt);
    auto c = std::make_shared<ScriptedBackend>("c", std::nullopt);
    a->flushText = "a done";
    b->flushError = reportingError("b failed", 7);
    c->flushText = "c done";
    s->setBackendsForTesting({{"a", a}, {"b", b}, {"c", c}});
    std::vector<std::pair<std::optional<std::string>, std::optional<Error>>> calls;
    s->internalFlushMessagesWithCompletion([&](auto text, auto error) { calls.emplace_back(text, error); });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second->code(), 7);

    b->flushError.reset();
    calls.clear();
    s->internalFlushMessagesWithCompletion([&](auto text, auto error) { calls.emplace_back(text, error); });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "c done") << "the last backend to finish";
    EXPECT_FALSE(calls[0].second);
}

TEST_F(ReportingdSessionTest, OneShotMessages) {
    auto s = session(info(5, 1));
    EXPECT_EQ(s->sendMessageWithSessionInfo(dict({{rtc::kRTCReportingSessionInfoSessionID, Value(1)}}), Value(), 3, 1,
                                            Value::dictionary()),
              "Could not retrieve identifiers from sessionInfo");
    EXPECT_EQ(s->sendMessageWithSessionInfo(info(2, 1), Value(), 3, 1, Value::dictionary()), "storebag not available");
    EXPECT_EQ(s->sendMessageWithSessionInfo(info(5, 77), Value(), 3, 2, dict({{"x", Value(int64_t{5})}})), "finished");
    EXPECT_EQ(s->sessionID(), 77u);
    auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].payload, dict({{"x", Value(int64_t{5})},
                                       {"method", Value(uint64_t{3})},
                                       {"respCode", Value(uint64_t{2})},
                                       {"event", Value(uint64_t{1})}}));
}

TEST_F(ReportingdSessionTest, TheEndMessageCarriesTheVersionAndTheHealthReport) {
    std::vector<std::shared_ptr<ReportingdSession>> others;
    for (int i = 0; i < 3; ++i) others.push_back(session(info(7, 10 + i)));
    auto unknown = session(info(0, 20));
    auto ending = session(info(7, 30));
    ASSERT_TRUE(ending->startConfig());
    ending->finishSessionGracefully();
    OWDAdaptor::reset();
    end(ending);
    auto calls = OWDAdaptor::recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, 0);
    EXPECT_EQ(calls[0].respCode, 1);
    const Value report = calls[0].dict.get("ClientData") ? *calls[0].dict.get("ClientData") : Value();
    EXPECT_EQ(report.get("StorebagVersion")->stringValue(), "7.1");
    EXPECT_TRUE(report.get("GracefulTermination")->boolValue());
    EXPECT_EQ(report.get("SessionsCount_Conference")->uintValue(), 4u);
    EXPECT_EQ(report.get("BatchSize_Conference")->uintValue(), 0u);
    EXPECT_EQ(report.get("SessionsCount_Unknown")->uintValue(), 1u);
    EXPECT_EQ(report.get("StorebagsCount")->uintValue(), 1u);
    EXPECT_GT(report.get("StorebagsSize")->uintValue(), 0u);
    EXPECT_GE(report.get("CalculatedMemoryUsage")->uintValue(), report.get("StorebagsSize")->uintValue());
    EXPECT_TRUE(report.get("ProcessMemoryUsage"));

    OWDAdaptor::reset();
    end(unknown);
    EXPECT_TRUE(OWDAdaptor::recorded().empty()) << "a session without backends sends no end message";
    EXPECT_EQ(clientTypeCode(0), "Unknown");
    EXPECT_EQ(clientTypeCode(24), "Unknown");
    EXPECT_EQ(clientTypeCode(7), "Conference");
}

TEST_F(ReportingdSessionTest, OneTransactionWhileAnySessionLives) {
    EXPECT_FALSE(agent_->transactionOpen());
    auto a = session(info(5, 1));
    EXPECT_TRUE(agent_->transactionOpen());
    auto b = session(info(5, 2));
    end(a);
    EXPECT_TRUE(agent_->transactionOpen());
    end(b);
    EXPECT_FALSE(agent_->transactionOpen());
    EXPECT_EQ(agent_->sessionCount(), 0u);
}

TEST_F(ReportingdSessionTest, CorrelatedSessionsChainTheirIDs) {
    auto root = session(info(7, 1, "call", 0));
    auto child = session(info(7, 2, "call", 1));
    auto grandchild = session(info(7, 3, "call", 2));
    for (auto &s : {root, child, grandchild}) ASSERT_TRUE(s->startConfig());
    auto combined = [](const std::shared_ptr<ReportingdSession> &s) {
        return s->backends().at("powerlog")->combinedSessionIDString().value_or("");
    };
    EXPECT_EQ(combined(root), root->sessionIDString());
    EXPECT_EQ(combined(child), root->sessionIDString() + "." + child->sessionIDString());
    EXPECT_EQ(combined(grandchild),
              root->sessionIDString() + "." + child->sessionIDString() + "." + grandchild->sessionIDString());
    EXPECT_EQ(agent_->hierarchyTokenCount(), 1u);

    auto loneRoot = session(info(7, 4, "gap", 0));
    auto loneGrandchild = session(info(7, 5, "gap", 2));
    ASSERT_TRUE(loneGrandchild->startConfig());
    EXPECT_FALSE(agent_->parentSessionIDStringForSession(*loneGrandchild));
    EXPECT_EQ(combined(loneGrandchild), loneGrandchild->sessionIDString()) << "a gap leaves the chain unset";
}

TEST_F(ReportingdSessionTest, ASessionWhoseTokenWentIsLetGoAtItsEnd) {
    auto s = session(info(7, 1, "call", 0));
    s->updateSharedDataForKey("conference", Value("c-1"));
    // Information set again, or a one-shot send, without a token.
    s->setSessionInfo(info(7, 1), Value(), Value::array(), false);
    auto other = session(info(7, 2, "other", 0));
    other->sendMessageWithSessionInfo(info(7, 2), Value(), 3, 1, Value::dictionary());
    std::weak_ptr<ReportingdSession> gone = s, otherGone = other;
    end(s);
    end(other);
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(otherGone.expired());
    EXPECT_EQ(agent_->hierarchyTokenCount(), 0u);
    auto later = session(info(7, 3, "call", 0));
    EXPECT_FALSE(agent_->sharedDataForSession(*later));
}

TEST_F(ReportingdSessionTest, TheTopMostAggregatorTakesTheHierarchysMessages) {
    auto root = session(info(7, 1, "agg", 0), true);
    auto child = session(info(7, 2, "agg", 1), false);
    auto grandchild = session(info(7, 3, "agg", 2), true);
    EXPECT_EQ(agent_->getAncestorWithAggregatorForSession(*grandchild), root);
    ASSERT_TRUE(grandchild->startConfig());
    EXPECT_FALSE(grandchild->hasAggregator()) << "its own aggregator is shut down at the refresh";
    EXPECT_TRUE(root->hasAggregator());

    auto first = session(info(7, 4, "two", 0), false);
    auto second = session(info(7, 5, "two", 0), true);
    auto below = session(info(7, 6, "two", 1), true);
    EXPECT_FALSE(agent_->getAncestorWithAggregatorForSession(*below));
    ASSERT_TRUE(below->startConfig());
    EXPECT_TRUE(below->hasAggregator());
    EXPECT_EQ(agent_->parentSessionForChild(*below), first) << "the first to join is the parent";
}

TEST_F(ReportingdSessionTest, ChildrenFollowTheirParentsStates) {
    auto parent = session(info(7, 1, "states", 0));
    auto only = std::make_shared<ScriptedBackend>("owd", std::nullopt);
    only->setState(RTCReportingBackendStateSampledOut);
    only->setSamplingThreshold(0.25);
    parent->setBackendsForTesting({{"owd", only}});
    auto child = session(info(7, 2, "states", 1));
    ASSERT_TRUE(child->startConfig());
    auto backends = child->backends();
    EXPECT_EQ(backends.at("owd")->state(), RTCReportingBackendStateSampledOut);
    EXPECT_EQ(backends.at("owd")->samplingThreshold(), 0.25);
    EXPECT_EQ(backends.at("powerlog")->state(), RTCReportingBackendStateDisabled) << "the parent has none";
    EXPECT_EQ(*child->fetchReportingStates(), Value(Value::Array{Value("owd")}));

    only->setState(RTCReportingBackendStateEnabled);
    child->syncReportingStates();
    EXPECT_EQ(backends.at("owd")->state(), RTCReportingBackendStateSampledOut) << "sampled out stays";
}

TEST_F(ReportingdSessionTest, SharedDataGoesWithEveryMessageOfItsTokenOnly) {
    auto a = session(info(5, 1, "shared", 0));
    auto b = session(info(5, 2, "shared", 1));
    auto standalone = session(info(5, 3));
    for (auto &s : {a, b, standalone}) ASSERT_TRUE(s->startConfig());
    a->updateSharedDataForKey("conference", Value("c-1"));
    b->updateSharedData(dict({{"leg", Value(int64_t{2})}}));
    b->sendMessageWithDictionaryError(message(3, 1, dict({{"m", Value(1)}})));
    standalone->sendMessageWithDictionaryError(message(3, 1, dict({{"m", Value(2)}})));
    a->updateSharedDataForKey("conference", Value());
    a->sendMessageWithDictionaryError(message(3, 1, dict({{"m", Value(3)}})));
    auto logged = events();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(*logged[0].payload.get("SharedData"), dict({{"conference", Value("c-1")}, {"leg", Value(int64_t{2})}}));
    EXPECT_FALSE(logged[1].payload.get("SharedData"));
    EXPECT_EQ(*logged[2].payload.get("SharedData"), dict({{"leg", Value(int64_t{2})}}));
    EXPECT_EQ(*logged[2].payload.get("ClientData"), dict({{"m", Value(3)}}));

    end(a);
    EXPECT_TRUE(agent_->sharedDataForSession(*b));
    end(b);
    EXPECT_EQ(agent_->hierarchyTokenCount(), 0u);
    auto later = session(info(5, 4, "shared", 0));
    EXPECT_FALSE(agent_->sharedDataForSession(*later)) << "the token's data went with its last session";
}

}  // namespace
}  // namespace diagnostics
