// The stack's LE peripheral role and the central the control plays
// (le_peripheral.h has the protocol). On the server's queue.

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/bluetooth/bluetooth_server.h"
#include "platform/bluetooth/le_peripheral.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"

namespace platform::bluetooth {
namespace {

// The handle is allocated once and never deleted, so it can still be used while other statics are
// being destroyed at exit.
const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.corvel-btd", "le");
    return *h;
}

// A missing key and a value that is not a string both come back as an empty string, so callers
// that need the field must reject empty themselves.
std::string text(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v && v->asString() ? *v->asString() : std::string();
}

Value leEvent(const char *kind) {
    Value e = Value::dictionary();
    e.set("event", kind);
    return e;
}

// Makes a random version 4 UUID in upper case, or an empty string when no random bytes are to be
// had.
std::string newIdentifier() {
    uint8_t b[16];
    if (!crypto::randomBytes(b)) return {};
    // Byte 6 carries the version in its high four bits and byte 8 the variant in its top two: 0xAB
    // becomes 0x4B, and 0xFF becomes 0xBF.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    // 32 hex digits, 4 hyphens and the closing NUL.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// A 128-bit UUID in its textual form, or a 16-bit one in four hex digits.
bool isUUID(const std::string &s) {
    // isxdigit is undefined for negative values, which a plain char can hold for bytes above 0x7F,
    // hence the cast.
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (s.size() == 4) return std::all_of(s.begin(), s.end(), hex);
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if ((i == 8 || i == 13 || i == 18 || i == 23) ? s[i] != '-' : !hex(s[i])) return false;
    return true;
}

// Services and endpoints are limited per peer, centrals across the whole server. Name length is
// counted in bytes, not characters.
constexpr size_t kMaxServices = 16;
constexpr size_t kMaxEndpoints = 16;
constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxCentrals = 64;

}  // namespace

int64_t BluetoothServer::leState() const { return powered_ ? kManagerStatePoweredOn : kManagerStatePoweredOff; }

// The connection is only compared by address, not dereferenced, so asking about a peer that has
// left is fine and gives null. The result points into peers_ and must not be kept across a change
// to that vector.
BluetoothServer::Peer *BluetoothServer::findPeer(const ipc::Connection *connection) {
    for (auto &p : peers_)
        if (p.connection.get() == connection) return &p;
    return nullptr;
}

// Errors are written into reply as "result"; a path that succeeds leaves that field as the caller
// set it.
void BluetoothServer::handleLE(Peer &peer, const std::string &type, const Value &message, Value &reply) {
    auto refuse = [&](Result r) { reply.set("result", int64_t{r}); };
    if (type == "leAttach") {
        const std::string role = text(message, "role");
        // The first attach fixes the role. Attaching again with the same role succeeds, but a
        // switch from "peripheral" to "pipes" or back is refused.
        if ((role != "peripheral" && role != "pipes") || (!peer.leRole.empty() && peer.leRole != role)) {
            refuse(kResultRefused);
            return;
        }
        peer.leRole = role;
        reply.set("state", leState());
        logger().notice("LE %s attached (pid %lld)", role, static_cast<long long>(peer.connection->peer().pid()));
        return;
    }
    // Each role has its own requests. leAttach is handled above this check because a new peer has
    // no role yet.
    const bool peripheral = peer.leRole == "peripheral", pipes = peer.leRole == "pipes";
    if (type == "leAddService" || type == "leStartAdvertising" || type == "leStopAdvertising" ||
        type == "leRespondPairing" || type == "leUnpairPeer") {
        if (!peripheral) return refuse(kResultNotAttached);
    } else if (!pipes) {
        return refuse(kResultNotAttached);
    }
    if (type == "leAddService") {
        const std::string uuid = text(message, "uuid");
        // Arguments are checked before power, so a malformed request is refused the same way
        // whether the radio is on or off. Adding a UUID already in the list succeeds without a
        // second entry.
        if (!isUUID(uuid) || peer.leServices.size() >= kMaxServices) return refuse(kResultRefused);
        if (!powered_) return refuse(kResultPoweredOff);
        if (std::find(peer.leServices.begin(), peer.leServices.end(), uuid) == peer.leServices.end())
            peer.leServices.push_back(uuid);
        return;
    }
    if (type == "leStartAdvertising") {
        const std::string name = text(message, "localName");
        const Value *uuids = message.get("serviceUUIDs");
        if (name.size() > kMaxNameLength || !uuids || !uuids->isArray()) return refuse(kResultRefused);
        // Collected in a local first, so a request refused halfway leaves the current
        // advertisement as it was.
        std::vector<std::string> advertised;
        for (const Value &u : *uuids->asArray()) {
            // Only services the peripheral has added are advertised.
            if (!u.asString() ||
                std::find(peer.leServices.begin(), peer.leServices.end(), *u.asString()) == peer.leServices.end())
                return refuse(kResultNotFound);
            advertised.push_back(*u.asString());
        }
        if (!powered_) return refuse(kResultPoweredOff);
        peer.leAdvertisedServices = std::move(advertised);
        peer.leLocalName = name;
        peer.leAdvertising = true;
        logger().notice("Advertising \"%s\" with %zu service(s)", name, peer.leAdvertisedServices.size());
        return;
    }
    if (type == "leStopAdvertising") {
        // The name and services stay stored, but leAdvertisers and lePairRequest skip a peer whose
        // flag is off.
        peer.leAdvertising = false;
        return;
    }
    if (type == "leRespondPairing" || type == "leUnpairPeer") {
        auto it = centrals_.find(text(message, "peer"));
        // A central that belongs to another peripheral gets the same answer as an unknown one.
        if (it == centrals_.end() || it->second.peripheral != peer.connection.get()) return refuse(kResultNotFound);
        Central &c = it->second;
        if (type == "leUnpairPeer") {
            c.paired = false;
            c.unpairedByPeripheral = true;
            logger().notice("Peripheral unpaired %s", it->first);
            return;
        }
        // One answer per attempt. A failed attempt clears the flag in settlePairing, and
        // lePairFail clears it too.
        if (c.answered) return refuse(kResultRefused);
        c.answered = true;
        // A missing "accept" counts as a refusal.
        c.accepted = message.get("accept") && message.get("accept")->boolValue();
        const Value *passkey = message.get("passkey");
        // Passkeys run from 0 to 999999, so UINT32_MAX can never match one. An accept with no
        // passkey, or with 1000000, therefore fails the pairing.
        c.answeredPasskey = passkey && passkey->asInt() && *passkey->asInt() >= 0 && *passkey->asInt() <= 999999
                                ? static_cast<uint32_t>(*passkey->asInt())
                                : UINT32_MAX;
        // Kept after the attempt ends, so that later confirmations for this central are refused at
        // once.
        if (!c.accepted) c.refused = true;
        logger().notice("Peripheral %s the pairing of %s", c.accepted ? "accepted" : "refused", it->first);
        // Does nothing yet if the central has not typed its passkey; lePairConfirm then settles
        // it.
        settlePairing(it->first, c);
        return;
    }
    if (type == "leRegisterEndpoint") {
        const std::string name = text(message, "name");
        if (name.empty() || name.size() > kMaxNameLength || peer.leEndpoints.size() >= kMaxEndpoints)
            return refuse(kResultRefused);
        if (!powered_) return refuse(kResultPoweredOff);
        // Names are unique across all peers, this one included, because leOpenPipe finds the
        // manager by endpoint name alone.
        for (const auto &p : peers_)
            if (std::find(p.leEndpoints.begin(), p.leEndpoints.end(), name) != p.leEndpoints.end())
                return refuse(kResultRefused);
        peer.leEndpoints.push_back(name);
        logger().notice("Endpoint \"%s\" registered", name);
        return;
    }
    if (type == "leUnregisterAllEndpoints") {
        Value::Array names;
        for (const auto &n : peer.leEndpoints) names.push_back(Value(n));
        peer.leEndpoints.clear();
        reply.set("names", Value(std::move(names)));
        return;
    }
}

// Once the peripheral answered and the central typed the passkey.
void BluetoothServer::settlePairing(const std::string &id, Central &c) {
    // Both sides call this after recording their part, in either order, and the second call does
    // the work.
    if (!c.answered || !c.waiting) return;
    Peer *peripheral = findPeer(c.peripheral);
    // Both entries must equal the passkey that was issued. With 42137 issued, 42137 answered and
    // 42138 typed, the peripheral hears lePairingFailed and the control's reply is refused.
    const bool match = c.accepted && c.answeredPasskey == c.passkey && c.typedPasskey == c.passkey;
    // A peripheral that refused gets no event, as it knows the outcome, and one that has left is
    // skipped. The control is answered in every case.
    if (peripheral && c.accepted) {
        Value e = leEvent(match ? "lePairingCompleted" : "lePairingFailed");
        e.set("peer", id);
        if (!match) e.set("code", int64_t{kPairingErrorPasskeyIncorrect});
        peripheral->connection->send(e);
    }
    c.paired = match;
    // A wrong passkey ends this attempt; the central asks again.
    if (!match) c.answered = false;
    c.waitingReply.set("result", int64_t{match ? kResultSuccess : kResultRefused});
    c.waiting->send(c.waitingReply);
    // An empty waiting means no confirmation is pending; while it is set, lePairConfirm refuses
    // another.
    c.waiting.reset();
    c.waitingReply = Value();
    logger().notice("Pairing of %s %s", id, match ? "completed" : "failed");
}

void BluetoothServer::handleLEControl(const std::shared_ptr<ipc::Connection> &connection, const std::string &type, const Value &message, Value &reply) {
    auto refuse = [&](Result r) { reply.set("result", int64_t{r}); };
    if (type == "leAdvertisers") {
        Value::Array list;
        for (const auto &p : peers_) {
            if (!p.leAdvertising) continue;
            Value a = Value::dictionary();
            a.set("name", p.leLocalName);
            Value::Array services;
            for (const auto &u : p.leAdvertisedServices) services.push_back(Value(u));
            a.set("services", Value(std::move(services)));
            list.push_back(std::move(a));
        }
        reply.set("advertisers", Value(std::move(list)));
        return;
    }
    if (type == "leCentralStates") {
        Value::Array list;
        for (const auto &[id, c] : centrals_) {
            Value e = Value::dictionary();
            e.set("peer", id);
            e.set("paired", c.paired);
            e.set("refused", c.refused);
            e.set("unpairedByPeripheral", c.unpairedByPeripheral);
            list.push_back(std::move(e));
        }
        reply.set("centrals", Value(std::move(list)));
        return;
    }
    if (type == "lePairRequest") {
        const std::string name = text(message, "name");
        // The first advertiser with exactly this name is chosen. One with an empty name is listed
        // by leAdvertisers but cannot be asked to pair.
        auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Peer &p) {
            return p.leAdvertising && !name.empty() && p.leLocalName == name;
        });
        if (it == peers_.end()) return refuse(kResultNotFound);
        // Centrals without a peripheral can no longer pair, yet stay visible in leCentralStates
        // until the room is needed. If none can be dropped, the request is refused.
        if (centrals_.size() >= kMaxCentrals)
            std::erase_if(centrals_, [](const auto &c) { return c.second.peripheral == nullptr; });
        if (centrals_.size() >= kMaxCentrals) return refuse(kResultRefused);
        const std::string id = newIdentifier();
        if (id.empty()) return refuse(kResultRefused);
        Central &c = centrals_[id];
        c.peripheral = it->connection.get();
        // Gives 0 to 999999: 4294967295, for example, becomes 967295.
        c.passkey = crypto::randomUInt32() % 1000000;
        Value e = leEvent("lePairingRequested");
        e.set("peer", id);
        e.set("type", int64_t{kPairingTypePasskeyDisplay});
        e.set("passkey", int64_t{c.passkey});
        it->connection->send(e);
        // The passkey itself is never logged.
        logger().notice("Central %s asks \"%s\" to pair", id, name);
        // The reply carries only the identifier. The passkey goes to the peripheral alone, and the
        // control has to supply it in lePairConfirm.
        reply.set("peer", id);
        return;
    }
    const std::string id = text(message, "peer");
    // Handled before the central is looked up, since this request names a pipe and not a peer.
    if (type == "leClosePipe") {
        auto p = pipes_.find(text(message, "pipe"));
        if (p == pipes_.end()) return refuse(kResultNotFound);
        // The entry is erased even when its manager has left. The event is built first because it
        // reads the identifier from that entry.
        if (Peer *manager = findPeer(p->second.manager)) {
            Value e = leEvent("lePipeDisconnected");
            e.set("pipe", p->first);
            e.set("code", int64_t{0});
            manager->connection->send(e);
        }
        pipes_.erase(p);
        return;
    }
    auto it = centrals_.find(id);
    if (it == centrals_.end()) return refuse(kResultNotFound);
    Central &c = it->second;
    Peer *peripheral = findPeer(c.peripheral);
    if (type == "lePairConfirm") {
        if (!peripheral) return refuse(kResultNotFound);
        const Value *passkey = message.get("passkey");
        if (!passkey || !passkey->asInt() || c.waiting || c.paired) return refuse(kResultRefused);
        // Clamping comes before the cast because a bare cast would wrap: 4295090752 would turn
        // into 123456, whereas clamped it is UINT32_MAX and matches no passkey.
        c.typedPasskey = static_cast<uint32_t>(std::clamp<int64_t>(*passkey->asInt(), 0, UINT32_MAX));
        if (c.refused) return refuse(kResultRefused);
        // Answered once the peripheral has answered.
        c.waitingReply = reply;
        // settlePairing sends the stored copy itself, so the caller's reply is emptied.
        reply = Value();
        // Must be set before settlePairing, which returns early without it. If the peripheral has
        // already answered, the reply goes out within this call.
        c.waiting = connection;
        settlePairing(id, c);
        return;
    }
    if (type == "lePairFail" || type == "leDisconnect") {
        if (!peripheral) return refuse(kResultNotFound);
        Value e = leEvent(type == "lePairFail" ? "lePairingFailed" : "lePeerUnpaired");
        e.set("peer", id);
        if (type == "lePairFail") {
            e.set("code", message.get("code") ? message.get("code")->intValue(0) : 0);
            // Lets the peripheral answer afresh on the next attempt.
            c.answered = false;
        }
        c.paired = false;
        peripheral->connection->send(e);
        return;
    }
    if (type == "leOpenPipe") {
        const std::string endpoint = text(message, "endpoint");
        if (!c.paired) return refuse(kResultRefused);
        // The endpoint may belong to any attached peer, not just the peripheral this central
        // paired with.
        auto manager = std::find_if(peers_.begin(), peers_.end(), [&](const Peer &p) {
            return std::find(p.leEndpoints.begin(), p.leEndpoints.end(), endpoint) != p.leEndpoints.end();
        });
        if (manager == peers_.end()) return refuse(kResultNotFound);
        int ends[2];
        // One end goes to the endpoint's manager with the event, the other to the control in the
        // reply, so the bytes pass directly between them. SOCK_CLOEXEC keeps both ends out of
        // programs the server may start.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return refuse(kResultRefused);
        auto peripheralEnd = std::make_shared<FileDescriptor>(ends[0]);
        auto centralEnd = std::make_shared<FileDescriptor>(ends[1]);
        const std::string pipe = newIdentifier();
        // Recorded so that leClosePipe can tell the manager.
        pipes_[pipe] = {manager->connection.get(), id};
        Value e = leEvent("lePipeConnected");
        e.set("pipe", pipe);
        e.set("endpoint", endpoint);
        e.set("peer", id);
        e.set("fd", Value(peripheralEnd));
        manager->connection->send(e);
        logger().notice("Pipe %s to \"%s\" opened by %s", pipe, endpoint, id);
        reply.set("pipe", pipe);
        reply.set("fd", Value(centralEnd));
        return;
    }
}

}  // namespace platform::bluetooth
