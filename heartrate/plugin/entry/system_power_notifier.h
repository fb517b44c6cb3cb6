#pragma once
// Tells its delegate when the system is about to sleep and when it has
// powered on again, on the given queue, and answers each of the system's
// messages so that sleep is never held up.

#include <cstdint>
#include <memory>

#include "heartrate/plugin/link/ferrox_controller.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"

namespace heartrate {

class SystemPowerNotifier : public std::enable_shared_from_this<SystemPowerNotifier> {
  public:
    // Null without a queue, or when the system's power cannot be registered for.
    static std::shared_ptr<SystemPowerNotifier> initWithDispatchQueueDelegate(
        std::shared_ptr<platform::dispatch::Queue> queue, std::weak_ptr<SystemPowerNotifierDelegate> delegate);
    ~SystemPowerNotifier();
    SystemPowerNotifier(const SystemPowerNotifier &) = delete;
    SystemPowerNotifier &operator=(const SystemPowerNotifier &) = delete;

    uint32_t session() const { return session_; }

    // The system's message (what the registration's callback receives).
    void handleMessage(uint32_t messageType, intptr_t argument);

    SystemPowerNotifier() = default;

  private:
    uint32_t notifier_ = 0;
    platform::devreg::IONotificationPortRef port_;
    std::weak_ptr<SystemPowerNotifierDelegate> delegate_;
    uint32_t session_ = 0;
};

}  // namespace heartrate
