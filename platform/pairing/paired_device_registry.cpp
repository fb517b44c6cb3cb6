/*
 * Keeps a local copy of the paired-device registry, a service reached over an ipc connection. A
 * State object subscribes, replaces its copy with each whole snapshot it accepts from the answer
 * or from later events, and posts those events on the local notification center. Lookups read the
 * copy under State's mutex, while pairing, unpairing and activation go out as messages whose
 * effect shows here only when a new snapshot arrives. A connection that was never made is replaced
 * after growing delays; one that was interrupted is kept and subscribed again.
 */
#include "platform/pairing/paired_device_registry.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_protocol.h"

namespace platform::pairing {

namespace p = relay::protocol;
using namespace std::chrono_literals;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.tikoregistry", "client");
    return h;
}

// Empty means success. A connection error is tested first, since such a reply is no answer from
// the registry; a reply without a true kOk counts as refused even if it carries no readable error.
std::optional<Error> replyError(const Value &reply) {
    if (ipc::isErrorEvent(reply))
        return Error::make(TRErrorDomain, TRErrorRegistryUnavailable,
                           "the registry cannot be reached: " + ipc::errorDescription(reply));
    const Value *ok = reply.get(p::kOk);
    if (ok && ok->boolValue()) return std::nullopt;
    if (const Value *e = reply.get(p::kError))
        if (auto error = Error::fromValue(*e)) return error;
    return Error::make(TRErrorDomain, TRErrorUnknown, "the registry refused the request");
}

}  // namespace

// Null unless the entry has a string identifier, so apply() can skip a malformed entry and keep
// the others. Missing properties become an empty dictionary, which makes each later lookup simply
// find nothing.
std::shared_ptr<TRDevice> TRDevice::createWithDictionary(const Value &entry) {
    const Value *id = entry.get(p::kId);
    const Value *props = entry.get(p::kProperties);
    if (!id || !id->isString()) return nullptr;
    auto d = std::make_shared<TRDevice>();
    d->id_ = *id->asString();
    d->properties_ = props && props->isDictionary() ? *props : Value::dictionary();
    return d;
}

// Returns a copy, because an event may replace the whole dictionary through setProperties() as
// soon as the lock is released. An absent key gives an empty Value.
Value TRDevice::valueForProperty(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Value *v = properties_.get(key);
    return v ? *v : Value();
}

// Called by apply() with State's mutex held, so the lock order is State's mutex first, then the
// device's. Device methods must not take State's mutex, or the two could deadlock.
void TRDevice::setProperties(Value properties) {
    std::lock_guard lock(mutex_);
    properties_ = std::move(properties);
}

std::optional<Value::Uuid> TRDevice::pairingID() const {
    return Value::Uuid::fromString(valueForProperty(TRDevicePropertyPairingID).stringValue());
}

std::string TRDevice::pairingDataStore() const { return valueForProperty(TRDevicePropertyPairingDataStore).stringValue(); }

std::string TRDevice::description() const {
    return platform::format("<TRDevice %s \"%s\" pairing %s>", id_, valueForProperty(TRDevicePropertyName).stringValue(),
                            valueForProperty(TRDevicePropertyPairingID).stringValue());
}

// Lives apart from the registry object so that delayed blocks and the event handler can hold it
// weakly and find out that it has gone. It must be owned by a shared_ptr before connect() runs, as
// weak_from_this() gives nothing otherwise.
struct TRPairedDeviceRegistry::State : std::enable_shared_from_this<State> {
    // Serial: events, delayed reconnects and new subscriptions run here one at a time.
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.tikoregistry.client");
    mutable std::mutex mutex;
    // Under mutex: made again when the registry was not running to connect to.
    std::shared_ptr<ipc::Connection> connection;
    // Set and tested under the mutex, so connect() cannot install a connection after the
    // destructor has taken the last one to cancel.
    bool ended = false;  // the registry object went
    mutable std::condition_variable changed;
    std::vector<std::shared_ptr<TRDevice>> devices;
    std::string active;
    int64_t status = TRStatusUnknown;
    int64_t compatibility = TRCompatibilityStateInvalid;
    std::string advertisedName;
    uint64_t eventSnapshots = 0;  // applied from events
    // Used only on the queue, which is why it needs no mutex.
    bool resubscribing = false;
    // Not under the mutex: the first attempt uses it on the creating thread before any retry is
    // queued, and later ones use it on the queue.
    std::chrono::milliseconds reconnectDelay = 100ms;
    bool crashMonitoringSuspended = false;
    int64_t shouldContinue = 0;
    std::string passcodeDevice;

