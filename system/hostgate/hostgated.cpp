/*
 * Starts and stops the daemon, takes in its connections and reacts to the cable. hostgated_start
 * claims the local socket, loads the value store, prepares the service table and key pair, looks
 * at the cable and only then opens the listeners, checking for a stop request between the long
 * steps. Each listener has its own accept thread, which classifies a new socket by its peer and
 * hands it to a detached connection thread. All of this hangs on one daemon_context that threads
 * and queued callbacks use by plain pointer, so it has to outlive them.
 */
#include "system/hostgate/hostgated.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codesign/audit_token.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/power.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/peer_identity.h"
#include "platform/ipc/tcp_peer.h"
#include "platform/launch/check_in.h"
#include "platform/notify/distributed.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/volume/disk_images.h"
#include "system/hostgate/data_ark.h"
#include "system/hostgate/dns_advert.h"
#include "system/hostgate/host_trust.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/pair_records.h"
#include "system/hostgate/pairing_dates.h"
#include "system/hostgate/pairing_identity.h"
#include "system/hostgate/prefsteward_client.h"
#include "system/hostgate/safe_file.h"
#include "system/hostgate/service_ark.h"
#include "system/hostgate/value_providers.h"
#include "system/hostgate/value_requests.h"

namespace sys {

using platform::Value;
namespace devreg = platform::devreg;

namespace {

const std::string kWireless = kWirelessDomain;

Value daemonPreference(const char *key) { return platform::prefs::copyValue(kHostgatePrefsDomain, key); }

// An absent preference leaves the current setting alone without a word; a value that is not a
// boolean leaves it alone too, but is logged.
void loggingSwitch(const char *key, const char *on, const char *off, const char *bad, void (*set)(bool)) {
    Value v = daemonPreference(key);
    if (v.isNull()) return;
    if (!v.isBool()) {
        LOCKLOG("%s", bad);
        return;
    }
    LOCKLOG("%s", v.boolValue() ? on : off);
    set(v.boolValue());
}

void firstBootCheck() {
    std::string marker = platform::paths::resolve(kFirstRunMarker);
    int fd = safe_open(marker, O_RDONLY, S_IFREG);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    // Only a marker that is known to be absent counts as a first boot. After any other error the
    // staging directory is left as it is, since emptying it cannot be undone.
    if (errno != ENOENT) {
        LOCKLOG("Could not determine if first boot file %s is present or not: %s", marker, std::strerror(errno));
        return;
    }
    // Emptied before the marker is made: if the process ends between the two steps, the next start
    // does the emptying again instead of skipping it.
    empty_directory(platform::paths::resolve(kPublicStaging));
    platform::paths::makeDirectories(marker.substr(0, marker.rfind('/')), 0755);
    fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        LOCKLOG("Failed to create first boot check file %s: %s", marker, std::strerror(errno));
    else
        ::close(fd);
}

bool setNoSigpipe(int fd) {
    // Linux has no per-socket no-SIGPIPE: every send passes MSG_NOSIGNAL and
    // the process ignores the signal. What is checked is that the socket is one.
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        LOCKLOG("setsockopt(SO_NOSIGPIPE) failed: %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool isExactLoopback(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    if (ss.ss_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        // An IPv4 host reaching the IPv6 socket through a mapped address.
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127 && a.s6_addr[13] == 0 && a.s6_addr[14] == 0 &&
               a.s6_addr[15] == 1;
    }
    return false;
}

// The proxy's entitlement, read for the process that holds the peer socket
// now; refused when the process that connected is not the one read.
bool peerIsProxy(pid_t pid) {
    auto token = platform::codesign::AuditToken::ofProcess(pid);
    if (!token) return false;
    char exe[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminating zero, so one byte of the buffer is held back for the one
    // written below.
    ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = 0;
    Value v = platform::ipc::EntitlementPolicy::shared().entitlement(std::string(exe), "com.ovrin.iamdazidurizezoro");
    auto again = platform::codesign::AuditToken::ofProcess(pid);
    // A process id can be reused once its process ends. Equal start times before and after the
    // lookup show that the path and the entitlement were read for one and the same process.
    if (!again || again->startTime != token->startTime) {
        LOCKLOG("peer %d changed while it was looked at", static_cast<int>(pid));
        return false;
    }
    return v.isBool() && v.boolValue();
}

bool wifiAllowed(data_ark *store) {
    for (const char *k : {"EnableWifiConnections", "EnableWifiDebugging", "EnableWifiPairing"}) {
        std::string key = k;
        if (data_ark_get_int(store, &kWireless, &key) != 0) return true;
    }
    return false;
}

// Takes over fd. The connection count goes up before the thread starts, so the limit in
// socket_accept_callback already sees this connection, and it goes down when handle_connection
// returns. The thread shares ownership of conn but holds ctx as a plain pointer, and nothing here
// joins it.
void serveConnection(daemon_context *ctx, int fd, int type, pid_t peerPid,
                     std::optional<platform::ipc::PeerIdentity> peer) {
    auto conn = std::make_shared<connection_context>();
    conn->valueStore = ctx->valueStore;
    conn->serviceTable = ctx->serviceTable;
    conn->type = type;
    conn->peerPid = peerPid;
    conn->peer = std::move(peer);
    conn->conn.readTimeoutMs = ctx->readTimeoutMs;
    conn->conn.allowObsoleteTLS = ctx->allowObsoleteTLS;
    lockconn_create(&conn->conn, fd, type);
    ctx->connections++;
    std::thread([ctx, conn] {
        handle_connection(conn, &ctx->hooks);
        ctx->connections--;
    }).detach();
}

void acceptLoop(daemon_context *ctx, int listener) {
    for (;;) {
        struct pollfd fds[2] = {{listener, POLLIN, 0}, {ctx->stopFd, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        // The stop event is looked at before the listener, so no further connection is taken once
        // a stop is signalled. Nobody reads the event back, so it stays readable and a single
        // write ends the accept loops of all listeners.
        if (rc < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents & POLLIN) socket_accept_callback(listener, ctx);
    }
}

// The descriptor now belongs to ctx->listeners; hostgated_stop closes it after the accept thread
// has been joined.
void startListener(daemon_context *ctx, int fd) {
    ctx->listeners.push_back(fd);
    ctx->acceptors.emplace_back([ctx, fd] { acceptLoop(ctx, fd); });
}

}  // namespace

// With a null name it only tells whether the launcher started the process, as 0 or -1. With a name
// it returns that socket's descriptor, or a negative number when there is none.
int checkin_with_jobwarden(const char *name) {
    const platform::launch::CheckIn &c = platform::launch::checkIn();
    if (!name) return c.launched ? 0 : -1;
    if (!c.launched) {
        LOCKLOG("jobwarden not initialized yet!\n");
        return -1;
    }
    int fd = platform::launch::namedSocket(name);
    if (fd < 0) LOCKLOG("No info about socket %s\n", name);
    return fd;
}

// port is read and written: it brings the wanted port and, on success only, leaves with the one
// actually bound. The caller owns the returned descriptor.
int create_inet_sock(int *port, int family) {
    if (!port) {
        LOCKLOG("Invalid input.");
        return -1;
    }
    int bound = 0;
    int fd = platform::launch::bindTCPListener(family, *port, &bound);
    if (fd < 0) {
        LOCKLOG("Failed to bind socket: %d (%s)", errno, std::strerror(errno));
        return -1;
    }
    *port = bound;
    return fd;
}

// Prepares the directory, loads and seeds the store, then applies the preferences to the log
// switches, the store and ctx. Trouble with the directory is logged and the start goes on with the
// store.
data_ark *lockstart_local(daemon_context *ctx) {
    std::string dir = platform::paths::resolve(kHostgateDir);
    if (!platform::paths::makeDirectories(dir, 0700)) {
        LOCKLOG("Could not mkdir %s : %s", dir, std::strerror(errno));
        log_file_info(dir);
    }
    // An existing directory may carry other permissions than the 0700 asked for above. The mode is
    // changed through the open descriptor, so it applies to the directory that was checked and not
    // to whatever the path names a moment later.
    int fd = safe_open(dir, O_RDONLY | O_DIRECTORY, S_IFDIR);
    if (fd < 0) {
        LOCKLOG("couldn't open %s", dir);
    } else {
        if (::fchmod(fd, 0700) != 0) LOCKLOG("Could not chmod %s: %s", dir, std::strerror(errno));
        ::close(fd);
    }
    data_ark *store = data_ark_load();
    data_ark_install_special_values(store);
    seed_value_store(store);
    // Lines logged before this point follow the built-in settings, which have both the disk log
    // and extended logging on.
    loggingSwitch("LogToDisk", "Enabling the log to disk preference", "Disabling the log to disk preference",
                  "Value for disk logging is not a boolean", hostgate_set_log_to_disk);
    loggingSwitch("ExtendedLogging", "Enabling the extended logging preference",
                  "Disabling the extended logging preference", "Value for extended logging is not a boolean",
                  hostgate_set_extended_logging);
    if (Value v = daemonPreference("SecureCopyValue"); !v.isNull()) {
        LOCKLOG("enable hostgate paranoia");
        std::string key = "SecureCopyValue";
        data_ark_mark(store, nullptr, &key, kVolatile);
        data_ark_set(store, nullptr, &key, Value("SCVEnabled"));
    }
    // Values outside 1 to 4096 are ignored and the limit already in ctx stays.
    if (Value v = daemonPreference("MaxConnections"); v.asInt() && *v.asInt() > 0 && *v.asInt() <= 4096)
        ctx->maxConnections = static_cast<int>(*v.asInt());
    // Seconds become milliseconds: 2.5 gives 2500. The upper bound of 3600 gives 3600000, which
    // fits an int with room to spare.
    if (Value v = daemonPreference("ReadTimeoutSeconds"); v.asReal() && *v.asReal() > 0 && *v.asReal() <= 3600)
        ctx->readTimeoutMs = static_cast<int>(*v.asReal() * 1000);
    if (Value v = daemonPreference("AllowObsoleteTLS"); v.isBool()) ctx->allowObsoleteTLS = v.boolValue();
    std::string build = "BuildVersion";
    auto b = data_ark_copy_value(store, nullptr, &build);
    LOCKLOG("Build= %s", b ? b->description() : std::string("(null)"));
    std::string nameKey = "DeviceName";
    // The name the user assigned comes first, then the one already in the store, then the device's
    // own. If none is found the store is not touched.
    Value name = platform::devicefacts::copyAnswer("UserAssignedDeviceName");
    if (name.isNull()) {
        auto stored = data_ark_copy_value(store, nullptr, &nameKey);
        name = stored ? *stored : platform::devicefacts::copyAnswer("DeviceName");
    }
    if (!name.isNull()) data_ark_set(store, nullptr, &nameKey, name);
    resetPairingState(store);
    return store;
}

namespace {

// Run by hand (no launcher), the daemon makes its own local socket: first it
// claims the path, so a copy started beside a running one ends before it
// makes anything of that one's (its socket, its ports, its store). The lock
// stops a second hand-run copy; a socket that answers is the launcher's or
// another copy's.
bool claim_local_socket(daemon_context *ctx, platform::Error *error) {
    if (platform::launch::checkIn().launched) return true;
    const std::string path = platform::paths::resolve(kUnixSocketPath);
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
    auto refuse = [&](const std::string &why) {
        if (error) *error = platform::Error::make("com.ovrin.hostgated", EADDRINUSE, why);
        return false;
    };
    const std::string lock = path + ".lock";
    // The descriptor stays open in ctx on purpose: the flock lasts only as long as the open file,
    // so closing it would let a second copy in.
    ctx->localLockFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (ctx->localLockFd < 0) return refuse("cannot open " + lock + ": " + std::strerror(errno));
    if (::flock(ctx->localLockFd, LOCK_EX | LOCK_NB) != 0)
        return refuse(errno == EWOULDBLOCK ? "another hostgated serves " + path
                                           : "cannot lock " + lock + ": " + std::strerror(errno));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path that does not fit into sun_path with its terminating zero cannot be probed.
    // local_worker applies the same length test and creates no socket for such a path, so there is
    // nothing to collide with.
    if (path.size() >= sizeof a.sun_path) return true;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A connection that succeeds means someone is listening. A socket file left by a process that
    // ended refuses the connection, so the claim goes through and local_worker replaces the file.
    const bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (probe >= 0) ::close(probe);
    if (answered) return refuse("another hostgated serves " + path);
    return true;
}

}  // namespace

void local_worker(daemon_context *ctx) {
    int fd = checkin_with_jobwarden(kUnixSocketName);
    // Only a daemon run by hand makes its own socket; one started by the launcher that finds none
    // gives up below.
    if (fd < 0 && !platform::launch::checkIn().launched) {
        // Run directly: the daemon makes its own local socket.
        std::string path = platform::paths::resolve(kUnixSocketPath);
        // The old socket file is removed next, because bind fails on a path that exists.
        // claim_local_socket has to come first, or this would cut off a running copy.
        platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
        ::unlink(path.c_str());
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() < sizeof a.sun_path) {
            std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0)) {
                ::close(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0) {
        LOCKLOG("Failed to checkin with jobwarden and setup communication port.");
        return;
    }
    startListener(ctx, fd);
}

namespace {

// One table for the process; connections may outlive a stopped daemon.
std::shared_ptr<service_ark> *service_table() {
    // The heap pointer is never deleted, so the address kept in ctx->serviceTable stays valid to
    // the end of the process. The table is loaded on the first call, whichever caller that is.
    static auto *table = new std::shared_ptr<service_ark>(service_ark_load());
    return table;
}

}  // namespace

void prepare_services(daemon_context *ctx) {
    // A table that is already set is kept. The key pair work then runs under the pairing lock,
    // which the regenerator set in hostgated_start takes as well.
    if (!ctx->serviceTable) ctx->serviceTable = service_table();
    std::lock_guard lock(pairing_keypair_lock());
    _pairing_keypair_worker(false);
}

void start_ip(daemon_context *ctx) {
    if (!ctx->serviceTable) prepare_services(ctx);
    // Asked to stop while the key was made: the start ends here.
    if (ctx->stopping && ctx->stopping()) return;
    // Each family is tried on its own: the launcher's socket if there is one, else one bound here.
    // If IPv6 cannot be bound, IPv4 is still served.
    for (auto [name, family] : {std::pair{kIPv4SocketName, AF_INET}, std::pair{kIPv6SocketName, AF_INET6}}) {
        int fd = checkin_with_jobwarden(name);
        if (fd < 0) {
            // Set anew for each family, because create_inet_sock overwrites it with the port it
            // got. That port is the one published under the socket's name.
            int port = kHostgatePort;
            fd = create_inet_sock(&port, family);
            if (fd < 0) {
                LOCKLOG("Failed to create server socket.");
                continue;
            }
            platform::launch::publishPort(name, port);
        }
        startListener(ctx, fd);
    }
    {
        // The block ends the lock before notify_netsteerd, which takes ctx->lock itself and would
        // otherwise block on it.
        std::lock_guard lock(ctx->lock);
        ctx->eremconn = 1;
    }
    notify_netsteerd(ctx->valueStore, ctx);
}

void watch_mounted_images(daemon_context *ctx) {
    // Watched before the table lists the mounted images, so none mounted
    // meanwhile is missed (one seen twice is refused the second time).
    auto *table = static_cast<std::shared_ptr<service_ark> *>(ctx->serviceTable);
    // Lives as long as the process, as the table does.
    static auto queue = platform::dispatch::Queue::createSerial("com.ovrin.hostgated.images");
    platform::Error error;
    const auto token = platform::notify::DistributedCenter::defaultCenter().addObserverMatching(
        std::string(platform::volume::kDiskImageMountedNotification),
        std::string(platform::volume::kDiskImageMountedSender), platform::notify::SuspensionBehavior::Hold, queue,
        [table](const platform::notify::Notification &n, const std::optional<std::string> &) {
            // hostgated_start calls this before prepare_services, so the captured table may still
            // be null and service_table() then supplies it. The local copy of the shared pointer
            // keeps the table alive during the callback.
            std::shared_ptr<service_ark> ark = table ? *table : *service_table();
            mounted_image_callback(ark.get(), n.userInfo);
        },
        &error);
    if (token == 0) LOCKLOG("could not get the distributed notification center");
    else LOCKLOG("Watching for mounted disk images.");
}

// Returns one of the CONN_TYPE values, or -1 when the connection is to be refused; the caller
// closes fd in that case. peer is filled in for local sockets only, and peerPid is -1 for all
// others.
int classify_connection(int fd, data_ark *store, pid_t *peerPid, std::optional<platform::ipc::PeerIdentity> *peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    *peerPid = -1;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        LOCKLOG("Unknown connection type.");
        return -1;
    }
    if (ss.ss_family == AF_UNIX) {
        // Who the local peer is, taken now: its entitlements are read only
        // while it runs this very program.
        *peer = platform::ipc::peerIdentityOfSocket(fd);
        if (!*peer) LOCKLOG("getsockopt failed: %d (%s)", errno, std::strerror(errno));
        *peerPid = *peer ? (*peer)->pid() : -1;
        return CONN_TYPE_APPLICATION;
    }
    if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
        LOCKLOG("Unknown connection type.");
        return -1;
    }
    if (isExactLoopback(ss)) {
        auto pid = platform::ipc::loopbackTCPPeerPid(fd);
        // Pid 0 means the kernel itself holds the other end, which is how cable connections
        // arrive. Any other local process has to carry the proxy entitlement, and an owner that
        // cannot be found is refused.
        if (pid && *pid == 0) return CONN_TYPE_USB;
        if (pid && peerIsProxy(*pid)) return CONN_TYPE_PROXY;
        LOCKLOG("non kernel peer, pid %d!\n", pid ? static_cast<int>(*pid) : -1);
        LOCKLOG("Peer is unsafe.");
        return -1;
    }
    if (!wifiAllowed(store)) {
        LOCKLOG("Killing the WiFi connection immediately.");
        return -1;
    }
    return CONN_TYPE_WIFI;
}

void socket_accept_callback(int listener, daemon_context *ctx) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // A waiting client can vanish between poll and accept, and a signal can interrupt the
        // call. Neither is worth a log line, and acceptLoop simply polls again.
        if (errno != EAGAIN && errno != EINTR)
            LOCKLOG("Failed to accept the connection: %d (%s)", errno, std::strerror(errno));
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!setNoSigpipe(fd)) {
        ::close(fd);
        return;
    }
    // Checked before the peer is classified, so a flood of connections costs little more than
    // accept and close. With a limit of 2 and two connections being served, the third is closed
    // here.
    if (ctx->connections.load() >= ctx->maxConnections) {
        LOCKLOG("Too many connections (%d); closing the new one.", ctx->connections.load());
        ::close(fd);
        return;
    }
    pid_t pid = -1;
    std::optional<platform::ipc::PeerIdentity> peer;
    int type = classify_connection(fd, ctx->valueStore, &pid, &peer);
    if (type < 0) {
        ::close(fd);
        return;
    }
    serveConnection(ctx, fd, type, pid, std::move(peer));
}

