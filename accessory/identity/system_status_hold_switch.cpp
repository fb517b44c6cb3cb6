// The system-status object's hold switch: the device's lock state as the
// shell publishes it, which holds back the find-app alert while locked.

#include "accessory/identity/system_status.h"
#include "accessory/session/logging.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "platform/shell/app_states.h"

namespace accessory {

namespace named = platform::notify;

bool Acp2SystemStatus::startLockStateNotifications(std::shared_ptr<platform::dispatch::Queue> queue) {
    std::lock_guard lock(lockStateMutex_);
    if (lockStateToken_.load() >= 0) return true;
    int token = -1;
    const uint32_t status = named::registerDispatch(platform::shell::kLockStateNotification, &token, std::move(queue),
                                                    [this](int t) { lockStateChanged(t); });
    if (status != named::kStatusOK) {
        Acp2LogError(kAcp2LogCategoryCore, "#red", "cannot follow the lock state: %u", status);
        return false;
    }
    lockStateToken_ = token;
    uint64_t state = 0;
    if (named::getState(token, &state) == named::kStatusOK) holdState_ = state;
    return true;
}

void Acp2SystemStatus::stopLockStateNotifications() {
    std::lock_guard lock(lockStateMutex_);
    const int token = lockStateToken_.exchange(-1);
    if (token >= 0) named::cancel(token);
}

void Acp2SystemStatus::lockStateChanged(int token) {
    if (token != lockStateToken_.load()) return;
    uint64_t state = 0;
    if (named::getState(token, &state) != named::kStatusOK) {
        Acp2LogError(kAcp2LogCategoryCore, "#red", "cannot read the lock state");
        return;
    }
    holdState_ = state;
    // Only unlocking matters to those waiting: a held-back alert may show.
    if (state == 0) platform::notify::Center::defaultCenter().post(kAcp2SystemStatusHoldSwitchStateChange);
}

}  // namespace accessory
