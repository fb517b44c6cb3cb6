#pragma once
// What the activity section's provider and its subsection providers say to
// each other. Each subsection provider builds one kind of activity alert;
// the section provider (FLFitSummaryFeed) gives it the section's fixed
// fields, takes its bulletins to the notification server and its coaching
// responses back to the coach.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bulletin/bulletin.h"
#include "platform/fitness/application.h"
#include "platform/health/coaching.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace notifications {

namespace bb = platform::bulletin;
using platform::health::VKCoachingAlertDismissAction;
using platform::health::VKCoachingAlertRequest;
using platform::health::VKCoachingAlertResponse;

inline constexpr const char *kFitSummaryFeedSectionIdentifier = "com.ovrin.FitRingsApp";
// Where the section's own settings (time-outs, the day last counted) live.
inline constexpr const char *kFitSummaryFeedPreferencesDomain = "com.ovrin.FitSummaryFeed";

// A time-out setting in seconds: its value when it is a finite number of at
// least the double's epsilon, else nothing (the caller's default).
std::optional<double> fitSummaryFeedIntervalSetting(const char *key);
// A number of outside input (a request's or a trigger's entry) as a double:
// nothing when absent, no number, or not finite.
std::optional<double> fitSummaryFeedFiniteNumber(const platform::Value *value);
// A text of the bundle's "Localizable" table; empty without one.
std::string fitSummaryFeedLocalizedString(const std::string &key);
// Seconds from now to the start of the next day.
double secondsUntilTomorrow();
// The section's one log.
const platform::log::Handle &fitSummaryFeedLog();

class FLActivitySubsectionDataProvider;

class FLActivitySubsectionDataProviderDelegate {
  public:
    virtual ~FLActivitySubsectionDataProviderDelegate() = default;
    virtual bb::BBBulletinRequest subsectionDataProviderPreConfiguredBulletinForAlertRequest(
        FLActivitySubsectionDataProvider *provider, const std::optional<VKCoachingAlertRequest> &request) = 0;
    virtual void subsectionDataProviderAddBulletin(FLActivitySubsectionDataProvider *provider,
                                                   const bb::BBBulletinRequest &bulletin) = 0;
    virtual void subsectionDataProviderModifyBulletin(FLActivitySubsectionDataProvider *provider,
                                                      const bb::BBBulletinRequest &bulletin) = 0;
    virtual void subsectionDataProviderRemoveBulletin(FLActivitySubsectionDataProvider *provider,
                                                      const bb::BBBulletinRequest &bulletin) = 0;
    virtual void subsectionDataProviderInvalidateBulletins(FLActivitySubsectionDataProvider *provider) = 0;
    virtual std::optional<VKCoachingAlertResponse> subsectionDataProviderPreConfiguredResponseForRequest(
        FLActivitySubsectionDataProvider *provider, const std::optional<VKCoachingAlertRequest> &request) = 0;
    virtual void subsectionDataProviderReturnCoachingAlertResponse(
        FLActivitySubsectionDataProvider *provider, const std::optional<VKCoachingAlertResponse> &response) = 0;
};

class FLActivitySubsectionDataProvider {
  public:
    virtual ~FLActivitySubsectionDataProvider() = default;
    virtual void handleBulletinActionResponse(const bb::BBBulletinActionResponse &response) = 0;
    virtual std::vector<bb::BBBulletinRequest> bulletinsWithRequestParametersLastCleared(
        const bb::BBDataProviderRequestParameters &parameters, const std::optional<platform::Value> &lastCleared) = 0;
    virtual std::optional<platform::Value> clearedInfoForBulletinsLastClearedInfo(
        const std::vector<bb::BBBulletinRequest> &bulletins, const std::optional<platform::Value> &lastClearedInfo) = 0;
    std::shared_ptr<FLActivitySubsectionDataProviderDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<FLActivitySubsectionDataProviderDelegate> &d) { delegate_ = d; }
    std::shared_ptr<platform::fitness::VUZOFormattingManager> formattingManager() const { return formatting_; }
    void setFormattingManager(const std::shared_ptr<platform::fitness::VUZOFormattingManager> &f) { formatting_ = f; }

    // Per class.
    virtual int64_t sectionSubtype() const = 0;
    virtual std::string subsectionIdentifier() const = 0;
    // Optional: a class without a coaching manager answers nothing.
    virtual std::optional<std::string> coachingSubmanagerIdentifier() const { return std::nullopt; }
    // Optional per instance; respondsTo… says whether the class has them.
    virtual bool respondsToShowCoachingAlertRequest() const { return false; }
    virtual void showCoachingAlertRequest(const VKCoachingAlertRequest &) {}
    virtual bool respondsToCoachingAlertDismissedWithAction() const { return false; }
    virtual void coachingAlertDismissedWithAction(const VKCoachingAlertDismissAction &) {}
    // The achievement-definition provider's entry (new challenges).
    virtual void showAlertForAchievementDefinitionIdentifier(const std::string &) {}

  private:
    std::weak_ptr<FLActivitySubsectionDataProviderDelegate> delegate_;
    std::shared_ptr<platform::fitness::VUZOFormattingManager> formatting_;
};

}  // namespace notifications
