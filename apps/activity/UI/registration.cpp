/*
 * Asks each listed view, controller and application class of the activity app for its runtime
 * class, in one pass. Nothing is kept or returned.
 */
#include "apps/activity/UI/registration.h"

#include "apps/activity/UI/app_delegate.h"
#include "apps/activity/UI/friend_detail.h"
#include "apps/activity/UI/friend_list.h"
#include "apps/activity/UI/message_tiles.h"
#include "apps/activity/UI/sort_picker.h"
#include "apps/activity/UI/metric_tiles.h"
#include "apps/activity/UI/move_goal_editor.h"
#include "apps/activity/UI/ring_details_view.h"
#include "apps/activity/UI/ring_views.h"
#include "apps/activity/UI/weekly_summary.h"

namespace apps {

// A class that must be covered by this pass has to be added to the list by hand. FLPlaceholderPage
// is absent because it declares no runtime class of its own.
void registerFitRingsClasses() {
    // Building the braced list does all the work: its entries are evaluated from left to right
    // before the loop body first runs. They must all have the same type, or the list will not
    // compile.
    for (auto cls : {FLFitRingsApplication::runtimeClass(), FLFitRingsAppDelegate::runtimeClass(),
                     FLFitRingsActualRootViewController::runtimeClass(), FLFitRingsRootViewController::runtimeClass(),
                     FLFitRingsPageScrollActionTuple::runtimeClass(), FLActivityTiledViewController::runtimeClass(),
                     FLThreeRingView::runtimeClass(), FLRingContentView::runtimeClass(), FLOdometerNumberView::runtimeClass(),
                     FLOdometerDigitView::runtimeClass(), FLCustomLabelFactory::runtimeClass(),
                     FLActivityRingDetailsView::runtimeClass(), FLTileView::runtimeClass(), FLStepView::runtimeClass(),
                     FLDistanceView::runtimeClass(), FLFlightsClimbedView::runtimeClass(), FLWorkoutView::runtimeClass(),
                     FLChart::runtimeClass(), FLActiveHoursChart::runtimeClass(), FLDetailChartView::runtimeClass(),
                     FLDetailActiveHoursChartView::runtimeClass(), FLFriendListViewController::runtimeClass(),
                     FLFriendListTileView::runtimeClass(), FLFriendDetailViewController::runtimeClass(),
                     FLFriendSortHeaderView::runtimeClass(), FLFriendListSortPickerController::runtimeClass(),
                     FLSendMessagesView::runtimeClass(), FLFriendSharingInfoView::runtimeClass(),
                     FLWeeklySummaryViewController::runtimeClass(), KWGAdjustAcceptViewController::runtimeClass(),
                     KWGAdjustAcceptView::runtimeClass(), KWGAdjustAcceptAdjustableButton::runtimeClass(),
                     FLWeeklyGoalGraphLayer::runtimeClass(), FLWeeklyGoalSettingView::runtimeClass(),
                     FLWeeklyGoalStatsView::runtimeClass(), FLWeeklyGoalStatsItemView::runtimeClass(),
                     FLWeeklyGoalDigestView::runtimeClass(), FLWeeklyGoalBulletinView::runtimeClass()})
        (void)cls;
}

}  // namespace apps
