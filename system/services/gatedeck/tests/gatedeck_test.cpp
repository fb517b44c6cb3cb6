// Gatedeck in its own process on the test clock: the buttons, idle dimming
// and idle sleep, orientation, the lock state, and the reset sheet with the
// paired-device registry's answers given by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/devreg/control.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/ui.h"
#include "platform/ui/wrist.h"
#include "system/services/gatedeck/gda_screen.h"
#include "system/services/gatedeck/gda_shell.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
using namespace std::chrono_literals;
namespace shell = platform::shell;
namespace ui = platform::ui;
using platform::pairing::TRDevice;

class Gatedeck : public ::testing::Test {
  protected:
    void SetUp() override {
        sys::GDARegisterClasses();
        ui::setMainBundlePath(GATEDECK_RESOURCES_DIR);
        ui::UIApplication::_reset();
        clock_ = platform::dispatch::TestClock::install();
        shell::resetSystemAppServices();
        sys::GDAIdleSleepController::_resetShared();
        sys::GDAHIDEventController::_resetShared();
        sys::GDALogoManager::_resetShared();
        auto &registry = sys::GDAPairedDeviceRegistry::shared();
        registry._reset();
        registry.getActivePairedDevice = [] { return TRDevice::createWithDictionary(phone()); };
        registry.deviceLockState = [this] { return lockState_.load(); };
        registry.exitProcess = [this](int status) { exitStatus_ = status; };
    }
    void TearDown() override {
        ui::input::settle();
        ui::UIApplication::_reset();
        sys::GDAIdleSleepController::_resetShared();
        sys::GDALogoManager::_resetShared();
        sys::GDAPairedDeviceRegistry::shared()._reset();
        clock_.reset();
    }
    static Value phone() {
        Value d = Value::dictionary();
        d.set("id", Value("phone-1"));
        d.set("properties", Value::dictionary());
        return d;
    }
    void launch() {
        app_ = platform::runtime::cast<sys::GDAApplication>(ui::UIApplication::launch("GDAApplication", "GDAAppDelegate"));
        ASSERT_TRUE(app_);
        ui::input::settle();
    }
    void advance(double seconds) {
        clock_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
    bool button(uint32_t page, uint32_t usage, bool down) {
        return shell::BDSHIDServices::sharedInstance()._dispatchKeyboardEvent(page, usage, down);
    }
    bool lock(bool down) { return button(0x0C, 0x95, down); }
    bool dim() const { return sys::GDAIdleSleepController::sharedController()->isDisplayDim(); }
    std::shared_ptr<sys::GDARootViewController> root() const {
        auto delegate = platform::runtime::cast<sys::GDAAppDelegate>(app_->delegate());
        return delegate ? delegate->rootViewController() : nullptr;
    }

    // Every case in a root of its own: no daemon or preference of another run is met.
    corvel::testing::TempRoot root_;
    std::unique_ptr<platform::dispatch::TestClock> clock_;
    std::shared_ptr<sys::GDAApplication> app_;
    std::atomic<int> lockState_{1};
    std::atomic<int> exitStatus_{-1};
};

TEST_F(Gatedeck, TheLockButtonHeldTenSecondsShutsDownAndAShorterPressDims) {
    launch();
    EXPECT_TRUE(lock(true));
    advance(9.9);
    EXPECT_TRUE(lock(false));
    EXPECT_EQ(shell::FDSystemService::sharedInstance()._shutdownCount(), 0);
    EXPECT_TRUE(dim());
    EXPECT_EQ(shell::BDSHIDServices::sharedInstance().backlightFactor(), 0.0f);
    EXPECT_EQ(shell::BDSHIDServices::sharedInstance().proximityDetectionMode(), 5);

    // The other form of the lock button wakes; the next press held shuts down.
    EXPECT_TRUE(button(0x01, 0x83, true));
    EXPECT_TRUE(button(0x01, 0x83, false));
    EXPECT_FALSE(dim());
    EXPECT_TRUE(lock(true));
    advance(10.0);
    EXPECT_EQ(shell::FDSystemService::sharedInstance()._shutdownCount(), 1);
    EXPECT_TRUE(lock(false));
    EXPECT_FALSE(dim()) << "the release after the long press does nothing";
}

TEST_F(Gatedeck, APressWhileDimWakesWithoutATimer) {
    launch();
    lock(true);
    lock(false);
    ASSERT_TRUE(dim());
    lock(true);
    EXPECT_FALSE(dim());
    EXPECT_FALSE(app_->hasLockButtonTimer());
    advance(20);
    lock(false);
    EXPECT_EQ(shell::FDSystemService::sharedInstance()._shutdownCount(), 0);
    EXPECT_FALSE(dim());
    // The menu button while lit changes nothing; while dim it wakes.
    EXPECT_TRUE(button(0x0C, 0x40, true));
    EXPECT_TRUE(button(0x0C, 0x40, false));
    EXPECT_FALSE(dim());
    sys::GDAIdleSleepController::sharedController()->dimDisplay();
    button(0x0C, 0x40, true);
    EXPECT_FALSE(dim());
    // Other keys are not the app's.
    EXPECT_FALSE(button(0x0C, 0xE9, true));
}

TEST_F(Gatedeck, TheIdleTimerWaitsUntilItMayBeSetThenDimsAfterThirtySeconds) {
    launch();
    auto &hid = shell::BDSHIDServices::sharedInstance();
    advance(120);
    EXPECT_FALSE(dim());
    EXPECT_EQ(hid.userEventTimerMode(), 0);
    EXPECT_EQ(hid.userEventTimerDuration(), -1);

    hid._becomeSafeToResetIdleTimer();
    EXPECT_EQ(hid.userEventTimerMode(), 2);
    EXPECT_EQ(hid.userEventTimerDuration(), 30);
    advance(29);
    EXPECT_FALSE(dim());
    hid._userEvent();
    advance(29);
    EXPECT_FALSE(dim()) << "a user event starts the thirty seconds again";
    advance(2);
    EXPECT_TRUE(dim());
    EXPECT_EQ(hid.userEventTimerMode(), 0) << "dim: the timer is off";
    hid._userEvent();
    EXPECT_FALSE(dim()) << "un-idle wakes";
}

TEST_F(Gatedeck, TwoDimsPostTheBlankNotificationsOnce) {
    launch();
    int will = 0, did = 0;
    auto center = ui::QFNotificationCenter::defaultCenter();
    auto a = center->addObserverForNameObjectQueueUsingBlock(sys::kGDAScreenWillBlankNotification, nullptr, nullptr,
                                                             [&](const auto &) { ++will; });
    auto b = center->addObserverForNameObjectQueueUsingBlock(sys::kGDAScreenDidBlankNotification, nullptr, nullptr,
                                                             [&](const auto &) { ++did; });
    auto controller = sys::GDAIdleSleepController::sharedController();
    controller->dimDisplay();
    controller->dimDisplay();
    EXPECT_EQ(will, 1);
    EXPECT_EQ(did, 1);
    EXPECT_TRUE(shell::BDSDisplayServices::sharedInstance().screenBlanked());
    center->removeObserver(a);
    center->removeObserver(b);
}

TEST_F(Gatedeck, InvertUITurnsTheSceneByPiAndNothingElseDoes) {
    launch();
    EXPECT_EQ(shell::BDSHIDServices::sharedInstance().defaultSceneRotation(), 0.0f);
    EXPECT_FALSE(shell::BDSHIDServices::sharedInstance().orientationUnlocked());
    ui::UIApplication::_reset();
    shell::resetSystemAppServices();

    corvel::testing::TempRoot root;
    platform::prefs::setValue("com.ovrin.tiko", "invertUI", Value(false));
    launch();
    EXPECT_EQ(shell::BDSHIDServices::sharedInstance().deviceInterfaceOrientation(), 1);
    ui::UIApplication::_reset();

    platform::prefs::setValue("com.ovrin.tiko", "invertUI", Value(true));
    launch();
    auto &hid = shell::BDSHIDServices::sharedInstance();
    EXPECT_EQ(hid.defaultSceneRotation(), static_cast<float>(M_PI));
    EXPECT_TRUE(hid.orientationUnlocked());
    EXPECT_EQ(hid.deviceInterfaceOrientation(), 2);
}

TEST_F(Gatedeck, TheAppTakesTheButtonsAndTheForeground) {
    launch();
    auto &focus = shell::BDSEventFocusManager::sharedInstance();
    EXPECT_FALSE(focus.systemAppControlsFocusOnMainDisplay());
    EXPECT_EQ(focus.foregroundApplication(), "com.ovrin.Gatedeck");
    const auto &routers = shell::BDSHIDEventRouterManager::sharedInstance().eventRouters();
    ASSERT_EQ(routers.size(), 1u);
    EXPECT_TRUE(routers[0]->routes(12, 149));
    EXPECT_TRUE(routers[0]->routes(1, 131));
    EXPECT_TRUE(routers[0]->routes(0x0C, 0x40)) << "the default routers' descriptors too";
    sys::GDAHIDEventController::sharedController().stopReceivingEvents();
    EXPECT_FALSE(shell::BDSHIDEventRouterManager::sharedInstance().eventRouters()[0]->routes(12, 149));
    EXPECT_TRUE(app_->_isHomeScreenShell());
    EXPECT_FALSE(app_->registerAsSystemApp());
    auto delegate = platform::runtime::cast<sys::GDAAppDelegate>(app_->delegate());
    EXPECT_TRUE(platform::runtime::cast<sys::GDASecureWindow>(delegate->window()));
}

bool idleAssertionHeld() {
    Value all = platform::devreg::control::copyAssertions();
    const Value *list = all.get("assertions");
    if (!list || !list->asArray()) return false;
    for (const Value &a : *list->asArray())
        if (a.get("AssertName") && a.get("AssertName")->stringValue() == sys::kGDAIdleAssertionName &&
            a.get("AssertType") && a.get("AssertType")->stringValue() == "NoIdleSleepAssertion")
            return true;
    return false;
}

TEST_F(Gatedeck, IdleSleepIsHeldOffWhileLitAndTenSecondsAfterDimming) {
    corvel::testing::TempRoot root;
    auto registry = corvel::testing::ChildProcess::start(DEVREGD_PATH);
    ASSERT_TRUE(corvel::testing::waitUntil(
        [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-devregd")); }));
    launch();
    auto controller = sys::GDAIdleSleepController::sharedController();
    EXPECT_TRUE(controller->_idleSleepAssertionHeld());
    EXPECT_TRUE(idleAssertionHeld());
    controller->dimDisplay();
    advance(9.9);
    EXPECT_TRUE(idleAssertionHeld());
    advance(0.2);
    EXPECT_FALSE(controller->_idleSleepAssertionHeld());
    EXPECT_FALSE(idleAssertionHeld());
    controller->undimDisplay();
    EXPECT_TRUE(idleAssertionHeld());
    sys::GDAIdleSleepController::_resetShared();
    registry.signal(SIGTERM);
    registry.wait(10s);
}

// ---- the screen ----

TEST_F(Gatedeck, LockedStatesKeepThePasscodeAndUnlockedOnesExit) {
    launch();
    auto screen = root();
    ASSERT_TRUE(screen && screen->passcodeController());
    EXPECT_TRUE(screen->_observingLockState());
    for (int state : {1, 2}) {
        lockState_ = state;
        screen->_lockStateChanged();
        ui::input::settle();
        EXPECT_TRUE(screen->passcodeController()) << state;
        EXPECT_EQ(exitStatus_, -1);
    }
    lockState_ = 3;
    screen->_lockStateChanged();
    EXPECT_FALSE(screen->passcodeController());
    EXPECT_FALSE(screen->_observingLockState());
    ASSERT_TRUE(sys::GDALogoManager::sharedInstance()->logo());
    EXPECT_FALSE(sys::GDALogoManager::sharedInstance()->logo()->isHidden());
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return exitStatus_ == 0; }));
    // Later notifications are ignored: the passcode is gone.
    exitStatus_ = -1;
    lockState_ = 0;
    screen->handleUnlockEvent();
    ui::input::settle();
    EXPECT_EQ(exitStatus_, -1);
}

TEST_F(Gatedeck, AnAnswerWithAnErrorCountsAsLocked) {
    corvel::testing::TempRoot root;
    EXPECT_EQ(sys::GDADeviceLockState(), 1) << "no protclassd";
    // protclassd's answer when the key store cannot be read: 0 with error 22.
    auto listener = platform::ipc::Listener::create("com.ovrin.mobile.protclassd.nbx", nullptr);
    ASSERT_TRUE(listener);
    std::atomic<bool> withError{true};
    listener->setEventHandler([&](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        std::weak_ptr<platform::ipc::Connection> weak = event.peer;
        event.peer->setEventHandler([weak, &withError](const Value &m) {
            auto c = weak.lock();
            if (!c || !m.get("selector")) return;
            Value reply = platform::ipc::createReply(m);
            reply.set("results", Value(Value::Array{Value(uint64_t{withError ? 0u : platform::keystore::kLockStateNoPasscode})}));
            if (withError) reply.set("error", platform::Error("NSPOSIXErrorDomain", 22).toValue());
            c->send(reply);
        });
        event.peer->activate();
    });
    listener->activate();
    EXPECT_EQ(sys::GDADeviceLockState(), 1);
    withError = false;
    EXPECT_EQ(sys::GDADeviceLockState(), 3);
    listener->cancel();
}

TEST_F(Gatedeck, ThePasscodeViewsCompletionUnlocks) {
    launch();
    auto screen = root();
    auto passcode = screen->passcodeController();
    ASSERT_TRUE(passcode);
    passcode->_typeDigits("12");
    screen->passcodeViewControllerDidComplete(std::make_shared<sys::GDAPasscodeViewController>(), true);
    EXPECT_TRUE(screen->passcodeController()) << "another controller's completion counts for nothing";
    screen->passcodeViewControllerDidComplete(passcode, true);
    EXPECT_FALSE(screen->passcodeController());
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return exitStatus_ == 0; }));
}

