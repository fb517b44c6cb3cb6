// The paired-device registry half of RelayServer: the registry's state and
// its file, its IPC service, pairing over the link, unpairing and switching
// the active device.

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/devicefacts/device_facts.h"
#include "platform/ipc/error_event.h"
#include "platform/pairing/tr_constants.h"
#include "platform/paths/paths.h"
#include "platform/relay/link/link_frame.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/relay/relay_protocol.h"
#include "platform/relay/server/relay_server_impl.h"
#include "platform/value/plist.h"

namespace platform::relay::server {

namespace p = protocol;
using namespace platform::pairing;

namespace {

Bytes randomBytes(size_t n) {
    Bytes out(n);
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::getrandom(out.data() + done, n - done, 0);
        if (got > 0) done += static_cast<size_t>(got);
    }
    return out;
}

// Six decimal digits, each uniform.
std::string randomPin() {
    std::string pin;
    while (pin.size() < 6) {
        for (uint8_t b : randomBytes(8)) {
            if (b < 250 && pin.size() < 6) pin.push_back(static_cast<char>('0' + b % 10));
        }
    }
    return pin;
}

bool sameSecret(const Bytes &a, const Bytes &b) {
    if (a.size() != b.size() || a.empty()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

bool sameSecret(const std::string &a, const std::string &b) {
    return sameSecret(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end()));
}

std::string stringOr(const Value &v, std::string_view key, std::string def = {}) {
    const Value *e = v.get(key);
    const std::string *s = e ? e->asString() : nullptr;
    return s && s->size() <= 256 ? *s : def;
}

Error registryError(int64_t code, std::string description) {
    return Error::make(TRErrorDomain, code, std::move(description));
}

Value deviceInfo(const std::string &id) {
    Value info = Value::dictionary();
    info.set(TRPairedDeviceRegistryDeviceKey, id);
    return info;
}

}  // namespace

// ---- state -------------------------------------------------------------------

bool RelayServer::Impl::loadRegistry(Error *error) {
    const std::string &path = options.registryPath;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        Error why;
        auto value = plist::readFile(path, &why);
        if (!value || !value->isDictionary()) {
            // It holds the link keys of every phone paired: kept for a person
            // to look at, never written over by the registry begun anew.
            auto aside = paths::setAsideUnreadable(path);
            if (!aside) {
                const std::string reason = strerror(errno);
                serverLog().error("The registry at %s cannot be read (%@) nor set aside: %s", path, why, reason);
                setError(error, registryError(TRErrorUnknown, "the registry cannot be read nor set aside: " + reason));
                return false;
            }
            serverLog().error("The registry at %s cannot be read (%@); it is set aside as %s and begun anew", path,
                              why, *aside);
        } else {
            wristID = stringOr(*value, "wrist");
            active = stringOr(*value, "active");
            if (const auto *list = value->get("devices") ? value->get("devices")->asArray() : nullptr) {
                for (const auto &e : *list) {
                    PairedDevice d;
                    d.id = stringOr(e, "id");
                    auto pairing = Value::Uuid::fromString(stringOr(e, "pairingID"));
                    const Value *key = e.get("linkKey");
                    if (!link::isValidIdentifier(d.id) || !pairing || !key || !key->isData()) continue;
                    d.pairingID = *pairing;
                    d.linkKey = *key->asData();
                    d.name = stringOr(e, "name");
                    d.model = stringOr(e, "model");
                    d.productVersion = stringOr(e, "productVersion");
                    d.buildVersion = stringOr(e, "buildVersion");
                    d.hardwareModel = stringOr(e, "hardwareModel");
                    d.systemName = stringOr(e, "systemName");
                    d.internalInstall = e.get("internal") && e.get("internal")->boolValue();
                    d.pairedAt = e.get("pairedAt") ? e.get("pairedAt")->realValue() : 0;
                    devices.push_back(std::move(d));
                }
            }
        }
    }
    if (!device(active)) active = devices.empty() ? std::string() : devices.front().id;
    if (!link::isValidIdentifier(wristID)) wristID = Value::Uuid::random().string();
    compatibilityState = devices.empty() ? TRCompatibilityStateInvalid : TRCompatibilityStateNormal;
    status = TRStatusIdle;
    saveRegistry();
    return true;
}

