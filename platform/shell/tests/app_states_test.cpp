// The shell's application states against the service core in process, and
// against the real corvel-shelld with a signed app reporting for itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/alternate_system_app.h"
#include "platform/shell/app_states.h"
#include "platform/shell/scene_workspace.h"
#include "platform/shell/shell_services.h"
#include "platform/shell/shell_server.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/trust/trust.h"
#include "platform/value/plist.h"
#include "platform/shell/tests/dropping_shell.h"
#include "tests/support/test_support.h"

namespace platform::shell {
namespace {

using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::SeenProcess;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;
namespace notify = platform::notify;

using corvel::testing::selfPath;

// The completion's answer, waited for.
std::optional<ApplicationInfo> infoSync(const std::shared_ptr<ApplicationStateMonitor> &m, const std::string &bundleID) {
    // The outer optional tells whether an answer came, the inner one whether the app is known. An
    // unknown app therefore leaves got set but holding an empty value, and the wait below ends at
    // once instead of running out.
    std::mutex mutex;
    std::optional<std::optional<ApplicationInfo>> got;
    m->applicationInfoForBundleID(bundleID, [&](std::optional<ApplicationInfo> info) {
        std::lock_guard lock(mutex);
        got = info;
    });
    // An EXPECT, since an ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return got.has_value();
    }));
    std::lock_guard lock(mutex);
    // A wait that ran out returns the same empty result as an unknown app, but the expectation
    // above has by then marked the test as failed.
    return got.value_or(std::nullopt);
}

// Hosts the shell service inside the test process, which is then both the server and its client.
// The entitlement policy is keyed by this program's own path, so start() decides what the test's
// own calls may do. A test that needs other rights cancels the server and calls start() again.
class ShellServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { start({{kControlEntitlement, true}, {kLaunchEntitlement, true}}); }
    // The policy is written before the listener exists, so the first connection finds it in place.
    // A failed ASSERT here leaves just this function: called from SetUp it keeps the test body
    // from running, but called in the middle of a test it lets the body go on.
    void start(const Value::Dictionary &entitlements) {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), entitlements}}));
        auto listener = ipc::Listener::create(kShellServiceName, dispatch::Queue::createSerial("test.shell"));
        ASSERT_TRUE(listener);
        server_ = ShellServer::createWithListener(listener);
    }
    void TearDown() override {
        // Null when start() failed before it made the server, or when a test let the server go in
        // order to run without one.
        if (server_) server_->cancel();
    }

    // Declared before server_ and so destroyed after it: the folder with the policy outlives the
    // server.
    corvel::testing::TempRoot root_;
    std::shared_ptr<ShellServer> server_;
};

TEST_F(ShellServiceTest, StatesAreLookedUpByBundleIDOrProcessAndWatchersHearEachChange) {
    auto monitor = ApplicationStateMonitor::create();
    std::mutex mutex;
    // Filled by the monitor's handler while the test thread polls it, so both sides take the
    // mutex.
    std::vector<ApplicationInfo> heard;
    monitor->setHandler([&](const ApplicationInfo &info) {
        std::lock_guard lock(mutex);
        heard.push_back(info);
    });
    EXPECT_FALSE(infoSync(monitor, "com.example.road"));

    ASSERT_TRUE(setApplicationState({"com.example.road", kApplicationStateForeground, 4242}));
    ASSERT_TRUE(setApplicationState({"com.example.road", kApplicationStateBackground, 4242}));
    ASSERT_TRUE(setApplicationState({"com.example.road", kApplicationStateBackground, 4242}));  // no change
    // The wait ends as soon as two reports are in, so a wrong third one for the repeated state
    // could still be on its way at the count that follows. The last line of the test counts again
    // after more round trips.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() >= 2;
    }));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard[0].state, kApplicationStateForeground);
        EXPECT_EQ(heard[1].state, kApplicationStateBackground);
        EXPECT_EQ(heard[1].pid, 4242);
        EXPECT_EQ(heard[1].bundleID, "com.example.road");
    }
    auto byID = infoSync(monitor, "com.example.road");
    ASSERT_TRUE(byID);
    EXPECT_EQ(byID->state, kApplicationStateBackground);

    // Two layers again, as in infoSync: no answer yet, and answered with nothing known.
    std::optional<std::optional<ApplicationInfo>> byPID;
    std::mutex pm;
    // The pid is just the number the control side gave with the state; the test starts no process
    // for it.
    monitor->applicationInfoForPID(4242, [&](std::optional<ApplicationInfo> info) {
        std::lock_guard lock(pm);
        byPID = info;
    });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(pm);
        return byPID.has_value();
    }));
    ASSERT_TRUE(*byPID);
    EXPECT_EQ((*byPID)->bundleID, "com.example.road");

    // After invalidation nothing more is reported.
    monitor->invalidate();
    // The state goes back to foreground, a real change that a live monitor would report.
    ASSERT_TRUE(setApplicationState({"com.example.road", kApplicationStateForeground, 4242}));
    // A second monitor shows that the service has taken the change, so the count of two below is
    // not merely read too early.
    auto other = ApplicationStateMonitor::create();
    EXPECT_EQ(infoSync(other, "com.example.road")->state, kApplicationStateForeground);
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard.size(), 2u);
}

// Of three apps, the one in front and the obscured one count as being on the display; the
// background one does not. Suspending the first then leaves just the obscured one.
TEST_F(ShellServiceTest, TheLayoutListsTheForegroundAppsAtOnceAndAfterEachChange) {
    ASSERT_TRUE(setApplicationState({"com.example.front", kApplicationStateForeground, 1}));
    ASSERT_TRUE(setApplicationState({"com.example.obscured", kApplicationStateForegroundObscured, 2}));
    ASSERT_TRUE(setApplicationState({"com.example.back", kApplicationStateBackground, 3}));
    auto layout = DisplayLayoutMonitor::sharedMonitorForDisplayType(DisplayLayoutMonitor::kMainDisplay);
    ASSERT_TRUE(layout);
    // The main display has a shared monitor; type 1 gives none.
    EXPECT_FALSE(DisplayLayoutMonitor::sharedMonitorForDisplayType(1));
    std::mutex mutex;
    std::vector<std::vector<std::string>> seen;
    const uint64_t token = layout->addObserver([&](const std::vector<std::string> &elements) {
        std::lock_guard lock(mutex);
        seen.push_back(elements);
    });
    // No state changes between adding the observer and this wait, so the first list has to come
    // from the registration itself.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return !seen.empty();
    }));
    {
        std::lock_guard lock(mutex);
        // The order in which the states were set and the alphabetical order give the same list
        // here, so this does not tell the two apart.
        EXPECT_EQ(seen[0], (std::vector<std::string>{"com.example.front", "com.example.obscured"}));
    }
    ASSERT_TRUE(setApplicationState({"com.example.front", kApplicationStateSuspended, 1}));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        // Looks at the newest list instead of a fixed index, so extra reports in between do no
        // harm. back() is valid because the earlier wait saw at least one list.
        return seen.back() == std::vector<std::string>{"com.example.obscured"};
    }));
    // The observer writes to locals of this test, so it has to be taken off the shared monitor
    // before they go out of scope.
    layout->removeObserver(token);
}

