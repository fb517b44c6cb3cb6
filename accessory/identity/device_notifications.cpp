#include "accessory/identity/device_notifications.h"

#include <time.h>

#include <chrono>

#include "accessory/identity/post_alert.h"
#include "accessory/identity/system_status.h"
#include "accessory/session/logging.h"
#include "accessory/session/nbx/nbx_connection.h"
#include "accessory/session/result_codes.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/error_event.h"
#include "platform/timezone/timezone.h"

namespace accessory {
namespace {

using platform::Value;
namespace ipc = platform::ipc;

constexpr int kStatusUnidentifiedComponent = 94;
constexpr int kStatusInvalid = 22;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryDevNotifications, "#green", fmt, args...); }

int transmit(const std::shared_ptr<Acp2Connection> &connection, Acp2Message &message) {
    auto session = connection ? connection->ControlSession() : nullptr;
    if (!session) return -1;
    return session->transmitAcp2Msg(&message);
}

std::shared_ptr<Acp2TransportComponent> transportWithID(Acp2Connection &connection, uint16_t id) {
    auto info = connection.IdentificationInfo();
    if (!info || !info->transportComponents()) return nullptr;
    auto it = info->transportComponents()->find(id);
    return it == info->transportComponents()->end() ? nullptr : it->second;
}

bool receives(Acp2Connection &connection, uint16_t msgID) { return connection.isMessageRcvdByAccessory(msgID); }

}  // namespace

// --- Handlers ---

int handleBluetoothComponentInformation(Acp2Message *message, Acp2Session *session) {
    static const char *kName = "handleBluetoothComponentInformation";
    auto connection = session ? session->getAcp2Connection() : nullptr;
    if (!message || !connection) return 0;
    int result = 0;
    for (const Acp2ParamChild &child : message->getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        Acp2Param &param = **p;
        if (param.getGrpParamID() != 0) {
            note("%s unhandled paramID:%04X", kName, param.getGrpParamID());
            continue;
        }
        int err = 0;
        const platform::Bytes *bytes = param.getParamDataAsQFData(&err);
        const size_t length = bytes ? bytes->size() : 0;
        if (err != 0 || length == 0 || length > 0xFFFF) {
            result = err != 0 ? err : kAcp2EMSGSIZE;
            continue;
        }
        auto group = Acp2GroupParam::createWithGroupIDLen(0, static_cast<uint16_t>(length));
        uint16_t used = 0;
        result = group ? group->parseGroupParams(bytes->data(), static_cast<uint16_t>(length),
                                                 static_cast<uint16_t>(length), &used)
                       : kAcp2ENOMEM;
        if (result != 0 || used != length) continue;
        std::optional<uint16_t> componentID;
        int enabledState = 0;  // 1 enabled, 2 disabled, 0 not said
        bool readAll = true;
        for (const Acp2ParamChild &subChild : group->getParamArray()) {
            auto *s = std::get_if<std::shared_ptr<Acp2Param>>(&subChild);
            if (!s || !*s) continue;
            int subErr = 0;
            switch ((*s)->getGrpParamID()) {
                case 0: {
                    uint16_t id = (*s)->getParamDataAsU16(&subErr);
                    if (subErr == 0) componentID = id;
                    break;
                }
                case 1: {
                    bool on = (*s)->getParamDataAsBool(&subErr);
                    if (subErr == 0) enabledState = on ? 1 : 2;
                    break;
                }
                case 2: (void)(*s)->getParamDataAsBool(&subErr); break;
                default: note("%s unhandled sub-paramID:%04X", kName, (*s)->getGrpParamID()); break;
            }
            if (subErr != 0) {
                note("%s message processing error: %d", kName, subErr);
                result = subErr;
                readAll = false;
                break;
            }
        }
        if (!readAll || !componentID) continue;
        auto component = transportWithID(*connection, *componentID);
        if (component && component->transportType() == kAcp2TransportTypeBluetooth)
            Acp2SystemStatus::sharedInstance().UpdateBTComponentWithState(*component, enabledState);
    }
    return result;
}

