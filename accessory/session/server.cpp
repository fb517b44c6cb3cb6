#include "accessory/session/server.h"

#include <chrono>
#include <utility>

#include "accessory/identity/ea_manager.h"
#include "accessory/identity/system_status.h"
#include "accessory/session/connection_impl.h"
#include "accessory/session/ipc_requests.h"
#include "accessory/session/logging.h"
#include "accessory/session/nbx/nbx_connection.h"
#include "accessory/session/port_impl.h"
#include "accessory/session/preferences.h"
#include "accessory/session/port_power.h"
#include "accessory/session/protocol_mgr.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/power.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/timezone/timezone.h"

namespace accessory {
namespace {

using platform::Value;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::log::Level;
namespace ipc = platform::ipc;
namespace notify = platform::notify;
namespace devreg = platform::devreg;
using namespace std::chrono_literals;

std::mutex gSharedMutex;  // creation of the shared server
std::shared_ptr<ACP2Server> gShared;
std::atomic<bool> gSharedExists{false};
std::mutex gInitMutex;  // the whole of init

// The longest turn of the run loop; a turn ends sooner after one handled source.
constexpr auto kRunLoopTurn = std::chrono::hours(24 * 365 * 100);

void setAvailability(bool available) {
    int token = -1;
    if (notify::registerCheck(kAccylinkdAvailabilityNotification, &token) != notify::kStatusOK) return;
    uint64_t state = 0;
    if (notify::getState(token, &state) == notify::kStatusOK) {
        if (available && state != 1) {
            notify::setState(token, 1);
            notify::post(kAccylinkdAvailabilityNotification);
        } else if (!available && state == 1) {
            notify::setState(token, 0);
            notify::post(kAccylinkdAvailabilityNotification);
        }
    }
    notify::cancel(token);
}

}  // namespace

// --- The shared server ---

std::shared_ptr<ACP2Server> ACP2Server::sharedACP2Server() {
    if (gSharedExists.load(std::memory_order_acquire)) {
        std::lock_guard lock(gSharedMutex);
        if (gShared) return gShared;
    }
    std::lock_guard lock(gSharedMutex);
    if (!gShared) {
        gShared = std::make_shared<ACP2Server>(Private{});
        gShared->init();
        gSharedExists = true;
    }
    return gShared;
}

ACP2Server::ACP2Server(Private) {}

ACP2Server::~ACP2Server() = default;

void ACP2Server::sendAudioStateChangedNotification() {
    notify::DistributedCenter::defaultCenter().post(kAcp2AudioStateChangedNotification);
}

void ACP2Server::observeSystem(const char *name, std::function<void()> handler) {
    int token = Acp2ObserveSystemNotification(name, Queue::main(), std::move(handler));
    if (token >= 0) systemTokens_.push_back(token);
}

void ACP2Server::init() {
    std::lock_guard initLock(gInitMutex);
    _isShuttingDown = false;

    setAvailability(true);

    _accycarrierd_connection = makeTransportDaemonConnection();
    Acp2PortImpl::setTransportDaemonConnection(_accycarrierd_connection);

    _internalListenerQueue = Queue::createSerial("ACP2ServerListenerQueue");

    std::weak_ptr<ACP2Server> weak = weak_from_this();
    observeSystem("OvrinLanguagePreferencesChangedNotification", [weak] {
        if (auto server = weak.lock()) server->stopServer(kAcp2StopReasonLanguageChanged);
    });
    observeSystem(kAcp2DeviceNameChangedNotification,
                  [] { notify::Center::defaultCenter().post("Acp2DeviceStateChange_DeviceName"); });
    // The zone may have changed with the time: the C library's local time
    // follows the device's zone again (the time update reads the zone itself).
    observeSystem("SignificantTimeChangeNotification", [] {
        platform::timezone::useSystemTimeZone();
        notify::Center::defaultCenter().post("Acp2DeviceStateChange_DeviceTime");
    });
    // The process stays alive while transports exist.
    observeSystem(kACP2DTransportListItemAddedNotification, [weak] {
        if (auto server = weak.lock()) {
            ipc::beginTransaction();
            ++server->transactions_;
        }
    });
    observeSystem(kACP2DEmptyTransportListNotification, [weak] {
        auto server = weak.lock();
        if (server && server->transactions_ > 0) {
            --server->transactions_;
            ipc::endTransaction();
        }
    });
    observeSystem(kACP2DTransportListChangedNotification, [weak] {
        if (auto server = weak.lock()) server->updateTransportListStates();
    });
    // Queue priority changes leave every queue on its default target.
    notify::Center::defaultCenter().addObserver("HIDPriorityChangeStartNotification", nullptr, nullptr,
                                                [](const notify::Notification &) {}, this);
    notify::Center::defaultCenter().addObserver("HIDPriorityChangeStopNotification", nullptr, nullptr,
                                                [](const notify::Notification &) {}, this);

    // The general and app distributed notification servers are the
    // platform's broker here, which every process reaches on its own.
    notify::post(kAcp2ServerLaunchedNotification);

    Acp2ProtocolMgr &mgr = Acp2ProtocolMgr::sharedInstance();
    mgr.setConnectionFactory([](const std::shared_ptr<Acp2Port> &port) -> std::shared_ptr<Acp2Connection> {
        return Acp2ConnectionImpl::initWithPort(std::dynamic_pointer_cast<Acp2PortImpl>(port));
    });
    Acp2PortImpl::installLinkPlatform();

    observeSystem("com.ovrin.mobilevemmo-prefsChanged", [] { Acp2SynchronizePreferences("com.ovrin.mobilevemmo"); });
}

std::shared_ptr<ACPNBXConnection> ACP2Server::makeTransportDaemonConnection() {
    auto connection =
        ACPNBXConnection::createWithServiceNameQueueName(kAccycarrierdServiceName, kAccycarrierdConnectionQueueName);
    if (connection) {
        std::weak_ptr<ACP2Server> weak = weak_from_this();
        connection->setDisconnectBlock([weak] {
            if (auto server = weak.lock()) server->transportDaemonDisconnected();
        });
    }
    return connection;
}

// The process ends; the service launcher starts it again at the next request.
void ACP2Server::transportDaemonDisconnected() { stopServer(kAcp2StopReasonTransportDaemonLost); }

std::shared_ptr<ACPNBXConnection> ACP2Server::accycarrierd_connection() const {
    std::lock_guard lock(mutex_);
    return _accycarrierd_connection;
}

// --- Running ---

void ACP2Server::run() {
    std::weak_ptr<ACP2Server> weak = weak_from_this();
    std::shared_ptr<Queue> listenerQueue = _internalListenerQueue;
    listenerQueue->async([weak, listenerQueue] {
        auto server = weak.lock();
        if (!server) return;
        platform::Error error;
        // The launcher's socket when it started this process, else one of its own.
        auto service = platform::launch::ServiceListener::create(kAccylinkdServiceName, listenerQueue, &error);
        auto listener = service ? service->listener() : nullptr;
        if (!listener) {
            platform::log::syslog(platform::log::kPriorityWarning, "ACPServer::run _listener is not valid!\n");
            return;
        }
        listener->setEventHandler([listenerQueue](const ipc::ListenerEvent &event) {
            if (event.peer) {
                std::shared_ptr<ipc::Connection> peer = event.peer;
                peer->setTargetQueue(listenerQueue);
                std::weak_ptr<ipc::Connection> weakPeer = peer;
                peer->setEventHandler([weakPeer](const Value &message) {
                    if (auto p = weakPeer.lock()) _nbx_accylinkd_handle_incoming_request(p, message);
                });
                peer->activate();
            } else if (ipc::isErrorEvent(event.error)) {
                Acp2CoreLog(Level::Default, "_nbx_accylinkd_handle_incoming_request connection error: %s\n",
                            ipc::errorDescription(event.error));
            } else {
                Acp2CoreLog(Level::Default, "_nbx_accylinkd_handle_incoming_request unexpected event: %s\n",
                            event.error.description());
            }
        });
        listener->activate();
        server->_listener = std::move(listener);
    });

    // The Bluetooth stack, for accessories' Bluetooth components.
    Acp2SystemStatus::sharedInstance().attachToBTServer();
    // The hold switch, for alerts held back while the device is locked.
    Acp2SystemStatus::sharedInstance().startLockStateNotifications(Queue::main());

    if (auto connection = accycarrierd_connection()) {
        Value ping = Value::dictionary();
        ping.set("requestType", "ping");
        connection->sendMessage(ping);
    }

    // System power: the registry's sleep and wake messages, on the main
    // thread. A can-sleep and a will-sleep are answered once handled.
    powerConnect_ = devreg::IORegisterForSystemPower(
        &powerPort_,
        [this](devreg::io_service_t, uint32_t message, intptr_t argument) {
            switch (message) {
                case devreg::kIOMessageCanSystemSleep:
                    if (PowerCanSystemSleep()) devreg::IOAllowPowerChange(powerConnect_, argument);
                    else devreg::IOCancelPowerChange(powerConnect_, argument);
                    break;
                case devreg::kIOMessageSystemWillSleep:
                    Acp2ConnectionImpl::handleGoToSleep();
                    devreg::IOAllowPowerChange(powerConnect_, argument);
                    break;
                case devreg::kIOMessageSystemHasPoweredOn: Acp2ConnectionImpl::handleWakeUp(); break;
                default: break;
            }
        },
        &powerNotifier_);
    if (powerConnect_ && powerPort_)
        devreg::IONotificationPortSetDispatchQueue(powerPort_, Queue::main());
    else
        Acp2CoreLog(Level::Error, "%s:%d system power messages unavailable", __func__, __LINE__);

    RunLoop &loop = RunLoop::main();
    while (!(serverFlags.load() & kDeathBecomesUs)) {
        if (loop.runFor(kRunLoopTurn, true) == RunLoop::RunResult::Finished) serverFlags |= kDeathBecomesUs;
    }

    _isShuttingDown = true;
    // App-protocol clients go first: their sessions close before the platform does.
    Acp2EAManager::sharedManager().removeAllClients();
    bringdownPlatform();
    std::lock_guard lock(gSharedMutex);
    gShared.reset();
    gSharedExists = false;
}

void ACP2Server::stopServer(int32_t reason) { stopServerForceExitingImmediately(reason, true); }

void ACP2Server::stopServerForceExitingImmediately(int32_t, bool force) {
    serverFlags |= kServerExiting;
    if (force) {
        serverFlags |= kDeathBecomesUs;
        RunLoop::main().stop();
        return;
    }
    std::weak_ptr<ACP2Server> weak = weak_from_this();
    Queue::main()->async([weak] {
        if (auto server = weak.lock()) server->_pollForDeathAfterPromptCompletes();
    });
}

void ACP2Server::_pollForDeathAfterPromptCompletes() {
    serverFlags |= kDeathBecomesUs;
    RunLoop::main().stop();
}

bool ACP2Server::isServerStopping() const { return serverFlags.load() & kServerExiting; }

std::string ACP2Server::deviceClass() {
    std::lock_guard lock(mutex_);
    if (_deviceClass.empty()) _deviceClass = platform::devicefacts::stringAnswer("DeviceClass").value_or("");
    return _deviceClass;
}

std::string ACP2Server::deviceProductType() {
    std::lock_guard lock(mutex_);
    if (_deviceProductType.empty())
        _deviceProductType = platform::devicefacts::stringAnswer("ProductType").value_or("");
    return _deviceProductType;
}

void ACP2Server::updateTransportListStates() {
    auto connection = accycarrierd_connection();
    if (!connection) return;
    Value message = Value::dictionary();
    message.set("requestType", "accylinkdTransportListStates");
    message.set("transportListContainsItems", !Acp2PortImpl::GetPorts().empty());
    connection->sendMessage(message);
}

// --- Bring-down ---

void ACP2Server::bringdownPlatform() {
    _internalListenerQueue->sync([this] {
        if (!_listener) return;
        _listener->setEventHandler([](const ipc::ListenerEvent &) {});
        _listener->cancel();
        _listener.reset();
    });
    {
        std::shared_ptr<ACPNBXConnection> connection;
        {
            std::lock_guard lock(mutex_);
            connection = std::exchange(_accycarrierd_connection, nullptr);
        }
        if (connection) connection->setDisconnectBlock(nullptr);
        Acp2PortImpl::setTransportDaemonConnection(nullptr);
    }
    if (powerConnect_) {
        devreg::IODeregisterForSystemPower(&powerNotifier_);
        devreg::IOServiceClose(powerConnect_);
        powerConnect_ = 0;
    }
    PowerStopPowerSourceNotifications();
    Acp2SystemStatus::sharedInstance().detachFromBTServer();
    Acp2SystemStatus::sharedInstance().stopLockStateNotifications();

    notify::post(kAcp2ServerDiedNotification);

    for (int token : systemTokens_) Acp2CancelSystemNotification(token);
    systemTokens_.clear();
    notify::Center::defaultCenter().removeObservers(this);

    // The ports end on the main queue, which only this loop drains now.
    const auto ports = Acp2PortImpl::GetPorts();
    Acp2PortImpl::RemoveAllPortsFromList();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (const auto &port : ports) {
        while (port->existingLinkRL() && std::chrono::steady_clock::now() < deadline) RunLoop::main().runFor(10ms);
    }
    // Ports deleted before (an accessory that left) end there too.
    while (Acp2PortImpl::PortsClosing() > 0 && std::chrono::steady_clock::now() < deadline) RunLoop::main().runFor(10ms);
    while (transactions_ > 0) {
        --transactions_;
        ipc::endTransaction();
    }

    setAvailability(false);
}

}  // namespace accessory
