#pragma once
// The getting-started flow as far as the navigation root reaches it today:
// the introduction, the personal metrics table and the activity level
// chooser, each taking what the root hands it and showing an empty page.
// The root finds them by class name.

#include <memory>

#include "apps/activity/UI/placeholders.h"

namespace apps {

class FLGSIntroViewController : public FLPlaceholderPage {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSIntroViewController, UIViewController)
    Id initWithHealthStoreWheelchairCharacteristicCache(const std::shared_ptr<VKHealthStore> &store,
                                                        const std::shared_ptr<VKWheelchairUseCharacteristicCache> &cache);
    void loadView();
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }

  private:
    std::shared_ptr<VKHealthStore> store_;
    std::shared_ptr<VKWheelchairUseCharacteristicCache> cache_;
    std::weak_ptr<QFObject> delegate_;
};

class FLGSMetricsTableViewController : public FLPlaceholderPage {
  public:
    PLATFORM_RUNTIME_CLASS(FLGSMetricsTableViewController, UIViewController)
    Id initWithSettingsController(const std::shared_ptr<FIActivitySettingsController> &settings);
    void loadView();
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    std::shared_ptr<FIActivitySettingsController> settingsController() const { return settings_; }

  private:
    std::shared_ptr<FIActivitySettingsController> settings_;
    std::weak_ptr<QFObject> delegate_;
};

class KWGActivityLevelViewController : public FLPlaceholderPage {
  public:
    PLATFORM_RUNTIME_CLASS(KWGActivityLevelViewController, UIViewController)
    Id init();
    void loadView();
    Id activityLevels() const { return levels_; }
    void setActivityLevels(const Id &levels) { levels_ = levels; }

  private:
    Id levels_;
};

// Makes sure the classes are registered (static libraries drop what no one names).
void registerGettingStartedClasses();

}  // namespace apps
