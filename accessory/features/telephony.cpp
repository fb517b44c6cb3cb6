#include "accessory/features/telephony.h"

#include <functional>
#include <iterator>
#include <optional>
#include <utility>

#include "accessory/session/logging.h"
#include "accessory/session/result_codes.h"
#include "platform/contacts/favorites.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/telephony/notification_center.h"

namespace accessory {
namespace {

using platform::notify::Center;
using platform::notify::Notification;

constexpr int kCategory = kAcp2LogCategoryCommunications;
constexpr const char *kTag = "#cyan";

template <class... A>
void note(std::string_view fmt, const A &...args) {
    Acp2Log(kCategory, kTag, fmt, args...);
}
template <class... A>
void warn(std::string_view fmt, const A &...args) {
    Acp2LogWarning(kCategory, kTag, fmt, args...);
}
// Faults name the feature and the message handler they were written for,
// whichever helper wrote them; outside a handler, the function itself.
thread_local const char *tCurrentHandler = nullptr;
struct HandlerScope {
    explicit HandlerScope(const char *name) : previous(tCurrentHandler) { tCurrentHandler = name; }
    ~HandlerScope() { tCurrentHandler = previous; }
    HandlerScope(const HandlerScope &) = delete;
    HandlerScope &operator=(const HandlerScope &) = delete;
    const char *previous;
};
constexpr const char *kSourceName = "Acp2MsgTelephony";
const char *siteFunction(const Acp2LogSite &where) { return tCurrentHandler ? tCurrentHandler : where.function; }

template <class... A>
void fault(Acp2LogFormat fmt, const A &...args) {
    Acp2LogError(kCategory, "#red", Acp2LogFormat(fmt.text, kSourceName, siteFunction(fmt.where), fmt.where.line),
                 args...);
}
// A warning that names where it was written, as faults do.
template <class... A>
void warnAt(Acp2LogFormat fmt, const A &...args) {
    Acp2Log(kCategory, kTag, "[%s:%s:%d] <WARNING> %s", kSourceName, siteFunction(fmt.where), fmt.where.line,
            platform::format(fmt.text, args...));
}

// What a fault may say of an accessory's text (a number, a contact): only
// whether it came and how long it is.
std::string presence(const std::optional<std::string> &text) {
    return text ? platform::format("<present, %zu bytes>", text->size()) : std::string("<absent>");
}

// The connection's feature object, with the common missing-object faults.
std::shared_ptr<Acp2MsgTelephony> featureFor(Acp2Message *message, Acp2Session *session, const char *name) {
    note("Received %s message...", name);
    if (!message) {
        fault("pMsg = NULL");
        return nullptr;
    }
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto telephony = connection ? connection->MsgTelephony() : nullptr;
    if (!telephony) fault("pMsgTel = NULL");
    return telephony;
}

// The top-level parameters of a received message, in order.
template <class F>
int forEachParam(Acp2Message &message, F &&f) {
    for (const Acp2ParamChild &child : message.getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        if (int r = f(**p); r != 0) return r;
    }
    return 0;
}

void parseFault(uint16_t paramID, uint16_t msgID) {
    fault("Param ID: %d parse error for Msg ID: 0x%04X - ignoring message", paramID, msgID);
}
void unknownParam(uint16_t paramID, uint16_t msgID) {
    warn("Unknown Param ID: %d for Msg ID: 0x%04X - ignoring param", paramID, msgID);
}

// A subscription's parameters, which carry nothing: an ID from `count` on
// is passed over, one with data ends the walk with its error; `status`
// turns 0 at the first good one, whose ID goes to `onFlag`.
template <class F>
int forEachFlagParam(Acp2Message &message, uint16_t count, int &status, F &&onFlag) {
    const uint16_t msgID = message.getMsgID();
    return forEachParam(message, [&](Acp2Param &p) {
        const uint16_t id = p.getGrpParamID();
        if (id >= count) {
            unknownParam(id, msgID);
            return 0;
        }
        int err = 0;
        p.getParamDataAsNone(&err);
        if (err != 0) {
            parseFault(id, msgID);
            return err;
        }
        status = 0;
        return onFlag(id);
    });
}

// The two lists an accessory may ask for: their parameters in
// StartListUpdates (a properties group, a count, a maximum; the highest
// property sub-parameter known) and the ListUpdate parameter that says the
// list is unavailable. Recents first, as their updates go first.
struct TelephonyList {
    int32_t list;
    uint16_t propertiesParam, countParam, maxParam, lastProperty;
    uint16_t availableParam;
    const char *availableName;
};
constexpr TelephonyList kTelephonyLists[] = {
    {kAcp2TelephonyListRecents, 1, 2, 3, 9, 0, "RecentsAvailable"},
    {kAcp2TelephonyListFavorites, 6, 7, 8, 5, 5, "FavoritesAvailable"},
};

}  // namespace

// --- Record descriptions ---

std::string Acp2CallStateInfo::description() const {
    return platform::format(
        "<sendCallStateUpdates: %d; useLegacySpec: %d; sendvCards: %d; sendAddressBookID: %d; sendLabel: %d; "
        "sendService: %d>",
        sendCallStateUpdates, useLegacySpec, sendvCards, sendAddressBookID, sendLabel, sendService);
}

std::string Acp2TelephonyInfo::description() const {
    return platform::format(
        "<sendSignalStrength: %d; sendRegistrationStatus: %d; sendAirplaneModeStatus: %d; sendTTYStatus: %d; "
        "sendCarrierName: %d; sendCellularSupported: %d; sendTelephonySupported: %d; sendVidoraAudioSupported: %d; "
        "sendVidoraVideoSupported: %d; sendMuteStatus: %d; sendCurrentCallCount: %d; sendNewVoicemailCount: %d; "
        "sendInitiateCallAvailable: %d, sendEndAndAcceptAvailable: %d, sendHoldAndAcceptAvailable: %d; "
        "sendSwapAvailble: %d; sendMergeAvailable: %d; sendHoldAvailable: %d>",
        sendSignalStrength, sendRegistrationStatus, sendAirplaneModeStatus, sendTTYStatus, sendCarrierName,
        sendCellularSupported, sendTelephonyEnabled, sendVidoraAudioEnabled, sendVidoraVideoEnabled, sendMuteStatus,
        sendCurrentCallCount, sendNewVoicemailCount, sendInitiateCallAvailable, sendEndAndAcceptAvailable,
        sendHoldAndAcceptAvailable, sendSwapAvailble, sendMergeAvailable, sendHoldAvailable);
}

std::string Acp2RecentsListInfo::description() const {
    return platform::format(
        "<sendList: %d; sendListCount: %d; listCount: %d; listMax: %d; listCombine: %d; sendLabel: %d; "
        "sendAddressBookID: %d; sendUnixTimestamp: %d; sendDuration: %d; sendOccurrences: %d>",
        sendList, sendListCount, listCount, listMax, listCombine, sendLabel, sendAddressBookID, sendUnixTimestamp,
        sendDuration, sendOccurrences);
}

std::string Acp2FavoritesListInfo::description() const {
    return platform::format("<sendList: %d; sendListCount: %d; listMax: %d; sendLabel: %d; sendAddressBookID: %d>",
                            sendList, sendListCount, listMax, sendLabel, sendAddressBookID);
}

std::string Acp2ListUpdateInfo::description() const {
    return platform::format("<sendListUpdates: %d; listCap: %d; recentsListInfo: %s; favoritesListInfo: %s>",
                            sendListUpdates, listCap, recentsListInfo.description(), favoritesListInfo.description());
}

// --- The feature object ---

Acp2MsgTelephony::Acp2MsgTelephony(Private, const std::shared_ptr<Acp2Connection> &connection)
    : telephonyQ_(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.telephonyQ")),
      connection_(connection),
      cellularDevice_(platform::devicefacts::boolAnswer("cellular-data").value_or(false)) {}

std::shared_ptr<Acp2MsgTelephony> Acp2MsgTelephony::initWithConnection(
    const std::shared_ptr<Acp2Connection> &connection) {
    return std::make_shared<Acp2MsgTelephony>(Private{}, connection);
}

Acp2MsgTelephony::~Acp2MsgTelephony() {
    Center::defaultCenter().removeObservers(this);
    platform::telephony::NotificationCenter::defaultCenter().removeObservers(this);
}

std::shared_ptr<Acp2Connection> Acp2MsgTelephony::pAcp2Connection() const { return connection_.lock(); }

void Acp2MsgTelephony::shuttingDown() {
    isShuttingDown_ = true;
    telephonyQ_->sync([this] {
        callStateInfo_.reset();
        telephonyInfo_.reset();
        listUpdateInfo_.reset();
        listObserver_ = entryObserver_ = 0;
    });
    Center::defaultCenter().removeObservers(this);
    auto &telephonyCenter = platform::telephony::NotificationCenter::defaultCenter();
    telephonyCenter.setDefaultQueue(platform::dispatch::Queue::main());
    telephonyCenter.removeObservers(this);
}

Acp2CallStateInfo Acp2MsgTelephony::callStateInfo() {
    Acp2CallStateInfo out;
    telephonyQ_->sync([&] { out = callStateInfo_; });
    return out;
}

Acp2TelephonyInfo Acp2MsgTelephony::telephonyInfo() {
    Acp2TelephonyInfo out;
    telephonyQ_->sync([&] { out = telephonyInfo_; });
    return out;
}

Acp2ListUpdateInfo Acp2MsgTelephony::listUpdateInfo() {
    Acp2ListUpdateInfo out;
    telephonyQ_->sync([&] { out = listUpdateInfo_; });
    return out;
}

int32_t Acp2MsgTelephony::drivloPairingStatus() {
    int32_t out = 0;
    telephonyQ_->sync([&] { out = drivloPairingStatus_; });
    return out;
}

bool Acp2MsgTelephony::hasListUpdateObservers() {
    bool out = false;
    telephonyQ_->sync([&] { out = listObserver_ != 0 || entryObserver_ != 0; });
    return out;
}

void Acp2MsgTelephony::installCallStateInfo(const Acp2CallStateInfo &info) {
    telephonyQ_->sync([&] { callStateInfo_ = info; });
}

void Acp2MsgTelephony::resetCallStateInfo() {
    telephonyQ_->sync([&] { callStateInfo_.reset(); });
}

void Acp2MsgTelephony::installTelephonyInfo(const Acp2TelephonyInfo &info) {
    telephonyQ_->sync([&] { telephonyInfo_ = info; });
}

void Acp2MsgTelephony::resetTelephonyInfo() {
    telephonyQ_->sync([&] { telephonyInfo_.reset(); });
}

void Acp2MsgTelephony::installListUpdateInfo(Acp2ListUpdateInfo info, bool drivloSupported) {
    telephonyQ_->sync([&] {
        listUpdateInfo_.reset();
        drivloPairingStatus_ = kAcp2DrivloPairingUnknown;
        removeObserversNow();
        info.listCap = drivloSupported ? 12 : 100;
        note("%sDrivlo accessory, setting list cap to %d", drivloSupported ? "" : "Non-", info.listCap);
        listUpdateInfo_ = std::move(info);
        note("%@", listUpdateInfo_);
    });
    _addListUpdateObservers();
    if (isShuttingDown_) return;
    std::weak_ptr<Acp2MsgTelephony> weak = weak_from_this();
    telephonyQ_->async([weak] {
        if (auto self = weak.lock()) self->_sendListUpdateMessageForList(kAcp2TelephonyListBoth);
    });
}

bool Acp2MsgTelephony::stopListUpdates() {
    bool wasOn = false;
    telephonyQ_->sync([&] {
        wasOn = listUpdateInfo_.sendListUpdates;
        if (wasOn) listUpdateInfo_.reset();
    });
    if (wasOn) _removeListUpdateObserversSynchronously(false);
    return wasOn;
}

// --- List updates ---

void Acp2MsgTelephony::_sendListUpdateMessageForList(int32_t list) {
    (void)list;  // nothing is sent while the pairing is unknown or absent
    if (drivloPairingStatus_ == kAcp2DrivloPairingNotPaired) {
        note("Drivlo not paired - not sending list updates");
        return;
    }
    note("Drivlo pairing status unknown");
    _sendRequestForDrivloPairingStatus();
}

void Acp2MsgTelephony::_sendRequestForDrivloPairingStatus() {
    if (drivloPairingStatus_ == kAcp2DrivloPairingPending) {
        note("Already sent request for Drivlo pairing status - still awaiting response...");
        return;
    }
    note("Sending request for Drivlo pairing status...");
    // No car display pairs here: the answer is known at once.
    drivloPairingStatus_ = kAcp2DrivloPairingNotPaired;
    note("Drivlo is not paired with this accessory!");
    note("Sending list updates unavailable...");
    std::weak_ptr<Acp2MsgTelephony> weak = weak_from_this();
    telephonyQ_->async([weak] {
        if (auto self = weak.lock()) self->_sendListUpdateUnavailableMessageForList(kAcp2TelephonyListBoth);
    });
}

void Acp2MsgTelephony::_sendListUpdateUnavailableMessageForList(int32_t list) {
    auto connection = pAcp2Connection();
    auto message = Acp2Message::createMsgWithID(kAcp2MsgListUpdate);
    if (!message) return;
    // In the order of kTelephonyLists.
    const bool asked[] = {listUpdateInfo_.recentsListInfo.sendList, listUpdateInfo_.favoritesListInfo.sendList};
    for (size_t i = 0; i < std::size(kTelephonyLists); ++i) {
        const TelephonyList &kind = kTelephonyLists[i];
        if ((list != kAcp2TelephonyListBoth && list != kind.list) || !asked[i]) continue;
        message->clearMessage();
        message->createParamWithIDAndDataBool(kind.availableParam, 0);
        note("Sending ListUpdate message (%s)...", kind.availableName);
        if (message->sendAndClearMessageOnConnectionWithMessageID(connection, kAcp2MsgListUpdate) != 0) {
            fault("Failed to send ListUpdate message!");
            return;
        }
    }
}

void Acp2MsgTelephony::_addListUpdateObservers() {
    std::weak_ptr<Acp2MsgTelephony> weak = weak_from_this();
    telephonyQ_->async([weak] {
        auto self = weak.lock();
        // A torn-down object registers nothing again.
        if (!self || self->isShuttingDown_ || !self->listUpdateInfo_.favoritesListInfo.sendList) return;
        auto observe = [&](const char *name) {
            return Center::defaultCenter().addObserver(
                std::string(name), nullptr, nullptr,
                [weak](const Notification &n) {
                    if (auto s = weak.lock()) s->_QFNC_listChangedNotificationWithNote(n);
                },
                self.get());
        };
        self->removeObserversNow();
        self->listObserver_ = observe(platform::contacts::kFavoritesListDidChangeNotification);
        self->entryObserver_ = observe(platform::contacts::kFavoritesEntryDidChangeNotification);
    });
}

void Acp2MsgTelephony::removeObserversNow() {
    auto &center = Center::defaultCenter();
    if (listObserver_) center.removeObserver(std::exchange(listObserver_, 0));
    if (entryObserver_) center.removeObserver(std::exchange(entryObserver_, 0));
}

void Acp2MsgTelephony::_removeListUpdateObserversSynchronously(bool now) {
    if (now) {
        telephonyQ_->sync([this] { removeObserversNow(); });
        return;
    }
    std::weak_ptr<Acp2MsgTelephony> weak = weak_from_this();
    telephonyQ_->async([weak] {
        if (auto self = weak.lock()) self->removeObserversNow();
    });
}

void Acp2MsgTelephony::_QFNC_listChangedNotificationWithNote(const Notification &n) {
    std::weak_ptr<Acp2MsgTelephony> weak = weak_from_this();
    telephonyQ_->async([weak, n] {
        if (auto self = weak.lock()) self->_QFNC_sendListUpdateWithNote(&n);
    });
}

void Acp2MsgTelephony::_QFNC_sendListUpdateWithNote(const Notification *n) {
    if (!n) {
        fault("Note is non-QFNotification");
        return;
    }
    if (!listUpdateInfo_.sendListUpdates) {
        warnAt("Notified when list updates are not enabled");
        return;
    }
    note("%@", *n);
    if ((n->name == platform::contacts::kFavoritesListDidChangeNotification ||
         n->name == platform::contacts::kFavoritesEntryDidChangeNotification) &&
        listUpdateInfo_.favoritesListInfo.sendList)
        _sendListUpdateMessageForList(kAcp2TelephonyListFavorites);
}

// --- Call-state and communications subscriptions ---

int msgStartCallStateUpdates(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "StartTelephonyCallStateInformation");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    Acp2CallStateInfo info;
    info.sendCallStateUpdates = true;
    bool currentFormat = false;
    int status = kAcp2TelephonyStatusMissing;
    const int walk = forEachFlagParam(*message, 13, status, [&](uint16_t id) {
        switch (id) {
            case 5: info.sendvCards = true; return 0;
            case 6: info.sendAddressBookID = true; break;
            case 7: info.sendLabel = true; break;
            case 8: info.sendService = true; break;
            case 9: info.sendIsConferenced = true; break;
            case 11: info.sendDisconnectReason = true; break;
            case 12: info.sendStartTimestamp = true; break;
            default: break;
        }
        currentFormat = true;
        return 0;
    });
    if (walk != 0) {
        // What the parameters before the fault asked for stays asked for.
        if (!telephony->isShuttingDown()) telephony->installCallStateInfo(info);
        return walk;
    }
    if (!currentFormat) {
        info.useLegacySpec = true;
        warn("Falling back to legacy telephony spec");
    }
    if (info.sendvCards) warn("vCards deprecated - honoring legacy request");
    note("%@", info);
    if (telephony->isShuttingDown()) return status;
    telephony->installCallStateInfo(info);
    return 0;
}

int msgStopCallStateUpdates(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "StopTelephonyCallStateInformation");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    if (telephony->callStateInfo().sendCallStateUpdates)
        telephony->resetCallStateInfo();
    else
        warn("Received stop call state updates message when never started");
    return 0;
}

