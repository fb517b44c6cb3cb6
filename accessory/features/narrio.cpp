#include "accessory/features/narrio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "platform/accessibility/screen_reader_settings.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace accessory {

namespace {

using platform::Value;
using platform::accessibility::NarrioSettings;
namespace log = platform::log;

std::atomic<int64_t> gReplyTimeoutMs{2000};

void logError(const char *text) { log::syslog(log::kPriorityError, "%s", text); }

std::shared_ptr<Acp2MsgNarrio> featureOf(Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    return connection ? connection->MsgNarrio() : nullptr;
}
std::shared_ptr<Acp2Connection> connectionOf(Acp2Session *session) {
    return session ? session->getAcp2Connection() : nullptr;
}

template <class F>
void forEachParam(Acp2Message &message, F &&f) {
    for (const Acp2ParamChild &child : message.getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (p && *p) f(**p);
    }
}

bool isNone(Acp2Param &p) {
    int err = 0;
    p.getParamDataAsNone(&err);
    return err == 0;
}

Value actionRequest(const std::shared_ptr<Acp2Connection> &connection, int64_t code) {
    Value info = Value::dictionary();
    info.set(kNarrioKeyConnectionID, static_cast<uint64_t>(connection ? connection->ConnectionID() : 0));
    info.set(kNarrioKeyAction, code);
    return info;
}

int forwardStatus(bool ok) { return ok ? 0 : -1; }

int forwardAction(Acp2Session *session, int64_t code, bool oneWay) {
    return forwardStatus(forwardNarrioRequest("Action", actionRequest(connectionOf(session), code), oneWay));
}

bool transmit(const std::shared_ptr<Acp2Connection> &connection, Acp2Message &message) {
    auto session = connection ? connection->ControlSession() : nullptr;
    return session && session->transmitAcp2Msg(&message) == 0;
}

struct Trait {
    const char *name;
    uint16_t code;
};
constexpr std::array<Trait, 16> kNarrioTraitCodes = {{
    {"button", 0},        {"link", 1},           {"searchField", 2},        {"image", 3},
    {"selected", 4},      {"sound", 5},          {"keyboardKey", 6},        {"staticText", 7},
    {"summaryElement", 8}, {"notEnabled", 9},    {"updatesFrequently", 10}, {"startsMediaSession", 11},
    {"adjustable", 12},   {"backButton", 13},    {"map", 14},               {"deleteKey", 15},
}};

// One client connection to the service for the process: a one-way request
// must not be dropped by cancelling its connection right after the send. An
// interrupted connection connects again at its next send; an invalid one is
// made anew.
std::shared_ptr<platform::ipc::Connection> serviceConnection() {
    static std::mutex *mutex = new std::mutex;
    static auto *current = new std::shared_ptr<platform::ipc::Connection>;
    static auto *path = new std::string;
    std::lock_guard lock(*mutex);
    // A new runtime folder (another root) means another service.
    const std::string now = platform::ipc::serviceSocketPath(platform::accessoryfw::kAccessoryClientServiceName);
    if (*current && *path == now) return *current;
    if (*current) (*current)->cancel();
    current->reset();
    *path = now;
    auto connection =
        platform::ipc::Connection::createForService(platform::accessoryfw::kAccessoryClientServiceName, nullptr);
    if (!connection) return nullptr;
    std::weak_ptr<platform::ipc::Connection> weak = connection;
    connection->setEventHandler([weak](const Value &event) {
        if (event != platform::ipc::kErrorConnectionInvalid) return;
        std::lock_guard lock(*mutex);
        if (current->get() == weak.lock().get()) current->reset();
    });
    connection->activate();
    *current = connection;
    return connection;
}

}  // namespace

void setNarrioForwardReplyTimeout(std::chrono::milliseconds timeout) { gReplyTimeoutMs = timeout.count(); }

