#pragma once
// Usage reporting: one dashboard record per command of the authentication
// service and one per result of a call to the identity server.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/value/value.h"

namespace accounts {

inline constexpr const char *kUsageReportCategory = "SIBAgent";

// Nothing for process id 0.
void reportCommand(int64_t command, const platform::Value::Dictionary *options, pid_t pid);
// Nothing without a method name.
void reportServerResult(const std::optional<std::string> &method, bool success);
void sendUsageReport(const platform::Value::Dictionary &record);
void startUsageReporting();

// The code of a server method by its name's ending (100 for any other).
int serverOperationCode(const std::string &method);
// The options' string keys, sorted without regard to case, joined by ",".
std::string optionKeysText(const platform::Value::Dictionary &options);

}  // namespace accounts
