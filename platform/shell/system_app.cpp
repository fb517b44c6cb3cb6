#include "platform/shell/system_app.h"

#include <mutex>

#include "platform/managedconfig/passcode.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/keystore/client.h"
#include "platform/notify/center.h"
#include "platform/shell/app_states.h"

namespace platform::shell {

using namespace runtime::literals;
using runtime::send;
using ui::make;
using ui::selfOf;

namespace {

void postLightweight(const char *name) { notify::Center::defaultCenter().post(name); }

double nowSeconds() {
    return std::chrono::duration<double>(dispatch::monotonicNow().time_since_epoch()).count();
}

std::atomic<int64_t> gLiveBootWindows{0};

}  // namespace

// ---- HID events and routers ----

PLATFORM_RUNTIME_REGISTER(HIDEvent) {
    c.method<&HIDEvent::type>("type");
    c.method<&HIDEvent::usagePage>("usagePage");
    c.method<&HIDEvent::usage>("usage");
    c.method<&HIDEvent::isDown>("isDown");
}

PLATFORM_RUNTIME_REGISTER(UIPhysicalButtonEvent) { c.method<&UIPhysicalButtonEvent::_hidEvent>("_hidEvent"); }

PLATFORM_RUNTIME_REGISTER(BDSHIDEventRouter) {}

std::shared_ptr<BDSHIDEventRouter> BDSHIDEventRouter::routerWithDestination(int64_t destination) {
    auto router = std::make_shared<BDSHIDEventRouter>();
    router->destination_ = destination;
    return router;
}

void BDSHIDEventRouter::addEventDescriptors(const std::vector<Descriptor> &descriptors) {
    for (const auto &d : descriptors)
        if (std::find(descriptors_.begin(), descriptors_.end(), d) == descriptors_.end()) descriptors_.push_back(d);
}

bool BDSHIDEventRouter::routes(uint32_t usagePage, uint32_t usage) const {
    return std::find(descriptors_.begin(), descriptors_.end(), Descriptor{usagePage, usage}) != descriptors_.end();
}

BDSHIDEventRouterManager &BDSHIDEventRouterManager::sharedInstance() {
    static auto *m = new BDSHIDEventRouterManager();
    return *m;
}

std::vector<std::shared_ptr<BDSHIDEventRouter>> BDSHIDEventRouterManager::defaultEventRouters() const {
    // The shell's own: the menu button and the volume keys to the system app.
    auto router = BDSHIDEventRouter::routerWithDestination(1);
    router->addEventDescriptors({{0x0C, 0x40}, {0x0C, 0xE9}, {0x0C, 0xEA}});
    return {router};
}

void BDSHIDEventRouterManager::_reset() { routers_ = defaultEventRouters(); }

BDSEventFocusManager &BDSEventFocusManager::sharedInstance() {
    static auto *m = new BDSEventFocusManager();
    return *m;
}

void BDSEventFocusManager::setForegroundApplicationOnMainDisplay(const std::string &bundleID, int32_t pid) {
    foregroundBundleID_ = bundleID;
    foregroundPid_ = pid;
}

void BDSEventFocusManager::_reset() { *this = BDSEventFocusManager(); }

// ---- HID services ----

BDSHIDServices &BDSHIDServices::sharedInstance() {
    static auto *s = new BDSHIDServices();
    return *s;
}

void BDSHIDServices::arm(double seconds) {
    const uint64_t generation = ++generation_;
    if (seconds < 0) return;
    // A duration of ages (the caller's figure) waits a century.
    dispatch::Queue::main()->after(dispatch::waitOfSeconds(seconds), [generation] {
        auto &s = sharedInstance();
        if (s.generation_ != generation || s.idle_) return;
        s.idle_ = true;
        postLightweight(kBDSHIDServicesUserEventIdled);
    });
}

void BDSHIDServices::resetUserEventTimerWithModeDuration(int64_t mode, double duration) {
    timerMode_ = mode;
    timerDuration_ = duration;
    if (duration < 0) {
        arm(-1);
        return;
    }
    idle_ = false;
    // Retroactive: what has passed since the last user event counts.
    double elapsed = mode == 3 ? std::max(0.0, nowSeconds() - lastEventAt_) : 0;
    arm(std::max(0.0, duration - elapsed));
}

void BDSHIDServices::setBacklightFactorWithFadeDuration(float factor, double) { backlightFactor_ = factor; }

void BDSHIDServices::setProximityDetectionMode(int64_t mode) { proximityMode_ = mode; }

void BDSHIDServices::_becomeSafeToResetIdleTimer() {
    safe_ = true;
    postLightweight(kBDSHIDServicesSafeToSetIdleTimerNotification);
}

void BDSHIDServices::_userEvent() {
    lastEventAt_ = nowSeconds();
    postLightweight(kBDSHIDServicesUserEventOccurred);
    if (idle_) {
        idle_ = false;
        postLightweight(kBDSHIDServicesUserEventUnIdled);
    } else {
        postLightweight(kBDSHIDServicesUserEventPresent);
    }
    if (timerDuration_ >= 0) arm(timerDuration_);
}

bool BDSHIDServices::_dispatchKeyboardEvent(uint32_t usagePage, uint32_t usage, bool down) {
    lastEventAt_ = nowSeconds();
    const auto &routers = BDSHIDEventRouterManager::sharedInstance().eventRouters();
    bool routed = std::any_of(routers.begin(), routers.end(), [&](const auto &r) {
        return r && r->destination() == 1 && r->routes(usagePage, usage);
    });
    if (!routed) return false;
    Id app = ui::UIApplication::sharedApplication();
    if (!app || !runtime::respondsToSelector(app, "_handleHIDEvent:"_sel)) return false;
    Id event = std::make_shared<HIDEvent>(kHIDEventTypeKeyboard, usagePage, usage, down);
    return send<bool(Id)>(app, "_handleHIDEvent:"_sel, event);
}

void BDSHIDServices::_reset() {
    // Timers armed before stay stale: the generation only grows.
    const uint64_t generation = generation_ + 1;
    *this = BDSHIDServices();
    generation_ = generation;
}

BDSDisplayServices &BDSDisplayServices::sharedInstance() {
    static auto *s = new BDSDisplayServices();
    return *s;
}

void BDSDisplayServices::_reset() { *this = BDSDisplayServices(); }

// ---- the system app ----

PLATFORM_RUNTIME_REGISTER(FDSystemApp) {
    c.method<&FDSystemApp::_handleHIDEvent>("_handleHIDEvent:");
    c.method<&FDSystemApp::shouldCheckInWithBasedeck>("shouldCheckInWithBasedeck");
    c.method<&FDSystemApp::registerAsSystemApp>("registerAsSystemApp");
    c.method<&FDSystemApp::_isHomeScreenShell>("_isHomeScreenShell");
}

int FDSystemAppMain(int argc, char **argv, const std::string &applicationClassName,
                    const std::string &delegateClassName) {
    return ui::UIApplicationMain(argc, argv, applicationClassName, delegateClassName);
}

void forwardOpenedURLsToApplication() {
    setOpenURLHandler([](const std::string &url, const std::string &source) {
        dispatch::Queue::main()->async([url, source] {
            auto app = ui::UIApplication::sharedApplication();
            auto parsed = ui::QFURL::URLWithString(url);
            if (app && parsed) app->_openURLFromSystem(parsed, source);
        });
    });
}

FDSystemService &FDSystemService::sharedInstance() {
    static auto *s = new FDSystemService();
    return *s;
}

void FDSystemService::shutdownWithOptions(const Id &) {
    ++shutdowns_;
    ShutdownOptions options;
    options.reason = "system app";
    ::platform::shell::shutdownWithOptions(options);
}

// ---- the boot logo ----

PLATFORM_RUNTIME_REGISTER(BootProgressWindow) {
    c.method<&BootProgressWindow::initWithProgressBarVisibility>("initWithProgressBarVisibility:");
    c.method<&BootProgressWindow::initWithOptionsContextLevelAppearance>("initWithOptions:contextLevel:appearance:");
    c.method<&BootProgressWindow::initWithProgressBarVisibilityLevelForceInverted>(
        "initWithProgressBarVisibility:level:forceInverted:");
    c.method<&BootProgressWindow::setProgressValue>("setProgressValue:");
}

void BootProgressWindow::build(bool barVisible, double level, bool inverted) {
    initWithFrame(ui::UIScreen::mainScreen()->bounds());
    progressHidden_ = !barVisible;
    inverted_ = inverted;
    if (level >= 0) {
        setWindowLevel(level > 0 ? level : kDefaultContextLevel);
        setHidden(true);
    }
    auto back = inverted ? ui::UIColor::whiteColor() : ui::UIColor::blackColor();
    auto fore = inverted ? ui::UIColor::blackColor() : ui::UIColor::whiteColor();
    setBackgroundColor(back);
    auto logo = make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, bounds());
    logo->setText("\xEF\xA3\xBF");
    logo->setTextColor(fore);
    logo->setTextAlignment(1);
    addSubview(logo);
    // The bar: a track across the lower part of the screen, filled from the left.
    const ui::CGRect b = bounds();
    const ui::CGRect trackFrame{{b.size.width * 0.2f, b.size.height * 0.75f}, {b.size.width * 0.6f, 4}};
    track_ = make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel, trackFrame);
    track_->setBackgroundColor(ui::UIColor::grayColor());
    track_->setHidden(progressHidden_);
    bar_ = make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel, ui::CGRect{{0, 0}, {0, 4}});
    bar_->setBackgroundColor(fore);
    track_->addSubview(bar_);
    addSubview(track_);
    if (!counted_) ++gLiveBootWindows;
    counted_ = true;
}

