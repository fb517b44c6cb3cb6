// The runtime's companion connections over IPC (companion_wire.h): the
// process's connection maker unless a test installs its own.

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/appruntime/companion_connection.h"
#include "platform/appruntime/companion_wire.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

// startNative() copies this list to build the extension's environment, leaving this process's own
// variables unchanged.
extern char **environ;

namespace platform::appruntime {

namespace {

using namespace std::chrono_literals;

const log::Handle &hostLog() {
    static const auto *h = new log::Handle("com.ovrin.appruntime", "companion");
    return *h;
}

// How long an extension has to connect and answer the hello.
constexpr auto kHelloBound = 10s;

// Gives null both for a missing key and for a value that is not a string, so callers test once.
// The string belongs to the message and must not be used after it is gone.
const std::string *stringAt(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v ? v->asString() : nullptr;
}

// The program of an installed extension: its record's, else the one its
// Info.plist names inside its folder (a plain name, never a path).
std::string executableOfExtension(const appregistry::ApplicationRecord &record) {
    // An empty result means that no program was found, and start() then tries the next plugin. The
    // name from Info.plist is joined to the folder, so one that could lead elsewhere is refused:
    // "Clock" gives folder/Clock, while "..", "bin/Clock" and "/bin/sh" all give an empty string.
    if (!record.executable.empty())
        return record.executable.front() == '/' ? paths::resolve(record.executable) : record.executable;
    auto folder = appregistry::resolveBundleFolder(record.bundleFolder);
    if (!folder) return {};
    auto info = plist::readFile(*folder + "/Info.plist");
    const Value *name = info ? info->get("CFBundleExecutable") : nullptr;
    const std::string *exe = name ? name->asString() : nullptr;
    if (!exe || exe->empty() || *exe == "." || *exe == ".." || exe->find('/') != std::string::npos) return {};
    return *folder + "/" + *exe;
}

// A native extension's process, signalled through its pidfd so that a pid
// used again after the reaper never gets our signal.
struct ExtensionProcess {
    // The connection and the reaper thread share this object, so the pidfd stays open until both
    // have let go of it. A pidfd of -1 means it could not be opened, and terminate() then does
    // nothing.
    pid_t pid = 0;
    int pidfd = -1;
    ~ExtensionProcess() {
        if (pidfd >= 0) close(pidfd);
    }
    void terminate() const {
        if (pidfd >= 0) syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
    }
};

// The host's end of one companion connection. start() picks a native extension or the phone,
// attach() sends the hello and helloAnswered() makes the connection usable; a failure on the way
// ends in fail(), a later loss in lost(). Set-up and incoming events run on the serial queue_,
// while the public methods may be called from elsewhere and reach shared fields through mutex_.
// The completion and the delegate are called on the main queue.
class IpcCompanionConnection : public GVNotificationCompanionConnection {
  public:
    explicit IpcCompanionConnection(std::weak_ptr<GVCompanionConnectionDelegate> delegate)
        : delegate_(std::move(delegate)),
          queue_(dispatch::Queue::createSerial("com.ovrin.appruntime.companion")),
          client_(Value::Uuid::random().string()) {}
    // No weak pointer can be locked by now, so queued blocks find nothing to act on, and
    // tearDown() has to be called directly.
    ~IpcCompanionConnection() override { tearDown(); }

    void connectToAppBundleIDEnableImageCacheCompletion(const std::string &bundleID, bool imageCache,
                                                        std::function<void()> completion) override {
        // The queued block holds a weak pointer, so a connection dropped before its turn is not
        // started and its completion is not called.
        auto weak = weakSelf();
        queue_->async([weak, bundleID, imageCache, completion] {
            if (auto self = weak.lock()) self->start(bundleID, imageCache, completion);
        });
    }
    // The answer is a snapshot taken at the time of the call, delivered later on the main queue.
    // The pid is 0 when no process was started here, as with an extension on the phone.
    void useRemoteInterface(std::function<void(bool, int32_t)> completion) override {
        bool local;
        int32_t pid;
        {
            std::lock_guard lock(mutex_);
            local = local_;
            pid = process_ ? process_->pid : 0;
        }
        dispatch::Queue::main()->async([completion, local, pid] { completion(local, pid); });
    }
    // Empty until the hello is answered and again after tearDown(). post() and received() use that
    // as their test for a usable connection. It takes mutex_, which is not recursive, so it must
    // not be called with the lock held.
    std::string clientIdentifier() const override {
        std::lock_guard lock(mutex_);
        return usable_ ? client_ : std::string();
    }
    std::string serverIdentifier() const override {
        std::lock_guard lock(mutex_);
        return server_;
    }
    bool isExtensionDebugging() const override {
        std::lock_guard lock(mutex_);
        return debugging_;
    }
    bool isLocal() const override {
        std::lock_guard lock(mutex_);
        return local_;
    }

