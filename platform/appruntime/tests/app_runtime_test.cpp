// The wrist-app runtime's states as its clients see them change.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/appregistry/app_registry.h"
#include "platform/appruntime/app_runtime.h"
#include "platform/shell/shell_server.h"
#include "tests/support/test_support.h"

using namespace platform::appruntime;
using platform::Value;
using namespace std::chrono_literals;

namespace {

// Collects reports from callbacks for the test to wait on. The mutex guards values, so the test
// takes it as well before it looks inside.
struct Heard {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Value> values;
    void add(const Value &v) {
        std::lock_guard lock(m);
        values.push_back(v);
        cv.notify_all();
    }
    // Waits for a total, not for n more: the second wait of a test asks for 2. Reports that came
    // before the call count, because the condition is tested first. After ten seconds the result
    // is false.
    bool wait(size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 10s, [&] { return values.size() >= n; });
    }
};

}  // namespace

TEST(AppRuntimeTest, ProcessStatesOfInterestedAppsAreReportedOnChange) {
    corvel::testing::TempRoot root;
    // Process states are the shell's, here its service in process; this
    // test sets them as the control.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::canonical("/proc/self/exe").string(),
                {{platform::shell::kControlEntitlement, Value(true)}}}}));
    // The service gets a serial queue of its own, so it can go on working while the test's thread
    // blocks in heard.wait.
    auto shell = platform::shell::ShellServer::createWithListener(platform::ipc::Listener::create(
        platform::shell::kShellServiceName, platform::dispatch::Queue::createSerial("test.shell")));
    ASSERT_TRUE(shell);
    auto monitor = BDSApplicationStateMonitor::create();
    Heard heard;
    monitor->setHandler([&](const Value &r) { heard.add(r); });
    monitor->updateInterestedBundleIDs({"com.example.watch"});
    // Changed first on purpose: a report for this app, which is not among the interesting ones,
    // would take the place of values[0] below.
    ASSERT_TRUE(setProcessStateForBundleID("com.example.other", BDSApplicationStateForegroundRunning));
    ASSERT_TRUE(setProcessStateForBundleID("com.example.watch", BDSApplicationStateBackgroundTaskSuspended));
    ASSERT_TRUE(heard.wait(1));
    // The state of an app outside the interesting set can still be asked for; only its reports are
    // held back.
    EXPECT_EQ(monitor->applicationStateForApplication("com.example.other"), BDSApplicationStateForegroundRunning);
    ASSERT_TRUE(setProcessStateForBundleID("com.example.watch", BDSApplicationStateTerminated));
    ASSERT_TRUE(heard.wait(2));
    std::lock_guard lock(heard.m);
    ASSERT_EQ(heard.values.size(), 2u);
    EXPECT_EQ(heard.values[0].get(BDSApplicationStateDisplayIDKey)->stringValue(), "com.example.watch");
    // Fixes the numbers that clients receive: 2 for suspended, 1 for terminated.
    EXPECT_EQ(heard.values[0].get(BDSApplicationStateKey)->uintValue(), 2u);
    EXPECT_EQ(heard.values[1].get(BDSApplicationStateKey)->uintValue(), 1u);
    // The shell has no process-server state.
    EXPECT_FALSE(setProcessStateForBundleID("com.example.watch", BDSApplicationStateProcessServer));
    // The handler refers to heard, which was declared after monitor and would be destroyed before
    // it, so monitor is let go by hand.
    monitor.reset();
    shell->cancel();
}

TEST(AppRuntimeTest, UIStatesAndCapabilitiesAndCompanions) {
    corvel::testing::TempRoot root;
    auto manager = GVQuibApplicationManagerConnection::create();
    Heard heard;
    // Starts with no apps. 15 is 1 + 2 + 4 + 8, so the flags looked up below, 1, 2 and 8, are
    // within the mask.
    manager->startObservingBandkitApplicationUIActiveStateInfoInterestedStateTypesCallback(
        {}, 15, [&](const Value &states, const std::optional<platform::Error> &) { heard.add(states); });
    manager->addObservedBandkitApplicationUIActiveState("com.example.watch");
    // Observing an app brings a first report by itself, before this test has set a state; the
    // change below is the second.
    ASSERT_TRUE(heard.wait(1));
    ASSERT_TRUE(setUIStateForBundleID("com.example.watch", kUIStateAppActive | kUIStateActiveInBackground));
    ASSERT_TRUE(heard.wait(2));
    {
        std::lock_guard lock(heard.m);
        // A report maps the bundle ID to a dictionary keyed by each flag's number as text. A flag
        // that is not set is present as false, not left out.
        const Value *flags = heard.values.back().get("com.example.watch");
        ASSERT_TRUE(flags);
        EXPECT_TRUE(flags->get("1")->boolValue());
        EXPECT_FALSE(flags->get("2")->boolValue());
        EXPECT_TRUE(flags->get("8")->boolValue());
    }

    ASSERT_TRUE(setExtensionCapabilitiesForBundleID("com.example.watch.extension",
                                                    Value(Value::Dictionary{{GVExtensionBackgroundTaskSupportKey, Value(1)}})));
    Value caps;
    // caps is read right after the call without a wait, so the test also needs the completion to
    // run before the fetch returns.
    manager->fetchExtensionCapabilitiesForAppBundleIDCompletionBlock(
        "com.example.watch.extension", [&](const Value &v, const std::optional<platform::Error> &) { caps = v; });
    EXPECT_EQ(caps.get(GVExtensionBackgroundTaskSupportKey)->intValue(), 1);

    // The companion look-ups ask the registry service, here in process.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::canonical("/proc/self/exe").string(),
                {{platform::appregistry::kInstallEntitlement, Value(true)}}}}));
    auto registry = platform::appregistry::AppRegistryServer::createWithListener(platform::ipc::Listener::create(
        platform::appregistry::kServiceName, platform::dispatch::Queue::createSerial("test.appregistry")));
    ASSERT_TRUE(registry);
    // This one record serves both look-ups below: from the extension to its companion app, and
    // back from the app to the extension.
    platform::appregistry::ApplicationRecord ext;
    ext.bundleID = "com.example.watch.extension";
    ext.kind = "extension";
    ext.companionAppIdentifier = "com.example.companion";
    ASSERT_TRUE(platform::appregistry::installApplication(ext));
    auto &companion = GVCompanionConnection::sharedConnection();
    EXPECT_EQ(companion.companionApplicationBundleIdentifierForExtensionIdentifier("com.example.watch.extension"),
              "com.example.companion");
    EXPECT_EQ(companion.extensionIdentifieForCompanionApplicationBundleIdentifier("com.example.companion"),
              "com.example.watch.extension");
    // An identifier that was not installed gives no value.
    EXPECT_FALSE(companion.companionApplicationBundleIdentifierForExtensionIdentifier("com.example.none"));
    registry->cancel();
}
