#pragma once
// The cellular helpers' shared server: one bootstrap service answering the
// connect routine, a session port of its own for every entitled client,
// the program's routine table served on every session port from the run
// loop, a death watch per client, keep-alive tokens, the console writer,
// and the exit 10 seconds after the last client and token went.
//
// A session port is a private descriptor handed only to the client that
// connected; nothing names it.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/mig/message.h"
#include "platform/mig/port.h"

namespace telephony {

using platform::mig::KernReturn;
using platform::mig::PortName;

inline constexpr uint32_t kCellHelperConnectRoutine = 4792174;
inline constexpr const char *kCellHelperEntitlement = "com.ovrin.Sondrix.TelvaneHelper.allow";
inline constexpr const char *kConsolePath = "/dev/console";
// The idle exit's period.
inline constexpr int kCellHelperIdleSeconds = 10;
// The setting of a helper's preference domain that gives the idle exit's
// period in seconds (above 0, at most an hour); kCellHelperIdleSeconds
// when unset.
inline constexpr const char *kCellHelperIdleSecondsKey = "IdleExitSeconds";

struct CellHelperServer;

// Checks the service in and serves the connect routine on the current run
// loop; null on failure (logged).
CellHelperServer *CellHelperServerCreate(const std::string &serviceName, platform::mig::Subsystem sessionTable);
void CellHelperServerSetBusyCheck(CellHelperServer *server, std::function<bool()> busy);
// The preference domain whose kCellHelperIdleSecondsKey each idle exit reads
// as it starts; without one every idle exit takes kCellHelperIdleSeconds.
void CellHelperServerSetSettingsDomain(CellHelperServer *server, std::string domain);
// Runs the run loop until the stop flag is set, or until the loop is
// stopped once stopAsked holds (the process's stop signals set it).
void CellHelperServerRun(CellHelperServer *server, const std::atomic<bool> *stopAsked = nullptr);
void CellHelperServerDestroy(CellHelperServer *server);
CellHelperServer *CellHelperServerForPort(PortName port);
// A token with one bit set, 0 when all 32 are taken.
uint32_t CellHelperServerAcquireKeepAlive(CellHelperServer *server);
// False (and nothing done) for 0 or several bits.
bool CellHelperServerReleaseKeepAlive(CellHelperServer *server, uint32_t token);
// 0, or 5 when the console cannot be opened; *written is the count written.
KernReturn CellHelperServerWriteConsole(CellHelperServer *server, const void *bytes, size_t length, size_t *written);

// The connect routine (the connect table's only entry), for the fuzzer and
// tests; the request has been received on a service port.
platform::mig::Message CellHelperConnect(const platform::mig::Message &request);
platform::mig::Subsystem CellHelperConnectTable();

// What a server holds, for tests.
struct CellHelperServerState {
    size_t clients = 0;
    size_t sessions = 0;
    uint32_t keepAliveMask = 0;
    bool idleTimerPending = false;
    bool stopping = false;
};
CellHelperServerState CellHelperServerCopyState(CellHelperServer *server);
PortName CellHelperServerServicePort(CellHelperServer *server);

// The service accounts, looked up once per process each (homes under the
// data root).
std::string _GetMobileUserDirectory();
uid_t _GetMobileUserUID();
gid_t _GetMobileUserGID();
std::string _GetWirelessUserDirectory();
uid_t _GetWirelessUserUID();
gid_t _GetWirelessUserGID();

// The baseband-management helper library's hosting hook: the library is not
// on this device, so it never hosts.
bool BasebandHelperShouldHost();

}  // namespace telephony
