#pragma once
// Bluetooth pairing over the wired link: an app drives an update session
// with an accessory that has one Bluetooth LE component (0xB100 to 0xB107),
// and hears what the accessory sends. What the accessory sends is pairing
// material, so apps hear it only as IPC messages to peers holding
// kAcp2BTPairingEntitlement that asked for pairing (never broadcast).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace accessory {

class Acp2IdentificationInfo;

inline constexpr const char *kAcp2BTPairingEntitlement = "com.ovrin.accylinkd.bluetooth-pairing";

enum : uint16_t {
    kAcp2MsgStartBLEUpdates = 0xB100,
    kAcp2MsgDeviceStateUpdate = 0xB101,
    kAcp2MsgAccessoryStateUpdate = 0xB102,
    kAcp2MsgAccessoryPairingInfo = 0xB103,
    kAcp2MsgDevicePairingData = 0xB104,
    kAcp2MsgAccessoryPairingData = 0xB105,
    kAcp2MsgDevicePairingInfoUpdate = 0xB106,
    kAcp2MsgStopBLEUpdates = 0xB107,
};

class Acp2MsgBTPairing : public std::enable_shared_from_this<Acp2MsgBTPairing> {
  public:
    // Null when authentication gave no certificate serial (the pairing identifier).
    static std::shared_ptr<Acp2MsgBTPairing> initWithConnection(std::shared_ptr<Acp2Connection> connection);

    int deviceStartBLEUpdates(uint8_t pairType, bool radio, bool pairInfo);
    int deviceUpdateBTRadio(bool radio, uint8_t pairState, bool pairingModeOn, bool force);
    int devicePairingData(const platform::Bytes &data);
    int deviceUpdatePairInfo(const platform::Bytes &info);
    int deviceStopBLEUpdates();

    platform::Bytes accessoryPairingUUID() const { return pBTPairUUID; }
    platform::Bytes accessoryPairingTypes();
    void setAccessoryPairingTypes(platform::Bytes types);
    bool updateStarted();
    uint8_t btPairType();
    // Tells the apps the accessory went, and drops the connection.
    void shuttingDown();

    struct Private {};
    Acp2MsgBTPairing(Private, std::shared_ptr<Acp2Connection> connection, platform::Bytes uuid);

  private:
    friend int msgHandlerBTPairingAccessoryStateUpdate(Acp2Message *, Acp2Session *);
    friend int msgHandlerBTPairingAccessoryPairingInfo(Acp2Message *, Acp2Session *);
    friend int msgHandlerBTPairingAccessoryPairingData(Acp2Message *, Acp2Session *);
    int send(Acp2Message &message);
    // The pairing type and `bytes` in `msgID`, while updates run.
    int sendPairing(uint16_t msgID, const platform::Bytes &bytes);

    std::mutex mutex_;
    std::shared_ptr<Acp2Connection> pkConn;  // under mutex_
    const platform::Bytes pBTPairUUID;
    platform::Bytes pBTPairTypesSupp;
    uint8_t btPairType_ = 2;
    bool bUpdateStarted = false, bUpdateRadio = false, bUpdatePairInfo = false;
    bool bCurStateRadioOn = false;
    uint8_t curStatePairState = 2;
    bool bCurPairingModeOn = false;
};

// 0, or why the accessory does not qualify: 13 wireless port, 12 not
// exactly one Bluetooth LE component, 14 no pairing types, 6 a type above 1.
int checkBTPairingComponents(const std::shared_ptr<Acp2Connection> &connection, const Acp2IdentificationInfo &info);
int startMsgBTPairingIfSupported(const std::shared_ptr<Acp2Connection> &connection);
void postBTPairingDidDisconnect(const std::shared_ptr<Acp2Connection> &connection);

int msgHandlerBTPairingAccessoryStateUpdate(Acp2Message *message, Acp2Session *session);
int msgHandlerBTPairingAccessoryPairingInfo(Acp2Message *message, Acp2Session *session);
int msgHandlerBTPairingAccessoryPairingData(Acp2Message *message, Acp2Session *session);

// The apps that hear pairing notifications: entitled peers that asked.
void Acp2AddBTPairingListener(const std::shared_ptr<platform::ipc::Connection> &peer);
// Sends {"requestType": name, keys...} to every listener still there.
void Acp2PostBTPairingNotification(const std::string &name, const platform::Value &dictionary);

}  // namespace accessory
