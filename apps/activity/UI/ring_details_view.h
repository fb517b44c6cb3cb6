/*
 * Declares the one-ring tile and holds the state its methods share. Call setupForRingType before
 * giving values: until then the views are null, and a setup for a new type resets value, goal and
 * percentage. Numbers meant to appear go through setValueGoalPercentageAnimated, as the single
 * setters just store.
 */
#pragma once
// The tile that shows one ring in detail: a small ring with its arrow, a
// header of title and percentage, and a total line of value, goal and unit.

#include <map>
#include <memory>
#include <string>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

class FLActivityRingDetailsView : public VUZOTileView {
  public:
    PLATFORM_RUNTIME_CLASS(FLActivityRingDetailsView, VUZOTileView)
    // What the value, goal and percentage start as, so the first values
    // are always shown.
    static constexpr double kUnsetValue = 2.2250738585072014e-308;

    Id initWithFrame(CGRect frame);
    void setupForRingType(int32_t type);
    void setValueGoalPercentageAnimated(double value, double goal, double percentage, bool animated);
    bool isWheelchairUser() const { return wheelchair_; }
    void setWheelchairUser(bool wheelchair);
    std::string formatString() const { return format_; }
    // Just stored: the total line picks up a new format when setValueGoalPercentageAnimated next
    // draws it.
    void setFormatString(const std::string &f) { format_ = f; }
    double value() const { return value_; }
    // Stores without drawing. The stored numbers are what setValueGoalPercentageAnimated compares
    // with, so after setting all three here the same values count as already shown.
    void setValue(double v) { value_ = v; }
    double goal() const { return goal_; }
    void setGoal(double g) { goal_ = g; }
    double percentage() const { return percentage_; }
    void setPercentage(double p) { percentage_ = p; }
    void layoutSubviews();

    std::shared_ptr<UIImageView> _imageView(const std::string &name) const;
    void _setupLabels();
    void _setupStringAttributes();
    void _updateTitleLabelWithTitlePercentage(const std::string &title, double percentage);
    std::shared_ptr<QFAttributedString> _attributedStringForHeaderPercentageColor(const std::string &title, double percentage,
                                                                                 const std::shared_ptr<UIColor> &color) const;
    std::shared_ptr<QFAttributedString> _attributedStringWithFormatStringColor(const std::string &format,
                                                                              const std::string &text,
                                                                              const std::shared_ptr<UIColor> &color) const;

    // Null until the first setup, like the total label and ring view below, and replaced when the
    // ring type changes.
    std::shared_ptr<UILabel> headerLabel() const { return percentLabel_; }
    std::shared_ptr<UILabel> totalLabel() const { return totalLabel_; }
    std::shared_ptr<VKRingsView> ringView() const { return ringView_; }
    std::string title() const { return title_; }
    int32_t ringType() const { return ringType_; }

  private:
    std::shared_ptr<QFAttributedString> totalText(const std::string &format, const std::string &text,
                                                  const std::shared_ptr<UIColor> &color, CGFloat size) const;

    std::shared_ptr<UILabel> percentLabel_, totalLabel_;
    std::shared_ptr<UIImageView> arrowImageView_;
    std::shared_ptr<VUZOMetricColors> colors_;
    std::string title_;
    std::shared_ptr<VKRingsView> ringView_;
    // 0 is Move, 1 Exercise and 2 Stand; ringInfo treats other values as Move.
    int32_t ringType_ = 0;
    bool setupComplete_ = false;
    // Filled by _setupStringAttributes and laid over the whole header text; an empty map leaves
    // the header's attributes as they are.
    std::map<std::string, Id> headerStringAttributes_;
    bool wheelchair_ = false;
    std::string format_;
    double value_ = kUnsetValue, goal_ = kUnsetValue, percentage_ = kUnsetValue;
};

}  // namespace apps
