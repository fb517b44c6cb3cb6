#pragma once
// The fixture of tests that drive FitRingsApp from outside: the app on the
// test clock, in UTC and American English, with its UI control service
// under the test's own name.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/ipc/service_address.h"
#include "platform/shell/ui_control.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

class FitRingsAppTest : public ::testing::Test {
  protected:
    explicit FitRingsAppTest(std::string controlService) : controlService_(std::move(controlService)) {}

    // Starts the app, its output in <root>/app.out, and waits until its
    // control service takes connections.
    void launchApp(const std::string &program) {
        app = corvel::testing::ChildProcess::startWithOutputIn(
            root.path() + "/app.out", program, {},
            {{"TZ", "UTC"}, {"LC_ALL", "en_US"}, {"CORVEL_TEST_CLOCK", "1"}, {"CORVEL_UI_CONTROL_SERVICE", controlService_}});
        ASSERT_TRUE(corvel::testing::waitUntil([this] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(controlService_));
        }));
    }
    platform::Value control(platform::Value::Dictionary request) {
        return platform::shell::appUIControl(controlService_, platform::Value(std::move(request)));
    }
    bool ok(platform::Value::Dictionary request) {
        platform::Value reply = control(std::move(request));
        const platform::Value *r = reply.get("result");
        return r && r->boolValue(false);
    }
    std::string dump() {
        platform::Value reply = control({{"action", platform::Value("dump")}});
        const platform::Value *d = reply.get("dump");
        return d && d->asString() ? *d->asString() : std::string();
    }
    bool advance(double seconds) {
        return ok({{"action", platform::Value("advance")}, {"seconds", platform::Value(seconds)}});
    }

    corvel::testing::TempRoot root;
    corvel::testing::ChildProcess app;

  private:
    std::string controlService_;
};
