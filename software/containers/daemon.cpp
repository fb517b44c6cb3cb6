/*
 * Turns incoming messages into handler calls and brings the daemon up in a fixed order. A message
 * passes from the connection's event handler to the dispatcher, which checks the command number,
 * has the caller's entitlements judged, and runs the table's handler with the resulting client
 * object. Beside this, a lock-state object keeps a serial queue suspended while the device is
 * locked, so that work put on it waits for the unlock. Start-up does its set-up and clean-up
 * before it activates the listener, so client requests are served only after that work.
 */
#include "software/containers/daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "platform/codesign/task/task.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/command_handlers.h"
#include "software/containers/configuration.h"
#include "software/containers/upcall_server.h"

namespace software {

namespace ipc = platform::ipc;
namespace dispatch = platform::dispatch;

// pid and euid are filled in even when the signing task cannot be made. The entitlements then stay
// unset, and checkEntitlementsAndInitClientObject admits such a caller only to commands that allow
// unentitled ones.
HSMCaller HSMCallerOfConnection(const ipc::Connection &connection) {
    HSMCaller caller;
    const auto peer = connection.peer();
    caller.pid = peer.pid();
    caller.euid = static_cast<uint32_t>(peer.uid());
    Error error;
    auto task = platform::codesign::Task::createForConnection(connection, &error);
    if (!task) {
        HSMLog(3, "checkEntitlementsAndInitClientObject", "Failed to copy signing ID for pid %d : %@", int(caller.pid),
               error.description());
        return caller;
    }
    // Unsigned code has no signing identifier; that is no failure.
    caller.signingIdentifier = task->signingIdentifier();
    auto entitlements = task->entitlements();
    // An empty dictionary is left unset, so having no entitlements takes a single form and the
    // check below skips its entitlement block as a whole, the code-signing mapping included.
    if (!entitlements.empty()) caller.entitlements = std::move(entitlements);
    return caller;
}

std::shared_ptr<HSMClientConnection> checkEntitlementsAndInitClientObject(uint64_t command, const HSMCaller &caller) {
    // command must already be a valid index into the table; HSMDispatchRequest rejects values
    // above 30 before it calls here.
    const HSMCommandEntry &entry = HSMCommandTable[command];
    bool entitled = false, otherIdLookup = false;
    std::optional<std::vector<std::string>> wipeIdentifiers;
    if (caller.entitlements) {
        const Value ents(*caller.entitlements);
        // Only a boolean true grants a right. An absent key, or a value of another type such as
        // the string "true", counts as false.
        auto boolean = [&](const char *name) {
            const Value *v = ents.get(name);
            return v && v->isBool() && v->boolValue();
        };
        const bool general = boolean(kHSMAllowedEntitlement);
        otherIdLookup = general || boolean(kHSMOtherIdLookupEntitlement);
        // The wipe entitlement is a list where the others are booleans. An array grants the
        // command and names the containers: ["a", 5, "b"] gives the identifiers a and b, and an
        // empty array still grants the command but with an empty list. The names are C strings, so
        // they are compared by content and not by pointer.
        if (std::strcmp(entry.entitlement, kHSMWipeContainerEntitlement) == 0) {
            const Value *wipe = ents.get(kHSMWipeContainerEntitlement);
            if (wipe && wipe->isArray()) {
                entitled = true;
                std::vector<std::string> ids;
                for (const auto &v : *wipe->asArray())
                    if (v.isString()) ids.push_back(*v.asString());
                wipeIdentifiers = std::move(ids);
            } else {
                // Logged even when the general entitlement then lets the caller in. In that case
                // wipeIdentifiers stays unset, which a handler can tell from an empty list.
                HSMLog(3, "checkEntitlementsAndInitClientObject", "No entitled containers to wipe");
                entitled = general;
            }
        } else {
            entitled = general || boolean(entry.entitlement);
        }
        // A caller about to be refused does not reach the mapping, so it cannot register anything
        // there.
        if ((entitled || entry.allowsUnentitled) && caller.signingIdentifier) {
            if (auto mapping = HSMCodeSigningMapping::sharedInstance()) {
                const std::string &id = *caller.signingIdentifier;
                // Entitlements are processed when the identifier was registered from a caller
                // before, since they may have changed, or when nothing is known about it yet.
                // Information that came from elsewhere is left as it is. A failure is only logged
                // and does not affect access.
                if (mapping->identifierHasCallerRegisteredEntitlements(id) ||
                    !mapping->codeSigningInfoExistForIdentifier(id)) {
                    const uint64_t rc = mapping->processCallerRegisteredEntitlementsForIdentifier(ents, id);
                    if (rc != kHSMSuccess)
                        HSMLog(3, "checkEntitlementsAndInitClientObject", "Error processing entitlements for %@ : %llu",
                               id, rc);
                }
            }
        }
    }
    if (!entitled && !entry.allowsUnentitled) {
        HSMLog(3, "checkEntitlementsAndInitClientObject",
               "connection attempt from pid %d (%@) missing required entitlement: %s", int(caller.pid),
               caller.signingIdentifier.value_or("(null)"), entry.entitlement);
        return nullptr;
    }
    // entitled is passed on as found, so handlers can tell a caller let in by allowsUnentitled
    // from one that holds the right.
    return std::make_shared<HSMClientConnection>(caller.signingIdentifier, caller.euid, entitled, otherIdLookup,
                                                 std::move(wipeIdentifiers));
}

// A failure is answered at once, even for commands whose reply normally comes later. The result is
// false only when such a command has started without error and will send its own reply through
// sendLater.
bool HSMDispatchRequest(const Value &request, Value &reply, const HSMCaller &caller,
                        const std::function<void(Value)> &sendLater) {
    const Value *commandValue = request.get("Command");
    // Any number reads as its 64 bits; anything else is command 0.
    uint64_t command = 0;
    if (commandValue) {
        // A negative number is kept as its bit pattern: -1 becomes 18446744073709551615, which the
        // range check below turns down.
        if (auto u = commandValue->asUInt())
            command = *u;
        else if (auto i = commandValue->asInt())
            command = static_cast<uint64_t>(*i);
    }
    uint64_t error = kHSMSuccess;
    const HSMCommandEntry *entry = nullptr;
    // The range has to be checked before the table is read, as the next test already uses command
    // as an index.
    if (command > 30) {
        HSMLog(3, "HSMProcessNBXEvent", "Invalid command index: %lld", static_cast<long long>(command));
        error = kHSMErrorInvalidCommand;
    } else if (HSMCommandTable[command].command != command) {
        // Each row holds its own command number; a row whose number differs from its index is not
        // a usable command.
        HSMLog(3, "HSMProcessNBXEvent", "Invalid command at index %llu", command);
        error = kHSMErrorInvalidCommand;
    } else {
        entry = &HSMCommandTable[command];
        if (auto client = checkEntitlementsAndInitClientObject(command, caller)) {
            if (entry->sendsReply || sendLater) {
                // sendLater may be empty here, but only for a command that puts its answer
                // straight into reply, so the scope then gets null.
                HSMDeferredReplyScope scope(sendLater ? &sendLater : nullptr);
                entry->handler(request, reply, *client, &error);
            } else {
                // No one to send it later: the completion's reply is awaited.
                auto done = std::make_shared<std::promise<Value>>();
                // The promise and the flag are shared because the completion may keep a copy of
                // the lambda and run it on another thread, even after this function has returned.
                auto answered = std::make_shared<std::atomic<bool>>(false);
                const std::function<void(Value)> capture = [done, answered](Value r) {
                    // Setting a promise twice throws, so the exchange lets only the first reply
                    // through and drops later ones.
                    if (!answered->exchange(true)) done->set_value(std::move(r));
                };
                HSMDeferredReplyScope scope(&capture);
                entry->handler(request, reply, *client, &error);
                // The wait has no time limit, so it is entered only when the handler reports
                // success and a completion is therefore due. The captured reply is returned as the
                // completion built it; ReplyError is not added here. After an error the code goes
                // on to the common answer below.
                if (error == kHSMSuccess) {
                    reply = done->get_future().get();
                    return true;
                }
            }
        } else {
            error = kHSMErrorNotEntitled;
        }
    }
    if (entry && !entry->sendsReply && error == kHSMSuccess) return false;
    reply.set("ReplyError", Value(error));
    return true;
}

void HSMProcessNBXEvent(const std::shared_ptr<ipc::Connection> &connection, const Value &event) {
    if (ipc::isErrorEvent(event)) return;
    Value reply = ipc::createReply(event);
    // Without a reply context no answer can be sent, so the connection is ended instead of leaving
    // the peer to wait.
    if (!reply.isDictionary()) {
        HSMLog(3, "HSMProcessNBXEvent", "Dictionary does not have reply context");
        connection->cancel();
        return;
    }
    const HSMCaller caller = HSMCallerOfConnection(*connection);
    // Held weakly so that a completion still pending does not keep a closed connection alive. If
    // the connection is gone by then, the reply is dropped.
    std::weak_ptr<ipc::Connection> weak = connection;
    const std::function<void(Value)> sendLater = [weak](Value r) {
        if (auto c = weak.lock()) c->send(r);
    };
    if (HSMDispatchRequest(event, reply, caller, sendLater)) connection->send(reply);
}

// --- lock state ---------------------------------------------------------------

HSMLockState::HSMLockState()
    : queue_(dispatch::Queue::createSerial("com.ovrin.homesilod.lockstate")),
      reader_([] { return platform::keystore::deviceLockState(); }) {}

// Created at first use and never destroyed, so callbacks on other threads can still reach it while
// the process exits.
HSMLockState &HSMLockState::shared() {
    static auto *state = new HSMLockState;
    return *state;
}

void HSMLockState::setLockStateReader(std::function<int()> reader) {
    std::lock_guard lock(mutex_);
    reader_ = std::move(reader);
}

// Acts on changes only, which keeps suspend and resume in pairs. Starting from 3, the readings 1,
// 1, 0 give one suspension, nothing, then one resumption. A reading other than 0 or 1 changes
// neither the queue nor last_, so a failed read does not release waiting work.
int HSMLockState::update() {
    std::lock_guard lock(mutex_);
    // The reader runs with mutex_ held, so it must not call update, reset or setLockStateReader
    // itself.
    const int state = reader_();
    HSMLog(7, "protclassd_notification_callback", "LockState=%d", state);
    if (state == 1) {
        if (last_ != 1) {
            queue_->suspend();
            ++suspensions_;
        }
        last_ = 1;
    } else if (state == 0) {
        if (last_ == 1) {
            queue_->resume();
            ++resumptions_;
        }
        last_ = 0;
    }
    return state;
}

void HSMLockState::reset() {
    std::lock_guard lock(mutex_);
    // Has to come before last_ is overwritten: that value is the only record that the queue is
    // suspended, and update resumes only from state 1.
    if (last_ == 1) queue_->resume();
    last_ = 3;
    suspensions_ = 0;
    resumptions_ = 0;
    reader_ = [] { return platform::keystore::deviceLockState(); };
}

void protclassd_notification_callback() { HSMLockState::shared().update(); }

// --- first boot ----------------------------------------------------------------

namespace {
std::string firstBootMarkerPath() { return platform::paths::runtimeDir() + "/" + kHSMFirstBootMarkerName; }
}  // namespace

bool firstBootWorkCompleted() { return ::access(firstBootMarkerPath().c_str(), F_OK) == 0; }

void set_first_boot_work_completed() {
    // In the runtime folder, which a boot starts empty: one per data root,
    // never shared with another root on the machine.
    const std::string path = firstBootMarkerPath();
    platform::paths::makeDirectories(platform::paths::runtimeDir(), 0755);
    // Only the file's existence is ever tested, so nothing is written to it. O_NOFOLLOW makes the
    // open fail when the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0444);
    if (fd < 0) {
        // Failure here does not stop the daemon. Without the marker, the next start in the same
        // boot does the first-boot work again.
        HSMLog(3, "set_first_boot_work_completed", "Failed to create semaphore %s: %s", kHSMFirstBootMarkerName,
               std::strerror(errno));
        return;
    }
    ::close(fd);
}

// --- start ---------------------------------------------------------------------

void HSMDaemon::stop() {
    if (listener) listener->cancel();
    upcall.reset();
    if (lockStatusToken >= 0) platform::notify::cancel(lockStatusToken);
    // -1 stands for no registration, so calling stop again does not cancel the token twice.
    lockStatusToken = -1;
}

// A non-null result does not prove that the service is up. Null means the work queues are lacking;
// a daemon without a listener, with error set, means the service could not be opened. Callers need
// to check both.
std::shared_ptr<HSMDaemon> HSMDaemonStart(Error *error) {
    ipc::Transaction starting;
    auto &config = HSMGlobalConfiguration::sharedInstance();
    const bool internal = isInternalBuild();
    const std::string logDir = config.logDirectory();
    if (auto logger = platform::log::FileLogger::open("com.ovrin.homesilod", logDir, 5)) {
        logger->enableDiskLogging(internal ? 4 : 1, internal ? 262144 : 102400);
        setHSMLogger(logger);
    } else {
        platform::log::syslog(platform::log::kPriorityError, "Failed to set up rotating logs at path %s", logDir);
    }
    HSMLog(7, "main", "homesilod built at %s %s started", __DATE__, __TIME__);
    auto daemon = std::make_shared<HSMDaemon>();
    daemon->deathRowQueue = HSMClientConnection::deathRowQueue();
    auto &lockState = HSMLockState::shared();
    if (!daemon->deathRowQueue || !lockState.queue()) {
        HSMLog(3, "main", "Can't create dispatch queues. Exiting.");
        if (error) *error = HSM_ERROR(kHSMErrorInvalidArgument, false, "Can't create dispatch queues. Exiting.");
        return nullptr;
    }
    auto shared = HSMClientConnection::sharedClientConnection();
    if (!firstBootWorkCompleted()) {
        HSMLog(5, "main", "homesilod performing first boot initialization");
        // Kept in the daemon because the marker is written only after the clean-up further down. A
        // process that ends in between therefore repeats the whole first-boot work at its next
        // start.
        daemon->firstBoot = true;
        shared->rebootContainerManagerSetup();
    }
    // The lock-state queue knows the lock state before pending protection
    // changes restart, so one that finds the device locked waits for the
    // unlock instead of retrying at once.
    protclassd_notification_callback();
    // A replace the last run left halfway is undone before any request.
    shared->containerManagerSetup();
    // The kernel's upcalls, one at a time on the main queue.
    Error upcallError;
    daemon->upcall = platform::sandbox::UpcallServer::create(
        kHSMUpcallServiceName, platform::launch::namedSocket(kHSMUpcallServiceName), dispatch::Queue::main(),
        [](const platform::sandbox::UpcallMessage &request) -> std::optional<platform::sandbox::UpcallMessage> {
            platform::sandbox::UpcallMessage reply;
            const bool handled = demux_server(request, &reply);
            // A request nobody handled gets no answer only if msgId is still 0. If the
            // demultiplexer filled in a reply, that reply is sent although handled is false.
            if (!handled && reply.msgId == 0) return std::nullopt;
            return reply;
        },
        &upcallError);
    // Not fatal: start-up goes on without the upcall server, as it does below without the lock
    // notification.
    if (!daemon->upcall) HSMLog(3, "main", "Failed to check in the upcall port: %@", upcallError.description());
    const uint32_t status = platform::notify::registerDispatch(
        platform::keystore::kLockStatusNotification, &daemon->lockStatusToken, dispatch::Queue::main(),
        [](int) { protclassd_notification_callback(); });
    if (status != 0) {
        HSMLog(3, "main", "notify_register_dispatch for notification \"%s\" failed; returned %d\n",
               platform::keystore::kLockStatusNotification, int(status));
        daemon->lockStatusToken = -1;
    }
    protclassd_notification_callback();
    // Mirrors the set-up above: the first-boot part runs before the part that every start does.
    if (daemon->firstBoot) shared->rebootContainerManagerCleanup();
    shared->containerManagerCleanup();
    if (daemon->firstBoot) {
        HSMLog(5, "main", "homesilod first boot cleanup complete");
        set_first_boot_work_completed();
    }
    daemon->listenerQueue = dispatch::Queue::createConcurrent("com.ovrin.homesilod.listener");
    Error listenError;
    daemon->listener = platform::launch::ServiceListener::create(kHSMServiceName, daemon->listenerQueue, &listenError);
    if (!daemon->listener) {
        HSMLog(3, "main", "unable to start nbx service!");
        if (error) *error = listenError;
        return daemon;
    }
    auto listenerQueue = daemon->listenerQueue;
    // The handler captures the queue and not the daemon, which owns the listener; capturing the
    // daemon would make the two keep each other alive.
    daemon->listener->setEventHandler([listenerQueue](const ipc::ListenerEvent &event) {
        // handleNewConnection: requests of one connection one after another,
        // of different connections in parallel.
        if (!event.peer) return;
        auto peer = event.peer;
        peer->setTargetQueue(dispatch::Queue::createSerial("com.ovrin.homesilod.connection", listenerQueue));
        // A strong pointer in the peer's own handler would make the connection own itself and
        // never be freed.
        std::weak_ptr<ipc::Connection> weak = peer;
        peer->setEventHandler([weak](const Value &message) {
            if (auto connection = weak.lock()) HSMProcessNBXEvent(connection, message);
        });
        peer->activate();
    });
    // Activated last, once its handler is set, so that the first connection already finds
    // everything in place.
    daemon->listener->activate();
    return daemon;
}

}  // namespace software
