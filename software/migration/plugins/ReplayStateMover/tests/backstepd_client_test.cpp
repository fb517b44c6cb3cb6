// The roll-back daemon's command client against a scripted daemon on the
// service (replies in the order given), and the migrator against the
// simulated daemon of the platform.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <string_view>

#include "platform/backstep/backstep.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "software/migration/plugins/ReplayStateMover/backstepd_client.h"
#include "software/migration/plugins/ReplayStateMover/replay_state_mover.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;
namespace fs = std::filesystem;

// The entitlement policy is keyed by executable path, and client and server both run in this
// process, so the link gives the path to grant to.
std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

Value status(const char *s) { return Value(Value::Dictionary{{"IPCStatus", Value(s)}}); }
Value complete(Value results) {
    Value r = status("Complete");
    r.set("Results", std::move(results));
    return r;
}

// Answers every request with the scripted replies and keeps the requests.
class ScriptedDaemon {
  public:
    // The handler is attached before activate, so no request can arrive with nobody to take it. It
    // uses mutex_ and requests_, which are built before this body runs although they are declared
    // last.
    explicit ScriptedDaemon(std::vector<Value> replies) : replies_(std::move(replies)) {
        listener_ = ipc::Listener::create(software::kBackstepdServiceName,
                                          platform::dispatch::Queue::createSerial("test.backstepd"));
        peers_ = ipc::PeerSet::serve(*listener_, listener_->queue(),
                                     [this](const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
                                         {
                                             std::lock_guard lock(mutex_);
                                             requests_.push_back(m);
                                         }
                                         // The whole script goes out at once for each request, and
                                         // a second request would get it again. The request is
                                         // stored first, so a client holding a reply can count on
                                         // finding its request in requests().
                                         for (const Value &r : replies_) peer->send(r);
                                     });
        listener_->activate();
    }
    // The handler keeps a bare this, so peers and listener are ended here, before the members it
    // uses are destroyed.
    ~ScriptedDaemon() {
        peers_->end();
        listener_->cancel();
    }
    // Hands out a copy made under the lock, since the handler may append on the listener's queue
    // while the test reads.
    std::vector<Value> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    std::vector<Value> replies_;
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<ipc::PeerSet> peers_;
    mutable std::mutex mutex_;
    std::vector<Value> requests_;
};

class BackstepdClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Long enough for an answer on a loaded machine; cases that expect
        // none shorten it.
        replyTimeout(20);
        platform::log::setDebugEnabled(true);  // the client's priority-7 lines
    }
    // A failed ASSERT returns from this helper only; the test is marked failed but runs on.
    static void replyTimeout(double seconds) {
        ASSERT_TRUE(platform::prefs::setValue(software::kReplayStateMoverDomain, software::kBackstepdReplyTimeoutKey,
                                              Value(seconds)));
    }
    void TearDown() override { platform::log::setDebugEnabled(false); }
    void makeWork() { ASSERT_TRUE(platform::backstep::makeWork()); }
    corvel::testing::TempRoot root_;
    platform::log::MemorySink sink_;
};

// The context must point to an int, the caller's counter; the reply itself is ignored.
void countCallback(Value *, void *context) { ++*static_cast<int *>(context); }

