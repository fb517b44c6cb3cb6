/*
 * Declares the controllers as runtime classes whose methods are also reached by selector name, so
 * the names and signatures here must stay in step with the registrations in the source file. Both
 * controllers act as their own table's source and hold their delegate weakly, while they own their
 * picker and views.
 */
#pragma once
// The two editors a metric row opens: the set-metric editor (a picker cell
// over OK and Skip) and the birthday editor (a date picker over OK and
// Skip). Both hand the answer to their delegate, then ask it to dismiss them.

#include <memory>
#include <string>

#include "apps/activity/UI/GettingStarted/metric_cells.h"

namespace apps {

// The centred text row of OK and Skip.
class FLGSButtonCell : public KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSButtonCell, KUICTableViewCell)
    void layoutSubviews();
    static std::shared_ptr<FLGSButtonCell> cellWithText(const std::string &text);
};

// Usable only after setMetricSelected, which picks both the row 0 cell and the message that
// carries the answer.
class FLGSSetMetricTableViewController : public UITableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSSetMetricTableViewController, UITableViewController)
    int64_t metricSelected() const { return metricSelected_; }
    // Also creates the picker cell, so call it before reading pickerCell() to preload a value.
    void setMetricSelected(int64_t metric);
    std::shared_ptr<UITableViewCell> pickerCell() const { return pickerCell_; }
    void setPickerCell(const std::shared_ptr<UITableViewCell> &c) { pickerCell_ = c; }
    // Returns an owning reference, or null once the delegate is gone, so test the result before
    // sending to it.
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    void viewDidLoad();
    bool prefersStatusBarHidden() const { return true; }
    int64_t numberOfSectionsInTableView(const Id &) { return 1; }
    // Picker, OK and Skip, in that order. The row numbers in the cell, height and selection
    // methods depend on it.
    int64_t tableViewNumberOfRowsInSection(const Id &, int64_t) { return 3; }
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    CGFloat tableViewHeightForRowAtIndexPath(const Id &table, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);

  private:
    void answer(bool skip);
    // No metric chosen yet. In this state OK and Skip send only "dismiss".
    int64_t metricSelected_ = -1;
    std::shared_ptr<UITableViewCell> pickerCell_;
    // Weak because the delegate presents this editor, and an owning pointer back could keep both
    // alive.
    std::weak_ptr<QFObject> delegate_;
};

// Expects init, then setPreloadedBirthday, before it is presented. The accepted date lives in
// birthday_, not in the picker.
class FLGSSetBirthdayViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSSetBirthdayViewController, UIViewController)
    Id init();
    void setPreloadedBirthday(const Id &birthday);
    void datePickerDidSelectDate(const Id &picker, const Id &date);
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    Id birthday() const { return birthday_; }
    // Stores the date as given, without the limit check and without moving the wheels, unlike
    // setPreloadedBirthday.
    void setBirthday(const Id &b) { birthday_ = b; }
    std::shared_ptr<FUDatePicker> datePicker() const { return datePicker_; }
    void setDatePicker(const std::shared_ptr<FUDatePicker> &p) { datePicker_ = p; }
    std::shared_ptr<UITableView> tableView() const { return tableView_; }
    void setTableView(const std::shared_ptr<UITableView> &t) { tableView_ = t; }
    bool prefersStatusBarHidden() const { return true; }
    int64_t numberOfSectionsInTableView(const Id &) { return 1; }
    // Only OK and Skip, since the picker sits above the table.
    int64_t tableViewNumberOfRowsInSection(const Id &, int64_t) { return 2; }
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    CGFloat tableViewHeightForRowAtIndexPath(const Id &table, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);

  private:
    std::shared_ptr<FUDatePicker> datePicker_;
    std::shared_ptr<UITableView> tableView_;
    // birthday_ is the last date that passed the check against maxDate_, unless it was set
    // directly through the property.
    Id birthday_, maxDate_;
    std::weak_ptr<QFObject> delegate_;
};

}  // namespace apps
