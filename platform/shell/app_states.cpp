/*
 * Sends the shell requests tagged with "requestType" and turns its replies into values or errors.
 * One-off calls go through ask() and askResult() on a connection of their own and block until the
 * answer or the timeout; several others do that work on the global queue and call back. What lasts
 * only as long as its connection, such as a watch, the reported state or an assertion, keeps one
 * open. An interrupted connection is used again once the shell returns, while an invalid one is
 * over for good.
 */
#include "platform/shell/app_states.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/ipc/ask_once.h"
#include "platform/ipc/error_event.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/shell/shell_services.h"

namespace platform::shell {
namespace {

using namespace std::chrono_literals;

// How long the shell has to answer.
constexpr auto kRequestTimeout = 10s;

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
}

Error unavailable(const std::string &what) { return Error::make(kShellErrorDomain, kShellErrorUnavailable, what); }

// One request and its reply on a connection of its own.
Value ask(const Value &message, Error *error) {
    // Failure comes back as an empty Value, so callers test isDictionary() to learn whether the
    // shell answered. An error event counts as no answer and becomes kShellErrorUnavailable.
    std::optional<Value> answer = ipc::askOnce(kShellServiceName, message, kRequestTimeout, error);
    if (!answer) return {};
    Value &reply = *answer;
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        setError(error, unavailable("the shell did not answer: " + ipc::errorDescription(reply)));
        return {};
    }
    return reply;
}

bool askResult(const Value &message, Error *error) {
    Value reply = ask(message, error);
    if (!reply.isDictionary()) return false;
    const Value *result = reply.get("result");
    // A reply without "result" counts as a refusal, just like a false one. When there was no
    // reply, ask() has already dealt with the error, and it is left as it is.
    if (result && result->boolValue()) return true;
    const Value *reason = reply.get("reason");
    setError(error, Error::make(kShellErrorDomain, kShellErrorRefused,
                                "the shell refused: " + (reason && reason->asString() ? *reason->asString() : "")));
    return false;
}

}  // namespace

Value applicationInfoToValue(const ApplicationInfo &info) {
    Value v = Value::dictionary();
    v.set(kApplicationInfoDisplayIDKey, info.bundleID);
    v.set(kApplicationInfoStateKey, static_cast<int64_t>(info.state));
    v.set(kApplicationInfoPIDKey, static_cast<int64_t>(info.pid));
    return v;
}

std::optional<ApplicationInfo> applicationInfoFromValue(const Value &value) {
    const Value *id = value.get(kApplicationInfoDisplayIDKey);
    const Value *state = value.get(kApplicationInfoStateKey);
    if (!id || !id->asString() || !state) return std::nullopt;
    const Value *pid = value.get(kApplicationInfoPIDKey);
    const int64_t s = state->intValue(-1);
    const int64_t p = pid ? pid->intValue(0) : 0;
    // Checked before the values are narrowed: a pid of 4294967297 would otherwise be cut to 1 and
    // name another process. A state that is no number falls to -1 and is rejected here, while a
    // missing pid is accepted as 0.
    if (s < 0 || s > UINT32_MAX || p < 0 || p > INT32_MAX) return std::nullopt;
    return ApplicationInfo{*id->asString(), static_cast<uint32_t>(s), static_cast<int32_t>(p)};
}

// --- ApplicationStateMonitor ---

std::shared_ptr<ApplicationStateMonitor> ApplicationStateMonitor::create() {
    return std::make_shared<ApplicationStateMonitor>(Private{});
}

ApplicationStateMonitor::ApplicationStateMonitor(Private)
    : queue_(dispatch::Queue::createSerial("com.ovrin.shell.applicationStates")) {}

ApplicationStateMonitor::~ApplicationStateMonitor() {
    if (connection_) connection_->cancel();
}

// Call with mutex_ held. The connection is made at the first use and shared by the watch and the
// lookups; after invalidate() none is made any more.
std::shared_ptr<ipc::Connection> ApplicationStateMonitor::connectionLocked() {
    if (invalid_) return nullptr;
    if (connection_) return connection_;
    connection_ = ipc::Connection::createForService(kShellServiceName, queue_);
    if (!connection_) return nullptr;
    std::weak_ptr<ApplicationStateMonitor> weak = weak_from_this();
    connection_->setEventHandler([weak](const Value &event) {
        auto self = weak.lock();
        if (!self) return;
        if (ipc::isErrorEvent(event)) {
            // A shell that comes back has forgotten the watch.
            if (event == ipc::kErrorConnectionInterrupted) {
                std::lock_guard lock(self->mutex_);
                // A monitor used only for lookups has no handler and never asked for a watch, so
                // none is renewed. The request is sent without waiting for a reply, as this runs
                // in the connection's own event handler.
                if (self->handler_ && self->connection_ && !self->invalid_)
                    self->connection_->send(request("watch"));
            }
            return;
        }
        const Value *changed = event.get("applicationStateChanged");
        auto info = changed ? applicationInfoFromValue(*changed) : std::nullopt;
        if (!info) return;
        ChangeHandler handler;
        {
            std::lock_guard lock(self->mutex_);
            if (self->invalid_) return;
            handler = self->handler_;
        }
        // Called from a copy with the lock released, so the handler may itself call invalidate()
        // without deadlocking on mutex_.
        if (handler) handler(*info);
    });
    connection_->activate();
    return connection_;
}

