/*
 * Answers questions about interfaces and paths from one of two sources, chosen on each query: the
 * process-wide simulation when one is set, otherwise the kernel through sockets, ioctl and
 * getifaddrs. An endpoint query first parses the address text, then looks it up in the simulation
 * or asks the kernel for a route. Setting or clearing the simulation evaluates the live watches
 * again and queues a handler call for those whose path changed. gMutex covers the simulation, the
 * watch list and each watch's last path; the notifying() mutex is taken before it and puts
 * registrations and rounds of change in one order.
 */
#include "platform/urlload/network_paths.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace platform::urlload {

namespace {

// Not recursive, and evaluateEndpointPath locks it through currentSimulation, so no caller may
// hold it while evaluating a path.
std::mutex gMutex;
// Allocated once and never freed, so threads still running at process exit do not meet a destroyed
// object. The reference may be used only under gMutex.
std::optional<SimulatedNetwork> &simulation() {
    static auto *network = new std::optional<SimulatedNetwork>;
    return *network;
}

// Owned by whoever holds the pointer from watchEndpointPath: the list has only weak references, so
// dropping the last strong one ends the watch. The const members can be read without a lock.
class Watch : public NetworkPathWatch, public std::enable_shared_from_this<Watch> {
  public:
    Watch(std::string address, uint32_t requiredInterface, std::shared_ptr<dispatch::Queue> queue,
          NetworkPathUpdateHandler handler)
        : address(std::move(address)),
          requiredInterface(requiredInterface),
          queue(std::move(queue)),
          handler(std::move(handler)) {}
    void cancel() override { cancelled = true; }

    const std::string address;
    const uint32_t requiredInterface;
    const std::shared_ptr<dispatch::Queue> queue;
    const NetworkPathUpdateHandler handler;
    // cancel() sets this without a lock while notifyWatches or a queued block may read it on
    // another thread, hence the atomic.
    std::atomic<bool> cancelled{false};
    NetworkPathRecord last;  // under gMutex
};

// Used under gMutex. Expired and cancelled entries stay here until the next notifyWatches sweeps
// them out.
std::vector<std::weak_ptr<Watch>> &watches() {
    static auto *list = new std::vector<std::weak_ptr<Watch>>;
    return *list;
}

// Returns a copy, so a caller can go on reading it after the lock is released, even if another
// thread replaces the simulation meanwhile.
std::optional<SimulatedNetwork> currentSimulation() {
    std::lock_guard lock(gMutex);
    return simulation();
}

// Told from the loopback flag, then from the start of the name: "wlan0" gives WiFi, "eth0" and
// "enp3s0" give wired, "tun0" gives other.
int kernelLinkType(const std::string &name, unsigned flags) {
    if (flags & IFF_LOOPBACK) return kNetworkLinkLoopback;
    if (name.rfind("wl", 0) == 0) return kNetworkLinkWiFi;
    if (name.rfind("pdp_ip", 0) == 0 || name.rfind("wwan", 0) == 0) return kNetworkLinkCellular;
    if (name.rfind("en", 0) == 0 || name.rfind("eth", 0) == 0) return kNetworkLinkWired;
    return kNetworkLinkOther;
}

// Returns 0 when the MTU cannot be learned. The socket is only a handle for the ioctl; nothing is
// sent on it.
uint32_t kernelMTU(const std::string &name) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    uint32_t mtu = 0;
    // Strictly less, so at least one byte of the zeroed field is left to end the name.
    if (name.size() < sizeof(request.ifr_name)) {
        std::memcpy(request.ifr_name, name.data(), name.size());
        if (ioctl(fd, SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0) mtu = static_cast<uint32_t>(request.ifr_mtu);
    }
    close(fd);
    return mtu;
}

// if_nameindex decides which interfaces are listed; getifaddrs only adds their flags. When the
// latter fails the flags stay 0, and "lo" is then typed as other, since no name prefix matches it.
std::vector<NetworkInterfaceRecord> kernelInterfaces() {
    std::vector<NetworkInterfaceRecord> out;
    struct if_nameindex *list = if_nameindex();
    if (!list) return out;
    ifaddrs *addresses = nullptr;
    if (getifaddrs(&addresses) != 0) addresses = nullptr;
    // The array ends with an entry whose index is 0 and whose name is null.
    for (struct if_nameindex *i = list; i->if_index != 0 && i->if_name; ++i) {
        NetworkInterfaceRecord record;
        record.index = i->if_index;
        record.name = i->if_name;
        unsigned flags = 0;
        // An interface can have several entries here, one for each of its addresses; the flags of
        // the last match are kept.
        for (ifaddrs *a = addresses; a; a = a->ifa_next)
            if (a->ifa_name && record.name == a->ifa_name) flags = a->ifa_flags;
        record.linkType = kernelLinkType(record.name, flags);
        record.mtu = kernelMTU(record.name);
        out.push_back(std::move(record));
    }
    if (addresses) freeifaddrs(addresses);
    if_freenameindex(list);
    return out;
}

// Takes numeric literals only, since inet_pton resolves no names: "example.com" gives false. The
// family is set only on success, and kernelRoute relies on it to choose the socket type and the
// address length.
bool parse(const std::string &text, sockaddr_storage *out) {
    std::memset(out, 0, sizeof(*out));
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(500);
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(500);
        return true;
    }
    return false;
}