bool forwardNarrioRequest(const std::string &requestName, const Value &userInfo, bool oneWay) {
    if (!NarrioSettings::enabled()) {
        log::syslog(log::kPriorityInfo, "screen reader is off: %s request not forwarded", requestName);
        return false;
    }
    auto data = platform::plist::serialize(userInfo, platform::plist::Format::Binary);
    if (!data) {
        logError("ERROR: screen reader request cannot be serialised\n");
        return false;
    }
    Value request = Value::dictionary();
    request.set("requestType", "Narrio");
    request.set("Narrio", requestName);
    request.set("userInfo", std::move(*data));
    auto connection = serviceConnection();
    if (!connection) {
        logError("ERROR: no connection to the accessory client service\n");
        return false;
    }
    bool ok;
    if (oneWay) {
        ok = connection->send(request);
    } else {
        Value reply = connection->sendWithReplySync(request, std::chrono::milliseconds(gReplyTimeoutMs.load()));
        ok = reply.isDictionary() && !platform::ipc::isErrorEvent(reply);
        if (!ok)
            log::syslog(log::kPriorityError, "ERROR: %s request to the screen reader failed: %s", requestName,
                        platform::ipc::isErrorEvent(reply) ? platform::ipc::errorDescription(reply)
                                                            : std::string("no dictionary"));
    }
    return ok;
}

int narrioTraitCode(const std::string &trait) {
    for (const Trait &t : kNarrioTraitCodes)
        if (trait == t.name) return t.code;
    return -1;
}

uint8_t narrioWireValue(double fraction) {
    // A reader's answer that is not a number at all sends the bottom.
    if (std::isnan(fraction)) return 0;
    const double scaled = std::clamp(fraction * 255.0, 0.0, 255.0);
    return static_cast<uint8_t>(scaled);
}

// --- The feature object ---

std::shared_ptr<Acp2MsgNarrio> Acp2MsgNarrio::initWithConnection(const std::shared_ptr<Acp2Connection> &connection) {
    auto narrio = std::shared_ptr<Acp2MsgNarrio>(new Acp2MsgNarrio());
    narrio->_connection = connection;
    narrio->_narrioQ = platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.narrioQ");
    return narrio;
}

Acp2MsgNarrio::~Acp2MsgNarrio() = default;

void Acp2MsgNarrio::shuttingDown() {
    _narrioQ->sync([&] {
        // The accessory's claim on the reader goes with it.
        NarrioSettings::setEnabledThroughAccessory(false);
        _informationMask = 0;
        _propertyMask = 0;
    });
    std::shared_ptr<Acp2Connection> released;
    std::lock_guard lock(connectionMutex_);
    released = std::exchange(_connection, nullptr);
}

std::shared_ptr<Acp2Connection> Acp2MsgNarrio::connection() const {
    std::lock_guard lock(connectionMutex_);
    return _connection;
}

uint32_t Acp2MsgNarrio::informationMask() {
    uint32_t m = 0;
    _narrioQ->sync([&] { m = _informationMask; });
    return m;
}
void Acp2MsgNarrio::setInformationMask(uint32_t mask) {
    _narrioQ->sync([&] { _informationMask = mask; });
}
uint32_t Acp2MsgNarrio::propertyMask() {
    uint32_t m = 0;
    _narrioQ->sync([&] { m = _propertyMask; });
    return m;
}
void Acp2MsgNarrio::setPropertyMask(uint32_t mask) {
    _narrioQ->sync([&] { _propertyMask = mask; });
}

// --- Toward the accessory ---

