#include "accessory/identity/identification_info.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <unordered_set>

#include "accessory/identity/authentication_controller.h"
#include "platform/accauth/accauth.h"
#include "accessory/identity/system_status.h"
#include "accessory/session/logging.h"
#include "accessory/session/port_power.h"
#include "accessory/session/result_codes.h"
#include "platform/devicefacts/device_facts.h"

namespace accessory {
namespace {

constexpr int kStatusInvalid = 22;  // a repeated or malformed parameter stops the walk
constexpr uint16_t kNoComponentID = 0xFFFF;

bool plenarCapability() { return platform::devicefacts::boolAnswer("PlenarCapability").value_or(false); }

// The ISO 639 language codes (ICU's list), two and three letters.
bool isISOLanguageCode(const std::string &code) {
    static const std::unordered_set<std::string> *codes = [] {
        auto *set = new std::unordered_set<std::string>;
        for (const char *const *c = uloc_getISOLanguages(); c && *c; ++c) set->insert(*c);
        return set;
    }();
    return codes->count(code) > 0;
}

bool isGroupParam(uint16_t id) {
    switch (id) {
        case 10: case 14: case 15: case 16: case 17: case 18: case 20: case 21: case 22: case 23:
        case 24: case 26: case 28: case 29: case 30: case 31:
            return true;
        default: return false;
    }
}

}  // namespace

const char *Acp2IdentificationInfo::paramName(uint32_t id) {
    static const char *const kNames[] = {"AccName",
                                         "AccModel",
                                         "AccManufacturer",
                                         "AccSerialNumber",
                                         "AccFirmwareVersion",
                                         "AccHardwareVersion",
                                         "MessagesSentByAccessory",
                                         "MessagesRcvdFromDevice",
                                         "PowerSourceType",
                                         "MaximumCurrentDrawnFromDevice",
                                         "SupportedEAProtocol",
                                         "PreferredAppBundleSeedID",
                                         "CurrentLanguage",
                                         "SupportedLanguage",
                                         "SerialTransportComponent",
                                         "USBDeviceTransportComponent",
                                         "USBHostTransportComponent",
                                         "BluetoothTransportComponent",
                                         "AcpHIDComponent",
                                         "Reserved",
                                         "VehicleInfo",
                                         "VehicleStatus",
                                         "LocationInfo",
                                         "USBHostHIDComponent",
                                         "WirelessDrivloTransportComponent",
                                         "MaximumSiphoningCurrent",
                                         "BluetoothLETransportComponent",
                                         "MaximumPOIDataFormatVersion",
                                         "PrickloComponent",
                                         "NativeBTHIDComponent"};
    if (id == 24 && !plenarCapability()) return "Unknown";
    if (id < std::size(kNames)) return kNames[id];
    if (id == kAcp2IdentParamMaximumCurrentDrawnInUHPM) return "MaximumCurrentDrawnInUHPM";
    if (id == kAcp2IdentParamPowerDuringSleep) return "PowerDuringSleep";
    return "Unknown";
}

Acp2IdentificationInfo::Acp2IdentificationInfo(std::shared_ptr<Acp2Connection> connection)
    : Acp2IdentificationParameter(kAcp2IdentParamCount), connection_(std::move(connection)) {}

Acp2IdentificationInfo::~Acp2IdentificationInfo() = default;

void Acp2IdentificationInfo::shuttingDown() { connection_.reset(); }

std::shared_ptr<Acp2Port> Acp2IdentificationInfo::port() const {
    return connection_ ? connection_->port() : nullptr;
}

Acp2IdentificationInfo::EAProtocolMap &Acp2IdentificationInfo::createEAProtocols() {
    if (!eaProtocols_) eaProtocols_.emplace();
    return *eaProtocols_;
}

std::string Acp2IdentificationInfo::description() const {
    return platform::format("<Acp2IdentificationInfo name:%s model:%s manufacturer:%s sent:%u rcvd:%u>", accName_,
                            accModel_, accManufacturer_, static_cast<unsigned>(sent_.size()),
                            static_cast<unsigned>(rcvd_.size()));
}

// --- Components ---

namespace {
template <class Map, class Key>
bool duplicate(const std::optional<Map> &map, const Key &key) {
    return map && map->count(key) > 0;
}
}  // namespace

void Acp2IdentificationInfo::rejectGroup(uint16_t group, std::optional<uint16_t> id, uint8_t reason) {
    addRejectGroupWithIndexAndReason(group, id ? id : std::optional<uint16_t>(kNoComponentID), reason);
}

int Acp2IdentificationInfo::addTransportComponent(std::shared_ptr<Acp2TransportComponent> c) {
    if (!c) return kAcp2ENOMEM;
    const uint16_t group = Acp2TransportGroupParamForType(c->transportType());
    auto refuse = [&](uint8_t reason) {
        rejectGroup(group, c->componentID(), reason);
        return static_cast<int>(reason);
    };
    if (c->paramCount(0) == 0 || c->paramCount(1) == 0) return refuse(kAcp2RejectRequiredInfoMissing);
    if (c->paramCount(0) > 1 || c->paramCount(1) > 1 || c->paramCount(2) > 1) return refuse(kAcp2RejectRepeatedParam);
    auto p = port();
    switch (c->transportType()) {
        case kAcp2TransportTypeSerial:
            if (p && (p->PortType() == kAcp2PortTypeUART || p->PortType() == kAcp2PortTypeStellanUART) &&
                c->paramCount(2) == 0)
                return refuse(kAcp2RejectRequiredInfoMissing);
            break;
        case kAcp2TransportTypeUSBDevice:
            if (c->paramCount(3) > 0) {
                const uint32_t required = sampleRateMaskFromEnum(6) | sampleRateMaskFromEnum(7) | sampleRateMaskFromEnum(8);
                if (c->paramCount(3) < 3 || (c->sampleRateBitmask() & required) != required)
                    return refuse(kAcp2RejectRequiredInfoMissing);
            }
            if (p && p->IsUSBDevice() && c->paramCount(2) == 0) return refuse(kAcp2RejectRequiredInfoMissing);
            break;
        case kAcp2TransportTypeUSBHost:
            if (p && p->IsUSBHost() && c->paramCount(2) == 0) return refuse(kAcp2RejectRequiredInfoMissing);
            break;
        case kAcp2TransportTypeBluetooth:
        case kAcp2TransportTypeBluetoothLE:
            if (c->paramCount(3) == 0) return refuse(kAcp2RejectRequiredInfoMissing);
            if (c->paramCount(3) > 1) return refuse(kAcp2RejectRepeatedParam);
            if (c->macAddr().size() != 6) return refuse(kAcp2RejectInvalidLength);
            break;
        default: break;
    }
    if (c->componentName().empty()) return refuse(kAcp2RejectInvalidString);
    if (!c->componentID() || c->supportsAcpConnection() == 255) return refuse(kAcp2RejectParamParseError);
    if (duplicate(transportComponents_, *c->componentID())) return refuse(kAcp2RejectDuplicateID);
    if (!transportComponents_) transportComponents_.emplace();
    (*transportComponents_)[*c->componentID()] = std::move(c);
    return 0;
}

int Acp2IdentificationInfo::addSupportedEAProtocol(std::shared_ptr<Acp2SupportedEAProtocol> c) {
    if (!c) return kAcp2ENOMEM;
    auto refuse = [&](uint8_t reason) {
        rejectGroup(10, c->protocolID() ? std::optional<uint16_t>(*c->protocolID()) : std::nullopt, reason);
        return static_cast<int>(reason);
    };
    for (uint32_t sub = 0; sub <= 2; ++sub)
        if (c->paramCount(sub) == 0) return refuse(kAcp2RejectRequiredInfoMissing);
    for (uint32_t sub = 0; sub <= 2; ++sub)
        if (c->paramCount(sub) > 1) return refuse(kAcp2RejectRepeatedParam);
    if (c->protocolName().empty()) return refuse(kAcp2RejectInvalidString);
    if (!c->protocolID()) return refuse(kAcp2RejectParamParseError);
    if (c->matchAction() >= 4) return refuse(kAcp2RejectOutOfRange);
    if (duplicate(eaProtocols_, *c->protocolID())) return refuse(kAcp2RejectDuplicateID);
    createEAProtocols()[*c->protocolID()] = std::move(c);
    return 0;
}

int Acp2IdentificationInfo::addHIDComponent(std::shared_ptr<Acp2HIDComponent> c) {
    if (!c) return kAcp2ENOMEM;
    static constexpr uint16_t kGroups[] = {18, 23, 29};
    const uint16_t group = c->hidComponentType() >= 0 && c->hidComponentType() < 3 ? kGroups[c->hidComponentType()] : 18;
    auto refuse = [&](uint8_t reason) {
        rejectGroup(group, c->hidComponentID(), reason);
        return static_cast<int>(reason);
    };
    const uint32_t last = c->hidComponentType() == 1 ? 4 : 2;
    for (uint32_t sub = 0; sub <= last; ++sub)
        if (c->paramCount(sub) == 0) return refuse(kAcp2RejectRequiredInfoMissing);
    for (uint32_t sub = 0; sub <= last; ++sub)
        if (c->paramCount(sub) > 1) return refuse(kAcp2RejectRepeatedParam);
    if (c->hidComponentName().empty()) return refuse(kAcp2RejectInvalidString);
    if (!c->hidComponentID()) return refuse(kAcp2RejectParamParseError);
    if (c->hidComponentFunctionType() >= 10) return refuse(kAcp2RejectOutOfRange);
    if (duplicate(hidComponents_, *c->hidComponentID())) return refuse(kAcp2RejectDuplicateID);
    if (!hidComponents_) hidComponents_.emplace();
    (*hidComponents_)[*c->hidComponentID()] = std::move(c);
    return 0;
}

int Acp2IdentificationInfo::addVehicleInfo(std::shared_ptr<Acp2VehicleInfo> c) {
    if (!c) return kAcp2ENOMEM;
    if (c->paramCount(0) == 0 || c->paramCount(1) == 0) {
        rejectGroup(20, std::nullopt, kAcp2RejectRequiredInfoMissing);
        return kAcp2RejectRequiredInfoMissing;
    }
    vehicleInfo_ = std::move(c);
    return 0;
}

int Acp2IdentificationInfo::addVehicleStatus(std::shared_ptr<Acp2VehicleStatus> c) {
    if (!c) return kAcp2ENOMEM;
    if (c->paramCount(0) == 0 || c->paramCount(1) == 0) {
        rejectGroup(21, std::nullopt, kAcp2RejectRequiredInfoMissing);
        return kAcp2RejectRequiredInfoMissing;
    }
    for (uint32_t flag : {3u, 4u, 5u, 9u, 10u, 11u, 12u})
        if (c->paramCount(flag) > 1) {
            rejectGroup(21, std::nullopt, kAcp2RejectRepeatedParam);
            return kAcp2RejectRepeatedParam;
        }
    vehicleStatus_ = std::move(c);
    return 0;
}

int Acp2IdentificationInfo::addLocationInfo(std::shared_ptr<Acp2LocationInfo> c) {
    if (!c) return kAcp2ENOMEM;
    if (c->paramCount(0) == 0 || c->paramCount(1) == 0 || c->sentenceTypesBitmask() == 0) {
        rejectGroup(22, std::nullopt, kAcp2RejectRequiredInfoMissing);
        return kAcp2RejectRequiredInfoMissing;
    }
    for (uint32_t flag = 17; flag <= 23; ++flag)
        if (c->paramCount(flag) > 1) {
            rejectGroup(22, std::nullopt, kAcp2RejectRepeatedParam);
            return kAcp2RejectRepeatedParam;
        }
    locationInfo_ = std::move(c);
    return 0;
}

int Acp2IdentificationInfo::addCameraFormat(std::shared_ptr<Acp2CameraFormat> c) {
    if (!c) return kAcp2ENOMEM;
    auto refuse = [&](uint8_t reason) {
        rejectGroup(31, std::nullopt, reason);
        return static_cast<int>(reason);
    };
    for (uint32_t sub = 0; sub <= 7; ++sub)
        if (c->paramCount(sub) == 0) return refuse(kAcp2RejectRequiredInfoMissing);
    for (uint32_t sub = 0; sub <= 7; ++sub)
        if (c->paramCount(sub) > 1) return refuse(kAcp2RejectRepeatedParam);
    if (!c->componentID()) return refuse(kAcp2RejectRequiredInfoMissing);
    if (duplicate(cameraFormats_, *c->componentID())) return refuse(kAcp2RejectDuplicateID);
    if (!cameraFormats_) cameraFormats_.emplace();
    (*cameraFormats_)[*c->componentID()] = std::move(c);
    return 0;
}

int Acp2IdentificationInfo::addCameraComponent(std::shared_ptr<Acp2CameraComponent> c) {
    if (!c) return kAcp2ENOMEM;
    auto refuse = [&](uint8_t reason) {
        rejectGroup(28, std::nullopt, reason);
        return static_cast<int>(reason);
    };
    if (c->paramCount(0) == 0 || c->paramCount(1) == 0 || !c->componentID())
        return refuse(kAcp2RejectRequiredInfoMissing);
    if (duplicate(cameraComponents_, *c->componentID())) return refuse(kAcp2RejectDuplicateID);
    if (!cameraComponents_) cameraComponents_.emplace();
    (*cameraComponents_)[*c->componentID()] = std::move(c);
    return 0;
}

int Acp2IdentificationInfo::addNavigationDisplayComponent(std::shared_ptr<Acp2NavigationDisplayComponent> c) {
    if (!c) return kAcp2ENOMEM;
    if (duplicate(navigationDisplays_, c->identifier())) {
        rejectGroup(30, std::nullopt, kAcp2RejectDuplicateID);
        return kAcp2RejectDuplicateID;
    }
    if (!navigationDisplays_) navigationDisplays_.emplace();
    (*navigationDisplays_)[c->identifier()] = std::move(c);
    return 0;
}

std::shared_ptr<Acp2TransportComponent> Acp2IdentificationInfo::findFirstTransportComponentWithType(int type) const {
    if (!transportComponents_) return nullptr;
    for (const auto &[id, c] : *transportComponents_)
        if (c && c->transportType() == type) return c;
    return nullptr;
}

Acp2HIDComponentMap Acp2IdentificationInfo::hidOfType(int type) const {
    Acp2HIDComponentMap out;
    if (!hidComponents_) return out;
    for (const auto &[id, c] : *hidComponents_)
        if (c && c->hidComponentType() == type && c->hidComponentFunctionType() <= 9) out[id] = c;
    return out;
}

void Acp2IdentificationInfo::unplugBTDevices() {
    if (!transportComponents_) return;
    for (const auto &[id, c] : *transportComponents_)
        if (c && c->transportType() == kAcp2TransportTypeBluetooth && c->needToUnplugBTDevice())
            Acp2SystemStatus::sharedInstance().UnplugBTDeviceBtAccessoryManagerBtDeviceBtName(
                *c, c->btAccessoryManager(), c->btDevice(), c->componentName());
}

// --- Parameter processing ---

int Acp2IdentificationInfo::processString(Acp2Param &p, std::string &out) {
    const uint16_t id = p.getGrpParamID();
    if (paramCount(id) > 0) {
        addRejectParamWithReason(id, kAcp2RejectRepeatedParam);
        return kStatusInvalid;
    }
    int err = 0;
    const std::string *s = p.getParamDataAsQFString(&err);
    if (err == 0 && !s) err = kAcp2ENODATA;
    if (err != 0) {
        addRejectParamWithReason(id, kAcp2RejectInvalidString);
        return err;
    }
    out = *s;
    return 0;
}

int Acp2IdentificationInfo::processEnum(Acp2Param &p, int limit, int &out) {
    const uint16_t id = p.getGrpParamID();
    if (paramCount(id) > 0) {
        addRejectParamWithReason(id, kAcp2RejectRepeatedParam);
        return kStatusInvalid;
    }
    int err = 0;
    const uint8_t v = p.getParamDataAsU8(&err);
    if (err != 0) {
        addRejectParamWithReason(id, kAcp2RejectOutOfRange);
        return err;
    }
    // Out of range is recorded but does not stop the walk.
    if (v >= limit) {
        addRejectParamWithReason(id, kAcp2RejectOutOfRange);
        return 0;
    }
    out = v;
    return 0;
}

int Acp2IdentificationInfo::processMessageList(Acp2Param &p, uint32_t direction) {
    const uint16_t id = p.getGrpParamID();
    int err = 0;
    const platform::Bytes *bytes = p.getParamDataAsQFData(&err);
    if (err != 0) {
        if (reject_) {
            reject_->flagged[direction] = true;
            reject_->line[direction] += " Parameter Parse Error";
            if (paramCount(id) > 0) addMsgListParamWithDirection(direction);
        }
        return err;
    }
    static const platform::Bytes kEmpty;
    const platform::Bytes &list = bytes ? *bytes : kEmpty;
    if (list.size() % 2 != 0) {
        addRejectParamWithReason(id, kAcp2RejectInvalidLength);
        return kStatusInvalid;
    }
    std::set<uint16_t> ids;
    for (size_t i = 0; i + 1 < list.size(); i += 2) ids.insert(static_cast<uint16_t>(list[i] << 8 | list[i + 1]));
    (direction == kAcp2MsgSentByAccessory ? sent_ : rcvd_) = std::move(ids);
    return 0;
}

int Acp2IdentificationInfo::processGroup(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    int err = 0;
    const platform::Bytes *bytes = p.getParamDataAsQFData(&err);
    const size_t length = bytes ? bytes->size() : 0;
    std::shared_ptr<Acp2GroupParam> group;
    if (err == 0 && length <= 0xFFFF) group = Acp2GroupParam::createWithGroupIDLen(id, static_cast<uint16_t>(length));
    if (err == 0 && !group) err = kAcp2ENOMEM;
    if (err == 0 && length > 0) {
        uint16_t used = 0;
        err = group->parseGroupParams(bytes->data(), static_cast<uint16_t>(length), static_cast<uint16_t>(length), &used);
        if (err == 0 && used != length) err = kAcp2EMSGSIZE;
        if (err == kAcp2EINPROGRESS) err = kAcp2EMSGSIZE;
    }
    if (err != 0) {
        // Unreadable: there is no component, so no component ID either.
        addRejectGroupWithIndexAndReason(id, std::nullopt, kAcp2RejectGroupParseError);
        return err;
    }

    auto fill = [&](const std::shared_ptr<Acp2Component> &component, std::optional<uint16_t> reportedID) -> int {
        int status = Acp2FillComponentFromGroup(*component, *group);
        if (status != 0) rejectGroup(id, reportedID, kAcp2RejectParamParseError);
        return status;
    };
    switch (id) {
        case 10: {
            auto c = std::make_shared<Acp2SupportedEAProtocol>();
            int s = Acp2FillComponentFromGroup(*c, *group);
            if (s != 0) {
                rejectGroup(id, c->protocolID() ? std::optional<uint16_t>(*c->protocolID()) : std::nullopt,
                            kAcp2RejectParamParseError);
                return s;
            }
            return addSupportedEAProtocol(c);
        }
        case 14: case 15: case 16: case 17: case 24: case 26: {
            static constexpr int kTypes[] = {0, 1, 2, 3};
            int type = id == 24 ? kAcp2TransportTypeDrivlo : id == 26 ? kAcp2TransportTypeBluetoothLE : kTypes[id - 14];
            auto c = std::make_shared<Acp2TransportComponent>(type);
            int s = Acp2FillComponentFromGroup(*c, *group);
            if (s != 0) {
                rejectGroup(id, c->componentID(), kAcp2RejectParamParseError);
                return s;
            }
            return addTransportComponent(c);
        }
        case 18: case 23: case 29: {
            auto c = std::make_shared<Acp2HIDComponent>(id == 18 ? 0 : id == 23 ? 1 : 2);
            int s = Acp2FillComponentFromGroup(*c, *group);
            if (s != 0) {
                rejectGroup(id, c->hidComponentID(), kAcp2RejectParamParseError);
                return s;
            }
            return addHIDComponent(c);
        }
        case 20: {
            auto c = std::make_shared<Acp2VehicleInfo>();
            if (int s = fill(c, std::nullopt); s != 0) return s;
            return addVehicleInfo(c);
        }
        case 21: {
            auto c = std::make_shared<Acp2VehicleStatus>();
            if (int s = fill(c, std::nullopt); s != 0) return s;
            return addVehicleStatus(c);
        }
        case 22: {
            auto c = std::make_shared<Acp2LocationInfo>();
            if (int s = fill(c, std::nullopt); s != 0) return s;
            return addLocationInfo(c);
        }
        case 28: {
            auto c = std::make_shared<Acp2CameraComponent>();
            if (int s = fill(c, std::nullopt); s != 0) return s;
            return addCameraComponent(c);
        }
        case 30: {
            auto c = std::make_shared<Acp2NavigationDisplayComponent>();
            if (int s = fill(c, std::nullopt); s != 0) return s;
            return addNavigationDisplayComponent(c);
        }
        case 31: {
            auto c = std::make_shared<Acp2CameraFormat>();
            if (int s = fill(c, std::nullopt); s != 0) return s;
            return addCameraFormat(c);
        }
        default: return 0;
    }
}

int Acp2IdentificationInfo::processParam(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    int status = 0;
    auto unhandled = [&](bool log) {
        if (log) Acp2Log(kAcp2LogCategoryAccIdentification, "#yellow", "Acp2MsgIdentificationInfo unhandled paramID:%04X", id);
        addRejectParamWithReason(id, kAcp2RejectUnsupported);
        return 1;
    };
    const bool camera = connection_ && connection_->IsCameraFeatureSupported();
    switch (id) {
        case 0: status = processString(p, accName_); break;
        case 1: status = processString(p, accModel_); break;
        case 2: status = processString(p, accManufacturer_); break;
        case 3: status = processString(p, accSerialNumber_); break;
        case 4: status = processString(p, accFirmwareVersion_); break;
        case 5: status = processString(p, accHardwareVersion_); break;
        case 11: status = processString(p, preferredAppBundleSeedID_); break;
        case 12: status = processString(p, currentLanguage_); break;
        case 6: status = processMessageList(p, kAcp2MsgSentByAccessory); break;
        case 7: status = processMessageList(p, kAcp2MsgRcvdByAccessory); break;
        case 8: status = processEnum(p, 3, powerSourceType_); break;
        case 9: {
            int err = 0;
            const uint16_t v = p.getParamDataAsU16(&err);
            if (err != 0) {
                addRejectParamWithReason(id, kAcp2RejectParamParseError);
                status = err;
                break;
            }
            maximumCurrentDrawnFromDevice_ = v;
            auto ourPort = port();
            if (ourPort && v > PowerDefaultCurrentForPort(*ourPort)) {
                addRejectParamWithReason(id, kAcp2RejectOutOfRange);
                status = 1;
            }
            break;
        }
        case 13: {
            int err = 0;
            const std::string *s = p.getParamDataAsQFString(&err);
            if (err == 0 && !s) err = kAcp2ENODATA;
            if (err != 0) {
                addRejectParamWithReason(id, kAcp2RejectInvalidString);
                status = err;
                break;
            }
            if (!supportedLanguages_) supportedLanguages_.emplace();
            if (!supportedLanguages_->insert(*s).second) {
                addRejectParamWithReason(id, kAcp2RejectDuplicateData);
                status = 1;
            }
            break;
        }
        case 25:
        case 27: {
            int err = 0;
            const uint16_t v = p.getParamDataAsU16(&err);
            if (err != 0) {
                addRejectParamWithReason(id, kAcp2RejectParamParseError);
                status = err;
            } else if (id == 25) {
                maximumSiphoningCurrent_ = v;
            } else {
                maximumPOIDataFormatVersion_ = v;
            }
            break;
        }
        case kAcp2IdentParamMaximumCurrentDrawnInUHPM: {
            auto auth = connection_ ? connection_->AuthStatus() : nullptr;
            auto caps = auth ? auth->pkAuthCaps() : std::nullopt;
            if (!caps || !platform::accauth::capabilitiesAllowHighPowerCharging(*caps)) {
                status = unhandled(false);
                break;
            }
            int err = 0;
            const uint16_t v = p.getParamDataAsU16(&err);
            auto ourPort = port();
            if (err != 0) {
                addRejectParamWithReason(id, kAcp2RejectParamParseError);
                status = err;
            } else if (ourPort && v > PowerGetCurrentLimit(*ourPort)) {
                addRejectParamWithReason(id, kAcp2RejectOutOfRange);
                status = 1;
            } else {
                maximumCurrentDrawnInUHPM_ = v;
            }
            break;
        }
        case kAcp2IdentParamPowerDuringSleep: {
            status = processEnum(p, 2, powerDuringSleepType_);
            if (status != 0) break;
            auto ourPort = port();
            if (!ourPort || !PowerIsPowerDuringSleepSupported(ourPort->IoService())) {
                addRejectParamWithReason(id, kAcp2RejectUnsupported);
                status = 1;
            } else if (ourPort->PortType() != kAcp2PortTypeUART && ourPort->PortType() != kAcp2PortTypeStellanUART) {
                addRejectParamWithReason(id, kAcp2RejectNotValidOnTransport);
                status = 1;
            }
            break;
        }
        case 19: status = unhandled(false); break;
        case 24:
            status = plenarCapability() ? processGroup(p) : unhandled(false);
            break;
        case 28:
        case 31:
            status = camera ? processGroup(p) : unhandled(true);
            break;
        default:
            status = isGroupParam(id) ? processGroup(p) : unhandled(true);
            break;
    }
    incrementParamCount(id);
    return status;
}

// --- Checks ---

uint32_t Acp2IdentificationInfo::checkIdentificationInfo(const std::shared_ptr<Acp2Connection> &connection) {
    uint32_t result = 0;
    // 1. Required parameters.
    for (uint16_t id : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13})
        if (paramCount(id) == 0) {
            addRejectParamWithReason(id, kAcp2RejectRequiredInfoMissing);
            result |= kAcp2RejectRequiredInfoMissing;
        }
    // 2, 3. Components carried natively need a USB-host transport component.
    auto nativeTransport = [&](std::optional<uint64_t> transportID) -> uint8_t {
        if (!transportID) return 0;
        std::shared_ptr<Acp2TransportComponent> t;
        if (transportComponents_ && *transportID <= 0xFFFF) {
            auto it = transportComponents_->find(static_cast<uint16_t>(*transportID));
            if (it != transportComponents_->end()) t = it->second;
        }
        if (!t) return kAcp2RejectNotValidWithoutAssociatedData;
        if (t->transportType() != kAcp2TransportTypeUSBHost) return kAcp2RejectNotValidWithoutRequiredTransport;
        return 0;
    };
    if (eaProtocols_)
        for (const auto &[pid, protocol] : *eaProtocols_)
            if (uint8_t reason = nativeTransport(protocol->nativeTransportComponentID())) {
                addRejectGroupWithIndexAndReason(10, pid, reason);
                result |= reason;
            }
    if (hidComponents_)
        for (const auto &[hid, c] : *hidComponents_) {
            if (c->hidComponentType() != 1) continue;
            auto transport = c->nativeTransportComponentID();
            if (uint8_t reason = nativeTransport(transport ? std::optional<uint64_t>(*transport) : std::nullopt)) {
                addRejectGroupWithIndexAndReason(23, hid, reason);
                result |= reason;
            }
        }
    // 4. Languages.
    if (supportedLanguages_)
        for (const std::string &language : *supportedLanguages_)
            if (!isISOLanguageCode(language))
                Acp2Log(kAcp2LogCategoryAccIdentification, "#yellow",
                        "Unsupported language code '%@' in Identification. Ignoring...", platform::Value(language));
    if (paramCount(12) > 0) {
        if (!isISOLanguageCode(currentLanguage_)) {
            Acp2Log(kAcp2LogCategoryAccIdentification, "#yellow",
                    "Unsupported current language code '%@' in Identification. Ignoring...",
                    platform::Value(currentLanguage_));
        } else if (!supportedLanguages_ || !supportedLanguages_->count(currentLanguage_)) {
            addRejectParamWithReason(12, kAcp2RejectNotValidWithoutAssociatedData);
            result |= kAcp2RejectNotValidWithoutAssociatedData;
        }
    }
    // 5. The transport the accessory talks over.
    if (auto p = port()) {
        auto missing = [&](uint16_t group) {
            addRejectGroupWithIndexAndReason(group, std::nullopt, kAcp2RejectRequiredInfoMissing);
            result |= kAcp2RejectRequiredInfoMissing;
        };
        auto withMAC = [&](int type) {
            auto mac = p->MACAddress();
            if (!transportComponents_ || !mac) return false;
            for (const auto &[id, c] : *transportComponents_)
                if (c->transportType() == type && c->macAddr() == *mac) return true;
            return false;
        };
        switch (p->PortType()) {
            case kAcp2PortTypeUART:
            case kAcp2PortTypeStellanUART:
                if (!findFirstTransportComponentWithType(kAcp2TransportTypeSerial)) missing(14);
                break;
            case kAcp2PortTypeUSB:
                if (p->IsUSBHost()) {
                    if (!findFirstTransportComponentWithType(kAcp2TransportTypeUSBHost)) missing(16);
                } else if (!findFirstTransportComponentWithType(kAcp2TransportTypeUSBDevice)) {
                    missing(15);
                }
                break;
            case kAcp2PortTypeBluetooth:
                if (!withMAC(kAcp2TransportTypeBluetooth)) missing(17);
                break;
            case kAcp2PortTypeBluetoothLE:
                if (!withMAC(kAcp2TransportTypeBluetoothLE)) missing(26);
                break;
            case kAcp2PortTypeClientPort:
                if (!findFirstTransportComponentWithType(kAcp2TransportTypeDrivlo)) missing(24);
                break;
            default: break;
        }
    }
    // 6. Components whose messages must be declared too.
    auto allDeclared = [&](Acp2FeatureMsgList list) {
        return std::all_of(list.begin(), list.end(),
                           [&](const Acp2FeatureMsgID &row) { return isDeclared(static_cast<uint16_t>(row.msgID), row.direction); });
    };
    if (locationInfo_ && !allDeclared(kAcp2LocationMsgList)) {
        addRejectGroupWithIndexAndReason(22, kNoComponentID, kAcp2RejectNotValidWithoutAssociatedData);
        result |= kAcp2RejectNotValidWithoutAssociatedData;
    }
    if (cameraComponents_ && !cameraComponents_->empty() && !allDeclared(kAcp2CameraMsgList)) {
        addRejectGroupWithIndexAndReason(28, kNoComponentID, kAcp2RejectNotValidWithoutAssociatedData);
        result |= kAcp2RejectNotValidWithoutAssociatedData;
    }
    // 7. A USB accessory cannot be powered by the device's own power source.
    if (auto p = port(); p && p->PortType() == kAcp2PortTypeUSB && powerSourceType_ == 1) {
        addRejectParamWithReason(kAcp2IdentParamPowerSourceType, kAcp2RejectNotValidOnTransport);
        result |= kAcp2RejectNotValidOnTransport;
    }
    // 8. The features' own checks, which claim their messages.
    if (connection) result |= connection->checkIdentificationInfo(*this);
    // 9. Whatever no feature claimed.
    result |= static_cast<uint32_t>(checkMsgIDList(connection));
    // 10.
    if (result != 0) {
        addMsgListParamWithDirection(kAcp2MsgSentByAccessory);
        addMsgListParamWithDirection(kAcp2MsgRcvdByAccessory);
    }
    return result;
}

}  // namespace accessory
