#pragma once
// The getting-started flow as far as the navigation root reaches it today:
// the introduction (an empty page), the personal metrics table and the
// activity level chooser. The root finds them by class name.

#include <memory>

#include "apps/activity/UI/GettingStarted/activity_level.h"
#include "apps/activity/UI/GettingStarted/metrics_table.h"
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

// Makes sure the classes are registered (static libraries drop what no one names).
void registerGettingStartedClasses();

}  // namespace apps
