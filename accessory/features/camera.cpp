#include "accessory/features/camera.h"

#include <array>
#include <string_view>

#include "accessory/features/now_playing.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/group_param.h"
#include "accessory/session/logging.h"
#include "platform/notify/distributed.h"

namespace accessory {
namespace {

using platform::Value;

constexpr int kStatusNoFeature = 19;
constexpr int kStatusBadUpdate = 1;
constexpr uint16_t kCameraComponentGroupParam = 28;
constexpr uint8_t kRejectCameraNotDeclared = 14;

void note(std::string_view fmt, auto... args) { Acp2Log(kAcp2LogCategoryCore, "#cyan", fmt, args...); }

// Property parameters of group 1, in the order they are sent.
struct Property {
    uint16_t id;
    const char *key;
    int width;  // bytes; 16 for an area
};
constexpr std::array<Property, 7> kProperties = {{
    {0, kACPCameraActiveImageCaptureFormatIndexKey, 2},
    {3, kACPCameraExposureModeKey, 1},
    {5, kACPCameraExposureAreaOfInterestKey, 16},
    {8, kACPCameraFocusModeKey, 1},
    {9, kACPCameraFocusAreaOfInterestKey, 16},
    {25, kACPCameraISOKey, 4},
    {27, kACPCameraLensPositionKey, 4},
}};
constexpr std::array<const char *, 4> kAreaKeys = {kACPCameraAreaHorizontalOriginKey, kACPCameraAreaVerticalOriginKey,
                                                   kACPCameraAreaWidthKey, kACPCameraAreaHeightKey};

// A number cut to its low bits (negative numbers wrap as on the wire).
uint64_t wireNumber(const Value *v) {
    if (!v) return 0;
    if (auto u = v->asUInt()) return *u;
    if (auto i = v->asInt()) return static_cast<uint64_t>(*i);
    // A real past the 64-bit range, or not a number, has no integer of its own.
    if (v->asReal()) return static_cast<uint64_t>(Acp2NowPlayingInteger(*v));
    return 0;
}

Value formatDictionary(const Acp2CameraFormat &f) {
    Value d = Value::dictionary();
    d.set(kACPCameraFormatHorizontalResolutionKey, f.horizontalResolution());
    d.set(kACPCameraFormatVerticalResolutionKey, f.verticalResolution());
    d.set(kACPCameraFormatBitDepthKey, f.bitDepth());
    d.set(kACPCameraFormatCodecKey, static_cast<uint64_t>(static_cast<uint32_t>(f.codec())));
    d.set(kACPCameraFormatMinimumISOKey, f.minimumISO());
    d.set(kACPCameraFormatMaximumISOKey, f.maximumISO());
    return d;
}

Value formatList(const std::vector<uint16_t> &ids, const Acp2IdentificationInfo &info) {
    Value::Array out;
    for (uint16_t id : ids) {
        if (!info.cameraFormats()) break;
        auto it = info.cameraFormats()->find(id);
        if (it != info.cameraFormats()->end() && it->second) out.push_back(formatDictionary(*it->second));
    }
    return Value(std::move(out));
}

Value buildComponents(const Acp2IdentificationInfo *info) {
    Value::Array out;
    if (!info || !info->cameraComponents()) return Value(std::move(out));
    for (const auto &[id, c] : *info->cameraComponents()) {
        if (!c) continue;
        Value d = Value::dictionary();
        d.set(kACPCameraIdentifierKey, static_cast<uint64_t>(id));
        d.set(kACPCameraNameKey, c->componentName());
        if (const auto &ids = c->supportedImageCaptureFormatIdentifiers())
            d.set(kACPCameraSupportedImageCaptureFormatsKey, formatList(*ids, *info));
        if (const auto &ids = c->supportedLivePreviewFormatIdentifiers())
            d.set(kACPCameraSupportedLivePreviewFormatsKey, formatList(*ids, *info));
        out.push_back(std::move(d));
    }
    return Value(std::move(out));
}

// The children of a group parameter as received (raw data parsed), or as
// built.
std::shared_ptr<Acp2GroupParam> groupOf(const Acp2ParamChild &child, int *status) {
    if (auto *g = std::get_if<std::shared_ptr<Acp2GroupParam>>(&child)) return *g;
    auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
    if (!p || !*p) return nullptr;
    uint16_t length = 0;
    int err = 0;
    const uint8_t *data = (*p)->getParamDataAsRaw(&length, &err);
    auto group = Acp2GroupParam::createWithGroupIDLen((*p)->getGrpParamID(), length);
    if (!group) {
        *status = 12;
        return nullptr;
    }
    if (err != 0 || length == 0) return group;
    uint16_t used = 0;
    *status = group->parseGroupParams(data, length, length, &used);
    return group;
}

uint16_t childID(const Acp2ParamChild &child) {
    if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child)) return *p ? (*p)->getGrpParamID() : 0;
    if (auto *g = std::get_if<std::shared_ptr<Acp2GroupParam>>(&child)) return *g ? (*g)->getGroupID() : 0;
    return 0;
}

