/*
 * Answers requests from other processes over IPC and keeps the shell's record of which apps run,
 * in what state and through which connection. createWithListener() wires each accepted connection
 * to handle(), which picks a branch by the message's requestType, checks an entitlement where one
 * is needed, and reads or changes the tables. App states go through change(), which also tells the
 * watchers. The tables name connections by raw pointer, so peerGone() must clear a connection out
 * of them when it ends. No lock guards the tables: work finished elsewhere comes back through
 * queue_ before it touches them.
 */
#include "platform/shell/shell_server.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "platform/appregistry/app_registry.h"
#include "platform/codesign/task/task.h"
#include "platform/devreg/power.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/reply.h"
#include "platform/ipc/service_core.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/complication_service.h"
#include "platform/shell/shell_services.h"

namespace platform::shell {
namespace {

// The handle is allocated once and never destroyed, so work that is still running while the
// process exits, such as a thread from terminate(), can log without meeting a destroyed object.
const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.corvel-shelld", "apps");
    return *h;
}

// Null both when the key is missing and when its value is not a string, so callers test once for
// the two cases. Text needed after the request ends has to be copied, as terminate() does before
// it starts its thread.
const std::string *stringEntry(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v ? v->asString() : nullptr;
}
int64_t intEntry(const Value &m, const char *key, int64_t def = 0) {
    const Value *v = m.get(key);
    return v ? v->intValue(def) : def;
}
uint64_t uintEntry(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v ? v->uintValue(0) : 0;
}
// A missing key reads as false. Requests where false is itself an order, such as "lock", therefore
// look at the value directly, so that a forgotten key is not taken for one.
bool flagEntry(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v && v->boolValue();
}

// Limit for each app that URLs wait for, not for all of them together.
constexpr size_t kMaxPendingURLs = 16;

// Where a shell's assertion numbers start: a client's release of one a shell
// before gave must not find one of this shell's.
uint64_t firstAssertionNumber() {
    // Two draws fill 64 bits, the mask keeps the lower 62 and the last bit is set, so the result
    // is odd and between 1 and 2^62 - 1. It is never 0, which is what "release" reads from a
    // message without an id, and it stays positive as a signed number, which is how "release"
    // reads it.
    std::random_device random;
    const uint64_t high = random(), low = random();
    return (((high << 32) | low) & ((uint64_t{1} << 62) - 1)) | 1;
}

// Callers check the full 64-bit number here before they cut it to 32 bits. Without that,
// 4294967297 would turn into 1 in the cast and could pass for a real state.
bool validState(int64_t s) {
    return s == kApplicationStateUnknown || s == kApplicationStateTerminated || s == kApplicationStateSuspended ||
           s == kApplicationStateBackground || s == kApplicationStateForeground ||
           s == kApplicationStateForegroundObscured;
}

// The face's complications are its settings: kept in the shell's defaults,
// so a shell started again shows the same ones.
std::set<std::string> activeComplications() {
    // Read from the defaults at each call, with no copy kept in memory. A missing key or a value
    // that is not a list gives the empty set, and entries that are not strings are skipped.
    std::set<std::string> on;
    const Value kept = prefs::copyValue(kShellServicesDomain, kActiveComplicationsKey);
    if (const Value::Array *list = kept.asArray())
        for (const Value &b : *list)
            if (b.isString()) on.insert(b.stringValue());
    return on;
}

}  // namespace

// Null without a listener. The server has to be owned by a shared pointer before peers are
// accepted, because serve() calls shared_from_this(). Activation comes last, so the accept handler
// is in place before the first peer arrives.
std::shared_ptr<ShellServer> ShellServer::createWithListener(std::shared_ptr<ipc::Listener> listener) {
    if (!listener) return nullptr;
    auto server = std::make_shared<ShellServer>(Private{}, std::move(listener));
    ipc::acceptPeers(*server->listener_, server, &ShellServer::serve);
    server->listener_->activate();
    return server;
}

// Members are initialised in the order the header declares them, not the order written here.
// queue_ reads listener_, and both hubs read queue_, so the header must keep listener_ first and
// queue_ ahead of the hubs.
ShellServer::ShellServer(Private, std::shared_ptr<ipc::Listener> listener)
    : listener_(std::move(listener)), queue_(listener_->queue()), triggers_(std::make_shared<UITriggerHub>(queue_)),
      scenes_(std::make_shared<SceneHub>(queue_)), nextAssertion_(firstAssertionNumber()) {}

// The lock token is negative until setLocked() first registers it, so a server that was never
// asked to lock has nothing to cancel.
ShellServer::~ShellServer() {
    cancel();
    if (lockToken_ >= 0) platform::notify::cancel(lockToken_);
}

// May be called more than once, and the destructor calls it again: the flag makes later runs do
// nothing. Listening stops before the peers are ended, so no new one joins while the old ones go.
void ShellServer::cancel() {
    auto work = [this] {
        if (cancelled_) return;
        cancelled_ = true;
        ipc::stopListening(*listener_);
        ipc::endPeers(peers_);
        if (alternateApps_) alternateApps_->stopAll();
        watchers_.clear();
    };
    ipc::runOnQueue(*queue_, work);
}

