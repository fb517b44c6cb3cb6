#pragma once
// The components an accessory declares in IdentificationInfo, one class per
// kind, each filled from the sub-parameters of one group parameter.
//
// processSubParam reads one sub-parameter into the component and returns 0,
// or the read status (96 for data that is missing or of the wrong size)
// that refuses the group. Unknown sub-parameter IDs are logged and are no
// error. Acp2FillComponentFromGroup walks a group and counts every
// sub-parameter ID after processing it (the navigation display counts
// nothing).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessory/identity/identification_parameter.h"
#include "accessory/session/group_param.h"
#include "accessory/session/param.h"
#include "platform/value/value.h"

namespace accessory {

// Transport types of a transport component and the group parameter of each.
enum : int {
    kAcp2TransportTypeSerial = 0,
    kAcp2TransportTypeUSBDevice = 1,  // the accessory in USB device role
    kAcp2TransportTypeUSBHost = 2,    // the accessory in USB host role
    kAcp2TransportTypeBluetooth = 3,
    kAcp2TransportTypeDrivlo = 4,     // wireless in-car display link
    kAcp2TransportTypeBluetoothLE = 5,
    kAcp2TransportTypeUnset = 7,
};
// 14, 15, 16, 17, 24, 26 for types 0 to 5; 0 for another type.
uint16_t Acp2TransportGroupParamForType(int transportType);

// Audio sample-rate enum: 0 = 8000 … 8 = 48000 Hz.
constexpr uint32_t kAcp2SampleRateEnumCount = 9;
uint32_t sampleRateEnumFromValue(uint32_t rate);  // 9 (logged) for an unknown rate
uint32_t sampleRateValueFromEnum(uint32_t sampleRateEnum);  // 0 (logged) for 9 or more
uint32_t sampleRateMaskFromEnum(uint32_t sampleRateEnum);  // 0 for 9 or more

class Acp2Component : public Acp2IdentificationParameter {
  public:
    using Acp2IdentificationParameter::Acp2IdentificationParameter;
    virtual int processSubParam(Acp2Param &param) = 0;
    // Whether processed sub-parameters are counted.
    virtual bool countsSubParams() const { return true; }
};

// Walks the group's sub-parameters into the component: the first nonzero
// status stops it and is returned.
int Acp2FillComponentFromGroup(Acp2Component &component, Acp2GroupParam &group);

class Acp2TransportComponent : public Acp2Component {
  public:
    explicit Acp2TransportComponent(int transportType);
    int processSubParam(Acp2Param &param) override;

    std::optional<uint16_t> componentID() const { return componentID_; }
    const std::string &componentName() const { return componentName_; }
    // 0 not declared, 1 declared, 255 declared but unreadable.
    uint8_t supportsAcpConnection() const { return supportsAcpConnection_; }
    int transportType() const { return transportType_; }
    const platform::Bytes &macAddr() const { return macAddr_; }
    const platform::Bytes &btPairingTypes() const { return btPairingTypes_; }
    uint32_t sampleRateBitmask() const { return sampleRateBitmask_; }
    bool isSampleRateBitSet(uint32_t sampleRateEnum) const {
        return (sampleRateBitmask_ & sampleRateMaskFromEnum(sampleRateEnum)) != 0;
    }
    uint8_t getMode() const { return mode_; }
    void setMode(uint8_t mode) { mode_ = mode; }
    bool hasNCMInterface() const { return hasNCMInterface_; }
    uint8_t NCMInterfaceNumber() const { return NCMInterfaceNumber_; }
    bool isDrivlo() const { return isDrivlo_; }
    // Handles of the platform's Bluetooth stack, kept by the system-status object.
    uint64_t btAccessoryManager() const { return btAccessoryManager_; }
    uint64_t btDevice() const { return btDevice_; }
    bool needToUnplugBTDevice() const { return needToUnplugBTDevice_; }
    void setBTDevice(uint64_t manager, uint64_t device, bool needToUnplug) {
        btAccessoryManager_ = manager;
        btDevice_ = device;
        needToUnplugBTDevice_ = needToUnplug;
    }
    void setNeedToUnplugBTDevice(bool on) { needToUnplugBTDevice_ = on; }
    std::string description() const;

