#pragma once
// One row of the lap list: the lap number worded for the user's text size,
// the lap time, a dot before it for the best or worst lap, and a rule at
// the bottom.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

class LapTimerAppLapCell : public UITableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppLapCell, UITableViewCell)
    ~LapTimerAppLapCell() override;
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);

    std::string getTextForLapNumber(int32_t number) const;
    // 0 to 5 for the sizes of the table, 6 for any other (medium included).
    static uint32_t _getCurrentTextSize();
    static void _resetTextSizeForTesting();
    void sizeCategoryChange(const Id &notification);
    void _setFonts();
    void layoutSubviews();

    std::shared_ptr<UILabel> lapLabel() const { return _lapLabel; }
    void setLapLabel(const std::shared_ptr<UILabel> &l) { _lapLabel = l; }
    std::shared_ptr<UILabel> timeLabel() const { return _timeLabel; }
    void setTimeLabel(const std::shared_ptr<UILabel> &l) { _timeLabel = l; }
    std::shared_ptr<UIView> dotView() const { return _dotView; }
    void setDotView(const std::shared_ptr<UIView> &v) { _dotView = v; }
    std::shared_ptr<UIView> separatorView() const { return _separatorView; }
    void setSeparatorView(const std::shared_ptr<UIView> &v) { _separatorView = v; }
    double lapTime() const { return _lapTime; }
    void setLapTime(double t) { _lapTime = t; }

  private:
    std::shared_ptr<UILabel> _lapLabel, _timeLabel;
    std::shared_ptr<UIView> _dotView, _separatorView;
    double _lapTime = 0;
    std::shared_ptr<UIFont> _font, _monospaceFont;
};

// The grey of lap numbers and rules.
std::shared_ptr<UIColor> LapTimerAppGreyColor();

}  // namespace apps
