#include "platform/shell/remote_alert_host.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"
#include "platform/shell/remote_alert.h"
#include "platform/shell/ui_control.h"

extern char **environ;

namespace platform::shell {

using namespace runtime::literals;

namespace {

const log::Handle &hostLog() {
    static const auto *h = new log::Handle("com.ovrin.platform.shell", "remote-alert");
    return *h;
}

constexpr auto kTerminationGrace = std::chrono::seconds(3);

bool validProgramName(const std::string &name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c < 0x20) return false;
    return true;
}

}  // namespace

// The object the content calls: it holds the host weakly, so a content that
// stays connected keeps no dismissed host alive.
class WHLSRemoteAlertHostObject : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSRemoteAlertHostObject, platform::runtime::QFObject)
    std::weak_ptr<WHLSRemoteAlertHost> host;
    void setPreferredContentWidthHeight(double width, double height) {
        if (auto h = host.lock()) h->_contentToldSize(width, height);
    }
    void extensionRequestInputItemsWithReply(std::function<void(runtime::Id)> reply) {
        if (!reply) return;
        std::vector<runtime::Id> items;
        if (auto h = host.lock()) items = h->_inputItems();
        reply(std::make_shared<runtime::QFArray>(std::move(items)));
    }
};

PLATFORM_RUNTIME_REGISTER(WHLSRemoteAlertHostObject) {
    c.conformsTo(kWHLSRemoteAlertContentHostProtocol);
    c.method<&WHLSRemoteAlertHostObject::setPreferredContentWidthHeight>("setPreferredContentWidth:height:");
    c.method<&WHLSRemoteAlertHostObject::extensionRequestInputItemsWithReply>("extensionRequestInputItemsWithReply:");
}

std::shared_ptr<WHLSRemoteAlertHost> WHLSRemoteAlertHost::create() { return std::make_shared<WHLSRemoteAlertHost>(); }

std::shared_ptr<WHLSRemoteAlertHost> WHLSRemoteAlertHost::sharedHost() {
    static auto *host = new std::shared_ptr<WHLSRemoteAlertHost>(create());
    return *host;
}

WHLSRemoteAlertHost::~WHLSRemoteAlertHost() {
    std::lock_guard lock(mutex_);
    stopLocked();
}

std::optional<std::string> WHLSRemoteAlertHost::programNamed(const std::string &name) {
    if (!validProgramName(name)) return std::nullopt;
    // Only alerts installed as such run; the build's program beside the
    // host's own, which carries the build's entitlements, before the copy.
    const std::string installed = paths::resolve(std::string(kRemoteAlertProgramsFolder) + "/" + name + ".bundle/" + name);
    if (access(installed.c_str(), X_OK) != 0) return std::nullopt;
    const std::string built = paths::executableFolder() + "/" + name;
    if (access(built.c_str(), X_OK) == 0) return built;
    return installed;
}

bool WHLSRemoteAlertHost::presentProgramWithInputItems(const std::string &program, std::vector<runtime::Id> inputItems,
                                                       Error *error) {
    std::lock_guard lock(mutex_);
    stopLocked();
    auto listener = proxy::Listener::anonymousListener(error);
    if (!listener) return false;
    listener->setDelegate(weak_from_this());
    const std::string control = "com.ovrin.remote-alert.content-" + std::to_string(crypto::randomUInt32()) + "-" +
                                std::to_string(crypto::randomUInt32());
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        if (entry.rfind(std::string(kExtensionHostEndpointVariable) + "=", 0) == 0 ||
            entry.rfind("CORVEL_UI_CONTROL_SERVICE=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back(std::string(kExtensionHostEndpointVariable) + "=" + listener->serviceName());
    env.push_back("CORVEL_UI_CONTROL_SERVICE=" + control);
    std::vector<char *> envp;
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    inputItems_ = std::move(inputItems);
    size_.reset();
    controlService_ = control;
    listener_ = listener;
    // Accept only once the pid is known.
    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()); rc != 0) {
        if (error) *error = Error::make("com.ovrin.platform.shell", rc, "cannot start " + program + ": " + std::strerror(rc));
        listener_->invalidate();
        listener_.reset();
        return false;
    }
    pid_ = pid;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Reaped on a thread of its own.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        hostLog().notice("The alert's program %d ended", int(pid));
    }).detach();
    listener_->resume();
    hostLog().notice("Presenting the remote alert %s as %d", program, int(pid));
    return true;
}

