#include "accessory/session/connection_impl.h"

#include <chrono>
#include <utility>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "accessory/features/destination_sharing.h"
#include "accessory/features/drivlo_status.h"
#include "accessory/features/narrio.h"
#include "accessory/features/helptap.h"
#include "accessory/features/hid_manager.h"
#include "accessory/features/now_playing.h"
#include "accessory/features/media_library.h"
#include "accessory/features/telephony.h"
#include "accessory/features/veyra.h"
#include "accessory/identity/app_launch_controller.h"
#include "accessory/features/bt_pairing.h"
#include "accessory/features/digital_audio.h"
#include "accessory/features/location.h"
#include "accessory/features/navigation.h"
#include "accessory/features/oob_pairing.h"
#include "accessory/features/power.h"
#include "accessory/features/usb_host_mode.h"
#include "accessory/features/vehicle_status.h"
#include "accessory/features/wifi.h"
#include "accessory/identity/authentication_controller.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification.h"
#include "accessory/identity/identification_info.h"
#include "accessory/link/link.h"
#include "accessory/link/run_loop.h"
#include "accessory/link/test_session.h"
#include "accessory/link/time_sync.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/file_transfers.h"
#include "accessory/session/logging.h"
#include "accessory/session/msg_handler_table.h"
#include "accessory/session/port_impl.h"
#include "accessory/session/port_power.h"
#include "accessory/session/session.h"
#include "accessory/session/shared_helpers.h"
#include "platform/base/assert.h"
#include "platform/dispatch/once.h"

namespace accessory {
namespace {

using platform::Value;
using platform::dispatch::Queue;
using platform::log::Level;

uint8_t lowByte(const void *p) { return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p)); }

struct ConnectionListState {
    std::shared_ptr<Queue> queue = Queue::createSerial("com.ovrin.accylinkd.connlist");
    Acp2ConnectionImpl::ConnectionList connections;  // on queue
};

ConnectionListState &connectionList() {
    static ConnectionListState *state = new ConnectionListState;  // lives as long as the process
    return *state;
}

int connectionEventCB(Acp2Link_st *link, uint8_t event, void *param);

// What the link keeps for a notifying send until the data went out.
struct SendNotifyContext {
    std::weak_ptr<Acp2ConnectionImpl> connection;
    Acp2Link_st *link;
    void *context;
    Acp2ConnectionSendCompletion notify;
    std::shared_ptr<Queue> queue;
};

void sendNotifySent(Acp2Link_st *link, void *raw) {
    auto *record = static_cast<SendNotifyContext *>(raw);
    if (!record) return;
    auto connection = record->connection.lock();
    if (!connection || link != record->link || connection->Acp2Link() != link) {
        Acp2CoreLog(Level::Error, "%s:%d Data sent callback with invalid link(%hhx)/context(%hhx) combo", __func__,
                    __LINE__, lowByte(link), lowByte(raw));
        return;
    }
    if (!record->notify || !record->queue) return;
    record->queue->async([connection, notify = record->notify, context = record->context] {
        notify(connection, context);
    });
}

void sendNotifyReleased(Acp2Link_st *, void *raw) { delete static_cast<SendNotifyContext *>(raw); }

}  // namespace

// --- The connection list ---

void Acp2ConnectionImpl::ConnectionListPerform(const std::function<void(ConnectionList &)> &block) {
    connectionList().queue->sync([&] { block(connectionList().connections); });
}

void Acp2ConnectionImpl::ConnectionListPerformAsync(std::function<void(ConnectionList &)> block) {
    connectionList().queue->async([block = std::move(block)] { block(connectionList().connections); });
}

std::shared_ptr<Acp2ConnectionImpl> Acp2ConnectionImpl::ConnectionFromID(uint32_t connectionID) {
    std::shared_ptr<Acp2ConnectionImpl> found;
    ConnectionListPerform([&](ConnectionList &list) {
        auto it = list.find(connectionID);
        if (it != list.end()) found = it->second;
    });
    return found;
}

Value::Array Acp2ConnectionImpl::connectedAccessories() {
    std::vector<std::shared_ptr<Acp2ConnectionImpl>> connections;
    ConnectionListPerform([&](ConnectionList &list) {
        for (auto &[id, c] : list) connections.push_back(c);
    });
    Value::Array accessories;
    for (auto &c : connections) {
        Value dictionary = c->AccessoryDictionary();
        if (!dictionary.empty()) accessories.push_back(std::move(dictionary));
    }
    return accessories;
}

