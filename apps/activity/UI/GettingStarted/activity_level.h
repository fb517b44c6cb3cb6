#pragma once
// The activity level chooser of the getting-started flow: "Typically, how
// active are you?" over three buttons, each a level with the Move goal it
// proposes; a tap opens the Move-goal editor at that goal.

#include <memory>
#include <string>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

class KWGActivityLevelView : public UIScrollView {
  public:
    PLATFORM_RUNTIME_CLASS(KWGActivityLevelView, UIScrollView)
    Id initWithFrame(CGRect frame);
    Id init() { return initWithFrame(CGRectZero); }
    // Three goals, light, moderate and high.
    Id activityLevels() const { return activityLevels_; }
    void setActivityLevels(const Id &levels);
    Id activityLevelDelegate() const { return delegate_.lock(); }
    void setActivityLevelDelegate(const Id &d) { delegate_ = d; }
    void layoutSubviews();

    std::shared_ptr<UIButton> _activityLevelButton();
    void _configureButtonWithTitleEnergy(const std::shared_ptr<UIButton> &button, const std::string &title,
                                         const std::shared_ptr<VKQuantity> &energy);
    void _lightlyButtonTapped(const Id &sender);
    void _moderatelyButtonTapped(const Id &sender);
    void _veryButtonTapped(const Id &sender);

    std::shared_ptr<UILabel> activityLevelLabel() const { return activityLevelLabel_; }
    std::shared_ptr<UIButton> lightlyButton() const { return lightlyButton_; }
    std::shared_ptr<UIButton> moderatelyButton() const { return moderatelyButton_; }
    std::shared_ptr<UIButton> veryButton() const { return veryButton_; }
    uint64_t needBiggerButtons() const { return needBiggerButtons_; }
    // Element i of the levels as a goal (none when it is not one).
    std::shared_ptr<VKQuantity> levelAt(size_t i) const;

  private:
    void tapped(size_t i);
    std::shared_ptr<UILabel> activityLevelLabel_;
    std::shared_ptr<UIButton> lightlyButton_, moderatelyButton_, veryButton_;
    Id activityLevels_;
    uint64_t needBiggerButtons_ = 0;
    std::weak_ptr<QFObject> delegate_;
};

class KWGActivityLevelViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWGActivityLevelViewController, UIViewController)
    // The base's initWithNibName:bundle: comes here through init.
    Id init();
    Id initWithNibNameBundle(const std::string &nib, const Id &bundle);
    Id activityLevels() const { return activityLevels_; }
    void setActivityLevels(const Id &levels);
    void loadView();
    bool prefersStatusBarHidden() const { return false; }
    void activityLevelButtonTappedWithWeeklyGoal(const std::shared_ptr<VKQuantity> &goal);
    std::shared_ptr<KWGActivityLevelView> levelView() { return platform::runtime::cast<KWGActivityLevelView>(view()); }

  private:
    Id activityLevels_;
};

}  // namespace apps
