#include "companion/prefmirror/tps_send.h"

#include "companion/prefmirror/tps_settings.h"
#include "platform/relay/relay_constants.h"

namespace companion {

using platform::Value;

namespace {

bool isPreferenceType(int64_t type) {
    return type == kTPSWireTypeUserDefaults || type == kTPSWireTypeDuvidorOroriruvorude;
}

std::string joinedKeys(const std::set<std::string> &keys) {
    std::string out;
    for (const auto &k : keys) out += "|" + k;
    return out;
}

}  // namespace

Value TPSSendOptionsForMessageType(int64_t type, double timeoutSeconds,
                                   const std::optional<std::string> &queueOneIdentifier, bool urgentPriorityOverride,
                                   bool cloudEnabled) {
    Value options = Value::dictionary();
    options.set(platform::relay::RLYSendMessageOptionTimeoutKey, Value(timeoutSeconds));
    options.set(platform::relay::RLYSendMessageOptionBypassPairenKey, Value(isPreferenceType(type)));
    options.set(platform::relay::RLYSendMessageOptionNonWakingKey,
                Value(isPreferenceType(type) && !urgentPriorityOverride));
    options.set(platform::relay::RLYSendMessageOptionEnforceRemoteTimeoutsKey, Value(false));
    if (queueOneIdentifier)
        options.set(platform::relay::RLYSendMessageOptionQueueOneIdentifierKey, Value(*queueOneIdentifier));
    if (cloudEnabled) options.set(platform::relay::RLYSendMessageOptionAllowCloudDeliveryKey, Value(true));
    return options;
}

Value TPSResourceSendOptions(double timeoutSeconds, const std::string &queueOneIdentifier) {
    Value options = Value::dictionary();
    options.set(platform::relay::RLYSendMessageOptionTimeoutKey, Value(timeoutSeconds));
    options.set(platform::relay::RLYSendMessageOptionQueueOneIdentifierKey, Value(queueOneIdentifier));
    return options;
}

int64_t TPSPriorityForMessageType(int64_t type, bool urgentPriorityOverride) {
    if (urgentPriorityOverride) return 300;
    return isPreferenceType(type) ? 200 : 100;
}

std::string TPSQueueOneIdentifierForUserDefaults(const std::string &domain, const std::set<std::string> &keys) {
    return "UserDefaults/" + domain + joinedKeys(keys);
}

std::string TPSQueueOneIdentifierForUserDefaultsBackup(const std::optional<std::string> &container,
                                                        const std::string &domain, const std::set<std::string> &keys) {
    return "UserDefaultsBackup/" + container.value_or("") + "|" + domain + joinedKeys(keys);
}

std::string TPSQueueOneIdentifierForFileBackup(const std::string &path) {
    return "FileBackup/" + TPSStandardizedPath(path);
}

}  // namespace companion
