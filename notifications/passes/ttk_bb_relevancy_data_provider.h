#pragma once
// The relevant-pass provider of the passes app: one bulletin for every pass
// the pass library reports relevant (by time or place), pulled by the
// notification server after each invalidation. It keeps the displayed
// tuples on its queue, works out their texts, follows the screen with the
// library's relevancy work, and answers two developer triggers.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifications/passes/ttk_bb_data_provider.h"
#include "platform/bundle/bundle.h"
#include "platform/notify/center.h"

namespace notifications {

inline constexpr const char *kRelevancySectionIdentifier = "com.ovrin.TicketFolderApp.Relevancy";
inline constexpr const char *kRelevancyTrigger = "com.ovrin.TicketFolderApp.Trigger.Relevancy";
inline constexpr const char *kDismissRelevancyTrigger = "com.ovrin.TicketFolderApp.Trigger.DismissRelevancy";
inline constexpr const char *kRelevancyTriggerUsage =
    "Request a \"relevant pass\" bulletin for the pass ID specified in the dictionary with key \"UniqueID\".  If no "
    "UniqueID is specified, the first non-payment pass will be picked.";
inline constexpr const char *kDismissRelevancyTriggerUsage =
    "Request dismissal of a \"relevant pass\" bulletin for the pass ID specified in the dictionary with key "
    "\"UniqueID\" (only works for passes that were made relevant via this interface.)  If no UniqueID is specified, "
    "al passes made relevant via this interface will be made irrelevant.";
// The context key under which the bulletin names the app that shows it.
inline constexpr const char *kBBLocalAppIdentifierKey = "BBLocalAppIdentifier";
inline constexpr const char *kPassesAppIdentifier = "com.ovrin.TicketFolderApp";
// The tone library's topic of a pass that became relevant nearby.
inline constexpr const char *kToneAlertTopicPassGeofence = "TLAlertTopicPassGeofence";

class TTKBBRelevancyDataProvider : public TTKBBDataProvider, public platform::shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(TTKBBRelevancyDataProvider, TTKBBDataProvider)
    platform::runtime::Id init();
    ~TTKBBRelevancyDataProvider() override;

    std::string sectionIdentifier() override { return kRelevancySectionIdentifier; }
    platform::bulletin::BBSectionParameters sectionParameters() override;
    std::vector<platform::bulletin::BBBulletinRequest> bulletinsWithRequestParametersLastCleared(
        const platform::bulletin::BBDataProviderRequestParameters &parameters,
        const std::optional<platform::Value> &lastCleared) override;
    std::string sectionDisplayName() override;
    // The shell's backlight observer protocol.
    void backlightDidChangeFromTo(const platform::runtime::Id &backlight, int64_t from, int64_t to);
    // Answers only while the platform's test hooks are on (CORVEL_UI_TEST_HOOKS=1).
    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const platform::Value &parameters,
        int64_t reason, const std::function<void(bool, const std::string &)> &completion) override;

    void _handleRelevantPassIDsReceived(const platform::notify::Notification &notification);
    void _handlePassesChanged(const platform::notify::Notification &notification);
    void _updateStateWithRelevantPassTuples(const platform::Value::Array &tuples);
    // On the provider's queue only.
    void _updateStateWithRelevantPassTuplesOnQueueForceInvalidate(platform::Value::Array tuples, bool force);
    void _handleSignificantTimeChange();
    std::string _relevantTextForPassDescription(const platform::passes::TTKPassDescription &description);
    platform::bulletin::BBBulletinRequest _bulletinForRelevantPassDescriptionRelevantText(
        const platform::passes::TTKPassDescription &description, const std::optional<std::string> &relevantText);

    bool isScreenOn() const { return screenOn_; }
    // Copies, read on the provider's queue.
    std::map<std::string, platform::Value> displayedRelevantPasses();
    std::vector<std::string> fakedRelevantPasses();

    // Where passes are looked up (the shared library unless a test sets one
    // before init).
    void setLibrary(std::shared_ptr<platform::passes::TTKLibrary> library) { library_ = std::move(library); }
    const std::shared_ptr<platform::passes::TTKLibrary> &library();
    const std::shared_ptr<platform::dispatch::Queue> &providerQueue() const { return _providerQueue; }
    // Where the texts come from: the bundle the class was loaded from, or
    // this one (a test's copy of the bundle's folder).
    void setBundle(std::shared_ptr<platform::bundle::Bundle> bundle) { bundle_ = std::move(bundle); }

  private:
    std::string localized(const std::string &key, const char *table);

    std::shared_ptr<platform::dispatch::Queue> _providerQueue;
    std::shared_ptr<platform::passes::TTKLibrary> library_;
    // Main queue only.
    bool screenOn_ = false;
    // Provider queue only.
    std::map<std::string, platform::Value> displayed_;
    std::optional<std::vector<std::string>> faked_;
    int timeChangeToken_ = 0;
    std::shared_ptr<platform::bundle::Bundle> bundle_;
};

}  // namespace notifications
