#pragma once
// Intervals as short unit texts ("45s", "2m", "1h"): the abbreviated units
// style, with zero units dropped, a cap on the units shown and the largest
// unit collapsed into the next when it is zero. Hours and minutes as the
// locale writes them (ICU): abbreviated "2h 5m", short "2 hr, 5 min".

#include <cstdint>
#include <optional>
#include <string>

namespace platform::locale {

enum QFDateComponentsFormatterUnitsStyle : int64_t {
    QFDateComponentsFormatterUnitsStylePositional = 0,
    QFDateComponentsFormatterUnitsStyleAbbreviated = 1,
    QFDateComponentsFormatterUnitsStyleShort = 2,
};

// Zero units left out: leading 2, middle 4, trailing 8 (14 all three).
inline constexpr int64_t QFDateComponentsFormatterZeroFormattingBehaviorDropAll = 14;
// Zero units shown like any other.
inline constexpr int64_t QFDateComponentsFormatterZeroFormattingBehaviorPad = 65536;

class QFDateComponentsFormatter {
  public:
    int64_t unitsStyle() const { return unitsStyle_; }
    void setUnitsStyle(int64_t s) { unitsStyle_ = s; }
    int64_t zeroFormattingBehavior() const { return zeroBehavior_; }
    void setZeroFormattingBehavior(int64_t z) { zeroBehavior_ = z; }
    int64_t maximumUnitCount() const { return maxUnits_; }
    void setMaximumUnitCount(int64_t n) { maxUnits_ = n; }
    bool collapsesLargestUnit() const { return collapses_; }
    void setCollapsesLargestUnit(bool c) { collapses_ = c; }
    // Hours, minutes and seconds of the interval (whole seconds, rounded
    // down); none for a time that is not a finite number or is negative.
    std::optional<std::string> stringFromTimeInterval(double seconds) const;
    // Hours and minutes in the units style, in the locale (the current one
    // when empty); both shown under the pad behaviour, else zero ones left
    // out. None for a negative count.
    std::optional<std::string> stringFromHoursMinutes(int64_t hours, int64_t minutes, const std::string &localeIdentifier = {}) const;

  private:
    int64_t unitsStyle_ = QFDateComponentsFormatterUnitsStylePositional, zeroBehavior_ = 0, maxUnits_ = 0;
    bool collapses_ = false;
};

}  // namespace platform::locale
