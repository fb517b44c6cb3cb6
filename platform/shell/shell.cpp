/*
 * Plays the system shell inside the process: it routes button events, keeps the backlight level,
 * shows alerts in their own windows and records dock, orientation and soft-wake state. A button
 * press first counts as user activity, which lights the screen and restarts the idle countdown,
 * and then goes to a listener, the active alert or the shell's own record. The backlight and the
 * alert host call each other: showing an alert wakes the screen, and a screen going dark may
 * dismiss the alert. Countdowns and time-outs run on the main queue and hold their targets weakly.
 * The setup-assertion lists have a mutex and the activating count is atomic; the other state has
 * no lock, so callers must keep to the thread those timers use.
 */
#include "platform/shell/shell.h"

#include <algorithm>
#include <mutex>

#include <atomic>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/notify/center.h"
#include "platform/ui/controls.h"
#include "platform/ui/scroll.h"

namespace platform::shell {

using namespace runtime::literals;
using runtime::send;
using ui::selfOf;

namespace {
// The null test comes first, so optional messages can be guarded with this alone, even for a
// delegate or provider that is gone.
bool responds(const Id &o, runtime::Sel sel) { return o && runtime::respondsToSelector(o, sel); }
}  // namespace

// ---- buttons ----

PLATFORM_RUNTIME_REGISTER(WHLSButtonEventService) {
    // The strings are the selectors under which callers reach these methods by message. Methods
    // with a leading underscore are left out of the registrations here, so they can be called from
    // C++ only.
    c.classMethod<&WHLSButtonEventService::sharedInstance>("sharedInstance");
    c.method<&WHLSButtonEventService::beginListeningForButtonEventCodeHandler>("beginListeningForButton:eventCode:handler:");
    c.method<&WHLSButtonEventService::endListeningWithToken>("endListeningWithToken:");
}

std::shared_ptr<WHLSButtonEventService> WHLSButtonEventService::sharedInstance() {
    // The pointer is never deleted, so the service outlives static destruction at exit. Holding it
    // in a shared_ptr is what lets its methods use shared_from_this and selfOf. The other shared
    // accessors below follow the same pattern.
    static auto *s = new std::shared_ptr<WHLSButtonEventService>(std::make_shared<WHLSButtonEventService>());
    return *s;
}

// The token carries no data; its identity alone marks the registration. Several listeners may
// register for the same button and code: the newest gets the events, and the one before it takes
// over again once the newest ends. Without a handler nothing is registered and the token is null.
Id WHLSButtonEventService::beginListeningForButtonEventCodeHandler(uint32_t button, uint32_t code,
                                                                   const std::function<void()> &handler) {
    if (!handler) return nullptr;
    auto token = std::make_shared<runtime::QFObject>();
    listeners_.push_back({token, button, code, handler});
    return token;
}

// An unknown or null token removes nothing, because stored tokens are never null.
void WHLSButtonEventService::endListeningWithToken(const Id &token) {
    std::erase_if(listeners_, [&](const Listener &l) { return l.token == token; });
}

std::string WHLSButtonEventService::_press(uint32_t button, uint32_t code) {
    // Comes before any routing, so even a press that a listener takes lights the screen and
    // restarts the idle countdown.
    WHLSBacklight::sharedBacklight()->_userActivity();
    for (auto it = listeners_.rbegin(); it != listeners_.rend(); ++it) {
        if (it->button != button || it->code != code) continue;
        // The handler is queued, so "listener" means it was handed over, not that it has finished.
        // The return ends the search, so an older listener for the same event does not hear of it.
        queue_->async(it->handler);
        return "listener";
    }
    auto host = WUISAlertHost::sharedHost();
    if (Id alert = host->activeAlert()) {
        // An alert takes the event only by answering true. If it lacks the method or answers
        // false, the event goes on to the crown rule and then to the shell.
        if (responds(alert, "handleButton:eventType:"_sel) &&
            send<bool(uint64_t, uint64_t)>(alert, "handleButton:eventType:"_sel, button, code))
            return "alert";
        // A crown press the alert left alone dismisses it where it allows that.
        const bool crownDismisses = responds(alert, "allowsCrownButtonDismissal"_sel) &&
                                    send<bool>(alert, "allowsCrownButtonDismissal"_sel);
        // Only button 1 with event 2 dismisses. A held crown (1, 0) or a side press (2, 2) falls
        // through even when the alert allows crown dismissal, and is recorded, for example as
        // "button 2 event 2".
        if (button == kButtonCrown && code == kEventPress && crownDismisses) {
            host->_dismissActiveAlert();
            return "shell dismissed the alert";
        }
    }
    usual_.push_back(platform::format("button %u event %u", button, code));
    return "shell";
}

void WHLSButtonEventService::_reset() {
    listeners_.clear();
    usual_.clear();
}

// ---- backlight ----

PLATFORM_RUNTIME_REGISTER(WHLSBacklight) {
    c.classMethod<&WHLSBacklight::sharedBacklight>("sharedBacklight");
    c.property<&WHLSBacklight::backlightLevel>("backlightLevel");
    c.method<&WHLSBacklight::addObserver>("addObserver:");
    c.method<&WHLSBacklight::removeObserver>("removeObserver:");
}

std::shared_ptr<WHLSBacklight> WHLSBacklight::sharedBacklight() {
    static auto *s = new std::shared_ptr<WHLSBacklight>(std::make_shared<WHLSBacklight>());
    return *s;
}

void WHLSBacklight::addObserver(const Id &observer) {
    // Duplicates are kept, so an observer added twice is told twice; removeObserver takes out all
    // its entries at once.
    if (observer) observers_.push_back(observer);
}

void WHLSBacklight::removeObserver(const Id &observer) {
    // Entries of observers that have since died are swept out here too.
    std::erase_if(observers_, [&](const auto &w) { return w.expired() || w.lock() == observer; });
}

// Setting the current level again does nothing: no notices, and no restart of the idle countdown.
// On a change the order matters to listeners: the will-turn-on notice goes out while
// backlightLevel still gives the old value, while observers and the did-turn-off notice see the
// new one.
void WHLSBacklight::_setBacklightLevel(int64_t level) {
    if (level == level_) return;
    int64_t from = level_;
    auto center = ui::QFNotificationCenter::defaultCenter();
    if (level == kBacklightOn) center->postNotificationNameObject(WHLPIBacklightWillTurnOn, shared_from_this());
    level_ = level;
    // Goes through a copy, because an observer may add or remove observers while it is being told,
    // which would invalidate iterators into the list itself.
    for (auto &w : std::vector(observers_))
        if (Id o = w.lock(); o && responds(o, "backlightDidChange:from:to:"_sel))
            send<void(Id, int64_t, int64_t)>(o, "backlightDidChange:from:to:"_sel, shared_from_this(), from, level);
    if (level == kBacklightOff) {
        center->postNotificationNameObject(WHLPIBacklightDidTurnOff, shared_from_this());
        // An alert that allows it goes when the screen goes dark.
        auto host = WUISAlertHost::sharedHost();
        // Runs after the observers and the notice, so the alert is still active while they hear of
        // the dark screen. An alert without the method stays.
        if (Id alert = host->activeAlert(); alert && responds(alert, "allowAutoDismissAfterBacklightOff"_sel) &&
                                            send<bool>(alert, "allowAutoDismissAfterBacklightOff"_sel))
            host->_dismissActiveAlert();
    }
    // Lighting the screen starts the idle countdown. Dimming does not, and it leaves a countdown
    // already running to go on to off.
    if (level == kBacklightOn) _userActivity();
}

// One valid assertion that prevents screen-off is enough. Invalidated assertions that someone
// still holds remain in the list, hence the isValid test beside the lock.
bool WHLSBacklight::_screenOffPrevented() const {
    for (auto &w : assertions_)
        if (auto a = w.lock(); a && a->isValid() && a->preventsScreenOff()) return true;
    return false;
}

std::vector<std::shared_ptr<WHLSBacklightAssertion>> WHLSBacklight::_activeAssertions() const {
    std::vector<std::shared_ptr<WHLSBacklightAssertion>> out;
    for (auto &w : assertions_)
        if (auto a = w.lock(); a && a->isValid()) out.push_back(a);
    return out;
}

// Each call gives the countdown a new generation, and an older timer that fires finds a mismatch
// and does nothing. From a dark screen this runs twice, since _setBacklightLevel calls back here
// once the level is on: with the generation at 4, the inner call arms timer 5 and the outer one
// timer 6, and only timer 6 counts. The inner call does not recurse further, as level_ is already
// on by then.
void WHLSBacklight::_userActivity() {
    if (level_ != kBacklightOn) _setBacklightLevel(kBacklightOn);
    uint64_t generation = ++idleGeneration_;
    std::weak_ptr<WHLSBacklight> weak = selfOf(this);
    dispatch::Queue::main()->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kIdleSeconds)),
                                   [weak, generation] {
                                       auto b = weak.lock();
                                       // Assertions are looked at when the timer fires, not when
                                       // it is armed. A countdown that finds the screen held on
                                       // just ends; _assertionsChanged starts a new one later.
                                       if (!b || b->idleGeneration_ != generation || b->_screenOffPrevented()) return;
                                       b->_setBacklightLevel(kBacklightOff);
                                   });
}