bool RelayServer::Impl::saveRegistry(const std::string &leaving) {
    Value list = Value::array();
    const bool activeLeaves = !leaving.empty() && active == leaving;
    std::string activeThen = activeLeaves ? std::string() : active;
    for (const auto &d : devices) {
        if (!leaving.empty() && d.id == leaving) continue;
        if (activeLeaves && activeThen.empty()) activeThen = d.id;
        Value e = Value::dictionary();
        e.set("id", d.id);
        e.set("pairingID", d.pairingID.string());
        e.set("linkKey", d.linkKey);
        e.set("name", d.name);
        e.set("model", d.model);
        e.set("productVersion", d.productVersion);
        e.set("buildVersion", d.buildVersion);
        e.set("hardwareModel", d.hardwareModel);
        e.set("systemName", d.systemName);
        e.set("internal", d.internalInstall);
        e.set("pairedAt", d.pairedAt);
        list.push(std::move(e));
    }
    Value root = Value::dictionary();
    root.set("wrist", wristID);
    root.set("active", activeThen);
    root.set("devices", std::move(list));
    const std::string &path = options.registryPath;
    paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
    Error error;
    // The link keys are secrets: the file is the owner's alone.
    if (plist::writeFileAtomically(path, root, plist::Format::Binary, &error, 0600)) return true;
    serverLog().error("Cannot save the registry: %@", error);
    return false;
}

PairedDevice *RelayServer::Impl::device(const std::string &id) {
    if (id.empty()) return nullptr;
    for (auto &d : devices)
        if (d.id == id) return &d;
    return nullptr;
}

PairedDevice *RelayServer::Impl::activeDevice() { return device(active); }

std::string RelayServer::Impl::pairingDataStore(const PairedDevice &d) const {
    return options.pairingStoreFolder + "/" + d.pairingID.string() + "/";
}

void RelayServer::Impl::startPeer(PairedDevice &d) {
    d.peer = std::make_unique<link::LinkPeer>(d.id, *store, queue, *this, options.resourceFolder + "/Incoming");
    d.peer->load();
}

Value RelayServer::Impl::snapshot() const {
    Value list = Value::array();
    for (const auto &d : devices) {
        Value props = Value::dictionary();
        props.set(TRDevicePropertyIdentifier, d.id);
        props.set(TRDevicePropertyBluetoothID, d.id);
        props.set(TRDevicePropertyPairingID, d.pairingID.string());
        props.set(TRDevicePropertyPairingDataStore, pairingDataStore(d));
        props.set(TRDevicePropertyName, d.name);
        props.set(TRDevicePropertyModel, d.model);
        props.set(TRDevicePropertyProductVersion, d.productVersion);
        props.set(TRDevicePropertySystemBuildVersion, d.buildVersion);
        props.set(TRDevicePropertyHardwareModel, d.hardwareModel);
        props.set(TRDevicePropertySystemName, d.systemName);
        props.set(TRDevicePropertyIsInternalInstall, d.internalInstall);
        props.set(TRDevicePropertyIsPaired, true);
        props.set(TRDevicePropertyIsActive, d.id == active);
        props.set(TRDevicePropertyPairedDate, Value::Date::fromUnixTime(d.pairedAt));
        Value e = Value::dictionary();
        e.set(p::kId, d.id);
        e.set(p::kProperties, std::move(props));
        list.push(std::move(e));
    }
    Value s = Value::dictionary();
    s.set(p::kDevices, std::move(list));
    if (!active.empty()) s.set(p::kActive, active);
    s.set(p::kStatus, status);
    s.set(p::kCompatibilityState, compatibilityState);
    if (!advertisingMode.empty()) s.set(p::kAdvertisingName, advertisingName);
    return s;
}

// ---- the registry service ----------------------------------------------------

