#include "accessory/features/oob_pairing.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/identification_info.h"
#include "accessory/session/logging.h"
#include "platform/base/format.h"
#include "platform/crypto/random.h"

namespace accessory {
namespace {

namespace bt = platform::bluetooth;
using platform::Bytes;

constexpr int kStatusNoFeature = 19;
constexpr const char *kSessionName = "com.ovrin.accylinkd.OOBPairing";

std::atomic<int64_t> gAttachWaitMs{10000};
std::atomic<int64_t> gRetryDelayMs{5000};

void note(std::string_view fmt, auto... args) { Acp2Log(kAcp2LogCategoryOOBBTPairing, "#green", fmt, args...); }
void warn(std::string_view fmt, auto... args) { Acp2LogWarning(kAcp2LogCategoryOOBBTPairing, "#yellow", fmt, args...); }
#define OOB_FAULT(...) Acp2LogError(kAcp2LogCategoryOOBBTPairing, "#red", __VA_ARGS__)

std::string macText(const Bytes &mac) {
    std::string out;
    char part[4];
    for (size_t i = 0; i < mac.size(); ++i) {
        std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", mac[i]);
        out += part;
    }
    return out;
}

}  // namespace

void Acp2MsgOOBBTPairing::setBTAttachWaitForTesting(std::chrono::milliseconds wait) { gAttachWaitMs = wait.count(); }
void Acp2MsgOOBBTPairing::setBTAttachRetryDelayForTesting(std::chrono::milliseconds delay) {
    gRetryDelayMs = delay.count();
}

std::shared_ptr<Acp2MsgOOBBTPairing> Acp2MsgOOBBTPairing::initWithConnection(
    const std::shared_ptr<Acp2Connection> &connection) {
    if (!connection) return nullptr;
    auto made = std::make_shared<Acp2MsgOOBBTPairing>(Private{}, connection);
    // Work waits for the session at most the attach wait, without holding a
    // worker thread meanwhile.
    std::weak_ptr<Acp2MsgOOBBTPairing> weak = made;
    platform::dispatch::Queue::global()->after(std::chrono::milliseconds(gAttachWaitMs.load()), [weak] {
        if (auto self = weak.lock()) self->settle();
    });
    made->attach(false);
    return made;
}

Acp2MsgOOBBTPairing::Acp2MsgOOBBTPairing(Private, std::shared_ptr<Acp2Connection> connection)
    : _BTSessionQueue(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.OOBPairingBTQueue")),
      _processingQueue(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.OOBPairingProcessingQueue")),
      _connection(std::move(connection)) {}

Acp2MsgOOBBTPairing::~Acp2MsgOOBBTPairing() {
    std::shared_ptr<bt::Session> s;
    {
        std::lock_guard lock(mutex_);
        s = std::exchange(_BTSession, nullptr);
    }
    if (s) {
        s->detach();
        note("Detached BT session");
    }
}

void Acp2MsgOOBBTPairing::attach(bool retry) {
    std::weak_ptr<Acp2MsgOOBBTPairing> weak = weak_from_this();
    auto s = bt::Session::attach(kSessionName, _BTSessionQueue,
                                 [weak](const std::shared_ptr<bt::Session> &session, bt::SessionEvent event,
                                        int32_t result) {
                                     if (auto self = weak.lock()) self->sessionEvent(session, event, result);
                                 });
    if (!s) {
        OOB_FAULT("unable to attach BT session");
        return;
    }
    std::lock_guard lock(mutex_);
    if (shuttingDown_) {
        s->detach();
        return;
    }
    // Held while it attaches; its failure may already have been heard, and
    // then the retry's session replaces it.
    if (!_isBTReady) _BTSession = s;
    if (retry) note("2nd attempted to establish BT session started");
}

void Acp2MsgOOBBTPairing::attachFailed(const std::shared_ptr<bt::Session> &session) {
    bool retry = false;
    {
        std::lock_guard lock(mutex_);
        if (_BTSession == session) _BTSession = nullptr;
        retry = !shuttingDown_ && !retried_;
        retried_ = true;
    }
    if (session) session->detach();
    if (!retry) {
        OOB_FAULT("BT session attach failed, not retrying");
        return;
    }
    // The stack could not be reached: a second attempt, once.
    OOB_FAULT("BT server unreachable, retrying the attach in %lld ms", static_cast<long long>(gRetryDelayMs.load()));
    std::weak_ptr<Acp2MsgOOBBTPairing> weak = weak_from_this();
    platform::dispatch::Queue::global()->after(std::chrono::milliseconds(gRetryDelayMs.load()), [weak] {
        if (auto self = weak.lock()) self->attach(true);
    });
}

void Acp2MsgOOBBTPairing::sessionEvent(const std::shared_ptr<bt::Session> &session, bt::SessionEvent event,
                                       int32_t result) {
    bool wasReady = false;
    {
        std::lock_guard lock(mutex_);
        wasReady = _isBTReady;
    }
    if (result != 0) {
        note("ERROR - %s:%s - %d called with a BTResult of %d", "oob_pairing.cpp", __func__, __LINE__, result);
        if (!wasReady) attachFailed(session);
        return;
    }
    if (event == bt::kSessionAttached) {
        note("BT session attached");
        if (!session) {
            OOB_FAULT("attached without a BT session");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (shuttingDown_) return;
            _BTSession = session;
            _isBTReady = true;
        }
        note("Successfully established BT session");
        settle();
    } else if (event == bt::kSessionTerminated) {
        note("BT session terminated");
        if (!wasReady) {
            attachFailed(session);
            return;
        }
        std::shared_ptr<bt::Session> old;
        {
            std::lock_guard lock(mutex_);
            _isBTReady = false;
            if (_BTSession == session) old = std::exchange(_BTSession, nullptr);
        }
        if (old) old->detach();
    } else {
        warn("<WARNING> Unhandled BT session event %d", static_cast<int>(event));
    }
}

void Acp2MsgOOBBTPairing::perform(platform::dispatch::Block work) {
    std::lock_guard lock(mutex_);
    if (!settled_) {
        if (pending_.empty())
            note("Blocking the processing queue while waiting for the BT session initialization to finish...");
        pending_.push_back(std::move(work));
        return;
    }
    _processingQueue->async(std::move(work));
}

void Acp2MsgOOBBTPairing::settle() {
    std::lock_guard lock(mutex_);
    if (settled_) return;
    settled_ = true;
    if (!pending_.empty()) note("Unblocking the processing queue");
    // Under the lock, so later work queues behind the waiting work.
    for (auto &work : pending_) _processingQueue->async(std::move(work));
    pending_.clear();
}

bool Acp2MsgOOBBTPairing::btUsable() {
    std::lock_guard lock(mutex_);
    return _isBTReady && !shuttingDown_;
}

std::shared_ptr<Acp2Connection> Acp2MsgOOBBTPairing::connection() {
    std::lock_guard lock(mutex_);
    return _connection;
}

std::shared_ptr<bt::Session> Acp2MsgOOBBTPairing::session() {
    std::lock_guard lock(mutex_);
    return _isBTReady ? _BTSession : nullptr;
}

void Acp2MsgOOBBTPairing::transmit(const std::shared_ptr<Acp2Connection> &connection, Acp2Message &message) {
    auto control = connection ? connection->ControlSession() : nullptr;
    if (!control) {
        OOB_FAULT("no control session to send 0x%04x", message.getMsgID());
        return;
    }
    if (const int status = control->transmitAcp2Msg(&message); status != 0)
        OOB_FAULT("sending 0x%04x failed: %d", message.getMsgID(), status);
}

void Acp2MsgOOBBTPairing::sendStop(const std::shared_ptr<Acp2Connection> &connection) {
    exchange_ = Exchange::Idle;
    note("Sending StopOOBBTPairing message");
    Acp2Message stop(kAcp2MsgStopOOBBTPairing);
    transmit(connection, stop);
}

void Acp2MsgOOBBTPairing::beginPairingWithCurrentAccessoryWithConnectionID(uint64_t connectionID) {
    note("Beginning OOB BT pairing");
    auto self = shared_from_this();
    perform([self, connectionID] {
        const bool ready = self->btUsable();
        auto connection = self->connection();
        if (!connection) return;
        note("Beginning OOB BT pairing, block execution in progress");
        self->_accessoryConnectionID = connectionID;
        if (!ready) {
            // Without the stack there is nothing to pair with.
            OOB_FAULT("BT session not ready, not beginning pairing");
            self->sendStop(connection);
            return;
        }
        Acp2Message begin(kAcp2MsgBeginOOBBTPairing);
        note("Transmitting message: 0x%04x", begin.getMsgID());
        auto control = connection->ControlSession();
        if (!control || control->transmitAcp2Msg(&begin) != 0) {
            OOB_FAULT("sending the begin message failed");
            return;
        }
        self->exchange_ = Exchange::Begun;
    });
}

void Acp2MsgOOBBTPairing::handleAccessoryInformation(AccessoryInformation information) {
    auto self = shared_from_this();
    perform([self, information] {
        const bool ready = self->btUsable();
        auto connection = self->connection();
        if (!connection) return;
        if (self->exchange_ != Exchange::Begun) {
            // Only an exchange this device began gets a key.
            OOB_FAULT("accessory information outside a pairing exchange");
        } else if (!ready) {
            OOB_FAULT("BT session not ready");
        } else if (self->serveAccessoryInformation(connection, information)) {
            self->exchange_ = Exchange::KeySent;
            return;
        }
        self->sendStop(connection);
    });
}

bool Acp2MsgOOBBTPairing::serveAccessoryInformation(const std::shared_ptr<Acp2Connection> &connection,
                                                    const AccessoryInformation &information) {
    if (information.unreadable || !information.componentID) {
        OOB_FAULT("accessory information unreadable");
        return false;
    }
    auto info = connection->IdentificationInfo();
    note("BTComponent ID: %x", *information.componentID);
    std::shared_ptr<Acp2TransportComponent> component;
    if (info && info->transportComponents()) {
        auto it = info->transportComponents()->find(*information.componentID);
        if (it != info->transportComponents()->end()) component = it->second;
    }
    if (!component) {
        OOB_FAULT("accessory BT component is nil");
        return false;
    }
    if (component->macAddr().size() < 6) {
        OOB_FAULT("accessory BT component MAC address is nil");
        return false;
    }
    bt::Address remote{};
    std::copy_n(component->macAddr().begin(), remote.size(), remote.begin());
    {
        std::lock_guard lock(mutex_);
        _currentRemoteMACAddress.assign(remote.begin(), remote.end());
    }
    note("Storing remote MAC Address: %s", macText(Bytes(remote.begin(), remote.end())));

    auto s = session();
    bt::Address local{};
    if (!s || s->localAddress(&local) != bt::kResultSuccess) {
        OOB_FAULT("unable to get local BT device MAC address");
        return false;
    }
    int32_t paired = 0;
    if (s->pairingStatus(remote, &paired) != bt::kResultSuccess) {
        OOB_FAULT("failed to get BT pairing status");
        return false;
    }
    if (paired == bt::kPairingStatusPaired) {
        note("Accessory already paired, skipping pairing process");
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        _currentRemoteBTDevice = remote;
    }
    bt::LinkKey key{};
    if (s->generateLinkKey(remote, &key) != bt::kResultSuccess) {
        OOB_FAULT("failed to generate link key");
        return false;
    }
    std::string name = info->accName();
    if (auto vehicle = info->vehicleInfo(); vehicle && !vehicle->displayName().empty()) name = vehicle->displayName();
    const uint32_t flags = connection->isDrivloSupportedOverWiFi() ? kAcp2OOBBTLinkKeyFlagDrivloOverWiFi : 0;
    if (s->storeLinkKey(remote, key, name, information.linkKeyAttribute, flags) != bt::kResultSuccess) {
        platform::crypto::wipe(key.data(), key.size());
        OOB_FAULT("failed to set link key");
        return false;
    }
    Acp2Message linkKey(kAcp2MsgOOBBTPairingLinkKey);
    Bytes keyBytes(key.begin(), key.end());
    platform::crypto::wipe(key.data(), key.size());
    linkKey.createParamWithIDAndQFData(0, std::move(keyBytes));
    linkKey.createParamWithIDAndQFData(1, Bytes(local.begin(), local.end()));
    transmit(connection, linkKey);
    // The key's bytes stay out of the log.
    note("Sent the link key message to %s", macText(Bytes(remote.begin(), remote.end())));
    return true;
}

void Acp2MsgOOBBTPairing::handleCompletionInformation(CompletionInformation information) {
    auto self = shared_from_this();
    perform([self, information] {
        auto connection = self->connection();
        if (!connection) return;
        if (information.unreadable) {
            OOB_FAULT("Error parsing param data");
        } else if (information.status) {
            Bytes mac;
            std::optional<bt::Address> device;
            {
                std::lock_guard lock(self->mutex_);
                mac = self->_currentRemoteMACAddress;
                device = self->_currentRemoteBTDevice;
            }
            note("Accessory completed OOB BT pairng with status (zero == success): %x, MAC Address: %s",
                 *information.status, macText(mac));
            Acp2EAManager::sharedManager().updateOOBBTPairingStatusForConnectionID(self->accessoryConnectionID(), mac,
                                                                                 *information.status);
            if (connection->isDrivloSupported()) {
                note("BT connection not initiated due to Drivlo support");
            } else if (!device) {
                note("No stored remote BTDevice, not connecting.");
            } else if (auto s = self->session()) {
                note("Connecting to the accessory: %d", static_cast<int>(s->connectDevice(*device)));
            } else {
                OOB_FAULT("BT session not ready, not connecting");
            }
        }
        self->sendStop(connection);
    });
}

void Acp2MsgOOBBTPairing::shuttingDown() {
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        _connection.reset();
    }
    settle();  // the waiting work finds no connection
}

Bytes Acp2MsgOOBBTPairing::currentRemoteMACAddress() const {
    std::lock_guard lock(mutex_);
    return _currentRemoteMACAddress;
}

bool Acp2MsgOOBBTPairing::hasCurrentRemoteBTDevice() const {
    std::lock_guard lock(mutex_);
    return _currentRemoteBTDevice.has_value();
}

std::string Acp2MsgOOBBTPairing::description() const {
    return platform::format("Acp2MsgOOBBTPairing (%hhx)\n", static_cast<unsigned char>(isBTReady()));
}

void Acp2MsgOOBBTPairing::drainForTesting() {
    _processingQueue->sync([] {});
}

int msgOOBBTPairingLinkKeyHandler(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto feature = connection ? connection->MsgOOBBTPairing() : nullptr;
    if (!feature || !message) return 0;
    Acp2MsgOOBBTPairing::AccessoryInformation information;
    Acp2MsgForEachParam(
        message,
        [&](Acp2Param *p, uint16_t, const uint8_t *, void *) {
            int err = 0;
            const uint16_t id = p->getGrpParamID();
            note("Parsing param with ID: %x", id);
            if (id == 0) {
                information.componentID = p->getParamDataAsU16(&err);
            } else if (id == 1) {
                information.linkKeyAttribute = p->getParamDataAsU32(&err);
            }
            if (err) information.unreadable = true;
            return err;
        },
        nullptr);
    feature->handleAccessoryInformation(information);
    return 0;
}

int msgOOBBTPairingCompletionInformationHandler(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto feature = connection ? connection->MsgOOBBTPairing() : nullptr;
    if (!feature || !message) return 0;
    Acp2MsgOOBBTPairing::CompletionInformation information;
    Acp2MsgForEachParam(
        message,
        [&](Acp2Param *p, uint16_t, const uint8_t *, void *) {
            const uint16_t id = p->getGrpParamID();
            if (id != 0) {
                note("Invalid param ID received: %d", id);
                return 0;
            }
            int err = 0;
            const uint8_t status = p->getParamDataAsU8(&err);
            if (err) information.unreadable = true;
            else
                information.status = status;
            return err;
        },
        nullptr);
    feature->handleCompletionInformation(information);
    return 0;
}

bool isOOBBTPairingSupported(const std::shared_ptr<Acp2Connection> &connection) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    return info && info->messagesRcvdByAccessorySet().count(kAcp2MsgBeginOOBBTPairing) > 0;
}

int startMsgOOBBTPairingIfSupported(const std::shared_ptr<Acp2Connection> &connection) {
    if (!isOOBBTPairingSupported(connection)) return 0;
    return connection->MsgOOBBTPairing() ? 0 : kStatusNoFeature;
}

}  // namespace accessory