// Called when an assertion is invalidated. With two assertions holding the screen on, ending the
// first restarts nothing; ending the second gives a full 15 seconds from that moment.
void WHLSBacklight::_assertionsChanged() {
    std::erase_if(assertions_, [](const auto &w) { return w.expired(); });
    // Released: the usual idle countdown starts again.
    if (!_screenOffPrevented() && level_ == kBacklightOn) _userActivity();
}

void WHLSBacklight::_reset() {
    observers_.clear();
    assertions_.clear();
    level_ = kBacklightOn;
    // Makes any countdown still pending stale, so it cannot darken the screen after the reset. The
    // level above is set directly, so no notices go out, and no new countdown runs until the next
    // activity.
    ++idleGeneration_;
}

PLATFORM_RUNTIME_REGISTER(WHLSBacklightAssertion) {
    c.method<&WHLSBacklightAssertion::initWithReasonPreventsScreenOffPreventsGesturesTimeoutTimeoutHandler>(
        "initWithReason:preventsScreenOff:preventsGestures:timeout:timeoutHandler:");
    c.property<&WHLSBacklightAssertion::reason>("reason");
    // The property is named "valid" while its getter is "isValid", so both names must be given.
    c.property<&WHLSBacklightAssertion::isValid>("valid", "isValid");
    c.method<&WHLSBacklightAssertion::invalidate>("invalidate");
    c.method<&WHLSBacklightAssertion::initWithReasonForDisplayWillPreventScreenOffWillPreventGesturesTimeoutSecondsTimeoutBlock>(
        "initWithReason:forDisplay:willPreventScreenOff:willPreventGestures:timeoutSeconds:timeoutBlock:");
    c.method<&WHLSBacklightAssertion::tickle>("tickle");
}

