/*
 * Answers the requests of peers connected to the stack's listener and keeps the simulated devices,
 * module power, serial-node tokens and stored link keys they act on. serve() enters each
 * connection in peers_, and handle() finds the entitlement the request type needs, fills a reply
 * and passes it to the session, control or LE handler. Profile changes go through setConnected(),
 * which updates the device and sends events to attached sessions, while setPower() clears all
 * devices at once. State is held without a lock, so cancel() and addDevice() go to the listener's
 * queue before touching it. peerGone() undoes what a lost connection held, and link keys are
 * loaded before the listener is activated.
 */
#include "platform/bluetooth/bluetooth_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>

#include "platform/crypto/random.h"
#include "platform/crypto/secret_file.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/ipc/service_core.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::bluetooth {
namespace {

// Allocated once and not deleted, so logging still works while other static objects are being
// destroyed at exit. The two request sets below are kept the same way.
const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.corvel-btd", "stack");
    return *h;
}

// Empty when the entry is absent, is not a string or does not parse as an address; callers answer
// each of these with kResultRefused.
std::optional<Address> addressEntry(const Value &m) {
    const Value *v = m.get("address");
    return v && v->asString() ? addressFromString(*v->asString()) : std::nullopt;
}

Value event(const char *kind) {
    Value e = Value::dictionary();
    e.set("event", kind);
    return e;
}

// An unguessable token for one hand-out of a serial node.
std::string newToken() {
    // Four 32-bit draws, each printed as eight zero-padded hex digits, give a token of 32
    // characters. The padding keeps the length fixed: a draw of 0x1f adds "0000001f". The ninth
    // char of the buffer is for the terminating null.
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        token += part;
    }
    return token;
}

// Membership decides both the entitlement a request needs and the handler it goes to. A new
// session request has to be listed here as well as handled, or handle() refuses it as unknown.
const std::set<std::string> &sessionRequests() {
    static const auto *s = new std::set<std::string>{"attach",  "modulePower", "connectedDevices",
                                                     "connectedServices", "registerDevice", "plug",
                                                     "unplug",  "connect",     "disconnect",
                                                     "supportedServices", "disconnectServices",
                                                     "serialNode", "releaseToken", "setHIDProperties",
                                                     "localAddress", "pairingStatus", "generateLinkKey",
                                                     "storeLinkKey", "leAttach", "leAddService",
                                                     "leStartAdvertising", "leStopAdvertising", "leRespondPairing",
                                                     "leUnpairPeer", "leRegisterEndpoint", "leUnregisterAllEndpoints"};
    return *s;
}
// The requests that need kControlEntitlement. They do not require an attach first, unlike those in
// handleSession().
const std::set<std::string> &controlRequests() {
    static const auto *s = new std::set<std::string>{"addDevice", "removeDevice", "setModulePower",
                                                     "setConnectedServices", "endSessions", "deviceStates",
                                                     "deviceNode", "leAdvertisers", "lePairRequest",
                                                     "lePairConfirm", "lePairFail", "leDisconnect", "leOpenPipe",
                                                     "leClosePipe", "leCentralStates"};
    return *s;
}

std::string linkKeyFolder() { return paths::resolve("/var/db/corvel-btd"); }
std::string linkKeyFile() { return linkKeyFolder() + "/linkkeys.plist"; }

}  // namespace

// Setup that needs a shared_ptr to the server cannot be done in the constructor, so it happens
// here. The keys are loaded before activate(), so the first pairingStatus request already sees the
// paired devices. A null listener gives a null server.
std::shared_ptr<BluetoothServer> BluetoothServer::createWithListener(std::shared_ptr<ipc::Listener> listener) {
    if (!listener) return nullptr;
    auto server = std::make_shared<BluetoothServer>(Private{}, std::move(listener));
    server->loadLinkKeys();
    ipc::acceptPeers(*server->listener_, server, &BluetoothServer::serve);
    server->listener_->activate();
    return server;
}

// queue_ is read from the member listener_, since the parameter has been moved from by then. This
// depends on listener_ being declared before queue_ in the class.
BluetoothServer::BluetoothServer(Private, std::shared_ptr<ipc::Listener> listener)
    : listener_(std::move(listener)), queue_(listener_->queue()) {}