// The interface a datagram to the address would leave by, the way the
// kernel routes it; 0 when there is no route.
uint32_t kernelRoute(const sockaddr_storage &remote, uint32_t requiredInterface) {
    // A failed call is also answered with 0, so callers cannot tell it from a missing route.
    const int fd = socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Binding before connect limits the route lookup to this interface. If the bind fails, for
    // instance because the index names no interface, there is no path over it.
    if (requiredInterface) {
        const int index = static_cast<int>(requiredInterface);
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) != 0) {
            close(fd);
            return 0;
        }
    }
    const socklen_t length = remote.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    sockaddr_storage local;
    std::memset(&local, 0, sizeof(local));
    socklen_t localLength = sizeof(local);
    // Connecting a datagram socket sends no packet: the kernel only picks a route and a source
    // address, which getsockname reads back.
    const bool routed = connect(fd, reinterpret_cast<const sockaddr *>(&remote), length) == 0 &&
                        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0;
    close(fd);
    if (!routed) return 0;
    // The socket was bound to this interface, so a successful connect has already settled the
    // answer.
    if (requiredInterface) return requiredInterface;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    uint32_t index = 0;
    for (ifaddrs *i = list; i && !index; i = i->ifa_next) {
        // An entry can come without an address, so the pointer is tested before its family is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != local.ss_family) continue;
        const bool same =
            local.ss_family == AF_INET
                ? std::memcmp(&reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr,
                              &reinterpret_cast<sockaddr_in *>(&local)->sin_addr, sizeof(in_addr)) == 0
                : std::memcmp(&reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr,
                              &reinterpret_cast<sockaddr_in6 *>(&local)->sin6_addr, sizeof(in6_addr)) == 0;
        if (same) index = if_nametoindex(i->ifa_name);
    }
    freeifaddrs(list);
    return index;
}

// The early returns leave the record's default status, unsatisfied, and add only a reason. On
// success ipv4 and ipv6 tell which address families the interface holds, whatever the family of
// the endpoint asked about.
NetworkPathRecord kernelPath(uint32_t index) {
    NetworkPathRecord path;
    if (!index) {
        path.reason = "no route";
        return path;
    }
    char name[IF_NAMESIZE] = {};
    // The interface can disappear between the route lookup and this call; its index then has no
    // name.
    if (!if_indextoname(index, name)) {
        path.reason = "no interface";
        return path;
    }
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs *i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || std::strcmp(i->ifa_name, name) != 0) continue;
            if (i->ifa_addr->sa_family == AF_INET) path.ipv4 = true;
            if (i->ifa_addr->sa_family == AF_INET6) path.ipv6 = true;
        }
        freeifaddrs(list);
    }
    path.status = kNetworkPathSatisfied;
    path.scopedInterface = index;
    path.dns = true;
    return path;
}

