/*
 * Turns a date into text from either a set pattern or the locale's pattern for two styles.
 * stringFromDate gets its pattern from dateFormat, and both use localeIdentifier, so pattern and
 * words come from one locale.
 */
#include "platform/ui/date_formatter.h"

#include "platform/locale/locale.h"
#include "platform/timezone/timezone.h"

namespace platform::ui {

PLATFORM_RUNTIME_REGISTER(QFDateFormatter) {
    c.property<&QFDateFormatter::dateStyle, &QFDateFormatter::setDateStyle>("dateStyle");
    c.property<&QFDateFormatter::timeStyle, &QFDateFormatter::setTimeStyle>("timeStyle");
    c.property<&QFDateFormatter::dateFormat, &QFDateFormatter::setDateFormat>("dateFormat");
    c.method<&QFDateFormatter::stringFromDate>("stringFromDate:");
}

std::string QFDateFormatter::localeIdentifier() const {
    return locale_.empty() ? locale::currentLocaleIdentifier() : locale_;
}

std::string QFDateFormatter::dateFormat() const {
    // A set pattern hides both styles; setting it back to empty brings them into use again.
    if (!format_.empty()) return format_;
    return locale::datePatternForStyles(dateStyle_, timeStyle_, localeIdentifier());
}

std::string QFDateFormatter::stringFromDate(const runtime::Id &object) const {
    auto date = runtime::cast<runtime::QFDate>(object);
    const std::string pattern = dateFormat();
    // An object that is not a date and an empty pattern both end here, before any formatting.
    if (!date || pattern.empty()) return "";
    return locale::formatDateWithPattern(date->timeIntervalSinceReferenceDate(), pattern, localeIdentifier(),
                                         timezone::systemTimeZoneName().value_or(""));
}

std::vector<std::string> QFDateFormatter::veryShortWeekdaySymbols() const {
    return locale::veryShortWeekdaySymbols(localeIdentifier());
}

}  // namespace platform::ui