void ApplicationStateMonitor::setHandler(ChangeHandler handler) {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (invalid_) return;
        // Stored before the watch is requested, so the first change already finds it. The request
        // itself waits outside the lock, since the event handler needs the lock to pass changes
        // on.
        handler_ = std::move(handler);
        connection = connectionLocked();
    }
    // Changes are reported from when the shell has taken the watch.
    if (connection) connection->sendWithReplySync(request("watch"), kRequestTimeout);
}

void ApplicationStateMonitor::invalidate() {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        // Final: later calls to setHandler() do nothing and lookups complete with nullopt. The
        // cancel happens after the lock is released.
        invalid_ = true;
        handler_ = nullptr;
        connection = std::move(connection_);
    }
    if (connection) connection->cancel();
}

void ApplicationStateMonitor::lookUp(Value message, InfoCompletion completion) {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connectionLocked();
    }
    if (!connection) {
        // The completion is posted even when there is no connection, so a caller is never called
        // back from inside its own lookup.
        queue_->async([completion] { completion(std::nullopt); });
        return;
    }
    connection->sendWithReply(message, queue_, [completion](const Value &reply) {
        const Value *info = reply.isDictionary() && !ipc::isErrorEvent(reply) ? reply.get("info") : nullptr;
        // An error event, a reply without "info" and malformed info all end as nullopt; the caller
        // cannot tell them apart.
        completion(info ? applicationInfoFromValue(*info) : std::nullopt);
    });
}

void ApplicationStateMonitor::applicationInfoForBundleID(const std::string &bundleID, InfoCompletion completion) {
    Value m = request("info");
    m.set("bundleID", bundleID);
    lookUp(std::move(m), std::move(completion));
}

void ApplicationStateMonitor::applicationInfoForPID(int32_t pid, InfoCompletion completion) {
    Value m = request("info");
    m.set("pid", static_cast<int64_t>(pid));
    lookUp(std::move(m), std::move(completion));
}

// --- DisplayLayoutMonitor ---

std::shared_ptr<DisplayLayoutMonitor> DisplayLayoutMonitor::sharedMonitorForDisplayType(int type) {
    if (type != kMainDisplay) return nullptr;
    // The shared monitor is never destroyed, so observers can still be added or removed while the
    // process exits.
    static const auto *shared = new std::shared_ptr<DisplayLayoutMonitor>(std::make_shared<DisplayLayoutMonitor>(Private{}));
    return *shared;
}

DisplayLayoutMonitor::DisplayLayoutMonitor(Private) {}

uint64_t DisplayLayoutMonitor::addObserver(Observer observer) {
    uint64_t token;
    bool first;
    std::shared_ptr<ApplicationStateMonitor> states;
    {
        std::lock_guard lock(mutex_);
        // Tokens count up and are not handed out again, so a stale token cannot remove a later
        // observer.
        token = nextToken_++;
        // states_ is null exactly while no watch is running. Only the observer that starts it sets
        // the handler, and does so below without the lock, because setHandler() can wait for the
        // shell up to kRequestTimeout.
        first = !states_;
        observers_.emplace_back(token, std::move(observer));
        if (first) states_ = ApplicationStateMonitor::create();
        states = states_;
    }
    if (first) {
        // Every change of a foreground app changes the layout.
        std::weak_ptr<DisplayLayoutMonitor> weak = weak_from_this();
        states->setHandler([weak](const ApplicationInfo &) {
            if (auto self = weak.lock()) self->publish(std::nullopt);
        });
    }
    // Gives the new observer the current layout without repeating it to the others, who get theirs
    // on the next change.
    publish(token);
    return token;
}

void DisplayLayoutMonitor::removeObserver(uint64_t token) {
    std::shared_ptr<ApplicationStateMonitor> states;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(observers_, [&](const auto &o) { return o.first == token; });
        // Nobody listens: the watch ends, and the next observer starts a new one.
        if (observers_.empty()) states = std::move(states_);
    }
    // Outside the lock. The move above left states_ null, which is how addObserver() knows that it
    // must start a new watch.
    if (states) states->invalidate();
}

void DisplayLayoutMonitor::publish(std::optional<uint64_t> only) {
    std::weak_ptr<DisplayLayoutMonitor> weak = weak_from_this();
    auto connection = ipc::Connection::createForService(kShellServiceName, nullptr);
    if (!connection) return;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    connection->sendWithReply(request("layout"), nullptr, [weak, only, connection](const Value &reply) {
        // The capture keeps the connection alive until the reply arrives; after that it has no
        // further use and is cancelled.
        connection->cancel();
        auto self = weak.lock();
        const Value *list = reply.isDictionary() && !ipc::isErrorEvent(reply) ? reply.get("elements") : nullptr;
        if (!self || !list || !list->asArray()) return;
        std::vector<std::string> elements;
        for (const Value &e : *list->asArray())
            if (e.asString()) elements.push_back(*e.asString());
        std::vector<Observer> observers;
        {
            std::lock_guard lock(self->mutex_);
            // Observers are picked when the reply arrives, so one removed while the request was
            // under way is not called. With a token of 3 only observer 3 is taken, without a token
            // all are.
            for (const auto &[token, observer] : self->observers_)
                if (!only || token == *only) observers.push_back(observer);
        }
        // Run on copies without the lock, so that an observer may remove itself from inside its
        // callback.
        for (const auto &observer : observers) observer(elements);
    });
}