uint32_t Acp2ConnectionImpl::activeHIDDescriptorCountForAllConnections() {
    std::vector<std::shared_ptr<Acp2HIDManager>> managers;
    ConnectionListPerform([&](ConnectionList &list) {
        for (auto &[id, c] : list) {
            std::lock_guard lock(c->sessionMutex_);
            if (c->_hidManager) managers.push_back(c->_hidManager);
        }
    });
    uint32_t count = 0;
    for (auto &m : managers) count += m->hidStartCount();
    return count;
}

void Acp2ConnectionImpl::handleGoToSleep() {
    std::vector<std::shared_ptr<Acp2PortImpl>> sleeping;
    ConnectionListPerform([&](ConnectionList &list) {
        for (auto &[id, c] : list)
            if (auto port = c->Port(); port && port->isSuspendOnSleep()) sleeping.push_back(port);
    });
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool signalled = false;
    };
    std::vector<std::shared_ptr<Done>> waits;
    for (auto &port : sleeping) {
        auto done = std::make_shared<Done>();
        waits.push_back(done);
        port->SendDeviceGoToSleepAndPowerOffPort([done] {
            std::lock_guard lock(done->mutex);
            done->signalled = true;
            done->cv.notify_all();
        });
    }
    for (auto &done : waits) {
        std::unique_lock lock(done->mutex);
        done->cv.wait_for(lock, std::chrono::seconds(1), [&] { return done->signalled; });
    }
}

void Acp2ConnectionImpl::handleWakeUp() {
    ConnectionListPerform([&](ConnectionList &list) {
        for (auto &[id, c] : list) {
            auto port = c->Port();
            auto info = c->existingIdentificationInfo();
            if (port && info && info->powerDuringSleepType() == 1) port->NotifyAccPowerToggleOnPort();
            if (port && port->isSuspendOnSleep()) port->SendDeviceWakeUp();
        }
    });
}

// --- Creation ---

std::shared_ptr<Acp2ConnectionImpl> Acp2ConnectionImpl::initWithPort(const std::shared_ptr<Acp2PortImpl> &port) {
    if (!port) return nullptr;
    auto connection = std::make_shared<Acp2ConnectionImpl>(Private{}, port);
    Acp2TimeSyncSetReportCB(&Acp2ConnectionImpl::timeSyncReported);
    Acp2SetDestinationStatusHandler([](const Acp2DestinationStatus &s) {
        Acp2EAManager::sharedManager().updatePointOfInterestInformationStatusForIdentifierDidSucceedParametersUsed(
            s.identifier, s.didSucceed, s.parametersUsed);
    });
    connection->_authStatus = std::make_shared<Acp2AuthenticationController>(connection);
    connection->_fileTransferManager = Acp2FileTransferManager::initWithConnection(connection);
    if (Acp2Link_st *link = port->Acp2Link()) {
        // Events 0 and 1 belong to the file transfers of the connection.
        Acp2LinkSetEventCB(link, kAcp2LinkEventBufferIDReleased, &connectionEventCB);
        Acp2LinkSetEventCB(link, kAcp2LinkEventFileTransferStateChanged, &connectionEventCB);
    }
    ConnectionListPerform([&](ConnectionList &list) { list[connection->_connectionID] = connection; });
    connection->_isInList = true;
    connection->observeHoldSwitch();
    // The registry is asked off the port's queue; the battery state is the process's.
    Queue::global()->async([] { PowerStartPowerSourceNotifications(); });
    Acp2CoreLog(Level::Default, "%s:%d connectionID=%u port=%@\n", __func__, __LINE__, connection->_connectionID, *port);
    return connection;
}

Acp2ConnectionImpl::Acp2ConnectionImpl(Private, const std::shared_ptr<Acp2PortImpl> &port)
    : _connectionID(Generate32BitConnectionID()),
      _port(port),
      _serializeQ(Queue::createSerial("com.ovrin.accylinkd.connection")),
      _accessoryPowerManager(std::make_shared<Acp2AccessoryPowerManager>()) {
    if (Acp2Link_st *link = port->Acp2Link()) {
        const Acp2PacketSYNData_st &params = link->negotiatedParams;
        for (uint8_t i = 0; i < params.numSessionInfo && i < kAcp2SYNMaxSessions; ++i)
            if (params.sessionInfo[i].serviceType == kAcp2ServiceTypeControl)
                _ControlSessionVersion = params.sessionInfo[i].version;
    }
}