// From here on, handle() gets the connection's messages and peerGone() its end. The flag and the
// peer list are handed over with it, so admission works on the server's own state.
void ShellServer::serve(const std::shared_ptr<ipc::Connection> &peer) {
    ipc::admitPeer(peer, cancelled_, peers_, shared_from_this(), &ShellServer::handle, &ShellServer::peerGone);
}

// A bundle ID takes precedence over a pid: when one is given but unknown, the answer is nothing,
// even if the message also has a pid that would match.
std::optional<ApplicationInfo> ShellServer::infoFor(const Value &message) const {
    if (const std::string *bundleID = stringEntry(message, "bundleID")) {
        auto it = apps_.find(*bundleID);
        if (it == apps_.end()) return std::nullopt;
        return ApplicationInfo{it->first, it->second.state, it->second.pid};
    }
    const int64_t pid = intEntry(message, "pid");
    // Apps that have ended stay in the table with pid 0. Without this check a query for pid 0, or
    // one with no pid at all, would return one of those.
    if (pid <= 0) return std::nullopt;
    for (const auto &[id, app] : apps_)
        if (app.pid == pid) return ApplicationInfo{id, app.state, app.pid};
    return std::nullopt;
}

// Handles one request. A message that is not a dictionary, has no requestType or has one that no
// branch knows gets no answer. The reply can be null, so branches that fill it in test for that
// first, while those that change something do so either way.
void ShellServer::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    if (!message.isDictionary()) return;
    const std::string *type = stringEntry(message, "requestType");
    if (!type) return;
    Value reply = ipc::createReply(message);
    auto answer = [&](bool result, const std::string &reason = {}) {
        ipc::sendResult(*peer, reply, result, reason);
    };
    // The log line is subject to mayLogRefusal(), but the refusal itself is answered each time.
    auto refused = [&](const char *entitlement) {
        if (peer->mayLogRefusal())
            logger().error("Refusing \"%s\" from %@: missing entitlement '%s'", *type, peer->peer(), entitlement);
        answer(false, std::string("missing entitlement '") + entitlement + "'");
    };

    // The host is created by the first request that needs it. Until then the pointer is null,
    // which is why cancel() and peerGone() test it.
    if (*type == "alternateAppActivate" || *type == "alternateAppTerminate") {
        if (!alternateApps_) alternateApps_ = std::make_shared<AlternateAppHost>(queue_);
        return alternateApps_->handle(peer, *type, message, reply);
    }
    // rfind() with position 0 tests for a prefix. Every type that begins with "uiTrigger", "scene"
    // or "remoteContext" leaves here, so a new request with such a name would never reach the
    // branches below.
    if (type->rfind("uiTrigger", 0) == 0) return triggers_->handle(peer, *type, message, reply);
    if (type->rfind("scene", 0) == 0) return scenes_->handle(peer, *type, message, reply);
    if (type->rfind("remoteContext", 0) == 0) return contexts_.handle(peer, *type, message, reply);
    if (*type == "ui") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        if (!uiControl_) return answer(false, "the shell has no screen");
        // The result may come later and from another thread. The callback therefore holds the
        // connection weakly, so waiting does not keep it alive, and goes back to the queue before
        // it fills in the reply and sends it.
        std::weak_ptr<ipc::Connection> weak = peer;
        auto queue = queue_;
        uiControl_(message, [weak, queue, reply](Value result) {
            queue->async([weak, reply, result]() mutable {
                auto p = weak.lock();
                if (!p || reply.isNull() || !result.isDictionary()) return;
                for (const auto &[k, v] : *result.asDictionary()) reply.set(k, v);
                p->send(reply);
            });
        });
        return;
    }
    if (*type == "report") {
        // An app speaks only for itself: its bundle ID is its signature's.
        auto task = codesign::Task::createForConnection(*peer);
        const auto bundleID = task ? task->signingIdentifier() : std::nullopt;
        // A message without a state reads as -1, which is then refused as no such state.
        const int64_t state = intEntry(message, "state", -1);
        if (!bundleID || bundleID->empty()) return answer(false, "the app is not signed");
        if (!validState(state)) return answer(false, "no such state");
        // The pid comes from the connection, not from the message, and the connection becomes the
        // app's reporter. That link is what lets URLs reach the app, lets it be signalled, and
        // marks it as ended when the connection closes.
        change(*bundleID, static_cast<uint32_t>(state), static_cast<int32_t>(peer->peer().pid()), peer.get());
        answer(true);
        // URLs opened while it did not run come after its answer.
        return handOverURLs(*bundleID);
    }
    if (*type == "set") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        const std::string *bundleID = stringEntry(message, "bundleID");
        const int64_t state = intEntry(message, "state", -1);
        const int64_t pid = intEntry(message, "pid");
        if (!bundleID || bundleID->empty() || !validState(state) || pid < 0 || pid > INT32_MAX)
            return answer(false, "bad application info");
        // With no reporter the entry is only a statement about the app. terminate() and kill()
        // will not signal its pid, URLs for it keep waiting, and no closing connection ends it,
        // until the app itself reports again.
        change(*bundleID, static_cast<uint32_t>(state), static_cast<int32_t>(pid), nullptr);
        return answer(true);
    }
    if (*type == "info") {
        if (reply.isNull()) return;
        // An app that is not found still gets a reply, only without the "info" key.
        if (auto info = infoFor(message)) reply.set("info", applicationInfoToValue(*info));
        peer->send(reply);
        return;
    }
    if (*type == "watch") {
        // A peer that asks twice is listed once, so it gets one note for each change. The list
        // holds weak pointers and does not keep a watcher's connection open.
        if (std::none_of(watchers_.begin(), watchers_.end(), [&](const auto &w) { return w.lock() == peer; }))
            watchers_.push_back(peer);
        return answer(true);
    }
    if (*type == "layout") {
        if (reply.isNull()) return;
        Value::Array elements;
        for (const auto &[id, app] : apps_)
            if (isForegroundState(app.state)) elements.emplace_back(id);
        reply.set("elements", Value(std::move(elements)));
        peer->send(reply);
        return;
    }
    if (*type == "open") {
        if (!peer->hasEntitlement(kLaunchEntitlement)) return refused(kLaunchEntitlement);
        const std::string *bundleID = stringEntry(message, "bundleID");
        if (!bundleID || bundleID->empty()) return answer(false, "no bundle ID");
        // Checked before anything is recorded, so a refused open leaves no launch entry and no
        // change of state.
        if (heldOff(*bundleID)) {
            logger().notice("Not opening %s: a termination assertion holds it off", *bundleID);
            return answer(false, "the app is held off by a termination assertion");
        }
        // The record is built key by key from values of the expected type, and anything else the
        // client sent is left out. Actions given as "a", 3, "b" are kept as "a", "b".
        Value launch = Value::dictionary();
        launch.set("bundleID", *bundleID);
        launch.set(kOpenOptionUnlockDevice, flagEntry(message, kOpenOptionUnlockDevice));
        const bool suspended = flagEntry(message, kOpenOptionActivateSuspended);
        launch.set(kOpenOptionActivateSuspended, suspended);
        Value::Array actions;
        if (const Value *a = message.get(kOpenOptionActions); a && a->asArray())
            for (const Value &name : *a->asArray())
                if (name.asString()) actions.push_back(name);
        launch.set(kOpenOptionActions, Value(std::move(actions)));
        if (const Value *n = message.get(kOpenOptionSequenceNumber); n && n->asInt())
            launch.set(kOpenOptionSequenceNumber, *n);
        for (const char *key : {kOpenOptionCacheIdentifier, kOpenOptionPayloadURL})
            if (const std::string *text = stringEntry(message, key)) launch.set(key, *text);
        if (const Value *a = message.get(kOpenOptionPayloadAnnotation); a && a->isDictionary())
            launch.set(kOpenOptionPayloadAnnotation, *a);
        launch.set("pid", static_cast<int64_t>(peer->peer().pid()));
        launches_.push_back(launch);
        logger().notice("Opening %s%s for pid %lld", *bundleID, suspended ? " in the background" : "",
                        static_cast<long long>(peer->peer().pid()));
        // The app runs now, as far as the shell knows, until it reports.
        auto it = apps_.find(*bundleID);
        // Opening a known app keeps its pid and reporter and changes only the state. An app not
        // seen before is entered with pid 0 and no reporter, and its first report fills in both.
        change(*bundleID, suspended ? kApplicationStateBackground : kApplicationStateForeground,
               it == apps_.end() ? 0 : it->second.pid, it == apps_.end() ? nullptr : it->second.reporter);
        return answer(true);
    }
    if (*type == "lock") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        // The value must be present and a boolean. Read with flagEntry(), a message without it
        // would count as false and unlock the device.
        const Value *locked = message.get("locked");
        if (!locked || !locked->isBool()) return answer(false, "no lock state");
        return answer(setLocked(locked->boolValue()), "the lock state could not be published");
    }
    if (*type == "openURL") {
        if (!peer->hasEntitlement(kLaunchEntitlement)) return refused(kLaunchEntitlement);
        const std::string *url = stringEntry(message, "url");
        if (!url || url->empty()) return answer(false, "no address");
        Value launch = Value::dictionary();
        launch.set("url", *url);
        launch.set("pid", static_cast<int64_t>(peer->peer().pid()));
        // Empty when no app takes the scheme. The URL is then still recorded and answered with
        // true, but nothing is queued for delivery.
        const std::string handler = applicationForURL(*url);
        if (!handler.empty()) launch.set("application", handler);
        launches_.push_back(launch);
        logger().notice("Opening %s for pid %lld%s%s", *url, static_cast<long long>(peer->peer().pid()),
                        handler.empty() ? "" : " in ", handler);
        if (!handler.empty()) {
            auto task = codesign::Task::createForConnection(*peer);
            const auto source = task ? task->signingIdentifier() : std::nullopt;
            // With 16 URLs waiting, the next one pushes out the first, so the list stays at 16 in
            // order of arrival. The opener's signing identifier is stored beside each URL, or an
            // empty string if it has none.
            auto &waiting = pendingURLs_[handler];
            // An app that never starts keeps only the latest few.
            if (waiting.size() >= kMaxPendingURLs) waiting.erase(waiting.begin());
            waiting.emplace_back(*url, source.value_or(std::string()));
            // Delivers at once if the app is connected. Otherwise the URL stays queued and the
            // app's next report fetches it.
            handOverURLs(handler);
        }
        return answer(true);
    }
    if (*type == "assert") {
        if (!peer->hasEntitlement(kAssertionEntitlement)) return refused(kAssertionEntitlement);
        const int64_t pid = intEntry(message, "pid");
        const std::string *name = stringEntry(message, "name");
        if (pid <= 0 || pid > INT32_MAX || !name) return answer(false, "bad assertion");
        const uint64_t id = nextAssertion_++;
        // The holder pointer serves only to recognise the connection again. Its pid is stored
        // separately so that "assertions" can list the holder without following the pointer.
        assertions_[id] = {static_cast<int32_t>(pid), *name, peer.get(), static_cast<int64_t>(peer->peer().pid())};
        logger().info("Assertion %llu \"%s\" keeps pid %lld running", static_cast<unsigned long long>(id), *name,
                      static_cast<long long>(pid));
        if (!reply.isNull()) reply.set("id", id);
        return answer(true);
    }
    if (*type == "release") {
        // Sends no answer, whether or not an assertion was found. A missing id reads as 0, which
        // matches nothing because numbering starts at 1 or above.
        const int64_t id = intEntry(message, "id");
        auto it = assertions_.find(static_cast<uint64_t>(id));
        // Only the taker ends its assertion.
        if (it != assertions_.end() && it->second.holder == peer.get()) assertions_.erase(it);
        return;
    }
    if (*type == "assertions") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        if (reply.isNull()) return;
        Value::Array list;
        for (const auto &[id, a] : assertions_) {
            Value entry = Value::dictionary();
            entry.set("pid", static_cast<int64_t>(a.pid));
            entry.set("name", a.name);
            entry.set("holder", a.holderPid);
            list.push_back(std::move(entry));
        }
        reply.set("assertions", Value(std::move(list)));
        peer->send(reply);
        return;
    }
    if (*type == "terminate") {
        if (!peer->hasEntitlement(kTerminationEntitlement)) return refused(kTerminationEntitlement);
        return terminate(peer, message, std::move(reply));
    }
    if (*type == "terminateWithReason" || *type == "removeExternalService") {
        if (!peer->hasEntitlement(kTerminationEntitlement)) return refused(kTerminationEntitlement);
        Value record = Value::dictionary();
        record.set("holder", static_cast<int64_t>(peer->peer().pid()));
        std::optional<std::string> target;
        // The two requests differ in how they find the app: the first by pid, the second by bundle
        // ID. Both accept only an app that reported over its own connection, so a pid entered
        // through "set" is not a target.
        if (*type == "terminateWithReason") {
            const int64_t pid = intEntry(message, "pid");
            for (const auto &[id, app] : apps_)
                if (pid > 0 && app.pid == pid && app.reporter) target = id;
            const std::string *text = stringEntry(message, "reason");
            record.set("namespace", intEntry(message, "namespace"));
            // Codes and flags are unsigned 64-bit: the upper half is kept.
            record.set("code", uintEntry(message, "code"));
            record.set("reason", text ? *text : std::string());
            record.set("flags", uintEntry(message, "flags"));
        } else {
            const std::string *identifier = stringEntry(message, "identifier");
            const std::string *version = stringEntry(message, "version");
            if (identifier) {
                auto it = apps_.find(*identifier);
                if (it != apps_.end() && it->second.reporter && it->second.pid > 0) target = *identifier;
            }
            record.set("version", version ? *version : std::string());
        }
        // The app is ended even when no reply is wanted. An unknown target and a failed kill()
        // look the same to the client: both give ESRCH, as "errno" beside a false result or as
        // "error", where 0 means success.
        const bool ended = target && kill(*target, record);
        if (reply.isNull()) return;
        if (*type == "terminateWithReason") {
            reply.set("result", ended);
            if (!ended) reply.set("errno", int64_t{ESRCH});
        } else {
            reply.set("error", ended ? int64_t{0} : int64_t{ESRCH});
        }
        peer->send(reply);
        return;
    }
    if (*type == "busyExtensions") {
        if (reply.isNull()) return;
        const Value *ids = message.get("bundleIDs");
        Value::Array instances;
        if (ids && ids->asArray())
            for (const Value &id : *ids->asArray()) {
                // Entries that are not strings and apps the shell does not know both end up at
                // end() and are skipped, as are apps without a pid. What remains is listed only if
                // some assertion names its pid.
                auto app = id.asString() ? apps_.find(*id.asString()) : apps_.end();
                if (app == apps_.end() || app->second.pid <= 0) continue;
                const int32_t pid = app->second.pid;
                const bool held = std::any_of(assertions_.begin(), assertions_.end(),
                                              [&](const auto &a) { return a.second.pid == pid; });
                if (!held) continue;
                Value entry = Value::dictionary();
                entry.set(kExtensionBundleIdentifierKey, app->first);
                entry.set("pid", static_cast<int64_t>(pid));
                instances.push_back(std::move(entry));
            }
        reply.set("instances", Value(std::move(instances)));
        peer->send(reply);
        return;
    }
    if (*type == "reasonedTerminations") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        if (reply.isNull()) return;
        reply.set("terminations", Value(reasonedTerminations_));
        peer->send(reply);
        return;
    }
    if (*type == "terminations") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        if (reply.isNull()) return;
        Value::Array list;
        for (const auto &[id, t] : terminations_) {
            Value entry = Value::dictionary();
            entry.set("bundleID", t.bundleID);
            entry.set("reason", static_cast<int64_t>(t.reason));
            entry.set("holder", t.holderPid);
            list.push_back(std::move(entry));
        }
        reply.set("terminations", Value(std::move(list)));
        peer->send(reply);
        return;
    }
    if (*type == "batteryUsage") {
        if (reply.isNull()) return;
        // The dictionary is used without a null check, so batteryUsage_ must hold a dictionary at
        // all times.
        for (const auto &[key, value] : *batteryUsage_.asDictionary()) reply.set(key, value);
        peer->send(reply);
        return;
    }
    if (*type == "setBatteryUsage") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        // Built aside and moved into place only after both times have passed the check, so a bad
        // message leaves the former values whole. A missing time counts as 0.0, while one that is
        // not a number is refused.
        Value usage = Value::dictionary();
        usage.set("status", intEntry(message, "status"));
        for (const char *key : {"usageTime", "standbyTime"}) {
            const Value *v = message.get(key);
            if (v && !v->isNumber()) return answer(false, std::string("bad ") + key);
            usage.set(key, v ? v->realValue() : 0.0);
        }
        for (const char *key : {"trusted", "partiallyCharged"}) usage.set(key, flagEntry(message, key));
        batteryUsage_ = std::move(usage);
        return answer(true);
    }
    if (*type == "shutdown") {
        if (!peer->hasEntitlement(kShutdownEntitlement)) return refused(kShutdownEntitlement);
        const std::string *reason = stringEntry(message, "reason");
        const int64_t rebootType = intEntry(message, "rebootType");
        Value entry = Value::dictionary();
        entry.set("reason", reason ? *reason : std::string());
        entry.set("rebootType", rebootType);
        entry.set("pid", static_cast<int64_t>(peer->peer().pid()));
        // Recorded before the reboot is tried, so "shutdowns" also lists requests that the device
        // registry then refused.
        shutdowns_.push_back(entry);
        logger().notice("Shutting down for pid %lld (%s), reboot type %lld", static_cast<long long>(peer->peer().pid()),
                        reason ? *reason : std::string(), static_cast<long long>(rebootType));
        // Only type 1 asks for a full restart. Every other value, including the 0 read from a
        // message without a type, stops userspace.
        const uint64_t flags = rebootType == 1 ? devreg::kReboot3FullRestart : devreg::kReboot3StopUserspace;
        if (devreg::reboot3(flags) != 0) {
            logger().error("The device registry refused the reboot: %s", std::strerror(errno));
            return answer(false, "the device registry refused the reboot");
        }
        return answer(true);
    }
    if (*type == "dismissSetup") {
        if (!peer->hasEntitlement(kSetupDismissalEntitlement)) return refused(kSetupDismissalEntitlement);
        // A picture of exactly kMaxDismissalImageSize bytes is still accepted, one byte more is
        // not.
        const Value *png = message.get("png");
        if (!png || !png->isData() || png->asData()->size() > kMaxDismissalImageSize)
            return answer(false, "the dismissal needs its picture as PNG data");
        Value entry = Value::dictionary();
        entry.set("png", *png);
        entry.set("pid", static_cast<int64_t>(peer->peer().pid()));
        dismissals_.push_back(entry);
        logger().notice("Setup dismissed by pid %lld", static_cast<long long>(peer->peer().pid()));
        return answer(true, "");
    }
    if (*type == "relaunchForLanguage") {
        if (!peer->hasEntitlement(kSetupDismissalEntitlement)) return refused(kSetupDismissalEntitlement);
        // Entries here are bare pids, unlike the dismissals and shutdowns, which are dictionaries.
        relaunches_.push_back(Value(static_cast<int64_t>(peer->peer().pid())));
        logger().notice("Setup relaunches for a language change (pid %lld)", static_cast<long long>(peer->peer().pid()));
        return answer(true, "");
    }
    if (*type == "relaunches") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        if (reply.isNull()) return;
        reply.set("relaunches", Value(relaunches_));
        peer->send(reply);
        return;
    }
    if (*type == "dismissals") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        if (reply.isNull()) return;
        reply.set("dismissals", Value(dismissals_));
        peer->send(reply);
        return;
    }
    if (*type == "shutdowns") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        if (reply.isNull()) return;
        reply.set("shutdowns", Value(shutdowns_));
        peer->send(reply);
        return;
    }
    if (*type == "setSnapshotContext" || *type == "registerPrivilegedBackgroundClient") {
        const std::string *bundle = stringEntry(message, "bundleID");
        Value record = Value::dictionary();
        if (!bundle || bundle->empty()) return answer(false, "bundleID needed");
        record.set("bundleID", *bundle);
        // Both requests share the code that stores the record, and this pointer selects the list.
        // Each check returns before the store, so a refused request neither adds an entry nor
        // pushes out an old one, and the limit of 1000 holds for each list separately.
        Value::Array *into = &snapshotContexts_;
        if (*type == "setSnapshotContext") {
            const std::string *context = stringEntry(message, "context");
            if (!context) return answer(false, "context needed");
            record.set("context", *context);
        } else {
            const Value *priority = message.get("priority"), *leeway = message.get("leeway");
            const Value *budget = message.get("usesBudget");
            if (!priority || !priority->asInt() || !leeway || !leeway->asReal() || !budget || !budget->isBool())
                return answer(false, "priority, leeway and usesBudget needed");
            record.set("priority", *priority);
            record.set("leeway", *leeway);
            record.set("usesBudget", *budget);
            into = &privilegedBackgroundClients_;
        }
        // The oldest go once the record is long: a client cannot grow it without end.
        if (into->size() >= 1000) into->erase(into->begin());
        into->push_back(std::move(record));
        return answer(true);
    }
    if (*type == "snapshotContexts" || *type == "privilegedBackgroundClients") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        if (reply.isNull()) return;
        // The reply's key is the request type itself, so renaming a request also renames the key
        // its clients read.
        reply.set(*type, Value(*type == "snapshotContexts" ? snapshotContexts_ : privilegedBackgroundClients_));
        peer->send(reply);
        return;
    }
    if (*type == "complicationActive") {
        const std::string *bundle = stringEntry(message, "bundleID");
        if (reply.isNull()) return;
        // Without a bundle ID the reply says inactive and its result is false, so a client can
        // tell a bad request from a complication that is merely off.
        reply.set("active", bundle && activeComplications().count(*bundle) != 0);
        return answer(bundle != nullptr);
    }
    if (*type == "setComplicationActive") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        const std::string *bundle = stringEntry(message, "bundleID");
        const Value *active = message.get("active");
        // An empty identifier is no app's: kept, it would stay on the face for good.
        if (!bundle || bundle->empty() || !active || !active->isBool())
            return answer(false, "bundleID and active needed");
        // The whole list is read, changed and written back. As it passes through a set, turning
        // the same complication on twice keeps one entry, and turning off one that is not there
        // changes nothing.
        std::set<std::string> on = activeComplications();
        if (active->boolValue()) on.insert(*bundle);
        else on.erase(*bundle);
        Value::Array kept;
        for (const std::string &b : on) kept.emplace_back(b);
        Error error;
        if (!prefs::setValue(kShellServicesDomain, kActiveComplicationsKey, Value(std::move(kept)), &error))
            return answer(false, "cannot keep the face's complications: " + error.description());
        return answer(true);
    }
    if (*type == "launches") {
        if (!peer->hasEntitlement(kControlEntitlement)) return refused(kControlEntitlement);
        if (reply.isNull()) return;
        reply.set("launches", Value(launches_));
        peer->send(reply);
        return;
    }
}

