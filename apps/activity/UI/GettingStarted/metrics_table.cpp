/*
 * Runs the "Get Started" table: an instruction row, five metric rows and a submit button, in
 * sections 0, 1 and 2. Tapping a metric row presents an editor preloaded from the settings object.
 * The editor sends its answer back by selector, and the matching setter writes it to the settings,
 * marks the row as answered, refreshes the row's cell and re-evaluates the submit button. The
 * answered flags are separate from the values because a skipped metric is stored as zero or null
 * yet still counts. Once every flag is set, the button hands the settings object to the delegate.
 */
#include "apps/activity/UI/GettingStarted/metrics_table.h"

#include <cmath>

#include "platform/base/assert.h"
#include "platform/fitness/settings.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

// Returns -1 for anything that is not an index path, which matches no section.
int64_t sectionOf(const Id &indexPath) {
    auto p = platform::runtime::cast<QFIndexPath>(indexPath);
    return p ? p->section() : -1;
}

int64_t rowOf(const Id &indexPath) {
    auto p = platform::runtime::cast<QFIndexPath>(indexPath);
    return p ? p->row() : -1;
}

std::string numberText(double value) { return VUZOFormattingManager::stringWithNumberDecimalPrecision(FLNumber(value), 1); }

// Localization keys indexed by row. The same numbering, 0 sex, 1 birthday, 2 weight, 3 height and
// 4 wheelchair use, is repeated in the value switch, the calls to applied() and the editor's
// setMetricSelected, so a reorder must touch all of them.
constexpr const char *kMetricTitles[] = {"Sex", "Age", "Weight", "Height", "WHEELCHAIR_USE"};

}  // namespace

// ---- the instruction cell ----

PLATFORM_RUNTIME_REGISTER(FLGSLabelCell) {
    c.method<&FLGSLabelCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.property<&FLGSLabelCell::text, &FLGSLabelCell::setText>("text");
    c.method<&FLGSLabelCell::layoutSubviews>("layoutSubviews");
    c.method<&FLGSLabelCell::labelSizeThatFitsWidth>("labelSizeThatFitsWidth:");
    c.ivar<&FLGSLabelCell::label_>("_label", "UILabel");
    c.ivar<&FLGSLabelCell::text_>("_text");
}

Id FLGSLabelCell::initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier) {
    Id self = sendSuper<Id(int64_t, std::string)>(UITableViewCell::runtimeClass(), this, "initWithStyle:reuseIdentifier:"_sel,
                                                  style, reuseIdentifier);
    setBackgroundColor(UIColor::blackColor());
    setSelectionStyle(0);
    return self;
}

// Creates the label on first use and reuses it afterwards, so a dequeued cell does not gain a
// second label.
void FLGSLabelCell::setText(const std::string &text) {
    // hasText_ tells "never set" from "set to an empty string". Without it, a first call with
    // empty text would match the initial text_ and no label would be created.
    if (hasText_ && text == text_) return;
    hasText_ = true;
    text_ = text;
    if (!label_) {
        label_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        label_->setFont(platform::fitness::fu_bodyShortFont());
        label_->setTextColor(VUZOMetricColors::systemGrayTextColor());
        label_->setBackgroundColor(UIColor::blackColor());
        // Zero means no line limit, so long translations wrap. The height is then found by
        // labelSizeThatFitsWidth.
        label_->setNumberOfLines(0);
        contentView()->addSubview(label_);
    }
    label_->setText(text);
    label_->sizeToFit();
    // sizeToFit gives the label a size of its own, so a layout pass is requested to put it back to
    // the inset frame.
    setNeedsLayout();
}

