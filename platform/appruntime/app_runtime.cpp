/*
 * Keeps UI states and extension capabilities in one shared property list and tells observers when
 * they change. A control call rewrites the list under a lock and then posts a notification; each
 * observing connection reads the list again on its own serial queue and calls back if an observed
 * app differs from its last report. Process states take another path: they are set and followed
 * through the shell, with a monitor that filters and deduplicates its feed. Callbacks are copied
 * under a mutex and run outside it. Lookups between extensions and companion apps go straight to
 * the application registry.
 */
#include "platform/appruntime/app_runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/group.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"

namespace platform::appruntime {

namespace {

// Allocated once and never destroyed, so logging still works while static objects are torn down at
// exit.
const log::Handle &logHandle() {
    static const auto *h = new log::Handle("com.ovrin.appruntime", "runtime");
    return *h;
}

// Changes the state file under its lock, so two controls never lose each
// other's change.
bool update(const std::function<void(Value &)> &change, Error *error) {
    const std::string path = paths::resolve(kStateFile);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The lock has a file of its own, since an atomic write may put a new file in place of the
    // state file and a lock on the old one would then keep nobody out. O_CLOEXEC stops an executed
    // child from inheriting the descriptor and holding the lock on.
    const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        setError(error, Error::make(kPOSIXErrorDomain, errno, "cannot lock the runtime state"));
        return false;
    }
    // The read has to come after the lock. Read earlier, the state could miss a change another
    // control wrote meanwhile, and the write below would undo it.
    Value state = readState();
    change(state);
    const bool ok = plist::writeFileAtomically(path, state, plist::Format::Binary, error);
    ::close(lock);
    // Posted after the write, so an observer that reads at once finds the new state. A failed
    // write posts nothing.
    if (ok) notify::post(kStateChangedNotification);
    return ok;
}

// Returns a reference into state, to be used before state is changed in any other way. A section
// that is missing or not a dictionary is replaced by an empty one.
Value &section(Value &state, const char *name) {
    if (!state.get(name) || !state.get(name)->isDictionary()) state.set(name, Value::dictionary());
    return *state.get(name);
}

// A registration for the state notification that calls back on a queue.
struct Watch {
    // Negative means not registered; the destructor cancels a registration that was made.
    int token = -1;
    ~Watch() {
        if (token >= 0) notify::cancel(token);
    }
};

// Brings an entry to exactly four booleans, so other keys cannot make two states look different.
// An entry {"1": true} becomes "1" true and "2", "4" and "8" false; an empty one has all four
// false.
Value uiDictionary(const Value &entry) {
    Value out = Value::dictionary();
    for (int64_t flag : {kUIStateAppActive, kUIStateNotificationActive, kUIStateNotificationCreating,
                         kUIStateActiveInBackground}) {
        const Value *v = entry.get(std::to_string(flag));
        out.set(std::to_string(flag), Value(v && v->boolValue()));
    }
    return out;
}

}  // namespace

// Takes no lock: the file is replaced atomically, so a reader sees the old or the new state whole.
Value readState() {
    auto v = plist::readFile(paths::resolve(kStateFile));
    if (!v || !v->isDictionary()) return Value::dictionary();
    return *v;
}

// Replaces the app's whole entry. Flags 5 (1 + 4) store "1" and "4" as true, "2" and "8" as false;
// bits outside these four are dropped.
bool setUIStateForBundleID(const std::string &bundleID, int64_t flags, Error *error) {
    return update(
        [&](Value &state) {
            Value entry = Value::dictionary();
            for (int64_t flag : {kUIStateAppActive, kUIStateNotificationActive, kUIStateNotificationCreating,
                                 kUIStateActiveInBackground})
                entry.set(std::to_string(flag), Value((flags & flag) != 0));
            section(state, "ui").set(bundleID, entry);
        },
        error);
}

// Goes to the shell alone; the state file is not touched and its notification is not posted from
// here.
bool setProcessStateForBundleID(const std::string &bundleID, uint32_t st, Error *error) {
    return shell::setApplicationState({bundleID, st, 0}, error);
}

// Replaces the extension's earlier capabilities instead of merging them. A value that is not a
// dictionary is later fetched as an empty one.
bool setExtensionCapabilitiesForBundleID(const std::string &bundleID, const Value &capabilities, Error *error) {
    return update([&](Value &state) { section(state, "capabilities").set(bundleID, capabilities); }, error);
}

// --- Application manager ---

struct GVQuibApplicationManagerConnection::State {
    // Guards the observed set, the callback, the last report and the watch's token.
    std::mutex mutex;
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.appruntime.appmanager");
    std::set<std::string> observed;
    UIStateCallback callback;
    // The states last reported, by bundle. An observed bundle that is missing here counts as
    // changed.
    Value last = Value::dictionary();
    // Declared last and so destroyed first: the registration is cancelled while the queue and the
    // other fields still exist.
    Watch watch;
};

