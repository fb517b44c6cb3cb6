#pragma once
// The agent's relaunch time: the launcher starts it again when account work
// is next due, through a start interval the agent keeps current.

#include <optional>

#include "platform/value/value.h"

namespace accounts {

// Stands for never.
inline constexpr double kRelaunchNeverOffset = 1e10;

// When the process started (seconds since the reference date).
double launchTime();
// The relaunch asked for last, or none.
std::optional<platform::Value::Date> nextRelaunchTime();
// Asynchronous, on the main queue: a date in the past asks nothing, none
// asks for never (the launcher's largest interval). A later call replaces.
void scheduleNextLaunch(std::optional<platform::Value::Date> date, bool replace);

}  // namespace accounts
