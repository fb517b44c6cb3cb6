/*
 * Runs one accessory port between the transport daemon and the connection above it, and keeps the
 * process-wide list of ports. Received bytes are parsed into packets on _InQ, and each complete
 * packet goes to _MainQ for the link to process. The link calls back through one shared hook
 * table, which finds the port by its run loop's context; sends leave from there as requests to the
 * daemon. Acp2LinkRL() has to create the run loop first: bytes that arrive earlier are dropped.
 * DeletePort ends a port in order: detach on _MainQ, mark it shutting down, then shutDown on the
 * main queue.
 */
#include "accessory/session/port_impl.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "accessory/link/device_fsm.h"
#include "accessory/link/link_log.h"
#include "accessory/link/link_platform.h"
#include "accessory/link/time_sync.h"
#include "accessory/identity/authentication_controller.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/identification_info.h"
#include "accessory/session/acp2_logging.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/connection_impl.h"
#include "accessory/session/logging.h"
#include "accessory/session/nbx/nbx_connection.h"
#include "accessory/session/port_power.h"
#include "accessory/session/preferences.h"
#include "accessory/session/protocol_mgr.h"
#include "platform/base/assert.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/once.h"
#include "platform/ipc/error_event.h"
#include "platform/notify/named.h"

namespace accessory {
namespace {

using platform::Value;
using platform::dispatch::Queue;
using platform::log::Level;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

// Both limits go to Acp2LinkRunLoopGetBuffSize and to Acp2LinkRunLoopCreateDevice. The two calls
// have to agree, or the block would not fit the run loop built in it.
constexpr uint8_t kMaxPacketsAtOnce = 127;
constexpr uint16_t kMaxPacketSize = 0xFFFF;
// Values compared with Acp2LinkGetState: exhausted retries count in the negotiate state, a link
// reported down in the connected state.
constexpr uint8_t kLinkStateNegotiate = 4;
constexpr uint8_t kLinkStateConnected = 5;

// Log lines show no more than the last byte of an address: 0x16f3a2c40 gives 0x40, null gives 0.
uint8_t lowByte(const void *p) { return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p)); }

// --- The port list ---

struct PortList {
    // This serial queue is the lock of the list. A block running on it must not call GetPorts, a
    // finder or anything else that syncs on it again, or it would wait for itself.
    std::shared_ptr<Queue> queue = Queue::createSerial("com.ovrin.accylinkd.portsQ");
    std::vector<std::shared_ptr<Acp2PortImpl>> ports;  // on queue
};

// The static's initialiser runs once even when several threads arrive together, so they all get
// the same queue and list.
PortList &portList() {
    static PortList *list = [] {
        auto *l = new PortList;  // lives as long as the process
        PLATFORM_ASSERT(l->queue != nullptr);
        return l;
    }();
    return *list;
}

// A failed post is logged and goes no further, since the list has already changed by then.
void postSystemNotification(const char *name) {
    if (platform::notify::post(name) != platform::notify::kStatusOK)
        Acp2CoreLog(Level::Error, "%s:%d could not post %s", __func__, __LINE__, name);
}

// --- The transport daemon connection ---

std::mutex gTransportMutex;
// Guarded by gTransportMutex. Readers copy the pointer under the lock and send outside it, so
// replacing the connection neither waits for a send nor ends one in progress.
std::shared_ptr<ACPNBXConnection> gTransport;

// --- Preferences read once per process ---

void loadLinkPreferencesOnce() {
    // Each port's constructor comes through here and the first one does the work, so a changed
    // preference takes effect with the next start of the process.
    static platform::dispatch::Once once;
    once.call([] {
        Acp2LogEnable(kAcp2LogLevelError);
        Acp2LogEnable(kAcp2LogLevelLog);
        if (Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "LogLinkLayer")) Acp2LogEnable(kAcp2LogLevelDebug);
        if (Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "LogLinkLayerPacket")) Acp2LogEnable(kAcp2LogLevelData);
        // Gives 0 for a value that is missing, zero or negative, and the setters below are then
        // skipped, which leaves the time-sync defaults in place. Large values are capped, not
        // wrapped: 5,000,000,000 becomes 4,294,967,295, where a plain cast would give 705,032,704.
        auto positive = [](const char *key) -> uint32_t {
            auto v = Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, key).asInt();
            return v && *v > 0 ? static_cast<uint32_t>(std::min<int64_t>(*v, UINT32_MAX)) : 0;
        };
        if (uint32_t n = positive("Acp2TimeSyncMaxAttempts")) Acp2TimeSyncSetDefaultMaxTries(n);
        if (uint32_t ms = positive("Acp2TimeSyncTimeout")) Acp2TimeSyncSetDefaultTimeLimit(ms);
    });
}

// How long after a wake the suspended link resumes: a second unless the
// preference "Acp2WakeUpResumeDelay" (milliseconds) is positive.
std::chrono::milliseconds wakeUpResumeDelay() {
    // Read at the first wake and kept for the life of the process.
    static const std::chrono::milliseconds delay = [] {
        auto v = Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, "Acp2WakeUpResumeDelay").asInt();
        if (!v || *v <= 0) return std::chrono::milliseconds(1000);
        // Capped at one hour: a preference of 7,200,000 gives 3,600,000 ms.
        return std::chrono::milliseconds(std::min<int64_t>(*v, 3600 * 1000));
    }();
    return delay;
}

// Cached at the first call, which comes from creating a run loop, so every later run loop gets the
// same answer.
bool ignoreSynRetryLimit() {
    static const bool ignore = Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "Acp2LinkIgnoreSynRetryLimit");
    return ignore;
}

// --- Finding the port of a link or run loop ---

std::shared_ptr<Acp2PortImpl> portOf(Acp2LinkRunLoop_st *runLoop) {
    if (!runLoop || !runLoop->context) return nullptr;
    // The context was stored as an Acp2Port pointer, so it has to be cast back to that type first.
    // Going from void straight to Acp2PortImpl would give a wrong address if the base did not sit
    // at its start.
    auto *port = static_cast<Acp2Port *>(runLoop->context);
    // The context does not own the port. Once the port's destructor has begun the lock gives null,
    // so hooks that fire while the run loop is being deleted there find no port and do nothing.
    return std::dynamic_pointer_cast<Acp2PortImpl>(port->weak_from_this().lock());
}

// Also null for a port that is not an Acp2PortImpl, such as one that stands in for it in a test.
std::shared_ptr<Acp2PortImpl> portOf(const Acp2Link_st *link) {
    return std::dynamic_pointer_cast<Acp2PortImpl>(Acp2Port::portFromLink(link));
}

// Registered in Acp2LinkRL for the events the port wants to see. An event whose port is gone
// answers 0, which is also what EventNotifyParam returns.
int linkEventCB(Acp2Link_st *link, uint8_t event, void *param) {
    auto port = portOf(link);
    return port ? port->EventNotifyParam(event, param) : 0;
}