void RelayServer::Impl::serveRegistryPeer(const std::shared_ptr<ipc::Connection> &peer) {
    RegistryClient client;
    client.connection = peer;
    client.mayPair = peer->hasEntitlement(kTRPairingEntitlement);
    client.mayRead = client.mayPair || peer->hasEntitlement(kTRRegistryEntitlement);
    registryClients[peer.get()] = client;
    std::weak_ptr<ipc::Connection> weakPeer = peer;
    std::weak_ptr<RelayServer> weakSelf = self;
    peer->setEventHandler([weakPeer, weakSelf](const Value &message) {
        auto s = weakSelf.lock();
        auto c = weakPeer.lock();
        if (!s || !c) return;
        if (message == ipc::kErrorConnectionInvalid) {
            s->impl_->registryClients.erase(c.get());
            return;
        }
        if (ipc::isErrorEvent(message)) return;
        s->impl_->handleRegistryMessage(c, message);
    });
    peer->activate();
}

void RelayServer::Impl::handleRegistryMessage(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    auto it = registryClients.find(peer.get());
    if (it == registryClients.end() || cancelled) return;
    RegistryClient &client = it->second;
    const Value *opValue = message.get(p::kOp);
    const std::string op = opValue && opValue->asString() ? *opValue->asString() : std::string();
    auto refuse = [&](int64_t code, std::string why) { replyTo(peer, message, registryError(code, std::move(why))); };
    const bool changes = op != p::kOpSubscribe && op != p::kOpSnapshot;
    if (!client.mayRead || (changes && !client.mayPair)) {
        serverLog().error("Refusing %@ the registry request %s: not entitled", peer->peer(), op);
        return refuse(TRErrorNotEntitled, "not entitled to " + op);
    }
    if (op == p::kOpSubscribe || op == p::kOpSnapshot) {
        if (op == p::kOpSubscribe) client.subscribed = true;
        return replyTo(peer, message, std::nullopt, {{p::kSnapshot, snapshot()}});
    }
    if (op == p::kOpAdvertise) {
        const std::string mode = stringOr(message, p::kMode);
        if (mode != "oob" && mode != "passcode") return refuse(TRErrorInvalidArguments, "mode is oob or passcode");
        if (status == TRStatusUnpairing || pendingSwitch) return refuse(TRErrorBusy, "the registry is busy");
        advertise(mode, stringOr(message, p::kName));
        return replyTo(peer, message, std::nullopt);
    }
    if (op == p::kOpAbort) {
        abortPairing(stringOr(message, p::kReason, TRPairingAbortReasonUserRequest));
        return replyTo(peer, message, std::nullopt);
    }
    if (op == p::kOpUnpair) {
        const Value *options = message.get(p::kOptions);
        const bool obliterate =
            options && options->get(TRUnpairOptionObliterate) && options->get(TRUnpairOptionObliterate)->boolValue();
        auto error = unpair(stringOr(message, p::kDevice), obliterate, true);
        return replyTo(peer, message, error);
    }
    if (op == p::kOpSetActive) {
        Value request = message;
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        startSwitch(stringOr(message, p::kDevice), [weakPeer, request](std::optional<Error> e) {
            if (auto c = weakPeer.lock()) replyTo(c, request, e);
        });
        return;
    }
    if (op == p::kOpOOBKey) {
        Value::Dictionary extra;
        if (!oobKey.empty()) extra[p::kKey] = oobKey;
        return replyTo(peer, message, std::nullopt, std::move(extra));
    }
    refuse(TRErrorInvalidArguments, "unknown op " + op);
}

void RelayServer::Impl::registryEvent(const std::string &name, Value userInfo, bool secret) {
    Value event = Value::dictionary();
    event.set(p::kEvent, name);
    event.set(p::kUserInfo, userInfo.isNull() ? Value::dictionary() : std::move(userInfo));
    event.set(p::kSnapshot, snapshot());
    for (auto &[raw, client] : registryClients) {
        if (!client.subscribed || (secret && !client.mayPair)) continue;
        if (auto c = client.connection.lock()) c->send(event);
    }
}

void RelayServer::Impl::setStatus(int64_t newStatus, int64_t newCompatibility) {
    const bool statusChanged = newStatus != status;
    const bool compatibilityChanged = newCompatibility != compatibilityState;
    status = newStatus;
    compatibilityState = newCompatibility;
    announceStatus(statusChanged, compatibilityChanged);
}

