/*
 * Runs a bedside clock screen with the time, battery, date, next alarm or snooze countdown, or a
 * firing alarm or timer. Notifications reach small handlers; _updateAlarm and _updateTimer copy
 * the managers' state into fields, and _updateMode picks one mode from them, switches views and
 * sounds and asks for layout. viewDidLayoutSubviews then places the labels by their baselines in a
 * container turned by a quarter. Taps and buttons do not set the mode: they tell the firing-alert
 * managers, and the mode follows at the next update. Views exist only from viewDidLoad on, while
 * handlers can run from init on.
 */
#include "apps/clock/nightstand/bedclock_view_controller.h"

#include <cfloat>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/accessibility/accessibility_settings.h"
#include "platform/complication/complication.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::QFDate;
using platform::runtime::sendSuper;
namespace facekit = platform::facekit;
namespace shell = platform::shell;
namespace timeapps = platform::timeapps;

namespace {

const platform::log::Handle &faceLog() { return facekit::TFKLogForDomain(22); }

std::string faceString(const char *key, const char *comment) { return facekit::TFKClockFaceLocalizedString(key, comment); }

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

// Null, or an object that is not a date, counts as 0, which is also the reference date itself.
// Where "no date" has to be told from a real one, the pointer must be tested first, as sameDate
// does.
double secondsOf(const Id &date) {
    auto d = platform::runtime::cast<QFDate>(date);
    return d ? d->timeIntervalSinceReferenceDate() : 0;
}

// Two nulls are equal and null differs from a date. Dates are compared by their seconds, so a new
// object for the same moment is not taken for a change.
bool sameDate(const Id &a, const Id &b) {
    if (!a || !b) return !a && !b;
    return secondsOf(a) == secondsOf(b);
}

std::string describe(const Id &o) { return o ? o->description() : std::string("(null)"); }

// Measures that do not change, by device size.
struct Measures {
    // ring is the charging ring's width and height. timeBaseline counts from the container's top,
    // dateBaseline from timeBaseline, and eventDrop is added for an event line under the date: 92,
    // then 92 + 29.5 = 121.5, then 149. leftCentre and rightCentre count inwards from their own
    // edges. timerTop is the first baseline of the timer-done text, not its top.
    CGFloat ring, timeBaseline, dateBaseline, eventDrop, leftCentre, rightCentre, timerTop;
};
Measures measures() {
    return facekit::TFKDeviceIsCompact() ? Measures{20, 80, 25.5f, 24, 38.5f, 48.5f, 66}
                                         : Measures{22, 92, 29.5f, 27.5f, 46.5f, 56.5f, 75};
}

// The baseline of the action labels below the top of their view. The level comes from the
// localised strings; a level other than 1 or 2, such as the 0 of text that is no number, gives
// 12.5.
CGFloat actionBaseline(uint32_t level) { return level == 1 ? 14 : level == 2 ? 15.5f : 12.5f; }

struct Fonts {
    std::shared_ptr<UIFont> time, alarmButton, event, monospaceEvent, done, timerButton;
};
// Held while the fonts below are made or deleted.
std::mutex fontsMutex;
Fonts *fonts = nullptr;

// Made on first use and then kept, so device size, legibility setting and script are read once.
// The returned reference is good only until _resetFontsForTesting deletes the object.
const Fonts &sharedFonts() {
    std::lock_guard lock(fontsMutex);
    if (!fonts) {
        const bool compact = facekit::TFKDeviceIsCompact();
        platform::Value bold = platform::accessibility::_AXSAccessibilityCopyMelistoPreference("EnhancedTextLegibilityEnabled");
        fonts = new Fonts;
        // With the legibility setting on, the time is 2 points smaller: 82.5 becomes 80.5, and 72
        // becomes 70 on a compact device.
        fonts->time = UIFont::systemFontOfSizeWeight((compact ? 72 : 82.5f) - (bold.boolValue() ? 2 : 0), UIFontWeightLight);
        fonts->alarmButton = UIFont::systemFontOfSizeWeight(16, UIFontWeightMedium);
        fonts->event = platform::complication::DSTFontWithAlternativePunctuation(
            UIFont::systemFontOfSizeWeight(compact ? 21 : 24, UIFontWeightMedium));
        // Made from the event font, so both have one size; digits of equal width keep the
        // countdown from shifting as it ticks.
        fonts->monospaceEvent = platform::complication::DSTFontWithMonospacedNumbers(fonts->event);
        const bool tall = facekit::TFKLanguageIsTallScript();
        // A tall script gets smaller type: 37 instead of 46, or 32 instead of 40 on a compact
        // device.
        fonts->done = UIFont::systemFontOfSizeWeight(tall ? (compact ? 32 : 37) : (compact ? 40 : 46), UIFontWeightLight);
        fonts->timerButton = UIFont::systemFontOfSizeWeight(16, UIFontWeightMedium);
    }
    return *fonts;
}

// A font's vertical measures, asked of the text engine once per font (by
// its name, which holds weight and size).
struct Metrics {
    CGFloat ascender, descender, lineHeight;
};
std::map<std::string, Metrics> &metricsCache() {
    static auto *cache = new std::map<std::string, Metrics>();  // main thread
    return *cache;
}
Metrics metricsOf(const std::shared_ptr<UIFont> &font) {
    auto &cache = metricsCache();
    const std::string key = font->fontName();
    auto it = cache.find(key);
    if (it == cache.end()) {
        // The descender is negative, so subtracting it adds the part below the baseline: 30 and -8
        // give a line height of 38.
        const CGFloat a = font->ascender(), d = font->descender();
        it = cache.emplace(key, Metrics{a, d, a - d}).first;
    }
    return it->second;
}

std::shared_ptr<UILabel> plainLabel() {
    auto l = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    l->setAllowsDefaultTighteningForTruncation(true);
    return l;
}

void sizeToFit(const std::shared_ptr<UIView> &v) { v->sizeToFit(); }

// The time font, or the largest half-point size of it within the width:
// the text engine's digits are wider than those that size was chosen for,
// so a time of four digits ("11:01") would start left of the screen.
// Measured with the separator shown, so that its blink keeps the size.
std::shared_ptr<UIFont> timeFontWithin(const std::shared_ptr<UIFont> &font, const std::string &text, CGFloat limit) {
    platform::ui::TextLayoutOptions options;
    options.font = font;
    const platform::ui::QFAttributedString measured(text);
    const CGFloat width = platform::ui::measureText(measured, options, 0).width;
    // A measure or limit of 0 or less says nothing about the fit, so the font stays as it is and
    // the division below never meets a zero width.
    if (width <= limit || width <= 0 || limit <= 0) return font;
    const CGFloat least = font->pointSize() / 2;
    // The first guess goes by proportion, cut down to a half point and held to at least half the
    // full size. With 82.5 points, a width of 210 and a limit of 200: 82.5 * 200 / 210 = 78.57,
    // doubled and cut to 157, halved to 78.5.
    CGFloat size = std::max(least, std::floor(font->pointSize() * limit / width * 2) / 2);
    // Width need not shrink exactly in step with size, so the guess is measured and lowered by
    // half points until it fits. Once the size is down to the least, the loop ends and it is used
    // without being measured.
    for (; size > least; size -= 0.5f) {
        options.font = font->fontWithSize(size);
        if (platform::ui::measureText(measured, options, 0).width <= limit) break;
    }
    return font->fontWithSize(size);
}

}  // namespace

