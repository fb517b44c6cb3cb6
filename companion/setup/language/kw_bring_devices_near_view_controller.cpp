/*
 * Shows the instruction to bring the devices together, in one language after another, beside two
 * animated pictures, until a setup push or the info button moves the flow on. The animation is a
 * chain: each step's completion hands the next step to then(), which runs it at once or keeps it
 * while the screen is paused. Going to the background, disappearing and the push all freeze the
 * layers and set the same paused flag; returning thaws them and releases a waiting step. Languages
 * come from the location guess, filled up from the system's list, and the tallest instruction
 * fixes the layout. Observers and delayed blocks hold the screen weakly, so they do not keep it
 * alive.
 */
#include "companion/setup/language/kw_bring_devices_near_view_controller.h"

#include <algorithm>
#include <cmath>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/language/welko_language_controller.h"
#include "companion/setup/language/welko_location_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/international.h"
#include "platform/notify/named.h"
#include "platform/pairing/tr_constants.h"
#include "platform/prefs/prefs.h"
#include "platform/setupsupport/setup_support.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::respondsToSelector;
using runtime::send;

namespace {

// Both the length the language list is filled up to and the number of its texts that are measured.
constexpr size_t kDisplayLanguageCount = 5;
// Measured on top of the first five listed languages when all are tested, in place of measuring
// the whole list.
constexpr const char *kMeasuredWhenTestingAll[] = {"fr", "pt", "ko", "el", "sk", "ms"};

// An override set here wins over the stored preference; an empty one lets the preference decide.
std::optional<bool> &testAllOverride() {
    static std::optional<bool> value;
    return value;
}

// "TestAllLanguages", read once per process.
bool testAllLanguages() {
    if (testAllOverride()) return *testAllOverride();
    static const bool all = prefs::copyValue(kPairingGuideDomain, "TestAllLanguages").boolValue();
    return all;
}

std::string instruction(const std::string &language) {
    return setupsupport::KWLocalizedStringFromTableInBundleForLanguage("BRING_DEVICE_NEARBY", "Localizable", mainBundlePath(), language);
}

AnimationTiming timing(double duration, double delay = 0) {
    AnimationTiming t;
    t.duration = duration;
    t.delay = delay;
    return t;
}

// Does nothing without an application, without a delegate, or when the delegate does not implement
// the selector.
void askScreenAssertion() {
    auto app = UIApplication::sharedApplication();
    Id delegate = app ? app->delegate() : nullptr;
    if (delegate && respondsToSelector(delegate, "takeScreenAssertionExtended:"_sel))
        send<void(uint64_t)>(delegate, "takeScreenAssertionExtended:"_sel, uint64_t(2));
}

// Shared by all instances of the screen, so a later one reuses the size the first one measured.
std::optional<CGSize> &measuredSize() {
    static std::optional<CGSize> size;
    return size;
}

}  // namespace

// Selectors are looked up by these strings. "continueToLegacyFlow:" must match the action given to
// the info button in viewDidLoad, or a tap finds no method.
PLATFORM_RUNTIME_REGISTER(KWBringDevicesNearViewController) {
    c.conformsTo("WelkoController");
    c.method<&KWBringDevicesNearViewController::init>("init");
    c.method<&KWBringDevicesNearViewController::setDelegate>("setDelegate:");
    c.method<&KWBringDevicesNearViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWBringDevicesNearViewController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&KWBringDevicesNearViewController::viewDidAppear>("viewDidAppear:");
    c.method<&KWBringDevicesNearViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&KWBringDevicesNearViewController::continueToLegacyFlow>("continueToLegacyFlow:");
    c.method<&KWBringDevicesNearViewController::controllerAllowsNavigatingBack>("controllerAllowsNavigatingBack");
    c.classMethod<&KWBringDevicesNearViewController::controllerNeedsToRun>("controllerNeedsToRun");
}

void KWBringDevicesNearViewController::_setTestAllLanguages(std::optional<bool> all) {
    testAllOverride() = all;
    // The kept size was measured for the previous set of languages, so the next layout has to
    // measure again.
    measuredSize().reset();
}

Id KWBringDevicesNearViewController::init() {
    Id self = runtime::sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    // shared_from_this needs an object that a shared pointer already owns, which is why this
    // happens in init and not in a constructor.
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    // Stays registered until the destructor, unlike the app and push observers, which come and go
    // with the view's appearance. A guess can thus arrive before the view is loaded or while it is
    // hidden.
    guessToken_ = notify::Center::defaultCenter().addObserver(
        std::string(WelkoLocationGuessedLanguagesChangedNotifications), nullptr, nullptr, [weak](const notify::Notification &) {
            if (auto screen = runtime::cast<KWBringDevicesNearViewController>(weak.lock())) screen->guessedLanguagesChanged();
        });
    return self;
}

