/*
 * Turns coaching alerts, alert responses, dismiss actions and stand alerts into dictionary values
 * and back, and carries them between processes over ipc connections. The client opens one
 * connection, registers on it as an observer, and hands decoded messages to observers it holds
 * weakly. The service checks a peer's entitlement, forwards alerts to the live observers and
 * remembers by UUID which peer sent each request, so that a response finds its way back. The
 * service copies shared state under its mutex and sends only after releasing it. Whatever arrives
 * from a peer passes through a decode or a type check before it is used.
 */
#include "platform/health/coaching.h"

#include <cmath>

#include "platform/base/format.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"

namespace platform::health {
namespace {

// Built on first use, which the language makes thread-safe, so no static initialisation order
// matters.
const log::Handle &logger() {
    static const log::Handle h("com.ovrin.health", "coaching");
    return h;
}

// Longest identifier and most actions taken from a peer.
constexpr size_t kMaxText = 1024;
constexpr size_t kMaxActions = 64;

// Always returns false, so a reader can write "return bad(...)". The decoders use the comma form
// instead, "return bad(...), std::nullopt", which sets the error first and then yields the empty
// result.
bool bad(Error *error, const std::string &what) {
    setError(error, Error::make(kCoachingErrorDomain, 1, "Malformed coaching entry: " + what));
    return false;
}

// The readers from here to whole() share a contract: an absent key leaves out untouched, so the
// caller's default stands, and a present key of the wrong type fails with the key named in the
// error. Only this one can also demand that the key exists. The limit counts bytes: 1024 pass,
// 1025 fail. An empty string passes.
bool text(const Value &v, const char *key, std::string &out, bool required, Error *error) {
    const Value *e = v.get(key);
    if (!e) return !required || bad(error, key);
    if (!e->asString() || e->asString()->size() > kMaxText) return bad(error, key);
    out = *e->asString();
    return true;
}

// Takes real booleans only; a number such as 1 is refused and not read as true.
bool flag(const Value &v, const char *key, bool &out, Error *error) {
    const Value *e = v.get(key);
    if (!e) return true;
    if (!e->isBool()) return bad(error, key);
    out = e->boolValue();
    return true;
}

// NaN and infinite times are refused here, so later date arithmetic and comparisons get a finite
// number. An absent date is not an error; a caller that needs one must check the optional itself,
// as the stand alert decoder does.
bool date(const Value &v, const char *key, std::optional<Value::Date> &out, Error *error) {
    const Value *e = v.get(key);
    if (!e) return true;
    if (!e->asDate() || !std::isfinite(e->asDate()->secondsSinceReference)) return bad(error, key);
    out = *e->asDate();
    return true;
}

// Checks only that userInfo is a dictionary. Its contents stay unchecked, so code that reads a key
// from it has to test the type, as goalTypes() does.
bool info(const Value &v, Value &out, Error *error) {
    const Value *e = v.get("userInfo");
    if (!e) return true;
    if (!e->isDictionary()) return bad(error, "userInfo");
    out = *e;
    return true;
}

bool whole(const Value &v, const char *key, int64_t &out, Error *error) {
    const Value *e = v.get(key);
    if (!e) return true;
    if (!e->asInt()) return bad(error, key);
    out = *e->asInt();
    return true;
}

bool validUUID(const std::string &s) { return Value::Uuid::fromString(s).has_value(); }

}  // namespace

// Reads the list leniently, as userInfo is not validated further by decode: a missing or non-array
// entry gives an empty result, and unusable elements are skipped without failing the rest. For
// example [3, -1, "x"] gives [3].
std::vector<uint64_t> VKCoachingAlertRequest::goalTypes() const {
    std::vector<uint64_t> out;
    const Value *list = userInfo.get(VKCoachingGoalTypesKey);
    if (!list || !list->asArray()) return out;
    for (const Value &t : *list->asArray()) {
        // Tries the unsigned form first so that values above the signed maximum survive. The
        // signed form is the fallback, and the sign test keeps -1 from becoming a huge unsigned
        // number in the cast.
        if (auto u = t.asUInt()) out.push_back(*u);
        else if (auto i = t.asInt(); i && *i >= 0) out.push_back(static_cast<uint64_t>(*i));
    }
    return out;
}

Value VKCoachingAlertRequest::encode() const {
    Value v = Value::dictionary();
    v.set("UUID", UUID);
    v.set("submanagerIdentifier", submanagerIdentifier);
    v.set("forced", forced);
    // Written only when set, because decode takes the key's presence as meaning there is an
    // instance.
    if (experimentInstance) v.set("experimentInstance", *experimentInstance);
    v.set("isWheelchairUser", isWheelchairUser);
    v.set("userInfo", userInfo);
    return v;
}

std::optional<VKCoachingAlertRequest> VKCoachingAlertRequest::decode(const Value &v, Error *error) {
    if (!v.isDictionary()) return bad(error, "request"), std::nullopt;
    VKCoachingAlertRequest r;
    std::string experiment;
    // The chain stops at the first field that fails, so the error names that field and the partly
    // filled request is thrown away.
    if (!text(v, "UUID", r.UUID, true, error) || !text(v, "submanagerIdentifier", r.submanagerIdentifier, true, error) ||
        !flag(v, "forced", r.forced, error) || !flag(v, "isWheelchairUser", r.isWheelchairUser, error) ||
        !info(v, r.userInfo, error))
        return std::nullopt;
    if (!validUUID(r.UUID)) return bad(error, "UUID"), std::nullopt;
    // Stores the UUID in the one spelling that Uuid::string() produces, whatever spelling the peer
    // used. The service keys its sender table with this string and forwards the same string to
    // observers, so a response that echoes it matches by plain comparison. The dereference relies
    // on the validity check just above.
    r.UUID = Value::Uuid::fromString(r.UUID)->string();
    if (v.get("experimentInstance")) {
        if (!text(v, "experimentInstance", experiment, true, error)) return std::nullopt;
        r.experimentInstance = experiment;
    }
    return r;
}

// Leaves userInfo and the experiment out, so logging a request does not print them.
std::string VKCoachingAlertRequest::description() const {
    return platform::format("<VKCoachingAlertRequest %s submanager=%s forced=%d>", UUID, submanagerIdentifier,
                            forced ? 1 : 0);
}

Value VKCoachingAlertDismissAction::encode() const {
    Value v = Value::dictionary();
    v.set("recordIdentifier", recordIdentifier);
    v.set("subsectionIdentifier", subsectionIdentifier);
    v.set("actionType", actionType);
    v.set("userInfo", userInfo);
    if (presentationDate) v.set("presentationDate", Value(*presentationDate));
    v.set("dismissReason", dismissReason);
    v.set("dwellTime", dwellTime);
    v.set("scrollBehavior", scrollBehavior);
    v.set("responseOptions", responseOptions);
    return v;
}

std::optional<VKCoachingAlertDismissAction> VKCoachingAlertDismissAction::decode(const Value &v, Error *error) {
    if (!v.isDictionary()) return bad(error, "action"), std::nullopt;
    VKCoachingAlertDismissAction a;
    if (!text(v, "recordIdentifier", a.recordIdentifier, true, error) ||
        !text(v, "subsectionIdentifier", a.subsectionIdentifier, true, error) || !info(v, a.userInfo, error))
        return std::nullopt;
    // These fields are optional: a missing number keeps the default of the struct, and a missing
    // presentation date stays empty.
    if (!whole(v, "actionType", a.actionType, error) || !date(v, "presentationDate", a.presentationDate, error) ||
        !whole(v, "dismissReason", a.dismissReason, error) || !whole(v, "scrollBehavior", a.scrollBehavior, error) ||
        !whole(v, "responseOptions", a.responseOptions, error))
        return std::nullopt;
    if (const Value *d = v.get("dwellTime")) {
        const auto seconds = d->asReal();
        // The finite test is needed beside the sign test, since NaN < 0 is false and NaN would
        // otherwise pass. Zero is accepted.
        if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return bad(error, "dwellTime"), std::nullopt;
        a.dwellTime = *seconds;
    }
    return a;
}

std::string VKCoachingAlertDismissAction::description() const {
    return platform::format("<VKCoachingAlertDismissAction record=%s subsection=%s type=%lld>", recordIdentifier,
                            subsectionIdentifier, static_cast<long long>(actionType));
}

// Builds the answer to a request. Outcome fields such as failed, doNotDisturb, the dates and the
// actions keep their defaults for the caller to fill in.
VKCoachingAlertResponse VKCoachingAlertResponse::responseWithRequestUserInfo(const VKCoachingAlertRequest &request,
                                                                             const Value &userInfo) {
    VKCoachingAlertResponse r;
    // Must stay the request's own UUID: the service looks the sender up by it, and a response with
    // another UUID is acknowledged but reaches no sender.
    r.UUID = request.UUID;
    r.submanagerIdentifier = request.submanagerIdentifier;
    // Anything but a dictionary is replaced by an empty one, since decode on the receiving side
    // refuses a response whose userInfo has another type.
    r.userInfo = userInfo.isDictionary() ? userInfo : Value::dictionary();
    return r;
}

Value VKCoachingAlertResponse::encode() const {
    Value v = Value::dictionary();
    v.set("UUID", UUID);
    v.set("submanagerIdentifier", submanagerIdentifier);
    if (experimentInstance) v.set("experimentInstance", *experimentInstance);
    if (startDate) v.set("startDate", Value(*startDate));
    if (endDate) v.set("endDate", Value(*endDate));
    v.set("doNotDisturb", doNotDisturb);
    v.set("failed", failed);
    Value::Array all;
    for (const auto &a : actions) all.push_back(a.encode());
    v.set("actions", Value(std::move(all)));
    v.set("userInfo", userInfo);
    return v;
}

std::optional<VKCoachingAlertResponse> VKCoachingAlertResponse::decode(const Value &v, Error *error) {
    if (!v.isDictionary()) return bad(error, "response"), std::nullopt;
    VKCoachingAlertResponse r;
    // Only the UUID is required here. A response without submanagerIdentifier is accepted, and
    // then it is not treated as a stand alert response by the service.
    if (!text(v, "UUID", r.UUID, true, error) || !text(v, "submanagerIdentifier", r.submanagerIdentifier, false, error) ||
        !date(v, "startDate", r.startDate, error) || !date(v, "endDate", r.endDate, error) ||
        !flag(v, "doNotDisturb", r.doNotDisturb, error) || !flag(v, "failed", r.failed, error) ||
        !info(v, r.userInfo, error))
        return std::nullopt;
    if (v.get("experimentInstance")) {
        std::string experiment;
        if (!text(v, "experimentInstance", experiment, true, error)) return std::nullopt;
        r.experimentInstance = experiment;
    }
    if (const Value *list = v.get("actions")) {
        // A list that is too long is refused, not cut: 64 actions pass and 65 fail the whole
        // response.
        if (!list->asArray() || list->asArray()->size() > kMaxActions) return bad(error, "actions"), std::nullopt;
        for (const Value &a : *list->asArray()) {
            auto action = VKCoachingAlertDismissAction::decode(a, error);
            // One malformed action fails the response as a whole, so a receiver never sees a
            // shortened list of actions.
            if (!action) return std::nullopt;
            r.actions.push_back(std::move(*action));
        }
    }
    return r;
}

std::string VKCoachingAlertResponse::description() const {
    return platform::format("<VKCoachingAlertResponse %s failed=%d dnd=%d actions=%zu>", UUID, failed ? 1 : 0,
                            doNotDisturb ? 1 : 0, actions.size());
}

Value VKSedentaryAlertRequest::encode() const {
    Value v = Value::dictionary();
    v.set("alertType", alertType);
    v.set("timeoutDate", Value(timeoutDate));
    v.set("activeHourCount", activeHourCount);
    v.set("totalHourCount", totalHourCount);
    v.set("wheelchairUser", wheelchairUser);
    if (experimentInstance) v.set("experimentInstance", *experimentInstance);
    return v;
}

std::optional<VKSedentaryAlertRequest> VKSedentaryAlertRequest::decode(const Value &v, Error *error) {
    if (!v.isDictionary()) return bad(error, "sedentary alert"), std::nullopt;
    VKSedentaryAlertRequest r;
    std::optional<Value::Date> timeout;
    if (!whole(v, "alertType", r.alertType, error) || !date(v, "timeoutDate", timeout, error) ||
        !whole(v, "activeHourCount", r.activeHourCount, error) || !whole(v, "totalHourCount", r.totalHourCount, error) ||
        !flag(v, "wheelchairUser", r.wheelchairUser, error))
        return std::nullopt;
    // date() accepts a missing key, so the requirement is enforced here. Without this check the
    // dereference below would read an empty optional.
    if (!timeout) return bad(error, "timeoutDate"), std::nullopt;
    // Hour counts are of one day.
    if (r.activeHourCount < 0 || r.activeHourCount > 24 || r.totalHourCount < 0 || r.totalHourCount > 24)
        return bad(error, "hour count"), std::nullopt;
    r.timeoutDate = *timeout;
    if (v.get("experimentInstance")) {
        std::string experiment;
        if (!text(v, "experimentInstance", experiment, true, error)) return std::nullopt;
        r.experimentInstance = experiment;
    }
    return r;
}

namespace {
// Process-wide store behind the static recorder methods. The mutex guards records, and each access
// below takes it first.
struct AnalyticsRecords {
    std::mutex mutex;
    std::vector<VKAlertAnalyticsRecorder::Record> records;
};
// Allocated once and never deleted, so a call made while the process is exiting still finds a live
// mutex and vector.
AnalyticsRecords &analyticsRecords() {
    static auto *r = new AnalyticsRecords;
    return *r;
}
}  // namespace

void VKAlertAnalyticsRecorder::recordWithKeyDismissReasonTimeInterval(const std::string &key, int64_t reason,
                                                                     double interval) {
    logger().info("Alert analytics %s: reason %lld, %.1f s", key, static_cast<long long>(reason), interval);
    auto &r = analyticsRecords();
    std::lock_guard lock(r.mutex);
    // Keeps the latest 256 records. With 256 stored, the oldest is dropped before the new one is
    // added, so the size stays at 256.
    if (r.records.size() >= 256) r.records.erase(r.records.begin());
    r.records.push_back({key, reason, interval});
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<VKAlertAnalyticsRecorder::Record> VKAlertAnalyticsRecorder::_records() {
    auto &r = analyticsRecords();
    std::lock_guard lock(r.mutex);
    return r.records;
}

void VKAlertAnalyticsRecorder::_reset() {
    auto &r = analyticsRecords();
    std::lock_guard lock(r.mutex);
    r.records.clear();
}

// ---- the client ----

std::shared_ptr<VKHealthServicesClient> VKHealthServicesClient::create() {
    // The client has to be owned by a shared_ptr, because connect() takes a weak_from_this() for
    // its handlers. On an object made any other way that pointer is empty and every event would be
    // ignored.
    return std::make_shared<VKHealthServicesClient>();
}

VKHealthServicesClient::~VKHealthServicesClient() {
    if (connection_) connection_->cancel();
}

// Ends the client for good: connect() returns early once invalid_ is set, so a reconnect already
// scheduled does nothing and later registrations open no connection.
void VKHealthServicesClient::invalidate() {
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(mutex_);
        invalid_ = true;
        // Moved out under the lock and cancelled after it, because the connection's event handler
        // takes the same mutex.
        c = std::move(connection_);
    }
    if (c) c->cancel();
}

// Stores the observer before connecting, so the first message to arrive finds it. The client keeps
// only a weak reference, and the caller must keep the observer alive to go on receiving alerts.
// The inner block releases the mutex before connect() locks it again. The other three registration
// methods follow the same pattern.
void VKHealthServicesClient::registerCoachingAlertObserver(const std::shared_ptr<VKCoachingAlertObserver> &observer) {
    {
        std::lock_guard lock(mutex_);
        coaching_ = observer;
    }
    connect();
}

void VKHealthServicesClient::registerAchievementDefinitionAlertObserver(
    const std::shared_ptr<VKAchievementDefinitionAlertObserver> &observer) {
    {
        std::lock_guard lock(mutex_);
        definitions_ = observer;
    }
    connect();
}

void VKHealthServicesClient::registerShellServicesProvider(const std::shared_ptr<VKShellServicesProvider> &provider) {
    {
        std::lock_guard lock(mutex_);
        shell_ = provider;
    }
    connect();
}

void VKHealthServicesClient::setSedentaryAlertObserver(const std::shared_ptr<VKActivitySedentaryAlertObserver> &observer) {
    {
        std::lock_guard lock(mutex_);
        sedentary_ = observer;
    }
    connect();
}

// Safe to call repeatedly: it does nothing while a connection exists or after invalidate(). The
// mutex is held for the whole set-up, so two threads registering at once cannot open two
// connections.
void VKHealthServicesClient::connect() {
    std::lock_guard lock(mutex_);
    if (connection_ || invalid_) return;
    connection_ = ipc::Connection::createForService(kCoachingServiceName, queue_);
    // Leaves connection_ empty, so the next registration or response tries again.
    if (!connection_) return;
    std::weak_ptr<VKHealthServicesClient> weak = weak_from_this();
    auto c = connection_;
    // The handler holds the client weakly, so an open connection does not keep it alive and its
    // destructor can run and cancel. It also captures its own connection, which lets it answer on
    // that one and tell it from a later replacement.
    connection_->setEventHandler([weak, c](const Value &event) {
        auto self = weak.lock();
        if (!self) return;
        if (ipc::isErrorEvent(event)) {
            // An interrupted connection is kept and only the registration is sent again, after 200
            // ms. An invalid one is dropped and a new one is opened after 2 seconds.
            if (event == ipc::kErrorConnectionInterrupted) {
                // The service went away: register again once it is back.
                self->queue_->after(std::chrono::milliseconds(200), [weak, c] {
                    Value hello = Value::dictionary();
                    hello.set("requestType", "registerObserver");
                    if (auto s = weak.lock()) c->send(hello);
                });
            } else if (event == ipc::kErrorConnectionInvalid) {
                // Refused (no service yet): try again a little later.
                {
                    std::lock_guard lock(self->mutex_);
                    // Clears the member only if it still is this connection, so a late error from
                    // an old one does not discard its replacement. It has to be cleared before the
                    // retry, or connect() would return early.
                    if (self->connection_ == c) self->connection_.reset();
                }
                self->queue_->after(std::chrono::seconds(2), [weak] {
                    if (auto s = weak.lock()) s->connect();
                });
            }
            return;
        }
        // Handled here and not in _receive() because the answer must go out on the connection the
        // question came by.
        if (const Value *type = event.get("requestType"); type && type->asString() &&
                                                          *type->asString() == "fetchWellnessComplication") {
            Value reply = ipc::createReply(event);
            std::shared_ptr<VKShellServicesProvider> shell;
            {
                std::lock_guard lock(self->mutex_);
                shell = self->shell_.lock();
            }
            // Without the shell's services this client has no answer: the
            // service takes another observer's.
            if (!shell) {
                // The reply goes out without "active". The service counts that as one observer
                // without an answer, so it can finish before its timeout.
                c->send(reply);
                return;
            }
            // The completion owns copies of the connection and the reply, so it may run later,
            // even when the client is already gone.
            shell->fetchWellnessComplicationOnCurrentClockFaceWithCompletion([c, reply](bool active) mutable {
                reply.set("active", active);
                c->send(reply);
            });
            return;
        }
        self->_receive(event);
    });
    // The handler is in place before activation, so no early event is missed, and the hello
    // follows activation. Until the service has that hello it forwards nothing to this client.
    connection_->activate();
    Value hello = Value::dictionary();
    hello.set("requestType", "registerObserver");
    connection_->send(hello);
}

// Dispatches a message from the service by its requestType. A missing, non-string or unknown type
// matches no branch and is ignored. Observers are promoted under the lock but called after it, so
// they may call back into the client.
void VKHealthServicesClient::_receive(const Value &message) {
    const Value *type = message.get("requestType");
    const std::string kind = type && type->asString() ? *type->asString() : std::string();
    if (kind == "showCoachingAlertRequests") {
        std::vector<VKCoachingAlertRequest> requests;
        const Value *list = message.get("requests");
        if (list && list->asArray())
            for (const Value &r : *list->asArray()) {
                Error error;
                // Malformed requests are dropped one at a time and the rest are still shown,
                // whereas the service refuses a whole batch for one bad request.
                if (auto request = VKCoachingAlertRequest::decode(r, &error)) requests.push_back(std::move(*request));
                else logger().error("Dropped a coaching alert request: %@", error);
            }
        std::shared_ptr<VKCoachingAlertObserver> observer;
        {
            std::lock_guard lock(mutex_);
            observer = coaching_.lock();
        }
        if (observer && !requests.empty()) observer->showCoachingAlertRequests(requests);
    } else if (kind == "showAchievementDefinitionAlert") {
        const Value *id = message.get("identifier");
        std::shared_ptr<VKAchievementDefinitionAlertObserver> observer;
        {
            std::lock_guard lock(mutex_);
            observer = definitions_.lock();
        }
        if (observer && id && id->asString() && id->asString()->size() <= kMaxText)
            observer->showAchievementDefinitionAlertForIdentifier(*id->asString());
    } else if (kind == "coachingAlertDismissed") {
        const Value *a = message.get("action");
        Error error;
        auto action = a ? VKCoachingAlertDismissAction::decode(*a, &error) : std::nullopt;
        if (!action) {
            logger().error("Dropped a dismiss action: %@", error);
            return;
        }
        // Dismissals go out as a notification, with the action re-encoded under
        // VKCoachingAlertActionKey, so they need no registered observer.
        Value userInfo = Value::dictionary();
        userInfo.set(VKCoachingAlertActionKey, action->encode());
        notify::Center::defaultCenter().post(VKCoachingResponseNotification, nullptr, userInfo);
    } else if (kind == "showSedentaryAlert" || kind == "hideSedentaryAlert") {
        std::shared_ptr<VKActivitySedentaryAlertObserver> observer;
        {
            std::lock_guard lock(mutex_);
            observer = sedentary_.lock();
        }
        // Checked before decoding, so without an observer a malformed alert is not even logged.
        if (!observer) return;
        if (kind == "hideSedentaryAlert") return observer->hideSedentaryActivityAlert();
        const Value *a = message.get("alert");
        Error error;
        auto request = a ? VKSedentaryAlertRequest::decode(*a, &error) : std::nullopt;
        if (!request) {
            logger().error("Dropped a stand alert request: %@", error);
            return;
        }
        observer->showSedentaryAlert(*request);
    }
}

void VKHealthServicesClient::coachingAlertDidCompleteWithResponse(
    const VKCoachingAlertResponse &response, std::function<void(bool success, const Error &error)> completion) {
    // Reopens the connection if it was dropped since registration. After invalidate() this has no
    // effect, and the call ends in the unreachable error below.
    connect();
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(mutex_);
        c = connection_;
    }
    if (!c) {
        if (completion)
            queue_->async([completion] {
                completion(false, Error::make(kCoachingErrorDomain, 2, "The coaching service cannot be reached"));
            });
        return;
    }
    Value m = Value::dictionary();
    m.set("requestType", "coachingResponse");
    m.set("response", response.encode());
    c->sendWithReply(m, queue_, [completion](const Value &reply) {
        if (!completion) return;
        const Value *result = reply.get("result");
        // Success needs a reply that is no error event and carries a true "result"; a reply
        // without that key counts as a refusal.
        if (ipc::isErrorEvent(reply) || !result || !result->boolValue())
            completion(false, Error::make(kCoachingErrorDomain, 3, "The coaching service did not take the response"));
        else
            completion(true, Error());
    });
}

