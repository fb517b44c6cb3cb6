// The user-switch coordinator with stakeholder processes: who is asked, who
// holds a switch back and for how long (the time-outs on the test clock),
// busy answers during a switch, records only ever the caller's own, and the
// bubble daemon's calls.

#include "system/keybag/daemon/user_switch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/tests/keybag_services.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_sessions.h"
#include "tests/support/test_support.h"

namespace {

using namespace sys;
using platform::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One scripted stakeholder process.
class Stakeholder {
  public:
    Stakeholder(const corvel::testing::TempRoot &root, const std::string &name, const std::string &program = RD_STAKEHOLDER_PATH,
                std::map<std::string, std::string> env = {})
        : commands_(root.path() + "/" + name + ".commands"), events_(root.path() + "/" + name + ".events") {
        std::ofstream(commands_).flush();
        std::ofstream(events_).flush();
        process_ = corvel::testing::ChildProcess::start(program, {commands_, events_}, env);
    }
    ~Stakeholder() { send("quit"); }
    void send(const std::string &command) { std::ofstream(commands_, std::ios::app) << command << "\n"; }
    bool saw(const std::string &line, std::chrono::milliseconds timeout = 20s) {
        return corvel::testing::waitUntil([&] { return has(line); }, timeout);
    }
    bool has(const std::string &line) const {
        std::ifstream in(events_);
        for (std::string l; std::getline(in, l);)
            if (l == line) return true;
        return false;
    }
    pid_t pid() const { return process_.pid(); }
    void kill() { process_.signal(SIGKILL); }

  private:
    std::string commands_, events_;
    corvel::testing::ChildProcess process_;
};

class UserSwitchTest : public sys::testing::KeybagServicesTest {
  protected:
    void SetUp() override {
        KeybagServicesTest::SetUp();
        Value::Dictionary entitled = sys::testing::protclassdEntitlements();
        const Value::Dictionary stakeholder{{kRDSwitchEntitlement, Value(true)},
                                            {kRDLoginWindowEntitlement, Value(true)},
                                            {kRDBubblePopEntitlement, Value(true)},
                                            {kRDSyncEntitlement, Value(true)}};
        bubbled_ = root_.path() + "/rd_bubbled";
        fs::copy_file(RD_STAKEHOLDER_PATH, bubbled_);
        fs::permissions(bubbled_, fs::perms::owner_all);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{sys::testing::selfExecutable(), entitled},
                    {RD_STAKEHOLDER_PATH, stakeholder},
                    {bubbled_, Value::Dictionary{{kRDBubbledEntitlement, Value(true)}}}}));
        onQueue([this] {
            resetUserSessionTable();
            resetUserDirectory();
            userSessionHooks() = {};
            server_->reset();
            server_->switchNow = [this](const UserSession &s, const platform::Bytes *data) {
                std::lock_guard lock(mutex_);
                switched_.push_back(s ? UserSessionInt(*s, kMKBUserSessionIDKey) : -1);
                if (data) switchData_ = *data;
                return switchResult_;
            };
            for (int64_t uid : {502, 503}) {
                auto s = std::make_shared<Value>(Value::Dictionary{{kMKBUserSessionIDKey, Value(uid)},
                                                                  {kMKBUserSessionShortNameKey, Value("euser" + std::to_string(uid - 501))},
                                                                  {kMKBUserSessionForegroundKey, Value(uid == 502)}});
                addUserSessionToTable(s, 0);
            }
        });
        ASSERT_TRUE(RDNBXListener::sharedListener()->startListening());
    }
    void TearDown() override {
        RDNBXListener::sharedListener()->stopListening();
        onQueue([this] {
            server_->reset();
            userSessionHooks() = {};
            resetUserSessionTable();
            resetUserDirectory();
        });
        KeybagServicesTest::TearDown();
    }
    void onQueue(const std::function<void()> &work) { KBQueues::shared().userManager->sync(work); }
    size_t records() {
        size_t n = 0;
        onQueue([&] { n = server_->pidsToClients.size(); });
        return n;
    }
    int state() {
        int s = 0;
        onQueue([&] { s = server_->switchState; });
        return s;
    }
    std::vector<int32_t> switched() {
        std::lock_guard lock(mutex_);
        return switched_;
    }
    void switchTo(int32_t uid) {
        onQueue([&] { server_->switchToUser(findUsersessionByUID(uid)); });
    }
    // Every earlier coordinator step has run.
    void drain() { onQueue([] {}); }

    std::shared_ptr<RDServer> server_ = RDServer::sharedServer();
    std::string bubbled_;
    std::mutex mutex_;
    std::vector<int32_t> switched_;
    platform::Bytes switchData_;
    int switchResult_ = 1;
};

