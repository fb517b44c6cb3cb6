// corvel-networkd: the device's network as a simulated service. It holds
// whether the network is reachable and whether Wi-Fi is on, publishes both
// to every process (platform/urlload/system_network.h) and takes changes
// from entitled peers of "com.ovrin.corvel-networkd". It also records the
// radio preference's airplane mode (kept across restarts in the radios'
// configuration store), and the simulated cellular packet-data
// interfaces "pdp_ip<N>" (platform/urlload/cellular_interfaces.h).
//
//   corvel-networkd                          serves, starting reachable with
//                                            Wi-Fi on (CORVEL_NETWORK and
//                                            CORVEL_WIFI say otherwise)
//   corvel-networkd status                   prints both and airplane mode
//   corvel-networkd reachable <on|off>
//   corvel-networkd wifi <on|off>
//   corvel-networkd cellular                 lists the cellular addresses
//   corvel-networkd refuse-mtu <on|off>      cellular MTU changes fail, or not
//   corvel-networkd link-quality <n>         the primary link's quality
//                                            (-2 not measured, -1 to 100)
//   corvel-networkd store-get <key>          prints a key of the network
//                                            configuration store (XML)
//   corvel-networkd store-set <key> <xml>    sets it to a property list
//   corvel-networkd store-remove <key>
//   corvel-networkd paths <xml>|kernel       publishes a simulated network's
//                                            interfaces and paths (platform/
//                                            urlload/network_paths.h), or
//                                            leaves them to the kernel
//   corvel-networkd cellular-data <on|off>   the cellular data connection
//   corvel-networkd tokens                   lists each process's fast-dormancy
//                                            and Wi-Fi association tokens
//
// It also keeps the network-configuration store
// (platform/sysconfig/dynamic_store.h) on "com.ovrin.corvel-networkd.store",
// where it publishes the simulated network: reachable, the global IPv4
// entity names the primary interface and service, Wi-Fi's "en0" when Wi-Fi
// is on, else the cellular "pdp_ip0" whose service has a cellular entity;
// the primary interface has a link-quality entity. Unreachable, neither.
//
// Requests: {"request": "status"} answers {"reachable", "wifi",
// "airplaneMode"}; {"request": "set", "reachable"?: bool, "wifi"?: bool,
// "airplaneMode"?: bool, "linkQuality"?: int, "cellularData"?: bool,
// "paths"?: a simulated network or "kernel"} needs
// the entitlement "com.ovrin.corvel-networkd.control" and answers the same.
// {"request": "tokens", "kind": "fastDormancy"|"wifiAssociation", "tokens":
// [strings]} sets what the sending process holds (platform/urlload/
// network_manager.h), kept until it says otherwise or goes;
// {"request": "list-tokens"} answers {"tokens": [{"pid", "kind", "token"}]}.

#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "platform/base/parse_number.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/peer_set.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/sysconfig/dynamic_store.h"
#include "platform/sysconfig/dynamic_store_server.h"
#include "platform/sysconfig/sysconfig.h"
#include "platform/value/plist.h"
#include "platform/urlload/cellular_interfaces.h"
#include "platform/urlload/network_conditions.h"
#include "platform/urlload/network_manager.h"
#include "platform/urlload/network_paths.h"
#include "platform/urlload/system_network.h"
#include "platform/wifi/wifi.h"

namespace ipc = platform::ipc;
using platform::Value;
using platform::urlload::NetworkConditions;

