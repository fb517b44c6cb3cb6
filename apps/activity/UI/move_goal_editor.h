#pragma once
// The Move-goal editor: the daily Move goal in large digits between a minus
// and a plus button, the energy unit under it and an accept button, the
// crown turning the value. In setup it ends the getting-started flow
// ("Start Moving"); from the activity page's menu it changes the goal
// ("Update").

#include <memory>
#include <string>
#include <vector>

#include "apps/activity/platform/activity_platform.h"
#include "platform/fitness/controls.h"

namespace apps {

using platform::fitness::VUZODiscreteSizingLabel;

// The Move goal's limits in an energy unit: kilocalories or any other.
struct KWGGoalLimits {
    double minimum, maximum, step;
};
KWGGoalLimits KWGGoalLimitsForUnit(bool kilocalories);
// The nearest step (halves away from zero); 0 for a value that is not a number.
double KWGStepAdjustedValue(double raw, double step);
// One step down (-1) or up (+1) from the goal's nearest step, held within the limits.
double KWGSteppedGoal(double goal, int direction, const KWGGoalLimits &limits);
// The crown's offset as a goal: stepped, within the limits.
double KWGCrownGoal(double offset, const KWGGoalLimits &limits);

// The minus and plus button: its touch area is its bounds shrunk by the
// insets (grown by negative ones).
class KWGAdjustAcceptAdjustableButton : public UIButton {
  public:
    PLATFORM_RUNTIME_CLASS(KWGAdjustAcceptAdjustableButton, UIButton)
    UIEdgeInsets hitTargetInsets() const { return hitTargetInsets_; }
    void setHitTargetInsets(UIEdgeInsets insets);
    bool pointInsideWithEvent(CGPoint point, const Id &event) const;

  private:
    bool insetSet_ = false;
    UIEdgeInsets hitTargetInsets_;
};

class KWGAdjustAcceptView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWGAdjustAcceptView, UIView)
    ~KWGAdjustAcceptView() override;
    Id initWithFrame(CGRect frame) { return initAsAdjustmentWithFrame(false, frame); }
    Id initAsAdjustmentWithFrame(bool adjustment, CGRect frame);

    std::shared_ptr<VKQuantity> weeklyGoal() const { return weeklyGoal_; }
    void setWeeklyGoal(const std::shared_ptr<VKQuantity> &goal);
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    bool isGoalAdjustment() const { return isGoalAdjustment_; }
    void setIsGoalAdjustment(bool a) { isGoalAdjustment_ = a; }

    void decrementEnergy(const Id &sender);
    void incrementEnergy(const Id &sender);
    void invalidateButtonTimer(const Id &sender);
    void startButtonTimerWithSelector(const std::string &selector);
    void startWeeklyGoal(const Id &sender);
    void _setGoalLabelValue(const std::shared_ptr<VKQuantity> &goal);
    std::shared_ptr<VKUnit> _energyUnit() const;
    double _minimumAllowedValue() const;
    double _maximumAllowedValue() const;
    double _valueIncrement() const;
    double _stepAdjustedValueForRawValue(double raw) const;
    void _unitPreferencesDidChange();
    void crownInputSequencerOffsetDidChange(const Id &sequencer);
    void crownInputSequencerIdleDidChange(const Id &sequencer);
    void discreteSizingLabelDidChangeText(const Id &label);
    void layoutSubviews();
    // The crown turns the goal while the view is in the responder chain.
    std::shared_ptr<KUICCrownInputSequencer> crownInputSequencer() const { return inputSequencer_; }
    bool canBecomeFirstResponder() const { return true; }

    std::shared_ptr<UILabel> adjustHeaderLabel() const { return adjustHeaderLabel_; }
    std::shared_ptr<VUZODiscreteSizingLabel> weeklyGoalLabel() const { return weeklyGoalLabel_; }
    std::shared_ptr<UILabel> energyLabel() const { return energyLabel_; }
    std::shared_ptr<KWGAdjustAcceptAdjustableButton> minusButton() const { return minusButton_; }
    std::shared_ptr<KWGAdjustAcceptAdjustableButton> plusButton() const { return plusButton_; }
    std::shared_ptr<UIButton> setGoalButton() const { return setGoalButton_; }
    std::shared_ptr<UIScrollView> scrollView() const { return scrollView_; }
    const std::vector<std::shared_ptr<UIFont>> &valueLabelSizeFonts() const { return valueLabelSizeFonts_; }
    std::shared_ptr<QFTimer> buttonTimer() const { return buttonTimer_; }

  private:
    void step(int direction);
    std::shared_ptr<KWGAdjustAcceptAdjustableButton> makeAdjustButton(const std::string &image);

    std::shared_ptr<UILabel> adjustHeaderLabel_;
    std::vector<std::shared_ptr<UIFont>> valueLabelSizeFonts_;
    std::shared_ptr<VUZODiscreteSizingLabel> weeklyGoalLabel_;
    std::shared_ptr<UILabel> energyLabel_;
    std::shared_ptr<KWGAdjustAcceptAdjustableButton> minusButton_, plusButton_;
    std::shared_ptr<UIButton> setGoalButton_;
    std::shared_ptr<QFTimer> buttonTimer_;
    std::shared_ptr<KUICCrownInputSequencer> inputSequencer_;
    uint32_t valueLabelSizeLength_ = 0;
    float goalValueBoxWidth_ = 0, goalButtonWidth_ = 0;
    std::shared_ptr<UIScrollView> scrollView_;
    bool isGoalAdjustment_ = false;
    std::weak_ptr<QFObject> delegate_;
    std::shared_ptr<VKQuantity> weeklyGoal_;
    Id unitObserver_;
};

class KWGAdjustAcceptViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWGAdjustAcceptViewController, UIViewController)
    ~KWGAdjustAcceptViewController() override;
    Id init();
    Id initForGoalAdjustment(bool adjustment);
    Id initWithNibNameBundle(const std::string &nib, const Id &bundle);
    bool isGoalAdjustment() const { return isGoalAdjustment_; }
    void setWeeklyGoal(const std::shared_ptr<VKQuantity> &goal);
    std::shared_ptr<VKQuantity> weeklyGoal();
    void loadView();
    void viewDidLoad();
    void viewDidAppear(bool animated);
    void _cancelButtonPressed(const Id &notification);
    void didSetFirstWeeklyGoal(const std::shared_ptr<VKQuantity> &goal);
    std::shared_ptr<KWGAdjustAcceptView> adjustAcceptView();

  private:
    std::shared_ptr<VUZOModel> model_;
    std::shared_ptr<VKQuantity> initialWeeklyGoal_;
    bool isGoalAdjustment_ = false;
};

}  // namespace apps
