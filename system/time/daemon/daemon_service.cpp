/*
 * Covers the daemon's start-up and service work around one shared TMDaemonCore: reading source
 * rules, loading time-source plug-ins, answering IPC clients and following power changes. Rules
 * and plug-ins come from the same folder walk, so bundles contribute to both in the same order. A
 * client message arrives on its connection's own queue, is authorized there and then crosses to
 * the core's queue to run; the result comes back through a callback that builds the reply. Power
 * messages are handled on the core's queue too. Event handlers are installed before activation and
 * hold weak references where strong ones would form a cycle.
 */
#include "system/time/daemon/daemon_service.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/archive/value_objects.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/devreg/devreg.h"
#include "platform/value/plist.h"
#include "system/time/common/diagnostics.h"

namespace sys {

using platform::Value;
namespace fs = std::filesystem;
namespace rt = platform::runtime;

// Silent on failure, unlike TMLoadRules: nullopt means the bytes did not parse or their root is no
// dictionary, while an empty dictionary is a valid set of no rules.
std::optional<Value> TMParseRules(std::span<const uint8_t> bytes) {
    auto value = platform::plist::parse(bytes);
    if (!value || !value->isDictionary()) return std::nullopt;
    return value;
}

Value TMLoadRules(const std::string &path) {
    auto value = platform::plist::readFile(path);
    if (!value || !value->isDictionary()) {
        TMTextLog().error("rules plist not found: %@!\n", path);
        return Value::dictionary();
    }
    return *value;
}

namespace {

// The bundles under the folder, in a walk that goes by name and does not
// enter a bundle.
std::vector<fs::path> bundlesUnder(const std::string &folder) {
    std::vector<fs::path> out;
    // A stack of folders still to visit. A folder's own bundles come before those of its
    // subfolders: z.bundle, a/x.bundle and b/y.bundle are listed as z, x, y.
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        fs::path dir = pending.back();
        pending.pop_back();
        std::vector<fs::path> entries;
        std::error_code ec;
        // With ec given, a folder that is missing or cannot be opened yields no entries instead of
        // throwing. The iterator has no defined order, so the entries are gathered and sorted to
        // make the merge and load order repeatable.
        for (const auto &entry : fs::directory_iterator(dir, ec)) entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        std::vector<fs::path> subfolders;
        for (const auto &path : entries) {
            // The name alone decides what a bundle is, and it is tested first, so a link named
            // x.bundle is listed. Other linked folders are not entered, which keeps a link to a
            // parent from looping the walk.
            if (path.extension() == ".bundle") out.push_back(path);
            else if (fs::is_directory(path, ec) && !fs::is_symlink(path, ec)) subfolders.push_back(path);
        }
        // Depth first, in name order.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(*it);
    }
    return out;
}

// more must be a dictionary, since the pointer is dereferenced untested; the caller checks this.
// Whole top-level entries are replaced: if rules has NTP with two settings and more has NTP with
// one, that one is all that remains.
void mergeInto(Value &rules, const Value &more) {
    for (const auto &[k, v] : *more.asDictionary()) rules.set(k, v);
}

}  // namespace

void TMMergePluginRules(const std::string &timeSources, Value &systemRules, Value &timeZoneRules) {
    for (const fs::path &path : bundlesUnder(timeSources)) {
        TMTextLog().notice("Loading source rules: %@", path.string());
        auto bundle = platform::bundle::Bundle::bundleWithPath(path.string());
        if (!bundle) continue;
        // Each resource name is paired with the dictionary it feeds. A bundle may bring either
        // file, both or neither, and an unusable one skips just that file.
        for (auto [name, target] : {std::pair<const char *, Value *>{"SystemTimeRules", &systemRules},
                                    std::pair<const char *, Value *>{"TimeZoneRules", &timeZoneRules}}) {
            std::string file = bundle->pathForResourceOfType(name, "plist");
            if (file.empty()) continue;
            auto rules = platform::plist::readFile(file);
            if (!rules || !rules->isDictionary()) continue;
            TMTextLog().notice("Loaded %d rules from '%@'", static_cast<int>(rules->size()), name);
            mergeInto(*target, *rules);
        }
    }
}