int readProperties(Acp2GroupParam &group, Value &out) {
    return Acp2MsgForEachParam(
        &group,
        [&](Acp2Param *p, uint16_t length, const uint8_t *data, void *) {
            const uint16_t id = p->getGrpParamID();
            const Property *prop = nullptr;
            for (const Property &candidate : kProperties)
                if (candidate.id == id) prop = &candidate;
            if (!prop) {
                note("PrickloProperties unhandled paramID:%04X\n", id);
                return 0;
            }
            if (prop->width == 16) {
                if (length != 16) {
                    note(id == 5 ? "PrickloProperties ExposureAreaOfInterest param parse error:%04X\n"
                                 : "PrickloProperties FocusAreaOfInterest param parse error:%04X\n",
                         id);
                    return kStatusBadUpdate;
                }
                Value area = Value::dictionary();
                for (size_t i = 0; i < kAreaKeys.size(); ++i) {
                    uint32_t v = 0;
                    for (size_t b = 0; b < 4; ++b) v = v << 8 | data[i * 4 + b];
                    area.set(kAreaKeys[i], static_cast<uint64_t>(v));
                }
                out.set(prop->key, std::move(area));
                return 0;
            }
            if (length == 0 || length > 8) {
                note("PrickloProperties param parse error:%04X\n", id);
                return kStatusBadUpdate;
            }
            uint64_t v = 0;
            for (uint16_t b = 0; b < length; ++b) v = v << 8 | data[b];
            out.set(prop->key, v);
            return 0;
        },
        nullptr);
}

int readCapabilities(Acp2GroupParam &group, Value &out) {
    return Acp2MsgForEachParam(
        &group,
        [&](Acp2Param *p, uint16_t, const uint8_t *, void *) {
            const uint16_t id = p->getGrpParamID();
            if (id != 0 && id != 1) {
                note("PrickloCapabilities unhandled paramID:%04X\n", id);
                return 0;
            }
            int err = 0;
            const uint8_t mode = p->getParamDataAsU8(&err);
            if (err) return err;
            const char *key = id == 0 ? kACPCameraExposureModeKey : kACPCameraFocusModeKey;
            Value *list = out.get(key);
            if (!list) {
                out.set(key, Value::array());
                list = out.get(key);
            }
            list->asArray()->push_back(static_cast<uint64_t>(mode));
            return 0;
        },
        nullptr);
}

}  // namespace

std::shared_ptr<Acp2MsgCamera> Acp2MsgCamera::initWithConnectionAndCameraComponents(
    const std::shared_ptr<Acp2Connection> &connection, const Acp2IdentificationInfo *info) {
    return std::make_shared<Acp2MsgCamera>(Private{}, connection, buildComponents(info));
}

Acp2MsgCamera::Acp2MsgCamera(Private, std::shared_ptr<Acp2Connection> connection, Value components)
    : _cameraComponents(std::move(components)), _pConn(std::move(connection)) {}

std::shared_ptr<Acp2Connection> Acp2MsgCamera::pConn() const {
    std::lock_guard lock(connectionMutex_);
    return _pConn.lock();
}