// --- One-off requests ---

namespace {
std::mutex &openURLMutex() {
    static auto *m = new std::mutex();
    return *m;
}
OpenURLHandler &openURLHandler() {
    static auto *h = new OpenURLHandler();
    return *h;
}
}  // namespace

void setOpenURLHandler(OpenURLHandler handler) {
    std::lock_guard lock(openURLMutex());
    // A URL that arrives while no handler is set is dropped, so the handler should be in place
    // before the first reportApplicationState(), which opens the connection the URLs come on.
    openURLHandler() = std::move(handler);
}

std::chrono::milliseconds shellDefaultsWait(const char *key, std::chrono::milliseconds unset) {
    const std::optional<double> seconds = prefs::copyValue(kShellServicesDomain, key).asReal();
    // Written as a negated range so that NaN, which fails every comparison, also gives the unset
    // value. A setting of 2.5 becomes 2500 ms, 0 is accepted as no wait, and 61 is ignored.
    if (!seconds || !(*seconds >= 0 && *seconds <= 60)) return unset;
    return std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
}

std::chrono::milliseconds shellDefaultsPause(const char *key, std::chrono::milliseconds unset) {
    const std::chrono::milliseconds wait = shellDefaultsWait(key, unset);
    // Zero is a valid wait but not a valid pause: retries with no pause between them would spin
    // for as long as the shell is away.
    return wait > std::chrono::milliseconds(0) ? wait : unset;
}

namespace {

// The app's own connection, and the state the shell last took through it.
struct Reporter {
    std::mutex mutex;
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<std::atomic<bool>> over;  // the connection's: over for good
    // What reportAgain() repeats to a shell that has started again. Empty until a state was taken,
    // or was kept because the shell was away.
    std::optional<uint32_t> state;
    // True from when a retry is scheduled until it runs.
    std::atomic<bool> retrying{false};
};
Reporter &reporter() {
    static auto *r = new Reporter;  // lives through exit
    return *r;
}

Value reportRequest(uint32_t state) {
    Value m = request("report");
    m.set("state", static_cast<int64_t>(state));
    return m;
}

void reportAgain();

// After a pause, as a shell going with the rest of the system is not to be
// started again just as it stopped.
void reportAgainLater() {
    // Only the caller that turns the flag on schedules a retry, so several interruptions within
    // one pause lead to a single report.
    if (reporter().retrying.exchange(true)) return;
    dispatch::Queue::global()->after(shellDefaultsPause(kReportRetryIntervalKey, kReportRetryInterval), reportAgain);
}

// A shell started again knows nothing of the app: it is told the state once
// more (and hands over what was opened for the app meanwhile).
void reportAgain() {
    Reporter &r = reporter();
    std::lock_guard lock(r.mutex);
    // Cleared before the send: were it still set, reportAgainLater() below would return at once
    // and a failed send would end the retries.
    r.retrying = false;
    if (!r.state || !r.connection || r.over->load()) return;
    if (!r.connection->send(reportRequest(*r.state))) reportAgainLater();
}

}  // namespace

bool reportApplicationState(uint32_t state, Error *error) {
    // The state lasts as long as this connection: the process keeps it.
    Reporter &r = reporter();
    // Held through the wait for the reply, so reports go out one after another and r.state matches
    // the last one handled. The event handler must therefore not take this mutex; it gets by with
    // the atomic flags.
    std::lock_guard lock(r.mutex);
    auto *connection = &r.connection;
    if (!*connection) {
        *connection = ipc::Connection::createForService(kShellServiceName, nullptr, error);
        if (!*connection) return false;
        r.over = std::make_shared<std::atomic<bool>>(false);
        // The shell hands the app the URLs opened for it on this connection.
        (*connection)->setEventHandler([over = r.over](const Value &event) {
            // The two errors differ: an invalid connection stops further retries, while an
            // interrupted one reaches the next shell and so schedules a new report.
            if (event == ipc::kErrorConnectionInvalid) *over = true;
            if (event == ipc::kErrorConnectionInterrupted) return reportAgainLater();
            const Value *url = event.isDictionary() && !ipc::isErrorEvent(event) ? event.get("openURL") : nullptr;
            if (!url || !url->asString()) return;
            const Value *source = event.get("sourceApplication");
            OpenURLHandler handler;
            {
                std::lock_guard lock(openURLMutex());
                handler = openURLHandler();
            }
            if (handler) handler(*url->asString(), source && source->asString() ? *source->asString() : std::string());
        });
        (*connection)->activate();
    }
    Value reply = (*connection)->sendWithReplySync(reportRequest(state), kRequestTimeout);
    const Value *result = reply.isDictionary() && !ipc::isErrorEvent(reply) ? reply.get("result") : nullptr;
    if (result && result->boolValue()) {
        r.state = state;
        return true;
    }
    // An explicit refusal has a result and is not retried. Without a result, and with the
    // connection still usable, the state is kept and sent again later.
    if (!result && reply != ipc::kErrorConnectionInvalid && !r.over->load()) {
        // The shell is away for now: it hears of the state once it is back.
        r.state = state;
        reportAgainLater();
    }
    // False is returned even when a retry is on its way. The code tells the cases apart:
    // kShellErrorRefused when the shell gave a result, kShellErrorUnavailable when it gave none.
    setError(error, Error::make(kShellErrorDomain, result ? kShellErrorRefused : kShellErrorUnavailable,
                                "the shell did not take the state"));
    return false;
}