// ---- the service ----

std::vector<std::shared_ptr<ipc::Connection>> CoachingService::liveObservers() const {
    // Promotes the weak references under the lock and returns strong ones, so the peers stay alive
    // while the caller sends to them unlocked. Dead entries are only skipped here; they are
    // removed at the next registration.
    std::vector<std::shared_ptr<ipc::Connection>> out;
    std::lock_guard lock(mutex_);
    for (const auto &w : observers_)
        if (auto c = w.lock()) out.push_back(c);
    return out;
}

size_t CoachingService::observerCount() const { return liveObservers().size(); }

void CoachingService::setSedentaryTimer(SedentaryTimer timer) {
    std::lock_guard lock(mutex_);
    sedentaryTimer_ = std::move(timer);
}

// An empty request means hide. It calls forward(), which locks the mutex itself, so it must be
// called without the mutex held.
size_t CoachingService::forwardSedentaryAlert(const std::optional<VKSedentaryAlertRequest> &request) {
    Value out = Value::dictionary();
    out.set("requestType", request ? "showSedentaryAlert" : "hideSedentaryAlert");
    if (request) out.set("alert", request->encode());
    return forward(out);
}

// Returns how many sends succeeded, not how many observers exist: with three live observers and
// one failed send the result is 2.
size_t CoachingService::forward(const Value &message) {
    size_t sent = 0;
    for (const auto &o : liveObservers()) sent += o->send(message) ? 1 : 0;
    return sent;
}

