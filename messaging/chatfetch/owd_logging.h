#pragma once
// The URL loads' timing metrics: each load's phase durations, from the
// connection's timing marks, submitted to telemetry as a "load completed"
// (0x310000) or "load failed" (0x310001, with the error's code) metric. A
// metric is a binary property list of its fields: "timestamp" and each
// duration present, in milliseconds, and "errorCode".

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace messaging {

inline constexpr uint32_t kOWDComponentIMRemoteURL = 49;
inline constexpr uint32_t OWDIMRemoteURLLoadCompleted = (kOWDComponentIMRemoteURL << 16) | 0;
inline constexpr uint32_t OWDIMRemoteURLLoadFailed = (kOWDComponentIMRemoteURL << 16) | 1;

class IMRemoteURLOWDLogging {
  public:
    static IMRemoteURLOWDLogging &sharedInstance();

    bool shouldSubmit() const { return true; }
    void submitTiming(const platform::Value &timing);
    void submitTimingWithError(const platform::Value &timing, const std::optional<platform::Error> &error);

    // The durations of the timing marks (a dictionary of field → milliseconds).
    static platform::Value::Dictionary _populateMetricWithTiming(const platform::Value &timing);
    // Waits for what was submitted so far (tests).
    void flush();

  private:
    IMRemoteURLOWDLogging();
    void submit(uint32_t metric, const platform::Value &timing, const std::optional<platform::Error> &error);

    std::shared_ptr<platform::dispatch::Queue> queue_;
};

}  // namespace messaging
