#include "platform/telephony/call_center.h"

#include <map>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "platform/telephony/notification_center.h"

namespace platform::telephony {

namespace {

const log::Handle &logHandle() {
    static const log::Handle handle("com.ovrin.telephony", "CallCenter");
    return handle;
}

// The calls this process knows, shared by every centre.
struct CallStore {
    std::mutex mutex;
    bool known = false;
    uint64_t generation = 0;
    // The service's start the known calls came from: a restarted service
    // counts its generations afresh.
    std::string instance;
    // The newest change whose names were posted. A registration may adopt
    // a change's calls before the change itself arrives; the change's
    // names are posted all the same.
    uint64_t posted = 0;
    TUCallCenter::Calls calls;
    notify::DistributedCenter::Token observer = 0;
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<CallService> local;
    // When this process first saw each call connected, on its own clock:
    // durations count on the clock the process shows them on.
    std::map<std::string, double> connectedAt;
};

CallStore &store() {
    static CallStore *s = new CallStore;  // outlives every static client
    return *s;
}

std::shared_ptr<dispatch::Queue> clientQueue() {
    static std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.telephony.client");
    return queue;
}

// Replaces the known calls when the snapshot is newer; false otherwise.
// A registration's first calls are the process's starting point: the
// changes they already hold are not posted afterwards.
bool adopt(const Value &snapshot, bool registering) {
    const Value *gen = snapshot.get("Generation");
    const Value *calls = snapshot.get("Calls");
    if (!gen || !gen->asUInt() || !calls || !calls->isArray()) return false;
    const Value *instanceField = snapshot.get("Instance");
    const std::string *instance = instanceField ? instanceField->asString() : nullptr;
    TUCallCenter::Calls parsed;
    std::map<std::string, double> connectedAt;
    {
        std::lock_guard lock(store().mutex);
        // A restarted service's calls are other calls, whatever their IDs.
        if (!instance || *instance == store().instance) connectedAt = store().connectedAt;
    }
    std::map<std::string, double> seen;
    const double now = dispatch::currentDateSinceReferenceDate();
    for (const Value &given : *calls->asArray()) {
        Value record = given;
        const Value *id = record.get("ID");
        if (record.get("DateConnected") && id && id->isString()) {
            auto known = connectedAt.find(id->stringValue());
            const double local = known != connectedAt.end() ? known->second : now;
            seen[id->stringValue()] = local;
            record.set("DateConnected", local);
        }
        auto call = TUCall::fromValue(record);
        if (!call) {
            logHandle().error("Dropping a malformed call record from the telephony service");
            continue;
        }
        parsed.push_back(std::move(call));
    }
    std::lock_guard lock(store().mutex);
    const bool restarted = instance && *instance != store().instance;
    if (store().known && !restarted && *gen->asUInt() <= store().generation) return false;
    const bool first = !store().known;
    if (restarted) {
        store().instance = *instance;
        store().posted = 0;
    }
    if (registering && first) store().posted = *gen->asUInt();
    store().known = true;
    store().generation = *gen->asUInt();
    store().connectedAt = std::move(seen);
    store().calls = std::move(parsed);
    return true;
}

void ensureObserving() {
    {
        std::lock_guard lock(store().mutex);
        if (store().observer || store().local) return;
    }
    Error error;
    auto token = notify::DistributedCenter::defaultCenter().addObserver(
        kCallsChangedNotification, clientQueue(), [](const notify::Notification &n) { applyCallsChange(n.userInfo); },
        &error);
    if (!token) {
        logHandle().error("Cannot observe the telephony service's changes: %@", error.description());
        return;
    }
    std::lock_guard lock(store().mutex);
    if (store().observer) {
        notify::DistributedCenter::defaultCenter().removeObserver(token);
        return;
    }
    store().observer = token;
}

// Only the names a change of the service may cause are ever posted.
void postNames(const Value &names) {
    if (!names.isArray()) return;
    for (const Value &name : *names.asArray())
        if (name.isString() && isCallChangeNotification(name.stringValue()))
            NotificationCenter::defaultCenter().post(name.stringValue());
}

// Takes one change the service answered ({"Generation", "Instance",
// "Calls", "Notifications"}): newer calls replace the known ones and the
// names are posted. Older or malformed changes are dropped; the first change
// of another "Instance" (the service restarted) is newer whatever its
// generation.
void takeChange(const Value &change) {
    if (!change.isDictionary()) return;
    if (!adopt(change, false)) {
        // Dropped unless the calls known are this very change's, taken by
        // a registration that asked for them in the meantime.
        const Value *gen = change.get("Generation");
        if (!gen || !gen->asUInt()) return;
        std::lock_guard lock(store().mutex);
        if (!store().known || *gen->asUInt() != store().generation) return;
    }
    {
        const uint64_t gen = *change.get("Generation")->asUInt();
        std::lock_guard lock(store().mutex);
        if (gen <= store().posted) return;
        store().posted = gen;
    }
    if (const Value *names = change.get("Notifications")) postNames(*names);
}

// The calls with the changes after the newest one posted here; the store
// is locked.
Value changesRequestLocked() {
    Value request = Value::dictionary();
    request.set("Operation", "Calls");
    request.set("Since", store().posted);
    request.set("Instance", store().instance);
    return request;
}

Value changesRequest() {
    std::lock_guard lock(store().mutex);
    return changesRequestLocked();
}

// The service's answer to changesRequest: each change in turn, as if
// told one by one, then the calls as they are now.
void takeChanges(const Value &reply) {
    if (!reply.isDictionary() || reply.get("Error")) return;
    if (const Value *changes = reply.get("Changes"); changes && changes->isArray())
        for (const Value &change : *changes->asArray()) takeChange(change);
    adopt(reply, false);
}

}  // namespace

TUCallProvider TUCallProviderManager::providerForRecentCall(const std::string &serviceProvider, int mediaType) const {
    if (mediaType == 2 || serviceProvider == videoProvider().identifier) return videoProvider();
    return telephonyProvider();
}

std::shared_ptr<TUCallCenter> TUCallCenter::sharedInstance() {
    static std::shared_ptr<TUCallCenter> *shared = new std::shared_ptr<TUCallCenter>(
        std::shared_ptr<TUCallCenter>(new TUCallCenter(dispatch::Queue::main())));
    return *shared;
}

std::shared_ptr<TUCallCenter> TUCallCenter::initWithQueue(std::shared_ptr<dispatch::Queue> queue) {
    if (!queue) queue = dispatch::Queue::main();
    return std::shared_ptr<TUCallCenter>(new TUCallCenter(std::move(queue)));
}

void TUCallCenter::registerWithCompletionHandler(std::function<void()> completion) {
    auto self = shared_from_this();
    clientQueue()->async([self, completion] {
        ensureObserving();
        Value request = Value::dictionary();
        request.set("Operation", "Calls");
        Value reply = requestCallService(request);
        if (!adopt(reply, true) && (ipc::isErrorEvent(reply) || reply.get("Error")))
            logHandle().error("The telephony service did not give its calls: %@", reply.description());
        if (completion) self->queue_->async(completion);
    });
}

TUCallCenter::Calls TUCallCenter::currentAudioAndVideoCalls() const {
    std::lock_guard lock(store().mutex);
    Calls out;
    for (const auto &call : store().calls)
        if (!call->isOnDefaultPairedDevice()) out.push_back(call);
    return out;
}

TUCallCenter::Calls TUCallCenter::callsOnDefaultPairedDevice() const {
    std::lock_guard lock(store().mutex);
    Calls out;
    for (const auto &call : store().calls)
        if (call->isOnDefaultPairedDevice()) out.push_back(call);
    return out;
}

namespace {

bool succeeded(const Value &reply, const char *what, Error *error) {
    if (!ipc::isErrorEvent(reply) && reply.isDictionary() && !reply.get("Error")) return true;
    std::string code = reply.get("Error") ? reply.get("Error")->stringValue() : std::string("NoService");
    logHandle().error("%s failed: %s", what, code);
    if (error) *error = Error::make("com.ovrin.telephony", 1, code);
    return false;
}

}  // namespace

std::shared_ptr<TUCall> TUCallCenter::dial(const TUDialRequest &request, Error *error) {
    Value message = Value::dictionary();
    message.set("Operation", "Dial");
    message.set("Request", request.toValue());
    logHandle().notice("Dialing %@", request.description());
    Value reply = requestCallService(message);
    if (!succeeded(reply, "Dial", error)) return nullptr;
    const Value *call = reply.get("Call");
    return call ? TUCall::fromValue(*call) : nullptr;
}

bool TUCallCenter::disconnectCallWithReasonFromSource(const TUCall &call, int reason, const std::string &source,
                                                      Error *error) {
    Value message = Value::dictionary();
    message.set("Operation", "Disconnect");
    message.set("ID", call.uniqueProxyIdentifier());
    message.set("Reason", reason);
    message.set("Source", source);
    return succeeded(requestCallService(message), "Disconnect", error);
}

bool TUCallCenter::pullHostedCallsFromPairedHostDevice(Error *error) {
    Value message = Value::dictionary();
    message.set("Operation", "Pull");
    return succeeded(requestCallService(message), "Pull", error);
}

std::string TUCallCenter::description() const {
    return platform::format("<TUCallCenter %p>", static_cast<const void *>(this));
}

namespace {

// A change of the in-process service, then the removal of the calls it
// ended, each delivered as the daemon would.
Value runLocal(const std::shared_ptr<CallService> &local, const Value &request, CallPeerRights rights,
               std::unique_lock<std::mutex> &lock) {
    // Asked for as a client of the daemon asks, once told of the change.
    auto deliver = [&] {
        std::vector<std::string> none;
        Value changes = local->handle(changesRequestLocked(), CallPeerRights{true, false}, &none);
        lock.unlock();
        takeChanges(changes);
        lock.lock();
    };
    std::vector<std::string> posted;
    Value reply = local->handle(request, rights, &posted);
    if (posted.empty()) return reply;
    deliver();
    std::vector<std::string> reaped;
    if (local->reapEnded(&reaped)) deliver();
    return reply;
}

}  // namespace

namespace {

// The service ended: its calls ended with it (a restarted one starts with
// none and may never be asked again), so they go at once, as a change of
// their status, rather than showing until the next service's first change.
void serviceEnded(const std::shared_ptr<ipc::Connection> &ended) {
    {
        std::lock_guard lock(store().mutex);
        // A connection made since has reached the next service and taken its calls.
        if (!ended || store().local || (store().connection && store().connection != ended) || store().calls.empty())
            return;
        store().calls.clear();
        store().connectedAt.clear();
    }
    logHandle().notice("The telephony service ended: its calls are over");
    NotificationCenter::defaultCenter().post(TUCallCenterCallStatusChangedNotification);
}

}  // namespace

Value requestCallService(const Value &request) {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::unique_lock lock(store().mutex);
        if (auto local = store().local) return runLocal(local, request, CallPeerRights{true, false}, lock);
        if (!store().connection) {
            Error error;
            auto made = ipc::Connection::createForService(kTelephonyServiceName, nullptr, &error);
            if (!made) return ipc::kErrorConnectionInvalid.value();
            std::weak_ptr<ipc::Connection> weak = made;
            made->setEventHandler([weak](const Value &event) {
                if (!(event == ipc::kErrorConnectionInterrupted)) return;
                clientQueue()->async([weak] { serviceEnded(weak.lock()); });
            });
            made->activate();
            store().connection = made;
        }
        connection = store().connection;
    }
    Value reply = connection->sendWithReplySync(request, std::chrono::seconds(5));
    if (ipc::isErrorEvent(reply)) {
        std::lock_guard lock(store().mutex);
        if (store().connection == connection) {
            store().connection->cancel();
            store().connection.reset();
        }
    }
    return reply;
}