namespace {
std::atomic<size_t> opensInFlight{0};
}  // namespace

void openApplication(const std::string &bundleID, const OpenOptions &options,
                     std::function<void(const Error &)> completion) {
    Value m = request("open");
    m.set("bundleID", bundleID);
    m.set(kOpenOptionUnlockDevice, options.unlockDevice);
    m.set(kOpenOptionActivateSuspended, options.activateSuspended);
    Value::Array actions;
    for (const auto &a : options.actions) actions.emplace_back(a);
    m.set(kOpenOptionActions, Value(std::move(actions)));
    // Optional fields are left out when unset, so the receiver can tell a missing sequence number
    // from the number 0.
    if (options.sequenceNumber) m.set(kOpenOptionSequenceNumber, *options.sequenceNumber);
    if (!options.cacheIdentifier.empty()) m.set(kOpenOptionCacheIdentifier, options.cacheIdentifier);
    if (!options.payloadURL.empty()) m.set(kOpenOptionPayloadURL, options.payloadURL);
    if (options.payloadAnnotation) m.set(kOpenOptionPayloadAnnotation, *options.payloadAnnotation);
    // Counted before the work is queued, so openApplicationsInFlight() includes this open as soon
    // as the call returns.
    opensInFlight.fetch_add(1);
    dispatch::Queue::global()->async([m, completion] {
        Error error;
        askResult(m, &error);
        if (completion) completion(error);
        // Counted down only after the completion has run, so a count of zero means the callbacks
        // are finished as well.
        opensInFlight.fetch_sub(1);
    });
}

size_t openApplicationsInFlight() { return opensInFlight.load(); }

namespace {
// The process's own connection for assertions: they end with the process.
// One over for good is replaced at the next use. One whose shell went
// connects again at its next send and is kept: cancelling it would end
// what the next shell has given through it since.
std::shared_ptr<ipc::Connection> assertionConnection(Error *error, bool fresh = false) {
    static std::mutex mutex;
    static auto *connection = new std::shared_ptr<ipc::Connection>();
    static auto *broken = new std::shared_ptr<std::atomic<bool>>();
    std::lock_guard lock(mutex);
    // fresh forces a replacement when a reply has already shown the connection invalid, as the
    // event that sets the flag may not have been handled yet.
    if (*connection && !fresh && !(*broken)->load()) return *connection;
    if (*connection) (*connection)->cancel();
    *connection = ipc::Connection::createForService(kShellServiceName, nullptr, error);
    if (!*connection) return nullptr;
    *broken = std::make_shared<std::atomic<bool>>(false);
    (*connection)->setEventHandler([flag = *broken](const Value &event) {
        // Each connection has a flag of its own, captured by value: a late event from a replaced
        // connection marks the old flag and leaves its successor in use.
        if (event == ipc::kErrorConnectionInvalid) *flag = true;
    });
    (*connection)->activate();
    return *connection;
}
}  // namespace

std::unique_ptr<ProcessAssertion> ProcessAssertion::acquire(int32_t pid, const std::string &name, uint32_t flags,
                                                            uint32_t reason, Error *error) {
    Value m = request("assert");
    m.set("pid", static_cast<int64_t>(pid));
    m.set("name", name);
    m.set("flags", static_cast<int64_t>(flags));
    m.set("reason", static_cast<int64_t>(reason));
    Value reply;
    // A request the going shell dropped is asked once more: the connection
    // reaches the next shell at that send, and one over for good is made anew.
    bool fresh = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = assertionConnection(error, fresh);
        if (!connection) return nullptr;
        reply = connection->sendWithReplySync(m, kRequestTimeout);
        if (reply.isDictionary() && !ipc::isErrorEvent(reply)) break;
        // After an invalid reply the second attempt gets a new connection; after an interruption
        // it reuses the old one, whose next send reaches the new shell. A shell silent both times
        // can hold the caller for two timeouts.
        fresh = reply == ipc::kErrorConnectionInvalid;
    }
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        setError(error, unavailable("the shell did not answer: " + ipc::errorDescription(reply)));
        return nullptr;
    }
    const Value *result = reply.get("result");
    const Value *id = reply.get("id");
    // A reply without an id is treated as a refusal, since an assertion without one could never be
    // released.
    if (!result || !result->boolValue() || !id) {
        setError(error, Error::make(kShellErrorDomain, kShellErrorRefused, "the shell refused the assertion"));
        return nullptr;
    }
    return std::make_unique<ProcessAssertion>(id->uintValue(), pid, name);
}