// Each case scripts the replies to one command. A Callback reply runs the callback and the wait
// goes on; another status, or the timeout, ends the command.
TEST_F(BackstepdClientTest, AnswersByTheReplysStatus) {
    struct Case {
        const char *name;
        std::vector<Value> replies;
        // The command's return code, not the daemon's result: a Complete reply carrying 7 returns
        // 0 and hands the 7 out through the result pointer.
        int32_t want;
        int callbacks;
        // Null when no log line is checked. The text also decides below whether the case counts as
        // unanswered.
        const char *logged;
    } cases[] = {
        {"complete", {complete(Value(int64_t(7)))}, 0, 0, nullptr},
        {"two callbacks first", {status("Callback"), status("Callback"), complete(Value(int64_t(7)))}, 0, 2, nullptr},
        {"failed", {status("Failed")}, -2, 0, "Failed Status from Server"},
        {"error", {status("Error")}, -1, 0, "Error from server"},
        {"no status", {Value(Value::Dictionary{{"Results", Value(int64_t(1))}})}, -1, 0, "Status missing from response"},
        {"status not known", {status("Maybe")}, -1, 0, "Unrecognized return status"},
        {"no reply in time", {}, -1, 0, "Could not receive response from proxy"},
        {"callback and then nothing", {status("Callback")}, -1, 1, "Could not receive response from proxy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sink_.clear();
        // A null logged is turned into an empty string first, because a string_view can't be built
        // from a null pointer.
        const bool answered = std::string_view(c.logged ? c.logged : "") != "Could not receive response from proxy";
        // Unanswered: long enough for a first reply to come, and with none
        // to come at all, any wait ends alike.
        replyTimeout(answered ? 20 : c.replies.empty() ? 0.05 : 0.3);
        // Lives for one round only, so the service name is given up before the next case claims
        // it.
        ScriptedDaemon daemon(c.replies);
        int calls = 0;
        Value result;
        EXPECT_EQ(software::perform_command("MigrateAB", &result, countCallback, &calls), c.want);
        EXPECT_EQ(calls, c.callbacks);
        if (c.want == 0) {
            EXPECT_EQ(result, Value(int64_t(7)));
        }
        if (c.logged) {
            EXPECT_TRUE(sink_.contains(c.logged));
        }
        // A client that gave up soon may have gone before the daemon read its request.
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return !daemon.requests().empty(); }));
        // One request even after a timeout: the client doesn't send again. The assertion also
        // guards the index in the next line.
        ASSERT_EQ(daemon.requests().size(), 1u);
        EXPECT_EQ(daemon.requests()[0].get("Command")->stringValue(), "MigrateAB");
    }
}

