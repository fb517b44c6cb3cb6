#include "messaging/agent/agent_frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <mutex>

#include "platform/dispatch/fd_source.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/launch/event_stream.h"
#include "platform/launch/system_shutdown.h"
#include "platform/notify/center.h"
#include "platform/relay/messaging_log.h"
#include "platform/shell/app_states.h"

namespace messaging {

namespace dispatch = platform::dispatch;

namespace {

// The signals reach the process through a pipe, written by an
// async-signal-safe handler and read by a source on a global queue.
struct SignalPipe {
    int fds[2] = {-1, -1};
    std::shared_ptr<dispatch::FdSource> source;
    std::mutex mutex;
    std::function<void(int)> handler;
};

SignalPipe &signalPipe() {
    static auto *pipe = new SignalPipe;  // signals may come until the very end
    return *pipe;
}

std::atomic<int> signalWriteFd{-1};

void catchSignal(int signal);

void onSignal(int signal) {
    const int fd = signalWriteFd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    const unsigned char byte = static_cast<unsigned char>(signal);
    const int saved = errno;
    [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
    errno = saved;
}

void catchSignal(int signal) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

void deliver(int signal) {
    if (signal == SIGPIPE) catchSignal(SIGINT);  // a later Ctrl-C is only logged
    auto &p = signalPipe();
    std::function<void(int)> handler;
    {
        std::lock_guard lock(p.mutex);
        handler = p.handler;
    }
    if (handler) dispatch::Queue::main()->async([handler, signal] { handler(signal); });
}

}  // namespace

void IMAgentInstallSignalHandling(std::function<void(int signal)> handler) {
    auto &p = signalPipe();
    std::lock_guard lock(p.mutex);
    p.handler = std::move(handler);
    if (p.source) return;
    if (::pipe2(p.fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signalWriteFd.store(p.fds[1]);
    const int readFd = p.fds[0];
    p.source = dispatch::FdSource::create(readFd, dispatch::FdSource::Kind::Read, dispatch::Queue::global());
    p.source->setEventHandler([readFd] {
        unsigned char bytes[64];
        ssize_t n;
        while ((n = ::read(readFd, bytes, sizeof bytes)) > 0)
            for (ssize_t i = 0; i < n; ++i) deliver(bytes[i]);
    });
    p.source->resume();
    for (int signal : {SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE}) catchSignal(signal);
}

void IMAgentHandleSignal(int signal, IMAgent &agent, const IMAgentFrameOptions &options) {
    switch (signal) {
        case SIGHUP:
        case SIGQUIT:
        case SIGTERM:
            options.log.notice("Quit - notifying about shutdown");
            platform::notify::Center::defaultCenter().post(IMAVDaemonShutdownNotification);
            options.log.notice("Quit - shutting down daemon");
            agent.shutdown();
            options.log.notice("Quit - goodbye!");
            break;
        case SIGUSR1:
            agent.logState();
            break;
        case SIGUSR2:
            options.log.notice("Reloading Logging Settings");
            platform::relay::IMReloadLoggingSettings();
            break;
        case SIGPIPE:
            break;  // SIGINT is caught from now on (deliver)
        default:
            options.log.notice(options.warningPrefix + "Unhandled signal: %d", signal);
            break;
    }
}

int IMAgentMain(const IMAgentFrameOptions &options, const std::function<std::shared_ptr<IMAgent>()> &sharedInstance) {
    // The agent is made below; until then a signal has nobody to tell.
    auto agentSlot = std::make_shared<std::weak_ptr<IMAgent>>();
    IMAgentInstallSignalHandling([agentSlot, options](int signal) {
        if (auto agent = agentSlot->lock()) IMAgentHandleSignal(signal, *agent, options);
    });
    if (options.registerMatchingStream)
        platform::launch::setEventStreamHandler(platform::launch::kNotificationEventStream, dispatch::Queue::main(),
                                                [](const platform::Value &) {});
    try {
        auto agent = sharedInstance();
        if (!agent) return 0;
        *agentSlot = agent;
        dispatch::RunLoop::main().run();
    } catch (const std::exception &e) {
        options.log.error(options.exceptionFormat, std::string(e.what()));
    }
    return 0;
}

bool IMAgentSystemIsShuttingDown(const platform::log::Handle &log, const std::string &warningFormat,
                                 const std::string &className) {
    if (!platform::launch::systemIsShuttingDown()) return false;
    if (warningFormat.find("%@") != std::string::npos)
        log.error(warningFormat, className);
    else
        log.error(warningFormat);
    return true;
}

std::shared_ptr<void> IMAgentWatchApplicationStates(const platform::log::Handle &log,
                                                    std::function<void(pid_t pid)> onSuspended) {
    auto monitor = platform::shell::ApplicationStateMonitor::create();
    if (!monitor) return nullptr;
    monitor->setHandler([log, onSuspended](const platform::shell::ApplicationInfo &info) {
        log.info("Application state changed: %@", platform::shell::applicationInfoToValue(info));
        if (info.pid > 0 && info.state == platform::shell::kApplicationStateSuspended) {
            log.notice(" => Pid %d suspended!", info.pid);
            const pid_t pid = info.pid;
            dispatch::Queue::main()->async([onSuspended, pid] { onSuspended(pid); });
        }
    });
    return std::shared_ptr<void>(monitor.get(), [monitor](void *) { monitor->invalidate(); });
}

}  // namespace messaging