int msgStartTelephonyUpdates(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "StartTelephonyUpdates");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    const uint16_t msgID = message->getMsgID();
    const bool cellular = telephony->cellularDevice();
    Acp2TelephonyInfo info;
    info.reset();
    bool *const flags[] = {
        &info.sendSignalStrength,        &info.sendRegistrationStatus,     &info.sendAirplaneModeStatus,
        &info.sendTTYStatus,             &info.sendCarrierName,            &info.sendCellularSupported,
        &info.sendTelephonyEnabled,      &info.sendVidoraAudioEnabled,     &info.sendVidoraVideoEnabled,
        &info.sendMuteStatus,            &info.sendCurrentCallCount,       &info.sendNewVoicemailCount,
        &info.sendInitiateCallAvailable, &info.sendEndAndAcceptAvailable,  &info.sendHoldAndAcceptAvailable,
        &info.sendSwapAvailble,          &info.sendMergeAvailable,         &info.sendHoldAvailable,
    };
    int status = kAcp2TelephonyStatusMissing;
    const int walk = forEachFlagParam(*message, static_cast<uint16_t>(std::size(flags)), status, [&](uint16_t id) {
        const bool cellularOnly = id == 0 || id == 1 || id == 4;
        *flags[id] = cellularOnly ? cellular : true;
        if (cellularOnly && !cellular) note("Non-cellular device - ignoring Param ID: %d for Msg ID: 0x%04X", id, msgID);
        info.sendTelephonyUpdates = true;
        return 0;
    });
    if (walk != 0) {
        if (!telephony->isShuttingDown()) telephony->installTelephonyInfo(info);
        return walk;
    }
    if (!info.sendTelephonyUpdates) warn("Received start telephony updates message with no valid parameters");
    if (info.sendTTYStatus) warn("TTY status deprecated - honoring legacy request, value always = 0");
    note("%@", info);
    if (telephony->isShuttingDown()) return status;
    telephony->installTelephonyInfo(info);
    return 0;
}