// 1e12 seconds is 1e21 nanoseconds, beyond the 9.2e18 or so that a signed 64-bit count holds, so a
// plain conversion would overflow. Such a timeout has to act as a very long wait, not as one
// already over.
TEST_F(BackstepdClientTest, AReplyTimeoutOfAgesStillWaitsForTheReply) {
    for (double seconds : {1e300, 1e12, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(seconds);
        replyTimeout(seconds);
        ScriptedDaemon daemon({status("Callback"), complete(Value(int64_t(7)))});
        int calls = 0;
        Value result;
        EXPECT_EQ(software::perform_command("MigrateAB", &result, countCallback, &calls), 0);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(result, Value(int64_t(7)));
    }
}

TEST_F(BackstepdClientTest, MigrateReturnsTheDaemonsNumberAndSendsNothingWithoutWork) {
    {
        // The inner scope ends this daemon before the next one takes the same service name.
        ScriptedDaemon daemon({status("Callback"), status("Callback"), complete(Value(int64_t(5)))});
        // The daemon is up and would answer 5, so 0 with no request shows that the work file is
        // looked for before anything is sent.
        EXPECT_EQ(software::backstepdMigrateFS(), 0);
        EXPECT_TRUE(daemon.requests().empty());
        EXPECT_TRUE(sink_.contains("Backstepd not running as workfile does not exist, exiting"));
        makeWork();
        EXPECT_EQ(software::backstepdMigrateFS(), 5);
        EXPECT_EQ(daemon.requests().size(), 1u);
        EXPECT_TRUE(sink_.contains("Ending ReplayStateMover:5"));
    }
    // The migrator only logs what the daemon answered.
    ScriptedDaemon failing({status("Failed")});
    // Relies on the work file made above still being there; without it nothing would be sent and
    // the request count below would be 0.
    EXPECT_TRUE(software::ReplayStateMover().performMigration());
    EXPECT_TRUE(sink_.contains("ENDING backstepd Migration"));
    EXPECT_EQ(failing.requests().size(), 1u);
}

TEST_F(BackstepdClientTest, SetStatusKeepsTheBitsAndGetStatusHandsOverData) {
    {
        ScriptedDaemon daemon({complete(Value(int64_t(3)))});
        EXPECT_EQ(software::backstepdSetStatus(0x8000000000000001ull), 3);
        const auto requests = daemon.requests();
        ASSERT_EQ(requests.size(), 1u);
        const Value *sent = requests[0].get("UINT64Value");
        ASSERT_TRUE(sent && sent->isInt());
        // The value travels as a signed integer, here -9223372036854775807, and the cast back
        // restores the same 64 bits. A trip through a double would lose the lowest one.
        EXPECT_EQ(static_cast<uint64_t>(sent->intValue()), 0x8000000000000001ull);
    }

    // GetStatus: data handed over, no result -2, another type leaves the pair.
    struct Case {
        std::vector<Value> replies;
        int32_t want;
        bool handedOver;
    } cases[] = {
        {{complete(Value(Value::Bytes{1, 2}))}, 0, true},
        {{status("Complete")}, -2, false},
        {{complete(Value("text"))}, 0, false},
        {{status("PermFail")}, -3, false},
    };
    for (const Case &c : cases) {
        ScriptedDaemon d(c.replies);
        software::RDStatusPair pair;
        // A nonzero start value shows whether the pair was touched: handing data over sets status
        // to 0, while the other cases must leave the 9.
        pair.status = 9;
        EXPECT_EQ(software::backstepdGetStatus(&pair), c.want);
        EXPECT_EQ(pair.data.has_value(), c.handedOver);
        EXPECT_EQ(pair.status, c.handedOver ? 0 : 9);
    }
}

TEST_F(BackstepdClientTest, ArgumentsEndAtAMissingKeyAndSkipMissingValues) {
    ScriptedDaemon daemon({status("Complete")});
    const Value one(int64_t(1)), two(int64_t(2));
    // With no result pointer, a Complete reply lacking Results still returns 0. The null value is
    // passed over, but the null key ends the list, so b is never sent.
    EXPECT_EQ(software::perform_command(nullptr, nullptr, nullptr, nullptr,
                                        {{"a", &one}, {"skipped", nullptr}, {nullptr, nullptr}, {"b", &two}}),
              0);
    const auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Value &r = requests[0];
    // The empty Value stands in for a missing key, so the comparison fails instead of following a
    // null pointer.
    EXPECT_EQ(r.get("a") ? *r.get("a") : Value(), one);
    EXPECT_FALSE(r.get("Command"));
    EXPECT_FALSE(r.get("skipped"));
    EXPECT_FALSE(r.get("b"));
}

TEST_F(BackstepdClientTest, TheSimulatedDaemonRefusesAPeerWithoutTheEntitlement) {
    for (bool entitled : {false, true}) {
        SCOPED_TRACE(entitled);
        Value::Dictionary grants;
        if (entitled) grants[platform::backstep::kClientEntitlement] = Value(true);
        // Written anew in each round, before the request that is judged by it; the first round
        // grants this program nothing.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), grants}}));
        auto server = platform::backstep::Server::createWithListener(ipc::Listener::create(
            platform::backstep::kServiceName, platform::dispatch::Queue::createSerial("test.backstep")));
        ASSERT_TRUE(server);
        makeWork();
        // Without this the refusal logged in the first round would still be found in the entitled
        // one.
        sink_.clear();
        EXPECT_EQ(software::backstepdMigrateFS(), entitled ? 0 : -3);
        EXPECT_EQ(sink_.contains("Entitlement check failed in backstepd for  program(" +
                                 std::to_string(::getpid()) + "): " + fs::path(selfPath()).filename().string()),
                  !entitled);
        // A refused request leaves the work file in place, while a migration that is let through
        // removes it.
        EXPECT_EQ(fs::exists(root_.resolve(software::kBackstepdWorkFile)), !entitled);
        server->cancel();
    }
}

TEST(BackstepdClientExports, ConstantsAndHelpers) {
    EXPECT_STREQ(software::RDErrorDomain, "RDErrorDomain");
    EXPECT_EQ(software::isMigratorRun, 0);
    EXPECT_EQ(software::migrationSemaphore, 0);
    const Value d(Value::Dictionary{{"n", Value(uint64_t(0x1'0000'0005))}, {"d", Value(Value::Bytes{1})}, {"s", Value("x")}});
    // 0x100000005 doesn't fit in 32 bits, and only its low half, 5, comes back.
    EXPECT_EQ(software::_getInt(d, "n"), 5);
    // A wrong type and a missing key both give -1, so a caller can't tell them from a stored -1.
    EXPECT_EQ(software::_getInt(d, "s"), -1);
    EXPECT_EQ(software::_getInt(d, "missing"), -1);
    EXPECT_TRUE(software::_getData(d, "d"));
    EXPECT_FALSE(software::_getData(d, "s"));
    EXPECT_TRUE(software::create_dict().isDictionary());
}

}  // namespace