void mux_notification_handler(daemon_context *ctx, uint32_t message, intptr_t argument) {
    static const std::string kHostAttached = "HostAttached", kTrusted = "TrustedHostAttached";
    if (message != kMuxHostMessage) {
        LOCKLOG("Misc cablemuxd event: (messageType=0x%08x, argument=%p)", message,
                reinterpret_cast<void *>(argument));
        return;
    }
    bool attached = argument != 0;
    data_ark_mark(ctx->valueStore, nullptr, &kHostAttached, kVolatile);
    data_ark_mark(ctx->valueStore, nullptr, &kTrusted, kVolatile);
    data_ark_set(ctx->valueStore, nullptr, &kHostAttached, Value(attached));
    // Reset to false on attach as well as on detach, before the trust state hears of the change.
    // is_host_trusted accepts a non-zero value without further checks, so a value left from the
    // previous host would let the next one in.
    data_ark_set(ctx->valueStore, nullptr, &kTrusted, Value(false));
    if (attached) {
        hostgate_post_notification("com.ovrin.mobile.hostgate.host_attached");
        usb_host_connected(true);
    } else {
        hostgate_post_notification("com.ovrin.mobile.hostgate.host_detached");
        usb_host_disconnected(ctx->valueStore, true);
    }
}

void notification_worker(daemon_context *ctx) {
    ctx->port = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
    if (!ctx->port) {
        LOCKLOG("Couldn't create a master DevReg Port(%08x)", 0);
        return;
    }
    devreg::IONotificationPortSetDispatchQueue(ctx->port, platform::dispatch::Queue::main());
    for (const char *cls : {"OvrinUSBDeviceMux", "IOUSBDeviceInterface"}) {
        bool isFunction = std::strcmp(cls, "IOUSBDeviceInterface") == 0;
        devreg::io_iterator_t it = 0;
        // Handles each service the iterator yields. It runs once by hand below for the services
        // already present and again from the notification for those that appear later, so both
        // take the same path.
        auto onMatch = [ctx, isFunction](devreg::io_iterator_t iterator) {
            while (devreg::io_object_t service = devreg::IOIteratorNext(iterator)) {
                // An interface counts only when its function is the mux. If active it is reported
                // as a plain USB connection; the mux connection proper is reported by
                // mux_notification_handler. If inactive, the cable is noted as attached without a
                // mux.
                if (isFunction) {
                    Value function = devreg::IORegistryEntryCreateCFProperty(service, "USBDeviceFunction");
                    if (function.stringValue() == "OvrinUSBMux") {
                        Value active = devreg::IORegistryEntryCreateCFProperty(service, "IsActive");
                        if (active.isBool() && active.boolValue())
                            usb_host_connected(false);
                        else
                            usb_host_function_inactive();
                    }
                }
                devreg::io_object_t interest = 0;
                devreg::IOServiceAddInterestNotification(
                    ctx->port, service, devreg::kIOGeneralInterest,
                    [ctx](devreg::io_service_t, uint32_t type, intptr_t arg) {
                        mux_notification_handler(ctx, type, arg);
                    },
                    &interest);
                // Kept so that hostgated_stop can release it. The service itself is released in
                // each round, since the iterator hands out a reference.
                if (interest) ctx->notifications.push_back(interest);
                devreg::IOObjectRelease(service);
            }
        };
        if (devreg::IOServiceAddMatchingNotification(ctx->port, devreg::kIOFirstMatchNotification,
                                                     devreg::IOServiceMatching(cls), onMatch, &it) != 0) {
            LOCKLOG("register_matching_notification failed");
            continue;
        }
        ctx->notifications.push_back(it);
        onMatch(it);
    }
}

