// corvel-networkd: the device's network as a simulated service. It holds
// whether the network is reachable and whether Wi-Fi is on, publishes both
// to every process (platform/urlload/system_network.h) and takes changes
// from entitled peers of "com.ovrin.corvel-networkd". It also records the
// radio preference's airplane mode, and the simulated cellular packet-data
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
//
// Requests: {"request": "status"} answers {"reachable", "wifi",
// "airplaneMode"}; {"request": "set", "reachable"?: bool, "wifi"?: bool,
// "airplaneMode"?: bool} needs the
// entitlement "com.ovrin.corvel-networkd.control" and answers the same.

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/peer_set.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/urlload/cellular_interfaces.h"
#include "platform/urlload/network_conditions.h"
#include "platform/urlload/system_network.h"

namespace ipc = platform::ipc;
using platform::Value;
using platform::urlload::NetworkConditions;

namespace {

constexpr const char *kServiceName = "com.ovrin.corvel-networkd";
constexpr const char *kControlEntitlement = "com.ovrin.corvel-networkd.control";

// The radio preference: airplane mode on this device, as the radios were
// last told.
std::atomic<bool> airplaneMode{false};

platform::urlload::SimulatedCellularInterfaces &cellularInterfaces() {
    static auto *interfaces = new platform::urlload::SimulatedCellularInterfaces;
    return *interfaces;
}

Value state() {
    Value reply = Value::dictionary();
    reply.set("airplaneMode", airplaneMode.load());
    reply.set("reachable", NetworkConditions::reachable());
    reply.set("wifi", NetworkConditions::wifiEnabled());
    return reply;
}

bool publish() {
    return platform::urlload::publishSystemReachability(NetworkConditions::reachable()) &&
           platform::urlload::publishSystemWiFi(NetworkConditions::wifiEnabled());
}

void handle(const platform::log::Handle &log, const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
    Value reply = ipc::createReply(m);
    const Value *request = m.get("request");
    const std::string what = request && request->isString() ? request->stringValue() : "";
    if (what == "cellular") {
        if (reply.isNull()) return;
        if (platform::urlload::SimulatedCellularInterfaces::isChange(m) && !peer->hasEntitlement(kControlEntitlement)) {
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
            log.error("Refused a change from pid %d: missing entitlement '%s'", static_cast<int>(peer->peer().pid()),
                      kControlEntitlement);
            if (!reply.isNull()) {
                reply.set("error", "not entitled");
                peer->send(reply);
            }
            return;
        }
        if (const Value *r = m.get("reachable"); r && r->isBool()) NetworkConditions::setReachable(r->boolValue());
        if (const Value *w = m.get("wifi"); w && w->isBool()) NetworkConditions::setWifiEnabled(w->boolValue());
        if (const Value *a = m.get("airplaneMode"); a && a->isBool()) {
            airplaneMode = a->boolValue();
            log.notice("Airplane mode: %s", airplaneMode ? "on" : "off");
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
    for (const char *key : {"reachable", "wifi", "airplaneMode"}) reply.set(key, *s.get(key));
    peer->send(reply);
}

int client(const Value &message) {
    Value reply = ipc::requestOnce("corvel-networkd", kServiceName, message);
    if (reply.isNull()) return 1;
    const Value *r = reply.get("reachable"), *w = reply.get("wifi");
    const Value *a = reply.get("airplaneMode");
    std::printf("reachable %s\nwifi %s\nairplane %s\n", r && r->boolValue() ? "on" : "off",
                w && w->boolValue() ? "on" : "off", a && a->boolValue() ? "on" : "off");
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
    frame.addOnOffVerb("refuse-mtu", [](bool on) { return platform::urlload::cellular::setRefusesMTU(on) == 0 ? 0 : 1; });
    for (const char *what : {"reachable", "wifi"})
        frame.addOnOffVerb(what, [what](bool on) { return client(Value::Dictionary{{"request", "set"}, {what, on}}); });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        const platform::log::Handle log = daemon.log();
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-networkd.service");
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
