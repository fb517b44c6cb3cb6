#include "system/services/gatedeck/gda_shell.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"
#include "system/services/gatedeck/gda_screen.h"

namespace sys {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::ui::make;
using platform::ui::selfOf;
namespace shell = platform::shell;
namespace ui = platform::ui;

namespace {

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.Gatedeck", "default");
    return h;
}

void postScreen(const char *name) {
    ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(name, nullptr);
}

std::shared_ptr<GDAIdleSleepController> &sharedIdle() {
    static auto *s = new std::shared_ptr<GDAIdleSleepController>();
    return *s;
}

constexpr const char *kSetPreventName = "-[GDAIdleSleepController setPreventIdleSleep:forReason:]";

}  // namespace

// ---- idle controller ----

PLATFORM_RUNTIME_REGISTER(GDAIdleSleepController) {
    c.classMethod<&GDAIdleSleepController::sharedController>("sharedController");
    c.method<&GDAIdleSleepController::init>("init");
    c.method<&GDAIdleSleepController::isDisplayDim>("isDisplayDim");
    c.method<&GDAIdleSleepController::resetIdleTimerAndUndim>("resetIdleTimerAndUndim:");
    c.method<&GDAIdleSleepController::dimDisplay>("dimDisplay");
    c.method<&GDAIdleSleepController::undimDisplay>("undimDisplay");
    c.method<&GDAIdleSleepController::_allowIdleSleep>("_allowIdleSleep");
}

std::shared_ptr<GDAIdleSleepController> GDAIdleSleepController::sharedController() {
    auto &s = sharedIdle();
    if (!s) s = make<GDAIdleSleepController>(GDAIdleSleepController::runtimeClass(), "init"_sel);
    return s;
}

void GDAIdleSleepController::_resetShared() {
    auto &s = sharedIdle();
    if (s && s->assertionHeld_) platform::devreg::IOPMAssertionRelease(s->assertion_);
    if (s) s->assertionHeld_ = false;
    s.reset();
}

Id GDAIdleSleepController::init() {
    auto &center = platform::notify::Center::defaultCenter();
    std::weak_ptr<GDAIdleSleepController> weak = selfOf(this);
    struct Row {
        const char *name, *log;
        void (*action)(GDAIdleSleepController &);
    };
    static const Row rows[] = {
        {shell::kBDSHIDServicesUserEventIdled, "User Events Did Idle", [](GDAIdleSleepController &c) { c._userEventsDidIdle(); }},
        {shell::kBDSHIDServicesUserEventUnIdled, "User Events Did UnIdle",
         [](GDAIdleSleepController &c) { c.resetIdleTimerAndUndim(true); }},
        {shell::kBDSHIDServicesUserEventPresent, "User Events Occurred", [](GDAIdleSleepController &c) { c._userEventOccurred(); }},
        {shell::kBDSHIDServicesUserEventPresenceExpired, "User Events Presence Timer Expired", nullptr},
        {shell::kBDSHIDServicesUserEventOccurred, "User Event Notification fired", nullptr},
        {shell::kBDSHIDServicesSafeToSetIdleTimerNotification,
         "Got notification that basedeckd is done doing setup work and is ready for the idle timer to be reset",
         [](GDAIdleSleepController &c) { c._startAllowingIdleTimer(); }},
    };
    for (const Row &row : rows) {
        const Row *r = &row;
        observerTokens_.push_back(center.addObserver(
            std::string(row.name), nullptr, nullptr,
            [weak, r](const platform::notify::Notification &) {
                auto self = weak.lock();
                if (!self) return;
                logger().debug("%s", std::string(r->log));
                if (r->action) r->action(*self);
            },
            this));
    }
    allowIdleTimerToBeReset_ = shell::BDSHIDServices::sharedInstance().isSafeToResetIdleTimer();
    idleSleepTimeout_ = kGDADefaultIdleSleepTimeout;
    displayDim_ = false;
    _undimDisplayForce();
    return shared_from_this();
}

GDAIdleSleepController::~GDAIdleSleepController() {
    for (auto token : observerTokens_) platform::notify::Center::defaultCenter().removeObserver(token);
}

