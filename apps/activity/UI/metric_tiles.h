#pragma once
// The day's totals as tiles, each a small title over a large value: steps
// (or pushes), distance, flights climbed and one per workout; and the plain
// tile that frames a content view.

#include <memory>
#include <string>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

class FLTileView : public VUZOTileView {
  public:
    PLATFORM_RUNTIME_CLASS(FLTileView, VUZOTileView)
    Id initWithFrame(CGRect frame);
    std::shared_ptr<UIView> contentView() const { return contentView_; }
    void setContentView(const std::shared_ptr<UIView> &view);
    void layoutSubviews();

  private:
    std::shared_ptr<UIView> contentView_;
};

// What the metric tiles share: title and value labels placed by their
// baselines. Each tile is a VUZOTileView to the runtime.
class FLMetricTileBase : public VUZOTileView {
  public:
    static std::shared_ptr<UILabel> makeTitleLabel(const std::string &text);
    static std::shared_ptr<UILabel> makeValueLabel();
    // Where the label's text baseline lies below the top: the title's, or
    // the value's under it.
    static CGFloat titleBaseline();
    static CGFloat valueBaseline();
    void placeLabel(const std::shared_ptr<UILabel> &label, CGFloat baseline) const;
    void setTileBackground();
};

class FLStepView : public FLMetricTileBase {
  public:
    PLATFORM_RUNTIME_CLASS(FLStepView, VUZOTileView)
    Id initWithFrame(CGRect frame);
    void setSteps(int64_t steps);
    void setPushCount(int64_t pushes);
    void setWheelchairUser(bool wheelchair);
    bool isWheelchairUser() const { return wheelchair_; }
    void layoutSubviews();
    std::shared_ptr<UILabel> stepsValueLabel() const { return stepsValueLabel_; }
    std::shared_ptr<UILabel> pushCountValueLabel() const { return pushCountValueLabel_; }
    std::shared_ptr<UILabel> stepsLabel() const { return stepsLabel_; }
    std::shared_ptr<UILabel> pushCountLabel() const { return pushCountLabel_; }

  private:
    bool wheelchair_ = false;
    std::shared_ptr<UILabel> stepsLabel_, stepsValueLabel_, pushCountLabel_, pushCountValueLabel_;
};

class FLDistanceView : public FLMetricTileBase {
  public:
    PLATFORM_RUNTIME_CLASS(FLDistanceView, VUZOTileView)
    Id initWithFrame(CGRect frame);
    void setDistance(const std::shared_ptr<VKQuantity> &distance);
    std::shared_ptr<VKQuantity> distance() const { return distance_; }
    void layoutSubviews();
    std::shared_ptr<UILabel> distanceValueLabel() const { return distanceValueLabel_; }

  private:
    std::shared_ptr<UILabel> distanceLabel_, distanceValueLabel_;
    std::shared_ptr<VKQuantity> distance_;
};

class FLFlightsClimbedView : public FLMetricTileBase {
  public:
    PLATFORM_RUNTIME_CLASS(FLFlightsClimbedView, VUZOTileView)
    Id initWithFrame(CGRect frame);
    void setFlightsClimbed(const std::shared_ptr<VKQuantity> &flights);
    void layoutSubviews();
    std::shared_ptr<UILabel> flightsClimbedValueLabel() const { return flightsClimbedValueLabel_; }

  private:
    std::shared_ptr<UILabel> flightsClimbedLabel_, flightsClimbedValueLabel_;
};

class FLWorkoutView : public FLMetricTileBase {
  public:
    PLATFORM_RUNTIME_CLASS(FLWorkoutView, VUZOTileView)
    Id initWithFrame(CGRect frame);
    std::shared_ptr<VUZOFormattingManager> formattingManager() const { return formattingManager_; }
    void setFormattingManager(const std::shared_ptr<VUZOFormattingManager> &m) { formattingManager_ = m; }
    void setWorkout(const Id &workout);
    std::shared_ptr<QFAttributedString> _goalStringForWorkout(const Id &workout) const;
    void layoutSubviews();
    std::shared_ptr<UILabel> workoutTypeLabel() const { return workoutTypeLabel_; }
    std::shared_ptr<UILabel> workoutValueLabel() const { return workoutValueLabel_; }

  private:
    std::shared_ptr<UILabel> workoutTypeLabel_, workoutValueLabel_;
    std::shared_ptr<UIFont> font_, smallFont_;
    std::shared_ptr<VUZOFormattingManager> formattingManager_;
};

}  // namespace apps
