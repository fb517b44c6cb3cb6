/*
 * Keeps daemons' activities and application-launch activities with their due times, and sets them
 * off from a single timer. Client messages reach State::handle, which changes the entries or
 * launches, saves them and rearms the timer through reschedule. When the timer fires, fireDue
 * sends a "Run" event to a connected daemon, marks the entry pending for an absent one, or asks
 * the shell for a launch. The daemon's later SetState goes to finished, which settles the next due
 * time. The state belongs to one serial queue, so it has no lock, and answers from elsewhere must
 * hop onto that queue first.
 */
#include "platform/activity/activity_scheduler.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/base/numeric.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"

namespace platform::activity {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-activityd", "Scheduler");
    return h;
}

// One daemon's activity. run() uses up due and leaves the entry either running or pending. New
// criteria may set due again during a run, so code that looks at due must check the two flags as
// well.
struct Entry {
    std::string identifier;
    // The executable of the registering peer, taken from its connection and not from the message.
    std::string owner;
    // A dictionary, or null when the activity has no criteria.
    Value criteria;
    std::string launchEvent;
    std::optional<double> due;  // seconds since the reference date
    bool running = false;
    bool pending = false;  // due while its daemon was away
};

// Absolute time on the scale of the stored dates, so a due time read back after a restart can be
// compared directly.
double now() { return Value::Date::now().secondsSinceReference; }

// An application-launch activity, by its name.
struct Launch {
    // Also the launch's identity: the shell's answer compares this pointer to see whether the
    // entry was replaced.
    std::shared_ptr<ApplicationLaunchActivity> activity;
    std::string owner;
    std::string state = "Waiting";  // "Launching" while the shell is asked, then "Launched"
    std::optional<double> launchedAt;
    std::optional<double> retryAt;  // the shell could not be asked

    // The later of the window's start and the retry time. With a start of 1000 and a retry at 1060
    // it is 1060; without a retry it is 1000. The retry time is not stored, so after a restart
    // only the start counts.
    double due() const {
        const double start = activity->startingAfter().secondsSinceReference;
        return retryAt ? std::max(start, *retryAt) : start;
    }
};

// Once the window is open its start lies in the past, so without this pause a failed launch would
// be due again at once.
constexpr double kLaunchRetrySeconds = 60;

// A client's figure: one of no number is the default, one past the range
// of seconds kept is held at its end.
int64_t criterion(const Value &criteria, const char *key, int64_t def = 0) {
    const Value *v = criteria.get(key);
    if (!v) return def;
    if (auto i = v->asInt()) return *i;
    const auto r = v->asReal();
    // A value that is neither integer nor real falls back to the default like NaN; a real loses
    // its fraction, so 90.7 counts as 90.
    if (!r || std::isnan(*r)) return def;
    return platform::truncatedInt64(*r);
}

}  // namespace

// Held by shared pointer so that the timer, listener and shell callbacks can keep weak references
// and find out that the scheduler has ended.
struct ActivityScheduler::State : std::enable_shared_from_this<ActivityScheduler::State> {
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.corvel-activityd.scheduler");
    std::shared_ptr<launch::ServiceListener> listener;
    // Exists only while something is waiting for a time; reschedule creates and drops it.
    std::shared_ptr<dispatch::TimerSource> timer;
    std::map<std::string, Entry> entries;  // owner "|" identifier
    // The connection that last registered an activity or set its criteria, by entry key. An
    // expired one counts as an absent daemon.
    std::map<std::string, std::weak_ptr<ipc::Connection>> live;
    // The reverse of live, read when a connection ends. It may still hold keys that were
    // unregistered since; gone() skips them because live no longer has them.
    std::map<ipc::Connection *, std::set<std::string>> byConnection;
    // Every peer taken and not gone, ended with the scheduler: left open,
    // a daemon would go on talking to a scheduler that is no more.
    std::map<ipc::Connection *, std::weak_ptr<ipc::Connection>> peers;
    // Keyed by name alone, without the owner, so a submission replaces one of the same name from
    // another owner too.
    std::map<std::string, Launch> launches;
    // Set on the queue by cancel: what is still queued then (a peer's end,
    // a launch's answer) must not write the store after cancel returned.
    bool cancelled = false;