// ---- colours and fonts ----

std::shared_ptr<UIColor> BedclockViewController::defaultColor() { return UIColor::systemGrayColor(); }
std::shared_ptr<UIColor> BedclockViewController::doneColor() { return UIColor::whiteColor(); }
std::shared_ptr<UIColor> BedclockViewController::alarmColor() { return UIColor::systemOrangeColor(); }
std::shared_ptr<UIColor> BedclockViewController::chargingColor() { return UIColor::systemGreenColor(); }
std::shared_ptr<UIFont> BedclockViewController::timeFont() { return sharedFonts().time; }
std::shared_ptr<UIFont> BedclockViewController::alarmButtonFont() { return sharedFonts().alarmButton; }
std::shared_ptr<UIFont> BedclockViewController::eventFont() { return sharedFonts().event; }
std::shared_ptr<UIFont> BedclockViewController::monospaceEventFont() { return sharedFonts().monospaceEvent; }
std::shared_ptr<UIFont> BedclockViewController::doneFont() { return sharedFonts().done; }
std::shared_ptr<UIFont> BedclockViewController::timerButtonFont() { return sharedFonts().timerButton; }

// Empties both caches, so the next getter reads the device and the settings again. Labels keep the
// fonts they have, since they share ownership of them.
void BedclockViewController::_resetFontsForTesting() {
    metricsCache().clear();
    std::lock_guard lock(fontsMutex);
    delete fonts;
    fonts = nullptr;
}

// The gesture recogniser and the two backlight observers call in through the names
// "_screenTapped:", "_backlightWillTurnOn:" and "_backlightDidTurnOff:", so these must match the
// strings passed in viewDidLoad and init.
PLATFORM_RUNTIME_REGISTER(BedclockViewController) {
    c.method<&BedclockViewController::init>("init");
    c.method<&BedclockViewController::viewDidLoad>("viewDidLoad");
    c.method<&BedclockViewController::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.method<&BedclockViewController::viewWillAppear>("viewWillAppear:");
    c.method<&BedclockViewController::viewDidAppear>("viewDidAppear:");
    c.method<&BedclockViewController::viewWillDisappear>("viewWillDisappear:");
    c.property<&BedclockViewController::canBecomeFirstResponder>("canBecomeFirstResponder");
    c.property<&BedclockViewController::allowsCrownButtonDismissal>("allowsCrownButtonDismissal");
    c.property<&BedclockViewController::allowAutoDismissAfterBacklightOff>("allowAutoDismissAfterBacklightOff");
    c.property<&BedclockViewController::optsOutOfOverlayOverride>("optsOutOfOverlayOverride");
    c.property<&BedclockViewController::isPlayingContinuousAudioFeedback>("isPlayingContinuousAudioFeedback");
    c.method<&BedclockViewController::handleButtonEventType>("handleButton:eventType:");
    c.method<&BedclockViewController::_screenTapped>("_screenTapped:");
    c.method<&BedclockViewController::_backlightWillTurnOn>("_backlightWillTurnOn:");
    c.method<&BedclockViewController::_backlightDidTurnOff>("_backlightDidTurnOff:");
    c.method<&BedclockViewController::_updateBatteryLevel>("_updateBatteryLevel:");
    c.method<&BedclockViewController::_updateDate>("_updateDate:");
    c.method<&BedclockViewController::_updateMode>("_updateMode");
    c.method<&BedclockViewController::_snoozeTick>("_snoozeTick");
    c.ivar<&BedclockViewController::battery_>("battery");
    c.ivar<&BedclockViewController::time_>("time");
    c.ivar<&BedclockViewController::offLabel_>("offLabel");
    c.ivar<&BedclockViewController::snoozeLabel_>("snoozeLabel");
    c.ivar<&BedclockViewController::eventLabel_>("eventLabel");
    c.ivar<&BedclockViewController::alarmDate_>("alarmDate");
    c.ivar<&BedclockViewController::calendar_>("calendar");
    c.ivar<&BedclockViewController::dateLabel_>("dateLabel");
    c.ivar<&BedclockViewController::mode_>("mode");
}

// ---- life ----

Id BedclockViewController::init() {
    Id me = sendSuper<Id(const std::string &)>(shell::WUISAlertViewController::runtimeClass(), this,
                                               "initWithServiceName:"_sel, std::string("com.ovrin.Bedclock.alert"));
    // Both managers have to exist before the observers are added, because some of those listen to
    // these two objects alone.
    alarmManager_ = make<QZAlarmManager>(QZAlarmManager::runtimeClass(), "init"_sel);
    timerManager_ = make<QZTimerManager>(QZTimerManager::runtimeClass(), "init"_sel);
    calendar_ = platform::runtime::QFCalendar::currentCalendar();
    auto center = QFNotificationCenter::defaultCenter();
    auto main = platform::dispatch::Queue::main();
    // The notification center holds the blocks. A strong pointer in them would keep this
    // controller alive, and the destructor that removes them would never run.
    std::weak_ptr<BedclockViewController> weak = self();
    // Adds a handler on the main queue and keeps the returned token, without which the destructor
    // could not remove it.
    auto observe = [&](const char *name, const Id &object, void (BedclockViewController::*handler)()) {
        listeners_.push_back(center->addObserverForNameObjectQueueUsingBlock(
            name, object, main, [weak, handler](const std::shared_ptr<QFNotification> &) {
                if (auto s = weak.lock()) ((*s).*handler)();
            }));
    };
    observe(facekit::TFKTimeOffsetChangedNotification, nullptr, &BedclockViewController::_timeOffsetChange);
    observe(shell::WHLSDeviceOrientationInvertedDidChangeNotification, nullptr, &BedclockViewController::_invertChange);
    observe(QFCurrentLocaleDidChangeNotification, nullptr, &BedclockViewController::_localeChange);
    observe(UIApplicationSignificantTimeChangeNotification, nullptr, &BedclockViewController::_significantTimeChange);
    observe(platform::complication::DSTFormatTimeIntervalCacheInvalidateNotification, nullptr,
            &BedclockViewController::_localeChange);
    // UIDevice reports a battery level and posts its changes only while monitoring is on.
    UIDevice::currentDevice()->setBatteryMonitoringEnabled(true);
    observe(UIDeviceBatteryLevelDidChangeNotification, nullptr, &BedclockViewController::_batteryLevelChange);
    observe(QFCalendarDayChangedNotification, nullptr, &BedclockViewController::_calendarDayChange);
    // Naming alarmManager_ as the object limits this to notifications that it sent; a null object
    // hears them from every sender.
    observe(timeapps::QZAlarmManagerAlarmsChanged, alarmManager_, &BedclockViewController::_alarmsChange);
    observe(timeapps::QZAlarmManagerNextAlarmChanged, alarmManager_, &BedclockViewController::_alarmsChange);
    observe(timeapps::TKSAlarmModelFiringAlarmsDidChange, nullptr, &BedclockViewController::_alarmsChange);
    observe(timeapps::QZAlarmManagerStateReset, alarmManager_, &BedclockViewController::_alarmsChange);
    observe(timeapps::TKSTimerModelFiringTimersDidChange, nullptr, &BedclockViewController::_timersChange);
    observe(timeapps::QZTimerManagerStateReset, timerManager_, &BedclockViewController::_timersChange);
    center->addObserverSelectorNameObject(shared_from_this(), "_backlightWillTurnOn:", shell::WHLPIBacklightWillTurnOn,
                                          nullptr);
    center->addObserverSelectorNameObject(shared_from_this(), "_backlightDidTurnOff:", shell::WHLPIBacklightDidTurnOff,
                                          nullptr);
    // Made ahead of the views. It may be null, so viewDidLoad, layout and the alarm animation test
    // it.
    statusViewController_ = shell::WHLPIDock::createDockStatusViewController();
    return me;
}

