/*
 * Runs apps as child processes for connected peers and keeps a record per pair of peer and bundle
 * identifier. handle() starts or stops a child; a detached thread waits for it and posts its end
 * to the queue, where ended() drops the record and tells the owner. The terminating flag set by
 * stop() and stopAll() silences that last report. The map has no lock, so callers must be on the
 * same queue that ended() runs on.
 */
#include "platform/shell/alternate_app_host.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/appregistry/app_registry.h"
#include "platform/ipc/reply.h"
#include "platform/log/log.h"
#include "platform/shell/alternate_system_app.h"
#include "platform/shell/app_states.h"

extern char **environ;

namespace platform::shell {

namespace {

const log::Handle &hostLog() {
    static auto *h = new log::Handle("com.ovrin.corvel-shelld", "alternate-app");
    return *h;
}

void sendEvent(const std::shared_ptr<ipc::Connection> &peer, Value::Dictionary event) {
    if (peer) peer->send(Value(std::move(event)));
}

}  // namespace

AlternateAppHost::~AlternateAppHost() {
    // The kill goes through the descriptors, so it has to come before they are closed.
    stopAll();
    // Their ends are no longer told here: the reapers wait by pid.
    for (auto &[key, app] : apps_)
        if (app.pidfd >= 0) close(app.pidfd);
}

void AlternateAppHost::stopAll() {
    for (auto &[key, app] : apps_) {
        // A signal sent through a pidfd reaches this child or nobody, while a bare pid may have
        // passed to another process once the child is reaped.
        if (app.pidfd >= 0) syscall(SYS_pidfd_send_signal, app.pidfd, SIGKILL, nullptr, 0);
        app.terminating = true;
    }
}

void AlternateAppHost::stop(Running &app) {
    // A repeated request changes nothing, so the grace runs from the first one.
    if (app.pidfd < 0 || app.terminating) return;
    app.terminating = true;
    syscall(SYS_pidfd_send_signal, app.pidfd, SIGTERM, nullptr, 0);
    // An app that does not end when asked is ended after the grace.
    const int pidfd = dup(app.pidfd);
    if (pidfd < 0) return;
    // The delayed kill owns a duplicate, because ended() or a new launch may close the record's
    // descriptor before the grace is over. If the child is reaped by then, the signal merely
    // fails.
    queue_->after(kTerminationGrace, [pidfd] {
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        close(pidfd);
    });
}

void AlternateAppHost::handle(const std::shared_ptr<ipc::Connection> &peer, const std::string &type,
                              const Value &message, Value reply) {
    auto answer = [&](bool result, const std::string &reason = {}, pid_t pid = 0) {
        if (pid > 0 && !reply.isNull()) reply.set("pid", int64_t(pid));
        ipc::sendResult(*peer, reply, result, reason);
    };
    if (!peer->hasEntitlement(kAlternateAppEntitlement)) {
        if (peer->mayLogRefusal())
            hostLog().error("Refusing \"%s\" from %@: missing entitlement '%s'", type, peer->peer(),
                            kAlternateAppEntitlement);
        return answer(false, std::string("missing entitlement '") + kAlternateAppEntitlement + "'");
    }
    const Value *idValue = message.get("bundleID");
    const std::string bundleID = idValue ? idValue->stringValue() : std::string();
    if (bundleID.empty()) return answer(false, "no bundle identifier");
    // The peer is part of the key: two peers activating the same bundle get a child each, and a
    // terminate reaches just the caller's own.
    const auto key = std::make_pair(peer.get(), bundleID);

    if (type == "alternateAppTerminate") {
        // True means the request was taken, not that the app is gone; an app that does not run
        // gets the same answer.
        if (auto it = apps_.find(key); it != apps_.end()) stop(it->second);
        return answer(true);
    }
    // An app still ending does not count as running, so activating it during the grace starts a
    // second child beside the first.
    if (auto it = apps_.find(key); it != apps_.end() && !it->second.terminating)
        return answer(true, {}, it->second.pid);  // it runs already

    auto fail = [&](const std::string &why) {
        hostLog().error("Cannot launch %s: %s", bundleID, why);
        answer(false, why);
    };
    Error error;
    auto record = appregistry::applicationForBundleID(bundleID, &error);
    if (!record) return fail("not an installed app: " + bundleID);
    if (record->executable.empty() || access(record->executable.c_str(), X_OK) != 0)
        return fail("the app has no executable: " + record->executable);
    char *argv[] = {const_cast<char *>(record->executable.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
    if (int rc = posix_spawn(&pid, record->executable.c_str(), nullptr, nullptr, argv, environ); rc != 0)
        return fail(std::string("cannot start the executable: ") + std::strerror(rc));
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    Running app;
    app.pid = pid;
    app.pidfd = pidfd;
    app.owner = peer;
    // If launch 1 is terminated and launch 2 takes its key, the waiter of launch 1 finds
    // generation 2 in ended() and leaves the new record alone.
    app.generation = ++generations_;
    // One still ending is no longer watched here: its descriptor goes (the
    // grace's kill holds a copy of its own).
    if (auto it = apps_.find(key); it != apps_.end() && it->second.pidfd >= 0) close(it->second.pidfd);
    apps_[key] = app;
    hostLog().notice("Launched %s as %d", bundleID, int(pid));
    answer(true, {}, pid);
    sendEvent(peer, {{"alternateAppEvent", Value("didLaunch")}, {"bundleID", Value(bundleID)}, {"pid", Value(int64_t(pid))}});

    // Reaped on a thread of its own; the end is told on the server's queue.
    std::weak_ptr<AlternateAppHost> weak = weak_from_this();
    // Serves only as a map key and is not dereferenced, so the connection may be gone by the time
    // the child ends.
    const ipc::Connection *owner = peer.get();
    const uint64_t generation = app.generation;
    auto queue = queue_;
    std::thread([weak, queue, owner, bundleID, generation, pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        queue->async([weak, owner, bundleID, generation, status] {
            if (auto self = weak.lock()) self->ended(owner, bundleID, generation, status);
        });
    }).detach();
}

void AlternateAppHost::ended(const ipc::Connection *owner, const std::string &bundleID, uint64_t generation,
                             int status) {
    auto it = apps_.find(std::make_pair(owner, bundleID));
    if (it == apps_.end() || it->second.generation != generation) return;
    Running app = it->second;
    apps_.erase(it);
    if (app.pidfd >= 0) close(app.pidfd);
    hostLog().notice("%s ended (%s %d)", bundleID, WIFSIGNALED(status) ? "signal" : "status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    if (app.terminating) return;  // its owner asked for the end
    auto peer = app.owner.lock();
    if (WIFSIGNALED(status))
        sendEvent(peer, {{"alternateAppEvent", Value("didTerminate")}, {"bundleID", Value(bundleID)},
                         {"signal", Value(int64_t(WTERMSIG(status)))}});
    else
        sendEvent(peer, {{"alternateAppEvent", Value("didExit")}, {"bundleID", Value(bundleID)},
                         {"status", Value(int64_t(WEXITSTATUS(status)))}});
}

void AlternateAppHost::peerGone(const ipc::Connection *peer) {
    // stop() marks and signals but erases nothing, so the map can be walked here; ended() removes
    // each record later.
    for (auto &[key, app] : apps_)
        if (key.first == peer) stop(app);
}

}  // namespace platform::shell