BluetoothServer::~BluetoothServer() { cancel(); }

// Can be called more than once: cancelled_ turns later calls, including the destructor's, into
// no-ops. It also makes serve() turn away a peer that arrives after the listener was stopped.
void BluetoothServer::cancel() {
    auto work = [this] {
        if (cancelled_) return;
        cancelled_ = true;
        ipc::stopListening(*listener_);
        for (auto &p : peers_) p.connection->cancel();
        peers_.clear();
    };
    ipc::runOnQueue(*queue_, work);
}

void BluetoothServer::addDevice(const DeviceSpec &spec) {
    queue_->sync([&] {
        // An address already known keeps its record: name, services and connection are replaced,
        // while the link key, plugged flag and request counters stay.
        Device &d = devices_[spec.address];
        d.state.address = spec.address;
        d.state.name = spec.name;
        d.state.services = spec.services;
        d.addedConnected = spec.connected;
        makeNode(d);
        // The condition groups as (connected && powered_), so with the module off the device
        // starts with nothing connected. addedConnected remembers the wish, and setPower() acts on
        // it later.
        setConnected(d, spec.connected && powered_ ? spec.services : 0);
    });
}

void BluetoothServer::serve(const std::shared_ptr<ipc::Connection> &peer) {
    if (cancelled_) {
        peer->cancel();
        return;
    }
    // The handlers and the peers_ entry are in place before activate(), because handle() drops
    // messages from a connection it does not find in peers_.
    ipc::deliverPeerMessages(peer, shared_from_this(), &BluetoothServer::handle, &BluetoothServer::peerGone);
    Peer p;
    p.connection = peer;
    peers_.push_back(std::move(p));
    peer->activate();
}

// The pointer serves only to identify the connection. It is compared with the raw pointers held by
// centrals, pipes and tokens, which must all be cleared here so that none outlives its connection.
void BluetoothServer::peerGone(const ipc::Connection *peer) {
    std::erase_if(peers_, [&](const Peer &p) { return p.connection.get() == peer; });
    for (auto &[id, c] : centrals_) {
        // A confirmation whose asker went is withdrawn: the central may
        // confirm again on another connection.
        if (c.waiting.get() == peer) {
            // Done before the peripheral check below, so that a connection which was both asker
            // and peripheral is not sent an answer after it went.
            c.waiting.reset();
            c.waitingReply = Value();
        }
        // A central whose peripheral went keeps its record for the control to read.
        if (c.peripheral != peer) continue;
        c.peripheral = nullptr;
        c.paired = false;
        if (c.waiting) {
            // The asker is still connected, but the peripheral that had to answer is gone, so the
            // held reply is sent now as kResultNotFound instead of leaving the asker waiting.
            c.waitingReply.set("result", int64_t{kResultNotFound});
            c.waiting->send(c.waitingReply);
            c.waiting.reset();
        }
    }
    std::erase_if(pipes_, [&](const auto &p) { return p.second.manager == peer; });
    forgetTokens([&](const Token &t) { return t.peer == peer; });
}

// Messages that are not dictionaries, lack a string "requestType" or give no reply object are
// dropped without an answer. Everything else from a known peer gets a result, except where a
// handler makes the reply null to answer it later.
void BluetoothServer::handle(const std::shared_ptr<ipc::Connection> &connection, const Value &message) {
    if (!message.isDictionary()) return;
    const Value *typeValue = message.get("requestType");
    if (!typeValue || !typeValue->asString()) return;
    const std::string &type = *typeValue->asString();
    Value reply = ipc::createReply(message);
    if (reply.isNull()) return;
    auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Peer &p) { return p.connection == connection; });
    if (it == peers_.end()) return;
    const bool session = sessionRequests().count(type) > 0;
    const bool control = controlRequests().count(type) > 0;
    // Null means the type is in neither set. The test below checks that first, so an unknown
    // request is refused without asking for an entitlement.
    const char *needed = session ? kSessionEntitlement : control ? kControlEntitlement : nullptr;
    if (!needed || !connection->hasEntitlement(needed)) {
        // mayLogRefusal() governs only the log line; the refusal itself is sent either way.
        if (connection->mayLogRefusal())
            logger().error("Refusing \"%s\" from %@: %s", type, connection->peer(),
                           needed ? std::string("missing entitlement '") + needed + "'" : std::string("unknown request"));
        reply.set("result", int64_t{kResultRefused});
        connection->send(reply);
        return;
    }
    // Success is filled in beforehand, so the handlers set "result" only when something fails. A
    // plain return in a handler therefore means success.
    reply.set("result", int64_t{kResultSuccess});
    // The prefix is enough to tell the LE requests apart, as no other name in the two sets starts
    // with "le". Keep that in mind when naming a new request.
    if (type.starts_with("le") && session) handleLE(*it, type, message, reply);
    else if (type.starts_with("le"))
        handleLEControl(connection, type, message, reply);
    else if (session)
        handleSession(*it, type, message, reply);
    else
        handleControl(type, message, reply);
    // A null reply is answered later.
    if (!reply.isNull()) connection->send(reply);
}

