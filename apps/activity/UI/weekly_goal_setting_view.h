/*
 * Declares a view whose central state is weeklyGoal_, written by the buttons, the crown and the
 * initializer and read by the host. The initializer creates the labels, buttons, platter and crown
 * sequencer, so their getters return null until it has run. Limits, step and displayed text are
 * derived from the user's current energy unit instead of being stored with the goal.
 */
#pragma once
// The Move-goal adjuster a weekly summary host can show under the digest:
// "This Week's Goal", a sentence with the recommended goal (or without
// one), and the goal with its unit between a minus and a plus button; the
// crown turns it too. One tap is one step; the host reads weeklyGoal.

#include <memory>
#include <string>

#include "apps/activity/platform/activity_platform.h"
#include "platform/shell/platter.h"

namespace apps {

using platform::shell::WUISAlertPlatterView;

class FLWeeklyGoalSettingView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FLWeeklyGoalSettingView, UIView)
    ~FLWeeklyGoalSettingView() override;
    Id initWithRecommendedNewGoalShowRecommendationInSummaryFormattingManager(
        const std::shared_ptr<VKQuantity> &goal, bool showRecommendation, const std::shared_ptr<VUZOFormattingManager> &manager);
    // Hands out a shared pointer to the current quantity. Edits replace the quantity, so ask again
    // after a change; the result is null if the view was given no goal and none has been set
    // since.
    std::shared_ptr<VKQuantity> weeklyGoal() const { return weeklyGoal_; }
    CGSize sizeThatFits(CGSize size);
    void layoutSubviews();
    // UIKit responders refuse first responder status by default, so this override is what allows
    // the view to take it.
    bool canBecomeFirstResponder() const { return true; }
    std::shared_ptr<KUICCrownInputSequencer> crownInputSequencer() const { return inputSequencer_; }

    void decrementEnergy(const Id &sender);
    void incrementEnergy(const Id &sender);
    std::shared_ptr<VKUnit> _energyUnit() const;
    double _minimumAllowedValue() const;
    double _maximumAllowedValue() const;
    double _valueIncrement() const;
    double _stepAdjustedValueForRawValue(double raw) const;
    void crownInputSequencerOffsetDidChange(const Id &sequencer);
    void crownInputSequencerIdleDidChange(const Id &sequencer);
    void _unitPreferencesDidChange();
    void _setupCrownInput();
    void _populateTitle();
    void _populateWeeklyGoalText();
    void _setupGoalEditor();

    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }
    std::shared_ptr<UILabel> recommendedGoalLabel() const { return recommendedGoalLabel_; }
    std::shared_ptr<UILabel> energyLabel() const { return energyLabel_; }
    std::shared_ptr<UIButton> minusButton() const { return minusButton_; }
    std::shared_ptr<UIButton> plusButton() const { return plusButton_; }
    std::shared_ptr<UIView> energyView() const { return energyView_; }
    std::shared_ptr<WUISAlertPlatterView> platterView() const { return goalSettingPlatterView_; }

  private:
    // Shared by both button actions, so that taps in either direction obey the same limits.
    void step(int direction);
    void showGoal();

    bool showRecommendationInSummary_ = false;
    std::shared_ptr<UILabel> titleLabel_, recommendedGoalLabel_;
    std::map<std::string, Id> titleAttributes_, recommendationAttributes_;
    // Written by sizeThatFits and read by layoutSubviews; they go stale if the texts or the width
    // change without a new measurement.
    float titleHeight_ = 0, recommendationHeight_ = 0;
    std::shared_ptr<UIView> energyView_;
    std::shared_ptr<UILabel> energyLabel_;
    std::shared_ptr<UIButton> minusButton_, plusButton_;
    float height_ = 0;
    std::shared_ptr<KUICCrownInputSequencer> inputSequencer_;
    std::shared_ptr<WUISAlertPlatterView> goalSettingPlatterView_;
    std::shared_ptr<VUZOFormattingManager> formattingManager_;
    std::shared_ptr<VKQuantity> weeklyGoal_;
    // Token for the unit preference observer, kept so that the destructor can remove it.
    Id unitObserver_;
};

}  // namespace apps