  private:
    std::optional<uint16_t> componentID_;
    std::string componentName_;
    uint8_t supportsAcpConnection_ = 0;
    int transportType_ = kAcp2TransportTypeUnset;
    platform::Bytes macAddr_;
    platform::Bytes btPairingTypes_;
    uint32_t sampleRateBitmask_ = 0;
    uint8_t mode_ = 0;
    bool hasNCMInterface_ = false;
    uint8_t NCMInterfaceNumber_ = 0;
    bool isDrivlo_ = false;
    uint64_t btAccessoryManager_ = 0;
    uint64_t btDevice_ = 0;
    bool needToUnplugBTDevice_ = false;
};

class Acp2SupportedEAProtocol : public Acp2Component {
  public:
    Acp2SupportedEAProtocol() : Acp2Component(5) {}
    int processSubParam(Acp2Param &param) override;

    std::optional<uint8_t> protocolID() const { return protocolID_; }
    void setProtocolID(uint8_t id) { protocolID_ = id; }
    const std::string &protocolName() const { return protocolName_; }
    void setProtocolName(std::string name) { protocolName_ = std::move(name); }
    uint8_t matchAction() const { return matchAction_; }
    void setMatchAction(uint8_t action) { matchAction_ = action; }
    // The transport component carrying the protocol natively (a registry ID
    // for transports the device registry announces).
    std::optional<uint64_t> nativeTransportComponentID() const { return nativeTransportComponentID_; }
    void setNativeTransportComponentID(uint64_t id) { nativeTransportComponentID_ = id; }
    bool IsDrivloProtocol() const { return IsDrivloProtocol_; }

  private:
    std::optional<uint8_t> protocolID_;
    std::string protocolName_;
    uint8_t matchAction_ = 1;
    std::optional<uint64_t> nativeTransportComponentID_;
    bool IsDrivloProtocol_ = false;
};

// HID component types by group: 0 over the accessory protocol (18), 1 USB
// with the accessory as host (23), 2 native Bluetooth HID (29).
class Acp2HIDComponent : public Acp2Component {
  public:
    explicit Acp2HIDComponent(int hidComponentType);
    int processSubParam(Acp2Param &param) override;

    int hidComponentType() const { return hidComponentType_; }
    std::optional<uint16_t> hidComponentID() const { return hidComponentID_; }
    const std::string &hidComponentName() const { return hidComponentName_; }
    uint8_t hidComponentFunctionType() const { return hidComponentFunctionType_; }
    std::optional<uint16_t> nativeTransportComponentID() const { return nativeTransportComponentID_; }
    uint16_t interfaceNumber() const { return interfaceNumber_; }

  private:
    int hidComponentType_ = 3;
    std::optional<uint16_t> hidComponentID_;
    std::string hidComponentName_;
    uint8_t hidComponentFunctionType_ = 10;
    std::optional<uint16_t> nativeTransportComponentID_;
    uint16_t interfaceNumber_ = 0;
};

class Acp2VehicleInfo : public Acp2Component {
  public:
    Acp2VehicleInfo() : Acp2Component(10) {}
    int processSubParam(Acp2Param &param) override;

    std::optional<uint16_t> componentID() const { return componentID_; }
    const std::string &componentName() const { return componentName_; }
    uint64_t engineTypeBitmask() const { return engineTypeBitmask_; }
    uint16_t year() const { return year_; }
    const std::string &make() const { return make_; }
    const std::string &model() const { return model_; }
    const std::string &displayName() const { return displayName_; }
    const std::string &mapsDisplayName() const { return mapsDisplayName_; }
    const std::string &veyraName() const { return veyraName_; }
    bool isVehicleInfoSupported(uint32_t n) const { return n <= 9 && paramCount(n) > 0; }

