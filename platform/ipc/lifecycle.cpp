#include "platform/ipc/lifecycle.h"

#include <atomic>
#include <mutex>

#include "platform/base/assert.h"
#include "platform/ipc/accounting.h"
#include "platform/ipc/io_loop.h"

namespace platform::ipc {
namespace {

std::atomic<int64_t> gTransactions{0};
std::mutex gExitGate;    // orders accepts against the idle exit's decision
bool gExiting = false;   // gExitGate
bool gDraining = false;  // gExitGate
int64_t gAccepting = 0;  // gExitGate

}  // namespace

void beginTransaction() { gTransactions.fetch_add(1, std::memory_order_relaxed); }

void endTransaction() {
    int64_t before = gTransactions.fetch_sub(1, std::memory_order_relaxed);
    PLATFORM_ASSERT(before > 0);
}

int64_t openTransactionCount() { return gTransactions.load(std::memory_order_relaxed); }

bool beginAccept() {
    std::lock_guard lock(gExitGate);
    if (gExiting || gDraining) return false;
    ++gAccepting;
    return true;
}

void endAccept() {
    std::lock_guard lock(gExitGate);
    PLATFORM_ASSERT(gAccepting > 0);
    --gAccepting;
}

bool beginIdleExit() {
    // A peer the process was started for may wait on the socket before its
    // listener first looked (a loaded machine, a short idle time): it is
    // taken, not left to the next instance, unless the process has stopped
    // taking peers on its way out.
    bool draining;
    {
        std::lock_guard lock(gExitGate);
        draining = gDraining;
    }
    if (!draining && detail::peerWaitsToBeTaken()) return false;
    std::lock_guard lock(gExitGate);
    if (gAccepting > 0 || gTransactions.load(std::memory_order_relaxed) > 0) return false;
    // Nothing a peer sent is left unread as the process goes. A look first;
    // then every socket is shut for reading and looked at again, so a peer
    // sending from here on is told at once and goes to the next instance.
    // What came in between is read and handled, and the process stays.
    if (!detail::peersQuiet(false) || !detail::peersQuiet(true)) return false;
    if (gTransactions.load(std::memory_order_relaxed) > 0) return false;  // read just before its socket was shut
    gExiting = true;
    return true;
}

void stopAccepting() {
    std::lock_guard lock(gExitGate);
    gDraining = true;
}

void resumeAccepting() {
    std::lock_guard lock(gExitGate);
    gDraining = false;
}

void announceTerminationImminent() { detail::IoLoop::signalTermination(); }

}  // namespace platform::ipc
