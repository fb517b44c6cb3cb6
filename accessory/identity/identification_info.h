#pragma once
// What an accessory declared in IdentificationInfo (0x1D01): its names, the
// control messages it sends and wants to receive, its power needs and
// languages, and its components; plus the rejection record of the verdict
// under construction (identification_verdicts.h has the reasons and the
// feature message lists).
//
// One object per connection, made by the connection on first use and
// dropped after a rejection, so a new declaration starts empty. It keeps its
// connection until shuttingDown. Handlers run on the port's main link
// queue; the object takes no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "accessory/identity/identification_components.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/port.h"

namespace accessory {

// Identification states (the connection's identificationState).
enum : int32_t {
    kAcp2IdentStateStarted = 0,     // StartIdentification sent
    kAcp2IdentStateDeclared = 1,    // declaration good, waiting for the next step
    kAcp2IdentStateRejected = 2,    // IdentificationRejected sent
    kAcp2IdentStateWithdrawn = 3,
    kAcp2IdentStateIdentified = 5,  // IdentificationAccepted sent
    kAcp2IdentStateNotStarted = 6,
};

// Identification messages.
enum : uint16_t {
    kAcp2MsgStartIdentification = 0x1D00,
    kAcp2MsgIdentificationInfo = 0x1D01,
    kAcp2MsgIdentificationAccepted = 0x1D02,
    kAcp2MsgIdentificationRejected = 0x1D03,
    kAcp2MsgIdentificationWithdrawn = 0x1D05,
    kAcp2MsgIdentificationInfoUpdate = 0x1D06,
};

// Parameters of IdentificationInfo.
enum : uint16_t {
    kAcp2IdentParamMessagesSentByAccessory = 6,
    kAcp2IdentParamMessagesRcvdFromDevice = 7,
    kAcp2IdentParamPowerSourceType = 8,
    kAcp2IdentParamCurrentLanguage = 12,
    kAcp2IdentParamMaximumCurrentDrawnInUHPM = 240,
    kAcp2IdentParamPowerDuringSleep = 241,
    kAcp2IdentParamCount = 242,
};

class Acp2IdentificationInfo : public Acp2IdentificationParameter,
                               public std::enable_shared_from_this<Acp2IdentificationInfo> {
  public:
    using TransportMap = std::map<uint16_t, std::shared_ptr<Acp2TransportComponent>>;
    using EAProtocolMap = std::map<uint8_t, std::shared_ptr<Acp2SupportedEAProtocol>>;
    using CameraFormatMap = std::map<uint16_t, std::shared_ptr<Acp2CameraFormat>>;
    using CameraComponentMap = std::map<uint16_t, std::shared_ptr<Acp2CameraComponent>>;
    using NavigationDisplayMap = std::map<uint16_t, std::shared_ptr<Acp2NavigationDisplayComponent>>;

    explicit Acp2IdentificationInfo(std::shared_ptr<Acp2Connection> connection);  // initWithConnection:
    ~Acp2IdentificationInfo() override;

    // The text of a parameter ID in rejection reports ("Unknown" when it has none).
    static const char *paramName(uint32_t paramID);

    // --- Declared facts ---
    const std::string &accName() const { return accName_; }
    const std::string &accModel() const { return accModel_; }
    const std::string &accManufacturer() const { return accManufacturer_; }
    const std::string &accSerialNumber() const { return accSerialNumber_; }
    const std::string &accFirmwareVersion() const { return accFirmwareVersion_; }
    const std::string &accHardwareVersion() const { return accHardwareVersion_; }
    const std::string &accDockType() const { return accDockType_; }
    void setAccName(std::string v) { accName_ = std::move(v); }
    void setAccModel(std::string v) { accModel_ = std::move(v); }
    void setAccManufacturer(std::string v) { accManufacturer_ = std::move(v); }
    void setAccSerialNumber(std::string v) { accSerialNumber_ = std::move(v); }
    void setAccFirmwareVersion(std::string v) { accFirmwareVersion_ = std::move(v); }
    void setAccHardwareVersion(std::string v) { accHardwareVersion_ = std::move(v); }
    void setAccDockType(std::string v) { accDockType_ = std::move(v); }
    void setCurrentLanguage(std::string v) { currentLanguage_ = std::move(v); }
    const std::set<uint16_t> &messagesSentByAccessorySet() const { return sent_; }
    const std::set<uint16_t> &messagesRcvdByAccessorySet() const { return rcvd_; }
    int powerSourceType() const { return powerSourceType_; }
    int powerDuringSleepType() const { return powerDuringSleepType_; }
    int maximumCurrentDrawnFromDevice() const { return maximumCurrentDrawnFromDevice_; }
    int maximumCurrentDrawnInUHPM() const { return maximumCurrentDrawnInUHPM_; }
    int maximumSiphoningCurrent() const { return maximumSiphoningCurrent_; }
    uint32_t maximumPOIDataFormatVersion() const { return maximumPOIDataFormatVersion_; }
    const std::string &preferredAppBundleSeedID() const { return preferredAppBundleSeedID_; }
    const std::string &currentLanguage() const { return currentLanguage_; }
    const std::optional<std::set<std::string>> &supportedLanguagesSet() const { return supportedLanguages_; }
    const std::optional<TransportMap> &transportComponents() const { return transportComponents_; }
    const std::optional<EAProtocolMap> &eaProtocols() const { return eaProtocols_; }
    const std::optional<Acp2HIDComponentMap> &hidComponents() const { return hidComponents_; }
    const std::optional<CameraFormatMap> &cameraFormats() const { return cameraFormats_; }
    const std::optional<CameraComponentMap> &cameraComponents() const { return cameraComponents_; }
    const std::optional<NavigationDisplayMap> &navigationDisplayComponents() const { return navigationDisplays_; }
    const std::shared_ptr<Acp2VehicleInfo> &vehicleInfo() const { return vehicleInfo_; }
    const std::shared_ptr<Acp2VehicleStatus> &vehicleStatus() const { return vehicleStatus_; }
    const std::shared_ptr<Acp2LocationInfo> &locationInfo() const { return locationInfo_; }
    // The app-protocol table made empty when missing (native transports fill it).
    EAProtocolMap &createEAProtocols();

    std::shared_ptr<Acp2Connection> identConnection() const { return connection_; }
    // Drops the connection reference.
    void shuttingDown();

    // --- Adding components: the refusal reason, 0 when added ---
    int addTransportComponent(std::shared_ptr<Acp2TransportComponent> component);
    int addSupportedEAProtocol(std::shared_ptr<Acp2SupportedEAProtocol> protocol);
    int addHIDComponent(std::shared_ptr<Acp2HIDComponent> component);
    int addVehicleInfo(std::shared_ptr<Acp2VehicleInfo> info);
    int addVehicleStatus(std::shared_ptr<Acp2VehicleStatus> status);
    int addLocationInfo(std::shared_ptr<Acp2LocationInfo> info);
    int addCameraFormat(std::shared_ptr<Acp2CameraFormat> format);
    int addCameraComponent(std::shared_ptr<Acp2CameraComponent> component);
    int addNavigationDisplayComponent(std::shared_ptr<Acp2NavigationDisplayComponent> component);

    // --- Queries of the features ---
    std::shared_ptr<Acp2TransportComponent> findFirstTransportComponentWithType(int transportType) const;
    // The accessory declared that it sends AccAuthenticationSerialNumber (0xAA06).
    bool supportsCertCache() const { return sent_.count(0xAA06) > 0; }
    // HID components of type 0, 1, 2 whose function type is 0 to 9.
    Acp2HIDComponentMap nativeAcpHIDComponents() const { return hidOfType(0); }
    Acp2HIDComponentMap USBHostHIDComponents() const { return hidOfType(1); }
    Acp2HIDComponentMap nativeBTHIDComponents() const { return hidOfType(2); }
    // Disconnects the Bluetooth devices of components marked to be unplugged.
    void unplugBTDevices();

    // --- The declaration ---
    // One top-level parameter of IdentificationInfo; nonzero stops the walk.
    int processParam(Acp2Param &param);
    // The checks after the walk, all run, ORed; nonzero rejects.
    uint32_t checkIdentificationInfo(const std::shared_ptr<Acp2Connection> &connection);
    // Tells the port that authentication and identification passed.
    void processAuthAndIdentificationPassedForTransport(const std::shared_ptr<Acp2Connection> &connection);
    // Sends IdentificationAccepted; the state becomes 5 when it was taken.
    int sendIdentificationSucceeded(const std::shared_ptr<Acp2Connection> &connection);
    // The rest of identification once it is accepted; the OR of the device
    // information senders' statuses.
    int processIdentificationInfoComplete(const std::shared_ptr<Acp2Connection> &connection);

    // --- The rejection record ---
    // 0, or 12 when it cannot be made.
    int createRejectMessage();
    void releaseRejectMessage();
    std::shared_ptr<Acp2Message> rejectMsg() const;
    std::string rejectString() const;
    void addRejectParamWithReason(uint16_t paramID, uint8_t reason);
    void addRejectGroupWithIndexAndReason(uint16_t groupParamID, std::optional<uint16_t> componentID, uint8_t reason);
    // The groups refused so far, in order: parameter ID, the component ID
    // they were reported with (none when the group could not be read), reason.
    struct RejectedGroup {
        uint16_t groupParamID;
        std::optional<uint16_t> componentID;
        uint8_t reason;
        bool operator==(const RejectedGroup &) const = default;
    };
    std::vector<RejectedGroup> rejectedGroups() const;
    void rejectMsgIDWithDirectionAndReason(uint16_t msgID, uint32_t direction, uint8_t reason);
    void acceptMsgIDWithDirection(uint16_t msgID, uint32_t direction);
    void addMsgListParamWithDirection(uint32_t direction);
    // Runs one feature message list: claims the declared rows and refuses
    // the missing required ones (2); 0 when the feature is absent or complete.
    int checkIdentificationMsgIDsForMsgIDListWithCountAndMsgsSeen(const std::shared_ptr<Acp2Connection> &connection,
                                                                  Acp2FeatureMsgList list, bool *seen);
    // Every required row declared (true for an empty list); *seen: any row declared.
    bool checkRequiredMsgIDsWithCountAnyMsgsSeen(Acp2FeatureMsgList list, bool *seen) const;
    void rejectAllMsgIDsForListWithCountAndStatus(Acp2FeatureMsgList list, uint8_t reason);
    // Refuses every declared message no list claimed; 1 when any was.
    int checkMsgIDList(const std::shared_ptr<Acp2Connection> &connection);

    std::string description() const;

  private:
    struct RejectRecord {
        std::shared_ptr<Acp2Message> message;
        platform::Bytes refused[2];
        bool flagged[2] = {false, false};
        std::set<uint16_t> claimed[2];
        std::string text;
        std::string line[2];
        std::vector<RejectedGroup> groups;
    };

    bool isDeclared(uint16_t msgID, uint32_t direction) const;
    Acp2HIDComponentMap hidOfType(int type) const;
    std::shared_ptr<Acp2Port> port() const;
    int processString(Acp2Param &param, std::string &out);
    int processEnum(Acp2Param &param, int limit, int &out);
    int processMessageList(Acp2Param &param, uint32_t direction);
    int processGroup(Acp2Param &param);
    // The group's reported ID: 0xFFFF when it has none.
    void rejectGroup(uint16_t groupParamID, std::optional<uint16_t> componentID, uint8_t reason);

    std::shared_ptr<Acp2Connection> connection_;
    std::string accName_, accModel_, accManufacturer_, accSerialNumber_, accFirmwareVersion_, accHardwareVersion_,
        accDockType_;
    std::set<uint16_t> sent_, rcvd_;
    int powerSourceType_ = 0;
    int powerDuringSleepType_ = 2;
    int maximumCurrentDrawnFromDevice_ = 0;
    int maximumCurrentDrawnInUHPM_ = 0;
    int maximumSiphoningCurrent_ = 0;
    uint32_t maximumPOIDataFormatVersion_ = 0;
    std::string preferredAppBundleSeedID_;
    std::string currentLanguage_;
    std::optional<std::set<std::string>> supportedLanguages_;
    std::optional<TransportMap> transportComponents_;
    std::optional<EAProtocolMap> eaProtocols_;
    std::optional<Acp2HIDComponentMap> hidComponents_;
    std::optional<CameraFormatMap> cameraFormats_;
    std::optional<CameraComponentMap> cameraComponents_;
    std::optional<NavigationDisplayMap> navigationDisplays_;
    std::shared_ptr<Acp2VehicleInfo> vehicleInfo_;
    std::shared_ptr<Acp2VehicleStatus> vehicleStatus_;
    std::shared_ptr<Acp2LocationInfo> locationInfo_;
    std::unique_ptr<RejectRecord> reject_;
};

}  // namespace accessory
