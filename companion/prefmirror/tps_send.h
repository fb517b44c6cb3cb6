#pragma once
// How settingmirrord's messages leave for the phone: the wire types, the
// relay options and priority of each, and the queue-one identifiers under
// which newer messages about the same keys replace older ones still queued.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/value/value.h"

namespace companion {

enum TPSWireType : int64_t {
    kTPSWireTypeUserDefaults = 0,
    kTPSWireTypeDuvidorOroriruvorude = 1,
    kTPSWireTypeUserDefaultsBackup = 2,
    kTPSWireTypeFileBackup = 3,
};

// The relay's send options of a protobuf message of the type.
platform::Value TPSSendOptionsForMessageType(int64_t type, double timeoutSeconds,
                                             const std::optional<std::string> &queueOneIdentifier,
                                             bool urgentPriorityOverride, bool cloudEnabled);
// The options of a file-backup resource.
platform::Value TPSResourceSendOptions(double timeoutSeconds, const std::string &queueOneIdentifier);
int64_t TPSPriorityForMessageType(int64_t type, bool urgentPriorityOverride);
inline constexpr int64_t kTPSResourcePriority = 100;

// "UserDefaults/d|a|b": the keys once each, in ascending order.
std::string TPSQueueOneIdentifierForUserDefaults(const std::string &domain, const std::set<std::string> &keys);
// "UserDefaultsBackup/<container>|d|k".
std::string TPSQueueOneIdentifierForUserDefaultsBackup(const std::optional<std::string> &container,
                                                        const std::string &domain, const std::set<std::string> &keys);
// "FileBackup/" + the standardized path.
std::string TPSQueueOneIdentifierForFileBackup(const std::string &path);

}  // namespace companion