// A simulated path to an endpoint the simulation does not list.
NetworkPathRecord derivedPath(const SimulatedNetwork &network, int family, uint32_t requiredInterface) {
    NetworkPathRecord path = network.defaultPath;
    // A default path that is not satisfied is passed on as it is, with its own reason.
    if (path.status != kNetworkPathSatisfied) return path;
    // Tested before the family, so this reason wins when both fail. With an IPv4-only default on
    // interface 2, requiring interface 3 gives "interface not available", while an IPv6 endpoint
    // with no requirement gives "no IPv6 route".
    if (requiredInterface && requiredInterface != path.scopedInterface) {
        path.status = kNetworkPathUnsatisfied;
        path.reason = "interface not available";
    } else if ((family == AF_INET && !path.ipv4) || (family == AF_INET6 && !path.ipv6)) {
        path.status = kNetworkPathUnsatisfied;
        path.reason = family == AF_INET ? "no IPv4 route" : "no IPv6 route";
    }
    return path;
}

// Matching is exact, case included: "wifi" or an unknown type becomes other and is not an error.
int linkTypeNamed(const std::string &type) {
    if (type == "WiFi") return kNetworkLinkWiFi;
    if (type == "Cellular") return kNetworkLinkCellular;
    if (type == "Wired") return kNetworkLinkWired;
    if (type == "Loopback") return kNetworkLinkLoopback;
    return kNetworkLinkOther;
}

// Keeps absent apart from malformed: a missing value reads as 0, while one that is no unsigned
// integer or exceeds 32 bits, such as 4294967296, gives none so that the caller can reject the
// input.
std::optional<uint32_t> unsignedOf(const Value *v) {
    if (!v) return 0u;
    const auto n = v->asUInt();
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

// A wrongly shaped Status, Interface or NAT64Prefixes rejects the path. A Reason that is not a
// string is ignored, and so are prefixes that are not strings.
std::optional<NetworkPathRecord> pathFromValue(const Value &value) {
    if (!value.isDictionary()) return std::nullopt;
    NetworkPathRecord path;
    const auto status = unsignedOf(value.get("Status"));
    const auto scoped = unsignedOf(value.get("Interface"));
    if (!status || !scoped) return std::nullopt;
    // An absent Status came back as 0, which would mean invalid, so presence is tested again:
    // absent means satisfied, and an explicit 0 stays invalid.
    path.status = value.get("Status") ? *status : kNetworkPathSatisfied;
    path.scopedInterface = *scoped;
    auto flag = [&](const char *key) { return value.get(key) && value.get(key)->boolValue(); };
    path.ipv4 = flag("IPv4");
    path.ipv6 = flag("IPv6");
    path.dns = flag("DNS");
    path.synthesisEligible = flag("SynthesisEligible");
    if (const Value *reason = value.get("Reason"); reason && reason->asString()) path.reason = *reason->asString();
    if (const Value *prefixes = value.get("NAT64Prefixes")) {
        if (!prefixes->asArray()) return std::nullopt;
        for (const Value &p : *prefixes->asArray())
            if (p.asString()) path.nat64Prefixes.push_back(*p.asString());
    }
    return path;
}

}  // namespace

std::vector<NetworkInterfaceRecord> networkInterfaces() {
    // A simulation that lists no interfaces gives an empty list; the kernel's are not mixed in.
    if (auto simulated = currentSimulation()) return simulated->interfaces;
    return kernelInterfaces();
}

std::optional<NetworkInterfaceRecord> networkInterfaceWithIndex(uint32_t index) {
    // Index 0 stands for no interface, so it matches none.
    if (!index) return std::nullopt;
    // The loop keeps the returned temporary list alive, and nobody else sees it, so the matching
    // record can be moved out.
    for (NetworkInterfaceRecord &i : networkInterfaces())
        if (i.index == index) return std::move(i);
    return std::nullopt;
}