std::shared_ptr<ProcessAssertion> ProcessAssertion::requestWithHandler(int32_t pid, const std::string &name,
                                                                      uint32_t flags, uint32_t reason,
                                                                      std::function<void(bool)> handler) {
    // Id 0 means that nothing is held, so invalidate() and the destructor send no release until
    // the request below has filled it in.
    auto assertion = std::make_shared<ProcessAssertion>(0, pid, name);
    std::weak_ptr<ProcessAssertion> weak = assertion;
    dispatch::Queue::global()->async([weak, pid, name, flags, reason, handler = std::move(handler)] {
        auto taken = acquire(pid, name, flags, reason);
        bool acquired = false;
        // The caller may have dropped or invalidated the object while acquire() was waiting. The
        // assertion then stays with taken and is not moved over.
        if (auto self = weak.lock(); self && taken) {
            std::lock_guard lock(self->mutex_);
            if (!self->invalid_) {
                // The object now holds it: the one acquire made gives it up
                // without a release.
                self->id_ = taken->id_;
                taken->id_ = 0;
                acquired = true;
            }
        }
        // If the id was not moved over, this destroys the holder and sends the release before the
        // handler hears false. If it was, the id is 0 and nothing is sent.
        taken.reset();
        if (handler) handler(acquired);
    });
    return assertion;
}

void ProcessAssertion::invalidate() {
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        invalid_ = true;
        // Swapping in 0 makes a second invalidate(), or the destructor after it, send no second
        // release. The invalid_ flag also stops a pending requestWithHandler() from storing an id
        // here later.
        std::swap(id, id_);
    }
    if (id == 0) return;
    auto connection = assertionConnection(nullptr);
    if (!connection) return;
    Value m = request("release");
    m.set("id", id);
    connection->send(m);
}

ProcessAssertion::~ProcessAssertion() {
    // Read without the lock, as the last reference is gone by now and no other thread can reach
    // the object.
    if (id_ == 0) return;
    auto connection = assertionConnection(nullptr);
    if (!connection) return;
    Value m = request("release");
    m.set("id", id_);
    connection->send(m);
}

std::shared_ptr<TerminationAssertion> TerminationAssertion::acquire(const std::string &bundleID, uint32_t reason,
                                                                   AcquisitionHandler handler, Error *error) {
    // A connection of its own: the assertion ends with it.
    auto connection = ipc::Connection::createForService(kShellServiceName, nullptr, error);
    if (!connection) return nullptr;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value m = request("terminate");
    m.set("bundleID", bundleID);
    m.set("reason", static_cast<int64_t>(reason));
    // Returned before the shell has decided. The error argument covers only a connection that
    // cannot be made; a refusal is heard through the handler alone.
    auto assertion = std::make_shared<TerminationAssertion>(bundleID, connection);
    // Shared by every copy of the reply block, so the handler is called at most once.
    auto once = std::make_shared<std::atomic<bool>>(false);
    connection->sendWithReply(m, dispatch::Queue::createSerial("com.ovrin.shell.termination"),
                              [handler, once](const Value &reply) {
                                  if (once->exchange(true) || !handler) return;
                                  if (!reply.isDictionary() || ipc::isErrorEvent(reply))
                                      return handler(unavailable("the shell did not answer: " +
                                                                 ipc::errorDescription(reply)));
                                  const Value *result = reply.get("result");
                                  // An empty Error tells the handler that the assertion is held.
                                  if (result && result->boolValue()) return handler(Error());
                                  const Value *why = reply.get("reason");
                                  handler(Error::make(kShellErrorDomain, kShellErrorRefused,
                                                      "the shell refused the termination assertion: " +
                                                          (why && why->asString() ? *why->asString() : "")));
                              });
    return assertion;
}

TerminationAssertion::~TerminationAssertion() { invalidate(); }

void TerminationAssertion::invalidate() {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        // The swap gives the connection to a single caller, so explicit calls and the destructor
        // can follow each other and only the first one cancels. The shell drops the assertion
        // along with the connection.
        connection.swap(connection_);
    }
    if (connection) connection->cancel();
}

std::vector<HeldTermination> terminationAssertions(Error *error) {
    std::vector<HeldTermination> out;
    Value reply = ask(request("terminations"), error);
    const Value *list = reply.isDictionary() ? reply.get("terminations") : nullptr;
    if (!list || !list->asArray()) return out;
    for (const Value &entry : *list->asArray()) {
        const Value *id = entry.get("bundleID");
        const Value *reason = entry.get("reason");
        const Value *holder = entry.get("holder");
        // An entry without a bundle identifier names no app and is skipped; a missing reason or
        // holder only becomes 0.
        if (!id || !id->asString()) continue;
        out.push_back({*id->asString(), static_cast<uint32_t>(reason ? reason->intValue(0) : 0),
                       holder ? holder->intValue(0) : 0});
    }
    return out;
}

