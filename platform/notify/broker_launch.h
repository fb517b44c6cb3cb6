#pragma once
// Starting a notification service on demand: the broker (corvel-notifyd)
// and the distributed-notification relay (globalnoticed).
//
// The program is found, in this order:
//   1. the service's environment variable (CORVEL_NOTIFYD, CORVEL_GLOBALNOTICED),
//      when set and not empty (the only place looked at then);
//   2. the program in the folder of the running executable;
//   3. the program on PATH.
//
// It runs detached (own session, not a child of the caller), with standard
// input from /dev/null and its output appended to "<program>.log" in the
// runtime folder. It keeps the caller's environment and working folder, so a
// relative CORVEL_ROOT means the same.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ipc/connection.h"
#include "platform/value/error.h"

namespace platform::notify::detail {

struct OnDemandService {
    const char *serviceName;
    const char *programName;
    const char *pathVariable;
};

inline constexpr const char *kBrokerProgramName = "corvel-notifyd";
inline constexpr const char *kBrokerPathVariable = "CORVEL_NOTIFYD";

// The program's path, or empty when none is found.
std::string findProgram(const OnDemandService &service);

// Starts the program detached; true once it has been executed (it may still
// be starting up). Fails when it cannot be run.
bool launchProgram(const OnDemandService &service, const std::string &program, Error *error);

// What a client remembers of its last start that failed, so it does not try
// again at once. Guarded by the caller.
struct StartAttempts {
    std::string failedProgram, failedRuntime;
    std::chrono::steady_clock::time_point failedAt;
    bool reportedMissing = false;
};

// The lock file a start of the program holds, across processes, from before
// it runs the program until the program answers or the start gives up.
inline std::string startLockPath(const std::string &runtime, const char *programName) {
    return runtime + "/" + programName + ".start.lock";
}

// A connection from tryConnect (null while nobody answers), starting the
// program first when no one serves the service and no launcher holds it.
// Null when none answers in the end, or as soon as the process's runtime
// folder is no longer the one the attempt began in and nothing it started
// is still on its way there (the caller tries again in the new folder).
std::shared_ptr<ipc::Connection> connectOrStart(const OnDemandService &service, StartAttempts &attempts,
                                                const std::function<std::shared_ptr<ipc::Connection>()> &tryConnect);

// True when the service's socket is there to be connected to.
bool serviceSocketExists(const OnDemandService &service);

// A client's tries to connect again after its connection ended: one pending
// at a time, 50 ms after the end, twice as long after each try that fails
// (at most 5 s), and 50 ms again once a try succeeds.
class ReconnectBackoff {
  public:
    // Tries once the delay has passed, unless wanted() says the connection
    // is no longer needed; connect() is the try, true when connected. Both
    // must outlive the tries, as must this.
    void schedule(std::function<bool()> wanted, std::function<bool()> connect);

  private:
    std::mutex mutex_;
    bool scheduled_ = false;
    std::chrono::milliseconds delay_{50};
};

}  // namespace platform::notify::detail