Acp2Packet_st *createTimeSyncPacket(Acp2Link_st *link, uint8_t command, uint8_t seq, const uint8_t *ack, uint64_t v1,
                                    uint64_t v2, uint64_t v3) {
    // One command byte and three 64-bit values of 8 bytes each: 1 + 3 × 8 = 25.
    uint8_t payload[25];
    payload[0] = command;
    const uint64_t values[3] = {v1, v2, v3};
    // Big-endian: b = 0 takes the top byte (shift 56), b = 7 the lowest (shift 0). The values
    // start at offsets 1, 9 and 17, so v1 = 0x0102 puts 1 in payload[7] and 2 in payload[8].
    for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 8; ++b) payload[1 + i * 8 + b] = static_cast<uint8_t>(values[i] >> (56 - 8 * b));
    // A null pointer, not a number, means that there is nothing to acknowledge, because 0 is a
    // sequence number like the others.
    const uint8_t control = ack ? (kAcp2PacketControlACK | kAcp2PacketControlCMD) : kAcp2PacketControlCMD;
    return Acp2PacketCreatePacket(link, control, seq, ack ? *ack : 0, payload, sizeof payload, 0, true);
}

// One table serves all ports. Its lambdas capture nothing, so that they convert to plain function
// pointers; each has to find its port from the link or run loop it is given.
const Acp2LinkPlatform_st &linkHooks() {
    static const Acp2LinkPlatform_st hooks = [] {
        Acp2LinkPlatform_st h{};
        // With no port left the send hooks answer 0, the value sendPacket also gives for a port
        // that is shutting down. The link sees no send error from a port on its way out.
        h.Acp2LinkSendPacketCB = [](Acp2Link_st *link, Acp2Packet_st *packet) {
            auto port = portOf(link);
            return port && packet ? port->sendPacket(packet, false) : 0;
        };
        // The same path as above, but the daemon is asked to answer when the bytes have been sent.
        h.Acp2LinkSendPacketWaitCB = [](Acp2Link_st *link, Acp2Packet_st *packet) {
            auto port = portOf(link);
            return port && packet ? port->sendPacket(packet, true) : 0;
        };
        h.Acp2LinkDataReadyCB = [](Acp2Link_st *link, const uint8_t *payload, uint32_t length, Acp2Packet_st *,
                                   uint8_t sessionID) {
            auto port = portOf(link);
            return port ? port->dataReady(payload, length, sessionID) : 0;
        };
        h.Acp2LinkConnectedCB = [](Acp2Link_st *link, bool connected) {
            if (auto port = portOf(link)) port->linkConnected(connected);
        };
        h.Acp2LinkSendDetectCB = [](Acp2Link_st *link, bool bad) {
            if (auto port = portOf(link)) port->sendDetect(bad);
        };
        h.Acp2LinkRunLoopSignal = [](Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet,
                                     Acp2PacketSYNData_st *params) {
            if (auto port = portOf(runLoop)) port->runLoopSignal(packet, params);
        };
        h.Acp2LinkRunLoopSetEventMaskBit = [](Acp2LinkRunLoop_st *runLoop, uint32_t bits) {
            if (auto port = portOf(runLoop)) port->setEventMaskBit(bits);
        };
        // An empty mask for a missing port means that no event is pending.
        h.Acp2LinkRunLoopGetResetEventMask = [](Acp2LinkRunLoop_st *runLoop) -> uint32_t {
            auto port = portOf(runLoop);
            return port ? port->getResetEventMask() : 0;
        };
        h.Acp2LinkCreateTimeSyncPacket = &createTimeSyncPacket;
        // The protocol manager adds the timer hooks, so the table is complete only after this call
        // and must not be handed to the link earlier.
        Acp2ProtocolMgr::installTimerHooks(h);
        return h;
    }();
    return hooks;
}

// The bytes as sent; withheld runs of the payload (which starts at
// payloadAt) are shown as "[N bytes withheld]", as in the packet log.
std::string hexDump(const uint8_t *bytes, uint32_t length, uint32_t payloadAt,
                    const std::vector<Acp2PacketLogRedactor::Range> &withheld) {
    std::string text;
    static const char *digits = "0123456789ABCDEF";
    // Index of the next withheld run. It moves forward only when the dump reaches that run's
    // start, so the ranges have to be in ascending order and must not overlap.
    size_t next = 0;
    for (uint32_t i = 0; i < length;) {
        // Range offsets count from the payload, i from the start of the packet. With payloadAt 9
        // and a range of 16 bytes at offset 4, the note appears at i = 13 and the dump goes on at
        // i = 29.
        if (next < withheld.size() && i == payloadAt + withheld[next].first) {
            text += platform::format("[%u bytes withheld] ", withheld[next].second);
            // A run that reaches past the end is harmless to the loop: i is then at least length
            // and the dump stops.
            i += withheld[next].second;
            ++next;
            continue;
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        text += ' ';
        ++i;
    }
    return text;
}

}  // namespace

// --- Creation ---

std::shared_ptr<Acp2PortImpl>
Acp2PortImpl::allocPortWithPortNumberPortMgrPortTypePortIDServiceDeviceIDNotificationPortRefMACAddress(
    int32_t portNumber, int32_t portMgr, int32_t portType, uint64_t portID, uint32_t service, uint64_t deviceID,
    void *notificationPortRef, const uint8_t *macAddress) {
    // The port keeps the service as long as it runs.
    if (service != 0 && platform::devreg::IOObjectRetain(service) != platform::devreg::kIOReturnSuccess) service = 0;
    // When the service could not be retained, the port is made with service 0 and gets no power
    // notifications, but works otherwise. The Private tag keeps callers from constructing a port
    // by another way than this function, so that a shared pointer owns each one.
    auto port = std::make_shared<Acp2PortImpl>(Private{}, portNumber, portMgr, portType, portID, service, deviceID,
                                               notificationPortRef, macAddress);
    if (service != 0) {
        // The accessory-port manager's own changes become power notifications.
        port->powerInterestPort_ = platform::devreg::IONotificationPortCreate(platform::devreg::kIOMasterPortDefault);
        // Without a notification port the accessory port still runs; it just hears nothing of
        // power changes.
        if (port->powerInterestPort_) {
            platform::devreg::IONotificationPortSetDispatchQueue(port->powerInterestPort_, Queue::main());
            // The port owns this registration until shutDown. A strong reference in the callback
            // would keep the port alive through its own notification.
            std::weak_ptr<Acp2PortImpl> weak = port;
            platform::devreg::IOServiceAddInterestNotification(
                port->powerInterestPort_, service, platform::devreg::kIOGeneralInterest,
                [weak](platform::devreg::io_service_t s, uint32_t message, intptr_t argument) {
                    auto self = weak.lock();
                    // The handler is called even when the port is gone, so it has to accept a null
                    // port.
                    __accessoryPortManagerInterest(self.get(), s, message, argument);
                },
                &port->powerInterest_);
        }
    }
    return port;
}

// No run loop is made here. The link's hooks reach the port through weak_from_this, which has
// nothing to lock while the constructor is still running; Acp2LinkRL creates the run loop on first
// use.
Acp2PortImpl::Acp2PortImpl(Private, int32_t portNumber, int32_t portMgr, int32_t portType, uint64_t portID,
                           uint32_t service, uint64_t deviceID, void *notificationPortRef, const uint8_t *macAddress)
    : _MainQ(Queue::createSerial("com.ovrin.accylinkd.linkMainQ")),
      _InQ(Queue::createSerial("com.ovrin.accylinkd.linkInQ")),
      _runLoopEventQ(Queue::createSerial("com.ovrin.accylinkd.linkRLEventQ")),
      _PortID(portID),
      _PortType(portType),
      _PortMgr(portMgr),
      _PortNumber(portNumber),
      _DeviceID(deviceID),
      _initQ(Queue::createSerial("com.ovrin.accylinkd.linkInitQ")) {
    loadLinkPreferencesOnce();
    // The caller's pointer has to cover six bytes; they are copied, so it may go away afterwards.
    if (macAddress) _MACAddress = platform::Bytes(macAddress, macAddress + 6);
    // Takes over the reference that the allocating function retained. The exchange with 0 in
    // shutDown or in the destructor gives it back once.
    _IoService = service;
    _IoNotificationPortRef = notificationPortRef;
}

