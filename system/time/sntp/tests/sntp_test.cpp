// The SNTP client against the loopback NTP server: every way a reply is
// refused or used, attempts and addresses, the request it sends, and the
// offset arithmetic.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/clock/clock.h"
#include "system/time/sntp/sntp.h"
#include "tests/support/ntp_test_server.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

using corvel::testing::NtpReplySettings;
using corvel::testing::NtpTestServer;

// One callback's arguments. query() fills it by position, so the fields must keep the order of
// SntpExtendedCallback's parameters. The starting result of -1 is no result code, so an unfilled
// Answer cannot pass for a success.
struct Answer {
    int32_t result = -1;
    uint64_t mach = 0;
    timeval time{};
    double delay = 0, dispersion = 0;
    bool more = false;
    std::string address, port;
    int32_t attempts = 0;
};

// The length must be that of the family's own structure, not of the storage, since connect and
// getnameinfo are given it as it stands.
SntpAddress loopback(uint16_t port, bool v6 = false) {
    SntpAddress a;
    if (v6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a.address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port);
        a.length = sizeof *in6;
        a.family = AF_INET6;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&a.address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port);
        a.length = sizeof *in;
        a.family = AF_INET;
    }
    return a;
}

double seconds(const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// Reads the host's clock directly, past the environment and the platform clock, so the tests have
// an independent time to compare with.
double hostNow() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return seconds(tv);
}

// Runs each test against its own loopback server, with the resolver replaced so that a host name
// leads there.
class SntpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = NtpTestServer::start();
        ASSERT_NE(server, nullptr);
        SntpEnvironment env;
        const uint16_t port = server->port();
        // Reads addresses through this on each call, so a test may change the count after SetUp.
        // The fixture must therefore outlive the query, one reason query() waits for its end.
        env.resolve = [port, this](const std::string &, const std::string &) {
            std::vector<SntpAddress> list;
            for (int i = 0; i < addresses; ++i) list.push_back(loopback(port));
            return std::optional(list);
        };
        sntp_set_environment(env);
    }
    // The environment is global to the process: left in place, its resolver would point to a
    // destroyed fixture in the next test.
    void TearDown() override { sntp_set_environment({}); }

    // What a query's callback touches: shared, so a query that outlives a
    // timed-out wait still has it.
    struct QueryState {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Answer> answers;
        bool done = false;
        bool ended = false;  // the query's task and every copy of its callback are gone
    };
    // Sets ended from its destructor. The callback holds it by shared_ptr, so that happens when
    // the last copy of the callback is destroyed, after the query's final call.
    struct EndSignal {
        explicit EndSignal(std::shared_ptr<QueryState> s) : state(std::move(s)) {}
        // A copy would signal the end when it was destroyed, while the query might still be
        // running.
        EndSignal(const EndSignal &) = delete;
        EndSignal &operator=(const EndSignal &) = delete;
        // Holds its own reference, so the mutex and the condition variable are still there when
        // the destructor uses them.
        std::shared_ptr<QueryState> state;
        ~EndSignal() {
            std::lock_guard lock(state->m);
            state->ended = true;
            state->cv.notify_all();
        }
    };

    // The answers of one query, once it has ended. A reply, even a refused
    // one, comes back at once: the long default per attempt only matters
    // when the machine is loaded.
    std::vector<Answer> query(int32_t attempts = 2, long usec = 5000000, bool stopAfterFirst = false,
                              bool servicePort = false) {
        auto state = std::make_shared<QueryState>();
        // The lambda passed here is a temporary that is gone once this statement ends, so from
        // then on the end signal hangs on the copies held by the queued task.
        sntp_query_extended("ntp.test", std::to_string(server->port()), servicePort, attempts, 0, usec,
                            [state, end = std::make_shared<EndSignal>(state), stopAfterFirst](
                                int32_t result, uint64_t mach, timeval time, double delay, double dispersion,
                                bool more, const std::string &address, const std::string &port, int32_t failed) {
                                // The callback runs on a queue worker while the test thread waits,
                                // so the answers are touched only under the lock.
                                std::lock_guard lock(state->m);
                                state->answers.push_back(
                                    {result, mach, time, delay, dispersion, more, address, port, failed});
                                // No further answer is expected after the last address or after a
                                // stop. The stop itself comes from returning false below.
                                if (!more || stopAfterFirst) state->done = true;
                                state->cv.notify_all();
                                return !stopAfterFirst;
                            });
        std::unique_lock lock(state->m);
        // A stopped query makes no further call: its answers are read after its end.
        EXPECT_TRUE(state->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state->done && state->ended; }));
        // On a time-out the test is marked failed but still gets the answers so far, possibly
        // none, so callers check the size or use at().
        return state->answers;
    }

    corvel::testing::TempRoot root;
    std::unique_ptr<NtpTestServer> server;
    // How many times the resolver lists the server.
    int addresses = 1;
};

