#pragma once
// The cells of the personal metrics: the metric rows and the continue row of
// the metrics table, and the pickers of the metric editors (a green title
// over a scroll wheel: sex, wheelchair use, weight and height in the
// locale's units; and the birthday's date picker).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/activity/platform/activity_platform.h"
#include "platform/fitness/controls.h"

namespace apps {

using platform::fitness::FUDatePicker;
using platform::fitness::FUScrollWheel;

// One metric row: its title and its value (or "SET") on an energy-coloured plate.
class FLGSMenuButtonCell : public UITableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSMenuButtonCell, UITableViewCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    std::string title() const { return title_; }
    void setTitle(const std::string &title);
    void setMetricsValue(const std::optional<std::string> &value);
    bool showBothLabels() const { return showBothLabels_; }
    void setShowBothLabels(bool show);
    bool isSet() const { return isSet_; }
    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }
    std::shared_ptr<UILabel> valueLabel() const { return valueLabel_; }
    std::shared_ptr<CALayer> backgroundColorLayer() const { return backgroundColorLayer_; }
    static CGFloat preferredHeightForTitleCellWidthShowsBothLabels(const std::string &title, CGFloat width, bool both);
    void layoutSubviews();

  private:
    std::shared_ptr<UILabel> valueLabel_;
    bool isSet_ = false, showBothLabels_ = true;
    std::shared_ptr<UILabel> titleLabel_;
    std::shared_ptr<CALayer> backgroundColorLayer_;
    std::string title_;
    bool hasTitle_ = false;
};

// The continue row, enabled once every metric is known.
class FLGSSetGoalButtonCell : public UITableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSSetGoalButtonCell, UITableViewCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    std::shared_ptr<UIButton> setGoalButton() const { return setGoalButton_; }
    void setSetGoalButton(const std::shared_ptr<UIButton> &b) { setGoalButton_ = b; }
    void setEnabled(bool enabled);
    void layoutSubviews();

  private:
    std::shared_ptr<UIButton> setGoalButton_;
};

// The green title pill over a green-bordered wheel.
class FLGSMetricsCell : public UITableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSMetricsCell, UITableViewCell)
    // Through the runtime, so a subclass's initialiser runs.
    Id init();
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    std::shared_ptr<FUScrollWheel> picker() const { return picker_; }
    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }
    void setTitle(const std::string &title);
    void layoutSubviews();
    // Moves the wheel to the row and takes its value, as a turn would.
    void moveToRow(int64_t row);

  protected:
    std::shared_ptr<FUScrollWheel> picker_;
    std::shared_ptr<UILabel> titleLabel_;
    std::shared_ptr<CALayer> greenBorderLayer_;
};

// A choice of a short list: its code and its text.
class _FLGSBiologicalSexChoice : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(_FLGSBiologicalSexChoice, QFObject)
    _FLGSBiologicalSexChoice() = default;
    _FLGSBiologicalSexChoice(int64_t sex, std::string text) : sex_(sex), text_(std::move(text)) {}
    int64_t sex() const { return sex_; }
    std::string localizedString() const { return text_; }

  private:
    int64_t sex_ = 0;
    std::string text_;
};

class _FLGSWheelchairUse : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(_FLGSWheelchairUse, QFObject)
    _FLGSWheelchairUse() = default;
    _FLGSWheelchairUse(int64_t use, std::string text) : use_(use), text_(std::move(text)) {}
    int64_t wheelchairUse() const { return use_; }
    std::string localizedString() const { return text_; }

  private:
    int64_t use_ = 0;
    std::string text_;
};

class FLGSMetricsSexCell : public FLGSMetricsCell {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSMetricsSexCell, FLGSMetricsCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    int64_t biologicalSex() const { return biologicalSex_; }
    void setBiologicalSex(int64_t s) { biologicalSex_ = s; }
    void setPreloadedSex(int64_t sex);
    int64_t numberOfRowsInScrollWheel(const Id &wheel);
    std::string scrollWheelTitleForItemAtIndex(const Id &wheel, int64_t index);
    void scrollWheelDidChangeCurrentIndexTo(const Id &wheel, int64_t index);

  private:
    std::vector<std::shared_ptr<_FLGSBiologicalSexChoice>> options_;
    int64_t biologicalSex_ = 0;
};

