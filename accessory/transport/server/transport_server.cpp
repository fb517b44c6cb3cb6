#include "accessory/transport/server/transport_server.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "accessory/session/nbx/event_logger.h"
#include "accessory/transport/ports/bluetooth_port.h"
#include "accessory/transport/ports/client_port.h"
#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/ports/usb_host_port.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/accessory_manager.h"
#include "platform/dispatch/runloop.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"

namespace accessory {

using platform::Value;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
namespace notify = platform::notify;
namespace dr = platform::devreg;

namespace {

const platform::log::Handle &logger() { return ACPTLog("Server"); }

std::mutex gSharedMutex;
std::shared_ptr<ACPTransportServer> gShared;

// Client ports of the list, under the port-list lock.
void forEachClientPort(const std::function<void(CAcpPortClientPort &)> &work) {
    ForEachListedPort([&](AcpTransport &p) {
        if (p.GetPortType() != kAcpPortTypeClientPort) return;
        if (auto *c = dynamic_cast<CAcpPortClientPort *>(&p)) work(*c);
    });
}

CAcpPortClientPort *firstClientPort(const std::function<bool(CAcpPortClientPort &)> &match) {
    CAcpPortClientPort *found = nullptr;
    forEachClientPort([&](CAcpPortClientPort &c) {
        if (!found && match(c)) found = &c;
    });
    return found;
}

std::chrono::milliseconds timeSinceBoot() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::milliseconds(int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000);
}

std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::shared_ptr<ACPTransportServer> ACPTransportServer::sharedACPTransportServer() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) {
        gShared = std::make_shared<ACPTransportServer>(Private{});
        gShared->init();
    }
    return gShared;
}

void ACPTransportServer::releaseSharedACPTransportServer() {
    std::shared_ptr<ACPTransportServer> server;
    {
        std::lock_guard lock(gSharedMutex);
        server.swap(gShared);
    }
    AcpTransportSetHost(nullptr);
}

ACPTransportServer::ACPTransportServer(Private)
    : internalListenerQueue_(Queue::createSerial("ACPTransportServerListenerQueue")),
      accPowerQueue_(Queue::createSerial("ACPTransportServerAccPowerTimerQueue")),
      shutdownQ_(Queue::createSerial("ACPTransportServerShutdownQueue")) {}

ACPTransportServer::~ACPTransportServer() {
    if (workspaceObserver_) workspaceObserver_->stopObserving();
}

void ACPTransportServer::init() {
    // A second accycarrierd started beside the running one makes nothing
    // (no port, no timer, no power change): run() ends it.
    if (!claimListener()) return;
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    if (notify::registerDispatch(kACPLoggingPreferencesChangedNotification, &loggingToken_, Queue::main(), [](int) {
            logger().notice("Logging preferences changed! (ACPTransportServer)");
            ACPTLoadLoggingPreferences();
        }) == notify::kStatusOK) {
        loggingRegistered_ = true;
    }
    ACPTLoadLoggingPreferences();

    isShuttingDown_ = false;
    if (isLowPowerModeSupported()) {
        attachPowerModeNotifications();
        lowPowerModeEnabled_ = isDeviceInLowPowerMode();
    }
    inCarCapability_ = platform::devicefacts::boolAnswer(kACPPlenarCapabilityFact).value_or(false);

    workspaceObserver_ = std::make_shared<ACPWorkspaceObserver>();
    workspaceObserver_->setDelegate(std::static_pointer_cast<ACPWorkspaceObserverDelegate>(shared_from_this()));
    workspaceObserver_->startObserving();

    AcpTransportSetHost(shared_from_this());
    checkNBXConnections();
    BTPortsConfigure(Queue::main(), [weak] {
        auto self = weak.lock();
        return !self || self->isShuttingDown();
    });
    Queue::main()->async([] { AttachToBluetoothService(); });

    ioaccessoryNotifyPort_ = dr::IONotificationPortCreate(dr::kIOMasterPortDefault);
    // On the run loop: the shutdown queue destroys it while the main thread waits.
    dr::IONotificationPortSetRunLoop(ioaccessoryNotifyPort_, RunLoop::main());
    acp9PinUSBConnState_ = 255;
    configureDevRegPorts();
    createOvrinIDBusRoots();

    osInternalBuild_ = platform::devicefacts::boolAnswer("InternalBuild").value_or(false);
    updatePortManagers();
    _setupAcpInterfaceNotifications();

    if (notifyState(kACPTransportAvailabilityNotification) != 1)
        setNotifyState(kACPTransportAvailabilityNotification, 1, true);
}

