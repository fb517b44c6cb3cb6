/*
 * Implements the two full-screen editors that collect one personal metric each, plus the centred
 * text row both use for their buttons. Each controller serves its own table: tapping a button row
 * sends the chosen value, or a zero or null value for a skip, to a weakly held delegate through a
 * runtime selector, and then sends "dismiss". The set-metric editor reads its value from a picker
 * cell at the moment OK is tapped, while the birthday editor keeps the last accepted date as the
 * wheels turn. The metric must be selected before the first editor's table is shown, because that
 * call creates the picker row.
 */
#include "apps/activity/UI/GettingStarted/metric_editors.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

// Gives -1 when the object is not an index path, so callers that compare against real rows simply
// match none of them.
int64_t rowOf(const Id &indexPath) {
    auto p = platform::runtime::cast<QFIndexPath>(indexPath);
    return p ? p->row() : -1;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(FLGSButtonCell) { c.method<&FLGSButtonCell::layoutSubviews>("layoutSubviews"); }

// Builds a new cell on each call rather than dequeuing one, so a button row carries no state over
// from an earlier use.
std::shared_ptr<FLGSButtonCell> FLGSButtonCell::cellWithText(const std::string &text) {
    auto cell = make<FLGSButtonCell>(FLGSButtonCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel, int64_t{0}, std::string());
    cell->textLabel()->setText(text);
    cell->textLabel()->setTextAlignment(QFTextAlignmentCenter);
    return cell;
}

void FLGSButtonCell::layoutSubviews() {
    // The superclass lays out first because the frame read on the next line has to be the final
    // one for this pass.
    sendSuper<void()>(KUICTableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect f = contentView()->frame();
    // Size comes before position: sizeToFit changes the label's width, so centring earlier would
    // leave the text off centre. In a content view of 136 by 43 the centre lands at (68, 21.5).
    textLabel()->sizeToFit();
    textLabel()->setCenter(CGPointMake(f.size.width / 2, f.size.height / 2));
}

// ---- the set-metric editor ----

#define FLGS_TABLE_METHODS(Cls)                                                                       \
    c.method<&Cls::numberOfSectionsInTableView>("numberOfSectionsInTableView:");                      \
    c.method<&Cls::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");               \
    c.method<&Cls::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");               \
    c.method<&Cls::tableViewHeightForRowAtIndexPath>("tableView:heightForRowAtIndexPath:");           \
    c.method<&Cls::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");           \
    c.method<&Cls::prefersStatusBarHidden>("prefersStatusBarHidden")

PLATFORM_RUNTIME_REGISTER(FLGSSetMetricTableViewController) {
    // The macro leaves out its last semicolon, which is supplied here. It binds the same selectors
    // for both editors, so each class must have a member function under every name the macro
    // lists.
    FLGS_TABLE_METHODS(FLGSSetMetricTableViewController);
    c.property<&FLGSSetMetricTableViewController::metricSelected, &FLGSSetMetricTableViewController::setMetricSelected>(
        "metricSelected");
    c.property<&FLGSSetMetricTableViewController::pickerCell, &FLGSSetMetricTableViewController::setPickerCell>("pickerCell");
    c.property<&FLGSSetMetricTableViewController::delegate, &FLGSSetMetricTableViewController::setDelegate>("delegate");
    c.method<&FLGSSetMetricTableViewController::viewDidLoad>("viewDidLoad");
}

// Maps the row number of the metrics table to the picker cell for that metric. A cell is created
// only when none is present, so one assigned through setPickerCell is kept, and a later call with
// another metric changes metricSelected_ but not the cell. An unknown number creates no cell.
void FLGSSetMetricTableViewController::setMetricSelected(int64_t metric) {
    metricSelected_ = metric;
    if (!pickerCell_) {
        Class *cls = nullptr;
        switch (metric) {
            case 0: cls = FLGSMetricsSexCell::runtimeClass(); break;
            case 1: cls = FLGSMetricsBirthdayCell::runtimeClass(); break;
            case 2: cls = FLGSMetricsWeightCell::runtimeClass(); break;
            case 3: cls = FLGSMetricsHeightCell::runtimeClass(); break;
            case 4: cls = FLGSMetricsWheelchairUseCell::runtimeClass(); break;
            default: break;
        }
        if (cls) pickerCell_ = make<UITableViewCell>(cls, "init"_sel);
    }
    // Applies to a supplied cell as well as a created one, since the picker row is operated in
    // place and is not a button.
    if (pickerCell_) pickerCell_->setSelectionStyle(0);
}

void FLGSSetMetricTableViewController::viewDidLoad() {
    sendSuper<void()>(UITableViewController::runtimeClass(), this, "viewDidLoad"_sel);
    view()->setBackgroundColor(UIColor::blackColor());
    if (auto table = tableView()) {
        // The rows are sized to fill the screen, so the table itself does not need to scroll.
        table->setScrollEnabled(false);
        table->setSeparatorStyle(0);
    }
}

Id FLGSSetMetricTableViewController::tableViewCellForRowAtIndexPath(const Id &, const Id &indexPath) {
    switch (rowOf(indexPath)) {
        // The same stored instance is returned each time. answer() later reads the value from this
        // object, so a fresh cell here would lose what was picked.
        case 0: return pickerCell_;
        case 1: return FLGSButtonCell::cellWithText(FLLocalizedString("OK"));
        default: return FLGSButtonCell::cellWithText(FLLocalizedString("Skip"));
    }
}

// With the second value of each pair the three rows add up to 98 + 48.5 + 48.5 = 195 points, and
// with the first to 85 + 43 + 43 = 171.
CGFloat FLGSSetMetricTableViewController::tableViewHeightForRowAtIndexPath(const Id &, const Id &indexPath) {
    return rowOf(indexPath) == 0 ? FLByVariant(85.0f, 98.0f) : FLByVariant(43.0f, 48.5f);
}

// Turns the tapped button into one setter message on the delegate, picked by metricSelected_,
// followed by "dismiss". On a skip the picker cell is not asked at all: sex and wheelchair use
// send 0, the others send null.
void FLGSSetMetricTableViewController::answer(bool skip) {
    // Locking the weak reference once keeps the delegate alive across both messages. With no live
    // delegate, neither the value nor "dismiss" is sent.
    Id d = delegate();
    if (!d) return;
    Id cell = pickerCell_;
    switch (metricSelected_) {
        case 0:
            // The signature given to send must agree with the method registered on the delegate,
            // because the selector is resolved at run time. Here that is an int64_t, while weight
            // and height pass a VKQuantity pointer.
            send<void(int64_t)>(d, "setBiologicalSex:"_sel, skip ? 0 : send<int64_t>(cell, "biologicalSex"_sel));
            break;
        case 1: send<void(Id)>(d, "setBirthday:"_sel, skip ? Id() : send<Id>(cell, "birthday"_sel)); break;
        case 2:
            send<void(std::shared_ptr<VKQuantity>)>(d, "setWeight:"_sel,
                                                    skip ? nullptr : send<std::shared_ptr<VKQuantity>>(cell, "weight"_sel));
            break;
        case 3:
            send<void(std::shared_ptr<VKQuantity>)>(d, "setHeight:"_sel,
                                                    skip ? nullptr : send<std::shared_ptr<VKQuantity>>(cell, "height"_sel));
            break;
        case 4:
            send<void(int64_t)>(d, "setWheelchairUse:"_sel, skip ? 0 : send<int64_t>(cell, "wheelchairUse"_sel));
            break;
        default: break;
    }
    // Sent after the value, so the delegate has stored the answer and refreshed its row before the
    // editor goes away.
    send<void>(d, "dismiss"_sel);
}

void FLGSSetMetricTableViewController::tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath) {
    int64_t row = rowOf(indexPath);
    // Row 1 is OK and row 2 is Skip, so the comparison doubles as the skip flag. A tap on the
    // picker row 0 only reaches the deselect below.
    if (row == 1 || row == 2) answer(row == 2);
    if (auto t = platform::runtime::cast<UITableView>(table)) t->deselectRowAtIndexPathAnimated(indexPath, true);
}