int msgStopTelephonyUpdates(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "StopTelephonyUpdates");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    if (telephony->telephonyInfo().sendTelephonyUpdates)
        telephony->resetTelephonyInfo();
    else
        warn("Received stop telephony updates message when never started");
    return 0;
}

// --- Call control: checked, logged, never acted on ---

namespace {

// The typed values of a call-control message's known parameters; the last
// occurrence of an ID counts.
struct CallControlParams {
    std::optional<uint8_t> u8[4];
    std::optional<bool> flag;
    std::optional<std::string> text[4];
    int status = kAcp2TelephonyStatusMissing;  // the last parse status
};

enum class Kind { U8, Bool, Text };

// Walks the parameters; kinds[id] says how ID id is read (absent: unknown).
int walkCallControl(Acp2Message &message, std::initializer_list<std::pair<uint16_t, Kind>> kinds,
                    CallControlParams &out) {
    const uint16_t msgID = message.getMsgID();
    return forEachParam(message, [&](Acp2Param &p) {
        const uint16_t id = p.getGrpParamID();
        std::optional<Kind> kind;
        for (auto [known, k] : kinds)
            if (known == id) kind = k;
        if (!kind) {
            unknownParam(id, msgID);
            return 0;
        }
        int err = 0;
        switch (*kind) {
            case Kind::U8: {
                const uint8_t v = p.getParamDataAsU8(&err);
                if (err == 0) out.u8[id] = v;
                break;
            }
            case Kind::Bool: {
                const bool v = p.getParamDataAsBool(&err);
                if (err == 0) out.flag = v;
                break;
            }
            case Kind::Text: {
                const std::string *v = p.getParamDataAsQFString(&err);
                if (err == 0) out.text[id] = v ? *v : std::string();
                break;
            }
        }
        if (err != 0) {
            parseFault(id, msgID);
            return err;
        }
        out.status = 0;
        return 0;
    });
}

// Accepts unless the feature is shutting down (then the last parse status).
int accept(const Acp2MsgTelephony &telephony, const CallControlParams &params) {
    return telephony.isShuttingDown() ? params.status : 0;
}

}  // namespace

