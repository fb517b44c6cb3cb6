#include "platform/ui/date_label.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/dispatch/clock.h"
#include "platform/ui/date_formatter.h"

namespace platform::ui {

namespace {

constexpr double kUnixFromReference = 978307200.0;

// Days since 1970 of a date in the local zone. A date past what the C
// library's time holds counts as its farthest second (some 30 million
// years out), far past any week.
int64_t localDay(double sinceReference) {
    constexpr double kFarthest = 1e15;
    const auto t = static_cast<time_t>(std::clamp(std::floor(sinceReference + kUnixFromReference), -kFarthest, kFarthest));
    struct tm local {};
    localtime_r(&t, &local);
    return int64_t(std::floor((double(t) + double(local.tm_gmtoff)) / 86400.0));
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(UIDateLabel) {
    c.property<&UIDateLabel::date, &UIDateLabel::setDate>("date");
}

void UIDateLabel::setDate(const std::shared_ptr<runtime::QFDate> &date) {
    date_ = date ? std::make_shared<runtime::QFDate>(date->timeIntervalSinceReferenceDate()) : nullptr;
    // A date that is no time (not a number, or endless) is written as none.
    if (!date_ || !std::isfinite(date_->timeIntervalSinceReferenceDate())) {
        setText("");
        return;
    }
    const double when = date_->timeIntervalSinceReferenceDate();
    const int64_t days = localDay(dispatch::currentDateSinceReferenceDate()) - localDay(when);
    auto formatter = std::make_shared<QFDateFormatter>();
    if (days == 0)
        formatter->setTimeStyle(QFDateFormatterShortStyle);
    else if (days > 0 && days < 7)
        formatter->setDateFormat("EEEE");
    else
        formatter->setDateStyle(QFDateFormatterShortStyle);
    setText(formatter->stringFromDate(date_));
}

}  // namespace platform::ui
