/*
 * Declares two views between which an energy goal travels as a plain double on the way in and as a
 * VKQuantity on the way out. The bulletin view holds a digest, a stats view and a setting view
 * through shared pointers, and answers weeklyGoal by asking the setting view at the moment of the
 * call. The digest receives goal, count and totals in one initializer and has separate populate
 * methods for its text and its graph.
 */
#pragma once
// A weekly summary dictionary as a stack of platters: the digest (heading
// "Weekly Summary", how often the daily Move goal was beaten, the week's
// graph), the totals block under it and, when the host asks for one, the
// goal setting view whose goal the host reads back.

#include <cstdint>
#include <memory>
#include <string>

#include "apps/activity/UI/weekly_goal_setting_view.h"
#include "apps/activity/UI/weekly_graph_layer.h"
#include "apps/activity/UI/weekly_stats.h"

namespace apps {

class FLWeeklyGoalDigestView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FLWeeklyGoalDigestView, UIView)
    ~FLWeeklyGoalDigestView() override;
    Id initWithMostRecentWeeklyGoalNumTimesGoalAchievedWeeklyEnergyBurnGraphSamplesRoundedCornersFormattingManager(
        double goal, int32_t achieved, const Id &totals, uint64_t corners, const std::shared_ptr<VUZOFormattingManager> &manager);
    void _populateTitleView();
    void _populateDigestStringWithMostRecentWeeklyGoalNumTimesGoalAchieved(double goal, int32_t achieved);
    // totals is an untyped Id, so the compiler does not check what is passed;
    // FLWeeklyGoalGraphLayer draws nothing unless it is given a QFArray.
    void _populateGraphViewWithWeeklyGraphSamplesForDailyGoal(const Id &totals, double goal);
    void _unitPreferencesDidChange();
    CGSize sizeThatFits(CGSize size);
    void layoutSubviews();

    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }
    std::shared_ptr<UILabel> digestLabel() const { return digestLabel_; }
    std::shared_ptr<FLWeeklyGoalGraphLayer> graphLayer() const { return graphLayer_; }
    std::shared_ptr<WUISAlertPlatterView> digestPlatterView() const { return digestPlatterView_; }

  private:
    std::shared_ptr<WUISAlertPlatterView> digestPlatterView_;
    std::shared_ptr<UILabel> titleLabel_, digestLabel_;
    std::map<std::string, Id> titleAttributes_, digestAttributes_;
    float titleHeight_ = 0, digestHeight_ = 0;
    double mostRecentWeeklyGoalInCalories_ = 0;
    int32_t numberOfTimesAchieved_ = 0;
    std::shared_ptr<FLWeeklyGoalGraphLayer> graphLayer_;
    std::shared_ptr<VUZOFormattingManager> formattingManager_;
    Id unitObserver_;
};

// Keeps no copy of the chosen goal, so settingView_ stays the single source for it here.
class FLWeeklyGoalBulletinView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FLWeeklyGoalBulletinView, UIView)
    Id initWithFrameWeeklySummaryInfoRecommendedGoalStyleFormattingManager(CGRect frame, const Id &info, double recommendedGoal,
                                                                           uint64_t style,
                                                                           const std::shared_ptr<VUZOFormattingManager> &manager);
    void _populateSubviewsWithWeeklySummaryInfoRecommendedGoalStyle(const Id &info, double recommendedGoal, uint64_t style);
    CGSize sizeThatFits(CGSize size);
    void layoutSubviews();
    // Null when there is no setting view, so test the result before reading a value. The setting
    // view swaps in a new quantity on a tap or crown turn, so a pointer fetched earlier still
    // holds the old goal.
    std::shared_ptr<VKQuantity> weeklyGoal() const { return settingView_ ? settingView_->weeklyGoal() : nullptr; }

    std::shared_ptr<FLWeeklyGoalDigestView> digestView() const { return digestView_; }
    std::shared_ptr<FLWeeklyGoalStatsView> statsView() const { return statsView_; }
    std::shared_ptr<FLWeeklyGoalSettingView> settingView() const { return settingView_; }

  private:
    std::shared_ptr<FLWeeklyGoalDigestView> digestView_;
    std::shared_ptr<FLWeeklyGoalStatsView> statsView_;
    std::shared_ptr<FLWeeklyGoalSettingView> settingView_;
    std::shared_ptr<VUZOFormattingManager> formattingManager_;
};

}  // namespace apps