    // The owner is part of the key, so two daemons can use the same identifier without sharing an
    // entry.
    static std::string keyOf(const std::string &owner, const std::string &identifier) {
        return owner + "|" + identifier;
    }

    void load() {
        auto stored = plist::readFile(paths::resolve(kStoreFile));
        if (!stored || !stored->asDictionary()) return;
        for (const auto &[key, v] : *stored->asDictionary()) {
            Entry e;
            e.identifier = v.get("Identifier") ? v.get("Identifier")->stringValue() : "";
            e.owner = v.get("Owner") ? v.get("Owner")->stringValue() : "";
            if (e.identifier.empty()) continue;
            if (const Value *c = v.get("Criteria"); c && c->isDictionary()) e.criteria = *c;
            if (const Value *l = v.get("LaunchEvent")) e.launchEvent = l->stringValue();
            // May already lie in the past; the first fireDue then picks it up.
            if (const Value *d = v.get("Due"); d && d->asDate()) e.due = d->asDate()->secondsSinceReference;
            e.pending = v.get("Pending") && v.get("Pending")->boolValue();
            entries[key] = e;
        }
        auto storedLaunches = plist::readFile(paths::resolve(kLaunchStoreFile));
        if (!storedLaunches || !storedLaunches->asDictionary()) return;
        for (const auto &[name, v] : *storedLaunches->asDictionary()) {
            Launch l;
            l.activity = v.get("Activity") ? ApplicationLaunchActivity::fromValue(*v.get("Activity")) : nullptr;
            // The key must match the activity's own name, since a new submission replaces by that
            // name.
            if (!l.activity || l.activity->name() != name) continue;
            l.owner = v.get("Owner") ? v.get("Owner")->stringValue() : "";
            // A launch cut short by a restart is asked for again.
            l.state = v.get("State") && v.get("State")->stringValue() == "Launched" ? "Launched" : "Waiting";
            if (const Value *d = v.get("LaunchedAt"); d && d->asDate()) l.launchedAt = d->asDate()->secondsSinceReference;
            launches[name] = l;
        }
    }

    // Rewrites the whole launch store from memory. "Launching" is written as it stands and read
    // back by load as "Waiting".
    void saveLaunches() {
        Value all = Value::dictionary();
        for (const auto &[name, l] : launches) {
            Value v = Value::dictionary();
            v.set("Activity", l.activity->toValue());
            v.set("Owner", l.owner);
            v.set("State", l.state);
            if (l.launchedAt) v.set("LaunchedAt", Value::Date{*l.launchedAt});
            all.set(name, v);
        }
        const std::string path = paths::resolve(kLaunchStoreFile);
        // The part before the last slash: "/a/b/c" gives "/a/b". The directory has to exist before
        // the file can be written, and the modes keep both to the scheduler's own user.
        paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
        Error error;
        if (!plist::writeFileAtomically(path, all, plist::Format::Binary, &error, 0600))
            logger().error("cannot keep the launch activities: %@", error);
    }

    // Rewrites the whole activity store. There is no key for a running entry: it is stored as
    // pending, so the daemon's next Register starts it again.
    void save() {
        Value all = Value::dictionary();
        for (const auto &[key, e] : entries) {
            Value v = Value::dictionary();
            v.set("Identifier", e.identifier);
            v.set("Owner", e.owner);
            if (!e.criteria.isNull()) v.set("Criteria", e.criteria);
            if (!e.launchEvent.empty()) v.set("LaunchEvent", e.launchEvent);
            if (e.due) v.set("Due", Value::Date{*e.due});
            // A run cut short by a restart runs again.
            v.set("Pending", e.pending || e.running);
            all.set(key, v);
        }
        const std::string path = paths::resolve(kStoreFile);
        paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
        Error error;
        // A failed write is only logged; the entries in memory stay in force and the next save
        // writes them all again.
        if (!plist::writeFileAtomically(path, all, plist::Format::Binary, &error, 0600))
            logger().error("cannot keep the activities: %@", error);
    }

