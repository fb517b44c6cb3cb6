#include "platform/devreg/simulated_accessory_manager.h"

#include "platform/devreg/accessory_manager.h"

namespace platform::devreg {

std::shared_ptr<SimulatedAccessoryManager> SimulatedAccessoryManager::publish(Description description,
                                                                              IOReturn *status) {
    PublishSpec spec;
    spec.className = kAccessoryManagerClass;
    spec.superclasses = {"IOService"};
    spec.parentID = description.parentID;
    for (auto &[key, value] : description.properties) spec.properties[key] = value;
    spec.properties[kAccMgrPrimaryPortKey] = Value(int64_t{description.primaryPort});
    spec.properties[kAccMgrTransportTypeKey] = Value(int64_t{description.transportType});
    spec.properties[kAccMgrSleepPowerKey] = Value(description.keepsPowerDuringSleep);
    if (description.accessoryID) spec.properties[kAccMgrAccessoryIDKey] = Value(int64_t{*description.accessoryID});
    if (description.digitalID) spec.properties[kAccMgrDigitalIDKey] = Value(*description.digitalID);
    spec.userClients[kAccMgrUserClientType] = {};

    auto state = std::make_shared<State>();
    // The handlers reach the entry only once it is published.
    auto self = std::make_shared<std::weak_ptr<PublishedEntry>>();
    PublishedEntry::Handlers handlers;
    handlers.open = [state, failure = description.openFailure](uint64_t, uint32_t type, const EntryCaller &) {
        if (type != kAccMgrUserClientType) return kIOReturnUnsupported;
        if (failure != kIOReturnSuccess) return failure;
        std::lock_guard lock(state->mutex);
        ++state->open;
        return kIOReturnSuccess;
    };
    handlers.close = [state](uint64_t) {
        std::lock_guard lock(state->mutex);
        if (state->open) --state->open;
    };
    handlers.call = [state, self, failure = description.configureFailure](const UserClientCall &call,
                                                                         const EntryCaller &) {
        UserClientResult result;
        if (call.scalars.size() != 1) {
            result.status = kIOReturnBadArgument;
            return result;
        }
        if (failure != kIOReturnSuccess) {
            result.status = failure;
            return result;
        }
        const uint64_t arg = call.scalars[0];
        Value::Dictionary changed;
        {
            std::lock_guard lock(state->mutex);
            switch (call.selector) {
                case kAccMgrConfigurePowerSelector:
                    state->powerMode = static_cast<int32_t>(arg);
                    state->powerHistory.push_back(state->powerMode);
                    changed[kAccMgrPowerModeKey] = Value(int64_t{state->powerMode});
                    break;
                case kAccMgrConfigureUSBModeSelector:
                    state->usbMode = static_cast<int32_t>(arg);
                    changed[kAccMgrUSBModeKey] = Value(int64_t{state->usbMode});
                    break;
                case kAccMgrRevokeFeaturesSelector:
                case kAccMgrAllowFeaturesSelector:
                    if (call.selector == kAccMgrRevokeFeaturesSelector)
                        state->revoked |= static_cast<uint32_t>(arg);
                    else
                        state->revoked &= ~static_cast<uint32_t>(arg);
                    changed[kAccMgrRevokedFeaturesKey] = Value(int64_t{state->revoked});
                    if (call.scalarOutputs >= 1) result.scalars = {state->revoked};
                    break;
                case kAccMgrSetBatteryPackModeSelector:
                    changed[kAccMgrBatteryPackModeKey] = Value(arg != 0);
                    break;
                default:
                    result.status = kIOReturnUnsupported;
                    return result;
            }
        }
        if (auto entry = self->lock()) entry->updateProperties(changed);
        return result;
    };
    auto entry = PublishedEntry::publish(std::move(spec), std::move(handlers), nullptr, status);
    if (!entry) return nullptr;
    *self = entry;
    return std::make_shared<SimulatedAccessoryManager>(std::move(entry), std::move(state));
}

int32_t SimulatedAccessoryManager::powerMode() const {
    std::lock_guard lock(state_->mutex);
    return state_->powerMode;
}

int32_t SimulatedAccessoryManager::usbMode() const {
    std::lock_guard lock(state_->mutex);
    return state_->usbMode;
}

uint32_t SimulatedAccessoryManager::revokedFeatures() const {
    std::lock_guard lock(state_->mutex);
    return state_->revoked;
}

std::vector<int32_t> SimulatedAccessoryManager::powerHistory() const {
    std::lock_guard lock(state_->mutex);
    return state_->powerHistory;
}

size_t SimulatedAccessoryManager::openConnections() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

}  // namespace platform::devreg