Acp2PortImpl::~Acp2PortImpl() {
    // The usual case: shutDown has already released the service, the packet and the run loop. What
    // follows is for a port dropped without it.
    if (shutDownDone_.load()) return;
    // Nothing else holds the port: blocks that reach its link or packets hold
    // it, so none is queued any more.
    Acp2CoreLog(Level::Error, "%s:%d port 0x%llx released before shutDown (run loop %s, packet %s)", __func__,
                __LINE__, static_cast<unsigned long long>(_PortID), _Acp2LinkRL.load() ? "held" : "none",
                curRecvPacket ? "held" : "none");
    _ShuttingDown = true;
    if (const uint32_t service = _IoService.exchange(0)) platform::devreg::IOObjectRelease(service);
    // The packet goes before the run loop because it lives in the run loop's block.
    if (curRecvPacket) Acp2PacketRelease(curRecvPacket);
    curRecvPacket = nullptr;
    if (Acp2LinkRunLoop_st *rl = _Acp2LinkRL.exchange(nullptr)) Acp2LinkRunLoopDelete(rl);
}

std::string Acp2PortImpl::Name() const {
    switch (_PortType) {
        case kAcp2PortTypeUART: return "Acp2Port-UART";
        case kAcp2PortTypeUSB: return "Acp2Port-USB";
        case kAcp2PortTypeBluetooth: return "Acp2Port-Bluetooth";
        case kAcp2PortTypeVPort: return "Acp2Port-VPort";
        case kAcp2PortTypeLyrelBus: return "Acp2Port-LyrelBus";
        case kAcp2PortTypeVirtualQ31: return "Acp2Port-VirtualQ31";
        case kAcp2PortTypeBluetoothLE: return "Acp2Port-BluetoothLE";
        case kAcp2PortTypeOvrinIDBus: return "Acp2Port-OvrinIDBus";
        case kAcp2PortTypeClientPort: return "Acp2Port-ClientPort";
        case kAcp2PortTypeStellanUART: return "Acp2Port-Stellan-UART";
        default: return "unknown port";
    }
}

std::string Acp2PortImpl::description() const {
    return platform::format("<%s portID=0x%llx type=%d mgr=%d number=%d deviceID=0x%llx>", Name(),
                            static_cast<unsigned long long>(_PortID), _PortType, _PortMgr, _PortNumber,
                            static_cast<unsigned long long>(_DeviceID));
}

std::optional<platform::Bytes> Acp2PortImpl::MACAddress() const {
    // shutDown clears the address while finders on other threads may be reading it, so the caller
    // gets a copy made under the lock.
    std::lock_guard lock(macMutex_);
    return _MACAddress;
}

std::shared_ptr<Acp2Connection> Acp2PortImpl::Connection() const {
    std::lock_guard lock(connectionMutex_);
    return _Connection;
}

void Acp2PortImpl::setConnection(std::shared_ptr<Acp2Connection> connection) {
    // Declared outside the locked scope so that the old connection is let go after the mutex is
    // free. If its destructor ran under the lock and asked the port for its connection, it could
    // block on the mutex its own thread holds.
    std::shared_ptr<Acp2Connection> old;
    {
        std::lock_guard lock(connectionMutex_);
        old = std::exchange(_Connection, std::move(connection));
    }
}

// --- The transport daemon connection ---

void Acp2PortImpl::setTransportDaemonConnection(std::shared_ptr<ACPNBXConnection> connection) {
    std::lock_guard lock(gTransportMutex);
    gTransport = std::move(connection);
}

std::shared_ptr<ACPNBXConnection> Acp2PortImpl::transportDaemonConnection() {
    std::lock_guard lock(gTransportMutex);
    // Null until a connection has been set. sendOneWay then drops its message, and a transmit
    // reports kAcp2PortTransmitNoReply.
    return gTransport;
}

void Acp2PortImpl::installLinkPlatform() {
    // The hook table is the same for all ports, so calls after the first do nothing.
    static platform::dispatch::Once once;
    once.call([] { Acp2LinkSetPlatform(&linkHooks()); });
}

// --- The port list ---

std::vector<std::shared_ptr<Acp2PortImpl>> Acp2PortImpl::GetPorts() {
    // The caller gets a snapshot. Its shared pointers keep the ports alive even if they leave the
    // list meanwhile, and the caller may change the list while walking the copy.
    std::vector<std::shared_ptr<Acp2PortImpl>> ports;
    portList().queue->sync([&] { ports = portList().ports; });
    return ports;
}

void Acp2PortImpl::AddPortToList(const std::shared_ptr<Acp2PortImpl> &port) {
    if (!port) return;
    size_t count = 0;
    bool added = false;
    portList().queue->sync([&] {
        auto &ports = portList().ports;
        // Adding a port twice leaves one entry and posts nothing the second time.
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
            ports.push_back(port);
            added = true;
        }
        // Taken in the same block as the insertion, so the test for the first port below cannot be
        // upset by another thread's change.
        count = ports.size();
    });
    // The notifications are posted off the list's queue, which is free again for others by now.
    if (!added) return;
    postSystemNotification(kACP2DTransportListChangedNotification);
    // Going from 0 ports to 1 posts both notifications, from 1 to 2 only the change.
    if (count == 1) postSystemNotification(kACP2DTransportListItemAddedNotification);
}

void Acp2PortImpl::RemovePortFromList(const std::shared_ptr<Acp2PortImpl> &port) {
    if (!port) return;
    bool removed = false;
    size_t count = 0;
    portList().queue->sync([&] {
        auto &ports = portList().ports;
        auto it = std::find(ports.begin(), ports.end(), port);
        if (it != ports.end()) {
            ports.erase(it);
            removed = true;
        }
        count = ports.size();
    });
    // A port that is not in the list, such as one removed before, posts nothing.
    if (!removed) return;
    postSystemNotification(kACP2DTransportListChangedNotification);
    // Mirrors the addition: going from 1 port to 0 posts both notifications, from 2 to 1 only the
    // change.
    if (count == 0) postSystemNotification(kACP2DEmptyTransportListNotification);
}

namespace {
// Ports between the start of DeletePort and the end of their shutDown. They have left the list, or
// are about to, so GetPorts cannot tell whether any are still closing.
std::atomic<int> gPortsClosing{0};
}  // namespace

int Acp2PortImpl::PortsClosing() { return gPortsClosing.load(); }