TEST_F(ShellServiceTest, OpeningAnAppRecordsTheLaunchAndPutsTheAppWhereAsked) {
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    // One completion for both calls. An error with an empty domain means success. The failure flag
    // is set before the count goes up, so a waiter that sees the count also sees the flag.
    auto completion = [&](const Error &error) {
        if (!error.domain().empty()) failed = true;
        ++done;
    };
    OpenOptions front;
    front.unlockDevice = true;
    openApplication("com.example.front", front, completion);
    // The second app is opened after the first one's answer, which fixes the order of the launch
    // list: index 0 is the front app, index 1 the back one.
    ASSERT_TRUE(waitUntil([&] { return done == 1; }));
    OpenOptions back;
    // This option decides where the app ends up: with it the app is recorded in the background,
    // without it in the foreground, as the last two lines check.
    back.activateSuspended = true;
    back.actions = {kAccessoryBackgroundTaskAction};
    back.sequenceNumber = 7;
    back.payloadURL = "bandkit:///notification?id=1&actionItemID=2";
    Value annotation = Value::dictionary();
    annotation.set("aur", "typed");
    back.payloadAnnotation = annotation;
    openApplication("com.example.back", back, completion);
    ASSERT_TRUE(waitUntil([&] { return done == 2; }));
    EXPECT_FALSE(failed);

    auto list = launches();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].bundleID, "com.example.front");
    EXPECT_TRUE(list[0].options.unlockDevice);
    EXPECT_FALSE(list[0].options.activateSuspended);
    EXPECT_TRUE(list[1].options.activateSuspended);
    EXPECT_EQ(list[1].options.actions, std::vector<std::string>{kAccessoryBackgroundTaskAction});
    EXPECT_EQ(list[1].options.sequenceNumber, 7);
    EXPECT_EQ(list[1].options.payloadURL, "bandkit:///notification?id=1&actionItemID=2");
    EXPECT_EQ(list[1].options.payloadAnnotation->get("aur")->stringValue(), "typed");
    // A sequence number that was not given comes back as absent, not as 0.
    EXPECT_FALSE(list[0].options.sequenceNumber);
    // The request travels through the service's connection, but client and server share this
    // process, so the requester is the test itself.
    EXPECT_EQ(list[1].requesterPid, ::getpid());
    auto monitor = ApplicationStateMonitor::create();
    EXPECT_EQ(infoSync(monitor, "com.example.front")->state, kApplicationStateForeground);
    EXPECT_EQ(infoSync(monitor, "com.example.back")->state, kApplicationStateBackground);
}

TEST_F(ShellServiceTest, OnlyEntitledPeersOpenAppsOrSetStatesAndUnsignedOnesReportNothing) {
    // The old server is cancelled before start() creates a listener under the same service name.
    // The new policy grants this program nothing, so the calls below are made by a known but
    // unentitled peer.
    server_->cancel();
    server_.reset();
    start({});
    Error error;
    EXPECT_FALSE(setApplicationState({"com.example.road", kApplicationStateForeground, 1}, &error));
    EXPECT_EQ(error.code(), kShellErrorRefused);
    std::atomic<bool> done{false};
    // A plain Error needs no lock: it is written before the atomic flag is set and read after the
    // flag was seen.
    Error openError;
    openApplication("com.example.road", {}, [&](const Error &e) {
        openError = e;
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_EQ(openError.code(), kShellErrorRefused);
    // The refused request must not appear in the launch list either, since an entry would look
    // like an app that was opened.
    EXPECT_TRUE(launches().empty());
    EXPECT_FALSE(setDeviceLocked(true, &error));
    EXPECT_EQ(error.code(), kShellErrorRefused);
    // This test program is not signed: it has no bundle ID to report for.
    EXPECT_FALSE(reportApplicationState(kApplicationStateForeground));
    // Neither the refused setting nor the report without a bundle ID left a state behind, so the
    // app is still unknown.
    EXPECT_FALSE(infoSync(ApplicationStateMonitor::create(), "com.example.road"));
}

// The lock state is the named notification's state, posted once per change.
// A workspace's actions, asked without a scene, reach every workspace that
// holds a scene, once each however many scenes it holds.
TEST_F(ShellServiceTest, AWorkspacesActionsReachEveryWorkspaceWithAScene) {
    server_->cancel();
    // The fixture's default set lacks the scene workspace entitlement, so the server starts again
    // with it. The control entitlement stays for the sceneControl calls further down.
    start({{kControlEntitlement, true}, {kSceneWorkspaceEntitlement, true}});
    // Keeps the text of the actions received, in order of arrival. The other callbacks are pure
    // overrides that do nothing. The mutex is needed because the actions arrive through the
    // workspace's queue while the test thread polls.
    struct Heard : FDSWorkspaceDelegate {
        void workspaceDidBeginTransaction(const std::shared_ptr<FDSWorkspace> &) override {}
        void workspaceDidEndTransaction(const std::shared_ptr<FDSWorkspace> &) override {}
        void workspaceDidCreateSceneWithTransitionContextCompletion(const std::shared_ptr<FDSWorkspace> &,
                                                                    const std::shared_ptr<FDSScene> &, const Value &,
                                                                    const FDSResponseCompletion &) override {}
        void workspaceWillDestroySceneWithTransitionContextCompletion(const std::shared_ptr<FDSWorkspace> &,
                                                                      const std::shared_ptr<FDSScene> &, const Value &,
                                                                      const FDSResponseCompletion &) override {}
        void workspaceDidReceiveActions(const std::shared_ptr<FDSWorkspace> &, const Value::Array &actions) override {
            std::lock_guard lock(mutex);
            for (const Value &a : actions) heard.push_back(a.stringValue());
        }
        // Returns a copy made under the lock, so the caller can compare it while further actions
        // arrive.
        std::vector<std::string> actions() {
            std::lock_guard lock(mutex);
            return heard;
        }
        std::mutex mutex;
        std::vector<std::string> heard;
    };
    struct Side {
        std::shared_ptr<Heard> delegate = std::make_shared<Heard>();
        std::shared_ptr<FDSWorkspace> workspace;
    };
    std::vector<Side> sides(2);
    // Shared and captured by value, so a completion that comes after an early return from the test
    // still has a counter to write to.
    auto created = std::make_shared<std::atomic<int>>(0);
    // For i = 0 the inner loop runs with n = 0 and 1 and asks for scene-0-0 and scene-0-1; for i =
    // 1 it runs once and asks for scene-1-0. That makes the three creations waited for below.
    for (size_t i = 0; i < sides.size(); ++i) {
        sides[i].workspace = FDSWorkspace::createWithSerialQueue(dispatch::Queue::createSerial("test.workspace"));
        ASSERT_TRUE(sides[i].workspace);
        sides[i].workspace->setDelegate(sides[i].delegate);
        // The first holds two scenes.
        for (size_t n = 0; n <= (i == 0 ? 1u : 0u); ++n)
            sides[i].workspace->requestSceneWithIdentifierClientSettingsCompletion(
                "scene-" + std::to_string(i) + "-" + std::to_string(n), nullptr, [created](bool ok) {
                    EXPECT_TRUE(ok);
                    ++*created;
                });
    }
    // Actions go to workspaces that hold a scene, so sending them before the scenes exist could
    // miss one.
    ASSERT_TRUE(waitUntil([&] { return created->load() == 3; }));
    for (const char *action : {"first", "second"}) {
        // The request names no scene, which is what makes it go to the workspaces as a whole. The
        // first workspace holds two scenes, so delivery per scene would show up there as each
        // action heard twice.
        auto reply = sceneControl({{"requestType", Value("sceneActions")},
                                   {"actions", Value(Value::Array{Value(std::string(action))})}});
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->get("result") && reply->get("result")->boolValue()) << reply->description();
    }
    // Events come in order: once "second" is heard, any repeat of "first" came before it.
    for (auto &side : sides) {
        EXPECT_TRUE(waitUntil([&] { return side.delegate->actions().size() >= 2; }));
        EXPECT_EQ(side.delegate->actions(), (std::vector<std::string>{"first", "second"}));
    }
}

TEST_F(ShellServiceTest, TheLockStateIsPublishedAndPostedOnlyWhenItChanges) {
    int token = -1;
    ASSERT_EQ(notify::registerCheck(kLockStateNotification, &token), notify::kStatusOK);
    auto state = [&] {
        uint64_t s = 99;
        EXPECT_EQ(notify::getState(token, &s), notify::kStatusOK);
        return s;
    };
    // Tells whether something was posted since the previous check. Asking uses the post up, as the
    // third step shows: it expects none although the second step had one. Each step must therefore
    // call this exactly once.
    auto posted = [&] {
        bool p = false;
        EXPECT_EQ(notify::check(token, &p), notify::kStatusOK);
        return p;
    };
    // The device starts unlocked. Unlocking it posts nothing, locking posts, locking again posts
    // nothing, and unlocking posts. The state is right after each step, whether or not there was a
    // post.
    struct Step {
        bool locked;
        uint64_t state;
        bool posted;
    } steps[] = {{false, kLockStateUnlocked, false},
                 {true, kLockStateLocked, true},
                 {true, kLockStateLocked, false},
                 {false, kLockStateUnlocked, true}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.locked ? "lock" : "unlock");
        ASSERT_TRUE(setDeviceLocked(step.locked));
        EXPECT_EQ(state(), step.state);
        EXPECT_EQ(posted(), step.posted);
    }
    notify::cancel(token);
}

