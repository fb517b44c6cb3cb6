/*
 * Names every listed getting-started class in one function, so that a single call from outside
 * pulls in their registrations.
 */
#include "apps/activity/UI/GettingStarted/getting_started.h"

namespace apps {

void registerGettingStartedClasses() {
    // Asking for runtimeClass() is the whole effect; the results are discarded. A new class that
    // is looked up only by its name string belongs in this list, or the linker may leave it out.
    for (auto cls : {FLGSIntroViewController::runtimeClass(), FLGSActivityIntroductionAnimationViewController::runtimeClass(),
                     FLGSGettingStartedSummaryView::runtimeClass(), FLGSMetricsTableViewController::runtimeClass(), FLGSLabelCell::runtimeClass(),
                     FLGSMenuButtonCell::runtimeClass(), FLGSSetGoalButtonCell::runtimeClass(), FLGSMetricsCell::runtimeClass(),
                     FLGSMetricsSexCell::runtimeClass(), FLGSMetricsWheelchairUseCell::runtimeClass(),
                     FLGSMetricsWeightCell::runtimeClass(), FLGSMetricsHeightCell::runtimeClass(),
                     FLGSMetricsBirthdayCell::runtimeClass(), FLGSButtonCell::runtimeClass(),
                     FLGSSetMetricTableViewController::runtimeClass(), FLGSSetBirthdayViewController::runtimeClass(),
                     KWGActivityLevelViewController::runtimeClass(), KWGActivityLevelView::runtimeClass()})
        (void)cls;
}

}  // namespace apps