Id WHLSBacklightAssertion::initWithReasonPreventsScreenOffPreventsGesturesTimeoutTimeoutHandler(
    const std::string &reason, bool screenOff, bool gestures, double timeout, const std::function<void()> &handler) {
    reason_ = reason;
    screenOff_ = screenOff;
    gestures_ = gestures;
    timeout_ = timeout;
    handler_ = handler;
    valid_ = true;
    auto backlight = WHLSBacklight::sharedBacklight();
    // The backlight holds the assertion weakly, so the caller must keep it for it to have effect.
    // selfOf needs the object to be owned by a shared_ptr already.
    backlight->assertions_.push_back(selfOf(this));
    // An assertion that does not prevent screen-off leaves a dark screen dark.
    if (screenOff && backlight->backlightLevel() != kBacklightOn) backlight->_setBacklightLevel(kBacklightOn);
    if (timeout > 0) {
        std::weak_ptr<WHLSBacklightAssertion> weak = selfOf(this);
        dispatch::Queue::main()->after(dispatch::waitOfSeconds(timeout),
                                       [weak] {
                                           auto a = weak.lock();
                                           if (!a || !a->valid_) return;
                                           // Copied first because invalidate() clears handler_.
                                           // The assertion has therefore already ended when its
                                           // handler runs, and the handler may start a new one.
                                           auto handler = a->handler_;
                                           a->invalidate();
                                           if (handler) handler();
                                       });
    }
    return shared_from_this();
}

// The display argument is ignored, as there is a single backlight here.
Id WHLSBacklightAssertion::initWithReasonForDisplayWillPreventScreenOffWillPreventGesturesTimeoutSecondsTimeoutBlock(
    const std::string &reason, int64_t, bool screenOff, bool gestures, double timeoutSeconds,
    const std::function<void()> &block) {
    // Armed here, so that a tickle can start the time-out again.
    Id self = initWithReasonPreventsScreenOffPreventsGesturesTimeoutTimeoutHandler(reason, screenOff, gestures, 0, block);
    // The call above stored a time-out of 0 so that it would start no timer of its own. The real
    // value must be in place before arm() reads it.
    timeout_ = timeoutSeconds;
    arm();
    return self;
}

