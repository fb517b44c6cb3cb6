/*
 * Declares the table cell for one city and the content view that draws its fixed texts. The cell
 * holds its three labels and the content view by shared pointer, while the content view refers to
 * two of those labels weakly, so ownership runs one way. Measurements travel together in one
 * struct, which both classes use and from which a row height can be worked out before any cell
 * exists. A list fills a cell through setCity, setTime and setDayAndDifference, and brackets a
 * snapshot with prepareForSnapshot and undoSnapshotPreparation.
 */
#pragma once
// One row of the world clock list: the city's name and a day line drawn
// once on a rounded platter into a cached content view (redrawn only when
// their texts change), and the time as a live label on its own baseline.

#include <cstdint>
#include <memory>
#include <string>

#include "apps/clock/worldclock/colors.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

struct WorldClockListCellConstants {
    float horizontalTextPadding, horizontalPlatterPadding, verticalPlatterPadding, cityBaselineOffset, cityFontSize,
        timeBaselineOffset, timeFontSize, dayDifferenceBaselineOffset, dayDifferenceFontSize, bottomPadding,
        arabicTitleBaselineAdjust;
};

class _WorldClockListCellRenderedContent : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(_WorldClockListCellRenderedContent, UIView)
    Id initWithFrame(CGRect frame);
    void setBounds(CGRect bounds);
    void setFrame(CGRect frame);
    void drawRect(CGRect rect);
    // Locks the weak reference, so the result is null before a label is set and after its owner
    // has let it go.
    std::shared_ptr<UILabel> cityLabel() const { return _cityLabel.lock(); }
    void setCityLabel(const std::shared_ptr<UILabel> &l) { _cityLabel = l; }
    std::shared_ptr<UILabel> dayDifferenceLabel() const { return _dayDifferenceLabel.lock(); }
    void setDayDifferenceLabel(const std::shared_ptr<UILabel> &l) { _dayDifferenceLabel = l; }
    const WorldClockListCellConstants &constants() const { return _constants; }
    // Stores the measurements without asking for a redraw; a caller that changes them on a drawn
    // view has to call _redraw itself.
    void setConstants(const WorldClockListCellConstants &c) { _constants = c; }
    // Asks for the content to be drawn again; counted.
    void _redraw();
    uint64_t _redrawRequests() const { return _requests; }

  private:
    // Weak because the cell already owns both the labels and this view; the view must not prolong
    // their life.
    std::weak_ptr<UILabel> _cityLabel, _dayDifferenceLabel;
    // The braces zero every measurement, so nothing indeterminate is read before setConstants.
    WorldClockListCellConstants _constants{};
    uint64_t _requests = 0;
};

class WorldClockListCell : public KUICTableViewCell, public TTASnapshotPreparation {
  public:
    PLATFORM_RUNTIME_CLASS(WorldClockListCell, KUICTableViewCell)
    static const WorldClockListCellConstants &constants();
    // The device size is an argument, so both sets of measurements can be computed on one device.
    static WorldClockListCellConstants constantsForCompactDevice(bool compact);
    static CGFloat heightForConstants(const WorldClockListCellConstants &c);
    static CGFloat height();
    static CGFloat verticalPlatterPadding();
    // Registration and dequeuing both take the identifier from here, which keeps the two strings
    // equal.
    static std::string reuseIdentifier() { return "WorldClockListCell"; }

    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    void prepareForReuse();
    void layoutSubviews();

    // Read straight from the label, so the label must exist; the cell keeps no second copy of the
    // name to fall out of step.
    std::string city() const { return cityLabel->text(); }
    void setCity(const std::string &city);
    std::shared_ptr<QFAttributedString> time() const { return timeLabel->attributedText(); }
    void setTime(const std::shared_ptr<QFAttributedString> &time);
    void setDayAndDifference(const std::string &day, const std::shared_ptr<QFAttributedString> &difference);

    void prepareForSnapshot() override;
    void undoSnapshotPreparation() override;

    std::shared_ptr<UIFont> _unadjustedCityLabelFont() const;
    static std::shared_ptr<QFAttributedString> _updateSmallCapsBaseFont(const std::shared_ptr<QFAttributedString> &text,
                                                                        const std::shared_ptr<UIFont> &baseFont);

    std::shared_ptr<UILabel> cityLabel, timeLabel, dayDifferenceLabel;
    std::shared_ptr<_WorldClockListCellRenderedContent> content;

  private:
    std::string _dayText;
    std::shared_ptr<QFAttributedString> _differenceText;
    bool _preparedForSnapshot = false;
};

}  // namespace apps