// Runs the real daemon and an app in processes of their own. The app's identity comes from its
// signature, since the policy grants it nothing, and its end is noticed from outside, since it is
// killed without warning.
TEST(ShellDaemonTest, ASignedAppReportsItsOwnStateWhichEndsWithIt) {
    corvel::testing::TempRoot root;
    using platform::trust::testing::authorityFile;
    // The root has to be in place before the daemon judges the app's signature; the signing
    // certificate used below chains up to it.
    ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca", platform::trust::kCodeSigningAnchorsFolder));
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{selfPath(), {{kControlEntitlement, true}}}}));
    // Signs a copy, so the built program stays as it is for the other tests.
    const std::string app = root.path() + "/app";
    std::filesystem::copy_file(SHELL_APP_PATH, app);
    auto sign = ChildProcess::start(CODESIGN_TOOL_PATH,
                                    {"sign", "--identifier", "com.example.road", "--certificate",
                                     authorityFile("codesigning-signer"), "--key", authorityFile("codesigning-signer", ".key.pem"),
                                     "--chain", authorityFile("codesigning-signer", "-chain.pem"), app});
    auto signed_ = sign.wait(30s);
    // The optional is empty when the tool did not finish in time, so it is tested before the
    // status is taken apart.
    ASSERT_TRUE(signed_ && WIFEXITED(*signed_) && WEXITSTATUS(*signed_) == 0);

    auto shelld = ChildProcess::start(CORVEL_SHELLD_PATH);
    // Starting the process does not mean that it listens yet. Waiting for its socket keeps the
    // monitor's first request from finding no one there.
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kShellServiceName)); }));
    auto monitor = ApplicationStateMonitor::create();
    std::mutex mutex;
    std::vector<ApplicationInfo> heard;
    monitor->setHandler([&](const ApplicationInfo &info) {
        std::lock_guard lock(mutex);
        heard.push_back(info);
    });

    const std::string out = root.path() + "/app.out";
    // The app's arguments are the file it writes its progress to and the state it is to report.
    auto running = ChildProcess::start(app, {out, std::to_string(kApplicationStateForeground)});
    ASSERT_TRUE(waitUntil([&] { return readFile(out) == "reported\n"; })) << readFile(out);
    auto info = infoSync(monitor, "com.example.road");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, kApplicationStateForeground);
    EXPECT_EQ(info->pid, running.pid());

    // SIGKILL leaves the app no chance to report anything, so the terminated state awaited below
    // can come only from the shell noticing that it went.
    running.signal(SIGKILL);
    running.wait(10s);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return !heard.empty() && heard.back().state == kApplicationStateTerminated;
    }));
    // An ended app stays known to the shell, but without a process: its pid is 0.
    EXPECT_EQ(infoSync(monitor, "com.example.road")->pid, 0);
    // The handler refers to locals of this test, so reports are stopped before those go away.
    monitor->invalidate();
    shelld.signal(SIGTERM);
    auto status = shelld.wait(10s);
    ASSERT_TRUE(status);
    // The daemon has to treat SIGTERM as a request and exit with 0. Dying of the signal would make
    // WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ShellServiceTest, AnAddressOpenedIsListedWithTheLaunches) {
    std::atomic<bool> done{false};
    Error result;
    openSensitiveURL("corvel-store://lookup?action=accessory-lookup", [&](const Error &e) {
        result = e;
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    EXPECT_TRUE(result.domain().empty());
    auto all = launches();
    ASSERT_EQ(all.size(), 1u);
    // An opened address shares the launch list with the apps but fills in url and leaves bundleID
    // empty, which is how a reader of the list tells the two apart.
    EXPECT_EQ(all[0].url, "corvel-store://lookup?action=accessory-lookup");
    EXPECT_TRUE(all[0].bundleID.empty());
}

// Keep-running assertions: held until released, listed for the control
// side, and only for entitled peers.
TEST_F(ShellServiceTest, TakingAnAssertionNeedsItsEntitlement) {
    Error error;
    // The base fixture grants control and launch but not assertions, so the shell refuses and
    // holds nothing.
    EXPECT_FALSE(ProcessAssertion::acquire(4242, "external-accessory.connect", 1, 3, &error));
    EXPECT_EQ(error.code(), kShellErrorRefused);
    EXPECT_TRUE(processAssertions().empty());
}

class ShellAssertionTest : public ShellServiceTest {
  protected:
    // Replaces the base set instead of adding to it: the launch entitlement is not granted here.
    void SetUp() override { start({{kControlEntitlement, true}, {kAssertionEntitlement, true}}); }
};

TEST_F(ShellAssertionTest, AnAssertionHoldsUntilItIsDropped) {
    auto first = ProcessAssertion::acquire(4242, "external-accessory.connect", 1, 3);
    auto second = ProcessAssertion::acquire(4343, "external-accessory.disconnect", 1, 3);
    ASSERT_TRUE(first && second);
    // Pid 0 names no process to keep running, so nothing is given, and the list below still counts
    // two.
    EXPECT_FALSE(ProcessAssertion::acquire(0, "external-accessory.connect", 1, 3));
    auto held = processAssertions();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].pid, 4242);
    EXPECT_EQ(held[0].name, "external-accessory.connect");
    EXPECT_EQ(held[0].holderPid, getpid());
    first.reset();
    // Dropping the object returns before the shell has necessarily handled the release, so the
    // list is polled.
    ASSERT_TRUE(waitUntil([] { return processAssertions().size() == 1; }));
    EXPECT_EQ(processAssertions()[0].pid, 4343);
}