TEST_F(SntpTest, RepliesAreUsedOrRefusedByTheirContents) {
    // A refused reply is retried, so with query()'s default of two attempts it reports 2 failures,
    // and a used one reports 0. "RATE" also sets leap 3, which pins the kiss code check before the
    // leap check; the lengths 47, 52 and 53 pin both ends of the accepted range.
    struct Case {
        const char *name;
        std::function<void(NtpReplySettings &)> change;
        int32_t result;
        int32_t attempts;  // failed attempts reported
    } cases[] = {
        {"plain", [](NtpReplySettings &) {}, kSntpSuccess, 0},
        {"leap 3", [](NtpReplySettings &s) { s.leap = 3; }, kSntpNoReply, 2},
        {"RATE", [](NtpReplySettings &s) { s.stratum = 0, s.referenceId = "RATE", s.leap = 3; }, kSntpKissRate, 2},
        {"DENY", [](NtpReplySettings &s) { s.stratum = 0, s.referenceId = "DENY"; }, kSntpKissDeny, 2},
        {"RSTR", [](NtpReplySettings &s) { s.stratum = 0, s.referenceId = "RSTR"; }, kSntpKissDeny, 2},
        {"other kiss code", [](NtpReplySettings &s) { s.stratum = 0, s.referenceId = "INIT"; }, kSntpSuccess, 0},
        {"50 bytes", [](NtpReplySettings &s) { s.length = 50; }, kSntpSuccess, 0},
        {"52 bytes", [](NtpReplySettings &s) { s.length = 52; }, kSntpSuccess, 0},
        {"53 bytes", [](NtpReplySettings &s) { s.length = 53; }, kSntpBadReply, 2},
        {"68 bytes", [](NtpReplySettings &s) { s.length = 68; }, kSntpBadReply, 2},
        {"47 bytes", [](NtpReplySettings &s) { s.length = 47; }, kSntpBadReply, 2},
        {"origin off by one", [](NtpReplySettings &s) { s.originError = 1; }, kSntpBadReply, 2},
        {"version 0", [](NtpReplySettings &s) { s.version = 0; }, kSntpNoReply, 2},
        {"version 5", [](NtpReplySettings &s) { s.version = 5; }, kSntpNoReply, 2},
        {"version 1", [](NtpReplySettings &s) { s.version = 1; }, kSntpSuccess, 0},
        {"client mode", [](NtpReplySettings &s) { s.mode = 3; }, kSntpNoReply, 2},
        {"symmetric passive", [](NtpReplySettings &s) { s.mode = 2; }, kSntpSuccess, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh settings for each case, so that one case's change does not carry over into the
        // next.
        NtpReplySettings s;
        c.change(s);
        server->setSettings(s);
        auto answers = query();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].result, c.result);
        EXPECT_EQ(answers[0].attempts, c.attempts);
        EXPECT_FALSE(answers[0].more);
        // The address text is numeric, as on_wire's caller asks getnameinfo for numbers and not
        // names.
        EXPECT_EQ(answers[0].address, "127.0.0.1");
        EXPECT_EQ(answers[0].port, std::to_string(server->port()));
    }
}

TEST_F(SntpTest, TheOffsetDelayAndDispersionOfAReply) {
    NtpReplySettings s;
    s.offset = 3.0;
    s.delay = 0.2;
    s.rootDispersion = 0.5;
    server->setSettings(s);
    // The client's time of day is the device clock: here 1000 s behind the host.
    SntpEnvironment env = sntp_environment();
    // Replaces the clock in a copy of the fixture's environment, which keeps the resolver. The
    // client then stands about 1003 s behind the server, whose own offset is 3 s ahead of the
    // host.
    env.getTimeOfDay = [](timeval *tv) {
        ::gettimeofday(tv, nullptr);
        tv->tv_sec -= 1000;
        return 0;
    };
    sntp_set_environment(env);
    // Measured on the steady clock around the whole query, which gives an upper bound for the real
    // round trip.
    const auto asked = std::chrono::steady_clock::now();
    auto answers = query();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].result, kSntpSuccess);
    // The 1000 s lag has to cancel out: the client's time plus the measured offset is the server's
    // time, host plus 3 s, whatever the client's clock said.
    EXPECT_NEAR(seconds(answers[0].time), hostNow() + 3.0, 0.5);
    // The stamps' delay plus the real round trip, which the query outlasts.
    EXPECT_GE(answers[0].delay, 0.2 - 1e-3);
    EXPECT_LE(answers[0].delay, 0.2 + took.count());
    EXPECT_NEAR(answers[0].dispersion, 0.5, 1e-4);
    const auto request = server->requests().back().bytes;
    ASSERT_EQ(request.size(), 48u);
    EXPECT_EQ(request[0], 0xE3);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ(request[2], 8);
    // The rest of the header, from the precision byte to the receive timestamp, goes out as zeros.
    for (size_t i = 3; i < 40; ++i) EXPECT_EQ(request[i], 0) << i;
    // The upper 32 bits are whole seconds since 1900, so subtracting the epoch difference gives
    // Unix seconds. The fraction is dropped, which alone can make the value almost 1 s low; hence
    // the tolerance of 2.
    const double t1 = static_cast<double>(sntp_read_timestamp(request.data() + 40) >> 32) - 2208988800.0;
    EXPECT_NEAR(t1, hostNow() - 1000, 2);

    // No dispersion: -1.
    s.rootDispersion = 0;
    server->setSettings(s);
    answers = query();
    EXPECT_EQ(answers.at(0).dispersion, -1);
}