TEST_F(UserSwitchTest, WithNobodyConnectedTheSwitchHappensAtOnceWithItsData) {
    onQueue([] { findUsersessionByUID(503)->set(kUserSwitchTaskOpaqueDataKey, Value(platform::Bytes{7, 7})); });
    switchTo(503);
    EXPECT_EQ(switched(), (std::vector<int32_t>{503}));
    EXPECT_EQ(switchData_, (platform::Bytes{7, 7}));
    EXPECT_EQ(state(), 2);
    onQueue([] { EXPECT_FALSE(findUsersessionByUID(503)->get(kUserSwitchTaskOpaqueDataKey)); });
}

TEST_F(UserSwitchTest, ConnectedButUnregisteredProcessesAreNotAskedAndTheSwitchWaitsForTheTimeOut) {
    Stakeholder idle(root_, "idle");
    ASSERT_TRUE(idle.saw("connected"));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return records() == 1; }));
    auto clock = platform::dispatch::TestClock::install();
    switchTo(503);
    EXPECT_TRUE(switched().empty());
    clock->advance(359s);
    drain();
    EXPECT_TRUE(switched().empty());
    EXPECT_EQ(state(), 1);
    clock->advance(1s);
    drain();
    EXPECT_EQ(switched(), (std::vector<int32_t>{503}));
    EXPECT_FALSE(idle.has("will 503"));
}

TEST_F(UserSwitchTest, ABlockingTaskHoldsTheSwitchUntilItIsRemovedAndEverythingElseIsBusyMeanwhile) {
    Stakeholder holder(root_, "holder"), other(root_, "other");
    ASSERT_TRUE(holder.saw("connected") && other.saw("connected"));
    holder.send("register");
    ASSERT_TRUE(holder.saw("reply register 0"));
    holder.send("add T1");
    ASSERT_TRUE(holder.saw("reply add 0"));
    holder.send("fetch");
    ASSERT_TRUE(holder.saw("fetched 1"));

    switchTo(503);
    ASSERT_TRUE(holder.saw("will 503"));
    drain();
    drain();
    EXPECT_TRUE(switched().empty());
    EXPECT_EQ(state(), 1);

    // During the switch: a second request and any registration are busy.
    other.send("register");
    other.send("switch 503");
    EXPECT_TRUE(other.saw("reply register 16"));
    EXPECT_TRUE(other.saw("reply switch 16"));
    EXPECT_TRUE(switched().empty());

    holder.send("remove NOSUCH");
    ASSERT_TRUE(holder.saw("reply remove 0"));
    EXPECT_TRUE(switched().empty());
    holder.send("remove T1");
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return !switched().empty(); }));
    EXPECT_EQ(switched(), (std::vector<int32_t>{503}));
}

TEST_F(UserSwitchTest, AStakeholderThatNeverAnswersOrDiesHoldsTheSwitchOnlySoLong) {
    Stakeholder silent(root_, "silent");
    silent.send("hold-will");
    silent.send("register");
    ASSERT_TRUE(silent.saw("reply register 0"));
    auto clock = platform::dispatch::TestClock::install();
    switchTo(503);
    ASSERT_TRUE(silent.saw("will 503"));
    drain();
    EXPECT_TRUE(switched().empty());
    // Its process ends: the record goes and nothing holds the switch.
    silent.kill();
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return !switched().empty(); }));
    EXPECT_EQ(switched(), (std::vector<int32_t>{503}));
}

TEST_F(UserSwitchTest, TheCriticalStakeholderHasTheLastWordButNotForever) {
    Stakeholder critical(root_, "critical");
    critical.send("critical");
    ASSERT_TRUE(critical.saw("reply critical 0"));
    critical.send("hold-ready");
    Stakeholder watcher(root_, "watcher");
    watcher.send("register");
    ASSERT_TRUE(watcher.saw("reply register 0"));
    watcher.send("add T2");
    ASSERT_TRUE(critical.saw("updated"));

    auto clock = platform::dispatch::TestClock::install();
    switchTo(503);
    ASSERT_TRUE(critical.saw("will 503") && watcher.saw("will 503"));
    watcher.send("remove T2");
    ASSERT_TRUE(critical.saw("ready 503"));
    drain();
    EXPECT_TRUE(switched().empty());
    EXPECT_EQ(state(), 2);
    // It never answers: the time-out switches all the same, once.
    clock->advance(360s);
    drain();
    EXPECT_EQ(switched(), (std::vector<int32_t>{503}));
    critical.send("release");
    drain();
    clock->advance(400s);
    drain();
    EXPECT_EQ(switched(), (std::vector<int32_t>{503}));
}

