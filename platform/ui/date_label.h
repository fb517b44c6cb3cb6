#pragma once
// The toolkit's date label: a label that writes its date itself, as the
// time for a date of today, the weekday within the past week, and the
// short date before that (the system time zone, the current locale).

#include <memory>

#include "platform/runtime/boxes.h"
#include "platform/ui/controls.h"

namespace platform::ui {

class UIDateLabel : public UILabel {
  public:
    PLATFORM_RUNTIME_CLASS(UIDateLabel, UILabel)
    std::shared_ptr<runtime::QFDate> date() const { return date_; }
    // Null, or a date that is no time (not a number, endless), clears the text.
    void setDate(const std::shared_ptr<runtime::QFDate> &date);

  private:
    std::shared_ptr<runtime::QFDate> date_;
};

}  // namespace platform::ui