namespace {

constexpr const char *kServiceName = "com.ovrin.corvel-networkd";
constexpr const char *kControlEntitlement = "com.ovrin.corvel-networkd.control";

// The radio preference: airplane mode on this device, as the radios were
// last told. It is kept in the radios' configuration store, where it
// outlasts this process and the data migrators read it.
std::atomic<bool> airplaneMode{false};
constexpr const char *kRadiosClient = "corvel-networkd";
// The primary link's quality as the store tells it.
std::atomic<int64_t> linkQuality{100};
// Whether the cellular data connection is up.
std::atomic<bool> cellularData{true};

// What each process holds, by pid and kind; on the service's queue.
std::map<int, std::map<std::string, std::set<std::string>>> &tokensByProcess() {
    static auto *tokens = new std::map<int, std::map<std::string, std::set<std::string>>>;
    return *tokens;
}
constexpr size_t kMaxTokensPerKind = 64;
constexpr size_t kMaxTokenLength = 256;

namespace sc = platform::sysconfig;
constexpr const char *kWiFiInterface = "en0";
constexpr const char *kWiFiService = "5A3C2F4E-8B1D-4E6A-9C0F-0E1D2C3B4A01";
constexpr const char *kCellularInterface = "pdp_ip0";
constexpr const char *kCellularService = "5A3C2F4E-8B1D-4E6A-9C0F-0E1D2C3B4A02";

// The network-configuration store, on the service's queue.
std::shared_ptr<sc::DynamicStoreServer> &store() {
    static auto *server = new std::shared_ptr<sc::DynamicStoreServer>;
    return *server;
}

// What the store says of the simulated network; on the service's queue.
void publishToStore() {
    const auto &s = store();
    if (!s) return;
    using namespace platform::sysconfig;
    const std::string global = SCDynamicStoreKeyCreateNetworkGlobalEntity(kSCDynamicStoreDomainState, kSCEntNetIPv4);
    const std::string cellularEntity =
        SCDynamicStoreKeyCreateNetworkServiceEntity(kSCDynamicStoreDomainState, kCellularService, kSCEntNetCellular);
    const std::string wifiQuality =
        SCDynamicStoreKeyCreateNetworkInterfaceEntity(kSCDynamicStoreDomainState, kWiFiInterface, kSCEntNetLinkQuality);
    const std::string cellularQuality = SCDynamicStoreKeyCreateNetworkInterfaceEntity(
        kSCDynamicStoreDomainState, kCellularInterface, kSCEntNetLinkQuality);
    if (!NetworkConditions::reachable()) {
        s->removeValue(global);
        s->removeValue(wifiQuality);
        s->removeValue(cellularQuality);
        s->removeValue(cellularEntity);
        return;
    }
    const bool wifi = NetworkConditions::wifiEnabled();
    const Value quality = Value::Dictionary{{kSCPropNetLinkQuality, Value(linkQuality.load())}};
    s->setValue(cellularEntity, Value::Dictionary{{"InterfaceName", Value(kCellularInterface)}});
    s->setValue(wifi ? wifiQuality : cellularQuality, quality);
    s->removeValue(wifi ? cellularQuality : wifiQuality);
    s->setValue(global, Value::Dictionary{
                            {kSCDynamicStorePropNetPrimaryInterface, Value(wifi ? kWiFiInterface : kCellularInterface)},
                            {kSCDynamicStorePropNetPrimaryService, Value(wifi ? kWiFiService : kCellularService)}});
}

// Airplane mode as the radios' store holds it; off when it holds none.
bool storedAirplaneMode(const platform::log::Handle &log) {
    auto radios = sc::Preferences::create(kRadiosClient, platform::wifi::kRadiosStoreFile);
    if (!radios) {
        log.error("Cannot read the radio preferences: airplane mode starts off");
        return false;
    }
    const Value on = radios->getValue(platform::wifi::kAirplaneModeKey);
    return on.isBool() && on.boolValue();
}

bool storeAirplaneMode(bool on, std::string *why) {
    auto radios = sc::Preferences::create(kRadiosClient, platform::wifi::kRadiosStoreFile);
    if (!radios) {
        *why = "the store cannot be read";
        return false;
    }
    // Written under the store's lock over what it holds now, so another
    // writer's keys stay.
    const bool stored = radios->lock(true) && radios->synchronize() &&
                        radios->setValue(platform::wifi::kAirplaneModeKey, Value(on)) && radios->commitChanges();
    if (!stored) *why = radios->errorText();
    if (stored) radios->applyChanges();
    radios->unlock();
    return stored;
}

platform::urlload::SimulatedCellularInterfaces &cellularInterfaces() {
    static auto *interfaces = new platform::urlload::SimulatedCellularInterfaces;
    return *interfaces;
}

Value state() {
    Value reply = Value::dictionary();
    reply.set("airplaneMode", airplaneMode.load());
    reply.set("reachable", NetworkConditions::reachable());
    reply.set("wifi", NetworkConditions::wifiEnabled());
    reply.set("cellularData", cellularData.load());
    return reply;
}

bool publish() {
    publishToStore();
    return platform::urlload::publishSystemReachability(NetworkConditions::reachable()) &&
           platform::urlload::publishSystemWiFi(NetworkConditions::wifiEnabled()) &&
           platform::urlload::publishSystemCellularData(cellularData.load()) &&
           platform::urlload::publishSystemLinkQuality(linkQuality.load());
}

// A process's tokens of one kind, as it sent them last.
void setTokens(const platform::log::Handle &log, const ipc::Connection &peer, const Value &m) {
    const int pid = static_cast<int>(peer.peer().pid());
    const std::string kind = m.get("kind") ? m.get("kind")->stringValue() : "";
    const Value *list = m.get("tokens");
    if ((kind != "fastDormancy" && kind != "wifiAssociation") || !list || !list->asArray() ||
        list->size() > kMaxTokensPerKind) {
        if (peer.mayLogRefusal()) log.error("Dropped a malformed token list from pid %d", pid);
        return;
    }
    std::set<std::string> tokens;
    for (const Value &token : *list->asArray())
        if (token.isString() && !token.stringValue().empty() && token.stringValue().size() <= kMaxTokenLength)
            tokens.insert(token.stringValue());
    auto &held = tokensByProcess()[pid];
    if (tokens.empty())
        held.erase(kind);
    else
        held[kind] = std::move(tokens);
    if (held.empty()) tokensByProcess().erase(pid);
}

void handle(const platform::log::Handle &log, const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
    Value reply = ipc::createReply(m);
    const Value *request = m.get("request");
    const std::string what = request && request->isString() ? request->stringValue() : "";
    if (what == "tokens") {
        setTokens(log, *peer, m);
        return;
    }
    if (what == "list-tokens") {
        if (reply.isNull()) return;
        // A process that has ended holds nothing.
        std::erase_if(tokensByProcess(), [](const auto &entry) { return ::kill(entry.first, 0) != 0 && errno == ESRCH; });
        Value list = Value::array();
        for (const auto &[pid, kinds] : tokensByProcess())
            for (const auto &[kind, tokens] : kinds)
                for (const auto &token : tokens)
                    list.push(Value::Dictionary{{"pid", Value(pid)}, {"kind", Value(kind)}, {"token", Value(token)}});
        reply.set("tokens", std::move(list));
        peer->send(reply);
        return;
    }
    if (what == "cellular") {
        if (reply.isNull()) return;
        if (platform::urlload::SimulatedCellularInterfaces::isChange(m) && !peer->hasEntitlement(kControlEntitlement)) {
            if (peer->mayLogRefusal())
                log.error("Refused a cellular interface change from pid %d: missing entitlement '%s'",
                          static_cast<int>(peer->peer().pid()), kControlEntitlement);
            reply.set("error", "not entitled");
            peer->send(reply);
            return;
        }
        Value answer = cellularInterfaces().handle(m);
        for (const auto &[key, value] : *answer.asDictionary()) reply.set(key, value);
        peer->send(reply);
        return;
    }
    if (what == "set") {
        if (!peer->hasEntitlement(kControlEntitlement)) {
            if (peer->mayLogRefusal())
                log.error("Refused a change from pid %d: missing entitlement '%s'",
                          static_cast<int>(peer->peer().pid()), kControlEntitlement);
            if (!reply.isNull()) {
                reply.set("error", "not entitled");
                peer->send(reply);
            }
            return;
        }
        // A change refused for its network changes nothing else either.
        const Value *paths = m.get("paths");
        if (paths && paths->stringValue() != "kernel" && !platform::urlload::simulatedNetworkFromValue(*paths)) {
            if (!reply.isNull()) {
                reply.set("error", "not a network");
                peer->send(reply);
            }
            return;
        }
        if (const Value *r = m.get("reachable"); r && r->isBool()) NetworkConditions::setReachable(r->boolValue());
        if (const Value *w = m.get("wifi"); w && w->isBool()) NetworkConditions::setWifiEnabled(w->boolValue());
        if (const Value *q = m.get("linkQuality"); q && q->isInt() && q->intValue() >= -2 && q->intValue() <= 100)
            linkQuality = q->intValue();
        if (const Value *c = m.get("cellularData"); c && c->isBool()) cellularData = c->boolValue();
        if (paths && store()) {
            // A simulated network's interfaces and paths, or "kernel": the kernel's.
            if (paths->stringValue() == "kernel") store()->removeValue(platform::urlload::kNetworkPathsStoreKey);
            else store()->setValue(platform::urlload::kNetworkPathsStoreKey, *paths);
        }
        if (const Value *a = m.get("airplaneMode"); a && a->isBool()) {
            airplaneMode = a->boolValue();
            log.notice("Airplane mode: %s", airplaneMode ? "on" : "off");
            std::string why;
            if (!storeAirplaneMode(airplaneMode, &why))
                log.error("Cannot keep airplane mode in the radio preferences: %s", why);
        }
        if (!publish()) log.error("Cannot publish the network state");
        log.notice("Network: reachable=%d wifi=%d", NetworkConditions::reachable() ? 1 : 0,
                   NetworkConditions::wifiEnabled() ? 1 : 0);
    } else if (what != "status") {
        if (!reply.isNull()) {
            reply.set("error", "unknown request");
            peer->send(reply);
        }
        return;
    }
    if (reply.isNull()) return;
    Value s = state();
    for (const char *key : {"reachable", "wifi", "airplaneMode", "cellularData"}) reply.set(key, *s.get(key));
    peer->send(reply);
}

int client(const Value &message) {
    Value reply = ipc::requestOnce("corvel-networkd", kServiceName, message);
    if (reply.isNull()) return 1;
    if (const Value *error = reply.get("error")) {
        std::fprintf(stderr, "corvel-networkd: %s\n", error->stringValue().c_str());
        return 1;
    }
    const Value *r = reply.get("reachable"), *w = reply.get("wifi");
    const Value *a = reply.get("airplaneMode");
    std::printf("reachable %s\nwifi %s\nairplane %s\n", r && r->boolValue() ? "on" : "off",
                w && w->boolValue() ? "on" : "off", a && a->boolValue() ? "on" : "off");
    return 0;
}

int listTokens() {
    Value reply = ipc::requestOnce("corvel-networkd", kServiceName, Value::Dictionary{{"request", "list-tokens"}});
    const Value *tokens = reply.get("tokens");
    if (!tokens || !tokens->asArray()) return 1;
    for (const Value &t : *tokens->asArray())
        std::printf("%lld %s %s\n", static_cast<long long>(t.get("pid") ? t.get("pid")->intValue() : 0),
                    t.get("kind") ? t.get("kind")->stringValue().c_str() : "",
                    t.get("token") ? t.get("token")->stringValue().c_str() : "");
    return 0;
}

int storeCall(const std::string &key, std::optional<Value> value, bool remove) {
    auto session = sc::DynamicStore::create("corvel-networkd", nullptr);
    if (!session) return 1;
    if (remove) return session->removeValue(key) ? 0 : 1;
    if (value) return session->setValue(key, *value) ? 0 : 1;
    Value current = session->copyValue(key);
    if (current.isNull()) {
        std::fprintf(stderr, "corvel-networkd: no value for %s\n", key.c_str());
        return 1;
    }
    auto xml = platform::plist::serialize(current, platform::plist::Format::Xml);
    if (!xml) return 1;
    std::fwrite(xml->data(), 1, xml->size(), stdout);
    return 0;
}

int listCellular() {
    auto addresses = platform::urlload::cellular::listAddresses();
    if (!addresses) {
        std::fprintf(stderr, "corvel-networkd: no answer\n");
        return 1;
    }
    for (const auto &a : *addresses) {
        char local[INET_ADDRSTRLEN] = "", destination[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &a.local, local, sizeof local);
        ::inet_ntop(AF_INET, &a.destination, destination, sizeof destination);
        std::printf("%s %s -> %s\n", a.interface.c_str(), local, destination);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-networkd");
    frame.addVerb("status", "", 0, 0, [](const auto &) { return client(Value::Dictionary{{"request", "status"}}); });
    frame.addVerb("cellular", "", 0, 0, [](const auto &) { return listCellular(); });
    frame.addVerb("tokens", "", 0, 0, [](const auto &) { return listTokens(); });
    frame.addOnOffVerb("cellular-data", [](bool on) {
        return client(Value::Dictionary{{"request", "set"}, {"cellularData", on}});
    });
    frame.addOnOffVerb("refuse-mtu", [](bool on) { return platform::urlload::cellular::setRefusesMTU(on) == 0 ? 0 : 1; });
    frame.addVerb("link-quality", "<n>", 1, 1, [](const auto &args) {
        const auto n = platform::parseInteger(args[0], -2, 100);
        if (!n) {
            std::fprintf(stderr, "corvel-networkd: a quality is -2 to 100\n");
            return 2;
        }
        return client(Value::Dictionary{{"request", "set"}, {"linkQuality", *n}});
    });
    frame.addVerb("store-get", "<key>", 1, 1, [](const auto &args) { return storeCall(args[0], std::nullopt, false); });
    frame.addVerb("store-remove", "<key>", 1, 1, [](const auto &args) { return storeCall(args[0], std::nullopt, true); });
    frame.addVerb("paths", "<xml>|kernel", 1, 1, [](const auto &args) {
        if (args[0] == "kernel") return client(Value::Dictionary{{"request", "set"}, {"paths", "kernel"}});
        const std::string &text = args[0];
        auto value = platform::plist::parse(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
        if (!value) {
            std::fprintf(stderr, "corvel-networkd: not a property list\n");
            return 2;
        }
        return client(Value::Dictionary{{"request", "set"}, {"paths", *value}});
    });
    frame.addVerb("store-set", "<key> <xml>", 2, 2, [](const auto &args) {
        const std::string &text = args[1];
        auto value = platform::plist::parse(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
        if (!value) {
            std::fprintf(stderr, "corvel-networkd: not a property list\n");
            return 2;
        }
        return storeCall(args[0], *value, false);
    });
    for (const char *what : {"reachable", "wifi"})
        frame.addOnOffVerb(what, [what](bool on) { return client(Value::Dictionary{{"request", "set"}, {what, on}}); });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        const platform::log::Handle log = daemon.log();
        airplaneMode = storedAirplaneMode(log);
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-networkd.service");
        // The store shares the service's queue, so what it publishes follows each change in order.
        auto storeListener = platform::launch::ServiceListener::create(sc::kDynamicStoreService, queue, error);
        if (!storeListener) return false;
        store() = std::make_shared<sc::DynamicStoreServer>(queue);
        auto storePeers = ipc::PeerSet::serve(*storeListener->listener(), queue,
                                              [](const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
                                                  if (const auto &s = store()) s->handle(peer, m);
                                              });
        storeListener->activate();
        daemon.atStop([storeListener, storePeers] {
            storeListener->cancel();
            storePeers->end();
        });
        if (!daemon.serveRequests(kServiceName, queue,
                                  [log](const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
                                      handle(log, peer, m);
                                  },
                                  error))
            return false;
        // On the service's queue, so a change a peer made first is what is published.
        queue->sync([&log] {
            if (!publish()) log.error("Cannot publish the network state");
        });
        log.notice("Serving %s: reachable=%d wifi=%d", kServiceName, NetworkConditions::reachable() ? 1 : 0,
                   NetworkConditions::wifiEnabled() ? 1 : 0);
        return true;
    });
}