int sendNarrioUpdateToAccessory(const Value &response, const std::shared_ptr<Acp2Connection> &connection,
                                uint32_t mask, bool force) {
    auto narrio = connection ? connection->MsgNarrio() : nullptr;
    if (!narrio) return -1;
    const Value *property = response.get(kNarrioKeyProperty);
    if (!property)
        log::syslog(log::kPriorityWarning, "WARNING: nil parameter val for key %s!\n", kNarrioKeyProperty);
    const Value *value = response.get(kNarrioKeyValue);
    if (!property || !value) return 0;
    bool enabledChanged = false, volumeChanged = false, rateChanged = false;
    bool enabled = false;
    uint8_t volume = 0, rate = 0;
    switch (property->intValue()) {
        case kNarrioPropertyRate:
            rate = narrioWireValue(value->realValue());
            rateChanged = force || rate != narrio->lastSentRate();
            break;
        case kNarrioPropertyVolume:
            volume = narrioWireValue(value->realValue());
            volumeChanged = force || volume != narrio->lastSentVolume();
            break;
        case kNarrioPropertyEnabled:
            enabled = value->boolValue();
            enabledChanged = force || enabled != narrio->lastSentEnabled();
            break;
        default:
            log::syslog(log::kPriorityInfo, "INFO: unknown parameter val %d for key %s!\n",
                        static_cast<int>(property->intValue()), kNarrioKeyProperty);
            return 0;
    }
    if (!enabledChanged && !volumeChanged && !rateChanged) return 0;
    Acp2Message message(kAcp2MsgNarrioUpdate);
    if ((mask & 4) && enabledChanged) {
        message.createParamWithIDAndDataBool(2, enabled ? 1 : 0);
        narrio->setLastSentEnabled(enabled);
    }
    if ((mask & 1) && volumeChanged) {
        message.createParamWithIDAndDataU8(0, volume);
        narrio->setLastSentVolume(volume);
    }
    if ((mask & 2) && rateChanged) {
        message.createParamWithIDAndDataU8(1, rate);
        narrio->setLastSentRate(rate);
    }
    if (message.getParamCount() > 0) transmit(connection, message);
    return 0;
}

int sendAccessibilityResponseToAccessory(const Value &response, const std::shared_ptr<Acp2Connection> &connection) {
    auto narrio = connection ? connection->MsgNarrio() : nullptr;
    if (!narrio || !response.isDictionary()) {
        log::syslog(log::kPriorityError, "ERROR: unknown response\n!");
        return -1;
    }
    if (const Value *item = response.get(kNarrioKeyItemProperty)) {
        const uint32_t mask = narrio->propertyMask();
        const Value *value = response.get(kNarrioKeyValue);
        if (!value) return 0;
        Acp2Message message(kAcp2MsgNarrioItemDescription);
        const int64_t property = item->intValue();
        switch (property) {
            case kNarrioItemLabel:
            case kNarrioItemValue:
            case kNarrioItemHint: {
                const uint16_t id = static_cast<uint16_t>(property - 1);
                const std::string *s = value->asString();
                if (s && (mask & (1u << id))) message.createParamWithIDAndQFString(id, *s);
                break;
            }
            case kNarrioItemTraits: {
                const auto *list = value->asArray();
                if (!list) return 0;
                platform::Bytes traits;
                for (const Value &t : *list) {
                    const std::string *name = t.asString();
                    const int code = name ? narrioTraitCode(*name) : -1;
                    if (code < 0) continue;
                    traits.push_back(static_cast<uint8_t>(code >> 8));
                    traits.push_back(static_cast<uint8_t>(code));
                }
                if (mask & (1u << 3)) {
                    if (traits.empty())
                        message.createParamWithID(3);
                    else
                        message.createParamWithIDAndQFData(3, std::move(traits));
                }
                break;
            }
            default:
                log::syslog(log::kPriorityInfo, "INFO: unknown parameter val %d for key %s!\n",
                            static_cast<int>(property), kNarrioKeyItemProperty);
                return 0;
        }
        if (message.getParamCount() > 0) transmit(connection, message);
        return 0;
    }
    if (response.get(kNarrioKeyProperty))
        return sendNarrioUpdateToAccessory(response, connection, narrio->informationMask(), false), 0;
    log::syslog(log::kPriorityError, "ERROR: unknown response\n!");
    return -1;
}

// --- Handlers ---

namespace {
bool served(Acp2Message *message, std::initializer_list<uint16_t> ids) {
    if (message && std::find(ids.begin(), ids.end(), message->getMsgID()) != ids.end()) return true;
    logError("invalid message!");
    return false;
}
}  // namespace

int Acp2MsgNarrioForwardAction(Acp2Message *message, Acp2Session *session) {
    struct Row {
        uint16_t id;
        int64_t code;
        bool oneWay;
    };
    static constexpr Row kRows[] = {{0x5602, 16, false}, {0x5608, 19, false}, {0x5609, 20, false},
                                    {0x560B, 27, true},  {0x560D, 28, true},  {0x560F, 25, true},
                                    {0x5611, 26, true}};
    if (!message) {
        logError("invalid message!");
        return -1;
    }
    for (const Row &r : kRows)
        if (r.id == message->getMsgID()) return forwardAction(session, r.code, r.oneWay);
    logError("invalid message!");
    return -1;
}

