#include "accessory/identity/identification_components.h"

#include "accessory/session/logging.h"
#include "accessory/session/result_codes.h"

namespace accessory {
namespace {

constexpr uint32_t kSampleRates[kAcp2SampleRateEnumCount] = {8000,  11025, 12000, 16000, 22050,
                                                              24000, 32000, 44100, 48000};

void logUnknownSub(const char *kind, uint16_t id) {
    Acp2Log(kAcp2LogCategoryAccIdentification, "#yellow", "Acp2MsgIdentificationInfo %s unhandled sub-paramID:%04X\n",
            kind, id);
}

// Typed reads: 0 and the value, or the read status.
int readU8(Acp2Param &p, uint8_t &out) {
    int err = 0;
    uint8_t v = p.getParamDataAsU8(&err);
    if (err == 0) out = v;
    return err;
}
int readU16(Acp2Param &p, uint16_t &out) {
    int err = 0;
    uint16_t v = p.getParamDataAsU16(&err);
    if (err == 0) out = v;
    return err;
}
int readU16(Acp2Param &p, std::optional<uint16_t> &out) {
    uint16_t v = 0;
    int err = readU16(p, v);
    if (err == 0) out = v;
    return err;
}
int readU32(Acp2Param &p, uint32_t &out) {
    int err = 0;
    uint32_t v = p.getParamDataAsU32(&err);
    if (err == 0) out = v;
    return err;
}
int readString(Acp2Param &p, std::string &out) {
    int err = 0;
    const std::string *s = p.getParamDataAsQFString(&err);
    if (err == 0 && !s) err = kAcp2ENODATA;
    if (err == 0) out = *s;
    return err;
}
// Bytes of the parameter; no data at all is status 96.
int readBytes(Acp2Param &p, platform::Bytes &out) {
    uint16_t n = 0;
    int err = 0;
    const uint8_t *d = p.getParamDataAsRaw(&n, &err);
    if (err == 0 && (!d || n == 0)) err = kAcp2ENODATA;
    if (err == 0) out.assign(d, d + n);
    return err;
}
bool readNone(Acp2Param &p) {
    int err = 0;
    p.getParamDataAsNone(&err);
    return err == 0;
}

}  // namespace

uint16_t Acp2TransportGroupParamForType(int type) {
    static constexpr uint16_t kGroups[] = {14, 15, 16, 17, 24, 26};
    return type >= 0 && type < 6 ? kGroups[type] : 0;
}

uint32_t sampleRateEnumFromValue(uint32_t rate) {
    for (uint32_t i = 0; i < kAcp2SampleRateEnumCount; ++i)
        if (kSampleRates[i] == rate) return i;
    Acp2Log(kAcp2LogCategoryAccIdentification, "#yellow", "Invalid Sample Rate Value : %d", rate);
    return kAcp2SampleRateEnumCount;
}

uint32_t sampleRateValueFromEnum(uint32_t e) {
    if (e < kAcp2SampleRateEnumCount) return kSampleRates[e];
    Acp2Log(kAcp2LogCategoryAccIdentification, "#yellow", "Invalid Sample Rate Enum : %d", e);
    return 0;
}

uint32_t sampleRateMaskFromEnum(uint32_t e) { return e < kAcp2SampleRateEnumCount ? 1u << e : 0; }

int Acp2FillComponentFromGroup(Acp2Component &component, Acp2GroupParam &group) {
    for (const Acp2ParamChild &child : group.getParamArray()) {
        auto *param = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!param || !*param) continue;  // a nested group is no sub-parameter
        const uint16_t id = (*param)->getGrpParamID();
        int status = component.processSubParam(**param);
        if (component.countsSubParams()) component.incrementParamCount(id);
        if (status != 0) return status;
    }
    return 0;
}

// --- Transport ---

Acp2TransportComponent::Acp2TransportComponent(int transportType) : Acp2Component(5), transportType_(transportType) {}

