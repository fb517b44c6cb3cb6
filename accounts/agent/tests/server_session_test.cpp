// Sessions with the loopback account server: the connection gates, the
// authenticate answer, reuse while valid, and one account's work in order.

#include "accounts/agent/server_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accounts/agent/server_methods.h"
#include "accounts/agent/tests/account_server_fixture.h"
#include "platform/authkit/authentication.h"
#include "platform/authkit/authkit.h"
#include "platform/dispatch/clock.h"
#include "platform/value/plist.h"
#include "tests/support/http_test_server.h"

namespace accounts::testing {
namespace {

using platform::Error;

class ServerSessionTest : public AccountServerTest {};

TEST_F(ServerSessionTest, AuthenticateSendsItsParametersAndGivesTheSession) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::string("qv1")));
    answerAuthenticate({{"Version", Value(7)}});
    std::optional<std::string> identifier;
    Value::Dictionary answer;
    std::optional<Error> error;
    auto session = OvrinIDSessionDoCreateSession(std::string(kName), std::string("hash"), &options, &identifier, &answer,
                                                 &error);
    ASSERT_TRUE(session) << (error ? error->description() : "");
    EXPECT_FALSE(error);
    EXPECT_EQ(identifier, "qv1");
    EXPECT_EQ(session->directoryIdentifier(), "qv1");
    EXPECT_EQ(session->serverSession(), "S1");
    EXPECT_EQ(session->validity(), 600);
    EXPECT_EQ(answer.at("dsSession"), Value("S1"));
    EXPECT_EQ(OvrinIDSessionGetServerVersion(), 7);

    auto calls = server->calls("authenticate");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].param("ovrinConnect")->stringValue(), kName);
    EXPECT_EQ(calls[0].param("pwdHash")->stringValue(), "hash");
    EXPECT_TRUE(calls[0].param("ClientDateTime")->isDate());
    EXPECT_EQ(*calls[0].param("AccountUUID"), *calls[0].param("machineUUID"));
    EXPECT_FALSE(calls[0].param("dsSession"));
    EXPECT_EQ(counter("OvrinIDMetaSuccessfulConnectionCount"), 1);
    EXPECT_EQ(counter("OvrinIDXMLAuthenticateCount"), 1);
    EXPECT_TRUE(__OvrinIDDBCopyPreference(std::nullopt, nullptr, "LastConnectAttempt")->isDate());
    for (const auto &record : sink.records()) EXPECT_EQ(record.message.find("hash"), std::string::npos) << record.message;
    OvrinIDSessionRelease(std::move(session));
}

TEST_F(ServerSessionTest, ACallersServerAddressOffTheTrustedDomainGetsNothing) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::string("qv1")));
    corvel::testing::HttpTestServer plain;
    plain.route("/x", corvel::testing::HttpAnswer{});
    const std::string offDomain = "https://localhost:" + std::to_string(server->port()) + "/";
    for (const std::string &address : {plain.url("/x"), offDomain}) {
        SCOPED_TRACE(address);
        Value::Dictionary given = options;
        given[kOvrinIDDBServerURLKey] = Value(address);
        std::optional<Error> error;
        auto session = OvrinIDSessionDoCreateSession(std::string(kName), std::string("hash"), &given, nullptr, nullptr,
                                                     &error);
        EXPECT_FALSE(session);
        EXPECT_TRUE(error);
    }
    EXPECT_TRUE(plain.requests().empty()) << "the password went out in the clear";
    EXPECT_TRUE(server->calls("authenticate").empty());
}

