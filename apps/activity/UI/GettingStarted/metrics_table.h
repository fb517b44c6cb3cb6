/*
 * The table controller shares ownership of its settings controller and refers to its delegate
 * weakly. Beside them it keeps one loaded flag for each of the five metrics, so whether a metric
 * has been loaded is recorded apart from its value. The row titles and values are optional
 * strings, which leaves room for a row with nothing to show. The label cell is a separate view
 * that keeps its own text and can report a size for a given width.
 */
#pragma once
// The personal metrics of the getting-started flow: an instruction, one row
// per metric (sex, age, weight, height, wheelchair use) with its value, and
// "Continue" once every metric has an answer (a value or Skip). A row opens
// its editor; every answer goes straight into the settings controller.

#include <memory>
#include <optional>
#include <string>

#include "apps/activity/UI/GettingStarted/metric_editors.h"

namespace apps {

// The multi-line instruction of the first section.
class FLGSLabelCell : public UITableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSLabelCell, UITableViewCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    // Returns the cell's stored string by value, so a caller's copy is not changed by a later
    // setText.
    std::string text() const { return text_; }
    void setText(const std::string &text);
    void layoutSubviews();
    CGSize labelSizeThatFitsWidth(CGFloat width) const;
    std::shared_ptr<UILabel> label() const { return label_; }

  private:
    std::shared_ptr<UILabel> label_;
    std::string text_;
    bool hasText_ = false;
};

class FLGSMetricsTableViewController : public KUICTableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSMetricsTableViewController, KUICTableViewController)
    Id initWithSettingsController(const std::shared_ptr<FIActivitySettingsController> &settings);
    // Locks the weak reference: the result is null when no delegate was set or it has gone, and
    // otherwise keeps the delegate alive while the caller holds it.
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    std::shared_ptr<FIActivitySettingsController> settingsController() const { return settings_; }
    bool prefersStatusBarHidden() const { return false; }
    void viewDidAppear(bool animated);

    // Fixed at three whatever table asks, so the other section callbacks have to cope with
    // sections 0 to 2.
    int64_t numberOfSectionsInTableView(const Id &) { return 3; }
    int64_t tableViewNumberOfRowsInSection(const Id &table, int64_t section);
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    CGFloat tableViewHeightForRowAtIndexPath(const Id &table, const Id &indexPath);
    CGFloat tableViewHeightForHeaderInSection(const Id &table, int64_t section);
    Id tableViewViewForHeaderInSection(const Id &table, int64_t section);
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);

    void setBiologicalSex(int64_t sex);
    void setBirthday(const Id &date);
    void setWeight(const std::shared_ptr<VKQuantity> &weight);
    void setHeight(const std::shared_ptr<VKQuantity> &height);
    void setWheelchairUse(int64_t use);
    void dismiss();
    void setGoal(const Id &sender);

    bool _labelWidthCheck();
    void _populateFromActivitySettingsController(const std::shared_ptr<FIActivitySettingsController> &settings);
    bool _haveAllData() const;
    void didUpdateValue();
    // An empty optional differs from an empty string, so callers must test the result before using
    // it.
    std::optional<std::string> _metricTitleForIndexPath(const Id &indexPath) const;
    std::optional<std::string> _metricValueForIndexPath(const Id &indexPath) const;
    std::optional<std::string> _stringValueForSex() const;
    std::optional<std::string> _stringValueForBirthday() const;
    std::optional<std::string> _stringValueForWeight() const;
    std::optional<std::string> _stringValueForHeight() const;
    std::optional<std::string> _stringValueForWheelchairUse() const;
    std::shared_ptr<FLGSMenuButtonCell> metricCell(int64_t row);
    std::shared_ptr<FLGSSetGoalButtonCell> submitButtonCell();
    bool showBothLabels() const { return showBothLabels_; }
    bool hasShownWheelchairDescription() const { return hasShownWheelchairDescription_; }
    int64_t localWeightUnit() const { return localWeightUnit_; }

  private:
    // The flag comes by pointer, so one function can write to whichever of the flags below it is
    // given.
    void applied(int64_t row, bool *loaded);
    std::shared_ptr<FIActivitySettingsController> settings_;
    // Weak, so that a delegate which owns this controller does not form a cycle with it.
    std::weak_ptr<QFObject> delegate_;
    // All start false, so a new controller counts no metric as loaded, whatever the settings hold.
    bool biologicalSexLoaded_ = false, birthdayLoaded_ = false, weightLoaded_ = false, heightLoaded_ = false,
         wheelchairUseLoaded_ = false;
    bool useImperialUnits_ = false;
    int64_t localWeightUnit_ = 0;
    bool showBothLabels_ = true, hasShownWheelchairDescription_ = false;
};

}  // namespace apps
