#pragma once
// New activity challenges: one "Activity Challenge" bulletin for the
// newest achievement definition the coach makes available, replaced by the
// next, expiring when the challenge ends (or at midnight), forgotten when
// cleared. No coaching request or response. The engineers' trigger shows a
// loaded definition on demand (test hooks only).

#include <memory>
#include <optional>
#include <string>

#include "notifications/activity/fl_activity_subsection_data_provider.h"
#include "platform/dispatch/queue.h"
#include "platform/shell/ui_trigger.h"

namespace notifications {

inline constexpr const char *FLAlertProviderUITriggerNameNewAchievementAvailable =
    "com.ovrin.TikoLifestyle.Trigger.NewAchievementAvailable";
// What the achievement triggers take.
extern const char *const kAchievementTriggerUsage;
extern const char *const kUnknownAchievementDefinitionFormat;

class FLAchievementDefinitionSubsectionDataProvider : public platform::runtime::QFObject,
                                                      public FLActivitySubsectionDataProvider,
                                                      public platform::shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(FLAchievementDefinitionSubsectionDataProvider, platform::runtime::QFObject)
    platform::runtime::Id init();
    int64_t sectionSubtype() const override { return 2; }
    std::string subsectionIdentifier() const override;
    std::optional<std::string> coachingSubmanagerIdentifier() const override;

    // False (and nothing shown) for no identifier, one without a loaded
    // definition, or an end date outside the calendar.
    bool showAlertForAchievementDefinitionIdentifierChecked(const std::string &identifier);
    void showAlertForAchievementDefinitionIdentifier(const std::string &identifier) override {
        showAlertForAchievementDefinitionIdentifierChecked(identifier);
    }
    std::vector<bb::BBBulletinRequest> bulletinsWithRequestParametersLastCleared(
        const bb::BBDataProviderRequestParameters &parameters, const std::optional<platform::Value> &lastCleared) override;
    std::optional<platform::Value> clearedInfoForBulletinsLastClearedInfo(
        const std::vector<bb::BBBulletinRequest> &bulletins, const std::optional<platform::Value> &lastClearedInfo) override;
    void handleBulletinActionResponse(const bb::BBBulletinActionResponse &) override {}
    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const platform::Value &dictionary,
        int64_t reason, const Completion &completion) override;

    const std::shared_ptr<platform::dispatch::Queue> &bulletinQueue() const { return queue_; }

  private:
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::optional<bb::BBBulletinRequest> current_;
    std::optional<std::string> currentIdentifier_;
};

}  // namespace notifications
