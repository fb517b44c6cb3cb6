/*
 * Shows the elapsed time above a table of laps and ties the time's height to the table's
 * scrolling. viewDidLoad builds both views, runs the base class's part and then sets the insets
 * that leave room for the time at full height. After that digitalTimeTick refreshes the text,
 * scrollViewDidScroll derives the height from the offset, and _reload animates it back to full.
 * The time view turns its height into a scale itself, so the code here only sets its frame.
 */
#include "apps/clock/stopwatch/digital_face.h"

#include <algorithm>

#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/strings.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::runtime::sendSuper;

PLATFORM_RUNTIME_REGISTER(LapTimerAppDigitalViewController) {
    c.method<&LapTimerAppDigitalViewController::viewDidLoad>("viewDidLoad");
    c.method<&LapTimerAppDigitalViewController::viewDidAppear>("viewDidAppear:");
    c.method<&LapTimerAppDigitalViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&LapTimerAppDigitalViewController::digitalTimeTick>("digitalTimeTick");
    c.method<&LapTimerAppDigitalViewController::localeChanged>("localeChanged");
    c.method<&LapTimerAppDigitalViewController::stateChanged>("stateChanged");
    c.method<&LapTimerAppDigitalViewController::reload>("reload");
    c.method<&LapTimerAppDigitalViewController::_reload>("_reload");
    c.method<&LapTimerAppDigitalViewController::scrollViewDidScroll>("scrollViewDidScroll:");
    c.property<&LapTimerAppDigitalViewController::elapsedTimeView, &LapTimerAppDigitalViewController::setElapsedTimeView>(
        "elapsedTimeView");
}

// The values are tableTop, maxHeight, minHeight and timeTop. Keep tableTop equal to timeTop +
// minHeight (15 + 30 = 45 and 15 + 38 = 53), so that the table begins where the fully shrunken
// time ends.
LapTimerAppDigitalViewController::Sizes LapTimerAppDigitalViewController::sizes() {
    if (KUICDeviceIsCompact()) return {45, 60, 30, 15};
    return {53, 68, 38, 15};
}

void LapTimerAppDigitalViewController::viewDidLoad() {
    Sizes z = sizes();
    CGRect f = view()->frame();
    CGFloat w = f.size.width, h = f.size.height;
    kuic_applicationStatusBarItem()->setTitle(LapTimerAppLocalizedString("DIGITAL_TITLE", ""));
    // For a launch image both views are still made but not added, since the code further down uses
    // them either way.
    bool placeholder = LapTimerAppMakingLaunchImage();

    tableView_ = make<KUICTableView>(KUICTableView::runtimeClass(), "initWithFrame:style:"_sel,
                                     CGRect{{0, z.tableTop}, {w, h - z.tableTop}}, int64_t{0});
    tableView_->registerClassForCellReuseIdentifier(LapTimerAppLapCell::runtimeClass(), kStopwatchLapCellIdentifier);
    tableView_->setDataSource(shared_from_this());
    tableView_->setDelegate(shared_from_this());
    tableView_->setBackgroundColor(UIColor::blackColor());
    tableView_->setSeparatorStyle(0);
    if (!placeholder) view()->addSubview(tableView_);

    elapsedTimeView_ = make<LapTimerAppElapsedTimeView>(
        LapTimerAppElapsedTimeView::runtimeClass(),
        "initWithFrame:withMinLabelHeight:andMaxLabelHeight:andBackgroundColor:"_sel,
        CGRect{{0, z.timeTop}, {w, z.maxHeight}}, z.minHeight, z.maxHeight, UIColor::blackColor());
    elapsedTimeView_->setText(TSWFormatStopwatchTime(TKSStopwatchModel::sharedStopwatchModel()->adjustedDigitalTime()));
    if (!placeholder) view()->addSubview(elapsedTimeView_);

    sendSuper<void()>(LapTimerAppBaseViewController::runtimeClass(), this, "viewDidLoad"_sel);
    send<void(bool)>(this, "showButtonGradient:"_sel, true);
    UIEdgeInsets inset = tableView_->contentInset();
    // The top inset is the amount the time can shrink by. On the compact device it is 60 - 30 =
    // 30, so the first row rests at 45 + 30 = 75, which is also 15 + 60, the foot of the time at
    // full height.
    inset.top = z.maxHeight - z.minHeight;
    inset.bottom = buttonContainer_->buttonsVerticalInset();
    tableView_->setContentInset(inset);
    // At rest the first row sits just under the time.
    tableView_->setContentOffset({0, -inset.top});
}

