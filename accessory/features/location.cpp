#include "accessory/features/location.h"

#include <array>
#include <string_view>

#include "accessory/features/power.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_components.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/logging.h"

namespace accessory {
namespace {

constexpr int kStatusNoFeature = 19;
constexpr int kStatusInvalid = 22;

struct SentenceType {
    std::string_view name;
    uint32_t type, intervalParamID, intervalMs, componentFlag;
};
constexpr std::array<SentenceType, 7> kSentenceTypes = {{
    {"GPGGA", 1, 0x8001, 250, 17},
    {"GPRMC", 2, 0x8002, 250, 18},
    {"GPGSV", 3, 0x8003, 83, 19},
    {"PASCD", 4, 0x8004, 20, 20},
    {"PAGCD", 5, 0x8005, 20, 21},
    {"PAACD", 6, 0x8006, 20, 22},
    {"GPHDT", 7, 0x8007, 250, 23},
}};

void note(std::string_view fmt, auto... args) { Acp2Log(kAcp2LogCategoryLocation, "#green", fmt, args...); }

std::shared_ptr<Acp2Connection> connectionOf(Acp2Session *session) {
    return session ? session->getAcp2Connection() : nullptr;
}

}  // namespace

std::shared_ptr<Acp2MsgLocation> Acp2MsgLocation::initWithConnection(std::shared_ptr<Acp2Connection> connection) {
    return std::make_shared<Acp2MsgLocation>(Private{}, std::move(connection));
}

Acp2MsgLocation::Acp2MsgLocation(Private, std::shared_ptr<Acp2Connection> connection)
    : pkConnection(std::move(connection)) {}

void Acp2MsgLocation::shuttingDown() {
    std::lock_guard lock(opMutex_);
    pkConnection.reset();
    clearNMEASentences();
}

std::vector<Acp2NMEAFilterParam> Acp2MsgLocation::filter() {
    std::lock_guard lock(opMutex_);
    return pNMEAFilterList;
}

uint32_t Acp2MsgLocation::minNMEAIntervalMs() {
    std::lock_guard lock(opMutex_);
    return minNMEAIntervalMs_;
}

bool Acp2MsgLocation::locationStarted() {
    std::lock_guard lock(opMutex_);
    return bLocationStarted;
}

void Acp2MsgLocation::setNMEAFilterList(const std::vector<std::string> &names) {
    std::lock_guard lock(opMutex_);
    auto connection = pkConnection;
    if (!connection) return;
    auto info = connection->IdentificationInfo();
    const auto component = info ? info->locationInfo() : nullptr;
    std::vector<Acp2NMEAFilterParam> list;
    uint32_t minimum = 250;
    for (const std::string &name : names) {
        const SentenceType *row = nullptr;
        for (const auto &t : kSentenceTypes)
            if (t.name == name) row = &t;
        if (!row) continue;
        if (!component) {
            // Without a location component only the basic three are asked for.
            if (row->type > 3) continue;
            list.push_back({row->type, 0, 0});
        } else {
            if (!component->isSentenceTypeSupported(row->componentFlag)) continue;
            list.push_back({row->type, row->intervalParamID, row->intervalMs});
        }
        minimum = std::min(minimum, row->intervalMs);
    }
    bNMEAFilterListNew = list != pNMEAFilterList;
    pNMEAFilterList = std::move(list);
    minNMEAIntervalMs_ = minimum;
    if (bNMEAFilterListNew && Acp2EAManager::sharedManager().isLocationDeviceEnabled()) start(connection);
}

int Acp2MsgLocation::startLocationUpdate(const std::shared_ptr<Acp2Connection> &connection) {
    auto location = connection ? connection->MsgLocation() : nullptr;
    if (!location) return kStatusInvalid;
    std::lock_guard lock(location->opMutex_);
    return location->start(connection);
}

int Acp2MsgLocation::stopLocationUpdate(const std::shared_ptr<Acp2Connection> &connection) {
    auto location = connection ? connection->MsgLocation() : nullptr;
    if (!location) return kStatusInvalid;
    std::lock_guard lock(location->opMutex_);
    return location->stop(connection);
}

// Under opMutex_.
int Acp2MsgLocation::start(const std::shared_ptr<Acp2Connection> &connection) {
    auto session = connection->ControlSession();
    if (!session) return kStatusInvalid;
    if (pNMEAFilterList.empty() || (bLocationStarted && !bNMEAFilterListNew)) return kStatusInvalid;
    Acp2Message message(kAcp2MsgStartLocationInformation);
    message.createParamWithIDAndDataU32(0, minNMEAIntervalMs_);
    for (const auto &entry : pNMEAFilterList) {
        message.createParamWithID(static_cast<uint16_t>(entry.nmeaTypeParamID));
        if (entry.nmeaIntervalParamID && entry.nmeaIntervalMinMs)
            message.createParamWithIDAndDataU32(static_cast<uint16_t>(entry.nmeaIntervalParamID),
                                                entry.nmeaIntervalMinMs);
    }
    if (int r = PowerSetAccessoryPowerNeed(connection, 0, true); r != 0)
        Acp2LogWarning(kAcp2LogCategoryLocation, "#yellow", "accessory power need not set: %d\n", r);
    const int status = session->transmitAcp2Msg(&message);
    if (status != 0) return status;
    bLocationStarted = true;
    bNMEAFilterListNew = false;
    return 0;
}

// Under opMutex_.
int Acp2MsgLocation::stop(const std::shared_ptr<Acp2Connection> &connection) {
    auto session = connection->ControlSession();
    if (!session || !bLocationStarted) return kStatusInvalid;
    Acp2Message message(kAcp2MsgStopLocationInformation);
    const int status = session->transmitAcp2Msg(&message);
    bLocationStarted = false;
    if (int r = PowerSetAccessoryPowerNeed(connection, 0, false); r != 0)
        Acp2LogWarning(kAcp2LogCategoryLocation, "#yellow", "accessory power need not cleared: %d\n", r);
    return status;
}

int Acp2MsgLocation::sendGPRMCDataStatusValues(const std::vector<uint32_t> &values,
                                              const std::shared_ptr<Acp2Connection> &connection) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    if (!info || !info->messagesRcvdByAccessorySet().count(kAcp2MsgGPRMCDataStatusValues)) return 0;
    std::lock_guard lock(opMutex_);
    auto session = connection->ControlSession();
    if (!session || !bLocationStarted) return kStatusInvalid;
    Acp2Message message(kAcp2MsgGPRMCDataStatusValues);
    for (uint32_t v : values)
        if (v <= 2) message.createParamWithID(static_cast<uint16_t>(v));
    return session->transmitAcp2Msg(&message);
}

