/*
 * Draws the stand alert and runs it from quick look to time-out. When the view is about to appear
 * a short timer starts; when it fires, the header animates to the long look, and once that ends a
 * persistent timer is set for the alert's deadline. Swipes, the dismiss item, the time-out and the
 * host's activation changes go to the delegate, which decides what follows; nothing here removes
 * the alert by itself. The content is laid out once, top to bottom, each frame being computed from
 * the ones before it, so the order of those steps matters. Timers, header and menu call back by
 * selector name, so the registered names must match the strings used here.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "notifications/activity/stand/stand_alert.h"
#include "platform/bundle/bundle.h"
#include "platform/complication/complication.h"
#include "platform/devicefacts/os_variant.h"
#include "platform/dispatch/clock.h"
#include "platform/fitness/appearance.h"
#include "platform/fitness/settings.h"
#include "platform/log/log.h"
#include "platform/prefs/duration.h"
#include "platform/shell/app_states.h"
#include "platform/ui/screen_sizes.h"

namespace notifications {

using namespace platform::runtime::literals;
using namespace platform::ui;
using platform::runtime::sendSuper;
namespace fitness = platform::fitness;

namespace {

const platform::log::Handle &logger() {
    // Allocated once and never freed, so that logging still works while other statics are being
    // destroyed at exit.
    static const auto *h = new platform::log::Handle("com.ovrin.StandAlertView", "alert");
    return *h;
}

// Chooses between the two sets of sizes, fonts and icon diameters used below.
bool largeDevice() { return deviceVariant() == 1; }

// Read at each alert, so a changed setting holds from the next one.
double quickLookTimeout() {
    const auto wait = platform::prefs::copySecondsValue(kFLStandAlertViewSettingsDomain, kFLQuickLookTimeoutSetting,
                                                        shell::kWUISQuickLookToLongLookAutoTransitionTimeout, 600);
    // Converting to floating-point seconds keeps any fraction, which whole seconds would drop.
    return std::chrono::duration<double>(wait).count();
}

// The guard the colour, subtitle and icon lookups share. A new type needs this range widened as
// well as the switches below.
bool standType(int64_t type) { return type >= 1 && type <= 3; }

// A text of the bundle's default table; a missing key shows as itself.
std::string localized(const std::string &key) {
    if (key.empty()) return {};
    // Looks in the bundle that holds the controller's class. The shell loads this code, so the
    // main bundle would be the shell's and would lack these texts.
    auto bundle = platform::bundle::Bundle::bundleForClass(FLSedentaryAlertViewController::runtimeClass());
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : key;
}

std::string suffix(bool wheelchairUser) { return fitness::vuzo_localizationStringSuffixForWheelchairUser(wheelchairUser); }

// A missing key and a value that is no integer both count as 0, so callers needn't check the user
// info first.
int64_t hourCount(const Value &userInfo, const char *key) {
    const Value *v = userInfo.get(key);
    return v && v->asInt() ? *v->asInt() : 0;
}

// The first "%@" (or "%ld", "%d") of a translated text takes the count; a
// translation is data, never a format the formatter runs.
std::string fillCount(const std::string &format, const std::string &count) {
    // Specifiers are tried in this order, not by their place in the text, and only one is
    // replaced: "%@ hours" with "5" becomes "5 hours". A text without one comes back unchanged,
    // which suits a wording that names no number.
    for (const char *spec : {"%@", "%ld", "%d"})
        if (auto at = format.find(spec); at != std::string::npos)
            return format.substr(0, at) + count + format.substr(at + std::char_traits<char>::length(spec));
    return format;
}

// Gates the feedback actions, together with the experiment instance.
bool internalBuild() { return platform::osvariant::hasInternalContent("Activity"); }

}  // namespace

// ---- the backlit-view timer ----

PLATFORM_RUNTIME_REGISTER(FLBacklitViewTimer) {
    c.method<&FLBacklitViewTimer::viewDidActivate>("viewDidActivate");
    c.method<&FLBacklitViewTimer::viewDidDeactivate>("viewDidDeactivate");
    c.property<&FLBacklitViewTimer::dwelltime>("dwelltime");
}

// Starts a stretch. For example, activated at 100, deactivated at 110 and activated again at 130,
// the timer keeps 100 as presented, has 130 as visible and 10 seconds in the total; asked at 135,
// it answers 15.
void FLBacklitViewTimer::viewDidActivate() {
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    if (!presented_) presented_ = now;
    visible_ = now;
    dismissed_.reset();
}

double FLBacklitViewTimer::dwelltime() const {
    // With no stretch running, the stored total is the whole answer.
    if (!visible_ || dismissed_) return dwell_;
    // The dates come from a clock that may be set back; the floor of zero keeps such a jump from
    // taking away time already counted.
    return dwell_ + std::max(0.0, platform::dispatch::currentDateSinceReferenceDate() - *visible_);
}

void FLBacklitViewTimer::viewDidDeactivate() {
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    // Tested before dismissed_ is set below, so a second deactivation in a row finds the stretch
    // closed and adds nothing. A view that was never active keeps a total of 0.
    if (visible_ && !dismissed_) dwell_ += std::max(0.0, now - *visible_);
    dismissed_ = now;
}

// ---- texts, colours, icons ----

std::shared_ptr<UIColor> FLActivityAlertTextColorAndLocalizationEntity::colorForSubtitleForAlertType(int64_t type) {
    // Checked first so that an unknown type doesn't get the stand colour.
    if (!standType(type)) return nullptr;
    auto colors = fitness::VUZOMetricColors::sedentaryColors();
    return colors ? colors->nonGradientTextColor() : nullptr;
}

std::string FLActivityAlertTextColorAndLocalizationEntity::localizedTitleForAlertTypeWheelchairUser(int64_t type,
                                                                                                   bool wheelchairUser) {
    switch (type) {
        // The suffix picks the wheelchair wording, so the string table needs both variants of this
        // key; the next two titles have a single key each.
        case 1: return localized("SEDENTARY_REMINDER_TITLE" + suffix(wheelchairUser));
        case 2: return localized("SEDENTARY_ACTIVE_REMINDER_TITLE");
        case 3: return localized("SEDENTARY_CONGRATULATORY_TITLE");
        default: return {};
    }
}

std::string FLActivityAlertTextColorAndLocalizationEntity::localizedSubtitleForAlertTypeWheelchairUser(
    int64_t type, bool wheelchairUser) {
    return standType(type) ? localized("SEDENTARY_REMINDER_SUBTITLE" + suffix(wheelchairUser)) : std::string();
}

std::string FLActivityAlertTextColorAndLocalizationEntity::localizedBodyTextForAlertTypeWithUserInfoWheelchairUser(
    int64_t type, const Value &userInfo, bool wheelchairUser) {
    // Types 1 and 2 take fixed texts, and only type 3 reads the user info.
    switch (type) {
        case 1: return localized("SEDENTARY_REMINDER_TEXT" + suffix(wheelchairUser));
        case 2: return localized("SEDENTARY_ACTIVE_REMINDER_TEXT" + suffix(wheelchairUser));
        case 3: {
            const int64_t active = hourCount(userInfo, kFLAlertProviderActiveHourCount);
            // A count of 1 takes the first-hour text. Any other count, including the 0 of a
            // missing one, takes the general text: 5 gives the non-first key with "5" filled in.
            const std::string key = active == 1 ? "SEDENTARY_FIRST_HOUR_WON_ALERT" : "SEDENTARY_NON_FIRST_HOUR_WON_ALERT";
            QFNumberFormatter formatter;
            const std::string count =
                formatter.stringFromNumber(std::make_shared<platform::runtime::QFNumber>(active));
            // The suffix is added to whichever key was chosen, so the table needs four
            // congratulation texts. The count is put in after the lookup, because the key itself
            // must stay free of it.
            return fillCount(localized(key + suffix(wheelchairUser)), count);
        }
        default: return {};
    }
}

std::shared_ptr<UIImage> FLActivityAlertIconGenerator::generateCircleGradientImageForAlertTypeWithIconWithDiameter(
    int64_t type, const std::shared_ptr<UIImage> &icon, CGFloat diameter) {
    if (!standType(type)) return nullptr;
    auto colors = fitness::VUZOMetricColors::sedentaryColors();
    // Both ends of the gradient are needed; without either one there is no image and nothing is
    // cached, so a later call tries again.
    if (!colors || !colors->gradientDarkColor() || !colors->gradientLightColor()) return nullptr;
    // The three types share one look: made once per icon, size and scale.
    struct Key {
        // Icons are compared by address, not by content. That finds a match only while the same
        // image object comes back for the same name, which is why the callers ask for cached
        // images.
        const void *icon;
        // The scale is part of the key because the bitmap is made for it; the same diameter at
        // another scale needs another drawing.
        CGFloat diameter, scale;
        bool operator==(const Key &) const = default;
    };
    struct Cache {
        std::mutex mutex;
        std::vector<std::pair<Key, std::shared_ptr<UIImage>>> images;
        std::vector<std::shared_ptr<UIImage>> icons;  // keeps the keys' icons alive
    };
    // Never freed, so the images last as long as the process and no destructor runs at exit.
    static auto *cache = new Cache;
    const Key key{icon.get(), diameter, UIScreen::mainScreen()->scale()};
    {
        // The lock covers the search alone, not the drawing. Two threads that miss together may
        // both draw; the search then stops at whichever entry was added first.
        std::lock_guard lock(cache->mutex);
        for (const auto &[k, image] : cache->images)
            if (k == key) return image;
    }
    auto image = _generateCircleGradientImageForTopColorBottomColorIconDiameter(colors->gradientDarkColor(),
                                                                                colors->gradientLightColor(), icon, diameter);
    if (image) {
        std::lock_guard lock(cache->mutex);
        // Nothing is ever evicted, so the cap bounds the memory. One device normally needs two
        // entries, such as diameters 98 and 44 at one scale; beyond 16, images are still returned
        // but drawn again each time.
        if (cache->images.size() < 16) {
            cache->images.emplace_back(key, image);
            // Were the icon freed, a different image could later get its address and be taken for
            // it.
            if (icon) cache->icons.push_back(icon);
        }
    }
    return image;
}

std::shared_ptr<UIImage> FLActivityAlertIconGenerator::_generateCircleGradientImageForTopColorBottomColorIconDiameter(
    const std::shared_ptr<UIColor> &top, const std::shared_ptr<UIColor> &bottom, const std::shared_ptr<UIImage> &icon,
    CGFloat diameter) {
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes;
    // the second test refuses infinity.
    if (!top || !bottom || !(diameter > 0) || !std::isfinite(diameter)) return nullptr;
    const double d = diameter;
    // The context is not opaque, so the corners outside the circle stay transparent. From here on
    // each path must reach UIGraphicsEndImageContext below, or the context stack is left
    // unbalanced.
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(diameter, diameter), false, UIScreen::mainScreen()->scale());
    CGContextRef context = UIGraphicsGetCurrentContext();
    if (context && context->cr) {
        cairo_t *cr = context->cr;
        // The saved state limits the circular clip to the gradient: after the restore, the icon is
        // drawn without it.
        cairo_save(cr);
        cairo_new_path(cr);
        // The circle touches all four edges: for a diameter of 98, its centre is at 49, 49 and its
        // radius is 49.
        cairo_arc(cr, d / 2, d / 2, d / 2, 0, 2 * M_PI);
        cairo_clip(cr);
        // Runs straight down from y = 0 to y = d, so offset 0 is the top colour and offset 1 the
        // bottom one.
        cairo_pattern_t *gradient = cairo_pattern_create_linear(0, 0, 0, d);
        cairo_pattern_add_color_stop_rgba(gradient, 0, top->red(), top->green(), top->blue(), top->alpha());
        cairo_pattern_add_color_stop_rgba(gradient, 1, bottom->red(), bottom->green(), bottom->blue(), bottom->alpha());
        cairo_pattern_set_extend(gradient, CAIRO_EXTEND_NONE);
        cairo_set_source(cr, gradient);
        cairo_paint(cr);
        // Drops this function's own reference; cairo keeps the pattern for as long as it is the
        // context's source.
        cairo_pattern_destroy(gradient);
        cairo_restore(cr);
        if (icon) {
            const CGSize s = icon->size();
            // Centred at its own size and never scaled: an icon 50 wide in a diameter of 98 starts
            // at 24. One larger than the diameter is cut at the image's edges.
            icon->drawInRect(CGRectMake(diameter / 2 - s.width / 2, diameter / 2 - s.height / 2, s.width, s.height));
        }
    }
    // Must be read before the context ends, as ending it makes it no longer current.
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return image;
}

// ---- the alert ----

PLATFORM_RUNTIME_REGISTER(FLSedentaryAlertViewController) {
    // These strings are what the runtime looks up. "_quickLongLookTimerFired:" and
    // "_timeOutTimerFired:" are named again where the timers are made, and the two feedback
    // actions where their items are made; a rename has to change both places.
    c.method<&FLSedentaryAlertViewController::init>("init");
    c.method<&FLSedentaryAlertViewController::initWithWheelchairUser>("initWithWheelchairUser:");
    c.method<&FLSedentaryAlertViewController::loadView>("loadView");
    c.method<&FLSedentaryAlertViewController::viewWillAppear>("viewWillAppear:");
    c.method<&FLSedentaryAlertViewController::viewDidAppear>("viewDidAppear:");
    c.method<&FLSedentaryAlertViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&FLSedentaryAlertViewController::activate>("activate");
    c.method<&FLSedentaryAlertViewController::deactivate>("deactivate");
    c.property<&FLSedentaryAlertViewController::responseOptions>("responseOptions");
    c.method<&FLSedentaryAlertViewController::_quickLongLookTimerFired>("_quickLongLookTimerFired:");
    c.method<&FLSedentaryAlertViewController::_timeOutTimerFired>("_timeOutTimerFired:");
    c.method<&FLSedentaryAlertViewController::_dismiss>("_dismiss:");
    c.method<&FLSedentaryAlertViewController::didSwipeDownAlertView>("didSwipeDownAlertView:");
    c.method<&FLSedentaryAlertViewController::contentViewForAlertView>("contentViewForAlertView:");
    c.method<&FLSedentaryAlertViewController::bulletinActionMenuDidSelectItem>("bulletinActionMenu:didSelectItem:");
    c.method<&FLSedentaryAlertViewController::didDismissBulletinActionMenu>("didDismissBulletinActionMenu:");
    c.method<&FLSedentaryAlertViewController::titleForHeaderView>("titleForHeaderView:");
    c.method<&FLSedentaryAlertViewController::titleColorForHeaderView>("titleColorForHeaderView:");
    c.method<&FLSedentaryAlertViewController::subtitleForHeaderView>("subtitleForHeaderView:");
    c.method<&FLSedentaryAlertViewController::subtitleColorForHeaderView>("subtitleColorForHeaderView:");
    c.method<&FLSedentaryAlertViewController::iconForHeaderView>("iconForHeaderView:");
    c.method<&FLSedentaryAlertViewController::longLookTitleColorForHeaderView>("longLookTitleColorForHeaderView:");
    c.method<&FLSedentaryAlertViewController::longLookIconForHeaderView>("longLookIconForHeaderView:");
    c.method<&FLSedentaryAlertViewController::longLookTitleForHeaderView>("longLookTitleForHeaderView:");
    c.method<&FLSedentaryAlertViewController::longLookPlatterColorForHeaderView>("longLookPlatterColorForHeaderView:");
    c.method<&FLSedentaryAlertViewController::didTapIconInHeaderView>("didTapIconInHeaderView:");
    c.method<&FLSedentaryAlertViewController::_badTimingAction>("_badTimingAction");
    c.method<&FLSedentaryAlertViewController::_alreadyStandingAction>("_alreadyStandingAction");
    c.property<&FLSedentaryAlertViewController::canProvideActionController>("canProvideActionController");
    c.property<&FLSedentaryAlertViewController::actionController>("actionController");
    c.property<&FLSedentaryAlertViewController::coachingEventRecorded,
               &FLSedentaryAlertViewController::setCoachingEventRecorded>("coachingEventRecorded");
    c.property<&FLSedentaryAlertViewController::alertType, &FLSedentaryAlertViewController::setAlertType>("alertType");
}

std::shared_ptr<FLSedentaryAlertViewController> FLSedentaryAlertViewController::self() {
    return std::static_pointer_cast<FLSedentaryAlertViewController>(shared_from_this());
}

Id FLSedentaryAlertViewController::init() {
    // Sent through the runtime rather than called directly, so a subclass that overrides the other
    // initializer is still reached.
    return platform::runtime::send<Id(bool)>(shared_from_this(), "initWithWheelchairUser:"_sel, false);
}

Id FLSedentaryAlertViewController::initWithWheelchairUser(bool wheelchairUser) {
    Id me = sendSuper<Id(std::string)>(shell::WUISAlertViewController::runtimeClass(), this, "initWithServiceName:"_sel,
                                       std::string(kFLActivityAlertServiceName));
    // The appearance methods use this timer without a null check, so an alert has to be set up
    // through this initializer.
    backlightTimer_ = std::make_shared<FLBacklitViewTimer>();
    wheelchair_ = wheelchairUser;
    return me;
}

void FLSedentaryAlertViewController::loadView() {
    // The swipe view serves as the controller's root view. As its delegate and data source, the
    // controller later receives the swipe and the request for the content, which is why no labels
    // are made here.
    alertView_ = make<shell::WUISAlertSwipeToDismissView>(shell::WUISAlertSwipeToDismissView::runtimeClass(),
                                                          "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    setView(alertView_);
    alertView_->setDelegate(shared_from_this());
    alertView_->setDataSource(shared_from_this());
    logger().notice("[SEDT] Setting up alert view: %@ in view: %@", Id(alertView_), shared_from_this());
}

void FLSedentaryAlertViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(shell::WUISAlertViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    logger().notice("[SEDT] %@ in %@. AlertView is %@ and headerView is %@ and self is %@", "viewWillAppear:",
                    "FLSedentaryAlertViewController", Id(alertView_), Id(header_), shared_from_this());
    // Both tests are needed: the first prevents a second timer beside a running one, the second
    // prevents a new quick look after the long look. A view that went away during its quick look
    // starts the full wait again.
    if (!quickLongLookTimer_ && !longLookReached_)
        quickLongLookTimer_ = QFTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
            quickLookTimeout(), shared_from_this(), "_quickLongLookTimerFired:",
            nullptr, false);
}

void FLSedentaryAlertViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(shell::WUISAlertViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    // Seen time counts from the finished appearance, not from viewWillAppear.
    backlightTimer_->viewDidActivate();
    if (alertView_) platform::runtime::send<bool>(alertView_->scrollView(), "becomeFirstResponder"_sel);
}

void FLSedentaryAlertViewController::viewWillDisappear(bool animated) {
    sendSuper<void(bool)>(shell::WUISAlertViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
    // Closes the seen stretch at the start of the disappearance, so the closing animation isn't
    // counted.
    backlightTimer_->viewDidDeactivate();
    // Stopped so that the long look doesn't start on a view that is going. Only the quick-look
    // timer is ended here; a time-out already set keeps its date.
    if (quickLongLookTimer_) quickLongLookTimer_->invalidate();
    quickLongLookTimer_.reset();
}

void FLSedentaryAlertViewController::activate() {
    sendSuper<void()>(shell::WUISAlertViewController::runtimeClass(), this, "activate"_sel);
    // The superclass has run first, so the delegate hears of an alert that is already active.
    if (auto d = delegate()) d->activityAlertViewControllerDidActivate(self());
}

void FLSedentaryAlertViewController::deactivate() {
    sendSuper<void()>(shell::WUISAlertViewController::runtimeClass(), this, "deactivate"_sel);
    if (auto d = delegate()) d->activityAlertViewControllerDidDeactivate(self());
}

int64_t FLSedentaryAlertViewController::responseOptions() const {
    // The two flags take separate bits, so the sum can't mix them up: bad timing alone gives 1,
    // standing alone 2, both 3.
    return (alreadyStanding_ ? 2 : 0) + (badTiming_ ? 1 : 0);
}

void FLSedentaryAlertViewController::_quickLongLookTimerFired(const Id &) {
    // Set before the animation starts, so a view that reappears in the middle of it doesn't start
    // a new quick look. The timer doesn't repeat, so dropping the reference is enough.
    longLookReached_ = true;
    quickLongLookTimer_.reset();
    // The header and body are created with the content view. If the alert view hasn't asked for it
    // yet, header_ would still be null below.
    if (!contentView_) contentViewForAlertView(alertView_);
    const CGFloat h = shell::WUISAlertHeaderView::idealLongLookHeight();
    // The completion holds the alert weakly: a pending animation must not keep a dismissed alert
    // alive, nor set a time-out for one that is gone. The animation block needs only the two
    // views, so it captures those instead.
    std::weak_ptr<FLSedentaryAlertViewController> weak = self();
    auto body = bodyView_;
    auto time = timeLabel_;
    header_->animateToLongLookWithAdditionalAnimationsCompletion(
        [body, time, h] {
            // Puts the body right under the long look's header, whose height is h; until now the
            // body was at the layout's starting offset.
            if (body) body->setTransform(CGAffineTransformMakeTranslation(0, h));
            if (time) time->setAlpha(1);
        },
        [weak](bool) {
            auto me = weak.lock();
            if (!me) return;
            logger().notice("[SEDT] activity notification: finished animating to long look.");
            const double now = platform::dispatch::currentDateSinceReferenceDate();
            // The wearer gets at least a minute of long look, even when the deadline is near or
            // past. With a deadline of 1000 and now at 980 it fires at 1040; a deadline of 2000 is
            // kept.
            const double fire = std::max(me->timeoutDate_, now + 60);
            // Replacing the pointer alone would leave an earlier timer scheduled, and the delegate
            // could hear of two time-outs.
            if (me->timeoutTimer_) me->timeoutTimer_->invalidate();
            me->timeoutTimer_ = make<shell::WHLSPersistentTimer>(
                shell::WHLSPersistentTimer::runtimeClass(), "initWithFireDate:serviceIdentifier:target:selector:userInfo:"_sel,
                Id(std::make_shared<platform::runtime::QFDate>(fire)), std::string(kFLSedentaryTimeoutTimerService),
                Id(me), std::string("_timeOutTimerFired:"), Id());
            me->timeoutTimer_->setUserVisible(true);
            me->timeoutTimer_->setMinimumEarlyFireProportion(1.0);
            // The callback goes on to the views' owner, so it has to arrive on the main queue.
            me->timeoutTimer_->scheduleInQueue(platform::dispatch::Queue::main());
        });
}

void FLSedentaryAlertViewController::_timeOutTimerFired(const Id &) {
    logger().notice("[SEDT] activity notification: timeout timer fired.");
    // Cleared before the delegate is told, so the alert holds no spent timer whatever the delegate
    // does in response.
    if (timeoutTimer_) timeoutTimer_->invalidate();
    timeoutTimer_.reset();
    if (auto d = delegate()) d->activityAlertViewControllerDidTimeout(self());
}

// Only reports the press. The sender is ignored, so the menu callback may pass null.
void FLSedentaryAlertViewController::_dismiss(const Id &) {
    if (auto d = delegate()) d->activityAlertViewControllerDidPressToDismiss(self());
}

void FLSedentaryAlertViewController::didSwipeDownAlertView(const Id &) {
    if (auto d = delegate()) d->activityAlertViewControllerDidSwipeToDismiss(self());
}

Id FLSedentaryAlertViewController::contentViewForAlertView(const Id &) {
    // Everything below runs once per alert; later calls return the same views, with the texts from
    // the first call.
    if (!contentView_) {
        const CGRect screen = UIScreen::mainScreen()->bounds();
        const CGFloat W = screen.size.width;
        // The platter is inset by this much on both sides, so its width is the screen's less 2 *
        // I.
        const CGFloat I = shell::WUISBulletinLongLookLayoutAttributes::sharedInstance()->platterLeftRightInset();
        const CGFloat H = shell::WUISAlertHeaderView::idealLongLookHeight();
        const bool V = largeDevice();
        const bool rtl = UIApplication::userInterfaceLayoutDirectionIsRightToLeft();
        // Header, body and content all start at the full screen size; the body and content heights
        // are corrected once the labels and the menu have been measured.
        contentView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, screen);
        header_ = make<shell::WUISAlertHeaderView>(shell::WUISAlertHeaderView::runtimeClass(), "initWithFrame:"_sel, screen);
        bodyView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, screen);
        header_->setDelegate(shared_from_this());
        header_->setDataSource(shared_from_this());
        contentView_->addSubview(header_);
        contentView_->addSubview(bodyView_);

        // The height H is only a placeholder until both labels are measured, but the width is
        // final and the right-to-left mirroring below depends on it.
        platter_ = make<shell::WUISAlertPlatterView>(shell::WUISAlertPlatterView::runtimeClass(),
                                                     "initWithFrame:roundedCorners:color:"_sel,
                                                     CGRectMake(I, 0, W - 2 * I, H), uint64_t{12},
                                                     std::shared_ptr<UIColor>());
        bodyView_->addSubview(platter_);

        // Left edge, top edge and text width inside the platter, for the larger and the smaller
        // device.
        const CGFloat x = V ? 9 : 7, y = V ? 15.5 : 13.5, width = V ? 136 : 120;
        auto place = [&](const std::shared_ptr<UILabel> &label, CGFloat top) {
            // Measured once at its width, then sized to fit: wrapped, never widened.
            const CGSize fit = label->sizeThatFits(CGSizeMake(width, 1e6));
            // The label becomes as narrow as its text but never wider than the column; its height
            // is whatever the wrapped lines need.
            label->setFrame(CGRectMake(x, top, std::min(width, fit.width), fit.height));
            if (rtl) {
                CGRect f = label->frame();
                // Mirrors the label within the platter: at a platter width of 150, a label 100
                // wide that began at 9 moves to 41, leaving 9 free on the right.
                f.origin.x = platter_->frame().size.width - f.size.width - f.origin.x;
                label->setFrame(f);
            }
            platter_->addSubview(label);
        };
        titleLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        titleLabel_->setText(
            FLActivityAlertTextColorAndLocalizationEntity::localizedTitleForAlertTypeWheelchairUser(alertType_, wheelchair_));
        titleLabel_->setTextColor(UIColor::whiteColor());
        titleLabel_->setFont(UIFont::systemFontOfSizeWeight(V ? 17 : 16, 0.3));
        titleLabel_->setLineBreakMode(0);
        // Zero lines means no limit. Longer translations then wrap and make the platter taller
        // rather than being cut off.
        titleLabel_->setNumberOfLines(0);
        // Font, text and line settings must be in place before this call, because it measures the
        // label with them.
        place(titleLabel_, y);

        bodyLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        bodyLabel_->setText(FLActivityAlertTextColorAndLocalizationEntity::localizedBodyTextForAlertTypeWithUserInfoWheelchairUser(
            alertType_, userInfo_, wheelchair_));
        bodyLabel_->setTextColor(UIColor::colorWithWhiteAlpha(1, 0.55));
        bodyLabel_->layer()->setCompositingFilter("plusL");
        bodyLabel_->setFont(UIFont::systemFontOfSize(V ? 16 : 15));
        bodyLabel_->setLineBreakMode(0);
        bodyLabel_->setNumberOfLines(0);
        // Starts exactly where the title ends, so a title that wraps pushes the body text down.
        place(bodyLabel_, titleLabel_->frame().origin.y + titleLabel_->frame().size.height);

        CGRect pf = platter_->frame();
        // Top margin, both texts and 15 below: with y = 15.5, a title of 20 and a body of 60, the
        // platter becomes 110.5 high.
        pf.size.height = y + bodyLabel_->frame().size.height + titleLabel_->frame().size.height + 15;
        platter_->setFrame(pf);

        // The list of actions is empty, so the menu offers just its dismiss item; choosing that
        // comes back through didDismissBulletinActionMenu.
        actionMenu_ = make<shell::WUISBulletinActionMenu>(shell::WUISBulletinActionMenu::runtimeClass(),
                                                          "initWithActionItems:dismissItem:dismissText:"_sel,
                                                          arrayOf({}), true, std::string());
        actionMenu_->setDelegate(shared_from_this());
        actionMenuTableView_ = actionMenu_->tableView();
        // The table has to lay out its rows first; the content height read on the next line
        // depends on them.
        actionMenuTableView_->layoutIfNeeded();
        actionMenuTableView_->setFrame(CGRectMake(pf.origin.x, pf.origin.y + pf.size.height + 12, pf.size.width,
                                                  actionMenuTableView_->contentSize().height));
        bodyView_->addSubview(actionMenuTableView_);

        CGRect bf = bodyView_->frame();
        const CGRect tf = actionMenuTableView_->frame();
        // From the platter's top to the table's bottom: a platter at 0 that is 110.5 high puts the
        // table at 122.5, and with 40 of rows the body is 162.5 high.
        bf.size.height = tf.origin.y + tf.size.height - pf.origin.y;
        bodyView_->setFrame(bf);

        CGRect cf = contentView_->frame();
        // H is added because the long look moves the body down by that amount, and without it the
        // end of the menu would lie outside the content. Short content still fills the screen.
        cf.size.height = std::max(cf.size.height, bf.size.height + H);
        contentView_->setFrame(cf);

        timeLabel_ = platform::complication::DSTUITimeLabel::labelWithOptions(0);
        timeLabel_->setFont(UIFont::systemFontOfSize(V ? 16 : 15));
        timeLabel_->setTextColor(UIColor::lightGrayColor());
        // Present but invisible during the quick look; the long-look animation fades it in.
        timeLabel_->setAlpha(0);
        contentView_->addSubview(timeLabel_);
        // Sized before its frame is read, since the right-aligned position depends on the label's
        // width.
        timeLabel_->sizeToFit();
        CGRect lf = timeLabel_->frame();
        // Keeps 2.5 from the trailing edge, which is the left one in right-to-left layouts.
        lf.origin.x = rtl ? 2.5 : cf.size.width - lf.size.width - 2.5;
        lf.origin.y = V ? 0.5 : -0.5;
        timeLabel_->setFrame(lf);

        // Comes last on purpose: a view's frame isn't meaningful once its transform is other than
        // the identity, and the steps above read and set the body's frame.
        bodyView_->setTransform(CGAffineTransformMakeTranslation(
            0, shell::WUISBulletinLongLookLayoutAttributes::sharedInstance()->longLookContentAnimationOffset()));
    }
    logger().notice("[SEDT] content view in %@ is %@", shared_from_this(), Id(contentView_));
    return contentView_;
}

void FLSedentaryAlertViewController::bulletinActionMenuDidSelectItem(const Id &, const Id &item) {
    auto i = platform::runtime::cast<shell::WUISBulletinActionMenuItem>(item);
    Id target = i ? i->target() : nullptr;
    // An item of another class ends here too, as the failed cast leaves the target null.
    if (!target) return;
    const auto sel = platform::runtime::selector(i->action());
    // The action is only a name, so the target is asked whether it has such a method; sending one
    // it lacks would fail.
    if (platform::runtime::respondsToSelector(target, sel)) platform::runtime::send<void(Id)>(target, sel, item);
}

void FLSedentaryAlertViewController::didDismissBulletinActionMenu(const Id &) { _dismiss(nullptr); }

std::string FLSedentaryAlertViewController::titleForHeaderView(const Id &) const {
    return FLActivityAlertTextColorAndLocalizationEntity::localizedTitleForAlertTypeWheelchairUser(alertType_, wheelchair_);
}
Id FLSedentaryAlertViewController::titleColorForHeaderView(const Id &) const { return UIColor::whiteColor(); }
std::string FLSedentaryAlertViewController::subtitleForHeaderView(const Id &) const {
    return FLActivityAlertTextColorAndLocalizationEntity::localizedSubtitleForAlertTypeWheelchairUser(alertType_,
                                                                                                     wheelchair_);
}
Id FLSedentaryAlertViewController::subtitleColorForHeaderView(const Id &) const {
    return FLActivityAlertTextColorAndLocalizationEntity::colorForSubtitleForAlertType(alertType_);
}

Id FLSedentaryAlertViewController::iconForHeaderView(const Id &) const {
    if (!standType(alertType_))
        return KUICResources::imageNamedInBundleShouldCacheUseDeviceVariant("ActivityQuickLook", nullptr, true, true);
    auto icon = KUICResources::imageNamedInBundleShouldCacheUseDeviceVariant("ActivityQuickLookStandReminder", nullptr,
                                                                             true, true);
    // The larger diameters belong to the larger device. They are also part of the image cache's
    // key, so quick look and long look don't share a bitmap.
    return FLActivityAlertIconGenerator::generateCircleGradientImageForAlertTypeWithIconWithDiameter(
        alertType_, icon, largeDevice() ? 98 : 86);
}

Id FLSedentaryAlertViewController::longLookTitleColorForHeaderView(const Id &) const { return UIColor::whiteColor(); }

Id FLSedentaryAlertViewController::longLookIconForHeaderView(const Id &) const {
    if (!standType(alertType_))
        return KUICResources::imageNamedInBundleShouldCacheUseDeviceVariant("ActivityLongLook", nullptr, true, true);
    auto icon = KUICResources::imageNamedInBundleShouldCacheUseDeviceVariant("ActivityLongLookStandReminder", nullptr,
                                                                             true, true);
    return FLActivityAlertIconGenerator::generateCircleGradientImageForAlertTypeWithIconWithDiameter(
        alertType_, icon, largeDevice() ? 44 : 40);
}

std::string FLSedentaryAlertViewController::longLookTitleForHeaderView(const Id &header) const {
    return subtitleForHeaderView(header);
}

Id FLSedentaryAlertViewController::longLookPlatterColorForHeaderView(const Id &) const {
    // A null colour for other types leaves the choice to the header.
    if (!standType(alertType_)) return nullptr;
    return UIColor::colorWithRedGreenBlueAlpha(0, 0.8, 240.0 / 255.0, 0.4);
}

void FLSedentaryAlertViewController::didTapIconInHeaderView(const Id &) {
    // In the shell's own process the shell opens it.
    if (auto app = UIApplication::sharedApplication())
        app->openURLOptionsCompletionHandler(platform::archive::QFURL::URLWithString(kFLActivityAppURL), nullptr, nullptr);
    else
        shell::openSensitiveURL(kFLActivityAppURL, [](const platform::Error &error) {
            // The handler runs on success as well; an empty error domain means the app was opened.
            if (!error.domain().empty()) logger().error("[SEDT] Could not open the activity app: %@", error);
        });
}

void FLSedentaryAlertViewController::_badTimingAction() {
    badTiming_ = !badTiming_;
    logger().notice("[SEDT] User reported bad timing : %@", badTiming_ ? "YES" : "NO");
}

void FLSedentaryAlertViewController::_alreadyStandingAction() {
    // Changes only the flag. The report leaves the alert through responseOptions(), so it counts
    // only if made before the outcome is read.
    alreadyStanding_ = !alreadyStanding_;
    logger().notice("[SEDT] User reported already standing : %@", alreadyStanding_ ? "YES" : "NO");
}

bool FLSedentaryAlertViewController::canProvideActionController() const {
    // Both are required: an internal build without an experiment instance offers no feedback
    // actions, nor does an experiment on an ordinary build.
    return internalBuild() && experiment_.has_value();
}

Id FLSedentaryAlertViewController::actionController() {
    if (!canProvideActionController()) return nullptr;
    // The items call the alert back by selector name, so the action strings must match the
    // registered methods.
    auto item = [](const std::string &title, Id target, const char *action) {
        return Id(KUICActionItem::actionItemWithImageTitleTargetAction(nullptr, title, target, action));
    };
    Id me = shared_from_this();
    auto controller = make<KUICActionController>(
        KUICActionController::runtimeClass(), "initWithActionItems:"_sel,
        arrayOf({item(badTiming_ ? "Good Timing" : "Bad Timing", me, "_badTimingAction"),
                 item(alreadyStanding_ ? "Not Standing" : "Already Standing", me, "_alreadyStandingAction")}));
    if (controller) controller->setDelegate(me);
    return controller;
}

std::shared_ptr<UILabel> FLSedentaryAlertViewController::_timeLabelView() const { return timeLabel_; }

}  // namespace notifications