class FLGSMetricsWheelchairUseCell : public FLGSMetricsCell {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSMetricsWheelchairUseCell, FLGSMetricsCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    int64_t wheelchairUse() const { return wheelchairUse_; }
    void setWheelchairUse(int64_t w) { wheelchairUse_ = w; }
    void setPreloadedWheelchairUse(int64_t use);
    int64_t numberOfRowsInScrollWheel(const Id &wheel);
    std::string scrollWheelTitleForItemAtIndex(const Id &wheel, int64_t index);
    void scrollWheelDidChangeCurrentIndexTo(const Id &wheel, int64_t index);

  private:
    std::vector<std::shared_ptr<_FLGSWheelchairUse>> options_;
    int64_t wheelchairUse_ = 0;
};

class FLGSMetricsWeightCell : public FLGSMetricsCell {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSMetricsWeightCell, FLGSMetricsCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    std::shared_ptr<VKQuantity> weight() const { return weight_; }
    void setWeight(const std::shared_ptr<VKQuantity> &w) { weight_ = w; }
    void setPreloadedWeightForBiologicalSex(const std::shared_ptr<VKQuantity> &weight, int64_t sex);
    int64_t numberOfRowsInScrollWheel(const Id &wheel);
    std::string scrollWheelTitleForItemAtIndex(const Id &wheel, int64_t index);
    void scrollWheelDidChangeCurrentIndexTo(const Id &wheel, int64_t index);
    std::string stringFromScrollIndex(int64_t index) const;
    int64_t localWeightUnit() const { return localWeightUnit_; }
    double valueAtRow(int64_t row) const;
    // The row of a weight in the cell's unit: the nearest row when outside
    // the wheel; none for a value that is not a number.
    std::optional<int64_t> rowForWeight(double valueInUnit) const;

  private:
    void _commonInit();
    std::shared_ptr<QFMassFormatter> massFormatter_;
    int64_t localWeightUnit_ = 0;
    std::shared_ptr<VKUnit> massUnit_;
    std::shared_ptr<VKQuantity> weight_;
};

class FLGSMetricsHeightCell : public FLGSMetricsCell {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSMetricsHeightCell, FLGSMetricsCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    std::shared_ptr<VKQuantity> height() const { return height_; }
    void setHeight(const std::shared_ptr<VKQuantity> &h) { height_ = h; }
    void setPreloadedHeightForBiologicalSex(const std::shared_ptr<VKQuantity> &height, int64_t sex);
    int64_t numberOfRowsInScrollWheel(const Id &wheel);
    std::string scrollWheelTitleForItemAtIndex(const Id &wheel, int64_t index);
    void scrollWheelDidChangeCurrentIndexTo(const Id &wheel, int64_t index);
    std::string stringFromScrollIndex(int64_t index) const;
    bool usesImperialUnits() const { return useImperialUnits_; }
    std::optional<int64_t> rowForHeight(double valueInUnit) const;

  private:
    std::shared_ptr<VKQuantity> quantityAtRow(int64_t row) const;
    bool useImperialUnits_ = false;
    std::shared_ptr<VKQuantity> height_;
};

class FLGSMetricsBirthdayCell : public UITableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSMetricsBirthdayCell, UITableViewCell)
    Id init() { return initWithStyleReuseIdentifier(0, ""); }
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    Id birthday() const { return birthday_; }
    void setBirthday(const Id &b) { birthday_ = b; }
    std::shared_ptr<FUDatePicker> datePicker() const { return datePicker_; }
    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }
    void setTitleLabel(const std::shared_ptr<UILabel> &l) { titleLabel_ = l; }
    void setTitle(const std::string &title);
    void setPreloadedBirthday(const Id &birthday);
    void datePickerDidSelectDate(const Id &picker, const Id &date);
    void layoutSubviews();

  private:
    Id birthday_;
    std::shared_ptr<FUDatePicker> datePicker_;
    std::shared_ptr<UILabel> titleLabel_;
    Id maxDate_;
};

// The row of a preloaded weight (in the wheel's unit, a mass-formatter
// unit) or height (inches or centimetres): the nearest row when outside the
// wheel; none for a value that is not a number.
int64_t FLGSWeightRows(int64_t massFormatterUnit);
std::optional<int64_t> FLGSWeightRow(int64_t massFormatterUnit, double value);
int64_t FLGSHeightRows(bool imperial);
std::optional<int64_t> FLGSHeightRow(bool imperial, double value);
// The index of the first choice with the code (0, not set, as the first
// choice's code 1); none when no choice has it.
std::optional<size_t> FLGSChoiceIndex(const std::vector<int64_t> &codes, int64_t code);

// Thirty years before now: a birthday to start from.
Id FLGSDefaultBirthday();
// A later date than the limit is refused (false).
bool FLGSBirthdayAllowed(const Id &date, const Id &maxDate);

}  // namespace apps