void Acp2PortImpl::DeletePort(const std::shared_ptr<Acp2PortImpl> &port) {
    if (!port) return;
    // Counted before the first block is queued, so the count covers the whole teardown without a
    // gap.
    ++gPortsClosing;
    // The connection hears of the end at once on the caller's thread, before the link is detached
    // on _MainQ.
    if (auto connection = std::dynamic_pointer_cast<Acp2ConnectionImpl>(port->Connection()))
        connection->setIsShuttingDown();
    // The detach runs the link once more (link down, connection down) before
    // the port is marked shutting down; the process's main queue then
    // waits for the link queue and ends the port.
    port->MainQ()->async([port] {
        // existingLinkRL rather than Acp2LinkRL, which would create a link only to take it down.
        if (Acp2LinkRunLoop_st *rl = port->existingLinkRL()) {
            Acp2LinkRunLoopDetach(rl);
        } else if (auto connection = std::dynamic_pointer_cast<Acp2ConnectionImpl>(port->Connection())) {
            // A port without a link (an accessory's own transport) sees no
            // link go down to end its connection.
            connection->connectionDown();
            port->setConnection(nullptr);
        }
        // Queued, not run in place: whatever the detach itself put on this serial queue runs
        // first, while ShuttingDown is still false. Once it is true, such blocks return without
        // doing their work.
        port->MainQ()->async([port] {
            // The detach has run. A link that had failed with its connection
            // up (negotiating again after a reset, say) brought nothing down:
            // the connection goes with the port, not with the process.
            if (auto connection = std::dynamic_pointer_cast<Acp2ConnectionImpl>(port->Connection())) {
                connection->connectionDown();
                port->setConnection(nullptr);
            }
            // From here on packets are neither sent nor processed, and Acp2LinkRL creates no new
            // run loop.
            port->setShuttingDown();
            Queue::main()->async([port] {
                // This has to happen off _MainQ: shutDown syncs on that queue and would wait for
                // itself if it ran there. The empty sync lets blocks already queued finish first.
                port->MainQ()->sync([] {});
                port->shutDown();
                --gPortsClosing;
            });
        });
    });
    // Runs on the caller's thread without waiting for the blocks above, so finders stop returning
    // the port while it is still closing. The blocks hold the port until the end.
    RemovePortFromList(port);
}

void Acp2PortImpl::RemoveAllPortsFromList() {
    // Walks a copy, because DeletePort takes each port out of the list.
    for (const auto &port : GetPorts()) DeletePort(port);
}

namespace {
// Ports are tested in the order they were added and the first match wins; no match gives null. The
// predicate runs on the list's queue, so it must not use the list itself and should be short.
template <class Pred>
std::shared_ptr<Acp2PortImpl> findFirst(Pred pred) {
    std::shared_ptr<Acp2PortImpl> found;
    portList().queue->sync([&] {
        for (const auto &p : portList().ports)
            if (pred(*p)) {
                // The shared pointer is copied while on the queue, so the port found outlives its
                // removal from the list.
                found = p;
                return;
            }
    });
    return found;
}
}  // namespace

std::shared_ptr<Acp2PortImpl> Acp2PortImpl::FindPort(uint64_t portID) {
    return findFirst([&](const Acp2PortImpl &p) { return p.PortID() == portID; });
}

std::shared_ptr<Acp2PortImpl> Acp2PortImpl::FindPortForPortAndUpstreamDeviceID(int32_t portType, uint64_t deviceID) {
    return findFirst([&](const Acp2PortImpl &p) { return p.PortType() == portType && p.DeviceID() == deviceID; });
}

std::shared_ptr<Acp2PortImpl> Acp2PortImpl::FindPortForPortAndMacAddress(int32_t portType,
                                                                         const platform::Bytes &mac) {
    // A port without an address matches nothing: an empty optional differs from any value, even
    // from empty bytes.
    return findFirst([&](const Acp2PortImpl &p) { return p.PortType() == portType && p.MACAddress() == mac; });
}

std::shared_ptr<Acp2PortImpl> Acp2PortImpl::FindPortForPortAndEAProtocolID(int32_t portType, uint64_t componentID) {
    // The accessories' declarations are read off the list's queue: they are
    // the connections' own.
    std::vector<std::shared_ptr<Acp2PortImpl>> candidates;
    portList().queue->sync([&] {
        for (const auto &p : portList().ports)
            if (p->PortType() == portType) candidates.push_back(p);
    });
    // The copied pointers keep these ports alive while their connections are read outside the
    // queue. A port without a connection, identification or EA protocols is passed over.
    for (const auto &port : candidates) {
        auto connection = port->Connection();
        auto info = connection ? connection->IdentificationInfo() : nullptr;
        if (!info || !info->eaProtocols()) continue;
        // A port matches when one of its declared protocols names this transport component;
        // protocol entries may be null.
        for (const auto &[id, protocol] : *info->eaProtocols())
            if (protocol && protocol->nativeTransportComponentID() == componentID) return port;
    }
    return nullptr;
}

std::shared_ptr<Acp2PortImpl> Acp2PortImpl::FindPortForEAProtocolRegistryID(uint64_t registryID) {
    // The registry ID is what native EA accessories declare as their transport component ID, so
    // the search goes by the declarations and not by the port's own ID.
    return FindPortForPortAndEAProtocolID(kAcp2PortTypeNativeEA, registryID);
}

std::shared_ptr<Acp2PortImpl> Acp2PortImpl::FindPortForEAProtocolUpstreamServiceID(uint64_t deviceID) {
    return FindPortForPortAndUpstreamDeviceID(kAcp2PortTypeNativeEA, deviceID);
}

std::shared_ptr<Acp2PortImpl> Acp2PortImpl::FindPortForEAProtocolMacAddress(const platform::Bytes &mac) {
    return FindPortForPortAndMacAddress(kAcp2PortTypeNativeEA, mac);
}

std::shared_ptr<Acp2PortImpl> Acp2PortImpl::GetAcpTransportForDockAudio() {
    // Each holds the last listed port of its type, while count covers both types together.
    std::shared_ptr<Acp2PortImpl> uart, usb;
    int count = 0;
    portList().queue->sync([&] {
        for (const auto &p : portList().ports) {
            if (p->PortType() == kAcp2PortTypeUART) {
                uart = p;
                ++count;
            } else if (p->PortType() == kAcp2PortTypeUSB) {
                usb = p;
                ++count;
            }
        }
    });
    // With fewer than two candidates the one there is wins, or null when there is none. With two
    // or more the UART port is the answer: a UART and a USB port give the UART, a lone USB port
    // gives itself. Callers have to expect null.
    if (count < 2) return usb ? usb : uart;
    return uart;
}

// --- Run loop and link ---

