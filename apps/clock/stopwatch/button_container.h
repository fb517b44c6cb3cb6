#pragma once
// The stopwatch's two buttons at the foot of every face: Lap or Reset on
// the left, Start or Stop on the right; side by side (style 0) or as small
// corner buttons (style 1), with an optional gradient fading the face into
// black behind them. Titles, colours and the left button's enabled state
// are kept apart from the buttons, so a layout made later takes them up.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/complication/complication.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;
using platform::complication::DSTUIChronoButton;

// The container's delegate: the face controller.
class LapTimerAppButtonContainerViewDelegate {
  public:
    virtual ~LapTimerAppButtonContainerViewDelegate() = default;
    virtual void handleLeftContainerButtonEvent() = 0;
    virtual void handleRightContainerButtonEvent() = 0;
};

class LapTimerAppButtonContainerView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppButtonContainerView, UIView)
    Id initWithFrameAndStyle(CGRect frame, uint64_t style);
    Id initWithFrame(CGRect frame) { return initWithFrameAndStyle(frame, 0); }

    uint64_t style() const { return style_; }
    void setStyle(uint64_t style);
    bool leftButtonEnabled() const { return leftButtonEnabled_; }
    void setLeftButtonEnabled(bool enabled);
    std::string leftButtonTitle() const { return leftButtonTitle_; }
    void setLeftButtonTitle(const std::string &title);
    std::string rightButtonTitle() const { return rightButtonTitle_; }
    void setRightButtonTitle(const std::string &title);
    std::shared_ptr<UIColor> leftButtonColor() const { return leftButtonColor_; }
    void setLeftButtonColor(const std::shared_ptr<UIColor> &color);
    std::shared_ptr<UIColor> rightButtonColor() const { return rightButtonColor_; }
    void setRightButtonColor(const std::shared_ptr<UIColor> &color);
    void showGradient(bool show);
    bool viewIsButtonSubview(const std::shared_ptr<UIView> &view) const;
    // 31 on the compact device, else 32.5.
    CGFloat buttonsVerticalInset() const;

    std::shared_ptr<LapTimerAppButtonContainerViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<LapTimerAppButtonContainerViewDelegate> &d) { delegate_ = d; }

    void _handleLeftButtonEvent();
    void _handleRightButtonEvent();

    std::shared_ptr<KUICSideBySideButtonsView> _sideBySideButtons() const { return _buttons; }
    std::shared_ptr<DSTUIChronoButton> _smallLeft() const { return _smallLeftButton; }
    std::shared_ptr<DSTUIChronoButton> _smallRight() const { return _smallRightButton; }
    std::shared_ptr<UIView> _gradient() const { return _gradientView; }

  private:
    void makeSideBySide();
    void makeSmallButtons();
    void centreSideBySide();
    std::shared_ptr<KUICSideBySideButtonsView> _buttons;
    std::shared_ptr<DSTUIChronoButton> _smallLeftButton, _smallRightButton;
    std::shared_ptr<UIView> _gradientView;
    std::weak_ptr<LapTimerAppButtonContainerViewDelegate> delegate_;
    uint64_t style_ = 0;
    bool leftButtonEnabled_ = true;
    std::string leftButtonTitle_, rightButtonTitle_;
    std::shared_ptr<UIColor> leftButtonColor_, rightButtonColor_;
    std::vector<Id> targets_;
};

}  // namespace apps
