#pragma once
// The introduction of the getting-started flow: five pages (the animation,
// Stand, Move, Exercise, the summary) in a paging scroll view that stays
// still until the animation has played, with the little rings, titles and
// descriptions placed by the controller as the content scrolls.

#include <array>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "apps/activity/UI/GettingStarted/intro_animation.h"
#include "apps/activity/UI/GettingStarted/summary_view.h"

namespace apps {

class FLGSIntroViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSIntroViewController, UIViewController)
    ~FLGSIntroViewController() override;
    Id initWithHealthStoreWheelchairCharacteristicCache(const std::shared_ptr<VKHealthStore> &store,
                                                        const std::shared_ptr<VKWheelchairUseCharacteristicCache> &cache);
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    void viewDidLoad();
    void viewWillLayoutSubviews();
    void viewDidLayoutSubviews();
    void viewDidAppear(bool animated);
    bool prefersStatusBarHidden() const { return true; }
    void scrollViewDidScroll(const Id &scrollView);
    void scrollViewDidEndDecelerating(const Id &scrollView);
    void scrollViewDidEndScrollingAnimation(const Id &scrollView);
    void gettingStartedSummaryViewContinueButtonTapped(const Id &summary);
    void wheelchairUseCharacteristicCacheWheelchairUsageDidChange(const Id &cache, bool wheelchair);
    void _changedPageIndex(const Id &sender);
    void _loadAndPlayIntroAnimation();
    void _adjustDescriptionLabelsTextToFit();
    void _updateTextForWheelchairUseChange();
    // Inline: each scroll step places three ring groups by it.
    CGFloat _offsetTranslatedToRingViewFromOnscreenXOffset(CGFloat x) const {
        return _offsetTranslatedToRingViewFromOnscreenXOffset(x, 0.5f * littleRingsView_->bounds().size.width);
    }
    // The same with the little rings view's half width already read, as a
    // scroll step does once for its three groups.
    static CGFloat _offsetTranslatedToRingViewFromOnscreenXOffset(CGFloat x, CGFloat ringsHalfWidth) {
        return x - ringsHalfWidth + 20.0f;
    }
    static void _reportExtendedLaunchTestFinish();
    static void _clearLaunchTestReportForTesting();

    std::shared_ptr<UIScrollView> scrollView() const { return scrollView_; }
    std::shared_ptr<UIPageControl> pageControl() const { return pageControl_; }
    std::shared_ptr<VKRingsView> littleRingsView() const { return littleRingsView_; }
    std::shared_ptr<FLGSActivityIntroductionAnimationViewController> introController() const { return introduction_; }
    std::shared_ptr<FLGSGettingStartedSummaryView> summaryView() const { return summaryView_; }
    const std::vector<std::shared_ptr<UILabel>> &titleLabels() const { return titleLabels_; }
    const std::vector<std::shared_ptr<UILabel>> &descriptionLabels() const { return descriptionLabels_; }
    const std::vector<std::shared_ptr<UIImageView>> &iconImageViews() const { return iconImageViews_; }
    std::shared_ptr<platform::shell::WHLSBacklightAssertion> backlightAssertion() const { return backlightAssertion_; }
    bool hasPlayedIntroAnimation() const { return hasPlayedIntroAnimation_; }
    bool isWheelchairUser() const { return wheelchairUser_; }
    // The texts that follow wheelchair use.
    std::string standTitle() const;
    std::string standDescription() const;
    std::string exerciseDescription() const;

  private:
    void addTitle(const std::string &text, const std::shared_ptr<UIColor> &color, size_t index);
    void addDescription(const std::string &text, size_t index);
    // What the placement last gave the little rings view, the introduction
    // view, and each little ring and its glyph. These are this
    // controller's own: besides the placement only its layout and its
    // settling set them, and both forget these, so a step sets only what has
    // moved since (over most of a swipe a view, or a ring's fill, opacity or
    // place, stands still).
    static constexpr CGFloat kNotPlaced = std::numeric_limits<CGFloat>::quiet_NaN();
    struct PlacedRing {
        CGFloat opacity = kNotPlaced, fill = kNotPlaced, groupX = kNotPlaced, iconX = kNotPlaced;
    };
    void forgetPlacement() {
        placedRingsX_ = placedIntroX_ = kNotPlaced;
        placedRings_.fill(PlacedRing{});
    }
    CGFloat placedRingsX_ = kNotPlaced, placedIntroX_ = kNotPlaced;
    std::array<PlacedRing, 3> placedRings_{};
    std::shared_ptr<VKHealthStore> healthStore_;
    std::shared_ptr<VKWheelchairUseCharacteristicCache> cache_;
    bool wheelchairUser_ = false;
    std::shared_ptr<UIScrollView> scrollView_;
    std::shared_ptr<UIPageControl> pageControl_;
    std::shared_ptr<FLGSActivityIntroductionAnimationViewController> introduction_;
    std::shared_ptr<FLGSGettingStartedSummaryView> summaryView_;
    std::shared_ptr<VKRingsView> littleRingsView_;
    std::vector<std::shared_ptr<UILabel>> titleLabels_, descriptionLabels_;
    std::shared_ptr<UIImageView> moveIconView_, briskIconView_, standIconView_;
    std::vector<std::shared_ptr<UIImageView>> iconImageViews_;
    std::shared_ptr<platform::shell::WHLSBacklightAssertion> backlightAssertion_;
    bool hasPlayedIntroAnimation_ = false;
    std::weak_ptr<QFObject> delegate_;
    Id becomeActiveToken_;
};

}  // namespace apps
