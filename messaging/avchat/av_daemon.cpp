#include "messaging/avchat/av_daemon.h"

#include <cstdlib>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/relay/messaging_log.h"

namespace messaging {

using platform::Value;

namespace {

const platform::log::Handle &avLog() {
    static const platform::log::Handle log("com.ovrin.avchatbroker", "Default");
    return log;
}

}  // namespace

// The shared preview.

LocalPreview::LocalPreview(std::chrono::milliseconds stopDelay)
    : stopDelay_(stopDelay), preview_(platform::conference::AVConferencePreview::create()) {}

LocalPreview::~LocalPreview() {
    ++stopGeneration_;
    preview_->stopPreview();
    preview_->setDelegate({});
}

void LocalPreview::startPreviewWithListenerID(const std::string &listenerID) {
    if (listenerID.empty()) return;
    if (!preview_) return;
    avLog().info("startPreviewWithListenerID: %@", listenerID);
    preview_->setDelegate(weak_from_this());
    if (std::find(listeners_.begin(), listeners_.end(), listenerID) == listeners_.end()) listeners_.push_back(listenerID);
    __updatePreviewState();
}

void LocalPreview::stopPreviewWithListenerID(const std::string &listenerID) {
    if (listenerID.empty()) return;
    avLog().info("Stop preview for listener: %@", listenerID);
    std::erase(listeners_, listenerID);
    __updatePreviewState();
}

void LocalPreview::__updatePreviewState() {
    avLog().info("We have %d listener(s) wanting preview to run: %@", static_cast<int>(listeners_.size()),
                 static_cast<int64_t>(listeners_.size()));
    if (!listeners_.empty()) {
        ++stopGeneration_;  // a pending stop no longer applies
        avLog().notice("+++++++++++++++++ START PREVIEW +++++++++++++++++");
        avLog().info("Starting local preview");
        if (!previewTransaction_) previewTransaction_.emplace();
        preview_->startPreview();
        if (!initialStartPreviewRequest_) initialStartPreviewRequest_ = std::chrono::steady_clock::now();
        return;
    }
    avLog().info("Scheduling stop preview");
    avLog().info("Scheduling stopPreview in %f seconds", std::chrono::duration<double>(stopDelay_).count());
    const uint64_t generation = ++stopGeneration_;
    std::weak_ptr<LocalPreview> weak = weak_from_this();
    platform::dispatch::Queue::main()->after(stopDelay_, [weak, generation] {
        auto self = weak.lock();
        if (self && self->stopGeneration_ == generation) self->__reallyStopPreview();
    });
}

void LocalPreview::__reallyStopPreview() {
    if (!listeners_.empty()) return;
    avLog().notice("+++++++++++++++++ STOP PREVIEW +++++++++++++++++");
    avLog().info("Stopping local preview");
    preview_->stopPreview();
    previewTransaction_.reset();
}

void LocalPreview::didStartPreview() { avLog().info("didStartPreview"); }

void LocalPreview::didStopPreview() { __updatePreviewState(); }

void LocalPreview::didReceiveFirstPreviewFrameFromCamera(int cameraID) {
    avLog().info("%s (%@)", "didReceiveFirstPreviewFrameFromCamera:", platform::format("cameraID: %d", cameraID));
    if (initialStartPreviewRequest_)
        avLog().info("It took %f seconds to receive the first frame",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - *initialStartPreviewRequest_).count());
    initialStartPreviewRequest_.reset();
}

// The agent.

std::shared_ptr<IMAVDaemon> IMAVDaemon::create(IMAVDaemonSettings settings) {
    return std::make_shared<IMAVDaemon>(std::move(settings));
}

IMAVDaemon::IMAVDaemon(IMAVDaemonSettings settings)
    : settings_(std::move(settings)), birthDate_(std::chrono::system_clock::now()) {
    listeners_.reserve(2);
}

IMAVDaemon::~IMAVDaemon() {
    if (server_) server_->denyIncomingGrantRequests();
    if (notifyToken_) platform::notify::cancel(notifyToken_);
}

void IMAVDaemon::exitProcess(int status) const {
    if (settings_.exitProcess)
        settings_.exitProcess(status);
    else
        std::exit(status);
}

