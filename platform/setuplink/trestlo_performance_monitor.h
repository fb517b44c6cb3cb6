#pragma once
// How long the setup app's measured activities take: each activity's start
// and end, marked by name with the time (seconds since the reference date),
// kept in the process and logged when an activity ends.

#include <mutex>
#include <optional>
#include <string>
#include <map>

namespace platform::setuplink {

class KWTrestloResponsePerformanceMonitor {
  public:
    static KWTrestloResponsePerformanceMonitor &sharedMonitor();
    void markStartOfActivityAtTime(const std::string &activity, double time);
    void markEndOfActivityAtTime(const std::string &activity, double time);
    // Seconds from the last start to its end; none while running or unknown.
    std::optional<double> durationOfActivity(const std::string &activity) const;
    bool isActivityRunning(const std::string &activity) const;
    void reset();

  private:
    struct Span {
        double start = 0;
        std::optional<double> end;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Span> spans_;
};

}  // namespace platform::setuplink