void GDAIdleSleepController::_startAllowingIdleTimer() {
    allowIdleTimerToBeReset_ = true;
    resetIdleTimerAndUndim(true);
}

void GDAIdleSleepController::resetIdleTimerAndUndim(bool undim) {
    if (undim) undimDisplay();
    double duration = -1;
    if (allowIdleTimerToBeReset_ && !displayDim_) duration = idleSleepTimeout_ > 0 ? idleSleepTimeout_ : kGDADefaultIdleSleepTimeout;
    auto &hid = shell::BDSHIDServices::sharedInstance();
    if (duration < 0) {
        logger().info("disabling idle timer");
        hid.resetUserEventTimerWithModeDuration(0, -1);
        return;
    }
    logger().info("Setting next autolock duration to %f%@", duration, std::string(undim ? "" : " retroactively"));
    hid.resetUserEventTimerWithModeDuration(undim ? 2 : 3, duration);
}

void GDAIdleSleepController::dimDisplay() {
    if (displayDim_) return;
    postScreen(kGDAScreenWillBlankNotification);
    logger().notice("Dimming display");
    shell::BDSHIDServices::sharedInstance().setBacklightFactorWithFadeDuration(0.0f, 0.0);
    displayDim_ = true;
    _preventIdleSleepForNumberOfSeconds(10.0);
    resetIdleTimerAndUndim(false);
    _setHIDUILockedState(true);
    shell::BDSDisplayServices::sharedInstance().setScreenBlanked(true);
    postScreen(kGDAScreenDidBlankNotification);
}

void GDAIdleSleepController::undimDisplay() {
    if (displayDim_) _undimDisplayForce();
}

void GDAIdleSleepController::_undimDisplayForce() {
    postScreen(kGDAScreenWillUnblankNotification);
    auto &display = shell::BDSDisplayServices::sharedInstance();
    display.screenWillUnblank();
    display.setBrightness(1.0f);
    logger().notice("Undimming display");
    shell::BDSHIDServices::sharedInstance().setBacklightFactorWithFadeDuration(1.0f, 0.0);
    displayDim_ = false;
    _preventIdleSleep();
    _setHIDUILockedState(false);
    display.setScreenBlanked(false);
    postScreen(kGDAScreenDidUnblankNotification);
}

void GDAIdleSleepController::_setHIDUILockedState(bool locked) {
    if (uiLocked_ == (locked ? 1 : 0)) return;
    uiLocked_ = locked ? 1 : 0;
    shell::BDSHIDServices::sharedInstance().setProximityDetectionMode(locked ? 5 : 4);
}

void GDAIdleSleepController::_preventIdleSleep() {
    ++allowGeneration_;
    setPreventIdleSleepForReason(true, "backlight");
}

void GDAIdleSleepController::_allowIdleSleep() {
    ++allowGeneration_;
    setPreventIdleSleepForReason(false, "backlight");
}

void GDAIdleSleepController::_preventIdleSleepForNumberOfSeconds(double seconds) {
    if (!displayDim_) return;
    _preventIdleSleep();
    const uint64_t generation = allowGeneration_;
    std::weak_ptr<GDAIdleSleepController> weak = selfOf(this);
    auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    platform::dispatch::Queue::main()->after(delay, [weak, generation] {
        auto self = weak.lock();
        if (self && self->allowGeneration_ == generation) self->_allowIdleSleep();
    });
}

void GDAIdleSleepController::setPreventIdleSleepForReason(bool prevent, const std::string &reason) {
    if (prevent) reasons_.insert(reason);
    else reasons_.erase(reason);
    const bool wanted = prevent || !reasons_.empty();
    if (wanted && !assertionHeld_) {
        logger().notice("%s: taking out kIOPMAssertionTypeNoIdleSleep assertion", std::string(kSetPreventName));
        platform::devreg::IOPMAssertionID id = 0;
        if (platform::devreg::IOPMAssertionCreateWithName(platform::devreg::kIOPMAssertionTypeNoIdleSleep,
                                                          platform::devreg::kIOPMAssertionLevelOn, kGDAIdleAssertionName,
                                                          &id) == platform::devreg::kIOReturnSuccess) {
            assertion_ = id;
            assertionHeld_ = true;
        }
    } else if (!wanted && assertionHeld_) {
        logger().notice("%s: releasing kIOPMAssertionTypeNoIdleSleep assertion", std::string(kSetPreventName));
        platform::devreg::IOPMAssertionRelease(assertion_);
        assertionHeld_ = false;
    }
}