// One taken from a shell that has since gone ends nothing that the shell
// started again gives.
TEST_F(ShellAssertionTest, AnAssertionOfAShellThatWentReleasesNoneOfTheNextShells) {
    auto old = ProcessAssertion::acquire(4242, "before", 1, 3);
    ASSERT_TRUE(old);
    // The first shell goes while its assertion is still held by this process; start() then puts a
    // new server in server_.
    server_->cancel();
    start({{kControlEntitlement, true}, {kAssertionEntitlement, true}});
    auto fresh = ProcessAssertion::acquire(4343, "after", 1, 3);
    ASSERT_TRUE(fresh);
    old.reset();
    // Asked on the same connection, after the release, if one was sent.
    auto later = ProcessAssertion::acquire(4444, "later", 1, 3);
    ASSERT_TRUE(later);
    std::vector<std::string> names;
    for (const auto &held : processAssertions()) names.push_back(held.name);
    // The one called before went with the old shell. Had dropping it released something in the new
    // shell, either name here could be missing.
    EXPECT_EQ(names, (std::vector<std::string>{"after", "later"}));
}

// Asked without waiting: the handler hears the answer; an assertion
// invalidated before it comes releases what the shell gave at once.
TEST_F(ShellAssertionTest, AnAssertionAskedWithAHandlerHoldsUntilInvalidated) {
    std::atomic<int> answers{0};
    std::atomic<bool> acquired{false};
    // The result is stored before the count goes up, so whoever sees the new count reads the
    // matching result.
    auto held = ProcessAssertion::requestWithHandler(4242, "NOT-app-client-uuid", 0x23, 10000, [&](bool ok) {
        acquired = ok;
        ++answers;
    });
    ASSERT_TRUE(waitUntil([&] { return answers == 1; }));
    EXPECT_TRUE(acquired);
    ASSERT_EQ(processAssertions().size(), 1u);
    EXPECT_EQ(processAssertions()[0].name, "NOT-app-client-uuid");
    held->invalidate();
    EXPECT_TRUE(held->isInvalidated());
    ASSERT_TRUE(waitUntil([] { return processAssertions().empty(); }));

    auto early = ProcessAssertion::requestWithHandler(4242, "early", 0x23, 10000, [&](bool ok) {
        acquired = ok;
        ++answers;
    });
    early->invalidate();
    // Whether the shell answered first or not, nothing stays held.
    ASSERT_TRUE(waitUntil([&] { return answers == 2; }));
    ASSERT_TRUE(waitUntil([] { return processAssertions().empty(); }));
    EXPECT_TRUE(processAssertions().empty());
}

// An extension process is busy while an assertion keeps it running.
TEST_F(ShellAssertionTest, BusyExtensionsAreThoseAnAssertionKeepsRunning) {
    ApplicationInfo widget, idle;
    widget.bundleID = "com.ovrin.widget";
    widget.state = kApplicationStateBackground;
    widget.pid = 4242;
    idle.bundleID = "com.ovrin.idle";
    idle.state = kApplicationStateBackground;
    idle.pid = 4343;
    // Both extensions run in the background with a pid, so the assertion is the only thing that
    // sets them apart.
    ASSERT_TRUE(setApplicationState(widget) && setApplicationState(idle));
    auto held = ProcessAssertion::acquire(4242, "extension.busy", 1, 3);
    ASSERT_TRUE(held);
    // Asks for a busy one, an idle one and one the shell has never heard of. The unknown one is
    // left out of the answer and does not make the call fail.
    auto busy = busyExtensionInstances({"com.ovrin.widget", "com.ovrin.idle", "com.ovrin.none"});
    ASSERT_TRUE(busy);
    ASSERT_EQ(busy->size(), 1u);
    EXPECT_EQ((*busy)[0].get(kExtensionBundleIdentifierKey)->stringValue(), "com.ovrin.widget");
    EXPECT_EQ((*busy)[0].get("pid")->intValue(), 4242);
    held.reset();
    ASSERT_TRUE(waitUntil([] { return processAssertions().empty(); }));
    // With no assertion left the call still gives an answer, an empty list, as distinct from no
    // answer at all.
    EXPECT_TRUE(busyExtensionInstances({"com.ovrin.widget"})->empty());
}

}  // namespace
}  // namespace platform::shell

namespace platform::shell {
namespace {

TEST_F(ShellServiceTest, TheBatteryUsageIsWhatTheControlSetAndZeroBefore) {
    BatteryUsage usage;
    // Set to a value other than zero first, so that the zero read back shows the call wrote the
    // field.
    usage.usageTime = 99;
    EXPECT_EQ(batteryUsage(&usage), 0);
    EXPECT_EQ(usage.usageTime, 0.0f);
    EXPECT_FALSE(usage.trusted);
    // The second and third values are the usage and standby times and the two flags are trusted
    // and partially charged, as the checks below read them back. The first value is not checked.
    ASSERT_TRUE(setBatteryUsage({0, 3600.5f, 7200.0f, true, true}));
    EXPECT_EQ(batteryUsage(&usage), 0);
    EXPECT_FLOAT_EQ(usage.usageTime, 3600.5f);
    EXPECT_FLOAT_EQ(usage.standbyTime, 7200.0f);
    EXPECT_TRUE(usage.trusted);
    EXPECT_TRUE(usage.partiallyCharged);
}

TEST_F(ShellServiceTest, AShutdownNeedsItsEntitlementAndIsRecordedWithItsReasonAndType) {
    // Refused without the entitlement, recorded with it; the reboot itself
    // needs the device registry, which this test does not run.
    EXPECT_FALSE(shutdownWithOptions({"not allowed", 1}));
    EXPECT_TRUE(shutdowns().empty());
    server_->cancel();
    server_.reset();
    start({{kControlEntitlement, true}, {kShutdownEntitlement, true}});
    Error error;
    // The call fails even with the entitlement, because no device registry runs to do the reboot.
    // The request is in the list all the same, so an entry shows that a shutdown was asked for,
    // not that it took place.
    EXPECT_FALSE(shutdownWithOptions({"TikoSystemSettings reboot", 1}, &error));
    EXPECT_NE(error.localizedDescription().find("device registry"), std::string::npos);
    auto list = shutdowns();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].options.reason, "TikoSystemSettings reboot");
    EXPECT_EQ(list[0].options.rebootType, 1);
    EXPECT_EQ(list[0].requesterPid, static_cast<int64_t>(getpid()));
}