    // Replaces the criteria and counts the delay from now: at 1000 a Delay of 300 gives 1300, and
    // a missing or negative one gives 1000. A run still owed is dropped, but running is left
    // alone, so a handler may change its criteria while it works.
    void setCriteria(Entry &e, Value criteria) {
        e.criteria = criteria.isDictionary() ? criteria : Value();
        e.pending = false;
        e.due.reset();
        if (!e.criteria.isNull()) e.due = now() + double(std::max<int64_t>(0, criterion(e.criteria, kCriteriaDelay)));
    }

    // Points the one timer at the earliest due time among entries and launches. With 1300 and 1100
    // waiting at 1000, it is set for 100 seconds. Call it after a change that may move that
    // earliest time.
    void reschedule() {
        std::optional<double> earliest;
        for (const auto &[key, e] : entries) {
            (void)key;
            // Running and pending entries wait for a message, not for a time. Counting an overdue
            // one here would fire the timer over and over with no wait.
            if (e.due && !e.running && !e.pending && (!earliest || *e.due < *earliest)) earliest = e.due;
        }
        for (const auto &[name, l] : launches) {
            (void)name;
            // A launch in "Launching" is left out; the shell's answer calls reschedule itself.
            if (l.state == "Waiting" && (!earliest || l.due() < *earliest)) earliest = l.due();
        }
        if (!earliest) {
            if (timer) timer->cancel();
            timer.reset();
            return;
        }
        if (!timer) {
            // State owns the timer, so a strong reference in its handler would keep both alive for
            // good.
            std::weak_ptr<State> weak = weak_from_this();
            timer = dispatch::TimerSource::create(queue, [weak] {
                if (auto s = weak.lock(); s && !s->cancelled) s->fireDue();
            });
            timer->resume();
        }
        const double wait = std::max(0.0, *earliest - now());
        // The cap of 1e8 seconds gives 1e17 nanoseconds, which fits in an int64_t. If the timer
        // fires early because of it, fireDue finds nothing due and reschedule sets it again.
        timer->schedule(std::chrono::nanoseconds(static_cast<int64_t>(std::min(wait, 1e8) * 1e9)));
    }

    // Starts everything due at one moment, then saves and rearms. Besides the timer, startup and a
    // new launch submission call it.
    void fireDue() {
        const double t = now();
        for (auto &[key, e] : entries)
            if (e.due && !e.running && !e.pending && *e.due <= t) run(key, e);
        bool launchesChanged = false;
        for (auto it = launches.begin(); it != launches.end();) {
            Launch &l = it->second;
            if (l.state != "Waiting" || l.due() > t) {
                ++it;
                continue;
            }
            launchesChanged = true;
            // Without cancelAfterDeadline a late launch still goes ahead. With it, a window of
            // 1000 to 1600 seen at 1700 is dropped, which also puts an end to retries.
            if (l.activity->cancelAfterDeadline() && t > l.activity->startingBefore().secondsSinceReference) {
                logger().notice("launch activity %s missed its deadline", it->first);
                it = launches.erase(it);
                continue;
            }
            launch(it->first, l);
            ++it;
        }
        if (launchesChanged) saveLaunches();
        save();
        reschedule();
    }

    // The shell launches the app in the background and records it.
    void launch(const std::string &name, Launch &l) {
        // Set before the shell is asked, so that another fireDue before the answer does not launch
        // the app twice.
        l.state = "Launching";
        logger().notice("launching %s in the background for %s", l.activity->application(), name);
        shell::OpenOptions options;
        options.activateSuspended = true;
        std::weak_ptr<State> weak = weak_from_this();
        auto activity = l.activity;
        shell::openApplication(l.activity->application(), options, [weak, name, activity](const Error &error) {
            auto s = weak.lock();
            if (!s) return;
            // launches may be touched only on the queue. The hop also means the map cannot change
            // under fireDue's loop, however soon the answer comes.
            s->queue->async([s, name, activity, error] {
                if (s->cancelled) return;
                auto it = s->launches.find(name);
                // Replaced by a later one of the same name meanwhile.
                if (it == s->launches.end() || it->second.activity != activity) return;
                // An error without a domain means success.
                if (error.domain().empty()) {
                    it->second.state = "Launched";
                    it->second.launchedAt = now();
                    it->second.retryAt.reset();
                } else {
                    logger().error("cannot launch %s: %@", activity->application(), error);
                    it->second.state = "Waiting";
                    it->second.retryAt = now() + kLaunchRetrySeconds;
                }
                s->saveLaunches();
                s->reschedule();
            });
        });
    }

