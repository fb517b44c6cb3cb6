#include "platform/devreg/accessory_port_service.h"

namespace platform::devreg {

std::shared_ptr<SimulatedAccessoryPortService> SimulatedAccessoryPortService::publish(Description description, IOReturn *status) {
    PublishSpec spec;
    spec.className = kAccessoryPortClass;
    spec.superclasses = {"IOService"};
    spec.parentID = description.parentID;
    spec.properties[kAccPortServicePortNumberKey] = Value(int64_t{description.portNumber});
    spec.properties[kAccPortServiceTransportTypeKey] = Value(int64_t{description.transportType});
    spec.userClients[kAccPortServiceUserClientType] = {};

    auto state = std::make_shared<State>();
    PublishedEntry::Handlers handlers;
    handlers.open = [state](uint64_t connect, uint32_t type, const EntryCaller &) {
        if (type != kAccPortServiceUserClientType) return kIOReturnUnsupported;
        std::lock_guard lock(state->mutex);
        state->connects.insert(connect);
        return kIOReturnSuccess;
    };
    handlers.close = [state](uint64_t connect) {
        std::lock_guard lock(state->mutex);
        state->connects.erase(connect);
    };
    handlers.call = [onTransmit = description.onTransmit](const UserClientCall &call, const EntryCaller &) {
        UserClientResult result;
        if (call.selector != kAccPortServiceTransmitSelector) {
            result.status = kIOReturnUnsupported;
        } else if (call.structure.empty()) {
            result.status = kIOReturnBadArgument;
        } else if (onTransmit) {
            onTransmit(call.structure);
        }
        return result;
    };
    auto entry = PublishedEntry::publish(std::move(spec), std::move(handlers), nullptr, status);
    if (!entry) return nullptr;
    return std::make_shared<SimulatedAccessoryPortService>(std::move(entry), std::move(state));
}

IOReturn SimulatedAccessoryPortService::send(const Bytes &bytes) {
    std::set<uint64_t> connects;
    {
        std::lock_guard lock(state_->mutex);
        connects = state_->connects;
    }
    if (connects.empty()) return kIOReturnNotOpen;
    IOReturn result = kIOReturnSuccess;
    for (uint64_t c : connects)
        if (IOReturn s = entry_->sendAsync(c, kAccPortServiceReceiveMessage, {}, bytes); s != kIOReturnSuccess)
            result = s;
    return result;
}

size_t SimulatedAccessoryPortService::openConnections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connects.size();
}

}  // namespace platform::devreg
