#include "accessory/features/navigation.h"

#include <charconv>
#include <string_view>

#include "accessory/features/now_playing.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/identification_info.h"
#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "platform/notify/distributed.h"

namespace accessory {
namespace {

using platform::Value;

bool navigationLogging() {
    static const bool on = Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "Acp2LogNavigation");
    return on;
}
void note(std::string_view fmt, auto... args) { Acp2Log(kAcp2LogCategoryCore, "#cyan", fmt, args...); }
void debug(std::string_view fmt, auto... args) {
    if (navigationLogging()) note(fmt, args...);
}

uint64_t wireNumber(const Value &v) {
    if (auto u = v.asUInt()) return *u;
    if (auto i = v.asInt()) return static_cast<uint64_t>(*i);
    if (auto b = v.asBool()) return *b ? 1 : 0;
    // A real past the 64-bit range, or not a number, has no integer of its own.
    if (v.asReal()) return static_cast<uint64_t>(Acp2NowPlayingInteger(v));
    return 0;
}
bool isNumber(const Value &v) { return v.isNumber() || v.isBool(); }

// A dictionary key as a parameter ID: its decimal text, cut to 16 bits.
std::optional<uint16_t> keyID(const std::string &key) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
    if (key.empty() || ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return static_cast<uint16_t>(n);
}

enum class Kind { U8of32, U8of16, U16, U32, U64, Bool, Int16, String, ManeuverList, AngleList };

Kind guidanceKind(uint16_t id, bool *known) {
    *known = true;
    switch (id) {
        case kACPNavigation_RouteGuidanceUpdate_NavigationRouteGuidanceDisplayComponentID_ParamID: return Kind::U16;
        case kACPNavigation_RouteGuidanceUpdate_RouteGuidanceState_ParamID:
        case kACPNavigation_RouteGuidanceUpdate_ManeuverState_ParamID: return Kind::U8of32;
        case kACPNavigation_RouteGuidanceUpdate_CurrentRoadName_ParamID:
        case kACPNavigation_RouteGuidanceUpdate_DestinationName_ParamID:
        case kACPNavigation_RouteGuidanceUpdate_DistanceRemainingDisplayString_ParamID:
        case kACPNavigation_RouteGuidanceUpdate_DistanceRemainingToNextManeuverDisplayString_ParamID: return Kind::String;
        case kACPNavigation_RouteGuidanceUpdate_EstimatedTimeOfArrival_ParamID:
        case kACPNavigation_RouteGuidanceUpdate_TimeRemainingToDestination_ParamID: return Kind::U64;
        case kACPNavigation_RouteGuidanceUpdate_DistanceRemaining_ParamID:
        case kACPNavigation_RouteGuidanceUpdate_DistanceRemainingToNextManeuver_ParamID: return Kind::U32;
        case kACPNavigation_RouteGuidanceUpdate_DistanceRemainingDisplayUnits_ParamID:
        case kACPNavigation_RouteGuidanceUpdate_DistanceRemainingToNextManeuverDisplayUnits_ParamID: return Kind::U8of16;
        case kACPNavigation_RouteGuidanceUpdate_RouteGuidanceManeuverCurrentList_ParamID: return Kind::ManeuverList;
        case kACPNavigation_RouteGuidanceUpdate_RouteGuidanceManeuverCount_ParamID: return Kind::U16;
        case kACPNavigation_RouteGuidanceUpdate_RouteGuidanceBeingShownInApp_ParamID: return Kind::Bool;
        default: *known = false; return Kind::U8of32;
    }
}

Kind maneuverKind(uint16_t id, bool *known) {
    *known = true;
    switch (id) {
        case kACPNavigation_ManeuverInfoUpdate_NavigationRouteGuidanceDisplayComponentID_ParamID:
        case kACPNavigation_ManeuverInfoUpdate_Index_ParamID: return Kind::U16;
        case kACPNavigation_ManeuverInfoUpdate_ManeuverDescription_ParamID:
        case kACPNavigation_ManeuverInfoUpdate_AfterManeuverRoadName_ParamID:
        case kACPNavigation_ManeuverInfoUpdate_DistanceBetweenManeuverDisplayString_ParamID: return Kind::String;
        case kACPNavigation_ManeuverInfoUpdate_ManeuverType_ParamID:
        case kACPNavigation_ManeuverInfoUpdate_DistanceBetweenManeuverDisplayUnits_ParamID:
        case kACPNavigation_ManeuverInfoUpdate_DrivingSide_ParamID:
        case kACPNavigation_ManeuverInfoUpdate_JunctionType_ParamID: return Kind::U8of16;
        case kACPNavigation_ManeuverInfoUpdate_DistanceBetweenManeuver_ParamID: return Kind::U32;
        case kACPNavigation_ManeuverInfoUpdate_JunctionElementAngle_ParamID: return Kind::AngleList;
        case kACPNavigation_ManeuverInfoUpdate_JunctionElementExitAngle_ParamID: return Kind::Int16;
        default: *known = false; return Kind::U8of32;
    }
}

void addEntry(Acp2Message &m, uint16_t id, Kind kind, const Value &v) {
    switch (kind) {
        case Kind::String:
            if (const std::string *s = v.asString()) m.createParamWithIDAndQFString(id, *s);
            return;
        case Kind::ManeuverList: {
            const Value::Array *a = v.asArray();
            if (!a) return;
            platform::Bytes bytes;
            for (const Value &item : *a) {
                if (!isNumber(item)) continue;
                const auto n = static_cast<uint16_t>(wireNumber(item));
                bytes.push_back(static_cast<uint8_t>(n >> 8));
                bytes.push_back(static_cast<uint8_t>(n));
            }
            if (!bytes.empty()) m.createParamWithIDAndQFData(id, std::move(bytes));
            return;
        }
        case Kind::AngleList:
            if (const Value::Array *a = v.asArray())
                for (const Value &item : *a)
                    if (isNumber(item)) m.createParamWithIDAndDataInt16(id, static_cast<int16_t>(wireNumber(item)));
            return;
        default: break;
    }
    if (!isNumber(v)) return;
    const uint64_t n = wireNumber(v);
    switch (kind) {
        case Kind::U8of32: m.createParamWithIDAndDataU8(id, static_cast<uint8_t>(static_cast<uint32_t>(n))); break;
        case Kind::U8of16: m.createParamWithIDAndDataU8(id, static_cast<uint8_t>(static_cast<uint16_t>(n))); break;
        case Kind::U16: m.createParamWithIDAndDataU16(id, static_cast<uint16_t>(n)); break;
        case Kind::U32: m.createParamWithIDAndDataU32(id, static_cast<uint32_t>(n)); break;
        case Kind::U64: m.createParamWithIDAndDataU64(id, n); break;
        case Kind::Bool: m.createParamWithIDAndDataBool(id, n != 0 ? 1 : 0); break;
        case Kind::Int16: m.createParamWithIDAndDataInt16(id, static_cast<int16_t>(n)); break;
        default: break;
    }
}

void build(const Value &dict, Acp2Message &m, bool guidance) {
    const Value::Dictionary *entries = dict.asDictionary();
    if (!entries) return;
    for (const auto &[key, value] : *entries) {
        auto id = keyID(key);
        if (!id) {
            note(guidance ? "Error: -sendNavigationRouteGuidanceUpdateWithDict: Key is not an QFNumber"
                          : "Error: -sendNavigationRouteGuidanceManeuverInfoUpdateWithDict: Key is not an QFNumber");
            continue;
        }
        bool known = false;
        const Kind kind = guidance ? guidanceKind(*id, &known) : maneuverKind(*id, &known);
        if (!known) {
            note("Error: -sendNavigationRouteGuidanceUpdateWithDict: unhandled param ID: %d", *id);
            continue;
        }
        addEntry(m, *id, kind, value);
    }
}

std::shared_ptr<Acp2IdentificationInfo> infoOf(const std::shared_ptr<Acp2Connection> &c) {
    return c ? c->IdentificationInfo() : nullptr;
}

int switchGuidance(Acp2Message *message, Acp2Session *session, bool on) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto info = infoOf(connection);
    if (on) debug("### msgHandleStartNavigationRouteGuidanceUpdate()");
    const auto *components = info ? &info->navigationDisplayComponents() : nullptr;
    bool specified = false;
    if (message)
        for (const Acp2ParamChild &child : message->getParamArray()) {
            auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
            if (!p || !*p || (*p)->getGrpParamID() != 0) continue;
            specified = true;
            int err = 0;
            const uint16_t id = (*p)->getParamDataAsU16(&err);
            if (err) note("Error: unable to process Navigation Component parameter %u", id);
            if (components && *components)
                if (auto it = (*components)->find(id); it != (*components)->end() && it->second)
                    it->second->setIsEnabled(on);
        }
    if (!specified && components && *components)
        for (auto &[id, c] : **components)
            if (c) c->setIsEnabled(on);
    if (on) {
        debug("### componentWasSpecified: %d, currently identified components:%@", specified ? 1 : 0,
              std::to_string(components && *components ? (*components)->size() : 0));
        debug("### Posting kNBXACPNavigationFrameworkShouldPollNotificationStr notificaiton");
    }
    platform::notify::DistributedCenter::defaultCenter().post(kNavFrameworkShouldPollNotification);
    return 0;
}

}  // namespace

