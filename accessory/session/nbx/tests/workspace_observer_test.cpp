// The workspace observer and the event logger.

#include "accessory/session/nbx/workspace_observer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "accessory/session/nbx/event_logger.h"
#include "platform/dispatch/group.h"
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