std::vector<HeldAssertion> processAssertions(Error *error) {
    std::vector<HeldAssertion> out;
    Value reply = ask(request("assertions"), error);
    const Value *list = reply.isDictionary() ? reply.get("assertions") : nullptr;
    if (!list || !list->asArray()) {
        // Set only when the shell did answer but sent no list, so an error from ask() is not
        // overwritten. The result is empty both on failure and when nothing is held; the error
        // tells which.
        if (reply.isDictionary()) setError(error, Error::make(kShellErrorDomain, kShellErrorRefused, "the shell refused"));
        return out;
    }
    for (const Value &a : *list->asArray()) {
        HeldAssertion held;
        if (const Value *p = a.get("pid")) held.pid = static_cast<int32_t>(p->intValue(0));
        if (const Value *n = a.get("name"); n && n->asString()) held.name = *n->asString();
        if (const Value *h = a.get("holder")) held.holderPid = h->intValue(0);
        out.push_back(std::move(held));
    }
    return out;
}

void openSensitiveURL(const std::string &url, std::function<void(const Error &)> completion) {
    Value m = request("openURL");
    m.set("url", url);
    dispatch::Queue::global()->async([m, completion] {
        // Runs on the global queue because askResult() blocks. The completion is called there too,
        // with an error left empty on success.
        Error error;
        askResult(m, &error);
        if (completion) completion(error);
    });
}

bool setApplicationState(const ApplicationInfo &info, Error *error) {
    Value m = request("set");
    m.set("bundleID", info.bundleID);
    m.set("state", static_cast<int64_t>(info.state));
    m.set("pid", static_cast<int64_t>(info.pid));
    return askResult(m, error);
}

bool setDeviceLocked(bool locked, Error *error) {
    Value m = request("lock");
    m.set("locked", locked);
    return askResult(m, error);
}

bool isDeviceLocked() {
    // Reads the state attached to the lock notification instead of sending the shell a request.
    // The registration is made for this one read and cancelled again.
    int token = -1;
    if (notify::registerCheck(kLockStateNotification, &token) != notify::kStatusOK) return false;
    uint64_t state = kLockStateUnlocked;
    const bool read = notify::getState(token, &state) == notify::kStatusOK;
    notify::cancel(token);
    return read && state != kLockStateUnlocked;
}

std::vector<Launch> launches(Error *error) {
    std::vector<Launch> out;
    Value reply = ask(request("launches"), error);
    const Value *list = reply.isDictionary() ? reply.get("launches") : nullptr;
    if (!list || !list->asArray()) {
        if (reply.isDictionary()) setError(error, Error::make(kShellErrorDomain, kShellErrorRefused, "the shell refused"));
        return out;
    }
    for (const Value &l : *list->asArray()) {
        // Starts from the defaults and fills in only fields of the expected type, so an entry that
        // lacks some of them is still listed.
        Launch launch;
        if (const Value *b = l.get("bundleID"); b && b->asString()) launch.bundleID = *b->asString();
        if (const Value *u = l.get("url"); u && u->asString()) launch.url = *u->asString();
        auto flag = [&](const char *key) {
            const Value *v = l.get(key);
            return v && v->boolValue();
        };
        launch.options.unlockDevice = flag(kOpenOptionUnlockDevice);
        launch.options.activateSuspended = flag(kOpenOptionActivateSuspended);
        if (const Value *a = l.get(kOpenOptionActions); a && a->asArray())
            for (const Value &name : *a->asArray())
                if (name.asString()) launch.options.actions.push_back(*name.asString());
        // Tests for the presence of a number and not its value, so a sequence number of 0
        // survives. The keys are the same ones openApplication() writes.
        if (const Value *n = l.get(kOpenOptionSequenceNumber); n && n->asInt()) launch.options.sequenceNumber = n->asInt();
        if (const Value *c = l.get(kOpenOptionCacheIdentifier); c && c->asString())
            launch.options.cacheIdentifier = *c->asString();
        if (const Value *u = l.get(kOpenOptionPayloadURL); u && u->asString()) launch.options.payloadURL = *u->asString();
        if (const Value *a = l.get(kOpenOptionPayloadAnnotation)) launch.options.payloadAnnotation = *a;
        if (const Value *p = l.get("pid")) launch.requesterPid = p->intValue(0);
        out.push_back(std::move(launch));
    }
    return out;
}