void RelayServer::Impl::announceStatus(bool statusChanged, bool compatibilityChanged) {
    if (statusChanged) registryEvent(TRPairedDeviceRegistryStatusDidChangeNotification, {});
    if (compatibilityChanged) {
        Value info = Value::dictionary();
        info.set(TRPairedDeviceRegistryCompatibilityStateKey, compatibilityState);
        registryEvent(TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification, std::move(info));
    }
}

// ---- pairing -------------------------------------------------------------------

void RelayServer::Impl::advertise(const std::string &mode, const std::string &name) {
    advertisingMode = mode;
    advertisingName = name;
    pin.clear();
    wrongPins = 0;
    serverLog().notice("Advertising for pairing as \"%s\" (%s)", name, mode);
    setStatus(TRStatusPairing, TRCompatibilityStateCheck);
    if (mode == "oob") {
        oobKey = randomBytes(32);
        Value info = Value::dictionary();
        info.set(TRPairedDeviceRegistryOOBKeyKey, oobKey);
        registryEvent(TRPairedDeviceRegistryOOBKeyDidChangeNotification, std::move(info), true);
    } else if (!oobKey.empty()) {
        oobKey.clear();
        registryEvent(TRPairedDeviceRegistryOOBKeyDidChangeNotification, {}, true);
    }
}

void RelayServer::Impl::endAdvertising() {
    advertisingMode.clear();
    pin.clear();
    wrongPins = 0;
    // The key's event carries a snapshot too: it already shows the registry
    // idle, so a device just paired is never seen still pairing.
    const int64_t compatibility = devices.empty() ? TRCompatibilityStateInvalid : TRCompatibilityStateNormal;
    const bool statusChanged = status != TRStatusIdle;
    const bool compatibilityChanged = compatibilityState != compatibility;
    status = TRStatusIdle;
    compatibilityState = compatibility;
    if (!oobKey.empty()) {
        oobKey.clear();
        registryEvent(TRPairedDeviceRegistryOOBKeyDidChangeNotification, {}, true);
    }
    announceStatus(statusChanged, compatibilityChanged);
}

void RelayServer::Impl::failPairing(int64_t code, const std::string &why) {
    serverLog().error("Pairing failed: %s", why);
    Value info = Value::dictionary();
    Error error = registryError(code, why);
    error.userInfo()["englishMessage"] = Value(why);  // what the setup screens show
    info.set(TRPairedDeviceRegistryErrorKey, error.toValue());
    registryEvent(TRPairedDeviceRegistryDeviceDidFailToPairNotification, std::move(info));
    endAdvertising();
}

void RelayServer::Impl::abortPairing(const std::string &reason) {
    bool pairing = !advertisingMode.empty();
    std::vector<link::LinkConnection *> pending;
    for (auto &[raw, state] : links) {
        if (state.stage == LinkState::Stage::Pin) pending.push_back(raw);
    }
    for (auto *raw : pending) {
        refuseLink(links.at(raw), kRLYErrorCancelled, "pairing aborted");
        pairing = true;
    }
    if (!pairing) return;
    failPairing(TRErrorPairingAborted, "pairing aborted: " + reason);
}

void RelayServer::Impl::refuseLink(LinkState &state, int64_t code, const std::string &why) {
    serverLog().error("Refusing the phone %s: %s", state.device.empty() ? "(unknown)" : state.device, why);
    Value frame = Value::dictionary();
    frame.set("k", link::kFrameWelcome);
    frame.set("accepted", false);
    frame.set("error", code);
    state.connection->send(frame);
    state.connection->close();
}

