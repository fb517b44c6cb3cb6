/*
 * Registers a program's activities with the scheduler daemon and runs their handlers when it says
 * so. One Client per process owns the connection and the table of registrations, both used on its
 * serial queue, while handlers run on the queue given in their options. An Activity guards its
 * state and criteria with its own mutex, because both sides touch them. The reply to a
 * registration leads to checkedIn, a Run event to run, and a lost connection through retrySoon to
 * reregister. Firing, listing and submitting go round the Client with a single blocking request
 * each.
 */
#include "platform/activity/activity.h"

#include <map>
#include <optional>

#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/prefs/duration.h"

namespace platform::activity {

// These names go to the scheduler in SetState messages, so changing one changes the protocol and
// not just the log.
const char *stateName(State state) {
    switch (state) {
        case State::kCheckIn: return "CheckIn";
        case State::kWait: return "Wait";
        case State::kRun: return "Run";
        case State::kDefer: return "Defer";
        case State::kContinue: return "Continue";
        case State::kDone: return "Done";
    }
    return "Unknown";
}

// Writes state and criteria under the activity's lock and nothing more. Activity's own setters
// also message the scheduler, and its setState refuses moves from a state that is not running; the
// client needs neither when it records what the scheduler has told it.
struct ClientAccess {
    static void setState(Activity &a, State s) {
        std::lock_guard lock(a.mutex_);
        a.state_ = s;
    }
    static void setCriteria(Activity &a, Value c) {
        std::lock_guard lock(a.mutex_);
        a.criteria_ = std::move(c);
    }
};

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "activity");
    return h;
}

struct Registered {
    std::shared_ptr<Activity> activity;
    Handler handler;
    RegisterOptions options;
    // Registered without criteria: the scheduler is asked for those it already holds.
    bool checkIn = false;
    bool answered = false;    // the scheduler answered the registration
    bool runWaiting = false;  // a run came before that answer
    // The criteria the daemon set since it registered, counted; and the
    // count when the scheduler last answered a registration that gave it
    // the criteria.
    uint64_t criteriaChanges = 0;
    std::optional<uint64_t> taken = std::nullopt;
};

// The process's one link to the scheduler; all of it lives on queue.
struct Client {
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.platform.activity");
    std::shared_ptr<ipc::Connection> connection;
    std::map<std::string, Registered> activities;
    bool retrying = false;

    // The criteria are read from the activity as they stand now, not as first registered.
    // asCheckIn is separate from r.checkIn because reregister also checks in activities that once
    // brought criteria of their own.
    Value registration(const Registered &r, bool asCheckIn) const {
        Value m = Value::dictionary();
        m.set("Operation", "Register");
        m.set("Identifier", r.activity->identifier());
        m.set("CheckIn", asCheckIn);
        const Value criteria = r.activity->copyCriteria();
        if (!criteria.isNull()) m.set("Criteria", criteria);
        if (!r.options.initialCriteria.isNull()) m.set("InitialCriteria", r.options.initialCriteria);
        if (!r.options.launchEvent.empty()) m.set("LaunchEvent", r.options.launchEvent);
        return m;
    }

    // Makes the connection at the first need and again after it was dropped. Null means that the
    // service could not be reached, and callers have to handle that.
    std::shared_ptr<ipc::Connection> link() {
        if (connection) return connection;
        connection = ipc::Connection::createForService(kServiceName, queue);
        if (!connection) return nullptr;
        // The connection holds this handler, so a strong pointer in it would keep the connection
        // alive for good.
        std::weak_ptr<ipc::Connection> weak = connection;
        connection->setEventHandler([this, weak](const Value &event) { handleEvent(weak.lock(), event); });
        connection->activate();
        return connection;
    }

    void handleEvent(const std::shared_ptr<ipc::Connection> &from, const Value &event) {
        if (event == ipc::kErrorConnectionInvalid) {
            // A late event from a connection already replaced must not drop the current one.
            if (from != connection) return;
            connection.reset();
            // The scheduler is away (starting again, say): try again soon.
            retrySoon();
            return;
        }
        // An interrupted connection is kept and used again, so registering can start at once
        // without the delay.
        if (event == ipc::kErrorConnectionInterrupted) return reregister();
        const Value *kind = event.get("Event");
        const Value *identifier = event.get("Identifier");
        if (!kind || !identifier || kind->stringValue() != "Run") return;
        auto it = activities.find(identifier->stringValue());
        if (it == activities.end()) return;
        // The check-in comes first, whatever order the two messages arrive in.
        if (!it->second.answered) {
            // checkedIn starts the held run. It is a flag and not a count, so several early Run
            // events become one run.
            it->second.runWaiting = true;
            return;
        }
        run(it->second);
    }

