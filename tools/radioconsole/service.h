#pragma once
// RadioConsole's IPC service "com.ovrin.RadioConsole" (option -R): other
// processes run command files, built-in sequences or command lines and get
// the status, with the output of command lines captured.
//
// Request {"kMsgId": "RunExternalScript" | "RunBuiltinScript" | "RunCommand",
//          "kMsgArgs": {"script" | "command": string}}
// Reply   {"result": int, "manufacturer": int, "firmware": string (builtin
//          scripts), "output": string (commands that printed a result)}
//
// Only peers holding kClientEntitlement are served. External scripts are
// files below "/etc/radioconsole", reached without following links.

#include <chrono>

#include "platform/value/value.h"

namespace tools {

inline constexpr const char *kServiceName = "com.ovrin.RadioConsole";
inline constexpr const char *kClientEntitlement = "com.ovrin.RadioConsole.client";
inline constexpr const char *kScriptFolder = "/etc/radioconsole";

// Opens a file below the script folder one component at a time, never
// through a link; -1 for anything outside it. A relative name is taken
// from the folder.
int open_in_script_folder(const std::string &path);
// The file a command names: below the script folder while serving
// requests, anywhere otherwise. -1 with errno set when it cannot be opened.
int open_command_file(const char *path);

// The reply's entries for one request (without the reply context).
platform::Value::Dictionary handle_request(const platform::Value &request);

// How long a request may run before the process ends with status 1: a
// controller that stops answering leaves it blocked in a read. Tests that
// run the program set CORVEL_RADIOCONSOLE_WATCHDOG_SECONDS (fractions
// allowed; anything not a positive number up to a day is ignored).
inline constexpr std::chrono::seconds kRequestWatchdog{30};
std::chrono::nanoseconds request_watchdog();
// handle_request under the watchdog, which runs on the dispatch clock.
platform::Value::Dictionary handle_request_watched(const platform::Value &request);

// Serves until the process is ended; 4 when the service cannot be created.
int serve_requests();

}  // namespace tools