// The order of the branches matters: attach comes first, then requests without an address, then
// those that work for an unknown device, and last those that need an existing one. A new request
// belongs in the group whose checks it needs.
void BluetoothServer::handleSession(Peer &peer, const std::string &type, const Value &message, Value &reply) {
    if (type == "attach") {
        const Value *name = message.get("name");
        // Setting this flag is what makes the connection a session: broadcast() and endSessions()
        // pick peers by it. A missing or non-string name becomes empty and the attach still
        // succeeds.
        peer.session = true;
        peer.name = name && name->asString() ? *name->asString() : "";
        logger().notice("Session \"%s\" attached (pid %lld)", peer.name,
                        static_cast<long long>(peer.connection->peer().pid()));
        return;
    }
    if (!peer.session) {
        reply.set("result", int64_t{kResultNotAttached});
        return;
    }
    if (type == "modulePower") {
        // Sent unsigned, so "on" arrives as 4294967295 and not as -1.
        reply.set("power", uint64_t{powered_ ? kModulePowerOn : kModulePowerOff});
        return;
    }
    if (type == "connectedDevices") {
        Value::Array list;
        for (auto &[address, d] : devices_)
            if (d.state.connectedServices && list.size() < 16) list.push_back(Value(addressToString(address)));
        reply.set("addresses", Value(std::move(list)));
        return;
    }
    if (type == "localAddress") {
        reply.set("address", addressToString(kLocalAddress));
        return;
    }
    if (type == "releaseToken") {
        const Value *t = message.get("token");
        // A missing token and an unknown one both end up at tokens_.end() and get the same
        // kResultNotFound.
        auto it = t && t->asString() ? tokens_.find(*t->asString()) : tokens_.end();
        if (it == tokens_.end()) {
            reply.set("result", int64_t{kResultNotFound});
            return;
        }
        // The entry's address picks out exactly this token, since a peer may hold several for the
        // same device. Going through forgetTokens() keeps the device's tokensOutstanding count
        // right.
        const Token *released = &it->second;
        forgetTokens([&](const Token &t) { return &t == released; });
        return;
    }
    auto address = addressEntry(message);
    if (!address) {
        reply.set("result", int64_t{kResultRefused});
        return;
    }
    if (type == "pairingStatus") {
        // Looked up with find() and not operator[], so merely asking about an address does not
        // create a device record.
        auto known = devices_.find(*address);
        const bool paired = known != devices_.end() && known->second.state.paired;
        reply.set("status", int64_t{paired ? kPairingStatusPaired : kPairingStatusNotPaired});
        return;
    }
    if (type == "generateLinkKey") {
        LinkKey key{};
        // The key is only returned here; no device record is made or changed. If no random bytes
        // can be had the request fails, so the zero-filled array is not handed out as a key.
        if (!crypto::randomBytes(key)) {
            reply.set("result", int64_t{kResultNotStored});
            return;
        }
        reply.set("key", Bytes(key.begin(), key.end()));
        return;
    }
    if (type == "storeLinkKey") {
        const Value *k = message.get("key");
        // The length must match exactly, as the copy below writes into a fixed 16-byte array.
        if (!k || !k->asData() || k->asData()->size() != LinkKey().size()) {
            reply.set("result", int64_t{kResultRefused});
            return;
        }
        // Read before operator[] adds the record. On a failed save it decides between restoring
        // the old record and erasing the new one, so a failed request leaves no half-made device
        // behind.
        const bool known = devices_.count(*address) > 0;
        Device &d = devices_[*address];
        const Device before = d;
        d.state.address = *address;
        if (const Value *n = message.get("name"); n && n->asString()) d.state.name = *n->asString();
        std::copy(k->asData()->begin(), k->asData()->end(), d.linkKey.begin());
        d.state.linkKeyAttribute = static_cast<uint32_t>(message.get("attribute") ? message.get("attribute")->uintValue() : 0);
        d.state.linkKeyFlags = static_cast<uint32_t>(message.get("flags") ? message.get("flags")->uintValue() : 0);
        // Has to be set before saving, because saveLinkKeys() writes only devices marked as
        // paired.
        d.state.paired = true;
        if (!saveLinkKeys()) {
            // Paired only once the key is kept.
            if (known) d = before;
            else devices_.erase(*address);
            reply.set("result", int64_t{kResultNotStored});
            return;
        }
        // The key is never logged.
        logger().notice("Link key stored for %s (\"%s\", flags 0x%x) by \"%s\"", addressToString(*address),
                        d.state.name, d.state.linkKeyFlags, peer.name);
        return;
    }
    if (type == "registerDevice") {
        // Creates the record when the address is new. Such a device offers no profiles until
        // addDevice gives it some, so connecting it changes nothing. A name it already has is
        // kept, whereas storeLinkKey replaces it.
        Device &d = devices_[*address];
        d.state.address = *address;
        if (const Value *n = message.get("name"); n && n->asString() && d.state.name.empty()) d.state.name = *n->asString();
        if (const Value *k = message.get("key"); k && k->asData() && k->asData()->size() == d.key.size())
            std::copy(k->asData()->begin(), k->asData()->end(), d.key.begin());
        d.state.registered = true;
        // The key is never logged.
        logger().notice("Device %s registered by \"%s\"", addressToString(*address), peer.name);
        return;
    }
    // From here on the device must exist already; find() keeps a mistyped address from adding one.
    auto it = devices_.find(*address);
    if (it == devices_.end()) {
        reply.set("result", int64_t{kResultNotFound});
        return;
    }
    Device &d = it->second;
    if (type == "connectedServices") {
        reply.set("services", uint64_t{d.state.connectedServices});
    } else if (type == "plug") {
        // The flag ends up set either way; only the result tells the caller that the device was
        // plugged before. Unplug mirrors this.
        if (d.state.plugged) reply.set("result", int64_t{kResultAlreadyPlugged});
        d.state.plugged = true;
    } else if (type == "unplug") {
        if (!d.state.plugged) reply.set("result", int64_t{kResultNotPlugged});
        d.state.plugged = false;
    } else if (type == "connect") {
        // Counted before the power check, so requests refused with the module off show up in
        // deviceStates too.
        ++d.state.connectRequests;
        if (!powered_) reply.set("result", int64_t{kResultPoweredOff});
        else
            setConnected(d, d.state.services);
    } else if (type == "disconnect") {
        ++d.state.disconnectRequests;
        setConnected(d, 0);
    } else if (type == "supportedServices") {
        reply.set("services", uint64_t{d.state.services});
    } else if (type == "disconnectServices") {
        ++d.state.disconnectRequests;
        const uint32_t services = message.get("services") ? static_cast<uint32_t>(message.get("services")->uintValue()) : 0;
        // Clears only the named bits: with 0x93 connected and 0x10 given, 0x83 stays connected and
        // one disconnection event goes out. Bits that were not connected have no effect.
        setConnected(d, d.state.connectedServices & ~services);
    } else if (type == "serialNode") {
        const uint32_t service = message.get("services") ? static_cast<uint32_t>(message.get("services")->uintValue()) : 0;
        // Compared for equality, so a mask that combines the accessory link with another profile
        // is not found. The profile must also be connected now, not merely offered, and the pty
        // must have been made.
        if (service != kServiceAccessoryLink || !(d.state.connectedServices & service) || !d.node) {
            reply.set("result", int64_t{kResultNotFound});
            return;
        }
        std::string token = newToken();
        // The token remembers both the device and the connection, so it can be dropped when either
        // of them goes away.
        tokens_[token] = {d.state.address, peer.connection.get()};
        ++d.state.tokensOutstanding;
        reply.set("path", d.nodePath);
        reply.set("token", token);
    } else if (type == "setHIDProperties") {
        d.state.hidAuthenticated = message.get("authenticated") && message.get("authenticated")->boolValue();
        // A missing type is stored as -1, the value that stands for none set.
        d.state.hidType = static_cast<int32_t>(message.get("hidType") ? message.get("hidType")->intValue(-1) : -1);
    }
}