// Done means that the version recorded by the last migration equals the running build. If either
// value is missing the answer is false.
bool migration_is_done(data_ark *store) {
    static const std::string domain = "com.ovrin.migration";
    auto last = prefsteward_copy_preference("LastSystemVersion", &domain);
    std::string key = "BuildVersion";
    auto build = data_ark_copy_value(store, nullptr, &key);
    if (last && build && *last == *build) {
        LOCKLOG("we think migration is done");
        return true;
    }
    return false;
}

void notify_netsteerd(data_ark *store, daemon_context *ctx) {
    if (migration_is_done(store)) {
        LOCKLOG("migration complete");
        hostgate_post_notification("com.ovrin.mobile.hostgate.DataMigrationComplete");
    } else {
        LOCKLOG("not migrated yet");
    }
    static const std::string kUSBUP = "USBUP";
    // Held from the check of USBUP until it is set, so two callers arriving together cannot both
    // announce it.
    std::lock_guard lock(ctx->lock);
    if (data_ark_get_int(store, &kUSBUP, &kUSBUP) == 1) {
        LOCKLOG("we've already told you that: eusb = %d, eremconn: %d", ctx->eusb, ctx->eremconn);
        return;
    }
    // Both flags are needed. start_ip sets eremconn once it has been through its listeners; with
    // eusb still 0 the call only logs that it is holding off, and a later call has to try again.
    if (ctx->eusb == 1 && ctx->eremconn == 1) {
        int token = -1;
        if (platform::notify::registerCheck("com.ovrin.mobile.hostgate", &token) != platform::notify::kStatusOK) {
            LOCKLOG("Can't register our notification");
        } else {
            // The state is set before the notification is posted, so a listener woken by the post
            // reads 1.
            platform::notify::setState(token, 1);
            platform::notify::cancel(token);
        }
        hostgate_post_notification("com.ovrin.mobile.hostgate");
        data_ark_mark(store, &kUSBUP, &kUSBUP, kVolatile);
        data_ark_mark(store, &kUSBUP, &kUSBUP, kHostHidden);
        data_ark_set_int(store, &kUSBUP, &kUSBUP, 1);
        LOCKLOG("we've pinged netsteerd - usb is now up");
        return;
    }
    LOCKLOG("holding off for key rolling: eusb = %d, eremconn: %d", ctx->eusb, ctx->eremconn);
}