void IMAVDaemon::start() {
    avLog().notice("Opening up the grant MIG port");
    IMGrantPortServer::Configuration configuration;
    configuration.portName = kIMAVDaemonGrantPortName;
    configuration.log = avLog();
    configuration.couldNotCreateFormat = "[WARN] IMAVDaemonMIGInterface: Could not create server with name: %@";
    configuration.portDiedFormat = "[WARN] IMAVDaemonMIGInterface auth port died: %@";
    configuration.exitProcess = settings_.exitProcess;
    std::weak_ptr<IMAVDaemon> weak = weak_from_this();
    configuration.peerEventHandler = [weak](const std::shared_ptr<platform::ipc::Connection> &peer, const Value &event) {
        platform::dispatch::Queue::main()->async([weak, peer, event] {
            if (auto self = weak.lock()) self->handlePeerEvent(peer, event);
        });
    };
    // Observers tell by the name's state whether the agent runs.
    configuration.didAccept = [this] {
        if (platform::notify::registerCheck(kIMAVDaemonRunningNotification, &notifyToken_) == platform::notify::kStatusOK) {
            platform::notify::setState(notifyToken_, 1);
            platform::notify::post(kIMAVDaemonRunningNotification);
        }
    };
    configuration.didDeny = [this] {
        if (!notifyToken_) return;
        platform::notify::setState(notifyToken_, 0);
        platform::notify::post(kIMAVDaemonRunningNotification);
    };
    server_ = IMGrantPortServer::create(std::move(configuration));
    server_->acceptIncomingGrantRequests();
    avLog().notice("Now accepting grants, setup complete");
}

void IMAVDaemon::shutdown() {
    avLog().notice("Shutting down");
    _terminate();
}

void IMAVDaemon::_terminate() {
    {
        std::lock_guard lock(listenerLock_);
        if (!listeners_.empty()) {
            avLog().notice("Not terminating, we still have listeners: %@", static_cast<int64_t>(listeners_.size()));
            return;
        }
    }
    avLog().notice("No more listeners terminating");
    if (server_) server_->denyIncomingGrantRequests();
    avLog().info("Cleaning up local preview");
    localPreview_.reset();
    exitProcess(0);
}

size_t IMAVDaemon::listenerCount() const {
    std::lock_guard lock(listenerLock_);
    return listeners_.size();
}

void IMAVDaemon::handlePeerEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &event) {
    const int pid = static_cast<int>(peer->peer().pid());
    if (platform::ipc::isErrorEvent(event)) {
        if (event == platform::ipc::kErrorConnectionInvalid) {
            avLog().info("peer(%d) received NBX_ERROR_CONNECTION_INVALID", pid);
            avLog().info("localObjectDiedNotification: %@", static_cast<int64_t>(pid));
            removeListenerForConnection(peer.get());
            peer->cancel();
        } else if (event == platform::ipc::kErrorConnectionInterrupted) {
            avLog().info("peer(%d) received NBX_ERROR_CONNECTION_INTERRUPTED", pid);
        } else if (event == platform::ipc::kErrorTerminationImminent) {
            avLog().info("peer(%d) received NBX_ERROR_TERMINATION_IMMINENT", pid);
        }
        return;
    }
    if (!event.isDictionary()) {
        avLog().info("received unknown from peer(%d): %s", pid, event.description());
        return;
    }
    if (platform::relay::IMShouldLog("IMAVDaemonMIGInterface"))
        avLog().info("received message from peer(%d): %s", pid, event.description());
    if (const Value *setup = event.get("setup-request"); setup && setup->boolValue()) {
        const std::string portName = event.get("portName") ? event.get("portName")->stringValue() : std::string();
        const Value setupInfo = event.get("setupInfo") ? *event.get("setupInfo") : Value();
        Value response;
        const bool granted =
            daemonInterfaceShouldGrantAccessForPIDPortNameListenerConnectionSetupInfo(peer, pid, portName, setupInfo, &response);
        avLog().info("Port name request for: %@ from pid: %d granted: %@", portName, pid, granted ? "YES" : "NO");
        Value reply = platform::ipc::createReply(event);
        if (reply.isDictionary()) {
            if (!response.isNull()) reply.set("response", response);
            peer->send(reply);
        }
        return;
    }
    // A call of a listener: its connection is the call's context.
    const std::string invocation = event.get("invocation") ? event.get("invocation")->stringValue() : std::string();
    auto listenerID = listenerIDForConnection(peer.get());
    if (!listenerID) {
        avLog().error("[WARN] No listener found for local object: %@", static_cast<int64_t>(pid));
        return;
    }
    if (invocation == "startPreview") {
        avLog().info("Request from %@ to start preview", *listenerID);
        if (!localPreview_) {
            localPreview_ = std::make_shared<LocalPreview>(settings_.previewStopDelay);
        }
        localPreview_->startPreviewWithListenerID(*listenerID);
    } else if (invocation == "stopPreview") {
        avLog().info("Request from %@ to stop preview", *listenerID);
        if (localPreview_) localPreview_->stopPreviewWithListenerID(*listenerID);
    } else {
        avLog().info("received unknown from peer(%d): %s", pid, invocation);
    }
}