bool WHLSRemoteAlertHost::listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &listener,
                                                           const std::shared_ptr<proxy::Connection> &connection) {
    std::lock_guard lock(mutex_);
    if (listener != listener_ || connection->peer().pid() != pid_ || connection_) {
        hostLog().error("Refusing %@ on the remote alert's endpoint: not the alert's program", connection->peer());
        return false;
    }
    auto object = std::make_shared<WHLSRemoteAlertHostObject>();
    object->host = weak_from_this();
    connection->setExportedInterface(WHLSRemoteAlertContentHostInterface());
    connection->setExportedObject(object);
    connection->setRemoteObjectInterface(WHLSRemoteAlertContentServiceInterface());
    std::weak_ptr<WHLSRemoteAlertHost> weak = weak_from_this();
    const proxy::Connection *raw = connection.get();
    connection->setInvalidationHandler([weak, raw] {
        auto host = weak.lock();
        if (!host) return;
        std::lock_guard lock(host->mutex_);
        if (host->connection_.get() == raw) host->connection_.reset();
    });
    connection_ = connection;
    connection->resume();
    connection->remoteObjectProxy()->callWithReply(
        "getPreferredContentSizeWithReplyBlock:"_sel, {}, [weak](const std::vector<runtime::Id> &results, const auto &error) {
            auto host = weak.lock();
            if (!host || error || results.size() != 2) return;
            auto w = proxy::unbox<double>(results[0]), h = proxy::unbox<double>(results[1]);
            if (w && h) host->_contentToldSize(*w, *h);
        });
    return true;
}

void WHLSRemoteAlertHost::_contentToldSize(double width, double height) {
    if (!std::isfinite(width) || !std::isfinite(height) || width < 0 || height < 0 || width > 1e5 || height > 1e5) return;
    std::function<void(double, double)> handler;
    {
        std::lock_guard lock(mutex_);
        size_ = std::make_pair(width, height);
        handler = sizeHandler_;
    }
    hostLog().info("The remote alert's content asks for %gx%g", width, height);
    if (handler) handler(width, height);
}

std::vector<runtime::Id> WHLSRemoteAlertHost::_inputItems() const {
    std::lock_guard lock(mutex_);
    return inputItems_;
}

void WHLSRemoteAlertHost::dismiss() {
    std::lock_guard lock(mutex_);
    stopLocked();
}

void WHLSRemoteAlertHost::stopLocked() {
    if (connection_) connection_->invalidate();
    connection_.reset();
    if (listener_) listener_->invalidate();
    listener_.reset();
    if (pidfd_ >= 0) {
        syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
        // One that does not end when asked is ended after the grace.
        const int pidfd = pidfd_;
        std::thread([pidfd] {
            std::this_thread::sleep_for(kTerminationGrace);
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            close(pidfd);
        }).detach();
    }
    pidfd_ = -1;
    pid_ = 0;
    inputItems_.clear();
    size_.reset();
    controlService_.clear();
}

bool WHLSRemoteAlertHost::isPresenting() const {
    std::lock_guard lock(mutex_);
    return pid_ != 0;
}

bool WHLSRemoteAlertHost::isConnected() const {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}

std::optional<std::pair<double, double>> WHLSRemoteAlertHost::preferredContentSize() const {
    std::lock_guard lock(mutex_);
    return size_;
}

void WHLSRemoteAlertHost::setPreferredContentSizeHandler(std::function<void(double, double)> handler) {
    std::lock_guard lock(mutex_);
    sizeHandler_ = std::move(handler);
}

std::string WHLSRemoteAlertHost::contentControlService() const {
    std::lock_guard lock(mutex_);
    return controlService_;
}

void performRemoteAlertControl(const Value &request, const std::function<void(Value reply)> &done) {
    Value reply = Value::dictionary();
    auto host = WHLSRemoteAlertHost::sharedHost();
    const Value *verb = request.get("verb");
    const std::string v = verb && verb->asString() ? *verb->asString() : "";
    if (v == "state") {
        reply.set("result", true);
        reply.set("presenting", host->isPresenting());
        reply.set("connected", host->isConnected());
        if (auto size = host->preferredContentSize()) {
            reply.set("width", size->first);
            reply.set("height", size->second);
        }
        return done(reply);
    }
    if (v == "dismiss") {
        host->dismiss();
        reply.set("result", true);
        return done(reply);
    }
    if (v == "ui") {
        const Value *inner = request.get("request");
        const std::string service = host->contentControlService();
        if (!inner || !inner->isDictionary() || service.empty()) {
            reply.set("result", false);
            reply.set("error", service.empty() ? "no remote alert is shown" : "no request");
            return done(reply);
        }
        // The content answers once its screen has settled: not on the main thread.
        Value copy = *inner;
        std::thread([service, copy, done] {
            Error error;
            Value answer = appUIControl(service, copy, &error);
            if (answer.isNull()) {
                answer = Value::dictionary();
                answer.set("result", false);
                answer.set("error", error.localizedDescription());
            }
            dispatch::Queue::main()->async([done, answer] { done(answer); });
        }).detach();
        return;
    }
    reply.set("result", false);
    reply.set("error", "unknown alert verb");
    done(reply);
}

}  // namespace platform::shell
