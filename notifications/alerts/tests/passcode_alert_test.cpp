// The paired unlock passcode alert in process: requests over its real
// service, the shell's alert host showing the entry, a verified passcode
// played by the test (the key store is not running), and the twin-unlock
// manager replaced for the pairing.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "notifications/alerts/pu_alert_bundle_controller.h"
#include "platform/shell/plugin_host.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace notifications {
namespace {

using namespace platform::runtime::literals;
namespace shell = platform::shell;
namespace pairing = platform::pairing;
using platform::crypto::SecretBytes;

class FakeTwinUnlock : public pairing::TwinUnlockManager {
  public:
    void enableUnlockWithDefaultDevicePasscodeCompletion(const SecretBytes &passcode, Completion completion) override {
        asked.push_back(std::string(passcode.data(), passcode.data() + passcode.size()));
        auto answer = [this, completion] {
            completion(succeed, succeed ? std::nullopt
                                        : std::optional(platform::Error::make(pairing::kTwinUnlockErrorDomain,
                                                                              pairing::kTwinUnlockErrorPhoneLocked,
                                                                              "locked")));
        };
        if (hold) held = answer;
        else answer();
    }
    std::vector<std::string> asked;
    bool succeed = true;
    // While set, the pairing's answer waits in held until the test gives it.
    bool hold = false;
    std::function<void()> held;
};

// A host that shows nothing.
class RefusingHost : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(RefusingHost, platform::runtime::QFObject)
    void activate(const Id &, const Id &, bool) {}
};
PLATFORM_RUNTIME_REGISTER(RefusingHost) { c.method<&RefusingHost::activate>("alertProvider:requestActivate:animated:"); }

struct Answer {
    bool called = false, success = false;
    int64_t code = 0;
};

class PasscodeAlertTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        shell::resetShell();
        twin_ = std::make_shared<FakeTwinUnlock>();
        pairing::TwinUnlockManager::setSharedForTesting(twin_);
        start(true);
    }
    void TearDown() override {
        controller_.reset();
        host_.reset();
        pairing::TwinUnlockManager::setSharedForTesting(nullptr);
        shell::resetShell();
        UITestCase::TearDown();
    }
    void start(bool entitled) {
        controller_.reset();
        host_.reset();
        platform::Value::Dictionary e;
        if (entitled) e[kPUPasscodeActionsClientEntitlement] = true;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(), e}}));
        host_ = std::make_shared<shell::ShellPluginHost>();
        controller_ = platform::runtime::cast<PUAlertBundleController>(host_->adopt(PUAlertBundleController::runtimeClass()));
        ASSERT_TRUE(controller_);
    }
    // Runs the main queue until the condition holds (real time).
    bool pump(const std::function<bool()> &condition) {
        return corvel::testing::waitUntil([&] {
            platform::ui::input::settle();
            return condition();
        });
    }
    std::shared_ptr<Answer> request(int32_t action, int32_t type, std::optional<std::string> existing = std::nullopt) {
        auto answer = std::make_shared<Answer>();
        std::optional<SecretBytes> passcode;
        if (existing) passcode = SecretBytes(platform::crypto::ByteView(reinterpret_cast<const uint8_t *>(existing->data()), existing->size()));
        controller_->requestRemoteActionTypeExistingPasscodeCompletion(
            action, type, passcode, [answer](bool ok, const std::optional<platform::Error> &e) {
                answer->called = true;
                answer->success = ok;
                answer->code = e ? e->code() : 0;
            });
        platform::ui::input::settle();
        return answer;
    }
    void verify(const std::string &passcode) {
        controller_->passcodeViewControllerDidVerifyPasscode(
            controller_->_passcodeController(),
            SecretBytes(platform::crypto::ByteView(reinterpret_cast<const uint8_t *>(passcode.data()), passcode.size())));
        platform::ui::input::settle();
    }
    static Id shown() { return shell::WUISAlertHost::sharedHost()->activeAlert(); }

    corvel::testing::TempRoot root_;
    std::shared_ptr<FakeTwinUnlock> twin_;
    std::shared_ptr<shell::ShellPluginHost> host_;
    std::shared_ptr<PUAlertBundleController> controller_;
};

