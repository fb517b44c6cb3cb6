// The helpers' server module: the connect routine's answers, sessions of
// their own per client, client death, keep-alive tokens, the idle exit and
// the console writer.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/mig/bootstrap.h"
#include "platform/prefs/prefs.h"
#include "platform/telephony/helper_client.h"
#include "telephony/cellhelpers/entitlement_cache.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

using namespace telephony;
namespace mig = platform::mig;
using namespace std::chrono_literals;
using corvel::testing::TempRoot;

constexpr const char *kService = "com.ovrin.telvane.test-helper";

// A session table of one routine: 900 answers its argument doubled.
mig::Subsystem doublingTable() {
    mig::Subsystem s;
    s.start = 900;
    s.routines.push_back([](const mig::Message &request) {
        if (request.isComplex() || request.size() != 36) return mig::makeErrorReply(request, mig::kMigBadArguments);
        mig::Message reply = mig::makeReply(request, 40, mig::kKernSuccess);
        reply.setU32(36, request.u32(32) * 2);
        return reply;
    });
    return s;
}

std::shared_ptr<mig::SendRight> deathPort(platform::FileDescriptor *ours) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    ours->reset(sv[0]);
    return mig::SendRight::adopt(platform::FileDescriptor(sv[1]));
}

class HelperServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EntitlementCacheResetForTesting();
        EntitlementCacheSetQueryForTesting([this](const AuditToken &, std::string_view name) {
            return platform::Value(entitled_.load() && name == kCellHelperEntitlement);
        });
    }
    void TearDown() override {
        EntitlementCacheSetQueryForTesting(nullptr);
        EntitlementCacheResetForTesting();
    }
    // A connect request as the receiving side sees it.
    mig::Message received(mig::Message m, const AuditToken &token) {
        EXPECT_TRUE(mig::normalizeReceived(m, 0x4242));
        m.trailer = mig::makeAuditTrailer(token);
        return m;
    }
    TempRoot root_;
    std::atomic<bool> entitled_{true};
};

TEST_F(HelperServerTest, ConnectAnswersMigCodesBeforeTheEntitlement) {
    platform::FileDescriptor ours;
    auto port = deathPort(&ours);
    const AuditToken self = *AuditToken::ofProcess(::getpid());
    auto connect = [&] { return platform::telephony::makeHelperConnectRequest(port); };

    struct Case {
        const char *what;
        std::function<mig::Message()> make;
        bool badTrailer;
        bool entitled;
        KernReturn expected;
    } cases[] = {
        {"not complex", [&] { mig::Message m = connect(); m.setU32(0, m.bits() & ~mig::kMsghBitsComplex); return m; }, false, true, mig::kMigBadArguments},
        {"44 bytes", [&] { mig::Message m = connect(); m.bytes.resize(44); return m; }, false, true, mig::kMigBadArguments},
        {"two descriptors", [&] { mig::Message m = connect(); m.setU32(24, 2); return m; }, false, true, mig::kMigBadArguments},
        {"memory, not a port", [&] { mig::Message m = connect(); m.setU8(39, mig::kMsgOOLDescriptor); m.ports.clear(); return m; }, false, true, mig::kMigTypeError},
        {"no right travelled", [&] { mig::Message m = connect(); m.ports.clear(); return m; }, false, true, mig::kMigTypeError},
        {"send-once right", [&] { mig::Message m = connect(); m.setU8(38, mig::kMsgTypeMakeSendOnce); return m; }, false, true, mig::kMigTypeError},
        {"trailer of another format", [&] { return connect(); }, true, true, mig::kMigTrailerError},
        {"not entitled", [&] { return connect(); }, false, false, mig::kKernNotEntitled},
    };
    for (const Case &c : cases) {
        entitled_ = c.entitled;
        mig::Message request = received(c.make(), self);
        if (c.badTrailer) request.trailer[0] = 3;
        mig::Message reply = CellHelperConnect(request);
        EXPECT_FALSE(reply.isComplex()) << c.what;
        EXPECT_EQ(mig::replyCode(reply, kCellHelperConnectRoutine), c.expected) << c.what;
    }
}