    void notificationActivated() override { post("activated", Value::dictionary()); }
    void notificationWillDeactivate() override { post("willDeactivate", Value::dictionary()); }
    void invalidate() override {
        // The flag is set before the teardown, so a start() still waiting on the queue returns at
        // once and the connection error that follows is not reported to the delegate as a loss.
        invalidated_ = true;
        tearDown();
        // A set-up already under way on the queue may have made more since.
        auto weak = weakSelf();
        queue_->async([weak] {
            if (auto self = weak.lock()) self->tearDown();
        });
    }
    void interfaceControllerActivate(const std::string &c) override { controllerEvent(c, "activate"); }
    void interfaceControllerDidAppear(const std::string &c) override { controllerEvent(c, "didAppear"); }
    void interfaceControllerWillDisappear(const std::string &c) override { controllerEvent(c, "willDisappear"); }
    void interfaceControllerDeactivate(const std::string &c) override { controllerEvent(c, "deactivate"); }
    void interfaceControllerRelease(const std::string &c) override { controllerEvent(c, "release"); }
    void createCompanionController(const std::string &c, const std::string &className, const Value &properties,
                                   const Value &info) override {
        post("create", {{"c", Value(c)}, {"class", Value(className)}, {"properties", properties}, {"info", info}});
    }
    void sendActionWithValue(const std::string &c, const std::string &action, const Value &value) override {
        post("action", {{"c", Value(c)}, {"action", Value(action)}, {"value", value}});
    }
    void setValueForKey(const std::string &c, const Value &value, const std::string &key) override {
        post("setValue", {{"c", Value(c)}, {"value", value}, {"key", Value(key)}});
    }
    void setPropertiesForInterfaceObjectNamed(const std::string &c, const Value &properties,
                                              const std::string &name) override {
        post("setProperties", {{"c", Value(c)}, {"properties", properties}, {"name", Value(name)}});
    }
    void interfaceDidScrollToTop(const std::string &c) override { scroll(c, "top"); }
    void interfaceOffsetDidScrollToTop(const std::string &c) override { scroll(c, "offsetTop"); }
    void interfaceOffsetDidScrollToBottom(const std::string &c) override { scroll(c, "offsetBottom"); }
    void additionalNotification(const std::string &c, const Value &archived) override {
        post("additional", {{"c", Value(c)}, {"notification", archived}});
    }
    // Remote and local notifications share one message and differ in its "remote" flag alone.
    void fetchTextSuggestionsForRemoteNotification(const std::string &c, const std::string &action,
                                                   const Value &notification) override {
        suggestions(c, action, notification, true);
    }
    void fetchTextSuggestionsForLocalNotification(const std::string &c, const std::string &action,
                                                  const Value &notification) override {
        suggestions(c, action, notification, false);
    }
    void sendLogMessage(const std::string &text) override { post("log", {{"text", Value(text)}}); }

  private:
    // shared_from_this() needs a living shared owner, so this must not be called from the
    // constructor or from anything the destructor runs, tearDown() included.
    std::weak_ptr<IpcCompanionConnection> weakSelf() {
        return std::static_pointer_cast<IpcCompanionConnection>(shared_from_this());
    }