    // A scheduler that starts again learns who is here. Criteria it took
    // at the registration are checked in with: it keeps the time they were
    // due (registering them again would put it off). Criteria it may not
    // have (the registration did not reach it, or the daemon set others
    // since) replace what it holds, as they would have.
    void reregister() {
        for (auto &[id, r] : activities) {
            // Asked for anew in each round. The first failure ends the loop, and the retry goes
            // through the whole table again, including activities already told.
            auto c = link();
            if (!c) return retrySoon();
            // With taken and criteriaChanges both 0 the scheduler has the latest criteria, and a
            // check-in is enough. After one SetCriteria it is 0 against 1, so the criteria are
            // sent again. An unset taken equals no count, which covers a registration that was
            // never answered.
            if (r.checkIn || r.taken == r.criteriaChanges) {
                if (!c->send(registration(r, true))) return retrySoon();
                continue;
            }
            // The count is fixed before sending. If it is 1 now and the daemon sets criteria while
            // the reply is under way, took records 1 against a count of 2, and the next round
            // sends the criteria again.
            const uint64_t changes = r.criteriaChanges;
            c->sendWithReply(registration(r, false), queue,
                             [this, identifier = id, changes](const Value &reply) { took(identifier, reply, changes); });
        }
    }

    // A registration that gave the scheduler the criteria was answered.
    void took(const std::string &identifier, const Value &reply, uint64_t changes) {
        if (ipc::isErrorEvent(reply)) return retrySoon();
        // The activity may have been unregistered while the reply was under way.
        if (auto it = activities.find(identifier); it != activities.end()) it->second.taken = changes;
    }

    void retrySoon() {
        // One timer at a time is enough, since reregister covers the whole table; with no
        // activities there is nothing to tell.
        if (activities.empty() || retrying) return;
        retrying = true;
        queue->after(prefs::copySecondsValue(kSettingsDomain, kSchedulerRetryDelayKey, 1, 3600), [this] {
            // Cleared before reregister, which may fail and need to set the next timer.
            retrying = false;
            reregister();
        });
    }

    void run(const Registered &r) {
        // The block takes its own copies, because the table entry may be replaced or erased before
        // it runs.
        auto activity = r.activity;
        auto handler = r.handler;
        r.options.queue->async([activity, handler] {
            ClientAccess::setState(*activity, State::kRun);
            if (handler) handler(activity);
            // A handler that returns without reporting is taken to be done. One that chose
            // Continue has left the Run state, so it stays unfinished until it calls setState
            // later.
            if (activity->state() == State::kRun) activity->setState(State::kDone);
        });
    }

    // Runs once a registration is answered, and also when there was no connection to send it on;
    // the caller then passes the connection error as the reply.
    void checkedIn(const std::string &identifier, const Value &reply) {
        auto it = activities.find(identifier);
        if (it == activities.end()) return;
        Registered &r = it->second;
        if (ipc::isErrorEvent(reply)) {
            logger().error("the activity scheduler did not answer for %s: %s", identifier,
                           ipc::errorDescription(reply));
            // Without an answer the handler still gets to see the initial criteria, unless the
            // activity already has some.
            if (r.activity->copyCriteria().isNull()) ClientAccess::setCriteria(*r.activity, r.options.initialCriteria);
        } else if (r.checkIn) {
            const Value *criteria = reply.get("Criteria");
            ClientAccess::setCriteria(*r.activity, criteria ? *criteria : Value());
        } else {
            // If a SetCriteria was sent before this reply came, criteriaChanges is already 1 and
            // differs from this 0, so the newer criteria count as not yet taken.
            r.taken = uint64_t{0};  // given before the daemon could set others
        }
        // Set after an error too. Registering again does not set it, so a later Run event would
        // otherwise be held back for good.
        r.answered = true;
        if (r.checkIn) {
            auto activity = r.activity;
            auto handler = r.handler;
            // Queued before the held run below, so on a serial queue the check-in handler has
            // finished when the run starts.
            r.options.queue->async([activity, handler] {
                ClientAccess::setState(*activity, State::kCheckIn);
                if (handler) handler(activity);
                // Activity::setState refuses any move out of CheckIn, so the step to Wait goes
                // through ClientAccess.
                if (activity->state() == State::kCheckIn) ClientAccess::setState(*activity, State::kWait);
            });
        }
        if (r.runWaiting) {
            r.runWaiting = false;
            run(r);
        }
    }