    // Every event carries a whole snapshot. A device already listed for the
    // same pairing stays the same object, so what a caller holds is still
    // the registry's device after the next event. With eventsSeen, the
    // snapshot is a subscription's answer, as old as the subscription: an
    // event's applied since then (eventSnapshots moved on) is newer, and it
    // is kept.
    // False when the snapshot was older than what is kept.
    bool apply(const Value &snapshot, const uint64_t *eventsSeen = nullptr) {
        // The list is built before the lock is taken, so readers are not held up while entries are
        // decoded.
        std::vector<std::shared_ptr<TRDevice>> list;
        if (const auto *entries = snapshot.get(p::kDevices) ? snapshot.get(p::kDevices)->asArray() : nullptr)
            for (const auto &e : *entries)
                if (auto d = TRDevice::createWithDictionary(e)) list.push_back(d);
        std::lock_guard lock(mutex);
        // If subscribe() noted 3 and an event was applied before its answer got here, the count is
        // 4 and the answer is dropped.
        if (eventsSeen && *eventsSeen != eventSnapshots) return false;
        // Only events count. A subscription's answer leaves the number alone, since it is not
        // newer than an event.
        if (!eventsSeen) ++eventSnapshots;
        for (auto &d : list) {
            auto kept = std::find_if(devices.begin(), devices.end(), [&](const std::shared_ptr<TRDevice> &old) {
                // The pairing is compared too: a device paired anew under the same identifier gets
                // a new object, and holders of the old one keep the old pairing's properties.
                return old->identifier() == d->identifier() && old->pairingID() == d->pairingID();
            });
            // No match means the device is new, and its fresh object stays in the list.
            if (kept == devices.end()) continue;
            (*kept)->setProperties(std::move(d->properties_));
            d = *kept;
        }
        // Takes the snapshot's order and drops devices it no longer lists; callers that still hold
        // one keep it alive.
        devices = std::move(list);
        // A field missing from the snapshot falls back to its default instead of keeping the
        // earlier value, since a snapshot describes the whole state.
        active = snapshot.get(p::kActive) ? snapshot.get(p::kActive)->stringValue() : std::string();
        status = snapshot.get(p::kStatus) ? snapshot.get(p::kStatus)->intValue() : TRStatusUnknown;
        compatibility = snapshot.get(p::kCompatibilityState) ? snapshot.get(p::kCompatibilityState)->intValue() : 0;
        advertisedName = snapshot.get(p::kAdvertisingName) ? snapshot.get(p::kAdvertisingName)->stringValue() : std::string();
        // Wakes waitForActivePairedDevice(), which looks again at the devices and the active
        // identifier, both set under this same lock.
        changed.notify_all();
        return true;
    }

    // Hands out a shared copy so that callers can send, and even wait for a reply, with the mutex
    // released while connect() swaps the connection.
    std::shared_ptr<ipc::Connection> link() const {
        std::lock_guard lock(mutex);
        return connection;
    }

