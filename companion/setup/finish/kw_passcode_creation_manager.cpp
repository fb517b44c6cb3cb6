#include "companion/setup/finish/kw_passcode_creation_manager.h"

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/finish/kw_welko_finished_view_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/managedconfig/passcode.h"
#include "platform/pairing/twin_unlock.h"
#include "platform/setuplink/setup_link_functions.h"
#include "platform/setuplink/trestlo_performance_monitor.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

std::shared_ptr<setuplink::KWTrestloQuibController> phoneLink() {
    auto flow = SetupController::currentSetupController();
    return flow ? flow->trestloController() : nullptr;
}

std::optional<KWPasscodePhoneReports> &testReports() {
    static auto *r = new std::optional<KWPasscodePhoneReports>;
    return *r;
}

void tellPasscodeSet(bool finished, bool isLong) {
    if (testReports()) return testReports()->passcodeSet(finished, isLong);
    if (auto link = phoneLink()) link->tellCompanionThatQuibFinishedSettingPasscodeIsLong(finished, isLong);
}
void tellUnlockStarted() {
    if (testReports()) return testReports()->unlockStarted();
    if (auto link = phoneLink()) link->tellCompanionThatQuibStartedUnlockPairing();
}
void tellUnlockFinished(bool success) {
    if (testReports()) return testReports()->unlockFinished(success);
    if (auto link = phoneLink()) link->tellCompanionThatQuibFinishedUnlockPairing(success);
}

// A measured step of the link's performance monitor, when metrics are on.
template <class F>
auto measured(const char *activity, F &&f) {
    const bool on = setuplink::KWLogPerformanceMetrics();
    auto &monitor = setuplink::KWTrestloResponsePerformanceMonitor::sharedMonitor();
    if (on) monitor.markStartOfActivityAtTime(activity, dispatch::currentDateSinceReferenceDate());
    auto result = f();
    if (on) monitor.markEndOfActivityAtTime(activity, dispatch::currentDateSinceReferenceDate());
    return result;
}

}  // namespace

// The entry screen.

PLATFORM_RUNTIME_REGISTER(KWSnarfingPasscodeViewController) {}

void KWSnarfingPasscodeViewController::setChangingPasscode(const crypto::SecretBytes &passcode) {
    KUICPasscodeViewController::setChangingPasscode(passcode);
    if (!passcode.empty()) snarfedPasscode_ = passcode;
}

bool KWSnarfingPasscodeViewController::validatePasscodeError(const crypto::SecretBytes &passcode, Error *error) {
    return measured("ValidatePasscodeActivity",
                    [&] { return KUICPasscodeViewController::validatePasscodeError(passcode, error); });
}

void KWSnarfingPasscodeViewController::_passcodeEntered(const crypto::SecretBytes &passcode) {
    measured("SetPasscodeActivity", [&] {
        KUICPasscodeViewController::_passcodeEntered(passcode);
        return 0;
    });
}

// The passcode screens.

PLATFORM_RUNTIME_REGISTER(KWPasscodeController) {
    c.conformsTo("WelkoController");
    c.method<&KWPasscodeController::initWithPasscodeController>("initWithPasscodeController:");
    c.method<&KWPasscodeController::titleString>("titleString");
    c.method<&KWPasscodeController::isComplex>("isComplex");
    c.method<&KWPasscodeController::controllerAllowsNavigatingBack>("controllerAllowsNavigatingBack");
    c.method<&KWPasscodeController::viewWillAppear>("viewWillAppear:");
    c.method<&KWPasscodeController::viewDidAppear>("viewDidAppear:");
    c.method<&KWPasscodeController::viewDidDisappear>("viewDidDisappear:");
    c.method<&KWPasscodeController::holdBeforeDisplaying>("holdBeforeDisplaying");
    c.method<&KWPasscodeController::setHoldUntilIntendedFireTimeOffset>("setHoldUntilIntendedFireTimeOffset:");
    c.classMethod<&KWPasscodeController::documentationDescription>("documentationDescription");
    c.classMethod<&KWPasscodeController::radixComponent>("radixComponent");
}

PLATFORM_RUNTIME_REGISTER(KWComplexPasscodeController) {
    c.method<&KWComplexPasscodeController::isComplex>("isComplex");
    c.classMethod<&KWComplexPasscodeController::documentationDescription>("documentationDescription");
}