TEST_F(Gatedeck, ShowingTheLogoTwiceMakesOneWindow) {
    auto logo = sys::GDALogoManager::sharedInstance();
    const int64_t before = shell::BootProgressWindow::_liveCount();
    logo->showLogo();
    auto first = logo->logo();
    logo->showLogo();
    EXPECT_EQ(logo->logo(), first);
    EXPECT_EQ(shell::BootProgressWindow::_liveCount(), before + 1);
    EXPECT_TRUE(first->progressBarHidden());
    EXPECT_EQ(first->windowLevel(), ui::UIWindowLevelAlert + 1000);
    logo->hideLogo();
    EXPECT_FALSE(logo->logo());
}

class GatedeckReset : public Gatedeck {
  protected:
    struct Call {
        bool withDevice;
        platform::pairing::TRCompletion begun;
    };
    void SetUp() override {
        Gatedeck::SetUp();
        sys::GDAPairedDeviceRegistry::shared().unpairWithDeviceShouldObliterateOperationHasBegun =
            [this](const std::shared_ptr<TRDevice> &device, bool obliterate, platform::pairing::TRCompletion begun) {
                EXPECT_TRUE(obliterate);
                std::lock_guard<std::mutex> lock(mutex_);
                calls_.push_back({device != nullptr, std::move(begun)});
            };
    }
    size_t callCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }
    void answer(size_t index, std::optional<platform::Error> error) {
        platform::pairing::TRCompletion begun;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            begun = calls_.at(index).begun;
        }
        // The registry answers on a queue of its own.
        std::thread([begun, error] { begun(error); }).join();
        ui::input::settle();
    }
    void chooseReset() {
        auto sheet = platform::runtime::cast<ui::KUICActionController>(ui::input::firmPress());
        ASSERT_TRUE(sheet);
        auto items = ui::objectsOf(sheet->actionGroup()->actionItems());
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(platform::runtime::cast<ui::KUICActionItem>(items[0])->tag(), sys::kGDAResetItemTag);
        EXPECT_EQ(platform::runtime::cast<ui::KUICActionItem>(items[1])->tag(), sys::kGDACancelItemTag);
        ASSERT_TRUE(sheet->actionGroup()->headerView());
        ASSERT_TRUE(sheet->_selectItemTitled(sys::GDALocalizedString("RESET_OKAY")));
        ui::input::settle();
    }
    std::mutex mutex_;
    std::vector<Call> calls_;
};