Acp2ConnectionImpl::~Acp2ConnectionImpl() {
    platform::notify::Center::defaultCenter().removeObservers(this);
    _magic = kAcp2ConnectionMagicDead;
}

namespace {
// Buffer-ID releases and file-transfer state changes belong to the
// connection's file transfers.
int connectionEventCB(Acp2Link_st *link, uint8_t event, void *param) {
    auto port = Acp2Port::portFromLink(link);
    auto connection = port ? std::dynamic_pointer_cast<Acp2ConnectionImpl>(port->Connection()) : nullptr;
    return connection ? connection->EventNotifyParam(event, param) : 0;
}
}  // namespace

int Acp2ConnectionImpl::EventNotifyParam(uint8_t event, void *param) {
    auto manager = fileTransferManager();
    return manager ? manager->handleLinkEventParam(event, param) : 0;
}

std::shared_ptr<Acp2FileTransferManager> Acp2ConnectionImpl::fileTransferManager() {
    std::lock_guard lock(sessionMutex_);
    return _fileTransferManager;
}

std::string Acp2ConnectionImpl::description() const {
    auto port = _port.lock();
    return platform::format("<Acp2Connection connectionID=0x%08x port=%s identificationState=%d shuttingDown=%d "
                            "failed=%d>",
                            _connectionID, port ? port->Name() : std::string("none"), _identificationState.load(),
                            _shuttingDown.load() ? 1 : 0, _failed.load() ? 1 : 0);
}

Value Acp2ConnectionImpl::AccessoryDictionary() const {
    return Acp2EAManager::sharedManager().accessoryDictionaryForConnectionID(_connectionID);
}

// --- Link access ---

Acp2Link_st *Acp2ConnectionImpl::Acp2Link() {
    auto port = _port.lock();
    if (!port || port->ShuttingDown()) return nullptr;
    return port->Acp2Link();
}

int32_t Acp2ConnectionImpl::serviceTypeForSessionID(uint8_t sessionID) {
    Acp2Link_st *link = Acp2Link();
    const Acp2PacketSessionInfo_st *info = link ? Acp2LinkGetSessionInfo(link, sessionID) : nullptr;
    // An ID the link did not negotiate has no service: answer one no session has.
    return info ? info->serviceType : -1;
}

uint8_t Acp2ConnectionImpl::sessionIDForServiceType(int32_t serviceType) {
    Acp2Link_st *link = Acp2Link();
    if (!link || serviceType < 0 || serviceType >= kAcp2ServiceTypeCount) return 0;
    return Acp2LinkGetSessionIDForType(link, static_cast<uint8_t>(serviceType));
}

uint8_t Acp2ConnectionImpl::sessionVersionForID(uint8_t sessionID) {
    Acp2Link_st *link = Acp2Link();
    const Acp2PacketSessionInfo_st *info = link ? Acp2LinkGetSessionInfo(link, sessionID) : nullptr;
    return info ? info->version : 0;
}

std::shared_ptr<Queue> Acp2ConnectionImpl::MainQueue() {
    auto port = _port.lock();
    return port ? port->MainQ() : nullptr;
}

std::shared_ptr<Acp2Session> Acp2ConnectionImpl::ControlSession() {
    std::lock_guard lock(sessionMutex_);
    return _controlSession;
}

// --- Link up ---

void Acp2ConnectionImpl::createControlSession(uint8_t sessionID) {
    auto self = std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this());
    _serializeQ->sync([&] {
        if (ControlSession() || _shuttingDown || _failed) return;
        auto session = Acp2Session::createWithConnectionSessionHandlerTable(self, sessionID, Acp2MsgHandlerTable());
        std::shared_ptr<Acp2AuthenticationController> auth;
        {
            std::lock_guard lock(sessionMutex_);
            _controlSession = session;
            auth = _authStatus;
        }
        if (auth) auth->setControlSession(session);
    });
}