bool ACPTransportServer::run() {
    // A second accycarrierd started beside the running one ends here, before
    // it switches the connector's power off or takes its accessories.
    if (!listener_) {
        logger().error("ACPTransportServer::init _listener is not valid!\n");
        releaseSharedACPTransportServer();
        return false;
    }
    const std::string pipes = platform::paths::resolve(kACPDataPipeDirectory);
    if (platform::paths::makeDirectories(pipes, 0750)) chmod(pipes.c_str(), 0750);
    SetPrimaryPortPower(kACPAccPowerOff, false);
    bringupPlatform();
    watchPowerSources();
    if (!startListener()) logger().error("ACPTransportServer::init _listener is not valid!\n");

    static const int64_t delayPreference = [] {
        int64_t v = platform::prefs::copyValue(kACPTransportPreferencesDomain, "AccPowerOnDelayOnStart").intValue(0);
        logger().notice("Loaded AccPowerOnDelayOnStart=%d\n", v);
        return v;
    }();
    // The delay past boot: the restore delay unless the setting gives another.
    static const uint32_t afterBoot = [] {
        int64_t v = platform::prefs::copyValue(kACPTransportPreferencesDomain, "AccPowerOnDelayAfterBoot")
                        .intValue(kACPAccPowerRestoreDelayMs);
        return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
    }();
    enableOvrinIDBusManagerNotifications();
    _listenForAccessoryPortChanges();
    startIOAccMgrPortDetectTimer(portDetectDelay(delayPreference, timeSinceBoot(), afterBoot));

    registerForSystemPower();
    notify::post(kACPTransportServerLaunchedNotification);

    while (!(serverFlags_ & kDeathBecomesUs)) {
        auto result = RunLoop::main().runFor(std::chrono::hours(24 * 365));
        if (result == RunLoop::RunResult::Finished) serverFlags_ |= kDeathBecomesUs;
    }

    isShuttingDown_ = true;
    deleteAllPorts();
    // Client ports leave on the main queue and their workers delete them:
    // let both finish before the platform goes down.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((ClientPortWorkerCount() > 0 || USBHostPortCount() > 0) && std::chrono::steady_clock::now() < deadline)
        RunLoop::main().runFor(std::chrono::milliseconds(10));
    shutdownQ_->sync([this] { bringdownPlatform(); });
    releaseSharedACPTransportServer();
    return true;
}

void ACPTransportServer::registerForSystemPower() {
    if (systemPowerConnect_) return;
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    systemPowerConnect_ = dr::IORegisterForSystemPower(
        &systemPowerNotifyPort_,
        [weak](dr::io_service_t, uint32_t message, intptr_t argument) {
            if (auto self = weak.lock()) self->handleSystemPowerMessage(message, static_cast<uint64_t>(argument));
        },
        &systemPowerNotifier_);
    if (!systemPowerConnect_) {
        logger().error("ERROR - %s:%s - %d IORegisterForSystemPower failed", ACPTFileName(__FILE__), __func__,
                       __LINE__);
        return;
    }
    dr::IONotificationPortSetRunLoop(systemPowerNotifyPort_, RunLoop::main());
}

void ACPTransportServer::stopServer(int code) { stopServerForceExitingImmediately(code, true); }

void ACPTransportServer::stopServerForceExitingImmediately(int code, bool force) {
    logger().notice("Stopping accycarrierd (code %d)", code);
    serverFlags_ |= kServerExiting;
    if (force) {
        serverFlags_ |= kDeathBecomesUs;
        RunLoop::main().stop();
        return;
    }
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    Queue::main()->async([weak] {
        if (auto self = weak.lock()) self->_pollForDeathAfterPromptCompletes();
    });
}