Id BootProgressWindow::initWithProgressBarVisibility(bool visible) {
    build(visible, -1, false);
    return shared_from_this();
}

Id BootProgressWindow::initWithOptionsContextLevelAppearance(int64_t options, double level, int64_t appearance) {
    options_ = options;
    appearance_ = appearance;
    build(true, level, false);
    return shared_from_this();
}

Id BootProgressWindow::initWithProgressBarVisibilityLevelForceInverted(bool visible, double level, bool inverted) {
    build(visible, level, inverted);
    return shared_from_this();
}

void BootProgressWindow::setProgressValue(float value) {
    progress_ = value < 0 ? 0 : value > 1 ? 1 : value;
    if (bar_ && track_) bar_->setFrame(ui::CGRect{{0, 0}, {track_->bounds().size.width * progress_, 4}});
}

BootProgressWindow::~BootProgressWindow() {
    if (counted_) --gLiveBootWindows;
}

int64_t BootProgressWindow::_liveCount() { return gLiveBootWindows; }

// ---- the passcode entry ----

PLATFORM_RUNTIME_REGISTER(WUISPasscodeViewController) {
    c.method<&WUISPasscodeViewController::initWithModeDelegateShowLockScreenAnimation>(
        "initWithMode:delegate:showLockScreenAnimation:");
    c.method<&WUISPasscodeViewController::reset>("reset");
    c.method<&WUISPasscodeViewController::initWithMode>("initWithMode:");
    c.method<&WUISPasscodeViewController::initComplexWithMode>("initComplexWithMode:");
    c.method<&WUISPasscodeViewController::loadView>("loadView");
}