// False means refused, stopped on request or left without a listener. Accept threads may already
// be running by then, so hostgated_stop is still needed; it copes with a start that ended halfway.
bool hostgated_start(daemon_context *ctx, platform::Error *error) {
    if (!claim_local_socket(ctx, error)) return false;
    LOCKLOG("Starting Up - Ravav");
    const std::function<bool()> stopping = ctx->stopping ? ctx->stopping : [] { return false; };
    // prefsteward may not answer for long: a stop meanwhile ends the wait.
    // Only while starting: once started, what the daemon writes there (a
    // host's pairing date) is written even as a stop comes.
    prefsteward_set_stop_check(stopping);
    // Clears the stop check on every way out of this function, the early returns included.
    struct StartEnds {
        ~StartEnds() { prefsteward_set_stop_check(nullptr); }
    } startEnds;
    initialize_pairing_expirations();
    firstBootCheck();
    // Made before any listener starts, because each accept loop polls this descriptor to learn of
    // a stop.
    ctx->stopFd = ::eventfd(0, EFD_CLOEXEC);
    pairing_keypair_set_stop_check(stopping);
    hostgate_set_keypair_regenerator([] {
        std::lock_guard lock(pairing_keypair_lock());
        _pairing_keypair_worker(true);
    });
    ctx->valueStore = lockstart_local(ctx);
    if (stopping()) return false;
    // Advertising lives as long as the process: connections may still use it
    // while it exits.
    auto *dns = new dns_context;
    dns->valueStore = ctx->valueStore;
    ctx->hooks.valueStore = ctx->valueStore;
    ctx->hooks.dns = dns;
    ctx->hooks.enterRecovery = [] {
        // Without auto-boot the boot loader stays in recovery after the reboot.
        devreg::io_registry_entry_t options =
            devreg::IORegistryEntryFromPath(devreg::kIOMasterPortDefault, "IODeviceTree:/options");
        if (!options || devreg::IORegistryEntrySetCFProperty(options, "auto-boot", Value("false")) != devreg::kIOReturnSuccess)
            LOCKLOG("Could not disable auto-boot in nvram");
        if (options) devreg::IOObjectRelease(options);
        if (devreg::reboot(0) != 0) LOCKLOG("The reboot was not taken: %s", std::strerror(errno));
    };
    ping_netsteerd(ctx->valueStore, false);
    // The advertisements go before the system sleeps and come back when it wakes.
    dns_register_power(dns);
    watch_mounted_images(ctx);
    prepare_services(ctx);
    if (stopping()) return false;
    // The cable is looked at just before the first connection is served: a
    // host or application may already wait in the launcher's sockets, and
    // the cable's messages are only taken once the start is over.
    notification_worker(ctx);
    local_worker(ctx);
    start_ip(ctx);
    if (stopping()) return false;
    if (!migration_is_done(ctx->valueStore)) {
        int token = -1;
        // The token is cancelled after the first delivery, as the end of the migration needs to be
        // heard only once.
        platform::notify::registerDispatch("com.ovrin.upgradeshiftd.migrationDidFinish", &token,
                                           platform::dispatch::Queue::main(), [ctx](int t) {
                                               notify_netsteerd(ctx->valueStore, ctx);
                                               platform::notify::cancel(t);
                                           });
    }
    // A migration that ended between the look above and the registration
    // told no one: look once more, now that its end would be heard.
    platform::dispatch::Queue::main()->async([ctx] {
        static const std::string domain = "com.ovrin.mobile.debug", key = "WeDelivered";
        const auto delivered = data_ark_copy_value(ctx->valueStore, &domain, &key);
        if (delivered && delivered->isBool() && delivered->boolValue()) return;
        LOCKLOG("we've registered for notifications, now make sure we didn't miss one...");
        notify_netsteerd(ctx->valueStore, ctx);
    });
    // One working listener is enough: with the local socket up and both network ports taken, the
    // start still succeeds.
    return !ctx->listeners.empty();
}

// The order matters: wake the accept threads, join them, and only then close the listeners. Closed
// earlier, a descriptor number could be reused while a thread still polls it. Connection threads
// are not waited for and may still be using ctx afterwards.
void hostgated_stop(daemon_context *ctx) {
    if (ctx->stopFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(ctx->stopFd, &one, sizeof one);
    }
    for (auto &t : ctx->acceptors)
        if (t.joinable()) t.join();
    ctx->acceptors.clear();
    for (int fd : ctx->listeners) ::close(fd);
    ctx->listeners.clear();
    // Released before the port they were registered on is destroyed.
    for (auto n : ctx->notifications) devreg::IOObjectRelease(n);
    ctx->notifications.clear();
    if (ctx->port) devreg::IONotificationPortDestroy(ctx->port);
    // Written last, and only when something changed; a start that ended before the store was
    // loaded has none to write.
    if (ctx->valueStore && data_ark_dirty_count(ctx->valueStore) > 0) data_ark_store(ctx->valueStore);
}

}  // namespace sys
