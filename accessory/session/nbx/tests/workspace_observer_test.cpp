// The workspace observer and the event logger.

#include "accessory/session/nbx/workspace_observer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "accessory/session/nbx/event_logger.h"
#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

using namespace accessory;
using platform::Value;
using platform::notify::DistributedCenter;
using namespace std::chrono_literals;

// Answers only the uninstall events, as the transport server does.
class UninstallDelegate : public ACPWorkspaceObserverDelegate {
  public:
    void applicationsWillUninstall(const Value::Array &apps) override { record("will", apps); }
    void applicationsDidUninstall(const Value::Array &apps) override { record("did", apps); }
    void record(const std::string &what, const Value::Array &apps) {
        std::lock_guard lock(mutex);
        seen.push_back(what + ":" + (apps.empty() ? std::string() : apps[0].get("id")->stringValue()));
        got.signal();
    }
    std::mutex mutex;
    std::vector<std::string> seen;
    platform::dispatch::Semaphore got{0};
};

Value appsInfo(const char *id) {
    Value app = Value::dictionary();
    app.set("id", id);
    Value info = Value::dictionary();
    info.set(kACPWorkspaceApplicationsKey, Value(Value::Array{app}));
    return info;
}

TEST(WorkspaceObserverTest, ForwardsOnlyWhileObservingAndOnlyWhatTheDelegateTakes) {
    corvel::testing::TempRoot root;
    auto observer = std::make_shared<ACPWorkspaceObserver>();
    auto delegate = std::make_shared<UninstallDelegate>();
    observer->setDelegate(delegate);
    ASSERT_TRUE(observer->startObserving());
    ASSERT_TRUE(observer->startObserving());  // idempotent

    auto &center = DistributedCenter::defaultCenter();
    ASSERT_TRUE(center.post(kACPWorkspaceApplicationsDidInstall, appsInfo("a")));  // not taken
    ASSERT_TRUE(center.post(kACPWorkspaceApplicationsWillUninstall, appsInfo("b")));
    ASSERT_TRUE(center.post(kACPWorkspaceApplicationsDidUninstall, appsInfo("c")));
    ASSERT_TRUE(delegate->got.wait(5s));
    ASSERT_TRUE(delegate->got.wait(5s));
    {
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->seen, (std::vector<std::string>{"will:b", "did:c"}));
    }

    observer->stopObserving();
    EXPECT_FALSE(observer->isObserving());
    ASSERT_TRUE(center.post(kACPWorkspaceApplicationsDidUninstall, appsInfo("d")));
    EXPECT_FALSE(delegate->got.wait(200ms));

    // The delegate is not retained.
    ASSERT_TRUE(observer->startObserving());
    std::weak_ptr<UninstallDelegate> weak = delegate;
    delegate.reset();
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(center.post(kACPWorkspaceApplicationsDidUninstall, appsInfo("e")));
}

// Every event, with each app's bundle ID and protocols.
class RecordingDelegate : public ACPWorkspaceObserverDelegate {
  public:
    void applicationsDidInstall(const Value::Array &apps) override { record("did-install", apps); }
    void applicationsDidUninstall(const Value::Array &apps) override { record("did-uninstall", apps); }
    void record(const std::string &what, const Value::Array &apps) {
        std::lock_guard lock(mutex);
        for (const Value &app : apps) {
            std::string line = what + ":" + app.get(kACPWorkspaceApplicationBundleIDKey)->stringValue();
            if (const Value *protocols = app.get(kACPWorkspaceApplicationProtocolsKey))
                for (const Value &p : *protocols->asArray()) line += " " + p.stringValue();
            seen.push_back(line);
        }
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

// Installs and removals are the app registry's: the observer hears them from
// the registry daemon while it observes, and not once it stops.
TEST(WorkspaceObserverTest, HearsTheAppRegistrysInstallsAndRemovals) {
    namespace reg = platform::appregistry;
    corvel::testing::TempRoot root;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{CORVEL_APPREGISTRYD_PATH, {}}, {corvel::testing::selfPath(), {{reg::kInstallEntitlement, true}}}}));
    auto registry = corvel::testing::ChildProcess::start(CORVEL_APPREGISTRYD_PATH);
    ASSERT_TRUE(corvel::testing::waitUntil(
        [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(reg::kServiceName)); }));

    auto observer = std::make_shared<ACPWorkspaceObserver>();
    auto delegate = std::make_shared<RecordingDelegate>();
    observer->setDelegate(delegate);
    ASSERT_TRUE(observer->startObserving());
    ASSERT_TRUE(reg::installApplication({"com.example.road", "Road", {"com.example.road-protocol"}, {}}));
    ASSERT_TRUE(reg::uninstallApplication("com.example.road"));
    const std::vector<std::string> expected{"did-install:com.example.road com.example.road-protocol",
                                            "did-uninstall:com.example.road com.example.road-protocol"};
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return delegate->lines() == expected; }));
    EXPECT_EQ(delegate->lines(), expected);

    // Once stopped, it hears no more: a second observer hearing a later
    // install marks when the first would have heard it.
    observer->stopObserving();
    auto later = std::make_shared<ACPWorkspaceObserver>();
    auto laterDelegate = std::make_shared<RecordingDelegate>();
    later->setDelegate(laterDelegate);
    ASSERT_TRUE(later->startObserving());
    ASSERT_TRUE(reg::installApplication({"com.example.plain", "Plain", {}, {}}));
    EXPECT_TRUE(corvel::testing::waitUntil(
        [&] { return laterDelegate->lines() == std::vector<std::string>{"did-install:com.example.plain"}; }));
    EXPECT_EQ(delegate->lines(), expected);
    later->stopObserving();
    registry.signal(SIGTERM);
    EXPECT_TRUE(registry.wait(10s));
}

TEST(EventLoggerTest, LinesCarryTheirTypeAndKeyValuePairs) {
    platform::log::MemorySink sink;
    std::string line;
    ACPEventLogger::AddToStrWithKeyAndValue(line, "AccessorySerialNumber", "S1");
    ACPEventLogger::AddToStrWithKeyAndValue(line, "InterfaceModuleSerialNumber", "M2");
    EXPECT_EQ(line, "AccessorySerialNumber = S1;InterfaceModuleSerialNumber = M2;");
    ACPEventLogger::LogMsgWithStr(kACPEventLogTypeAttach, line + "\xC3\xA9");
    ACPEventLogger::LogMsgWithStr(7, "x");
    EXPECT_TRUE(sink.contains("AcpLoggerEventType=AcpLoggerEventTypeAttach " + line));
    EXPECT_FALSE(sink.contains("\xC3\xA9"));
    EXPECT_TRUE(sink.contains("AcpLoggerEventType=AcpLoggerEventTypeUnknown x"));
}

}  // namespace