TEST_F(ServerSessionTest, StoredGatesRefuseWithoutTheNetwork) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::string("qv1")));
    answerAuthenticate();
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    struct Case {
        const char *name;
        const char *key;
        Value value;
        int64_t code;
        bool calls;
    } cases[] = {
        {"too old", "ClientTooOld", Value(true), -104, false},
        {"a minute ahead", "EarliestAllowedConnectionDate", Value(Value::Date{now + 60}), -103, false},
        {"in the past", "EarliestAllowedConnectionDate", Value(Value::Date{now - 60}), 0, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(__OvrinIDDBSetAccountValue(std::string(kName), std::string("ClientTooOld"), Value(), false));
        ASSERT_TRUE(__OvrinIDDBSetAccountValue(std::string(kName), std::string(c.key), c.value, false));
        server->clearCalls();
        const int64_t unsuccessful = counter("OvrinIDMetaUnsuccessfulConnectionCount");
        std::optional<Error> error;
        auto session = create(&error);
        EXPECT_EQ(server->callCount("authenticate"), c.calls ? 1u : 0u);
        if (c.calls) {
            EXPECT_TRUE(session);
        } else {
            EXPECT_FALSE(session);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), c.code);
            EXPECT_EQ(counter("OvrinIDMetaUnsuccessfulConnectionCount"), unsuccessful + 1);
            if (c.code == -104) {
                EXPECT_EQ(error->userInfo().at(kErrorFailureReasonKey), Value(kOvrinIDClientTooOldReason));
            }
        }
        OvrinIDSessionRelease(std::move(session));
        OvrinIDSessionForgetCachedSession(std::string(kName));
    }
}

TEST_F(ServerSessionTest, ServerDelaysAndAnswersWithoutIdentifier) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::string("qv1")));
    Value::Dictionary noCache = options;
    noCache[kOvrinIDOptionDoNotUseCachedSession] = Value(true);

    answerAuthenticate({{"DoNotConnectForX", Value(0)}});
    OvrinIDSessionRelease(create(nullptr, &noCache));
    EXPECT_FALSE(account().contains("EarliestAllowedConnectionDate"));

    const double now = platform::dispatch::currentDateSinceReferenceDate();
    answerAuthenticate({{"DoNotConnectForX", Value(3600)}});
    std::optional<Error> error;
    auto session = create(&error, &noCache);
    ASSERT_TRUE(session) << "a delayed session is still returned";
    EXPECT_FALSE(error);
    auto earliest = account().at("EarliestAllowedConnectionDate").asDate();
    ASSERT_TRUE(earliest);
    EXPECT_NEAR(earliest->secondsSinceReference, now + 3600, 30);
    OvrinIDSessionRelease(std::move(session));
    EXPECT_FALSE(create(&error, &noCache));
    EXPECT_EQ(error->code(), -103);

    ASSERT_TRUE(__OvrinIDDBSetAccountValue(std::string(kName), std::string("EarliestAllowedConnectionDate"), Value(),
                                           false));
    server->answer("authenticate", XmlRpcReply::value(dict({{"dsSession", Value("S")}})));
    EXPECT_FALSE(create(&error, &noCache));
    EXPECT_EQ(error->code(), -104);
    EXPECT_EQ(error->userInfo().at(kErrorFailureReasonKey), Value(kOvrinIDClientTooOldReason));

    server->answer("authenticate", XmlRpcReply::value(dict({{"DoNotConnectForX", Value(60)}})));
    EXPECT_FALSE(create(&error, &noCache));
    EXPECT_EQ(error->code(), -103) << "a pending delay wins over the missing identifier";
}

