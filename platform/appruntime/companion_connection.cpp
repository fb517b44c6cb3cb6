/*
 * Chooses how a notification UI connection is made, and keeps the process-wide logger link and
 * launch-time metrics. A replaceable maker is tried first, with IPC as the fallback. Shared
 * objects are created on first use, never destroyed, and reached under a mutex.
 */
#include "platform/appruntime/companion_connection.h"

#include <deque>
#include <mutex>

#include "platform/dispatch/queue.h"

namespace platform::appruntime {

namespace {

std::mutex &makerMutex() {
    static auto *m = new std::mutex;
    return *m;
}
GVNotificationCompanionConnection::Maker &maker() {
    static auto *m = new GVNotificationCompanionConnection::Maker;
    return *m;
}

std::mutex &metricMutex() {
    static auto *m = new std::mutex;
    return *m;
}
std::deque<GVNotificationLaunchTime> &metrics() {
    static auto *m = new std::deque<GVNotificationLaunchTime>;
    return *m;
}

}  // namespace

std::shared_ptr<GVNotificationCompanionConnection> GVNotificationCompanionConnection::notificationUIConnectionWithDelegate(
    std::weak_ptr<GVCompanionConnectionDelegate> delegate) {
    Maker make;
    {
        // Copied under the lock and called outside it, so a maker may itself call
        // setConnectionMaker without deadlock.
        std::lock_guard lock(makerMutex());
        make = maker();
    }
    if (make)
        if (auto connection = make(delegate)) return connection;
    // Reached with no maker set, or when the maker returned null.
    return makeIpcCompanionConnection(std::move(delegate));
}

void GVNotificationCompanionConnection::setConnectionMaker(Maker m) {
    std::lock_guard lock(makerMutex());
    maker() = std::move(m);
}

GVCompanionLogger &GVCompanionLogger::sharedLogger() {
    static auto *logger = new GVCompanionLogger;
    return *logger;
}

void GVCompanionLogger::setConnection(const std::shared_ptr<GVNotificationCompanionConnection> &connection) {
    std::lock_guard lock(mutex_);
    // Held weakly, so logging does not keep a connection alive; connection() returns null once it
    // is gone.
    connection_ = connection;
}

std::shared_ptr<GVNotificationCompanionConnection> GVCompanionLogger::connection() const {
    std::lock_guard lock(mutex_);
    return connection_.lock();
}

void reportNotificationLaunchTime(double seconds, bool local) {
    std::lock_guard lock(metricMutex());
    metrics().push_back({seconds, local});
    // The 65th report pushes out the first, leaving 64.
    if (metrics().size() > 64) metrics().pop_front();
}

std::vector<GVNotificationLaunchTime> notificationLaunchTimes() {
    std::lock_guard lock(metricMutex());
    return {metrics().begin(), metrics().end()};
}

}  // namespace platform::appruntime