BedclockViewController::~BedclockViewController() {
    auto center = QFNotificationCenter::defaultCenter();
    // A block that runs late does nothing, as its weak pointer is empty by then; removing it keeps
    // dead blocks from gathering in the center.
    for (const Id &l : listeners_) center->removeObserver(l);
    // The snooze ticks would otherwise run on for a screen that is gone.
    if (snoozeToken_) timeapps::TKSAlarmSnoozeTimer::sharedAlarmSnoozeTimer()->stopUpdatesForToken(snoozeToken_);
}

// ---- change handlers ----

void BedclockViewController::_timeOffsetChange() {
    // Before viewDidLoad there is no label and the change is dropped, so viewDidLoad calls this
    // itself once the label exists.
    if (time_) time_->setTimeOffset(facekit::TFKTimeOffsetManager::sharedManager()->timeOffset());
}

void BedclockViewController::_invertChange() {
    if (!containerView_) return;
    const bool inverted = shell::WHLSDeviceOrientation::sharedDeviceOrientation()->isInverted();
    // The container is turned either way; the orientation only chooses between +90 and -90
    // degrees. Its size does not depend on which, so no layout is asked for.
    containerView_->setTransform(CGAffineTransformMakeRotation(static_cast<CGFloat>(inverted ? -M_PI_2 : M_PI_2)));
}

void BedclockViewController::_localeChange() {
    // The alarm text was built for the old locale. Dropping todayComponents_ makes _updateDate
    // build the date text again although the day is the same.
    alarmSetText_.reset();
    todayComponents_.reset();
    _updateAll();
}

void BedclockViewController::_significantTimeChange() {
    // The calendar is fetched again, as such a change can bring a new time zone. todayComponents_
    // stays, so the date text is rebuilt only if the day differs by the new calendar.
    calendar_ = platform::runtime::QFCalendar::currentCalendar();
    _updateAll();
}

// The argument true asks for what a single change needs afterwards: a layout here, a mode update
// in the next three. _updateAll passes false and has it done once at its end.
void BedclockViewController::_batteryLevelChange() { _updateBatteryLevel(true); }
void BedclockViewController::_calendarDayChange() { _updateDate(true); }
void BedclockViewController::_alarmsChange() { _updateAlarm(true); }
void BedclockViewController::_timersChange() { _updateTimer(true); }

void BedclockViewController::_backlightWillTurnOn(const Id &) {
    // time_ is null until viewDidLoad, while this can be called from init on.
    if (time_) time_->setPaused(false);
}
void BedclockViewController::_backlightDidTurnOff(const Id &) {
    if (time_) time_->setPaused(true);
}

// ---- updates ----

void BedclockViewController::_updateAll() {
    // Nothing is refreshed while the screen is not active; viewWillAppear calls this again.
    if (!activated()) return;
    _updateBatteryLevel(false);
    _updateDate(false);
    _updateAlarm(false);
    _updateTimer(false);
    // Comes last because it decides from the fields that the alarm and timer updates have just
    // set. It also asks for the layout that the calls above left out.
    _updateMode();
}

void BedclockViewController::_updateBatteryLevel(bool layout) {
    if (!chargingRing_) return;
    const bool compact = facekit::TFKDeviceIsCompact();
    // The ring is drawn anew as an image for each level. Its radius is half the view's width, so a
    // ring 22 wide has a radius of 11.
    auto ring = make<facekit::TFKRing>(facekit::TFKRing::runtimeClass(), "initWithFillFraction:style:radius:strokeWidth:"_sel,
                                       static_cast<double>(UIDevice::currentDevice()->batteryLevel()), int64_t{0},
                                       chargingRing_->frame().size.width / 2, compact ? 1.5f : 2.0f);
    chargingRing_->setImage(facekit::TFKImageTintedFlat(ring->ringImage(), chargingColor()));
    if (layout && isViewLoaded()) view()->setNeedsLayout();
}

void BedclockViewController::_updateDate(bool updateMode) {
    auto today = calendar_->componentsFromDate(std::make_shared<QFDate>(now()));
    // Era, year, month and day make up the day. The era matters in calendars such as the Japanese
    // one, where the years start again with each era.
    auto same = [&](const std::shared_ptr<platform::runtime::QFDateComponents> &a) {
        return a && today && a->era() == today->era() && a->year() == today->year() && a->month() == today->month() &&
               a->day() == today->day();
    };
    // The day is noted only when there is a label to fill. Were it noted before viewDidLoad, the
    // first update with a label would find the day unchanged and leave it empty.
    if (!same(todayComponents_) && dateLabel_) {
        todayComponents_ = today;
        auto provider = platform::complication::DSTDateTextProvider::textProviderWithDateUnits(
            now(), platform::complication::kDSTCalendarUnitWeekday | platform::complication::kDSTCalendarUnitDay);
        // The localised string works as a switch: exactly "1" turns short units on, any other text
        // leaves them off.
        provider->setShortUnits(faceString("BEDCLOCK_DATE_USE_SHORT_WEEKDAY", "0 by default") == "1");
        dateLabel_->setTextProvider(provider);
        sizeToFit(dateLabel_);
    }
    if (updateMode) _updateMode();
}