int Acp2TransportComponent::processSubParam(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    switch (id) {
        case 0: return readU16(p, componentID_);
        case 1: return readString(p, componentName_);
        case 2: supportsAcpConnection_ = readNone(p) ? 1 : 255; return 0;
        case 3:
            switch (transportType_) {
                case kAcp2TransportTypeUSBDevice: {
                    uint8_t e = 0;
                    int err = readU8(p, e);
                    if (err == 0 && e < kAcp2SampleRateEnumCount) sampleRateBitmask_ |= sampleRateMaskFromEnum(e);
                    return err;
                }
                case kAcp2TransportTypeUSBHost: {
                    uint8_t n = 0;
                    hasNCMInterface_ = readU8(p, n) == 0;
                    if (hasNCMInterface_) NCMInterfaceNumber_ = n;
                    return 0;
                }
                case kAcp2TransportTypeBluetooth: return readBytes(p, macAddr_);
                case kAcp2TransportTypeBluetoothLE: {
                    platform::Bytes mac;
                    int err = readBytes(p, mac);
                    if (err == 0 && mac.size() != 6) err = kAcp2ENODATA;
                    if (err == 0) macAddr_ = std::move(mac);
                    return err;
                }
                default: break;
            }
            break;
        case 4:
            if (transportType_ == kAcp2TransportTypeUSBHost || transportType_ == kAcp2TransportTypeDrivlo) {
                if (readNone(p)) isDrivlo_ = true;
                return 0;
            }
            if (transportType_ == kAcp2TransportTypeBluetoothLE) return readBytes(p, btPairingTypes_);
            break;
        default: break;
    }
    logUnknownSub("TransportComponent", id);
    return 0;
}

std::string Acp2TransportComponent::description() const {
    return platform::format("<Acp2TransportComponent type:%d ID:%d name:%s supportsAcp:%u>", transportType_,
                            componentID_ ? static_cast<int>(*componentID_) : -1, componentName_,
                            static_cast<unsigned>(supportsAcpConnection_));
}

// --- App protocol ---

int Acp2SupportedEAProtocol::processSubParam(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    switch (id) {
        case 0: {
            uint8_t v = 0;
            int err = readU8(p, v);
            if (err == 0) protocolID_ = v;
            return err;
        }
        case 1: return readString(p, protocolName_);
        case 2: return readU8(p, matchAction_);
        case 3: {
            uint16_t v = 0;
            int err = readU16(p, v);
            if (err == 0) nativeTransportComponentID_ = v;
            return err;
        }
        case 4: IsDrivloProtocol_ = true; return 0;
        default: logUnknownSub("SupportedEAProtocol", id); return 0;
    }
}

// --- HID ---

Acp2HIDComponent::Acp2HIDComponent(int type) : Acp2Component(5), hidComponentType_(type) {}

int Acp2HIDComponent::processSubParam(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    switch (id) {
        case 0: return readU16(p, hidComponentID_);
        case 1: return readString(p, hidComponentName_);
        case 2: {
            // A function type that cannot be read is out of range, not unreadable.
            if (readU8(p, hidComponentFunctionType_) == kAcp2ENODATA) hidComponentFunctionType_ = 11;
            return 0;
        }
        case 3:
            if (hidComponentType_ == 1) return readU16(p, nativeTransportComponentID_);
            break;
        case 4:
            if (hidComponentType_ == 1) return readU16(p, interfaceNumber_);
            break;
        default: break;
    }
    logUnknownSub("AcpHIDComponent", id);
    return 0;
}

// --- Vehicle information and status, location ---

int Acp2VehicleInfo::processSubParam(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    switch (id) {
        case 0: return readU16(p, componentID_);
        case 1: return readString(p, componentName_);
        case 2: {
            uint8_t engine = 0;
            int err = readU8(p, engine);
            if (err == 0 && engine <= 3) engineTypeBitmask_ |= uint64_t{1} << engine;
            return err;
        }
        case 3: return readU16(p, year_);
        case 4: return readString(p, make_);
        case 5: return readString(p, model_);
        case 6: return readString(p, displayName_);
        case 7:
            Acp2Log(kAcp2LogCategoryAccIdentification, "#yellow",
                    "Acp2MsgIdentificationInfo VehicleInfo reserved sub-paramID:%04X", id);
            return 0;
        case 8: return readString(p, mapsDisplayName_);
        case 9: return readString(p, veyraName_);
        default: logUnknownSub("VehicleInfo", id); return 0;
    }
}