// The scheme is the text before the first colon: in "tel:123" the colon is at index 3, so "tel" is
// looked up. Text with no colon, or with one at the start, has no scheme and gives an empty
// string. A failed lookup gives the same result as no app, since the error is not passed on.
std::string ShellServer::applicationForURL(const std::string &url) const {
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    Error error;
    auto record = appregistry::applicationForURLScheme(url.substr(0, colon), &error);
    return record ? record->bundleID : std::string();
}

// Called after an app reports and after a URL is queued, whichever comes last. Unless the app has
// a live reporter the queue is left untouched, so calling it too early loses nothing.
void ShellServer::handOverURLs(const std::string &bundleID) {
    auto it = apps_.find(bundleID);
    auto waiting = pendingURLs_.find(bundleID);
    if (it == apps_.end() || !it->second.reporter || waiting == pendingURLs_.end()) return;
    // The stored reporter is only compared. The connection to send on is taken from peers_, which
    // owns it.
    auto peer = std::find_if(peers_.begin(), peers_.end(), [&](const auto &p) { return p.get() == it->second.reporter; });
    if (peer == peers_.end()) return;
    for (const auto &[url, source] : waiting->second) {
        Value event = Value::dictionary();
        event.set("openURL", url);
        event.set("sourceApplication", source);
        (*peer)->send(event);
        logger().notice("Handed %s to %s (pid %d)", url, bundleID, it->second.pid);
    }
    // The entry goes as a whole once its URLs are sent, so the next report does not deliver them
    // again.
    pendingURLs_.erase(waiting);
}