namespace {
int choiceOrOffset(Acp2Message *message, Acp2Session *session, uint8_t max, int64_t code(uint8_t), bool withContext) {
    bool given = false;
    uint8_t value = 0;
    forEachParam(*message, [&](Acp2Param &p) {
        if (p.getGrpParamID() != 0) return;
        int err = 0;
        const uint8_t v = p.getParamDataAsU8(&err);
        if (err != 0) return;
        if (v > max) {
            log::syslog(log::kPriorityInfo, "unknown parameter value:%d for parameter ID:%d of message ID:%d",
                        static_cast<int>(v), 0, static_cast<int>(message->getMsgID()));
            return;
        }
        value = v;
        given = true;
    });
    if (!given) {
        logError("missing required parameter!");
        return -1;
    }
    Value info = actionRequest(connectionOf(session), code(value));
    if (withContext) info.set(kNarrioKeyContext, int64_t{1});
    return forwardStatus(forwardNarrioRequest("Action", info, false));
}
}  // namespace

int Acp2MsgNarrioChoiceAction(Acp2Message *message, Acp2Session *session) {
    if (!served(message, {kAcp2MsgNarrioChoiceAction})) return -1;
    return choiceOrOffset(
        message, session, 2, [](uint8_t v) -> int64_t { return v == 0 ? 4 : v == 1 ? 5 : 24; }, true);
}

int Acp2MsgNarrioOffsetAction(Acp2Message *message, Acp2Session *session) {
    if (!served(message, {kAcp2MsgNarrioOffsetAction})) return -1;
    return choiceOrOffset(
        message, session, 3, [](uint8_t v) -> int64_t { return 6 + v; }, false);
}

int Acp2MsgNarrioTextAction(Acp2Message *message, Acp2Session *session) {
    if (!served(message, {kAcp2MsgNarrioTextAction})) return -1;
    int64_t code = 21;
    std::string text;
    forEachParam(*message, [&](Acp2Param &p) {
        if (p.getGrpParamID() != 0) {
            log::syslog(log::kPriorityInfo, "unknown parameter ID:%d for message ID:%d",
                        static_cast<int>(p.getGrpParamID()), static_cast<int>(message->getMsgID()));
            return;
        }
        int err = 0;
        if (const std::string *s = p.getParamDataAsQFString(&err); err == 0) {
            code = 23;
            text = s ? *s : std::string();
        } else if (isNone(p)) {
            // An empty string travels without data.
            code = 23;
            text.clear();
        }
    });
    Value info = actionRequest(connectionOf(session), code);
    if (code == 23) info.set(kNarrioKeyText, text);
    return forwardStatus(forwardNarrioRequest("Action", info, false));
}

int Acp2MsgNarrioStartUpdates(Acp2Message *message, Acp2Session *session) {
    if (!served(message, {kAcp2MsgNarrioStartUpdates})) return -1;
    auto narrio = featureOf(session);
    auto connection = connectionOf(session);
    if (!narrio) return -1;
    uint32_t mask = 0;
    forEachParam(*message, [&](Acp2Param &p) {
        if (!isNone(p)) return;
        Value response = Value::dictionary();
        switch (p.getGrpParamID()) {
            case 2: {
                const bool on = NarrioSettings::enabled();
                narrio->setLastSentEnabled(on);
                response.set(kNarrioKeyProperty, kNarrioPropertyEnabled);
                response.set(kNarrioKeyValue, on);
                mask |= 4;
                break;
            }
            case 1: {
                const double rate = NarrioSettings::speakingRate();
                narrio->setLastSentRate(narrioWireValue(rate));
                response.set(kNarrioKeyProperty, kNarrioPropertyRate);
                response.set(kNarrioKeyValue, rate);
                mask |= 2;
                break;
            }
            case 0: {
                const double volume = NarrioSettings::volume();
                narrio->setLastSentVolume(narrioWireValue(volume));
                response.set(kNarrioKeyProperty, kNarrioPropertyVolume);
                response.set(kNarrioKeyValue, volume);
                mask |= 1;
                break;
            }
            default:
                log::syslog(log::kPriorityInfo, "unknown parameter ID:%d of message ID:%d",
                            static_cast<int>(p.getGrpParamID()), static_cast<int>(message->getMsgID()));
                return;
        }
        sendNarrioUpdateToAccessory(response, connection, mask, true);
    });
    narrio->setInformationMask(mask);
    return Acp2MsgNarrioForwardAction(message, session);
}