KWBringDevicesNearViewController::~KWBringDevicesNearViewController() {
    if (guessToken_) notify::Center::defaultCenter().removeObserver(guessToken_);
    // Zero and above are live registrations and -1 means none, so a token cancelled earlier is not
    // cancelled again.
    if (pushToken_ >= 0) notify::cancel(pushToken_);
}

void KWBringDevicesNearViewController::viewDidLoad() {
    // Steps left from an earlier load would animate views that are replaced below.
    animationQueue_.clear();
    auto guessed = WelkoLocationController::sharedWelkoLocationController()->guessedLanguages();
    guessedLanguages_ = guessed ? *guessed : std::vector<std::string>{};
    // Has to run before refreshLanguageText, which finds no text to show while the display list is
    // empty.
    updateDisplayLanguages();
    zidizImage_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, UIImage::imageNamed("Ravav"));
    companionImage_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, UIImage::imageNamed("Companion"));
    localizedInstructions_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    localizedInstructions_->setTextColor(UIColor::whiteColor());
    localizedInstructions_->setBackgroundColor(UIColor::clearColor());
    localizedInstructions_->setNumberOfLines(3);
    localizedInstructions_->setTextAlignment(1);
    localizedInstructions_->setFont(UIFont::systemFontOfSize(KWVariant(16, 15)));
    refreshLanguageText();
    containerView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    containerView_->setBackgroundColor(UIColor::clearColor());
    containerView_->setClipsToBounds(true);
    infoButton_ = UIButton::buttonWithType(UIButtonTypeCustom);
    if (auto info = UIImage::imageNamed("styledInfo")) infoButton_->setImageForState(info->imageWithRenderingMode(2), 0);
    infoButton_->setTintColor(KWEditionWhiteColor());
    infoButton_->addTargetActionForControlEvents(shared_from_this(), "continueToLegacyFlow:", 1 << 6);
    containerView_->addSubview(zidizImage_);
    containerView_->addSubview(companionImage_);
    view()->addSubview(containerView_);
    view()->addSubview(infoButton_);
    view()->addSubview(localizedInstructions_);
}

void KWBringDevicesNearViewController::viewWillLayoutSubviews() {
    const CGRect b = view()->bounds();
    // Reserving the tallest instruction's height keeps the pictures from moving when the language
    // changes.
    const CGSize m = _maxInstructionsSizeForAllLanguages();
    localizedInstructions_->setFrame(CGRectMake(0, 0, b.size.width, m.height));
    // Until the first animation the text is hidden and both pictures wait
    // outside on the right; later layouts leave the animation's places alone.
    if (!hasIntroducedZidiz_) {
        localizedInstructions_->setAlpha(0);
        for (auto &picture : {zidizImage_, companionImage_}) {
            const CGSize s = picture->frame().size;
            picture->setFrame(CGRectMake(b.size.width, 0, s.width, s.height));
        }
    }
    const CGSize button = infoButton_->sizeThatFits(b.size);
    infoButton_->setFrame(CGRectMake(b.size.width - button.width, b.size.height - button.height, button.width, button.height));
    // The pictures get what is left under the text, less a bottom margin. With a view 400 high, a
    // text height of 60 and a margin of 20, the container starts at 60 and is 320 high.
    containerView_->setFrame(CGRectMake(0, m.height, b.size.width, b.size.height - (m.height + KWVariant(20, 10))));
}

