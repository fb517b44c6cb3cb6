#pragma once
// USB host mode: an accessory asks the device to take the USB host role
// (0x7E00) or leave it (0x7E02), and hears the role and a card reader's
// reset need (0x7E01). The role is the primary accessory-port manager's
// USB connect type; a change counts only when the USB cable published in
// the registry is of the other side.

#include <cstdint>
#include <map>
#include <memory>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartUSBHostMode = 0x7E00,
    kAcp2MsgUSBHostModeNotification = 0x7E01,
    kAcp2MsgStopUSBHostMode = 0x7E02,
};
// The one fault: the card reader behind the accessory needs it reset.
constexpr uint16_t kAcp2USBFaultCardReaderNeedsReset = 2;
// A connect type that could not be read.
constexpr int kAcp2USBConnectTypeUnreadable = 41;

enum USBCableType_t : int {
    kUSBCableDetached = 0,
    kUSBCableUSBHost = 1,
    kUSBCableUSBHostAltConfig = 2,
    kUSBCableUSBDevice = 3,
    kUSBCableUSBDeviceNeedsAuthentication = 4,
    kUSBCableUSB3Host = 5,
    kUSBCableUSB3HostAltConfig = 6,
    kUSBCableUSB3Device = 7,
    kUSBCableUSB3DeviceNeedsAuthentication = 8,
};
// The cable type published now; a string outside the table keeps the last one.
USBCableType_t GetUSBCableType();

class Acp2MsgUSBHostMode : public std::enable_shared_from_this<Acp2MsgUSBHostMode> {
  public:
    // Watches the primary port's manager, the resources entry, the USB 3.0
    // removable port and the card reader; all on the object's own queue.
    static std::shared_ptr<Acp2MsgUSBHostMode> initWithConnection(std::shared_ptr<Acp2Connection> connection);
    ~Acp2MsgUSBHostMode();

    int startUSBHostMode();
    int stopUSBHostMode();
    int sendUSBModeNotification();
    static bool usbHostModeFromConnectType(int32_t type) { return type == 4; }
    void setFaultState(uint16_t fault, bool flag);
    bool getFaultState(uint16_t fault);
    void addFaultNotification(uint16_t fault);
    int32_t connectType();
    void shuttingDown();

    std::shared_ptr<platform::dispatch::Queue> queue() const { return queue_; }

    struct Private {};
    Acp2MsgUSBHostMode(Private, std::shared_ptr<Acp2Connection> connection);

  private:
    void start();
    int sendOnQueue();
    void accessoryPortInterest(uint32_t message);
    void handleUSBConnectChange();
    void cardReadersMatched(platform::devreg::io_iterator_t iterator);
    void cardReadersTerminated(platform::devreg::io_iterator_t iterator);
    void checkUSBCardReaderProperty(platform::devreg::io_service_t service);
    void removablePortsMatched(platform::devreg::io_iterator_t iterator);
    void removablePortsTerminated(platform::devreg::io_iterator_t iterator);
    void release();

    const std::shared_ptr<platform::dispatch::Queue> queue_;
    // On queue_.
    std::shared_ptr<Acp2Connection> _pkConnection;
    int32_t _ioAccUsbConnType = -1;
    std::map<uint16_t, bool> _usbFaultStates, _usbFaultStatesSent, _requestedUSBFaultNotifications;
    platform::devreg::IONotificationPortRef port_;
    platform::devreg::io_service_t _ioAccService = 0, _ioUSBCardReaderService = 0, removablePort_ = 0;
    platform::devreg::io_object_t _ioAccNotification = 0, _ioUSBCardReaderNotification = 0,
                                  removablePortNotification_ = 0;
    std::vector<platform::devreg::io_object_t> iterators_;
    bool removablePortActive_ = false;
    bool shutDown_ = false;
};

int handleStartUSBHostMode(Acp2Message *message, Acp2Session *session);
int handleStopUSBHostMode(Acp2Message *message, Acp2Session *session);
// The identification end: an accessory that declared the feature hears the role at once.
int startMsgUSBHostModeIfSupported(const std::shared_ptr<Acp2Connection> &connection);
// Configures the primary port's USB mode: leave (0), enter (2) or enter
// with the alternate configuration (3); 0 or the registry's status.
int SetUSBHostMode(bool enter, bool alternate);

}  // namespace accessory
