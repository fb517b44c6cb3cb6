#include "assistant/services/host/service_daemon.h"

#include "platform/launch/event_stream.h"
#include "platform/log/log.h"
#include "platform/prefs/duration.h"

namespace assistant {

namespace {

const platform::log::Handle &daemonLog() {
    static const platform::log::Handle log("com.ovrin.assistant", "Service");
    return log;
}

}  // namespace

ASServiceDaemon::Options ASServiceDaemon::optionsFromSettings() {
    Options options;
    options.watchdogTimeout = platform::prefs::copySecondsValue(
        kServiceSettingsDomain, kStuckPluginTimeoutKey,
        std::chrono::duration<double>(kDefaultWatchdogTimeout).count(), 24 * 3600.0);
    options.helperTimeout = platform::prefs::copySecondsValue(
        kServiceSettingsDomain, kHelperReplyTimeoutKey,
        std::chrono::duration<double>(kDefaultHelperReplyTimeout).count(), 600.0);
    return options;
}

std::shared_ptr<ASServiceDaemon> ASServiceDaemon::create(Options options, platform::Error *error) {
    std::shared_ptr<ASServiceDaemon> daemon(new ASServiceDaemon);
    daemon->options_ = std::move(options);
    daemon->queue_ = platform::dispatch::Queue::createSerial("com.ovrin.assistant.service.listener");
    daemon->listener_ = daemon->options_.ipcListener
                            ? platform::proxy::Listener::createWithIpcListener(daemon->options_.ipcListener)
                            : platform::proxy::Listener::createWithServiceName(daemon->options_.serviceName, error);
    if (!daemon->listener_) return nullptr;
    daemon->listener_->setDelegate(daemon);
    daemon->monitor_ =
        std::make_shared<ASServicesMonitor>(daemon->options_.watchdogTimeout, daemon->options_.exitHandler);
    // A launch event only wakes the process; its name is logged.
    platform::launch::setEventStreamHandler(
        platform::launch::kNotificationEventStream, daemon->queue_, [](const platform::Value &event) {
            const platform::Value *name = event.get("name");
            daemonLog().notice("%s Received NBX event from ravavud: %s", "-[ASServiceDaemon init]",
                               name ? name->stringValue() : std::string("(null)"));
        });
    return daemon;
}

ASServiceDaemon::~ASServiceDaemon() {
    if (listener_) {
        listener_->setDelegate({});
        listener_->invalidate();
    }
}

void ASServiceDaemon::resume() { listener_->resume(); }

uint32_t ASServiceDaemon::connectionCount() const {
    uint32_t n = 0;
    queue_->sync([&] { n = connections_; });
    return n;
}

bool ASServiceDaemon::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                        const std::shared_ptr<platform::proxy::Connection> &connection) {
    if (!connection->hasEntitlement(platform::assistant::kAssistantServiceEntitlement)) {
        daemonLog().error("%s Rejecting connection from pid %ld because it does not have entitlment %@",
                          "-[ASServiceDaemon listener:shouldAcceptNewConnection:]",
                          static_cast<long>(connection->peer().pid()),
                          std::string(platform::assistant::kAssistantServiceEntitlement));
        return false;
    }
    connection->setRemoteObjectInterface(platform::assistant::providerServiceDelegateInterface());
    connection->setExportedInterface(platform::assistant::providerServiceInterface());
    auto client = ASServiceClient::create(connection, monitor_, options_.helperTimeout);
    connection->setExportedObject(client);
    std::weak_ptr<ASServiceDaemon> weak = weak_from_this();
    connection->setInvalidationHandler([weak] {
        daemonLog().notice("%s Client disconnected from assistantd", "-[ASServiceDaemon listener:]");
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak] {
            auto daemon = weak.lock();
            if (!daemon) return;
            if (daemon->connections_ > 0) --daemon->connections_;
            if (daemon->connections_ == 0)
                daemonLog().notice("%s No more connections from assistantd", "-[ASServiceDaemon listener:]");
        });
    });
    // Counted on the daemon's queue before the connection resumes, so its
    // invalidation always comes after.
    queue_->async([weak] {
        if (auto daemon = weak.lock()) ++daemon->connections_;
    });
    return true;
}

}  // namespace assistant
