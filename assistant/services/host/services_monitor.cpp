#include "assistant/services/host/services_monitor.h"

#include <unistd.h>

#include <filesystem>

#include "platform/analytics/analytics.h"
#include "platform/log/log.h"

namespace assistant {

using namespace platform::runtime::literals;

namespace {

const platform::log::Handle &monitorLog() {
    static const platform::log::Handle log("com.ovrin.assistant", "ServicesMonitor");
    return log;
}

void exitProcess(int status) {
    // What the process gathered for analytics goes out first; then the
    // process ends without running destructors under threads still at work.
    platform::analytics::flush();
    _exit(status);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(ASServicesMonitor) {
    c.method<&ASServicesMonitor::__CRASH_DUE_TO_STUCK_PLUGIN__>("__CRASH_DUE_TO_STUCK_PLUGIN__");
}

ASServicesMonitor::ASServicesMonitor() : ASServicesMonitor(kDefaultWatchdogTimeout, exitProcess) {}

ASServicesMonitor::ASServicesMonitor(std::chrono::nanoseconds watchdogTimeout, ExitHandler exitHandler)
    : queue_(platform::dispatch::Queue::createSerial("com.ovrin.assistant.service.watchdog")),
      timeout_(watchdogTimeout),
      exit_(exitHandler ? std::move(exitHandler) : ExitHandler(exitProcess)) {}

ASServicesMonitor::CommandReply ASServicesMonitor::keepAliveWithReplyHandler(CommandReply reply) {
    monitorLog().info("%s ", "-[ASServicesMonitor keepAliveWithReplyHandler:]");
    incrementKeepAliveCount();
    auto self = std::static_pointer_cast<ASServicesMonitor>(shared_from_this());
    return [self, reply = std::move(reply)](Id a, Id b, Id c) {
        // The answer goes out before the count drops, so the last command's
        // reply leaves before an exit.
        if (reply) reply(a, b, c);
        self->decrementKeepAliveCount();
    };
}

void ASServicesMonitor::incrementKeepAliveCount() {
    auto self = std::static_pointer_cast<ASServicesMonitor>(shared_from_this());
    queue_->async([self] {
        ++self->keepAliveCount_;
        monitorLog().info("%s _keepAliveCount = %ld", "-[ASServicesMonitor incrementKeepAliveCount]",
                          static_cast<long>(self->keepAliveCount_));
    });
}

void ASServicesMonitor::decrementKeepAliveCount() {
    auto self = std::static_pointer_cast<ASServicesMonitor>(shared_from_this());
    queue_->async([self] {
        if (self->keepAliveCount_ > 0) --self->keepAliveCount_;
        monitorLog().info("%s _keepAliveCount = %ld", "-[ASServicesMonitor decrementKeepAliveCount]",
                          static_cast<long>(self->keepAliveCount_));
        self->_restartProcessIfNeeded();
    });
}

std::shared_ptr<platform::assistant::VFWatchdogTimer> ASServicesMonitor::makeWatchdog(const std::string &path,
                                                                                      bool snapshot) {
    std::weak_ptr<ASServicesMonitor> weak = std::static_pointer_cast<ASServicesMonitor>(shared_from_this());
    const uint64_t id = nextTimer_.fetch_add(1);
    auto timer = std::make_shared<platform::assistant::VFWatchdogTimer>(timeout_, queue_, [weak, path, snapshot, id] {
        auto self = weak.lock();
        if (!self) return;
        self->timers_.erase(id);
        if (snapshot)
            monitorLog().error("%s Sync-snapshot timed out, restarting as soon as there are no outstanding "
                               "commands. Stuck plugin %@",
                               "-[ASServicesMonitor startWatchdogForPluginAtPath:syncSnapshotCompletion:]", path);
        else
            monitorLog().error("%s Sync timed out, restarting as soon as there are no outstanding commands. Stuck "
                               "plugin %@",
                               "-[ASServicesMonitor startWatchdogForPluginAtPath:completion:]", path);
        self->_restartDueToStuckPluginAtPath(path);
    });
    // The monitor holds the timer until it fires or is stopped: a request
    // whose completion is dropped uncalled has not finished either.
    queue_->async([weak, id, timer] {
        if (auto self = weak.lock()) self->timers_.emplace(id, timer);
    });
    monitorLog().info("%s Starting watchdog timer", "-[ASServicesMonitor startWatchdogForPluginAtPath:]");
    timer->start();
    return timer;
}

void ASServicesMonitor::stopWatchdog(const std::shared_ptr<platform::assistant::VFWatchdogTimer> &timer) {
    timer->cancel();
    std::weak_ptr<ASServicesMonitor> weak = std::static_pointer_cast<ASServicesMonitor>(shared_from_this());
    queue_->async([weak, raw = timer.get()] {
        auto self = weak.lock();
        if (!self) return;
        std::erase_if(self->timers_, [raw](const auto &entry) { return entry.second.get() == raw; });
    });
}

ASServicesMonitor::Completion ASServicesMonitor::startWatchdogForPluginAtPathCompletion(const std::string &path,
                                                                                      Completion completion) {
    auto timer = makeWatchdog(path, false);
    std::weak_ptr<ASServicesMonitor> weak = std::static_pointer_cast<ASServicesMonitor>(shared_from_this());
    return [weak, timer, completion = std::move(completion)] {
        if (auto self = weak.lock()) self->stopWatchdog(timer);
        else timer->cancel();
        monitorLog().info("%s Stopped watchdog timer", "-[ASServicesMonitor startWatchdogForPluginAtPath:completion:]");
        if (completion) completion();
    };
}

ASServicesMonitor::SnapshotCompletion ASServicesMonitor::startWatchdogForPluginAtPathSyncSnapshotCompletion(
    const std::string &path, SnapshotCompletion completion) {
    auto timer = makeWatchdog(path, true);
    std::weak_ptr<ASServicesMonitor> weak = std::static_pointer_cast<ASServicesMonitor>(shared_from_this());
    return [weak, timer, completion = std::move(completion)](Id snapshot) {
        if (auto self = weak.lock()) self->stopWatchdog(timer);
        else timer->cancel();
        monitorLog().info("%s Stopped watchdog timer",
                          "-[ASServicesMonitor startWatchdogForPluginAtPath:syncSnapshotCompletion:]");
        if (completion) completion(snapshot);
    };
}

void ASServicesMonitor::setDelegate(std::weak_ptr<ASServicesMonitorDelegate> delegate) {
    auto self = std::static_pointer_cast<ASServicesMonitor>(shared_from_this());
    queue_->async([self, delegate = std::move(delegate)] { self->delegate_ = delegate; });
}

uint32_t ASServicesMonitor::keepAliveCount() const {
    uint32_t count = 0;
    queue_->sync([&] { count = keepAliveCount_; });
    return count;
}

bool ASServicesMonitor::abortPending() const {
    bool pending = false;
    queue_->sync([&] { pending = abortMethod_ != nullptr; });
    return pending;
}

std::string ASServicesMonitor::stuckPluginPath() const {
    std::string path;
    queue_->sync([&] { path = stuckPluginPath_; });
    return path;
}

void ASServicesMonitor::_restartDueToStuckPluginAtPath(const std::string &path) {
    const std::string text = "Stuck sync plugin: " + std::filesystem::path(path).filename().string();
    monitorLog().error("%s %@", "-[ASServicesMonitor _restartDueToStuckPluginAtPath:]", text);
    stuckPluginPath_ = path;
    abortMethod_ = "__CRASH_DUE_TO_STUCK_PLUGIN__"_sel;
    _restartProcessIfNeeded();
}

void ASServicesMonitor::_restartProcessIfNeeded() {
    if (!abortMethod_ || keepAliveCount_ != 0 || noticeSent_) return;
    noticeSent_ = true;
    auto self = std::static_pointer_cast<ASServicesMonitor>(shared_from_this());
    auto perform = [self] {
        self->queue_->async([self] {
            self->stuckPluginPath_.clear();
            platform::runtime::send<void>(self, self->abortMethod_);
        });
    };
    // Without a delegate the notice cannot be sent; the process ends all the
    // same rather than staying marked for good.
    auto delegate = delegate_.lock();
    if (!delegate) {
        monitorLog().error("%s No client to tell of the stuck plugin %@", "-[ASServicesMonitor _restartProcessIfNeeded]",
                           stuckPluginPath_);
        return perform();
    }
    delegate->serviceMonitorWillCrashAssistantServiceDueToPluginAtPathReply(stuckPluginPath_, perform);
}

void ASServicesMonitor::__CRASH_DUE_TO_STUCK_PLUGIN__() {
    monitorLog().error("%s ", "-[ASServicesMonitor __CRASH_DUE_TO_STUCK_PLUGIN__]");
    exit_(1);
}

}  // namespace assistant