void ACPTransportServer::_pollForDeathAfterPromptCompletes() {
    serverFlags_ |= kDeathBecomesUs;
    RunLoop::main().stop();
}

void ACPTransportServer::bringupPlatform() {
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    if (notify::registerDispatch(kACPLanguageChangedNotification, &languageToken_, Queue::main(), [weak](int) {
            if (auto self = weak.lock()) self->stopServer(0);
        }) == notify::kStatusOK) {
        languageRegistered_ = true;
    }
    if (notifyState(kACPAdaptorAvailableChangedNotification) != 0)
        setNotifyState(kACPAdaptorAvailableChangedNotification, 0, true);
    notify::post(kACPAdaptorAvailableChangedNotification);
}

void ACPTransportServer::bringdownPlatform() {
    if (listener_) {
        internalListenerQueue_->sync([] {});
        listener_->cancel();
        listener_.reset();
    }
    std::shared_ptr<ACPNBXConnection> connection;
    {
        std::lock_guard lock(connectionMutex_);
        connection.swap(accylinkdConnection_);
    }
    if (connection) connection->setDisconnectBlock(nullptr);
    connection.reset();
    notify::post(kACPTransportServerDiedNotification);
    if (languageRegistered_) notify::cancel(languageToken_);
    languageRegistered_ = false;
    if (loggingRegistered_) notify::cancel(loggingToken_);
    loggingRegistered_ = false;
    if (workspaceObserver_) workspaceObserver_->stopObserving();
    for (auto n : powerSourceNotifications_) dr::IOObjectRelease(n);
    powerSourceNotifications_.clear();
    if (batteryNotifyPort_) dr::IONotificationPortDestroy(batteryNotifyPort_);
    batteryNotifyPort_.reset();
    {
        std::lock_guard lock(managersMutex_);
        acpPortManagers_.clear();
    }
    if (ioaccessoryNotifyPort_) dr::IONotificationPortDestroy(ioaccessoryNotifyPort_);
    ioaccessoryNotifyPort_.reset();
    if (ioaccessoryPortAddedIterator_) dr::IOObjectRelease(ioaccessoryPortAddedIterator_);
    ioaccessoryPortAddedIterator_ = dr::IO_OBJECT_NULL;
    if (acpInterfaceNotifyPort_) dr::IONotificationPortDestroy(acpInterfaceNotifyPort_);
    acpInterfaceNotifyPort_.reset();
    for (dr::io_iterator_t *it : {&acpInterfaceDeviceArrivedIterator_, &acpInterfaceDeviceRemovedIterator_}) {
        if (*it) dr::IOObjectRelease(*it);
        *it = dr::IO_OBJECT_NULL;
    }
    if (systemPowerConnect_) {
        dr::IODeregisterForSystemPower(&systemPowerNotifier_);
        dr::IOServiceClose(systemPowerConnect_);
        systemPowerConnect_ = dr::IO_OBJECT_NULL;
    }
    if (systemPowerNotifyPort_) dr::IONotificationPortDestroy(systemPowerNotifyPort_);
    systemPowerNotifyPort_.reset();
    detachPowerModeNotifications();
    SetPrimaryPortPower(kACPAccPowerOff, false);
    if (notifyState(kACPTransportAvailabilityNotification) == 1)
        setNotifyState(kACPTransportAvailabilityNotification, 0, true);
}

// --- port managers -------------------------------------------------------------

