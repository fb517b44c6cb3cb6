/*
 * Turns elapsed intervals, dates and clock times into localized text, builds font variants for it,
 * and supplies a time label and a round button. The time formatter splits a time into digits and
 * designator, caches both, and announces a change only when the joined text differs from the last
 * one it recorded. Such a change starts from a minute tick, a new zone or a new override date; it
 * runs through one hook first and then through the observers. The label uses that hook to rebuild
 * its attributed text from the formatter's two parts. Interval texts share one decimal separator,
 * guarded by a mutex and dropped when the locale changes.
 */
#include "platform/complication/complication.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/locale/locale.h"
#include "platform/runtime/boxes.h"
#include "platform/complication/world_clock.h"
#include "platform/timezone/timezone.h"

namespace platform::complication {

using namespace runtime::literals;
using runtime::sendSuper;

namespace {

// An empty separator means it must be fetched, either for the first time or after a locale change.
// Both other fields are touched only with the mutex held.
struct FormatterState {
    std::mutex mutex;
    std::string separator;
    bool observing = false;
};

// Created on first use and never destroyed, so the locale observer, which is not removed, can
// still reach it while the process exits.
FormatterState &formatter() {
    static auto *s = new FormatterState;
    return *s;
}

// The locale's decimal separator, taken again after each locale change;
// the change is then announced to those who keep formatted texts.
std::string decimalSeparator() {
    FormatterState &f = formatter();
    std::lock_guard<std::mutex> lock(f.mutex);
    // The flag is tested and set under the lock, so two threads formatting for the first time
    // cannot both register.
    if (!f.observing) {
        f.observing = true;
        notify::Center::defaultCenter().addObserver(
            std::string(ui::QFCurrentLocaleDidChangeNotification), nullptr, nullptr, [](const notify::Notification &) {
                {
                    // The inner block releases the lock before the announcement. A receiver that
                    // formats an interval at once comes back to decimalSeparator() and takes the
                    // same non-recursive mutex, which would deadlock if it were still held.
                    // Clearing comes first so that this receiver gets the new separator.
                    std::lock_guard<std::mutex> again(formatter().mutex);
                    formatter().separator.clear();
                }
                ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(
                    DSTFormatTimeIntervalCacheInvalidateNotification, nullptr);
            });
    }
    if (f.separator.empty()) f.separator = ui::QFNumberFormatter::decimalSeparator();
    // Without a fallback the fraction would run into the seconds, and 9.5 seconds would read
    // 0:0950.
    if (f.separator.empty()) f.separator = ".";
    return f.separator;
}

}  // namespace

// The unnamed second argument has no effect. With omitHours the hours are folded into the minutes
// and not lost: 3725.5 seconds gives 372550 hundredths, which is 62 minutes, 5 seconds and 50
// hundredths, shown as 62:05.50 or, with hours, as 1:02:05.50.
std::string DSTFormatTimeInterval(double interval, int64_t, bool omitHours, bool showFraction, bool padLeadingUnit) {
    // NaN, infinities and negative intervals show as zero; converting a NaN or an infinity to an
    // integer below would be undefined.
    if (!std::isfinite(interval) || interval < 0) interval = 0;
    // Whole hundredths, cut; the small bias keeps 10.00 from reading 9.99.
    double hundredthsTotal = std::floor(interval * 100.0 + 1e-6);
    // The cap keeps the conversion to int64_t within range for huge intervals.
    if (hundredthsTotal > 1e15) hundredthsTotal = 1e15;
    auto total = static_cast<int64_t>(hundredthsTotal);
    int64_t hundredths = total % 100;
    int64_t seconds = (total / 100) % 60;
    int64_t minutes = total / 6000;
    char buf[64];
    if (omitHours) {
        // Padding touches only the leading unit: 65 seconds reads 01:05 with it and 1:05 without,
        // while the later units have two digits either way.
        std::snprintf(buf, sizeof buf, padLeadingUnit ? "%02lld:%02lld" : "%lld:%02lld",
                      static_cast<long long>(minutes), static_cast<long long>(seconds));
    } else {
        std::snprintf(buf, sizeof buf, padLeadingUnit ? "%02lld:%02lld:%02lld" : "%lld:%02lld:%02lld",
                      static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60),
                      static_cast<long long>(seconds));
    }
    std::string text = buf;
    if (showFraction) {
        std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(hundredths));
        text += decimalSeparator() + buf;
    }
    return text;
}