Acp2LinkRunLoop_st *Acp2PortImpl::Acp2LinkRL() {
    // Once the run loop exists this is a single atomic load. Otherwise creation goes through
    // _initQ, so this must not be called from a block on that queue.
    if (Acp2LinkRunLoop_st *rl = _Acp2LinkRL.load()) return rl;
    if (ShuttingDown()) return nullptr;
    _initQ->sync([this] {
        // Checked again on the queue: another caller may have created the run loop, or the
        // shutdown may have begun, while this one waited. Without it a second creation would
        // overwrite the block the first loop lives in.
        if (_Acp2LinkRL.load() || ShuttingDown()) return;
        initParam = {};
        initParam.version = 3;
        initParam.maxOutstandingPackets = 127;
        initParam.maxRetransmissions = 30;
        initParam.maxCumAck = 127;
        initParam.maxPacketSize = 0xFFFF;
        initParam.retransmitTimeout = 0xFFFF;
        initParam.cumAckTimeout = 0x7FFF;
        initParam.numSessionInfo = 0;
        initParam.peerMaxOutstandingPackets = 0;
        initParam.peerMaxPacketSize = 0xFFFF;
        // One entry for each service type. If kAcp2ServiceTypeCount grows past four, the new
        // entries are 0 until they are given a value here.
        const uint8_t maxVersions[kAcp2ServiceTypeCount] = {2, 2, 1, 1};
        std::memcpy(initParam.maxSessVer, maxVersions, sizeof maxVersions);
        // Has to match the number of linkCmdInfo entries filled in below.
        initParam.linkCmdCnt = 3;
        initParam.linkCmdInfo[0] = kAcp2LinkCommandTimeSyncRequest;
        initParam.linkCmdInfo[1] = kAcp2LinkCommandTimeSyncResponse;
        Acp2Logging::GetSharedInstance().LogCommentForPortFormat(this, "Create LinkRunLoop");

        // The run loop is built inside this block, as the assertion below checks, so the vector
        // must not be resized while the loop exists.
        runLoopBlock_.assign(Acp2LinkRunLoopGetBuffSize(kMaxPacketsAtOnce, kMaxPacketSize), 0);
        // The context is passed as Acp2Port on purpose: it travels as a void pointer, and
        // portFromLink and portOf cast it back to that type.
        Acp2LinkRunLoop_st *temp =
            Acp2LinkRunLoopCreateDevice(&initParam, static_cast<Acp2Port *>(this), 1, false, kMaxPacketsAtOnce,
                                        kMaxPacketSize, runLoopBlock_.data());
        PLATFORM_ASSERT(static_cast<void *>(temp) == static_cast<void *>(runLoopBlock_.data()));
        if (ignoreSynRetryLimit()) Acp2LinkSetIgnoreSynRetryLimit(temp->link, true);
        // Registered whether or not logging is on, because the port acts on this event: a client
        // port asks for its shutdown.
        Acp2LinkSetEventCB(temp->link, kAcp2LinkEventMaxRetries, &linkEventCB);
        // EventNotifyParam does nothing but log these, so they are left out when ACP logging is
        // off.
        if (Acp2Platform::GetInstance().ACPLoggingEnabled()) {
            for (uint8_t event : {kAcp2LinkEventNegotiationSucceeded, kAcp2LinkEventNegotiationFailed,
                                  kAcp2LinkEventMaxOutstandingReached, kAcp2LinkEventRetransmission,
                                  kAcp2LinkEventSuspend, kAcp2LinkEventResume})
                Acp2LinkSetEventCB(temp->link, event, &linkEventCB);
        }
        // Stored last. Other threads pick up the pointer without taking the queue, so the loop has
        // to be complete, with its event callbacks set, before they can see it.
        _Acp2LinkRL.store(temp);
    });
    // Still null when the port began shutting down before the loop was made.
    return _Acp2LinkRL.load();
}

Acp2Link_st *Acp2PortImpl::Acp2Link() const {
    // Creates nothing: the answer is null before Acp2LinkRL has made the run loop and after
    // shutDown has deleted it.
    Acp2LinkRunLoop_st *rl = _Acp2LinkRL.load();
    if (!rl) return nullptr;
    PLATFORM_ASSERT(rl->link != nullptr);
    return rl->link;
}

uint32_t Acp2PortImpl::MaxSendPacketSize() const {
    Acp2Link_st *link = Acp2Link();
    if (!link) return 0;
    // Whole packet as sent: a 9-byte header, a 1-byte checksum and up to 1,000 bytes of payload
    // would give 1,010. Without a link the answer is 0.
    return Acp2LinkGetPacketHeaderLen(link) + Acp2LinkGetPacketChecksumLen(link) +
           Acp2LinkGetMaxSendPayloadSize(link, nullptr);
}

uint32_t Acp2PortImpl::MaxRecvPacketSize() const {
    Acp2Link_st *link = Acp2Link();
    if (!link) return 0;
    return Acp2LinkGetPacketHeaderLen(link) + Acp2LinkGetPacketChecksumLen(link) +
           Acp2LinkGetMaxRecvPayloadSize(link, nullptr);
}

uint32_t Acp2PortImpl::MaxSendPayloadSize() const {
    Acp2Link_st *link = Acp2Link();
    return link ? Acp2LinkGetMaxSendPayloadSize(link, nullptr) : 0;
}

uint32_t Acp2PortImpl::MaxRecvPayloadSize() const {
    Acp2Link_st *link = Acp2Link();
    return link ? Acp2LinkGetMaxRecvPayloadSize(link, nullptr) : 0;
}

uint32_t Acp2PortImpl::MaxOutstandingPackets() const {
    Acp2Link_st *link = Acp2Link();
    // The value from the negotiation, not the 127 that this side starts with in initParam.
    return link ? link->negotiatedParams.maxOutstandingPackets : 0;
}

// --- Receiving ---

void Acp2PortImpl::ReceiveDataLen(const uint8_t *bytes, uint16_t length) {
    if (!bytes || length == 0) {
        Acp2CoreLog(Level::Error, "%s:%d NULL linkRL(%hhx) or payload(%hhx) or no payload (len=%u)!", __func__,
                    __LINE__, lowByte(_Acp2LinkRL.load()), lowByte(bytes), static_cast<unsigned>(length));
        return;
    }
    // The parsing runs later on _InQ, when the caller's buffer may be gone, so the block takes its
    // own copy.
    platform::Bytes copy(bytes, bytes + length);
    // Waiting input holds the port weakly, so bytes still in the queue do not keep a released port
    // alive.
    std::weak_ptr<Acp2Port> weak = weak_from_this();
    _InQ->async([weak, copy = std::move(copy)] {
        auto self = std::static_pointer_cast<Acp2PortImpl>(weak.lock());
        if (!self || self->ShuttingDown()) return;
        Acp2LinkRunLoop_st *rl = self->existingLinkRL();
        if (!rl || !rl->link) return;
        // The longest packet the parser accepts, at least 128 bytes: a maxPacketSize of 64 gives
        // 128, the 0xFFFF from initParam gives 65,535.
        const uint32_t maxLength = std::max<uint32_t>(128, self->initParam.maxPacketSize);
        // Chunks need not match packets. If 30 bytes hold a packet of 20 and the first 10 of
        // another, the first packet is queued and the second stays in curRecvPacket until a later
        // call brings the rest. _InQ being serial keeps the bytes in order.
        for (size_t at = 0; at < copy.size();) {
            if (!self->curRecvPacket) {
                self->curRecvPacket = Acp2PacketCreateRecvPacket(rl->link);
                PLATFORM_ASSERT(self->curRecvPacket != nullptr);
            }
            uint32_t used = Acp2PacketParseBuffer(copy.data() + at, static_cast<uint32_t>(copy.size() - at),
                                                  self->curRecvPacket, maxLength, nullptr, nullptr, nullptr,
                                                  kAcp2PacketParseModeDevice);
            at += used;
            // Below this state the packet is unfinished. As long as the parser made progress it is
            // given the remaining bytes; without progress, the loop would spin.
            if (self->curRecvPacket->parseState < kAcp2PacketParseStateComplete) {
                if (used == 0) break;  // the parser wants more than these bytes
                continue;
            }
            // Clears the member, so the next round starts a new packet, and leaves this one to the
            // block below.
            Acp2Packet_st *packet = std::exchange(self->curRecvPacket, nullptr);
            // For a received packet sendTime holds the time it arrived, in milliseconds.
            packet->sendTime = Acp2TimeGetCurrentTimeMs();
            // Direction 1 is received; sendPacket logs with 0.
            Acp2Logging::GetSharedInstance().LogPacketForPortPacketDir(self.get(), packet, 1);
            // The closure holds the port: the packet lives in the port's link
            // block, which must outlast its release whoever lets go of the
            // port meanwhile.
            self->_MainQ->async([self, packet] {
                // A packet that arrives during shutdown is not processed, but it is still released
                // below, since this block is its owner.
                if (!self->ShuttingDown()) {
                    if (Acp2LinkRunLoop_st *loop = self->existingLinkRL()) Acp2LinkRunLoopProcessPacket(loop, packet);
                }
                Acp2PacketRelease(packet);
            });
        }
    });
}

