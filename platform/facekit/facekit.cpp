#include "platform/facekit/facekit.h"

#include <cairo.h>

#include <cmath>
#include <map>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/locale.h"
#include "platform/runtime/boxes.h"
#include "platform/timezone/timezone.h"

namespace platform::facekit {

using namespace runtime::literals;
using runtime::sendSuper;
using ui::CGSize;

bool TFKDeviceIsCompact() { return ui::deviceVariant() == 0; }

const log::Handle &TFKLogForDomain(uint32_t domain) {
    static auto *handles = new std::map<uint32_t, log::Handle>();
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto it = handles->find(domain);
    if (it == handles->end())
        it = handles->emplace(domain, log::Handle("com.ovrin.facekit", "domain-" + std::to_string(domain))).first;
    return it->second;
}

std::string TFKClockFaceLocalizedString(const std::string &key, const std::string &) {
    // The kit's English table; other languages fall back to it.
    static const std::map<std::string, std::string> table = {
        {"BEDCLOCK_ACTION_BASELINE_LEVEL", "0"},
        {"BEDCLOCK_ACTION_OFF", "OFF"},
        {"BEDCLOCK_ACTION_SNOOZE", "SNOOZE"},
        {"BEDCLOCK_TIMER_FIRING", "Timer\nDone"},
        {"BEDCLOCK_ACTION_STOP", "STOP"},
        {"BEDCLOCK_ACTION_REPEAT", "REPEAT"},
        {"BEDCLOCK_ALARM_SET", "Alarm %@"},
        {"BEDCLOCK_ALARM_FIRING", "Alarm"},
        {"BEDCLOCK_DATE_USE_SHORT_WEEKDAY", "0"},
        {"BEDCLOCK_ALARM_SNOOZING", "Snoozing %@"},
    };
    auto it = table.find(key);
    return it == table.end() ? key : it->second;
}

bool TFKLanguageIsTallScript() {
    const std::string id = locale::currentLocaleIdentifier();
    for (const char *tall : {"th", "hi", "ar", "bn", "ta", "te", "mr", "gu", "kn", "ml", "pa", "my", "km", "lo"}) {
        const size_t n = std::char_traits<char>::length(tall);
        if (id.compare(0, n, tall) == 0 && (id.size() == n || id[n] == '_' || id[n] == '-')) return true;
    }
    return false;
}

std::shared_ptr<ui::UIImage> TFKImageNamed(const std::string &name) {
    if (name != "BedclockCharging") return nullptr;
    static auto *image = new std::shared_ptr<ui::UIImage>([] {
        ui::UIGraphicsBeginImageContextWithOptions({8, 12}, false, 0);
        cairo_t *cr = ui::UIGraphicsGetCurrentContext()->cr;
        // A lightning bolt.
        cairo_move_to(cr, 5, 0);
        cairo_line_to(cr, 0, 7);
        cairo_line_to(cr, 3.5, 7);
        cairo_line_to(cr, 3, 12);
        cairo_line_to(cr, 8, 5);
        cairo_line_to(cr, 4.5, 5);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
        cairo_fill(cr);
        auto img = ui::UIGraphicsGetImageFromCurrentImageContext();
        ui::UIGraphicsEndImageContext();
        return img;
    }());
    return *image;
}

bool tfk_becomeFirstResponder(const Id &responder) {
    if (!responder) return false;
    return runtime::send<bool>(responder, "becomeFirstResponder"_sel) ||
           runtime::send<bool>(responder, "becomeFirstResponder"_sel);
}

// ---- the time offset ----

PLATFORM_RUNTIME_REGISTER(TFKTimeOffsetManager) {
    c.classMethod<&TFKTimeOffsetManager::sharedManager>("sharedManager");
    c.property<&TFKTimeOffsetManager::timeOffset>("timeOffset");
}

std::shared_ptr<TFKTimeOffsetManager> TFKTimeOffsetManager::sharedManager() {
    static auto *s = new std::shared_ptr<TFKTimeOffsetManager>(std::make_shared<TFKTimeOffsetManager>());
    return *s;
}

void TFKTimeOffsetManager::setTimeOffset(double seconds) {
    if (seconds == offset_) return;
    offset_ = seconds;
    ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(TFKTimeOffsetChangedNotification, shared_from_this());
}

// ---- the digital time ----

PLATFORM_RUNTIME_REGISTER(TFKDigitalTimeLabel) {
    c.classMethod<&TFKDigitalTimeLabel::labelWithOptions>("labelWithOptions:");
    c.property<&TFKDigitalTimeLabel::timeOffset, &TFKDigitalTimeLabel::setTimeOffset>("timeOffset");
    c.property<&TFKDigitalTimeLabel::blinkingPaused, &TFKDigitalTimeLabel::setBlinkingPaused>("blinkingPaused");
    c.property<&TFKDigitalTimeLabel::paused, &TFKDigitalTimeLabel::setPaused>("paused");
    c.property<&TFKDigitalTimeLabel::opticalInsets>("opticalInsets");
}

std::shared_ptr<TFKDigitalTimeLabel> TFKDigitalTimeLabel::labelWithOptions(uint64_t options) {
    auto label = ui::make<TFKDigitalTimeLabel>(TFKDigitalTimeLabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    label->options_ = options;
    label->updateText();
    label->scheduleTick();
    return label;
}

TFKDigitalTimeLabel::~TFKDigitalTimeLabel() {
    if (tick_) tick_->invalidate();
}

std::string TFKDigitalTimeLabel::_timeText() const {
    const double t = dispatch::currentDateSinceReferenceDate() + offset_;
    // The text changes once a minute: made again only then (or for another
    // locale or zone).
    const double minute = std::floor(t / 60);
    const std::string localeID = locale::currentLocaleIdentifier();
    const std::string zone = timezone::systemTimeZoneName().value_or("");
    if (minute == cachedMinute_ && localeID == cachedLocale_ && zone == cachedZone_) return cachedText_;
    std::string text = locale::formatDateFromTemplate(t, "hmm", localeID, zone);
    // Hours and minutes only: the designator goes.
    const std::string a = locale::formatDateFromTemplate(t, "a", localeID, zone);
    if (!a.empty())
        if (size_t at = text.find(a); at != std::string::npos) text.erase(at, a.size());
    while (!text.empty() && (text.back() == ' ')) text.pop_back();
    for (const std::string nb : {"\u202f", "\u00a0"})
        while (text.size() >= nb.size() && text.compare(text.size() - nb.size(), nb.size(), nb) == 0)
            text.resize(text.size() - nb.size());
    cachedMinute_ = minute;
    cachedLocale_ = localeID;
    cachedZone_ = zone;
    cachedText_ = text;
    return text;
}

void TFKDigitalTimeLabel::updateText() {
    std::string text = _timeText();
    if (!separatorShown_ && !blinkPaused_)
        if (size_t at = text.find(':'); at != std::string::npos) text[at] = ' ';
    if (text == this->text()) return;
    const CGFloat before = sizeThatFits({0, 0}).width;
    setText(text);
    if (sizeThatFits({0, 0}).width != before && resize_) resize_();
}

void TFKDigitalTimeLabel::setTimeOffset(double seconds) {
    offset_ = seconds;
    updateText();
}

void TFKDigitalTimeLabel::setBlinkingPaused(bool paused) {
    blinkPaused_ = paused;
    separatorShown_ = true;
    updateText();
}

void TFKDigitalTimeLabel::setPaused(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    if (paused) {
        if (tick_) tick_->invalidate();
        tick_.reset();
        return;
    }
    separatorShown_ = true;
    updateText();
    scheduleTick();
}

void TFKDigitalTimeLabel::setFont(const std::shared_ptr<UIFont> &f) {
    ui::UILabel::setFont(f);
    if (resize_) resize_();
}

ui::UIEdgeInsets TFKDigitalTimeLabel::opticalInsets() const {
    // The digits' side bearing: a small share of the size.
    const CGFloat side = font() ? std::round(font()->pointSize() * 0.02f * 2) / 2 : 0;
    return {0, side, 0, side};
}

void TFKDigitalTimeLabel::scheduleTick() {
    std::weak_ptr<TFKDigitalTimeLabel> weak = std::static_pointer_cast<TFKDigitalTimeLabel>(shared_from_this());
    tick_ = ui::QFTimer::scheduledTimerWithTimeIntervalRepeatsBlock(1.0, true, [weak](const std::shared_ptr<ui::QFTimer> &t) {
        auto self = weak.lock();
        if (!self) {
            if (t) t->invalidate();
            return;
        }
        self->separatorShown_ = !self->separatorShown_;
        self->updateText();
    });
}

// ---- the text-provider label ----

PLATFORM_RUNTIME_REGISTER(TFKColoringLabel) {
    c.property<&TFKColoringLabel::textProvider, &TFKColoringLabel::setTextProvider>("textProvider");
    c.property<&TFKColoringLabel::maxWidth, &TFKColoringLabel::setMaxWidth>("maxWidth");
    c.method<&TFKColoringLabel::widthForMaxWidth>("widthForMaxWidth:");
}

void TFKColoringLabel::setTextProvider(const std::shared_ptr<complication::DSTDateTextProvider> &p) {
    provider_ = p;
    setText(p ? p->text() : std::string());
}

CGFloat TFKColoringLabel::widthForMaxWidth(CGFloat maxWidth) const {
    const CGFloat w = sizeThatFits({0, 0}).width;
    return maxWidth > 0 ? std::min(w, maxWidth) : w;
}

// ---- the ring ----

PLATFORM_RUNTIME_REGISTER(TFKRing) {
    c.method<&TFKRing::initWithFillFractionStyleRadiusStrokeWidth>("initWithFillFraction:style:radius:strokeWidth:");
    c.property<&TFKRing::ringImage>("ringImage");
}

Id TFKRing::initWithFillFractionStyleRadiusStrokeWidth(double fraction, int64_t style, CGFloat radius, CGFloat strokeWidth) {
    fraction_ = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0;
    style_ = style;
    radius_ = std::max<CGFloat>(radius, 1);
    stroke_ = strokeWidth;
    return shared_from_this();
}

std::shared_ptr<ui::UIImage> TFKRing::ringImage() const {
    ui::UIGraphicsBeginImageContextWithOptions({2 * radius_, 2 * radius_}, false, 0);
    cairo_t *cr = ui::UIGraphicsGetCurrentContext()->cr;
    const double r = radius_ - stroke_ / 2;
    cairo_set_line_width(cr, stroke_);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
    cairo_arc(cr, radius_, radius_, r, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_arc(cr, radius_, radius_, r, -M_PI / 2, -M_PI / 2 + 2 * M_PI * fraction_);
    cairo_stroke(cr);
    auto image = ui::UIGraphicsGetImageFromCurrentImageContext();
    ui::UIGraphicsEndImageContext();
    return image;
}

std::shared_ptr<ui::UIImage> TFKImageTintedFlat(const std::shared_ptr<ui::UIImage> &image,
                                                const std::shared_ptr<ui::UIColor> &color) {
    if (!image || !image->surface() || !color) return image;
    const CGSize size = image->size();
    ui::UIGraphicsBeginImageContextWithOptions(size, false, image->scale());
    cairo_t *cr = ui::UIGraphicsGetCurrentContext()->cr;
    cairo_save(cr);
    cairo_scale(cr, 1 / image->scale(), 1 / image->scale());
    cairo_set_source_rgba(cr, color->red(), color->green(), color->blue(), color->alpha());
    cairo_mask_surface(cr, image->surface(), 0, 0);
    cairo_restore(cr);
    auto tinted = ui::UIGraphicsGetImageFromCurrentImageContext();
    ui::UIGraphicsEndImageContext();
    return tinted;
}

std::shared_ptr<ui::QFAttributedString> TFKSwapPlaceholderStringWithTimeStringForDateInStringUsingBaseFont(
    const std::string &placeholder, double date, const std::string &text, const std::shared_ptr<UIFont> &baseFont) {
    const std::string time = locale::formatDateFromTemplate(date, "jmm", locale::currentLocaleIdentifier(),
                                                            timezone::systemTimeZoneName().value_or(""));
    std::string whole = text;
    size_t at = placeholder.empty() ? std::string::npos : whole.find(placeholder);
    if (at != std::string::npos) whole.replace(at, placeholder.size(), time);
    auto out = std::make_shared<ui::QFAttributedString>(whole);
    if (baseFont) out->addAttributeValueRange(ui::QFFontAttributeName, baseFont, 0, whole.size());
    if (at != std::string::npos && baseFont)
        out->addAttributeValueRange(ui::QFFontAttributeName, complication::DSTFontWithMonospacedNumbers(baseFont), at,
                                    time.size());
    return out;
}

}  // namespace platform::facekit