// Registers the observers again on every appearance, as viewWillDisappear drops them. The first
// appearance starts the animation chain; later ones resume it.
void KWBringDevicesNearViewController::viewDidAppear(bool) {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    auto center = QFNotificationCenter::defaultCenter();
    appTokens_.push_back(center->addObserverForNameObjectQueueUsingBlock(
        UIApplicationDidEnterBackgroundNotification, nullptr, dispatch::Queue::main(), [weak](const auto &) {
            if (auto s = runtime::cast<KWBringDevicesNearViewController>(weak.lock())) s->pauseAnimations();
        }));
    appTokens_.push_back(center->addObserverForNameObjectQueueUsingBlock(
        UIApplicationWillEnterForegroundNotification, nullptr, dispatch::Queue::main(), [weak](const auto &) {
            if (auto s = runtime::cast<KWBringDevicesNearViewController>(weak.lock())) s->resumeAnimations();
        }));
    if (hasIntroducedZidiz_) {
        auto app = UIApplication::sharedApplication();
        // Nothing is lost by waiting: the foreground observer registered above resumes the
        // animations.
        if (app && app->applicationState() == UIApplicationStateBackground)
            KWSetupLog("Defer animation until we unlock");
        else
            resumeAnimations();
    } else {
        // The view can appear before its first layout: the pictures take
        // their places outside, and the text hides, before the flag says
        // the animation owns them.
        view()->layoutIfNeeded();
        hasIntroducedZidiz_ = true;
        // The screen may be gone when the 200 ms are over, so the block looks it up again through
        // the weak pointer.
        dispatch::Queue::main()->after(std::chrono::milliseconds(200), [weak] {
            auto s = runtime::cast<KWBringDevicesNearViewController>(weak.lock());
            if (!s) return;
            askScreenAssertion();
            s->introduceZidiz();
        });
    }
    // The push may still be registered if the view appears twice without disappearing; a second
    // registration would overwrite the token of the first.
    if (pushToken_ < 0)
        notify::registerDispatch(pairing::TRPairedDeviceRegistrySetupPushNotification, &pushToken_, dispatch::Queue::main(), [weak](int) {
            KWSetupLog("PushSetupNotification");
            if (auto s = runtime::cast<KWBringDevicesNearViewController>(weak.lock())) s->pushToMagicCodeScreen();
        });
}

void KWBringDevicesNearViewController::stopObservingAppAndPush() {
    auto center = QFNotificationCenter::defaultCenter();
    for (auto &token : appTokens_) center->removeObserver(token);
    appTokens_.clear();
    if (pushToken_ >= 0) notify::cancel(pushToken_);
    // Marks the push as unregistered, so that the next viewDidAppear registers it again and the
    // destructor leaves it alone.
    pushToken_ = -1;
}

void KWBringDevicesNearViewController::viewWillDisappear(bool) {
    stopObservingAppAndPush();
    // Before the first appearance no animation has been started, so there is nothing to freeze.
    if (hasIntroducedZidiz_) pauseAnimations();
}

// Leaves the screen for good: going back is refused, the animations freeze, and the push is
// cancelled so that a second one cannot start another delayed hand-over.
void KWBringDevicesNearViewController::pushToMagicCodeScreen() {
    allowsNavigatingBack_ = false;
    pauseAnimations();
    if (pushToken_ >= 0) notify::cancel(pushToken_);
    pushToken_ = -1;
    askScreenAssertion();
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    const Value delay = KWUserDefaultValue(kPushDelayKey);
    // A stored value that is not a number falls back to kPushDelay.
    const double seconds = delay.isNumber() ? delay.realValue(kPushDelay) : kPushDelay;
    dispatch::Queue::main()->after(dispatch::waitOfSeconds(seconds), [weak] {
        auto s = runtime::cast<KWBringDevicesNearViewController>(weak.lock());
        // The delegate is checked after the wait and not before, since it can change or go away in
        // the meantime.
        if (s && s->delegate_ && respondsToSelector(s->delegate_, "welkoControllerDone:"_sel))
            send<void(Id)>(s->delegate_, "welkoControllerDone:"_sel, Id(s));
    });
}

// The way out by hand. It allows going back, unlike the push, and names the language screen as the
// next one instead of leaving the choice to the delegate.
void KWBringDevicesNearViewController::continueToLegacyFlow(const Id &) {
    allowsNavigatingBack_ = true;
    if (delegate_ && respondsToSelector(delegate_, "welkoControllerDone:nextControllerClass:"_sel))
        send<void(Id, Class *)>(delegate_, "welkoControllerDone:nextControllerClass:"_sel, shared_from_this(),
                                static_cast<Class *>(WelkoLanguageController::runtimeClass()));
}

void KWBringDevicesNearViewController::guessedLanguagesChanged() {
    // The first guess that is not empty stays for the life of the loaded view; later notifications
    // only rebuild the list from it, so the leading languages do not change under the reader.
    if (guessedLanguages_.empty()) {
        auto guessed = WelkoLocationController::sharedWelkoLocationController()->guessedLanguages();
        if (guessed) guessedLanguages_ = *guessed;
    }
    updateDisplayLanguages();
}