std::string Acp2MsgCamera::description() const {
    return platform::format("Acp2MsgPricklo (%hhx):\nbPrickloStarted:%d\n",
                            static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) & 0xFF), bCameraStarted() ? 1 : 0);
}

int Acp2MsgCamera::sendWithIDs(uint16_t msgID, const char *name, const Value &cameraIds, Gate gate,
                               const std::function<int(Acp2Message &)> &extra, bool *sent) {
    auto connection = pConn();
    auto session = connection ? connection->ControlSession() : nullptr;
    if (!session || !connection->MsgCamera()) return 0;
    if (gate == Gate::WhileStarted && !bCameraStarted()) return 0;
    const Value::Array *ids = cameraIds.asArray();
    if (name && (!ids || ids->empty())) {
        note(name, static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) & 0xFF));
        return 1;
    }
    Acp2Message m(msgID);
    int status = 0;
    if (ids)
        for (const Value &id : *ids) status |= m.createParamWithIDAndDataU16(0, static_cast<uint16_t>(wireNumber(&id)));
    if (extra) status |= extra(m);
    status |= session->transmitAcp2Msg(&m);
    if (sent) *sent = true;
    return status;
}

int Acp2MsgCamera::sendStartCamera(const Value &cameraIds) {
    bool sent = false;
    const int status = sendWithIDs(kAcp2MsgStartCamera, "sendStartCamera - empty cameraIds: %hhx", cameraIds,
                                   Gate::Always, nullptr, &sent);
    if (status == 0 && sent) setBCameraStarted(true);
    return status;
}

int Acp2MsgCamera::sendStopCamera(const Value &cameraIds) {
    bool sent = false;
    const int status = sendWithIDs(kAcp2MsgStopCamera, "sendStopCamera - empty cameraIds: %hhx", cameraIds,
                                   Gate::WhileStarted, nullptr, &sent);
    if (status == 0 && sent) setBCameraStarted(false);
    return status;
}

int Acp2MsgCamera::sendStopCameraUpdates(const Value &cameraIds) {
    bool sent = false;
    const int status = sendWithIDs(kAcp2MsgStopCameraUpdates, "sendStopCameraUpdates - empty cameraIds: %hhx",
                                   cameraIds, Gate::WhileStarted, nullptr, &sent);
    if (status == 0 && sent) setBCameraStarted(false);
    return status;
}

int Acp2MsgCamera::sendStartCameraUpdates(const Value &cameraIds, const Value &properties, const Value &capabilities) {
    return sendWithIDs(kAcp2MsgStartCameraUpdates, nullptr, cameraIds, Gate::WhileStarted, [&](Acp2Message &m) {
        auto props = m.allocAndAddGroupWithID(1);
        auto caps = m.allocAndAddGroupWithID(2);
        if (!props || !caps) return 12;
        int status = 0;
        for (const Property &p : kProperties)
            if (properties.get(p.key)) status |= props->allocAndAddParamID(p.id);
        if (capabilities.get(kACPCameraExposureModeKey)) status |= caps->allocAndAddParamID(0);
        if (capabilities.get(kACPCameraFocusModeKey)) status |= caps->allocAndAddParamID(1);
        return status;
    });
}

int Acp2MsgCamera::sendSetCameraProperties(uint16_t cameraId, const Value &properties) {
    Value ids(Value::Array{Value(static_cast<uint64_t>(cameraId))});
    return sendWithIDs(kAcp2MsgSetCameraProperties, nullptr, ids, Gate::WhileStarted, [&](Acp2Message &m) {
        auto group = m.allocAndAddGroupWithID(1);
        if (!group) return 12;
        int status = 0;
        for (const Property &p : kProperties) {
            const Value *v = properties.get(p.key);
            if (!v) continue;
            const uint64_t n = wireNumber(v);
            switch (p.width) {
                case 1: status |= group->allocAndAddParamIDWithU8Data(p.id, static_cast<uint8_t>(n)); break;
                case 2: status |= group->allocAndAddParamIDWithU16Data(p.id, static_cast<uint16_t>(n)); break;
                case 4: status |= group->allocAndAddParamIDWithU32Data(p.id, static_cast<uint32_t>(n)); break;
                default: status |= createAreaOfInterestParam(*group, p.id, *v); break;
            }
        }
        return status;
    });
}