Id WUISPasscodeViewController::initWithModeDelegateShowLockScreenAnimation(int64_t mode, const Id &delegate, bool) {
    init();
    mode_ = mode;
    delegate_ = delegate;
    return shared_from_this();
}

Id WUISPasscodeViewController::initWithMode(int64_t mode) {
    init();
    mode_ = mode;
    return shared_from_this();
}

Id WUISPasscodeViewController::initComplexWithMode(int64_t mode) {
    init();
    mode_ = mode;
    complex_ = true;
    return shared_from_this();
}

Id WUISPasscodeViewController::initForChangeWithCurrentPasscodeNewPasscodeType(const crypto::SecretBytes &current,
                                                                              int64_t type) {
    init();
    change_ = true;
    complex_ = type == 2;
    current_ = current;
    return shared_from_this();
}

void WUISPasscodeViewController::setShouldShowReentryPrompt(bool b) {
    reentry_ = b;
    if (label_) label_->setText(prompt());
}

std::string WUISPasscodeViewController::prompt() const {
    if (change_) return "Enter New Passcode";
    return reentry_ ? "Re-enter Passcode" : "Enter Passcode";
}

namespace {
std::mutex gCurrentEntryMutex;
std::weak_ptr<WUISPasscodeViewController> gCurrentEntry;
}  // namespace

