#pragma once
// The screen-reader feature of one accessory connection. accylinkd does not
// run the reader: the accessory's actions and volume or rate changes go to
// the reader's accessory support through the framework's accessory client
// service (forwardNarrioRequest), and that service's answers come back as
// "ACPAppAccessibilityResponse" requests, which become reader-state (0x560C)
// and item-description (0x5610) messages to the accessory, for what it
// subscribed to.
//
// The two subscription masks live on "com.ovrin.accylinkd.narrioQ"; the
// last-sent values are plain fields, written by the handlers and by the
// response path.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace accessory {

enum : uint16_t {
    kAcp2MsgNarrioChoiceAction = 0x5601,
    kAcp2MsgNarrioForwardAction = 0x5602,
    kAcp2MsgNarrioOffsetAction = 0x5603,
    kAcp2MsgNarrioTextAction = 0x5606,
    kAcp2MsgNarrioForwardAction2 = 0x5608,
    kAcp2MsgNarrioForwardAction3 = 0x5609,
    kAcp2MsgNarrioStartUpdates = 0x560B,
    kAcp2MsgNarrioUpdate = 0x560C,
    kAcp2MsgNarrioStopUpdates = 0x560D,
    kAcp2MsgNarrioSetVolumeAndRate = 0x560E,
    kAcp2MsgNarrioStartItemUpdates = 0x560F,
    kAcp2MsgNarrioItemDescription = 0x5610,
    kAcp2MsgNarrioStopItemUpdates = 0x5611,
    kAcp2MsgNarrioTurnOn = 0x5612,
    kAcp2MsgNarrioReleaseAccessoryClaim = 0x5613,
};

// Keys of the dictionaries exchanged with the reader's accessory support.
inline constexpr const char *kNarrioKeyConnectionID = platform::accessoryfw::kNarrioKeyConnectionID;
inline constexpr const char *kNarrioKeyAction = platform::accessoryfw::kNarrioKeyAction;
inline constexpr const char *kNarrioKeyContext = platform::accessoryfw::kNarrioKeyContext;
inline constexpr const char *kNarrioKeyText = platform::accessoryfw::kNarrioKeyText;
inline constexpr const char *kNarrioKeyProperty = platform::accessoryfw::kNarrioKeyProperty;
inline constexpr const char *kNarrioKeyItemProperty = platform::accessoryfw::kNarrioKeyItemProperty;
inline constexpr const char *kNarrioKeyValue = platform::accessoryfw::kNarrioKeyValue;

// Reader properties and item properties as the service numbers them.
inline constexpr int64_t kNarrioPropertyEnabled = platform::accessoryfw::kNarrioPropertyEnabled,
                         kNarrioPropertyVolume = platform::accessoryfw::kNarrioPropertyVolume,
                         kNarrioPropertyRate = platform::accessoryfw::kNarrioPropertyRate;
inline constexpr int64_t kNarrioItemLabel = platform::accessoryfw::kNarrioItemLabel,
                         kNarrioItemValue = platform::accessoryfw::kNarrioItemValue,
                         kNarrioItemHint = platform::accessoryfw::kNarrioItemHint,
                         kNarrioItemTraits = platform::accessoryfw::kNarrioItemTraits;

// Forwards a request ("Action" or "SystemPropertyChange") to the service. A
// one-way request is true once sent; otherwise true only for a dictionary
// reply within the reply time-out. False without contacting the service
// while the reader is off.
bool forwardNarrioRequest(const std::string &requestName, const platform::Value &userInfo, bool oneWay);
// The longest wait for a reply (default 2 s): the handlers run on the link's
// queue and must not stall it on a service that does not answer.
void setNarrioForwardReplyTimeout(std::chrono::milliseconds timeout);

// The trait code of a trait name ("button" 0 … "deleteKey" 15), -1 for none.
int narrioTraitCode(const std::string &trait);

class Acp2MsgNarrio {
  public:
    static std::shared_ptr<Acp2MsgNarrio> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);
    ~Acp2MsgNarrio();

    void shuttingDown();
    std::shared_ptr<Acp2Connection> connection() const;

    uint32_t informationMask();
    void setInformationMask(uint32_t mask);
    uint32_t propertyMask();
    void setPropertyMask(uint32_t mask);
    bool lastSentEnabled() const { return _lastSentEnabled; }
    void setLastSentEnabled(bool v) { _lastSentEnabled = v; }
    uint8_t lastSentVolume() const { return _lastSentVolume; }
    void setLastSentVolume(uint8_t v) { _lastSentVolume = v; }
    uint8_t lastSentRate() const { return _lastSentRate; }
    void setLastSentRate(uint8_t v) { _lastSentRate = v; }

  private:
    Acp2MsgNarrio() = default;

    std::shared_ptr<platform::dispatch::Queue> _narrioQ;
    uint32_t _informationMask = 0;  // on the queue
    uint32_t _propertyMask = 0;     // on the queue
    std::atomic<bool> _lastSentEnabled{false};
    std::atomic<uint8_t> _lastSentVolume{0};
    std::atomic<uint8_t> _lastSentRate{0};
    mutable std::mutex connectionMutex_;
    std::shared_ptr<Acp2Connection> _connection;
};

// A fraction on the wire: × 255, clamped, truncated.
uint8_t narrioWireValue(double fraction);

// The connection is the one the response's connection ID names (the IPC
// request path finds it).
int sendNarrioUpdateToAccessory(const platform::Value &response, const std::shared_ptr<Acp2Connection> &connection,
                                uint32_t mask, bool force);
// 0, or -1 for a response that names no property.
int sendAccessibilityResponseToAccessory(const platform::Value &response,
                                         const std::shared_ptr<Acp2Connection> &connection);

int Acp2MsgNarrioChoiceAction(Acp2Message *message, Acp2Session *session);
int Acp2MsgNarrioForwardAction(Acp2Message *message, Acp2Session *session);
int Acp2MsgNarrioOffsetAction(Acp2Message *message, Acp2Session *session);
int Acp2MsgNarrioTextAction(Acp2Message *message, Acp2Session *session);
int Acp2MsgNarrioStartUpdates(Acp2Message *message, Acp2Session *session);
int Acp2MsgNarrioStopUpdates(Acp2Message *message, Acp2Session *session);
int Acp2MsgNarrioSetVolumeAndRate(Acp2Message *message, Acp2Session *session);
int Acp2MsgNarrioStartItemUpdates(Acp2Message *message, Acp2Session *session);
int Acp2MsgNarrioStopItemUpdates(Acp2Message *message, Acp2Session *session);
int Acp2MsgNarrioTurnOn(Acp2Message *message, Acp2Session *session);
int Acp2MsgNarrioReleaseAccessoryClaim(Acp2Message *message, Acp2Session *session);

}  // namespace accessory