void ACPTransportServer::updatePortManagers() {
    dr::io_iterator_t it = dr::IO_OBJECT_NULL;
    dr::IOReturn status = dr::IOServiceGetMatchingServices(
        dr::kIOMasterPortDefault, dr::IOServiceMatching(dr::kAccessoryManagerClass), &it);
    if (status != dr::kIOReturnSuccess) {
        logger().error("ERROR - %s:%s - %d IOServiceGetMatchingServices failed 0x%x", ACPTFileName(__FILE__),
                       __func__, __LINE__, status);
        return;
    }
    static const struct {
        int kind;
        const char *property;
        const char *logFormat;
        const char *key;
    } kInfo[] = {
        {1, dr::kAccMgrInterfaceDeviceSerialNumberKey, "Interface device serial number: %@",
         "InterfaceDeviceSerialNumber"},
        {2, dr::kAccMgrInterfaceModuleSerialNumberKey, "Interface module serial number: %@",
         "InterfaceModuleSerialNumber"},
        {3, dr::kAccMgrAccessorySerialNumberKey, "Accessory serial number: %@", "AccessorySerialNumber"},
    };
    std::vector<dr::io_service_t> services;
    std::set<uint64_t> published;
    while (dr::io_service_t service = dr::IOIteratorNext(it)) {
        services.push_back(service);
        uint64_t id = 0;
        if (dr::IORegistryEntryGetRegistryEntryID(service, &id) == dr::kIOReturnSuccess) published.insert(id);
    }
    dr::IOObjectRelease(it);
    std::lock_guard lock(managersMutex_);
    for (dr::io_service_t service : services) {
        std::string line;
        for (const auto &info : kInfo) {
            const Value value = dr::IORegistryEntryCreateCFProperty(service, info.property);
            const std::string *text = value.asString();
            if (!text || lastDeviceInformation_[info.kind] == *text) continue;
            logger().notice(info.logFormat, value);
            lastDeviceInformation_[info.kind] = *text;
            ACPEventLogger::AddToStrWithKeyAndValue(line, info.key, *text);
        }
        if (!line.empty()) ACPEventLogger::LogMsgWithStr(kACPEventLogTypeAttach, line);

        auto port = ACPAccessoryManagerPrimaryPort(service);
        if (auto known = port ? acpPortManagers_.find(*port) : acpPortManagers_.end(); known != acpPortManagers_.end()) {
            // The manager published again (its simulator started anew): the
            // one kept is gone, and power asked of it would fail.
            uint64_t id = 0;
            if (dr::IORegistryEntryGetRegistryEntryID(known->second->service(), &id) != dr::kIOReturnSuccess ||
                !published.count(id)) {
                logger().notice("%s:%s - %d PortManager=%hhx is gone; taking its new entry", ACPTFileName(__FILE__),
                                __func__, __LINE__, known->first);
                acpPortManagers_.erase(known);
            }
        }
        if (port && !acpPortManagers_.count(*port)) {
            auto manager = ACPTransportManager::createWithServiceAndNotificationPort(service, ioaccessoryNotifyPort_);
            acpPortManagers_[manager->portNumber()] = manager;
            logger().notice("%s:%s - %d added PortManager=%hhx service=%d portNumber=%@", ACPTFileName(__FILE__),
                            __func__, __LINE__, manager->portNumber(), service, Value(manager->portNumber()));
        }
        dr::IOObjectRelease(service);
    }
}

std::shared_ptr<ACPTransportManager> ACPTransportServer::acpPortManagerForDevPort(const AcpTransport *port) const {
    if (!port) return nullptr;
    std::lock_guard lock(managersMutex_);
    auto it = acpPortManagers_.find(port->m_portManagerNumber);
    return it == acpPortManagers_.end() ? nullptr : it->second;
}

void ACPTransportServer::detachDevRegPort(AcpPortID portID) {
    WithListedPort(portID, [&](AcpTransport &port) { detachDevRegPort(&port); });
}

void ACPTransportServer::detachDevRegPort(AcpTransport *port) {
    auto manager = acpPortManagerForDevPort(port);
    NotifyTransportLeft(port);
    if (manager && manager->portNumber() >= 6 && manager->portNumber() <= 21) {
        std::lock_guard lock(managersMutex_);
        acpPortManagers_.erase(manager->portNumber());
    }
}

// --- client ports ----------------------------------------------------------------