// Puts the first firing alarm, or else the next planned one, into the fields _updateMode reads.
// While the same alarm object goes on firing, none of the three branches runs, so its date,
// backlight and text are left alone.
void BedclockViewController::_updateAlarm(bool updateMode) {
    auto next = platform::runtime::cast<QZAlarm>(alarmManager_->nextAlarmSync());
    auto firingList = objectsOf(timeapps::TKSFiringAlertManager::sharedAlarmManager()->firingAlerts());
    auto firing = firingList.empty() ? nullptr : platform::runtime::cast<QZAlarm>(firingList.front());
    auto sound = timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController();
    // Has to come before the branches, which overwrite firingAlarm_. If no alarm fires any more,
    // the old sound is stopped even when this screen is not active; if another alarm has taken
    // over, only when it is.
    if (firingAlarm_ && firingAlarm_ != firing && (!firing || activated()))
        sound->stopSoundForAlarmNightstand(firingAlarm_, true);
    if (!firing && !next) {
        alarmDate_ = nullptr;
        firingAlarm_.reset();
        alarmSnoozing_ = false;
        alarmSetText_.reset();
        shell::WHLPISoftWakeScheduler::sharedScheduler()->cancelSoftWake();
    } else if (!firing) {
        Id date = next->nextFireDate();
        const bool snoozed = next->isSnoozed();
        if (!sameDate(date, alarmDate_) || snoozed != alarmSnoozing_) {
            alarmDate_ = date;
            firingAlarm_.reset();
            alarmSnoozing_ = snoozed;
            // The kept text holds the old time; when it is empty, _updateMode builds a new one.
            alarmSetText_.reset();
        }
        shell::WHLPISoftWakeScheduler::sharedScheduler()->scheduleSoftWake(date);
    } else if (firing != firingAlarm_) {
        // The firing date becomes alarmDate_, which _updateMode compares with the timer's when
        // both fire. The backlight is taken only for a date not seen before.
        if (!sameDate(firing->firedDate(), alarmDate_)) {
            alarmDate_ = firing->firedDate();
            if (activated()) _takeAlarmBacklightAssertion();
        }
        firingAlarm_ = firing;
        alarmSnoozing_ = false;
        // Decides later whether the snooze label shows and whether _clearAlert may snooze.
        alarmSnoozable_ = firing->allowsSnooze();
        alarmSetText_.reset();
    }
    if (updateMode) _updateMode();
}

void BedclockViewController::_updateTimer(bool updateMode) {
    auto list = objectsOf(timeapps::TKSFiringAlertManager::sharedTimerManager()->firingAlerts());
    auto firing = list.empty() ? nullptr : platform::runtime::cast<QZTimer>(list.front());
    // Stopped before firingTimer_ is replaced, as afterwards the old timer could no longer be
    // named to the sound controller.
    if (firingTimer_ && firingTimer_ != firing)
        timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController()->stopSoundForQZTimer(firingTimer_);
    if (firing) {
        // The date, not the object, marks a new firing, so the same timer finishing again at a
        // later time takes the backlight again.
        if (!sameDate(firing->firedDate(), timerDate_)) {
            timerDate_ = firing->firedDate();
            if (activated()) _takeTimerBacklightAssertion();
        }
        firingTimer_ = firing;
    } else {
        // Cleared so that the next firing is seen as new, whatever its date.
        timerDate_ = nullptr;
        firingTimer_.reset();
    }
    if (updateMode) _updateMode();
}

// Chooses the mode from the fields alone, ends what the old mode left running and then sets up the
// views. mode_ is set even when there are no views yet, because viewWillAppear, the buttons and
// the taps go by it.
void BedclockViewController::_updateMode() {
    faceLog().notice("criteria:\n now\t\t\t%@\n next alarm date\t%@\n alarm snoozing\t\t%@\n firing alarm\t\t%@\n firing "
                     "timer\t\t%@",
                     describe(std::make_shared<QFDate>(now())), describe(alarmDate_), alarmSnoozing_ ? "YES" : "NO",
                     describe(firingAlarm_), describe(firingTimer_));
    uint32_t next;
    auto pick = [&](uint32_t m, const char *line) {
        faceLog().notice("%s", line);
        next = m;
    };
    if (firingAlarm_ && firingTimer_) {
        // With both firing, the one that fired first shows: a timer at 90 seconds goes before an
        // alarm at 100. A tie goes to the alarm.
        if (secondsOf(timerDate_) < secondsOf(alarmDate_)) pick(BedclockModeTimerFiring, "timer firing should show");
        else pick(BedclockModeAlarmFiring, "alarm firing should show");
    } else if (firingTimer_) {
        pick(BedclockModeTimerFiring, "timer firing should show");
    } else if (firingAlarm_) {
        pick(BedclockModeAlarmFiring, "alarm firing should show");
    } else if (!alarmDate_) {
        pick(BedclockModeClock, "no upcoming alarm");
    } else if (alarmSnoozing_) {
        pick(BedclockModeAlarmSnoozing, "alarm snoozing should show");
    } else {
        const double t = now();
        // Tomorrow's start plus the time gone by since today's start. On Monday at 22:00, with no
        // clock change, this is Tuesday at 22:00: an alarm for Tuesday 21:00 is shown, one for
        // 23:00 is not, and one for exactly 22:00 still is.
        const double dayAhead = platform::runtime::QFCalendar::startOfDayByAddingDays(1, t) +
                                (t - platform::runtime::QFCalendar::startOfDay(t));
        if (secondsOf(alarmDate_) > dayAhead) pick(BedclockModeClock, "alarm pending, but set to fire after (now + one day)");
        else pick(BedclockModeAlarmSet, "alarm pending should show");
    }
    const uint32_t old = mode_;
    auto snoozeTimer = timeapps::TKSAlarmSnoozeTimer::sharedAlarmSnoozeTimer();
    // Comes before the check for views, so the ticks end even without any. The token must be
    // cleared too: the snoozing case starts ticks only when none is held.
    if (old == BedclockModeAlarmSnoozing && next != BedclockModeAlarmSnoozing && snoozeToken_) {
        snoozeTimer->stopUpdatesForToken(snoozeToken_);
        snoozeToken_ = nullptr;
    }
    // May run before the views exist, which is why the called method tests time_ for itself.
    if (old == BedclockModeAlarmFiring && next != BedclockModeAlarmFiring) _stopAlarmFiringAnimations();
    mode_ = next;
    if (!isViewLoaded() || !eventLabel_) return;

    // Sets the event line back to one line and the font given, since layout may have given it
    // three lines or a smaller size. It is sized again only if the line count, font or characters
    // changed; colour and visibility do not affect its size.
    auto setEvent = [&](const std::shared_ptr<QFAttributedString> &text, const std::shared_ptr<UIFont> &font,
                        const std::shared_ptr<UIColor> &color) {
        bool changed = false;
        if (eventLabel_->numberOfLines() != 1) eventLabel_->setNumberOfLines(1), changed = true;
        if (eventLabel_->font() != font) eventLabel_->setFont(font), changed = true;
        const std::string was = eventLabel_->attributedText() ? eventLabel_->attributedText()->string() : eventLabel_->text();
        // The null test comes first, so that string() is not called on a missing text.
        if (!text || was != text->string()) eventLabel_->setAttributedText(text), changed = true;
        eventLabel_->setTextColor(color);
        eventLabel_->setHidden(false);
        if (changed) sizeToFit(eventLabel_);
    };
    auto sound = timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController();
    switch (mode_) {
        case BedclockModeClock:
            statusView_->setHidden(false), alarmView_->setHidden(true), timerView_->setHidden(true);
            time_->setTextColor(chargingColor());
            dateLabel_->setHidden(false);
            eventLabel_->setHidden(true);
            break;
        case BedclockModeAlarmSet: {
            statusView_->setHidden(false), alarmView_->setHidden(true), timerView_->setHidden(true);
            time_->setTextColor(chargingColor());
            dateLabel_->setHidden(false);
            // Kept across updates; _updateAlarm drops it when the alarm changes and _localeChange
            // when the language does.
            if (!alarmSetText_)
                alarmSetText_ = facekit::TFKSwapPlaceholderStringWithTimeStringForDateInStringUsingBaseFont(
                    "%@", secondsOf(alarmDate_), faceString("BEDCLOCK_ALARM_SET", "Alarm 7:00am"), eventFont());
            setEvent(alarmSetText_, eventFont(), defaultColor());
            break;
        }
        case BedclockModeAlarmFiring: {
            std::string title = firingAlarm_ ? firingAlarm_->title() : std::string();
            // An alarm without a title shows a general localised word instead.
            if (title.empty()) title = faceString("BEDCLOCK_ALARM_FIRING", "Alarm");
            // The animation belongs to the change from the status or timer view to the alarm view.
            // Once alarmView_ shows, further updates take the plain branch and do not run it
            // again.
            const bool animate = alarmView_->isHidden() && (!statusView_->isHidden() || !timerView_->isHidden());
            time_->setTextColor(alarmColor());
            dateLabel_->setHidden(true);
            setEvent(std::make_shared<QFAttributedString>(title), eventFont(), alarmColor());
            // When animated, the completion block hides and shows the views; switching them here
            // would cut off the fade of the status items.
            if (animate) {
                _showAlarmViewAnimated();
            } else {
                statusView_->setHidden(true), alarmView_->setHidden(false), timerView_->setHidden(true);
                snoozeLabel_->setHidden(!alarmSnoozable_);
            }
            _startAlarmFiringAnimationIfNecessary();
            // If the screen is not active yet, the sound is left to viewWillAppear, which starts
            // it by mode_.
            if (activated()) sound->playSoundForAlarmNightstand(firingAlarm_, true);
            break;
        }
        case BedclockModeAlarmSnoozing:
            statusView_->setHidden(false), alarmView_->setHidden(true), timerView_->setHidden(true);
            time_->setTextColor(chargingColor());
            dateLabel_->setHidden(false);
            // Set here and not in _snoozeTick, because a tick returns early when the text is
            // unchanged and would leave these undone.
            eventLabel_->setHidden(false);
            eventLabel_->setFont(monospaceEventFont());
            eventLabel_->setTextColor(alarmColor());
            eventLabel_->setNumberOfLines(1);
            // One run of ticks at a time: further updates during the same snooze keep the token
            // they have.
            if (!snoozeToken_) {
                std::weak_ptr<BedclockViewController> weak = self();
                snoozeToken_ = timeapps::TKSAlarmSnoozeTimer::sharedAlarmSnoozeTimer()->startUpdatesWithHandler([weak] {
                    if (auto s = weak.lock()) s->_snoozeTick();
                });
            }
            // Fills in the countdown at once instead of waiting for the first tick.
            _snoozeTick();
            break;
        case BedclockModeTimerFiring:
            // The time and date are not hidden: timerView_ is black, fills the container and was
            // added after them, so it covers them.
            statusView_->setHidden(true), alarmView_->setHidden(true), timerView_->setHidden(false);
            if (activated()) sound->playSoundForQZTimer(firingTimer_);
            break;
        default:
            break;
    }
    view()->setNeedsLayout();
}

