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
bool adopt(const Value &snapshot, bool force) {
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
    if (store().known && !force && !restarted && *gen->asUInt() <= store().generation) return false;
    if (restarted) {
        store().instance = *instance;
        store().posted = 0;
    }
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

void postNames(const Value &names) {
    if (!names.isArray()) return;
    for (const Value &name : *names.asArray())
        if (name.isString()) NotificationCenter::defaultCenter().post(name.stringValue());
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
        if (!adopt(reply, false) && (ipc::isErrorEvent(reply) || reply.get("Error")))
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
    auto deliver = [&](std::vector<std::string> &posted) {
        Value change = local->snapshot();
        lock.unlock();
        Value names = Value::array();
        for (const auto &n : posted) names.push(n);
        change.set("Notifications", names);
        applyCallsChange(change);
        lock.lock();
    };
    std::vector<std::string> posted;
    Value reply = local->handle(request, rights, &posted);
    if (posted.empty()) return reply;
    deliver(posted);
    std::vector<std::string> reaped;
    if (local->reapEnded(&reaped)) deliver(reaped);
    return reply;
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
            made->setEventHandler([](const Value &) {});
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

Value controlInProcessForTesting(const Value &request) {
    std::unique_lock lock(store().mutex);
    auto local = store().local;
    if (!local) return callServiceError("NoService");
    return runLocal(local, request, CallPeerRights{false, true}, lock);
}

void applyCallsChange(const Value &userInfo) {
    if (!userInfo.isDictionary()) return;
    if (!adopt(userInfo, false)) {
        // Dropped unless the calls known are this very change's, taken by
        // a registration that asked for them in the meantime.
        const Value *gen = userInfo.get("Generation");
        if (!gen || !gen->asUInt()) return;
        std::lock_guard lock(store().mutex);
        if (!store().known || *gen->asUInt() != store().generation) return;
    }
    {
        const uint64_t gen = *userInfo.get("Generation")->asUInt();
        std::lock_guard lock(store().mutex);
        if (gen <= store().posted) return;
        store().posted = gen;
    }
    if (const Value *names = userInfo.get("Notifications")) postNames(*names);
}

}  // namespace platform::telephony