// The folder is allowed before the first load is tried. A bundle that does not load, or whose
// class gives no instance, is skipped so that the others still load; the result can therefore be
// smaller than the number of bundles.
size_t TMLoadPlugins(const std::string &timeSources, const std::shared_ptr<TMMonotonicClock> &clock,
                     const std::shared_ptr<TMDaemonCore> &core) {
    // Code comes from the plug-in folder and nowhere else.
    platform::bundle::addAllowedDirectory(timeSources);
    size_t made = 0;
    for (const fs::path &path : bundlesUnder(timeSources)) {
        TMTextLog().notice("Loading time source: %@", path.string());
        auto bundle = platform::bundle::loadBundleAtPath(path.string(), path.string(), TMTextLog());
        if (!bundle) continue;
        rt::Class *cls = bundle->principalClass();
        rt::Id instance = cls ? cls->createInstance() : nullptr;
        if (!instance) continue;
        // Holds what the initializer returns, which may be another object than instance, or null
        // when it declines. The steps after it use this value and not instance.
        rt::Id made1;
        // The initializer taking the most arguments wins. The signature given to send must match
        // the method, because a selector is just a name and the compiler cannot check it.
        if (cls->instancesRespondToSelector(rt::selector("initWithClock:daemonCore:"))) {
            TMTextLog().notice("Loading plugin via [%@ -initWithClock:daemonCore:]", cls->name());
            made1 = rt::send<rt::Id(rt::Id, rt::Id)>(instance, rt::selector("initWithClock:daemonCore:"), rt::Id(clock),
                                                      rt::Id(core));
        } else if (cls->instancesRespondToSelector(rt::selector("initWithClock:"))) {
            TMTextLog().notice("Loading plugin via [%@ -initWithClock:]", cls->name());
            made1 = rt::send<rt::Id(rt::Id)>(instance, rt::selector("initWithClock:"), rt::Id(clock));
        } else {
            TMTextLog().notice("Loading plugin via [%@ -init]", cls->name());
            made1 = cls->instancesRespondToSelector(rt::selector("init"))
                        ? rt::send<rt::Id()>(instance, rt::selector("init"))
                        : instance;
        }
        if (!made1) continue;
        core->addPlugin(made1);
        ++made;
    }
    return made;
}

// One of three grounds is enough. A client with uid 501 and no entitlement passes for
// "TMIsAutomaticTimeEnabled" at the first test, but fails all three for "TMSetSourceTime".
bool TMClientIsAuthorized(const platform::ipc::Connection &connection, const std::string &command,
                          const TMPreferences &preferences) {
    static const std::set<std::string, std::less<>> kReadOnly = {"TMIsAutomaticTimeEnabled",
                                                                  "TMIsAutomaticTimeZoneEnabled"};
    if (kReadOnly.count(command)) return true;
    if (connection.hasEntitlement(kTMEntitlement)) return true;
    return preferences.shouldAuthorizeRootClients() && connection.peer().uid() == 0;
}

// The returned server is not serving yet: its handler is in place, and resume() activates the
// listener.
std::shared_ptr<TMDaemonServer> TMDaemonServer::create(std::shared_ptr<TMDaemonCore> core, platform::Error *error) {
    auto listener = platform::launch::ServiceListener::create(
        kTMServiceName, platform::dispatch::Queue::createSerial("com.ovrin.clocksyncd.listener"), error);
    if (!listener) return nullptr;
    auto server = std::make_shared<TMDaemonServer>(std::move(core), std::move(listener));
    // The server owns the listener, which holds this handler, so a shared pointer here would keep
    // both alive for good.
    std::weak_ptr<TMDaemonServer> weak = server;
    server->listener_->setEventHandler([weak](const platform::ipc::ListenerEvent &event) {
        if (auto self = weak.lock()) self->handleListenerEvent(event);
    });
    return server;
}

TMDaemonServer::TMDaemonServer(std::shared_ptr<TMDaemonCore> core,
                               std::shared_ptr<platform::launch::ServiceListener> listener)
    : core_(std::move(core)), listener_(std::move(listener)) {}

void TMDaemonServer::resume() { listener_->activate(); }
void TMDaemonServer::cancel() { listener_->cancel(); }

void TMDaemonServer::handleListenerEvent(const platform::ipc::ListenerEvent &event) {
    namespace ipc = platform::ipc;
    if (!event.peer) {
        if (event.error == ipc::kErrorConnectionInvalid) {
            TMTextLog().notice("Listener connection went invalid. Exiting.");
            // Calling an empty std::function would throw, so the hook may be left unset.
            if (onListenerInvalid) onListenerInvalid();
        } else if (event.error == ipc::kErrorTerminationImminent) {
            TMTextLog().notice("Termination is imminent!");
            // The block owns its own reference to the core, so shutdown still runs if the server
            // is released first.
            auto core = core_;
            core->queue()->async([core] { core->handleShutdown(); });
        } else {
            TMTextLog().error("Unexpected error: %s", ipc::errorDescription(event.error));
        }
        return;
    }
    auto connection = event.peer;
    const int pid = static_cast<int>(connection->peer().pid());
    TMTextLog().notice("New connection from PID: %d", pid);
    char label[160];
    std::snprintf(label, sizeof label, "%s.client.%p.targetq", kTMServiceName, static_cast<void *>(connection.get()));
    connection->setTargetQueue(platform::dispatch::Queue::createSerial(label));
    // The connection holds its handler, so the handler reaches it through a weak pointer to avoid
    // a cycle. Queue and handler are both set before activate(), after which messages can arrive.
    std::weak_ptr<TMDaemonServer> weak = shared_from_this();
    std::weak_ptr<ipc::Connection> weakConnection = connection;
    connection->setEventHandler([weak, weakConnection, pid](const Value &message) {
        auto self = weak.lock();
        auto c = weakConnection.lock();
        if (!self || !c) return;
        if (message == ipc::kErrorConnectionInvalid) {
            TMTextLog().notice("Client disconnected: %d", pid);
            TMTextLog().notice("Client exited");
        } else if (message == ipc::kErrorTerminationImminent) {
            TMTextLog().notice("Termination imminent!");
        } else if (ipc::isErrorEvent(message)) {
            TMTextLog().error("Unexpected error: %s", ipc::errorDescription(message));
        } else {
            self->handleMessage(c, message);
        }
    });
    connection->activate();
}

