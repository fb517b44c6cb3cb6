#pragma once
// The list of live transport ports, in order of addition, and the port IDs
// that name them across IPC.
//
// A port ID is an opaque 64-bit number, handed out once per port and never
// again while the daemon runs (never 0, never the port's address). The first
// ID of a process is random, so IDs that accylinkd still holds from an
// earlier run of the daemon do not name new ports.
//
// Everything here runs under the port-list lock, a recursive mutex. A port
// found by its ID may be used only while that lock is held: a port leaves
// the list under the lock before it is destroyed.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace accessory {

class AcpTransport;
using AcpPortID = uint64_t;

std::recursive_mutex &AcpPortListLock();

AcpPortID AcpAllocatePortID();

void AddPortToList(AcpTransport *port);
// Removes every entry of the port.
void RemovePortFromList(AcpTransport *port);
bool IsPortInList(const AcpTransport *port);

// The listed port with the ID, or null. The caller holds the port-list lock
// for as long as it uses the port.
AcpTransport *FindPortByIDLocked(AcpPortID id);
// Runs the work with the listed port of that ID, under the port-list lock.
// False, without running it, when no listed port has the ID.
bool WithListedPort(AcpPortID id, const std::function<void(AcpTransport &)> &work);
// Runs the work for each listed port in order, under the lock. The work may
// change the list; a port that has left it meanwhile is skipped.
void ForEachListedPort(const std::function<void(AcpTransport &)> &work);

std::vector<AcpPortID> ListedPortIDs();

}  // namespace accessory
