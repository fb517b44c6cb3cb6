/*
 * Holds one connection for a feature that sends nothing: the change handler ends in a stub
 * returning 0, and shutdown drops the connection under the same mutex the getter takes.
 */
#include "accessory/features/drivlo_status.h"

#include <utility>

namespace accessory {

std::shared_ptr<Acp2MsgDrivloStatusNotification> Acp2MsgDrivloStatusNotification::initWithConnection(
    const std::shared_ptr<Acp2Connection> &connection) {
    auto object = std::make_shared<Acp2MsgDrivloStatusNotification>();
    object->_pConnection = connection;
    return object;
}

void Acp2MsgDrivloStatusNotification::shuttingDown() {
    // Declared before the lock, so the last reference, if this is it, goes after the mutex is
    // released.
    std::shared_ptr<Acp2Connection> released;
    std::lock_guard lock(mutex_);
    released = std::exchange(_pConnection, nullptr);
}

std::shared_ptr<Acp2Connection> Acp2MsgDrivloStatusNotification::pConnection() const {
    std::lock_guard lock(mutex_);
    return _pConnection;
}

void Acp2MsgDrivloStatusNotification::drivloStatusChangedNotificationHandler() { sendDrivloStatusNotification(); }

}  // namespace accessory