    // A connection of its own; false once the registry object went.
    bool connect() {
        auto made = ipc::Connection::createForService(relay::kRegistryServiceName, queue);
        std::weak_ptr<State> weak = weak_from_this();
        // The connection belongs to State, so a strong pointer in its handler would form a cycle
        // and neither would be freed. The handler is set before activation so that no event finds
        // it missing.
        made->setEventHandler([weak](const Value &event) {
            if (auto s = weak.lock()) s->handleEvent(event);
        });
        made->activate();
        std::shared_ptr<ipc::Connection> old;
        bool taken = false;
        {
            std::lock_guard lock(mutex);
            // Either the destructor ran first and the new connection is cancelled below, or the
            // connection is stored here and the destructor will cancel it.
            if (!ended) {
                old = std::exchange(connection, made);
                taken = true;
            }
        }
        if (old) old->cancel();
        if (!taken) made->cancel();
        return taken;
    }

    // A registry not running when it was first asked leaves the connection
    // over for good: a new one asks again, less and less often.
    void subscribeOrReconnect() {
        Value reply;
        // Only an invalid connection is worth replacing. Success and every other error, a refusal
        // for example, end the chain here.
        if (subscribe(&reply) || !(reply == ipc::kErrorConnectionInvalid)) return;
        const auto delay = reconnectDelay;
        // The waits run 100, 200, 400, 800, 1600 and 3200 ms, then stay at 5 s because 6400 ms is
        // over the limit.
        reconnectDelay = std::min<std::chrono::milliseconds>(reconnectDelay * 2, 5s);
        std::weak_ptr<State> weak = weak_from_this();
        queue->after(delay, [weak] {
            auto s = weak.lock();
            // The chain also stops when State has gone or when connect() reports that the registry
            // object has ended.
            if (s && s->connect()) s->subscribeOrReconnect();
        });
    }

    // Again after an interruption: a registry that restarted meanwhile
    // (ending an advertising, say) changed without an event, so what
    // differs is told as its events would have told it.
    bool subscribe(Value *answer = nullptr, bool again = false) {
        Value request = Value::dictionary();
        request.set(p::kOp, p::kOpSubscribe);
        uint64_t eventsSeen;
        int64_t oldStatus, oldCompatibility;
        {
            std::lock_guard lock(mutex);
            // Noted before the request is sent, so that any event applied while waiting for the
            // answer is seen as newer than it.
            eventsSeen = eventSnapshots;
            oldStatus = status;
            oldCompatibility = compatibility;
        }
        auto c = link();
        // Having no connection is reported like an invalid one, which lets subscribeOrReconnect()
        // try again.
        Value reply = c ? c->sendWithReplySync(request, 15s) : ipc::kErrorConnectionInvalid.value();
        if (answer) *answer = reply;
        if (auto e = replyError(reply)) {
            logger().error("Cannot follow the paired-device registry: %@", *e);
            return false;
        }
        // Followed even so: the events that come carry whole snapshots.
        // The events follow the answer on the queue, which may take them
        // before this thread is back with it.
        const Value *snapshot = reply.get(p::kSnapshot);
        // Nothing is posted for a first subscription, nor when the answer was outdated: the newer
        // event has posted its own notification.
        if (!snapshot || !apply(*snapshot, &eventsSeen) || !again) return true;
        int64_t newStatus, newCompatibility;
        {
            std::lock_guard lock(mutex);
            newStatus = status;
            newCompatibility = compatibility;
        }
        // The posts are made with the mutex released. An observer may call status() or another
        // getter, which takes the mutex, and std::mutex cannot be locked twice by one thread.
        auto &center = notify::Center::defaultCenter();
        if (newStatus != oldStatus)
            center.post(TRPairedDeviceRegistryStatusDidChangeNotification, nullptr, Value::dictionary());
        if (newCompatibility != oldCompatibility) {
            Value info = Value::dictionary();
            info.set(TRPairedDeviceRegistryCompatibilityStateKey, newCompatibility);
            center.post(TRPairedDeviceRegistryDeviceDidEnterCompatibilityStateNotification, nullptr, std::move(info));
        }
        return true;
    }

