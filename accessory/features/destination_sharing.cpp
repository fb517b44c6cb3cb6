#include "accessory/features/destination_sharing.h"

#include <cmath>
#include <utility>
#include <vector>

#include "accessory/identity/ea_manager.h"
#include "accessory/session/group_param.h"
#include "accessory/session/logging.h"
#include "platform/base/format.h"

namespace accessory {

namespace {

using platform::Value;
using platform::log::Level;

constexpr const char *kCategory = "DestinationSharing";
constexpr double kFixedPointScale = 4194304.0;  // 2^22

std::atomic<Acp2DestinationStatusHandler> gStatusHandler{nullptr};

template <class... A>
void fault(const char *fmt, const A &...args) {
    Acp2CoreLog(Level::Fault, platform::format("[#%s] (%s) **ERROR** ", kCategory, "DestinationSharing") + fmt,
                args...);
}
template <class... A>
void warning(const char *fmt, const A &...args) {
    Acp2CoreLog(Level::Default, platform::format("[#%s] (%s) <WARNING> ", kCategory, "DestinationSharing") + fmt,
                args...);
}

// A (latitude, longitude) pair in fixed point; empty (logged) otherwise.
std::optional<std::pair<int32_t, int32_t>> coordinate(const Value &pair) {
    const auto *list = pair.asArray();
    if (!list || list->size() != 2 || !(*list)[0].isNumber() || !(*list)[1].isNumber()) {
        fault("Error parsing lat/long array, expected 2 objects, found: %lu",
              static_cast<unsigned long>(list ? list->size() : 0));
        return std::nullopt;
    }
    const double lat = (*list)[0].realValue(), lon = (*list)[1].realValue();
    auto la = Acp2DestinationFixedPoint(lat, 90.0);
    if (!la) {
        fault("Error parsing latitude, got: %f", lat);
        return std::nullopt;
    }
    auto lo = Acp2DestinationFixedPoint(lon, 180.0);
    if (!lo) {
        fault("Error parsing longitude, got: %f", lon);
        return std::nullopt;
    }
    return std::make_pair(*la, *lo);
}

// A threshold in metres as the wire's 32 bits. A real (the usual form of a
// distance) is held to that range; not-a-number sends 0.
uint32_t thresholdWire(const Value &v) {
    const std::optional<double> real = v.type() == Value::Type::Real ? v.asReal() : std::nullopt;
    if (!real) return static_cast<uint32_t>(v.uintValue());
    if (!(*real > 0)) return 0;
    if (*real >= 4294967295.0) return 0xFFFFFFFF;
    return static_cast<uint32_t>(*real);
}

void addCoordinateGroup(Acp2Message &message, uint16_t groupID, std::pair<int32_t, int32_t> c) {
    auto group = message.allocAndAddGroupWithID(groupID);
    if (!group) return;
    group->allocAndAddParamIDWithU32Data(0, static_cast<uint32_t>(c.first));
    group->allocAndAddParamIDWithU32Data(1, static_cast<uint32_t>(c.second));
}

std::shared_ptr<Acp2MsgDestinationSharing> featureOf(Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    return connection ? connection->MsgDestinationSharing() : nullptr;
}

}  // namespace

std::optional<int32_t> Acp2DestinationFixedPoint(double degrees, double bound) {
    if (!(degrees >= -bound && degrees <= bound)) return std::nullopt;  // NaN too
    return static_cast<int32_t>(degrees * kFixedPointScale);
}

void Acp2SetDestinationStatusHandler(Acp2DestinationStatusHandler handler) { gStatusHandler = handler; }

std::shared_ptr<Acp2MsgDestinationSharing> Acp2MsgDestinationSharing::initWithConnection(
    const std::shared_ptr<Acp2Connection> &connection) {
    auto object = std::make_shared<Acp2MsgDestinationSharing>();
    object->_connection = connection;
    return object;
}

void Acp2MsgDestinationSharing::shuttingDown() {
    std::shared_ptr<Acp2Connection> released;
    std::lock_guard lock(mutex_);
    released = std::exchange(_connection, nullptr);
}

std::shared_ptr<Acp2Connection> Acp2MsgDestinationSharing::connection() const {
    std::lock_guard lock(mutex_);
    return _connection;
}

std::string Acp2MsgDestinationSharing::description() const {
    return platform::format("<Acp2MsgDestinationSharing enabled=%d>", enabled() ? 1 : 0);
}

int Acp2MsgDestinationSharing::sendDesitinationInformationMessageWithParametersIdentifier(const Value &parameters,
                                                                                      const std::string &identifier) {
    Acp2CoreLog(Level::Default, "[#%s] - sendDesitinationInformationMessageWithParameters: %@, identifier: %s ",
                kCategory, parameters, identifier);
    if (!enabled()) return 1;
    auto conn = connection();
    auto session = conn ? conn->ControlSession() : nullptr;
    if (!session) return 2;
    Acp2Message message(kAcp2MsgDestinationInformation);
    message.createParamWithIDAndQFString(0, identifier);
    if (const auto *dict = parameters.asDictionary()) {
        for (const auto &[key, value] : *dict) {
            if (key == "DisplayName") {
                if (const std::string *s = value.asString()) message.createParamWithIDAndQFString(1, *s);
            } else if (key == "Address") {
                const auto *lines = value.asArray();
                if (!lines) continue;
                if (lines->size() > kAcp2DestinationMaxLines) {
                    fault("Error parsing address array, too many lines: %d", static_cast<int>(lines->size()));
                    continue;
                }
                std::string address;
                for (const Value &line : *lines)
                    if (const std::string *s = line.asString()) address += *s + "\n";
                message.createParamWithIDAndQFString(3, address);
            } else if (key == "CenterCoordinate") {
                if (auto c = coordinate(value)) addCoordinateGroup(message, 2, *c);
            } else if (key == "CoordinateThreshold") {
                if (value.isNumber())
                    message.createParamWithIDAndDataU32(5, thresholdWire(value));
            } else if (key == "EntryPoints") {
                const auto *points = value.asArray();
                if (!points) continue;
                if (points->size() > kAcp2DestinationMaxEntryPoints) {
                    fault("Error parsing entry points array, too many objects: %d", static_cast<int>(points->size()));
                    continue;
                }
                for (const Value &point : *points)
                    if (auto c = coordinate(point)) addCoordinateGroup(message, 4, *c);
            } else if (key == "Locale") {
                if (const std::string *s = value.asString()) message.createParamWithIDAndQFString(6, *s);
            } else {
                fault("Unhandled destination parameter key: %s", key);
            }
        }
    }
    return session->transmitAcp2Msg(&message) == 0 ? 0 : 2;
}

// --- Handlers ---

int Acp2MsgDestinationSharingStart(Acp2Message *message, Acp2Session *session) {
    auto feature = message ? featureOf(session) : nullptr;
    if (!feature) return -1;
    feature->setEnabled(true);
    // Apps see the change in the accessory record.
    if (auto connection = feature->connection()) Acp2EAManager::sharedManager().updateAccessory(connection);
    return 0;
}

int Acp2MsgDestinationSharingStop(Acp2Message *message, Acp2Session *session) {
    auto feature = message ? featureOf(session) : nullptr;
    if (!feature) return -1;
    feature->setEnabled(false);
    // Apps see the change in the accessory record.
    if (auto connection = feature->connection()) Acp2EAManager::sharedManager().updateAccessory(connection);
    return 0;
}

int Acp2MsgDestinationInformationStatus(Acp2Message *message, Acp2Session *) {
    if (!message) return -1;
    std::string identifier;
    int identifiers = 0, failures = 0;
    std::vector<std::string> used;
    for (const Acp2ParamChild &child : message->getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        Acp2Param &param = **p;
        int err = 0;
        switch (param.getGrpParamID()) {
            case 0:
                if (const std::string *s = param.getParamDataAsQFString(&err); err == 0 && s) {
                    identifier = *s;
                    ++identifiers;
                } else {
                    fault("Error parsing unique identifier parameter: %s", param.description());
                }
                break;
            case 1:
                ++failures;
                break;
            case 2: {
                uint16_t length = 0;
                const uint8_t *data = nullptr;
                if (param.getParamType() != Acp2ParamType::None) data = param.getParamDataAsRaw(&length, &err);
                if (err != 0 || length == 0) break;
                auto group = Acp2GroupParam::createWithGroupIDLen(2, length);
                uint16_t consumed = 0;
                if (!group || group->parseGroupParams(data, length, length, &consumed) != 0) {
                    fault("Error parsing group param: %s", param.description());
                    break;
                }
                for (const Acp2ParamChild &member : group->getParamArray()) {
                    auto *m = std::get_if<std::shared_ptr<Acp2Param>>(&member);
                    if (!m || !*m) continue;
                    int memberErr = 0;
                    (*m)->getParamDataAsNone(&memberErr);
                    if (memberErr != 0) {
                        fault("Error parsing group param: %s", (*m)->description());
                        break;
                    }
                    switch ((*m)->getGrpParamID()) {
                        case 2: used.push_back("CenterCoordinate"); break;
                        case 3: used.push_back("Address"); break;
                        case 4: used.push_back("EntryPoints"); break;
                        default:
                            fault("Unhandled success paramater: %lu",
                                  static_cast<unsigned long>((*m)->getGrpParamID()));
                    }
                }
                break;
            }
            default:
                warning("Received invalid DestinationInformationStatus message with parameter ID: %d",
                        static_cast<int>(param.getGrpParamID()));
        }
    }
    int status = 0;
    if (failures + static_cast<int>(used.size()) < 1) {
        warning("DestinationInformationStatus message contained neither a success nor failure parameter");
        status = 1;
    }
    if (identifiers != 1) warning("Identifier count: %d", identifiers);
    const bool valid = (failures == 0 && !used.empty()) || (failures == 1 && used.empty());
    if (!valid) {
        fault("Not updating maps client with destination sharing status, since the accessory sent an invalid "
              "status containing neither a success parameter nor a failure parameter");
        return status;
    }
    if (auto handler = gStatusHandler.load()) handler({identifier, failures == 0, used});
    return status;
}

}  // namespace accessory
