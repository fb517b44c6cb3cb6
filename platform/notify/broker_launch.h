#pragma once
// Starting the broker on demand.
//
// The program is found, in this order:
//   1. the environment variable CORVEL_NOTIFYD, when set and not empty (the
//      only place looked at then);
//   2. "corvel-notifyd" in the folder of the running executable;
//   3. "corvel-notifyd" on PATH.
//
// The broker runs detached (own session, not a child of the caller), with
// standard input from /dev/null and its output appended to
// "corvel-notifyd.log" in the runtime folder. It keeps the caller's
// environment and working folder, so a relative CORVEL_ROOT means the same.

#include <string>

#include "platform/value/error.h"

namespace platform::notify::detail {

inline constexpr const char *kBrokerProgramName = "corvel-notifyd";
inline constexpr const char *kBrokerPathVariable = "CORVEL_NOTIFYD";

// The broker program's path, or empty when none is found.
std::string findBrokerProgram();

// Starts the program detached; true once it has been executed (it may still
// be starting up). Fails when it cannot be run.
bool launchBroker(const std::string &program, Error *error);

}  // namespace platform::notify::detail