int msgTelephonyInitiateCall(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "TelephonyInitiateCall");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    CallControlParams p;
    if (int r = walkCallControl(*message, {{0, Kind::U8}, {1, Kind::Text}, {2, Kind::U8}, {3, Kind::Text}}, p))
        return r;
    const int callType = p.u8[0] ? *p.u8[0] : 3;
    const std::optional<std::string> &destination = p.text[1], &addressBookID = p.text[3];
    if (callType >= 3) {
        fault("Invalid call type: %d - ignoring message", callType);
        return kAcp2TelephonyStatusRejected;
    }
    if (callType == 0) {
        const int service = p.u8[2] ? *p.u8[2] : 0;
        if (!destination || destination->empty() || service < 1 || service > 3) {
            fault("Call type is destination with invalid destination ID: %s or service type: %d - ignoring message",
                  presence(destination), service);
            return kAcp2TelephonyStatusRejected;
        }
    } else if (destination || p.u8[2] || addressBookID) {
        fault("Call type is not destination with destination ID: %s, service type: %d, addressBookID: %s - ignoring "
              "message",
              presence(destination), p.u8[2] ? *p.u8[2] : 0, presence(addressBookID));
        return kAcp2TelephonyStatusRejected;
    }
    return accept(*telephony, p);
}