std::optional<NetworkInterfaceRecord> networkInterfaceNamed(const std::string &name) {
    for (NetworkInterfaceRecord &i : networkInterfaces())
        if (i.name == name) return std::move(i);
    return std::nullopt;
}

NetworkPathRecord evaluateDefaultPath() {
    if (auto simulated = currentSimulation()) return simulated->defaultPath;
    sockaddr_storage probe;
    // Documentation addresses: routed like any, never sent to.
    uint32_t index = 0;
    if (parse("192.0.2.1", &probe)) index = kernelRoute(probe, 0);
    // Tried only when IPv4 found no interface, so a host with IPv6 alone still gets a default
    // path. If both fail, index 0 becomes "no route" in kernelPath.
    if (!index && parse("2001:db8::1", &probe)) index = kernelRoute(probe, 0);
    return kernelPath(index);
}

NetworkPathRecord evaluateEndpointPath(const std::string &address, uint32_t requiredInterface) {
    sockaddr_storage remote;
    // Comes before the simulation is consulted, so text that is no address is invalid even if the
    // simulation has an endpoint under that key.
    if (!parse(address, &remote)) {
        NetworkPathRecord path;
        path.status = kNetworkPathInvalid;
        path.reason = "not an address";
        return path;
    }
    if (auto simulated = currentSimulation()) {
        // Found by text, not by parsed address: an entry for "2001:db8::1" is missed by
        // "2001:DB8::1", which then gets the derived path.
        auto it = simulated->endpoints.find(address);
        if (it != simulated->endpoints.end()) {
            NetworkPathRecord path = it->second;
            // Only status and reason change; scopedInterface still names the interface the listed
            // path uses.
            if (requiredInterface && path.scopedInterface != requiredInterface) {
                path.status = kNetworkPathUnsatisfied;
                path.reason = "interface not available";
            }
            return path;
        }
        return derivedPath(*simulated, remote.ss_family, requiredInterface);
    }
    return kernelPath(kernelRoute(remote, requiredInterface));
}

// notifyWatches relies on this to decide whether a watch is told, so a new field of the record
// must be compared here or its changes go unheard. The order of the NAT64 prefixes counts.
bool operator==(const NetworkPathRecord &a, const NetworkPathRecord &b) {
    return a.status == b.status && a.scopedInterface == b.scopedInterface && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 &&
           a.dns == b.dns && a.reason == b.reason && a.synthesisEligible == b.synthesisEligible &&
           a.nat64Prefixes == b.nat64Prefixes;
}

namespace {

// One change told at a time, so each watch hears them in order; a watch
// is made between two, so its first path is the one the next change is
// told against.
std::mutex &notifying() {
    static auto *m = new std::mutex;
    return *m;
}

// After the network changed: each watch whose path differs hears the new one.
void notifyWatches() {
    // Held until the blocks are queued, so two rounds cannot queue their paths to a watch in the
    // wrong order.
    std::lock_guard order(notifying());
    std::vector<std::pair<std::shared_ptr<Watch>, NetworkPathRecord>> changed;
    // Strong references keep these watches alive after gMutex is released.
    std::vector<std::shared_ptr<Watch>> live;
    {
        std::lock_guard lock(gMutex);
        auto &list = watches();
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const std::weak_ptr<Watch> &w) {
                                      auto watch = w.lock();
                                      return !watch || watch->cancelled;
                                  }),
                   list.end());
        for (const auto &w : list)
            if (auto watch = w.lock()) live.push_back(std::move(watch));
    }
    for (const auto &watch : live) {
        // Runs without gMutex, which the evaluation locks for itself.
        NetworkPathRecord path = evaluateEndpointPath(watch->address, watch->requiredInterface);
        std::lock_guard lock(gMutex);
        if (path == watch->last) continue;
        // Recorded when the call is decided on, not when the handler runs, so the next round
        // compares against the path already queued.
        watch->last = path;
        changed.emplace_back(watch, std::move(path));
    }
    for (auto &[watch, path] : changed) {
        std::shared_ptr<Watch> w = watch;
        watch->queue->async([w, path = std::move(path)] {
            // Checked again because cancel() may come after the block was queued. The block's own
            // reference keeps the watch and its handler alive until then.
            if (!w->cancelled) w->handler(path);
        });
    }
}

}  // namespace

