/*
 * Runs plug-in work asked for over a connection and carries plug-ins' own requests back to the
 * assistant daemon. Commands, syncs and snapshot requests turn the path and class name into
 * strings, let the monitor wrap the reply if it still exists, and go onto the bundle's serial
 * queue, where the class is loaded, tested for the selectors it needs and called. Maintenance has
 * a queue of its own, and clearing runs on the calling thread. Outgoing calls take a proxy from
 * the weakly held connection; where a caller blocks for an answer, a lost connection, an error or
 * a time-out yields a fixed fallback.
 */
#include "assistant/services/host/service_client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "assistant/services/host/localization.h"
#include "assistant/services/host/plugin_loading.h"
#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/bundle/bundle.h"
#include "platform/kdebug/kdebug.h"
#include "platform/log/log.h"

namespace assistant {

using namespace platform::runtime::literals;
using platform::Value;
using platform::assistant::VFAnalytics;
using platform::assistant::VFError;
using platform::runtime::send;

namespace {

const platform::log::Handle &hostLog() {
    static const platform::log::Handle log("com.ovrin.assistant", "Service");
    return log;
}
const platform::log::Handle &syncLog() {
    static const platform::log::Handle log("com.ovrin.assistant", "Sync");
    return log;
}

constexpr uint32_t kTraceCommandReceived = 0x2B100554;
constexpr uint32_t kTraceCommandQueued = 0x2B10055C;
constexpr uint32_t kTracePerform = 0x2B100568;
constexpr uint32_t kTraceCompletion = 0x2B10056C;

// An object of another type gives nullopt, so the methods below treat a path or name of the wrong
// type just like a missing one.
std::optional<std::string> text(const Id &object) {
    auto s = platform::runtime::cast<platform::runtime::QFString>(object);
    if (!s) return std::nullopt;
    return s->string();
}

// The way back from text: nullopt becomes a null object, while an empty string stays a string
// object, so the receiver can tell the two apart.
Id textObject(const std::optional<std::string> &value) {
    return value ? Id(std::make_shared<platform::runtime::QFString>(*value)) : nullptr;
}

void trace(uint32_t code) { platform::kdebug::kdebug_trace(code, 0, 0, 0, 0); }

// A closure a plug-in or a peer may call more than once, run once.
template <class F>
auto once(F f) {
    // The flag is shared, not a plain member, because std::function copies its closure and all
    // copies must count as one.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [done, f = std::move(f)](auto &&...args) {
        // The exchange is atomic, so of two calls racing on different threads exactly one sees
        // false and goes on. Later calls are dropped without a word.
        if (done->exchange(true)) return;
        f(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace

// Callers reach these methods through the selector strings, so a C++ method can be renamed freely,
// but a changed string cuts its callers off. The argument order must match the parts of the
// selector.
PLATFORM_RUNTIME_REGISTER(ASServiceClient) {
    c.conformsTo(platform::assistant::kVFProviderServiceProtocol);
    c.method<&ASServiceClient::doCommandForServicePathClassNameInfoDictionaryReply>(
        "doCommandForServicePath:className:infoDictionary:reply:");
    c.method<&ASServiceClient::beginSyncForServicePathClassNameRequestUUIDInfoReply>(
        "beginSyncForServicePath:className:requestUUID:info:reply:");
    c.method<&ASServiceClient::fetchCurrentSyncSnapshotForServicePathClassNameKeyCompletion>(
        "fetchCurrentSyncSnapshotForServicePath:className:key:completion:");
    c.method<&ASServiceClient::clearDomainObjectsForServicePathClassName>("clearDomainObjectsForServicePath:className:");
    c.method<&ASServiceClient::preheatBundleForServicePath>("preheatBundleForServicePath:");
    c.method<&ASServiceClient::runMaintenanceWorkForServicePathClassNameCompletion>(
        "runMaintenanceWorkForServicePath:className:completion:");
}

// A factory rather than a constructor, because the monitor needs a weak pointer to the client and
// that exists only once a shared_ptr owns it. Client and monitor do not keep each other alive, nor
// does the client keep the connection, so each use has to lock first and cope with null.
std::shared_ptr<ASServiceClient> ASServiceClient::create(std::weak_ptr<platform::proxy::Connection> connection,
                                                         std::weak_ptr<ASServicesMonitor> monitor,
                                                         std::chrono::nanoseconds helperTimeout) {
    auto client = std::make_shared<ASServiceClient>();
    client->connection_ = std::move(connection);
    client->monitor_ = std::move(monitor);
    client->helperTimeout_ = helperTimeout;
    if (auto m = client->monitor_.lock()) m->setDelegate(std::weak_ptr<ASServicesMonitorDelegate>(client));
    return client;
}

// Requires the change getter plus at least one of the four ways to begin a sync. A class with
// getChangeAfterAnchor:changeInfo: and beginSyncWithInfo:configuration: passes; one with all four
// begin forms but no change getter does not. A null class fails too.
bool ASServiceClient::_classInstancesSufficientlyRespondToSyncSelectors(const platform::runtime::Class *cls) {
    if (!cls || !cls->instancesRespondToSelector("getChangeAfterAnchor:changeInfo:"_sel)) return false;
    return cls->instancesRespondToSelector("beginSyncWithAnchor:validity:count:forKey:beginInfo:"_sel) ||
           cls->instancesRespondToSelector("beginSyncWithAnchor:validity:forKey:beginInfo:"_sel) ||
           cls->instancesRespondToSelector("beginSyncWithAnchor:validity:count:forKey:beginInfo:configuration:"_sel) ||
           cls->instancesRespondToSelector("beginSyncWithInfo:configuration:"_sel);
}

// Commands

void ASServiceClient::doCommandForServicePathClassNameInfoDictionaryReply(Id path, Id className, Id info,
                                                                          CommandReply reply) {
    // The reply takes three objects: the result comes first, an error object third, and the middle
    // one is null on every path here. Each refusal below ends in a reply, since the peer would
    // otherwise wait for an answer that never comes.
    const std::optional<std::string> p = text(path), cls = text(className);
    const Value context = requestContext(p, cls);
    VFAnalytics::logEventWithTypeContext(4104, context);
    trace(kTraceCommandReceived);
    hostLog().info("%s Connection Got Message %@ for command %@, bundle %@",
                   "-[ASServiceClient doCommandForServicePath:]", info ? info->description() : std::string("(null)"),
                   cls.value_or("(null)"), p.value_or("(null)"));
    CommandReply wrapped = reply;
    // The reply was copied into wrapped first, so it is still there when the monitor has gone and
    // nothing replaces it.
    if (auto monitor = monitor_.lock()) wrapped = monitor->keepAliveWithReplyHandler(std::move(reply));
    // An empty function would throw when called; a do-nothing one lets the code below reply
    // without testing.
    if (!wrapped) wrapped = [](Id, Id, Id) {};
    auto fail = [wrapped] { wrapped(nullptr, nullptr, VFError::objectWithCode(platform::assistant::kVFErrorServiceUnavailable)); };
    auto dictionary = platform::runtime::cast<platform::runtime::QFDictionary>(info);
    // A missing class name is not caught here. The lookup on the bundle's queue refuses it with a
    // null class, and fail runs there.
    if (!p || !dictionary) {
        // Nothing to run it in: no bundle to serialise on.
        hostLog().error("%s Invalid message! Path:%{public}@ ClassName:%{public}@", "-[ASServiceClient doCommandForServicePath:]",
                        p.value_or("(null)"), cls.value_or("(null)"));
        fail();
    } else {
        // Holding self keeps the client alive while the block waits its turn and while it runs.
        auto self = this->self();
        _ASQueueForBundlePath(p, QualityOfService::UserInteractive)->async([self, p, cls, dictionary, context, wrapped, fail] {
            platform::runtime::Class *c = _ASClassWithNameInBundleAtPath(cls, p);
            if (!c) {
                hostLog().error("%s No Class %{public}@, for bundle at path %{public}@", "-[ASServiceClient doCommand]",
                                cls.value_or("(null)"), *p);
                return fail();
            }
            // A non-null class means the name was present and not empty, so *cls can be read from
            // here on.
            if (!c->instancesRespondToSelector("initWithDictionary:"_sel)) {
                hostLog().error("%s Class %{public}@ doesn't conform to command protocol", "-[ASServiceClient doCommand]",
                                *cls);
                return fail();
            }
            // Decides what counts as an answer. Null is a success without a result, sent as three
            // nulls. A dictionary that converts to a value goes through unchanged; any other
            // object is sent as its dictionary form if it has one; the rest becomes a bad-response
            // error. As this sits inside once, a second call by the plug-in neither replies nor
            // logs its events again.
            auto completion = once([context, wrapped](Id value) {
                VFAnalytics::logEventWithTypeContext(4108, context);
                trace(kTraceCompletion);
                VFAnalytics::logEventWithTypeContext(404, context);
                if (!value) return wrapped(nullptr, nullptr, nullptr);
                // Being a dictionary is not enough: one whose contents cannot be converted falls
                // through to the next test, and to the error if that fails as well.
                if (platform::runtime::cast<platform::runtime::QFDictionary>(value) &&
                    platform::archive::valueFromObject(value))
                    return wrapped(value, nullptr, nullptr);
                if (std::optional<Value> form = platform::assistant::daxDictionary(value))
                    return wrapped(platform::archive::objectFromValue(*form), nullptr, nullptr);
                hostLog().error("%s Bad response from bundle: %{public}@", "-[ASServiceClient doCommand]",
                                value->objectClass()->name());
                wrapped(nullptr, nullptr, VFError::objectWithCode(platform::assistant::kVFErrorBadResponse));
            });
            // The form with a helper wins when a class offers both. This is settled before an
            // instance is made, so a class that offers neither never has its initialiser run.
            const bool withHelper = c->instancesRespondToSelector("performWithCompletion:serviceHelper:"_sel);
            if (!withHelper && !c->instancesRespondToSelector("performWithCompletion:"_sel)) {
                hostLog().error("%s Class %{public}@ doesn't respond to any of our perform commands",
                                "-[ASServiceClient doCommand]", *cls);
                return fail();
            }
            Id instance = c->createInstance();
            // The initialiser may return another object or null, so its result replaces the
            // instance and is what the next line tests.
            if (instance) instance = send<Id(Id)>(instance, "initWithDictionary:"_sel, Id(dictionary));
            if (!instance) return fail();
            hostLog().info(withHelper ? "%s Class %@ using -performWithCompletion:serviceHelper:"
                                      : "%s Class %@ using -performWithCompletion:",
                           "-[ASServiceClient doCommand]", *cls);
            VFAnalytics::logEventWithTypeContext(4107, context);
            trace(kTracePerform);
            VFAnalytics::logEventWithTypeContext(403, context);
            // send passes arguments by the types spelled out in its template, so the closure is
            // turned into the std::function named there. The plug-in may keep it and answer later:
            // the queue moves on once the perform call returns, so commands of one bundle start in
            // order but need not finish in order.
            std::function<void(Id)> done = completion;
            if (withHelper)
                send<void(std::function<void(Id)>, Id)>(instance, "performWithCompletion:serviceHelper:"_sel, done,
                                                        Id(self));
            else send<void(std::function<void(Id)>)>(instance, "performWithCompletion:"_sel, done);
        });
    }
    // Reached after an immediate refusal too. It runs on the calling thread, so this event can
    // come before or after those the queued block logs.
    trace(kTraceCommandQueued);
    VFAnalytics::logEventWithTypeContext(4106, context);
}

// Syncs and snapshots

void ASServiceClient::beginSyncForServicePathClassNameRequestUUIDInfoReply(Id path, Id className, Id requestUUID,
                                                                           Id info, std::function<void()> reply) {
    // The reply carries no result: it says that the sync is over, not that it worked. A missing
    // class, an unfit class and a failed instance all end in the same plain reply.
    const std::optional<std::string> p = text(path), cls = text(className);
    syncLog().info("%s Beginning sync for path %@", "-[ASServiceClient beginSyncForServicePath:]", p.value_or("(null)"));
    std::function<void()> wrapped = reply;
    // The monitor wraps the reply at the time of the call, before the sync has had its turn on the
    // queue.
    if (auto monitor = monitor_.lock()) wrapped = monitor->startWatchdogForPluginAtPathCompletion(p.value_or(""), reply);
    if (!wrapped) wrapped = [] {};
    // Answers through wrapped rather than reply, so that whatever the monitor added to it runs as
    // well.
    if (!p) return wrapped();
    auto syncInfo = platform::runtime::cast<platform::assistant::VFSyncInfo>(info);
    // Missing info, or info of another type, becomes a default object, because the run below takes
    // it by reference and cannot be given null.
    if (!syncInfo) syncInfo = std::make_shared<platform::assistant::VFSyncInfo>();
    auto self = this->self();
    _ASQueueForBundlePath(p, QualityOfService::Utility)->async([self, p, cls, requestUUID, syncInfo, wrapped] {
        // Made anew for each request and gone when the block ends, so no state in it carries over
        // from one sync to the next.
        ASSyncConnection connection(self);
        platform::runtime::Class *c = _ASClassWithNameInBundleAtPath(cls, p);
        if (!c) {
            syncLog().error("%s No sync class with name %{public}@ at path %{public}@", "-[ASServiceClient beginSync]",
                            cls.value_or("(null)"), *p);
        } else if (!_classInstancesSufficientlyRespondToSyncSelectors(c)) {
            syncLog().error("%s Class %{public}@ doesn't conform to sync protocol", "-[ASServiceClient beginSync]",
                            *cls);
        } else if (Id handler = c->createInstance()) {
            connection.runSyncWithHandlerInfoForRequestUUID(handler, *syncInfo, requestUUID);
        }
        // Every branch above arrives here, so the reply goes out once, after the run has returned.
        wrapped();
    });
}

void ASServiceClient::fetchCurrentSyncSnapshotForServicePathClassNameKeyCompletion(Id path, Id className, Id key,
                                                                                   std::function<void(Id)> completion) {
    // With no one to hand the snapshot to, nothing is started: no watchdog, no bundle load.
    if (!completion) return;
    const std::optional<std::string> p = text(path), cls = text(className), k = text(key);
    syncLog().info("%s Fetching current sync for path %@", "-[ASServiceClient fetchCurrentSyncSnapshot]",
                   p.value_or("(null)"));
    std::function<void(Id)> wrapped = completion;
    if (auto monitor = monitor_.lock())
        wrapped = monitor->startWatchdogForPluginAtPathSyncSnapshotCompletion(p.value_or(""), completion);
    // From here on null stands for any failure: no path, no usable class, no instance or no
    // snapshot. The caller cannot tell them apart except through the log.
    if (!p) return wrapped(nullptr);
    auto self = this->self();
    _ASQueueForBundlePath(p, QualityOfService::Utility)->async([self, p, cls, k, wrapped] {
        ASSyncConnection connection(self);
        platform::runtime::Class *c = _ASClassWithNameInBundleAtPath(cls, p);
        if (!c) {
            syncLog().error("%s No sync class with name %@ at path %@", "-[ASServiceClient fetchCurrentSyncSnapshot]",
                            cls.value_or("(null)"), *p);
            return wrapped(nullptr);
        }
        if (!_classInstancesSufficientlyRespondToSyncSelectors(c)) {
            syncLog().error("%s Class %@ doesn't conform to sync protocol", "-[ASServiceClient fetchCurrentSyncSnapshot]",
                            *cls);
            return wrapped(nullptr);
        }
        Id handler = c->createInstance();
        // A missing key reaches the handler as an empty string, so the two look the same to it.
        Id snapshot = handler ? connection.currentSyncSnapshotFromHandlerForKey(handler, k.value_or("")) : nullptr;
        // Only a snapshot crosses; anything else a plug-in answers is nothing.
        if (!platform::runtime::cast<platform::assistant::VFSyncSnapshot>(snapshot)) snapshot = nullptr;
        wrapped(snapshot);
    });
}

// Clearing, preheating, maintenance

void ASServiceClient::clearDomainObjectsForServicePathClassName(Id path, Id className) {
    // Runs on the calling thread, not on the bundle's queue, and blocks it while the bundle loads.
    // There is no reply, so failures show up only in the log.
    const std::optional<std::string> p = text(path), cls = text(className);
    hostLog().info("%s Clearing domain objects for service path %@", "-[ASServiceClient clearDomainObjects]",
                   p.value_or("(null)"));
    // A missing path needs no test of its own, because the lookup refuses it and returns null.
    platform::runtime::Class *c = _ASClassWithNameInBundleAtPath(cls, p);
    if (!c) {
        hostLog().error("%s No clearing class with name %{public}@ at path %{public}@",
                        "-[ASServiceClient clearDomainObjects]", cls.value_or("(null)"), p.value_or("(null)"));
        return;
    }
    const platform::runtime::Protocol *clearing =
        platform::runtime::protocolFromString(platform::assistant::kVFDomainObjectClearingProtocol);
    // Goes by the methods the instances answer to, so a class that implements the required ones is
    // accepted.
    if (!platform::runtime::instancesRespondToRequiredMethods(c, clearing)) {
        hostLog().error("%s Class %{public}@ doesn't conform to VFDomainObjectClearing",
                        "-[ASServiceClient clearDomainObjects]", *cls);
        return;
    }
    if (Id instance = c->createInstance()) send<void>(instance, "clearDaxDomainObjects"_sel);
}

void ASServiceClient::preheatBundleForServicePath(Id path) {
    const std::optional<std::string> p = text(path);
    hostLog().info("%s Preheating bundle at path %@", "-[ASServiceClient preheatBundleForServicePath:]",
                   p.value_or("(null)"));
    // Must come before the queueing: preheatBundleAtPath does not check the path, and the block
    // reads *p without a test.
    if (!_ASIsBundlePathAllowed(p)) {
        hostLog().error("%s Path is %{public}@ is not allowed", "-[ASServiceClient preheatBundleForServicePath:]",
                        p.value_or("(null)"));
        return;
    }
    // Uses the queue that commands for this bundle use. A command sent afterwards runs behind this
    // block, so by then the preheat load is already on the loading queue and the command's own
    // load step waits behind it.
    _ASQueueForBundlePath(p, QualityOfService::UserInteractive)->async([p] { preheatBundleAtPath(*p); });
}

void ASServiceClient::runMaintenanceWorkForServicePathClassNameCompletion(Id path, Id className,
                                                                          std::function<void()> completion) {
    const std::optional<std::string> p = text(path), cls = text(className);
    hostLog().info("%s %@", "-[ASServiceClient runMaintenanceWorkForServicePath:]", p.value_or("(null)"));
    std::function<void()> wrapped = completion;
    if (auto monitor = monitor_.lock()) wrapped = monitor->startWatchdogForPluginAtPathCompletion(p.value_or(""), completion);
    if (!wrapped) wrapped = [] {};
    // One queue for all plug-ins, so maintenance calls start one after another. The block needs
    // nothing from the client and so does not capture it.
    maintenanceQueue()->async([p, cls, wrapped] {
        platform::runtime::Class *c = _ASClassWithNameInBundleAtPath(cls, p);
        // Completes without an error when the class is missing or has no maintenance method:
        // having no work to do counts as done.
        if (!c || !c->instancesRespondToSelector("performMaintenanceWithCompletion:"_sel)) return wrapped();
        Id instance = c->createInstance();
        if (!instance) return wrapped();
        // The closure holds the instance until it has run.
        auto held = std::make_shared<Id>(instance);
        // If the instance stores this closure, the two own each other through held. Emptying held
        // after the completion has run breaks that circle; without it neither would be freed.
        std::function<void()> done = once([held, wrapped] {
            wrapped();
            held->reset();
        });
        send<void(std::function<void()>)>(instance, "performMaintenanceWithCompletion:"_sel, done);
    });
}

// Reaching the assistant daemon

std::shared_ptr<platform::proxy::RemoteProxy> ASServiceClient::_providerServiceDelegateWithErrorHandler(
    std::function<void(const std::optional<platform::Error> &)> errorHandler) {
    // Failure shows in two ways. If the connection has gone, the handler runs right here, before
    // null is returned; if it breaks later, the proxy calls the handler. A caller that gets null
    // has therefore already had its handler called and must not report the failure a second time.
    auto connection = connection_.lock();
    if (!connection) {
        hostLog().error("%s Connection to assistantd already dropped", "-[ASServiceClient _providerServiceDelegate]");
        // No error object exists in this case, hence nullopt; a handler must not count on having
        // one.
        if (errorHandler) errorHandler(std::nullopt);
        return nullptr;
    }
    return connection->remoteObjectProxyWithErrorHandler([errorHandler](const platform::Error &error) {
        hostLog().error("%s Connection to assistantd already dropped %@", "-[ASServiceClient _providerServiceDelegate]",
                        error);
        if (errorHandler) errorHandler(error);
    });
}

// With no connection there is nothing to wait for, so the completion runs at once on the calling
// thread. Otherwise the connection takes it over.
void ASServiceClient::barrierWithCompletion(std::function<void()> completion) {
    if (!completion) return;
    auto connection = connection_.lock();
    if (!connection) return completion();
    connection->addBarrierBlock(std::move(completion));
}

// Turns a call with a reply into a blocking one that lasts at most helperTimeout_. No connection,
// an error, an empty or unreadable answer and a time-out all return fallback, so each caller picks
// the value that is right when nothing is known.
bool ASServiceClient::askFlag(const char *selectorName, bool fallback) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, flag = false;
    };
    // Shared by the closures, because an answer can arrive after the time-out, when this function
    // has returned. On the stack the state would be gone by then.
    auto wait = std::make_shared<Wait>();
    auto finish = [wait](bool flag) {
        std::lock_guard lock(wait->mutex);
        // The error handler and the reply may both fire; the first one counts, and the flag cannot
        // change under a waiter that has woken.
        if (wait->done) return;
        wait->done = true;
        wait->flag = flag;
        wait->cv.notify_all();
    };
    auto proxy = _providerServiceDelegateWithErrorHandler([finish, fallback](const auto &) { finish(fallback); });
    if (!proxy) return fallback;
    proxy->callWithReply(platform::runtime::selector(selectorName), {},
                         [finish, fallback](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
                             if (error || results.empty()) return finish(fallback);
                             finish(platform::proxy::unbox<bool>(results[0]).value_or(fallback));
                         });
    std::unique_lock lock(wait->mutex);
    // The condition is tested before sleeping, so an answer that came before this line is not
    // missed, and a wake-up without an answer goes back to waiting.
    if (!wait->cv.wait_for(lock, helperTimeout_, [&] { return wait->done; })) {
        hostLog().error("%s No answer to %s within the time-out", "-[ASServiceClient askFlag]", selectorName);
        return fallback;
    }
    return wait->flag;
}

// Waits in the same way as askFlag, with false for every failure. An empty URL is turned down
// before the daemon is asked.
bool ASServiceClient::openSensitiveURL(const std::string &url) {
    hostLog().info("%s Trying to open URL %@", "-[ASServiceClient openSensitiveURL:]", url);
    if (url.empty()) return false;
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false, opened = false;
    };
    auto wait = std::make_shared<Wait>();
    auto finish = [wait](bool opened) {
        std::lock_guard lock(wait->mutex);
        if (wait->done) return;
        wait->done = true;
        wait->opened = opened;
        wait->cv.notify_all();
    };
    bool opened = false;
    if (auto proxy = _providerServiceDelegateWithErrorHandler([finish](const auto &) { finish(false); })) {
        proxy->callWithReply("openURL:reply:"_sel, {std::make_shared<platform::runtime::QFString>(url)},
                             [finish](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
                                 finish(!error && !results.empty() &&
                                        platform::proxy::unbox<bool>(results[0]).value_or(false));
                             });
        std::unique_lock lock(wait->mutex);
        // After a time-out opened stays false although the daemon may still open the URL later, so
        // false means not confirmed rather than not opened.
        if (wait->cv.wait_for(lock, helperTimeout_, [&] { return wait->done; })) opened = wait->opened;
    }
    hostLog().info("%s Success opening URL? %@", "-[ASServiceClient openSensitiveURL:]", opened ? "YES" : "NO");
    return opened;
}

// A lock state that cannot be learnt counts as locked.
bool ASServiceClient::isDeviceLockedWithPasscode() { return askFlag("getLockStateWithReply:", true); }

// When no answer comes, time-outs count as not suspended and stay in force.
bool ASServiceClient::isTimeoutSuspended() { return askFlag("getTimeoutSuspendedWithReply:", false); }

// Sent without waiting for an answer. The null handler is fine because the delegate method tests
// it before each call.
void ASServiceClient::dismissAssistant() {
    if (auto proxy = _providerServiceDelegateWithErrorHandler(nullptr)) proxy->call("dismissAssistant"_sel, {});
}

std::optional<std::string> ASServiceClient::assistantLocalizedStringForKeyTableBundle(const std::string &key,
                                                                                      const std::string &table,
                                                                                      const std::string &bundlePath) {
    return ASLocalization::sharedLocalization().localizedStringForKeyTableBundle(
        key, table, platform::bundle::Bundle::bundleWithPath(bundlePath));
}

// Sends the command in its dictionary form and reports back once, even if both the error handler
// and the reply fire. An object without such a form is refused before the connection is touched.
void ASServiceClient::handleCommandCompletion(const Id &command, CommandCompletion completion) {
    auto done = once([completion](Id response, std::optional<platform::Error> error) {
        if (completion) completion(std::move(response), std::move(error));
    });
    std::optional<Value> form = platform::assistant::daxDictionary(command);
    if (!form) return done(nullptr, VFError::errorWithCode(platform::assistant::kVFErrorNotAnAssistantObject));
    // Every connection failure is reported as this one error; the underlying error reaches only
    // the log, and only when it comes through the error handler.
    const platform::Error dropped = VFError::errorWithCode(platform::assistant::kVFErrorConnectionFailed);
    auto proxy = _providerServiceDelegateWithErrorHandler([done, dropped](const auto &) { done(nullptr, dropped); });
    // The error handler has already completed with dropped, so a plain return is enough.
    if (!proxy) return;
    proxy->callWithReply("handleCommand:completion:"_sel, {platform::archive::objectFromValue(*form)},
                         [done, dropped](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
                             if (error) return done(nullptr, dropped);
                             // The first result is the response, the second an optional error.
                             // With {null, error} the caller gets a null response and that error;
                             // with a single result it gets the response and no error.
                             Id response = results.empty() ? nullptr : results[0];
                             std::optional<platform::Error> answered;
                             if (results.size() > 1)
                                 if (auto e = platform::runtime::cast<platform::archive::QFError>(results[1]))
                                     answered = e->error();
                             done(response, answered);
                         });
}

// Sends one batch of changes and passes on whether the sync should stop. Any doubt counts as stop:
// a lost connection, an error, an empty answer or one that is not a flag. Otherwise the sync could
// carry on past changes that never arrived.
void ASServiceClient::sendSyncChunksWithPreAnchorPostAnchorUpdatesDeletesValidityForRequestUUIDReply(
    const std::optional<std::string> &preAnchor, const std::optional<std::string> &postAnchor, Value::Array updates,
    Value::Array deletes, const std::string &validity, const Id &requestUUID, std::function<void(bool stop)> reply) {
    auto done = once([reply](bool stop) {
        if (reply) reply(stop);
    });
    // A connection that has gone stops the sync.
    auto proxy = _providerServiceDelegateWithErrorHandler([done](const auto &) { done(true); });
    if (!proxy) return;
    // The arguments follow the parts of the selector in order. A missing anchor travels as a null
    // object, which keeps its place in the list.
    proxy->callWithReply(
        "syncChunksWithPreAnchor:postAnchor:updates:deletes:validity:forRequestUUID:reply:"_sel,
        {textObject(preAnchor), textObject(postAnchor), platform::archive::objectFromValue(Value(std::move(updates))),
         platform::archive::objectFromValue(Value(std::move(deletes))), textObject(validity), requestUUID},
        [done](const std::vector<Id> &results, const std::optional<platform::Error> &error) {
            if (error || results.empty()) return done(true);
            done(platform::proxy::unbox<bool>(results[0]).value_or(true));
        });
}

// Tells the daemon which plug-in is stuck before the process goes down, then lets the monitor
// continue through reply.
void ASServiceClient::serviceMonitorWillCrashAssistantServiceDueToPluginAtPathReply(const std::string &path,
                                                                                    std::function<void()> reply) {
    auto proxy = _providerServiceDelegateWithErrorHandler([](const auto &) {});
    // Sent or not, the reply comes: the process must not stay marked for good.
    if (!proxy) {
        if (reply) reply();
        return;
    }
    proxy->call("assistantServiceWillCrashForStuckSyncPluginAtPath:"_sel,
                {std::make_shared<platform::runtime::QFString>(path)});
    // Added after the call, so that the barrier comes behind the message. Should the connection
    // vanish in between, barrierWithCompletion runs the reply itself, and it ignores an empty one.
    barrierWithCompletion(std::move(reply));
}

}  // namespace assistant