void RelayServer::Impl::handleHello(LinkState &state, const Value &frame) {
    const Value *version = frame.get("v");
    if (!version || version->intValue() != link::kLinkVersion)
        return refuseLink(state, kRLYErrorInvalidArguments, "unsupported link version");
    const std::string id = stringOr(frame, "device");
    if (!link::isValidIdentifier(id)) return refuseLink(state, kRLYErrorInvalidArguments, "bad device identifier");
    const std::string transport = stringOr(frame, "transport", "local");
    if (transport != "local" && transport != "cloud") return refuseLink(state, kRLYErrorInvalidArguments, "bad transport");
    state.device = id;
    state.hello = frame;
    state.cloud = transport == "cloud";

    if (const Value *key = frame.get("linkKey")) {
        PairedDevice *d = device(id);
        if (!d || !key->isData() || !sameSecret(d->linkKey, *key->asData()))
            return refuseLink(state, kRLYErrorNotEntitled, "not a paired phone");
        d->name = stringOr(frame, "name", d->name);
        d->model = stringOr(frame, "model", d->model);
        d->productVersion = stringOr(frame, "productVersion", d->productVersion);
        d->hardwareModel = stringOr(frame, "hardwareModel", d->hardwareModel);
        d->systemName = stringOr(frame, "systemName", d->systemName);
        if (const Value *internal = frame.get("internal")) d->internalInstall = internal->boolValue();
        const std::string build = stringOr(frame, "buildVersion", d->buildVersion);
        const bool newBuild = build != d->buildVersion;
        d->buildVersion = build;
        if (newBuild) {
            saveRegistry();
            registryEvent(TRPairedDeviceRegistryPairedDeviceDidChangeVersionNotification, deviceInfo(id));
            postNamed(TRPairedDeviceRegistryPairedDeviceDidChangeVersionNotification);
        }
        return welcome(state, *d, false);
    }
    const Value *pair = frame.get("pair");
    if (!pair || !pair->isDictionary()) return refuseLink(state, kRLYErrorNoDevice, "not paired and not pairing");
    const std::string mode = stringOr(*pair, "mode");
    // A PIN, which the wrist shows, pairs whenever it advertises; the
    // out-of-band key exists only while it advertises out of band.
    if (advertisingMode.empty() || (mode == "oob" && advertisingMode != "oob") || (mode != "oob" && mode != "pin"))
        return refuseLink(state, kRLYErrorRefused, "the wrist is not advertising for this way of pairing");

    postNamed(TRPairedDeviceRegistryIsBeginningToPairNotification);
    registryEvent(TRPairedDeviceRegistryDeviceDidReceivePairingRequestNotification, deviceInfo(id));
    if (mode == "oob") {
        const Value *key = pair->get("key");
        if (!key || !key->isData() || !sameSecret(oobKey, *key->asData())) {
            refuseLink(state, kRLYErrorNotEntitled, "wrong out-of-band key");
            return failPairing(TRErrorWrongKey, "the phone gave a wrong out-of-band key");
        }
        return completePairing(state);
    }
    pin = randomPin();
    Value info = deviceInfo(id);
    info.set(TRPairedDeviceRegistryPasscodeKey, pin);
    registryEvent(TRPairedDeviceRegistryDeviceNeedsPasscodeNotification, std::move(info), true);
    state.stage = LinkState::Stage::Pin;
    Value ask = Value::dictionary();
    ask.set("k", link::kFrameWelcome);
    ask.set("accepted", false);
    ask.set("pinRequired", true);
    state.connection->send(ask);
}

void RelayServer::Impl::handlePin(LinkState &state, const Value &frame) {
    const std::string given = stringOr(frame, "pin");
    // The pairing it asked for has ended (another phone paired, or it
    // failed) or begun anew: this phone is late, and nothing fails again.
    if (pin.empty()) return refuseLink(state, kRLYErrorRefused, "no pairing under way");
    if (sameSecret(pin, given)) return completePairing(state);
    // A phone that comes again is shown a new PIN, not given its tries anew.
    ++state.pinAttempts;
    if (++wrongPins >= 3) {
        refuseLink(state, kRLYErrorNotEntitled, "wrong PIN");
        return failPairing(TRErrorTooManyAttempts, "too many wrong PINs");
    }
    Value again = Value::dictionary();
    again.set("k", link::kFrameWelcome);
    again.set("accepted", false);
    again.set("pinRequired", true);
    again.set("error", static_cast<int64_t>(kRLYErrorNotEntitled));
    state.connection->send(again);
}