// The server on this (main) thread, on the test clock; clients on another.
class RunningServerTest : public HelperServerTest {
  protected:
    void SetUp() override {
        HelperServerTest::SetUp();
        clock_ = platform::dispatch::TestClock::install();
        server_ = CellHelperServerCreate(kService, doublingTable());
        ASSERT_TRUE(server_);
    }
    void TearDown() override {
        if (server_) CellHelperServerDestroy(server_);
        clock_.reset();
        HelperServerTest::TearDown();
    }
    // Runs the server until it stops; the client runs meanwhile. The
    // seconds of test time that passed.
    double runWith(const std::function<void()> &client) {
        const auto start = platform::dispatch::monotonicNow();
        std::thread t(client);
        CellHelperServerRun(server_);
        t.join();
        return std::chrono::duration<double>(platform::dispatch::monotonicNow() - start).count();
    }
    static std::optional<uint32_t> doubled(platform::telephony::HelperSession &s, uint32_t v) {
        mig::Message m = mig::makeRequest(900, 36);
        m.setU32(32, v);
        auto reply = s.call(m);
        if (!reply || mig::replyCode(*reply, 900) != 0) return std::nullopt;
        return reply->u32(36);
    }
    std::unique_ptr<platform::dispatch::TestClock> clock_;
    CellHelperServer *server_ = nullptr;
};

TEST_F(RunningServerTest, EachClientGetsASessionOfItsOwnAndTheLastOneGoingEndsTheServer) {
    std::atomic<bool> checked{false};
    double elapsed = runWith([&] {
        KernReturn code = -1;
        auto first = platform::telephony::HelperSession::connect(kService, &code);
        ASSERT_TRUE(first) << code;
        auto second = platform::telephony::HelperSession::connect(kService, &code);
        ASSERT_TRUE(second) << code;
        EXPECT_NE(first->sessionPort()->name(), second->sessionPort()->name());
        EXPECT_EQ(doubled(*first, 21), 42u);
        EXPECT_EQ(doubled(*second, 5), 10u);
        EXPECT_EQ(CellHelperServerCopyState(server_).sessions, 2u);

        // A session request of the wrong size is refused, not run.
        auto wrong = first->call(mig::makeRequest(900, 40));
        ASSERT_TRUE(wrong);
        EXPECT_EQ(mig::replyCode(*wrong, 900), mig::kMigBadArguments);
        // Unentitled (and not granted before): 35, and nothing changes.
        entitled_ = false;
        EntitlementCacheResetForTesting();
        EXPECT_FALSE(platform::telephony::HelperSession::connect(kService, &code));
        EXPECT_EQ(code, mig::kKernNotEntitled);
        EXPECT_EQ(CellHelperServerCopyState(server_).sessions, 2u);

        // The first client dies: only its session goes.
        auto firstSession = first->sessionPort();
        first.reset();
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return CellHelperServerCopyState(server_).sessions == 1; }));
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return firstSession->isDead(); }));
        EXPECT_EQ(doubled(*second, 4), 8u);
        EXPECT_FALSE(CellHelperServerCopyState(server_).idleTimerPending);
        checked = true;
        // The last: the server exits 10 seconds later.
    });
    EXPECT_TRUE(checked);
    EXPECT_GE(elapsed, 10.0);
    EXPECT_LT(elapsed, 11.0);
    EXPECT_TRUE(CellHelperServerCopyState(server_).stopping);
    EXPECT_EQ(CellHelperServerCopyState(server_).sessions, 0u);
}

TEST_F(RunningServerTest, TheIdleExitTakesItsPeriodFromTheDomainsSetting) {
    constexpr const char *kDomain = "com.ovrin.telvane.test-helper";
    struct Case {
        const char *what;
        platform::Value setting;
        double seconds;
    };
    const Case cases[] = {
        {"whole seconds", platform::Value(3), 3},   {"a fraction", platform::Value(0.5), 0.5},
        {"zero", platform::Value(0), 10},           {"negative", platform::Value(-2), 10},
        {"not a number", platform::Value("3"), 10}, {"over an hour", platform::Value(7200), 10},
        {"unset", platform::Value(), 10},
    };
    CellHelperServerSetSettingsDomain(server_, kDomain);
    for (const Case &c : cases) {
        ASSERT_TRUE(platform::prefs::setValue(kDomain, kCellHelperIdleSecondsKey, c.setting)) << c.what;
        const double elapsed = runWith([&] { EXPECT_TRUE(platform::telephony::HelperSession::connect(kService)); });
        EXPECT_GE(elapsed, c.seconds) << c.what;
        EXPECT_LT(elapsed, c.seconds + 1) << c.what;
        CellHelperServerDestroy(server_);
        server_ = CellHelperServerCreate(kService, doublingTable());
        ASSERT_TRUE(server_) << c.what;
        CellHelperServerSetSettingsDomain(server_, kDomain);
    }
}

