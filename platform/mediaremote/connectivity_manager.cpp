/*
 * Keeps one connected flag and tells observers, each on its own queue, when it flips. The flag is
 * fed by a Watcher registered with the relay service, or by direct calls to updateConnected. The
 * Watcher's changes and the first reading share one serial queue, and the mutex guards the flag
 * and the observer list.
 */
#include "platform/mediaremote/connectivity_manager.h"

#include <algorithm>

namespace platform::mediaremote {
namespace {

// Null entries are skipped, and a connected device that is not the default paired one does not
// count.
bool anyConnected(const std::vector<std::shared_ptr<relay::RLYDevice>> &devices) {
    return std::any_of(devices.begin(), devices.end(),
                       [](const auto &d) { return d && d->isDefaultPairedDevice() && d->isConnected(); });
}

std::function<void()> &firstReadingHook() {
    static auto *hook = new std::function<void()>();
    return *hook;
}

}  // namespace

// Holds the manager weakly, because the manager owns the watcher and a strong pointer back would
// keep both alive forever.
class TMCConnectivityManager::Watcher : public relay::RLYServiceDelegate {
  public:
    explicit Watcher(std::weak_ptr<TMCConnectivityManager> manager) : manager_(std::move(manager)) {}
    void serviceConnectedDevicesChanged(const Service &, const Devices &devices) override { update(devices); }
    void serviceDevicesChanged(const Service &, const Devices &devices) override { update(devices); }

  private:
    void update(const Devices &devices) {
        if (auto m = manager_.lock()) m->updateConnected(anyConnected(devices));
    }
    std::weak_ptr<TMCConnectivityManager> manager_;
};

std::shared_ptr<TMCConnectivityManager> TMCConnectivityManager::create() {
    return std::shared_ptr<TMCConnectivityManager>(new TMCConnectivityManager());
}

std::shared_ptr<TMCConnectivityManager> TMCConnectivityManager::createWithService(
    const std::shared_ptr<relay::RLYService> &service) {
    auto manager = create();
    if (!service) return manager;
    manager->service_ = service;
    manager->watcher_ = std::make_shared<Watcher>(manager);
    auto queue = dispatch::Queue::createSerial("com.ovrin.mediaremote.connectivity");
    service->addDelegateQueue(manager->watcher_, queue);
    // Read once watching, on the watcher's queue: a change from here on is
    // heard after this reading, never lost nor undone by it.
    queue->sync([&] {
        const bool connected = anyConnected(service->devices());
        if (firstReadingHook()) firstReadingHook()();
        // Sets the flag directly instead of through updateConnected: the manager has not been
        // returned yet, so it has no observers to tell.
        std::lock_guard lock(manager->mutex_);
        manager->connected_ = connected;
    });
    return manager;
}

void TMCConnectivityManager::setFirstReadingHookForTesting(std::function<void()> hook) {
    firstReadingHook() = std::move(hook);
}

bool TMCConnectivityManager::isConnected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

// The queue must not be null, as changes are posted to it. The present state is not reported; a
// new observer asks isConnected for it.
void TMCConnectivityManager::addObserver(const std::shared_ptr<TMCConnectivityObserver> &observer,
                                         std::shared_ptr<dispatch::Queue> queue) {
    std::lock_guard lock(mutex_);
    observers_.emplace_back(observer, std::move(queue));
}

void TMCConnectivityManager::updateConnected(bool connected) {
    decltype(observers_) observers;
    {
        std::lock_guard lock(mutex_);
        if (connected_ == connected) return;
        connected_ = connected;
        // Copied so that the lock is not held while posting to the observers' queues.
        observers = observers_;
    }
    for (auto &[weak, queue] : observers) {
        // Captured weakly, so an observer destroyed before its block runs is skipped.
        std::weak_ptr<TMCConnectivityObserver> w = weak;
        queue->async([w, connected] {
            if (auto o = w.lock()) o->connectivityManagerConnectivityDidChange(connected);
        });
    }
}

}  // namespace platform::mediaremote