namespace {

// Accept and end take the same parameters: an action (0 or 1; absent means
// let the phone choose) and a call UUID.
struct ActionMessage {
    const char *feature, *message, *action, *fallback;
};

int acceptOrEnd(Acp2Message *message, Acp2Session *session, const ActionMessage &names) {
    auto telephony = featureFor(message, session, names.feature);
    if (!telephony) return kAcp2TelephonyStatusMissing;
    CallControlParams p;
    if (int r = walkCallControl(*message, {{0, Kind::U8}, {1, Kind::Text}}, p)) return r;
    const int action = p.u8[0] ? *p.u8[0] : 2;
    if (action == 2) {
        warn("%s message with no %s parameter - falling back to %s", names.message, names.action, names.fallback);
    } else if (action > 2) {
        fault("Invalid %s: %d - ignoring message", names.action, action);
        return kAcp2TelephonyStatusRejected;
    }
    return accept(*telephony, p);
}

}  // namespace

int msgTelephonyAcceptCall(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    return acceptOrEnd(message, session, {"TelephonyAcceptCall", "AcceptCall", "acceptAction", "Accept/HoldAndAccept"});
}

int msgTelephonyEndCall(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    return acceptOrEnd(message, session, {"TelephonyEndCall", "EndCall", "endAction", "End/Decline"});
}