// A newer arming outdates the older timer by generation. With a time-out of 10 seconds and a
// tickle at 6, the first timer fires at 10 with generation 1 against 2 and does nothing; the
// second ends the assertion at 16. Without a positive time-out, or once the assertion has ended,
// nothing is armed.
void WHLSBacklightAssertion::arm() {
    if (timeout_ <= 0 || !valid_) return;
    const uint64_t generation = ++generation_;
    std::weak_ptr<WHLSBacklightAssertion> weak = selfOf(this);
    dispatch::Queue::main()->after(dispatch::waitOfSeconds(timeout_),
                                   [weak, generation] {
                                       auto a = weak.lock();
                                       if (!a || !a->valid_ || a->generation_ != generation) return;
                                       auto handler = a->handler_;
                                       a->invalidate();
                                       if (handler) handler();
                                   });
}

void WHLSBacklightAssertion::tickle() {
    // Counts every tickle, including those that arm nothing.
    ++tickles_;
    arm();
}

WHLSBacklightAssertion::~WHLSBacklightAssertion() = default;

// Ending early drops the handler without running it; only a time-out runs it. Repeated calls
// return at once, so the idle countdown restarts once at most.
void WHLSBacklightAssertion::invalidate() {
    if (!valid_) return;
    // Must be cleared before the backlight is told, or _screenOffPrevented would still count this
    // assertion and the countdown would not restart.
    valid_ = false;
    handler_ = nullptr;
    WHLSBacklight::sharedBacklight()->_assertionsChanged();
}

// ---- activating UI assertions ----

namespace {
// init raises the count and the destructor lowers it, so it balances only when init runs exactly
// once for each object.
std::atomic<int64_t> activating{0};
}

PLATFORM_RUNTIME_REGISTER(WHLSActivatingUIAssertion) { c.method<&WHLSActivatingUIAssertion::init>("init"); }

Id WHLSActivatingUIAssertion::init() {
    ++activating;
    return shared_from_this();
}

WHLSActivatingUIAssertion::~WHLSActivatingUIAssertion() { --activating; }
int64_t WHLSActivatingUIAssertion::_activeCount() { return activating.load(); }

// ---- setup assertions ----

namespace {
// Guards both lists below. They hold raw pointers that own nothing: each destructor takes its
// object out under this lock before its members go, so a reader walking a list under the lock
// never meets a destroyed one.
std::mutex setupAssertionsMutex;
std::vector<WHLSAlertSuppressionAssertion *> suppressions;
std::vector<WHLSMinimumBrightnessAssertion *> brightnessLocks;
}  // namespace

PLATFORM_RUNTIME_REGISTER(WHLSAlertSuppressionAssertion) {}
PLATFORM_RUNTIME_REGISTER(WHLSMinimumBrightnessAssertion) {
    c.method<&WHLSMinimumBrightnessAssertion::initWithMainDisplayMinimumNits>("initWithMainDisplayMinimumNits:");
}

std::shared_ptr<WHLSAlertSuppressionAssertion> WHLSAlertSuppressionAssertion::welkoAlertSuppressionAssertionAllowingServices(
    const std::vector<std::string> &services) {
    auto a = std::static_pointer_cast<WHLSAlertSuppressionAssertion>(runtimeClass()->createInstance());
    // Filled in before the object enters the shared list, so no reader sees it with its services
    // missing.
    a->allowed_ = services;
    std::lock_guard lock(setupAssertionsMutex);
    suppressions.push_back(a.get());
    return a;
}

WHLSAlertSuppressionAssertion::~WHLSAlertSuppressionAssertion() {
    std::lock_guard lock(setupAssertionsMutex);
    std::erase(suppressions, this);
}

bool WHLSAlertSuppressionAssertion::_alertServiceAllowed(const std::string &service) {
    std::lock_guard lock(setupAssertionsMutex);
    // Every live assertion must allow the service. If one allows A and B and another only B, then
    // B may show and A may not. With no assertions everything is allowed, and an assertion with an
    // empty list blocks all services.
    for (auto *a : suppressions)
        if (std::find(a->allowed_.begin(), a->allowed_.end(), service) == a->allowed_.end()) return false;
    return true;
}