TEST_F(GatedeckReset, TwoFailuresRetryOnceWithoutThePhoneThenShowTheLabelAndThePasscode) {
    launch();
    auto screen = root();
    chooseReset();
    EXPECT_FALSE(screen->passcodeController());
    EXPECT_TRUE(sys::GDALogoManager::sharedInstance()->logo());
    ASSERT_EQ(callCount(), 1u);
    EXPECT_TRUE(calls_[0].withDevice);
    answer(0, platform::Error::make("com.ovrin.pairing", 1, "no phone"));
    ASSERT_EQ(callCount(), 2u);
    EXPECT_FALSE(calls_[1].withDevice);
    answer(1, platform::Error::make("com.ovrin.pairing", 2, "no erase"));
    EXPECT_EQ(callCount(), 2u) << "exactly one retry";
    EXPECT_FALSE(sys::GDALogoManager::sharedInstance()->logo());
    ASSERT_TRUE(screen->_failureLabel());
    EXPECT_TRUE(screen->_failureLabel()->superview());
    advance(3.05);
    EXPECT_TRUE(screen->_failureLabel()) << "shown for 3.1 s";
    EXPECT_FALSE(screen->passcodeController());
    advance(0.1);
    ui::input::settle();
    EXPECT_FALSE(screen->_failureLabel());
    EXPECT_TRUE(screen->passcodeController());
    EXPECT_TRUE(screen->_observingLockState());
    // A late answer of an attempt already decided changes nothing.
    answer(1, std::nullopt);
    EXPECT_TRUE(screen->passcodeController());
}