void RelayServer::Impl::completePairing(LinkState &state) {
    const std::string id = state.device;
    // A phone pairing again starts afresh.
    if (device(id) && unpair(id, false, false)) {
        refuseLink(state, kRLYErrorStoreFailed, "the pairing cannot be kept");
        return failPairing(TRErrorUnknown, "the pairing cannot be kept");
    }

    PairedDevice d;
    d.id = id;
    d.pairingID = Value::Uuid::random();
    d.name = stringOr(state.hello, "name", "Phone");
    d.model = stringOr(state.hello, "model");
    d.productVersion = stringOr(state.hello, "productVersion");
    d.buildVersion = stringOr(state.hello, "buildVersion");
    d.hardwareModel = stringOr(state.hello, "hardwareModel");
    d.systemName = stringOr(state.hello, "systemName");
    d.internalInstall = state.hello.get("internal") && state.hello.get("internal")->boolValue();
    d.linkKey = randomBytes(link::kLinkKeySize);
    d.pairedAt = link::unixNow();
    paths::makeDirectories(pairingDataStore(d), 0700);
    devices.push_back(std::move(d));
    PairedDevice &added = devices.back();
    const bool becameActive = active.empty();
    if (becameActive) active = id;
    if (!saveRegistry()) {
        // A link key the registry does not hold would be refused after a restart.
        std::error_code ignored;
        std::filesystem::remove_all(pairingDataStore(added), ignored);
        devices.pop_back();
        if (becameActive) active.clear();
        refuseLink(state, kRLYErrorStoreFailed, "the pairing cannot be kept");
        return failPairing(TRErrorUnknown, "the pairing cannot be kept");
    }
    startPeer(added);
    serverLog().notice("Paired with %s \"%s\" (pairing %s)", id, added.name, added.pairingID.string());

    endAdvertising();
    registryEvent(TRPairedDeviceRegistryDeviceDidPairNotification, deviceInfo(id));
    postNamed(TRPairedDeviceRegistryDeviceDidPairNotification);
    if (becameActive) {
        registryEvent(TRPairedDeviceRegistryDeviceDidBecomeActiveNotification, deviceInfo(id));
        postNamed(TRPairedDeviceRegistryDeviceDidBecomeActiveNotification);
    }
    welcome(state, added, true);
    broadcastDevices({"devices", "accounts"});
}

void RelayServer::Impl::welcome(LinkState &state, PairedDevice &d, bool paired) {
    Value frame = Value::dictionary();
    frame.set("k", link::kFrameWelcome);
    frame.set("accepted", true);
    frame.set("wrist", wristID);
    frame.set("name", devicefacts::stringAnswer("UserAssignedDeviceName").value_or("Wrist Device"));
    frame.set("pairingID", d.pairingID.string());
    if (paired) frame.set("linkKey", d.linkKey);
    state.connection->send(frame);
    state.stage = LinkState::Stage::Open;
    d.peer->attach(state.connection, state.cloud);
}

// ---- unpairing and switching ---------------------------------------------------

std::optional<Error> RelayServer::Impl::unpair(const std::string &deviceID, bool obliterate, bool tellPhone) {
    if (deviceID.empty()) {
        if (!obliterate) return registryError(TRErrorNoDevice, "no device to unpair");
        options.obliterate("");
        return std::nullopt;
    }
    PairedDevice *d = device(deviceID);
    if (!d) return registryError(TRErrorNoDevice, "no paired device " + deviceID);
    // Written without the device first: an unpairing the registry cannot
    // keep changes nothing, rather than coming back at the next start with
    // its messages gone and its phone told.
    if (!saveRegistry(deviceID)) return registryError(TRErrorUnknown, "the unpairing cannot be kept");
    serverLog().notice("Unpairing %s%s", deviceID, obliterate ? " and obliterating" : "");
    setStatus(TRStatusUnpairing, compatibilityState);
    if (tellPhone && d->peer && d->peer->isConnected()) {
        Value frame = Value::dictionary();
        frame.set("k", link::kFrameUnpair);
        d->peer->sendControl(frame);
    }
    if (d->peer) d->peer->forget();  // closes its link too
    devices.erase(devices.begin() + (d - devices.data()));
    const bool wasActive = active == deviceID;
    if (wasActive) active = devices.empty() ? std::string() : devices.front().id;
    registryEvent(TRPairedDeviceRegistryDeviceDidUnpairNotification, deviceInfo(deviceID));
    postNamed(TRPairedDeviceRegistryDeviceDidUnpairNotification);
    if (wasActive && !active.empty()) {
        registryEvent(TRPairedDeviceRegistryDeviceDidBecomeActiveNotification, deviceInfo(active));
        postNamed(TRPairedDeviceRegistryDeviceDidBecomeActiveNotification);
    }
    setStatus(TRStatusIdle, devices.empty() ? TRCompatibilityStateInvalid : TRCompatibilityStateNormal);
    broadcastDevices({"devices", "accounts"});
    if (pendingSwitch && pendingSwitch->to == deviceID) finishSwitch();
    if (obliterate) options.obliterate(deviceID);
    return std::nullopt;
}