int64_t WHLSAlertSuppressionAssertion::_activeCount() {
    std::lock_guard lock(setupAssertionsMutex);
    return int64_t(suppressions.size());
}

Id WHLSMinimumBrightnessAssertion::initWithMainDisplayMinimumNits(double nits) {
    nits_ = nits;
    std::lock_guard lock(setupAssertionsMutex);
    // Calling init again on the same object changes its level without a second entry.
    if (std::find(brightnessLocks.begin(), brightnessLocks.end(), this) == brightnessLocks.end()) brightnessLocks.push_back(this);
    return shared_from_this();
}

WHLSMinimumBrightnessAssertion::~WHLSMinimumBrightnessAssertion() {
    std::lock_guard lock(setupAssertionsMutex);
    std::erase(brightnessLocks, this);
}

double WHLSMinimumBrightnessAssertion::_activeMinimumNits() {
    std::lock_guard lock(setupAssertionsMutex);
    double highest = 0;
    // The strongest demand wins: with 400 and 600 held the answer is 600, and 400 once the second
    // is released. Starting from 0 covers the empty list.
    for (auto *a : brightnessLocks) highest = std::max(highest, a->nits_);
    return highest;
}

// ---- alerts ----

PLATFORM_RUNTIME_REGISTER(WUISAlertViewController) {
    c.method<&WUISAlertViewController::initWithServiceName>("initWithServiceName:");
    c.property<&WUISAlertViewController::serviceName>("serviceName");
    c.property<&WUISAlertViewController::activated>("activated");
    c.method<&WUISAlertViewController::activate>("activate");
    c.method<&WUISAlertViewController::deactivate>("deactivate");
}

Id WUISAlertViewController::initWithServiceName(const std::string &name) {
    // The toolkit's own init: a subclass's init may call this one.
    Id self = runtime::sendSuper<Id()>(ui::UIViewController::runtimeClass(), this, "init"_sel);
    serviceName_ = name;
    return self;
}

// activeAlert() goes by this flag, so a subclass with its own activate or deactivate has to call
// these as well.
void WUISAlertViewController::activate() { activated_ = true; }
void WUISAlertViewController::deactivate() { activated_ = false; }

PLATFORM_RUNTIME_REGISTER(WUISAlertHost) {
    c.classMethod<&WUISAlertHost::sharedHost>("sharedHost");
    c.method<&WUISAlertHost::alertProviderRequestActivateCompletion>("alertProvider:requestActivate:completion:");
    c.method<&WUISAlertHost::alertProviderRequestDeactivate>("alertProvider:requestDeactivate:");
    c.method<&WUISAlertHost::alertProviderRequestActivateAnimated>("alertProvider:requestActivate:animated:");
    c.method<&WUISAlertHost::alertProviderRequestDeactivateAnimated>("alertProvider:requestDeactivate:animated:");
    c.property<&WUISAlertHost::activeAlert>("activeAlert");
    c.method<&WUISAlertHost::audioFeedbackAllowedForAlertName>("audioFeedbackAllowedForAlertName:");
}

// The name plays no part: one stored answer serves all alerts.
int64_t WUISAlertHost::audioFeedbackAllowedForAlertName(const std::string &) const { return audioFeedback_; }

std::shared_ptr<WUISAlertHost> WUISAlertHost::sharedHost() {
    static auto *s = new std::shared_ptr<WUISAlertHost>(std::make_shared<WUISAlertHost>());
    return *s;
}

void WUISAlertHost::alertProviderRequestActivateCompletion(const Id &provider, const Id &controller,
                                                           const std::function<void(bool)> &completion) {
    auto alert = runtime::cast<WUISAlertViewController>(controller);
    // The completion hears false only when the controller is null or not an alert view controller.
    // One that is already shown gets no second window and keeps its first provider, yet still
    // reports true.
    bool ok = alert != nullptr;
    if (ok && std::none_of(shown_.begin(), shown_.end(), [&](const Shown &s) { return s.controller == alert; })) {
        auto window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel,
                                            ui::UIScreen::mainScreen()->bounds());
        window->setWindowLevel(ui::UIWindowLevelAlert);
        // The record keeps the controller and window alive while the alert is shown; the provider
        // is held weakly. The order of records is the order of showing, which activeAlert and the
        // key-window choice depend on.
        shown_.push_back({provider, alert, window});
        send<void>(alert, "activate"_sel);
        window->setRootViewController(alert);
        window->makeKeyAndVisible();
        WHLSBacklight::sharedBacklight()->_userActivity();
    }
    // Runs before this method returns, for refused controllers too.
    if (completion) completion(ok);
}