TEST_F(ServerSessionTest, ValidSessionsAreReusedForTheSameAddressOnly) {
    auto clock = platform::dispatch::TestClock::install();
    answerAuthenticate();
    auto first = create();
    ASSERT_TRUE(first);
    AccountProofBundleSessionInfo *firstAddress = first.get();
    OvrinIDSessionRelease(std::move(first));

    clock->setCurrentDate(clock->date() + std::chrono::minutes(9));
    std::optional<std::string> identifier;
    auto again = create(nullptr, nullptr, &identifier);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), firstAddress);
    EXPECT_EQ(identifier, "qv1");
    EXPECT_EQ(server->callCount("authenticate"), 1u);
    EXPECT_EQ(counter("OvrinIDXMLSessionReusedCount"), 1);
    OvrinIDSessionRelease(std::move(again));

    Value::Dictionary noCache = options;
    noCache[kOvrinIDOptionDoNotUseCachedSession] = Value(true);
    OvrinIDSessionRelease(create(nullptr, &noCache));
    EXPECT_EQ(server->callCount("authenticate"), 2u);

    Value::Dictionary otherAddress = options;
    otherAddress[kOvrinIDDBServerURLKey] = Value(server->url() + "?b");
    OvrinIDSessionRelease(create(nullptr, &otherAddress));
    EXPECT_EQ(server->callCount("authenticate"), 3u);

    clock->setCurrentDate(clock->date() + std::chrono::minutes(11));
    OvrinIDSessionRelease(create());
    EXPECT_EQ(server->callCount("authenticate"), 4u) << "expired sessions are never picked";
}

TEST_F(ServerSessionTest, DoNotSaveSessionInfoCountsAsUnsuccessful) {
    answerAuthenticate();
    Value::Dictionary opts = options;
    opts[kOvrinIDOptionDoNotSaveSessionInfo] = Value(true);
    auto session = create(nullptr, &opts);
    ASSERT_TRUE(session);
    EXPECT_EQ(counter("OvrinIDMetaUnsuccessfulConnectionCount"), 1);
    EXPECT_EQ(counter("OvrinIDMetaSuccessfulConnectionCount"), 0);
    EXPECT_FALSE(__OvrinIDDBCopyPreference(std::nullopt, nullptr, "LastConnectAttempt"));
    OvrinIDSessionRelease(std::move(session));
}

TEST_F(ServerSessionTest, ADifferentIdentifierDisablesBothCertificates) {
    ASSERT_TRUE(__OvrinIDDBAddAccount(std::string(kName), std::string("qvOld")));
    ASSERT_TRUE(__OvrinIDDBSetAccountValue(std::string(kName), std::string("OvrinIDAccountValidationRecordIdentifierKey"),
                                           Value("rec1"), false));
    for (const char *id : {"qvOld", "qvNew"}) {
        Value::Dictionary cert{{"CertStatus", Value("CERTIFICATE_ISSUED")}, {"SerialNumber", Value("77")}};
        ASSERT_TRUE(__OvrinIDDBSetCertificate(std::string(id), &cert));
    }
    server->answer("authenticate", XmlRpcReply::value(dict({{"encQvId", Value("qvNew")}, {"dsSession", Value("S")}})));
    auto session = create();
    ASSERT_TRUE(session);
    EXPECT_EQ(server->calls("authenticate")[0].param("CertificateSerialNumber")->stringValue(), "77");
    EXPECT_EQ(server->calls("authenticate")[0].param("ClientOIDVRecordIdentifier")->stringValue(), "rec1");
    for (const char *id : {"qvOld", "qvNew"}) {
        Value::Dictionary cert;
        ASSERT_TRUE(__OvrinIDDBCopyCertificate(std::string(id), &cert));
        EXPECT_EQ(cert.at("CertStatus"), Value("CERTIFICATE_INVALID")) << id;
    }
    EXPECT_FALSE(account().contains("OvrinIDAccountValidationRecordIdentifierKey"));
    EXPECT_TRUE(sink.contains("Got back a different encQVID for our account, qvNew vs qvOld"));
    OvrinIDSessionRelease(std::move(session));
}