// Guessed languages come first, then system languages not yet listed until the list has n entries.
// A guess of "fr" with system languages "en", "fr", "de" gives fr, en, de and so on. A guess
// longer than n is not cut.
void KWBringDevicesNearViewController::updateDisplayLanguages() {
    std::vector<std::string> list = guessedLanguages_;
    const auto base = locale::baseSystemLanguages();
    const size_t n = testAllLanguages() ? base.size() : kDisplayLanguageCount;
    for (const auto &language : base) {
        if (list.size() >= n) break;
        if (std::find(list.begin(), list.end(), language) == list.end()) list.push_back(language);
    }
    displayLanguages_ = std::move(list);
    std::string text = "(";
    for (size_t i = 0; i < displayLanguages_.size(); ++i) text += (i ? ", " : "") + displayLanguages_[i];
    KWSetupLog("DisplayLanguages: %@", text + ")");
}

std::vector<std::string> KWBringDevicesNearViewController::localizedInstructionStrings() const {
    std::vector<std::string> out;
    for (const auto &language : displayLanguages_) out.push_back(instruction(language));
    return out;
}

// Wraps at the end: with five languages, index 4 becomes (4 + 1) % 5 = 0. An empty list resets the
// index and avoids a division by zero.
void KWBringDevicesNearViewController::incrementLanguageIndex() {
    const size_t count = localizedInstructionStrings().size();
    languageIndex_ = count ? (languageIndex_ + 1) % count : 0;
}

void KWBringDevicesNearViewController::refreshLanguageText() {
    const auto strings = localizedInstructionStrings();
    // The list can be rebuilt shorter than it was, so the index is limited to the last text. The
    // label is null when a guess arrives before viewDidLoad.
    if (!strings.empty() && localizedInstructions_) localizedInstructions_->setText(strings[std::min(languageIndex_, strings.size() - 1)]);
}

// Measures by putting each text into the visible label, so the font and line limit are the real
// ones. The result is kept for the process, and later calls ignore a changed width or language
// list.
CGSize KWBringDevicesNearViewController::_maxInstructionsSizeForAllLanguages() {
    if (measuredSize()) return *measuredSize();
    const CGFloat width = view()->bounds().size.width;
    CGSize kept{0, 0};
    auto measure = [&](const std::string &text) {
        localizedInstructions_->setText(text);
        const CGSize s = localizedInstructions_->sizeThatFits(CGSizeMake(width, 0));
        // Compares heights alone, so the width returned is that of the tallest text and not the
        // widest one.
        if (s.height > kept.height) kept = s;
    };
    const auto strings = localizedInstructionStrings();
    for (size_t i = 0; i < strings.size() && i < kDisplayLanguageCount; ++i) measure(strings[i]);
    if (testAllLanguages())
        for (const char *language : kMeasuredWhenTestingAll) measure(instruction(language));
    // The label still holds the last measured text here; this puts the current language back.
    refreshLanguageText();
    measuredSize() = kept;
    return kept;
}

// The gate between animation steps. A frozen layer does not stop completions or delayed blocks
// from arriving, so the next step has to wait here until resumeAnimations takes it.
void KWBringDevicesNearViewController::then(std::function<void()> continuation) {
    if (paused_)
        animationQueue_.push_back(std::move(continuation));
    else
        continuation();
}

void KWBringDevicesNearViewController::introduceZidiz() {
    const CGSize c = containerView_->bounds().size, w = zidizImage_->frame().size, p = companionImage_->frame().size;
    // Left margin that centres both pictures with a gap of 14. In a container 320 wide with
    // pictures of 100 and 80, d is (320 - 194) / 2 = 63: the companion picture starts at 63 and
    // the other at 63 + 80 + 14 = 157.
    const CGFloat d = std::floor((c.width - (w.width + p.width + 14)) * 0.5f);
    // Starts alone in the centre, then slides right to make room for the companion picture, while
    // the instruction fades in.
    zidizImage_->setFrame(CGRectMake(std::floor((c.width - w.width) * 0.5f), std::floor((c.height - w.height) * 0.5f), w.width, w.height));
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    runAnimationBlock(
        timing(0.4, 1),
        [this, d, p, w] {
            CGRect f = zidizImage_->frame();
            zidizImage_->setFrame(CGRectMake(d + p.width + 14, f.origin.y, w.width, w.height));
            localizedInstructions_->setAlpha(1);
        },
        [weak](bool) {
            if (auto s = runtime::cast<KWBringDevicesNearViewController>(weak.lock())) s->then([s] { s->introduceCompanion(); });
        });
}

