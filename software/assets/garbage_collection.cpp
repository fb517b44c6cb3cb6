/*
 * Decides which installed assets may be deleted, adds up the space they would free, and purges
 * them. Everything rests on one walk over the installed assets, which gives each a priority: 0
 * collectable, 1 only in a critical collection, 2 not now, 3 never, 4 at once. The space reports
 * and the collection differ only in what they do with that priority and the size. Ranking also
 * tests whether the clients recorded on an asset still run, and drops the dead ones, so even a
 * report can change stored usage. The repository is the one set here, else the shared one.
 */
#include "software/assets/garbage_collection.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/base/numeric.h"

#include "software/assets/daemon.h"
#include "software/assets/request_handlers.h"

namespace software {

namespace {

constexpr double kDefaultLifetime = 1209600;   // 14 days
constexpr double kPreciousLifetime = 2592000;  // 30 days
// In seconds: 12 hours between two checks for dead clients.
constexpr double kDanglingCheckInterval = 43200;

std::mutex gMutex;
std::shared_ptr<ASAssetRepository> gRepository;

// Returns a copy taken under the lock, so a long enumeration runs without holding the mutex and
// keeps its repository even if another is set meanwhile.
std::shared_ptr<ASAssetRepository> repository() {
    std::lock_guard lock(gMutex);
    return gRepository;
}

// A missing value, or one that is neither a bool nor a number, counts as false.
bool trueNumber(const Value *v) {
    if (!v) return false;
    if (v->isBool()) return v->boolValue();
    return v->isNumber() && v->realValue() != 0;
}

// 0 or EPERM: the process exists; ESRCH: it is gone.
int pidIsRunning(pid_t pid) {
    // kill() treats 0 and negative ids as process groups, so they are answered here as gone.
    if (pid <= 0) return ESRCH;
    // Signal 0 delivers nothing; it only checks that the process exists and may be signalled.
    if (::kill(pid, 0) == 0) return 0;
    return errno;
}

struct Sized {
    FetchAssetRef asset;
    uint64_t size;
};

// Sizes are the catalog's: their sum is held at the end of the signed range
// it is compared and answered in, never wrapped into a small or negative one.
uint64_t plusBytes(uint64_t total, uint64_t size) {
    // Both operands are capped before the cast to signed, so neither turns negative. With a total
    // of 100 and a size of 2^64 - 1, the size is cut to 2^63 - 1 and the sum stays at 2^63 - 1.
    constexpr uint64_t kMost = std::numeric_limits<int64_t>::max();
    return uint64_t(platform::saturatingAdd(int64_t(std::min(total, kMost)), int64_t(std::min(size, kMost))));
}

// Each installed asset with its priority and size; false when the
// enumeration failed (the error then holds why).
bool enumerate(Value::Date at, Error *error, const std::function<void(const FetchAssetRef &, int, const uint64_t *)> &visit,
               bool warnOnly) {
    // The repository set for collection wins; the shared one is the fallback.
    auto repo = repository();
    if (!repo) repo = _ASSharedAssetRepository();
    if (!repo) {
        setError(error, _FetchAssetCreateError(5, nullptr, "No asset repository"));
        return false;
    }
    bool ok = true;
    repo->enumerateInstalledAssetsUsingBlock([&](const std::string *type, const Value *entry, const Error *e) {
        if (e) {
            FALOG(kASLogError, "Could not iterate assets: %@", *e);
            setError(error, *e);
            ok = false;
            return false;
        }
        auto asset = FetchAssetCreateForType(Value(*type), *entry);
        // An entry that makes no asset is skipped, and the walk goes on.
        if (!asset) return true;
        const int priority = _ASAssetDeletionPriorityAtDate(asset, at);
        const Value *size = entry->get("_UnarchivedSize");
        const int level = warnOnly ? kASLogWarning : kASLogError;
        if (!size) {
            _FetchAssetLog(level, "enumerate", "Asset entry does not contain %@ key", "_UnarchivedSize");
            // The visitor still sees the asset, with a null size, and must check for that before
            // dereferencing.
            return visit(asset, priority, nullptr), true;
        }
        // Out of a byte count's range (or not a number at all) is no size.
        if (!size->isNumber() || (!size->asUInt() && !(size->realValue() >= 0 && size->realValue() < 1.8e19))) {
            _FetchAssetLog(level, "enumerate", "Value for key %@ is not an NSNumber: %@", "_UnarchivedSize", *size);
            return visit(asset, priority, nullptr), true;
        }
        // A real gets here only from 0 up to below 1.8e19, which is under 2^64, so the cast is
        // defined. It drops the fraction: 10.7 counts as 10 bytes.
        const uint64_t n = size->asUInt() ? *size->asUInt() : uint64_t(size->realValue());
        // The pointer is to a local, so a visitor has to copy the number and not keep the address.
        visit(asset, priority, &n);
        return true;
    });
    return ok;
}

// A positive interval ranks assets as of a later time: 86400 asks what will be collectable a day
// from now.
Value::Date dateAfter(double interval) { return Value::Date{Value::Date::now().secondsSinceReference + interval}; }

std::optional<double> lastAccess(const FetchAssetRef &a) {
    const Value *v = a->properties().get("__LastAccessDate");
    if (v && v->asDate()) return v->asDate()->secondsSinceReference;
    return std::nullopt;
}

// Never accessed first, then oldest access first.
bool _ASCompareLastAccessDates(const FetchAssetRef &a, const FetchAssetRef &b) {
    const auto x = lastAccess(a), y = lastAccess(b);
    // Two assets without a date compare as equal, which keeps this a valid sort order; the stable
    // sort then leaves them in enumeration order.
    if (!x || !y) return !x && y;
    return *x < *y;
}

}  // namespace

void ASSetGarbageCollectionRepository(std::shared_ptr<ASAssetRepository> repository) {
    std::lock_guard lock(gMutex);
    gRepository = std::move(repository);
}

bool _ASCheckAccessingClients(const FetchAssetRef &asset) {
    const Value *clients = asset->properties().get("__AccessingClients");
    if (!clients) return false;
    if (!clients->isArray()) {
        FALOG(kASLogError, "Unexpected value for key %@", "__AccessingClients");
        return false;
    }
    for (const auto &c : *clients->asArray()) {
        const pid_t pid = pid_t(c.asInt() ? *c.asInt() : int64_t(c.uintValue(0)));
        const int r = pidIsRunning(pid);
        if (r == 0 || r == EPERM) continue;
        if (r == ESRCH) {
            // The process is gone, so its use of the asset is withdrawn.
            _FetchAssetUpdateClientUsage(asset, pid, false);
        } else {
            FALOG(kASLogError, "proc_pidinfo on pid %d fails with %s", int(pid), std::strerror(r));
        }
    }
    // The list as read: clients just found dead still count until the next check.
    return !clients->asArray()->empty();
}

// The order of the tests is the policy. Being required by the system beats everything, then
// behavior 3; a recorded client holds back even a collect-immediately asset. Only after that does
// age count. Example: behavior 2, last accessed on day 0 and no minimum lifetime, gives 2 on day
// 20 and 1 from day 30 on.
int _ASAssetDeletionPriorityAtDate(const FetchAssetRef &asset, Value::Date date) {
    const Value &p = asset->properties();
    if (trueNumber(p.get("__RequiredByOS")) || trueNumber(p.get("__RequiredOnlyByInternalOS"))) return 3;
    const int behavior = _FetchAssetGarbageCollectionBehavior(p);
    if (behavior == 3) return 3;
    if (_ASCheckAccessingClients(asset)) return 2;
    if (behavior == 4) return 4;
    const Value *last = p.get("__LastAccessDate");
    // An asset never accessed ages from its installation.
    if (!last || !last->asDate()) last = p.get("__InstallDate");
    if (!last || !last->asDate()) {
        FALOG(kASLogError, "Unexpected value for keys %@, %@", "__LastAccessDate", "__InstallDate");
        // Without a usable date its age is unknown, so it is kept.
        return 2;
    }
    double lifetime = behavior == 2 ? kPreciousLifetime : kDefaultLifetime;
    // The key holds days and replaces the default even when shorter: 2 gives 172800 seconds.
    if (const Value *m = p.get("__MinimumLifetime"); m && m->isNumber()) lifetime = m->realValue() * 24 * 3600;
    if (date.secondsSinceReference < last->asDate()->secondsSinceReference + lifetime) return 2;
    if (behavior == 1) return 0;
    if (behavior == 2) return 1;
    // Any other behavior number never ages out.
    return 2;
}

uint64_t ASHandleComputeReclaimableSpace(bool critical, Error *error, double afterInterval) {
    uint64_t total = 0;
    const bool ok = enumerate(dateAfter(afterInterval), error,
                              [&](const FetchAssetRef &, int priority, const uint64_t *size) {
                                  // What remains is priority 0 and 4, plus 1 when critical. Assets
                                  // without a usable size add nothing.
                                  if (priority == 2 || priority == 3 || (priority == 1 && !critical) || !size) return;
                                  total = plusBytes(total, *size);
                              },
                              false);
    // A failed walk answers 0, not the part added up so far.
    return ok ? total : 0;
}

Value ASHandleComputeReclaimableSpaceReturningInfo(bool critical, Error *error, double afterInterval) {
    // Each sized asset goes into used and exactly one other sum. A priority 1 asset of 100 bytes
    // lands in criticalOnly when critical is true, and in notC when it is false.
    uint64_t now = 0, notC = 0, criticalOnly = 0, never = 0, used = 0;
    const bool ok = enumerate(dateAfter(afterInterval), error,
                              [&](const FetchAssetRef &, int priority, const uint64_t *size) {
                                  if (!size) return;
                                  used = plusBytes(used, *size);
                                  if (priority == 3) never = plusBytes(never, *size);
                                  else if (priority == 0 || priority == 4) now = plusBytes(now, *size);
                                  else if (!critical) notC = plusBytes(notC, *size);
                                  else if (priority == 2) notC = plusBytes(notC, *size);
                                  else criticalOnly = plusBytes(criticalOnly, *size);
                              },
                              false);
    // Unlike the plain total, the sums are returned after a failed walk too, with "result" false,
    // so check that first.
    return Value(Value::Dictionary{{"nowCollectable", Value(now)},
                                   {"notCollectable", Value(notC)},
                                   {"criticalOnlyCollectable", Value(criticalOnly)},
                                   {"neverCollectable", Value(never)},
                                   {"totalSpaceUsed", Value(used)},
                                   {"result", Value(ok)}});
}

// Gathers first and purges afterwards, so nothing is deleted while the repository is being
// enumerated. Example: requested 100, one immediate asset of 80 and two collectable ones of 50.
// The immediate one frees 80, the first collectable brings it to 130, and the second stays.
uint64_t ASHandleCollectGarbage(bool critical, int64_t requested, Error *error, double afterInterval) {
    std::vector<Sized> immediate, collectable, criticalOnly;
    const bool ok = enumerate(dateAfter(afterInterval), error,
                              [&](const FetchAssetRef &a, int priority, const uint64_t *size) {
                                  // An asset without a usable size is not collected here, whatever
                                  // its priority.
                                  if (!size) return;
                                  if (priority == 4) immediate.push_back({a, *size});
                                  else if (priority == 0) collectable.push_back({a, *size});
                                  else if (priority == 1 && critical) criticalOnly.push_back({a, *size});
                              },
                              true);
    // After a failed walk nothing is purged, as the lists may be incomplete.
    if (!ok) return 0;
    auto byAccess = [](const Sized &a, const Sized &b) { return _ASCompareLastAccessDates(a.asset, b.asset); };
    std::stable_sort(collectable.begin(), collectable.end(), byAccess);
    std::stable_sort(criticalOnly.begin(), criticalOnly.end(), byAccess);
    // Immediate assets must come first: the loop below recognizes them by an index under
    // immediate.size().
    std::vector<Sized> order = immediate;
    order.insert(order.end(), collectable.begin(), collectable.end());
    order.insert(order.end(), criticalOnly.begin(), criticalOnly.end());
    uint64_t freed = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        // Every collect-immediately asset goes, whatever was asked.
        if (!(int64_t(freed) < requested || i < immediate.size())) break;
        if (const int code = _FetchAssetPurgeAssetAndMetadata(order[i].asset)) {
            FALOG(kASLogError, "Could not purge asset for collection: %d", code);
            // A failed purge adds nothing to freed, so the loop goes on to further assets to reach
            // the requested amount.
            continue;
        }
        freed = plusBytes(freed, order[i].size);
    }
    return freed;
}

