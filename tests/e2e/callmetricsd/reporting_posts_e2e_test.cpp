// callmetricsd's HTTPS post and dashboard backends as they run: the
// launcher starts the daemon at the client's first connection; the store
// bag names both backends for the client's type; the posts reach the HTTPS
// recorder through the background transfer service, and the datagrams the
// loopback dashboard server, which echoes them or stays silent.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/crypto/digest.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/rtcreporting/client_session.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "tests/support/dashboard_test_server.h"
#include "tests/support/storebag_server.h"
#include "tests/support/gzip_text.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::DashboardTestServer;
using corvel::testing::dict;
using corvel::testing::gunzip;
using corvel::testing::HttpRequest;
using corvel::testing::StorebagServer;
using corvel::testing::waitUntil;
using nlohmann::json;
using platform::Value;
namespace fs = std::filesystem;
namespace rtc = platform::rtcreporting;

// Drives one client session against a launched daemon and checks the HTTP posts and dashboard
// datagrams that result. A case first calls the fixture's start with a dashboard mode and a
// retransmission period, which sets up servers, store bag and launcher, and then opens the session
// and sends. The bag ties the parts together: it carries the addresses of the post routes and the
// dashboard's port, and its client entry has to match the session's user info. Posts are told
// apart by path and content, not by order of arrival, and datagrams are counted by event number.
json bodyOf(const HttpRequest &request) {
    // A copy, since the request is const and the body may be replaced by its unpacked form.
    platform::Bytes body = request.body;
    if (request.header("Content-Encoding") == "gzip") body = gunzip(body);
    // Exceptions are off: a body that is not JSON gives a discarded value, which the caller must
    // test for before it indexes.
    return json::parse(body.begin(), body.end(), nullptr, false);
}

// Given to the session as its digest key and used again by the test to compute the signature it
// expects.
const platform::Bytes kDigestKey = {'c', 'a', 'l', 'l', '-', 'k', 'e', 'y'};