// ---- the birthday editor ----

PLATFORM_RUNTIME_REGISTER(FLGSSetBirthdayViewController) {
    FLGS_TABLE_METHODS(FLGSSetBirthdayViewController);
    c.method<&FLGSSetBirthdayViewController::init>("init");
    c.method<&FLGSSetBirthdayViewController::setPreloadedBirthday>("setPreloadedBirthday:");
    c.method<&FLGSSetBirthdayViewController::datePickerDidSelectDate>("datePicker:didSelectDate:");
    c.property<&FLGSSetBirthdayViewController::delegate, &FLGSSetBirthdayViewController::setDelegate>("delegate");
    c.property<&FLGSSetBirthdayViewController::birthday, &FLGSSetBirthdayViewController::setBirthday>("birthday");
    c.property<&FLGSSetBirthdayViewController::datePicker, &FLGSSetBirthdayViewController::setDatePicker>("datePicker");
    c.property<&FLGSSetBirthdayViewController::tableView, &FLGSSetBirthdayViewController::setTableView>("tableView");
    // The class derives from a plain view controller, so it declares the table roles itself. It
    // also takes the picker's selection callback.
    c.conformsTo("UITableViewDelegate");
    c.conformsTo("UITableViewDataSource");
    c.conformsTo("FUDatePickerDelegate");
}

