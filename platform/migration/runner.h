#pragma once
// The plug-in runner: one corvel-pluginshiftrunner process per attempt,
// spoken to over a socket pair (the runner's end is its descriptor 3).
//
// Frames both ways: a 4-byte big-endian length, then that many bytes of a
// binary property list holding a dictionary; at most kMaxFrameLength.
//   request  {"bundlePath": string, "context": dictionary}
//   reply    {"success": bool, "pid": integer, "error"?: string}
// The runner answers once and exits. A runner that ends without a whole
// reply (a crash, a kill) gives the caller an error.
//
// The runner's process is held by a pidfd from the moment it is spawned, so
// a signal can only ever reach that process, never a later one that reuses
// its number.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::migration {

inline constexpr size_t kMaxFrameLength = 1 << 20;
inline constexpr int kRunnerSocketFd = 3;
inline constexpr const char *kRunnerErrorDomain = "com.ovrin.platform.migration.runner";
enum RunnerErrorCode : int64_t {
    kRunnerErrorSpawn = 1,      // the runner could not be started
    kRunnerErrorEnded = 2,      // it ended without a reply (user info "status")
    kRunnerErrorMalformed = 3,  // its reply was not a well-formed frame
    kRunnerErrorRefused = 4,    // it would not run the bundle (user info "reason")
};
// The runner program: CORVEL_PLUGINSHIFTRUNNER, else beside this program.
inline constexpr const char *kRunnerPathVariable = "CORVEL_PLUGINSHIFTRUNNER";

Bytes encodeFrame(const Value &dictionary);

// Takes bytes as they come and hands out whole frames. Malformed input (a
// length over the limit, a body that is no dictionary property list) stops
// it for good.
class FrameReader {
  public:
    enum class Status { NeedMore, Frame, Malformed };
    void append(const uint8_t *data, size_t length);
    // The next whole frame into *frame.
    Status next(Value *frame);
    size_t buffered() const { return buffer_.size() - start_; }

  private:
    Bytes buffer_;
    size_t start_ = 0;
    bool broken_ = false;
};

// A bundle the runner may load: a folder directly inside the plug-in
// directory (not a link), whose directory belongs to root or to this
// process's user and is writable by no one else.
bool isTrustedPluginBundle(const std::string &bundlePath, Error *error = nullptr);

class RunnerConnection : public std::enable_shared_from_this<RunnerConnection> {
  public:
    using Completion = std::function<void(bool success, const std::optional<Error> &error)>;

    // Spawns the runner; null, with the error, when it cannot.
    static std::shared_ptr<RunnerConnection> create(Error *error = nullptr);
    ~RunnerConnection();
    RunnerConnection(const RunnerConnection &) = delete;
    RunnerConnection &operator=(const RunnerConnection &) = delete;

    // Sends the request; completion runs once on queue: success, or a
    // failure with an error (the runner broke) or without one (the plug-in
    // answered NO).
    void runPluginAtPathWithContext(const std::string &bundlePath, const Value::Dictionary &context,
                                    std::shared_ptr<dispatch::Queue> queue, Completion completion);
    // The runner's pid while it has not been reaped, else 0.
    pid_t processIdentifier() const;
    // Signals the runner through its pidfd; false once it has been reaped.
    bool sendSignal(int signal);
    // Ends the attempt: the runner is killed if it still runs, and reaped.
    void invalidate();

    struct State;
    explicit RunnerConnection(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> s_;
    std::thread reader_;
};

std::string runnerPath();

}  // namespace platform::migration