// The accessory-link profile's pty, raw both ways, for a device that
// offers the profile.
void BluetoothServer::makeNode(Device &device) {
    // An existing node is kept when the device is added again, so the path and descriptors already
    // handed out stay valid.
    if (!(device.state.services & kServiceAccessoryLink) || device.node) return;
    // O_NOCTTY keeps the terminal from becoming the service's controlling one, and O_CLOEXEC keeps
    // the descriptor out of programs it may start.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        logger().error("No serial node for %s: %d", addressToString(device.state.address), errno);
        return;
    }
    auto node = std::make_shared<FileDescriptor>(master);
    char path[64];
    termios raw{};
    // The other side of the pty can be opened only after grantpt() and unlockpt(). ptsname_r()
    // writes into the local buffer and fails if the path does not fit.
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0 ||
        tcgetattr(master, &raw) != 0) {
        logger().error("No serial node for %s: %d", addressToString(device.state.address), errno);
        return;
    }
    // Turns off echo, line editing, signal characters and newline translation, so binary data
    // passes unchanged and what one side writes is not echoed back to it.
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    // Assigned only after the steps above succeeded, so a non-null node goes with a usable
    // nodePath. serialNode and deviceNode rely on this when they test node alone.
    device.node = std::move(node);
    device.nodePath = path;
}

