#pragma once
// The watch-face complication kit's part that apps share: the time-interval
// formatter (and the notice that texts it made earlier must be made again),
// fonts with monospaced digits, and the small round chrono button.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace platform::complication {

using ui::CGRect;
using ui::Id;
using ui::UIColor;
using ui::UIFont;

// Posted (no object) after the current locale changed, once the formatter
// has taken it up.
inline constexpr const char *DSTFormatTimeIntervalCacheInvalidateNotification =
    "DSTFormatTimeIntervalCacheInvalidateNotification";

// An interval as a stopwatch shows it: minutes and seconds with
// omitHours, else hours, minutes and seconds; showFraction adds the
// hundredths after the locale's decimal separator; padLeadingUnit gives the
// first unit two digits. Hundredths are cut, never rounded up, so the text
// is never ahead of the time. style 0 is the only style; negative and
// non-finite intervals show as 0.
std::string DSTFormatTimeInterval(double interval, int64_t style, bool omitHours, bool showFraction,
                                  bool padLeadingUnit);

// The same font (size and weight) with digits of one width.
std::shared_ptr<UIFont> DSTFontWithMonospacedNumbers(const std::shared_ptr<UIFont> &font);

// A small round button filled with its colour; its touch area reaches past
// its bounds by the touch edge insets (negative insets widen it).
class DSTUIChronoButton : public ui::UIButton {
  public:
    PLATFORM_RUNTIME_CLASS(DSTUIChronoButton, ui::UIButton)
    Id initWithFrame(CGRect frame);
    std::shared_ptr<UIColor> color() const { return color_; }
    void setColor(const std::shared_ptr<UIColor> &c);
    ui::UIEdgeInsets touchEdgeInsets() const { return touchInsets_; }
    void setTouchEdgeInsets(ui::UIEdgeInsets i) { touchInsets_ = i; }
    bool pointInsideWithEvent(ui::CGPoint p, const Id &event) const;
    void layoutSubviews();

  private:
    std::shared_ptr<UIColor> color_;
    ui::UIEdgeInsets touchInsets_;
};

}  // namespace platform::complication