class ReportingPostsE2E : public ::testing::Test {
  protected:
    // Called by the cases and not from SetUp, because the echo mode and the period differ between
    // them. The launcher comes last, when all that the daemon reads is ready.
    void start(DashboardTestServer::Mode mode, int64_t reliablePeriodMs) {
        setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1);
        for (const char *program : {"callmetricsd", "corvel-urlsessiond"}) {
            const std::string shipped = std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist";
            ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, program, shipped,
                                                                  std::string(CORVEL_BIN_DIR) + "/" + program));
        }
        Value::Dictionary entitled;
        entitled[rtc::kRTCReportingEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{fs::canonical("/proc/self/exe").string(), entitled}}));
        // Gives the consent to diagnostics that the expected clientId depends on: the case
        // compares it with getPersistentIdentifierForDNU(true).
        ASSERT_TRUE(platform::managedconfig::setBoolValueForSetting(
            platform::managedconfig::MCFeatureDiagnosticSubmissionAllowed, true));

        // Has to run before the bag is built, as its port is written into the dashboard section.
        dashboard_ = DashboardTestServer::start(mode);
        ASSERT_TRUE(dashboard_);
        bags_ = std::make_unique<StorebagServer>();
        bags_->http().route("/post", corvel::testing::HttpAnswer::text(200, "ok"));
        bags_->http().route("/realtime", corvel::testing::HttpAnswer::text(200, "ok"));
        // The client and service names match the user info in open(), and the "US" locale matches
        // the launcher's LC_ALL below. The filter drops the key "secret" from events. The nine
        // samples of the first case stay under the event threshold of 49, and that case flushes
        // them itself.
        const Value client = dict({{"client", Value("com.ovrin.calls")},
                                   {"service", Value("voice")},
                                   {"locale_whitelist", Value(Value::Array{Value("US")})},
                                   {"filters", Value(Value::Array{dict({{"key", Value("secret")},
                                                                        {"action", Value("remove")}})})},
                                   {"sampling_threshold", Value(1.0)},
                                   {"event_threshold", Value(int64_t{49})},
                                   {"post_url", Value(bags_->http().url("/post"))},
                                   {"realtime_post_url", Value(bags_->http().url("/realtime"))}});
        // Both backends are named here: qrs with its list of clients, and dashboard with the
        // loopback address and the period, in milliseconds, after which an unanswered datagram is
        // sent again.
        const Value section =
            dict({{"qrs", dict({{"clients", Value(Value::Array{client})}})},
                  {"dashboard", dict({{"ip", Value("127.0.0.1")}, {"port", Value(int64_t{dashboard_->port()})},
                                      {"reliable", Value(reliablePeriodMs)}})}});
        bags_->setBag("conferencing", {StorebagServer::bagWithSection(section, "4.0"), 3600, "", false, false});
        platform::prefs::setValue("com.ovrin.rtcreporting", "environmentType", Value(int64_t{4}));
        platform::prefs::synchronize("com.ovrin.rtcreporting");
        // The locale is passed in the launcher's environment so that the result does not depend on
        // the machine running the test.
        launcher_ = ChildProcess::start(LAUNCHD_PATH, {}, {{"LC_ALL", "en_US"}});
        const std::string socket = platform::paths::runtimeDir() + "/" + rtc::kRTCReportingServiceName;
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket); }, 30s));
    }
    // The session is let go before the launcher is stopped, and the two servers outlast the
    // processes that talk to them.
    void TearDown() override {
        session_.reset();
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
        bags_.reset();
        dashboard_.reset();
    }
    // A session of the test client, started: its backends' names.
    std::optional<Value> open() {
        session_ = rtc::ClientSession::create();
        // The session ID 515 comes back as _sessionID in the posted events. User info is required,
        // so it is passed along with this dictionary below.
        const Value info = dict({{rtc::kRTCReportingSessionInfoClientType, Value(int64_t{7})},
                                 {rtc::kRTCReportingSessionInfoSessionID, Value(int64_t{515})},
                                 {rtc::kRTCReportingSessionInfoClientVersion, Value(int64_t{2})},
                                 {rtc::kRTCReportingSessionInfoRequireUserInfo, Value(true)},
                                 {rtc::kRTCReportingSessionInfoBatchEvent, Value(true)}});
        const Value user = dict({{rtc::kRTCReportingUserInfoClientName, Value("com.ovrin.calls")},
                                 {rtc::kRTCReportingUserInfoServiceName, Value("voice")}});
        session_->setSessionInfo(info, user);
        std::mutex mutex;
        // The outer optional is set once the callback has come; the inner one is empty when the
        // session was refused.
        std::optional<std::optional<Value>> answer;
        session_->startConfig([&](std::optional<Value> names) {
            std::lock_guard lock(mutex);
            answer = names;
        });
        waitUntil([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }, 60s);
        std::lock_guard lock(mutex);
        // A time-out and a refusal look the same to the caller: no names, and no digest key set.
        if (!answer || !*answer) return std::nullopt;
        // The key goes to the backend that signs, once there is one.
        session_->setDigestKey(kDigestKey, 0);
        return *answer;
    }
    // Blocks until the message's completion has come, so successive calls hand their messages over
    // one at a time and in order. A flag of 1 marks a realtime event; the default 0 leaves it to
    // the batch.
    void send(int64_t category, int64_t type, Value payload, int64_t flag = 0) {
        std::mutex mutex;
        bool done = false;
        session_->sendMessage(dict({{rtc::kRTCReportingMessageParametersCategory, Value(category)},
                                    {rtc::kRTCReportingMessageParametersType, Value(type)},
                                    {rtc::kRTCReportingMessageParametersPayload, std::move(payload)},
                                    {rtc::kRTCReportingMessageParametersFlag, Value(flag)}}),
                              [&](std::optional<std::string>) {
                                  std::lock_guard lock(mutex);
                                  done = true;
                              });
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex);
            return done;
        }, 30s));
    }
    // Keeps only the two paths the bag names, so that other requests to the same server do not
    // disturb the counts.
    std::vector<HttpRequest> posts() const {
        std::vector<HttpRequest> found;
        for (auto &request : bags_->http().requests())
            if (request.path == "/post" || request.path == "/realtime") found.push_back(request);
        return found;
    }

    corvel::testing::TempRoot root_;
    std::unique_ptr<DashboardTestServer> dashboard_;
    std::unique_ptr<StorebagServer> bags_;
    ChildProcess launcher_;
    std::shared_ptr<rtc::ClientSession> session_;
};

