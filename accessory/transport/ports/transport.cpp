/*
 * Carries bytes from an accessory port to accylinkd and decides when a port may do so.
 * PortReceiveData gathers a new port's bytes until FrameBytes reports a complete frame, then sends
 * the gathered bytes and passes later chunks straight through; the port's two protocol flags
 * record that decision. Messages go to one process-wide host, copied out under a mutex for each
 * use. Lock-outs are kept apart from the ports, by type or by Bluetooth address, in tables
 * confined to one serial queue on which their expiry timers also run.
 */
#include "accessory/transport/ports/transport.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "accessory/transport/ports/transport_host.h"
#include "accessory/transport/ports/transport_logging.h"
#include "platform/base/assert.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"

namespace accessory {

using platform::Value;
using platform::dispatch::Queue;
using platform::dispatch::TimerSource;

namespace {

// Guards only the pointer. Callers take a shared copy and use it after the lock is released, so a
// host replaced in the meantime stays alive until they finish with it.
std::mutex gHostMutex;
std::shared_ptr<AcpTransportHost> gHost;

// A fact with no answer counts as no capability.
bool deviceHasAcp2Capability() { return platform::devicefacts::boolAnswer(kAcp2CapabilityFact).value_or(false); }

// Keeps the sign through 64 bits: -1 becomes 0xFFFFFFFFFFFFFFFF, which reads back as -1 when taken
// as a signed 64-bit number.
uint64_t widen(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Bytes of a port not known to speak the link protocol are dropped here, so m_bACP2 must be set
// before the call. A run of 70000 bytes goes out as two messages, of 65535 and 4465 bytes.
void sendDataArrived(AcpTransport *port, const uint8_t *bytes, size_t length) {
    if (!port->m_bACP2) return;
    auto host = AcpTransportCopyHost();
    if (!host) return;
    for (size_t off = 0; off < length; off += kAcpMaxDataArrivedLength) {
        size_t n = std::min(kAcpMaxDataArrivedLength, length - off);
        host->sendMessageToAccylinkd(AcpTransportDataArrivedMessage(*port, bytes + off, n));
    }
}

// --- lock-outs ---------------------------------------------------------------

struct TypeEntry {
    bool locked = false;
    std::shared_ptr<TimerSource> timer;
};

struct LockoutTables {
    std::shared_ptr<Queue> queue = Queue::createSerial("com.accycarrierd.lockoutqueue");
    // Touched only on queue.
    std::array<TypeEntry, kAcpPortTypeCount> types{};
    std::map<AcpMacAddress, std::shared_ptr<TimerSource>> addresses;
};

LockoutTables &lockouts() {
    static LockoutTables *tables = new LockoutTables;  // lives as long as the process
    return *tables;
}

void checkLockoutType(int type) {
    // Bluetooth ports are locked out by address, and no port has type 3.
    PLATFORM_ASSERT(type >= 0 && type < kAcpPortTypeCount && type != kAcpPortTypeBluetooth && type != 3);
}

// The handler fires on the lock-out queue, so it may touch the tables directly. The caller stores
// the returned timer in the table entry that the handler later clears.
std::shared_ptr<TimerSource> oneShotLockoutTimer(std::function<void()> fired) {
    auto &t = lockouts();
    auto timer = TimerSource::create(t.queue, std::move(fired));
    timer->schedule(std::chrono::seconds(kAcpLockoutSeconds), std::nullopt, std::chrono::seconds(1));
    timer->resume();
    return timer;
}

}  // namespace

void AcpTransportSetHost(std::shared_ptr<AcpTransportHost> host) {
    std::lock_guard lock(gHostMutex);
    gHost = std::move(host);
}

std::shared_ptr<AcpTransportHost> AcpTransportCopyHost() {
    std::lock_guard lock(gHostMutex);
    return gHost;
}

// Without the capability the protocol counts as settled from the start, with m_bACP2 false, so
// PortReceiveData neither buffers nor forwards the port's bytes unless its type forces the flag
// on.
AcpTransport::AcpTransport(int32_t portNumber, int32_t portManagerNumber)
    : m_portNumber(portNumber), m_portManagerNumber(portManagerNumber), m_portID(AcpAllocatePortID()) {
    if (!deviceHasAcp2Capability()) {
        m_bACP2 = false;
        m_bACPVersionDetermined = true;
    }
}

// The list may already have let go of this port, through NotifyTransportLeft or a derived
// destructor, so removal has to tolerate a repeated call.
AcpTransport::~AcpTransport() { leavePortList(); }

void AcpTransport::leavePortList() { RemovePortFromList(this); }

std::string AcpTransport::description() const {
    return platform::format("<%s portID=0x%llx type=%d>", PortName(), portID(), GetPortType());
}

void AcpTransport::LockoutPort() {
    if (GetPortType() == kAcpPortTypeBluetooth)
        LockoutBTAddress(GetMacAddress());
    else
        LockoutPortType(GetPortType());
}

// The keys "macAddr" and "usbDevID" are present only when the port has such an identity. The bytes
// are copied, so the caller's buffer need not outlive the call.
Value AcpTransportDataArrivedMessage(const AcpTransport &port, const uint8_t *bytes, size_t length) {
    Value m = Value::dictionary();
    m.set("portNumber", widen(port.m_portNumber));
    m.set("portManagerNumber", widen(port.m_portManagerNumber));
    m.set("portType", widen(port.GetPortType()));
    m.set("portID", port.portID());
    if (port.HasMacAddress()) {
        AcpMacAddress mac = port.GetMacAddress();
        m.set("macAddr", Value(platform::Bytes(mac.begin(), mac.end())));
    }
    if (port.HasUSBDeviceID()) m.set("usbDevID", port.GetUSBDeviceID());
    m.set("data", Value(platform::Bytes(bytes, bytes + length)));
    m.set("requestType", "dataArrived");
    return m;
}

constexpr size_t kMaxPendingDetectionBytes = 128 * 1024;

void PortReceiveData(AcpTransport *port, const uint8_t *bytes, size_t length, uint32_t timeoutMs) {
    if (!port->m_bPacketParsingEnabled) return;
    const bool hasBytes = bytes && length > 0;
    // This type skips detection, and the flags set here override what the constructor chose on a
    // device without the capability.
    if (port->GetPortType() == kAcpPortTypeDevRegManager256) {
        port->m_bACP2 = true;
        port->m_bACPVersionDetermined = true;
    }
    if (port->m_bACPVersionDetermined) {
        if (hasBytes) sendDataArrived(port, bytes, length);
        return;
    }

    // Detecting: keep everything until the first complete frame.
    std::vector<uint8_t> pendingCopy;
    const uint8_t *frame = nullptr;
    size_t frameLength = 0;
    if (hasBytes) {
        port->m_pendingData.insert(port->m_pendingData.end(), bytes, bytes + length);
        // No frame of either protocol is longer than 64 KiB and a bit, so bytes
        // further back than this cannot belong to one still being read: drop
        // them rather than let an accessory that never completes a frame grow
        // the buffer without bound.
        if (port->m_pendingData.size() > kMaxPendingDetectionBytes)
            port->m_pendingData.erase(port->m_pendingData.begin(),
                                      port->m_pendingData.end() - static_cast<long>(kMaxPendingDetectionBytes));
        frame = bytes;
        frameLength = length;
    } else if (port->m_bStarted) {
        // Framed from a copy because the loop below clears or trims m_pendingData while frame
        // still points at the bytes being read.
        pendingCopy = port->m_pendingData;
        frame = pendingCopy.data();
        frameLength = pendingCopy.size();
    }
    // A port not yet started only gathers bytes. Once m_bStarted is set, a call without bytes
    // frames what was kept.
    if (frameLength == 0 || !port->m_bStarted) return;

    const uint64_t nowMs = AcpTransportCurrentTimeMs();
    size_t offset = 0;
    while (offset < frameLength) {
        // The packet outlives the call, so a frame may be spread over several chunks. The
        // timeoutMs of the call that creates it is the one it is given.
        if (!port->m_pPacket) {
            port->m_pPacket.reset(new (std::nothrow) CAcpTransportPacket(port, timeoutMs));
            PLATFORM_ASSERT(port->m_pPacket != nullptr);
        }
        const size_t remaining = frameLength - offset;
        AcpFrameResult r = FrameBytes(port->m_pPacket.get(), nowMs, frame + offset, remaining);
        // Must come before the switch: on a complete frame sendDataArrived checks this flag and
        // would otherwise drop the gathered bytes.
        if (r.isLinkProtocol) port->m_bACP2 = true;
        size_t consumed = r.consumed;
        switch (r.status) {
            case kAcpFrameStatusComplete:
                // The pending bytes already include whatever follows the frame in this chunk, so
                // they go out together and the rest is not framed again. If the first 9 of 20
                // bytes complete the frame, all 20 are sent and consumed becomes 20.
                if (!port->m_pendingData.empty()) {
                    port->m_bACPVersionDetermined = true;
                    sendDataArrived(port, port->m_pendingData.data(), port->m_pendingData.size());
                }
                consumed = remaining;
                port->m_pPacket.reset();
                port->m_pendingData.clear();
                break;
            case kAcpFrameStatusNeedMore:
                // Nothing kept so far can belong to a frame.
                if (port->m_pPacket->state() <= kAcpFrameStateHunt && !port->m_pPacket->seen0xFF())
                    port->m_pendingData.clear();
                break;
            // The pending bytes include the current chunk, so that is discarded too; detection
            // begins afresh with the next one.
            case kAcpFrameStatusTimedOut:
                port->m_pendingData.clear();
                port->m_pPacket.reset();
                consumed = remaining;
                break;
            // Consuming nothing makes a new packet read the same bytes again. Pending data is cut
            // to match: with 100 bytes kept and 30 remaining, the first 70 go, so a later complete
            // frame does not forward them.
            case kAcpFrameStatusBadState:
                port->m_pPacket.reset();
                consumed = 0;
                if (port->m_pendingData.size() > remaining)
                    port->m_pendingData.erase(port->m_pendingData.begin(),
                                              port->m_pendingData.end() - static_cast<long>(remaining));
                break;
            default:
                break;
        }
        offset += consumed;
    }
}

// Returns the flags to their constructed values, so a device without the capability goes back to
// settled rather than to detecting.
void ResetProtocolDetection(AcpTransport *port) {
    port->m_bACP2 = false;
    port->m_bACPVersionDetermined = !deviceHasAcp2Capability();
}

void NotifyTransportLeft(AcpTransport *port) {
    // A transient port leaves the list before accylinkd hears of its departure; others stay listed
    // until they are removed elsewhere, at the latest by the destructor.
    if (port->IsTransientPort()) RemovePortFromList(port);
    Value m = Value::dictionary();
    m.set("portID", port->portID());
    m.set("requestType", "transportLeft");
    auto host = AcpTransportCopyHost();
    if (host && port->m_bACP2 && host->isAccylinkdAvailable()) host->sendMessageToAccylinkd(m);
    // Does not depend on the protocol or on accylinkd being available, unlike the message above.
    if (port->m_portManagerNumber == 6 && host) host->setHasAdaptor(false);
}

bool IsPortLockedOut(const AcpTransport *port) {
    if (port->GetPortType() == kAcpPortTypeBluetooth) return IsBTAddressLockedOut(port->GetMacAddress());
    return IsPortTypeLockedOut(port->GetPortType());
}

void LockoutPortType(int type) {
    checkLockoutType(type);
    auto &t = lockouts();
    t.queue->sync([&] {
        TypeEntry &entry = t.types[static_cast<size_t>(type)];
        if (entry.locked) return;  // a second lock-out does not extend the first
        entry.locked = true;
        // The handler captures the type by value because it runs long after this call has
        // returned. A second lock-out at 100 seconds changes nothing: the port type is free again
        // about 360 seconds after the first.
        entry.timer = oneShotLockoutTimer([type] {
            TypeEntry &e = lockouts().types[static_cast<size_t>(type)];
            if (!e.locked) return;
            e.locked = false;
            if (e.timer) e.timer->cancel();
            e.timer.reset();
        });
    });
}

bool IsPortTypeLockedOut(int type) {
    checkLockoutType(type);
    bool locked = false;
    auto &t = lockouts();
    t.queue->sync([&] { locked = t.types[static_cast<size_t>(type)].locked; });
    return locked;
}

// Being in the map is the lock-out itself, with no separate flag, so the handler ends it by
// erasing the entry, which also drops the table's hold on the timer.
void LockoutBTAddress(const AcpMacAddress &address) {
    auto &t = lockouts();
    t.queue->sync([&] {
        if (t.addresses.count(address)) return;  // the first lock-out's end stands
        t.addresses[address] = oneShotLockoutTimer([address] {
            auto &map = lockouts().addresses;
            auto it = map.find(address);
            if (it == map.end()) return;
            it->second->cancel();
            map.erase(it);
        });
    });
}

bool IsBTAddressLockedOut(const AcpMacAddress &address) {
    bool locked = false;
    auto &t = lockouts();
    t.queue->sync([&] { locked = t.addresses.count(address) != 0; });
    return locked;
}

}  // namespace accessory