// Several clients can hold off the same app, each with an entry of its own. It can be opened again
// only when the last of those entries is gone.
bool ShellServer::heldOff(const std::string &bundleID) const {
    return std::any_of(terminations_.begin(), terminations_.end(),
                       [&](const auto &t) { return t.second.bundleID == bundleID; });
}

std::chrono::milliseconds terminationGrace() { return shellDefaultsWait(kTerminationGraceKey, kTerminationGrace); }

namespace {

// Ends the process behind pidfd: SIGTERM, then SIGKILL when it outlives the
// grace. Blocks until it has ended or cannot be ended; true once it has.
bool endProcess(int pidfd) {
    // A pidfd becomes readable when its process exits, so poll() serves as a wait with a time
    // limit. A signal that interrupts it is not a result, and the wait starts over.
    auto ended = [pidfd](int timeoutMs) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, timeoutMs);
        while (r < 0 && errno == EINTR);
        return r > 0;
    };
    // A process the kernel no longer has is no longer there to signal.
    auto deliver = [pidfd](int sig) {
        // ESRCH counts as delivered: the process has already gone, and the wait that follows
        // confirms it.
        return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 || errno == ESRCH;
    };
    if (!deliver(SIGTERM)) return false;
    if (ended(static_cast<int>(terminationGrace().count()))) return true;
    if (!deliver(SIGKILL)) return false;
    // SIGKILL cannot be caught, but the exit can still take time, so it gets up to 10 seconds
    // before the attempt counts as failed.
    return ended(10000);
}

}  // namespace