void Acp2BuildRouteGuidanceUpdate(const Value &dict, Acp2Message &message) { build(dict, message, true); }
void Acp2BuildRouteGuidanceManeuverUpdate(const Value &dict, Acp2Message &message) { build(dict, message, false); }

std::shared_ptr<Acp2MsgNavigation> Acp2MsgNavigation::initWithConnection(
    const std::shared_ptr<Acp2Connection> &connection) {
    return std::make_shared<Acp2MsgNavigation>(Private{}, connection);
}

Acp2MsgNavigation::Acp2MsgNavigation(Private, std::shared_ptr<Acp2Connection> connection)
    : _connection(std::move(connection)) {}

void Acp2MsgNavigation::shuttingDown() {
    std::lock_guard lock(mutex_);
    _connection.reset();
}

std::shared_ptr<Acp2Connection> Acp2MsgNavigation::connection() {
    std::lock_guard lock(mutex_);
    return _connection;
}

bool Acp2MsgNavigation::isBoundTo(const AppConnection &app) {
    std::lock_guard lock(mutex_);
    return bound_ && app && _nbxConnection.lock() == app;
}

Value Acp2MsgNavigation::create_nbx_representation() {
    auto c = connection();
    Value d = Value::dictionary();
    d.set("identifier", static_cast<uint64_t>(c ? c->ConnectionID() : 0));
    Value::Array components;
    auto info = infoOf(c);
    if (info && info->navigationDisplayComponents())
        for (const auto &[id, comp] : *info->navigationDisplayComponents()) {
            if (!comp) continue;
            Value e = Value::dictionary();
            e.set("isEnabled", comp->isEnabled());
            e.set("identifier", static_cast<uint64_t>(id));
            e.set("name", comp->name());
            e.set("maxLength_CurrentRoadName", static_cast<uint64_t>(comp->maxCurrentRoadNameLength()));
            e.set("maxLength_DestinationRoadName", static_cast<uint64_t>(comp->maxDestinationRoadNameLength()));
            e.set("maxLength_PostManeuverRoadName", static_cast<uint64_t>(comp->maxPostManeuverRoadNameLength()));
            e.set("maxLength_ManeuverDescription", static_cast<uint64_t>(comp->maxManeuverDescriptionLength()));
            e.set("maxCapacity_GuidanceManeuver", static_cast<uint64_t>(comp->maxGuidanceManeuverStorageCapacity()));
            components.push_back(std::move(e));
        }
    d.set("components", Value(std::move(components)));
    return d;
}

