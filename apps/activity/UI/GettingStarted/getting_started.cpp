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

PLATFORM_RUNTIME_REGISTER(FLGSMetricsTableViewController) {
    c.method<&FLGSMetricsTableViewController::initWithSettingsController>("initWithSettingsController:");
    c.method<&FLGSMetricsTableViewController::loadView>("loadView");
    c.property<&FLGSMetricsTableViewController::delegate, &FLGSMetricsTableViewController::setDelegate>("delegate");
    c.property<&FLGSMetricsTableViewController::settingsController>("settingsController");
}

Id FLGSMetricsTableViewController::initWithSettingsController(const std::shared_ptr<FIActivitySettingsController> &settings) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    settings_ = settings;
    return self;
}

void FLGSMetricsTableViewController::loadView() { loadPlaceholder("personal-metrics"); }

PLATFORM_RUNTIME_REGISTER(KWGActivityLevelViewController) {
    c.method<&KWGActivityLevelViewController::init>("init");
    c.method<&KWGActivityLevelViewController::loadView>("loadView");
    c.property<&KWGActivityLevelViewController::activityLevels, &KWGActivityLevelViewController::setActivityLevels>(
        "activityLevels");
}

Id KWGActivityLevelViewController::init() { return sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel); }

void KWGActivityLevelViewController::loadView() { loadPlaceholder("activity-level"); }

void registerGettingStartedClasses() {
    FLGSIntroViewController::runtimeClass();
    FLGSMetricsTableViewController::runtimeClass();
    KWGActivityLevelViewController::runtimeClass();
}

}  // namespace apps