    // On queue_.
    void start(const std::string &bundleID, bool imageCache, const std::function<void()> &completion) {
        if (invalidated_) return;  // the host let go before it began
        bundleID_ = bundleID;
        imageCache_ = imageCache;
        completion_ = completion;
        Error error;
        std::string executable;
        // The first plugin with a program wins. If three plugins give "", "/a/x" and "/b/y", the
        // loop stops at "/a/x". A failure to start that one fails the set-up; neither the next
        // plugin nor the phone is tried after it.
        for (const auto &plugin : appregistry::pluginsOfApplication(bundleID, &error))
            if (!(executable = executableOfExtension(plugin)).empty()) break;
        // With no program on this device the extension is looked for on the phone.
        if (executable.empty()) return connectToPhone();
        startNative(executable);
    }

    void startNative(const std::string &executable) {
        if (access(executable.c_str(), X_OK) != 0) return fail("the extension has no executable: " + executable);
        // A new random name for each start keeps connections that run at the same time from
        // sharing a service.
        const std::string service = kCompanionHostServicePrefix + Value::Uuid::random().string();
        Error error;
        // The service is listening before the process is spawned, so the extension can connect as
        // soon as it runs.
        auto listener = ipc::Listener::create(service, queue_, &error);
        if (!listener) return fail("cannot listen for the extension: " + error.description());
        auto weak = weakSelf();
        listener->setEventHandler([weak](const ipc::ListenerEvent &event) {
            if (auto self = weak.lock()) self->accepted(event);
            else if (event.peer) event.peer->cancel();
        });
        listener->activate();

        std::vector<std::string> env;
        for (char **e = environ; e && *e; ++e) {
            const std::string entry = *e;
            // Inherited values of the two variables are left out, because getenv() could otherwise
            // return an old entry instead of the one added below. The "=" is part of the
            // comparison, so a longer name that begins the same way is kept.
            if (entry.rfind(std::string(kCompanionServiceEnvironment) + "=", 0) == 0 ||
                entry.rfind(std::string(kCompanionAppEnvironment) + "=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        env.push_back(std::string(kCompanionServiceEnvironment) + "=" + service);
        env.push_back(std::string(kCompanionAppEnvironment) + "=" + bundleID_);
        // These pointers lead into the strings of env, so env must not be changed or destroyed
        // before posix_spawn() has returned.
        std::vector<char *> envp;
        for (auto &entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // argv takes pointers to writable characters, which the const path cannot give, hence the
        // copy.
        std::string program = executable;
        char *argv[] = {program.data(), nullptr};
        pid_t pid = 0;
        // posix_spawn() returns the error number itself and need not set errno. The listener is
        // not yet stored in listener_, so the tearDown() inside fail() would not find it and it is
        // cancelled here.
        if (int rc = posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, envp.data()); rc != 0) {
            listener->cancel();
            return fail(std::string("cannot start the extension: ") + std::strerror(rc));
        }
        auto process = std::make_shared<ExtensionProcess>();
        process->pid = pid;
        // The pidfd is opened before the reaper thread starts to wait. An extension that has
        // already exited stays a zombie until then, so the pid still belongs to it.
        process->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        {
            // The listener was given queue_, the serial queue this code runs on, so accepted()
            // cannot run until this method returns, and by then process_ is set even if the
            // extension connects at once.
            std::lock_guard lock(mutex_);
            listener_ = listener;
            process_ = process;
            local_ = true;
        }
        hostLog().notice("Started the extension of %s as %d", bundleID_, int(pid));
        // Reaped on a thread of its own; an end before the hello fails the set-up.
        std::thread([weak, queue = queue_, process, bundleID = bundleID_] {
            // The thread shares the process record but holds the connection weakly, so a
            // long-running extension does not keep the connection alive.
            int status = 0;
            // A signal handled by this thread can interrupt the wait, which is then started again.
            while (waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
            }
            hostLog().notice("The extension of %s ended (%s %d)", bundleID, WIFSIGNALED(status) ? "signal" : "status",
                             WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            queue->async([weak] {
                if (auto self = weak.lock()) self->extensionEnded();
            });
        }).detach();
        boundHello();
    }

    void connectToPhone() {
        Error error;
        // On this path process_ stays null and local_ stays false, and there is no listener
        // because the host itself connects.
        auto connection = ipc::Connection::createForService(kPhoneCompanionService, queue_, &error);
        if (!connection) return fail("cannot reach the phone: " + error.description());
        attach(connection);
        boundHello();
    }

    // The timer is not cancelled when the hello is answered; it fires anyway and finds
    // established_ set. If the set-up has already failed, fail() returns at done_.
    void boundHello() {
        auto weak = weakSelf();
        queue_->after(kHelloBound, [weak] {
            auto self = weak.lock();
            if (self && !self->established_) self->fail("the extension did not answer in time");
        });
    }

    void accepted(const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        pid_t expected;
        {
            // Without a process the expected pid is 0.
            std::lock_guard lock(mutex_);
            expected = process_ ? process_->pid : 0;
        }
        // One peer is taken, and it must be the process started here. If that is 4210 and a peer
        // with pid 4300 connects first, the peer is cancelled but the listener stays, so 4210 can
        // still get in.
        if (connection() || done_ || event.peer->peer().pid() != expected) {
            hostLog().error("Refusing a companion peer %@ that is not the extension started for %s",
                            event.peer->peer(), bundleID_);
            event.peer->cancel();
            return;
        }
        std::shared_ptr<ipc::Listener> listener;
        {
            std::lock_guard lock(mutex_);
            // Once the right peer has come the listener is no longer needed. It is moved out under
            // the lock and cancelled outside it.
            listener = std::move(listener_);
        }
        if (listener) listener->cancel();
        attach(event.peer);
    }

    void attach(const std::shared_ptr<ipc::Connection> &connection) {
        {
            std::lock_guard lock(mutex_);
            // Stored before activation, so that a tearDown() from another thread can find and
            // cancel it. post() still sends nothing, as usable_ is false until the hello is
            // answered.
            connection_ = connection;
        }
        auto weak = weakSelf();
        connection->setEventHandler([weak](const Value &event) {
            if (auto self = weak.lock()) self->received(event);
        });
        connection->activate();
        Value hello = Value::dictionary();
        hello.set(kCompanionMessageKey, "hello");
        hello.set("bundleID", bundleID_);
        hello.set("imageCache", imageCache_);
        hello.set("client", client_);
        // The reply comes back on queue_, in turn with the timer and the connection's events, so
        // these need no lock to agree on established_ and done_.
        connection->sendWithReply(hello, queue_, [weak](const Value &reply) {
            if (auto self = weak.lock()) self->helloAnswered(reply);
        });
    }

    void helloAnswered(const Value &reply) {
        // A reply may come after the time limit has failed the set-up or after the host has let
        // go, and must not bring the connection back to life.
        if (done_ || established_ || invalidated_) return;
        if (ipc::isErrorEvent(reply) || !reply.isDictionary())
            return fail("the extension of " + bundleID_ + " cannot be reached");
        const Value *server = reply.get("server");
        const Value *debugging = reply.get("debugging");
        {
            std::lock_guard lock(mutex_);
            // Both entries are optional: a missing or non-string "server" becomes an empty string,
            // and a missing "debugging" counts as false.
            server_ = server && server->asString() ? *server->asString() : std::string();
            debugging_ = debugging && debugging->boolValue();
            usable_ = true;
        }
        // Set after the locked fields, and from here on received() passes messages on and a lost
        // connection counts as a loss instead of a failed set-up.
        established_ = true;
        hostLog().notice("Companion connection %s to the extension %s of %s", client_, serverIdentifier(), bundleID_);
        // A host that lets go before the completion's turn on the main queue
        // hears nothing more, as one that let go before the set-up began.
        if (auto completion = std::move(completion_))
            dispatch::Queue::main()->async([weak = weakSelf(), completion] {
                auto self = weak.lock();
                if (!self || !self->invalidated_) completion();
            });
    }

    void received(const Value &event) {
        if (ipc::isErrorEvent(event)) {
            // Other error events are ignored and leave the connection as it is.
            if (event == ipc::kErrorConnectionInvalid || event == ipc::kErrorConnectionInterrupted) lost();
            return;
        }
        // Anything sent before the hello is answered is dropped, including the "connected" with
        // which a native extension opens the connection.
        if (!established_) return;
        auto weak = weakSelf();
        dispatch::Queue::main()->async([weak, event, delegate = delegate_] {
            auto self = weak.lock();
            auto d = delegate.lock();
            // Checked again on the main queue, since the connection may have been torn down after
            // the message was queued. Such a message is dropped without a log entry.
            if (!self || !d || self->clientIdentifier().empty()) return;
            if (!deliverCompanionMessage(*d, self.get(), event))
                hostLog().error("Dropping a malformed companion message from the extension of %s", self->bundleID_);
        });
    }

    // After the hello the end of the process is not reported from here; the connection's own error
    // event leads to lost().
    void extensionEnded() {
        if (!established_) fail("the extension of " + bundleID_ + " ended before it answered");
    }

    // The connection is gone after it was established: the delegate hears
    // of it once; before, it is a set-up failure.
    void lost() {
        // done_ is set before tearDown(), because cancelling the connection can bring another
        // error event, which must not reach the delegate as a second loss.
        if (invalidated_) return;  // the host's own doing
        if (!established_) return fail("the extension of " + bundleID_ + " cannot be reached");
        if (done_) return;
        done_ = true;
        {
            std::lock_guard lock(mutex_);
            usable_ = false;
        }
        tearDown();
        auto weak = weakSelf();
        dispatch::Queue::main()->async([weak, delegate = delegate_] {
            auto self = weak.lock();
            auto d = delegate.lock();
            if (self && d) d->companionConnectionDirectExtensionConnectionWasInvalidated(self.get());
        });
    }

    // Several causes can report the same failure, and the first one wins. If the extension exits
    // after 2 seconds, extensionEnded() fails the set-up, and the timer at 10 seconds returns at
    // done_. Dropping completion_ means that the host hears of the failure through the delegate
    // and not through the completion as well.
    void fail(const std::string &why) {
        if (done_) return;
        done_ = true;
        completion_ = nullptr;
        hostLog().error("Companion connection %s: %s", client_, why);
        tearDown();
        auto weak = weakSelf();
        dispatch::Queue::main()->async([weak, delegate = delegate_, why] {
            auto self = weak.lock();
            auto d = delegate.lock();
            if (self && d)
                d->companionConnectionDirectNBXSetupDidFailWithError(
                    self.get(), Error::make(kCompanionErrorDomain, kCompanionErrorNoExtension, why));
        });
    }

    // Any thread.
    void tearDown() {
        // The connection and listener are moved out under the lock and cancelled after it is
        // released, so that code run by cancel() can take mutex_ itself. A second call finds them
        // null, which makes repeated calls harmless. process_ is copied and kept, so
        // useRemoteInterface() still reports its pid and a later call signals through the same
        // pidfd.
        std::shared_ptr<ipc::Connection> connection;
        std::shared_ptr<ipc::Listener> listener;
        std::shared_ptr<ExtensionProcess> process;
        {
            std::lock_guard lock(mutex_);
            usable_ = false;
            connection = std::move(connection_);
            listener = std::move(listener_);
            process = process_;
        }
        if (connection) connection->cancel();
        if (listener) listener->cancel();
        if (process) process->terminate();
    }

    std::shared_ptr<ipc::Connection> connection() const {
        std::lock_guard lock(mutex_);
        return connection_;
    }
    // Builds the dictionary from the pairs and hands it to the overload below; if a key is given
    // twice, the later entry replaces the earlier.
    void post(const char *name, std::initializer_list<std::pair<const char *, Value>> entries) {
        Value m = Value::dictionary();
        for (const auto &entry : entries) m.set(entry.first, entry.second);
        post(name, std::move(m));
    }
    void post(const char *name, Value message) {
        // The local pointer keeps the connection object alive through the send, even if another
        // thread tears this down meanwhile.
        auto c = connection();
        // Messages sent before the hello is answered or after the teardown are dropped silently,
        // not kept for later.
        if (!c || clientIdentifier().empty()) return;
        message.set(kCompanionMessageKey, name);
        c->send(message);
    }
    void controllerEvent(const std::string &c, const char *event) {
        post("controller", {{"c", Value(c)}, {"event", Value(event)}});
    }
    void scroll(const std::string &c, const char *event) { post("scroll", {{"c", Value(c)}, {"event", Value(event)}}); }
    void suggestions(const std::string &c, const std::string &action, const Value &notification, bool remote) {
        post("suggestions",
             {{"c", Value(c)}, {"action", Value(action)}, {"notification", notification}, {"remote", Value(remote)}});
    }

    // Held weakly, so the connection does not keep its delegate alive. Like queue_ and client_ it
    // is const and can be read without the lock.
    const std::weak_ptr<GVCompanionConnectionDelegate> delegate_;
    const std::shared_ptr<dispatch::Queue> queue_;
    const std::string client_;

    // queue_ only.
    std::string bundleID_;
    bool imageCache_ = false;
    // Taken by helloAnswered() or cleared by fail(), so it is used at most once.
    std::function<void()> completion_;
    // Stays true after a loss, which lets lost() tell a broken connection from a set-up that never
    // finished.
    bool established_ = false;
    // Set when a failure or a loss is reported, so that the delegate hears of one or the other and
    // just once.
    bool done_ = false;
    // Atomic because invalidate() may set it on any thread while queue_ and the main queue read
    // it.
    std::atomic<bool> invalidated_{false};

    // Guards the fields below. It is held just long enough to copy, move or set them, not while
    // calling other objects.
    mutable std::mutex mutex_;
    std::shared_ptr<ipc::Connection> connection_;
    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<ExtensionProcess> process_;
    std::string server_;
    // usable_ is true from the hello's answer until tearDown(), whereas local_ keeps its value
    // after the connection has ended.
    bool local_ = false, debugging_ = false, usable_ = false;
};

}  // namespace

// Turns one message from the extension into one delegate call. Each branch checks its entries
// before calling, so false means that the delegate was not called at all.
bool deliverCompanionMessage(GVCompanionConnectionDelegate &delegate, GVNotificationCompanionConnection *connection,
                             const Value &message) {
    const std::string *name = stringAt(message, kCompanionMessageKey);
    if (!name) return false;
    if (*name == "value") {
        const std::string *c = stringAt(message, "c"), *key = stringAt(message, "key");
        const Value *property = message.get("property");
        const Value *value = message.get("value");
        // The property may be missing, and is then passed as an empty string, but a property of
        // another type makes the message malformed.
        if (!c || !key || !value || (property && !property->asString())) return false;
        delegate.companionConnectionInterfaceViewControllerSetValueForKeyProperty(
            connection, *c, *value, *key, property ? *property->asString() : std::string());
        return true;
    }
    if (*name == "userActivity") {
        const Value *activity = message.get("activity");
        // A missing activity is passed on as an empty dictionary; one of another type is refused.
        if (activity && !activity->isDictionary()) return false;
        delegate.companionConnectionUserActivity(connection, activity ? *activity : Value::dictionary());
        return true;
    }
    if (*name == "present") {
        const std::string *c = stringAt(message, "c"), *type = stringAt(message, "type");
        if (!c || !type) return false;
        delegate.companionConnectionInterfaceViewControllerPresentNotificationWithType(connection, *c, *type);
        return true;
    }
    if (*name == "textSuggestions") {
        const std::string *c = stringAt(message, "c"), *action = stringAt(message, "action");
        const Value *list = message.get("suggestions");
        if (!c || !action || !list || !list->asArray()) return false;
        std::vector<std::string> suggestions;
        for (const Value &s : *list->asArray()) {
            // One bad entry refuses the whole list: "yes", 5, "no" gives no suggestions rather
            // than two.
            if (!s.asString()) return false;
            suggestions.push_back(*s.asString());
        }
        delegate.companionConnectionTextSuggestionsForNotificationActionWithIDControllerWithID(connection, suggestions,
                                                                                               *action, *c);
        return true;
    }
    // An unknown name is treated like a malformed message, and received() logs it as one.
    return false;
}

std::shared_ptr<GVNotificationCompanionConnection> makeIpcCompanionConnection(
    std::weak_ptr<GVCompanionConnectionDelegate> delegate) {
    // The object must be owned by a shared_ptr from the start, because its methods reach
    // themselves through shared_from_this().
    return std::make_shared<IpcCompanionConnection>(std::move(delegate));
}

}  // namespace platform::appruntime
