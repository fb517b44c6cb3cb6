#pragma once
// Page 0 of the introduction: the three rings fill nested, split apart into
// a row of small rings with their arrows, and "Activity" and a sentence
// slide up from below; the completion runs once that has ended.

#include <functional>
#include <memory>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

class FLGSActivityIntroductionAnimationViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSActivityIntroductionAnimationViewController, UIViewController)
    void viewDidLoad();
    void viewWillLayoutSubviews();
    void playWithCompletion(const std::function<void()> &completion);
    void _splitRingsApart();
    std::shared_ptr<UILabel> descriptionLabel() const { return descriptionLabel_; }
    void setDescriptionLabel(const std::shared_ptr<UILabel> &l) { descriptionLabel_ = l; }

    std::shared_ptr<VKRingsView> ringsView() const { return ringsView_; }
    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }
    std::shared_ptr<UIImageView> iconView(int ring) const;  // 0 Move, 1 Exercise, 2 Stand
    bool threeRingGlyphsMoved() const { return threeRingGlyphsMoved_; }
    // The ring's diameter and thickness of this device.
    static CGFloat ringDiameter();
    static CGFloat ringThickness();

  private:
    std::shared_ptr<VKRingsView> ringsView_;
    std::shared_ptr<UIImageView> moveIconView_, briskIconView_, standIconView_;
    std::shared_ptr<UILabel> titleLabel_, descriptionLabel_;
    bool threeRingGlyphsMoved_ = false;
    CGRect titleEnd_;
};

}  // namespace apps