// ---- HID events ----

GDAHIDEventController &GDAHIDEventController::sharedController() {
    static auto *c = new GDAHIDEventController();
    return *c;
}

void GDAHIDEventController::_resetShared() { sharedController() = GDAHIDEventController(); }

GDAHIDEventController::GDAHIDEventController() {
    eventRouter_ = shell::BDSHIDEventRouter::routerWithDestination(1);
    for (const auto &router : shell::BDSHIDEventRouterManager::sharedInstance().defaultEventRouters())
        eventRouter_->addEventDescriptors(router->eventDescriptors());
    eventRouter_->addKeyboardDescriptor(12, 149);
    eventRouter_->addKeyboardDescriptor(1, 131);
}

void GDAHIDEventController::startReceivingEvents(bool takeForeground) {
    auto &focus = shell::BDSEventFocusManager::sharedInstance();
    focus.setSystemAppControlsFocusOnMainDisplay(false);
    if (takeForeground) focus.setForegroundApplicationOnMainDisplay(kGDABundleIdentifier, static_cast<int32_t>(getpid()));
    auto &manager = shell::BDSHIDEventRouterManager::sharedInstance();
    savedEventRouters_ = manager.eventRouters();
    manager.setEventRouters({eventRouter_});
}

void GDAHIDEventController::stopReceivingEvents() {
    shell::BDSHIDEventRouterManager::sharedInstance().setEventRouters(savedEventRouters_);
    savedEventRouters_.clear();
}

// ---- orientation ----

PLATFORM_RUNTIME_REGISTER(GDAOrientationController) { c.method<&GDAOrientationController::init>("init"); }

Id GDAOrientationController::init() {
    platform::Value invert = platform::prefs::copyValue("com.ovrin.tiko", "invertUI");
    if (invert.boolValue(false)) {
        auto &hid = shell::BDSHIDServices::sharedInstance();
        hid.unlockOrientation();
        hid.setDefaultSceneRotationOnMainDisplay(static_cast<float>(M_PI));
        hid.setDeviceInterfaceOrientation(2);
        installed_ = true;
    }
    return shared_from_this();
}

PLATFORM_RUNTIME_REGISTER(GDASecureWindow) { c.method<&GDASecureWindow::_isSecure>("_isSecure"); }

// ---- the application ----

PLATFORM_RUNTIME_REGISTER(GDAApplication) {
    c.method<&GDAApplication::init>("init");
    c.method<&GDAApplication::_createStatusBarWithRequestedStyleOrientationHidden>(
        "_createStatusBarWithRequestedStyle:orientation:hidden:");
    c.method<&GDAApplication::_isHomeScreenShell>("_isHomeScreenShell");
    c.method<&GDAApplication::shouldCheckInWithBasedeck>("shouldCheckInWithBasedeck");
    c.method<&GDAApplication::registerAsSystemApp>("registerAsSystemApp");
    c.method<&GDAApplication::applicationWillOrderInContextWindowLevelScreen>(
        "applicationWillOrderInContext:windowLevel:screen:");
    c.method<&GDAApplication::applicationDidOrderOutContextScreen>("applicationDidOrderOutContext:screen:");
    c.method<&GDAApplication::_handleHIDEvent>("_handleHIDEvent:");
    c.method<&GDAApplication::_handlePhysicalButtonEvent>("_handlePhysicalButtonEvent:");
    c.method<&GDAApplication::_lockButtonLongPress>("_lockButtonLongPress");
    c.method<&GDAApplication::_lockButtonLongPressTimer>("_lockButtonLongPress:");
}

Id GDAApplication::init() {
    idleSleepController_ = GDAIdleSleepController::sharedController();
    return shared_from_this();
}