// --- Sending ---

Value Acp2PortImpl::request(const char *type) const {
    // The part common to all requests: what is asked and which port it concerns. Callers add their
    // own keys.
    Value message = Value::dictionary();
    message.set("requestType", type);
    message.set("portID", _PortID);
    return message;
}

void Acp2PortImpl::sendOneWay(const Value &message) const {
    // Without a connection the message is dropped silently, so callers cannot tell from here
    // whether it went out.
    if (auto connection = transportDaemonConnection()) connection->sendMessage(message);
}

int32_t Acp2PortImpl::_TransmitBuffLenWait(const uint8_t *bytes, uint32_t length, bool wait) {
    Value message = request("transmitData");
    message.set("data", platform::Bytes(bytes, bytes + length));
    message.set("waitSendDone", wait);
    bool answered = false;
    // Stands unless a proper reply arrives: no connection, an error event and a reply that is not
    // a dictionary all end with this value.
    int32_t result = kAcp2PortTransmitNoReply;
    if (auto connection = transportDaemonConnection()) {
        connection->sendSynchronousMessageWithReply(message, [&](const Value &reply) {
            if (!reply.isDictionary() || ipc::isErrorEvent(reply)) return;
            answered = true;
            // A dictionary without "result" counts as a failure, -1.
            const int64_t status = reply.get("result") ? reply.get("result")->intValue(-1) : -1;
            // A status past 32 bits is still a failure, never its low word.
            result = status >= std::numeric_limits<int32_t>::min() && status <= std::numeric_limits<int32_t>::max()
                         ? static_cast<int32_t>(status)
                         : -1;
        });
    }
    // No answer means the bytes did not go out: report it, so the link's
    // retransmission has its chance instead of taking them as sent.
    if (!answered)
        Acp2CoreLog(Level::Error, "%s:%d transmitData for port 0x%llx got no reply from the transport daemon",
                    __func__, __LINE__, static_cast<unsigned long long>(_PortID));
    return result;
}

int Acp2PortImpl::sendPacket(Acp2Packet_st *packet, bool wait) {
    // Returns 0, as for a packet that was sent, so the link gets no error from a port that is
    // closing or has no link.
    if (ShuttingDown() || !existingLinkRL()) return 0;
    const uint8_t *buffer = Acp2PacketGenerateBuffer(packet);
    if (!buffer) return 0;
    Acp2Logging::GetSharedInstance().LogPacketForPortPacketDir(this, packet, 0);
    // A send that does not wait has to pass exactly the packet's own length; waiting sends are not
    // held to this.
    if (!wait) PLATFORM_ASSERT(packet->bufferLen == packet->packetLen);
    int32_t result = _TransmitBuffLenWait(buffer, packet->bufferLen, wait);
    if (result != 0) {
        // The dump shows no more than the packet log would: no keys or passphrases.
        const uint32_t payloadAt = static_cast<uint32_t>(packet->pckData.data - buffer);
        Acp2CoreLog(Level::Error, "%s:%d Failed to Send data! %s", __func__, __LINE__,
                    hexDump(buffer, packet->bufferLen, payloadAt,
                            Acp2Logging::GetSharedInstance().WithheldRangesForPortPacketDir(this, packet, 0)));
    }
    return result;
}

void Acp2PortImpl::sendDetect(bool bad) {
    Acp2Logging::GetSharedInstance().LogEventForPortEventFormat(this, "DETECT", "bad=%d", bad ? 1 : 0);
    static const uint8_t kDetect[] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
    static const uint8_t kBadDetect[] = {0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08};
    // These bytes are not link packets. They go to the daemon as they are, past sendPacket with
    // its shutdown check and packet log, and the result is ignored.
    if (bad)
        _TransmitBuffLenWait(kBadDetect, sizeof kBadDetect, false);
    else
        _TransmitBuffLenWait(kDetect, sizeof kDetect, false);
}

// --- Session payloads and link state ---

int Acp2PortImpl::dataReady(const uint8_t *payload, uint32_t length, uint8_t sessionID) {
    Acp2Link_st *link = Acp2Link();
    const Acp2PacketSessionInfo_st *session = link ? Acp2LinkGetSessionInfo(link, sessionID) : nullptr;
    // Reached without a link or with a session ID the link does not know. The payload is logged
    // and dropped, as it is for an unknown service type below.
    if (!session) {
        Acp2CoreLog(Level::Error, "%s:%d Invalid session(%u)!", __func__, __LINE__, static_cast<unsigned>(sessionID));
        return 0;
    }
    // Holds the port while the protocol manager works on the payload, even if the handler leads to
    // its removal.
    auto self = shared_from_this();
    Acp2ProtocolMgr &mgr = Acp2ProtocolMgr::sharedInstance();
    // The link assigns session IDs, so the ID alone says nothing about the content; the service
    // type behind it picks the handler.
    switch (session->serviceType) {
        case kAcp2ServiceTypeControl: return mgr.ProcessControlSessionForPortDataLen(sessionID, self, payload, length);
        case kAcp2ServiceTypeBuffer: return mgr.ProcessBufferSessionForPortDataLen(sessionID, self, payload, length);
        case kAcp2ServiceTypeEA: return mgr.ProcessEASessionForPortDataLen(sessionID, self, payload, length);
        case kAcp2ServiceTypeTest: return mgr.ProcessTestSessionForPortDataLen(sessionID, self, payload, length);
        default:
            Acp2CoreLog(Level::Error, "%s:%d Unknown service type(0x%02x), session=%d", __func__, __LINE__,
                        static_cast<unsigned>(session->serviceType), static_cast<int>(sessionID));
            return 0;
    }
}

void Acp2PortImpl::linkConnected(bool connected) {
    auto connection = std::dynamic_pointer_cast<Acp2ConnectionImpl>(Connection());
    // Logged only on a change: up without a connection, or down with one. A repeated report of the
    // same state adds no line.
    if (connected != (connection != nullptr))
        Acp2LogMessage(kAcp2LogLevelLog, "========== %s link %s ==========", Name(),
                       connected ? "established" : "disconnected");
    if (connected) {
        Acp2Logging::GetSharedInstance().LogEventForPortEventFormat(this, "LINK UP", "");
        // A link that comes up again while the old connection is still there keeps that connection
        // and only sets up its sessions anew.
        if (!connection) {
            connection = Acp2ConnectionImpl::initWithPort(std::static_pointer_cast<Acp2PortImpl>(shared_from_this()));
            PLATFORM_ASSERT(connection != nullptr);
            // Stored before the sessions are set up, so that code called from there finds the
            // connection through the port.
            setConnection(connection);
        }
        connection->SetupSessionsAfterLinkInitialization();
        return;
    }
    // A second report of the link going down finds no connection and skips this part.
    if (connection) {
        Acp2Logging::GetSharedInstance().LogEventForPortEventFormat(this, "LINK DOWN", "");
        // Called while the port still returns the connection, so that what runs during the
        // teardown can reach it.
        connection->connectionDown();
        setConnection(nullptr);
    }
    Acp2Link_st *link = Acp2Link();
    // Here the link went down from the connected state; retries that run out during negotiation
    // arrive through EventNotifyParam instead. Port types other than client ports ignore the call.
    if (link && Acp2LinkGetState(link) == kLinkStateConnected) handleMaxRetriesReached();
}

