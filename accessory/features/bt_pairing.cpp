#include "accessory/features/bt_pairing.h"

#include <utility>
#include <vector>

#include "accessory/identity/authentication_controller.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/logging.h"
#include "accessory/session/port.h"
#include "platform/ipc/connection.h"
#include "platform/notify/named.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;

constexpr int kStatusNoFeature = 19;
constexpr int kStatusInvalid = 22;
constexpr int kStatusNotSupported = 45;

void note(std::string_view fmt, auto... args) { Acp2Log(kAcp2LogCategoryOOBBTPairing, "#green", fmt, args...); }

std::shared_ptr<Acp2Connection> connectionOf(Acp2Session *session) {
    return session ? session->getAcp2Connection() : nullptr;
}

struct Listeners {
    std::mutex mutex;
    std::vector<std::weak_ptr<platform::ipc::Connection>> peers;
};
Listeners &listeners() {
    static auto *l = new Listeners;  // reached by every connection until exit
    return *l;
}

Value withIDs(const std::shared_ptr<Acp2Connection> &connection, const Bytes &uuid) {
    Value d = Value::dictionary();
    d.set("ACPAppBTPairingConnectionIDKey", uint64_t{connection ? connection->ConnectionID() : 0});
    d.set("ACPAppBTPairingUUIDKey", uuid);
    return d;
}

}  // namespace

void Acp2AddBTPairingListener(const std::shared_ptr<platform::ipc::Connection> &peer) {
    if (!peer || !peer->hasEntitlement(kAcp2BTPairingEntitlement)) return;
    Listeners &l = listeners();
    std::lock_guard lock(l.mutex);
    std::erase_if(l.peers, [](const auto &w) { return w.expired(); });
    for (auto &w : l.peers)
        if (w.lock() == peer) return;
    l.peers.push_back(peer);
}

void Acp2PostBTPairingNotification(const std::string &name, const Value &dictionary) {
    std::vector<std::shared_ptr<platform::ipc::Connection>> peers;
    {
        Listeners &l = listeners();
        std::lock_guard lock(l.mutex);
        std::erase_if(l.peers, [](const auto &w) { return w.expired(); });
        for (auto &w : l.peers)
            if (auto p = w.lock()) peers.push_back(p);
    }
    Value m = dictionary.isDictionary() ? dictionary : Value::dictionary();
    m.set("requestType", name);
    for (auto &p : peers)
        // Checked again at each send: the peer may have exec'd another program.
        if (p->hasEntitlement(kAcp2BTPairingEntitlement)) p->send(m);
}

// --- The feature object ---

std::shared_ptr<Acp2MsgBTPairing> Acp2MsgBTPairing::initWithConnection(std::shared_ptr<Acp2Connection> connection) {
    auto auth = connection ? connection->AuthStatus() : nullptr;
    auto serial = auth ? auth->certificateSerial() : std::nullopt;
    if (!serial || serial->empty()) {
        Acp2LogError(kAcp2LogCategoryOOBBTPairing, "#red", "%s BT Pairing not started because of a nil serial number\n",
                     __func__);
        return nullptr;
    }
    return std::make_shared<Acp2MsgBTPairing>(Private{}, std::move(connection), *serial);
}

Acp2MsgBTPairing::Acp2MsgBTPairing(Private, std::shared_ptr<Acp2Connection> connection, Bytes uuid)
    : pkConn(std::move(connection)), pBTPairUUID(std::move(uuid)) {}

Bytes Acp2MsgBTPairing::accessoryPairingTypes() {
    std::lock_guard lock(mutex_);
    return pBTPairTypesSupp;
}
void Acp2MsgBTPairing::setAccessoryPairingTypes(Bytes types) {
    std::lock_guard lock(mutex_);
    pBTPairTypesSupp = std::move(types);
}
bool Acp2MsgBTPairing::updateStarted() {
    std::lock_guard lock(mutex_);
    return bUpdateStarted;
}
uint8_t Acp2MsgBTPairing::btPairType() {
    std::lock_guard lock(mutex_);
    return btPairType_;
}

void Acp2MsgBTPairing::shuttingDown() {
    std::shared_ptr<Acp2Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = std::exchange(pkConn, nullptr);
    }
    Acp2PostBTPairingNotification("ACPAppBTPairingDidDisconnectKey", withIDs(connection, pBTPairUUID));
}

// Called without mutex_.
int Acp2MsgBTPairing::send(Acp2Message &message) {
    std::shared_ptr<Acp2Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = pkConn;
    }
    auto session = connection ? connection->ControlSession() : nullptr;
    return session ? session->transmitAcp2Msg(&message) : kStatusNoFeature;
}

int Acp2MsgBTPairing::deviceStartBLEUpdates(uint8_t pairType, bool radio, bool pairInfo) {
    if (pairType > 1) {
        note("%s Invalid pairType:%02X, updates not started\n", __func__, pairType);
        return kStatusInvalid;
    }
    {
        std::lock_guard lock(mutex_);
        bUpdateStarted = true;
        btPairType_ = pairType;
        bUpdateRadio = radio;
        bUpdatePairInfo = pairInfo;
    }
    Acp2Message m(kAcp2MsgStartBLEUpdates);
    m.createParamWithIDAndDataU8(0, pairType);
    m.createParamWithIDAndDataBool(1, radio);
    m.createParamWithIDAndDataBool(2, pairInfo);
    return send(m);
}