void Acp2ConnectionImpl::SetupSessionsAfterLinkInitialization() {
    auto port = _port.lock();
    Acp2Link_st *link = Acp2Link();
    if (!port || !link) {
        Acp2CoreLog(Level::Error, "%s:%d SetupSessionsAfterLinkInitialization: No port or Acp2Link handler!\n",
                    __func__, __LINE__);
        return;
    }
    const Acp2PacketSYNData_st &params = link->negotiatedParams;
    for (uint8_t i = 0; i < params.numSessionInfo && i < kAcp2SYNMaxSessions; ++i) {
        const Acp2PacketSessionInfo_st &info = params.sessionInfo[i];
        Acp2CoreLog(Level::Default, "%s:%d i=%d id=%d type=%d ver=%d\n", __func__, __LINE__, static_cast<int>(i),
                    static_cast<int>(info.sessionID), static_cast<int>(info.serviceType),
                    static_cast<int>(info.version));
        if (info.serviceType == kAcp2ServiceTypeTest) createServiceTests();
        if (info.serviceType != kAcp2ServiceTypeControl) continue;
        createControlSession(Acp2LinkGetSessionIDForType(link, kAcp2ServiceTypeControl));
        observeAuthenticationState();
        auto self = std::static_pointer_cast<Acp2Connection>(shared_from_this());
        if (_ControlSessionVersion == 2) {
            if (_identificationState == kAcp2IdentificationStateInitial) sendStartIdentification(self);
            continue;
        }
        auto auth = AuthStatus();
        if (!auth) continue;
        std::optional<platform::Bytes> certCaps;
        std::optional<std::string> certSerial;
        uint32_t state = port->PortOvrinIDBusAuthStateCertCapsCertSerial(&certCaps, &certSerial);
        if (state == 2 && certCaps && certSerial) {
            auth->skipAuthenticationAsCTAPassForCertCapsCertSerial(std::move(certCaps), std::move(*certSerial));
            continue;
        }
        Acp2CoreLog(Level::Default,
                    "%s:%d Starting Acp2 authentication (oidbAuthState:%d pkAuthCaps:%s certSerial:%s)\n", __func__,
                    __LINE__, static_cast<int>(state), certCaps ? "nonNULL" : "NULL",
                    certSerial ? *certSerial : std::string("(null)"));
        auth->startAuthentication(false);
    }
}

// --- Receiving ---

bool Acp2ConnectionImpl::ProcessControlSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) {
    if (_shuttingDown || _failed) return false;
    if (!ControlSession()) createControlSession(sessionID);
    std::shared_ptr<Acp2Session> session = ControlSession();
    if (!session || !data) return true;
    uint32_t at = 0;
    while (at < length) {
        uint32_t remaining = length - at;
        uint16_t chunk = remaining > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(remaining);
        uint16_t used = 0;
        session->parseAcp2MsgData(data + at, chunk, &used);
        if (used == 0) {
            if (Acp2Platform::GetInstance().ACPLoggingEnabled())
                Acp2CoreLog(Level::Error, "%s:%d ERROR: Did not process any bytes!", __func__, __LINE__);
            return true;
        }
        at += used;
    }
    return true;
}

bool Acp2ConnectionImpl::ProcessBufferSessionDataLen(uint8_t, const uint8_t *data, uint32_t length) {
    if (_shuttingDown || _failed || !data || length == 0) return false;
    // The first byte of every datagram is its buffer ID.
    auto manager = fileTransferManager();
    auto transfer = manager ? manager->findTransferForBuffID(data[0]) : nullptr;
    return transfer && transfer->processBufferSessionDataLen(data, length);
}

bool Acp2ConnectionImpl::ProcessEASessionDataLen(uint8_t, const uint8_t *data, uint32_t length) {
    if (_shuttingDown || _failed) return true;
    if (!data || length < 2) return true;
    Acp2EAManager::sharedManager().routeEASessionData(shared_from_this(), data, length);
    return true;
}

uint32_t Acp2ConnectionImpl::MaxSendPayloadSize() {
    Acp2Link_st *link = Acp2Link();
    return link ? Acp2LinkGetMaxSendPayloadSize(link, nullptr) : 0;
}

namespace {
void eaPayloadReleased(Acp2Link_st *, void *raw) {
    std::unique_ptr<std::function<void()>> released(static_cast<std::function<void()> *>(raw));
    if (released && *released) (*released)();
}
}  // namespace

