#pragma once
// voicesyncsvc's service: the listener of kAssistantServiceServiceName, one
// ASServiceClient per accepted connection, the count of open connections
// and the process's services monitor.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "assistant/services/host/service_client.h"
#include "assistant/services/host/services_monitor.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/proxy/listener.h"

namespace assistant {

// The daemon's settings domain: "StuckPluginTimeout" (seconds, 567 by
// default) and "HelperReplyTimeout" (seconds, 10).
inline constexpr const char *kServiceSettingsDomain = "com.ovrin.voicesyncsvc";
inline constexpr const char *kStuckPluginTimeoutKey = "StuckPluginTimeout";
inline constexpr const char *kHelperReplyTimeoutKey = "HelperReplyTimeout";

class ASServiceDaemon : public platform::proxy::ListenerDelegate,
                        public std::enable_shared_from_this<ASServiceDaemon> {
  public:
    struct Options {
        std::chrono::nanoseconds watchdogTimeout = kDefaultWatchdogTimeout;
        std::chrono::nanoseconds helperTimeout = kDefaultHelperReplyTimeout;
        ASServicesMonitor::ExitHandler exitHandler;  // null: end the process
        // Listen on this one (the launcher's) instead of making one.
        std::shared_ptr<platform::ipc::Listener> ipcListener;
        std::string serviceName = platform::assistant::kAssistantServiceServiceName;
    };
    // The time-outs of the settings domain.
    static Options optionsFromSettings();

    // Null, with error, when the service cannot be listened on.
    static std::shared_ptr<ASServiceDaemon> create(Options options, platform::Error *error = nullptr);
    ~ASServiceDaemon() override;

    void resume();
    uint32_t connectionCount() const;
    const std::shared_ptr<ASServicesMonitor> &monitor() const { return monitor_; }
    const std::shared_ptr<platform::dispatch::Queue> &listenerQueue() const { return queue_; }

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;

  private:
    ASServiceDaemon() = default;

    Options options_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::proxy::Listener> listener_;
    std::shared_ptr<ASServicesMonitor> monitor_;
    uint32_t connections_ = 0;  // on queue_
};

}  // namespace assistant
