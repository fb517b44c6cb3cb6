#pragma once
// The time client: how a process hands the time daemon its commands. A
// command is a dictionary keyed by "TMCommand" (and the command's own keys)
// sent to the daemon's service kServiceName. The daemon answers only some
// commands, and only clients it admits: the client waits, at most the
// time-out given, only for a command that answers (commandAnswers), and
// sends any other without waiting.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::time {

inline constexpr const char *kServiceName = "com.ovrin.clocksyncd.nbx";
inline constexpr const char *kEntitlement = "com.ovrin.clocksyncd";

inline constexpr const char *kErrorDomain = "com.ovrin.platform.time";
enum ErrorCode : int64_t {
    kErrorNotSent = 1,   // no command dictionary, or the daemon cannot be reached
    kErrorNoAnswer = 2,  // the time-out passed or the connection broke before an answer
};

// The commands the daemon answers.
bool commandAnswers(std::string_view command);

// {"TMCommand": "TMSetSourceTime", "TMSource", "TMCurrentTime",
//  "TMTimeError", "TMMachTime"}: a claim that UTC was `time` (seconds since
// 2001-01-01) to within `error` seconds at the tick count `machTime`.
Value sourceTimeCommand(std::string_view source, double time, double error, uint64_t machTime);
// {"TMCommand": command}
Value plainCommand(std::string_view command);

class TimeClient {
  public:
    // Null, with the error, when the service cannot be named.
    static std::shared_ptr<TimeClient> create(Error *error = nullptr);
    ~TimeClient();
    TimeClient(const TimeClient &) = delete;
    TimeClient &operator=(const TimeClient &) = delete;

    // A command that answers: its answer, or empty with kErrorNoAnswer once
    // the time-out has passed. Any other: an empty dictionary once sent.
    // Empty with kErrorNotSent when it cannot be sent.
    std::optional<Value> sendCommand(const Value &command, std::chrono::nanoseconds timeout,
                                     Error *error = nullptr);

    explicit TimeClient(std::shared_ptr<ipc::Connection> connection);

  private:
    std::shared_ptr<ipc::Connection> connection_;
};

}  // namespace platform::time