TEST_F(PasscodeAlertTest, EachActionShowsItsEntry) {
    struct Case {
        int32_t action, type;
        int64_t mode;
        bool complex, change, reentry;
    } cases[] = {{1, 0, 1, false, false, false}, {3, 2, 3, true, false, false}, {5, 0, 0, false, false, false},
                 {6, 0, 0, false, false, false}, {7, 0, 0, false, false, true},  {2, 2, 0, true, true, false},
                 {4, 1, 0, false, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        request(c.action, c.type, std::string("1234"));
        auto vc = controller_->_passcodeController();
        ASSERT_TRUE(vc);
        EXPECT_EQ(vc->isChange(), c.change);
        if (!c.change) {
            EXPECT_EQ(vc->mode(), c.mode);
        }
        EXPECT_EQ(vc->isComplex(), c.complex);
        EXPECT_EQ(vc->shouldShowReentryPrompt(), c.reentry);
        EXPECT_TRUE(vc->shouldShowCancel() && vc->shouldShowSpinnerOnEntry() && !vc->shouldUseLockScreenAnimation());
        ASSERT_TRUE(controller_->_alertViewController());
        EXPECT_EQ(shown(), Id(controller_->_alertViewController()));
        auto light = controller_->backlightAssertion();
        ASSERT_TRUE(light);
        EXPECT_EQ(light->reason(), "remote passcode action");
        EXPECT_TRUE(light->preventsScreenOff() && !light->preventsGestures());
        EXPECT_EQ(light->timeout(), kPUBacklightTimeout);
    }
}

TEST_F(PasscodeAlertTest, OutcomesOfARequest) {
    // Nothing pending: action 0 succeeds at once and shows nothing.
    auto none = request(0, 0);
    EXPECT_TRUE(none->called && none->success);
    EXPECT_FALSE(shown());

    auto entered = request(1, 0);
    EXPECT_FALSE(entered->called);
    verify("1234");
    EXPECT_TRUE(entered->called && entered->success);
    EXPECT_TRUE(pump([] { return !shown(); }));
    EXPECT_TRUE(twin_->asked.empty());

    // Action 4 pairs with the verified passcode and reports the pairing.
    twin_->succeed = false;
    auto paired = request(4, 0);
    verify("2580");
    ASSERT_TRUE(pump([&] { return paired->called; }));
    EXPECT_FALSE(paired->success);
    EXPECT_EQ(paired->code, pairing::kTwinUnlockErrorPhoneLocked);
    EXPECT_EQ(twin_->asked, std::vector<std::string>{"2580"});

    auto cancelled = request(5, 0);
    controller_->_alertViewController()->_cancel();
    EXPECT_TRUE(cancelled->called && !cancelled->success);
    EXPECT_EQ(cancelled->code, kPUErrorCancelled);

    auto incomplete = request(6, 0);
    controller_->passcodeViewControllerDidComplete(controller_->_passcodeController(), false);
    EXPECT_EQ(incomplete->code, kPUErrorCancelled);

    // A pending one is finished with failure by action 0, which succeeds.
    auto pending = request(1, 0);
    auto cancel = request(0, 0);
    EXPECT_TRUE(pending->called && !pending->success && pending->code == 0);
    EXPECT_TRUE(cancel->called && cancel->success);
    EXPECT_TRUE(pump([] { return !shown(); }));
}

TEST_F(PasscodeAlertTest, ASecondRequestReplacesTheFirstWhoseCompletionIsDropped) {
    auto first = request(1, 0);
    auto firstAlert = controller_->_alertViewController();
    auto second = request(3, 0);
    EXPECT_NE(controller_->_alertViewController(), firstAlert);
    EXPECT_EQ(shown(), Id(controller_->_alertViewController()));
    verify("1234");
    EXPECT_TRUE(second->called && second->success);
    EXPECT_FALSE(first->called);
}

// A finished request takes its own alert down on the main queue's next turn;
// a request shown before that turn keeps its alert, its light and its answer.
TEST_F(PasscodeAlertTest, ARequestShownRightAfterAFinishedOneStaysOnTheScreen) {
    auto answerOf = [](const std::shared_ptr<Answer> &answer) {
        return [answer](bool ok, const std::optional<platform::Error> &e) {
            answer->called = true;
            answer->success = ok;
            answer->code = e ? e->code() : 0;
        };
    };
    auto first = request(1, 0);
    ASSERT_TRUE(shown());
    // Action 0 and the next request arrive together, before the main queue runs.
    auto cancel = std::make_shared<Answer>(), next = std::make_shared<Answer>();
    controller_->requestRemoteActionTypeExistingPasscodeCompletion(0, 0, std::nullopt, answerOf(cancel));
    controller_->requestRemoteActionTypeExistingPasscodeCompletion(3, 0, std::nullopt, answerOf(next));
    platform::ui::input::settle();
    EXPECT_TRUE(first->called && !first->success);
    EXPECT_TRUE(cancel->called && cancel->success);
    ASSERT_TRUE(controller_->_alertViewController());
    EXPECT_EQ(shown(), Id(controller_->_alertViewController()));
    EXPECT_TRUE(controller_->backlightAssertion());
    EXPECT_EQ(controller_->_pendingAction(), 3);
    verify("1234");
    EXPECT_TRUE(next->called && next->success);
    EXPECT_TRUE(pump([] { return !shown(); }));
}

// A pairing still under way when a new request replaces its own answers no one:
// the new request is not given its result, nor is its alert taken down.
TEST_F(PasscodeAlertTest, APairingThatEndsAfterItsRequestWasReplacedLeavesTheNewOneAlone) {
    twin_->hold = true;
    twin_->succeed = false;
    auto paired = request(4, 0);
    verify("2580");
    ASSERT_TRUE(twin_->held);
    auto next = request(3, 0);
    auto alert = controller_->_alertViewController();
    ASSERT_TRUE(alert);
    twin_->held();
    platform::ui::input::settle();
    EXPECT_FALSE(paired->called);
    EXPECT_FALSE(next->called);
    EXPECT_EQ(controller_->_alertViewController(), alert);
    EXPECT_EQ(shown(), Id(alert));
    EXPECT_EQ(controller_->_pendingAction(), 3);
    twin_->hold = false;
    verify("1234");
    EXPECT_TRUE(next->called && next->success);
    EXPECT_EQ(twin_->asked, std::vector<std::string>{"2580"});
}

// A passcode verified on the screen shown is taken for that screen's action,
// even when the next request has been heard and waits for the main queue
// (a pairing still under way when it is replaced answers no one).
TEST_F(PasscodeAlertTest, APasscodeVerifiedBeforeTheNextRequestIsShownServesTheActionOnTheScreen) {
    struct Case {
        int32_t shown, next;
        std::vector<std::string> paired;
        bool answered;
    } cases[] = {{4, 1, {"2580"}, false}, {1, 4, {}, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        twin_->asked.clear();
        auto first = request(c.shown, 0);
        ASSERT_TRUE(controller_->_passcodeController());
        auto next = std::make_shared<Answer>();
        controller_->requestRemoteActionTypeExistingPasscodeCompletion(
            c.next, 0, std::nullopt, [next](bool ok, const std::optional<platform::Error> &) {
                next->called = true;
                next->success = ok;
            });
        verify("2580");
        EXPECT_EQ(first->called, c.answered);
        EXPECT_EQ(first->success, c.answered);
        EXPECT_EQ(twin_->asked, c.paired);
        EXPECT_FALSE(next->called);
        ASSERT_TRUE(pump([&] { return controller_->_pendingAction() == c.next && shown(); }));
        verify("1234");
        EXPECT_TRUE(next->called && next->success);
    }
}

TEST_F(PasscodeAlertTest, RequestsWithoutAnEntryAndARefusedAlertFailWithTheirCodes) {
    for (auto [action, existing] : {std::pair{8, true}, std::pair{-1, true}, std::pair{2, false}}) {
        SCOPED_TRACE(action);
        auto a = request(action, 0, existing ? std::optional<std::string>("1234") : std::nullopt);
        EXPECT_TRUE(a->called && !a->success);
        EXPECT_EQ(a->code, kPUErrorNoPasscodeScreen);
        EXPECT_FALSE(shown());
    }
    auto refusing = std::make_shared<RefusingHost>();
    controller_->setAlertProviderDelegate(refusing);
    auto refused = request(1, 0);
    EXPECT_TRUE(refused->called && !refused->success);
    EXPECT_EQ(refused->code, kPUErrorAlertRefused);
    // The display stays lit until the assertion's own time-out.
    EXPECT_TRUE(controller_->backlightAssertion());
}

class PasscodeServiceTest : public PasscodeAlertTest {
  protected:
    platform::Value ask(const platform::Value &m) {
        auto c = platform::ipc::Connection::createForService(kPUPasscodeActionsService, nullptr);
        c->setEventHandler([](const platform::Value &) {});
        c->activate();
        struct Reply {
            std::mutex mutex;
            std::optional<platform::Value> value;
        };
        auto reply = std::make_shared<Reply>();
        c->sendWithReply(m, nullptr, [reply](const platform::Value &r) {
            std::lock_guard lock(reply->mutex);
            reply->value = r;
        });
        EXPECT_TRUE(pump([&] {
            std::lock_guard lock(reply->mutex);
            return reply->value.has_value();
        }));
        c->cancel();
        std::lock_guard lock(reply->mutex);
        return reply->value.value_or(platform::Value());
    }
    static platform::Value message(int64_t action) {
        platform::Value m = platform::Value::dictionary();
        m.set("action", action);
        m.set("type", int64_t{0});
        return m;
    }
};

TEST_F(PasscodeServiceTest, AnEntitledPeerIsAnsweredOverTheService) {
    EXPECT_TRUE(ask(message(0)).get("success")->boolValue());
    const platform::Value refused = ask(message(9));
    EXPECT_FALSE(refused.get("success")->boolValue());
    EXPECT_EQ(refused.get("error")->get("code")->intValue(), kPUErrorNoPasscodeScreen);
    platform::Value bad = message(1);
    bad.set("existingPasscode", "not bytes");
    EXPECT_FALSE(ask(bad).get("success")->boolValue());
    EXPECT_FALSE(shown());
}

TEST_F(PasscodeServiceTest, APeerWithoutTheEntitlementIsRefused) {
    start(false);
    const platform::Value reply = ask(message(1));
    EXPECT_FALSE(reply.get("success")->boolValue());
    EXPECT_FALSE(reply.get("error"));
    platform::ui::input::settle();
    EXPECT_FALSE(shown());
}

}  // namespace
}  // namespace notifications
