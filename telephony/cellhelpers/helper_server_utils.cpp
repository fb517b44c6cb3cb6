#include "telephony/cellhelpers/helper_server_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/base/assert.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"
#include "platform/mig/bootstrap.h"
#include "platform/paths/paths.h"
#include "platform/prefs/duration.h"
#include "platform/users/users.h"
#include "telephony/cellhelpers/entitlement_cache.h"

namespace telephony {

namespace mig = platform::mig;
using platform::dispatch::RunLoop;
using platform::dispatch::RunLoopTimer;

struct CellHelperServer {
    std::shared_ptr<mig::ServicePort> servicePort;
    std::unique_ptr<mig::MigSource> serviceSource;
    RunLoop *runLoop = nullptr;
    std::shared_ptr<RunLoopTimer> idleTimer;
    std::string settingsDomain;
    int consoleFd = -1;

    struct Client {
        std::shared_ptr<mig::SendRight> port;
        std::unique_ptr<mig::SendRight::DeathWatch> watch;
        PortName session = 0;
    };
    struct Session {
        std::shared_ptr<mig::ReceiveRight> port;
        std::unique_ptr<mig::MigSource> source;
    };
    std::map<PortName, Client> clients;     // client port → its session
    std::map<PortName, Session> sources;    // session port → its source
    std::mutex serverLock;
    std::mutex consoleLock;
    mig::Subsystem sessionTable;
    uint32_t keepAliveMask = 0;
    bool stop = false;
    std::function<bool()> busyCheck;
};

namespace {

const platform::log::Handle &serverLog() {
    static const platform::log::Handle h("com.ovrin.telvane.helpers", "server");
    return h;
}

// The port table: every service, session and client port of the process.
struct PortTable {
    std::mutex mutex;
    std::map<PortName, CellHelperServer *> ports;
};
PortTable &portTable() {
    static PortTable *table = new PortTable;
    return *table;
}
void portTableAdd(PortName port, CellHelperServer *server) {
    std::lock_guard l(portTable().mutex);
    portTable().ports[port] = server;
}
void portTableRemove(PortName port) {
    std::lock_guard l(portTable().mutex);
    portTable().ports.erase(port);
}

void cancelIdleTimerLocked(CellHelperServer *server) {
    if (server->idleTimer) {
        server->idleTimer->invalidate();
        server->idleTimer.reset();
    }
}

void idleTimerFired(CellHelperServer *server) {
    std::function<bool()> busy;
    {
        std::lock_guard l(server->serverLock);
        busy = server->busyCheck;
    }
    if (busy && busy()) return;
    {
        std::lock_guard l(server->serverLock);
        server->stop = true;
    }
    if (server->runLoop) server->runLoop->stop();
}

// The idle exit's period: the setting, read as the exit starts, when valid.
std::chrono::nanoseconds idlePeriodLocked(const CellHelperServer *server) {
    if (server->settingsDomain.empty()) return std::chrono::seconds(kCellHelperIdleSeconds);
    return platform::prefs::copySecondsValue(server->settingsDomain, kCellHelperIdleSecondsKey, kCellHelperIdleSeconds,
                                             3600);
}

void startIdleTimerLocked(CellHelperServer *server) {
    if (server->idleTimer) return;
    if (server->runLoop) {
        const std::chrono::nanoseconds period = idlePeriodLocked(server);
        server->idleTimer = server->runLoop->addTimer(period, period, [server] { idleTimerFired(server); });
    }
    if (!server->idleTimer) {
        server->stop = true;
        if (server->runLoop) server->runLoop->stop();
    }
}

// Tears the session of a client down (under the server lock).
void tearDownClientLocked(CellHelperServer *server, PortName clientPort) {
    auto it = server->clients.find(clientPort);
    if (it == server->clients.end()) return;
    if (it->second.watch) it->second.watch->cancel();
    portTableRemove(clientPort);
    const PortName session = it->second.session;
    server->clients.erase(it);
    if (auto s = server->sources.find(session); s != server->sources.end()) {
        if (s->second.source) s->second.source->invalidate();
        if (s->second.port) s->second.port->destroy();
        server->sources.erase(s);
    }
    portTableRemove(session);
}

void MachPortInvalidationCallBack(CellHelperServer *context, PortName clientPort) {
    CellHelperServer *server = context;
    if (!server) {
        std::lock_guard l(portTable().mutex);
        auto it = portTable().ports.find(clientPort);
        server = it == portTable().ports.end() ? nullptr : it->second;
    }
    PLATFORM_ASSERT(server != nullptr);
    std::lock_guard l(server->serverLock);
    tearDownClientLocked(server, clientPort);
    if (server->keepAliveMask == 0 && server->clients.empty()) startIdleTimerLocked(server);
}

}  // namespace

CellHelperServer *CellHelperServerCreate(const std::string &serviceName, mig::Subsystem sessionTable) {
    portTable();
    auto *server = new CellHelperServer;
    server->runLoop = &RunLoop::current();
    platform::Error error;
    server->servicePort = mig::ServicePort::checkIn(serviceName, &error);
    if (server->servicePort) {
        portTableAdd(server->servicePort->name(), server);
        server->serviceSource = server->servicePort->createSource(*server->runLoop, CellHelperConnectTable());
    }
    if (!server->servicePort || !server->serviceSource) {
        platform::log::syslog(platform::log::kPriorityError, "unable to create server objects - out of resources");
        CellHelperServerDestroy(server);
        return nullptr;
    }
    server->sessionTable = std::move(sessionTable);
    return server;
}

void CellHelperServerSetBusyCheck(CellHelperServer *server, std::function<bool()> busy) {
    std::lock_guard l(server->serverLock);
    server->busyCheck = std::move(busy);
}

void CellHelperServerSetSettingsDomain(CellHelperServer *server, std::string domain) {
    std::lock_guard l(server->serverLock);
    server->settingsDomain = std::move(domain);
}

void CellHelperServerRun(CellHelperServer *server, const std::atomic<bool> *stopAsked) {
    server->runLoop = &RunLoop::current();
    for (;;) {
        {
            std::lock_guard l(server->serverLock);
            if (server->stop) return;
        }
        if (stopAsked && *stopAsked) return;
        server->runLoop->run();
    }
}

void CellHelperServerDestroy(CellHelperServer *server) {
    if (!server) return;
    {
        std::lock_guard l(server->serverLock);
        server->busyCheck = nullptr;
    }
    if (server->serviceSource) server->serviceSource->invalidate();
    server->serviceSource.reset();
    if (server->servicePort) {
        portTableRemove(server->servicePort->name());
        server->servicePort->destroy();
        server->servicePort.reset();
    }
    {
        std::lock_guard l(server->consoleLock);
        if (server->consoleFd >= 0) ::close(server->consoleFd);
        server->consoleFd = -1;
    }
    {
        std::lock_guard l(server->serverLock);
        while (!server->clients.empty()) tearDownClientLocked(server, server->clients.begin()->first);
        for (auto &[name, session] : server->sources) {
            if (session.source) session.source->invalidate();
            if (session.port) session.port->destroy();
            portTableRemove(name);
        }
        server->sources.clear();
        cancelIdleTimerLocked(server);
    }
    delete server;
}

CellHelperServer *CellHelperServerForPort(PortName port) {
    std::lock_guard l(portTable().mutex);
    auto it = portTable().ports.find(port);
    return it == portTable().ports.end() ? nullptr : it->second;
}

uint32_t CellHelperServerAcquireKeepAlive(CellHelperServer *server) {
    std::lock_guard l(server->serverLock);
    cancelIdleTimerLocked(server);
    for (uint32_t bit = 0; bit < 32; ++bit) {
        uint32_t token = 1u << bit;
        if (!(server->keepAliveMask & token)) {
            server->keepAliveMask |= token;
            return token;
        }
    }
    return 0;
}

bool CellHelperServerReleaseKeepAlive(CellHelperServer *server, uint32_t token) {
    if (token == 0 || (token & (token - 1)) != 0) return false;
    std::lock_guard l(server->serverLock);
    server->keepAliveMask &= ~token;
    if (server->keepAliveMask == 0 && server->clients.empty()) startIdleTimerLocked(server);
    return true;
}

KernReturn CellHelperServerWriteConsole(CellHelperServer *server, const void *bytes, size_t length, size_t *written) {
    std::lock_guard l(server->consoleLock);
    if (written) *written = 0;
    if (server->consoleFd < 0) {
        server->consoleFd = ::open(platform::paths::resolve(kConsolePath).c_str(),
                                   O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
        if (server->consoleFd < 0) return mig::kKernFailure;
    }
    ssize_t n = length ? ::write(server->consoleFd, bytes, length) : 0;
    if (n > 0 && written) *written = static_cast<size_t>(n);
    return mig::kKernSuccess;
}

mig::Message CellHelperConnect(const mig::Message &request) {
    // MIG's checks: the layout, the descriptor, the trailer.
    if (!request.isComplex() || request.size() != 40 || request.u32(24) != 1)
        return mig::makeErrorReply(request, mig::kMigBadArguments);
    if (request.u8(28 + 11) != mig::kMsgPortDescriptor || request.u8(28 + 10) != mig::kMsgTypePortSend ||
        request.ports.size() != 1 || !request.ports[0] || request.u32(28) != request.ports[0]->name())
        return mig::makeErrorReply(request, mig::kMigTypeError);
    auto token = mig::auditTokenOfTrailer(request.trailer);
    if (!token) return mig::makeErrorReply(request, mig::kMigTrailerError);

    if (!ClientHasEntitlement(kCellHelperEntitlement, *token)) return mig::makeErrorReply(request, mig::kKernNotEntitled);
    CellHelperServer *server = CellHelperServerForPort(request.u32(12));
    if (!server) return mig::makeErrorReply(request, mig::kKernFailure);

    auto session = mig::ReceiveRight::allocate();
    if (!session) return mig::makeErrorReply(request, 6 /* resource shortage */);
    auto source = session->createSource(*server->runLoop, server->sessionTable);
    if (!source) {
        session->destroy();
        return mig::makeErrorReply(request, mig::kKernFailure);
    }
    std::shared_ptr<mig::SendRight> clientPort = request.ports[0];
    const PortName clientName = clientPort->name();
    auto watch = clientPort->watchForDeath(*server->runLoop, [server, clientName] {
        MachPortInvalidationCallBack(server, clientName);
    });
    if (!watch) {
        source->invalidate();
        session->destroy();
        return mig::makeErrorReply(request, mig::kKernFailure);
    }
    std::shared_ptr<mig::SendRight> sessionRight = session->sendRight();
    portTableAdd(session->name(), server);
    portTableAdd(clientName, server);
    {
        std::lock_guard l(server->serverLock);
        server->clients[clientName] = CellHelperServer::Client{clientPort, std::move(watch), session->name()};
        server->sources[session->name()] = CellHelperServer::Session{session, std::move(source)};
    }
    if (!clientPort->isDead()) {
        std::lock_guard l(server->serverLock);
        cancelIdleTimerLocked(server);
        serverLog().info("Session 0x%x for pid %d", session->name(), static_cast<int>(token->pid));
        return mig::makePortReply(request, sessionRight, mig::kMsgTypeCopySend);
    }
    // The client died meanwhile: its session is gone again, and a pending
    // idle exit stays pending.
    std::lock_guard l(server->serverLock);
    tearDownClientLocked(server, clientName);
    return mig::makeErrorReply(request, mig::kKernFailure);
}

mig::Subsystem CellHelperConnectTable() {
    mig::Subsystem s;
    s.start = kCellHelperConnectRoutine;
    s.routines.push_back(CellHelperConnect);
    return s;
}

CellHelperServerState CellHelperServerCopyState(CellHelperServer *server) {
    std::lock_guard l(server->serverLock);
    return {server->clients.size(), server->sources.size(), server->keepAliveMask, server->idleTimer != nullptr,
            server->stop};
}

PortName CellHelperServerServicePort(CellHelperServer *server) {
    return server->servicePort ? server->servicePort->name() : 0;
}

namespace {

// The account is looked up once; its home is resolved under the data root
// at each use, as every device path is.
struct ServiceAccount {
    std::optional<platform::users::Account> account;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

ServiceAccount lookUpAccount(const char *name) {
    ServiceAccount a;
    a.account = platform::users::accountNamed(name);
    if (a.account) {
        a.uid = platform::users::hostUID(a.account->uid);
        a.gid = platform::users::hostGID(a.account->gid);
    }
    return a;
}

const ServiceAccount &mobileAccount() {
    static const ServiceAccount a = lookUpAccount(platform::users::kMobileUserName);
    return a;
}
const ServiceAccount &wirelessAccount() {
    static const ServiceAccount a = lookUpAccount("_wireless");
    return a;
}

std::string homeOf(const ServiceAccount &a) { return a.account ? platform::users::homePath(*a.account) : std::string(); }

}  // namespace

std::string _GetMobileUserDirectory() { return homeOf(mobileAccount()); }
uid_t _GetMobileUserUID() { return mobileAccount().uid; }
gid_t _GetMobileUserGID() { return mobileAccount().gid; }
std::string _GetWirelessUserDirectory() { return homeOf(wirelessAccount()); }
uid_t _GetWirelessUserUID() { return wirelessAccount().uid; }
gid_t _GetWirelessUserGID() { return wirelessAccount().gid; }

bool BasebandHelperShouldHost() { return false; }

}  // namespace telephony
