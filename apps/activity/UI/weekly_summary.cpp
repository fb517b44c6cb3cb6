/*
 * Shows the weekly summary in a scroll view, or a plain message when the dictionary has no usable
 * goal. The initialiser only stores its arguments; viewDidLoad reads the goal and builds one of
 * the two contents, leaving the other's members unset. The later layout and appearance methods
 * therefore check the scroll view before using it. In both cases the status bar title becomes a
 * Done button whose tap arrives as a notification and dismisses the controller.
 */
#include "apps/activity/UI/weekly_summary.h"

#include <limits>

#include "platform/health/fitness_week.h"

namespace apps {

using platform::runtime::sendSuper;

// The selector strings are used at run time: the notification centre finds the tap handler through
// "_doneButtonPressed:", so that name must stay the same here and in viewDidLoad.
PLATFORM_RUNTIME_REGISTER(FLWeeklySummaryViewController) {
    c.method<&FLWeeklySummaryViewController::initWithWeeklySummaryInfoFormattingManager>(
        "initWithWeeklySummaryInfo:formattingManager:");
    c.method<&FLWeeklySummaryViewController::viewDidLoad>("viewDidLoad");
    c.method<&FLWeeklySummaryViewController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&FLWeeklySummaryViewController::viewDidAppear>("viewDidAppear:");
    c.method<&FLWeeklySummaryViewController::_doneButtonPressed>("_doneButtonPressed:");
    c.property<&FLWeeklySummaryViewController::weeklySummaryInfo, &FLWeeklySummaryViewController::setWeeklySummaryInfo>(
        "weeklySummaryInfo");
    c.property<&FLWeeklySummaryViewController::scrollView, &FLWeeklySummaryViewController::setScrollView>("scrollView");
    c.property<&FLWeeklySummaryViewController::notEnoughDataLabel, &FLWeeklySummaryViewController::setNotEnoughDataLabel>(
        "notEnoughDataLabel");
    c.property<&FLWeeklySummaryViewController::weeklyGoalSummaryView, &FLWeeklySummaryViewController::setWeeklyGoalSummaryView>(
        "weeklyGoalSummaryView");
    c.ivar<&FLWeeklySummaryViewController::formattingManager_>("_formattingManager", "VUZOFormattingManager");
    c.ivar<&FLWeeklySummaryViewController::weeklySummaryInfo_>("_weeklySummaryInfo", "QFDictionary");
    c.ivar<&FLWeeklySummaryViewController::scrollView_>("_scrollView", "UIScrollView");
    c.ivar<&FLWeeklySummaryViewController::notEnoughDataLabel_>("_notEnoughDataLabel", "UILabel");
    c.ivar<&FLWeeklySummaryViewController::weeklyGoalSummaryView_>("_weeklyGoalSummaryView", "FLWeeklyGoalBulletinView");
}

FLWeeklySummaryViewController::~FLWeeklySummaryViewController() {
    // Passes the raw pointer because shared_from_this can no longer be used once destruction has
    // begun.
    QFNotificationCenter::defaultCenter()->removeObserverOwner(static_cast<const QFObject *>(this));
}

// Both values must be in place before the view loads, since viewDidLoad reads the goal from the
// dictionary and hands both on to the summary view.
Id FLWeeklySummaryViewController::initWithWeeklySummaryInfoFormattingManager(const Id &info,
                                                                             const std::shared_ptr<VUZOFormattingManager> &manager) {
    Id self = sendSuper<Id(std::string, Id)>(UIViewController::runtimeClass(), this, "initWithNibName:bundle:"_sel, std::string(),
                                             nullptr);
    weeklySummaryInfo_ = info;
    formattingManager_ = manager;
    return self;
}

void FLWeeklySummaryViewController::viewDidLoad() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    auto app = platform::runtime::cast<KUICApplication>(UIApplication::sharedApplication());
    // If the application object is of another class, the status bar counts as 0 high and the
    // content fills the screen.
    CGFloat statusBar = app ? app->statusBarFrame().size.height : 0;
    CGRect screen = UIScreen::mainScreen()->bounds();
    // Moves the top down and shortens the height by the same amount, so the bottom edge stays put:
    // a screen 200 high with a bar of 20 gives y = 20 and height 180.
    CGRect content = CGRectMake(screen.origin.x, screen.origin.y + statusBar, screen.size.width, screen.size.height - statusBar);
    double goal = FLWeeklySummaryDouble(weeklySummaryInfo_, platform::health::kVKWeeklySummaryInfoMostRecentGoalKey);
    // A missing, non-numeric or non-finite goal has already been read as 0, so it takes the
    // message branch together with zero and negative goals.
    if (goal > std::numeric_limits<double>::epsilon()) {
        scrollView_ = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, content);
        scrollView_->setAutoresizingMask(18);
        scrollView_->setDirectionalLockEnabled(true);
        scrollView_->setShowsHorizontalScrollIndicator(false);
        scrollView_->setShowsVerticalScrollIndicator(true);
        scrollView_->setBackgroundColor(UIColor::blackColor());
        scrollView_->kuic_setCrownInputScrollDirection(2);
        view()->addSubview(scrollView_);
        // Created with an empty frame; viewWillLayoutSubviews gives it its size once the scroll
        // view's bounds are known.
        weeklyGoalSummaryView_ = make<FLWeeklyGoalBulletinView>(
            FLWeeklyGoalBulletinView::runtimeClass(), "initWithFrame:weeklySummaryInfo:recommendedGoal:style:formattingManager:"_sel,
            CGRectZero, weeklySummaryInfo_, -1.0, uint64_t{1}, formattingManager_);
        scrollView_->addSubview(weeklyGoalSummaryView_);
    } else {
        notEnoughDataLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, content);
        notEnoughDataLabel_->setBackgroundColor(UIColor::blackColor());
        notEnoughDataLabel_->setTextColor(VUZOMetricColors::systemGrayTextColor());
        notEnoughDataLabel_->setTextAlignment(QFTextAlignmentCenter);
        notEnoughDataLabel_->setFont(UIFont::systemFontOfSize(12));
        // Zero lifts the line limit, so a long translation wraps instead of being cut to one line.
        notEnoughDataLabel_->setNumberOfLines(0);
        notEnoughDataLabel_->setText(FLLocalizedString("WEEKLY_SUMMARY_NOT_ENOUGH_DATA"));
        view()->addSubview(notEnoughDataLabel_);
    }
    auto item = kuic_applicationStatusBarItem();
    item->setTitleColor(VUZOMetricColors::energyColors()->nonGradientTextColor());
    item->setTitle(FLLocalizedString("Done"));
    item->setTitleInteractive(true);
    // The null object means the notification is accepted from any sender. shared_from_this
    // requires that the controller is already owned by a shared_ptr.
    QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(shared_from_this(), "_doneButtonPressed:",
                                                                         KUICStatusBarTitleTappedNotification, nullptr);
}

void FLWeeklySummaryViewController::viewWillLayoutSubviews() {
    // Nothing to size when the message label is shown.
    if (!scrollView_ || !weeklyGoalSummaryView_) return;
    CGSize size = weeklyGoalSummaryView_->sizeThatFits(scrollView_->bounds().size);
    weeklyGoalSummaryView_->setFrame(CGRectMake(0, 0, size.width, size.height));
    // The content size equals the summary view's frame, so scrolling ends exactly at its lower
    // edge. The offset is reset as well, so every layout pass returns the reader to the top.
    scrollView_->setContentSize(size);
    scrollView_->setContentOffset(CGPointZero);
}

void FLWeeklySummaryViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    // A view can become first responder only once it is in a window, which is why this waits until
    // the controller has appeared.
    if (scrollView_) scrollView_->becomeFirstResponder();
}

// The notification itself is ignored; any tap on the title dismisses with animation and no
// completion handler.
void FLWeeklySummaryViewController::_doneButtonPressed(const Id &) { dismissViewControllerAnimatedCompletion(true, nullptr); }

}  // namespace apps