GVQuibApplicationManagerConnection::GVQuibApplicationManagerConnection() : s_(std::make_shared<State>()) {}
GVQuibApplicationManagerConnection::~GVQuibApplicationManagerConnection() = default;

std::shared_ptr<GVQuibApplicationManagerConnection> GVQuibApplicationManagerConnection::create() {
    // The constructor is private, out of reach of std::make_shared. Ownership by a shared_ptr is
    // required, as weak_from_this is used later.
    return std::shared_ptr<GVQuibApplicationManagerConnection>(new GVQuibApplicationManagerConnection());
}

std::shared_ptr<GVQuibApplicationManagerConnection> GVQuibApplicationManagerConnection::sharedConnection() {
    static auto *shared = new std::shared_ptr<GVQuibApplicationManagerConnection>(create());
    return *shared;
}

void GVQuibApplicationManagerConnection::startObservingBandkitApplicationUIActiveStateInfoInterestedStateTypesCallback(
    const std::set<std::string> &bundleIDs, int64_t, UIStateCallback callback) {
    {
        std::lock_guard lock(s_->mutex);
        // New identifiers join those already observed, while the callback replaces the earlier
        // one.
        s_->observed.insert(bundleIDs.begin(), bundleIDs.end());
        s_->callback = std::move(callback);
        if (s_->watch.token < 0) {
            // A strong pointer here would let the registration keep the connection alive, and the
            // cancel in its destructor would never come.
            std::weak_ptr<GVQuibApplicationManagerConnection> weak = weak_from_this();
            const uint32_t status = notify::registerDispatch(kStateChangedNotification, &s_->watch.token, s_->queue,
                                                             [weak](int) {
                                                                 if (auto self = weak.lock()) self->changed();
                                                             });
            if (status != notify::kStatusOK) logHandle().error("cannot follow the runtime state: %u", status);
        }
    }
    std::weak_ptr<GVQuibApplicationManagerConnection> weak = weak_from_this();
    // Queued after registering, so a change between the two is not missed. Running on the queue
    // also keeps this report in order with those from notifications.
    s_->queue->async([weak] {
        if (auto self = weak.lock()) self->changed();
    });
}

void GVQuibApplicationManagerConnection::addObservedBandkitApplicationUIActiveState(const std::string &bundleID) {
    {
        std::lock_guard lock(s_->mutex);
        s_->observed.insert(bundleID);
        // Forgetting the last state makes the next pass report, even if the app's flags are all
        // false.
        s_->last.remove(bundleID);
    }
    std::weak_ptr<GVQuibApplicationManagerConnection> weak = weak_from_this();
    s_->queue->async([weak] {
        if (auto self = weak.lock()) self->changed();
    });
}

void GVQuibApplicationManagerConnection::removeObservedBandkitApplicationUIActiveState(const std::string &bundleID) {
    std::lock_guard lock(s_->mutex);
    s_->observed.erase(bundleID);
    // Without this, an app observed again later could be compared with a stale state.
    s_->last.remove(bundleID);
}

// On the connection's queue: reports the observed apps' UI states when any
// of them differs from what was last reported.
void GVQuibApplicationManagerConnection::changed() {
    // The file is read before the mutex is taken, so callers that change the observed set do not
    // wait for the disk.
    const Value state = readState();
    const Value *ui = state.get("ui");
    UIStateCallback callback;
    Value report = Value::dictionary();
    {
        std::lock_guard lock(s_->mutex);
        if (!s_->callback) return;
        bool differs = false;
        for (auto &id : s_->observed) {
            const Value *entry = ui ? ui->get(id) : nullptr;
            Value flags = uiDictionary(entry ? *entry : Value::dictionary());
            const Value *before = s_->last.get(id);
            if (!before || !(*before == flags)) differs = true;
            // The report holds every observed app, not just the changed ones: with A and B
            // observed, a change in A sends both.
            report.set(id, flags);
        }
        if (!differs) return;
        s_->last = report;
        callback = s_->callback;
    }
    // Called without the mutex, which is not recursive, so the callback may add or remove observed
    // apps itself.
    callback(report, std::nullopt);
}

void GVQuibApplicationManagerConnection::fetchExtensionCapabilitiesForAppBundleIDCompletionBlock(
    const std::string &bundleID, const std::function<void(const Value &, const std::optional<Error> &)> &completion) {
    const Value state = readState();
    const Value *caps = state.get("capabilities");
    const Value *entry = caps ? caps->get(bundleID) : nullptr;
    // An unknown extension gives an empty dictionary, not an error.
    if (completion) completion(entry && entry->isDictionary() ? *entry : Value::dictionary(), std::nullopt);
}

// --- Companion connection ---

GVCompanionConnection &GVCompanionConnection::sharedConnection() {
    static auto *shared = new GVCompanionConnection();
    return *shared;
}