// Walks the installed assets only for the side effect of _ASCheckAccessingClients, which withdraws
// clients that no longer run.
void ASRemoveDanglingAccess() {
    const Value last = _ASCopyPreferenceValue("LastDanglingReferenceCheck");
    if (auto d = last.asDate()) {
        if (Value::Date::now().secondsSinceReference < d->secondsSinceReference + kDanglingCheckInterval) return;
    } else if (!last.isNull()) {
        // A value of the wrong class is logged and does not hold up the check; a null one means no
        // check was recorded.
        FALOG(kASLogError, "Unexpected value for key %@: %@", "LastDanglingReferenceCheck", last);
    }
    auto repo = repository();
    if (!repo) repo = _ASSharedAssetRepository();
    if (repo) {
        repo->enumerateInstalledAssetsUsingBlock([](const std::string *type, const Value *entry, const Error *e) {
            if (e) {
                FALOG(kASLogError, "Could not iterate assets to remove dangling references: %@", *e);
                return false;
            }
            if (auto asset = FetchAssetCreateForType(Value(*type), *entry)) _ASCheckAccessingClients(asset);
            return true;
        });
    }
    _ASSetPreferenceValue("LastDanglingReferenceCheck", Value(Value::Date::now()));
}

void ASSetLastDanglingReferenceCheckDate(const std::optional<Value::Date> &date) {
    // No date stores a null value, which ASRemoveDanglingAccess does not count as an earlier
    // check.
    _ASSetPreferenceValue("LastDanglingReferenceCheck", date ? Value(*date) : Value());
}