// Drops every token the predicate matches and lowers its device's count. The token's device may
// have been removed, hence the lookup, and the test for a nonzero count keeps the unsigned number
// from wrapping. erase() returns the next entry, so the loop steps forward itself only when a
// token is kept.
void BluetoothServer::forgetTokens(const std::function<bool(const Token &)> &match) {
    for (auto it = tokens_.begin(); it != tokens_.end();) {
        if (!match(it->second)) {
            ++it;
            continue;
        }
        if (auto d = devices_.find(it->second.address); d != devices_.end() && d->second.state.tokensOutstanding)
            --d->second.state.tokensOutstanding;
        it = tokens_.erase(it);
    }
}

void BluetoothServer::handleControl(const std::string &type, const Value &message, Value &reply) {
    // A missing entry reads as 0, so a device added without "services" offers none.
    auto number = [&](const char *key) { return message.get(key) ? message.get(key)->uintValue() : 0; };
    if (type == "setModulePower") {
        const Value *p = message.get("power");
        setPower(p && p->boolValue());
        return;
    }
    if (type == "endSessions") {
        // The connections are gathered first, so the cancelling loop does not walk peers_, and the
        // copies keep each one alive while its tokens are matched. A control connection that never
        // attached is not among them and still gets its reply.
        std::vector<std::shared_ptr<ipc::Connection>> sessions;
        for (auto &p : peers_)
            if (p.session) sessions.push_back(p.connection);
        for (auto &c : sessions) {
            c->cancel();
            forgetTokens([&](const Token &t) { return t.peer == c.get(); });
        }
        return;
    }
    if (type == "deviceStates") {
        Value::Array list;
        for (auto &[address, d] : devices_) {
            Value e = Value::dictionary();
            e.set("address", addressToString(address));
            e.set("name", d.state.name);
            e.set("services", uint64_t{d.state.services});
            e.set("connectedServices", uint64_t{d.state.connectedServices});
            e.set("registered", d.state.registered);
            e.set("plugged", d.state.plugged);
            e.set("connectRequests", uint64_t{d.state.connectRequests});
            e.set("disconnectRequests", uint64_t{d.state.disconnectRequests});
            e.set("hidAuthenticated", d.state.hidAuthenticated);
            e.set("hidType", int64_t{d.state.hidType});
            e.set("tokensOutstanding", uint64_t{d.state.tokensOutstanding});
            e.set("paired", d.state.paired);
            e.set("linkKeyAttribute", uint64_t{d.state.linkKeyAttribute});
            e.set("linkKeyFlags", uint64_t{d.state.linkKeyFlags});
            list.push_back(std::move(e));
        }
        reply.set("devices", Value(std::move(list)));
        return;
    }
    auto address = addressEntry(message);
    if (!address) {
        reply.set("result", int64_t{kResultRefused});
        return;
    }
    if (type == "addDevice") {
        Device &d = devices_[*address];
        d.state.address = *address;
        if (const Value *n = message.get("name"); n && n->asString()) d.state.name = *n->asString();
        d.state.services = static_cast<uint32_t>(number("services"));
        // Remembered even while the module is off, so that switching it on connects the device.
        d.addedConnected = message.get("connected") && message.get("connected")->boolValue();
        makeNode(d);
        setConnected(d, d.addedConnected && powered_ ? d.state.services : 0);
        return;
    }
    auto it = devices_.find(*address);
    if (it == devices_.end()) {
        reply.set("result", int64_t{kResultNotFound});
        return;
    }
    if (type == "deviceNode") {
        if (!it->second.node) {
            reply.set("result", int64_t{kResultNotFound});
            return;
        }
        // The receiver gets a descriptor of its own. Closing it does not close the server's, so
        // the pty stays up and the node can be asked for again.
        reply.set("fd", Value(std::make_shared<FileDescriptor>(it->second.node->duplicate())));
    } else if (type == "removeDevice") {
        // Disconnecting first lets sessions hear an event for each connected profile before the
        // record goes. The tokens are dropped while the device is still there, so none is left to
        // be released against a device added later at the same address.
        setConnected(it->second, 0);
        const Address gone = it->first;
        forgetTokens([&](const Token &t) { return t.address == gone; });
        devices_.erase(it);
    } else if (type == "setConnectedServices") {
        // With the module off nothing connects: the request is refused, as
        // a session's connect is, rather than dropped.
        const uint32_t services = static_cast<uint32_t>(number("services")) & it->second.state.services;
        if (!powered_ && services) reply.set("result", int64_t{kResultPoweredOff});
        else
            setConnected(it->second, services);
    }
}