    // Starts an activity now, or leaves it pending if its daemon is away. It neither saves nor
    // rearms the timer; the callers do that afterwards.
    void run(const std::string &key, Entry &e) {
        e.due.reset();
        auto it = live.find(key);
        auto connection = it == live.end() ? nullptr : it->second.lock();
        if (connection) {
            // Stays set until the daemon reports with SetState or its connection ends.
            e.running = true;
            e.pending = false;
            logger().notice("running %s of %s", e.identifier, e.owner);
            connection->send(Value(Value::Dictionary{{"Event", Value("Run")}, {"Identifier", Value(e.identifier)}}));
            return;
        }
        e.pending = true;
        logger().notice("%s of %s is due; it runs when its daemon checks in", e.identifier, e.owner);
        if (!e.launchEvent.empty()) {
            // Copied because the entry may be erased before the block runs on the other queue.
            const std::string name = e.launchEvent;
            dispatch::Queue::global()->async([name] { notify::post(name); });
        }
    }

    // Applies what the daemon said of its run.
    void finished(Entry &e, const std::string &how) {
        e.running = false;
        if (how == "Defer") {
            // Runs again after the delay, but no sooner than a minute: a Delay of 10 gives 60
            // seconds, one of 300 gives 300.
            e.due = now() + double(std::max<int64_t>(kInterval1Min, criterion(e.criteria, kCriteriaDelay)));
        } else if (how == "Done") {
            if (!e.criteria.isNull() && e.criteria.get(kCriteriaRepeating) &&
                e.criteria.get(kCriteriaRepeating)->boolValue()) {
                // The next run counts from the end of this one, not from its due time. An Interval
                // of 3600 gives 3600 seconds; with none, a Delay of 600 gives 600; with neither,
                // the floor is 60.
                int64_t every = criterion(e.criteria, kCriteriaInterval);
                if (every <= 0) every = criterion(e.criteria, kCriteriaDelay);
                e.due = now() + double(std::max<int64_t>(every, kInterval1Min));
            } else {
                // With no criteria held, a later check-in may take the client's initial ones
                // again.
                e.criteria = Value();
                e.due.reset();
            }
        } else {
            e.running = true;  // Continue
        }
    }

    Value listing() const {
        Value list = Value::array();
        for (const auto &[key, e] : entries) {
            (void)key;
            Value v = Value::dictionary();
            v.set("Identifier", e.identifier);
            v.set("Owner", e.owner);
            if (!e.criteria.isNull()) v.set("Criteria", e.criteria);
            if (e.due) v.set("Due", Value::Date{*e.due});
            // The order matters: a running entry may already have a new due time and must still
            // show as "Running".
            v.set("State", e.running ? "Running" : e.pending ? "Pending" : e.due ? "Scheduled" : "Idle");
            auto l = live.find(key);
            v.set("Connected", l != live.end() && !l->second.expired());
            list.push(v);
        }
        for (const auto &[name, l] : launches) {
            Value v = Value::dictionary();
            v.set("Kind", "ApplicationLaunch");
            v.set("Identifier", name);
            v.set("Owner", l.owner);
            v.set("Activity", l.activity->toValue());
            // "Launching" is internal and is shown as "Waiting".
            v.set("State", l.state == "Launched" ? "Launched" : "Waiting");
            if (l.launchedAt) v.set("LaunchedAt", Value::Date{*l.launchedAt});
            list.push(v);
        }
        return list;
    }