void TMDaemonServer::handleMessage(const std::shared_ptr<platform::ipc::Connection> &connection, const Value &message) {
    namespace ipc = platform::ipc;
    Value command = message;
    // The reply context is kept out of the log and the core's input, while message still carries
    // it for createReply.
    command.remove(ipc::kReplyContextKey);
    const int pid = static_cast<int>(connection->peer().pid());
    TMTextLog().notice("Client %d issued command: %@", pid, command);
    const Value *name = command.get("TMCommand");
    // A message without "TMCommand" is checked under an empty name. That is not a read-only
    // command, so the client needs the entitlement or the root rule.
    if (!TMClientIsAuthorized(*connection, name ? name->stringValue() : std::string(), *core_->prefs())) {
        TMTextLog().error("Client lacks authorization, pid: %d", pid);
        return;
    }
    auto core = core_;
    std::weak_ptr<ipc::Connection> weakConnection = connection;
    core->queue()->async([core, command, message, weakConnection] {
        TMTextLog().debug("Will execute command on queue: %s", core->queue()->label());
        // The callback keeps message because the result may come after this block has ended. No
        // result means no reply; a result that is not a dictionary is answered without added keys.
        core->executeCommandWithHandler(command, [message, weakConnection](const std::optional<Value> &result) {
            if (!result) return;
            TMTextLog().notice("Returning result to client: %@", *result);
            Value reply = ipc::createReply(message);
            auto c = weakConnection.lock();
            if (reply.isNull() || !c) return;
            if (const Value::Dictionary *d = result->asDictionary())
                for (const auto &[k, v] : *d) reply.set(k, v);
            TMTextLog().notice("Reply: %s", reply.description());
            c->send(reply);
        });
    });
}

std::unique_ptr<TMPowerMonitor> TMPowerMonitor::create(std::shared_ptr<TMDaemonCore> core) {
    namespace devreg = platform::devreg;
    auto monitor = std::make_unique<TMPowerMonitor>();
    monitor->core_ = core;
    auto *raw = monitor.get();
    std::weak_ptr<TMDaemonCore> weak = core;
    // The handler reads rootPort_ through raw because the port is this call's own return value,
    // not yet known when the handler is built.
    monitor->rootPort_ = devreg::IORegisterForSystemPower(
        &monitor->port_,
        [raw, weak](devreg::io_service_t, uint32_t message, intptr_t argument) {
            auto core = weak.lock();
            if (!core) return;
            auto handle = [raw, core, message, argument] {
                // Just the low 12 bits are logged and recorded, so 0xe0000320 shows as 0x320. The
                // comparisons below use the full message.
                const unsigned code = message & 0xfff;
                TMTextLog().debug("System power message: 0x%03x", code);
                TMDataLog().notice("cmd,PmCallback,msg,0x%03x", code);
                TMWriteRecord(0, {{"msg", Value(uint64_t{code})}, {"mach", Value(core->clock()->machTime())}});
                if (message == devreg::kIOMessageSystemWillPowerOn) {
                    core->executeCommandWithHandler(
                        Value(Value::Dictionary{{"TMCommand", Value("TMSystemWillWake")}}), nullptr);
                } else if (message == devreg::kIOMessageSystemWillSleep ||
                           message == devreg::kIOMessageCanSystemSleep) {
                    // Sleep waits for this answer, and argument identifies the change being
                    // answered, so it is passed back as received.
                    devreg::IOAllowPowerChange(raw->rootPort_, argument);
                }
            };
            // Messages that come before the port is moved to the core's
            // queue are handed there.
            if (core->queue()->isCurrent()) handle();
            else core->queue()->async(handle);
        },
        &monitor->notifier_);
    if (monitor->rootPort_ == 0) return nullptr;
    devreg::IONotificationPortSetDispatchQueue(monitor->port_, core->queue());
    TMTextLog().notice("IO Connection established, scheduling");
    return monitor;
}

// Also runs when create() fails and drops the monitor, so each handle is tested before release.
// The registration is withdrawn while the port that delivers its messages still exists.
TMPowerMonitor::~TMPowerMonitor() {
    namespace devreg = platform::devreg;
    if (notifier_) devreg::IODeregisterForSystemPower(&notifier_);
    if (port_) devreg::IONotificationPortDestroy(port_);
    if (rootPort_) devreg::IOServiceClose(rootPort_);
}

}  // namespace sys