    // Written before it returns, so a daemon that ends right after telling
    // the scheduler has still told it.
    void send(Value message) {
        auto deliver = [this, message] {
            // The change is counted on the queue and before the link is tried. If the scheduler
            // cannot be reached, the count no longer matches taken, and the next registration
            // delivers the criteria.
            const Value *op = message.get("Operation");
            if (op && op->stringValue() == "SetCriteria")
                if (auto it = activities.find(message.get("Identifier")->stringValue()); it != activities.end())
                    ++it->second.criteriaChanges;
            if (auto c = link()) c->send(message);
        };
        // A synchronous call onto the serial queue from that same queue would wait for itself.
        if (queue->isCurrent()) deliver();
        else queue->sync(deliver);
    }
};

Client &client() {
    static Client *c = new Client;  // threads may still use it while the process exits
    return *c;
}

}  // namespace

Activity::Activity(Private, std::string identifier) : identifier_(std::move(identifier)) {}

State Activity::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

Value Activity::copyCriteria() const {
    std::lock_guard lock(mutex_);
    return criteria_;
}

void Activity::setCriteria(Value criteria) {
    // Null clears the criteria, and the message then has no Criteria key. Any other value that is
    // not a dictionary is ignored.
    if (!criteria.isNull() && !criteria.isDictionary()) return;
    ClientAccess::setCriteria(*this, criteria);
    Value m = Value::dictionary();
    m.set("Operation", "SetCriteria");
    m.set("Identifier", identifier_);
    if (!criteria.isNull()) m.set("Criteria", criteria);
    client().send(m);
}

// Accepts Done, Defer and Continue, and only while the activity runs or continues; anything else
// returns false and sends nothing. A second Done is therefore refused, because the first left the
// state at Wait.
bool Activity::setState(State state) {
    {
        std::lock_guard lock(mutex_);
        const bool running = state_ == State::kRun || state_ == State::kContinue;
        if (!running || (state != State::kDone && state != State::kDefer && state != State::kContinue)) return false;
        // Done and Defer both become Wait here, while the message below still carries the state
        // that was asked for.
        state_ = state == State::kContinue ? State::kContinue : State::kWait;
        // As the scheduler does: only a repeating activity keeps its
        // criteria once done.
        if (state == State::kDone) {
            const Value *repeating = criteria_.get(kCriteriaRepeating);
            if (!repeating || !repeating->boolValue()) criteria_ = Value();
        }
    }
    // Sent after the lock is released: send may wait for the client's queue, where a block may
    // itself be waiting for this mutex to copy the criteria.
    Value m = Value::dictionary();
    m.set("Operation", "SetState");
    m.set("Identifier", identifier_);
    m.set("State", stateName(state));
    client().send(m);
    return true;
}

std::shared_ptr<Activity> registerActivity(const std::string &identifier, Value criteria, Handler handler,
                                           RegisterOptions options) {
    // A serial queue of its own keeps the check-in and the runs of one activity from overlapping.
    if (!options.queue) options.queue = dispatch::Queue::createSerial("com.ovrin.platform.activity." + identifier);
    auto activity = std::make_shared<Activity>(Activity::Private{}, identifier);
    const bool checkIn = criteria.isNull();
    // Stored before the block is queued, since registration reads the criteria from the activity.
    if (!checkIn) ClientAccess::setCriteria(*activity, criteria);
    Client &c = client();
    c.queue->async([&c, activity, handler, options, checkIn, identifier] {
        Registered r{activity, handler, options, checkIn};
        // A second registration under the same identifier replaces the first, with its handler and
        // counts.
        c.activities[identifier] = r;
        const Value message = c.registration(r, checkIn);
        auto link = c.link();
        // A missing connection is treated as a failed answer, so a check-in handler is still
        // called.
        if (!link) return c.checkedIn(identifier, ipc::kErrorConnectionInvalid.value());
        link->sendWithReply(message, c.queue,
                            [&c, identifier](const Value &reply) { c.checkedIn(identifier, reply); });
    });
    return activity;
}

void unregisterActivity(const std::string &identifier) {
    Client &c = client();
    c.queue->async([&c, identifier] {
        // Erased first, so a Run event that still arrives finds no entry and is dropped. A handler
        // block already queued runs all the same.
        c.activities.erase(identifier);
        Value m = Value::dictionary();
        m.set("Operation", "Unregister");
        m.set("Identifier", identifier);
        if (auto link = c.link()) link->send(m);
    });
}

namespace {

// Blocks the caller for the answer, with a limit of 30 seconds. An error event in the reply
// becomes kErrorUnreachable, while an "Error" entry, the scheduler's own refusal, becomes
// kErrorRefused with its text.
std::optional<Value> control(Value request, Error *error) {
    std::optional<Value> answer = ipc::askOnce(kServiceName, request, std::chrono::seconds(30), error);
    if (!answer) return std::nullopt;
    Value reply = std::move(*answer);
    if (ipc::isErrorEvent(reply)) {
        setError(error, Error::make(kErrorDomain, kErrorUnreachable, ipc::errorDescription(reply)));
        return std::nullopt;
    }
    if (const Value *e = reply.get("Error")) {
        setError(error, Error::make(kErrorDomain, kErrorRefused, e->stringValue()));
        return std::nullopt;
    }
    return reply;
}

}  // namespace