// There are three outcomes. Null means the process could not be held, a valid descriptor refers to
// the process, and an invalid one means the kernel no longer has that pid. terminate() refuses on
// the first but treats the last as an app that is not running.
std::shared_ptr<const FileDescriptor> ShellServer::reporterProcess(const App &app) const {
    if (!app.reporter || app.pid <= 0) return nullptr;
    auto peer = std::find_if(peers_.begin(), peers_.end(), [&](const auto &p) { return p.get() == app.reporter; });
    if (peer == peers_.end()) return nullptr;
    // The very process that connected: its pid may have gone to another
    // since, while a process it left behind keeps the connection open.
    if (auto held = (*peer)->peer().pidfd) return held;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, app.pid, 0));
    if (fd < 0 && errno != ESRCH) return nullptr;
    // On ESRCH this wraps -1 rather than returning null, which is how callers see that the process
    // is gone.
    return std::make_shared<FileDescriptor>(fd);
}

// Ends an app and holds off its opening for as long as the caller's connection lasts. No request
// gives such an assertion back: "release" searches only the other table, and peerGone() removes
// this one.
void ShellServer::terminate(const std::shared_ptr<ipc::Connection> &peer, const Value &message, Value reply) {
    auto answer = [&](bool result, const char *reason = "") { ipc::sendResult(*peer, reply, result, reason); };
    const std::string *bundleID = stringEntry(message, "bundleID");
    const int64_t reason = intEntry(message, "reason", -1);
    if (!bundleID || bundleID->empty()) return answer(false, "no bundle ID");
    if (reason != kTerminationReasonInstallation && reason != kTerminationReasonCacheDeletion &&
        reason != kTerminationReasonCritical)
        return answer(false, "no such reason");
    // Only a process that speaks for the app itself is signalled.
    auto it = apps_.find(*bundleID);
    std::shared_ptr<const FileDescriptor> process;
    int32_t pid = 0;
    if (it != apps_.end() && it->second.reporter && it->second.pid > 0) {
        pid = it->second.pid;
        process = reporterProcess(it->second);
        // Not ended, and never told it is.
        if (!process) return answer(false, "the app's process could not be held");
    }
    const uint64_t id = nextTermination_++;
    // Entered before the process is signalled, so that an "open" arriving while it shuts down is
    // already refused.
    terminations_[id] = {*bundleID, static_cast<uint32_t>(reason), peer.get(), static_cast<int64_t>(peer->peer().pid())};
    const bool running = process && process->valid();
    logger().notice("Termination assertion %llu on %s for pid %lld (reason %lld)%s",
                    static_cast<unsigned long long>(id), *bundleID, static_cast<long long>(peer->peer().pid()),
                    static_cast<long long>(reason), running ? ", ending it" : "");
    // An app that is not running needs no wait, so the caller is answered at once and the
    // assertion stands.
    if (!running) return answer(true);
    std::weak_ptr<ShellServer> weak = weak_from_this();
    std::weak_ptr<ipc::Connection> weakPeer = peer;
    const std::string app = *bundleID;
    // endProcess() can block for the grace period and 10 seconds more, which would hold up every
    // other client on the queue. The thread shares ownership of the pidfd, so it stays open until
    // the thread is done, and refers to the server only weakly while it waits.
    std::thread([weak, weakPeer, app, pid, id, process, reply]() mutable {
        const bool ended = endProcess(process->get());
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([self, weakPeer, app, pid, id, ended, reply]() mutable {
            auto found = self->apps_.find(app);
            // The entry may have moved on during the wait. If pid 812 was ended, the closing of
            // its connection may already have set the pid to 0, or a new start may have reported
            // 900. In either case the pids differ and the newer state stays.
            if (ended && found != self->apps_.end() && found->second.pid == pid)
                self->change(app, kApplicationStateTerminated, 0, nullptr);
            if (!ended) {
                logger().error("Termination assertion %llu: %s (pid %d) could not be ended",
                               static_cast<unsigned long long>(id), app, pid);
                // A failed acquisition holds nothing off.
                self->terminations_.erase(id);
            }
            // A caller that left during the wait gets no reply, and peerGone() has already removed
            // its assertion.
            auto holder = weakPeer.lock();
            if (!holder || reply.isNull()) return;
            reply.set("result", ended);
            if (!ended) reply.set("reason", "the app's process could not be ended");
            holder->send(reply);
        });
    }).detach();
}

