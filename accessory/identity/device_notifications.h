#pragma once
// The device-notification family (0x4E00–0x4E0E): what accessories with
// Bluetooth transport components ask for, and what the device tells every
// identified accessory (its name, language, time and UUID). A message to the
// accessory goes out only when it declared that it receives it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accessory/identity/identification_info.h"
#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/value/value.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgBluetoothComponentInformation = 0x4E01,
    kAcp2MsgStartBluetoothConnectionStatus = 0x4E03,
    kAcp2MsgBluetoothConnectionStatusNotification = 0x4E04,
    kAcp2MsgStopBluetoothConnectionStatus = 0x4E05,
    kAcp2MsgDeviceStateNotification = 0x4E09,
    kAcp2MsgDeviceLanguageNotification = 0x4E0A,
    kAcp2MsgDeviceTimeUpdate = 0x4E0B,
    kAcp2MsgDeviceUUIDNotification = 0x4E0C,
    kAcp2MsgDeviceTransportIdentifierNotification = 0x4E0E,
};

// The Bluetooth profiles a status notification can carry (bit 2 never).
constexpr uint32_t kAcp2BTProfileMask = 0x1FFFB;

// --- Handlers ---
int handleBluetoothComponentInformation(Acp2Message *message, Acp2Session *session);
int startBluetoothConnectionStatusHandler(Acp2Message *message, Acp2Session *session);
int stopBluetoothConnectionStatusHandler(Acp2Message *message, Acp2Session *session);

// --- Senders: the control session's transmit status, or the error given ---
int sendBluetoothConnectionStatusNotification(const std::shared_ptr<Acp2Connection> &connection, uint16_t componentID,
                                              uint32_t profileMask);
int sendDeviceStateNotification(const std::shared_ptr<Acp2Connection> &connection, uint32_t type,
                                const std::string &text);
int sendDeviceLanguageNotification(const std::shared_ptr<Acp2Connection> &connection);
int sendDeviceTimeUpdate(const std::shared_ptr<Acp2Connection> &connection);
// Asks the transport daemon for the device UUID and returns 0 at once;
// the reply sends it (sendDeviceUUIDReplyHandler).
int sendDeviceUUIDNotification(const std::shared_ptr<Acp2Connection> &connection);
void sendDeviceUUIDReplyHandler(const std::shared_ptr<Acp2Connection> &connection, const platform::Value &reply);
// 1 without a connection or identifiers; 0 when the accessory does not take 0x4E0E.
int sendDeviceTransportIdentifierNotification(const std::shared_ptr<Acp2Connection> &connection,
                                              const std::optional<std::string> &bluetoothIdentifier,
                                              const std::optional<std::string> &usbIdentifier);

// The device time as 0x4E0B carries it: seconds since 1970, and the zone's
// offset from GMT and its daylight-saving offset, in minutes.
struct Acp2DeviceTime {
    uint64_t seconds;
    int16_t gmtOffsetMinutes;
    int8_t daylightSavingMinutes;
};
Acp2DeviceTime Acp2CurrentDeviceTime();

// --- Identification checks of the family ---
uint32_t checkNotificationsIdentification(const std::shared_ptr<Acp2Connection> &connection,
                                          Acp2IdentificationInfo &info);
uint32_t checkBluetoothConnectionUpdatesIdentification(const std::shared_ptr<Acp2Connection> &connection,
                                                       Acp2IdentificationInfo &info);

}  // namespace accessory