int32_t batteryUsage(BatteryUsage *usage) {
    Error error;
    Value reply = ask(request("batteryUsage"), &error);
    const Value *status = reply.isDictionary() ? reply.get("status") : nullptr;
    // The return value carries either the shell's own status or one of these two codes: refused
    // when a reply came without a status, unavailable when there was no reply. usage is left
    // untouched in both cases.
    if (!status) return static_cast<int32_t>(reply.isDictionary() ? kShellErrorRefused : kShellErrorUnavailable);
    // usage may be null when the caller wants nothing but the status.
    if (usage) {
        auto real = [&](const char *key) {
            const Value *v = reply.get(key);
            return v ? static_cast<float>(v->realValue()) : 0.0f;
        };
        auto flag = [&](const char *key) {
            const Value *v = reply.get(key);
            return v && v->boolValue();
        };
        usage->status = static_cast<int32_t>(status->intValue());
        usage->usageTime = real("usageTime");
        usage->standbyTime = real("standbyTime");
        usage->trusted = flag("trusted");
        usage->partiallyCharged = flag("partiallyCharged");
    }
    return static_cast<int32_t>(status->intValue());
}

bool setBatteryUsage(const BatteryUsage &usage, Error *error) {
    Value m = request("setBatteryUsage");
    m.set("status", static_cast<int64_t>(usage.status));
    // Widened from float for the message; batteryUsage() narrows it again, and a float survives
    // that round trip unchanged.
    m.set("usageTime", static_cast<double>(usage.usageTime));
    m.set("standbyTime", static_cast<double>(usage.standbyTime));
    m.set("trusted", usage.trusted);
    m.set("partiallyCharged", usage.partiallyCharged);
    return askResult(m, error);
}

bool shutdownWithOptions(const ShutdownOptions &options, Error *error) {
    Value m = request("shutdown");
    m.set("reason", options.reason);
    m.set("rebootType", options.rebootType);
    return askResult(m, error);
}

Value uiControl(const Value &request_, Error *error) {
    Value m = request_.isDictionary() ? request_ : Value::dictionary();
    // Set after the copy, so it replaces any request type the caller put in. A request that is not
    // a dictionary is sent as a bare "ui" request.
    m.set("requestType", "ui");
    Value reply = ask(m, error);
    if (!reply.isDictionary()) return {};
    const Value *result = reply.get("result");
    if (!result || !result->boolValue()) {
        // The shell's own refusals give a reason; the screen's controls (alerts,
        // the long look, the notification centre) say what failed as "error".
        const Value *reason = reply.get("reason");
        if (!reason || !reason->asString()) reason = reply.get("error");
        // A reply of result false with error "no alert" gives "the shell refused: no alert"; with
        // neither text present the message ends in "the action failed".
        setError(error, Error::make(kShellErrorDomain, kShellErrorRefused,
                                    "the shell refused: " + (reason && reason->asString() ? *reason->asString() : std::string("the action failed"))));
        return {};
    }
    return reply;
}

std::vector<Shutdown> shutdowns(Error *error) {
    std::vector<Shutdown> out;
    Value reply = ask(request("shutdowns"), error);
    const Value *list = reply.isDictionary() ? reply.get("shutdowns") : nullptr;
    if (!list || !list->asArray()) {
        if (reply.isDictionary()) setError(error, Error::make(kShellErrorDomain, kShellErrorRefused, "the shell refused"));
        return out;
    }
    for (const Value &entry : *list->asArray()) {
        // Missing fields keep their defaults and the entry is still added, so the list has as many
        // elements as the shell sent.
        Shutdown shutdown;
        if (const Value *r = entry.get("reason"); r && r->asString()) shutdown.options.reason = *r->asString();
        if (const Value *t = entry.get("rebootType")) shutdown.options.rebootType = t->intValue(0);
        if (const Value *p = entry.get("pid")) shutdown.requesterPid = p->intValue(0);
        out.push_back(std::move(shutdown));
    }
    return out;
}

bool dismissSetupWithImage(const Bytes &png, Error *error) {
    Value m = request("dismissSetup");
    m.set("png", png);
    return askResult(m, error);
}

std::vector<SetupDismissal> setupDismissals(Error *error) {
    std::vector<SetupDismissal> out;
    Value reply = ask(request("dismissals"), error);
    const Value *list = reply.isDictionary() ? reply.get("dismissals") : nullptr;
    if (!list || !list->asArray()) {
        if (reply.isDictionary()) setError(error, Error::make(kShellErrorDomain, kShellErrorRefused, "the shell refused"));
        return out;
    }
    for (const Value &entry : *list->asArray()) {
        SetupDismissal d;
        // A dismissal without image data is still listed, with its png left as it was constructed.
        if (const Value *png = entry.get("png"); png && png->asData()) d.png = *png->asData();
        if (const Value *p = entry.get("pid")) d.requesterPid = p->intValue(0);
        out.push_back(std::move(d));
    }
    return out;
}

bool relaunchSetupForLanguageChange(Error *error) { return askResult(request("relaunchForLanguage"), error); }

std::vector<int64_t> setupRelaunches(Error *error) {
    std::vector<int64_t> out;
    Value reply = ask(request("relaunches"), error);
    const Value *list = reply.isDictionary() ? reply.get("relaunches") : nullptr;
    if (!list || !list->asArray()) {
        if (reply.isDictionary()) setError(error, Error::make(kShellErrorDomain, kShellErrorRefused, "the shell refused"));
        return out;
    }
    // The entries are bare numbers rather than dictionaries; one that is not a number is kept as
    // 0, so positions match the shell's list.
    for (const Value &pid : *list->asArray()) out.push_back(pid.intValue(0));
    return out;
}