// The provider argument is not used; the one recorded at activation is told. A controller that is
// not shown is ignored.
void WUISAlertHost::alertProviderRequestDeactivate(const Id &, const Id &controller) {
    auto it = std::find_if(shown_.begin(), shown_.end(), [&](const Shown &s) { return s.controller == controller; });
    if (it == shown_.end()) return;
    // Taken as a copy and erased before any message goes out. The messages below may call back
    // into the host, and a second request for the same controller then finds nothing to do.
    Shown shown = *it;
    shown_.erase(it);
    send<void>(shown.controller, "deactivate"_sel);
    shown.window->setHidden(true);
    shown.window->setRootViewController(nullptr);
    // An alert still shown stays over the app: the key is its.
    if (!shown_.empty()) shown_.back().window->makeKeyWindow();
    else
        for (auto &w : ui::UIWindow::allWindows())
            if (!w->isHidden() && w->windowLevel() == ui::UIWindowLevelNormal) w->makeKeyWindow();
    if (Id provider = shown.provider.lock(); provider && responds(provider, "alertControllerDidDeactivate:"_sel))
        send<void(Id)>(provider, "alertControllerDidDeactivate:"_sel, Id(shown.controller));
}

void WUISAlertHost::alertProviderRequestActivateAnimated(const Id &provider, const Id &controller, bool) {
    alertProviderRequestActivateCompletion(provider, controller, nullptr);
}

void WUISAlertHost::alertProviderRequestDeactivateAnimated(const Id &provider, const Id &controller, bool) {
    alertProviderRequestDeactivate(provider, controller);
}

// Searches from the newest alert back and passes over those not activated: with A activated and a
// later B not, the answer is A.
Id WUISAlertHost::activeAlert() const {
    for (auto it = shown_.rbegin(); it != shown_.rend(); ++it)
        if (it->controller->activated()) return it->controller;
    return nullptr;
}

void WUISAlertHost::_dismissActiveAlert() {
    Id alert = activeAlert();
    if (!alert) return;
    // Returns straight from the loop, since deactivation erases from shown_ and would invalidate
    // the iteration.
    for (auto &shown : shown_)
        if (shown.controller == alert) return alertProviderRequestDeactivate(shown.provider.lock(), alert);
}

// The alert must have both methods and answer true to the first. Otherwise nothing is sent and the
// gesture counts as not taken.
bool WUISAlertHost::_doNotDisturbGesture() {
    Id alert = activeAlert();
    if (!alert || !responds(alert, "wantsDismissalForDNDGesture"_sel) ||
        !send<bool>(alert, "wantsDismissalForDNDGesture"_sel) || !responds(alert, "doNotDisturbGestureActivated"_sel))
        return false;
    send<void>(alert, "doNotDisturbGestureActivated"_sel);
    return true;
}

namespace {
std::shared_ptr<WUISAlertSwipeToDismissView> findSwipeView(const std::shared_ptr<ui::UIView> &view) {
    if (!view) return nullptr;
    // Tests the view itself before its subviews, so the outermost match on the first branch that
    // has one is returned.
    if (auto s = runtime::cast<WUISAlertSwipeToDismissView>(Id(view))) return s;
    for (auto &sub : view->subviewList())
        if (auto s = findSwipeView(sub)) return s;
    return nullptr;
}
}  // namespace

bool WUISAlertHost::_swipeDownActiveAlert() {
    auto alert = runtime::cast<WUISAlertViewController>(activeAlert());
    // Asks for the view only once it is loaded, so a swipe does not cause an unloaded one to be
    // built.
    auto swipe = alert && alert->isViewLoaded() ? findSwipeView(alert->view()) : nullptr;
    if (!swipe) return false;
    // True is returned once a swipe view is found, whether or not its delegate acts on the swipe.
    swipe->_swipeDown();
    return true;
}

void WUISAlertHost::_reset() {
    // Drops the records without sending deactivate or telling the providers.
    shown_.clear();
    audioFeedback_ = 16;
}

