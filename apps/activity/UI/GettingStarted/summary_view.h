#pragma once
// The last page of the introduction: one sentence naming the three rings,
// each ring word in its colour and a medium weight, over "Get Started";
// the crown scrolls it when it is taller than the page.

#include <memory>
#include <string>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

class FLGSGettingStartedSummaryView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSGettingStartedSummaryView, UIView)
    ~FLGSGettingStartedSummaryView() override;
    Id initWithFrameWheelchairCharacteristicCache(CGRect frame, const std::shared_ptr<VKWheelchairUseCharacteristicCache> &cache);
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    // Asked on every scroll step of the introduction; short of the last page
    // it only sets the crown's mode, so it stays inline at the caller.
    void shouldScrollIfNeeded(bool reached) {
        if (reached && needContentScrolling_) _offerCrownScrolling();
        else crown_->setCrownIndicatorMode(0);
    }
    void layoutSubviews();
    void wheelchairUseCharacteristicCacheWheelchairUsageDidChange(const Id &cache, bool wheelchair);
    void _getStartedButtonTapped(const Id &sender);
    std::shared_ptr<QFAttributedString> _descriptionText() const;
    void _updateDescriptionLabelText();

    std::shared_ptr<UIScrollView> scrollView() const { return scrollView_; }
    std::shared_ptr<UILabel> descriptionLabel() const { return descriptionText_; }
    std::shared_ptr<UIButton> getStartedButton() const { return getStartedButton_; }
    bool needContentScrolling() const { return needContentScrolling_; }

  private:
    void _offerCrownScrolling();
    std::shared_ptr<UIScrollView> scrollView_;
    // The scroll view's, which it keeps once made: asked on every page step.
    std::shared_ptr<KUICCrownInputSequencer> crown_;
    std::shared_ptr<UILabel> descriptionText_;
    std::shared_ptr<UIFont> descriptionFont_;
    std::shared_ptr<UIButton> getStartedButton_;
    bool needContentScrolling_ = false;
    std::shared_ptr<VKWheelchairUseCharacteristicCache> cache_;
    bool wheelchairUser_ = false;
    std::weak_ptr<QFObject> delegate_;
};

}  // namespace apps