// Unlike terminate(), this sends SIGKILL straight away, does not wait for the exit and leaves
// nothing that holds off a new start. The record must already contain "holder", which the log line
// reads without a check.
bool ShellServer::kill(const std::string &bundleID, Value record) {
    auto it = apps_.find(bundleID);
    if (it == apps_.end()) return false;
    const int32_t pid = it->second.pid;
    // The app's own process, never another that took its pid since.
    auto process = reporterProcess(it->second);
    if (!process || !process->valid()) return false;
    if (::syscall(SYS_pidfd_send_signal, process->get(), SIGKILL, nullptr, 0) != 0) return false;
    record.set("pid", static_cast<int64_t>(pid));
    record.set("bundleID", bundleID);
    logger().notice("Ended %s (pid %d) for pid %lld: %s", bundleID, pid,
                    static_cast<long long>(record.get("holder")->intValue()),
                    record.get("reason") ? record.get("reason")->stringValue() : std::string("external service removed"));
    reasonedTerminations_.push_back(std::move(record));
    // Marked as ended at once. This also clears the reporter, so the later end of the app's
    // connection finds no entry to change and watchers are told only once.
    change(bundleID, kApplicationStateTerminated, 0, nullptr);
    return true;
}

// Every change to an app's entry passes through here. An unknown app gets a new entry, and one
// that ends keeps its entry with pid 0.
void ShellServer::change(const std::string &bundleID, uint32_t state, int32_t pid, const ipc::Connection *reporter) {
    App &app = apps_[bundleID];
    const bool same = app.state == state && app.pid == pid;
    app.state = state;
    app.pid = pid;
    // Stored before the early return, because the reporter can change while state and pid do not.
    // If an app reports the same state over a second connection, that one takes over, and the end
    // of the first no longer marks the app as ended.
    app.reporter = reporter;
    if (same) return;
    logger().info("%s is now in state %u (pid %d)", bundleID, state, pid);
    Value note = Value::dictionary();
    note.set("applicationStateChanged", applicationInfoToValue({bundleID, state, pid}));
    // One pass both sends the note and drops the watchers whose connections are gone.
    std::erase_if(watchers_, [&](const std::weak_ptr<ipc::Connection> &w) {
        auto c = w.lock();
        if (!c) return true;
        c->send(note);
        return false;
    });
}

