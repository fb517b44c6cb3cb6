#pragma once
// Dates as the user's locale writes them: by date and time style (none,
// short, medium, long, full) or by a pattern of its own, in the system
// time zone.

#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace platform::ui {

enum QFDateFormatterStyle : int64_t {
    QFDateFormatterNoStyle = 0,
    QFDateFormatterShortStyle = 1,
    QFDateFormatterMediumStyle = 2,
    QFDateFormatterLongStyle = 3,
    QFDateFormatterFullStyle = 4,
};

class QFDateFormatter : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFDateFormatter, runtime::QFObject)
    // The current locale's identifier when none was set.
    std::string localeIdentifier() const;
    void setLocaleIdentifier(const std::string &identifier) { locale_ = identifier; }
    int64_t dateStyle() const { return dateStyle_; }
    void setDateStyle(int64_t s) { dateStyle_ = s; }
    int64_t timeStyle() const { return timeStyle_; }
    void setTimeStyle(int64_t s) { timeStyle_ = s; }
    // The pattern set, else the locale's for the two styles.
    std::string dateFormat() const;
    void setDateFormat(const std::string &f) { format_ = f; }
    // A QFDate as text; empty for anything else.
    std::string stringFromDate(const runtime::Id &date) const;
    // The locale's one-letter weekday names, Sunday first.
    std::vector<std::string> veryShortWeekdaySymbols() const;

  private:
    std::string locale_, format_;
    int64_t dateStyle_ = QFDateFormatterNoStyle, timeStyle_ = QFDateFormatterNoStyle;
};

}  // namespace platform::ui
