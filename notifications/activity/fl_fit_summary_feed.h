#pragma once
// FLFitSummaryFeed: the notification server's data provider of the activity
// app's section. It owns the five subsection providers, routes the coach's
// requests and dismiss actions to them, gives their bulletins the section's
// fixed fields and takes their responses back to the coach; it also answers
// the coach's question whether the activity complication is on the face.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifications/activity/fl_activity_subsection_data_provider.h"
#include "notifications/activity/fl_whirlen_ui_trigger_data_provider.h"
#include "platform/bulletin/bulletin.h"
#include "platform/bundle/bundle.h"
#include "platform/health/coaching.h"
#include "platform/notify/center.h"
#include "platform/runtime/runtime.h"

namespace notifications {

// How long the shell may take to say whether the complication is on the
// face before the answer counts as OFF.
inline constexpr auto kComplicationQueryTimeout = std::chrono::seconds(3);
inline constexpr uint64_t kFitSummaryFeedPushSettings = 54;
inline constexpr uint64_t kFitSummaryFeedObserverFeed = 366;

class FLFitSummaryFeed : public platform::runtime::QFObject,
                         public bb::BBDataProvider,
                         public bb::BBObserverDelegate,
                         public platform::health::VKCoachingAlertObserver,
                         public platform::health::VKAchievementDefinitionAlertObserver,
                         public platform::health::VKShellServicesProvider,
                         public FLActivitySubsectionDataProviderDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(FLFitSummaryFeed, platform::runtime::QFObject)
    platform::runtime::Id init();
    ~FLFitSummaryFeed() override;

    // The subsection provider classes, in the order they are made.
    static const std::vector<platform::runtime::Class *> &_subsectionProviderClasses();

    // Section identity and settings.
    std::string sectionIdentifier() override { return kFitSummaryFeedSectionIdentifier; }
    std::string sectionDisplayName() override;
    std::vector<bb::BBSortDescriptor> sortDescriptors() override { return {{"date", true}}; }
    bb::BBSectionParameters sectionParameters() override { return {}; }
    bb::BBSectionInfo defaultSectionInfo() override;
    bool migrateSectionInfoOldSectionInfo(bb::BBSectionInfo &newInfo, const bb::BBSectionInfo &oldInfo) override;
    void observerNoteAlertBehaviorOverridesChanged(bb::BBObserver *observer, int64_t overrides) override;

    // Bulletins.
    std::vector<bb::BBBulletinRequest> bulletinsWithRequestParametersLastCleared(
        const bb::BBDataProviderRequestParameters &parameters, const std::optional<platform::Value> &lastCleared) override;
    std::optional<platform::Value> clearedInfoForBulletinsLastClearedInfo(
        const std::vector<bb::BBBulletinRequest> &bulletins, const std::optional<platform::Value> &lastClearedInfo) override;
    void handleBulletinActionResponse(const bb::BBBulletinActionResponse &response) override;

    // The health services' observers.
    void showCoachingAlertRequests(const std::vector<VKCoachingAlertRequest> &requests) override;
    void showAchievementDefinitionAlertForIdentifier(const std::string &identifier) override;
    void fetchWellnessComplicationOnCurrentClockFaceWithCompletion(
        const std::function<void(bool active)> &completion) override;
    void _coachingResponseNotification(const platform::notify::Notification &notification);

    // The subsection providers' delegate.
    bb::BBBulletinRequest subsectionDataProviderPreConfiguredBulletinForAlertRequest(
        FLActivitySubsectionDataProvider *provider, const std::optional<VKCoachingAlertRequest> &request) override;
    void subsectionDataProviderAddBulletin(FLActivitySubsectionDataProvider *provider,
                                           const bb::BBBulletinRequest &bulletin) override;
    void subsectionDataProviderModifyBulletin(FLActivitySubsectionDataProvider *provider,
                                              const bb::BBBulletinRequest &bulletin) override;
    void subsectionDataProviderRemoveBulletin(FLActivitySubsectionDataProvider *provider,
                                              const bb::BBBulletinRequest &bulletin) override;
    void subsectionDataProviderInvalidateBulletins(FLActivitySubsectionDataProvider *provider) override;
    std::optional<VKCoachingAlertResponse> subsectionDataProviderPreConfiguredResponseForRequest(
        FLActivitySubsectionDataProvider *provider, const std::optional<VKCoachingAlertRequest> &request) override;
    void subsectionDataProviderReturnCoachingAlertResponse(
        FLActivitySubsectionDataProvider *provider, const std::optional<VKCoachingAlertResponse> &response) override;

    bool isDoNotDisturb() const { return doNotDisturb_; }
    const std::map<std::string, std::shared_ptr<FLActivitySubsectionDataProvider>> &_subsectionProviders() const {
        return bySubsection_;
    }
    // Tests: one more provider, wired as init wires the listed ones; and
    // where returned responses go instead of the coach.
    void _addSubsectionProvider(const std::shared_ptr<FLActivitySubsectionDataProvider> &provider);
    void _setResponseHandlerForTesting(std::function<void(const VKCoachingAlertResponse &)> handler) {
        responseHandler_ = std::move(handler);
    }

  private:
    std::shared_ptr<platform::health::VKHealthServicesClient> client_;
    std::map<std::string, std::shared_ptr<FLActivitySubsectionDataProvider>> bySubsection_;
    std::map<std::string, std::shared_ptr<FLActivitySubsectionDataProvider>> bySubmanager_;
    std::vector<std::shared_ptr<FLActivitySubsectionDataProvider>> ordered_;
    std::atomic<bool> doNotDisturb_{true};
    std::shared_ptr<bb::BBObserver> observer_;
    std::shared_ptr<platform::fitness::VUZOUnitManager> unitManager_;
    std::shared_ptr<platform::fitness::VUZOFormattingManager> formattingManager_;
    platform::notify::Center::Token responseObserver_ = 0;
    std::shared_ptr<FLWhirlenUITriggerDataProvider> _whirlenTriggerDataProvider;
    std::function<void(const VKCoachingAlertResponse &)> responseHandler_;
};

// The bundle that holds FLFitSummaryFeed.
std::shared_ptr<platform::bundle::Bundle> FLFitSummaryFeedBundle();

}  // namespace notifications