void ASMarkAssetObsolete(const std::string &type, const Value &attributes) {
    auto asset = FetchAssetCreateForType(Value(type), attributes);
    if (!asset) return;
    // Ranked as of now, without looking ahead.
    const int priority = _ASAssetDeletionPriorityAtDate(asset, Value::Date::now());
    if (priority == 0 || priority == 1 || priority == 4) {
        if (const int code = _FetchAssetPurgeAssetAndMetadata(asset))
            FALOG(kASLogWarning, "Could not remove obsolete asset %@: %d", asset->description(), code);
        // Priorities 0, 1 and 4 are purged at once, so a critical-only asset goes here without a
        // critical collection.
        return;
    }
    // Leaves priority 3 untouched. A priority 2 asset, in use or still within its lifetime for
    // instance, is not purged but has its behavior changed in its repository entry.
    if (priority != 2) return;
    auto repo = repository();
    if (!repo) repo = _ASSharedAssetRepository();
    const Value immediately("CollectImmediately");
    Error e;
    if (!repo || !repo->setAttributeForKeyOnAssetOfAssetType(&immediately, "__AssetDefaultGarbageCollectionBehavior",
                                                             attributes, type, &e))
        FALOG(kASLogWarning, "Could not set garbage collection behavior on obsoleted asset: %@", e);
}

}  // namespace software