void ACPTransportServer::registerClientPortAccessoryConnection(
    const std::string *uuid, const std::shared_ptr<platform::ipc::Connection> &connection) {
    if (!inCarCapability_) return;
    if (!uuid || !connection) {
        logger().error("registerClientPortAccessory bad params");
        return;
    }
    std::lock_guard lock(AcpPortListLock());
    // A port already on its way out does not count as the registered one.
    if (auto *old = firstClientPort([&](CAcpPortClientPort &c) { return !c.m_bDetachQueued && c.UUID() == *uuid; })) {
        if (old->connection() != connection) {
            logger().error("Refusing to register client port %s for %@: another client registered it", *uuid,
                           connection->peer());
            return;
        }
        detachClientPort(old);
    }
    CAcpPortClientPort *port = StartClientPort(*uuid, connection);
    AddPortToList(port);
}

void ACPTransportServer::unregisterClientPortAccessory(const std::string *uuid,
                                                       const platform::ipc::Connection *connection) {
    if (!inCarCapability_) return;
    if (!uuid || !connection) {
        logger().error("unregisterClientPortAccessory bad params");
        return;
    }
    std::lock_guard lock(AcpPortListLock());
    auto *port = firstClientPort([&](CAcpPortClientPort &c) { return !c.m_bDetachQueued && c.UUID() == *uuid; });
    if (port && port->connection().get() != connection) {
        logger().error("Refusing to unregister client port %s for %@: another client registered it", *uuid,
                       connection->peer());
        return;
    }
    if (port) detachClientPort(port);
}

void ACPTransportServer::deleteClientPortsUsingConnection(const platform::ipc::Connection *connection) {
    if (!inCarCapability_) return;
    if (!connection) {
        logger().error("deleteClientPortsUsingConnection bad params");
        return;
    }
    forEachClientPort([&](CAcpPortClientPort &c) {
        if (c.connection().get() == connection) detachClientPort(&c);
    });
}

void ACPTransportServer::clientPortReceivedDataDataPtrLength(const std::string *uuid, const uint8_t *bytes,
                                                             size_t length,
                                                             const platform::ipc::Connection *connection) {
    if (!inCarCapability_) return;
    if (!uuid || !bytes || length == 0 || !connection) {
        logger().error("clientPortReceivedData bad params");
        return;
    }
    std::lock_guard lock(AcpPortListLock());
    // As for registering: a port on its way out is no longer the UUID's.
    auto *port = firstClientPort([&](CAcpPortClientPort &c) { return !c.m_bDetachQueued && c.UUID() == *uuid; });
    if (port && port->connection().get() != connection) {
        logger().error("Refusing %u bytes for client port %s from %@: another client registered it",
                       static_cast<unsigned>(length), *uuid, connection->peer());
        return;
    }
    if (port) ProcessIncomingData(port, bytes, length);
}

void ACPTransportServer::detachClientPort(AcpTransport *port) { _detachClientPort(port); }

void ACPTransportServer::_detachClientPort(AcpTransport *port) {
    if (!port) return;
    std::lock_guard lock(AcpPortListLock());
    auto *client = dynamic_cast<CAcpPortClientPort *>(port);
    if (!client || client->m_bDetachQueued) return;
    client->m_bDetachQueued = true;
    // By ID: by the time the main queue runs this the port may be gone.
    const AcpPortID id = port->portID();
    Queue::main()->async([id] {
        WithListedPort(id, [](AcpTransport &p) {
            if (auto *c = dynamic_cast<CAcpPortClientPort *>(&p)) DetachClientPort(c);
        });
    });
}

void ACPTransportServer::cleanupStaleClientPorts(int reason) {
    forEachClientPort([&](CAcpPortClientPort &c) {
        if (reason == kACPCleanupAll || (reason == kACPCleanupAccylinkdLeft && c.m_bACP2)) detachClientPort(&c);
    });
}

// --- wired and global clean-up ---------------------------------------------------