void LapTimerAppDigitalViewController::viewDidAppear(bool animated) {
    tableView_->becomeFirstResponder();
    sendSuper<void(bool)>(LapTimerAppBaseViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
}

void LapTimerAppDigitalViewController::viewWillDisappear(bool animated) {
    tableView_->resignFirstResponder();
    sendSuper<void(bool)>(LapTimerAppBaseViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
}

void LapTimerAppDigitalViewController::digitalTimeTick() {
    LapTimerAppBaseViewController::digitalTimeTick();
    // The check covers a tick that comes before viewDidLoad has made the view.
    if (elapsedTimeView_)
        elapsedTimeView_->setText(TSWFormatStopwatchTime(TKSStopwatchModel::sharedStopwatchModel()->adjustedDigitalTime()));
}

void LapTimerAppDigitalViewController::localeChanged() {
    LapTimerAppBaseViewController::localeChanged();
    LapTimerAppBaseViewController::reloadTick();
}

void LapTimerAppDigitalViewController::stateChanged() {
    LapTimerAppBaseViewController::stateChanged();
    // Only the stopped state refreshes the rows and restores the full height here; a change to
    // another state leaves both to the base class.
    if (TKSStopwatchModel::sharedStopwatchModel()->state() == platform::timeapps::kStopwatchStopped) _reload();
}

void LapTimerAppDigitalViewController::reload() {
    LapTimerAppBaseViewController::reload();
    _reload();
}

void LapTimerAppDigitalViewController::_reload() {
    if (!tableView_ || !elapsedTimeView_) return;
    tableView_->reloadSectionsWithRowAnimation(arrayOf({std::make_shared<platform::runtime::QFNumber>(int64_t{0})}), 3);
    CGFloat full = sizes().maxHeight;
    std::weak_ptr<LapTimerAppElapsedTimeView> weak = elapsedTimeView_;
    UIView::animateWithDurationAnimations(0.25, [weak, full] {
        auto v = weak.lock();
        if (!v) return;
        CGRect f = v->frame();
        f.size.height = full;
        // Laying out inside the block lets the label's scale, which layoutSubviews sets, animate
        // together with the frame.
        v->setFrame(f);
        v->setNeedsLayout();
        v->layoutIfNeeded();
    });
}

void LapTimerAppDigitalViewController::scrollViewDidScroll(const Id &object) {
    auto scrollView = platform::runtime::cast<UIScrollView>(object);
    if (!scrollView || !elapsedTimeView_) return;
    CGFloat o = scrollView->contentOffset().y;
    CGFloat top = scrollView->contentInset().top;
    if (o > 0) return;
    // With no laps listed, the time keeps its height however the table is pulled.
    if (TKSStopwatchModel::sharedStopwatchModel()->lapsCount() == 0) return;
    Sizes z = sizes();
    // On the compact device (top 30, maxHeight 60) an offset of -30 gives 60, -10 gives 40 and 0
    // gives 30. Pulling down past rest, say to -50, makes top + o negative, and the max with 0
    // holds the height at 60.
    CGFloat h = z.maxHeight - std::max(top + o, 0.0f);
    if (h < z.minHeight) h = z.minHeight;
    if (h > z.maxHeight) h = z.maxHeight;
    CGRect f = elapsedTimeView_->frame();
    f.size.height = h;
    elapsedTimeView_->setFrame(f);
}

}  // namespace apps