// An app whose shell drops it at once tells it again only after a pause:
// a retry interval of none in the shell's defaults keeps the second.
TEST(AppReportRetry, AZeroRetryIntervalStillPausesBeforeTellingTheShellAgain) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(platform::prefs::setValue(kShellServicesDomain, kReportRetryIntervalKey, Value(0.0)));
    corvel::testing::DroppingShell shell;
    ASSERT_TRUE(shell);
    const std::string out = root.path() + "/app.out";
    auto app = ChildProcess::start(SHELL_APP_PATH, {out, std::to_string(kApplicationStateForeground)});
    // The first arrival is the app's report and the second its retry after the connection was
    // dropped; the time between the two is what is measured.
    ASSERT_TRUE(waitUntil([&] { return shell.arrivals().size() >= 2u; })) << readFile(out);
    app.signal(SIGKILL);
    app.wait(10s);
    shell.cancel();
    const auto at = shell.arrivals();
    // Half the built-in interval is enough to show a real pause without holding the test to its
    // exact length. A retry made at once would give a gap near zero.
    EXPECT_GE(at[1] - at[0], kReportRetryInterval / 2);
}

// Termination assertions: the app's own process is ended, its launches are
// refused while one is held, and the holder's connection ends it.
class ShellTerminationTest : public ShellServiceTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca",
                                                            platform::trust::kCodeSigningAnchorsFolder));
        // Grants launching as well as terminating, because the tests also check which launches are
        // refused while an assertion is held.
        start({{kControlEntitlement, true}, {kLaunchEntitlement, true}, {kTerminationEntitlement, true}});
    }
    // A signed copy of the test app, running and reporting as com.example.road.
    ChildProcess runApp(const std::vector<std::string> &extra = {}) {
        using platform::trust::testing::authorityFile;
        const std::string app = root_.path() + "/app";
        // A second call in the same test finds the signed copy and runs it again, so signing
        // happens once per test folder.
        if (!std::filesystem::exists(app)) {
            std::filesystem::copy_file(SHELL_APP_PATH, app);
            auto sign = ChildProcess::start(
                CODESIGN_TOOL_PATH, {"sign", "--identifier", "com.example.road", "--certificate",
                                     authorityFile("codesigning-signer"), "--key",
                                     authorityFile("codesigning-signer", ".key.pem"), "--chain",
                                     authorityFile("codesigning-signer", "-chain.pem"), app});
            auto signed_ = sign.wait(30s);
            EXPECT_TRUE(signed_ && WIFEXITED(*signed_) && WEXITSTATUS(*signed_) == 0);
        }
        const std::string out = root_.path() + "/app.out";
        // Without this, a second run could find the report line of the run before and return too
        // early.
        std::filesystem::remove(out);
        std::vector<std::string> args{out, std::to_string(kApplicationStateForeground)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto running = ChildProcess::start(app, args);
        // Searches for the line instead of comparing the whole file, since the extra modes make
        // the app write more lines than this one.
        EXPECT_TRUE(waitUntil([&] { return readFile(out).find("reported\n") != std::string::npos; })) << readFile(out);
        return running;
    }
    // The acquisition's answer, waited for.
    struct Acquired {
        // Handed to the caller because dropping it releases the hold: the app is held off just as
        // long as the result is kept.
        std::shared_ptr<TerminationAssertion> assertion;
        Error error;
    };
    Acquired acquire(const std::string &bundleID, uint32_t reason) {
        // The counter and the error are shared with the completion by value, so both exist however
        // late it runs. The error is written first and the count raised after it, so a reader that
        // sees the count may read the error.
        auto done = std::make_shared<std::atomic<int>>(0);
        auto error = std::make_shared<Error>();
        auto assertion = TerminationAssertion::acquire(bundleID, reason, [done, error](const Error &e) {
            *error = e;
            ++*done;
        });
        // An object comes back even when the shell refuses; the refusal arrives in the
        // completion's error.
        EXPECT_TRUE(assertion);
        EXPECT_TRUE(waitUntil([&] { return done->load() > 0; }));
        EXPECT_EQ(done->load(), 1);
        return {assertion, *error};
    }
    // The result is 0 while there is no answer, 1 when the app was opened and 2 when an error came
    // back, so a refusal ends the wait too.
    bool opens(const std::string &bundleID) {
        std::atomic<int> result{0};
        openApplication(bundleID, {}, [&](const Error &e) { result = e.domain().empty() ? 1 : 2; });
        EXPECT_TRUE(waitUntil([&] { return result.load() != 0; }));
        return result == 1;
    }
};

TEST_F(ShellTerminationTest, TheAppIsEndedAndHeldOffUntilTheAssertionIsReleased) {
    auto app = runApp();
    auto held = acquire("com.example.road", kTerminationReasonInstallation);
    ASSERT_TRUE(held.error.domain().empty()) << held.error.localizedDescription();
    auto status = app.wait(10s);
    ASSERT_TRUE(status);
    // This app does not ignore SIGTERM, so the polite request is enough, and the status shows that
    // no kill was needed.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    auto list = terminationAssertions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].bundleID, "com.example.road");
    EXPECT_EQ(list[0].reason, 0u);
    EXPECT_EQ(list[0].holderPid, static_cast<int64_t>(getpid()));
    auto monitor = ApplicationStateMonitor::create();
    EXPECT_EQ(infoSync(monitor, "com.example.road")->state, kApplicationStateTerminated);
    monitor->invalidate();
    // Held off by its bundle ID: the launch is refused although nothing runs any more, while
    // another app opens as usual.
    EXPECT_FALSE(opens("com.example.road"));
    EXPECT_TRUE(opens("com.example.other"));

    held.assertion->invalidate();
    ASSERT_TRUE(waitUntil([] { return terminationAssertions().empty(); }));
    EXPECT_TRUE(opens("com.example.road"));
}