int msgTelephonySwapCalls(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "TelephonySwapCalls");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    return accept(*telephony, CallControlParams{});
}

int msgTelephonyMergeCalls(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "TelephonyMergeCalls");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    return accept(*telephony, CallControlParams{});
}

int msgTelephonyHoldStatusUpdate(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "TelephonyHoldStatusUpdate");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    CallControlParams p;
    if (int r = walkCallControl(*message, {{0, Kind::Bool}, {1, Kind::Text}}, p)) return r;
    if (!p.flag) {
        fault("Hold status update without holdStatus parameter - ignoring message");
        return kAcp2TelephonyStatusRejected;
    }
    return accept(*telephony, p);
}

int msgTelephonyMuteStatusUpdate(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "TelephonyMuteStatusUpdate");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    CallControlParams p;
    if (int r = walkCallControl(*message, {{0, Kind::Bool}}, p)) return r;
    if (!p.flag) {
        fault("Mute status update without muteStatus parameter - ignoring message");
        return kAcp2TelephonyStatusRejected;
    }
    return accept(*telephony, p);
}

int msgTelephonySendDTMF(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "TelephonySendDTMF");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    CallControlParams p;
    if (int r = walkCallControl(*message, {{0, Kind::U8}, {1, Kind::Text}}, p)) return r;
    if (!p.u8[0]) {
        fault("Send DTMF Tone with no tone param - ignoring message");
        return kAcp2TelephonyStatusRejected;
    }
    if (*p.u8[0] >= 12) {
        fault("Invalid tone: %d - ignoring message", *p.u8[0]);
        return kAcp2TelephonyStatusRejected;
    }
    return accept(*telephony, p);
}

