// The session loop as a host meets it: Goodbye, sessions inside TLS and
// their expiry, StopSession, Unpair, and what applications may not ask.

#include "system/hostgate/tests/hostgate_fixture.h"

namespace sys::testing {
namespace {

using SessionLoop = HostgateTest;
constexpr double kDay = 86400;

TEST_F(SessionLoop, GoodbyeRepliesAndEnds) {
    auto s = startSession(CONN_TYPE_USB);
    auto reply = s->host->request(request("Goodbye"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, [] {
        Value v = Value::dictionary();
        v.set("Request", Value("Goodbye"));
        return v;
    }());
    EXPECT_TRUE(s->host->closedByPeer());
}

TEST_F(SessionLoop, QueryTypeNamesTheService) {
    auto s = startSession(CONN_TYPE_USB);
    auto reply = s->host->request(request("QueryType"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("Type")->stringValue(), "com.ovrin.mobile.hostgate");
}

TEST_F(SessionLoop, ApplicationRequestsHostsOnlyMayAskAreClosedUnanswered) {
    for (const char *name : {"StartSession", "QueryType", "Pair", "EnterRecovery"}) {
        SCOPED_TRACE(name);
        auto s = startSession(CONN_TYPE_APPLICATION);
        Value r = request(name);
        r.set("HostID", Value("00000000-0000-4000-8000-000000000001"));
        ASSERT_TRUE(s->host->send(r));
        EXPECT_FALSE(s->host->receive());
    }
    EXPECT_TRUE(sink.contains("made improper request type"));
}

// A request the table does not know ends the connection without a reply,
// from a host or an application alike.
TEST_F(SessionLoop, AnUnknownOrMissingRequestIsClosedUnanswered) {
    Value unknown = request("Hello"), missing = request("QueryType"), notText = request("QueryType");
    missing.remove("Request");
    notText.set("Request", Value(int64_t(2)));
    for (int type : {CONN_TYPE_USB, CONN_TYPE_APPLICATION})
        for (const Value &r : {unknown, missing, notText}) {
            SCOPED_TRACE(r.description());
            auto s = startSession(type);
            ASSERT_TRUE(s->host->send(r));
            EXPECT_TRUE(s->host->closedByPeer());
        }
}

TEST_F(SessionLoop, ArrayEndsTheLoop) {
    auto s = startSession(CONN_TYPE_USB);
    Value a = Value::array();
    a.push(request("QueryType"));
    ASSERT_TRUE(s->host->send(a));
    EXPECT_TRUE(s->host->closedByPeer());
}

// StartSession, TLS, GetValue inside, StopSession, the host's closing
// alert, a plain Goodbye.
TEST_F(SessionLoop, SessionInTlsThenPlainGoodbye) {
    std::string host = pairHost(now - kDay / 2);
    auto s = startSession(CONN_TYPE_USB);
    Value start = request("StartSession");
    start.set("HostID", Value(host));
    auto reply = s->host->request(start);
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->contains("Error")) << reply->description();
    EXPECT_TRUE(reply->get("EnableSessionSSL")->boolValue());
    std::string sessionID = reply->get("SessionID")->stringValue();
    EXPECT_EQ(sessionID.size(), 36u);
    ASSERT_TRUE(s->host->startTLS(*SharedIdentity::get().host));

    Value get = request("GetValue");
    get.set("Key", Value("ProtocolVersion"));
    reply = s->host->request(get);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("Value")->stringValue(), "2");
    get.set("Key", Value("DevicePrivateKey"));
    reply = s->host->request(get);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "GetProhibited");

    Value again = start;
    reply = s->host->request(again);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "SessionActive");

    Value stop = request("StopSession");
    stop.set("SessionID", Value("00000000-0000-0000-0000-000000000000"));
    reply = s->host->request(stop);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "InvalidSessionID");
    stop.set("SessionID", Value(sessionID));
    reply = s->host->request(stop);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->contains("Error"));

    ASSERT_TRUE(s->host->stopTLS());
    reply = s->host->request(request("Goodbye"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("Request")->stringValue(), "Goodbye");
    EXPECT_TRUE(wasPosted("com.ovrin.mobile.hostgate.trusted_host_attached"));
    // Paired half a day ago: the date stays.
    EXPECT_EQ(lastPaired(host), now - kDay / 2);
}

TEST_F(SessionLoop, PairingExpiresAfterThirtyDays) {
    struct Case {
        double age;
        bool session;
        bool dateRewritten;
    } cases[] = {{31 * kDay, false, false}, {29 * kDay, true, true}, {kDay / 2, true, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age / kDay);
        std::string host = pairHost(now - c.age);
        auto s = startSession(CONN_TYPE_USB);
        Value start = request("StartSession");
        start.set("HostID", Value(host));
        auto reply = s->host->request(start);
        ASSERT_TRUE(reply);
        if (!c.session) {
            ASSERT_TRUE(reply->contains("Error"));
            EXPECT_EQ(errorOf(*reply), "InvalidHostID");
            EXPECT_FALSE(load_pair_record(host));
            EXPECT_FALSE(lastPaired(host));
            continue;
        }
        ASSERT_FALSE(reply->contains("Error"));
        ASSERT_TRUE(s->host->startTLS(*SharedIdentity::get().host));
        ASSERT_TRUE(s->host->request(request("Goodbye")));
        s.reset();
        EXPECT_EQ(lastPaired(host), c.dateRewritten ? now.load() : now - c.age);
    }
}

TEST_F(SessionLoop, UnknownHostHasNoSession) {
    auto s = startSession(CONN_TYPE_USB);
    Value start = request("StartSession");
    start.set("HostID", Value("00000000-0000-4000-8000-0000000000FF"));
    auto reply = s->host->request(start);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "InvalidHostID");
    reply = s->host->request(request("StartSession"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "MissingHostID");
}

// Over the network a peer unpairs only the host of its own session.
TEST_F(SessionLoop, UnpairOverWifiNeedsThatHostsSession) {
    std::string host = pairHost(now);
    Value unpair = request("Unpair");
    Value record = Value::dictionary();
    record.set("HostID", Value(host));
    unpair.set("PairRecord", record);
    {
        auto s = startSession(CONN_TYPE_WIFI);
        auto reply = s->host->request(unpair);
        ASSERT_TRUE(reply);
        EXPECT_EQ(errorOf(*reply), "SessionInactive");
    }
    EXPECT_TRUE(load_pair_record(host));
    auto s = startSession(CONN_TYPE_USB);
    auto reply = s->host->request(unpair);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->contains("Error"));
    EXPECT_FALSE(load_pair_record(host));
}

TEST_F(SessionLoop, UnpairedReadsOverUsb) {
    auto s = startSession(CONN_TYPE_USB);
    Value get = request("GetValue");
    get.set("Key", Value("ProtocolVersion"));
    auto reply = s->host->request(get);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("Value")->stringValue(), "2");
    get.set("Key", Value("SerialNumber"));
    reply = s->host->request(get);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "GetProhibited");
}

TEST_F(SessionLoop, ApplicationIsToldToAskDeviceFacts) {
    writePolicy(false);
    auto s = startSession(CONN_TYPE_APPLICATION);
    Value get = request("GetValue");
    get.set("Key", Value("UniqueDeviceID"));
    auto reply = s->host->request(get);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorOf(*reply), "GetProhibited");
    EXPECT_NE(reply->get("Warning")->stringValue().find("must use FWCopyAnswer"), std::string::npos);
}

}  // namespace
}  // namespace sys::testing