// A shell started again hears from the apps that run: a termination ends
// one that reported to the shell before, rather than taking it for gone.
TEST_F(ShellTerminationTest, AShellStartedAgainEndsAnAppThatReportedToTheLastOne) {
    // The app tells the new shell a twentieth of a second after the old one
    // went, not a second.
    ASSERT_TRUE(platform::prefs::setValue(kShellServicesDomain, kReportRetryIntervalKey, Value(0.05)));
    auto app = runApp();
    server_->cancel();
    server_.reset();
    start({{kControlEntitlement, true}, {kLaunchEntitlement, true}, {kTerminationEntitlement, true}});
    // The new shell knows the app only once the app has reported again. An assertion taken before
    // that would find nothing running and leave the process alone.
    ASSERT_TRUE(waitUntil([&] { return pidForApplication("com.example.road") == std::optional<int32_t>(app.pid()); }));
    auto held = acquire("com.example.road", kTerminationReasonInstallation);
    ASSERT_TRUE(held.error.domain().empty()) << held.error.localizedDescription();
    auto status = app.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

TEST_F(ShellTerminationTest, AnAppThatIgnoresTheRequestIsKilledAndOneNotRunningIsHeldAtOnce) {
    // The shell's defaults shorten the grace: the kill still follows it.
    ASSERT_TRUE(platform::prefs::setValue(kShellServicesDomain, kTerminationGraceKey, Value(0.05)));
    // The setting is in seconds and the grace in milliseconds: 0.05 becomes 50.
    EXPECT_EQ(terminationGrace(), std::chrono::milliseconds(50));
    // In this mode the app survives SIGTERM, so the SIGKILL status further down proves that the
    // second stage was reached.
    auto app = runApp({"ignore-term"});
    auto held = acquire("com.example.road", kTerminationReasonCritical);
    ASSERT_TRUE(held.error.domain().empty()) << held.error.localizedDescription();
    auto status = app.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

    auto idle = acquire("com.example.idle", kTerminationReasonCacheDeletion);
    EXPECT_TRUE(idle.error.domain().empty());
    // The app that was killed and the one that never ran are both still held.
    EXPECT_EQ(terminationAssertions().size(), 2u);
    // Dropping the object releases it too.
    idle.assertion.reset();
    ASSERT_TRUE(waitUntil([] { return terminationAssertions().size() == 1; }));
}

TEST_F(ShellTerminationTest, AnUnknownReasonOrAnUnentitledPeerIsRefusedAndHoldsNothing) {
    auto bad = acquire("com.example.road", 2);
    EXPECT_EQ(bad.error.code(), kShellErrorRefused);
    EXPECT_TRUE(terminationAssertions().empty());
    server_->cancel();
    server_.reset();
    start({{kControlEntitlement, true}});
    auto refused = acquire("com.example.road", kTerminationReasonInstallation);
    EXPECT_EQ(refused.error.code(), kShellErrorRefused);
    EXPECT_TRUE(terminationAssertions().empty());
    server_->cancel();
    server_.reset();
    // No shell at all: still one answer, an error.
    auto unanswered = acquire("com.example.road", kTerminationReasonInstallation);
    // Nothing answers under the service name now, which is told apart from a refusal by its own
    // code. The server stays null to the end, so TearDown has to allow for that.
    EXPECT_EQ(unanswered.error.code(), kShellErrorUnavailable);
}

// Termination with a reason ends the app running as the pid at once and
// records why; a plug-in's service ends by its identifier, 3 when none runs.
TEST_F(ShellTerminationTest, AnAppIsEndedWithItsReasonAndAPluginServiceByItsIdentifier) {
    auto app = runApp();
    auto pid = pidForApplication("com.example.road");
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, app.pid());
    EXPECT_FALSE(pidForApplication("com.example.other"));
    // Cleared so that the value checked after the call was set by the call.
    errno = 0;
    // A pid far from the app's own, which no reporting app has. The call fails like kill() does
    // for a missing process, with -1 and ESRCH, and it records nothing.
    EXPECT_EQ(terminateWithReason(app.pid() + 100000, 11, 0, "no one", 0x81), -1);
    EXPECT_EQ(errno, ESRCH);
    // A code and flags past the signed range are kept as they are.
    const uint64_t code = 0xDEADFA11DEADFA11u, flags = 0x8000000000000081u;
    // Both numbers have bit 63 set, so they do not fit a signed 64-bit integer. The comparisons
    // with the recorded entry would show a value cut off on its way through the service.
    ASSERT_EQ(terminateWithReason(app.pid(), 11, code, "Access to service kCNSServiceCamera changed.", flags), 0);
    auto status = app.wait(10s);
    ASSERT_TRUE(status);
    // The app would have died of a SIGTERM, so a status of SIGKILL shows that it got no request
    // first.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_FALSE(pidForApplication("com.example.road"));
    auto list = reasonedTerminations();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].bundleID, "com.example.road");
    EXPECT_EQ(list[0].reasonNamespace, 11u);
    EXPECT_EQ(list[0].reason, "Access to service kCNSServiceCamera changed.");
    EXPECT_EQ(list[0].code, code);
    EXPECT_EQ(list[0].flags, flags);
    EXPECT_EQ(list[0].holderPid, static_cast<int64_t>(getpid()));

    auto removal = [](const std::string &identifier) {
        // Starts at -1, which stands for no answer yet; the two answers expected here, 0 and 3,
        // both end the wait.
        auto result = std::make_shared<std::atomic<int64_t>>(-1);
        removeExternalService(identifier, "1.0", platform::dispatch::Queue::global(),
                              [result](int64_t error) { *result = error; });
        EXPECT_TRUE(waitUntil([&] { return result->load() >= 0; }));
        return result->load();
    };
    auto plugin = runApp();
    EXPECT_EQ(removal("com.example.road"), 0);
    status = plugin.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    EXPECT_EQ(removal("com.example.road"), 3);
    list = reasonedTerminations();
    // One entry from the termination by pid and one from the first removal. The attempt on the
    // wrong pid and the removal that found nothing add none.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].version, "1.0");
}

// A process of this test's own with the given pid, while it is free (the
// kernel hands out the pid after ns_last_pid next); none where that cannot
// be set, or when another process took the pid first. One try only: the
// setting steers every fork of the machine, and tries again would hand this
// test pids other programs' tests have just seen end and wait to stay gone.
std::optional<pid_t> forkWithPid(pid_t wanted) {
    // Signal 0 sends nothing and only asks whether the pid exists. Any failure other than ESRCH,
    // such as lacking permission, still means that a process has it.
    if (::kill(wanted, 0) == 0 || errno != ESRCH) return std::nullopt;
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        // The kernel continues from the number written: to get pid 500, 499 goes in.
        last << wanted - 1;
        // The stream buffers, so a write the kernel refuses shows up only once it is flushed.
        // Without this the check below would pass and the fork would get some other pid.
        last.flush();
        if (!last) return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0)
        for (;;) pause();
    // Another program may have forked between the write and this fork and taken the pid, so the
    // result is compared and not assumed.
    if (pid == wanted) return pid;
    // The process got a different pid, so it is ended and reaped here, or it would stay behind
    // paused. A failed fork gives -1 and goes straight to the empty result.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return std::nullopt;
}

