#include "platform/appruntime/companion_connection.h"

#include <deque>
#include <mutex>

#include "platform/dispatch/queue.h"

namespace platform::appruntime {

namespace {

// No extension is reachable: connecting reports the failure on the main
// queue, as a real set-up failure would come.
class UnreachableConnection : public GVNotificationCompanionConnection {
  public:
    explicit UnreachableConnection(std::weak_ptr<GVCompanionConnectionDelegate> delegate)
        : delegate_(std::move(delegate)) {}
    void connectToAppBundleIDEnableImageCacheCompletion(const std::string &bundleID, bool,
                                                        std::function<void()>) override {
        std::weak_ptr<GVNotificationCompanionConnection> weak = shared_from_this();
        dispatch::Queue::main()->async([weak, delegate = delegate_, bundleID] {
            auto self = weak.lock();
            auto d = delegate.lock();
            if (!self || !d) return;
            d->companionConnectionDirectNBXSetupDidFailWithError(
                self.get(), Error::make(kCompanionErrorDomain, kCompanionErrorNoExtension,
                                        "no extension of " + bundleID + " can be reached"));
        });
    }
    void useRemoteInterface(std::function<void(bool, int32_t)>) override {}
    std::string clientIdentifier() const override { return {}; }
    std::string serverIdentifier() const override { return {}; }

  private:
    std::weak_ptr<GVCompanionConnectionDelegate> delegate_;
};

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
        std::lock_guard lock(makerMutex());
        make = maker();
    }
    if (make)
        if (auto connection = make(delegate)) return connection;
    return std::make_shared<UnreachableConnection>(std::move(delegate));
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
    connection_ = connection;
}

std::shared_ptr<GVNotificationCompanionConnection> GVCompanionLogger::connection() const {
    std::lock_guard lock(mutex_);
    return connection_.lock();
}

void reportNotificationLaunchTime(double seconds, bool local) {
    std::lock_guard lock(metricMutex());
    metrics().push_back({seconds, local});
    if (metrics().size() > 64) metrics().pop_front();
}

std::vector<GVNotificationLaunchTime> notificationLaunchTimes() {
    std::lock_guard lock(metricMutex());
    return {metrics().begin(), metrics().end()};
}

}  // namespace platform::appruntime