void setSimulatedNetwork(SimulatedNetwork network) {
    {
        std::lock_guard lock(gMutex);
        simulation() = std::move(network);
    }
    // Called after the lock is released, since it takes gMutex itself. If two threads set networks
    // at nearly the same time, both rounds may see the later one, and the second then finds
    // nothing to tell.
    notifyWatches();
}

void clearSimulatedNetwork() {
    {
        std::lock_guard lock(gMutex);
        simulation().reset();
    }
    // Watches are now compared against the kernel's answers, so a handler can hear a kernel path
    // at this point.
    notifyWatches();
}

std::shared_ptr<NetworkPathWatch> watchEndpointPath(const std::string &address, uint32_t requiredInterface,
                                                    std::shared_ptr<dispatch::Queue> queue,
                                                    NetworkPathUpdateHandler handler) {
    if (!queue || !handler) return nullptr;
    auto watch = std::make_shared<Watch>(address, requiredInterface, std::move(queue), std::move(handler));
    // Held from the evaluation to the registration. Otherwise a whole round could pass in between,
    // and its change would be neither in the first path nor told to the watch.
    std::lock_guard order(notifying());
    NetworkPathRecord first = evaluateEndpointPath(address, requiredInterface);
    std::lock_guard lock(gMutex);
    // The first path is only stored as the basis for comparison; the handler is not called with
    // it.
    watch->last = std::move(first);
    watches().push_back(watch);
    return watch;
}

// All or nothing: one malformed interface or path rejects the whole value. Missing sections keep
// their defaults, so an empty dictionary is a network without interfaces whose default path is
// unsatisfied.
std::optional<SimulatedNetwork> simulatedNetworkFromValue(const Value &value) {
    if (!value.isDictionary()) return std::nullopt;
    SimulatedNetwork network;
    if (const Value *interfaces = value.get("Interfaces")) {
        if (!interfaces->asArray()) return std::nullopt;
        for (const Value &i : *interfaces->asArray()) {
            const Value *name = i.get("Name");
            const auto index = unsignedOf(i.get("Index"));
            const auto mtu = unsignedOf(i.get("MTU"));
            // A missing Index reads as 0 and is refused with an explicit 0, as 0 means no
            // interface. The name must leave room for its ending NUL within IF_NAMESIZE.
            if (!i.isDictionary() || !name || !name->asString() || name->asString()->empty() ||
                name->asString()->size() >= IF_NAMESIZE || !index || !*index || !mtu)
                return std::nullopt;
            NetworkInterfaceRecord record;
            record.index = *index;
            record.name = *name->asString();
            record.linkType = i.get("Type") ? linkTypeNamed(i.get("Type")->stringValue()) : kNetworkLinkOther;
            // A missing MTU and an explicit 0 both become 1500, the usual Ethernet size.
            record.mtu = *mtu ? *mtu : 1500;
            network.interfaces.push_back(std::move(record));
        }
    }
    if (const Value *path = value.get("DefaultPath")) {
        auto parsed = pathFromValue(*path);
        if (!parsed) return std::nullopt;
        network.defaultPath = std::move(*parsed);
    }
    if (const Value *endpoints = value.get("Endpoints")) {
        if (!endpoints->asDictionary()) return std::nullopt;
        for (const auto &[address, path] : *endpoints->asDictionary()) {
            auto parsed = pathFromValue(path);
            if (!parsed) return std::nullopt;
            network.endpoints[address] = std::move(*parsed);
        }
    }
    return network;
}

}  // namespace platform::urlload