  private:
    std::optional<uint16_t> componentID_;
    std::string componentName_, make_, model_, displayName_, mapsDisplayName_, veyraName_;
    uint64_t engineTypeBitmask_ = 0;
    uint16_t year_ = 0;
};

class Acp2VehicleStatus : public Acp2Component {
  public:
    Acp2VehicleStatus() : Acp2Component(17) {}
    int processSubParam(Acp2Param &param) override;

    std::optional<uint16_t> componentID() const { return componentID_; }
    const std::string &componentName() const { return componentName_; }
    bool isVehicleStatusSupported(uint32_t n) const { return n <= 16 && paramCount(n) > 0; }

  private:
    std::optional<uint16_t> componentID_;
    std::string componentName_;
};

class Acp2LocationInfo : public Acp2Component {
  public:
    Acp2LocationInfo() : Acp2Component(24) {}
    int processSubParam(Acp2Param &param) override;

    std::optional<uint16_t> componentID() const { return componentID_; }
    const std::string &componentName() const { return componentName_; }
    bool isSentenceTypeSupported(uint32_t n) const { return n <= 23 && paramCount(n) > 0; }
    uint32_t sentenceTypesBitmask() const;

  private:
    std::optional<uint16_t> componentID_;
    std::string componentName_;
};

class Acp2CameraFormat : public Acp2Component {
  public:
    Acp2CameraFormat() : Acp2Component(8) {}
    int processSubParam(Acp2Param &param) override;

    std::optional<uint16_t> componentID() const { return componentID_; }
    const std::string &componentName() const { return componentName_; }
    // Sub-parameters 2, 3, 4, 6, 7 as numbers; the codec (5).
    platform::Value horizontalResolution() const { return numbers_[0]; }
    platform::Value verticalResolution() const { return numbers_[1]; }
    platform::Value bitDepth() const { return numbers_[2]; }
    platform::Value minimumISO() const { return numbers_[3]; }
    platform::Value maximumISO() const { return numbers_[4]; }
    int codec() const { return codec_; }

  private:
    std::optional<uint16_t> componentID_;
    std::string componentName_;
    platform::Value numbers_[5];
    int codec_ = 0;
};

class Acp2CameraComponent : public Acp2Component {
  public:
    Acp2CameraComponent() : Acp2Component(5) {}
    int processSubParam(Acp2Param &param) override;

    std::optional<uint16_t> componentID() const { return componentID_; }
    const std::string &componentName() const { return componentName_; }
    const std::optional<std::vector<uint16_t>> &supportedImageCaptureFormatIdentifiers() const {
        return imageCapture_;
    }
    const std::optional<std::vector<uint16_t>> &supportedLivePreviewFormatIdentifiers() const {
        return livePreview_;
    }

  private:
    std::optional<uint16_t> componentID_;
    std::string componentName_;
    std::optional<std::vector<uint16_t>> imageCapture_, livePreview_;
};

class Acp2NavigationDisplayComponent : public Acp2Component {
  public:
    Acp2NavigationDisplayComponent() : Acp2Component(224) {}
    int processSubParam(Acp2Param &param) override;
    bool countsSubParams() const override { return false; }

    uint16_t identifier() const { return identifier_; }
    const std::string &name() const { return name_; }
    uint16_t maxCurrentRoadNameLength() const { return limits_[0]; }
    uint16_t maxDestinationRoadNameLength() const { return limits_[1]; }
    uint16_t maxPostManeuverRoadNameLength() const { return limits_[2]; }
    uint16_t maxManeuverDescriptionLength() const { return limits_[3]; }
    uint16_t maxGuidanceManeuverStorageCapacity() const { return limits_[4]; }
    bool isEnabled() const { return isEnabled_; }
    void setIsEnabled(bool on) { isEnabled_ = on; }
    std::string description() const;
    // "identifier", "name" and the five limits, numbers as decimal strings.
    platform::Value dictionaryRepresentation() const;

  private:
    uint16_t identifier_ = 0;
    std::string name_;
    uint16_t limits_[5] = {0, 0, 0, 0, 0};
    bool isEnabled_ = false;
};

}  // namespace accessory
