#include "accessory/transport/ports/client_port.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "accessory/transport/ports/transport_logging.h"
#include "platform/base/format.h"

namespace accessory {

using platform::Value;
using platform::dispatch::Queue;

namespace {

std::mutex gWorkersMutex;
std::condition_variable gWorkersDone;
size_t gWorkers = 0;

const platform::log::Handle &logger() { return ACPTLog("ClientPort"); }

}  // namespace

CAcpPortClientPort::CAcpPortClientPort(std::string uuid, std::shared_ptr<platform::ipc::Connection> connection)
    : AcpTransport(0, 0),
      uuid_(std::move(uuid)),
      connection_(std::move(connection)),
      inputQueue_(Queue::createSerial(platform::format("com.ovrin.acpd.%s.InQ.queue", uuid_))),
      stackGuard_(Queue::createSerial("com.ovrin.accycarrierd.ClientPortStackLock")),
      queueGuard_(Queue::createSerial("com.ovrin.accycarrierd.ClientPortQueueLock")),
      pool_(kACPClientPortPoolSize) {
    for (Entry &e : pool_) freeStack_.push_back(&e);
}

CAcpPortClientPort::~CAcpPortClientPort() {
    leavePortList();
    // Chunks already queued see the stop flag and are dropped.
    inputQueue_->sync([] {});
    queueGuard_->sync([&] { fullQueue_.clear(); });
}

int32_t CAcpPortClientPort::PortTransmitData(const uint8_t *bytes, size_t length, bool /*waitSendDone*/,
                                             const Value & /*message*/) {
    if (!bytes) {
        logger().error("CAcpPortClientPort::PortTransmitData ERROR: NULL packet");
        return 14;
    }
    Value m = Value::dictionary();
    m.set("data", Value(platform::Bytes(bytes, bytes + length)));
    m.set("ACPClientPortUUIDStr", uuid_);
    m.set("requestType", "transmitData");
    // A client that has gone loses the bytes; the port still reports success.
    connection_->send(m);
    return 0;
}

int32_t CAcpPortClientPort::PortWaitSendDone() {
    logger().notice("CAcpPortClientPort::PortWaitSendDone not supported");
    return 45;
}

void CAcpPortClientPort::enqueue(std::vector<uint8_t> copy) {
    if (stop_ || copy.empty()) return;
    Entry *entry = nullptr;
    stackGuard_->sync([&] {
        if (!freeStack_.empty()) {
            entry = freeStack_.back();
            freeStack_.pop_back();
        }
    });
    if (!entry) {
        logger().error("CAcpPortClientPort::ProcessIncomingData dropped data due to full packet queue!!");
        return;
    }
    entry->bytes.reset(new uint8_t[copy.size()]);
    std::memcpy(entry->bytes.get(), copy.data(), copy.size());
    entry->length = copy.size();
    queueGuard_->sync([&] { fullQueue_.push_back(entry); });
    dataSemaphore_.signal();
}

void CAcpPortClientPort::receiveLoop() {
    while (!stop_) {
        Entry *entry = nullptr;
        queueGuard_->sync([&] {
            if (!fullQueue_.empty()) {
                entry = fullQueue_.front();
                fullQueue_.pop_front();
            }
        });
        if (!entry) {
            dataSemaphore_.wait();
            continue;
        }
        if (entry->bytes && entry->length > 0)
            PortReceiveData(this, entry->bytes.get(), entry->length, kACPClientPortFrameTimeoutMs);
        entry->bytes.reset();
        entry->length = 0;
        stackGuard_->sync([&] { freeStack_.push_back(entry); });
    }
}

CAcpPortClientPort *StartClientPort(const std::string &uuid, std::shared_ptr<platform::ipc::Connection> connection) {
    auto *port = new CAcpPortClientPort(uuid, std::move(connection));
    {
        std::lock_guard lock(gWorkersMutex);
        ++gWorkers;
    }
    auto workerEnded = [] {
        std::lock_guard lock(gWorkersMutex);
        if (--gWorkers == 0) gWorkersDone.notify_all();
    };
    try {
        std::thread([port, workerEnded] {
            port->receiveLoop();
            delete port;
            workerEnded();
        }).detach();
    } catch (const std::system_error &e) {
        // Without its worker nothing would ever take its bytes or delete it.
        logger().error("CAcpPortClientPort: no worker for client port %s (%d)", uuid, e.code().value());
        delete port;
        workerEnded();
        return nullptr;
    }
    return port;
}

void ProcessIncomingData(CAcpPortClientPort *port, const uint8_t *bytes, size_t length) {
    if (!port) return;
    std::vector<uint8_t> copy;
    if (bytes && length > 0) copy.assign(bytes, bytes + length);
    port->inputQueue_->async([port, copy = std::move(copy)]() mutable { port->enqueue(std::move(copy)); });
}

void DetachClientPort(CAcpPortClientPort *port) {
    if (!port || port->GetPortType() != kAcpPortTypeClientPort) return;
    NotifyTransportLeft(port);
    port->stop_ = true;
    port->dataSemaphore_.signal();
}

size_t ClientPortWorkerCount() {
    std::lock_guard lock(gWorkersMutex);
    return gWorkers;
}

bool WaitForClientPortWorkers(std::chrono::milliseconds timeout) {
    std::unique_lock lock(gWorkersMutex);
    return gWorkersDone.wait_for(lock, timeout, [] { return gWorkers == 0; });
}

}  // namespace accessory
