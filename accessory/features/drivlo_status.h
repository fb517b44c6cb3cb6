#pragma once
// The car-display status feature of one accessory connection. This device
// has no car-display status to report: the object exists per connection and
// answers its hooks, and sends nothing.

#include <memory>
#include <mutex>

#include "accessory/session/connection.h"

namespace accessory {

class Acp2MsgDrivloStatusNotification {
  public:
    static std::shared_ptr<Acp2MsgDrivloStatusNotification> initWithConnection(
        const std::shared_ptr<Acp2Connection> &connection);
    void shuttingDown();
    std::shared_ptr<Acp2Connection> pConnection() const;
    void drivloStatusChangedNotificationHandler();
    int sendDrivloStatusNotification() { return 0; }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<Acp2Connection> _pConnection;
};

// The after-identification start hook: nothing to start.
inline int startDrivloStatusNotificationIfSupported(const std::shared_ptr<Acp2Connection> &) { return 0; }

}  // namespace accessory