void BedclockViewController::_snoozeTick() {
    if (!eventLabel_) return;
    // Counts down to alarmDate_, which during a snooze is the date at which the alarm fires next.
    const std::string countdown =
        platform::complication::DSTFormatTimeInterval(secondsOf(alarmDate_) - now(), 0, false, false, true);
    std::string text = faceString("BEDCLOCK_ALARM_SNOOZING", "Snoozing -5:44");
    // The countdown takes the place of the marker: a pattern "Snoozing -%@" with 5:44 left gives
    // "Snoozing -5:44". A pattern without the marker is shown as it is.
    if (size_t at = text.find("%@"); at != std::string::npos) text.replace(at, 2, countdown);
    // A tick that leaves the text unchanged costs no sizing and no layout.
    if (text == eventLabel_->text()) return;
    eventLabel_->setText(text);
    sizeToFit(eventLabel_);
    if (isViewLoaded()) view()->setNeedsLayout();
}

// ---- views ----

void BedclockViewController::viewDidLoad() {
    sendSuper<void()>(shell::WUISAlertViewController::runtimeClass(), this, "viewDidLoad"_sel);
    calendar_ = platform::runtime::QFCalendar::currentCalendar();
    const Measures m = measures();
    // The other views go into this one and not straight into view(), because it is what gets
    // turned with the device. Its size comes from the layout pass.
    containerView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    containerView_->setBackgroundColor(UIColor::blackColor());
    view()->addSubview(containerView_);
    time_ = TFKDigitalTimeLabel::labelWithOptions(1);
    time_->setFont(timeFont());
    std::weak_ptr<BedclockViewController> weak = self();
    // The time is held to the right edge, so when its width changes its left edge must be worked
    // out again. The weak pointer keeps the label, which this controller owns, from owning the
    // controller in turn.
    time_->setResizeHandler([weak] {
        if (auto s = weak.lock(); s && s->isViewLoaded()) s->view()->setNeedsLayout();
    });
    containerView_->addSubview(time_);

    statusView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    containerView_->addSubview(statusView_);
    battery_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    statusView_->addSubview(battery_);
    chargingRing_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, CGRect{{0, 0}, {m.ring, m.ring}});
    battery_->addSubview(chargingRing_);
    chargingGlyph_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel,
                                       facekit::TFKImageTintedFlat(facekit::TFKImageNamed("BedclockCharging"), chargingColor()));
    battery_->addSubview(chargingGlyph_);
    if (statusViewController_) {
        addChildViewController(statusViewController_);
        statusView_->addSubview(statusViewController_->view());
    }
    tapGesture_ = make<UITapGestureRecognizer>(UITapGestureRecognizer::runtimeClass(), "initWithTarget:action:"_sel,
                                               shared_from_this(), std::string("_screenTapped:"));
    containerView_->addGestureRecognizer(tapGesture_);

    alarmView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    alarmView_->setHidden(true);
    // Touches pass through to the container, whose one recogniser tells the actions apart by
    // position. The labels are not buttons.
    alarmView_->setUserInteractionEnabled(false);
    containerView_->addSubview(alarmView_);
    const std::string level = faceString("BEDCLOCK_ACTION_BASELINE_LEVEL", "see loc file for comment");
    // strtoul gives 0 for text that is not a number, which actionBaseline takes as its default
    // case.
    actionBaselineLevel_ = static_cast<uint32_t>(std::strtoul(level.c_str(), nullptr, 10));
    // Makes a label at full size; layoutActionPair may later give it a smaller font so that it
    // fits beside its partner.
    auto action = [&](const char *key, const char *comment, const std::shared_ptr<UIFont> &font,
                      const std::shared_ptr<UIView> &in) {
        auto l = plainLabel();
        l->setFont(font);
        l->setTextColor(defaultColor());
        l->setTextAlignment(QFTextAlignmentCenter);
        l->setText(faceString(key, comment));
        sizeToFit(l);
        in->addSubview(l);
        return l;
    };
    offLabel_ = action("BEDCLOCK_ACTION_OFF", "OFF", alarmButtonFont(), alarmView_);
    snoozeLabel_ = action("BEDCLOCK_ACTION_SNOOZE", "SNOOZE", alarmButtonFont(), alarmView_);

    dateLabel_ = make<TFKColoringLabel>(TFKColoringLabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    dateLabel_->setFont(eventFont());
    dateLabel_->setTextColor(chargingColor());
    dateLabel_->setTextAlignment(QFTextAlignmentRight);
    containerView_->addSubview(dateLabel_);
    eventLabel_ = plainLabel();
    eventLabel_->setFont(eventFont());
    eventLabel_->setTextAlignment(QFTextAlignmentRight);
    // Text too long for the line loses its beginning, so its end, where the time stands in the
    // English alarm text, stays readable.
    eventLabel_->setLineBreakMode(QFLineBreakByTruncatingHead);
    eventLabel_->setHidden(true);
    containerView_->addSubview(eventLabel_);

    timerView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    timerView_->setHidden(true);
    timerView_->setUserInteractionEnabled(false);
    timerView_->setBackgroundColor(UIColor::blackColor());
    // Added last, so that it lies above the time, the date and the event line.
    containerView_->addSubview(timerView_);
    doneLabel_ = plainLabel();
    doneLabel_->setFont(doneFont());
    doneLabel_->setAdjustsFontSizeToFitWidth(true);
    doneLabel_->setMinimumScaleFactor(0.5f);
    doneLabel_->setTextColor(doneColor());
    doneLabel_->setTextAlignment(QFTextAlignmentCenter);
    doneLabel_->setNumberOfLines(2);
    doneLabel_->setAttributedText(std::make_shared<QFAttributedString>(faceString("BEDCLOCK_TIMER_FIRING", "Timer\nDone")));
    timerView_->addSubview(doneLabel_);
    dismissLabel_ = action("BEDCLOCK_ACTION_STOP", "STOP", timerButtonFont(), timerView_);
    repeatLabel_ = action("BEDCLOCK_ACTION_REPEAT", "REPEAT", timerButtonFont(), timerView_);
    // Changes notified before the views existed were dropped, so the present time offset and
    // orientation are fetched now.
    _timeOffsetChange();
    _invertChange();
}