TEST_F(RunningServerTest, ABusyProcessStaysAndIsAskedAgainEveryTenSeconds) {
    std::atomic<int> asked{0};
    CellHelperServerSetBusyCheck(server_, [&] { return ++asked < 3; });
    double elapsed = runWith([&] {
        auto session = platform::telephony::HelperSession::connect(kService);
        ASSERT_TRUE(session);
    });
    EXPECT_EQ(asked.load(), 3);
    EXPECT_GE(elapsed, 30.0);
    EXPECT_LT(elapsed, 31.0);
}

TEST_F(RunningServerTest, AClientDeadBeforeTheAnswerGetsFiveAndLeavesNoSession) {
    runWith([&] {
        platform::FileDescriptor ours;
        auto port = deathPort(&ours);
        ours.reset();  // dead before it is sent
        auto service = mig::ServiceRight::lookUp(kService);
        auto reply = service->call(platform::telephony::makeHelperConnectRequest(port), 5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(mig::replyCode(*reply, kCellHelperConnectRoutine), mig::kKernFailure);
        EXPECT_EQ(CellHelperServerCopyState(server_).sessions, 0u);
        // Nothing else would end the server.
        auto session = platform::telephony::HelperSession::connect(kService);
        ASSERT_TRUE(session);
    });
    EXPECT_EQ(CellHelperServerCopyState(server_).clients, 0u);
}

TEST_F(HelperServerTest, KeepAliveTokensAreTheLowestClearBitsAndOnlySingleBitsAreReleased) {
    CellHelperServer *server = CellHelperServerCreate(kService, doublingTable());
    ASSERT_TRUE(server);
    uint32_t tokens[32];
    for (uint32_t i = 0; i < 32; ++i) {
        tokens[i] = CellHelperServerAcquireKeepAlive(server);
        EXPECT_EQ(tokens[i], 1u << i);
    }
    EXPECT_EQ(CellHelperServerAcquireKeepAlive(server), 0u);
    EXPECT_FALSE(CellHelperServerReleaseKeepAlive(server, 0));
    EXPECT_FALSE(CellHelperServerReleaseKeepAlive(server, 0x3));
    EXPECT_EQ(CellHelperServerCopyState(server).keepAliveMask, 0xffffffffu);
    EXPECT_TRUE(CellHelperServerReleaseKeepAlive(server, tokens[5]));
    EXPECT_EQ(CellHelperServerAcquireKeepAlive(server), tokens[5]);
    for (uint32_t t : tokens) EXPECT_TRUE(CellHelperServerReleaseKeepAlive(server, t));
    // The last token gone with no client: the idle exit is pending.
    EXPECT_TRUE(CellHelperServerCopyState(server).idleTimerPending);
    EXPECT_NE(CellHelperServerAcquireKeepAlive(server), 0u);
    EXPECT_FALSE(CellHelperServerCopyState(server).idleTimerPending);
    CellHelperServerDestroy(server);
}

TEST_F(HelperServerTest, ConsoleWritesAppendAndAnUnopenableConsoleAnswersFive) {
    CellHelperServer *server = CellHelperServerCreate(kService, doublingTable());
    ASSERT_TRUE(server);
    const std::string dev = root_.resolve("/dev");
    // /dev is a file: the console cannot be opened.
    std::filesystem::remove_all(dev);
    ASSERT_TRUE(platform::paths::writeFileWhole(dev, "not a folder"));
    size_t written = 99;
    EXPECT_EQ(CellHelperServerWriteConsole(server, "x", 1, &written), mig::kKernFailure);
    EXPECT_EQ(written, 0u);
    std::filesystem::remove(dev);
    std::filesystem::create_directories(dev);
    EXPECT_EQ(CellHelperServerWriteConsole(server, "first ", 6, &written), mig::kKernSuccess);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(CellHelperServerWriteConsole(server, "", 0, &written), mig::kKernSuccess);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(CellHelperServerWriteConsole(server, "second", 6, &written), mig::kKernSuccess);
    EXPECT_EQ(corvel::testing::readFile(root_.resolve(kConsolePath)), "first second");
    CellHelperServerDestroy(server);
}

}  // namespace