int Acp2MsgCamera::sendStartLivePreview(const Value &cameraIds, uint16_t formatIndex) {
    return sendWithIDs(kAcp2MsgStartLivePreview, "sendStartLivePreview - empty cameraIds: %hhx", cameraIds,
                       Gate::WhileStarted, [&](Acp2Message &m) { return m.createParamWithIDAndDataU16(1, formatIndex); });
}

int Acp2MsgCamera::sendStopLivePreview(const Value &cameraIds) {
    return sendWithIDs(kAcp2MsgStopLivePreview, "sendStopLivePreview - empty cameraIds: %hhx", cameraIds,
                       Gate::WhileStarted, nullptr);
}

int Acp2MsgCamera::sendCaptureStillImage(const Value &cameraIds) {
    return sendWithIDs(kAcp2MsgCaptureStillImage, "sendCaptureStillImage - empty cameraIds: %hhx", cameraIds,
                       Gate::WhileStarted, nullptr);
}

int createAreaOfInterestParam(Acp2GroupParam &group, uint16_t paramID, const Value &values) {
    uint8_t bytes[16];
    for (size_t i = 0; i < kAreaKeys.size(); ++i) {
        const auto v = static_cast<uint32_t>(wireNumber(values.get(kAreaKeys[i])));
        for (size_t b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(v >> (24 - 8 * b));
    }
    return group.allocAndAddParamIDWithRawDataAndRawLen(paramID, bytes, sizeof bytes);
}

int handleCameraUpdate(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto camera = connection ? connection->MsgCamera() : nullptr;
    if (!camera || !message) return kStatusNoFeature;
    if (!camera->bCameraStarted()) {
        note("%s INFO: Update received when Pricklo messages not started !\n", __func__);
        return 0;
    }
    Value update = Value::dictionary();
    int status = 0;
    for (const Acp2ParamChild &child : message->getParamArray()) {
        const uint16_t id = childID(child);
        if (id == 0) {
            auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
            if (!p || !*p) continue;
            int err = 0;
            const uint16_t cameraId = (*p)->getParamDataAsU16(&err);
            if (err) status = err;
            else
                update.set(kACPCameraIdentifierKey, static_cast<uint64_t>(cameraId));
        } else if (id == 1 || id == 2) {
            auto group = groupOf(child, &status);
            if (status == 0 && group) {
                Value d = Value::dictionary();
                status = id == 1 ? readProperties(*group, d) : readCapabilities(*group, d);
                update.set(id == 1 ? kACPCameraPropertiesKey : kACPCameraCapabilitiesKey, std::move(d));
            }
        } else {
            note("PrickloUpdate unhandled paramID:%04X\n", id);
        }
        if (status != 0) break;
    }
    if (status != 0) {
        note("handleCameraUpdate message processing error: %d\n", status);
        return status;
    }
    Acp2EAManager::sharedManager().updateCameraUpdate(connection->ConnectionID(), std::move(update));
    return 0;
}

bool isCameraFeatureDeclared(const std::shared_ptr<Acp2Connection> &connection) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    bool seen = false;
    return info && info->checkRequiredMsgIDsWithCountAnyMsgsSeen(kAcp2CameraMsgList, &seen);
}

uint32_t checkCameraComponentIdentification(const std::shared_ptr<Acp2Connection> &connection,
                                            Acp2IdentificationInfo &info) {
    (void)connection;
    bool seen = false;
    if (!info.cameraComponents() || info.cameraComponents()->empty()) return 0;
    if (info.checkRequiredMsgIDsWithCountAnyMsgsSeen(kAcp2CameraMsgList, &seen)) return 0;
    info.addRejectGroupWithIndexAndReason(kCameraComponentGroupParam, 0xFFFF, kRejectCameraNotDeclared);
    return 1;
}

int startMsgCameraIfSupported(const std::shared_ptr<Acp2Connection> &connection) {
    (void)connection;
    return 0;
}

}  // namespace accessory