// True when the wanted state is published, including when it already was. False when any notify
// call fails.
bool ShellServer::setLocked(bool locked) {
    namespace notify = platform::notify;
    // Registered on first use and kept for later calls. After a failure the token stays negative,
    // so the next call tries again.
    if (lockToken_ < 0) {
        int token = -1;
        if (notify::registerCheck(kLockStateNotification, &token) != notify::kStatusOK) return false;
        lockToken_ = token;
    }
    // The published state is the truth: a shell started again keeps it.
    uint64_t current = 0;
    if (notify::getState(lockToken_, &current) != notify::kStatusOK) return false;
    const uint64_t wanted = locked ? kLockStateLocked : kLockStateUnlocked;
    // Any published value other than the unlocked one counts as locked. If that already matches
    // the request, nothing is posted and observers are not woken for no change.
    if ((current != kLockStateUnlocked) == locked) return true;
    // The state is set before the note is posted, so an observer that reads it on being woken
    // finds the new value. If setting it fails, nothing is posted.
    if (notify::setState(lockToken_, wanted) != notify::kStatusOK || notify::post(kLockStateNotification) != notify::kStatusOK)
        return false;
    logger().notice("The device is now %s", locked ? "locked" : "unlocked");
    return true;
}

// Every raw pointer to the connection has to go here. A later connection could be allocated at the
// same address and would then pass for the holder or reporter of entries it never made.
void ShellServer::peerGone(const ipc::Connection *peer) {
    if (alternateApps_) alternateApps_->peerGone(peer);
    triggers_->peerGone(peer);
    scenes_->peerGone(peer);
    contexts_.peerGone(peer);
    // This may drop the last reference to the connection, so from here on the pointer is only
    // compared, never followed.
    std::erase_if(peers_, [&](const auto &p) { return p.get() == peer; });
    // Done before the ended apps are reported below, so the connection that has just closed is not
    // sent a note about its own app.
    std::erase_if(watchers_, [&](const auto &w) {
        auto c = w.lock();
        return !c || c.get() == peer;
    });
    std::erase_if(assertions_, [&](const auto &a) { return a.second.holder == peer; });
    // The end of the connection is what releases a termination assertion. The app can be opened
    // again unless another client still holds it off.
    std::erase_if(terminations_, [&](const auto &t) {
        if (t.second.holder != peer) return false;
        logger().info("Termination assertion %llu on %s released", static_cast<unsigned long long>(t.first),
                      t.second.bundleID);
        return true;
    });
    // An app whose own connection ends has ended.
    std::vector<std::string> ended;
    for (const auto &[id, app] : apps_)
        if (app.reporter == peer) ended.push_back(id);
    for (const auto &id : ended) change(id, kApplicationStateTerminated, 0, nullptr);
}

}  // namespace platform::shell