int Acp2PortImpl::EventNotifyParam(uint8_t event, void *) {
    Acp2Link_st *link = Acp2Link();
    switch (event) {
        case kAcp2LinkEventNegotiationSucceeded:
        case kAcp2LinkEventNegotiationFailed:
        case kAcp2LinkEventRetransmission:
        case kAcp2LinkEventSuspend:
        case kAcp2LinkEventResume:
            Acp2CoreLog(Level::Default, "%s:%d %@ link event %u", __func__, __LINE__, *this,
                        static_cast<unsigned>(event));
            break;
        // Logged only with the link's debug or data level on, on top of the ACP logging that
        // registers the event.
        case kAcp2LinkEventMaxOutstandingReached:
            if (Acp2LogIsEnabled(kAcp2LogLevelDebug) || Acp2LogIsEnabled(kAcp2LogLevelData))
                Acp2CoreLog(Level::Default, "%s:%d %@ outstanding-packet limit reached", __func__, __LINE__, *this);
            break;
        case kAcp2LinkEventMaxRetries:
            if (Acp2Platform::GetInstance().ACPLoggingEnabled())
                Acp2CoreLog(Level::Default, "%s:%d %@ maximum retries reached", __func__, __LINE__, *this);
            // Acts only while the link is still negotiating; a connected link that is lost comes
            // through linkConnected(false).
            if (link && Acp2LinkGetState(link) == kLinkStateNegotiate) handleMaxRetriesReached();
            break;
        default: Acp2CoreLog(Level::Default, "%s:%d Invalid event %u", __func__, __LINE__, static_cast<unsigned>(event));
    }
    return 0;
}

// --- Run-loop hooks ---

void Acp2PortImpl::runLoopSignal(Acp2Packet_st *packet, Acp2PacketSYNData_st *params) {
    if (ShuttingDown()) return;
    Acp2LinkRunLoop_st *rl = existingLinkRL();
    if (!rl) return;
    // A packet is handled in place, because its owner may release it as soon as this returns, as
    // the block in ReceiveDataLen does.
    if (packet) {
        Acp2LinkRunLoopRunOnce(rl, packet, params);
        return;
    }
    std::weak_ptr<Acp2Port> weak = weak_from_this();
    // A signal without a packet runs later on _MainQ, so by then the port may be gone, closing or
    // without a run loop; each is checked again.
    _MainQ->async([weak, params] {
        auto port = std::static_pointer_cast<Acp2PortImpl>(weak.lock());
        if (!port || port->ShuttingDown()) return;
        if (Acp2LinkRunLoop_st *loop = port->existingLinkRL()) Acp2LinkRunLoopRunOnce(loop, nullptr, params);
    });
}

void Acp2PortImpl::setEventMaskBit(uint32_t bits) {
    Acp2LinkRunLoop_st *rl = existingLinkRL();
    if (!rl) return;
    auto self = shared_from_this();  // the run loop lives as long as the port
    // The mask is changed and read on this queue only, so two setters cannot lose each other's
    // bits. With 0x1 set, adding 0x4 gives 0x5.
    _runLoopEventQ->async([self, rl, bits] { rl->eventMask |= bits; });
}

uint32_t Acp2PortImpl::getResetEventMask() {
    if (ShuttingDown()) return 0;
    Acp2LinkRunLoop_st *rl = existingLinkRL();
    if (!rl) return 0;
    uint32_t mask = 0;
    // Reading and clearing are one step on the queue: 0x5 is returned and 0 left, and a bit set
    // afterwards waits for the next call. The sync also lets setters queued earlier go first, and
    // means this must not be called from that queue.
    _runLoopEventQ->sync([&] { mask = std::exchange(rl->eventMask, 0); });
    return mask;
}

// --- Requests to the transport daemon ---

int Acp2PortImpl::setPortLockout() {
    // Returns before anything is sent. The request leaves 100 ms later from the main queue, or not
    // at all if the port has been released by then.
    std::weak_ptr<Acp2Port> weak = weak_from_this();
    Queue::main()->after(100ms, [weak] {
        auto port = std::static_pointer_cast<Acp2PortImpl>(weak.lock());
        if (!port) return;
        port->sendOneWay(port->request("setPortLockout"));
        Acp2Logging::GetSharedInstance().LogEventInternalForPortEventFormat(port.get(), "LOCKOUT", "");
    });
    return 0;
}

namespace {
// The connection's authentication, and whether the wired accessory bus
// authenticated the accessory instead of the protocol exchange.
std::shared_ptr<Acp2AuthenticationController> authOf(const Acp2PortImpl &port) {
    // Null while the port has no connection, so callers check the result before using it.
    auto connection = port.Connection();
    return connection ? connection->AuthStatus() : nullptr;
}
}  // namespace

void Acp2PortImpl::handleAuthenticationPassed() {
    auto auth = authOf(*this);
    // When authentication was skipped for CTA, the daemon gets no result message at all.
    if (auth && auth->skippedForCTA()) return;
    Value message = request("handleAuthenticationPassed");
    // Certificate capabilities are passed on only when they are exactly 32 bytes; otherwise the
    // message goes without that key.
    if (auth)
        if (auto caps = auth->pkAuthCaps(); caps && caps->size() == 32) message.set("authenticationCertCaps", *caps);
    // The transport daemon never answers this one, so it goes without a reply.
    sendOneWay(message);
}

void Acp2PortImpl::handleAuthenticationPassedWithHIDComponentsAndNativeBTHIDAndHasNCMWithInterfaceNumber(
    const Acp2HIDComponentMap &usbHostHID, const Acp2HIDComponentMap &nativeBTHID, bool hasNCM,
    uint32_t interfaceNumber) {
    // One message for each component, sent before the result so that the daemon has the components
    // when it hears that authentication passed. Null entries are skipped.
    for (const auto &[id, hid] : usbHostHID) {
        if (!hid) continue;
        Value message = request("USBHostHIDComponentInfo");
        message.set("interfaceNumber", static_cast<uint64_t>(hid->interfaceNumber()));
        message.set("HIDFunctionType", static_cast<uint64_t>(hid->hidComponentFunctionType()));
        sendOneWay(message);
    }
    // These carry the function type only, without an interface number.
    for (const auto &[id, hid] : nativeBTHID) {
        if (!hid) continue;
        Value message = request("NativeBTHIDComponentInfoStr");
        message.set("HIDFunctionType", static_cast<uint64_t>(hid->hidComponentFunctionType()));
        sendOneWay(message);
    }
    auto auth = authOf(*this);
    // Comes after the component messages: with authentication skipped for CTA those still go out,
    // and only the result is held back.
    if (auth && auth->skippedForCTA()) return;
    Value message = request("handleAuthenticationPassed");
    message.set("hasNCM", hasNCM);
    message.set("NCMInterfaceNumber", static_cast<uint64_t>(interfaceNumber));
    if (auth)
        if (auto caps = auth->pkAuthCaps(); caps && caps->size() == 32) message.set("authenticationCertCaps", *caps);
    sendOneWay(message);
}

