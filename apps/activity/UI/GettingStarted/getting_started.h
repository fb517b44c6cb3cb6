#pragma once
// The getting-started flow: the introduction, the personal metrics table
// and the activity level chooser, which the navigation root finds by class
// name, and what they show.

#include <memory>

#include "apps/activity/UI/GettingStarted/activity_level.h"
#include "apps/activity/UI/GettingStarted/intro.h"
#include "apps/activity/UI/GettingStarted/metrics_table.h"

namespace apps {

// Makes sure the classes are registered (static libraries drop what no one names).
void registerGettingStartedClasses();

}  // namespace apps