void CoachingService::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    if (ipc::isErrorEvent(message)) return;
    Value reply = ipc::createReply(message);
    // Sends the outcome once per message, together with whatever keys were put in the reply
    // before. While the reply is null it does nothing.
    auto answer = [&](bool ok, std::optional<std::string> reason = std::nullopt) {
        if (reply.isNull()) return;
        reply.set("result", ok);
        if (reason) reply.set("reason", *reason);
        peer->send(reply);
    };
    // Stands before any look at the requestType, so it covers every kind of request, registration
    // included. mayLogRefusal() limits only the log line; the peer is refused either way.
    if (!peer->hasEntitlement(kCoachingEntitlement)) {
        if (peer->mayLogRefusal()) logger().error("Refused a coaching peer without %s: %@", kCoachingEntitlement, *peer);
        answer(false, std::string("missing entitlement ") + kCoachingEntitlement);
        return;
    }
    const Value *type = message.get("requestType");
    const std::string kind = type && type->asString() ? *type->asString() : std::string();
    if (kind == "registerObserver") {
        std::lock_guard lock(mutex_);
        // Removes this peer's earlier entry along with the dead ones. A client registers again
        // after an interruption, and a second entry would deliver each alert to it twice.
        std::erase_if(observers_, [&](const auto &w) { return w.expired() || w.lock() == peer; });
        observers_.push_back(peer);
        logger().notice("Coaching observer registered: %@", *peer);
        return;
    }
    if (kind == "coachingRequests") {
        const Value *list = message.get("requests");
        if (!list || !list->asArray()) return answer(false, std::string("no requests"));
        Value::Array requests;
        for (const Value &r : *list->asArray()) {
            Error error;
            auto request = VKCoachingAlertRequest::decode(r, &error);
            // One malformed request refuses the batch, before anything has been forwarded.
            if (!request) return answer(false, error.localizedDescription());
            {
                std::lock_guard lock(mutex_);
                // Sweeps only when the table holds more than 1000 entries, and drops only those
                // whose sender is gone. Requests of live senders stay, so the table can remain
                // above that size.
                if (senders_.size() > 1000) std::erase_if(senders_, [](const auto &e) { return e.second.expired(); });
                // Recorded before the alert is forwarded, so even an immediate response finds its
                // sender. If a UUID is sent again, the later peer takes its place.
                senders_[request->UUID] = peer;
            }
            // Re-encoding passes on only the fields decode accepted, with the UUID in its uniform
            // spelling; unknown keys from the peer are left behind.
            requests.push_back(request->encode());
        }
        Value out = Value::dictionary();
        out.set("requestType", "showCoachingAlertRequests");
        out.set("requests", Value(std::move(requests)));
        reply.set("observers", static_cast<int64_t>(forward(out)));
        return answer(true);
    }
    if (kind == "coachingResponse") {
        const Value *r = message.get("response");
        Error error;
        auto response = r ? VKCoachingAlertResponse::decode(*r, &error) : std::nullopt;
        if (!response) return answer(false, error.localizedDescription());
        std::shared_ptr<ipc::Connection> sender;
        {
            std::lock_guard lock(mutex_);
            auto it = senders_.find(response->UUID);
            if (it != senders_.end()) {
                sender = it->second.lock();
                // An entry serves one response. A second one for the same UUID is still
                // acknowledged but no longer reaches the sender.
                senders_.erase(it);
            }
        }
        logger().info("Coaching response for %s", response->UUID);
        if (response->submanagerIdentifier == VKCoachingSedentaryTimerManagerIdentifier) {
            const Value *type = response->userInfo.get("alertType");
            // The first action decides the reason. Without actions it is 102 when doNotDisturb is
            // set and -1 otherwise, so a first action with dismissReason 2 gives 2 whatever the
            // flag says.
            const int64_t reason = response->actions.empty() ? (response->doNotDisturb ? 102 : -1)
                                                             : response->actions.front().dismissReason;
            logger().notice("Stand alert response: type %lld, reason %lld",
                            static_cast<long long>(type && type->asInt() ? *type->asInt() : 0),
                            static_cast<long long>(reason));
            std::lock_guard lock(mutex_);
            // Keeps the last 32 stand alert responses for "sedentaryResponses", dropping the
            // oldest before adding. The lock ends with this block, ahead of the send below.
            if (sedentaryResponses_.size() >= 32) sedentaryResponses_.erase(sedentaryResponses_.begin());
            sedentaryResponses_.push_back(response->encode());
        }
        if (sender) {
            Value out = Value::dictionary();
            out.set("requestType", "coachingResponse");
            out.set("response", response->encode());
            sender->send(out);
        }
        return answer(true);
    }
    if (kind == "dismissAction") {
        const Value *a = message.get("action");
        Error error;
        auto action = a ? VKCoachingAlertDismissAction::decode(*a, &error) : std::nullopt;
        if (!action) return answer(false, error.localizedDescription());
        Value out = Value::dictionary();
        out.set("requestType", "coachingAlertDismissed");
        out.set("action", action->encode());
        // Goes to all live observers, including the peer that sent the dismissal if it has
        // registered.
        reply.set("observers", static_cast<int64_t>(forward(out)));
        return answer(true);
    }
    if (kind == "achievementDefinitionAlert") {
        const Value *id = message.get("identifier");
        if (!id || !id->asString() || id->asString()->size() > kMaxText) return answer(false, std::string("no identifier"));
        Value out = Value::dictionary();
        out.set("requestType", "showAchievementDefinitionAlert");
        out.set("identifier", *id->asString());
        reply.set("observers", static_cast<int64_t>(forward(out)));
        return answer(true);
    }
    if (kind == "sedentaryAlert" || kind == "hideSedentaryAlert") {
        // Stays empty for a hide, which is how the timer and forwardSedentaryAlert() tell the two
        // kinds apart.
        std::optional<VKSedentaryAlertRequest> request;
        if (kind == "sedentaryAlert") {
            const Value *a = message.get("alert");
            Error error;
            request = a ? VKSedentaryAlertRequest::decode(*a, &error) : std::nullopt;
            if (!request) return answer(false, error.localizedDescription());
        }
        SedentaryTimer timer;
        {
            std::lock_guard lock(mutex_);
            // Copied out so that the timer runs without the mutex. It can then call
            // forwardSedentaryAlert(), which needs that mutex to list the observers.
            timer = sedentaryTimer_;
        }
        // A timer that returns true has taken the request over, and the reply says -1 observers
        // instead of a count. Without a timer, or when it returns false, the alert is forwarded at
        // once.
        if (timer && timer(request)) reply.set("observers", int64_t{-1});
        else reply.set("observers", static_cast<int64_t>(forwardSedentaryAlert(request)));
        return answer(true);
    }
    if (kind == "sedentaryResponses") {
        Value::Array responses;
        {
            std::lock_guard lock(mutex_);
            // Copies the stored responses without clearing them, so asking twice gives the same
            // entries again.
            responses.assign(sedentaryResponses_.begin(), sedentaryResponses_.end());
        }
        reply.set("responses", Value(std::move(responses)));
        return answer(true);
    }
    if (kind == "fetchWellnessComplication") {
        auto live = liveObservers();
        // With no observers no reply callback would ever run, so the answer is given here without
        // waiting for the timeout.
        if (live.empty()) {
            reply.set("active", false);
            return answer(true);
        }
        Value ask = Value::dictionary();
        ask.set("requestType", "fetchWellnessComplication");
        // Every observer is asked, as only one that holds the shell's
        // services answers (the others reply without "active"). Answered on
        // the service's queue: the first answer wins, and off when none
        // comes, nobody answering or in time.
        auto once = std::make_shared<std::once_flag>();
        // Copied into each reply callback and the timer, while the shared once_flag lets only the
        // first call send. It owns the peer and the reply, because it runs after handle() has
        // returned and its locals are gone.
        auto finish = [once, peer, reply](bool active) mutable {
            std::call_once(*once, [&] {
                reply.set("active", active);
                reply.set("result", true);
                peer->send(reply);
            });
        };
        // Counts the observers yet to answer. It is a plain number changed only in the reply
        // callbacks, so it relies on queue_ running them one at a time.
        auto unanswered = std::make_shared<size_t>(live.size());
        for (const auto &observer : live)
            observer->sendWithReply(ask, queue_, [finish, unanswered](const Value &r) mutable {
                const Value *active = r.get("active");
                if (!ipc::isErrorEvent(r) && active && active->isBool()) return finish(active->boolValue());
                // Reached for an error or a reply without a boolean "active". With two observers,
                // the first such reply takes the count from 2 to 1 and waits; a second takes it to
                // 0 and reports false.
                if (--*unanswered == 0) finish(false);
            });
        // Covers observers that never reply. It fires after a real answer too, and then the
        // once_flag makes it do nothing.
        queue_->after(kComplicationAnswerTimeout + std::chrono::seconds(1), [finish]() mutable { finish(false); });
        return;
    }
    answer(false, std::string("unknown request"));
}

}  // namespace platform::health