// Only the point size and the weight are carried over from the given font.
std::shared_ptr<UIFont> DSTFontWithMonospacedNumbers(const std::shared_ptr<UIFont> &font) {
    if (!font) return nullptr;
    return UIFont::monospacedDigitSystemFontOfSizeWeight(font->pointSize(), font->descriptor().weight_);
}

namespace {
// Wraps one type and selector pair in the nested form that a font descriptor takes: a dictionary
// inside an array under the feature settings attribute. The size of 0 follows the UIKit convention
// of keeping the descriptor's own size.
std::shared_ptr<UIFont> withFeature(const std::shared_ptr<UIFont> &font, int64_t type, int64_t selector) {
    if (!font) return nullptr;
    using runtime::QFDictionary;
    QFDictionary::Entries feature{{ui::UIFontFeatureTypeIdentifierKey, std::make_shared<runtime::QFNumber>(type)},
                                  {ui::UIFontFeatureSelectorIdentifierKey, std::make_shared<runtime::QFNumber>(selector)}};
    QFDictionary::Entries entries{{ui::UIFontDescriptorFeatureSettingsAttribute,
                                   ui::arrayOf({std::make_shared<QFDictionary>(std::move(feature))})}};
    Id attributes = std::make_shared<QFDictionary>(std::move(entries));
    return UIFont::fontWithDescriptorSize(font->fontDescriptor()->fontDescriptorByAddingAttributes(attributes), 0);
}
}  // namespace

// Lower-case to small capitals; the alternative punctuation of the
// character-alternatives feature.
std::shared_ptr<UIFont> DSTFontWithLocalizedSmallCaps(const std::shared_ptr<UIFont> &font) { return withFeature(font, 37, 1); }
// The stylistic-alternatives feature, its straight-six selector.
std::shared_ptr<UIFont> DSTFontWithStraightSix(const std::shared_ptr<UIFont> &font) { return withFeature(font, 35, 2); }
std::shared_ptr<UIFont> DSTFontWithAlternativePunctuation(const std::shared_ptr<UIFont> &font) {
    return withFeature(font, 17, 1);
}

PLATFORM_RUNTIME_REGISTER(DSTDateTextProvider) {
    c.classMethod<&DSTDateTextProvider::textProviderWithDateUnits>("textProviderWithDate:units:");
    c.property<&DSTDateTextProvider::shortUnits, &DSTDateTextProvider::setShortUnits>("shortUnits");
}

std::shared_ptr<DSTDateTextProvider> DSTDateTextProvider::textProviderWithDateUnits(double date, uint64_t units) {
    auto p = std::make_shared<DSTDateTextProvider>();
    p->date_ = date;
    p->units_ = units;
    return p;
}

// The pattern is a template that names the wanted fields, and the locale decides their order and
// punctuation. Units other than weekday and day are ignored, and with neither of them the text is
// empty.
std::string DSTDateTextProvider::text() const {
    std::string pattern;
    if (units_ & kDSTCalendarUnitWeekday) pattern += short_ ? "EEE" : "EEEE";
    if (units_ & kDSTCalendarUnitDay) pattern += "d";
    if (pattern.empty()) return {};
    return locale::formatDateFromTemplate(date_, pattern, locale::currentLocaleIdentifier(),
                                          timezone::systemTimeZoneName().value_or(""));
}

PLATFORM_RUNTIME_REGISTER(DSTTimeFormatter) {
    c.property<&DSTTimeFormatter::overrideDate, &DSTTimeFormatter::setOverrideDate>("overrideDate");
    c.property<&DSTTimeFormatter::suppressesDesignatorWhitespaces, &DSTTimeFormatter::setSuppressesDesignatorWhitespaces>(
        "suppressesDesignatorWhitespaces");
    c.property<&DSTTimeFormatter::useNarrowDesignatorTextForGerman,
               &DSTTimeFormatter::setUseNarrowDesignatorTextForGerman>("useNarrowDesignatorTextForGerman");
    c.method<&DSTTimeFormatter::addObserver>("addObserver:");
    c.method<&DSTTimeFormatter::removeObserver>("removeObserver:");
    c.property<&DSTTimeFormatter::timeZone, &DSTTimeFormatter::setTimeZone>("timeZone");
}