    void handleEvent(const Value &event) {
        if (event == ipc::kErrorConnectionInterrupted) {
            // Further interruptions during the 100 ms wait are covered by the subscription already
            // due.
            if (resubscribing) return;
            resubscribing = true;
            std::weak_ptr<State> weak = weak_from_this();
            queue->after(100ms, [weak] {
                auto s = weak.lock();
                if (!s) return;
                // Cleared before subscribing, because a failure calls handleEvent() again to
                // arrange the next try; with the flag still set that call would return at once and
                // the retries would stop.
                s->resubscribing = false;
                if (!s->subscribe(nullptr, true)) s->handleEvent(ipc::kErrorConnectionInterrupted.value());
            });
            return;
        }
        // Other connection errors carry neither a snapshot nor an event name, and an invalid
        // connection is dealt with by subscribeOrReconnect().
        if (ipc::isErrorEvent(event)) return;
        const Value *name = event.get(p::kEvent);
        if (!name || !name->isString()) return;
        // Applied before the post, so an observer that asks the registry about the event sees the
        // state after it.
        if (const Value *snapshot = event.get(p::kSnapshot)) apply(*snapshot);
        const Value *info = event.get(p::kUserInfo);
        notify::Center::defaultCenter().post(*name->asString(), nullptr, info ? *info : Value::dictionary());
    }
};

TRPairedDeviceRegistry::TRPairedDeviceRegistry(Private, std::shared_ptr<State> state) : s_(std::move(state)) {}

// The connection is copied under the mutex but cancelled after its release. Blocks still waiting
// on the queue then find State gone or ended.
TRPairedDeviceRegistry::~TRPairedDeviceRegistry() {
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(s_->mutex);
        s_->ended = true;
        c = s_->connection;
    }
    if (c) c->cancel();
}

// Waits up to 15 s for the first answer. If the registry is not running, the object is returned
// all the same, with no devices and an unknown status, and fills in once a retry succeeds.
std::shared_ptr<TRPairedDeviceRegistry> TRPairedDeviceRegistry::create() {
    auto state = std::make_shared<State>();
    state->connect();
    state->subscribeOrReconnect();
    return std::make_shared<TRPairedDeviceRegistry>(Private{}, state);
}

// Made on the first call and kept until the program ends; other threads calling meanwhile wait
// until it is made.
std::shared_ptr<TRPairedDeviceRegistry> TRPairedDeviceRegistry::sharedInstance() {
    static std::shared_ptr<TRPairedDeviceRegistry> shared = create();
    return shared;
}

// The list is a copy but the devices are shared, so their properties go on changing with later
// events.
std::vector<std::shared_ptr<TRDevice>> TRPairedDeviceRegistry::getPairedDevices() const {
    std::lock_guard lock(s_->mutex);
    return s_->devices;
}

std::shared_ptr<TRDevice> TRPairedDeviceRegistry::getActivePairedDevice() const {
    std::lock_guard lock(s_->mutex);
    for (const auto &d : s_->devices)
        if (d->identifier() == s_->active) return d;
    return nullptr;
}

std::shared_ptr<TRDevice> TRPairedDeviceRegistry::waitForActivePairedDevice(
    std::optional<std::chrono::milliseconds> timeout) const {
    std::unique_lock lock(s_->mutex);
    // Repeats the search of getActivePairedDevice(), which cannot be called here because the mutex
    // is already held.
    auto found = [&]() -> std::shared_ptr<TRDevice> {
        for (const auto &d : s_->devices)
            if (d->identifier() == s_->active) return d;
        return nullptr;
    };
    std::shared_ptr<TRDevice> d;
    // Stores what it finds in d, so the device returned is the one seen under the lock when the
    // wait ended. After a time-out d is null.
    auto ready = [&] { return (d = found()) != nullptr; };
    if (timeout)
        s_->changed.wait_for(lock, *timeout, ready);
    else
        s_->changed.wait(lock, ready);
    return d;
}