void FLGSLabelCell::layoutSubviews() {
    sendSuper<void()>(UITableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    // Insets the label by 3 points on each side: a cell 136 wide gives a label 130 wide at x = 3.
    // labelSizeThatFitsWidth must subtract the same 6.
    if (label_) label_->setFrame(CGRectMake(b.origin.x + 3, b.origin.y, b.size.width - 6, b.size.height));
}

// Measures the text at the width layoutSubviews will give it and adds 3 points of height. For a
// cell width of 136 the text is measured at 130, and a text height of 30 yields a row of 33.
// Before any text is set the result is 0 by 3.
CGSize FLGSLabelCell::labelSizeThatFitsWidth(CGFloat width) const {
    if (!label_) return CGSizeMake(0, 3);
    // The very large height leaves only the width as a constraint, so wrapped text is measured in
    // full.
    CGSize s = label_->sizeThatFits(CGSizeMake(width - 6, 100000));
    return CGSizeMake(s.width, s.height + 3);
}

// ---- the table ----

PLATFORM_RUNTIME_REGISTER(FLGSMetricsTableViewController) {
    c.method<&FLGSMetricsTableViewController::initWithSettingsController>("initWithSettingsController:");
    c.property<&FLGSMetricsTableViewController::delegate, &FLGSMetricsTableViewController::setDelegate>("delegate");
    c.property<&FLGSMetricsTableViewController::settingsController>("settingsController");
    c.method<&FLGSMetricsTableViewController::prefersStatusBarHidden>("prefersStatusBarHidden");
    c.method<&FLGSMetricsTableViewController::viewDidAppear>("viewDidAppear:");
    c.method<&FLGSMetricsTableViewController::numberOfSectionsInTableView>("numberOfSectionsInTableView:");
    c.method<&FLGSMetricsTableViewController::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&FLGSMetricsTableViewController::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&FLGSMetricsTableViewController::tableViewHeightForRowAtIndexPath>("tableView:heightForRowAtIndexPath:");
    c.method<&FLGSMetricsTableViewController::tableViewHeightForHeaderInSection>("tableView:heightForHeaderInSection:");
    c.method<&FLGSMetricsTableViewController::tableViewViewForHeaderInSection>("tableView:viewForHeaderInSection:");
    c.method<&FLGSMetricsTableViewController::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    // From here to "dismiss" are the selectors both editors send. They look them up by name, so a
    // renamed method still needs its old string here.
    c.method<&FLGSMetricsTableViewController::setBiologicalSex>("setBiologicalSex:");
    c.method<&FLGSMetricsTableViewController::setBirthday>("setBirthday:");
    c.method<&FLGSMetricsTableViewController::setWeight>("setWeight:");
    c.method<&FLGSMetricsTableViewController::setHeight>("setHeight:");
    c.method<&FLGSMetricsTableViewController::setWheelchairUse>("setWheelchairUse:");
    c.method<&FLGSMetricsTableViewController::dismiss>("dismiss");
    c.method<&FLGSMetricsTableViewController::setGoal>("setGoal:");
    c.method<&FLGSMetricsTableViewController::didUpdateValue>("didUpdateValue");
    c.ivar<&FLGSMetricsTableViewController::settings_>("_settingsController", "FIActivitySettingsController");
    c.ivar<&FLGSMetricsTableViewController::hasShownWheelchairDescription_>("_hasShownWheelchairDescription");
    c.ivar<&FLGSMetricsTableViewController::showBothLabels_>("_showBothLabels");
    c.conformsTo("FLGSSetMetricTableViewControllerDelegate");
}

// Lists what an editor may send to its delegate. The editors hold the delegate as a plain Id, so
// these strings are the contract between them.
PLATFORM_RUNTIME_PROTOCOL("FLGSSetMetricTableViewControllerDelegate") {
    for (const char *m : {"dismiss", "setBirthday:", "setBiologicalSex:", "setWeight:", "setHeight:", "setWheelchairUse:"})
        p.instanceMethod(m);
}

// The order matters towards the end: the unit choices and the label layout are settled before the
// stored values are applied, because applying one can format it at once.
Id FLGSMetricsTableViewController::initWithSettingsController(const std::shared_ptr<FIActivitySettingsController> &settings) {
    Id self = sendSuper<Id(int64_t)>(KUICTableViewController::runtimeClass(), this, "initWithStyle:"_sel, int64_t{0});
    settings_ = settings;
    if (auto table = tableView()) {
        table->setSeparatorStyle(0);
        table->setBackgroundColor(UIColor::blackColor());
    }
    setTitle(FLLocalizedString("Get Started"));
    useImperialUnits_ = !platform::fitness::VUZOCurrentLocaleUsesMetricSystem();
    QFMassFormatter formatter;
    formatter.setForPersonMassUse(true);
    // The returned text is discarded. The call is made for its output argument, which reports the
    // unit the formatter chose for a person's mass, using 60 kg as a sample.
    formatter.unitStringFromKilogramsUsedUnit(60.0, &localWeightUnit_);
    // Decided once here and reused for both cell setup and row heights, so the two agree.
    showBothLabels_ = _labelWidthCheck();
    _populateFromActivitySettingsController(settings);
    return self;
}

void FLGSMetricsTableViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(KUICTableViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    // The crown scrolls the rows whenever the table shows (an editor's wheel had it).
    if (auto table = tableView()) table->becomeFirstResponder();
}

// Decides whether a metric row has room for its title and value together. It measures one sample
// pair, the localized "Sex" and "Skip", and the result is used for all metric rows.
bool FLGSMetricsTableViewController::_labelWidthCheck() {
    auto measure = [](const std::string &text, CGFloat size) {
        auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        label->setFont(UIFont::systemFontOfSize(size));
        label->setText(text);
        label->sizeToFit();
        return label->frame().size.width;
    };
    CGFloat sum = measure(FLLocalizedString("Sex"), FLByVariant(15.0f, 16.0f)) + measure(FLLocalizedString("Skip"), FLByVariant(12.0f, 13.0f));
    // Falls back to the screen width when there is no table to measure.
    auto table = tableView();
    CGFloat width = table ? table->bounds().size.width : UIScreen::mainScreen()->bounds().size.width;
    // Reserves 19 points besides the text. With a width of 136 the limit is 117, so labels of 30
    // and 25 points fit, while 70 and 50 do not.
    return sum <= width - 14 - 5;
}

// Marks as answered only the metrics that already hold a real value. Zero or null is left
// unanswered here, so a metric skipped on an earlier run has to be answered or skipped again.
void FLGSMetricsTableViewController::_populateFromActivitySettingsController(
    const std::shared_ptr<FIActivitySettingsController> &settings) {
    // With no settings every flag stays false, which also keeps the value methods below from
    // reading settings_.
    if (!settings) return;
    if (settings->dateOfBirth()) applied(1, &birthdayLoaded_);
    if (settings->biologicalSex() != 0) applied(0, &biologicalSexLoaded_);
    if (settings->height()) applied(3, &heightLoaded_);
    if (settings->weight()) applied(2, &weightLoaded_);
    if (settings->wheelchairUse() != 0) applied(4, &wheelchairUseLoaded_);
}

int64_t FLGSMetricsTableViewController::tableViewNumberOfRowsInSection(const Id &, int64_t section) {
    switch (section) {
        case 0: return 1;
        case 1: return 5;
        case 2: return 1;
        default: PLATFORM_ASSERT(!"Should never ask for rows in this section.");
    }
}

// Asserts the row range before indexing the title array, since rowOf can return -1.
std::optional<std::string> FLGSMetricsTableViewController::_metricTitleForIndexPath(const Id &indexPath) const {
    int64_t row = rowOf(indexPath);
    PLATFORM_ASSERT(row >= 0 && row < 5 && "We should never ask for a cell for this row.");
    return FLLocalizedString(kMetricTitles[row]);
}

// An empty optional means the row is not answered yet, which is different from the text "Skip" for
// one the user passed over.
std::optional<std::string> FLGSMetricsTableViewController::_metricValueForIndexPath(const Id &indexPath) const {
    switch (rowOf(indexPath)) {
        case 0: return _stringValueForSex();
        case 1: return _stringValueForBirthday();
        case 2: return _stringValueForWeight();
        case 3: return _stringValueForHeight();
        case 4: return _stringValueForWheelchairUse();
        default: PLATFORM_ASSERT(!"We should never ask for a cell for this row.");
    }
}

Id FLGSMetricsTableViewController::tableViewCellForRowAtIndexPath(const Id &tableId, const Id &indexPath) {
    auto table = platform::runtime::cast<UITableView>(tableId);
    switch (sectionOf(indexPath)) {
        case 0: {
            // A cell is dequeued by identifier and cast to the expected class. If there is no
            // table or no matching cell, a new one is made with the same identifier so it can be
            // reused later.
            auto cell = table ? platform::runtime::cast<FLGSLabelCell>(table->dequeueReusableCellWithIdentifier("Label")) : nullptr;
            if (!cell)
                cell = make<FLGSLabelCell>(FLGSLabelCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel, int64_t{0},
                                           std::string("Label"));
            cell->setText(FLLocalizedString("Provide a little information about yourself:"));
            return cell;
        }
        case 1: {
            auto cell = table ? platform::runtime::cast<FLGSMenuButtonCell>(table->dequeueReusableCellWithIdentifier("MTC")) : nullptr;
            if (!cell)
                cell = make<FLGSMenuButtonCell>(FLGSMenuButtonCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                                int64_t{0}, std::string("MTC"));
            if (auto title = _metricTitleForIndexPath(indexPath)) cell->setTitle(*title);
            if (auto value = _metricValueForIndexPath(indexPath)) cell->setMetricsValue(value);
            cell->setShowBothLabels(showBothLabels_);
            return cell;
        }
        case 2: {
            auto cell = table ? platform::runtime::cast<FLGSSetGoalButtonCell>(table->dequeueReusableCellWithIdentifier("Submit"))
                              : nullptr;
            if (!cell)
                cell = make<FLGSSetGoalButtonCell>(FLGSSetGoalButtonCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                                   int64_t{0}, std::string("Submit"));
            // The target is removed before it is added, so a reused cell ends up with one
            // registration however often it is configured.
            cell->setGoalButton()->removeTargetActionForControlEvents(shared_from_this(), "setGoal:", UIControlEventTouchUpInside);
            cell->setGoalButton()->addTargetActionForControlEvents(shared_from_this(), "setGoal:", UIControlEventTouchUpInside);
            // Sets the state when the cell is built, since didUpdateValue can only reach a submit
            // cell the table already has.
            cell->setEnabled(_haveAllData());
            return cell;
        }
        default: PLATFORM_ASSERT(!"Should never hit this case.");
    }
}

// Obtains the configured cell for the row and lets its type choose the measurement, so the height
// is based on the same text and label mode that will be shown.
CGFloat FLGSMetricsTableViewController::tableViewHeightForRowAtIndexPath(const Id &table, const Id &indexPath) {
    Id cell = tableViewCellForRowAtIndexPath(table, indexPath);
    auto t = platform::runtime::cast<UITableView>(table);
    CGFloat width = t ? t->bounds().size.width : UIScreen::mainScreen()->bounds().size.width;
    if (auto label = platform::runtime::cast<FLGSLabelCell>(cell)) return label->labelSizeThatFitsWidth(width).height;
    if (platform::runtime::cast<FLGSMenuButtonCell>(cell))
        return FLGSMenuButtonCell::preferredHeightForTitleCellWidthShowsBothLabels(_metricTitleForIndexPath(indexPath).value_or(""),
                                                                                  width, showBothLabels_);
    // Reached by the submit button, the one cell type not matched above.
    return FLByVariant(41.5f, 47.5f);
}

// Only the submit section gets a gap, 4 points above the button. The other sections join without
// one.
CGFloat FLGSMetricsTableViewController::tableViewHeightForHeaderInSection(const Id &, int64_t section) {
    return section == 2 ? 4.0f : 0.0f;
}

Id FLGSMetricsTableViewController::tableViewViewForHeaderInSection(const Id &, int64_t) {
    auto header = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    header->setBackgroundColor(UIColor::blackColor());
    return header;
}

std::optional<std::string> FLGSMetricsTableViewController::_stringValueForSex() const {
    // The flag is tested before settings_ is read. Value 0 beyond this point therefore means the
    // user skipped, not that nothing was asked.
    if (!biologicalSexLoaded_) return std::nullopt;
    switch (settings_->biologicalSex()) {
        case 0: return FLLocalizedString("Skip");
        case 1: return FLLocalizedString("Female");
        case 2: return FLLocalizedString("Male");
        case 3: return FLLocalizedString("Other");
        // A value outside the known range shows as blank text but still counts as answered.
        default: return std::string();
    }
}

std::optional<std::string> FLGSMetricsTableViewController::_stringValueForBirthday() const {
    if (!birthdayLoaded_) return std::nullopt;
    if (!settings_->dateOfBirth()) return FLLocalizedString("Skip");
    // The row is titled "Age", so the stored birth date is shown as a number of years.
    return numberText(static_cast<double>(platform::fitness::FIAgeInYearsForDateOfBirth(settings_->dateOfBirth())));
}

// Converts the stored quantity to the unit found in init. Kilograms are the fallback for any unit
// other than pounds or stone.
std::optional<std::string> FLGSMetricsTableViewController::_stringValueForWeight() const {
    if (!weightLoaded_) return std::nullopt;
    auto weight = settings_->weight();
    if (!weight) return FLLocalizedString("Skip");
    double value;
    const char *key;
    if (localWeightUnit_ == QFMassFormatterUnitPound) {
        // Only pounds are rounded to a whole number first, so 154.3 becomes 154. Stone and
        // kilograms keep their fraction for the formatter, which is given a precision of 1.
        value = std::round(FLValueIn(weight, VKUnit::poundUnit()));
        key = "lb";
    } else if (localWeightUnit_ == QFMassFormatterUnitStone) {
        value = FLValueIn(weight, VKUnit::stoneUnit());
        key = "st";
    } else {
        value = FLValueIn(weight, VKUnit::unitFromString("kg"));
        key = "kg";
    }
    return numberText(value) + " " + FLLocalizedString(key);
}

std::optional<std::string> FLGSMetricsTableViewController::_stringValueForHeight() const {
    if (!heightLoaded_) return std::nullopt;
    if (!settings_->height()) return FLLocalizedString("Skip");
    // The last argument selects the unit style, 1 when the locale does not use the metric system
    // and 2 when it does.
    return VUZOSharedApplication::sharedApplication()->formattingManager()->localizedStringWithPersonHeightUnitStyle(
        settings_->height(), useImperialUnits_ ? 1 : 2);
}

std::optional<std::string> FLGSMetricsTableViewController::_stringValueForWheelchairUse() const {
    if (!wheelchairUseLoaded_) return std::nullopt;
    if (settings_->wheelchairUse() == 0) return FLLocalizedString("Skip");
    return FLLocalizedString(platform::fitness::VUZOWheelchairUseDisplayString(settings_->wheelchairUse()));
}

// Looks up the existing cell for a metric row and may return null, for example when the row is not
// on screen. Callers must check.
std::shared_ptr<FLGSMenuButtonCell> FLGSMetricsTableViewController::metricCell(int64_t row) {
    auto table = tableView();
    return table ? platform::runtime::cast<FLGSMenuButtonCell>(table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(row, 1)))
                 : nullptr;
}