// The app's own process is the one ended: one that took its pid after it
// went, while a child it left keeps its connection open, is never signalled.
TEST_F(ShellTerminationTest, AProcessThatTookTheAppsPidIsNeverSignalled) {
    auto app = runApp({"fork"});
    const pid_t reported = app.pid();
    // Waiting also reaps the app. Until then its pid would stay taken by the ended process and
    // could not be given out again.
    auto status = app.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    pid_t child = 0;
    ASSERT_TRUE(waitUntil([&] {
        // The file holds the word child followed by a number. It is read anew at each poll, since
        // the line may not be there yet, and child stays 0 until it is.
        std::istringstream lines(readFile(root_.path() + "/app.out"));
        for (std::string word; lines >> word;)
            if (word == "child") lines >> child;
        return child > 0;
    }));
    const auto newcomer = forkWithPid(reported);
    // Ends both processes on each way out of the test, including the skip and a failed assertion,
    // both of which return early.
    struct Ends {
        pid_t child, newcomer;
        ~Ends() {
            ::kill(child, SIGKILL);
            // The check for more than 0 matters: kill() with pid 0 would signal this test's whole
            // process group. Only the newcomer is waited for, as it was forked by this process;
            // the other is the app's child.
            if (newcomer > 0 && ::kill(newcomer, SIGKILL) == 0) ::waitpid(newcomer, nullptr, 0);
        }
    } ends{child, newcomer.value_or(0)};
    // Comes after the guard is set up, so that a skipped run still ends the child the app left.
    if (!newcomer) GTEST_SKIP() << "the next pid cannot be chosen here, or another process took it";
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended, so
    // a signal that killed it would show here.
    auto alive = [&] { return ::waitpid(*newcomer, nullptr, WNOHANG) == 0; };

    errno = 0;
    // The pid is in use by a live process, yet the answer is ESRCH: what counts is the process
    // that reported, not its number.
    EXPECT_EQ(terminateWithReason(reported, 11, 0, "gone", 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(alive());
    // Taking the assertion succeeds, because the app itself is gone and there is nothing left to
    // end.
    auto held = acquire("com.example.road", kTerminationReasonInstallation);
    EXPECT_TRUE(held.error.domain().empty()) << held.error.localizedDescription();
    EXPECT_TRUE(alive());
    EXPECT_TRUE(reasonedTerminations().empty());
}

}  // namespace
}  // namespace platform::shell

namespace platform::shell {
namespace {


// What the owner of an alternate system app hears when it cannot launch.
std::string failureOf(const std::string &bundleID) {
    // Returns the error text, or an empty string when the app did launch.
    auto app = AlternateSystemApp::createForBundleIdentifier(bundleID);
    std::mutex m;
    std::string why;
    std::atomic<bool> told{false};
    AlternateSystemApp::Delegate d;
    d.didFailToLaunch = [&](const platform::Error &error) {
        std::lock_guard<std::mutex> lock(m);
        why = error.localizedDescription();
        told = true;
    };
    // A launch ends the wait as well, so an unexpected success shows up as an empty text in the
    // caller's comparison and not as a wait that runs out.
    d.didLaunch = [&] { told = true; };
    // Set before activate(), so that an answer that comes at once finds the callbacks.
    app->setDelegate(d);
    app->activate();
    corvel::testing::waitUntil([&] { return told.load(); });
    app->terminate();
    std::lock_guard<std::mutex> lock(m);
    return why;
}

TEST_F(ShellServiceTest, AnAlternateSystemAppNeedsItsEntitlementAndAnInstalledApp) {
    // The default set does not include this entitlement. With it granted, the next attempt gets as
    // far as looking the app up and fails there instead.
    EXPECT_EQ(failureOf("com.ovrin.Gatedeck"), "missing entitlement 'com.ovrin.corvel-shelld.alternate-app'");
    server_->cancel();
    start({{platform::shell::kAlternateAppEntitlement, true}});
    // No registry knows the app.
    EXPECT_EQ(failureOf("com.ovrin.Gatedeck"), "not an installed app: com.ovrin.Gatedeck");
}

// Process descriptors this process holds for processes already gone.
size_t pidfdsOfEndedProcesses() {
    // Reads the process's own descriptor table: a process descriptor is a link to
    // anon_inode:[pidfd], and its fdinfo gives Pid -1 once the process has ended and been reaped.
    // Those of running processes are not counted.
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor may be closed between the listing and this read. The form with an error
        // code then gives an empty path, which is skipped, where the other form would throw.
        if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:[pidfd]") continue;
        const std::string info = readFile("/proc/self/fdinfo/" + e.path().filename().string());
        if (info.find("\nPid:\t-1\n") != std::string::npos) ++n;
    }
    return n;
}

// Installs an app whose program adds its process id to program + ".pids"
// and runs until it is ended (only by a kill, when it ignores SIGTERM).
void installLoopingApp(const std::string &program, const std::string &bundleID, const std::string &name,
                       bool ignoresTerm) {
    {
        // The inner scope closes the file before anything runs it; Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream out(program);
        // The trap line comes before the echo, so once a pid is in the file that run already
        // ignores SIGTERM. Each run appends its own line: a program /x/app adds to /x/app.pids,
        // and two runs leave two lines.
        out << "#!/bin/sh\n" << (ignoresTerm ? "trap '' TERM\n" : "") << "echo $$ >> " << program
            << ".pids\nwhile :; do sleep 0.1; done\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    appregistry::ApplicationRecord record{bundleID, name, {}, {}};
    record.executable = program;
    // A failed ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(appregistry::installApplication(record));
}

// An alternate app activated again while the one before is still ending
// runs anew, and neither keeps a process descriptor once it has ended.
TEST_F(ShellServiceTest, AnAlternateAppActivatedWhileEndingLeavesNoDescriptorBehind) {
    // Installed before the server starts again, so the grace runs on this clock and passes when
    // the test says so.
    auto clock = dispatch::TestClock::install();
    server_->cancel();
    start({{kAlternateAppEntitlement, true}, {appregistry::kInstallEntitlement, true}});
    // The app registry runs in this process too, under its own service name, so that the shell can
    // find the app installed below.
    auto listener = ipc::Listener::create(appregistry::kServiceName, dispatch::Queue::createSerial("test.registry"));
    ASSERT_TRUE(listener);
    auto registry = appregistry::AppRegistryServer::createWithListener(listener);
    // It ends only when killed, after the grace.
    const std::string program = root_.path() + "/stubborn";
    ASSERT_NO_FATAL_FAILURE(installLoopingApp(program, "com.example.stubborn", "Stubborn", true));

    // A baseline, since the process may already hold such descriptors; the end of the test
    // compares with this number and not with zero.
    const size_t before = pidfdsOfEndedProcesses();
    auto app = AlternateSystemApp::createForBundleIdentifier("com.example.stubborn");
    std::atomic<int> launched{0};
    AlternateSystemApp::Delegate d;
    d.didLaunch = [&] { ++launched; };
    app->setDelegate(d);
    // Each is told to end only once it has written its pid, and so ignores
    // the request: one told before its shell got that far would just end.
    std::vector<pid_t> pids;
    // Waits for both signs of the nth start: the shell has told of n launches and the script has
    // written n pids. The list is rebuilt at each poll, so nothing is counted twice.
    auto started = [&](size_t n) {
        return waitUntil([&] {
            std::istringstream in(readFile(program + ".pids"));
            pids.assign(std::istream_iterator<pid_t>(in), std::istream_iterator<pid_t>());
            return launched == int(n) && pids.size() == n;
        });
    };
    std::vector<SeenProcess> seen;  // each while it runs, before its pid can be another's
    app->activate();
    ASSERT_TRUE(started(1));
    seen.emplace_back(pids[0]);
    app->terminate();
    // The first process ignores the request and is still running here, so the second one starts
    // while the first waits for its kill.
    app->activate();
    ASSERT_TRUE(started(2));
    seen.emplace_back(pids[1]);
    app->terminate();
    // The grace runs on the test clock: once both kills are armed, it passes.
    ASSERT_TRUE(waitUntil([&] {
        // One deadline for each of the two processes. The second condition makes sure the earliest
        // of them lies a full grace ahead, so the single step below reaches both.
        return clock->pendingDeadlines() >= 2 && clock->nextDeadline() == clock->now() + kTerminationGrace;
    }));
    clock->advance(kTerminationGrace);
    // Both are killed after the grace and reaped.
    auto gone = [](const SeenProcess &p) { return p.gone(); };
    EXPECT_TRUE(waitUntil([&] { return std::all_of(seen.begin(), seen.end(), gone); }, 15s));
    EXPECT_TRUE(waitUntil([&] { return pidfdsOfEndedProcesses() <= before; }))
        << pidfdsOfEndedProcesses() << " held, " << before << " before";
    for (const SeenProcess &p : seen)
        if (p.running()) ::kill(p.pid(), SIGKILL);
    // The app object goes before the registry is cancelled, while the services it may still talk
    // to are there.
    app.reset();
    registry->cancel();
}

// A service that goes while an alternate app runs ends the app and keeps no
// process descriptor of it.
TEST_F(ShellServiceTest, AnAlternateAppRunningWhenTheServiceGoesLeavesNoDescriptorBehind) {
    server_->cancel();
    start({{kAlternateAppEntitlement, true}, {appregistry::kInstallEntitlement, true}});
    auto listener = ipc::Listener::create(appregistry::kServiceName, dispatch::Queue::createSerial("test.registry"));
    ASSERT_TRUE(listener);
    auto registry = appregistry::AppRegistryServer::createWithListener(listener);
    const std::string program = root_.path() + "/runner";
    // This one does not ignore SIGTERM.
    ASSERT_NO_FATAL_FAILURE(installLoopingApp(program, "com.example.runner", "Runner", false));

    const size_t before = pidfdsOfEndedProcesses();
    auto app = AlternateSystemApp::createForBundleIdentifier("com.example.runner");
    std::atomic<int> launched{0};
    AlternateSystemApp::Delegate d;
    d.didLaunch = [&] { ++launched; };
    app->setDelegate(d);
    app->activate();
    ASSERT_TRUE(waitUntil([&] { return launched == 1; }));
    pid_t pid = 0;
    ASSERT_TRUE(waitUntil([&] {
        std::istringstream in(readFile(program + ".pids"));
        // The reading fails while the file is missing or empty, which keeps the wait going until
        // the script has written its pid.
        return static_cast<bool>(in >> pid);
    }));
    const SeenProcess runner(pid);
    // Tells when the server object itself is gone. If the running app's bookkeeping kept it alive
    // after cancel(), the wait below would run out.
    std::weak_ptr<ShellServer> weak = server_;
    server_->cancel();
    server_.reset();
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
    EXPECT_TRUE(waitUntil([&] { return runner.gone(); }, 15s));
    EXPECT_TRUE(waitUntil([&] { return pidfdsOfEndedProcesses() <= before; }))
        << pidfdsOfEndedProcesses() << " held, " << before << " before";
    // Cleans up when the expectations above failed. Asking the remembered process first avoids
    // signalling another one that has since got the pid.
    if (runner.running()) ::kill(pid, SIGKILL);
    app.reset();
    registry->cancel();
}

// Open-URL: an address of a scheme an installed app claims goes to that
// app's own process, at once while it runs, else when it next reports.
class ShellOpenURLTest : public ShellTerminationTest {
  protected:
    // Does not call the parent's SetUp, which would start the shell with a different set: here the
    // install entitlement takes the place of the termination one, so the trust anchor is installed
    // again.
    void SetUp() override {
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca",
                                                            platform::trust::kCodeSigningAnchorsFolder));
        start({{kControlEntitlement, true}, {kLaunchEntitlement, true}, {appregistry::kInstallEntitlement, true}});
        auto listener = ipc::Listener::create(appregistry::kServiceName, dispatch::Queue::createSerial("test.registry"));
        ASSERT_TRUE(listener);
        registry_ = appregistry::AppRegistryServer::createWithListener(listener);
        appregistry::ApplicationRecord road{"com.example.road", "Road", {}, {}};
        // The claim that decides the routing: addresses that begin with roadmap: belong to this
        // app.
        road.urlSchemes = {"roadmap"};
        ASSERT_TRUE(appregistry::installApplication(road));
    }
    void TearDown() override {
        // The shell is stopped first, then the registry it asks. The registry is null when SetUp
        // failed before making it.
        ShellTerminationTest::TearDown();
        if (registry_) registry_->cancel();
    }
    bool open(const std::string &url) {
        std::atomic<int> result{0};
        openSensitiveURL(url, [&](const Error &e) { result = e.domain().empty() ? 1 : 2; });
        EXPECT_TRUE(waitUntil([&] { return result.load() != 0; }));
        return result == 1;
    }
    std::shared_ptr<appregistry::AppRegistryServer> registry_;
};