void KWBringDevicesNearViewController::introduceCompanion() {
    const CGSize c = containerView_->bounds().size, w = zidizImage_->frame().size, p = companionImage_->frame().size;
    const CGFloat d = std::floor((c.width - (w.width + p.width + 14)) * 0.5f);
    // Set outside the animation block, so the picture jumps unseen to the left edge and the block
    // then animates from there.
    companionImage_->setAlpha(0);
    companionImage_->setFrame(CGRectMake(0, std::floor((c.height - p.height) * 0.5f), p.width, p.height));
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    runAnimationBlock(
        timing(0.45),
        [this, c, d, p, w] {
            companionImage_->setFrame(CGRectMake(d, companionImage_->frame().origin.y, p.width, p.height));
            companionImage_->setAlpha(1);
            // On the first pass the picture is already here. Later passes place it again, which
            // picks up a container size that changed in between.
            zidizImage_->setFrame(CGRectMake(d + p.width + 14, std::floor((c.height - w.height) * 0.5f), w.width, w.height));
            // Brings back the text that cycleCompanionLanguage faded out; on the first pass it is
            // visible already.
            localizedInstructions_->setAlpha(1);
        },
        [weak](bool) {
            if (auto s = runtime::cast<KWBringDevicesNearViewController>(weak.lock())) s->then([s] { s->cycleCompanionLanguage(); });
        });
}

// Closes the loop: after two seconds it fades out, changes the language and returns to
// introduceCompanion. One round takes about 2 + 0.4 + 0.4 + 0.45 = 3.25 seconds when nothing
// pauses it.
void KWBringDevicesNearViewController::cycleCompanionLanguage() {
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    // With a single language the text would come back unchanged, so it stays visible and only the
    // picture fades.
    const bool fadeText = localizedInstructionStrings().size() >= 2;
    runAnimationBlock(
        timing(0.4, 2),
        [this, fadeText] {
            companionImage_->setAlpha(0);
            if (fadeText) localizedInstructions_->setAlpha(0);
        },
        [weak](bool) {
            auto s = runtime::cast<KWBringDevicesNearViewController>(weak.lock());
            if (!s) return;
            s->then([weak, s] {
                // The text changes after the fade, while the label is transparent, so the switch
                // is not seen.
                s->incrementLanguageIndex();
                s->refreshLanguageText();
                dispatch::Queue::main()->after(std::chrono::milliseconds(400), [weak] {
                    // Asks then() a second time because the screen can be paused during the 400 ms
                    // gap.
                    if (auto again = runtime::cast<KWBringDevicesNearViewController>(weak.lock()))
                        again->then([again] { again->introduceCompanion(); });
                });
            });
        });
}

void KWBringDevicesNearViewController::pauseAnimationsForLayer(const std::shared_ptr<CALayer> &layer) {
    if (!layer) return;
    // The layer's own time must be read before the speed becomes 0; kept as the time offset, it
    // holds the layer at the frame it was showing.
    const double paused = layer->convertTimeFromLayer(CACurrentMediaTime(), nullptr);
    layer->setSpeed(0);
    layer->setTimeOffset(paused);
}

void KWBringDevicesNearViewController::resumeAnimationsForLayer(const std::shared_ptr<CALayer> &layer) {
    if (!layer) return;
    const double paused = layer->timeOffset();
    layer->setSpeed(1);
    layer->setTimeOffset(0);
    layer->setBeginTime(0);
    // Shifts the layer's start by the length of the pause. Paused at 10 and resumed at 25, the
    // begin time becomes 25 - 10 = 15, so the layer continues from 10. The begin time is set to 0
    // first, or an earlier pause's shift would enter the conversion.
    layer->setBeginTime(layer->convertTimeFromLayer(CACurrentMediaTime(), nullptr) - paused);
}

void KWBringDevicesNearViewController::pauseAnimations() {
    // Set even when the views do not exist yet, so that steps arriving from now on wait in the
    // queue.
    paused_ = true;
    for (auto &v : {std::static_pointer_cast<UIView>(zidizImage_), std::static_pointer_cast<UIView>(companionImage_),
                    std::static_pointer_cast<UIView>(localizedInstructions_)})
        if (v) pauseAnimationsForLayer(v->layer());
}

void KWBringDevicesNearViewController::resumeAnimations() {
    // Must be cleared before the waiting step runs, or the steps that follow it would be queued
    // again.
    paused_ = false;
    for (auto &v : {std::static_pointer_cast<UIView>(zidizImage_), std::static_pointer_cast<UIView>(companionImage_),
                    std::static_pointer_cast<UIView>(localizedInstructions_)})
        if (v) resumeAnimationsForLayer(v->layer());
    if (!animationQueue_.empty()) {
        // Takes the newest waiting step and removes it before the call, since the step may itself
        // add to the queue. Its completion then carries the chain on.
        auto last = std::move(animationQueue_.back());
        animationQueue_.pop_back();
        last();
    }
}

}  // namespace companion