Id KWPasscodeController::initWithPasscodeController(const Id &entry) {
    Id self = send<Id>(this, "init"_sel);
    passcodeViewController_ = runtime::cast<KWSnarfingPasscodeViewController>(entry);
    return self;
}

void KWPasscodeController::viewWillAppear(bool) {
    if (auto entry = passcodeViewController()) {
        entry->view()->setFrame(view()->bounds());
        view()->addSubview(entry->view());
    }
}

void KWPasscodeController::viewDidAppear(bool) {
    if (auto nav = runtime::cast<UINavigationController>(navigationController()); nav && nav->navigationBar())
        nav->navigationBar()->setUserInteractionEnabled(false);
    // A passcode from before: the phone hears there is nothing to set here.
    if (managedconfig::PasscodeService::shared()->isPasscodeSet())
        tellPasscodeSet(false, false);
}

void KWPasscodeController::viewDidDisappear(bool) {
    if (auto nav = runtime::cast<UINavigationController>(navigationController()); nav && nav->navigationBar())
        nav->navigationBar()->setUserInteractionEnabled(true);
}

bool KWPasscodeController::holdBeforeDisplaying() {
    const bool hold = intendedFireTimeOffset_ > 0;
    KWSetupLog("holdBeforeDisplaying (%@ %d)", objectClass()->name(), int(hold));
    return hold;
}

void KWPasscodeController::setHoldUntilIntendedFireTimeOffset(double offset) {
    // Nothing sets a hold time of these screens, so they never hold.
    if (!(intendedFireTimeOffset_ > 0)) return;
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    dispatch::Queue::main()->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(offset)),
                                   [weak, offset] {
                                       auto s = runtime::cast<KWPasscodeController>(weak.lock());
                                       if (!s) return;
                                       KWSetupLog("Release Hold (%@ %f)", s->objectClass()->name(), offset);
                                       if (auto flow = runtime::cast<SetupController>(s->delegate())) flow->welkoControllerReleaseHold(s);
                                   });
}

// The twin-unlock screen.

PLATFORM_RUNTIME_REGISTER(KWUnlockZidizChoiceViewController) {
    c.conformsTo("WelkoController");
    c.method<&KWUnlockZidizChoiceViewController::titleString>("titleString");
    c.method<&KWUnlockZidizChoiceViewController::textSidePadding>("textSidePadding");
    c.method<&KWUnlockZidizChoiceViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWUnlockZidizChoiceViewController::updateLayout>("updateLayout");
    c.method<&KWUnlockZidizChoiceViewController::viewWillAppear>("viewWillAppear:");
    c.method<&KWUnlockZidizChoiceViewController::viewDidAppear>("viewDidAppear:");
    c.method<&KWUnlockZidizChoiceViewController::viewDidDisappear>("viewDidDisappear:");
    c.classMethod<&KWUnlockZidizChoiceViewController::documentationDescription>("documentationDescription");
}

void KWUnlockZidizChoiceViewController::viewDidLoad() {
    runtime::sendSuper<void()>(KWCenteredTextViewController::runtimeClass(), this, "viewDidLoad"_sel);
    spinner_ = make<KUICActivityIndicatorView>(KUICActivityIndicatorView::runtimeClass(), "initWithFrame:"_sel,
                                               CGRectMake(0, 0, 50, 50));
    view()->addSubview(spinner_);
    updateLayout();
    auto d = passcodeDelegate_.lock();
    if (!d || !d->passcode()) KWSetupLog("Still waiting for passcode to be set.");
}

void KWUnlockZidizChoiceViewController::updateLayout() {
    if (!spinner_) return;
    const CGRect b = view()->bounds();
    spinner_->setFrame(CGRectMake((b.size.width - 50) / 2, (b.size.height - 50) / 2, 50, 50));
}

void KWUnlockZidizChoiceViewController::viewWillAppear(bool) {
    if (spinner_) spinner_->startAnimating();
}

void KWUnlockZidizChoiceViewController::viewDidAppear(bool) {
    if (auto alert = std::move(pendingFailureAlert_)) presentViewControllerAnimatedCompletion(alert, true, nullptr);
}

void KWUnlockZidizChoiceViewController::viewDidDisappear(bool) {
    if (spinner_) spinner_->stopAnimating();
}

void KWUnlockZidizChoiceViewController::passcodeChanged() {
    auto d = passcodeDelegate_.lock();
    if (d && d->passcode()) {
        KWSetupLog("Passcode was set.");
        _enableTwinUnlock();
    } else {
        setupLogHandle().error("Passcode was still unset!!");
    }
}

