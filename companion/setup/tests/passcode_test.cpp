// The passcode screens and their manager: what the phone hears of a new
// passcode, a new entry screen per request, an existing passcode, twin
// unlock with its retry and the phone-locked text, and reset.

#include <gtest/gtest.h>

#include "companion/setup/finish/kw_passcode_creation_manager.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/log/log.h"
#include "platform/managedconfig/passcode.h"
#include "platform/pairing/twin_unlock.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using platform::runtime::Id;

// Keeps the device passcode in memory, where empty means none is set. A change succeeds only if
// the caller gives the current passcode, so a successful change also proves that the manager still
// knew the old one.
struct FakePasscodeService : managedconfig::PasscodeService {
    bool isPasscodeSet() override { return !current.empty(); }
    bool changePasscodeFromTo(crypto::ByteView from, crypto::ByteView to, Error *error) override {
        // Counted before the check, so refused attempts count too. A count of 0 means the service
        // was not asked to change anything.
        ++changes;
        if (refuse || !crypto::constantTimeEqual(from, current.view())) {
            if (error) *error = Error("test", 1);
            return false;
        }
        // Makes its own copy, because the view passed in does not own its bytes. An empty new
        // passcode leaves the device with none set.
        current = crypto::SecretBytes(to);
        return true;
    }
    crypto::SecretBytes current;
    int changes = 0;
    bool refuse = false;
};

// Records each unlock request and never answers it. The test answers by calling the stored
// completion, which lets it choose success or failure and the moment. Entries are kept after being
// answered, so a retry appears as a second one.
struct FakeUnlock : pairing::TwinUnlockManager {
    void enableUnlockWithDefaultDevicePasscodeCompletion(const crypto::SecretBytes &passcode, Completion done) override {
        passcodes.push_back(passcode);
        pending.push_back(std::move(done));
    }
    std::vector<crypto::SecretBytes> passcodes;
    std::vector<Completion> pending;
};

// Puts fakes behind the shared passcode and unlock services and turns each report to the phone
// into a line of text. Comparing the whole list then checks the order and number of reports as
// well as their content.
class PasscodeTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        service = std::make_shared<FakePasscodeService>();
        // The fakes are installed before the manager is created, so it cannot pick up the real
        // services at any point.
        managedconfig::PasscodeService::setSharedForTesting(service);
        unlock = std::make_shared<FakeUnlock>();
        pairing::TwinUnlockManager::setSharedForTesting(unlock);
        KWSetPasscodePhoneReportsForTesting(KWPasscodePhoneReports{
            [this](bool f, bool l) { phone.push_back(std::string("set ") + (f ? "yes" : "no") + " " + (l ? "long" : "short")); },
            [this] { phone.push_back("started"); },
            [this](bool s) { phone.push_back(std::string("finished ") + (s ? "yes" : "no")); }});
        KWRegisterFinishClasses();
        manager = runtime::cast<KWPasscodeCreationManager>(
            send<Id>(Id(KWPasscodeCreationManager::runtimeClass()->createInstance()), runtime::selector("init")));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // manager without checking it.
        ASSERT_TRUE(manager);
    }
    void TearDown() override {
        manager.reset();
        // The report callbacks capture this fixture, so they must be removed before it is
        // destroyed. The manager is released before them, while everything it may call is still in
        // place.
        KWSetPasscodePhoneReportsForTesting(std::nullopt);
        pairing::TwinUnlockManager::setSharedForTesting(nullptr);
        managedconfig::PasscodeService::setSharedForTesting(nullptr);
        UITestCase::TearDown();
    }

    // Belongs to the fixture and so exists before SetUp runs; the checks that a passcode is not
    // logged cover the manager's creation too.
    log::MemorySink sink;
    std::shared_ptr<FakePasscodeService> service;
    std::shared_ptr<FakeUnlock> unlock;
    std::shared_ptr<KWPasscodeCreationManager> manager;
    std::vector<std::string> phone;
};

