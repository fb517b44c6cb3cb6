// The foreground application monitor against the shell's service core in
// process: the foreground set, the first layout, the delegate and look-ups.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "accessory/identity/ea_app_state_monitor.h"
#include "platform/ipc/listener.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell_server.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using corvel::testing::waitUntil;
namespace shell = platform::shell;

// Keeps the reported changes in arrival order, so a test can index them. The test polls count()
// while reports may arrive on another thread, so each access to heard takes the mutex.
class Recorder : public ACPApplicationStateMonitorDelegate {
  public:
    void applicationStateChanged(const ACPApplicationInfo &info) override {
        std::lock_guard lock(mutex);
        heard.push_back(info);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return heard.size();
    }
    std::mutex mutex;
    std::vector<ACPApplicationInfo> heard;
};

class AppStateMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The policy is keyed by executable path. The test binary grants itself the control
        // entitlement because set() changes application states from this same process.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{self, {{shell::kControlEntitlement, true}}}}));
        auto listener = platform::ipc::Listener::create(shell::kShellServiceName,
                                                        platform::dispatch::Queue::createSerial("test.shell"));
        ASSERT_TRUE(listener);
        server_ = shell::ShellServer::createWithListener(listener);
    }
    void TearDown() override {
        // server_ is null when SetUp stopped at a failed assertion, since gtest still runs
        // TearDown then, or when a test has released the server itself.
        if (server_) server_->cancel();
    }
    // A failed ASSERT here returns from this helper only; the calling test carries on with the
    // failure recorded.
    static void set(const std::string &id, uint32_t state, int32_t pid = 7) {
        ASSERT_TRUE(shell::setApplicationState({id, state, pid}));
    }

    // Declared before server_, so it is destroyed after it.
    corvel::testing::TempRoot root_;
    std::shared_ptr<shell::ShellServer> server_;
};

TEST_F(AppStateMonitorTest, TheForegroundSetStartsFromTheScreenAndFollowsStateChanges) {
    set("com.corvel.onscreen", kACPApplicationStateForeground);
    ACPApplicationStateMonitor monitor;
    Recorder recorder;
    monitor.setDelegate(&recorder);
    EXPECT_TRUE(monitor.foregroundAppBundleIDs().empty());
    monitor.startObserving();
    // Already on screen: it changes no state, the first layout adds it.
    ASSERT_TRUE(waitUntil([&] { return monitor.foregroundAppBundleIDs().count("com.corvel.onscreen") == 1; }));
    // The first layout fills the set without telling the delegate. The later counts therefore
    // cover state changes alone: 0 here, then 2, then 4.
    EXPECT_EQ(recorder.count(), 0u);

    set("Com.Corvel.Road", kACPApplicationStateForeground);
    set("com.corvel.obscured", kACPApplicationStateForegroundObscured);
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 2; }));
    // An obscured application counts as foreground too, and the one from the first layout stays
    // beside the two reported ones.
    EXPECT_EQ(monitor.foregroundAppBundleIDs(),
              (std::set<std::string>{"Com.Corvel.Road", "com.corvel.obscured", "com.corvel.onscreen"}));
    EXPECT_TRUE(monitor.isInForeground("com.corvel.road"));  // stored as reported, compared ignoring case

    set("Com.Corvel.Road", kACPApplicationStateBackground);
    set("com.corvel.onscreen", kACPApplicationStateSuspended);
    // Two more changes make 2 + 2 = 4. Background and suspended both take an application out of
    // the set, which leaves only the obscured one.
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 4; }));
    EXPECT_EQ(monitor.foregroundAppBundleIDs(), std::set<std::string>{"com.corvel.obscured"});
    {
        // heard is read directly here, so the lock is taken by hand. The block ends it before
        // count() is called again, which would otherwise lock a non-recursive mutex twice on one
        // thread.
        std::lock_guard lock(recorder.mutex);
        // Index 2 is the third report, the first after the two foreground changes.
        EXPECT_EQ(recorder.heard[2].bundleID, "Com.Corvel.Road");
        EXPECT_EQ(recorder.heard[2].applicationState, kACPApplicationStateBackground);
        EXPECT_EQ(recorder.heard[2].processID, 7);
    }

    monitor.stopObserving();
    // Stopping empties the set, although com.corvel.obscured is still in the foreground for the
    // shell.
    EXPECT_TRUE(monitor.foregroundAppBundleIDs().empty());
    set("com.corvel.late", kACPApplicationStateForeground);
    // A fresh monitor hears of the change; the stopped one does not.
    ACPApplicationStateMonitor other;
    Recorder otherRecorder;
    other.setDelegate(&otherRecorder);
    other.startObserving();
    set("com.corvel.later", kACPApplicationStateForeground);
    // One report, not two: com.corvel.late came to the foreground before this monitor started, so
    // only com.corvel.later is a change to it. Its arrival also shows that the shell has sent out
    // the change, which gives the checks on the stopped monitor their meaning.
    ASSERT_TRUE(waitUntil([&] { return otherRecorder.count() == 1; }));
    EXPECT_EQ(recorder.count(), 4u);
    EXPECT_TRUE(monitor.foregroundAppBundleIDs().empty());
    other.stopObserving();
}

TEST_F(AppStateMonitorTest, LookUpsAnswerByBundleIDAndProcessAndUnknownWithoutAShell) {
    set("com.corvel.road", kACPApplicationStateBackground, 4242);
    ACPApplicationStateMonitor monitor;  // never started: look-ups need no observation
    auto byID = monitor.applicationInfoForBundleIDSync("com.corvel.road");
    EXPECT_EQ(byID.applicationState, kACPApplicationStateBackground);
    EXPECT_EQ(byID.processID, 4242);
    auto byPID = monitor.applicationInfoForPIDSync(4242);
    EXPECT_EQ(byPID.bundleID, "com.corvel.road");
    // An identifier the shell was never given yields the unknown state, as does process ID 0
    // below.
    EXPECT_EQ(monitor.applicationInfoForBundleIDSync("com.corvel.none").applicationState, kACPApplicationStateUnknown);
    EXPECT_EQ(monitor.applicationInfoForPIDSync(0).applicationState, kACPApplicationStateUnknown);

    // With the service cancelled and released, the next look-up has no shell to answer it.
    server_->cancel();
    server_.reset();
    ACPApplicationStateMonitor alone;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(alone.applicationInfoForBundleIDSync("com.corvel.road").applicationState, kACPApplicationStateUnknown);
    // The look-up may fail at once or wait out its timeout; the extra second allows for scheduling
    // delay.
    EXPECT_LE(std::chrono::steady_clock::now() - start, ACPApplicationStateMonitor::kLookupTimeout + std::chrono::seconds(1));
}

}  // namespace
}  // namespace accessory