TEST_F(SntpTest, TheTimeOfDayIsThePlatformClocks) {
    timeval ahead{};
    ::gettimeofday(&ahead, nullptr);
    ahead.tv_sec += 5000;
    // The fixture leaves getTimeOfDay unset, so the request's timestamp has to come from this
    // platform clock. Setting it 5000 s ahead tells it apart from the host's.
    ASSERT_EQ(platform::clock::setTimeOfDay(&ahead), 0);
    // The answer does not matter here; the request the server recorded is what gets examined.
    query();
    const double t1 = static_cast<double>(sntp_read_timestamp(server->requests().back().bytes.data() + 40) >> 32) -
                      2208988800.0;
    EXPECT_NEAR(t1, hostNow() + 5000, 2);
}

TEST_F(SntpTest, ASilentServerUsesEveryAttempt) {
    NtpReplySettings s;
    s.silent = true;
    server->setSettings(s);
    const auto start = std::chrono::steady_clock::now();
    // Five attempts of 40000 microseconds each, so the whole query must last at least 200 ms.
    auto answers = query(5, 40000);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, kSntpNoReply);
    EXPECT_EQ(answers[0].attempts, 5);
    // Each attempt sends a request of its own; none goes on waiting for the reply to an earlier
    // one.
    EXPECT_EQ(server->requestCount(), 5u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5 * 40));
    // No attempt allowed.
    answers = query(0);
    // on_wire returns before it opens a socket, yet the callback is still made for the address.
    EXPECT_EQ(answers.at(0).result, kSntpNoTime);
}

TEST_F(SntpTest, EachAddressIsAskedWhileTheCallbackWantsMore) {
    // Both list entries are the same server, so its request count covers both addresses.
    addresses = 2;
    auto answers = query();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].more);
    EXPECT_FALSE(answers[1].more);
    EXPECT_EQ(answers[0].result, kSntpSuccess);
    EXPECT_EQ(answers[1].result, kSntpSuccess);
    answers = query(2, 5000000, true);
    EXPECT_EQ(answers.size(), 1u);
    // Two requests from the first query and one from the second, which stopped before its second
    // address.
    EXPECT_EQ(server->requestCount(), 3u);
}

TEST_F(SntpTest, AnUnresolvedNameCallsBackOnce) {
    // A new environment and not a changed copy: only the resolver is needed, as no address is ever
    // asked.
    SntpEnvironment env;
    env.resolve = [](const std::string &, const std::string &) { return std::optional<std::vector<SntpAddress>>(); };
    sntp_set_environment(env);
    auto answers = query();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].result, kSntpResolveFailed);
    // The tick count stays 0, since no exchange took place.
    EXPECT_EQ(answers[0].mach, 0u);
    EXPECT_EQ(answers[0].address, "");
    EXPECT_EQ(answers[0].attempts, 0);
}

TEST_F(SntpTest, TheServicePortIsBoundOrReportedUnusable) {
    // A port this process holds already cannot be bound again.
    SntpEnvironment env = sntp_environment();
    // The server's own port, which is therefore taken for as long as the test runs.
    env.servicePort = server->port();
    sntp_set_environment(env);
    auto answers = query(3, 300000, false, true);
    EXPECT_EQ(answers.at(0).result, kSntpServicePortUnusable);
    // Three attempts were allowed, but an unusable port ends on_wire at once and is not counted as
    // a failed one.
    EXPECT_EQ(answers.at(0).attempts, 0);
    EXPECT_EQ(server->requestCount(), 0u);

    // A free one is the request's source port. Another process may take the
    // port between the probe and the query: then try a fresh one.
    for (int tries = 0; tries < 5; ++tries) {
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in in{};
        // The port stays 0, so bind picks a free one; getsockname then reads it back, and closing
        // the probe frees it for the query.
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
        socklen_t len = sizeof in;
        ::getsockname(probe, reinterpret_cast<sockaddr *>(&in), &len);
        ::close(probe);
        // The environment holds the port in host byte order; create_socket converts it back.
        env.servicePort = ntohs(in.sin_port);
        sntp_set_environment(env);
        answers = query(3, 5000000, false, true);
        // Only a lost port is worth another round; any other outcome leaves the loop and is judged
        // below.
        if (answers.empty() || answers[0].result != kSntpServicePortUnusable) break;
    }
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0].result, kSntpSuccess);
    EXPECT_EQ(server->requests().back().sourcePort, env.servicePort);
}

