#pragma once
// The watch-face complication kit's part that apps share: the time-interval
// formatter (and the notice that texts it made earlier must be made again),
// fonts with monospaced digits, and the small round chrono button.

#include <cstdint>
#include <memory>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// The font with the locale's small capitals (for the AM/PM designator), and
// with the alternative punctuation forms (colons raised to the digits).
std::shared_ptr<UIFont> DSTFontWithLocalizedSmallCaps(const std::shared_ptr<UIFont> &font);
// The six drawn with a straight stem (a stylistic alternative), as small
// lap numbers want it.
std::shared_ptr<UIFont> DSTFontWithStraightSix(const std::shared_ptr<UIFont> &font);
std::shared_ptr<UIFont> DSTFontWithAlternativePunctuation(const std::shared_ptr<UIFont> &font);

// A date as a face writes it, by calendar units (weekday, day); short
// units abbreviate the weekday.
inline constexpr uint64_t kDSTCalendarUnitDay = 0x10;
inline constexpr uint64_t kDSTCalendarUnitWeekday = 0x200;
class DSTDateTextProvider : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(DSTDateTextProvider, runtime::QFObject)
    static std::shared_ptr<DSTDateTextProvider> textProviderWithDateUnits(double date, uint64_t units);
    bool shortUnits() const { return short_; }
    void setShortUnits(bool s) { short_ = s; }
    std::string text() const;

  private:
    double date_ = 0;
    uint64_t units_ = 0;
    bool short_ = false;
};

// A range of a text (bytes of UTF-8); location kDSTNotFound when absent.
inline constexpr uint64_t kDSTNotFound = 0x7FFFFFFFFFFFFFFFull;
struct DSTRange {
    uint64_t location = kDSTNotFound, length = 0;
};

// What a time label shows: the time of the override date when one is set,
// else of now, in the current locale and the formatter's zone (the system
// time zone unless one is set).
class DSTTimeFormatter;

// Told (timeFormatterTextDidChange:) whenever a formatter's text changes:
// a new override date or zone, or the minute moving on.
class DSTTimeFormatterObserver {
  public:
    virtual ~DSTTimeFormatterObserver() = default;
    virtual void timeFormatterTextDidChange(const Id &formatter) = 0;
};

class DSTTimeFormatter : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(DSTTimeFormatter, runtime::QFObject)
    ~DSTTimeFormatter() override;
    // A zone name of the database; empty for the system zone.
    std::string timeZone() const { return zone_; }
    void setTimeZone(const std::string &zone);
    // Observers are held weakly and told on the main queue's thread. While
    // any is registered, the formatter follows the minute ticks.
    void addObserver(const Id &observer);
    void removeObserver(const Id &observer);
    // The label showing this formatter's text (its own hook, not an observer).
    void _setTextChangeHook(std::function<void(bool minuteTick)> hook) { hook_ = std::move(hook); }
    // Paused while any reason holds it.
    bool paused() const { return !pauseReasons_.empty(); }
    void setPausedForReason(bool paused, const std::string &reason);
    // The world clock's spelling of the whitespace setting.
    void setSuppressesDesignatorWhitespace(bool s) { suppress_ = s; }
    // text() as attributed text, and the designator's place in it.
    std::shared_ptr<ui::QFAttributedString> timeAndDesignatorText() const;
    DSTRange designatorRangeInTimeAndDesignatorText() const;
    Id overrideDate() const { return overrideDate_; }
    void setOverrideDate(const Id &date);
    bool suppressesDesignatorWhitespaces() const { return suppress_; }
    void setSuppressesDesignatorWhitespaces(bool s) { suppress_ = s; }
    bool useNarrowDesignatorTextForGerman() const { return narrowGerman_; }
    void setUseNarrowDesignatorTextForGerman(bool n) { narrowGerman_ = n; }
    // The hours and minutes, and the designator (empty in 24-hour locales).
    std::string timeText() const;
    std::string designatorText() const;
    // The whole text: the time, a space unless suppressed, the designator.
    std::string text() const;
    // The time and the designator from one look at the clock, locale and zone.
    std::pair<std::string, std::string> timeAndDesignator() const;

  private:
    struct Parts {
        bool valid = false;
        double minute = 0;
        std::string locale, zone, time, designator;
    };
    const Parts &parts() const;
    double seconds() const;
    std::string zoneName() const;
    void textMayHaveChanged(bool minuteTick);
    mutable Parts parts_;
    std::vector<std::weak_ptr<runtime::QFObject>> observers_;
    std::function<void(bool)> hook_;
    std::string lastText_;
    int64_t tickToken_ = 0;
    Id overrideDate_;
    bool suppress_ = false, narrowGerman_ = false;
    std::string zone_;
    std::set<std::string> pauseReasons_;
};

// A label that shows its formatter's time, the designator in its own font;
// a paused label keeps its text until it is resumed.
class DSTUITimeLabel : public ui::UILabel {
  public:
    PLATFORM_RUNTIME_CLASS(DSTUITimeLabel, ui::UILabel)
    static std::shared_ptr<DSTUITimeLabel> labelWithOptions(uint64_t options);
    uint64_t options() const { return options_; }
    std::shared_ptr<DSTTimeFormatter> timeFormatter() const { return formatter_; }
    bool paused() const { return paused_; }
    void setPaused(bool p);
    std::shared_ptr<UIFont> designatorFont() const { return designatorFont_; }
    void setDesignatorFont(const std::shared_ptr<UIFont> &f);
    void setFont(const std::shared_ptr<UIFont> &f);
    void setTimeFontDesignatorFont(const std::shared_ptr<UIFont> &time, const std::shared_ptr<UIFont> &designator);
    ui::CGFloat maxWidth() const { return maxWidth_; }
    void setMaxWidth(ui::CGFloat w) { maxWidth_ = w; }
    // Takes up the formatter's time now.
    void updateText();

  private:
    uint64_t options_ = 0;
    std::shared_ptr<DSTTimeFormatter> formatter_ = std::make_shared<DSTTimeFormatter>();
    std::shared_ptr<UIFont> designatorFont_;
    bool paused_ = false;
    ui::CGFloat maxWidth_ = 0;
};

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