bool BedclockViewController::dateShown() const { return dateLabel_ && !dateLabel_->isHidden(); }

// Gives both labels one font size, then puts them on one baseline. It starts from the left label's
// present size and goes down by half points until neither label crosses the middle or its outer
// edge. At 10 points it stops, whether they fit or not.
void BedclockViewController::layoutActionPair(const std::shared_ptr<UILabel> &left, const std::shared_ptr<UILabel> &right,
                                              const std::shared_ptr<UIView> &within) {
    const Measures m = measures();
    const CGFloat W = within->bounds().size.width, middle = W / 2;
    const CGFloat Wc = containerView_->bounds().size.width;
    // Placed first, then tested: a pair that fits as it stands keeps its size.
    auto place = [&](CGFloat size) {
        auto font = left->font()->fontWithSize(size);
        left->setFont(font);
        right->setFont(font);
        sizeToFit(right);
        sizeToFit(left);
        CGRect r = right->frame(), l = left->frame();
        // Each label is centred on its own point and then moved to a whole one. In a container 200
        // wide with labels 40 wide, the right one starts at floor(200 - 56.5 - 20) = 123 and the
        // left one at floor(46.5 - 20) = 26.
        r.origin.x = std::floor(Wc - m.rightCentre - r.size.width / 2);
        l.origin.x = std::floor(m.leftCentre - l.size.width / 2);
        right->setFrame(r);
        left->setFrame(l);
    };
    auto fits = [&] {
        const CGRect l = left->frame(), r = right->frame();
        return !(l.origin.x < 0 || l.origin.x + l.size.width > middle || r.origin.x < middle || r.origin.x + r.size.width > W);
    };
    CGFloat size = left->font()->pointSize();
    place(size);
    while (!fits() && size > 10) {
        size -= 0.5f;
        place(size);
    }
    const CGFloat baseline = actionBaseline(actionBaselineLevel_);
    for (const auto &label : {left, right}) {
        CGRect f = label->frame();
        // The descender is negative, so height plus descender is the way from the top down to the
        // baseline. A label 20 high with descender -4 has its baseline at 16, and a baseline of 14
        // puts its top at -2.
        f.origin.y = baseline - (f.size.height + metricsOf(label->font()).descender);
        label->setFrame(f);
    }
}