void ACPTransportServer::cleanupPhysicalConnectorConnections() {
    ForEachListedPort([&](AcpTransport &port) {
        const int type = port.GetPortType();
        if (type != kAcpPortTypeSerial && type != kAcpPortTypeUSB) return;
        setWiredPortPacketParsingState(true);
        if (!isAccylinkdAvailable()) return;
        Value m = Value::dictionary();
        m.set("portID", port.portID());
        m.set("requestType", "transportLeft");
        sendMessageToAccylinkd(m);
    });
}

void ACPTransportServer::deleteWiredPorts() {
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    shutdownQ_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        ForEachListedPort([&](AcpTransport &port) {
            const int type = port.GetPortType();
            if (type != kAcpPortTypeSerial && type != kAcpPortTypeUSB) return;
            const AcpPortID id = port.portID();
            self->shutdownQ_->async([weak, id] {
                if (auto s = weak.lock()) s->detachDevRegPort(id);
            });
        });
    });
}

void ACPTransportServer::deleteAllPorts() {
    DisconnectBTPorts(kACPCleanupAll);
    if (inCarCapability_) cleanupStaleClientPorts(kACPCleanupAll);
    removeUSBHostPort();
    deleteWiredPorts();
    deleteOvrinIDBusRoots();
}

// --- applications ----------------------------------------------------------------

void ACPTransportServer::setApplicationsDeclaringProtocolQuery(ApplicationsDeclaringProtocol query) {
    std::lock_guard lock(appsMutex_);
    applicationsDeclaringProtocol_ = std::move(query);
}

void ACPTransportServer::applicationsWillUninstall(const Value::Array &apps) {
    _updatePlistWithApplicationUninstall(apps);
}

void ACPTransportServer::applicationsDidUninstall(const Value::Array &apps) {
    _updatePlistWithApplicationUninstall(apps);
}

void ACPTransportServer::_updatePlistWithApplicationUninstall(const Value::Array &apps) {
    Value shown = platform::prefs::copyValue(kACPAcpdPreferencesDomain, "OptionalSDKProtocolsShownKey");
    Value::Array *list = shown.asArray();
    if (!list) return;
    ApplicationsDeclaringProtocol query;
    {
        std::lock_guard lock(appsMutex_);
        query = applicationsDeclaringProtocol_;
    }
    if (!query) return;
    bool removed = false;
    for (const Value &app : apps) {
        const Value *protocols = app.get(kACPApplicationExternalAccessoryProtocolsKey);
        if (!protocols || !protocols->asArray()) continue;
        for (const Value &protocol : *protocols->asArray()) {
            const std::string *name = protocol.asString();
            if (!name) continue;
            auto stillDeclaring = query(*name);
            if (!stillDeclaring || !stillDeclaring->empty()) continue;
            const Value lower(lowercase(*name));
            auto it = std::find(list->begin(), list->end(), lower);
            if (it == list->end()) continue;
            list->erase(it);
            removed = true;
            logger().notice("Removing protocol %@ from protocols list", protocol);
        }
    }
    if (removed) {
        platform::prefs::setValue(kACPAcpdPreferencesDomain, "OptionalSDKProtocolsShownKey", shown);
        platform::prefs::synchronize(kACPAcpdPreferencesDomain);
    }
}

// --- notifications ---------------------------------------------------------------

uint64_t ACPTransportServer::notifyState(const char *name) {
    int token = 0;
    {
        std::lock_guard lock(notifyMutex_);
        auto it = notifyTokens_.find(name);
        if (it == notifyTokens_.end()) {
            if (notify::registerCheck(name, &token) != notify::kStatusOK) return 0;
            notifyTokens_[name] = token;
        } else {
            token = it->second;
        }
    }
    uint64_t state = 0;
    if (notify::getState(token, &state) != notify::kStatusOK) return 0;
    return state;
}

void ACPTransportServer::setNotifyState(const char *name, uint64_t state, bool post) {
    notifyState(name);  // registers the token
    int token = 0;
    {
        std::lock_guard lock(notifyMutex_);
        token = notifyTokens_[name];
    }
    notify::setState(token, state);
    if (post) notify::post(name);
}

}  // namespace accessory
