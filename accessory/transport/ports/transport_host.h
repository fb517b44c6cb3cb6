#pragma once
// What the ports need of the server that owns them: the connection to
// accylinkd, whether accylinkd is available, and the adapter-available
// state. The server installs itself at start; with no host installed,
// messages to accylinkd are lost, as they are when the connection is down.

#include <memory>

#include "platform/value/value.h"

namespace accessory {

class AcpTransportHost {
  public:
    virtual ~AcpTransportHost() = default;
    // Sends without a reply over the connection to accylinkd.
    virtual void sendMessageToAccylinkd(const platform::Value &message) = 0;
    // The notify state of "com.ovrin.accylinkd.notify.availability" is not 0.
    virtual bool isAccylinkdAvailable() = 0;
    virtual void setHasAdaptor(bool hasAdaptor) = 0;
};

void AcpTransportSetHost(std::shared_ptr<AcpTransportHost> host);
std::shared_ptr<AcpTransportHost> AcpTransportCopyHost();

}  // namespace accessory