// Sessions hear one service event per profile that changed.
void BluetoothServer::setConnected(Device &device, uint32_t services) {
    const uint32_t before = device.state.connectedServices;
    device.state.connectedServices = services;
    // The XOR leaves the bits that differ, and each round takes the lowest and then clears it.
    // Going from 0x3 to 0x21 gives 0x22: first 0x2 is reported disconnected, then 0x20 connected;
    // 0x1 is unchanged and sends nothing.
    for (uint32_t changed = before ^ services; changed; changed &= changed - 1) {
        const uint32_t bit = changed & (~changed + 1);
        const bool up = services & bit;
        Value e = event("service");
        e.set("address", addressToString(device.state.address));
        e.set("services", uint64_t{bit});
        e.set("eventClass", uint64_t{up ? kServiceEventClassConnection : kServiceEventClassDisconnection});
        e.set("eventType", uint64_t{up ? kServiceEventConnected : kServiceEventDisconnected});
        e.set("status", int64_t{0});
        broadcast(e);
    }
}

// Asking for the state the module already has does nothing, so no event is repeated.
void BluetoothServer::setPower(bool on) {
    if (on == powered_) return;
    powered_ = on;
    logger().notice("Module power %s", on ? "on" : "off");
    // Off, every profile is down at once and the sessions hear only the
    // power change; on, the devices added connected connect again.
    Value e = event("localDevice");
    e.set("type", int64_t{kLocalDevicePowerChanged});
    if (!on) {
        // Written directly, because setConnected() would send a disconnection event for each
        // profile. The masks are cleared before the power event is sent.
        for (auto &[address, d] : devices_) d.state.connectedServices = 0;
        broadcast(e);
    } else {
        broadcast(e);
    }
    Value le = event("leState");
    le.set("state", leState());
    for (auto &p : peers_) {
        if (p.leRole.empty()) continue;
        // Advertising ends with the power and is not resumed here when the module comes back on.
        if (!on) p.leAdvertising = false;
        p.connection->send(le);
    }
    if (!on) return;
    // Runs after the power event, so sessions learn that the module is on before they hear of
    // connections. Devices connected only through a later request are not restored.
    for (auto &[address, d] : devices_)
        if (d.addedConnected) setConnected(d, d.state.services);
}

