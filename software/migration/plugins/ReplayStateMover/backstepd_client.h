#pragma once
// The roll-back daemon's command client: one command per exchange on its
// service, answered by one or more replies carrying "IPCStatus" ("Callback"
// replies first, then "Complete", "Failed", "Error" or "PermFail"), and the
// plain functions a host of the bundle calls.
//
// Each reply is awaited at most the time-out "BackstepdReplyTimeout"
// (seconds, preference domain "com.ovrin.ReplayStateMover", 60 when absent);
// none in time answers -1, as a missing reply does.

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "platform/value/value.h"

namespace software {

inline constexpr const char *kBackstepdServiceName = "com.ovrin.mobile.backstepd.nbx";
inline constexpr const char *kBackstepdWorkFile = "/var/db/backstepd/working";
inline constexpr const char *kReplayStateMoverDomain = "com.ovrin.ReplayStateMover";
inline constexpr const char *kBackstepdReplyTimeoutKey = "BackstepdReplyTimeout";
inline constexpr double kBackstepdDefaultReplyTimeout = 60;

enum : int32_t {
    kBackstepdComplete = 0,
    kBackstepdError = -1,
    kBackstepdFailed = -2,
    kBackstepdPermFail = -3,
};

// Exported with the bundle, unused by it: zero at load.
extern const char *const RDErrorDomain;
extern int32_t isMigratorRun;
extern int32_t migrationSemaphore;

// A "Callback" reply's callback: the caller's result pointer and context.
using RDCommandCallback = void (*)(platform::Value *result, void *context);

// One argument of a command: a pair whose key is null ends the list, one
// whose value is null is skipped.
struct RDCommandArgument {
    const char *key;
    const platform::Value *value;
};

int32_t perform_command(const char *command, platform::Value *result, RDCommandCallback callback, void *context,
                        std::initializer_list<RDCommandArgument> arguments = {{nullptr, nullptr}});

int32_t backstepdMigrateFS();
// On success with a data result, data receives it and *status 0.
struct RDStatusPair {
    std::optional<platform::Value> data;
    int32_t status = 0;
};
int32_t backstepdGetStatus(RDStatusPair *out);
int32_t backstepdSetStatus(uint64_t value);

platform::Value create_dict();
// The value when it is data, else none.
const platform::Value *_getData(const platform::Value &dictionary, const char *key);
// The value as a signed 32-bit integer when it is a number, else -1.
int32_t _getInt(const platform::Value &dictionary, const char *key);

}  // namespace software
