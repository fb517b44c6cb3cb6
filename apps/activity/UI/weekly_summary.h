#pragma once
// The weekly summary screen the activity page's menu presents: the week's
// digest and totals in a scroll view the crown scrolls, or a message that
// there is not enough data; a tap on the status bar's "Done" closes it.

#include <memory>

#include "apps/activity/UI/weekly_digest.h"

namespace apps {

class FLWeeklySummaryViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLWeeklySummaryViewController, UIViewController)
    ~FLWeeklySummaryViewController() override;
    Id initWithWeeklySummaryInfoFormattingManager(const Id &info, const std::shared_ptr<VUZOFormattingManager> &manager);
    void viewDidLoad();
    void viewWillLayoutSubviews();
    void viewDidAppear(bool animated);
    void _doneButtonPressed(const Id &sender);

    Id weeklySummaryInfo() const { return weeklySummaryInfo_; }
    void setWeeklySummaryInfo(const Id &info) { weeklySummaryInfo_ = info; }
    std::shared_ptr<UIScrollView> scrollView() const { return scrollView_; }
    void setScrollView(const std::shared_ptr<UIScrollView> &v) { scrollView_ = v; }
    std::shared_ptr<UILabel> notEnoughDataLabel() const { return notEnoughDataLabel_; }
    void setNotEnoughDataLabel(const std::shared_ptr<UILabel> &l) { notEnoughDataLabel_ = l; }
    std::shared_ptr<FLWeeklyGoalBulletinView> weeklyGoalSummaryView() const { return weeklyGoalSummaryView_; }
    void setWeeklyGoalSummaryView(const std::shared_ptr<FLWeeklyGoalBulletinView> &v) { weeklyGoalSummaryView_ = v; }

  private:
    std::shared_ptr<VUZOFormattingManager> formattingManager_;
    Id weeklySummaryInfo_;
    std::shared_ptr<UIScrollView> scrollView_;
    std::shared_ptr<UILabel> notEnoughDataLabel_;
    std::shared_ptr<FLWeeklyGoalBulletinView> weeklyGoalSummaryView_;
};

}  // namespace apps