// --- List-update requests ---

namespace {

// Parses a group parameter's children with onChild(childID); a nonzero
// status ends the walk.
template <class F>
int walkGroup(Acp2Param &param, uint16_t groupID, F &&onChild) {
    uint16_t length = 0;
    int err = 0;
    const uint8_t *data = nullptr;
    if (param.getParamType() != Acp2ParamType::None) {
        data = param.getParamDataAsRaw(&length, &err);
        if (err != 0) return err;
    }
    auto group = Acp2GroupParam::createWithGroupIDLen(groupID, length);
    if (!group) return kAcp2TelephonyStatusMissing;
    uint16_t used = 0;
    if (length > 0) {
        if (int r = group->parseGroupParams(data, length, length, &used); r != 0) return r;
        if (used != length) return kAcp2ENODATA;
    }
    for (const Acp2ParamChild &child : group->getParamArray()) {
        auto *c = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!c || !*c) continue;
        const uint16_t childID = (*c)->getGrpParamID();
        int childErr = 0;
        if (onChild(childID, true)) {
            (*c)->getParamDataAsNone(&childErr);
            if (childErr != 0) {
                fault("Subparam ID: %d parse error in Param ID: %d for Msg ID: 0x%04X - ignoring message", childID,
                      groupID, kAcp2MsgStartListUpdates);
                return childErr;
            }
            onChild(childID, false);
        } else {
            warn("Unknown Subparam ID: %d in Param ID: %d for Msg ID: 0x%04X - ignoring subparam", childID, groupID,
                 kAcp2MsgStartListUpdates);
        }
    }
    return 0;
}

