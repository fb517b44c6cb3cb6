#pragma once
// The stopwatch's big elapsed time, which scales with its view's height
// and turns regular below 0.6 of full size, with a thin rule under it; and
// the label that keeps itself centred in a frame as its text's length
// changes. Both shrink a time too wide for their width.

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

// The least the big time shrinks to so as to fit its width.
inline constexpr CGFloat kTimeMinimumScale = 0.5f;

class LapTimerAppElapsedTimeView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppElapsedTimeView, UIView)
    Id initWithFrameWithMinLabelHeightAndMaxLabelHeightAndBackgroundColor(CGRect frame, CGFloat minLabelHeight,
                                                                          CGFloat maxLabelHeight,
                                                                          const std::shared_ptr<UIColor> &background);
    Id initWithFrame(CGRect frame);

    std::string text() const { return text_; }
    void setText(const std::string &text);
    std::shared_ptr<UILabel> elapsedTimeLabel() const { return elapsedTimeLabel_; }
    void setElapsedTimeLabel(const std::shared_ptr<UILabel> &l) { elapsedTimeLabel_ = l; }
    std::shared_ptr<UIView> separatorView() const { return separatorView_; }
    void setSeparatorView(const std::shared_ptr<UIView> &v) { separatorView_ = v; }
    CGFloat minLabelHeight() const { return minLabelHeight_; }
    void setMinLabelHeight(CGFloat h) { minLabelHeight_ = h; }
    CGFloat maxLabelHeight() const { return maxLabelHeight_; }
    void setMaxLabelHeight(CGFloat h) { maxLabelHeight_ = h; }

    static std::shared_ptr<UIFont> _thinFont();
    static std::shared_ptr<UIFont> _regularFont();
    CGRect _calculateSeparatorFrame() const;
    void layoutSubviews();

  private:
    std::string text_;
    std::shared_ptr<UILabel> elapsedTimeLabel_;
    std::shared_ptr<UIView> separatorView_;
    CGFloat minLabelHeight_ = 0, maxLabelHeight_ = 0;
};

class LapTimerAppCenteringLabel : public UILabel {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppCenteringLabel, UILabel)
    void setText(const std::string &text);
    void setAttributedText(const std::shared_ptr<QFAttributedString> &text);
    void recenter();
    CGRect maxFrame() const { return maxFrame_; }
    void setMaxFrame(CGRect f) { maxFrame_ = f; }
    bool animated() const { return animated_; }
    void setAnimated(bool a) { animated_ = a; }

  private:
    void fitMaxFrame();
    CGRect maxFrame_;
    bool animated_ = false;
};

}  // namespace apps