TEST_F(PasscodeTest, ThePhoneHearsWhetherTheNewPasscodeIsLongAndNeverItsTextOrLength) {
    struct {
        bool complex;
        const char *typed;
        const char *heard;
    } cases[] = {{false, "1234", "set yes short"}, {true, "abcde", "set yes long"}};
    for (const auto &c : cases) {
        phone.clear();
        Id screen = c.complex ? manager->complexPasscodeController() : manager->passcodeController();
        ASSERT_TRUE(screen);
        EXPECT_EQ(KUICPasscodeViewController::_current(), manager->currentPasscodeViewController());
        manager->currentPasscodeViewController()->_enterPasscode(c.typed);
        // The list must hold exactly one line, so an extra report fails as surely as a wrong one.
        // The report is there as soon as the entry returns, while the manager's own copy is waited
        // for below.
        EXPECT_EQ(phone, std::vector<std::string>{c.heard}) << c.typed;
        ASSERT_TRUE(testing::pumpMainUntil([&] { return manager->passcode().has_value(); }));
        EXPECT_EQ(manager->passcode()->size(), std::string(c.typed).size());
        EXPECT_FALSE(sink.contains(c.typed));
        EXPECT_FALSE(sink.contains("length"));
        // Both the device's passcode and the manager's copy are cleared, so the second case starts
        // with no passcode set, just like the first.
        service->current = {};
        manager->clearPasscode();
    }
}

TEST_F(PasscodeTest, EachSimpleScreenRequestBuildsANewEntryScreenTheManagerFollows) {
    auto first = runtime::cast<KWPasscodeController>(manager->passcodeController());
    auto entry1 = manager->currentPasscodeViewController();
    auto second = runtime::cast<KWPasscodeController>(manager->passcodeController());
    auto entry2 = manager->currentPasscodeViewController();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_NE(entry1, entry2);
    EXPECT_EQ(second->passcodeViewController(), entry2);
    EXPECT_FALSE(entry2->isComplex());
    // Unlike the entry screens, the unlock screen is the same object on each request.
    EXPECT_EQ(manager->unlockController(), manager->unlockController());
    // A passcode that is not four digits is refused on the simple screen.
    entry2->_enterPasscode("12a4");
    EXPECT_TRUE(phone.empty());
}

TEST_F(PasscodeTest, AnExistingPasscodeTellsThePhoneNoAndNoWhenTheScreenAppears) {
    // Set after SetUp has built the manager, so whether a passcode exists has to be looked up
    // later than that.
    service->current = crypto::SecretBytes(Bytes{'9', '9', '9', '9'});
    auto screen = runtime::cast<KWPasscodeController>(manager->complexPasscodeController());
    screen->viewDidAppear(false);
    // The second answer is "short" even though the complex screen was asked for: nothing new was
    // typed, so both answers are no.
    EXPECT_EQ(phone, std::vector<std::string>{"set no short"});
}