void serveCallsInProcessForTesting(std::shared_ptr<CallService> service) {
    // A registration still queued or running asks whichever service is set
    // when it runs and adopts its answer afterwards: let it finish first, so
    // that it neither brings the calls of the service being replaced back
    // after they are cleared nor, once no service is served in process,
    // turns to corvel-telephonyd and the broker.
    if (!clientQueue()->isCurrent()) clientQueue()->sync([] {});
    std::lock_guard lock(store().mutex);
    store().local = std::move(service);
    if (store().connection) store().connection->cancel();
    store().connection.reset();
    store().known = false;
    store().generation = 0;
    store().instance.clear();
    store().posted = 0;
    store().calls.clear();
    store().connectedAt.clear();
}

void restartInProcessServiceForTesting(std::shared_ptr<CallService> service) {
    std::lock_guard lock(store().mutex);
    store().local = std::move(service);
}

Value controlInProcessForTesting(const Value &request) {
    std::unique_lock lock(store().mutex);
    auto local = store().local;
    if (!local) return callServiceError("NoService");
    return runLocal(local, request, CallPeerRights{false, true}, lock);
}

void applyCallsChange(const Value &notice) {
    // Anyone may post the notice: it only says that the service has news.
    // One naming a change already posted here asks for nothing.
    if (notice.isDictionary()) {
        const Value *gen = notice.get("Generation");
        const Value *instance = notice.get("Instance");
        std::lock_guard lock(store().mutex);
        if (gen && gen->asUInt() && instance && instance->asString() && *instance->asString() == store().instance &&
            *gen->asUInt() <= store().posted)
            return;
    }
    Value reply = requestCallService(changesRequest());
    // A restarted service's first notice finds the connection to the one
    // before it gone: ask the new one.
    if (ipc::isErrorEvent(reply)) reply = requestCallService(changesRequest());
    takeChanges(reply);
}

}  // namespace platform::telephony
