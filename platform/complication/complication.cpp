#include "platform/complication/complication.h"

#include <cmath>
#include <cstdio>
#include <mutex>

namespace platform::complication {

using namespace runtime::literals;
using runtime::sendSuper;

namespace {

struct FormatterState {
    std::mutex mutex;
    std::string separator;
    bool observing = false;
};

FormatterState &formatter() {
    static auto *s = new FormatterState;
    return *s;
}

// The locale's decimal separator, taken again after each locale change;
// the change is then announced to those who keep formatted texts.
std::string decimalSeparator() {
    FormatterState &f = formatter();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (!f.observing) {
        f.observing = true;
        notify::Center::defaultCenter().addObserver(
            std::string(ui::QFCurrentLocaleDidChangeNotification), nullptr, nullptr, [](const notify::Notification &) {
                {
                    std::lock_guard<std::mutex> again(formatter().mutex);
                    formatter().separator.clear();
                }
                ui::QFNotificationCenter::defaultCenter()->postNotificationNameObject(
                    DSTFormatTimeIntervalCacheInvalidateNotification, nullptr);
            });
    }
    if (f.separator.empty()) f.separator = ui::QFNumberFormatter::decimalSeparator();
    if (f.separator.empty()) f.separator = ".";
    return f.separator;
}

}  // namespace

std::string DSTFormatTimeInterval(double interval, int64_t, bool omitHours, bool showFraction, bool padLeadingUnit) {
    if (!std::isfinite(interval) || interval < 0) interval = 0;
    // Whole hundredths, cut; the small bias keeps 10.00 from reading 9.99.
    double hundredthsTotal = std::floor(interval * 100.0 + 1e-6);
    if (hundredthsTotal > 1e15) hundredthsTotal = 1e15;
    auto total = static_cast<int64_t>(hundredthsTotal);
    int64_t hundredths = total % 100;
    int64_t seconds = (total / 100) % 60;
    int64_t minutes = total / 6000;
    char buf[64];
    if (omitHours) {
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

std::shared_ptr<UIFont> DSTFontWithMonospacedNumbers(const std::shared_ptr<UIFont> &font) {
    if (!font) return nullptr;
    return UIFont::monospacedDigitSystemFontOfSizeWeight(font->pointSize(), font->descriptor().weight_);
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

void DSTUIChronoButton::setColor(const std::shared_ptr<UIColor> &c) {
    color_ = c;
    layer()->setBackgroundColor(c);
}

bool DSTUIChronoButton::pointInsideWithEvent(ui::CGPoint p, const Id &) const {
    return ui::CGRectContainsPoint(ui::UIEdgeInsetsInsetRect(bounds(), touchInsets_), p);
}

void DSTUIChronoButton::layoutSubviews() {
    sendSuper<void()>(ui::UIButton::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    layer()->setCornerRadius(std::min(b.size.width, b.size.height) / 2);
    // A disabled button shows dimmed.
    setAlpha(isEnabled() ? 1.0f : 0.5f);
}

}  // namespace platform::complication