TEST_F(PasscodeTest, UnlockRunsSetStartedFinishedAndARetryRepeatsTheLastTwo) {
    auto unlockScreen = runtime::cast<KWUnlockZidizChoiceViewController>(manager->unlockController());
    // The unlock screen needs a visible window to appear. With no passcode entered yet it only
    // waits, and the unlock starts once one has been typed on the other screen.
    auto window = make<UIWindow>(UIWindow::runtimeClass(), runtime::selector("initWithFrame:"), UIScreen::mainScreen()->bounds());
    window->setRootViewController(unlockScreen);
    window->makeKeyAndVisible();
    EXPECT_TRUE(sink.contains("Still waiting for passcode to be set."));
    manager->passcodeController();
    manager->currentPasscodeViewController()->_enterPasscode("1234");
    ASSERT_TRUE(testing::pumpMainUntil([&] { return unlock->pending.size() == 1; }));
    EXPECT_EQ(phone, (std::vector<std::string>{"set yes short", "started"}));
    EXPECT_EQ(unlock->passcodes.front(), crypto::SecretBytes(Bytes{'1', '2', '3', '4'}));

    // Error 102 in this domain selects the phone-locked text for the alert. The queue is drained
    // before the alert is looked up, since the answer may be handled there.
    unlock->pending.front()(false, Error(pairing::kTwinUnlockErrorDomain, 102));
    testing::drainMain();
    auto alert = unlockScreen->failureAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(), KWLocalizedString("UNLOCK_FAILED_PHONE_LOCKED_TEXT"));
    auto actions = alert->actions();
    std::shared_ptr<KUICAlertAction> retry;
    // Found by its title, so the test does not depend on the order of the alert's buttons.
    for (const auto &a : runtime::cast<runtime::QFArray>(actions)->objects())
        if (auto action = runtime::cast<KUICAlertAction>(a); action && action->title() == KWLocalizedString("RETRY")) retry = action;
    ASSERT_TRUE(retry);
    // The first pair of parentheses fetches the handler and the second calls it, in place of a
    // tap. The retry reuses the passcode already entered, so "started" is reported again but "set"
    // is not.
    retry->handler()();
    ASSERT_EQ(unlock->pending.size(), 2u);
    unlock->pending.back()(true, std::nullopt);
    testing::drainMain();
    // Success is not reported at once: after 2.5 s the list still has three lines, and after 3.5 s
    // the fourth has arrived.
    advance(2.5);
    EXPECT_EQ(phone.size(), 3u);
    advance(1);
    EXPECT_EQ(phone, (std::vector<std::string>{"set yes short", "started", "started", "finished yes"}));
}

TEST_F(PasscodeTest, ResetLeavesNoPasscodeAloneAndRemovesOneThatIsSet) {
    // With nothing set, a reset succeeds without calling the service at all.
    EXPECT_TRUE(manager->resetPasscode());
    EXPECT_EQ(service->changes, 0);

    manager->passcodeController();
    manager->currentPasscodeViewController()->_enterPasscode("4321");
    ASSERT_TRUE(testing::pumpMainUntil([&] { return manager->passcode().has_value(); }));
    service->refuse = true;
    EXPECT_FALSE(manager->resetPasscode());
    // After a refusal the manager must keep its copy. The next reset needs it as the old passcode,
    // and the fake would turn down any other value.
    EXPECT_TRUE(manager->passcode().has_value());
    service->refuse = false;
    EXPECT_TRUE(manager->resetPasscode());
    EXPECT_FALSE(service->isPasscodeSet());
    EXPECT_FALSE(manager->passcode().has_value());
}

TEST_F(PasscodeTest, TheEndOfSetupForgetsThePasscodeTheFlowsManagerKept) {
    auto flow = SetupController::createWithPairing(nullptr, nullptr, nullptr);
    // An empty handler stands in for the real suspend step, so suspendApp() can run to its end
    // inside the test.
    flow->setSuspendHandler([] {});
    flow->run();
    flow->welkoControllerDoneNextControllerClass(nullptr, KWPasscodeController::runtimeClass());
    // This manager comes from the flow, not from the fixture, but its passcode still goes to the
    // shared fake service, which the last check reads.
    auto flowManager = runtime::cast<KWPasscodeCreationManager>(flow->passcodeCreationManager());
    ASSERT_TRUE(flowManager);
    flowManager->currentPasscodeViewController()->_enterPasscode("2468");
    ASSERT_TRUE(testing::pumpMainUntil([&] { return flowManager->passcode().has_value(); }));
    flow->suspendApp();
    EXPECT_FALSE(flowManager->passcode().has_value());
    // The passcode itself stays set on the device.
    EXPECT_TRUE(service->isPasscodeSet());
}

}  // namespace
}  // namespace companion