int startBluetoothConnectionStatusHandler(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    if (!message || !connection) return 0;
    std::vector<uint16_t> ids;
    for (const Acp2ParamChild &child : message->getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        if ((*p)->getGrpParamID() != 0) {
            note("StartBluetoothConnectionStatus unhandled paramID:%04X", (*p)->getGrpParamID());
            continue;
        }
        int err = 0;
        const uint16_t id = (*p)->getParamDataAsU16(&err);
        if (err != 0) {
            note("StartBluetoothConnectionStatus message processing error: %d", err);
            return err;
        }
        ids.push_back(id);
    }
    for (uint16_t id : ids) {
        auto c = transportWithID(*connection, id);
        if (c && c->transportType() != kAcp2TransportTypeBluetooth && c->transportType() != kAcp2TransportTypeBluetoothLE) {
            note("StartBluetoothConnectionStatus unidentified component ID: %04X", id);
            return kStatusUnidentifiedComponent;
        }
    }
    for (uint16_t id : ids) {
        note("StartBluetoothConnectionStatus register component ID: %02X", id);
        if (auto c = transportWithID(*connection, id)) {
            Acp2SystemStatus::sharedInstance().UpdateBTComponentWithState(*c, 0);
            Acp2SystemStatus::sharedInstance().registerComponentForConnectionID(c, connection->ConnectionID(), connection);
        }
    }
    return 0;
}

int stopBluetoothConnectionStatusHandler(Acp2Message *, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    if (connection) Acp2SystemStatus::sharedInstance().clearRegisteredComponentsForConnectionID(connection->ConnectionID());
    return 0;
}

// --- Senders ---

int sendBluetoothConnectionStatusNotification(const std::shared_ptr<Acp2Connection> &connection, uint16_t componentID,
                                              uint32_t profileMask) {
    auto message = Acp2Message::createMsgWithID(kAcp2MsgBluetoothConnectionStatusNotification);
    if (!message) return -1;
    int status = message->createParamWithIDAndDataU16(0, componentID);
    auto profiles = status == 0 ? message->allocAndAddGroupWithID(1) : nullptr;
    if (!profiles) status = status ? status : kAcp2ENOMEM;
    for (uint16_t bit = 0; status == 0 && bit <= 16; ++bit)
        if (bit != 2 && (profileMask & (1u << bit))) status = profiles->allocAndAddParamID(bit);
    if (status == 0) status = transmit(connection, *message);
    note("BluetoothConnectionStatusNotification: service mask 0x%04X(0x%04X), component ID: %02X, status: %d\n",
        profileMask, kAcp2BTProfileMask, componentID, status);
    if (status != 0) note("BluetoothConnectionStatusNotification processing error : %d", status);
    return status;
}

int sendDeviceStateNotification(const std::shared_ptr<Acp2Connection> &connection, uint32_t type,
                                const std::string &text) {
    if (type > 1) {
        note("DeviceStateNotification unknown notification type : %d", type);
        return kStatusInvalid;
    }
    auto message = Acp2Message::createMsgWithID(kAcp2MsgDeviceStateNotification);
    if (!message || message->createParamWithIDAndQFString(static_cast<uint16_t>(type), text) != 0) return 0;
    return transmit(connection, *message);
}

int sendDeviceLanguageNotification(const std::shared_ptr<Acp2Connection> &connection) {
    auto language = Acp2Localize::sharedInstance().GetLocalizationInfoFromInfoType(0);
    if (!language) return 0;
    auto message = Acp2Message::createMsgWithID(kAcp2MsgDeviceLanguageNotification);
    if (!message || message->createParamWithIDAndQFString(0, *language) != 0) return 0;
    return transmit(connection, *message);
}

Acp2DeviceTime Acp2CurrentDeviceTime() {
    // The device's time, as a host or the phone set it, not the host's clock.
    const platform::dispatch::Date date = platform::dispatch::currentDate();
    const time_t now = std::chrono::system_clock::to_time_t(date);
    // The device's zone as its link names it now: a zone set on its own
    // announces no time change, and the C library would keep the zone it read.
    if (const auto zone = platform::timezone::systemTimeZoneName()) {
        const double absolute = std::chrono::duration<double>(date.time_since_epoch()).count() -
                                platform::clock::kReferenceDateUnixSeconds;
        if (const auto offset = platform::timezone::offsetAt(*zone, absolute))
            return {static_cast<uint64_t>(now), static_cast<int16_t>(offset->secondsFromGMT / 60),
                    static_cast<int8_t>(offset->savingSeconds / 60)};
    }
    // No zone of the database: the C library's local time, read again (the
    // link may have changed since the last call, "TZ" not).
    platform::timezone::readTimeZoneAgain();
    struct tm local {};
    localtime_r(&now, &local);
    const long gmtOffset = local.tm_gmtoff;
    // The zone's daylight-saving share of that offset.
    const long dst = local.tm_isdst > 0 ? gmtOffset - (-timezone) : 0;
    return {static_cast<uint64_t>(now), static_cast<int16_t>(gmtOffset / 60), static_cast<int8_t>(dst / 60)};
}

