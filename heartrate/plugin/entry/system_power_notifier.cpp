/*
 * Hands two of the system's power messages, going to sleep and powered on, to a weakly held
 * delegate, and acknowledges each message it handles. Registration fills the port and notifier and
 * returns the session; the port is then bound to the caller's queue.
 */
#include "heartrate/plugin/entry/system_power_notifier.h"

#include "platform/devreg/io_types.h"
#include "platform/devreg/power.h"

namespace heartrate {

using namespace platform::devreg;

std::shared_ptr<SystemPowerNotifier> SystemPowerNotifier::initWithDispatchQueueDelegate(
    std::shared_ptr<platform::dispatch::Queue> queue, std::weak_ptr<SystemPowerNotifierDelegate> delegate) {
    if (!queue) return nullptr;
    auto n = std::make_shared<SystemPowerNotifier>();
    n->delegate_ = std::move(delegate);
    // The registration ends only in the destructor, so a callback holding the notifier strongly
    // could keep it from ever being destroyed.
    std::weak_ptr<SystemPowerNotifier> weak = n;
    n->session_ = IORegisterForSystemPower(
        &n->port_,
        [weak](io_service_t, uint32_t type, intptr_t argument) {
            if (auto self = weak.lock()) self->handleMessage(type, argument);
        },
        &n->notifier_);
    if (n->session_ == 0) return nullptr;
    IONotificationPortSetDispatchQueue(n->port_, std::move(queue));
    return n;
}

SystemPowerNotifier::~SystemPowerNotifier() {
    if (notifier_) IODeregisterForSystemPower(&notifier_);
    if (port_) IONotificationPortDestroy(port_);
    if (session_) IOServiceClose(session_);
}

void SystemPowerNotifier::handleMessage(uint32_t messageType, intptr_t argument) {
    auto delegate = delegate_.lock();
    if (delegate && messageType == kIOMessageSystemWillSleep) delegate->systemWillSleep();
    else if (delegate && messageType == kIOMessageSystemHasPoweredOn) delegate->systemHasPoweredOn();
    // Outside the branches, so other message types and a delegate already gone are answered too;
    // it comes last, so systemWillSleep has returned before sleep is allowed.
    IOAllowPowerChange(session_, argument);
}

}  // namespace heartrate