TEST_F(ShellOpenURLTest, AnAppGetsTheURLsOfItsSchemeWhileItRunsAndThoseOpenedBeforeItStarted) {
    // No process of the app runs yet, so this address has to be kept until the app reports.
    ASSERT_TRUE(open("roadmap://route/1"));
    // No installed app claims this scheme. Opening it still succeeds and is listed, but the app
    // must not receive it.
    ASSERT_TRUE(open("elsewhere://route/9"));
    const std::string out = root_.path() + "/app.out";
    auto app = runApp({"urls"});
    ASSERT_TRUE(waitUntil([&] { return readFile(out).find("url roadmap://route/1\n") != std::string::npos; }))
        << readFile(out);
    // The scheme is compared ignoring case.
    ASSERT_TRUE(open("RoadMap://route/2"));
    // The app gets the address as it was written, capitals included; case is ignored only when
    // matching the scheme.
    ASSERT_TRUE(waitUntil([&] { return readFile(out).find("url RoadMap://route/2\n") != std::string::npos; }))
        << readFile(out);
    app.signal(SIGKILL);
    app.wait(10s);
    EXPECT_EQ(readFile(out).find("elsewhere"), std::string::npos) << readFile(out);
    // Handed over once: a later start gets nothing again.
    std::filesystem::remove(out);
    auto again = runApp({"urls"});
    ASSERT_TRUE(open("roadmap://route/3"));
    ASSERT_TRUE(waitUntil([&] { return readFile(out).find("url roadmap://route/3\n") != std::string::npos; }));
    // The new process has just received the third address. Had the first one been kept for another
    // delivery, it would have been due when this process reported, before the third was opened.
    EXPECT_EQ(readFile(out).find("route/1"), std::string::npos) << readFile(out);
    again.signal(SIGKILL);
    again.wait(10s);
    auto all = launches();
    // The four addresses opened, among them the unclaimed one: the list records what was asked
    // for, whether or not an app received it.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].url, "roadmap://route/1");
}

}  // namespace
}  // namespace platform::shell
