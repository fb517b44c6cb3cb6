#include "apps/activity/UI/GettingStarted/getting_started.h"

namespace apps {

using platform::runtime::sendSuper;

PLATFORM_RUNTIME_REGISTER(FLGSIntroViewController) {
    c.method<&FLGSIntroViewController::initWithHealthStoreWheelchairCharacteristicCache>(
        "initWithHealthStore:wheelchairCharacteristicCache:");
    c.method<&FLGSIntroViewController::loadView>("loadView");
    c.property<&FLGSIntroViewController::delegate, &FLGSIntroViewController::setDelegate>("delegate");
}

Id FLGSIntroViewController::initWithHealthStoreWheelchairCharacteristicCache(
    const std::shared_ptr<VKHealthStore> &store, const std::shared_ptr<VKWheelchairUseCharacteristicCache> &cache) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    store_ = store;
    cache_ = cache;
    return self;
}

void FLGSIntroViewController::loadView() { loadPlaceholder("getting-started"); }

void registerGettingStartedClasses() {
    FLGSIntroViewController::runtimeClass();
    for (auto cls : {FLGSMetricsTableViewController::runtimeClass(), FLGSLabelCell::runtimeClass(),
                     FLGSMenuButtonCell::runtimeClass(), FLGSSetGoalButtonCell::runtimeClass(), FLGSMetricsCell::runtimeClass(),
                     FLGSMetricsSexCell::runtimeClass(), FLGSMetricsWheelchairUseCell::runtimeClass(),
                     FLGSMetricsWeightCell::runtimeClass(), FLGSMetricsHeightCell::runtimeClass(),
                     FLGSMetricsBirthdayCell::runtimeClass(), FLGSButtonCell::runtimeClass(),
                     FLGSSetMetricTableViewController::runtimeClass(), FLGSSetBirthdayViewController::runtimeClass(),
                     KWGActivityLevelViewController::runtimeClass(), KWGActivityLevelView::runtimeClass()})
        (void)cls;
}

}  // namespace apps