// The fields of one list's record that a StartListUpdates sets.
struct ListRequest {
    bool &sendList, &sendListCount;
    uint16_t &listMax;
    std::function<void(uint16_t property)> askFor;  // a known property sub-parameter
};

ListRequest requestOf(Acp2RecentsListInfo &r) {
    return {r.sendList, r.sendListCount, r.listMax, [&r](uint16_t property) {
                switch (property) {
                    case 3: r.sendLabel = true; break;
                    case 4: r.sendAddressBookID = true; break;
                    case 7: r.sendUnixTimestamp = true; break;
                    case 8: r.sendDuration = true; break;
                    case 9: r.sendOccurrences = true; break;
                    default: break;
                }
            }};
}

ListRequest requestOf(Acp2FavoritesListInfo &f) {
    return {f.sendList, f.sendListCount, f.listMax, [&f](uint16_t property) {
                if (property == 3) f.sendLabel = true;
                if (property == 4) f.sendAddressBookID = true;
            }};
}

// One list's parameter: its properties group (_processSubParamsRecentsListProperties,
// _processSubParamsFavoritesListProperties), its count or its maximum. False
// when the ID is none of the list's.
bool processListParam(Acp2Param &p, const TelephonyList &kind, ListRequest request, Acp2ListUpdateInfo &info,
                      int *err) {
    const uint16_t id = p.getGrpParamID();
    if (id == kind.propertiesParam) {
        // known asks whether the child is known; otherwise it is applied.
        *err = walkGroup(p, id, [&](uint16_t child, bool known) {
            if (known) return child <= kind.lastProperty;
            request.askFor(child);
            return true;
        });
        if (*err == 0) info.sendListUpdates = request.sendListCount = request.sendList = true;
    } else if (id == kind.countParam) {
        p.getParamDataAsNone(err);
        if (*err == 0) info.sendListUpdates = request.sendListCount = true;
    } else if (id == kind.maxParam) {
        const uint16_t max = p.getParamDataAsU16(err);
        if (*err == 0) request.listMax = max;
    } else {
        return false;
    }
    return true;
}

int _processParamsStartListUpdates(Acp2Param &p, Acp2ListUpdateInfo &info) {
    const uint16_t id = p.getGrpParamID();
    auto &recents = info.recentsListInfo;
    int err = 0;
    if (id == 4) {
        const bool combine = p.getParamDataAsBool(&err);
        if (err == 0) recents.listCombine = combine;
    } else if (!processListParam(p, kTelephonyLists[0], requestOf(recents), info, &err) &&
               !processListParam(p, kTelephonyLists[1], requestOf(info.favoritesListInfo), info, &err)) {
        unknownParam(id, kAcp2MsgStartListUpdates);
        return 0;
    }
    if (err != 0) parseFault(id, kAcp2MsgStartListUpdates);
    return err;
}

}  // namespace

int msgTelephonyStartListUpdates(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "StartListUpdates");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    Acp2ListUpdateInfo info;
    info.reset();
    const int status = forEachParam(*message, [&](Acp2Param &p) { return _processParamsStartListUpdates(p, info); });
    if (status != 0) {
        fault("Msg ID: 0x%04X parse error - ignoring message", kAcp2MsgStartListUpdates);
        return status;
    }
    if (!info.sendListUpdates) {
        warnAt("Missing required params for Msg ID: 0x%04X - ignoring message", kAcp2MsgStartListUpdates);
        return 0;
    }
    // A torn-down connection takes no new request: its list work and
    // observers are gone for good.
    if (telephony->isShuttingDown()) return 0;
    auto connection = telephony->pAcp2Connection();
    telephony->installListUpdateInfo(std::move(info), connection && connection->isDrivloSupported());
    return 0;
}

int msgTelephonyStopListUpdates(Acp2Message *message, Acp2Session *session) {
    const HandlerScope handler(__func__);
    auto telephony = featureFor(message, session, "StopListUpdates");
    if (!telephony) return kAcp2TelephonyStatusMissing;
    if (!telephony->stopListUpdates()) warn("Received stop list updates message when never started");
    return 0;
}

}  // namespace accessory
