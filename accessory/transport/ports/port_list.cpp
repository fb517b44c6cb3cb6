/*
 * Registers the process's transport ports in one vector of raw pointers and hands out the IDs that
 * name them. Every function that touches the vector holds the same recursive mutex, so they can
 * call one another, and a caller's work can call back in, without deadlock. Ports are looked up by
 * a linear scan, and the list never deletes one, so its owner must take it out before destroying
 * it. ID allocation uses an atomic counter and needs no lock.
 */
#include "accessory/transport/ports/port_list.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "accessory/transport/ports/transport.h"
#include "accessory/transport/ports/transport_logging.h"

namespace accessory {

namespace {

// Returned without locking, so callers take AcpPortListLock() first.
std::vector<AcpTransport *> &portList() {
    static std::vector<AcpTransport *> list;
    return list;
}

void logList(const char *what) {
    if (!ACPTLogLevelEnabled(1)) return;
    int n = 0;
    for (AcpTransport *p : portList()) {
        ACPTSyslogAtLevel(1, "accycarrierd::%s Port #%d: %hhx, portType: %d\n", what, n++, p->portID(),
                          p->GetPortType());
    }
}

}  // namespace

std::recursive_mutex &AcpPortListLock() {
    static std::recursive_mutex lock;
    return lock;
}

AcpPortID AcpAllocatePortID() {
    // The shift keeps the random seed below 2^62, and the low bit makes it at least 1.
    static std::atomic<AcpPortID> next{[] {
        std::random_device rd;
        AcpPortID seed = (static_cast<AcpPortID>(rd()) << 32) | rd();
        // Room for 2^62 ports before the counter could wrap.
        return (seed >> 2) | 1;
    }()};
    AcpPortID id;
    do {
        id = next.fetch_add(1);
    } while (id == 0);
    return id;
}

void AddPortToList(AcpTransport *port) {
    if (!port) return;
    std::lock_guard lock(AcpPortListLock());
    portList().push_back(port);
    logList("AddPortToList");
}

void RemovePortFromList(AcpTransport *port) {
    std::lock_guard lock(AcpPortListLock());
    auto &list = portList();
    // When the port was never listed nothing is moved, and the function returns without logging.
    auto end = std::remove(list.begin(), list.end(), port);
    if (end == list.end()) return;
    list.erase(end, list.end());
    logList("RemovePortFromList");
}

bool IsPortInList(const AcpTransport *port) {
    std::lock_guard lock(AcpPortListLock());
    const auto &list = portList();
    return port && std::find(list.begin(), list.end(), port) != list.end();
}

AcpTransport *FindPortByIDLocked(AcpPortID id) {
    std::lock_guard lock(AcpPortListLock());
    if (id == 0) return nullptr;
    for (AcpTransport *p : portList()) {
        if (p->portID() == id) return p;
    }
    return nullptr;
}

bool WithListedPort(AcpPortID id, const std::function<void(AcpTransport &)> &work) {
    std::lock_guard lock(AcpPortListLock());
    AcpTransport *port = FindPortByIDLocked(id);
    if (!port) return false;
    work(*port);
    return true;
}

void ForEachListedPort(const std::function<void(AcpTransport &)> &work) {
    std::lock_guard lock(AcpPortListLock());
    // Work that adds or removes ports would invalidate iterators into the live vector. Ports added
    // during the walk are not visited.
    std::vector<AcpTransport *> snapshot = portList();
    for (AcpTransport *p : snapshot) {
        if (IsPortInList(p)) work(*p);
    }
}

std::vector<AcpPortID> ListedPortIDs() {
    std::lock_guard lock(AcpPortListLock());
    std::vector<AcpPortID> ids;
    for (AcpTransport *p : portList()) ids.push_back(p->portID());
    return ids;
}

}  // namespace accessory