void Acp2ConnectionImpl::SendEASessionPayload(platform::Bytes payload, std::function<void()> released) {
    auto queue = MainQueue();
    if (!queue || _shuttingDown || _failed) {
        if (released) released();
        return;
    }
    auto self = std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this());
    queue->async([self, payload = std::move(payload), released = std::move(released)]() mutable {
        Acp2Link_st *link = self->ShuttingDown() ? nullptr : self->Acp2Link();
        const uint8_t session = link ? self->sessionIDForServiceType(kAcp2ServiceTypeEA) : 0;
        if (!link || session == 0) {
            if (released) released();
            return;
        }
        auto *record = new std::function<void()>(std::move(released));
        // The link calls the release callback on failure too.
        if (!Acp2LinkQueueSendData(link, payload.data(), static_cast<uint32_t>(payload.size()), session, record,
                                   nullptr, &eaPayloadReleased, false))
            Acp2CoreLog(Level::Error, "%s:%s ERROR - Unable to queue EA packet in Acp2 link layer for session %d",
                        "Acp2EASessionBasic", "sendStep", static_cast<int>(payload[0] << 8 | payload[1]));
    });
}

// --- Sending ---

bool Acp2ConnectionImpl::SendDataForSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) {
    return SendDataForSessionDataLenAndNotifyWithContextOnQueue(sessionID, data, length, nullptr, nullptr, nullptr);
}

bool Acp2ConnectionImpl::SendDataForSessionDataLenAndNotifyWithContextOnQueue(
    uint8_t sessionID, const uint8_t *data, uint32_t length, Acp2ConnectionSendCompletion notify, void *context,
    std::shared_ptr<Queue> queue) {
    if (_shuttingDown || _failed) return false;
    Acp2Link_st *link = Acp2Link();
    if (!link) {
        Acp2CoreLog(Level::Error, "%s:%d session=%d, No PORT to send data on!\n", __func__, __LINE__,
                    static_cast<int>(sessionID));
        return false;
    }
    int ok;
    if (notify) {
        auto *record = new SendNotifyContext{std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this()), link,
                                             context, std::move(notify), std::move(queue)};
        // The link calls the release callback on failure too, and frees the record there.
        ok = Acp2LinkQueueSendData(link, data, length, sessionID, record, &sendNotifySent, &sendNotifyReleased, false);
    } else {
        ok = Acp2LinkQueueSendData(link, data, length, sessionID, nullptr, nullptr, nullptr, false);
    }
    if (!ok) {
        Acp2CoreLog(Level::Error, "%s:%d session=%d, Failed to queue data for send! dataLen=%u\n", __func__, __LINE__,
                    static_cast<int>(sessionID), length);
        return false;
    }
    return true;
}

// --- Time synchronisation ---

namespace {
Value timeSyncInfo(const Acp2TimeSync_st &ts) {
    Value info = Value::dictionary();
    info.set("ACPTimeSyncOffsetEstimate", ts.filteredOffset);
    info.set("ACPTimeSyncOffsetUncertainty", ts.offsetUncertainty);
    info.set("ACPTimeSyncUncertaintyThreshold", ts.uncertaintyThreshold);
    info.set("ACPTimeSyncMeasurementInterval", static_cast<uint64_t>(ts.measurementInterval));
    return info;
}
}  // namespace

void Acp2ConnectionImpl::timeSyncReported(Acp2Link_st *link, const Acp2TimeSync_st *ts) {
    auto port = std::dynamic_pointer_cast<Acp2PortImpl>(Acp2Port::portFromLink(link));
    auto connection = port ? std::dynamic_pointer_cast<Acp2ConnectionImpl>(port->Connection()) : nullptr;
    if (!connection || !ts) return;
    Acp2EAManager::sharedManager().updateTimeSyncInfoWithNewOffset(connection->ConnectionID(), timeSyncInfo(*ts));
}

void Acp2ConnectionImpl::ACP2TimeSyncSetParamsThresholdInterval(uint64_t threshold, uint32_t interval) {
    auto queue = MainQueue();
    if (!queue || !Acp2Link()) return;
    auto self = std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this());
    queue->async([self, threshold, interval] {
        // The link holds the interval to its floor: 0 would spin the timer.
        Acp2TimeSyncSetParams(self->Acp2Link(), threshold, interval);
    });
}

void Acp2ConnectionImpl::ACP2TimeSyncInfoDictPerformBlock(const std::function<void(const Value &)> &block) {
    auto queue = MainQueue();
    if (!queue || !Acp2Link() || !block) return;
    queue->sync([&] {
        Acp2Link_st *link = Acp2Link();
        if (!link || !link->timeSync) return;
        block(timeSyncInfo(*link->timeSync));
    });
}