void KWUnlockZidizChoiceViewController::_enableTwinUnlock() {
    auto &monitor = setuplink::KWTrestloResponsePerformanceMonitor::sharedMonitor();
    if (setuplink::KWLogPerformanceMetrics())
        monitor.markStartOfActivityAtTime("PairUnlockActivity", dispatch::currentDateSinceReferenceDate());
    KWSetupLog("Pressed: Accept Unlock");
    tellUnlockStarted();
    auto d = passcodeDelegate_.lock();
    const crypto::SecretBytes passcode = d && d->passcode() ? *d->passcode() : crypto::SecretBytes();
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    pairing::TwinUnlockManager::shared()->enableUnlockWithDefaultDevicePasscodeCompletion(
        passcode, [weak](bool success, const std::optional<Error> &error) {
            KWSetupLog("Finished unlock pairing with %@%@", std::string(success ? "SUCCESS" : "FAILURE"),
                       error && !success ? error->description() : std::string());
            dispatch::Queue::main()->async([weak, success, error] {
                if (auto s = runtime::cast<KWUnlockZidizChoiceViewController>(weak.lock())) s->unlockFinished(success, error);
            });
        });
}

void KWUnlockZidizChoiceViewController::unlockFinished(bool success, const std::optional<Error> &error) {
    if (setuplink::KWLogPerformanceMetrics())
        setuplink::KWTrestloResponsePerformanceMonitor::sharedMonitor().markEndOfActivityAtTime(
            "PairUnlockActivity", dispatch::currentDateSinceReferenceDate());
    if (success) {
        _notifyFinishedWithSuccess(true);
        return;
    }
    const bool locked = error && error->code() == kPhoneLockedCode;
    auto alert = KUICAlertController::alertControllerWithTitleMessage(
        KWLocalizedString("UNLOCK_FAILED_TITLE"), KWLocalizedString(locked ? "UNLOCK_FAILED_PHONE_LOCKED_TEXT" : "UNLOCK_FAILED_TEXT"));
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    alert->addAction(KUICAlertAction::actionWithTitleStyleHandler(KWLocalizedString("EXIT"), 1, [weak] {
        if (auto s = runtime::cast<KWUnlockZidizChoiceViewController>(weak.lock())) s->_notifyFinishedWithSuccess(false);
    }));
    alert->addAction(KUICAlertAction::actionWithTitleStyleHandler(KWLocalizedString("RETRY"), 0, [weak] {
        if (auto s = runtime::cast<KWUnlockZidizChoiceViewController>(weak.lock())) s->_enableTwinUnlock();
    }));
    failureAlert_ = alert;
    // Twin unlock starts as soon as the passcode exists, which may be before the phone shows this screen.
    if (isViewLoaded() && view()->window())
        presentViewControllerAnimatedCompletion(alert, true, nullptr);
    else
        pendingFailureAlert_ = alert;
}

void KWUnlockZidizChoiceViewController::_notifyFinishedWithSuccess(bool success) {
    const Value delay = KWUserDefaultValue(kReportDelayKey);
    const double seconds = delay.isNumber() ? delay.realValue(kReportDelay) : kReportDelay;
    dispatch::Queue::main()->after(dispatch::waitOfSeconds(seconds), [success] {
        tellUnlockFinished(success);
    });
}

// The manager.

PLATFORM_RUNTIME_REGISTER(KWPasscodeCreationManager) {
    c.method<&KWPasscodeCreationManager::init>("init");
    c.method<&KWPasscodeCreationManager::passcodeController>("passcodeController");
    c.method<&KWPasscodeCreationManager::complexPasscodeController>("complexPasscodeController");
    c.method<&KWPasscodeCreationManager::unlockController>("unlockController");
    c.method<&KWPasscodeCreationManager::resetPasscode>("resetPasscode");
    c.method<&KWPasscodeCreationManager::clearPasscode>("clearPasscode");
    c.classMethod<&KWPasscodeCreationManager::documentationDescription>("documentationDescription");
}

Id KWPasscodeCreationManager::init() {
    // Creating a passcode on the entry screen is the device-management service's change from none.
    KUICPasscodeViewController::setCreator([](const crypto::SecretBytes &passcode, std::function<void(bool)> done) {
        Error error;
        done(managedconfig::PasscodeService::shared()->changePasscodeFromTo({}, passcode, &error));
    });
    return shared_from_this();
}

