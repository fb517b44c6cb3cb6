#pragma once
// The services monitor: counts the commands whose reply is still owed (the
// keep-alive count) and bounds every sync, snapshot and maintenance request
// with a watchdog. When one fires, the process is marked to end; it ends,
// with status 1, once no command is outstanding and the assistant daemon
// has been told which plug-in was stuck, so a fresh process serves the next
// request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/assistant/provider_service.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/runtime.h"

namespace assistant {

using platform::runtime::Id;

inline constexpr std::chrono::milliseconds kDefaultWatchdogTimeout{567'000};

class ASServicesMonitorDelegate {
  public:
    virtual ~ASServicesMonitorDelegate() = default;
    // Tells the assistant daemon; reply runs once the notice has left the
    // process, or at once when it cannot be sent.
    virtual void serviceMonitorWillCrashAssistantServiceDueToPluginAtPathReply(const std::string &path,
                                                                               std::function<void()> reply) = 0;
};

class ASServicesMonitor : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ASServicesMonitor, platform::runtime::QFObject)

    using CommandReply = std::function<void(Id, Id, Id)>;
    using Completion = std::function<void()>;
    using SnapshotCompletion = std::function<void(Id)>;
    // How the process ends; tests catch it.
    using ExitHandler = std::function<void(int status)>;

    ASServicesMonitor();
    ASServicesMonitor(std::chrono::nanoseconds watchdogTimeout, ExitHandler exitHandler);

    // The wrapped reply calls reply first, then counts the command done.
    CommandReply keepAliveWithReplyHandler(CommandReply reply);
    // The wrapped closure stops the watchdog and calls completion.
    Completion startWatchdogForPluginAtPathCompletion(const std::string &path, Completion completion);
    SnapshotCompletion startWatchdogForPluginAtPathSyncSnapshotCompletion(const std::string &path,
                                                                          SnapshotCompletion completion);
    void incrementKeepAliveCount();
    void decrementKeepAliveCount();

    void setDelegate(std::weak_ptr<ASServicesMonitorDelegate> delegate);

    // Read on the monitor's queue (tests).
    uint32_t keepAliveCount() const;
    bool abortPending() const;
    std::string stuckPluginPath() const;
    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }

    // The abort method, under this name.
    void __CRASH_DUE_TO_STUCK_PLUGIN__();

  private:
    std::shared_ptr<platform::assistant::VFWatchdogTimer> makeWatchdog(const std::string &path, bool snapshot);
    void stopWatchdog(const std::shared_ptr<platform::assistant::VFWatchdogTimer> &timer);
    void _restartDueToStuckPluginAtPath(const std::string &path);
    void _restartProcessIfNeeded();

    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::chrono::nanoseconds timeout_;
    ExitHandler exit_;
    // On queue_.
    uint32_t keepAliveCount_ = 0;
    platform::runtime::Sel abortMethod_ = nullptr;
    std::string stuckPluginPath_;
    bool noticeSent_ = false;
    std::weak_ptr<ASServicesMonitorDelegate> delegate_;
    std::atomic<uint64_t> nextTimer_{1};
    std::unordered_map<uint64_t, std::shared_ptr<platform::assistant::VFWatchdogTimer>> timers_;
};

}  // namespace assistant