int Acp2MsgBTPairing::deviceUpdateBTRadio(bool radio, uint8_t pairState, bool pairingModeOn, bool force) {
    Acp2Message m(kAcp2MsgDeviceStateUpdate);
    {
        std::lock_guard lock(mutex_);
        if (!bUpdateStarted) {
            note("%s Updates not started bUpdateStarted:%d\n", __func__, 0);
            return kStatusNotSupported;
        }
        bool added = false;
        if (radio != bCurStateRadioOn || force) {
            bCurStateRadioOn = radio;
            m.createParamWithIDAndDataBool(0, radio);
            added = true;
        }
        if (pairState <= 1 && pairState != curStatePairState) {
            curStatePairState = pairState;
            m.createParamWithIDAndDataU8(1, pairState);
            added = true;
        }
        bCurPairingModeOn = pairingModeOn;
        if (pairingModeOn) m.createParamWithID(2);
        else if (!added)
            return kStatusNotSupported;
    }
    return send(m);
}

int Acp2MsgBTPairing::devicePairingData(const Bytes &data) { return sendPairing(kAcp2MsgDevicePairingData, data); }

int Acp2MsgBTPairing::deviceUpdatePairInfo(const Bytes &info) {
    return sendPairing(kAcp2MsgDevicePairingInfoUpdate, info);
}

int Acp2MsgBTPairing::sendPairing(uint16_t msgID, const Bytes &bytes) {
    uint8_t type = 2;
    {
        std::lock_guard lock(mutex_);
        if (!bUpdateStarted || bytes.empty()) return kStatusNotSupported;
        type = btPairType_;
    }
    Acp2Message m(msgID);
    m.createParamWithIDAndDataU8(0, type);
    m.createParamWithIDAndQFData(1, bytes);
    return send(m);
}

int Acp2MsgBTPairing::deviceStopBLEUpdates() {
    {
        std::lock_guard lock(mutex_);
        if (!bUpdateStarted) return kStatusNotSupported;
        bUpdateStarted = false;
    }
    Acp2Message m(kAcp2MsgStopBLEUpdates);
    return send(m);
}

// --- Qualification and start ---

int checkBTPairingComponents(const std::shared_ptr<Acp2Connection> &connection, const Acp2IdentificationInfo &info) {
    auto port = connection ? connection->port() : nullptr;
    if (port && port->IsWireless()) return 13;
    int count = 0;
    bool noTypes = false, badType = false;
    if (const auto &transports = info.transportComponents())
        for (const auto &[id, c] : *transports) {
            if (!c || c->transportType() != kAcp2TransportTypeBluetoothLE) continue;
            ++count;
            if (c->btPairingTypes().empty()) noTypes = true;
            for (uint8_t t : c->btPairingTypes())
                if (t > 1) badType = true;
        }
    if (count != 1) return 12;
    if (noTypes) return 14;
    if (badType) return 6;
    return 0;
}

int startMsgBTPairingIfSupported(const std::shared_ptr<Acp2Connection> &connection) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    bool seen = false;
    if (!info || !info->checkRequiredMsgIDsWithCountAnyMsgsSeen(kAcp2BTPairingMsgList, &seen) || !seen)
        return kStatusInvalid;
    if (checkBTPairingComponents(connection, *info) != 0) return kStatusNoFeature;
    std::shared_ptr<Acp2TransportComponent> le;
    for (const auto &[id, c] : *info->transportComponents())
        if (c && c->transportType() == kAcp2TransportTypeBluetoothLE) {
            le = c;
            break;
        }
    auto pairing = connection->MsgBTPairing();
    if (!le || !pairing) {
        note("%s no pairing types or feature object\n", __func__);
        return kStatusInvalid;
    }
    if (pairing->accessoryPairingUUID().empty()) return kStatusInvalid;
    platform::notify::post("com.ovrin.accylinkd.btpairing.connect");
    pairing->setAccessoryPairingTypes(le->btPairingTypes());
    Value d = withIDs(connection, pairing->accessoryPairingUUID());
    d.set("ACPAppBTPairingAccManufacturer", info->accManufacturer());
    d.set("ACPAppBTPairingAccModel", info->accModel());
    d.set("ACPAppBTPairingTypesSupportedKey", le->btPairingTypes());
    Acp2PostBTPairingNotification("ACPAppBTPairingDidConnectKey", d);
    return 0;
}

void postBTPairingDidDisconnect(const std::shared_ptr<Acp2Connection> &connection) {
    auto pairing = connection && connection->HasActiveMsgBTPairing() ? connection->MsgBTPairing() : nullptr;
    Acp2PostBTPairingNotification("ACPAppBTPairingDidDisconnectKey",
                                  withIDs(pairing ? connection : nullptr, pairing ? pairing->accessoryPairingUUID() : Bytes{}));
}

