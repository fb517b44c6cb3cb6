/*
 * Turns a length of time into text by two separate routes: a count of seconds is split and joined
 * by hand, while hours and minutes go through ICU's measure formatting for a locale. Both routes
 * read the units style and zero behaviour set beforehand; the cap and the collapsing act on the
 * first route only. Input out of range gives nullopt, as does a failure reported by ICU.
 */
#include "platform/locale/date_components_formatter.h"

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/locale/locale.h"

namespace platform::locale {

std::optional<std::string> QFDateComponentsFormatter::stringFromTimeInterval(double seconds) const {
    // NaN would pass both comparisons, so isfinite has to catch it. The upper bound keeps the cast
    // to int64_t defined.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e15) return std::nullopt;
    auto total = static_cast<int64_t>(std::floor(seconds));
    // 3725 seconds become 1, 2 and 5. Hours are never carried into days, so 100000 seconds start
    // with 27 hours.
    int64_t units[3] = {total / 3600, (total / 60) % 60, total % 60};
    const char *abbreviated[3] = {"h", "m", "s"};
    // The largest shown unit is the first nonzero one (or seconds).
    int first = 0;
    while (first < 2 && units[first] == 0 && (collapses_ || (zeroBehavior_ & 2))) ++first;
    std::vector<int> shown;
    for (int i = first; i < 3; ++i) {
        if (units[i] == 0 && (zeroBehavior_ & 12) && !(i == first && shown.empty() && i == 2)) continue;
        shown.push_back(i);
    }
    if (shown.empty()) shown.push_back(2);
    // The cap cuts from the small end without rounding: 7199 seconds capped at one unit give "1h",
    // not "2h". Zero or less means no cap.
    if (maxUnits_ > 0 && static_cast<int64_t>(shown.size()) > maxUnits_) shown.resize(static_cast<size_t>(maxUnits_));
    std::string out;
    for (int i : shown) {
        if (unitsStyle_ == QFDateComponentsFormatterUnitsStyleAbbreviated) {
            if (!out.empty()) out += " ";
            out += std::to_string(units[i]) + abbreviated[i];
        } else {
            if (!out.empty()) out += ":";
            std::string v = std::to_string(units[i]);
            // The leading unit stays bare and later ones are padded to two digits, so 3725 reads
            // "1:02:05".
            out += (out.empty() || v.size() > 1) ? v : "0" + v;
        }
    }
    return out;
}

std::optional<std::string> QFDateComponentsFormatter::stringFromHoursMinutes(int64_t hours, int64_t minutes,
                                                                          const std::string &localeIdentifier) const {
    if (hours < 0 || minutes < 0) return std::nullopt;
    std::string id = localeIdentifier.empty() ? currentLocaleIdentifier() : localeIdentifier;
    UErrorCode status = U_ZERO_ERROR;
    UMeasureFormatWidth width = unitsStyle_ == QFDateComponentsFormatterUnitsStyleAbbreviated ? UMEASFMT_WIDTH_NARROW
                                : unitsStyle_ == QFDateComponentsFormatterUnitsStylePositional ? UMEASFMT_WIDTH_NUMERIC
                                                                                               : UMEASFMT_WIDTH_SHORT;
    icu::MeasureFormat format(icu::Locale(id.c_str()), width, status);
    if (U_FAILURE(status)) return std::nullopt;
    bool pad = (zeroBehavior_ & QFDateComponentsFormatterZeroFormattingBehaviorPad) != 0;
    std::vector<icu::Measure> measures;
    auto add = [&](int64_t value, icu::MeasureUnit *unit) {
        // Frees the unit on the early returns below; release() then hands it to the Measure, which
        // adopts it.
        std::unique_ptr<icu::MeasureUnit> owned(unit);
        if (!owned || U_FAILURE(status)) return;
        if (value == 0 && !pad) return;
        measures.emplace_back(icu::Formattable(static_cast<int64_t>(value)), owned.release(), status);
    };
    add(hours, icu::MeasureUnit::createHour(status));
    add(minutes, icu::MeasureUnit::createMinute(status));
    if (measures.empty()) {
        // Nothing but zeros: the minutes stand for the whole.
        measures.emplace_back(icu::Formattable(static_cast<int64_t>(0)), icu::MeasureUnit::createMinute(status), status);
    }
    if (U_FAILURE(status) || measures.empty()) return std::nullopt;
    icu::UnicodeString text;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, position, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace platform::locale
