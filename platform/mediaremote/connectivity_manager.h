#pragma once
// The connectivity manager: whether the paired phone is connected, as the
// messaging relay sees the service's devices, with observers told of each
// change on their queue.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/relay/rly_service.h"

namespace platform::mediaremote {

class TMCConnectivityObserver {
  public:
    virtual ~TMCConnectivityObserver() = default;
    virtual void connectivityManagerConnectivityDidChange(bool connected) = 0;
};

class TMCConnectivityManager : public std::enable_shared_from_this<TMCConnectivityManager> {
  public:
    // Follows the relay service's connected devices.
    static std::shared_ptr<TMCConnectivityManager> createWithService(const std::shared_ptr<relay::RLYService> &service);
    // Follows nothing until updateConnected is called (a caller that knows).
    static std::shared_ptr<TMCConnectivityManager> create();

    // Tests: runs once a new manager has read the devices and before it
    // takes what it read, so that a change can come in between.
    static void setFirstReadingHookForTesting(std::function<void()> hook);

    bool isConnected() const;
    void addObserver(const std::shared_ptr<TMCConnectivityObserver> &observer, std::shared_ptr<dispatch::Queue> queue);
    // Observers hear of a change only.
    void updateConnected(bool connected);

  private:
    class Watcher;
    mutable std::mutex mutex_;
    bool connected_ = false;
    std::vector<std::pair<std::weak_ptr<TMCConnectivityObserver>, std::shared_ptr<dispatch::Queue>>> observers_;
    std::shared_ptr<Watcher> watcher_;
    std::shared_ptr<relay::RLYService> service_;
};

}  // namespace platform::mediaremote