std::shared_ptr<FLGSSetGoalButtonCell> FLGSMetricsTableViewController::submitButtonCell() {
    auto table = tableView();
    return table ? platform::runtime::cast<FLGSSetGoalButtonCell>(table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(0, 2)))
                 : nullptr;
}

// The common last step for every metric, whether loaded at start or sent by an editor. The
// settings must already hold the value, because the text for the cell is read back from them.
void FLGSMetricsTableViewController::applied(int64_t row, bool *loaded) {
    *loaded = true;
    // Works only because the flag was set just above; otherwise the value method would return an
    // empty optional. A row without a cell is skipped and gets its text when its cell is built.
    if (auto cell = metricCell(row)) cell->setMetricsValue(_metricValueForIndexPath(QFIndexPath::indexPathForRowInSection(row, 1)));
    didUpdateValue();
}

// Receives 0 when the user skips, which is stored as it is and shown as "Skip".
void FLGSMetricsTableViewController::setBiologicalSex(int64_t sex) {
    settings_->setBiologicalSex(sex);
    applied(0, &biologicalSexLoaded_);
}

void FLGSMetricsTableViewController::setBirthday(const Id &date) {
    // The settings keep a birthday as its calendar day.
    Id components = date;
    // Only a QFDate is converted. Components, or the null of a skipped birthday, pass through
    // unchanged.
    if (platform::runtime::cast<QFDate>(date)) components = QFCalendar::currentCalendar()->componentsFromDate(date);
    settings_->setDateOfBirth(components);
    applied(1, &birthdayLoaded_);
}