void BedclockViewController::viewDidLayoutSubviews() {
    sendSuper<void()>(shell::WUISAlertViewController::runtimeClass(), this, "viewDidLayoutSubviews"_sel);
    if (!containerView_) return;
    const Measures m = measures();
    const CGRect b = view()->bounds();
    const CGFloat W = b.size.width, H = b.size.height;
    // The container is turned by a quarter, so its width is the view's height: a view 200 by 240
    // gives a container 240 by 200. Bounds and centre are set because a view's frame cannot be
    // used once it has a rotation.
    containerView_->setBounds({{0, 0}, {H, W}});
    containerView_->setCenter({W / 2, H / 2});
    // The width as the reader sees it; the placing below uses this and not W.
    const CGFloat Wc = H;
    statusView_->setFrame({{0, 0}, {Wc, 15}});
    battery_->setBounds(chargingRing_->bounds());
    // Keeps the ring 5 points from the right edge: in a width of 240, a ring of 22 has its centre
    // at 240 - 22 - 5 + 11 = 224 and ends at 235.
    battery_->setCenter({Wc - m.ring - 5 + m.ring / 2, m.ring / 2 + 1.5f});
    chargingRing_->setFrame(battery_->bounds());
    const CGSize glyph = chargingGlyph_->image() ? chargingGlyph_->image()->size() : CGSize{};
    // Centred in the ring and rounded to whole points: a glyph 9 wide in a ring of 22 starts at
    // round(6.5) = 7. Without an image the size is zero.
    chargingGlyph_->setFrame({{std::round((m.ring - glyph.width) / 2), std::round((m.ring - glyph.height) / 2)}, glyph});
    if (statusViewController_) {
        auto sv = statusViewController_->view();
        sv->setCenter({Wc / 2, sv->bounds().size.height / 2 + 1.5f});
    }
    alarmView_->setFrame({{0, 0}, {H, W}});
    // A hidden view is laid out when it shows (the mode change asks for it).
    if (!alarmView_->isHidden()) layoutActionPair(snoozeLabel_, offLabel_, alarmView_);
    timerView_->setFrame({{0, 0}, {H, W}});
    if (!timerView_->isHidden()) {
        const CGFloat doneHeight = doneLabel_->sizeThatFits({Wc - 8, 0}).height;
        // Leaves 4 points on each side and puts the first line's baseline at timerTop.
        doneLabel_->setFrame({{4, m.timerTop - metricsOf(doneLabel_->font()).ascender}, {Wc - 8, doneHeight}});
        layoutActionPair(dismissLabel_, repeatLabel_, timerView_);
    }

    // Its font changes only with the fitted size, so the resize it asks
    // for lays out once more and settles.
    auto fitted = timeFontWithin(timeFont(), time_->_timeText(), Wc - 4);
    // The fit starts from the full font on each pass, so a time made smaller to fit can grow again
    // when a narrower one follows.
    if (!time_->font() || time_->font()->fontName() != fitted->fontName()) time_->setFont(fitted);
    sizeToFit(time_);
    const CGRect tf = time_->frame();
    const CGFloat timeTop = m.timeBaseline - (metricsOf(time_->font()).ascender);
    // The box runs past the 4-point margin by its right inset, so that the digits and not the
    // blank space beside them end at the margin. With an inset of 2 the box ends 2 points from the
    // edge.
    time_->setFrame({{Wc - tf.size.width + time_->opticalInsets().right - 4, timeTop}, tf.size});

    // Ends as the size the event line was fitted to, which the date then takes as well, so that
    // the two lines match. With no event line it is the full size.
    CGFloat eventSize = eventFont()->pointSize();
    if (!eventLabel_->isHidden()) {
        const CGFloat limit = Wc - 4;
        eventSize = eventLabel_->font()->pointSize();
        sizeToFit(eventLabel_);
        while (eventSize > 12 && eventLabel_->frame().size.width > limit) {
            eventSize -= 1;
            _updateEventLabelWithFontSize(eventSize);
            sizeToFit(eventLabel_);
        }
        // Text still too wide at the least size may take up to three lines, but only without the
        // date, whose place those lines use. With the date shown it stays on one line and is cut
        // to the limit below.
        if (eventLabel_->frame().size.width > limit && !dateShown()) {
            eventLabel_->setNumberOfLines(3);
            eventLabel_->setFrame({eventLabel_->frame().origin, {limit, eventLabel_->sizeThatFits({limit, 0}).height}});
        }
        const CGFloat lineHeight = metricsOf(eventLabel_->font()).lineHeight;
        // A height above one and a half lines means that the text has wrapped; 1.5 leaves room for
        // boxes somewhat taller than the font's own measures.
        const bool multi = eventLabel_->frame().size.height > lineHeight * 1.5f;
        // The event line stands on the date's baseline when the date is hidden, and eventDrop
        // below it otherwise. On the larger device that is 121.5 alone, 149 under a date, and
        // 113.5 when wrapped and alone.
        const CGFloat drop = (dateShown() ? m.eventDrop : 0) - (multi ? 8 : 0);
        CGRect f = eventLabel_->frame();
        f.size.width = std::min(f.size.width, limit);
        f.origin.x = limit - f.size.width;
        f.origin.y = m.timeBaseline + m.dateBaseline + drop - metricsOf(eventLabel_->font()).ascender;
        eventLabel_->setFrame(f);
    }
    if (dateShown()) {
        if (dateLabel_->font()->pointSize() != eventSize) {
            dateLabel_->setFont(dateLabel_->font()->fontWithSize(eventSize));
            sizeToFit(dateLabel_);
        }
        dateLabel_->setMaxWidth(Wc);
        // Rounded up, so that a part of a point does not cut off the text.
        const CGFloat width = std::ceil(dateLabel_->widthForMaxWidth(Wc));
        CGRect f = dateLabel_->frame();
        f.size.width = width;
        f.origin.x = Wc - 4 - width;
        f.origin.y = m.timeBaseline + m.dateBaseline - (f.size.height + metricsOf(dateLabel_->font()).descender);
        dateLabel_->setFrame(f);
    }
    firstLayout_ = false;
}

// Gives the label a new size in two places, its own font and the fonts inside its attributed text,
// since the font of a run is used in place of the label's.
void BedclockViewController::_updateEventLabelWithFontSize(CGFloat size) {
    auto font = eventLabel_->font();
    if (!font || std::fabs(size - font->pointSize()) < FLT_EPSILON) return;
    auto sized = font->fontWithSize(size);
    std::shared_ptr<QFAttributedString> copy;
    if (auto text = eventLabel_->attributedText()) {
        for (const auto &run : text->runs()) {
            auto it = run.attributes.find(QFFontAttributeName);
            auto runFont = it == run.attributes.end() ? nullptr : platform::runtime::cast<UIFont>(it->second);
            if (!runFont) continue;
            // The changes go into a copy, made at the first run that has a font. alarmSetText_ was
            // handed to this label, and it must keep its full size for later updates.
            if (!copy) copy = std::make_shared<QFAttributedString>(*text);
            // A run's own features (the digits of the time) stay.
            auto f = runFont->descriptor().features_.empty() ? sized : runFont->fontWithSize(size);
            copy->addAttributeValueRange(QFFontAttributeName, f, run.start, run.length);
        }
    }
    // The font goes first and the text second, so that the runs' own fonts are what is set last.
    eventLabel_->setFont(sized);
    if (copy) eventLabel_->setAttributedText(copy);
}

// ---- the shell alert ----

bool BedclockViewController::isPlayingContinuousAudioFeedback() const {
    // Asks the shared controller, so a sound started by other code counts as well.
    return timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController()->isPlayingSound();
}