std::optional<std::string> GVCompanionConnection::companionApplicationBundleIdentifierForExtensionIdentifier(
    const std::string &extensionBundleID) const {
    auto r = appregistry::applicationForBundleID(extensionBundleID);
    // An unknown bundle, one that is not an extension, and an extension that names no companion
    // all give no result.
    if (!r || !r->isExtension() || r->companionAppIdentifier.empty()) return std::nullopt;
    return r->companionAppIdentifier;
}

std::optional<std::string> GVCompanionConnection::extensionIdentifieForCompanionApplicationBundleIdentifier(
    const std::string &companionBundleID) const {
    auto r = appregistry::extensionForCompanionIdentifier(companionBundleID);
    if (!r) return std::nullopt;
    return r->bundleID;
}

// --- Process states ---

// Process states are the shell's application states (same numbers), kept
// by corvel-shelld.
struct BDSApplicationStateMonitor::State {
    mutable std::mutex mutex;
    std::vector<std::string> interested;
    // The last known state of each interested app, used to drop repeated reports.
    std::map<std::string, uint32_t> last;
    Handler handler;
    std::shared_ptr<shell::ApplicationStateMonitor> shell = shell::ApplicationStateMonitor::create();
};

namespace {
// A bounded wait: a shell that does not answer counts as not knowing the app.
uint32_t shellState(shell::ApplicationStateMonitor &shell, const std::string &bundleID) {
    // Shared with the reply block, because a reply may come after the wait has timed out and this
    // function has returned.
    auto done = std::make_shared<dispatch::Semaphore>(0);
    auto state = std::make_shared<std::atomic<uint32_t>>(BDSApplicationStateUnknown);
    shell.applicationInfoForBundleID(bundleID, [done, state](std::optional<shell::ApplicationInfo> info) {
        if (info) *state = info->state;
        done->signal();
    });
    // After two seconds without a reply the result is Unknown; a later reply is ignored.
    return done->wait(std::chrono::seconds(2)) ? state->load() : BDSApplicationStateUnknown;
}
}  // namespace

BDSApplicationStateMonitor::BDSApplicationStateMonitor() : s_(std::make_shared<State>()) {}
BDSApplicationStateMonitor::~BDSApplicationStateMonitor() { s_->shell->invalidate(); }

std::shared_ptr<BDSApplicationStateMonitor> BDSApplicationStateMonitor::create() {
    auto m = std::shared_ptr<BDSApplicationStateMonitor>(new BDSApplicationStateMonitor());
    // The state owns the shell monitor, which holds this handler, so a strong pointer would tie
    // them in a cycle that is never freed.
    std::weak_ptr<State> weak = m->s_;
    m->s_->shell->setHandler([weak](const shell::ApplicationInfo &info) {
        auto s = weak.lock();
        if (!s) return;
        Handler handler;
        {
            std::lock_guard lock(s->mutex);
            if (std::find(s->interested.begin(), s->interested.end(), info.bundleID) == s->interested.end()) return;
            auto it = s->last.find(info.bundleID);
            // With background recorded, another background report is dropped and a foreground one
            // passes.
            if (it != s->last.end() && it->second == info.state) return;
            // Recorded even when no handler is set, so a handler set later does not hear of this
            // change.
            s->last[info.bundleID] = info.state;
            handler = s->handler;
        }
        if (handler)
            handler(Value(Value::Dictionary{{BDSApplicationStateDisplayIDKey, Value(info.bundleID)},
                                            {BDSApplicationStateKey, Value(static_cast<uint64_t>(info.state))}}));
    });
    return m;
}

void BDSApplicationStateMonitor::updateInterestedBundleIDs(const std::vector<std::string> &bundleIDs) {
    // A newly interesting app is reported from its next change on.
    std::map<std::string, uint32_t> last;
    {
        std::lock_guard lock(s_->mutex);
        // Apps no longer listed lose their recorded state here and are asked for afresh if they
        // return.
        for (auto &id : bundleIDs)
            if (auto it = s_->last.find(id); it != s_->last.end()) last.insert(*it);
    }
    // The shell is asked without the mutex, since each answer may take up to two seconds and the
    // shell's handler needs the mutex too. An identifier listed twice is asked for once.
    for (auto &id : bundleIDs)
        if (!last.count(id)) last[id] = shellState(*s_->shell, id);
    std::lock_guard lock(s_->mutex);
    s_->interested = bundleIDs;
    s_->last = std::move(last);
}

void BDSApplicationStateMonitor::setHandler(Handler handler) {
    std::lock_guard lock(s_->mutex);
    s_->handler = std::move(handler);
}

// Asks the shell each time, whether or not the app is among the interested ones, and may block for
// two seconds.
uint32_t BDSApplicationStateMonitor::applicationStateForApplication(const std::string &bundleID) const {
    return shellState(*s_->shell, bundleID);
}

std::string BDSApplicationStateMonitor::description() const {
    std::lock_guard lock(s_->mutex);
    return "<BDSApplicationStateMonitor interested: " + std::to_string(s_->interested.size()) + ">";
}

}  // namespace platform::appruntime