int sendDeviceTimeUpdate(const std::shared_ptr<Acp2Connection> &connection) {
    const Acp2DeviceTime t = Acp2CurrentDeviceTime();
    auto message = Acp2Message::createMsgWithID(kAcp2MsgDeviceTimeUpdate);
    if (!message || message->createParamWithIDAndDataU64(0, t.seconds) != 0 ||
        message->createParamWithIDAndDataInt16(1, t.gmtOffsetMinutes) != 0 ||
        message->createParamWithIDAndDataInt8(2, t.daylightSavingMinutes) != 0)
        return 0;
    return transmit(connection, *message);
}

int sendDeviceUUIDNotification(const std::shared_ptr<Acp2Connection> &connection) {
    auto transport = connection ? connection->TransportDaemonConnection() : nullptr;
    if (!transport) return 0;
    Value request = Value::dictionary();
    request.set("requestType", "deviceUUID");
    std::weak_ptr<Acp2Connection> weak = connection;
    transport->sendMessageWithReply(request, [weak](const Value &reply) {
        if (auto c = weak.lock()) sendDeviceUUIDReplyHandler(c, reply);
    });
    return 0;
}

void sendDeviceUUIDReplyHandler(const std::shared_ptr<Acp2Connection> &connection, const Value &reply) {
    if (reply.isNull() || !connection) return;
    if (reply == ipc::kErrorConnectionInvalid) {
        note("%s:%s-%d received an NBX_ERROR_CONNECTION_INVALID error.\n", "Acp2DeviceNotifications", __func__, __LINE__);
        return;
    }
    if (reply == ipc::kErrorConnectionInterrupted) {
        note("%s:%s-%d received an NBX_ERROR_CONNECTION_INTERRUPTED error.\n", "Acp2DeviceNotifications", __func__,
            __LINE__);
        return;
    }
    const Value *valid = reply.get("isValid");
    const Value *uuid = reply.get("uuid");
    if (!valid || !valid->boolValue() || !uuid || !uuid->asString()) return;
    if (!receives(*connection, kAcp2MsgDeviceUUIDNotification)) return;
    auto message = Acp2Message::createMsgWithID(kAcp2MsgDeviceUUIDNotification);
    if (message && message->createParamWithIDAndQFString(0, *uuid->asString()) == 0) transmit(connection, *message);
}

int sendDeviceTransportIdentifierNotification(const std::shared_ptr<Acp2Connection> &connection,
                                              const std::optional<std::string> &bluetooth,
                                              const std::optional<std::string> &usb) {
    if (!connection || connection->ShuttingDown() || (!bluetooth && !usb)) return 1;
    if (!receives(*connection, kAcp2MsgDeviceTransportIdentifierNotification)) return 0;
    auto message = Acp2Message::createMsgWithID(kAcp2MsgDeviceTransportIdentifierNotification);
    if (!message) return 0;
    if (bluetooth && message->createParamWithIDAndQFString(0, *bluetooth) != 0) return 0;
    if (usb && message->createParamWithIDAndQFString(1, *usb) != 0) return 0;
    return transmit(connection, *message);
}

// --- Identification checks ---

uint32_t checkBluetoothConnectionUpdatesIdentification(const std::shared_ptr<Acp2Connection> &connection,
                                                       Acp2IdentificationInfo &info) {
    bool seen = false;
    const int status =
        info.checkIdentificationMsgIDsForMsgIDListWithCountAndMsgsSeen(connection, kAcp2BTConnectionUpdatesMsgList, &seen);
    if (status != 0) return static_cast<uint32_t>(status);
    if (!seen) return 0;
    if (info.findFirstTransportComponentWithType(kAcp2TransportTypeBluetooth) ||
        info.findFirstTransportComponentWithType(kAcp2TransportTypeBluetoothLE))
        return 0;
    for (const Acp2FeatureMsgID &row : kAcp2BTConnectionUpdatesMsgList)
        info.rejectMsgIDWithDirectionAndReason(static_cast<uint16_t>(row.msgID), row.direction,
                                               kAcp2RejectNotValidWithoutRequiredTransport);
    return kAcp2RejectNotValidWithoutRequiredTransport;
}

uint32_t checkNotificationsIdentification(const std::shared_ptr<Acp2Connection> &connection,
                                          Acp2IdentificationInfo &info) {
    bool seen = false;
    uint32_t status = static_cast<uint32_t>(
        info.checkIdentificationMsgIDsForMsgIDListWithCountAndMsgsSeen(connection, kAcp2BTComponentInformationMsgList, &seen));
    status |= checkBluetoothConnectionUpdatesIdentification(connection, info);
    status |= static_cast<uint32_t>(
        info.checkIdentificationMsgIDsForMsgIDListWithCountAndMsgsSeen(connection, kAcp2DeviceInformationMsgList, &seen));
    return status;
}

}  // namespace accessory
