// globalnoticed started by the launcher at its first client; this process
// and peer processes are its clients through the platform's distributed
// centre, as every program is.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/distributed.h"
#include "platform/notify/registrar.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using platform::Value;
namespace notify = platform::notify;
namespace fs = std::filesystem;

// What one observer has heard, in order.
struct Heard {
    // Observers add on the dispatch queue while the test thread polls, so both sides take this
    // lock.
    std::mutex mutex;
    std::vector<std::string> events;  // "<name> <i>"
    void add(const notify::Notification &n) {
        // A post with i = 3 is kept as "e2e.hold 3", one without the key as "e2e.hold -", and one
        // whose value is no integer as -1.
        const Value *i = n.userInfo.get("i");
        std::lock_guard lock(mutex);
        events.push_back(n.name + " " + (i ? std::to_string(i->asInt().value_or(-1)) : std::string("-")));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    bool has(const std::string &event) {
        // The lock is taken inside snapshot and released before the search. Holding it here as
        // well would deadlock, since std::mutex is not recursive.
        auto all = snapshot();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
};

// The launcher runs the notification daemon and the relay from installed launch descriptions,
// while this process observes through its own distributed centre and lets short-lived peer
// processes do most of the posting. What the observers hear goes through one serial queue into a
// Heard, which the tests poll. The launcher's output file is a source of evidence too: the relay's
// pid and its dump are read from it.
class GlobalNoticedE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both descriptions have to be in the root before the launcher starts.
        for (const char *program : {"corvel-notifyd", "globalnoticed"})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, program, std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist",
                std::string(CORVEL_BIN_DIR) + "/" + program));
        launcherOutput_ = root_.path() + "/launcher.out";
        launcher_ = ChildProcess::startWithOutputIn(launcherOutput_, LAUNCHD_PATH, {}, {{"CORVEL_LOG_DEBUG", "1"}});
        // Nothing may post before the launcher holds the relay's socket: a
        // client would start a relay of its own.
        for (const char *service : {"com.ovrin.corvel-notifyd", notify::kDistributedNotificationServiceName})
            ASSERT_TRUE(corvel::testing::waitUntil(
                [&] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service)); }, 20s))
                << service;
        // A serial queue keeps the order of delivery, which the comparisons of whole event lists
        // depend on.
        queue_ = platform::dispatch::Queue::createSerial("globalnoticed.e2e");
    }
    void TearDown() override {
        // The default centre is shared by the whole process, so observers or a suspension left
        // behind would carry over into the next test.
        for (auto token : tokens_) notify::DistributedCenter::defaultCenter().removeObserver(token);
        notify::DistributedCenter::setSuspended(false);
        queue_->sync([] {});
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
    }
    void observe(const std::string &name, notify::SuspensionBehavior behavior, Heard &heard) {
        auto token = notify::DistributedCenter::defaultCenter().addObserverMatching(
            name, std::nullopt, behavior, queue_,
            [&heard](const notify::Notification &n, const std::optional<std::string> &) { heard.add(n); });
        // Token 0 means the registration failed; other tokens are kept for removal in TearDown.
        ASSERT_NE(token, 0u);
        tokens_.push_back(token);
    }
    static int peer(const std::vector<std::string> &args) {
        ChildProcess p = ChildProcess::start(PEER_PATH, args);
        // A peer that times out or dies by a signal gives -1, which cannot be mistaken for one of
        // its own exit statuses.
        auto status = p.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    // The relay's pid as the launcher reports its last start (a connection's
    // peer is the launcher, which made the socket), once it has started one.
    pid_t relayPid(pid_t not_ = -1) {
        pid_t pid = -1;
        corvel::testing::waitUntil([&] {
            const std::string out = corvel::testing::readFile(launcherOutput_);
            const std::string mark = "com.ovrin.globalnoticed: ";
            // The last mention of the service is the latest start. From "com.ovrin.globalnoticed:
            // <...> as 412" the search finds "> as ", skips its five characters and reads 412. A
            // line not yet complete gives -1 and is read again at the next poll.
            size_t at = out.rfind(mark);
            at = at == std::string::npos ? at : out.find("> as ", at);
            pid = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
            // Passing the former pid makes the wait go on until a different relay is reported; the
            // default of -1 excludes no real pid.
            return pid > 0 && pid != not_;
        }, 20s);
        return pid;
    }

    TempRoot root_;
    std::string launcherOutput_;
    ChildProcess launcher_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::vector<notify::DistributedCenter::Token> tokens_;
};