int Acp2VehicleStatus::processSubParam(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    if (id == 0) return readU16(p, componentID_);
    if (id == 1) return readString(p, componentName_);
    if (id == 2) return 1;  // never valid: refuses the group
    if (id > 16) logUnknownSub("VehicleStatus", id);
    return 0;  // 3 to 16: flags without data
}

int Acp2LocationInfo::processSubParam(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    if (id == 0) return readU16(p, componentID_);
    if (id == 1) return readString(p, componentName_);
    if (id < 17 || id > 23) logUnknownSub("LocationInfo", id);
    return 0;  // 17 to 23: NMEA sentence flags
}

uint32_t Acp2LocationInfo::sentenceTypesBitmask() const {
    uint32_t mask = 0;
    for (uint32_t n = 17; n <= 23; ++n)
        if (paramCount(n) > 0) mask |= 1u << (n - 16);
    return mask;
}

// --- Camera ---

int Acp2CameraFormat::processSubParam(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    static constexpr int kSlot[8] = {-1, -1, 0, 1, 2, -1, 3, 4};
    switch (id) {
        case 0: return readU16(p, componentID_);
        case 1: return readString(p, componentName_);
        case 5: {
            uint8_t v = 0;
            int err = readU8(p, v);
            if (err == 0) codec_ = v;
            return err;
        }
        case 2:
        case 3:
        case 4:
        case 6:
        case 7: {
            uint32_t v = 0;
            int err = readU32(p, v);
            if (err == 0) numbers_[kSlot[id]] = platform::Value(static_cast<uint64_t>(v));
            return err;
        }
        default: logUnknownSub("CameraFormat", id); return 0;
    }
}

int Acp2CameraComponent::processSubParam(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    switch (id) {
        case 0: return readU16(p, componentID_);
        case 1: return readString(p, componentName_);
        case 2:
        case 4: {
            uint16_t v = 0;
            int err = readU16(p, v);
            if (err == 0) {
                auto &list = id == 2 ? imageCapture_ : livePreview_;
                if (!list) list.emplace();
                list->push_back(v);
            }
            return err;
        }
        default: logUnknownSub("PrickloComponent", id); return 0;
    }
}

// --- Navigation display ---

int Acp2NavigationDisplayComponent::processSubParam(Acp2Param &p) {
    const uint16_t id = p.getGrpParamID();
    if (id == 0) return readU16(p, identifier_);
    if (id == 1) return readString(p, name_);
    if (id >= 2 && id <= 6) return readU16(p, limits_[id - 2]);
    logUnknownSub("NavigationDisplayComponent", id);
    return 0;
}

std::string Acp2NavigationDisplayComponent::description() const {
    return platform::format(
        "<Acp2NavigationDisplayComponent identifier:%u name:%s maxCurrentRoadNameLength:%u "
        "maxDestinationRoadNameLength:%u maxPostManeuverRoadNameLength:%u maxManeuverDescriptionLength:%u "
        "maxGuidanceManeuverStorageCapacity:%u>",
        identifier_, name_, limits_[0], limits_[1], limits_[2], limits_[3], limits_[4]);
}

platform::Value Acp2NavigationDisplayComponent::dictionaryRepresentation() const {
    platform::Value d = platform::Value::dictionary();
    d.set("identifier", std::to_string(identifier_));
    d.set("name", name_);
    d.set("MaxCurrentRoadNameLength", std::to_string(limits_[0]));
    d.set("MaxDestinationRoadNameLength", std::to_string(limits_[1]));
    d.set("MaxPostManeuverRoadNameLength", std::to_string(limits_[2]));
    d.set("MaxManeuverDescriptionLength", std::to_string(limits_[3]));
    d.set("MaxGuidanceManeuverStorageCapacity", std::to_string(limits_[4]));
    return d;
}

}  // namespace accessory
