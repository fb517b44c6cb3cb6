/*
 * Registers three controls with the runtime and implements them: a label that reports text
 * changes, a wheel that shows three rows around a current index, and a picker that joins three
 * such wheels into one date. Scrolling runs upward: the scroll view calls its wheel, which turns
 * the offset into an index and tells its delegate, and the picker, as that delegate, rebuilds the
 * date and tells its own. Setting an index or a date from code runs downward and stays silent. Row
 * counts must be reloaded before an index is set, since indexes are clamped to them.
 */
#include "platform/fitness/controls.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/clock.h"
#include "platform/runtime/calendar.h"

namespace platform::fitness {

using namespace runtime::literals;

PLATFORM_RUNTIME_REGISTER(VUZODiscreteSizingLabel) {
    c.property<&VUZODiscreteSizingLabel::delegate, &VUZODiscreteSizingLabel::setDelegate>("delegate");
    c.method<&VUZODiscreteSizingLabel::setText>("setText:");
}

// The text is stored before the delegate is called, so a delegate that reads it back sees the new
// one. If the delegate sets the same text again, the equality test ends the exchange.
void VUZODiscreteSizingLabel::setText(const std::string &text) {
    if (text == UILabel::text()) return;
    UILabel::setText(text);
    Id d = delegate();
    if (runtime::respondsToSelector(d, "discreteSizingLabelDidChangeText:"_sel))
        runtime::send<void(Id)>(d, "discreteSizingLabelDidChangeText:"_sel, shared_from_this());
}

// ---- the scroll wheel ----

PLATFORM_RUNTIME_REGISTER(FUScrollWheel) {
    c.method<&FUScrollWheel::init>("init");
    c.method<&FUScrollWheel::initWithFrame>("initWithFrame:");
    c.property<&FUScrollWheel::scrollView>("scrollView");
    c.property<&FUScrollWheel::dataSource, &FUScrollWheel::setDataSource>("dataSource");
    c.property<&FUScrollWheel::delegate, &FUScrollWheel::setDelegate>("delegate");
    c.method<&FUScrollWheel::reloadData>("reloadData");
    c.property<&FUScrollWheel::currentIndex, &FUScrollWheel::setCurrentIndex>("currentIndex");
    c.method<&FUScrollWheel::layoutSubviews>("layoutSubviews");
    c.method<&FUScrollWheel::scrollViewDidScroll>("scrollViewDidScroll:");
}

Id FUScrollWheel::initWithFrame(ui::CGRect frame) {
    Id self = runtime::sendSuper<Id(ui::CGRect)>(ui::UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    scroll_ = ui::make<ui::UIScrollView>(ui::UIScrollView::runtimeClass(), "initWithFrame:"_sel, ui::CGRectZero);
    scroll_->setShowsVerticalScrollIndicator(false);
    scroll_->setShowsHorizontalScrollIndicator(false);
    scroll_->setBounces(false);
    scroll_->setDelegate(self);
    addSubview(scroll_);
    // showRows and layoutSubviews index labels_ from 0 to 2, so exactly three must exist before
    // either runs. They are added after the scroll view, which puts them above it.
    for (int i = 0; i < 3; ++i) {
        auto label = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRectZero);
        label->setTextAlignment(ui::QFTextAlignmentCenter);
        label->setFont(ui::UIFont::systemFontOfSize(i == 1 ? 18 : 14));
        label->setTextColor(i == 1 ? ui::UIColor::whiteColor() : ui::UIColor::grayColor());
        // A title a little wider than a narrow wheel is set smaller, not cut.
        label->setAdjustsFontSizeToFitWidth(true);
        label->setMinimumScaleFactor(0.75f);
        addSubview(label);
        labels_.push_back(label);
    }
    return self;
}

// A negative count from the source is taken as 0. The current index is pulled back if the list
// shrank: with current_ at 30 and 28 rows left it becomes 27. The delegate is not told; the scroll
// offset follows at the next layout.
void FUScrollWheel::reloadData() {
    Id source = dataSource();
    rows_ = runtime::respondsToSelector(source, "numberOfRowsInScrollWheel:"_sel)
                ? std::max<int64_t>(0, runtime::send<int64_t(Id)>(source, "numberOfRowsInScrollWheel:"_sel, shared_from_this()))
                : 0;
    // The inner max keeps the upper bound from being -1 when there are no rows, because std::clamp
    // requires low not to exceed high.
    current_ = std::clamp<int64_t>(current_, 0, std::max<int64_t>(rows_ - 1, 0));
    setNeedsLayout();
    showRows();
}

std::string FUScrollWheel::titleAtIndex(int64_t index) const {
    Id source = dataSource();
    // An index outside the rows gives an empty title, which blanks the label above the first row
    // and the one below the last.
    if (index < 0 || index >= rows_ || !runtime::respondsToSelector(source, "scrollWheel:titleForItemAtIndex:"_sel)) return "";
    return runtime::send<std::string(Id, int64_t)>(source, "scrollWheel:titleForItemAtIndex:"_sel,
                                                   std::const_pointer_cast<runtime::QFObject>(shared_from_this()), index);
}

void FUScrollWheel::setCurrentIndex(int64_t index) {
    current_ = std::clamp<int64_t>(index, 0, std::max<int64_t>(rows_ - 1, 0));
    // While moving_ is set, scrollViewDidScroll returns at once, so a callback caused by this
    // offset change neither recomputes current_ nor reaches the delegate. Index 4 gives an offset
    // of 88.
    moving_ = true;
    scroll_->setContentOffset(ui::CGPointMake(0, static_cast<ui::CGFloat>(current_) * kRowHeight));
    moving_ = false;
    showRows();
}

void FUScrollWheel::showRows() {
    for (int i = 0; i < 3; ++i) labels_[i]->setText(titleAtIndex(current_ - 1 + i));
}

void FUScrollWheel::layoutSubviews() {
    runtime::sendSuper<void()>(ui::UIView::runtimeClass(), this, "layoutSubviews"_sel);
    ui::CGRect b = bounds();
    scroll_->setFrame(b);
    // One row of content per row, so a row's height of scrolling is one step.
    scroll_->setContentSize(ui::CGSizeMake(b.size.width, b.size.height + static_cast<ui::CGFloat>(std::max<int64_t>(rows_ - 1, 0)) * kRowHeight));
    // Puts the offset back on the current row after a resize or reload. A callback for this offset
    // computes the same index and stops there.
    scroll_->setContentOffset(ui::CGPointMake(0, static_cast<ui::CGFloat>(current_) * kRowHeight));
    ui::CGFloat mid = b.size.height / 2;
    // Centres the middle label on the wheel: at a height of 66 the labels start at 0, 22 and 44.
    for (int i = 0; i < 3; ++i)
        labels_[i]->setFrame(ui::CGRectMake(0, mid + (i - 1.5f) * kRowHeight, b.size.width, kRowHeight));
}

void FUScrollWheel::scrollViewDidScroll(const Id &) {
    if (moving_) return;
    // Rounds to the nearest row, so the index changes halfway between two: an offset of 30 gives
    // row 1, 33 gives row 2.
    auto index = static_cast<int64_t>(std::lround(scroll_->contentOffset().y / kRowHeight));
    index = std::clamp<int64_t>(index, 0, std::max<int64_t>(rows_ - 1, 0));
    if (index == current_) return;
    // Stored before the delegate is called, because the delegate may reload this wheel or set its
    // index from within the call, as FUDatePicker does with its day wheel.
    current_ = index;
    showRows();
    Id d = delegate();
    if (runtime::respondsToSelector(d, "scrollWheel:didChangeCurrentIndexTo:"_sel))
        runtime::send<void(Id, int64_t)>(d, "scrollWheel:didChangeCurrentIndexTo:"_sel, shared_from_this(), index);
}

// ---- the date picker ----

PLATFORM_RUNTIME_REGISTER(FUDatePicker) {
    c.method<&FUDatePicker::init>("init");
    c.method<&FUDatePicker::initWithFrame>("initWithFrame:");
    c.property<&FUDatePicker::delegate, &FUDatePicker::setDelegate>("delegate");
    c.property<&FUDatePicker::date, &FUDatePicker::setDate>("date");
    c.property<&FUDatePicker::monthWheel>("monthWheel");
    c.property<&FUDatePicker::dateWheel>("dateWheel");
    c.property<&FUDatePicker::yearWheel>("yearWheel");
    c.method<&FUDatePicker::layoutSubviews>("layoutSubviews");
    // The wheels reach these three methods by selector, so the names must match those
    // FUScrollWheel sends.
    c.method<&FUDatePicker::numberOfRowsInScrollWheel>("numberOfRowsInScrollWheel:");
    c.method<&FUDatePicker::scrollWheelTitleForItemAtIndex>("scrollWheel:titleForItemAtIndex:");
    c.method<&FUDatePicker::scrollWheelDidChangeCurrentIndexTo>("scrollWheel:didChangeCurrentIndexTo:");
}

Id FUDatePicker::initWithFrame(ui::CGRect frame) {
    Id self = runtime::sendSuper<Id(ui::CGRect)>(ui::UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    for (auto *w : {&month_, &day_, &year_}) {
        *w = ui::make<FUScrollWheel>(FUScrollWheel::runtimeClass(), "init"_sel);
        (*w)->setDataSource(self);
        (*w)->setDelegate(self);
        addSubview(*w);
    }
    // Comes last because it reloads the wheels, which must already exist and have this picker as
    // their data source. The wheels hold the picker weakly, so no ownership cycle forms.
    setDate(std::make_shared<runtime::QFDate>(dispatch::currentDateSinceReferenceDate()));
    return self;
}

// Gregorian leap rule: 2024 and 2000 give February 29 days, 1900 gives 28. The clamp keeps the
// table index in range.
int64_t FUDatePicker::daysInMonth() const {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y_ % 4 == 0 && y_ % 100 != 0) || y_ % 400 == 0;
    return m_ == 2 && leap ? 29 : kDays[std::clamp<int64_t>(m_, 1, 12) - 1];
}

void FUDatePicker::setDate(const Id &date) {
    auto c = runtime::QFCalendar::currentCalendar()->componentsFromDate(date);
    // A date that yields no components leaves the old date and wheels untouched.
    if (!c) return;
    date_ = date;
    y_ = c->year();
    m_ = c->month();
    d_ = c->day();
    showDate();
}

void FUDatePicker::showDate() {
    // Reloading comes first: the day wheel's row count depends on y_ and m_, and setCurrentIndex
    // would clamp against the old count.
    for (auto &w : {month_, day_, year_}) w->reloadData();
    month_->setCurrentIndex(m_ - 1);
    day_->setCurrentIndex(d_ - 1);
    year_->setCurrentIndex(y_ - kFirstYear);
}

int64_t FUDatePicker::numberOfRowsInScrollWheel(const Id &wheel) {
    // Wheels are told apart by object identity, not by a tag.
    if (wheel == month_) return 12;
    if (wheel == day_) return daysInMonth();
    if (wheel == year_) return 2100 - kFirstYear + 1;
    return 0;
}

std::string FUDatePicker::scrollWheelTitleForItemAtIndex(const Id &wheel, int64_t index) {
    if (wheel == month_) {
        static const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        return index >= 0 && index < 12 ? kMonths[index] : "";
    }
    if (wheel == day_) return std::to_string(index + 1);
    if (wheel == year_) return std::to_string(index + kFirstYear);
    return "";
}

void FUDatePicker::scrollWheelDidChangeCurrentIndexTo(const Id &wheel, int64_t index) {
    if (wheel == month_) m_ = index + 1;
    if (wheel == day_) d_ = index + 1;
    if (wheel == year_) y_ = index + kFirstYear;
    // Runs after the month and year are updated, so the day fits the new month: from 31 January,
    // turning to February 2023 gives 28. The shortened day is kept when the month moves on to
    // March.
    d_ = std::min(d_, daysInMonth());
    day_->reloadData();
    // Setting the index is silent, so this does not call back into this method.
    day_->setCurrentIndex(d_ - 1);
    auto c = std::make_shared<runtime::QFDateComponents>();
    c->setYear(y_);
    c->setMonth(m_);
    c->setDay(d_);
    // Noon keeps the result well away from midnight, so a one-hour clock change cannot push it
    // into a neighbouring day. A time of day given through setDate is not carried over.
    c->setHour(12);
    Id date = runtime::QFCalendar::currentCalendar()->dateFromComponents(c);
    // If no date can be built, date_ keeps its last value and the delegate hears nothing.
    if (!date) return;
    date_ = date;
    Id d = delegate();
    if (runtime::respondsToSelector(d, "datePicker:didSelectDate:"_sel))
        runtime::send<void(Id, Id)>(d, "datePicker:didSelectDate:"_sel, shared_from_this(), date);
}

void FUDatePicker::layoutSubviews() {
    runtime::sendSuper<void()>(ui::UIView::runtimeClass(), this, "layoutSubviews"_sel);
    ui::CGRect b = bounds();
    ui::CGFloat w = b.size.width / 3;
    month_->setFrame(ui::CGRectMake(0, 0, w, b.size.height));
    day_->setFrame(ui::CGRectMake(w, 0, w, b.size.height));
    year_->setFrame(ui::CGRectMake(2 * w, 0, w, b.size.height));
}

}  // namespace platform::fitness
