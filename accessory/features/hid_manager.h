#pragma once
// The HID feature of one accessory connection: the accessory starts each of
// its HID components with 0x6800, which makes a virtual HID device for it
// (Acp2HIDDescriptor); its input reports (0x6802) and get-report answers
// (0x6805) go to that device, and 0x6803 stops the component. Also the two
// identification checks of the HID messages and the start hook that asks a
// Bluetooth accessory to start its HID (0x6806).
//
// The handlers and the manager's operations run on the connection's message
// queue; the connection's teardown may come from its own queue, so the
// descriptor table is kept under a lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "accessory/features/hid_descriptor.h"
#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"

namespace accessory {

class Acp2IdentificationInfo;

// Handler statuses beyond 0 and a parameter's read status.
enum : int {
    kAcp2HIDStatusDescriptorFailed = 9,
    kAcp2HIDStatusNoManager = 19,
    kAcp2HIDStatusBadComponent = 93,
    kAcp2HIDStatusBadMessage = 94,
};

inline constexpr const char *kHIDPriorityChangeStartNotification = "HIDPriorityChangeStartNotification";
inline constexpr const char *kHIDPriorityChangeStopNotification = "HIDPriorityChangeStopNotification";

class Acp2HIDManager : public std::enable_shared_from_this<Acp2HIDManager> {
  public:
    static std::shared_ptr<Acp2HIDManager> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);

    // The connection's teardown: every descriptor dropped without telling
    // the accessory; nothing is registered afterwards.
    void shuttingDown();

    // Replaces a running component; false when the device cannot be made.
    bool registerDescriptorVidPidCountryCodeDescriptorDescriptorLength(uint16_t componentID, uint16_t vendorID,
                                                                       uint16_t productID, uint8_t countryCode,
                                                                       const uint8_t *descriptor, size_t length);
    bool unregisterDescriptorDeleteDescriptorNotify(uint16_t componentID, bool deleteDescriptor, bool notify);
    bool unRegisterAllDescriptors();
    bool handleHIDReportFromAccReportReportLength(uint16_t componentID, const uint8_t *report, size_t length);
    int32_t handleHIDGetReportResponseFromAccReportTypeReportIDReportReportLength(uint16_t componentID, uint8_t type,
                                                                                   uint8_t reportID,
                                                                                   const uint8_t *report,
                                                                                   size_t length);

    std::shared_ptr<Acp2Connection> connection() const;
    // A snapshot of the table (component ID → descriptor).
    std::map<uint16_t, std::shared_ptr<Acp2HIDDescriptor>> descriptorsForConnection() const;
    std::shared_ptr<Acp2HIDDescriptor> descriptorForComponent(uint16_t componentID) const;
    uint32_t hidStartCount() const { return _hidStartCount.load(); }
    void setHidStartCount(uint32_t count) { _hidStartCount = count; }

    struct Private {};
    Acp2HIDManager(Private, std::shared_ptr<Acp2Connection> connection);

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<Acp2Connection> _connection;  // until shuttingDown
    bool shutDown_ = false;
    std::atomic<uint32_t> _hidStartCount{0};
    // Made at the first registration.
    std::unique_ptr<std::map<uint16_t, std::shared_ptr<Acp2HIDDescriptor>>> _descriptorsForConnection;
};

// --- Handlers ---
int StartHIDMsgHandler(Acp2Message *message, Acp2Session *session);
int AccessoryHIDReportHandler(Acp2Message *message, Acp2Session *session);
int StopHIDMsgHandler(Acp2Message *message, Acp2Session *session);
int AccessoryHIDGetReportResponseHandler(Acp2Message *message, Acp2Session *session);

// --- Identification ---
uint32_t checkHIDManagerIdentification(const std::shared_ptr<Acp2Connection> &connection,
                                       Acp2IdentificationInfo &info);
uint32_t checkHIDManagerOptionalIdentification(const std::shared_ptr<Acp2Connection> &connection,
                                               Acp2IdentificationInfo &info);
// Asks a Bluetooth accessory that declared 0x6806 to start its HID; always 0.
int startHIDManagerIfSupported(const std::shared_ptr<Acp2Connection> &connection);

}  // namespace accessory