void Acp2PortImpl::handleAuthenticationFailed() {
    // Unlike the passed messages, this one goes out without looking at the connection's
    // authentication.
    Value message = request("handleAuthenticationFailed");
    message.set("daemonMakingRequest", uint64_t{1});
    sendOneWay(message);
}

void Acp2PortImpl::handleMaxRetriesReached() {
    // Only a client port is shut down through the daemon when its link gives up; other types stay
    // as they are.
    if (_PortType != kAcp2PortTypeClientPort) return;
    std::weak_ptr<Acp2Port> weak = weak_from_this();
    // Callers are inside a link callback. Queueing the request lets the link finish its own step
    // first.
    _MainQ->async([weak] {
        if (auto port = std::static_pointer_cast<Acp2PortImpl>(weak.lock()))
            port->sendOneWay(port->request("ACPShutdownAcpTransportPort"));
    });
}

uint32_t Acp2PortImpl::PortOvrinIDBusAuthStateCertCapsCertSerial(std::optional<platform::Bytes> *certCaps,
                                                                 std::optional<std::string> *certSerial) {
    // Both outputs are cleared first, so a caller that reuses its variables sees no values from an
    // earlier port. Either pointer may be null.
    if (certCaps) certCaps->reset();
    if (certSerial) certSerial->reset();
    auto connection = transportDaemonConnection();
    if (!connection) {
        Acp2CoreLog(Level::Error, "%s:%d no transport daemon connection", __func__, __LINE__);
        return 0;
    }
    // Filled in by the callback during the synchronous call; when no answer comes it is not a
    // dictionary and the next check returns 0.
    Value reply;
    connection->sendSynchronousMessageWithReply(request("getPortOvrinIDAuthState"),
                                                [&](const Value &answer) { reply = answer; });
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        Acp2CoreLog(Level::Error, "%s:%d no reply to getPortOvrinIDAuthState", __func__, __LINE__);
        return 0;
    }
    const Value *stateValue = reply.get("portOvrinIDAuthState");
    uint64_t state = stateValue ? stateValue->uintValue() : 0;
    // Tested at 64 bits, before the cast at the end: 0x100000002 would otherwise be cut down to a
    // valid 2. Such states are reported as 0, the same as no reply.
    if (state > 2) {
        Acp2CoreLog(Level::Default, "%s Ignoring invalid Ovrin ID auth state:%02X", __func__,
                    static_cast<unsigned>(state));
        return 0;
    }
    // Capabilities and serial are read in state 2 only, each on its own: one can be missing, or
    // the capabilities not 32 bytes long, while the other is still returned.
    if (state == 2) {
        const Value *caps = reply.get("portOvrinIDAuthCertCaps");
        if (caps && caps->asData() && caps->asData()->size() == 32 && certCaps) *certCaps = *caps->asData();
        const Value *serial = reply.get("portOvrinIDAuthCertSerial");
        if (serial && serial->asString() && certSerial) *certSerial = *serial->asString();
    }
    return static_cast<uint32_t>(state);
}

void Acp2PortImpl::NotifyAccPowerDisabledOnPort() {
    Value message = request("accessoryPowerDisable");
    message.set("portType", static_cast<uint64_t>(_PortType));
    sendOneWay(message);
}

void Acp2PortImpl::NotifyAccPowerToggleOnPort() {
    Value message = request("accessoryPowerToggle");
    message.set("portType", static_cast<uint64_t>(_PortType));
    sendOneWay(message);
}

// --- Power ---

void Acp2PortImpl::SendDeviceGoToSleepAndPowerOffPort(std::function<void()> done) {
    // The port is held until done has run, so a caller waiting for it gets its call even if the
    // port is released elsewhere.
    auto self = std::static_pointer_cast<Acp2PortImpl>(shared_from_this());
    _MainQ->async([self, done = std::move(done)] {
        Acp2Logging::GetSharedInstance().LogEventInternalForPortEventFormat(self.get(), "SLEEP", "");
        // Without a link, or while shutting down, only the suspend is skipped; the power step and
        // done still follow.
        if (Acp2LinkRunLoop_st *rl = self->existingLinkRL(); rl && !self->ShuttingDown()) Acp2LinkRunLoopSuspend(rl);
        // The power goes off 100 ms after the suspend, not together with it, and on the same queue
        // as the link's work.
        self->_MainQ->after(100ms, [self, done] {
            self->DisableAccPowerForPort();
            if (done) done();
        });
    });
}

void Acp2PortImpl::DisableAccPowerForPort() {
    // The daemon is told only when the power call reports success. After shutDown the service read
    // here is 0.
    if (PowerDisableAccPowerForSleep(_IoService.load())) NotifyAccPowerDisabledOnPort();
}

void Acp2PortImpl::SendDeviceWakeUp() {
    Acp2Logging::GetSharedInstance().LogEventInternalForPortEventFormat(this, "WAKEUP", "");
    std::weak_ptr<Acp2Port> weak = weak_from_this();
    // Held weakly, unlike going to sleep: a port that is released or starts closing during the
    // delay has no link worth resuming.
    _MainQ->after(wakeUpResumeDelay(), [weak] {
        auto port = std::static_pointer_cast<Acp2PortImpl>(weak.lock());
        if (!port || port->ShuttingDown()) return;
        if (Acp2LinkRunLoop_st *rl = port->existingLinkRL()) Acp2LinkRunLoopResume(rl);
    });
}

// --- The end ---

void Acp2PortImpl::shutDown() {
    // A second call returns at once. The first must not come from _InQ, _MainQ, _runLoopEventQ or
    // _initQ, since it syncs on each of them.
    if (shutDownDone_.exchange(true)) return;
    _ShuttingDown = true;
    if (const uint32_t service = _IoService.exchange(0)) platform::devreg::IOObjectRelease(service);
    _IoNotificationPortRef = nullptr;
    // Notifications end before the interest object is released, so none arrives for a registration
    // that is being taken apart.
    if (powerInterestPort_) platform::devreg::IONotificationPortDestroy(powerInterestPort_);
    if (powerInterest_) platform::devreg::IOObjectRelease(powerInterest_);
    powerInterest_ = 0;
    {
        std::lock_guard lock(macMutex_);
        _MACAddress.reset();
    }
    // Lets queued mask updates finish: they hold the run loop as a plain pointer, and it is
    // deleted below.
    _runLoopEventQ->sync([] {});
    // A half-received packet lives in the run loop's block, so it is released before the loop. On
    // _InQ no parsing can be using it at the same time.
    _InQ->sync([this] {
        if (curRecvPacket) Acp2PacketRelease(curRecvPacket);
        curRecvPacket = nullptr;
    });
    // Deleted on the link's own queue, where no packet or signal can be running. Blocks that come
    // later find a null pointer and do nothing.
    _MainQ->sync([this] {
        if (Acp2LinkRunLoop_st *rl = _Acp2LinkRL.exchange(nullptr)) Acp2LinkRunLoopDelete(rl);
    });
    // Waits for input blocks queued since the first pass, and then for any caller still inside
    // Acp2LinkRL.
    _InQ->sync([] {});
    _initQ->sync([] {});
    // Last, so the connection stays reachable while the link is taken down. After DeletePort it is
    // normally gone already.
    setConnection(nullptr);
}

}  // namespace accessory
