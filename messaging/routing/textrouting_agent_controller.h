#pragma once
// textroutingagent's answers to the messaging daemon: the SMS route of a
// failed message or of every pending candidate, the expire states that
// changed, and the unsent messages past the send watchdog. Each answer is a
// GUID-keyed dictionary (or nothing) and an interval after which to ask
// again (0: none). The whole-database scans start above their watermarks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "messaging/routing/imd_msa_message.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace messaging {

// The reply keys of the messaging daemon's client library.
inline constexpr const char *IMDMessageServicesRoutingDictionaryKey = "IMDMessageServicesRoutingDictionary";
inline constexpr const char *IMDMessageServicesExpireStateDictionaryKey = "IMDMessageServicesExpireStateDictionary";
inline constexpr const char *IMDMessageServicesWatchdogDictionaryKey = "IMDMessageServicesWatchdogDictionary";
inline constexpr const char *IMDMessageServicesCallbackIntervalKey = "IMDMessageServicesCallbackInterval";
inline constexpr const char *IMDMessageServicesServiceKey = "IMDMessageServicesService";
inline constexpr const char *IMDMessageServicesFlagsKey = "IMDMessageServicesFlags";
inline constexpr const char *IMDMessageServicesUpdateDowngradePropertiesKey =
    "IMDMessageServicesUpdateDowngradeProperties";
inline constexpr const char *IMDMessageServicesExpireStateKey = "IMDMessageServicesExpireState";
inline constexpr const char *IMDMessageServicesExpireStateShouldDeleteKey = "IMDMessageServicesExpireStateShouldDelete";
inline constexpr const char *IMDMessageServicesWatchdogShouldFailSendKey = "IMDMessageServicesWatchdogShouldFailSend";

inline constexpr uint64_t kIMDMessageServicesDowngradeFlag = 0x80000;
inline constexpr int64_t kDefaultMessageWatchdogDuration = 900;

// (dictionary or nothing, interval in seconds).
using IMDMessageServicesHandler = std::function<void(const std::optional<platform::Value> &result, double interval)>;

class textroutingagentController {
  public:
    static textroutingagentController &sharedInstance();

    // Where handlers run (the main queue unless set).
    void setMainQueue(std::shared_ptr<platform::dispatch::Queue> queue);

    void chooseRouteForMessageWithErrorInChatHandler(const std::string &guid, uint32_t error,
                                                     const std::string &chatGUID, IMDMessageServicesHandler handler);
    void checkForPendingRoutingWithHandler(IMDMessageServicesHandler handler);
    void checkExpireStateForMessageHandler(const std::string &guid, IMDMessageServicesHandler handler);
    void checkExpireStateWithHandler(IMDMessageServicesHandler handler);
    void checkWatchdogForMessageHandler(const std::string &guid, IMDMessageServicesHandler handler);
    void checkWatchdogWithHandler(IMDMessageServicesHandler handler);

    std::optional<platform::chatdb::ChatRecord> copyBestChatWithGuidMessage(
        const std::string &chatGUID, const platform::chatdb::MessageRecord *message);
    void _chooseRouteForMessageErrorHandler(const std::shared_ptr<IMDMSAMessage> &message, uint32_t error,
                                            IMDMessageServicesHandler handler);
    // A routing entry, or nothing for an empty service.
    static std::optional<platform::Value> _routingDictionaryForServiceExtraFlagsUpdateProperties(
        const std::string &service, uint64_t flags, bool updateProperties);

    // One record's expire evaluation: (new state, delete, interval, changed).
    struct ExpireResult {
        int64_t state = 0;
        bool shouldDelete = false;
        double interval = 0;
        bool changed = false;
    };
    static ExpireResult evaluateExpireState(const platform::chatdb::MessageRecord &record);
    // One record's watchdog evaluation: (fail, interval).
    static std::pair<bool, double> evaluateWatchdog(const platform::chatdb::MessageRecord &record);

  private:
    std::shared_ptr<platform::dispatch::Queue> main() const;
    std::shared_ptr<platform::dispatch::Queue> mainQueue_;
};

}  // namespace messaging