std::optional<int32_t> pidForApplication(const std::string &bundleID, Error *error) {
    Value m = request("info");
    m.set("bundleID", bundleID);
    Value reply = ask(m, error);
    const Value *info = reply.isDictionary() ? reply.get("info") : nullptr;
    auto parsed = info ? applicationInfoFromValue(*info) : std::nullopt;
    // The shell may know an app that has no process, so the state is checked besides the pid.
    // nullopt with no error set means the app is not running; after a failed request ask() has
    // dealt with the error.
    if (!parsed || parsed->pid <= 0 || parsed->state == kApplicationStateUnknown ||
        parsed->state == kApplicationStateTerminated)
        return std::nullopt;
    return parsed->pid;
}

int terminateWithReason(int32_t pid, uint32_t reasonNamespace, uint64_t code, const std::string &reason,
                        uint64_t flags) {
    Value m = request("terminateWithReason");
    m.set("pid", static_cast<int64_t>(pid));
    m.set("namespace", static_cast<int64_t>(reasonNamespace));
    m.set("code", code);
    m.set("reason", reason);
    m.set("flags", flags);
    Value reply = ask(m, nullptr);
    if (!reply.isDictionary()) {
        // Follows the convention of system calls: 0 on success, otherwise -1 with errno set. EIO
        // stands for a shell that did not answer, so a caller can tell it from a refusal.
        errno = EIO;
        return -1;
    }
    if (const Value *result = reply.get("result"); result && result->boolValue()) return 0;
    const Value *number = reply.get("errno");
    // A refusal passes on the shell's number, so an "errno" of 3 becomes errno 3; without one it
    // is EPERM.
    errno = number ? static_cast<int>(number->intValue(EPERM)) : EPERM;
    return -1;
}

void removeExternalService(const std::string &identifier, const std::string &version,
                           std::shared_ptr<dispatch::Queue> queue, std::function<void(int64_t)> completion) {
    Value m = request("removeExternalService");
    m.set("identifier", identifier);
    m.set("version", version);
    auto work = [m, queue, completion] {
        Value reply = ask(m, nullptr);
        const Value *e = reply.isDictionary() ? reply.get("error") : nullptr;
        // The shell's "error" number is passed on as it is. A reply without that field counts as
        // EPERM, so it cannot be mistaken for success, and no reply at all gives EIO.
        const int64_t error = !reply.isDictionary() ? EIO : e ? e->intValue(EPERM) : EPERM;
        // The completion runs only on the queue the caller gave; without a queue the request is
        // still sent, but its outcome is not told.
        if (completion && queue) queue->async([completion, error] { completion(error); });
    };
    dispatch::Queue::global()->async(work);
}

std::optional<Value::Array> busyExtensionInstances(const std::vector<std::string> &bundleIDs, Error *error) {
    Value m = request("busyExtensions");
    Value::Array ids;
    for (const std::string &id : bundleIDs) ids.push_back(Value(id));
    m.set("bundleIDs", Value(std::move(ids)));
    Value reply = ask(m, error);
    const Value *list = reply.isDictionary() ? reply.get("instances") : nullptr;
    if (!list || !list->asArray()) {
        if (reply.isDictionary()) setError(error, Error::make(kShellErrorDomain, kShellErrorRefused, "the shell refused"));
        // nullopt means the answer is not known, while an empty array means the shell found no
        // busy instance. Callers have to keep the two apart.
        return std::nullopt;
    }
    return *list->asArray();
}

std::vector<ReasonedTermination> reasonedTerminations(Error *error) {
    std::vector<ReasonedTermination> out;
    Value reply = ask(request("reasonedTerminations"), error);
    const Value *list = reply.isDictionary() ? reply.get("terminations") : nullptr;
    if (!list || !list->asArray()) {
        if (reply.isDictionary()) setError(error, Error::make(kShellErrorDomain, kShellErrorRefused, "the shell refused"));
        return out;
    }
    for (const Value &entry : *list->asArray()) {
        ReasonedTermination t;
        auto text = [&](const char *key) {
            const Value *v = entry.get(key);
            return v && v->asString() ? *v->asString() : std::string();
        };
        auto number = [&](const char *key) {
            const Value *v = entry.get(key);
            return v ? v->intValue(0) : 0;
        };
        t.pid = static_cast<int32_t>(number("pid"));
        t.bundleID = text("bundleID");
        t.reasonNamespace = static_cast<uint32_t>(number("namespace"));
        // code and flags use the full unsigned 64 bits in terminateWithReason(), so they are read
        // as unsigned here; the signed reader above is for the smaller numbers.
        auto unsignedNumber = [&](const char *key) {
            const Value *v = entry.get(key);
            return v ? v->uintValue(0) : 0;
        };
        t.code = unsignedNumber("code");
        t.reason = text("reason");
        t.flags = unsignedNumber("flags");
        t.version = text("version");
        t.holderPid = number("holder");
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace platform::shell
