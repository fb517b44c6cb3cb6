#pragma once
// The stopwatch as apps see it: the shared model of the device's one
// stopwatch and its tick source. The model keeps the service's record and
// computes the running times from the platform clock itself, so reading a
// time costs one clock read and no IPC. Commands go to the service; the
// model's notifications are posted on the main thread for every change,
// whichever process made it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/boxes.h"
#include "platform/runtime/runtime.h"
#include "platform/timeapps/stopwatch_record.h"

namespace platform::timeapps {

using runtime::Id;
using runtime::QFObject;

inline constexpr const char *TKSStopwatchModelStateChangedNotification = "TKSStopwatchModelStateChangedNotification";
inline constexpr const char *TKSStopwatchModelLapAddedNotification = "TKSStopwatchModelLapAddedNotification";
inline constexpr const char *TKSStopwatchModelReloadNotification = "TKSStopwatchModelReloadNotification";
inline constexpr const char *TKSStopwatchModelPreparedForPPT = "TKSStopwatchModelPreparedForPPT";

class TKSStopwatchModel : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TKSStopwatchModel, QFObject)
    static std::shared_ptr<TKSStopwatchModel> sharedStopwatchModel();

    int64_t state() const { return record_.state; }
    void start();
    void stop();
    void lap();
    void reset();
    uint64_t lapsCount() const { return record_.laps.size(); }
    // QFNumbers of seconds, oldest first.
    Id laps() const;
    const std::vector<double> &lapTimes() const { return record_.laps; }
    double minLapTime() const;
    double maxLapTime() const;
    double avgLapTime() const;
    double currentTime() const;
    double currentLapTime() const;
    double adjustedDigitalTime() const;
    // A digital display shows hundredths: never ahead of the true time.
    static double timeAdjustedForDigitalDisplay(double time);
    void pptTestPrep();

    // Reads the service's record again and tells observers what changed.
    void _refresh();
    // Forgets the shared model (tests, between cases).
    static void _resetShared();

  private:
    void command(const char *name);
    // Takes a record from the service and posts what it changed.
    void adopt(const StopwatchRecord &fresh, bool prepared);
    StopwatchRecord record_;
    int changeToken_ = -1;
};

// Display ticks: each subscriber's handler runs on the main thread at
// every tick, from a main run-loop timer while any subscriber holds a token.
class TKSStopwatchTimer : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TKSStopwatchTimer, QFObject)
    static std::shared_ptr<TKSStopwatchTimer> sharedStopwatchTimer();
    using Handler = std::function<void()>;
    Id startUpdatesWithHandler(Handler handler);
    Id startDigitalTimeUpdatesWithHandler(Handler handler);
    void stopUpdatesForToken(const Id &token);
    size_t _subscriberCount() const { return hands_.size() + digital_.size(); }
    static void _resetShared();

    // Ticks per second of the hands and of the digital time.
    static constexpr double kTickRate = 30;
    static constexpr double kDigitalTickRate = 30;

  private:
    struct Kind;
    Id subscribe(std::map<int64_t, Handler> &into, Id &timer, double rate, Handler handler);
    void fire(std::map<int64_t, Handler> &from);
    std::map<int64_t, Handler> hands_, digital_;
    Id handsTimer_, digitalTimer_;
    int64_t nextToken_ = 1;
};

}  // namespace platform::timeapps