TEST_F(UserSwitchTest, AnAnsweredReadyCallSwitchesAndAFailedSaveReturnsTheCoordinatorToIdle) {
    Stakeholder critical(root_, "critical");
    critical.send("critical");
    ASSERT_TRUE(critical.saw("reply critical 0"));
    switchResult_ = 0;
    switchTo(503);
    ASSERT_TRUE(critical.saw("ready 503"));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return !switched().empty(); }));
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return state() == 0; }));
    // Idle again: registrations are heard.
    Stakeholder later(root_, "later");
    later.send("register");
    EXPECT_TRUE(later.saw("reply register 0"));
}

TEST_F(UserSwitchTest, OnlyTheCallersOwnRecordIsTouched) {
    Stakeholder a(root_, "a"), b(root_, "b");
    ASSERT_TRUE(a.saw("connected") && b.saw("connected"));
    a.send("register-pid " + std::to_string(b.pid()));
    EXPECT_TRUE(a.saw("reply register-pid 1"));
    onQueue([&] {
        auto rb = server_->_clientForPID(b.pid());
        ASSERT_TRUE(rb);
        EXPECT_FALSE(rb->stakeholderIsRegistered);
    });
    a.send("quota");
    EXPECT_TRUE(a.saw("reply quota 45"));
}

TEST_F(UserSwitchTest, SwitchingToTheForegroundUserIsNoErrorAndChangesNothing) {
    Stakeholder a(root_, "a");
    a.send("switch 502");
    EXPECT_TRUE(a.saw("reply switch 0"));
    a.send("login");
    EXPECT_TRUE(a.saw("reply login 0"));
    drain();
    EXPECT_EQ(state(), 0);
    EXPECT_TRUE(switched().empty());
    // Another user: the switch data travels with the session.
    a.send("register");
    ASSERT_TRUE(a.saw("reply register 0"));
    a.send("switch 503");
    EXPECT_TRUE(a.saw("reply switch 0"));
    EXPECT_TRUE(a.saw("will 503"));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return !switched().empty(); }));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(switchData_, (platform::Bytes{1, 2, 3}));
}

TEST_F(UserSwitchTest, TheBubbleDaemonStopsABubbleAndStatusOneQueuesTheUserAgain) {
    Stakeholder popper(root_, "popper");
    popper.send("bubblepop");
    ASSERT_TRUE(popper.saw("reply bubblepop 0"));
    EXPECT_TRUE(popper.saw("popped"));
    Stakeholder bubbled(root_, "bubbled", bubbled_, {{"RD_STAKEHOLDER_BUBBLE", "1"}});
    int stopped = 0;
    onQueue([&] { userSessionHooks().unloadSyncDomain = [&](int32_t) { ++stopped; }; });
    bubbled.send("stop-bubble 503 1");
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        bool in = false;
        onQueue([&] { in = gUserSessionTable.syncBubbles == std::vector<int32_t>{503}; });
        return in;
    }));
    bubbled.send("stop-bubble 503 0");
    bubbled.send("stop-bubble 503 1");
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        int n = 0;
        onQueue([&] { n = stopped; });
        return n == 3;
    }));
    onQueue([&] { EXPECT_EQ(gUserSessionTable.syncBubbles, (std::vector<int32_t>{503})); });
}

TEST_F(UserSwitchTest, ASyncStakeholdersServiceJoinsTheForegroundSessionAndLeavesWithIt) {
    Stakeholder sync(root_, "sync");
    sync.send("sync com.example.sync");
    ASSERT_TRUE(sync.saw("reply sync 0"));
    onQueue([] {
        UserSession fore = findUsersessionByUID(502);
        const Value *services = fore->get(kUserSessionSyncMachServicesKey);
        ASSERT_TRUE(services && services->isArray());
        EXPECT_EQ(services->asArray()->size(), 1u);
        EXPECT_TRUE(UserSessionBool(*fore, kMKBUserSessionDirtyKey));
    });
    sync.send("unregister");
    ASSERT_TRUE(sync.saw("reply unregister 0"));
    onQueue([] {
        UserSession fore = findUsersessionByUID(502);
        EXPECT_FALSE(fore->get(kUserSessionSyncMachServicesKey));
        EXPECT_FALSE(UserSessionBool(*fore, kMKBUserSessionDirtyKey));
    });
}

}  // namespace