// The timer is shared and outlives this object, so the token has to be handed back here.
DSTTimeFormatter::~DSTTimeFormatter() {
    if (tickToken_) DSTClockTimer::sharedInstance()->stopMinuteUpdatesForToken(tickToken_);
}

// Passing false marks a change that is not a minute tick, which a paused label still shows.
void DSTTimeFormatter::setTimeZone(const std::string &zone) {
    zone_ = zone;
    textMayHaveChanged(false);
}

void DSTTimeFormatter::setOverrideDate(const Id &date) {
    overrideDate_ = date;
    textMayHaveChanged(false);
}

// Observers are held weakly. Adding one again moves it to the end of the list and does not make it
// told twice, and entries whose object is gone are swept out on the way.
void DSTTimeFormatter::addObserver(const Id &observer) {
    if (!observer) return;
    std::erase_if(observers_, [&](const std::weak_ptr<runtime::QFObject> &o) {
        auto strong = o.lock();
        return !strong || strong == observer;
    });
    observers_.push_back(observer);
    // Records a starting text, so that a later call which leaves the text the same is not
    // announced as a change.
    if (lastText_.empty()) lastText_ = text();
    if (tickToken_) return;
    // The timer's handler holds the formatter weakly and so does not keep it alive. The formatter
    // must be owned by a shared_ptr, or this pointer is empty and the ticks do nothing.
    std::weak_ptr<DSTTimeFormatter> weak = std::static_pointer_cast<DSTTimeFormatter>(weak_from_this().lock());
    tickToken_ = DSTClockTimer::sharedInstance()->startMinuteUpdatesWithHandlerIdentificationLog(
        [weak](double) {
            // A tick during a pause is dropped without updating lastText_, so the first tick after
            // the pause still sees the difference and announces it.
            if (auto self = weak.lock(); self && !self->paused()) self->textMayHaveChanged(true);
        },
        [] { return std::string("time formatter"); });
}

void DSTTimeFormatter::removeObserver(const Id &observer) {
    std::erase_if(observers_, [&](const std::weak_ptr<runtime::QFObject> &o) {
        auto strong = o.lock();
        return !strong || strong == observer;
    });
    // The timer runs only while someone is registered; a token of 0 lets the next addObserver()
    // start it again.
    if (observers_.empty() && tickToken_) {
        DSTClockTimer::sharedInstance()->stopMinuteUpdatesForToken(tickToken_);
        tickToken_ = 0;
    }
}

void DSTTimeFormatter::textMayHaveChanged(bool minuteTick) {
    std::string now = text();
    if (now == lastText_) return;
    // Stored before anyone is told, so a receiver that leads back here with the same text stops at
    // the comparison above.
    lastText_ = now;
    if (hook_) hook_(minuteTick);
    if (observers_.empty()) return;
    // From a copy: an observer may register or leave while told.
    auto observers = observers_;
    Id self = weak_from_this().lock();
    for (auto &o : observers)
        if (auto strong = o.lock())
            runtime::send<void(Id)>(strong, "timeFormatterTextDidChange:"_sel, self);
}

// An override that is not a date, null included, falls back to the clock.
double DSTTimeFormatter::seconds() const {
    if (auto d = runtime::cast<runtime::QFDate>(overrideDate_)) return d->timeIntervalSinceReferenceDate();
    return dispatch::currentDateSinceReferenceDate();
}

std::string DSTTimeFormatter::zoneName() const {
    return zone_.empty() ? timezone::systemTimeZoneName().value_or("") : zone_;
}

// Reasons are independent: one resume clears its own reason however often it was given, and the
// others stay.
void DSTTimeFormatter::setPausedForReason(bool paused, const std::string &reason) {
    if (paused) pauseReasons_.insert(reason);
    else pauseReasons_.erase(reason);
}

std::shared_ptr<ui::QFAttributedString> DSTTimeFormatter::timeAndDesignatorText() const {
    return std::make_shared<ui::QFMutableAttributedString>(text());
}