TEST_F(GatedeckReset, ABegunUnpairLeavesTheLogoUp) {
    launch();
    auto screen = root();
    chooseReset();
    ASSERT_EQ(callCount(), 1u);
    answer(0, std::nullopt);
    advance(200);
    EXPECT_EQ(callCount(), 1u);
    EXPECT_TRUE(sys::GDALogoManager::sharedInstance()->logo());
    EXPECT_FALSE(screen->_failureLabel());
}

TEST_F(GatedeckReset, AnUnpairThatNeverBeginsFailsAfterSixtySeconds) {
    launch();
    auto screen = root();
    chooseReset();
    ASSERT_EQ(callCount(), 1u);
    advance(59);
    EXPECT_EQ(callCount(), 1u);
    advance(1.5);
    ASSERT_EQ(callCount(), 2u);
    EXPECT_FALSE(calls_[1].withDevice);
    advance(60.5);
    ASSERT_TRUE(screen->_failureLabel());
    advance(3.2);
    ui::input::settle();
    EXPECT_TRUE(screen->passcodeController());
}

TEST_F(GatedeckReset, CancelClearsTheEntryAndKeepsTheScreen) {
    launch();
    auto screen = root();
    screen->passcodeController()->_typeDigits("42");
    auto sheet = platform::runtime::cast<ui::KUICActionController>(ui::input::firmPress());
    ASSERT_TRUE(sheet && sheet->_selectItemTitled(sys::GDALocalizedString("RESET_CANCEL")));
    ui::input::settle();
    ASSERT_TRUE(screen->passcodeController());
    EXPECT_EQ(screen->passcodeController()->entry(), "");
    EXPECT_EQ(callCount(), 0u);
    EXPECT_FALSE(sys::GDALogoManager::sharedInstance()->logo());
}

}  // namespace
