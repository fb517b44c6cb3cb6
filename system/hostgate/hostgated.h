#pragma once
// hostgated's process: start-up in order, the named sockets (a local one,
// TCP on IPv4 and IPv6 port 62078), the acceptor that classifies each
// connection and refuses unwanted ones, and the USB multiplexer's attach and
// detach events.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/value/error.h"
#include "system/hostgate/session.h"

namespace sys {

struct data_ark;

inline constexpr int kHostgatePort = 62078;
inline constexpr const char *kHostgateDir = "/private/var/root/Library/Hostgate";
inline constexpr const char *kHostgatePrefsDomain = "com.ovrin.mobile.hostgated";
inline constexpr const char *kFirstRunMarker = "/private/var/run/hostgate_first_run";
inline constexpr const char *kPublicStaging = "/private/var/mobile/Media/PublicStaging";
inline constexpr const char *kWirelessDomain = "com.ovrin.mobile.wireless_hostgate";
inline constexpr const char *kUnixSocketName = "MyUnixSocket";
inline constexpr const char *kIPv4SocketName = "MyIPv4Socket";
inline constexpr const char *kIPv6SocketName = "MyIPv6Socket";
inline constexpr const char *kUnixSocketPath = "/var/run/hostgated.socket";
inline constexpr uint32_t kMuxHostMessage = 0xE3FF8201;
inline constexpr int kDefaultMaxConnections = 64;

struct daemon_context {
    data_ark *valueStore = nullptr;
    void *serviceTable = nullptr;
    std::mutex lock;
    int eusb = 1;
    int eremconn = -1;
    // Connections run on threads of their own, at most this many at once
    // (the daemon preference "MaxConnections").
    int maxConnections = kDefaultMaxConnections;
    std::atomic<int> connections{0};
    // Read time-out of host connections (the daemon preference
    // "ReadTimeoutSeconds"; 60 s).
    int readTimeoutMs = 60000;
    bool allowObsoleteTLS = false;
    hostgate_daemon hooks;
    std::vector<int> listeners;
    int stopFd = -1;
    // Held while the daemon run by hand owns its local socket's path.
    int localLockFd = -1;
    std::vector<std::thread> acceptors;
    platform::devreg::IONotificationPortRef port;
    std::vector<platform::devreg::io_object_t> notifications;
    // True once the daemon is asked to stop; a start asked to stop gives up
    // (its pairing key is made at the first start, seconds on a busy machine).
    std::function<bool()> stopping;
};

// Start-up up to the run loop: false with error when the daemon cannot serve,
// false too when it was asked to stop meanwhile (what it set up is ended by
// hostgated_stop).
bool hostgated_start(daemon_context *ctx, platform::Error *error);
void hostgated_stop(daemon_context *ctx);

int checkin_with_jobwarden(const char *name);
data_ark *lockstart_local(daemon_context *ctx);
void local_worker(daemon_context *ctx);
// The services table and the pairing key pair, made before any listener.
void prepare_services(daemon_context *ctx);
void start_ip(daemon_context *ctx);
// Images mounted from now on add their agents to the table.
void watch_mounted_images(daemon_context *ctx);
int create_inet_sock(int *port, int family);
void socket_accept_callback(int listener, daemon_context *ctx);
void notification_worker(daemon_context *ctx);
void mux_notification_handler(daemon_context *ctx, uint32_t message, intptr_t argument);
bool migration_is_done(data_ark *store);
void notify_netsteerd(data_ark *store, daemon_context *ctx);

// How a connection is served, from its peer: the type, or -1 to refuse.
int classify_connection(int fd, data_ark *store, pid_t *peerPid,
                        std::optional<platform::ipc::PeerIdentity> *peer);

}  // namespace sys