// Counts back from the end, which relies on text() putting the designator last. For 9:41 PM the
// whole is 7 bytes and the designator 2, giving {5, 2}; without the space it is {4, 2}.
DSTRange DSTTimeFormatter::designatorRangeInTimeAndDesignatorText() const {
    const std::string a = designatorText();
    if (a.empty()) return {};
    const std::string whole = text();
    return {whole.size() - a.size(), a.size()};
}

// The reference points into the cache, which a later call may overwrite, so callers copy what they
// need before they return.
const DSTTimeFormatter::Parts &DSTTimeFormatter::parts() const {
    const double at = seconds();
    // Rounding down keeps minutes apart before the reference date too: -30 seconds falls in minute
    // -1 and 30 seconds in minute 0, where cutting toward zero would merge them.
    const double minute = std::floor(at / 60);
    std::string locale = locale::currentLocaleIdentifier(), zone = zoneName();
    // The texts change with the minute, the locale and the zone only.
    if (parts_.valid && parts_.minute == minute && parts_.locale == locale && parts_.zone == zone) return parts_;
    // The j field asks for the locale's own hour cycle, so the same template serves 12-hour and
    // 24-hour clocks.
    std::string full = locale::formatDateFromTemplate(at, "jmm", locale, zone);
    const std::string a = locale::formatDateFromTemplate(at, "a", locale, zone);
    // A 24-hour locale's time has no designator.
    std::string designator = a.empty() || full.find(a) == std::string::npos ? std::string() : a;
    // With 9:41 PM and PM this leaves 9:41 and a trailing space, which the trimming below removes.
    // For 21:41 the designator is already empty and nothing is cut.
    if (!designator.empty())
        if (size_t found = full.find(designator); found != std::string::npos) full.erase(found, designator.size());
    // Spaces (plain and the narrow no-break one) around what is left.
    auto space = [&](size_t i) { return full.compare(i, 1, " ") == 0; };
    while (!full.empty() && space(full.size() - 1)) full.pop_back();
    while (!full.empty() && space(0)) full.erase(0, 1);
    // These two spaces take several bytes in UTF-8, so they are compared and removed as whole
    // strings and not by single characters.
    for (const char *nb : {"\u202f", "\u00a0"}) {
        const std::string n(nb);
        while (full.size() >= n.size() && full.compare(full.size() - n.size(), n.size(), n) == 0) full.resize(full.size() - n.size());
        while (full.compare(0, n.size(), n) == 0) full.erase(0, n.size());
    }
    // The key is stored together with the texts it belongs to. The locals are moved from here and
    // must not be read afterwards.
    parts_ = Parts{true, minute, std::move(locale), std::move(zone), std::move(full), std::move(designator)};
    return parts_;
}

std::string DSTTimeFormatter::designatorText() const { return parts().designator; }

std::string DSTTimeFormatter::timeText() const { return parts().time; }

// Both texts come from one parts() call. Two separate calls could straddle noon and pair 11:59
// with PM.
std::pair<std::string, std::string> DSTTimeFormatter::timeAndDesignator() const {
    const Parts &p = parts();
    return {p.time, p.designator};
}

std::string DSTTimeFormatter::text() const {
    const Parts &p = parts();
    return p.designator.empty() ? p.time : p.time + (suppress_ ? "" : " ") + p.designator;
}

PLATFORM_RUNTIME_REGISTER(DSTUITimeLabel) {
    c.classMethod<&DSTUITimeLabel::labelWithOptions>("labelWithOptions:");
    // Only a getter is registered, since the label's change hook sits on the formatter it already
    // has.
    c.property<&DSTUITimeLabel::timeFormatter>("timeFormatter");
    c.property<&DSTUITimeLabel::paused, &DSTUITimeLabel::setPaused>("paused");
    c.property<&DSTUITimeLabel::designatorFont, &DSTUITimeLabel::setDesignatorFont>("designatorFont");
    c.property<&DSTUITimeLabel::maxWidth, &DSTUITimeLabel::setMaxWidth>("maxWidth");
    c.method<&DSTUITimeLabel::setTimeFontDesignatorFont>("setTimeFont:designatorFont:");
}