TEST_F(ServerSessionTest, OneAccountsCreationsRunOneAfterTheOther) {
    std::atomic<int> inFlight{0}, overlap{0}, calls{0};
    server->answerWith("authenticate", [&](const corvel::testing::XmlRpcCallRecord &) {
        if (++inFlight > 1) ++overlap;
        // Widens the window two callers could share; the last of the three
        // has nobody left to share one with.
        if (++calls < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --inFlight;
        return XmlRpcReply::value(dict({{"encQvId", Value("qv1")}, {"dsSession", Value("S")},
                                        {"dsSessionValidityDuration", Value(600)}}));
    });
    Value::Dictionary noCache = options;
    noCache[kOvrinIDOptionDoNotUseCachedSession] = Value(true);
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            auto session = create(nullptr, &noCache);
            if (session) ++made;
            OvrinIDSessionRelease(std::move(session));
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(made, 3);
    EXPECT_EQ(overlap, 0);
    EXPECT_EQ(server->callCount("authenticate"), 3u);
}

TEST_F(ServerSessionTest, MissingNameOrAddressGivesNoSession) {
    std::optional<Error> error;
    EXPECT_FALSE(OvrinIDSessionDoCreateSession(std::nullopt, std::nullopt, &options, nullptr, nullptr, &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(OvrinIDSessionRelease(nullptr));

    // The token route with no token to be had fails with its status.
    Value::Dictionary tokens{{kOvrinIDDBServerURLKey, Value(server->url())}};
    EXPECT_FALSE(OvrinIDSessionDoCreateSession(std::string(kName), std::nullopt, &tokens, nullptr, nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), platform::authkit::kAuthenticationErrorNoServer) << "no identity server to ask";
    EXPECT_EQ(server->callCount("authenticate"), 0u);
}

TEST_F(ServerSessionTest, AnAccountTokenMakesTheSessionWithoutACall) {
    // The identity server hands out the account's token.
    corvel::testing::HttpTestServer identity;
    corvel::testing::HttpAnswer issued;
    issued.body = *platform::plist::serialize(
        Value(Value::Dictionary{{"status", Value(int64_t(0))},
                                {"altDSID", Value("alt-5")},
                                {"service-tokens", Value(Value::Dictionary{{kHXTokenServiceIdentifier, Value("tok-5")}})}}),
        platform::plist::Format::Binary);
    identity.route("/auth", issued);
    platform::authkit::AuthenticationController::setServerURL(identity.url("/auth"));
    removeHXTokenCacheEntry(std::nullopt);
    Value::Dictionary tokens{{kOvrinIDDBServerURLKey, Value(server->url())}};
    std::optional<std::string> identifier;
    auto session = OvrinIDSessionDoCreateSession(std::string(kName), std::nullopt, &tokens, &identifier, nullptr, nullptr);
    ASSERT_TRUE(session);
    EXPECT_EQ(identifier, "alt-5");
    EXPECT_EQ(session->directoryIdentifier(), "alt-5");
    EXPECT_EQ(session->alternateIdentifier(), "alt-5");
    EXPECT_EQ(session->accountToken(), "tok-5");
    EXPECT_EQ(server->callCount("authenticate"), 0u);

    server->answer("getMyInfo", XmlRpcReply::value(dict({{"firstNm", Value("A")}})));
    Value::Dictionary info;
    ASSERT_TRUE(OvrinIDSessionDoGetMyInfo(session.get(), std::nullopt, nullptr, &tokens, &info, nullptr));
    auto call = server->calls("getMyInfo").at(0);
    EXPECT_TRUE(call.param("hxAuthAgentToken"));
    EXPECT_FALSE(call.param("encQvId"));
    EXPECT_NE(call.request.header("X-MXe-Client-Info").find("com.ovrin.coreservices.ovrinidauthenticationagent"),
              std::string::npos);
    EXPECT_EQ(call.request.header("X-Mxe-Request-Context"), "com.ovrin.coreservices.signinbroker");
    EXPECT_FALSE(call.request.header("X-Mxe-Request-Signature").empty());
    OvrinIDSessionRelease(std::move(session));
    OvrinIDSessionRelease(create(nullptr, &tokens));
    EXPECT_EQ(server->callCount("authenticate"), 0u) << "token sessions have no validity and are never reused";
    platform::authkit::AuthenticationController::setServerURL(std::nullopt);
    removeHXTokenCacheEntry(std::nullopt);
}

}  // namespace
}  // namespace accounts::testing
