#pragma once
// The activity section's five subsection providers, each in a file of its
// own; the achievement provider posts nothing yet, returning each request
// failed at once so the coach hears of it.

#include <string>

#include "notifications/activity/fl_abstract_daily_goal_subsection_data_provider.h"
#include "notifications/activity/fl_achievement_definition_subsection_data_provider.h"
#include "notifications/activity/fl_daily_goal_completion_subsection_data_provider.h"
#include "notifications/activity/fl_daily_goal_progress_subsection_data_provider.h"
#include "notifications/activity/fl_first_glance_subsection_data_provider.h"

namespace notifications {

// A provider that shows nothing yet: every request comes back failed.
class FLDecliningSubsectionDataProvider : public platform::runtime::QFObject, public FLActivitySubsectionDataProvider {
  public:
    PLATFORM_RUNTIME_CLASS(FLDecliningSubsectionDataProvider, platform::runtime::QFObject)
    void handleBulletinActionResponse(const bb::BBBulletinActionResponse &) override {}
    std::vector<bb::BBBulletinRequest> bulletinsWithRequestParametersLastCleared(
        const bb::BBDataProviderRequestParameters &, const std::optional<platform::Value> &) override {
        return {};
    }
    std::optional<platform::Value> clearedInfoForBulletinsLastClearedInfo(
        const std::vector<bb::BBBulletinRequest> &, const std::optional<platform::Value> &) override {
        return std::nullopt;
    }
    bool respondsToShowCoachingAlertRequest() const override { return true; }
    void showCoachingAlertRequest(const VKCoachingAlertRequest &request) override;
};

class FLAchievementSubsectionDataProvider : public FLDecliningSubsectionDataProvider {
  public:
    PLATFORM_RUNTIME_CLASS(FLAchievementSubsectionDataProvider, FLDecliningSubsectionDataProvider)
    int64_t sectionSubtype() const override { return 1; }
    std::string subsectionIdentifier() const override;
    std::optional<std::string> coachingSubmanagerIdentifier() const override;
};

}  // namespace notifications
