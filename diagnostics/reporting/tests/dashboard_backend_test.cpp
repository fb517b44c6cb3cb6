/*
 * Drives a DashboardBackend against a local UDP test server and checks datagram layout, text
 * encoding, retransmission, acknowledgement, queue limit, shutdown and log upload. The fixture's
 * make() starts the server and points a configured backend's profile at it; send() hands over a
 * message, period() runs the periodic task by hand and drain() waits for the network queue. Tests
 * that look at the queue after sending call drain() or poll first, because sending and receiving
 * happen on other threads. Uploads go to a recording delegate instead of a real server.
 */
#include "diagnostics/reporting/dashboard_backend.h"

#include <gtest/gtest.h>

#include <chrono>

#include "diagnostics/reporting/tests/recording_delegate.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "tests/support/dashboard_test_server.h"
#include "tests/support/test_support.h"

namespace diagnostics {
namespace {

using namespace std::chrono_literals;
using corvel::testing::DashboardTestServer;
using corvel::testing::waitUntil;
namespace rtc = platform::rtcreporting;

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

// Both readers take the most significant byte first, so bytes 05 06 read as 0x0506. They do not
// check bounds: the datagram must extend past the last byte read.
uint16_t be16(const Bytes &d, size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); }
uint32_t be32(const Bytes &d, size_t at) {
    return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// A 64-byte acknowledgement of an event number.
std::vector<uint8_t> ack(uint16_t eventNumber, size_t length = 64) {
    // All zero except for bytes 60 and 61, where the event number sits just as in a sent datagram.
    // The length tests allow deliberately short replies: at 61 bytes only the high half is
    // present.
    std::vector<uint8_t> bytes(length, 0);
    if (length >= 61) bytes[60] = static_cast<uint8_t>(eventNumber >> 8);
    if (length >= 62) bytes[61] = static_cast<uint8_t>(eventNumber);
    return bytes;
}

// Exactly 40 characters, which fills header offsets 20 to 59 without padding.
constexpr const char *kUdid = "0123456789abcdef0123456789abcdef01234567";

// The test framework builds a new fixture object for each test, so the server and the recorded
// requests never carry over from one test to another.
class DashboardBackendTest : public ::testing::Test {
  protected:
    // A period long enough that only the test runs the periodic task.
    static constexpr int64_t kManualPeriod = 3600 * 1000;

    // The reliable value turns acknowledgements on and is also the period in milliseconds; without
    // it the profile has no such key and datagrams are sent once. Gives null when the server or
    // the backend cannot be made, so callers assert on the result. A second call within a test
    // replaces the server.
    std::shared_ptr<DashboardBackend> make(std::optional<int64_t> reliable,
                                           DashboardTestServer::Mode mode = DashboardTestServer::Mode::Silent) {
        server_ = DashboardTestServer::start(mode);
        if (!server_) return nullptr;
        Value profile = dict({{"ip", Value("127.0.0.1")}, {"port", Value(int64_t{server_->port()})},
                              {"display_url", Value("https://dash.example/view")},
                              {"post_url", Value("https://dash.example/logs")}});
        if (reliable) profile.set("reliable", Value(*reliable));
        // The factory returns the general backend type; the cast gives null if "dashboard"
        // produced some other kind.
        auto backend = std::dynamic_pointer_cast<DashboardBackend>(
            RTCReportingBackend::newBackendWithNameProfileProductFamilyClientType("dashboard", profile, "Wristlet", 7));
        if (!backend) return nullptr;
        configure(*backend);
        return backend;
    }
    void configure(DashboardBackend &backend) {
        // Four different bytes, so a swapped byte order would show in the header test.
        backend.setSessionID(0x01020304);
        backend.setCompType(7);
        backend.setClientVersion(3);
        backend.setUdid(kUdid);
        backend.setSelfVersion("9.0");
        backend.setReportingSessionConnectivityDelegate(delegate_);
    }
    // The fixed timestamp makes the datagrams repeatable. Most tests only need something to be
    // sent, hence the empty default payload.
    static void send(DashboardBackend &backend, const Value &payload = Value::dictionary(), uint16_t method = 5) {
        backend.sendMessageTimestampMethodRespCodeFlag(payload, timeval{1700000000, 123456}, method, 2, 0);
    }
    // Runs the task on the backend's own network queue and returns when it is done, so the caller
    // can check the outcome at once and the task does not overlap with other work on that queue.
    static void period(DashboardBackend &backend) {
        backend.networkProcQueue()->sync([&] { backend.myPeriodicTask(); });
    }
    // Waits until what the backend's network queue was given has run.
    static void drain(DashboardBackend &backend) { backend.networkProcQueue()->sync([] {}); }

    std::unique_ptr<DashboardTestServer> server_;
    std::shared_ptr<testing::RecordingDelegate> delegate_ = std::make_shared<testing::RecordingDelegate>();
};

// Each rejected profile lacks or spoils one item, and the log text shows which one stopped it.
TEST_F(DashboardBackendTest, AProfileNeedsAnAddressAndAPort) {
    platform::log::MemorySink sink;
    auto made = [](const Value &profile) {
        return RTCReportingBackend::newBackendWithNameProfileProductFamilyClientType("dashboard", profile, "W", 7);
    };
    EXPECT_FALSE(made(dict({{"port", Value(int64_t{9})}})));
    EXPECT_TRUE(sink.contains("DashboardBackend(initWithName): can't resolve server IP"));
    EXPECT_FALSE(made(dict({{"ip", Value("127.0.0.1")}})));
    EXPECT_TRUE(sink.contains("DashboardBackend(initWithName): can't resolve server port"));
    // This and the next profile carry a valid port, so the address alone is refused: one has too
    // many parts, and the other is a host name where a numeric address is needed.
    EXPECT_FALSE(made(dict({{"ip", Value("127.0.0.1.0.0.0.0")}, {"port", Value(int64_t{9})}})));
    EXPECT_FALSE(made(dict({{"ip", Value("dash.example")}, {"port", Value(int64_t{9})}})));
    EXPECT_FALSE(DashboardBackend::initWithNameServerIPServerPortProductFamily("dashboard", std::nullopt, 9, "W"));
    auto direct = DashboardBackend::initWithNameServerIPServerPortProductFamily("dashboard", "127.0.0.1", 9, "W");
    ASSERT_TRUE(direct);
    EXPECT_TRUE(direct->reliableUDP()) << "without a profile delivery is acknowledged";
    EXPECT_FALSE(direct->usingProfile());
    EXPECT_EQ(direct->period(), kDashboardDefaultPeriodMs);
}

// Calls datagramForMessage directly, so nothing has to travel over the network. Arguments such as
// 0x0506 have two different bytes, which exposes both misplaced fields and wrong byte order.
TEST_F(DashboardBackendTest, TheHeaderHoldsItsFieldsAtTheirOffsets) {
    auto backend = make(std::nullopt);
    ASSERT_TRUE(backend);
    const Bytes d =
        backend->datagramForMessage(dict({{"a", Value("x")}}), timeval{1700000000, 123456}, 0x0506, 0x0708, 0x090a);
    ASSERT_EQ(d.size(), 64u + 4u);
    EXPECT_EQ(d[0], 9);
    EXPECT_EQ(d[1], 7);
    EXPECT_EQ(d[2], 1);
    // 123456 divided by 4000 is 30.86, cut to 30.
    EXPECT_EQ(d[3], 30) << "123456 microseconds in units of 4 ms";
    EXPECT_EQ(be32(d, 4), 1700000000u);
    // The session number, the client version and the total length are stored as bitwise
    // complements, hence the inverted expectations here and below.
    EXPECT_EQ(be32(d, 8), ~0x01020304u);
    EXPECT_EQ(be16(d, 12), static_cast<uint16_t>(~3));
    // The length counts header and text together: 64 plus the 4 characters of " a=x".
    EXPECT_EQ(be16(d, 14), static_cast<uint16_t>(~68));
    EXPECT_EQ(be16(d, 16), 0x0506);
    EXPECT_EQ(be16(d, 18), 0x0708);
    EXPECT_EQ(std::string(d.begin() + 20, d.begin() + 60), kUdid);
    EXPECT_EQ(be16(d, 60), 0x090a);
    EXPECT_EQ(be16(d, 62), 0) << "no acknowledgement, address from the profile";
    EXPECT_EQ(std::string(d.begin() + 64, d.end()), " a=x");

    // The log line is rebuilt from the datagram. The fraction .120 is 30 units of 4 ms, so
    // precision below that is lost; 16909060 is 0x01020304 with the complement undone; 2314, 1286
    // and 1800 are 0x090a, 0x0506 and 0x0708.
    EXPECT_EQ(backend->writeLocalLog(d.data(), d.size()),
              std::string("1700000000.120 ") + kUdid + " 127.0.0.1 " + clientTypeLabel(7) +
                  "     3 16909060  2314  1286  1800  a=x");

    auto reliable = make(kManualPeriod);
    configure(*reliable);
    const Bytes r = reliable->datagramForMessage(Value(), timeval{1, 999999}, 1, 1, 1);
    EXPECT_EQ(r.size(), 64u);
    // The largest microsecond value gives 249, so the fraction always fits in one byte.
    EXPECT_EQ(r[3], 249);
    // The last header field works as flags: 1 for a datagram that wants an acknowledgement, plus 2
    // when the address did not come from a profile. The directly made backend below has both,
    // giving 3.
    EXPECT_EQ(be16(r, 62), 1);
    auto direct = DashboardBackend::initWithNameServerIPServerPortProductFamily("dashboard", "127.0.0.1", 9, "W");
    configure(*direct);
    EXPECT_EQ(be16(direct->datagramForMessage(Value(), timeval{1, 0}, 1, 1, 1), 62), 3);
}

// First checks the conversion of single values, then a whole payload as it appears after the
// 64-byte header.
TEST_F(DashboardBackendTest, TheTextOrdersPairsByValueLengthAndEscapesValues) {
    EXPECT_EQ(DashboardBackend::descriptionForObject(Value(int64_t{-12})), "-12");
    EXPECT_EQ(DashboardBackend::descriptionForObject(Value(0.5)), "0.5");
    // Containers and raw bytes have no text form here and become "null", even when they hold
    // something, as the nested dictionary further down shows.
    EXPECT_EQ(DashboardBackend::descriptionForObject(Value::dictionary()), "null");
    EXPECT_EQ(DashboardBackend::descriptionForObject(Value(Bytes{1})), "null");
    EXPECT_EQ(DashboardBackend::sanitize(""), "empty");
    // The newline is removed first, which leaves nothing, so the result is the same as for an
    // empty string.
    EXPECT_EQ(DashboardBackend::sanitize("\n"), "empty");
    // '=' and the backslash each gain a backslash in front, while the newline disappears.
    EXPECT_EQ(DashboardBackend::sanitize("a=b\\c\nd"), "a\\=b\\\\cd");

    auto backend = make(std::nullopt);
    ASSERT_TRUE(backend);
    const Value payload = dict({{rtc::kRTCReportingMessageBlobClientData, dict({{"x", Value(int64_t{1})}})},
                                {"long", Value("abcdef")},
                                {"k=y", Value("a=b")},
                                {"none", Value("")},
                                {"n", Value(int64_t{42})}});
    const Bytes d = backend->datagramForMessage(payload, timeval{1, 0}, 1, 1, 1);
    // Order follows the length of the value before it is replaced or escaped: the empty string
    // comes first although it prints as the five letters "empty", then 42, a=b, null and abcdef.
    // Keys are not escaped, so "k=y" keeps its bare '='.
    EXPECT_EQ(std::string(d.begin() + 64, d.end()), " none=empty n=42 k=y=a\\=b ClientData=null long=abcdef");

    // The text would be 2005 characters, five for " big=" and 2000 for the value. It is cut to
    // 1023, and the length field must describe the shortened datagram.
    const Bytes cut = backend->datagramForMessage(dict({{"big", Value(std::string(2000, 'z'))}}), timeval{1, 0}, 1, 1, 1);
    EXPECT_EQ(cut.size(), 64u + 1023u);
    EXPECT_EQ(be16(cut, 14), static_cast<uint16_t>(~(64 + 1023)));
}

TEST_F(DashboardBackendTest, WithoutAcknowledgementsEveryDatagramGoesOnceAndNothingIsQueued) {
    auto backend = make(std::nullopt, DashboardTestServer::Mode::Echo);
    ASSERT_TRUE(backend);
    EXPECT_FALSE(backend->reliableUDP());
    send(*backend, dict({{"k", Value("v")}}));
    send(*backend);
    ASSERT_TRUE(server_->waitForCount(2));
    // The server can see a datagram before the backend's queue has finished handling it, so the
    // queue is drained before it is inspected.
    drain(*backend);
    EXPECT_TRUE(backend->queuedDatagrams().empty());
    // Twelve periods are well past the two after which a reliable backend first repeats a
    // datagram, so an unchanged count shows that nothing was kept for resending.
    for (int i = 0; i < 12; ++i) period(*backend);
    EXPECT_EQ(server_->count(), 2u);
    // Event numbers start at 1 and rise by one with each message.
    EXPECT_EQ(be16(server_->datagrams()[0], 60), 1);
    EXPECT_EQ(be16(server_->datagrams()[1], 60), 2);
}

// The server stays silent, so nothing acknowledges the datagram and the whole resend schedule
// plays out under manual periods.
TEST_F(DashboardBackendTest, AnUnacknowledgedDatagramIsSentAgainAfter2359PeriodsThenDropped) {
    auto backend = make(kManualPeriod);
    ASSERT_TRUE(backend);
    send(*backend);
    ASSERT_TRUE(server_->waitForCount(1));
    drain(*backend);
    // Each number counts from the previous transmission, not from the first, so the repeats fall
    // on periods 2, 5, 10 and 19.
    const int resendAfter[] = {2, 3, 5, 9};
    size_t expected = 1;
    for (int wait : resendAfter) {
        // Runs one period fewer than needed, so the check that follows catches a repeat that comes
        // too early.
        for (int i = 1; i < wait; ++i) period(*backend);
        EXPECT_EQ(server_->count(), expected) << "not before " << wait << " periods";
        period(*backend);
        ++expected;
        ASSERT_TRUE(server_->waitForCount(expected)) << wait;
    }
    ASSERT_EQ(backend->queuedDatagrams().size(), 1u);
    // This is period 20. The datagram was still queued after its fourth repeat and only now is
    // given up.
    period(*backend);
    EXPECT_TRUE(backend->queuedDatagrams().empty()) << "dropped one period after the fourth retransmission";
    // One original and four repeats, all under the same event number.
    EXPECT_EQ(server_->countOfEvent(1), 5u);
}

TEST_F(DashboardBackendTest, AnEchoAcknowledgesItsDatagramAndNothingElse) {
    auto backend = make(kManualPeriod, DashboardTestServer::Mode::Echo);
    ASSERT_TRUE(backend);
    send(*backend);
    // The echo arrives asynchronously, so the test polls with a generous limit instead of checking
    // once.
    ASSERT_TRUE(waitUntil([&] { return backend->queuedDatagrams().empty(); }, 30s));

    // From here on the server answers nothing by itself, so events 2 and 3 stay queued until the
    // test sends replies by hand.
    server_->setMode(DashboardTestServer::Mode::Silent);
    send(*backend);  // event 2
    send(*backend);  // event 3
    ASSERT_TRUE(server_->waitForCount(3));
    // An echo of no queued event, then one cut before the event number's
    // end whose first byte, with the last one's second, would read as 3.
    ASSERT_TRUE(server_->sendToLastPeer(ack(0x0903)));
    ASSERT_TRUE(server_->sendToLastPeer(ack(0x0000, 61)));
    // The one valid reply goes last. When the queue shrinks to one entry, the survivor must be
    // event 3, which shows that neither earlier reply removed it.
    ASSERT_TRUE(server_->sendToLastPeer(ack(2)));
    ASSERT_TRUE(waitUntil([&] { return backend->queuedDatagrams().size() == 1; }, 30s));
    EXPECT_EQ(backend->queuedDatagrams()[0].first, 3);
    EXPECT_EQ(backend->queuedDatagrams()[0].second, 1);
}

// With no acknowledgements and no periods run, only the size limit can remove anything. Events 1
// to 51 go in and 2 to 51 remain, which is exactly 50.
TEST_F(DashboardBackendTest, TheFiftyFirstQueuedDatagramPushesTheOldestOut) {
    auto backend = make(kManualPeriod);
    ASSERT_TRUE(backend);
    for (int i = 0; i < 51; ++i) send(*backend);
    drain(*backend);
    const auto queued = backend->queuedDatagrams();
    ASSERT_EQ(queued.size(), kDashboardMaxQueuedDatagrams);
    EXPECT_EQ(queued.front().first, 2);
    EXPECT_EQ(queued.back().first, 51);
}

// Covers two shutdowns: with an empty queue the socket closes without waiting, and with an
// unacknowledged datagram it stays open until a final delay runs out.
TEST_F(DashboardBackendTest, CleanupEndsTheSourcesAtOnceOrAtTheLatestAfterTheLastResortDelay) {
    auto empty = make(kManualPeriod, DashboardTestServer::Mode::Echo);
    ASSERT_TRUE(empty);
    empty->cleanup();
    ASSERT_TRUE(waitUntil([&] { return empty->socketClosed(); }, 30s));

    // Installed before the second backend is made, so that the test controls the passing of time
    // for it.
    auto clock = platform::dispatch::TestClock::install();
    // A real period of 5 seconds this time, since the periodic task has to fire from the clock and
    // not from period().
    auto backend = make(5000);
    ASSERT_TRUE(backend);
    send(*backend);
    ASSERT_TRUE(server_->waitForCount(1));
    backend->cleanup();
    // State 1 means that clean-up was requested but the queue still holds a datagram.
    EXPECT_EQ(backend->cleanupState(), 1);
    clock->advance(5s);  // the periodic run schedules the last resort
    drain(*backend);
    EXPECT_EQ(backend->cleanupState(), 2);
    // The two steps bracket the delay: still open after 9.4 seconds, closed by 9.6.
    clock->advance(9400ms);
    drain(*backend);
    EXPECT_FALSE(backend->socketClosed());
    // Too few periods have passed for the datagram to be dropped, so the close that follows comes
    // from the delay and not from an emptied queue.
    EXPECT_EQ(backend->queuedDatagrams().size(), 1u);
    clock->advance(200ms);
    ASSERT_TRUE(waitUntil([&] { return backend->socketClosed(); }, 30s));
    // The backend is released while the test clock is still in place; the clock goes after it.
    backend.reset();
    clock.reset();
}

// The log goes out as an HTTP POST through the delegate, and the address in the reply is then
// announced to the dashboard in a datagram.
TEST_F(DashboardBackendTest, UploadedLogDataIsReportedWithItsLocation) {
    auto backend = make(std::nullopt, DashboardTestServer::Mode::Echo);
    ASSERT_TRUE(backend);
    delegate_->setStatus(200);
    delegate_->setAnswer(Bytes{'h', 't', 't', 'p', 's', ':', '/', '/', 'l', '/', '1'});
    // A value that is not an array is refused before any request is made; the count of one request
    // further down confirms it.
    EXPECT_FALSE(backend->uploadLogData(Value("not an array")));
    ASSERT_TRUE(backend->uploadLogData(Value(Value::Array{dict({{"line", Value("x")}})})));
    const auto requests = delegate_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url().absoluteString(), "https://dash.example/logs");
    EXPECT_EQ(requests[0].HTTPMethod(), "POST");
    EXPECT_EQ(requests[0].valueForHTTPHeaderField("Content-Type"), "application/octet-stream");
    const Bytes body = requests[0].HTTPBody().value_or(Bytes());
    // The body is a binary property list, recognised by its leading magic. The min() keeps the
    // range valid if the body is shorter than six bytes.
    EXPECT_EQ(std::string(body.begin(), body.begin() + std::min<size_t>(6, body.size())), "bplist");
    ASSERT_TRUE(server_->waitForCount(1));
    const Bytes d = server_->datagrams()[0];
    EXPECT_EQ(be16(d, 16), 0);
    EXPECT_EQ(be16(d, 18), 2);
    EXPECT_EQ(std::string(d.begin() + 64, d.end()), " LogDataUploadLocation=https://l/1");

    // The status is still 200, but without a body there is no location to report, so the upload
    // counts as failed.
    delegate_->setAnswer(std::nullopt);
    EXPECT_FALSE(backend->uploadLogData(Value(Value::Array{})));
    // A backend made without a profile has been given no post_url, so it has nowhere to upload to.
    auto unset = DashboardBackend::initWithNameServerIPServerPortProductFamily("dashboard", "127.0.0.1", 9, "W");
    EXPECT_FALSE(unset->uploadLogData(Value(Value::Array{})));
}

}  // namespace
}  // namespace diagnostics