// Peers that have not attached, such as a pure control connection, are skipped.
void BluetoothServer::broadcast(const Value &e) {
    for (auto &p : peers_)
        if (p.session) p.connection->send(e);
}

void BluetoothServer::loadLinkKeys() {
    const std::string path = linkKeyFile();
    struct stat st {};
    // lstat() looks at the entry itself, so a symbolic link whose target is gone still counts as
    // present and goes on to the read below.
    if (::lstat(path.c_str(), &st) != 0) return;  // none stored yet
    Error error;
    auto bytes = crypto::readSecretFile(path, &error);
    std::optional<Value> stored;
    // A failed read, a failed parse and a top level that is not a dictionary all leave "all" null
    // and share the handling below; "bytes" then tells the log message which kind it was.
    if (bytes) stored = plist::parse(Bytes(bytes->data(), bytes->data() + bytes->size()));
    const Value::Dictionary *all = stored ? stored->asDictionary() : nullptr;
    if (!all) {
        // The keys of every device paired: kept for a person to look at, not
        // written over by the next key stored.
        auto aside = paths::setAsideUnreadable(path);
        logger().error("Stored link keys unreadable (%s); none taken, %s",
                       bytes ? std::string("not a dictionary") : error.localizedDescription(),
                       aside ? "set aside as " + *aside : std::string("and they cannot be set aside"));
        return;
    }
    for (const auto &[text, entry] : *all) {
        auto address = addressFromString(text);
        const Value *k = entry.get("key");
        // A malformed entry is skipped by itself and the remaining devices are still loaded.
        if (!address || !k || !k->asData() || k->asData()->size() != LinkKey().size()) continue;
        // A device restored from its key is known and paired but offers no profiles until it is
        // added.
        Device &d = devices_[*address];
        d.state.address = *address;
        if (const Value *n = entry.get("name"); n && n->asString() && d.state.name.empty()) d.state.name = *n->asString();
        std::copy(k->asData()->begin(), k->asData()->end(), d.linkKey.begin());
        d.state.linkKeyAttribute = static_cast<uint32_t>(entry.get("attribute") ? entry.get("attribute")->uintValue() : 0);
        d.state.linkKeyFlags = static_cast<uint32_t>(entry.get("flags") ? entry.get("flags")->uintValue() : 0);
        d.state.paired = true;
    }
}

// Rewrites the whole file from devices_, one entry per paired device under its address string. A
// false return makes storeLinkKey put the device back as it was.
bool BluetoothServer::saveLinkKeys() {
    Value all = Value::dictionary();
    for (const auto &[address, d] : devices_) {
        if (!d.state.paired) continue;
        Value entry = Value::dictionary();
        entry.set("key", Bytes(d.linkKey.begin(), d.linkKey.end()));
        entry.set("name", d.state.name);
        entry.set("attribute", uint64_t{d.state.linkKeyAttribute});
        entry.set("flags", uint64_t{d.state.linkKeyFlags});
        all.set(addressToString(address), std::move(entry));
    }
    auto bytes = plist::serialize(all, plist::Format::Binary);
    Error error;
    // The folder is prepared before the file is written into it, and the first step that fails
    // stops the rest.
    if (!bytes || !crypto::prepareSecretFolder(linkKeyFolder(), &error) ||
        !crypto::writeSecretFile(linkKeyFile(), *bytes, &error)) {
        logger().error("Link keys not stored: %s", error.localizedDescription());
        return false;
    }
    return true;
}

}  // namespace platform::bluetooth