// A null weight records a skip: the stored value is cleared and the row is still marked as
// answered.
void FLGSMetricsTableViewController::setWeight(const std::shared_ptr<VKQuantity> &weight) {
    settings_->setWeight(weight);
    applied(2, &weightLoaded_);
}

void FLGSMetricsTableViewController::setHeight(const std::shared_ptr<VKQuantity> &height) {
    settings_->setHeight(height);
    applied(3, &heightLoaded_);
}

void FLGSMetricsTableViewController::setWheelchairUse(int64_t use) {
    settings_->setWheelchairUse(use);
    applied(4, &wheelchairUseLoaded_);
}

// Checks the answered flags, not the values, so five skipped metrics are enough to enable the
// button.
bool FLGSMetricsTableViewController::_haveAllData() const {
    return biologicalSexLoaded_ && birthdayLoaded_ && weightLoaded_ && heightLoaded_ && wheelchairUseLoaded_;
}

void FLGSMetricsTableViewController::didUpdateValue() {
    if (auto cell = submitButtonCell()) cell->setEnabled(_haveAllData());
}

// Prepares the editor for the tapped metric, then presents it from the main queue. Sections 0 and
// 2 are ignored, as the submit button reports through its own "setGoal:" action.
void FLGSMetricsTableViewController::tableViewDidSelectRowAtIndexPath(const Id &, const Id &indexPath) {
    if (sectionOf(indexPath) != 1) return;
    int64_t row = rowOf(indexPath);
    // The queued blocks hold this controller weakly, so a pending presentation does not keep it
    // alive and does nothing if it is gone.
    std::weak_ptr<FLGSMetricsTableViewController> weak = selfOf(this);
    if (row == 1) {
        auto editor = make<FLGSSetBirthdayViewController>(FLGSSetBirthdayViewController::runtimeClass(), "init"_sel);
        Id birth = settings_->dateOfBirth();
        // Reverses the conversion made in setBirthday: the settings hold calendar components,
        // while the picker works with a date. A missing birthday goes on as null and the editor
        // supplies its default.
        if (platform::runtime::cast<QFDateComponents>(birth)) birth = QFCalendar::currentCalendar()->dateFromComponents(birth);
        editor->setPreloadedBirthday(birth);
        editor->setDelegate(shared_from_this());
        // The block captures the editor by value, which keeps it alive after this method returns,
        // until it is presented.
        platform::dispatch::Queue::main()->async([weak, editor] {
            if (auto me = weak.lock()) me->presentViewControllerAnimatedCompletion(editor, true, nullptr);
        });
        return;
    }
    auto editor = make<FLGSSetMetricTableViewController>(FLGSSetMetricTableViewController::runtimeClass(), "init"_sel);
    // Must come before pickerCell() is read, because this call creates the cell that the switch
    // below preloads.
    editor->setMetricSelected(row);
    Id cell = editor->pickerCell();
    switch (row) {
        // Height and weight also pass the stored sex along, which may be 0 if that row is
        // unanswered or was skipped.
        case 3: send<void(std::shared_ptr<VKQuantity>, int64_t)>(cell, "setPreloadedHeight:forBiologicalSex:"_sel, settings_->height(), settings_->biologicalSex()); break;
        case 2: send<void(std::shared_ptr<VKQuantity>, int64_t)>(cell, "setPreloadedWeight:forBiologicalSex:"_sel, settings_->weight(), settings_->biologicalSex()); break;
        case 0: send<void(int64_t)>(cell, "setPreloadedSex:"_sel, settings_->biologicalSex()); break;
        case 4: send<void(int64_t)>(cell, "setPreloadedWheelchairUse:"_sel, settings_->wheelchairUse()); break;
        default: break;
    }
    editor->setDelegate(shared_from_this());
    // Decided at the time of the tap. The explanation belongs to the wheelchair row and is offered
    // until the user has confirmed it once.
    bool explain = row == 4 && !hasShownWheelchairDescription_;
    platform::dispatch::Queue::main()->async([weak, editor, explain] {
        auto me = weak.lock();
        if (!me) return;
        std::weak_ptr<FLGSSetMetricTableViewController> weakEditor = editor;
        // The completion block runs after the editor is on screen, so the sheet can be presented
        // on top of it. It holds the editor weakly to avoid extending its life.
        me->presentViewControllerAnimatedCompletion(editor, true, [weak, weakEditor, explain] {
            auto ed = weakEditor.lock();
            if (!explain || !ed) return;
            // The flag is set in the OK handler and not when the sheet appears, so a sheet that
            // closes without OK is offered again on the next tap.
            auto ok = KUICActionSheetItem::actionWithTitleStyleActionHandler(FLLocalizedString("OK"), 0, [weak] {
                if (auto me = weak.lock()) me->hasShownWheelchairDescription_ = true;
            });
            auto sheet = KUICAlertSheetController::alertSheetControllerWithActionsMessageStyle(
                arrayOf({ok}), FLLocalizedString("WHEELCHAIR_USE_DESCRIPTION"), 0);
            ed->presentViewControllerAnimatedCompletion(sheet, true, nullptr);
        });
    });
}

// Sent by an editor after its answer. This controller presented the editor, so it is also the one
// to take it down.
void FLGSMetricsTableViewController::dismiss() { dismissViewControllerAnimatedCompletion(true, nullptr); }

// Checks the flags again, so a call that does not come from the enabled button still cannot submit
// an incomplete set.
void FLGSMetricsTableViewController::setGoal(const Id &) {
    if (!_haveAllData()) return;
    // Passes on the same settings object the setters have been writing to, so there is nothing
    // left to copy at this point. Without a live delegate the tap has no effect.
    if (Id d = delegate()) send<void(Id, Id)>(d, "viewController:didCollectActivitySettings:"_sel, shared_from_this(), Id(settings_));
}

}  // namespace apps
