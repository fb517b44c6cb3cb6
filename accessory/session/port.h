#pragma once
// The port as the protocol manager and the packet log see it: accylinkd's
// picture of one accessory transport, which owns the transport's link and
// the connection above it.
//
// The port proper (its queues, link hooks, requests to the transport daemon
// and the port list) completes this class; the operations stay virtual so
// that tests can stand in for a port.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"

namespace accessory {

struct Acp2Link_st;
class Acp2Connection;

class Acp2Port : public std::enable_shared_from_this<Acp2Port> {
  public:
    virtual ~Acp2Port() = default;

    // The transport's identity in every request to the transport daemon.
    virtual uint64_t PortID() const = 0;
    virtual std::string Name() const = 0;
    // "com.ovrin.accylinkd.linkMainQ": all link work of the port.
    virtual std::shared_ptr<platform::dispatch::Queue> MainQ() const = 0;
    // Goes from false to true once; read from the link and timer queues.
    virtual bool ShuttingDown() const = 0;
    virtual std::shared_ptr<Acp2Connection> Connection() const = 0;
    virtual void setConnection(std::shared_ptr<Acp2Connection> connection) = 0;

    virtual std::string description() const {
        return platform::format("<%s 0x%llx>", Name(), static_cast<unsigned long long>(PortID()));
    }

    // The port that is the context of the link's run loop, or null.
    static std::shared_ptr<Acp2Port> portFromLink(const Acp2Link_st *link);

  protected:
    Acp2Port() = default;
};

}  // namespace accessory