int Acp2MsgNarrioStopUpdates(Acp2Message *message, Acp2Session *session) {
    if (!served(message, {kAcp2MsgNarrioStopUpdates})) return -1;
    auto narrio = featureOf(session);
    if (!narrio) return -1;
    narrio->setInformationMask(0);
    return Acp2MsgNarrioForwardAction(message, session);
}

int Acp2MsgNarrioSetVolumeAndRate(Acp2Message *message, Acp2Session *session) {
    if (!served(message, {kAcp2MsgNarrioSetVolumeAndRate})) return -1;
    std::optional<uint8_t> volume, rate;
    forEachParam(*message, [&](Acp2Param &p) {
        int err = 0;
        const uint16_t id = p.getGrpParamID();
        if (id == 0 || id == 1) {
            const uint8_t v = p.getParamDataAsU8(&err);
            if (err == 0) (id == 0 ? volume : rate) = v;
        } else {
            log::syslog(log::kPriorityInfo, "unknown parameter ID:%d for message ID:%d", static_cast<int>(id),
                        static_cast<int>(message->getMsgID()));
        }
    });
    auto connection = connectionOf(session);
    auto change = [&](int64_t property, uint8_t v) {
        Value info = Value::dictionary();
        info.set(kNarrioKeyConnectionID, static_cast<uint64_t>(connection ? connection->ConnectionID() : 0));
        info.set(kNarrioKeyProperty, property);
        info.set(kNarrioKeyValue, static_cast<double>(v) / 255.0);
        return forwardStatus(forwardNarrioRequest("SystemPropertyChange", info, false));
    };
    int status = 0;
    if (volume) status = change(kNarrioPropertyVolume, *volume);
    if (rate && change(kNarrioPropertyRate, *rate) != 0) status = -1;
    return status;
}

int Acp2MsgNarrioStartItemUpdates(Acp2Message *message, Acp2Session *session) {
    if (!served(message, {kAcp2MsgNarrioStartItemUpdates})) return -1;
    auto narrio = featureOf(session);
    if (!narrio) return -1;
    uint32_t mask = 0;
    forEachParam(*message, [&](Acp2Param &p) {
        if (!isNone(p)) return;
        const uint16_t id = p.getGrpParamID();
        if (id <= 3)
            mask |= 1u << id;
        else
            log::syslog(log::kPriorityInfo, "unknown parameter ID:%d of message ID:%d", static_cast<int>(id),
                        static_cast<int>(message->getMsgID()));
    });
    narrio->setPropertyMask(mask);
    if (!NarrioSettings::enabled()) {
        // No item descriptions will come.
        Acp2Message empty(kAcp2MsgNarrioItemDescription);
        session->transmitAcp2Msg(&empty);
    }
    return Acp2MsgNarrioForwardAction(message, session);
}

int Acp2MsgNarrioStopItemUpdates(Acp2Message *message, Acp2Session *session) {
    if (!served(message, {kAcp2MsgNarrioStopItemUpdates})) return -1;
    auto narrio = featureOf(session);
    if (!narrio) return -1;
    narrio->setPropertyMask(0);
    return Acp2MsgNarrioForwardAction(message, session);
}

int Acp2MsgNarrioTurnOn(Acp2Message *message, Acp2Session *session) {
    if (!served(message, {kAcp2MsgNarrioTurnOn})) return -1;
    // The feature object releases the claim when the connection goes.
    if (!featureOf(session)) return -1;
    NarrioSettings::setEnabledThroughAccessory(true);
    NarrioSettings::setEnabled(true);
    return 0;
}

int Acp2MsgNarrioReleaseAccessoryClaim(Acp2Message *message, Acp2Session *) {
    if (!served(message, {kAcp2MsgNarrioReleaseAccessoryClaim})) return -1;
    NarrioSettings::setEnabledThroughAccessory(false);
    return 0;
}

}  // namespace accessory