void Acp2ConnectionImpl::ACP2TimeSyncResetKalmanFilter() {
    auto queue = MainQueue();
    if (!queue || !Acp2Link()) return;
    auto self = std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this());
    queue->async([self] { Acp2TimeSyncResetFilter(self->Acp2Link()); });
}

// --- Shutdown ---

void Acp2ConnectionImpl::SetNotInListShuttingDown() {
    _isInList = false;
    _shuttingDown = true;
}

void Acp2ConnectionImpl::connectionDown() {
    auto port = _port.lock();
    Acp2CoreLog(Level::Default, "%s:%d connectionID=%u port=%hhx\n", __func__, __LINE__, _connectionID,
                lowByte(port.get()));
    _shuttingDown = true;
    {
        std::lock_guard lock(alertMutex_);
        Acp2PostAlert::Acp2TearDownAccessoryNotification(&_accessoryNotSupportedAlert);
    }
    tearDownFindAppForAccessoryAlert();
    _connectionShutdown();
    ConnectionListPerform([&](ConnectionList &list) {
        auto it = list.find(_connectionID);
        if (it != list.end() && it->second.get() == this) list.erase(it);
    });
    _isInList = false;
    // The accessory record lives as long as the connection is listed.
    Acp2EAManager::sharedManager().forgetAccessory(_connectionID);
}

void Acp2ConnectionImpl::connectionFailed() {
    _failed = true;
    std::shared_ptr<Queue> mainQueue = MainQueue();
    if (!mainQueue) {
        Acp2CoreLog(Level::Fault, "ERROR: Missing MainQueue");
        PLATFORM_ASSERT(mainQueue != nullptr);
    }
    auto self = std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this());
    mainQueue->async([self] { self->_connectionShutdown(); });
}

// --- Feature objects ---

std::shared_ptr<Acp2MsgTelephony> Acp2ConnectionImpl::MsgTelephony() {
    if (_shuttingDown) return nullptr;
    std::lock_guard lock(sessionMutex_);
    // Teardown takes the object under the same lock after _shuttingDown is set.
    if (!_msgTelephony && !_shuttingDown)
        _msgTelephony = Acp2MsgTelephony::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
    return _msgTelephony;
}

std::shared_ptr<Acp2AppLaunchController> Acp2ConnectionImpl::appLaunchController() {
    if (_shuttingDown) return nullptr;
    std::lock_guard lock(sessionMutex_);
    if (!_appLaunchController && !_shuttingDown)
        _appLaunchController =
            Acp2AppLaunchController::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
    return _appLaunchController;
}

std::shared_ptr<Acp2MsgVeyra> Acp2ConnectionImpl::MsgVeyra() {
    if (_shuttingDown) return nullptr;
    std::lock_guard lock(sessionMutex_);
    if (!_veyra && !_shuttingDown)
        _veyra = Acp2MsgVeyra::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
    return _veyra;
}

std::shared_ptr<Acp2MsgDestinationSharing> Acp2ConnectionImpl::MsgDestinationSharing() {
    if (_shuttingDown) return nullptr;
    std::lock_guard lock(sessionMutex_);
    if (!_msgDestinationSharing && !_shuttingDown)
        _msgDestinationSharing =
            Acp2MsgDestinationSharing::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
    return _msgDestinationSharing;
}

std::shared_ptr<Acp2MsgNarrio> Acp2ConnectionImpl::MsgNarrio() {
    if (_shuttingDown) return nullptr;
    std::lock_guard lock(sessionMutex_);
    if (!_narrio && !_shuttingDown)
        _narrio = Acp2MsgNarrio::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
    return _narrio;
}

std::shared_ptr<Acp2MsgDrivloStatusNotification> Acp2ConnectionImpl::MsgDrivloStatusNotification() {
    if (_shuttingDown) return nullptr;
    std::lock_guard lock(sessionMutex_);
    if (!_msgDrivloStatusNotification && !_shuttingDown)
        _msgDrivloStatusNotification =
            Acp2MsgDrivloStatusNotification::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
    return _msgDrivloStatusNotification;
}