void BedclockViewController::viewWillAppear(bool animated) {
    sendSuper<void(bool)>(shell::WUISAlertViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    _updateAll();
    auto sound = timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController();
    // _updateAll does nothing while the screen is not active, but the change handlers may already
    // have set mode_ while leaving the sound out. It is started here for that case.
    if (mode_ == BedclockModeTimerFiring) sound->playSoundForQZTimer(firingTimer_);
    if (mode_ == BedclockModeAlarmFiring) sound->playSoundForAlarmNightstand(firingAlarm_, true);
}

void BedclockViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(shell::WUISAlertViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    facekit::tfk_becomeFirstResponder(shared_from_this());
}

void BedclockViewController::viewWillDisappear(bool animated) {
    sendSuper<void(bool)>(shell::WUISAlertViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
    resignFirstResponder();
    // Otherwise the display would be held on after the screen has gone, until the assertion's own
    // timeout.
    _releaseBacklightAssertion();
}

// Acts only on event type 2. Bit 2 dismisses an alarm but repeats a timer, and bit 1 snoozes an
// alarm but dismisses a timer. A mask of 3 is acted on as bit 2 and then returns false. For other
// types the result only says whether either bit is set.
bool BedclockViewController::handleButtonEventType(uint64_t mask, uint64_t type) {
    if (type == 2) {
        if (mode_ == BedclockModeAlarmFiring) {
            if (mask & 2) _dismissAlert();
            else if (mask & 1) _snoozeAlert();
        } else if (mode_ == BedclockModeTimerFiring) {
            if (mask & 2) _repeatAlert();
            else if (mask & 1) _dismissAlert();
        }
        if (mask == 3) return false;
    }
    return (mask & 3) != 0;
}

void BedclockViewController::_screenTapped(const Id &recognizer) {
    auto g = platform::runtime::cast<UIGestureRecognizer>(recognizer);
    if (!g || !containerView_) return;
    // Measured in the container, not in the view, so that x runs along the turned screen as the
    // reader sees it.
    _tapAtContainerX(g->locationInView(containerView_).x);
}

// For a firing alarm the left half, where the snooze label stands, snoozes and the right half
// dismisses.
void BedclockViewController::_tapAtContainerX(CGFloat x) {
    const bool left = x < containerView_->bounds().size.width / 2;
    if (mode_ == BedclockModeAlarmFiring && left) _snoozeAlert();
    else _dismissAlert();
}

void BedclockViewController::_snoozeAlert() { _clearAlert(true); }
void BedclockViewController::_repeatAlert() { _clearAlert(true); }
void BedclockViewController::_dismissAlert() { _clearAlert(false); }

// Ends the alert on show. true means snooze for an alarm and repeat for a timer. The mode is asked
// first, so when both fire only the one being shown is cleared. The fields and views are not
// touched here; they follow when the state is next read.
void BedclockViewController::_clearAlert(bool snoozeOrRepeat) {
    _releaseBacklightAssertion();
    auto sound = timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController();
    if (mode_ == BedclockModeAlarmFiring) {
        sound->stopSoundForAlarmNightstand(firingAlarm_, true);
        auto queue = timeapps::TKSFiringAlertManager::sharedAlarmManager();
        // A snooze asked of an alarm that does not allow it becomes a dismissal.
        if (snoozeOrRepeat && alarmSnoozable_) queue->snoozeFiringAlert(firingAlarm_);
        else queue->dismissFiringAlert(firingAlarm_);
        return;
    }
    // Also ends a tap made while nothing fires, as on the plain clock.
    if (!firingTimer_) return;
    sound->stopSoundForQZTimer(firingTimer_);
    auto queue = timeapps::TKSFiringAlertManager::sharedTimerManager();
    if (snoozeOrRepeat) queue->repeatFiringAlert(firingTimer_);
    else queue->dismissFiringAlert(firingTimer_);
}

// ---- the backlight ----

void BedclockViewController::_takeAlarmBacklightAssertion() { _takeBacklightAssertionWithReason("Alarm firing"); }
void BedclockViewController::_takeTimerBacklightAssertion() { _takeBacklightAssertionWithReason("Timer firing"); }

void BedclockViewController::_takeBacklightAssertionWithReason(const std::string &reason) {
    if (!activated()) return;
    // One assertion serves both kinds of alert: a second firing only tickles the one held, which
    // keeps the reason it was first given.
    if (backlightAssertion_) {
        backlightAssertion_->tickle();
        return;
    }
    // The assertion holds this block and the controller holds the assertion, so a strong pointer
    // would close a cycle.
    std::weak_ptr<BedclockViewController> weak = self();
    backlightAssertion_ = std::make_shared<shell::WHLSBacklightAssertion>();
    // Keeps the display from going off but leaves gestures working; after 135 seconds the block
    // gives the assertion up.
    backlightAssertion_->initWithReasonForDisplayWillPreventScreenOffWillPreventGesturesTimeoutSecondsTimeoutBlock(
        reason, shell::kWHLSMainDisplayBacklight, true, false, 135, [weak] {
            if (auto s = weak.lock()) s->_releaseBacklightAssertion();
        });
}

void BedclockViewController::_releaseBacklightAssertion() {
    // Can be called with nothing held, as _clearAlert and viewWillDisappear do without checking.
    if (!backlightAssertion_) return;
    backlightAssertion_->invalidate();
    backlightAssertion_.reset();
}

// ---- the firing animations ----

namespace {
// The one key for the firing animations on all the layers, so that they can be found and removed
// without being kept.
constexpr const char *kAlarmAnimation = "AlarmAnimation";

// Boxes the numbers as Core Animation needs them. No key times are given, so the values are spread
// evenly over the duration: {1, 0.15, 1} over 2.17 seconds is at its faintest after 1.085.
std::shared_ptr<CAKeyframeAnimation> keyframes(const char *path, std::vector<double> values, double duration, float repeat) {
    auto a = CAKeyframeAnimation::animationWithKeyPath(path);
    std::vector<Id> boxed;
    for (double v : values) boxed.push_back(std::make_shared<platform::runtime::QFNumber>(v));
    a->setValues(arrayOf(boxed));
    a->setDuration(duration);
    a->setRepeatCount(repeat);
    return a;
}
}  // namespace

void BedclockViewController::_showAlarmViewAnimated() {
    snoozeLabel_->setHidden(!alarmSnoozable_);
    std::weak_ptr<BedclockViewController> weak = self();
    // Shrinks and fades the status items out, then swaps in the alarm view and lets its labels
    // bounce. The blocks hold the controller weakly, so nothing happens if it goes away in the
    // meantime.
    UIView::animateWithDurationAnimationsCompletion(
        0.15,
        [weak] {
            auto s = weak.lock();
            if (!s) return;
            // Without a status controller the second entry is null and is skipped.
            for (const auto &v : {s->battery_, s->statusViewController_ ? s->statusViewController_->view() : nullptr})
                if (v) v->setTransform(CGAffineTransformMakeScale(0.75f, 0.75f)), v->setAlpha(0);
        },
        [weak](bool finished) {
            auto s = weak.lock();
            if (!s) return;
            // The items are put back to full size and opacity because from here on statusView_
            // hides them. Left as they were, they would still be invisible when that view shows
            // again.
            for (const auto &v : {s->battery_, s->statusViewController_ ? s->statusViewController_->view() : nullptr})
                if (v) v->setTransform(CGAffineTransformIdentity), v->setAlpha(1);
            s->statusView_->setHidden(true);
            s->alarmView_->setHidden(false);
            s->timerView_->setHidden(true);
            s->view()->setNeedsLayout();
            // The labels bounce only after a fade that ran to its end, and not while an earlier
            // bounce is still on the layer.
            if (finished && !s->offLabel_->layer()->animationForKey(kAlarmAnimation))
                for (const auto &l : {s->offLabel_, s->snoozeLabel_})
                    l->layer()->addAnimationForKey(
                        keyframes("transform.translation.y", {0, 4.25, 0, 4.25, 0, -0.7152, 0}, 0.75, 1), kAlarmAnimation);
        });
}

void BedclockViewController::_startAlarmFiringAnimationIfNecessary() {
    // time_ and eventLabel_ get the fade together, so one layer tells for both. Without this test
    // each mode update during an alarm would start the fade again.
    if (time_->layer()->animationForKey(kAlarmAnimation)) return;
    // Keeps the separator's own blink out of the fade of the whole time;
    // _stopAlarmFiringAnimations turns it on again.
    time_->setBlinkingPaused(true);
    for (const auto &v : std::vector<std::shared_ptr<UIView>>{eventLabel_, time_})
        v->layer()->addAnimationForKey(keyframes("opacity", {1, 0.15, 1}, 2.17, HUGE_VALF), kAlarmAnimation);
}

void BedclockViewController::_stopAlarmFiringAnimations() {
    // The labels below are made in the same viewDidLoad as time_, so this one test covers them
    // too.
    if (!time_) return;
    time_->setBlinkingPaused(false);
    // The fade repeats without end and has to be removed by hand; the two action labels are
    // included in case their bounce is still running.
    for (const auto &v : std::vector<std::shared_ptr<UIView>>{time_, eventLabel_, offLabel_, snoozeLabel_})
        v->layer()->removeAnimationForKey(kAlarmAnimation);
}

}  // namespace apps
