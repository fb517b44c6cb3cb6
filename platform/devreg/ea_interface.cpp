/*
 * Publishes one registry entry for an accessory's app protocol and carries bytes both ways between
 * the accessory's simulator and the user clients. Sends go straight to onSend; bytes from
 * deliver() wait in one queue until a receive takes them. Every connection shares that queue, so
 * bytes one client takes are gone for the others. The entry's handlers and the object share the
 * State, guarded by its mutex.
 */
#include "platform/devreg/ea_interface.h"

#include <algorithm>

namespace platform::devreg {

std::shared_ptr<SimulatedEAInterface> SimulatedEAInterface::publish(Description description, IOReturn *status) {
    PublishSpec spec;
    spec.className = kEAInterfaceClass;
    spec.superclasses = {"IOService"};
    spec.parentID = description.parentID;
    spec.properties = description.identity;
    // Set after identity is copied, so description.protocol wins over an identity entry with the
    // same key.
    spec.properties[kEAInterfaceProtocolKey] = Value(description.protocol);
    spec.userClients[kEAInterfaceUserClientType] = {};

    auto state = std::make_shared<State>();
    PublishedEntry::Handlers handlers;
    handlers.open = [state](uint64_t connect, uint32_t type, const EntryCaller &) {
        if (type != kEAInterfaceUserClientType) return kIOReturnUnsupported;
        std::lock_guard lock(state->mutex);
        state->connects.insert(connect);
        return kIOReturnSuccess;
    };
    handlers.close = [state](uint64_t connect) {
        std::lock_guard lock(state->mutex);
        state->connects.erase(connect);
    };
    handlers.call = [state, onSend = description.onSend](const UserClientCall &call, const EntryCaller &) {
        UserClientResult result;
        if (call.selector == kEAInterfaceSendSelector) {
            if (call.structure.empty())
                result.status = kIOReturnBadArgument;
            else if (onSend)
                result.status = onSend(call.structure);
        } else if (call.selector == kEAInterfaceReceiveSelector) {
            std::lock_guard lock(state->mutex);
            // Takes what fits and leaves the rest in order: with 10 bytes waiting and room for 4,
            // 4 go out and 6 stay.
            const size_t n = std::min<size_t>(state->waiting.size(), call.structureOutputSize);
            result.structure.assign(state->waiting.begin(), state->waiting.begin() + static_cast<std::ptrdiff_t>(n));
            state->waiting.erase(state->waiting.begin(), state->waiting.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            result.status = kIOReturnUnsupported;
        }
        return result;
    };
    auto entry = PublishedEntry::publish(std::move(spec), std::move(handlers), nullptr, status);
    if (!entry) return nullptr;
    return std::make_shared<SimulatedEAInterface>(std::move(entry), std::move(state));
}

IOReturn SimulatedEAInterface::deliver(const Bytes &bytes) {
    {
        // Bytes are queued before clients are told, so a client that receives on the message finds
        // them. They stay queued even when no client is open and the answer is kIOReturnNotOpen.
        std::lock_guard lock(state_->mutex);
        state_->waiting.insert(state_->waiting.end(), bytes.begin(), bytes.end());
    }
    return tell(kIOReturnSuccess);
}

// The cast stops sign extension: kIOReturnNotFound goes out as 0xE00002F0, not 0xFFFFFFFFE00002F0.
IOReturn SimulatedEAInterface::notifyError(IOReturn status) { return tell(static_cast<uint32_t>(status)); }

IOReturn SimulatedEAInterface::tell(uint64_t status) {
    std::set<uint64_t> connects;
    {
        std::lock_guard lock(state_->mutex);
        // Copied so that the messages are sent without the mutex, which the open, close and
        // receive handlers take.
        connects = state_->connects;
    }
    if (connects.empty()) return kIOReturnNotOpen;
    IOReturn result = kIOReturnSuccess;
    // A failed send does not stop the others; the last failure is returned.
    for (uint64_t c : connects)
        if (IOReturn s = entry_->sendAsync(c, kEAInterfaceDataMessage, {status}, {}); s != kIOReturnSuccess) result = s;
    return result;
}

size_t SimulatedEAInterface::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

size_t SimulatedEAInterface::openConnections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connects.size();
}

}  // namespace platform::devreg
