// The shown-protocols list as apps are removed: a protocol no app declares
// any more leaves it, asked of the app registry.

#include <gtest/gtest.h>

#include "accessory/session/nbx/workspace_observer.h"
#include "accessory/transport/server/tests/server_fixture.h"
#include "platform/appregistry/app_registry.h"
#include "platform/ipc/listener.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_multiple.h"

namespace accessory::test {
namespace {

using platform::Value;
namespace reg = platform::appregistry;

constexpr const char *kShownKey = "OptionalSDKProtocolsShownKey";

Value removedApp(const std::string &bundleID, const std::vector<std::string> &protocols) {
    Value::Array list;
    for (const auto &p : protocols) list.push_back(Value(p));
    Value app = Value::dictionary();
    app.set(kACPWorkspaceApplicationBundleIDKey, bundleID);
    app.set(kACPWorkspaceApplicationProtocolsKey, Value(std::move(list)));
    return app;
}

Value stringArray(const std::vector<std::string> &items) {
    Value::Array list;
    for (const auto &i : items) list.push_back(Value(i));
    return Value(std::move(list));
}

class ApplicationsTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure()) return;
        auto listener = platform::ipc::Listener::create(reg::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.appregistry"));
        ASSERT_TRUE(listener);
        registry_ = reg::AppRegistryServer::createWithListener(listener);
        ASSERT_TRUE(registry_);
    }
    void TearDown() override {
        for (const auto &id : installed_) reg::uninstallApplication(id);
        if (registry_) registry_->cancel();
        platform::prefs::removeValue(kACPAcpdPreferencesDomain, kShownKey);
        ServerTest::TearDown();
    }
    void install(const reg::ApplicationRecord &app) {
        ASSERT_TRUE(reg::installApplication(app));
        installed_.push_back(app.bundleID);
    }

    std::shared_ptr<reg::AppRegistryServer> registry_;
    std::vector<std::string> installed_;
};

// The server asks the registry itself: a protocol another app still
// declares stays, one nobody declares goes.
TEST_F(ApplicationsTest, AProtocolNoAppDeclaresAnyMoreLeavesTheShownList) {
    install({"com.example.other", "Other", {"com.example.kept"}, {}});
    ASSERT_TRUE(platform::prefs::setValue(kACPAcpdPreferencesDomain, kShownKey,
                                          stringArray({"com.example.road-protocol", "com.example.kept"})));
    server_->applicationsDidUninstall(
        {removedApp("com.example.road", {"com.example.Road-Protocol", "com.example.kept"})});
    const Value shown = platform::prefs::copyValue(kACPAcpdPreferencesDomain, kShownKey);
    EXPECT_EQ(shown, stringArray({"com.example.kept"})) << shown.description();
}

}  // namespace
}  // namespace accessory::test