std::shared_ptr<WUISPasscodeViewController> WUISPasscodeViewController::_current() {
    std::lock_guard lock(gCurrentEntryMutex);
    return gCurrentEntry.lock();
}

void WUISPasscodeViewController::loadView() {
    {
        std::lock_guard lock(gCurrentEntryMutex);
        gCurrentEntry = std::static_pointer_cast<WUISPasscodeViewController>(shared_from_this());
    }
    auto v = make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel, ui::UIScreen::mainScreen()->bounds());
    v->setBackgroundColor(ui::UIColor::blackColor());
    label_ = make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, v->bounds());
    label_->setText(prompt());
    label_->setTextColor(ui::UIColor::whiteColor());
    label_->setTextAlignment(1);
    v->addSubview(label_);
    setView(v);
}

void WUISPasscodeViewController::reset() {
    entry_.clear();
    if (label_) label_->setText(prompt());
}

void WUISPasscodeViewController::_typeDigits(const std::string &digits) {
    entry_ += digits;
    if (label_) label_->setText(std::string(entry_.size(), '*'));
}

bool WUISPasscodeViewController::_typePasscode(const std::string &digits) {
    _typeDigits(digits);
    crypto::ByteView secret(reinterpret_cast<const uint8_t *>(entry_.data()), entry_.size());
    if (auto owner = passcodeDelegate()) {
        const crypto::SecretBytes typed(secret);
        reset();
        auto self = std::static_pointer_cast<WUISPasscodeViewController>(shared_from_this());
        if (change_) {
            Error error;
            const bool changed = managedconfig::PasscodeService::shared()->changePasscodeFromTo(current_.view(), typed.view(), &error);
            owner->passcodeViewControllerDidComplete(self, changed);
            return changed;
        }
        const uint32_t verified = keystore::Client::shared().call(
            keystore::kSelectorUnlock, {keystore::Argument::handle(0), keystore::Argument::bytes(typed.view())});
        if (verified != keystore::kKeyStoreSuccess) return false;
        owner->passcodeViewControllerDidVerifyPasscode(self, typed);
        return true;
    }
    const uint32_t status =
        keystore::Client::shared().call(keystore::kSelectorUnlock, {keystore::Argument::handle(0), keystore::Argument::bytes(secret)});
    reset();
    if (status != keystore::kKeyStoreSuccess) return false;
    Id self = shared_from_this();
    if (Id d = delegate(); d && runtime::respondsToSelector(d, "passcodeViewController:didComplete:"_sel))
        send<void(Id, bool)>(d, "passcodeViewController:didComplete:"_sel, self, true);
    return true;
}

void resetSystemAppServices() {
    BDSHIDEventRouterManager::sharedInstance()._reset();
    BDSEventFocusManager::sharedInstance()._reset();
    BDSHIDServices::sharedInstance()._reset();
    BDSDisplayServices::sharedInstance()._reset();
    FDSystemService::sharedInstance()._reset();
}

}  // namespace platform::shell
