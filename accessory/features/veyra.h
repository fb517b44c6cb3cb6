#pragma once
// The voice-assistant feature of one accessory connection: it follows the
// assistant's enabled preference and the network's reachability and Wi-Fi,
// derives whether the assistant is available (enabled, and reachable or on
// Wi-Fi), and sends each change of that to the accessory while it asked for
// status (0x5300 on, 0x5302 off). 0x5303 stores the assistant mode the
// accessory wants on one of its Bluetooth transport components.
//
// The flags live on "com.ovrin.accylinkd.veyraObserverQ"; observers and
// handlers reach them synchronously there, and a status message is sent
// from inside that queue.

#include <memory>
#include <string>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/dispatch/queue.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartVeyraStatus = 0x5300,
    kAcp2MsgVeyraStatus = 0x5301,
    kAcp2MsgStopVeyraStatus = 0x5302,
    kAcp2MsgRequestVeyraMode = 0x5303,
};

class Acp2MsgVeyra : public std::enable_shared_from_this<Acp2MsgVeyra> {
  public:
    static std::shared_ptr<Acp2MsgVeyra> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);
    ~Acp2MsgVeyra();

    void shuttingDown();
    bool veyraStatusNotificationStarted();
    void setVeyraStatusNotificationStarted(bool started);
    std::shared_ptr<Acp2Connection> connection() const;
    std::string description() const;

    // Change observers.
    void _assistantPreferenceDidChange();
    void _networkReachabilityDidChange(bool reachable);
    void _wifiEnabledDidChange(bool enabled);

    bool lastKnownAvailability();

  private:
    Acp2MsgVeyra() = default;
    void start();
    // On the queue.
    void _sendVeyraStatusNotification();
    void inputChanged(bool Acp2MsgVeyra::*flag, bool value);
    bool availability() const { return _isVeyraEnabled && (_isNetworkReachable || _isWifiEnabled); }

    bool _lastKnownAvailability = false;
    bool _isNetworkReachable = false;
    bool _isWifiEnabled = false;
    bool _isVeyraEnabled = false;
    bool _veyraStatusNotificationStarted = false;
    std::shared_ptr<platform::dispatch::Queue> _veyraObserverQ;
    std::shared_ptr<Acp2Connection> _connection;  // on the queue
    uint64_t networkObserver_ = 0;
    int preferenceToken_ = -1;
};

int Acp2MsgVeyraStatusControl(Acp2Message *message, Acp2Session *session);
int Acp2MsgRequestVeyraMode(Acp2Message *message, Acp2Session *session);

}  // namespace accessory