void Acp2MsgLocation::enqueueNMEASentence(std::string sentence) {
    {
        std::lock_guard lock(pNMEALock);
        if (pNMEASentArray.size() >= kMaxQueuedSentences) {
            pNMEASentArray.pop_front();
            // One line per hundred dropped: a flood is not logged whole.
            if (dropped_++ % 100 == 0)
                Acp2LogWarning(kAcp2LogCategoryLocation, "#yellow",
                               "NMEA queue full (%zu): dropped the oldest sentence (%llu so far)\n",
                               kMaxQueuedSentences, static_cast<unsigned long long>(dropped_));
        }
        pNMEASentArray.push_back(std::move(sentence));
    }
    Acp2EAManager::sharedManager().locationDeviceNMEAAvailable();
}

std::optional<std::string> Acp2MsgLocation::dequeueNMEASentence() {
    std::lock_guard lock(pNMEALock);
    if (pNMEASentArray.empty()) return std::nullopt;
    std::string s = std::move(pNMEASentArray.front());
    pNMEASentArray.pop_front();
    return s;
}

uint32_t Acp2MsgLocation::countNMEASentences() {
    std::lock_guard lock(pNMEALock);
    return static_cast<uint32_t>(pNMEASentArray.size());
}

void Acp2MsgLocation::clearNMEASentences() {
    std::lock_guard lock(pNMEALock);
    pNMEASentArray.clear();
}

int msgLocationUpdateNotificationHandler(Acp2Message *message, Acp2Session *session) {
    auto connection = connectionOf(session);
    auto location = connection ? connection->MsgLocation() : nullptr;
    if (!message || !location) return 0;
    if (!location->locationStarted()) {
        note("%s INFO: Update received when location not started !\n", __func__);
        return 0;
    }
    Acp2MsgForEachParam(
        message,
        [&](Acp2Param *param, uint16_t length, const uint8_t *data, void *) {
            if (param->getGrpParamID() != 0) {
                note("%s INFO: Unrecognized paramID:%04X\n", __func__, param->getGrpParamID());
                return 0;
            }
            if (length == 0 || !data || data[length - 1] != 0) return 0;
            size_t start = 0;
            for (size_t i = 0; i < length; ++i) {
                if (data[i] != 0) continue;
                const size_t n = i - start;
                if (n <= Acp2MsgLocation::kMaxSentenceLength)
                    location->enqueueNMEASentence(std::string(reinterpret_cast<const char *>(data + start), n));
                start = i + 1;
            }
            return 0;
        },
        nullptr);
    return 0;
}

bool isLocationFeatureDeclared(const std::shared_ptr<Acp2Connection> &connection) {
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    bool seen = false;
    return info && info->checkRequiredMsgIDsWithCountAnyMsgsSeen(kAcp2LocationMsgList, &seen) && seen;
}

void Acp2InstallLocationDevice() {
    static std::once_flag once;
    std::call_once(once, [] {
        Acp2EAManager::sharedManager().setLocationUpdateHandlers(Acp2MsgLocation::startLocationUpdate,
                                                                 Acp2MsgLocation::stopLocationUpdate);
    });
}

int startMsgLocationIfSupported(const std::shared_ptr<Acp2Connection> &connection) {
    if (!isLocationFeatureDeclared(connection)) return 0;
    Acp2InstallLocationDevice();
    if (!connection->MsgLocation()) return kStatusNoFeature;
    if (Acp2EAManager::sharedManager().isLocationDeviceEnabled()) Acp2MsgLocation::startLocationUpdate(connection);
    return 0;
}

}  // namespace accessory