void RelayServer::Impl::startSwitch(const std::string &to, std::function<void(std::optional<Error>)> done) {
    if (!device(to)) return done(registryError(TRErrorNoDevice, "no paired device " + to));
    if (to == active) return done(std::nullopt);
    if (pendingSwitch) {
        if (pendingSwitch->to == to) {
            pendingSwitch->done.push_back(std::move(done));
            return;
        }
        return done(registryError(TRErrorBusy, "a switch is under way"));
    }
    serverLog().notice("Switching the active device from %s to %s", active.empty() ? "none" : active, to);
    if (!active.empty()) registryEvent(TRPairedDeviceRegistryDeviceDidBecomeInactiveNotification, deviceInfo(active));

    PendingSwitch sw;
    sw.to = to;
    sw.token = nextToken++;
    sw.done.push_back(std::move(done));
    Value deviceValue;
    const Value all = relayDevices();
    for (const auto &e : *all.asArray())
        if (e.get(p::kDeviceID)->stringValue() == to) deviceValue = e;
    for (auto &[raw, client] : relayClients) {
        if (client.service.empty()) continue;
        auto c = client.connection.lock();
        if (!c) continue;
        Value event = Value::dictionary();
        event.set(p::kEvent, p::kEventSwitch);
        event.set(p::kToken, sw.token);
        event.set(p::kDevice, deviceValue);
        if (c->send(event)) sw.waiting.insert(raw);
    }
    pendingSwitch = std::move(sw);
    if (pendingSwitch->waiting.empty()) return finishSwitch();
    std::weak_ptr<RelayServer> weak = self;
    const uint64_t token = pendingSwitch->token;
    pendingSwitch->timer = dispatch::TimerSource::create(queue, [weak, token] {
        auto s = weak.lock();
        if (!s || !s->impl_->pendingSwitch || s->impl_->pendingSwitch->token != token) return;
        serverLog().error("Not every client acknowledged the switch; going on");
        s->impl_->finishSwitch();
    });
    pendingSwitch->timer->schedule(options.switchAckTimeout);
    pendingSwitch->timer->resume();
}

void RelayServer::Impl::switchAcknowledged(ipc::Connection *connection, uint64_t token) {
    if (!pendingSwitch || pendingSwitch->token != token) return;
    pendingSwitch->waiting.erase(connection);
    if (pendingSwitch->waiting.empty()) finishSwitch();
}

void RelayServer::Impl::finishSwitch() {
    if (!pendingSwitch) return;
    PendingSwitch sw = std::move(*pendingSwitch);
    pendingSwitch.reset();
    if (sw.timer) sw.timer->cancel();
    std::optional<Error> result;
    const std::string before = active;
    if (!device(sw.to)) {
        result = registryError(TRErrorNoDevice, "the device was unpaired during the switch");
    } else {
        active = sw.to;
        if (saveRegistry()) {
            registryEvent(TRPairedDeviceRegistryDeviceDidBecomeActiveNotification, deviceInfo(active));
            postNamed(TRPairedDeviceRegistryDeviceDidBecomeActiveNotification);
            broadcastDevices({"devices"});
        } else {
            // Held only here, the switch would be undone by the next start:
            // the device that was active stays so, and is told so again.
            active = before;
            result = registryError(TRErrorUnknown, "the switch cannot be kept");
            if (device(active))
                registryEvent(TRPairedDeviceRegistryDeviceDidBecomeActiveNotification, deviceInfo(active));
        }
    }
    for (auto &d : sw.done) d(result);
}

}  // namespace platform::relay::server