    // Carries out one client message. Control and launch requests come first, as they depend on an
    // entitlement; the rest act only on the sender's own entries, through a key built from its
    // executable.
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
        const std::string op = message.get("Operation") ? message.get("Operation")->stringValue() : "";
        const std::string identifier = message.get("Identifier") ? message.get("Identifier")->stringValue() : "";
        const std::string owner = peer->peer().executable;
        Value reply = ipc::createReply(message);
        auto answer = [&] {
            // A null reply means there is nothing to send back.
            if (!reply.isNull()) peer->send(reply);
        };

        if (op == "Fire" || op == "List") {
            if (!peer->hasEntitlement(kControlEntitlement)) {
                reply.set("Error", "not entitled");
                return answer();
            }
            if (op == "List") {
                reply.set("Activities", listing());
                return answer();
            }
            int fired = 0;
            for (auto &[key, e] : entries) {
                if (e.identifier != identifier) continue;
                // Cleared so that run() starts the activity afresh, and so that an entry whose
                // daemon is away does not end up both running and pending.
                e.running = false;
                run(key, e);
                ++fired;
            }
            if (!fired) reply.set("Error", "no activity " + identifier);
            save();
            reschedule();
            return answer();
        }
        if (op == "SubmitLaunch") {
            // A background launch of another app: only for those entitled.
            if (!peer->hasEntitlement(kApplicationLaunchEntitlement)) {
                reply.set("Error", "not entitled");
                return answer();
            }
            auto activity = message.get("Activity") ? ApplicationLaunchActivity::fromValue(*message.get("Activity"))
                                                    : nullptr;
            if (!activity) {
                reply.set("Error", "no name or application");
                return answer();
            }
            // A fresh record, with no launch or retry time from an earlier one of the same name.
            // An answer still due for the earlier one is ignored, as its activity pointer differs.
            Launch l;
            l.activity = activity;
            l.owner = owner;
            launches[activity->name()] = l;
            logger().notice("launch activity %s for %s", activity->name(), activity->application());
            saveLaunches();
            // The submitter learns that the activity was accepted, not how the launch went.
            // fireDue then starts it at once if its window is already open, and saves and rearms
            // the timer.
            answer();
            fireDue();
            return;
        }
        if (identifier.empty() || owner.empty()) {
            reply.set("Error", "no identifier or owner");
            return answer();
        }
        const std::string key = keyOf(owner, identifier);
        if (op == "Register") {
            // Creates the entry on first registration; later ones find what was kept.
            Entry &e = entries[key];
            e.identifier = identifier;
            e.owner = owner;
            e.launchEvent = message.get("LaunchEvent") ? message.get("LaunchEvent")->stringValue() : "";
            const bool checkIn = message.get("CheckIn") && message.get("CheckIn")->boolValue();
            const Value *criteria = message.get("Criteria");
            const Value *initial = message.get("InitialCriteria");
            // Without a check-in the criteria sent replace those held, and none sent clears them.
            // At a check-in the held ones win, and the client's are taken only if there are none
            // and no run is pending or in progress.
            if (!checkIn) {
                setCriteria(e, criteria ? *criteria : Value());
            } else if (e.criteria.isNull() && !e.pending && !e.running) {
                // A client that checked in while we were away, and set its
                // criteria then, brings them along.
                if (criteria && criteria->isDictionary()) setCriteria(e, *criteria);
                else if (initial && initial->isDictionary()) setCriteria(e, *initial);
            }
            // Must come before run() below, which looks the connection up here.
            live[key] = peer;
            byConnection[peer.get()].insert(key);
            if (!e.criteria.isNull()) reply.set("Criteria", e.criteria);
            // Replies before run(), so the daemon has its criteria before the "Run" event is sent.
            answer();
            if (e.pending || e.running) run(key, e);  // due while away, or cut short
        } else if (op == "SetCriteria") {
            Entry &e = entries[key];
            e.identifier = identifier;
            e.owner = owner;
            setCriteria(e, message.get("Criteria") ? *message.get("Criteria") : Value());
            live[key] = peer;
            byConnection[peer.get()].insert(key);
        } else if (op == "SetState") {
            auto it = entries.find(key);
            // A state reported for an entry that is not running is ignored, so a stray "Done"
            // cannot move its due time or clear its criteria.
            if (it != entries.end() && it->second.running)
                finished(it->second, message.get("State") ? message.get("State")->stringValue() : "");
        } else if (op == "Unregister") {
            entries.erase(key);
            live.erase(key);
        } else {
            reply.set("Error", "unknown operation");
            answer();
        }
        save();
        reschedule();
    }

    // Clears up after an ended connection. The pointer serves only as a key and for comparison; it
    // is never dereferenced, as the object may be gone.
    void gone(ipc::Connection *connection) {
        peers.erase(connection);
        auto it = byConnection.find(connection);
        if (it == byConnection.end()) return;
        for (const auto &key : it->second) {
            // A daemon back on a new connection already holds its
            // activities there: the old one's end leaves them alone.
            auto l = live.find(key);
            if (l == live.end() || (!l->second.expired() && l->second.lock().get() != connection)) continue;
            live.erase(l);
            auto e = entries.find(key);
            // The daemon left in the middle of a run, so the run is owed and starts again at its
            // next Register. The timer needs no change, since it skips running and pending entries
            // alike.
            if (e != entries.end() && e->second.running) {
                e->second.running = false;
                e->second.pending = true;
            }
        }
        byConnection.erase(it);
        save();
    }
};

