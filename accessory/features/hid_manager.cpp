#include "accessory/features/hid_manager.h"

#include <optional>
#include <utility>

#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/logging.h"
#include "accessory/session/port.h"
#include "platform/notify/center.h"

namespace accessory {
namespace {

using platform::Bytes;

constexpr int kCategory = kAcp2LogCategoryHID;
constexpr const char *kTag = "#magenta";

template <class... A>
void note(std::string_view fmt, const A &...args) {
    Acp2Log(kCategory, kTag, fmt, args...);
}

void postPriority(const char *name, const std::shared_ptr<Acp2Connection> &connection) {
    platform::notify::Center::defaultCenter().post(name, connection);
}

// The feature of the message's connection, with the common checks.
std::shared_ptr<Acp2HIDManager> managerFor(Acp2Message *message, Acp2Session *session, uint16_t msgID,
                                           const char *name, int *status) {
    if (!message || message->getMsgID() != msgID) {
        if (msgID == kAcp2MsgStartHID)
            note("%s ERROR: Invalid message pMsg:%hhx, msgID:0x%04X !", name,
                 static_cast<uint8_t>(reinterpret_cast<uintptr_t>(message)), message ? message->getMsgID() : 0);
        else
            note("invalid message!");
        *status = kAcp2HIDStatusBadMessage;
        return nullptr;
    }
    auto connection = session ? session->getAcp2Connection() : nullptr;
    auto manager = connection ? connection->ACP2HIDManager() : nullptr;
    if (!manager) {
        note("%s ERROR: acp2hidManager = NULL !", name);
        *status = kAcp2HIDStatusNoManager;
    }
    return manager;
}

// Parameter 0: a HID component the accessory declared as carried over the
// accessory protocol (type 0, function type at most 9).
int componentCheck(Acp2Param &param, const std::shared_ptr<Acp2Connection> &connection, uint16_t &componentID,
                   bool &found) {
    int err = 0;
    componentID = param.getParamDataAsU16(&err);
    if (err != 0) return err;
    auto info = connection ? connection->IdentificationInfo() : nullptr;
    if (!info || !info->hidComponents()) return kAcp2HIDStatusBadComponent;
    for (const auto &[id, c] : *info->hidComponents())
        if (c && c->hidComponentType() == 0 && c->hidComponentFunctionType() <= 9 && c->hidComponentID() == componentID) {
            found = true;
            return 0;
        }
    return kAcp2HIDStatusBadComponent;
}

template <class F>
void forEachParam(Acp2Message &message, F &&f) {
    for (const Acp2ParamChild &child : message.getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        if (!f(**p)) return;
    }
}

bool hasParams(Acp2Message &message) { return !message.getParamArray().empty(); }

}  // namespace

// --- The feature object ---

Acp2HIDManager::Acp2HIDManager(Private, std::shared_ptr<Acp2Connection> connection)
    : _connection(std::move(connection)) {}

std::shared_ptr<Acp2HIDManager> Acp2HIDManager::initWithConnection(const std::shared_ptr<Acp2Connection> &connection) {
    return std::make_shared<Acp2HIDManager>(Private{}, connection);
}

std::shared_ptr<Acp2Connection> Acp2HIDManager::connection() const {
    std::lock_guard lock(mutex_);
    return _connection;
}

std::map<uint16_t, std::shared_ptr<Acp2HIDDescriptor>> Acp2HIDManager::descriptorsForConnection() const {
    std::lock_guard lock(mutex_);
    return _descriptorsForConnection ? *_descriptorsForConnection
                                     : std::map<uint16_t, std::shared_ptr<Acp2HIDDescriptor>>{};
}

std::shared_ptr<Acp2HIDDescriptor> Acp2HIDManager::descriptorForComponent(uint16_t componentID) const {
    std::lock_guard lock(mutex_);
    if (!_descriptorsForConnection) return nullptr;
    auto it = _descriptorsForConnection->find(componentID);
    return it == _descriptorsForConnection->end() ? nullptr : it->second;
}

void Acp2HIDManager::shuttingDown() {
    bool hadTable;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        hadTable = _descriptorsForConnection != nullptr;
    }
    if (hadTable) unRegisterAllDescriptors();
    std::shared_ptr<Acp2Connection> released;
    std::lock_guard lock(mutex_);
    _descriptorsForConnection.reset();
    released = std::move(_connection);
}