TEST_F(SntpTest, RepliesFromAnyoneButTheServerAreNotRead) {
    // The exchange is done by hand here, so the test can learn the client's port and send to it
    // from elsewhere.
    const int s = create_socket(loopback(server->port()), false);
    ASSERT_GE(s, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr *>(&local), &len), 0);
    const int forger = ::socket(AF_INET, SOCK_DGRAM, 0);
    // 0x24 and stratum 2 look like an ordinary version 4 server reply, so its header alone would
    // not give it away.
    uint8_t forged[48] = {0x24, 2};
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The send itself succeeds, because the kernel drops the datagram at the receiving end, where
    // the source is not the connected peer.
    ASSERT_EQ(::sendto(forger, forged, sizeof forged, 0, reinterpret_cast<sockaddr *>(&local), sizeof local), 48);
    uint8_t buffer[kSntpReceiveLimit];
    // recvdata makes no check of the contents, so -1 shows that nothing arrived within the 200 ms.
    EXPECT_EQ(recvdata(s, 0, 200000, buffer, sizeof buffer), -1);
    ::close(forger);
    ::close(s);
}

TEST(SntpArithmetic, AnOffsetMovesATimevalWithCarry) {
    // Covers a borrow, a carry, a result before 1970 and a carry from a single microsecond. In the
    // third case -10.5 takes the 10 s to 0 and leaves -500000 microseconds, which become second -1
    // plus 500000.
    struct Case {
        time_t sec;
        suseconds_t usec;
        double offset;
        time_t wantSec;
        suseconds_t wantUsec;
    } cases[] = {
        {10, 100000, -0.25, 9, 850000}, {10, 900000, 0.25, 11, 150000}, {10, 0, -10.5, -1, 500000},
        {10, 500000, 2.0, 12, 500000},  {0, 999999, 0.000001, 1, 0},
    };
    for (const auto &c : cases) {
        timeval tv{c.sec, c.usec};
        adjust_tv_by_offset(&tv, c.offset);
        EXPECT_EQ(tv.tv_sec, c.wantSec) << c.offset;
        EXPECT_EQ(tv.tv_usec, c.wantUsec) << c.offset;
    }
}

TEST(SntpArithmetic, ReplyChecksNeverReadBeyondTheDatagram) {
    uint8_t request[kSntpPacketSize] = {};
    timeval t{1000, 5};
    make_request(t, request);
    uint8_t reply[kSntpReceiveLimit] = {};
    // An all-zero reply has version 0, which would give -1, so -2 shows that the length was judged
    // before any byte was read.
    for (size_t n = 0; n < 48; ++n) EXPECT_EQ(check_reply(reply, n, request), -2);
}

TEST(SntpArithmetic, AReplyWithoutATransmitTimeIsNotUsed) {
    uint8_t request[kSntpPacketSize] = {};
    make_request(timeval{1000, 5}, request);
    // The two cases differ only in the transmit timestamp, so the -1 can come from nothing but the
    // check for zero. Adding 1 or 2 to a stamp moves it by units of 2^-32 s.
    struct Case {
        const char *name;
        uint64_t receive, transmit;
        ssize_t want;
    } cases[] = {
        {"both stamps", sntp_read_timestamp(request + 40) + 1, sntp_read_timestamp(request + 40) + 2, 48},
        {"no transmit time", sntp_read_timestamp(request + 40) + 1, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t reply[kSntpPacketSize] = {};
        reply[0] = 0x24;  // leap 0, version 4, server
        // A stratum other than 0 keeps the kiss code check out of play.
        reply[1] = 2;
        // The origin has to match the request, or the first case would be refused with -2.
        std::memcpy(reply + 24, request + 40, 8);
        sntp_write_timestamp(c.receive, reply + 32);
        sntp_write_timestamp(c.transmit, reply + 40);
        EXPECT_EQ(check_reply(reply, sizeof reply, request), c.want);
    }
}

}  // namespace
}  // namespace sys
