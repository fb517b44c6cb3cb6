// The connection's power feature objects.
#include "accessory/features/power.h"
#include "accessory/session/connection_impl.h"

namespace accessory {

std::shared_ptr<Acp2PowerUpdates> Acp2ConnectionImpl::PowerUpdates() {
    {
        std::lock_guard lock(sessionMutex_);
        if (_powerUpdates) return _powerUpdates;
    }
    if (_shuttingDown || _failed) return nullptr;
    auto self = shared_from_this();
    _serializeQ->sync([&] {
        if (_shuttingDown || _failed) return;
        std::lock_guard lock(sessionMutex_);
        if (!_powerUpdates) _powerUpdates = Acp2PowerUpdates::initWithConnection(self);
    });
    std::lock_guard lock(sessionMutex_);
    return _powerUpdates;
}

}  // namespace accessory