bool Acp2MsgNavigation::send(uint16_t msgID, const Value &dict, const AppConnection &app) {
    std::shared_ptr<Acp2Connection> c;
    {
        std::lock_guard lock(mutex_);
        auto bound = _nbxConnection.lock();
        if (!bound_ || !bound) {
            _nbxConnection = app;
            bound_ = true;
        } else if (bound != app) {
            // Another app's guidance would interleave with the bound one's.
            note(msgID == kAcp2MsgRouteGuidanceUpdate
                     ? "Error: -sendNavigationRouteGuidanceUpdateWithDict: nbxConnection doesn't match! %hhX %hhX"
                     : "Error: -sendNavigationRouteGuidanceManeuverInfoUpdateWithDict: nbxConnection doesn't match! "
                       "%hhX %hhX",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(bound.get()) & 0xFF),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(app.get()) & 0xFF));
            return true;
        }
        c = _connection;
    }
    Acp2Message m(msgID);
    build(dict, m, msgID == kAcp2MsgRouteGuidanceUpdate);
    auto session = c ? c->ControlSession() : nullptr;
    debug("Transmitting message: %@", m.description());
    return !session || session->transmitAcp2Msg(&m) != 0;
}

bool Acp2MsgNavigation::sendNavigationRouteGuidanceUpdateWithDict(const Value &dict, const AppConnection &app) {
    return send(kAcp2MsgRouteGuidanceUpdate, dict, app);
}

bool Acp2MsgNavigation::sendNavigationRouteGuidanceManeuverInfoUpdateWithDict(const Value &dict,
                                                                            const AppConnection &app) {
    return send(kAcp2MsgRouteGuidanceManeuverUpdate, dict, app);
}

void Acp2MsgNavigation::handleNbxConnectionError(const AppConnection &app) {
    if (!isBoundTo(app)) {
        note("Error: -handleNbxConnectionError: nbxConnection(%hhX) does not match",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(app.get()) & 0xFF));
        return;
    }
    Value state = Value::dictionary();
    state.set(std::to_string(kACPNavigation_RouteGuidanceUpdate_RouteGuidanceState_ParamID), uint64_t{0});
    sendNavigationRouteGuidanceUpdateWithDict(state, app);
    std::lock_guard lock(mutex_);
    _nbxConnection.reset();
    bound_ = false;
}

void Acp2MsgNavigation::notifyNavigationAccessoryClientsOfStateChange() {
    platform::notify::DistributedCenter::defaultCenter().post(kNavFrameworkShouldPollNotification);
}

int msgHandleStartNavigationRouteGuidanceUpdate(Acp2Message *message, Acp2Session *session) {
    return switchGuidance(message, session, true);
}

int msgHandleStopNavigationRouteGuidanceUpdate(Acp2Message *message, Acp2Session *session) {
    return switchGuidance(message, session, false);
}

bool Acp2IsNavigationFeatureSupported(const std::shared_ptr<Acp2Connection> &connection) {
    auto info = infoOf(connection);
    return info && info->messagesSentByAccessorySet().count(kAcp2MsgStartRouteGuidanceUpdates) > 0;
}

}  // namespace accessory
