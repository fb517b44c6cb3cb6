#pragma once
// CAcpPortClientPort: a port whose accessory is reached through another
// process, an IPC client of accycarrierd holding the client-port
// entitlement. The client relays the accessory's bytes ("dataArrived") and
// takes what accylinkd sends back ("transmitData"). The client names the
// port by a UUID string.
//
// Incoming chunks go through a fixed pool of 20 buffers to the port's own
// worker thread, which feeds them to the receive path in arrival order and
// deletes the port once it has been detached.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "accessory/transport/ports/transport.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"

namespace accessory {

inline constexpr const char *kACPClientPortEntitlement = "com.ovrin.accycarrierd.clientport";
inline constexpr size_t kACPClientPortPoolSize = 20;
inline constexpr uint32_t kACPClientPortFrameTimeoutMs = 3000;

class CAcpPortClientPort : public AcpTransport {
  public:
    CAcpPortClientPort(std::string uuid, std::shared_ptr<platform::ipc::Connection> connection);
    ~CAcpPortClientPort() override;

    int32_t PortTransmitData(const uint8_t *bytes, size_t length, bool waitSendDone,
                             const platform::Value &message) override;
    bool IsTransientPort() const override { return true; }
    int GetPortType() const override { return kAcpPortTypeClientPort; }
    std::string PortName() const override { return "Client Port"; }
    int32_t PortWaitSendDone();
    bool IsClientPort() const { return true; }

    const std::string &UUID() const { return uuid_; }
    const std::shared_ptr<platform::ipc::Connection> &connection() const { return connection_; }
    bool isStopping() const { return stop_.load(); }

    // Its departure is already on its way; touched under the port-list lock.
    bool m_bDetachQueued = false;

  private:
    friend CAcpPortClientPort *StartClientPort(const std::string &, std::shared_ptr<platform::ipc::Connection>);
    friend void ProcessIncomingData(CAcpPortClientPort *, const uint8_t *, size_t);
    friend void DetachClientPort(CAcpPortClientPort *);

    struct Entry {
        std::unique_ptr<uint8_t[]> bytes;
        size_t length = 0;
    };

    void receiveLoop();
    void enqueue(std::vector<uint8_t> copy);

    std::string uuid_;
    std::shared_ptr<platform::ipc::Connection> connection_;
    std::shared_ptr<platform::dispatch::Queue> inputQueue_;
    std::shared_ptr<platform::dispatch::Queue> stackGuard_;
    std::shared_ptr<platform::dispatch::Queue> queueGuard_;
    std::vector<Entry> pool_;
    std::vector<Entry *> freeStack_;  // on stackGuard_
    std::deque<Entry *> fullQueue_;   // on queueGuard_
    platform::dispatch::Semaphore dataSemaphore_{0};
    std::atomic<bool> stop_{false};
};

// Makes the port and starts its worker, which deletes the port once it has
// been detached. The caller adds it to the port list.
CAcpPortClientPort *StartClientPort(const std::string &uuid, std::shared_ptr<platform::ipc::Connection> connection);
// A chunk from the client; called under the port-list lock for a listed port.
void ProcessIncomingData(CAcpPortClientPort *port, const uint8_t *bytes, size_t length);
// Under the port-list lock, for a listed port: it departs, and its worker
// ends and deletes it.
void DetachClientPort(CAcpPortClientPort *port);

// Client-port workers still running (each deletes its port when it ends).
size_t ClientPortWorkerCount();
bool WaitForClientPortWorkers(std::chrono::milliseconds timeout);

}  // namespace accessory