std::shared_ptr<DSTUITimeLabel> DSTUITimeLabel::labelWithOptions(uint64_t options) {
    auto label = ui::make<DSTUITimeLabel>(DSTUITimeLabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    label->options_ = options;
    // A paused label keeps its text through the minutes, not through a new
    // override date or zone.
    std::weak_ptr<DSTUITimeLabel> weak = label;
    // The hook holds the label weakly: the label keeps the formatter, and a strong pointer back
    // would keep both alive for good.
    label->formatter_->_setTextChangeHook([weak](bool minuteTick) {
        auto self = weak.lock();
        if (self && !(minuteTick && self->paused_)) self->updateText();
    });
    // The hook runs only on a change, so the first text has to be set here.
    label->updateText();
    return label;
}

// Ticks were skipped while paused, so resuming refreshes at once and does not wait for the next
// minute.
void DSTUITimeLabel::setPaused(bool p) {
    paused_ = p;
    if (!p) updateText();
}

void DSTUITimeLabel::setDesignatorFont(const std::shared_ptr<UIFont> &f) {
    designatorFont_ = f;
    updateText();
}

// The font is written into the text's attributes, so a new one shows only after the text is
// rebuilt.
void DSTUITimeLabel::setFont(const std::shared_ptr<UIFont> &f) {
    ui::UILabel::setFont(f);
    updateText();
}

void DSTUITimeLabel::setTimeFontDesignatorFont(const std::shared_ptr<UIFont> &time,
                                               const std::shared_ptr<UIFont> &designator) {
    // Set before setFont(), whose single rebuild then uses both new fonts.
    designatorFont_ = designator;
    setFont(time);
}

// Joins the parts in the same way as the formatter's text(). The main font covers the whole string
// first and the designator's font then replaces it on the tail, so the order of the two calls
// matters.
void DSTUITimeLabel::updateText() {
    const auto [time, a] = formatter_->timeAndDesignator();
    std::string whole = time;
    if (!a.empty()) whole += (formatter_->suppressesDesignatorWhitespaces() ? "" : " ") + a;
    auto text = std::make_shared<ui::QFAttributedString>(whole);
    if (font()) text->addAttributeValueRange(ui::QFFontAttributeName, font(), 0, whole.size());
    if (!a.empty() && designatorFont_)
        text->addAttributeValueRange(ui::QFFontAttributeName, designatorFont_, whole.size() - a.size(), a.size());
    setAttributedText(text);
}

PLATFORM_RUNTIME_REGISTER(DSTUIChronoButton) {
    c.method<&DSTUIChronoButton::initWithFrame>("initWithFrame:");
    c.property<&DSTUIChronoButton::color, &DSTUIChronoButton::setColor>("color");
    c.property<&DSTUIChronoButton::touchEdgeInsets, &DSTUIChronoButton::setTouchEdgeInsets>("touchEdgeInsets");
    c.method<&DSTUIChronoButton::pointInsideWithEvent>("pointInside:withEvent:");
    c.method<&DSTUIChronoButton::layoutSubviews>("layoutSubviews");
}

Id DSTUIChronoButton::initWithFrame(CGRect frame) {
    return sendSuper<Id(CGRect)>(ui::UIButton::runtimeClass(), this, "initWithFrame:"_sel, frame);
}

// The colour goes to the layer's background, the surface whose corners layoutSubviews() rounds.
void DSTUIChronoButton::setColor(const std::shared_ptr<UIColor> &c) {
    color_ = c;
    layer()->setBackgroundColor(c);
}

// Positive insets shrink the touch area and negative ones grow it: a top inset of -10 also takes
// touches up to 10 points above the button.
bool DSTUIChronoButton::pointInsideWithEvent(ui::CGPoint p, const Id &) const {
    return ui::CGRectContainsPoint(ui::UIEdgeInsetsInsetRect(bounds(), touchInsets_), p);
}

void DSTUIChronoButton::layoutSubviews() {
    sendSuper<void()>(ui::UIButton::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    // Half the shorter side makes a 40 by 40 button a circle and an 80 by 40 one a pill, both with
    // radius 20. It is worked out at each layout because it depends on the current bounds.
    layer()->setCornerRadius(std::min(b.size.width, b.size.height) / 2);
    // A disabled button shows dimmed.
    setAlpha(isEnabled() ? 1.0f : 0.5f);
}

}  // namespace platform::complication
