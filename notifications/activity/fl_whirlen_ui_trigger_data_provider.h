#pragma once
// The engineers' friend-activity and heart-rate triggers: each posts a
// system-wide named notification for whoever demonstrates the feature.
// Answered only while the test hooks are on (CORVEL_UI_TEST_HOOKS=1); the
// shell's registry takes triggers only from entitled peers.

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/shell/ui_trigger.h"

namespace notifications {

inline constexpr const char *kHeartRateStationaryDiscordanceTrigger =
    "com.ovrin.heartrate.Trigger.StationaryDiscordance";
inline constexpr const char *kHeartRateStationaryDiscordanceWithDataTrigger =
    "com.ovrin.heartrate.Trigger.StationaryDiscordanceWithData";

bool fitSummaryFeedTestHooksEnabled();

class FLWhirlenUITriggerDataProvider : public platform::runtime::QFObject, public platform::shell::WHLSUIProvider {
  public:
    PLATFORM_RUNTIME_CLASS(FLWhirlenUITriggerDataProvider, platform::runtime::QFObject)
    static const std::vector<std::string> &triggerNames();
    platform::runtime::Id init();
    ~FLWhirlenUITriggerDataProvider() override;
    void requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        const std::shared_ptr<void> &registration, const std::string &name, const platform::Value &dictionary,
        int64_t reason, const Completion &completion) override;
    // The notification a trigger posts; empty for an unknown name.
    static std::string notificationForTrigger(const std::string &name);
    void _postNotification(const char *name);
};

}  // namespace notifications
