#pragma once
// Wi-Fi credential sharing: an accessory asks for the network the device is
// on (0x5700) and gets its name, security and passphrase (0x5701) once the
// user allows it; an accessory that declared both messages is asked for its
// own network (0x5702) and answers 0x5703, which the device adds to its
// known networks once the user allows that too.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accessory/identity/post_alert.h"
#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/wifi/wifi.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgRequestWiFiInformation = 0x5700,
    kAcp2MsgWiFiInformation = 0x5701,
    kAcp2MsgRequestAccessoryWiFiConfigInformation = 0x5702,
    kAcp2MsgAccessoryWiFiConfigInformation = 0x5703,
};

// Status of 0x5701.
enum : uint8_t {
    kAcp2WiFiInformationFollows = 0,
    kAcp2WiFiInformationDeclined = 1,
    kAcp2WiFiInformationUnavailable = 2,
};

// Wi-Fi requests from apps need this beyond the client entitlement.
inline constexpr const char *kAcp2WiFiEntitlement = "com.ovrin.accylinkd.wifi";

class Acp2MsgWifi : public std::enable_shared_from_this<Acp2MsgWifi> {
  public:
    using Slot = Acp2PostAlert::Slot;

    static std::shared_ptr<Acp2MsgWifi> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);
    ~Acp2MsgWifi();
    // Takes down every alert showing and lets the connection go.
    void shuttingDown();

    // Asks for the accessory's network when it declared both messages; 0
    // when it did not, else the transmit status.
    int Acp2RequestAccessoryWiFiConfigInfoIfSupported();
    int handleRequestWiFiInformation(Acp2Message &message);
    int handleAccessoryWiFiConfigInformation(Acp2Message &message);

    std::shared_ptr<Acp2Connection> connection() const;
    std::string description() const;

    struct Private {};
    Acp2MsgWifi(Private, std::shared_ptr<Acp2Connection> connection);

  private:
    // Posts into the slot unless it holds an alert already.
    void post(Slot Acp2MsgWifi::*slot, const char *poster, const std::optional<std::string> &title,
              const std::optional<std::string> &message, const std::optional<std::string> &alternate,
              std::function<void(platform::alert::Response)> callback);
    void postNetworkToAdd(platform::wifi::Network network, std::optional<std::string> passphrase);
    void sendWiFiInformationForUserResponse(const Slot &alert, platform::alert::Response response);
    void userNotificationDismissed(const Slot &alert);
    void addNetworkForUserResponse(const Slot &alert, platform::alert::Response response);
    enum class Answer { Share, Dismiss, Add };
    // The handler of the alert in the slot: runs once, on the main queue,
    // and only while the slot still holds that alert.
    std::function<void(platform::alert::Response)> answer(Answer kind, Slot Acp2MsgWifi::*slot);
    std::string word() const { return _wapi ? "WLAN" : "WIFI"; }

    mutable std::mutex mutex_;
    Slot _wifiRequestPleaseUnlockNotification;           // under mutex_
    Slot _wifiRequestPleaseConnectToWiFiNotification;    // under mutex_
    Slot _requestWiFiConnectionInfoNotification;         // under mutex_
    Slot _unableToConnectToWiFiNotification;             // under mutex_
    // The accessory's network, waiting for the user's answer.
    Slot _addAccessoryWiFiNetworkNotification;           // under mutex_
    std::optional<platform::wifi::Network> _networkToAdd;  // under mutex_
    std::optional<std::string> _passphraseToAdd;          // under mutex_
    std::shared_ptr<Acp2Connection> _connection;          // under mutex_, until shuttingDown
    bool _wapi = false;
};

int Acp2MsgRequestWiFiInformationHandler(Acp2Message *message, Acp2Session *session);
int Acp2MsgAccessoryWiFiConfigInformationHandler(Acp2Message *message, Acp2Session *session);
int Acp2RequestAccessoryWiFiConfigInfoIfSupported(const std::shared_ptr<Acp2Connection> &connection);

}  // namespace accessory