// ---- the swipe-to-dismiss view ----

PLATFORM_RUNTIME_REGISTER(WUISAlertSwipeToDismissView) {
    c.method<&WUISAlertSwipeToDismissView::initWithFrame>("initWithFrame:");
    c.property<&WUISAlertSwipeToDismissView::delegate, &WUISAlertSwipeToDismissView::setDelegate>("delegate");
    c.property<&WUISAlertSwipeToDismissView::dataSource, &WUISAlertSwipeToDismissView::setDataSource>("dataSource");
    c.property<&WUISAlertSwipeToDismissView::scrollView>("scrollView");
    c.method<&WUISAlertSwipeToDismissView::reloadData>("reloadData");
    c.method<&WUISAlertSwipeToDismissView::layoutSubviews>("layoutSubviews");
}

Id WUISAlertSwipeToDismissView::initWithFrame(ui::CGRect frame) {
    Id self = runtime::sendSuper<Id(ui::CGRect)>(ui::UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    scrollView_ = ui::make<ui::UIScrollView>(ui::UIScrollView::runtimeClass(), "initWithFrame:"_sel,
                                             ui::CGRect{{0, 0}, frame.size});
    addSubview(scrollView_);
    return self;
}

void WUISAlertSwipeToDismissView::setDataSource(const Id &d) {
    dataSource_ = d;
    reloadData();
}

// A source that is gone, or that lacks the method, counts as having no content, so clearing the
// data source also removes the old view. The scroll view from initWithFrame must exist before
// content is added.
void WUISAlertSwipeToDismissView::reloadData() {
    Id source = dataSource();
    Id content = source && responds(source, "contentViewForAlertView:"_sel)
                     ? send<Id(Id)>(source, "contentViewForAlertView:"_sel, shared_from_this())
                     : nullptr;
    auto view = runtime::cast<ui::UIView>(content);
    // The same view again, or still none, leaves the view tree and layout alone.
    if (view == content_) return;
    if (content_) content_->removeFromSuperview();
    content_ = view;
    if (content_) scrollView_->addSubview(content_);
    setNeedsLayout();
}

void WUISAlertSwipeToDismissView::layoutSubviews() {
    scrollView_->setFrame(bounds());
    // Content taller than the screen scrolls to its bottom; never sideways.
    ui::CGSize size = bounds().size;
    // The height is the larger of the view's own and the content's bottom edge. In a view 240
    // high, content at y 10 with height 300 gives 310, while content ending at 180 leaves 240. The
    // width stays that of the bounds.
    if (content_) size.height = std::max(size.height, content_->frame().origin.y + content_->frame().size.height);
    scrollView_->setContentSize(size);
}

void WUISAlertSwipeToDismissView::_swipeDown() {
    // The delegate is held strongly for the length of the call; with none, the swipe has no
    // effect.
    if (Id d = delegate(); d && responds(d, "didSwipeDownAlertView:"_sel))
        send<void(Id)>(d, "didSwipeDownAlertView:"_sel, shared_from_this());
}

// ---- the charging stand ----

namespace {
bool docked = false;  // main thread
}

PLATFORM_RUNTIME_REGISTER(WHLPIDock) {
    c.classMethod<&WHLPIDock::isDocked>("isDocked");
    c.classMethod<&WHLPIDock::createDockStatusViewController>("createDockStatusViewController");
}

namespace {
// The battery's percentage in the label, the controller's view sized to it
// where it stands.
void showBatteryLevel(ui::UIViewController &vc, ui::UILabel &label) {
    // Rounded to the nearest percent rather than cut off: a level of 0.456 becomes 45.6 and shows
    // as "46%".
    const int percent = static_cast<int>(std::lround(ui::UIDevice::currentDevice()->batteryLevel() * 100));
    label.setText(platform::format("%d%%", percent));
    // Measured after the text is set, since "100%" needs more room than "9%".
    label.setFrame({{0, 0}, label.sizeThatFits({0, 0})});
    ui::CGRect frame = vc.view()->frame();
    frame.size = label.frame().size;
    vc.view()->setFrame(frame);
}
}  // namespace

std::shared_ptr<ui::UIViewController> WHLPIDock::createDockStatusViewController() {
    auto vc = ui::make<ui::UIViewController>(ui::UIViewController::runtimeClass(), "init"_sel);
    auto label = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRect{});
    label->setFont(ui::UIFont::systemFontOfSize(12));
    label->setTextColor(ui::UIColor::systemGreenColor());
    vc->view()->addSubview(label);
    showBatteryLevel(*vc, *label);
    // The nightstand keeps its status for every later docking: the level
    // follows the battery, and the observer goes with the controller.
    auto token = std::make_shared<notify::Center::Token>(0);
    // Weak, so that the notification centre does not keep the controller or label alive through
    // the handler.
    std::weak_ptr<ui::UIViewController> weakVC = vc;
    std::weak_ptr<ui::UILabel> weakLabel = label;
    *token = notify::Center::defaultCenter().addObserver(
        std::string(ui::UIDeviceBatteryLevelDidChangeNotification), nullptr, nullptr,
        [weakVC, weakLabel, token](const notify::Notification &) {
            auto shown = weakVC.lock();
            auto text = weakLabel.lock();
            if (!shown || !text) {
                // The observer leaves at the first battery notice after the controller or label is
                // gone, not at the moment either dies.
                notify::Center::defaultCenter().removeObserver(*token);
                return;
            }
            showBatteryLevel(*shown, *text);
        });
    return vc;
}