bool Acp2HIDManager::registerDescriptorVidPidCountryCodeDescriptorDescriptorLength(uint16_t componentID,
                                                                                   uint16_t vendorID,
                                                                                   uint16_t productID,
                                                                                   uint8_t countryCode,
                                                                                   const uint8_t *descriptor,
                                                                                   size_t length) {
    unregisterDescriptorDeleteDescriptorNotify(componentID, true, true);
    auto conn = connection();
    if (!conn) return false;
    auto created = Acp2HIDDescriptor::initWithDescriptorIndexAndVIDAndPIDAndCountryCodeAndConnectionAndHIDDescriptor(
        componentID, vendorID, productID, countryCode, conn,
        descriptor ? Bytes(descriptor, descriptor + length) : Bytes());
    if (!created) return false;
    {
        std::lock_guard lock(mutex_);
        if (!shutDown_) {
            if (!_descriptorsForConnection)
                _descriptorsForConnection = std::make_unique<std::map<uint16_t, std::shared_ptr<Acp2HIDDescriptor>>>();
            (*_descriptorsForConnection)[componentID] = created;
            return true;
        }
    }
    // The connection went away meanwhile: the device does not outlive it.
    created->shuttingDown(false);
    return false;
}

bool Acp2HIDManager::unregisterDescriptorDeleteDescriptorNotify(uint16_t componentID, bool deleteDescriptor,
                                                                bool notify) {
    std::shared_ptr<Acp2HIDDescriptor> descriptor;
    {
        std::lock_guard lock(mutex_);
        if (!_descriptorsForConnection) return false;
        auto it = _descriptorsForConnection->find(componentID);
        if (it == _descriptorsForConnection->end()) return false;
        descriptor = it->second;
        if (deleteDescriptor) _descriptorsForConnection->erase(it);
    }
    if (descriptor) descriptor->shuttingDown(notify);
    return true;
}

bool Acp2HIDManager::unRegisterAllDescriptors() {
    std::map<uint16_t, std::shared_ptr<Acp2HIDDescriptor>> all;
    std::shared_ptr<Acp2Connection> conn;
    {
        std::lock_guard lock(mutex_);
        if (!_descriptorsForConnection) return false;
        all = std::exchange(*_descriptorsForConnection, {});
        conn = _connection;
    }
    _hidStartCount = 0;
    postPriority(kHIDPriorityChangeStopNotification, conn);
    for (auto &[id, descriptor] : all)
        if (descriptor) descriptor->shuttingDown(false);
    return true;
}

bool Acp2HIDManager::handleHIDReportFromAccReportReportLength(uint16_t componentID, const uint8_t *report,
                                                              size_t length) {
    auto descriptor = descriptorForComponent(componentID);
    return descriptor && descriptor->handleInReportWithLength(report, length);
}

int32_t Acp2HIDManager::handleHIDGetReportResponseFromAccReportTypeReportIDReportReportLength(
    uint16_t componentID, uint8_t type, uint8_t reportID, const uint8_t *report, size_t length) {
    auto descriptor = descriptorForComponent(componentID);
    if (!descriptor) return kAcp2HIDError;
    return descriptor->handleGetReportResponseReportIDReportReportLength(type, reportID, report, length);
}

// --- Handlers ---

int StartHIDMsgHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto manager = managerFor(message, session, kAcp2MsgStartHID, __func__, &status);
    if (!manager) return status;
    auto connection = session->getAcp2Connection();
    uint16_t componentID = 0, vendorID = 0, productID = 0;
    uint8_t countryCode = 0;
    bool found = false, haveVendor = false, haveProduct = false;
    std::optional<Bytes> descriptor;
    int error = 0;
    forEachParam(*message, [&](Acp2Param &p) {
        int err = 0;
        switch (p.getGrpParamID()) {
            case 0: err = componentCheck(p, connection, componentID, found); break;
            case 1:
                vendorID = p.getParamDataAsU16(&err);
                haveVendor = true;
                break;
            case 2:
                productID = p.getParamDataAsU16(&err);
                haveProduct = true;
                break;
            case 3: countryCode = p.getParamDataAsU8(&err); break;
            case 4: {
                const Bytes *bytes = p.getParamDataAsQFData(&err);
                descriptor = bytes ? *bytes : Bytes();
                break;
            }
            default: note("%s INFO: Unrecognized paramID:0x%04X\n", "StartHIDMsgHandler", p.getGrpParamID()); break;
        }
        if (err != 0) {
            note("%s: Error retrieving data from parameter ID: 0x%04X, status:0x%02X\n", "StartHIDMsgHandler",
                 p.getGrpParamID(), err);
            if (error == 0) error = err;
        }
        return true;
    });
    if (!found || !haveVendor || !haveProduct || !descriptor) return kAcp2HIDStatusBadComponent;
    if (error != 0) return error;
    if (!manager->registerDescriptorVidPidCountryCodeDescriptorDescriptorLength(
            componentID, vendorID, productID, countryCode, descriptor->data(), descriptor->size()))
        return kAcp2HIDStatusDescriptorFailed;
    manager->setHidStartCount(manager->hidStartCount() + 1);
    postPriority(kHIDPriorityChangeStartNotification, connection);
    return 0;
}

int AccessoryHIDReportHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto manager = managerFor(message, session, kAcp2MsgAccessoryHIDReport, __func__, &status);
    if (!manager) return status;
    if (!hasParams(*message)) return 0;
    auto connection = session->getAcp2Connection();
    uint16_t componentID = 0;
    bool found = false, haveComponent = false;
    const Bytes *report = nullptr;
    int error = 0;
    forEachParam(*message, [&](Acp2Param &p) {
        int err = 0;
        switch (p.getGrpParamID()) {
            case 0:
                haveComponent = true;
                err = componentCheck(p, connection, componentID, found);
                break;
            case 1: report = p.getParamDataAsQFData(&err); break;
            default: note("%s INFO: Unrecognized paramID:0x%04X\n", "AccessoryHIDReportHandler", p.getGrpParamID()); break;
        }
        if (err != 0) {
            note("Error retrieving data from AccessoryHIDReportHandler: 0x%04X, status:0x%02X\n", p.getGrpParamID(), err);
            if (error == 0) error = err;
        }
        if (error != 0) note("AccessoryHIDReportHandler status: 0x%02X", error);
        return true;
    });
    if (error != 0) return error;
    // A report must name its component: without one it would reach
    // whichever device is component 0.
    if (!haveComponent || !found) return kAcp2HIDStatusBadComponent;
    if (!report) return 0;
    return manager->handleHIDReportFromAccReportReportLength(componentID, report->data(), report->size())
               ? 0
               : kAcp2HIDStatusDescriptorFailed;
}

int AccessoryHIDGetReportResponseHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto manager = managerFor(message, session, kAcp2MsgAccessoryHIDGetReportResponse, __func__, &status);
    if (!manager) return status;
    if (!hasParams(*message)) return 0;
    auto connection = session->getAcp2Connection();
    uint16_t componentID = 0;
    uint8_t type = 0, reportID = 0;
    bool found = false, haveComponent = false;
    const Bytes *report = nullptr;
    int error = 0;
    forEachParam(*message, [&](Acp2Param &p) {
        int err = 0;
        switch (p.getGrpParamID()) {
            case 0:
                haveComponent = true;
                err = componentCheck(p, connection, componentID, found);
                break;
            case 1: type = p.getParamDataAsU8(&err); break;
            case 2: reportID = p.getParamDataAsU8(&err); break;
            case 3: report = p.getParamDataAsQFData(&err); break;
            default:
                note("%s INFO: Unrecognized paramID:0x%04X\n", "AccessoryHIDGetReportResponseHandler",
                     p.getGrpParamID());
                break;
        }
        if (err != 0) {
            note("Error retrieving data from AccessoryHIDGetReportResponseHandler: 0x%04X, status:0x%02X\n",
                 p.getGrpParamID(), err);
            if (error == 0) error = err;
        }
        if (error != 0) note("AccessoryHIDGetReportResponseHandler status: 0x%02X", error);
        return true;
    });
    if (error != 0) return error;
    if (!haveComponent || !found) return kAcp2HIDStatusBadComponent;
    if (!report) return 0;
    return manager->handleHIDGetReportResponseFromAccReportTypeReportIDReportReportLength(componentID, type, reportID,
                                                                                        report->data(), report->size());
}

int StopHIDMsgHandler(Acp2Message *message, Acp2Session *session) {
    int status = 0;
    auto manager = managerFor(message, session, kAcp2MsgStopHID, __func__, &status);
    if (!manager) return status;
    if (!hasParams(*message)) return kAcp2HIDStatusBadComponent;
    auto connection = session->getAcp2Connection();
    uint16_t componentID = 0;
    bool found = false;
    int error = 0;
    forEachParam(*message, [&](Acp2Param &p) {
        if (p.getGrpParamID() != 0) {
            note("%s INFO: Unrecognized paramID:0x%04X\n", "StopHIDMsgHandler", p.getGrpParamID());
            return true;
        }
        error = componentCheck(p, connection, componentID, found);
        if (error != 0) {
            note("Error retrieving data from StopHIDMsgHandler paramID: 0x%04X, status:0x%02X\n", p.getGrpParamID(),
                 error);
            return false;
        }
        return true;
    });
    if (!found) return kAcp2HIDStatusBadComponent;
    if (error != 0) return error;
    if (!manager->unregisterDescriptorDeleteDescriptorNotify(componentID, true, true))
        return kAcp2HIDStatusDescriptorFailed;
    manager->setHidStartCount(manager->hidStartCount() - 1);
    postPriority(kHIDPriorityChangeStopNotification, connection);
    return 0;
}

// --- Identification ---

uint32_t checkHIDManagerIdentification(const std::shared_ptr<Acp2Connection> &connection,
                                       Acp2IdentificationInfo &info) {
    bool seen = false;
    return static_cast<uint32_t>(
        info.checkIdentificationMsgIDsForMsgIDListWithCountAndMsgsSeen(connection, kAcp2HIDMsgList, &seen));
}

uint32_t checkHIDManagerOptionalIdentification(const std::shared_ptr<Acp2Connection> &connection,
                                               Acp2IdentificationInfo &info) {
    bool seen = false;
    return static_cast<uint32_t>(
        info.checkIdentificationMsgIDsForMsgIDListWithCountAndMsgsSeen(connection, kAcp2HIDOptionalMsgList, &seen));
}

int startHIDManagerIfSupported(const std::shared_ptr<Acp2Connection> &connection) {
    if (!connection) return 0;
    auto info = connection->IdentificationInfo();
    auto port = connection->port();
    if (!info || !port || info->messagesRcvdByAccessorySet().count(kAcp2MsgHIDStartBluetooth) == 0 ||
        port->PortType() != kAcp2PortTypeBluetooth)
        return 0;
    if (auto message = Acp2Message::createMsgWithID(kAcp2MsgHIDStartBluetooth))
        if (int s = message->sendMessageOnConnection(connection); s != 0)
            note("%s: sending 0x%04X failed, status:%d", __func__, kAcp2MsgHIDStartBluetooth, s);
    return 0;
}

}  // namespace accessory