bool GDAApplication::_handleHIDEvent(const Id &event) {
    if (__handleHIDEvent(event)) return true;
    return FDSystemApp::_handleHIDEvent(event);
}

bool GDAApplication::_handlePhysicalButtonEvent(const Id &event) {
    auto button = platform::runtime::cast<shell::UIPhysicalButtonEvent>(event);
    auto hid = button ? button->_hidEvent() : nullptr;
    if (!hid) return true;
    return !__handleHIDEvent(hid);
}

bool GDAApplication::__handleHIDEvent(const Id &event) {
    auto hid = platform::runtime::cast<shell::HIDEvent>(event);
    if (!hid || hid->type() != shell::kHIDEventTypeKeyboard) return false;
    const uint32_t page = hid->usagePage(), usage = hid->usage();
    const bool down = hid->isDown();
    logger().info("usagePage: 0x%x usage: 0x%x downEvent: %d", page, usage, int(down));
    if ((page == 0x0C && usage == 0x95) || (page == 0x01 && usage == 0x83)) {
        if (down) _lockButtonDown();
        else _lockButtonUp();
        return true;
    }
    if (page == 0x0C && usage == 0x40) {
        if (down) _menuButtonDown();
        else _menuButtonUp();
        return true;
    }
    return false;
}

void GDAApplication::setLockButtonTimer(std::shared_ptr<ui::QFTimer> timer) {
    if (lockButtonTimer_ && lockButtonTimer_ != timer) lockButtonTimer_->invalidate();
    lockButtonTimer_ = std::move(timer);
}

void GDAApplication::_lockButtonDown() {
    logger().notice("Lock button down");
    if (idleSleepController_->isDisplayDim()) {
        idleSleepController_->resetIdleTimerAndUndim(true);
        return;
    }
    setLockButtonTimer(ui::QFTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
        kGDALockButtonLongPressSeconds, shared_from_this(), "_lockButtonLongPress:", nullptr, false));
}

void GDAApplication::_lockButtonLongPress() {
    logger().notice("Shutting down device");
    lockButtonTimer_.reset();
    shell::FDSystemService::sharedInstance().shutdownWithOptions(nullptr);
}

void GDAApplication::_lockButtonUp() {
    logger().notice("Lock button up, lockButtonTimer = %@",
                    std::string(lockButtonTimer_ ? lockButtonTimer_->description() : "(null)"));
    const bool pending = lockButtonTimer_ && lockButtonTimer_->isValid();
    setLockButtonTimer(nullptr);
    if (pending) idleSleepController_->dimDisplay();
}

void GDAApplication::_menuButtonDown() {
    if (idleSleepController_->isDisplayDim()) idleSleepController_->resetIdleTimerAndUndim(true);
}

// ---- the delegate ----

PLATFORM_RUNTIME_REGISTER(GDAAppDelegate) {
    c.method<&GDAAppDelegate::init>("init");
    c.method<&GDAAppDelegate::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.property<&GDAAppDelegate::window>("window");
}

bool GDAAppDelegate::applicationDidFinishLaunchingWithOptions(const Id &, const Id &) {
    orientationController_ = make<GDAOrientationController>(GDAOrientationController::runtimeClass(), "init"_sel);
    window_ = make<GDASecureWindow>(GDASecureWindow::runtimeClass(), "initWithFrame:"_sel, ui::UIScreen::mainScreen()->bounds());
    window_->setBackgroundColor(ui::UIColor::blackColor());
    window_->makeKeyAndVisible();
    rootViewController_ = make<GDARootViewController>(GDARootViewController::runtimeClass(), "init"_sel);
    window_->setRootViewController(rootViewController_);
    GDAHIDEventController::sharedController().startReceivingEvents(true);
    return true;
}

void GDARegisterClasses() {
    for (auto cls : {GDAApplication::runtimeClass(), GDAAppDelegate::runtimeClass(), GDAIdleSleepController::runtimeClass(),
                     GDAOrientationController::runtimeClass(), GDASecureWindow::runtimeClass(),
                     GDARootViewController::runtimeClass(), GDAPasscodeViewController::runtimeClass(),
                     GDALogoManager::runtimeClass()})
        (void)cls;
}

}  // namespace sys