PLATFORM_RUNTIME_REGISTER(WHLSDeviceOrientation) {
    c.classMethod<&WHLSDeviceOrientation::sharedDeviceOrientation>("sharedDeviceOrientation");
    c.property<&WHLSDeviceOrientation::isInverted>("inverted", "isInverted");
    c.method<&WHLSDeviceOrientation::setInvertedAnimated>("setInverted:animated:");
}

std::shared_ptr<WHLSDeviceOrientation> WHLSDeviceOrientation::sharedDeviceOrientation() {
    static auto *s = new std::shared_ptr<WHLSDeviceOrientation>(std::make_shared<WHLSDeviceOrientation>());
    return *s;
}

void WHLSDeviceOrientation::setInvertedAnimated(bool inverted, bool animated) {
    // Recorded even when the orientation does not change, and before the change is posted, so an
    // observer of the notice can already read it.
    lastAnimated_ = animated;
    _setInverted(inverted);
}

void WHLSDeviceOrientation::_setInverted(bool inverted) {
    if (inverted == inverted_) return;
    inverted_ = inverted;
    ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(WHLSDeviceOrientationInvertedDidChangeNotification,
                                                                          nullptr);
}

PLATFORM_RUNTIME_REGISTER(WHLPISoftWakeScheduler) {
    c.classMethod<&WHLPISoftWakeScheduler::sharedScheduler>("sharedScheduler");
    c.method<&WHLPISoftWakeScheduler::scheduleSoftWake>("scheduleSoftWake:");
    c.method<&WHLPISoftWakeScheduler::cancelSoftWake>("cancelSoftWake");
}

std::shared_ptr<WHLPISoftWakeScheduler> WHLPISoftWakeScheduler::sharedScheduler() {
    static auto *s = new std::shared_ptr<WHLPISoftWakeScheduler>(std::make_shared<WHLPISoftWakeScheduler>());
    return *s;
}

// Only stores the date; no timer is set. A later date replaces the earlier one, and null has the
// same effect as cancelling.
void WHLPISoftWakeScheduler::scheduleSoftWake(const Id &date) { date_ = date; }
void WHLPISoftWakeScheduler::cancelSoftWake() { date_ = nullptr; }

bool WHLPIDock::isDocked() { return docked; }

void WHLPIDock::_setDocked(bool d) {
    if (d == docked) return;
    // Set before posting, so observers that ask isDocked() get the new state. Repeating the
    // current state posts nothing.
    docked = d;
    ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(
        d ? WHLPIDockDidDockNotification : WHLPIDockDidUndockNotification, nullptr);
}

void resetShell() {
    // Written directly, so no undock notice goes out. The orientation goes through its setter and
    // does post one if the device was inverted. Alert suppression, minimum brightness and
    // activating assertions are not touched here: they end when their holders release them.
    docked = false;
    WHLSDeviceOrientation::sharedDeviceOrientation()->setInvertedAnimated(false, false);
    WHLPISoftWakeScheduler::sharedScheduler()->cancelSoftWake();
    WHLSButtonEventService::sharedInstance()->_reset();
    WHLSBacklight::sharedBacklight()->_reset();
    WUISAlertHost::sharedHost()->_reset();
}

}  // namespace platform::shell