TEST_F(GlobalNoticedE2E, ASuspendedProcessHearsHeldAndCoalescedPostsFirstWhenOneIsImmediate) {
    Heard heard;
    observe("e2e.hold", notify::SuspensionBehavior::Hold, heard);
    observe("e2e.coalesce", notify::SuspensionBehavior::Coalesce, heard);
    observe("e2e.drop", notify::SuspensionBehavior::Drop, heard);
    // This observer also asks for Hold, so only the poster's DeliverImmediately option can bring
    // its notification through the suspension.
    observe("e2e.now", notify::SuspensionBehavior::Hold, heard);
    ASSERT_TRUE(notify::DistributedCenter::setSuspended(true));
    // Each name is posted five times, with i from 1 to 5. Hold should keep all five, Coalesce only
    // the last and Drop none.
    for (const char *name : {"e2e.hold", "e2e.coalesce", "e2e.drop"}) ASSERT_EQ(peer({"post", name, "5"}), 0);
    // One poster's posts reach a client in order: the immediate one comes
    // last, after what was held for us.
    ASSERT_EQ(peer({"post-immediate", "e2e.now"}), 0);
    // The immediate post comes last, so once it is heard the list is complete and the absence of
    // e2e.drop can be judged without a further delay.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return heard.has("e2e.now -"); }, 20s));
    EXPECT_EQ(heard.snapshot(), (std::vector<std::string>{"e2e.hold 1", "e2e.hold 2", "e2e.hold 3", "e2e.hold 4",
                                                          "e2e.hold 5", "e2e.coalesce 5", "e2e.now -"}));
    // Resumed, posts arrive as they come.
    ASSERT_TRUE(notify::DistributedCenter::setSuspended(false));
    // The same observer that dropped five posts while suspended must hear this one, which shows
    // that Drop loses posts but not the registration.
    ASSERT_EQ(peer({"post", "e2e.drop", "1"}), 0);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return heard.has("e2e.drop 1"); }, 20s));
}

TEST_F(GlobalNoticedE2E, ASandboxedProcessNeitherHearsEverythingNorPostsUserInfoWhenDenied) {
    const std::string policyPath = platform::paths::resolve(platform::sandbox::kSandboxPolicyFile);
    fs::create_directories(fs::path(policyPath).parent_path());
    // Only the peer's executable is named, by its canonical path, so the peers are sandboxed while
    // this process is not listed. The file has to exist before the first peer runs.
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        policyPath, Value(Value::Dictionary{{fs::canonical(PEER_PATH).string(), Value::Dictionary{{"sandboxed", true}}}}),
        platform::plist::Format::Xml));
    Heard heard;
    observe("e2e.info", notify::SuspensionBehavior::Hold, heard);
    // The peer exits with 0 only if its centre took both posts, so the denied one is not reported
    // to the poster. The plain post serves as a marker: when it has arrived without "e2e.info 1"
    // before it, the user info was held back.
    ASSERT_EQ(peer({"post-info-then-plain", "e2e.info"}), 0);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return heard.has("e2e.info -"); }, 20s));
    EXPECT_EQ(heard.snapshot(), std::vector<std::string>{"e2e.info -"});

    const std::string output = root_.path() + "/listener.out";
    ChildProcess listener = ChildProcess::startWithOutputIn(output, PEER_PATH, {"listen-all", "e2e.named", "e2e.stop"});
    // Posting before "ready" could miss observers not yet registered, and the listener would then
    // wait for its stop in vain.
    ASSERT_TRUE(corvel::testing::waitUntil(
        [&] { return corvel::testing::readFile(output).find("ready") != std::string::npos; }, 20s));
    ASSERT_TRUE(notify::DistributedCenter::defaultCenter().post("e2e.named"));
    ASSERT_TRUE(notify::DistributedCenter::defaultCenter().post("e2e.stop"));
    auto status = listener.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << corvel::testing::readFile(output);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // Two notifications are posted, so an observer of every name would count 2 if it were allowed
    // to hear them. The count of 1 for the named observer shows that delivery itself works, so the
    // 0 comes from the denial.
    EXPECT_NE(corvel::testing::readFile(output).find("all 0 named 1"), std::string::npos)
        << corvel::testing::readFile(output);
}

TEST_F(GlobalNoticedE2E, SIGUSR1DumpsAndRegistrationsOutliveARestartOfTheRelay) {
    Heard heard;
    observe("e2e.restart", notify::SuspensionBehavior::Coalesce, heard);
    const pid_t first = relayPid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGUSR1), 0);
    // The relay's dump lands in the launcher's output file. Both the heading and this test's own
    // registration are required, the latter with the any-object name because no object was given.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        const std::string out = corvel::testing::readFile(launcherOutput_);
        return out.find("Registrations: <") != std::string::npos &&
               out.find("name: e2e.restart object: " + std::string(notify::kNotificationAnyObject)) != std::string::npos;
    }, 20s)) << corvel::testing::readFile(launcherOutput_);

    ASSERT_EQ(kill(first, SIGTERM), 0);
    // Until this process has connected again (the launcher starting a new
    // relay), a post may find nobody registered: post until one arrives.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        // Each attempt posts the same number, so the event text stays the same whichever attempt
        // gets through, and several arrivals do no harm because only presence is checked.
        EXPECT_EQ(peer({"post", "e2e.restart", "1"}), 0);
        return heard.has("e2e.restart 1");
    }, 30s));
    // Leaving out the first pid means the launcher must have reported a second start.
    EXPECT_GT(relayPid(first), 0);
}

}  // namespace