// --- What the accessory sends ---

namespace {

// The running session's feature object, or null (logged).
std::shared_ptr<Acp2MsgBTPairing> runningSession(Acp2Session *session, std::shared_ptr<Acp2Connection> *connection) {
    *connection = connectionOf(session);
    auto pairing = *connection && (*connection)->HasActiveMsgBTPairing() ? (*connection)->MsgBTPairing() : nullptr;
    if (!pairing || !pairing->updateStarted()) {
        note("%s Msg not handled pBTPair:%hhx, bUpdateStarted:%d\n", __func__, pairing ? 1 : 0,
             pairing && pairing->updateStarted() ? 1 : 0);
        return nullptr;
    }
    return pairing;
}

}  // namespace

int msgHandlerBTPairingAccessoryStateUpdate(Acp2Message *message, Acp2Session *session) {
    std::shared_ptr<Acp2Connection> connection;
    auto pairing = message ? runningSession(session, &connection) : nullptr;
    if (!pairing) return kStatusNoFeature;
    int status = kStatusNoFeature;
    Value d = withIDs(connection, pairing->accessoryPairingUUID());
    bool any = false;
    for (const Acp2ParamChild &child : message->getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        int err = 0;
        switch ((*p)->getGrpParamID()) {
            case 0: {
                const bool radio = (*p)->getParamDataAsBool(&err);
                if (err == 0) d.set("ACPAppBTPairingRadioStateKey", radio), any = true;
                break;
            }
            case 1: {
                const uint8_t state = (*p)->getParamDataAsU8(&err);
                if (err == 0) d.set("ACPAppBTPairingPairStateKey", uint64_t{state}), any = true;
                break;
            }
            case 2:
                (*p)->getParamDataAsNone(&err);
                if (err == 0) d.set("ACPAppBTPairingPairModeKey", true), any = true;
                break;
            default: note("%s Unrecognized/unsupported paramID:%04X\n", __func__, (*p)->getGrpParamID()); continue;
        }
        status = err;
    }
    if (any) Acp2PostBTPairingNotification("ACPAppBTPairingDidUpdateStateKey", d);
    return status;
}

int msgHandlerBTPairingAccessoryPairingInfo(Acp2Message *message, Acp2Session *session) {
    std::shared_ptr<Acp2Connection> connection;
    auto pairing = message ? runningSession(session, &connection) : nullptr;
    if (!pairing) return kStatusNoFeature;
    int status = kStatusNoFeature;
    bool typeValid = false;
    Value::Array infos;
    for (const Acp2ParamChild &child : message->getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        int err = 0;
        if ((*p)->getGrpParamID() == 0) {
            const uint8_t type = (*p)->getParamDataAsU8(&err);
            typeValid = err == 0 && type == pairing->btPairType();
            if (!typeValid)
                Acp2LogWarning(kAcp2LogCategoryOOBBTPairing, "#yellow",
                               "%s Pairing type mismatch status:%02X, btPairType:%02X != _btPairType:%02X\n", __func__,
                               err, type, pairing->btPairType());
        } else if ((*p)->getGrpParamID() == 1) {
            const Bytes *data = (*p)->getParamDataAsQFData(&err);
            if (err == 0 && data && !data->empty()) infos.push_back(Value(*data));
            else
                note("%s pairing information ignored\n", __func__);
        } else {
            note("%s Unrecognized/unsupported paramID:%04X\n", __func__, (*p)->getGrpParamID());
            continue;
        }
        status = err;
    }
    if (typeValid) {
        Value d = withIDs(connection, pairing->accessoryPairingUUID());
        d.set("ACPAppBTPairingPairInfoArrayKey", Value(std::move(infos)));
        Acp2PostBTPairingNotification("ACPAppBTPairingDidSendPairInfoKey", d);
    }
    return status;
}

int msgHandlerBTPairingAccessoryPairingData(Acp2Message *message, Acp2Session *session) {
    std::shared_ptr<Acp2Connection> connection;
    auto pairing = message ? runningSession(session, &connection) : nullptr;
    if (!pairing) return kStatusNoFeature;
    int status = kStatusNoFeature;
    bool typeValid = false, dataPresent = false;
    Bytes data;
    for (const Acp2ParamChild &child : message->getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        int err = 0;
        if ((*p)->getGrpParamID() == 0) {
            const uint8_t type = (*p)->getParamDataAsU8(&err);
            typeValid = err == 0 && type <= 1;
        } else if ((*p)->getGrpParamID() == 1) {
            const Bytes *d = (*p)->getParamDataAsQFData(&err);
            data = err == 0 && d ? *d : Bytes{};
            dataPresent = true;
        } else {
            note("%s Unrecognized/unsupported paramID:%04X\n", __func__, (*p)->getGrpParamID());
            continue;
        }
        status = err;
    }
    if (typeValid && dataPresent) {
        Value d = withIDs(connection, pairing->accessoryPairingUUID());
        d.set("ACPAppBTPairingPairDataKey", data);
        Acp2PostBTPairingNotification("ACPAppBTPairingDidSendPairDataKey", d);
    }
    return status;
}

}  // namespace accessory