KWPasscodeCreationManager::~KWPasscodeCreationManager() { clearPasscode(); }

std::shared_ptr<KWSnarfingPasscodeViewController> KWPasscodeCreationManager::passcodeViewControllerForComplexPasscode(bool complex) {
    auto entry = std::static_pointer_cast<KWSnarfingPasscodeViewController>(
        Id(KWSnarfingPasscodeViewController::runtimeClass()->createInstance()));
    if (complex)
        entry->initForComplexPasscodeInMode(kPasscodeModeCreate);
    else
        entry->initForNumericPasscodeInMode(kPasscodeModeCreate);
    currentPasscodeViewController_ = entry;
    entry->setAsyncDelegate(std::static_pointer_cast<KWPasscodeCreationManager>(shared_from_this()));
    return entry;
}

Id KWPasscodeCreationManager::passcodeController() {
    auto entry = passcodeViewControllerForComplexPasscode(false);
    passcodeController_ = make<KWPasscodeController>(KWPasscodeController::runtimeClass(), "initWithPasscodeController:"_sel, Id(entry));
    return passcodeController_;
}

Id KWPasscodeCreationManager::complexPasscodeController() {
    auto entry = passcodeViewControllerForComplexPasscode(true);
    complexPasscodeController_ =
        make<KWComplexPasscodeController>(KWComplexPasscodeController::runtimeClass(), "initWithPasscodeController:"_sel, Id(entry));
    return complexPasscodeController_;
}

Id KWPasscodeCreationManager::unlockController() {
    if (!unlockController_) {
        unlockController_ = make<KWUnlockZidizChoiceViewController>(KWUnlockZidizChoiceViewController::runtimeClass(), "init"_sel);
        unlockController_->setPasscodeDelegate(std::static_pointer_cast<KWPasscodeCreationManager>(shared_from_this()));
    }
    return unlockController_;
}

void KWPasscodeCreationManager::beginAsynchronouslyCreatingPasscode() {
    KWSetupLog("Began Setting Passcode");
    const size_t length = currentPasscodeViewController_ ? currentPasscodeViewController_->snarfedPasscode().size() : 0;
    tellPasscodeSet(true, length > 4);
}

void KWPasscodeCreationManager::passcodeViewControllerAynchronouslyCreatingPasscodeDidComplete(
    const std::shared_ptr<KUICPasscodeViewController> &controller, bool success) {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    auto entry = std::dynamic_pointer_cast<KWSnarfingPasscodeViewController>(controller);
    dispatch::Queue::main()->async([weak, entry, success] {
        auto self = runtime::cast<KWPasscodeCreationManager>(weak.lock());
        if (!self) return;
        if (!success) {
            setupLogHandle().error("Passcode failed, try again.");
            return;
        }
        if (entry) self->passcode_ = entry->snarfedPasscode();
        KWSetupLog("Set Passcode");
        runtime::cast<KWUnlockZidizChoiceViewController>(self->unlockController())->passcodeChanged();
    });
}

void KWPasscodeCreationManager::clearPasscode() { passcode_.reset(); }

bool KWPasscodeCreationManager::resetPasscode() {
    KWSetupLog("Reset Passcode?");
    auto service = managedconfig::PasscodeService::shared();
    if (!service->isPasscodeSet()) return true;
    KWSetupLog("Has Passcode.");
    Error error;
    const crypto::SecretBytes old = passcode_ ? *passcode_ : crypto::SecretBytes();
    if (!service->changePasscodeFromTo(old, {}, &error)) {
        setupLogHandle().error("Failed to remove passcode.");
        return false;
    }
    KWSetupLog("Successfully removed passcode.");
    clearPasscode();
    return true;
}

void KWSetPasscodePhoneReportsForTesting(std::optional<KWPasscodePhoneReports> reports) { testReports() = std::move(reports); }

void KWRegisterFinishClasses() {
    for (runtime::Class *cls :
         {KWWelkoFinishedViewController::runtimeClass(), KWInitialSyncProgressViewController::runtimeClass(),
          KWPasscodeCreationManager::runtimeClass(), KWSnarfingPasscodeViewController::runtimeClass(),
          KWPasscodeController::runtimeClass(), KWComplexPasscodeController::runtimeClass(),
          KWUnlockZidizChoiceViewController::runtimeClass()})
        (void)cls;
}

}  // namespace companion
