#pragma once
// The activity section's five subsection providers, each in a file of its
// own.

#include "notifications/activity/fl_abstract_daily_goal_subsection_data_provider.h"
#include "notifications/activity/fl_achievement_definition_subsection_data_provider.h"
#include "notifications/activity/fl_achievement_subsection_data_provider.h"
#include "notifications/activity/fl_daily_goal_completion_subsection_data_provider.h"
#include "notifications/activity/fl_daily_goal_progress_subsection_data_provider.h"
#include "notifications/activity/fl_first_glance_subsection_data_provider.h"
