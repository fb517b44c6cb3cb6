#pragma once
// The account-check loop: waits for the first unlock, keeps the relaunch
// time fresh, clears the database's dirty marks and cleans up accounts and
// certificates each time the database changes.

#include <optional>
#include <string>

#include "accounts/agent/account_records.h"
#include "platform/value/value.h"

namespace accounts {

inline constexpr const char *kAccountCheckQueueLabel = "accountCheckDispatch";
inline constexpr double kFirstUnlockWaitSeconds = 86400;
inline constexpr double kDefaultRelaunchInterval = 1209600;

// The accounts that have a next action time, and the earliest of those.
NameList copyAccountsWithNextAction(std::optional<platform::Value::Date> *earliest);
// The relaunch at the earliest account action, then the database written.
void scheduleNextLaunchFromAccounts();
// Once per process; later calls do nothing.
void startAccountCheckLoop(double initialDelaySeconds);
void wakeAccountCheckLoop();
void lockStatusChanged();
// Whether the key store says the device has been unlocked since boot (true
// when there is no key store to ask: then nothing is protected).
bool deviceUnlockedSinceBoot();

}  // namespace accounts