ActivityScheduler::ActivityScheduler(std::shared_ptr<State> state) : s_(std::move(state)) {}

ActivityScheduler::~ActivityScheduler() { cancel(); }

// Ends the scheduler on its queue and waits for that to finish. A second call, as from the
// destructor, finds s_ empty and does nothing.
void ActivityScheduler::cancel() {
    if (!s_) return;
    auto s = s_;
    s->queue->sync([s] {
        // Set before the peers are cancelled, so that the handlers ignore the events this brings.
        s->cancelled = true;
        if (s->listener) s->listener->cancel();
        if (s->timer) s->timer->cancel();
        s->timer.reset();
        auto peers = std::move(s->peers);
        for (auto &entry : peers)
            if (auto peer = entry.second.lock()) peer->cancel();
    });
    s_.reset();
}

// Returns null, with the error from the listener, when the service cannot be set up. The stores
// are loaded before the listener is activated, so the first client to register finds its entries.
std::unique_ptr<ActivityScheduler> ActivityScheduler::create(Error *error) {
    auto s = std::make_shared<State>();
    s->queue->sync([&] {
        s->load();
        s->listener = launch::ServiceListener::create(kServiceName, s->queue, error);
    });
    if (!s->listener) return nullptr;
    // State holds the listener and the listener holds this handler, so a strong reference would
    // form a cycle.
    std::weak_ptr<State> weak = s;
    s->listener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto s = weak.lock();
        if (!s || s->cancelled || !event.peer) return;
        std::weak_ptr<ipc::Connection> peerWeak = event.peer;
        ipc::Connection *raw = event.peer.get();
        s->peers[raw] = event.peer;
        // Set before activate, so that no message arrives without a handler. It holds the peer
        // weakly because the peer owns the handler.
        event.peer->setEventHandler([weak, peerWeak, raw](const Value &message) {
            auto s = weak.lock();
            if (!s || s->cancelled) return;
            // Only an invalid connection counts as the daemon's end; other error events are passed
            // over and leave its activities as they are.
            if (message == ipc::kErrorConnectionInvalid) return s->gone(raw);
            if (!message.isDictionary() || ipc::isErrorEvent(message)) return;
            if (auto peer = peerWeak.lock()) s->handle(peer, message);
        });
        event.peer->activate();
    });
    // No daemon is connected yet, so overdue entries become pending here and their launch events
    // are posted to start the daemons.
    s->queue->sync([&] {
        s->listener->activate();
        // Whatever fell due while the scheduler was down runs now.
        s->fireDue();
    });
    return std::make_unique<ActivityScheduler>(s);
}

}  // namespace platform::activity