bool IMAVDaemon::daemonInterfaceShouldGrantAccessForPIDPortNameListenerConnectionSetupInfo(
    const std::shared_ptr<platform::ipc::Connection> &connection, pid_t pid, const std::string &portName,
    const Value &setupInfo, Value *setupResponse) {
    if (!connection->hasEntitlement(kIMAVDaemonEntitlement)) {
        avLog().error("[WARN] Not entitled, *Not* granting listener port: %@ pid: %d process: %@", portName,
                      static_cast<int>(pid), connection->peer().executable);
        return false;
    }
    avLog().info("Granting listener: %@ pid: %d setupInfo: %@", portName, static_cast<int>(pid), setupInfo);
    if (portName.empty()) {
        avLog().error("[WARN] Tried to set up listener (port: %@) with empty ID", portName);
        return false;
    }
    {
        std::lock_guard lock(listenerLock_);
        listeners_.push_back({connection, portName, pid});
        avLog().info("Set up listener object: %@   remote: %@   with listener ID: %@   pid: %d    connection: %p",
                     static_cast<int64_t>(listeners_.size()), static_cast<int64_t>(pid), portName,
                     static_cast<int>(pid), static_cast<const void *>(connection.get()));
        if (platform::relay::IMShouldLog("TimingLogs"))
            if (const Value *requested = setupInfo.get("agentRequested"); requested && requested->isDate())
                avLog().info("AvChatBroker took %f seconds to launch",
                             platform::dispatch::currentDateSinceReferenceDate() -
                                 requested->asDate()->secondsSinceReference);
        if (!transaction_) transaction_.emplace();
    }
    if (setupResponse) *setupResponse = Value::dictionary();  // the setup information is always empty
    return true;
}

std::optional<std::string> IMAVDaemon::listenerIDForConnection(const platform::ipc::Connection *connection) const {
    std::lock_guard lock(listenerLock_);
    for (const auto &l : listeners_)
        if (l.connection.lock().get() == connection) return l.listenerID;
    return std::nullopt;
}

void IMAVDaemon::removeListenerForConnection(const platform::ipc::Connection *connection) {
    std::lock_guard lock(listenerLock_);
    bool found = false;
    for (size_t i = listeners_.size(); i-- > 0;)
        if (listeners_[i].connection.expired() || listeners_[i].connection.lock().get() == connection) {
            _removeListenerAt(i);
            found = true;
        }
    if (!found) scheduleTerminationIfIdle();
}

void IMAVDaemon::_removeListenerAt(size_t index) {
    std::lock_guard lock(listenerLock_);
    const Listener listener = listeners_[index];
    avLog().info("%@: Removing listener ID: %@  (%@)", std::string("IMAVDaemon"), listener.listenerID,
                 static_cast<int64_t>(listener.pid));
    if (localPreview_) localPreview_->stopPreviewWithListenerID(listener.listenerID);
    listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(index));
    scheduleTerminationIfIdle();
}

void IMAVDaemon::scheduleTerminationIfIdle() {
    std::lock_guard lock(listenerLock_);
    if (!listeners_.empty()) return;
    transaction_.reset();
    avLog().info("No more listeners scheduling termination in %fs",
                 std::chrono::duration<double>(settings_.idleExitDelay).count());
    std::weak_ptr<IMAVDaemon> weak = weak_from_this();
    platform::dispatch::Queue::main()->after(settings_.idleExitDelay, [weak] {
        if (auto self = weak.lock()) self->_terminate();
    });
}

void IMAVDaemon::_pidSuspended(pid_t pid) {
    avLog().info("PID: %d was suspended", static_cast<int>(pid));
    std::lock_guard lock(listenerLock_);
    for (size_t i = listeners_.size(); i-- > 0;) {
        if (listeners_[i].pid != pid) continue;
        avLog().info("PID: %d was suspended", static_cast<int>(pid));
        avLog().info("Found suspended object: %@", listeners_[i].listenerID);
        auto connection = listeners_[i].connection.lock();
        _removeListenerAt(i);
        if (connection) connection->cancel();  // its end is invalidated
    }
}

void IMAVDaemon::logState() {
    std::lock_guard lock(listenerLock_);
    const auto &log = avLog();
    log.notice("======================================================================");
    log.notice("===== Listener Information ===========================================");
    log.notice("======================================================================");
    for (const auto &l : listeners_) {
        log.notice("Listener ID: %@", l.listenerID);
        log.notice("  Remote Object: %@", static_cast<int64_t>(l.pid));
        log.notice("  Local Object: %@", static_cast<int64_t>(l.pid));
        log.notice("");
    }
    std::string running;
    if (localPreview_)
        for (const auto &id : localPreview_->listenersRunningPreview()) running += (running.empty() ? "" : ", ") + id;
    log.notice("Listeners running local preview: %@", "(" + running + ")");
    log.notice("===================================");
    log.notice("======================================================================");
}

}  // namespace messaging