// Builds the whole view hierarchy up front, so the picker and the date limit exist by the time
// setPreloadedBirthday is called.
Id FLGSSetBirthdayViewController::init() {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    view()->setBackgroundColor(UIColor::blackColor());
    setTitle(FLLocalizedString("Age"));
    CGRect screen = UIScreen::mainScreen()->bounds();
    datePicker_ = make<FUDatePicker>(FUDatePicker::runtimeClass(), "init"_sel);
    datePicker_->setDelegate(self);
    datePicker_->setFrame(CGRectMake(0, 0, screen.size.width, FLByVariant(81.0f, 94.0f)));
    // The upper limit is taken once, when the editor is created, and each later selection is
    // checked against it.
    maxDate_ = currentDate();
    for (const auto &w : {datePicker_->monthWheel(), datePicker_->dateWheel(), datePicker_->yearWheel()})
        w->scrollView()->setCrownInputScrollDirection(2);
    // Gives the month wheel the crown first. The metrics table claims it back in its own
    // viewDidAppear.
    datePicker_->monthWheel()->scrollView()->becomeFirstResponder();
    view()->addSubview(datePicker_);
    // Leaves 4 points below the picker (81 to 85, or 94 to 98). On a screen 195 points high with
    // the larger values, 97 points remain, exactly two rows of 48.5.
    CGFloat top = FLByVariant(85.0f, 98.0f);
    tableView_ = make<UITableView>(UITableView::runtimeClass(), "initWithFrame:style:"_sel,
                                   CGRectMake(0, top, screen.size.width, screen.size.height - top), int64_t{0});
    tableView_->setBackgroundColor(UIColor::blackColor());
    tableView_->setDelegate(self);
    tableView_->setDataSource(self);
    tableView_->setScrollEnabled(false);
    tableView_->setSeparatorStyle(0);
    view()->addSubview(tableView_);
    return self;
}

// Must run after init. A null birthday falls back to the default one, so the wheels have a
// starting date.
void FLGSSetBirthdayViewController::setPreloadedBirthday(const Id &birthday) {
    Id date = birthday ? birthday : FLGSDefaultBirthday();
    datePicker_->setDate(date);
    // Called directly so that birthday_ is filled through the same check as a wheel turn. OK then
    // has a value to send even if the user never touches the picker.
    datePickerDidSelectDate(datePicker_, date);
}

void FLGSSetBirthdayViewController::datePickerDidSelectDate(const Id &, const Id &date) {
    if (!FLGSBirthdayAllowed(date, maxDate_)) {
        // A birthday after today snaps back to the last one taken.
        if (birthday_) datePicker_->setDate(birthday_);
        // A rejected date leaves birthday_ as it was, so OK sends the last accepted date.
        return;
    }
    birthday_ = date;
}

Id FLGSSetBirthdayViewController::tableViewCellForRowAtIndexPath(const Id &, const Id &indexPath) {
    return FLGSButtonCell::cellWithText(FLLocalizedString(rowOf(indexPath) == 0 ? "OK" : "Skip"));
}

CGFloat FLGSSetBirthdayViewController::tableViewHeightForRowAtIndexPath(const Id &, const Id &) { return FLByVariant(43.0f, 48.5f); }

// Here OK is row 0 and Skip is row 1, one lower than in the set-metric editor, because the picker
// is a separate view and not a table row.
void FLGSSetBirthdayViewController::tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath) {
    int64_t row = rowOf(indexPath);
    if (Id d = delegate(); d && (row == 0 || row == 1)) {
        // Null stands for a skipped birthday, and the delegate records it as an answer.
        send<void(Id)>(d, "setBirthday:"_sel, row == 0 ? birthday_ : Id());
        send<void>(d, "dismiss"_sel);
    }
    if (auto t = platform::runtime::cast<UITableView>(table)) t->deselectRowAtIndexPathAnimated(indexPath, true);
}

}  // namespace apps