TEST_F(ReportingPostsE2E, EventsArePostedAsSignedJSONAndEveryMessageReachesTheDashboardOnce) {
    // Five seconds leave the echo ample time to arrive before a datagram would be sent again,
    // which the count of exactly one per event relies on.
    start(DashboardTestServer::Mode::Echo, 5000);
    ASSERT_EQ(open(), Value(Value::Array{Value("dashboard"), Value("qrs")}));
    send(5, 1, dict({{"call", Value("c-1")}, {"secret", Value("pin")}}), 1);  // realtime
    // The samples run from 0 to 8, so the batch can be checked for order as well as for size.
    for (int64_t i = 0; i < 9; ++i) send(6, 2, dict({{"sample", Value(i)}}));
    std::mutex mutex;
    // The outer optional records that the callback came, the inner one holds the error if there
    // was one.
    std::optional<std::optional<platform::Error>> flushed;
    session_->flush([&](std::optional<std::string>, std::optional<platform::Error> error) {
        std::lock_guard lock(mutex);
        flushed = error;
    });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return flushed.has_value();
    }, 30s));
    // Finishing comes before invalidating, so that the closing message is sent while the session
    // is still usable.
    session_->finishSessionGracefully();
    session_->invalidate();

    // The start message batched before the realtime event, flushed ahead of
    // it; the realtime event; the nine; the closing message.
    ASSERT_TRUE(waitUntil([&] { return posts().size() >= 4; }, 60s)) << posts().size();
    const auto all = posts();
    // The wait ends at four or more, so an extra post that has arrived by then fails here instead
    // of passing unseen.
    EXPECT_EQ(all.size(), 4u);
    // One flag per kind of post, since the loop accepts them in any order. The start message's
    // post matches none of the branches and gets only the common checks.
    bool sawRealtime = false, sawBatch = false, sawClosing = false;
    for (const auto &post : all) {
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.header("X-RTC-Client-Name"), "com.ovrin.calls");
        // The signature covers the body as it was sent, before any unpacking, so it is computed
        // from post.body and not from the parsed message.
        const std::string hex =
            platform::crypto::hex(platform::crypto::hmac(platform::crypto::DigestAlgorithm::kSHA1, kDigestKey, post.body));
        // A SHA-1 HMAC has 20 bytes, which make 40 hex digits: five groups of eight, separated by
        // spaces and set in angle brackets.
        EXPECT_EQ(post.header("X-RTC-DIGEST"), "<" + hex.substr(0, 8) + " " + hex.substr(8, 8) + " " +
                                                   hex.substr(16, 8) + " " + hex.substr(24, 8) + " " +
                                                   hex.substr(32, 8) + ">");
        const json message = bodyOf(post);
        ASSERT_FALSE(message.is_discarded()) << post.path;
        // The client has consent and the bag does not override it: the
        // daemon reports the identifier this process gets for that mode.
        EXPECT_EQ(message["clientId"], rtc::getPersistentIdentifierForDNU(true));
        const json &events = message["events"];
        if (post.path == "/realtime") {
            sawRealtime = true;
            // The map names the event's category and type, 5 and 1 as sent; the batch below is
            // expected to have an empty one.
            EXPECT_EQ(post.header("X-RTC-Event-Map"), "5 1");
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0]["call"], "c-1");
            EXPECT_FALSE(events[0].contains("secret")) << "the store bag's filter removes it";
            EXPECT_EQ(events[0]["_sessionID"], 515);
        } else if (events.size() == 9) {
            sawBatch = true;
            EXPECT_EQ(post.header("X-RTC-Event-Map"), "");
            // Sample i at position i shows that the batch keeps the order of sending.
            for (size_t i = 0; i < 9; ++i) EXPECT_EQ(events[i]["sample"], i);
        } else if (events.size() == 1 && events[0].contains("Opt")) {
            sawClosing = true;
            // Method 0 and status 1 belong to the closing message that finishing the session
            // produced.
            EXPECT_EQ(events[0]["_method"], 0);
            EXPECT_EQ(events[0]["_status"], 1);
            EXPECT_EQ(events[0]["Batch"], 1);
        }
    }
    EXPECT_TRUE(sawRealtime && sawBatch && sawClosing);

    // Start, ten, closing: one datagram each, every one echoed.
    ASSERT_TRUE(dashboard_->waitForCount(12, 60s));
    for (uint16_t event = 1; event <= 12; ++event) EXPECT_EQ(dashboard_->countOfEvent(event), 1u) << event;
}

TEST_F(ReportingPostsE2E, ADatagramTheServerNeverEchoesIsSentFiveTimesInAll) {
    // With no echo and a period of 2 ms, the retransmissions run out quickly.
    start(DashboardTestServer::Mode::Silent, 2);
    ASSERT_TRUE(open());
    // Event 1 is the start message, sent by opening the session: the first sending and four
    // retransmissions make five.
    ASSERT_TRUE(waitUntil([&] { return dashboard_->countOfEvent(1) >= 5; }, 60s)) << "the start message";
    send(5, 1, Value::dictionary());
    // Waiting for event 2 to go through its own five sendings also gives event 1 time for a sixth,
    // so the exact count below means that the daemon has given it up.
    ASSERT_TRUE(waitUntil([&] { return dashboard_->countOfEvent(2) >= 5; }, 60s));
    EXPECT_EQ(dashboard_->countOfEvent(1), 5u) << "dropped after its fourth retransmission";
}

}  // namespace
