/*
 * Keeps one span per activity name in a map and derives durations from its start and end. A span
 * goes from unknown to running to ended; a new start makes it running again, and reset forgets
 * them all. The methods that touch the map lock mutex_ themselves.
 */
#include "platform/setuplink/trestlo_performance_monitor.h"

#include "platform/log/log.h"

namespace platform::setuplink {

KWTrestloResponsePerformanceMonitor &KWTrestloResponsePerformanceMonitor::sharedMonitor() {
    // Allocated once and not deleted, so it can still be used while the process exits.
    static auto *monitor = new KWTrestloResponsePerformanceMonitor;
    return *monitor;
}

void KWTrestloResponsePerformanceMonitor::markStartOfActivityAtTime(const std::string &activity, double time) {
    std::lock_guard lock(mutex_);
    // Replaces the whole span, so an earlier end goes away with the old start.
    spans_[activity] = Span{time, std::nullopt};
}

void KWTrestloResponsePerformanceMonitor::markEndOfActivityAtTime(const std::string &activity, double time) {
    double duration = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = spans_.find(activity);
        // The first end wins: after start 10 and end 12.5, an end at 20 changes nothing and 2.5
        // stays.
        if (it == spans_.end() || it->second.end) return;
        it->second.end = time;
        duration = time - it->second.start;
    }
    static const log::Handle handle("com.ovrin.setuplink", "performance");
    handle.info("Activity %@ took %.3f s", activity, duration);
}

std::optional<double> KWTrestloResponsePerformanceMonitor::durationOfActivity(const std::string &activity) const {
    std::lock_guard lock(mutex_);
    auto it = spans_.find(activity);
    if (it == spans_.end() || !it->second.end) return std::nullopt;
    return *it->second.end - it->second.start;
}

bool KWTrestloResponsePerformanceMonitor::isActivityRunning(const std::string &activity) const {
    std::lock_guard lock(mutex_);
    auto it = spans_.find(activity);
    return it != spans_.end() && !it->second.end;
}

void KWTrestloResponsePerformanceMonitor::reset() {
    std::lock_guard lock(mutex_);
    spans_.clear();
}

}  // namespace platform::setuplink