std::shared_ptr<TRDevice> TRPairedDeviceRegistry::deviceForBTDeviceID(const std::string &bluetoothID) const {
    std::lock_guard lock(s_->mutex);
    for (const auto &d : s_->devices) {
        auto mine = Value::Uuid::fromString(d->valueForProperty(TRDevicePropertyBluetoothID).stringValue());
        auto theirs = Value::Uuid::fromString(bluetoothID);
        // Two readable UUIDs are compared as values, and a mismatch is final. If either is not a
        // UUID, the argument is compared with the device's identifier instead.
        if (mine && theirs ? *mine == *theirs : d->identifier() == bluetoothID) return d;
    }
    return nullptr;
}

// A device without a readable pairing UUID never matches, since an empty optional differs from
// every value.
std::shared_ptr<TRDevice> TRPairedDeviceRegistry::deviceForPairingID(const Value::Uuid &pairingID) const {
    std::lock_guard lock(s_->mutex);
    for (const auto &d : s_->devices)
        if (d->pairingID() == pairingID) return d;
    return nullptr;
}

// Gives the last snapshot's value without asking the registry; TRStatusUnknown until one has been
// applied.
int64_t TRPairedDeviceRegistry::status() const {
    std::lock_guard lock(s_->mutex);
    return s_->status;
}

std::string TRPairedDeviceRegistry::advertisedName() const {
    std::lock_guard lock(s_->mutex);
    return s_->advertisedName;
}

int64_t TRPairedDeviceRegistry::compatibilityState() const {
    std::lock_guard lock(s_->mutex);
    return s_->compatibility;
}

// A number without a constant keeps its value in the text, as "Status N".
std::string TRPairedDeviceRegistry::stringForStatus(int64_t status) {
    switch (status) {
        case TRStatusUnknown: return "Unknown";
        case TRStatusPairing: return "Pairing";
        case TRStatusIdle: return "Idle";
        case TRStatusUnpairing: return "Unpairing";
        default: return platform::format("Status %lld", static_cast<long long>(status));
    }
}

// The completion runs on the global queue, not on the caller's thread or State's serial queue, so
// a slow one does not hold up events. It gets an empty optional on success, and a registry that
// cannot be reached is reported through it too.
void TRPairedDeviceRegistry::request(Value message, TRCompletion completion) {
    std::weak_ptr<State> weak = s_;
    s_->link()->sendWithReply(message, dispatch::Queue::global(), [completion](const Value &reply) {
        if (completion) completion(replyError(reply));
    });
}

// Differs from the passcode variant only in the mode sent. The completion tells how the registry
// answered this request; later changes of state come as events.
void TRPairedDeviceRegistry::beginOutOfBandPairingWithNameCompletion(const std::string &name, TRCompletion completion) {
    Value m = Value::dictionary();
    m.set(p::kOp, p::kOpAdvertise);
    m.set(p::kMode, "oob");
    m.set(p::kName, name);
    request(std::move(m), std::move(completion));
}

void TRPairedDeviceRegistry::beginPasscodePairingWithNameCompletion(const std::string &name, TRCompletion completion) {
    Value m = Value::dictionary();
    m.set(p::kOp, p::kOpAdvertise);
    m.set(p::kMode, "passcode");
    m.set(p::kName, name);
    request(std::move(m), std::move(completion));
}

// No completion is passed, so a refusal is not reported to the caller.
void TRPairedDeviceRegistry::abortPairingWithReason(const std::string &reason) {
    Value m = Value::dictionary();
    m.set(p::kOp, p::kOpAbort);
    m.set(p::kReason, reason);
    request(std::move(m), nullptr);
}

// Blocks the calling thread for up to 15 s. A failed connection, a refusal and a key that is not
// data all give an empty optional.
std::optional<Bytes> TRPairedDeviceRegistry::outOfBandKey() {
    Value m = Value::dictionary();
    m.set(p::kOp, p::kOpOOBKey);
    Value reply = s_->link()->sendWithReplySync(m, 15s);
    if (replyError(reply)) return std::nullopt;
    const Value *key = reply.get(p::kKey);
    if (!key || !key->isData()) return std::nullopt;
    return *key->asData();
}