bool fireActivity(const std::string &identifier, Error *error) {
    return control(Value(Value::Dictionary{{"Operation", Value("Fire")}, {"Identifier", Value(identifier)}}), error)
        .has_value();
}

std::optional<Value> listActivities(Error *error) {
    auto reply = control(Value(Value::Dictionary{{"Operation", Value("List")}}), error);
    if (!reply) return std::nullopt;
    const Value *list = reply->get("Activities");
    // An answer without a list counts as no activities; nullopt is kept for a request that failed.
    return list ? *list : Value::array();
}

}  // namespace platform::activity

namespace platform::activity {

std::shared_ptr<ApplicationLaunchActivity>
ApplicationLaunchActivity::applicationLaunchActivityWithNamePriorityForApplicationWithReasonDurationStartingAfterStartingBefore(
    const std::string &name, const std::string &priority, const std::string &application, const std::string &reason,
    double duration, Value::Date startingAfter, Value::Date startingBefore) {
    auto a = std::make_shared<ApplicationLaunchActivity>();
    a->name_ = name;
    a->priority_ = priority;
    a->application_ = application;
    a->reason_ = reason;
    a->duration_ = duration;
    a->startingAfter_ = startingAfter;
    a->startingBefore_ = startingBefore;
    return a;
}

// Writes the keys that fromValue reads, so a key renamed here has to be renamed there as well.
// Unset texts are written as they are, not left out.
Value ApplicationLaunchActivity::toValue() const {
    Value v = Value::dictionary();
    v.set("Name", name_);
    v.set("Priority", priority_);
    v.set("Application", application_);
    v.set("Reason", reason_);
    v.set("Duration", duration_);
    v.set("StartAfter", startingAfter_);
    v.set("StartBefore", startingBefore_);
    v.set("RequiresDeviceInactivity", requiresDeviceInactivity_);
    v.set("CancelAfterDeadline", cancelAfterDeadline_);
    Value::Array related;
    for (const auto &r : relatedApplications_) related.emplace_back(r);
    v.set("RelatedApplications", Value(std::move(related)));
    v.set("FileProtection", fileProtection_);
    return v;
}

std::shared_ptr<ApplicationLaunchActivity> ApplicationLaunchActivity::fromValue(const Value &v) {
    // These readers take a missing entry or one of the wrong type as empty, a default date or
    // false, so one bad field does not spoil the whole activity.
    auto text = [&](const char *key) {
        const Value *x = v.get(key);
        return x && x->asString() ? *x->asString() : std::string();
    };
    auto date = [&](const char *key) {
        const Value *x = v.get(key);
        return x && x->asDate() ? *x->asDate() : Value::Date{};
    };
    auto flag = [&](const char *key) {
        const Value *x = v.get(key);
        return x && x->asBool() && *x->asBool();
    };
    // Name and Application are the two entries it cannot do without.
    if (!v.isDictionary() || text("Name").empty() || text("Application").empty()) return nullptr;
    const Value *d = v.get("Duration");
    auto a = applicationLaunchActivityWithNamePriorityForApplicationWithReasonDurationStartingAfterStartingBefore(
        text("Name"), text("Priority"), text("Application"), text("Reason"), d && d->asReal() ? *d->asReal() : 0,
        date("StartAfter"), date("StartBefore"));
    a->requiresDeviceInactivity_ = flag("RequiresDeviceInactivity");
    a->cancelAfterDeadline_ = flag("CancelAfterDeadline");
    if (const Value *r = v.get("RelatedApplications"); r && r->asArray())
        for (const auto &x : *r->asArray())
            if (x.asString()) a->relatedApplications_.push_back(*x.asString());
    a->fileProtection_ = text("FileProtection");
    return a;
}

std::shared_ptr<Scheduler> Scheduler::sharedScheduler() {
    // The pointer is never destroyed, so the scheduler can still be used while the process exits.
    static auto *shared = new std::shared_ptr<Scheduler>(std::make_shared<Scheduler>());
    return *shared;
}

bool Scheduler::submitActivity(const ApplicationLaunchActivity &activity, Error *error) {
    return control(Value(Value::Dictionary{{"Operation", Value("SubmitLaunch")}, {"Activity", activity.toValue()}}),
                   error)
        .has_value();
}

}  // namespace platform::activity