std::shared_ptr<Acp2HIDManager> Acp2ConnectionImpl::ACP2HIDManager() {
    if (_shuttingDown || _failed) return nullptr;
    std::lock_guard lock(sessionMutex_);
    if (!_hidManager && !_shuttingDown && !_failed)
        _hidManager = Acp2HIDManager::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
    return _hidManager;
}

std::shared_ptr<Acp2NowPlaying> Acp2ConnectionImpl::NowPlaying() {
    if (_shuttingDown || _failed) return nullptr;
    std::lock_guard lock(sessionMutex_);
    if (!_nowPlaying && !_shuttingDown && !_failed)
        _nowPlaying = Acp2NowPlaying::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
    return _nowPlaying;
}

std::shared_ptr<Acp2MediaLibrary> Acp2ConnectionImpl::MediaLibrary() {
    if (_shuttingDown) return nullptr;
    std::lock_guard lock(sessionMutex_);
    if (!_mediaLibrary && !_shuttingDown)
        _mediaLibrary = Acp2MediaLibrary::initWithConnection(std::static_pointer_cast<Acp2Connection>(shared_from_this()));
    return _mediaLibrary;
}

void Acp2ConnectionImpl::_connectionShutdown() {
    if (tornDown_.exchange(true)) return;
    auto port = _port.lock();
    auto transfers = fileTransferManager();
    Acp2CoreLog(Level::Default, "%s:%d connectionID=%u port=%hhx transferCount=%d\n", __func__, __LINE__,
                _connectionID, lowByte(port.get()), transfers ? static_cast<int>(transfers->transferCount()) : 0);
    _shuttingDown = true;
    // Senders waiting for a buffer ID see the connection go and return.
    auto wakeWaiters = [this] {
        for (int i = 0; i < 1000 && EventNotifyParam(kAcp2LinkEventBufferIDReleased, nullptr) != 0; ++i)
            std::this_thread::yield();
    };
    wakeWaiters();
    // The accessory is gone: the transport daemon hears it as a failed
    // authentication.
    if (port) port->handleAuthenticationFailed();
    stopObserving();
    unregisterForSystemNotifications();
    _serializeQ->sync([&] {
        // Feature objects are shut down here, in their fixed order, as they
        // land; the control session is the last but the file transfers.
        wakeWaiters();
        if (transfers) transfers->shutDown();
        std::shared_ptr<Acp2AppLaunchController> launcher;
        {
            std::lock_guard lock(sessionMutex_);
            launcher = std::exchange(_appLaunchController, nullptr);
        }
        if (launcher) launcher->shuttingDown();
        std::shared_ptr<Acp2NowPlaying> nowPlaying;
        std::shared_ptr<Acp2HIDManager> hid;
        {
            std::lock_guard lock(sessionMutex_);
            nowPlaying = std::exchange(_nowPlaying, nullptr);
            hid = std::exchange(_hidManager, nullptr);
        }
        if (nowPlaying) nowPlaying->shuttingDown();
        if (hid) hid->shuttingDown();
        std::shared_ptr<Acp2AuthenticationController> auth;
        {
            std::lock_guard lock(sessionMutex_);
            auth = std::exchange(_authStatus, nullptr);
        }
        if (auth) auth->shutdownAuthController();
        // The accessory's app-protocol sessions close and its apps hear it left.
        Acp2EAManager::sharedManager().detachAccessory(shared_from_this());
        std::shared_ptr<Acp2IdentificationInfo> info;
        {
            std::lock_guard lock(sessionMutex_);
            info = std::exchange(_IdentificationInfo, nullptr);
        }
        // Navigation apps poll again once the accessory's guidance is gone.
        std::shared_ptr<Acp2MsgNavigation> navigation;
        {
            std::lock_guard lock(sessionMutex_);
            navigation = std::exchange(_msgNavigation, nullptr);
        }
        if (navigation) {
            navigation->notifyNavigationAccessoryClientsOfStateChange();
            navigation->shuttingDown();
        }
        // The periphery features, in their fixed order.
        std::shared_ptr<Acp2MsgHelptap> helptap;
        {
            std::lock_guard lock(sessionMutex_);
            helptap = std::exchange(_helptap, nullptr);
        }
        if (helptap) helptap->shuttingDown();  // the accessory switch goes off
        std::shared_ptr<Acp2MsgNarrio> narrio;
        {
            std::lock_guard lock(sessionMutex_);
            narrio = std::exchange(_narrio, nullptr);
        }
        if (narrio) narrio->shuttingDown();
        std::shared_ptr<Acp2MsgVeyra> veyra;
        {
            std::lock_guard lock(sessionMutex_);
            veyra = std::exchange(_veyra, nullptr);
        }
        if (veyra) veyra->shuttingDown();
        std::shared_ptr<Acp2MsgDestinationSharing> destinations;
        {
            std::lock_guard lock(sessionMutex_);
            destinations = std::exchange(_msgDestinationSharing, nullptr);
        }
        if (destinations) destinations->shuttingDown();
        std::shared_ptr<Acp2MsgDrivloStatusNotification> drivlo;
        {
            std::lock_guard lock(sessionMutex_);
            drivlo = std::exchange(_msgDrivloStatusNotification, nullptr);
        }
        if (drivlo) drivlo->shuttingDown();
        std::shared_ptr<Acp2PowerUpdates> power;
        {
            std::lock_guard lock(sessionMutex_);
            power = std::exchange(_powerUpdates, nullptr);
        }
        if (power) {
            power->clearUpdateTypes(shared_from_this());
            power->shuttingDown();
        }
        std::shared_ptr<Acp2MsgUSBHostMode> usbHostMode;
        {
            std::lock_guard lock(sessionMutex_);
            usbHostMode = std::exchange(_msgUSBHostMode, nullptr);
        }
        if (usbHostMode) usbHostMode->shuttingDown();
        std::shared_ptr<Acp2MsgBTPairing> pairing;
        {
            std::lock_guard lock(sessionMutex_);
            pairing = std::exchange(_msgBTPairing, nullptr);
        }
        if (pairing) pairing->shuttingDown();
        if (info) {
            info->unplugBTDevices();
            if (info->powerDuringSleepType() != 2 && port) PowerSetPowerDuringSleep(port->IoService(), false);
            info->shuttingDown();
        }
        std::shared_ptr<Acp2MsgTelephony> telephony;
        {
            std::lock_guard lock(sessionMutex_);
            telephony = std::exchange(_msgTelephony, nullptr);
        }
        if (telephony) telephony->shuttingDown();
        std::shared_ptr<Acp2MsgLocation> location;
        {
            std::lock_guard lock(sessionMutex_);
            location = std::exchange(_msgLocation, nullptr);
        }
        if (location) location->shuttingDown();  // its queued sentences go with it
        std::shared_ptr<Acp2MsgDigitalAudio> digitalAudio;
        {
            std::lock_guard lock(sessionMutex_);
            digitalAudio = std::exchange(_msgDigitalAudio, nullptr);
        }
        if (digitalAudio) digitalAudio->shuttingDown();
        std::shared_ptr<Acp2MsgVehicleStatus> vehicleStatus;
        {
            std::lock_guard lock(sessionMutex_);
            vehicleStatus = std::exchange(_msgVehicleStatus, nullptr);
        }
        if (vehicleStatus) vehicleStatus->shuttingDown();
        std::shared_ptr<Acp2MsgWifi> wifi;
        {
            std::lock_guard lock(sessionMutex_);
            wifi = std::exchange(_msgWifi, nullptr);
        }
        if (wifi) wifi->shuttingDown();  // its alerts go away unanswered
        std::shared_ptr<Acp2MsgOOBBTPairing> oobPairing;
        {
            std::lock_guard lock(sessionMutex_);
            oobPairing = std::exchange(_msgOOBBTPairing, nullptr);
        }
        if (oobPairing) oobPairing->shuttingDown();  // queued pairing work finds no connection
        std::shared_ptr<Acp2MediaLibrary> mediaLibrary;
        {
            std::lock_guard lock(sessionMutex_);
            mediaLibrary = std::exchange(_mediaLibrary, nullptr);
        }
        if (mediaLibrary) mediaLibrary->shuttingDown();
        // The camera has nothing to stop; it goes with the connection.
        {
            std::lock_guard lock(sessionMutex_);
            _msgCamera = nullptr;
        }
        std::shared_ptr<Acp2Session> session;
        {
            std::lock_guard lock(sessionMutex_);
            session = std::exchange(_controlSession, nullptr);
        }
        if (session) session->shuttingDown();
        releaseServiceTests();
        std::lock_guard lock(sessionMutex_);
        _fileTransferManager = nullptr;
    });
}

}  // namespace accessory