void TRPairedDeviceRegistry::unpairWithDeviceShouldObliterateOperationHasBegun(const std::shared_ptr<TRDevice> &device,
                                                                              bool obliterate, TRCompletion begun) {
    Value::Dictionary options{{TRUnpairOptionObliterate, Value(obliterate)}};
    unpairWithDeviceWithOptionsOperationHasBegun(device, options, std::move(begun));
}

void TRPairedDeviceRegistry::unpairWithDeviceWithOptionsOperationHasBegun(const std::shared_ptr<TRDevice> &device,
                                                                          const Value::Dictionary &options,
                                                                          TRCompletion begun) {
    Value m = Value::dictionary();
    m.set(p::kOp, p::kOpUnpair);
    // With a null device the message goes out without a device key.
    if (device) m.set(p::kDevice, device->identifier());
    m.set(p::kOptions, Value(options));
    request(std::move(m), std::move(begun));
}

// A null device is answered at once on the caller's thread, and nothing is sent. Otherwise the
// kept active device changes only with a snapshot, so getActivePairedDevice() may still give the
// earlier one when the completion runs.
void TRPairedDeviceRegistry::setActivePairedDeviceCompletion(const std::shared_ptr<TRDevice> &device,
                                                             TRCompletion completion) {
    if (!device) {
        if (completion) completion(Error::make(TRErrorDomain, TRErrorInvalidArguments, "no device"));
        return;
    }
    Value m = Value::dictionary();
    m.set(p::kOp, p::kOpSetActive);
    m.set(p::kDevice, device->identifier());
    request(std::move(m), std::move(completion));
}

// The flag is kept in this object's State and no message is sent, so another registry object does
// not see it.
void TRPairedDeviceRegistry::suspendPairingClientCrashMonitoring() {
    std::lock_guard lock(s_->mutex);
    s_->crashMonitoringSuspended = true;
}

void TRPairedDeviceRegistry::resumePairingClientCrashMonitoring() {
    std::lock_guard lock(s_->mutex);
    s_->crashMonitoringSuspended = false;
}

bool TRPairedDeviceRegistry::pairingClientCrashMonitoringSuspended() const {
    std::lock_guard lock(s_->mutex);
    return s_->crashMonitoringSuspended;
}

void TRPairedDeviceRegistry::notifyPairingShouldContinue() {
    std::lock_guard lock(s_->mutex);
    ++s_->shouldContinue;
}

int64_t TRPairedDeviceRegistry::pairingShouldContinueCount() const {
    std::lock_guard lock(s_->mutex);
    return s_->shouldContinue;
}

void TRPairedDeviceRegistry::setPasscodeForDevice(const std::string &passcode, const std::shared_ptr<TRDevice> &device) {
    // An empty passcode or a null device leaves the device recorded earlier in place.
    if (passcode.empty() || !device) return;
    std::lock_guard lock(s_->mutex);
    s_->passcodeDevice = device->identifier();
}

std::string TRPairedDeviceRegistry::passcodeConfirmedDevice() const {
    std::lock_guard lock(s_->mutex);
    return s_->passcodeDevice;
}

// A device still listed is returned as the same object that getPairedDevices() gives. Null means
// that the notification carries no string identifier.
std::shared_ptr<TRDevice> TRPairedDeviceRegistry::deviceFromNotification(const notify::Notification &n) const {
    const Value *id = n.userInfo.get(TRPairedDeviceRegistryDeviceKey);
    if (!id || !id->isString()) return nullptr;
    std::lock_guard lock(s_->mutex);
    for (const auto &d : s_->devices)
        if (d->identifier() == *id->asString()) return d;
    // An unpaired device is no longer listed; the notification still names it.
    Value entry = Value::dictionary();
    // The new object has only the identifier: its properties are empty, it has no pairing UUID,
    // and it is not added to the list.
    entry.set(p::kId, *id->asString());
    return TRDevice::createWithDictionary(entry);
}

}  // namespace platform::pairing
