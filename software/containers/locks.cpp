/*
 * Provides reader-writer locks per identifier and one lock over all identifiers, which exclude
 * each other through counters under a single mutex. An identifier lock is first counted under that
 * mutex and then waited for on the record's own shared mutex, outside it. The all-identifiers lock
 * touches no record: it waits until the counters allow it and then marks its own state. Records
 * are made on first use and deleted with their last reference. Each lock needs its matching unlock
 * on the same thread, and a thread that holds the all lock must not ask for an identifier for
 * writing, since it would wait for itself.
 */
#include "software/containers/locks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/base/assert.h"
#include "software/containers/support.h"

namespace software {

namespace {

struct LockRecord {
    std::shared_mutex lock;
    // Counts waiting threads as well as holders, and changes only under the global mutex.
    uint64_t references = 0;
    // -1 while a writer holds the lock, 0 when it is free, otherwise the number of readers. It is
    // atomic because lockers change it without the global mutex.
    std::atomic<int32_t> lockState{0};
};

struct HSMLocksState {
    std::mutex mutex;
    // Threads wait here to lock all identifiers for writing, which needs every counter at zero.
    std::condition_variable idleCondition;
    // Threads wait here to lock all identifiers for reading; identifier readers don't hold them
    // back.
    std::condition_variable noWritersCondition;
    std::condition_variable allReleasedCondition;
    std::condition_variable allWriteReleasedCondition;
    std::map<std::string, LockRecord *> identifierToLockMap;
    // -1 while all identifiers are held for writing, otherwise the number of threads holding them
    // all for reading.
    int32_t allReaderWriterState = 0;
    // Both counts go up before the record's lock is obtained, so they include threads still
    // waiting for it.
    uint32_t identifierWriterCount = 0;
    uint32_t identifierReaderCount = 0;
};

HSMLocksState &gHSMLocks() {
    static auto *state = new HSMLocksState;
    return *state;
}

// Aborts because a return would let the caller carry on without the lock it asked for.
[[noreturn]] void unknownParameter(const char *function) {
    HSMLog(3, function, "Unknown parameter type!");
    std::abort();
}

// Sorted, each identifier once; non-strings compare equal to everything.
std::vector<const platform::Value *> sortedDistinct(const platform::Value::Array &array, bool descending) {
    std::vector<const platform::Value *> v;
    for (const auto &e : array) v.push_back(&e);
    auto less = [](const platform::Value *a, const platform::Value *b) {
        if (!a->isString() || !b->isString()) return false;
        return *a->asString() < *b->asString();
    };
    std::stable_sort(v.begin(), v.end(), less);
    std::vector<const platform::Value *> out;
    // Duplicates have to go, since a thread that took the same identifier twice for writing would
    // block on itself. {"b", "a", "b"} becomes a, b, or b, a when descending.
    for (const auto *e : v) {
        if (!e->isString()) continue;
        if (!out.empty() && *out.back()->asString() == *e->asString()) continue;
        out.push_back(e);
    }
    if (descending) std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

void take_one_lock(const std::string &identifier, bool forWriting) {
    auto &g = gHSMLocks();
    LockRecord *record = nullptr;
    {
        std::unique_lock lock(g.mutex);
        if (forWriting) {
            // An identifier writer waits for all-readers and all-writers alike, while an
            // identifier reader waits only for an all-writer.
            g.allReleasedCondition.wait(lock, [&] { return g.allReaderWriterState == 0; });
            ++g.identifierWriterCount;
        } else {
            g.allWriteReleasedCondition.wait(lock, [&] { return g.allReaderWriterState != -1; });
            ++g.identifierReaderCount;
        }
        auto it = g.identifierToLockMap.find(identifier);
        if (it != g.identifierToLockMap.end()) {
            record = it->second;
        } else {
            record = new LockRecord;
            g.identifierToLockMap.emplace(identifier, record);
        }
        // Counted before the mutex is released; otherwise unlock_one_lock could delete the record
        // while this thread is about to wait on it.
        ++record->references;
    }
    HSMLog(7, "take_one_lock", "Waiting to lock %@ for %s", identifier, forWriting ? "writing" : "reading");
    // The wait happens without the global mutex, because the current holder needs that mutex in
    // unlock_one_lock to let go.
    if (forWriting) {
        record->lock.lock();
        int32_t expected = 0;
        PLATFORM_ASSERT(record->lockState.compare_exchange_strong(expected, -1));
    } else {
        record->lock.lock_shared();
        // fetch_add returns the earlier value, so a result of -1 would mean that a writer is still
        // inside.
        PLATFORM_ASSERT(record->lockState.fetch_add(1) >= 0);
    }
    HSMLog(7, "take_one_lock", "Got lock on identifier %@", identifier);
}

// The record's state tells whether a writer or a reader is leaving, so callers don't pass the
// mode.
void unlock_one_lock(const std::string &identifier) {
    auto &g = gHSMLocks();
    std::unique_lock lock(g.mutex);
    auto it = g.identifierToLockMap.find(identifier);
    PLATFORM_ASSERT(it != g.identifierToLockMap.end());
    LockRecord *record = it->second;
    PLATFORM_ASSERT(record->lockState.load() != 0);
    if (record->lockState.load() == -1) {
        PLATFORM_ASSERT(g.allReaderWriterState == 0);
        // Cleared before the record is unlocked, because the next writer expects to find 0 as soon
        // as it gets in.
        record->lockState.store(0);
        PLATFORM_ASSERT(g.identifierWriterCount > 0);
        --g.identifierWriterCount;
        // One wake-up is enough here, as only one thread can hold all identifiers for writing; the
        // readers on the next line can all go on together.
        if (g.identifierWriterCount == 0 && g.identifierReaderCount == 0) g.idleCondition.notify_one();
        if (g.identifierWriterCount == 0) g.noWritersCondition.notify_all();
        --record->references;
        record->lock.unlock();
    } else {
        PLATFORM_ASSERT(g.allReaderWriterState >= 0);
        record->lockState.fetch_sub(1);
        PLATFORM_ASSERT(g.identifierReaderCount > 0);
        --g.identifierReaderCount;
        if (g.allReaderWriterState == 0 && g.identifierReaderCount == 0 && g.identifierWriterCount == 0)
            g.idleCondition.notify_one();
        --record->references;
        record->lock.unlock_shared();
    }
    HSMLog(7, "unlock_one_lock", "Unlocked identifier %@", identifier);
    // Zero means that nobody holds or awaits this record, and no thread can find it meanwhile
    // because the mutex is still held.
    if (record->references == 0) {
        HSMLog(7, "unlock_one_lock", "Destroying lock for identifier %@", identifier);
        PLATFORM_ASSERT(record->lockState.load() == 0);
        g.identifierToLockMap.erase(it);
        delete record;
    }
}

void _lock_identifier(const std::string &identifier, bool forWriting) { take_one_lock(identifier, forWriting); }

void _lock_identifier(const std::vector<std::string> &identifiers, bool forWriting) {
    platform::Value::Array a;
    for (const auto &i : identifiers) a.emplace_back(i);
    _lock_identifier(platform::Value(std::move(a)), forWriting);
}

void _lock_identifier(const platform::Value &identifiers, bool forWriting) {
    if (identifiers.isString()) return take_one_lock(*identifiers.asString(), forWriting);
    if (!identifiers.isArray()) unknownParameter("_lock_identifier");
    // One sorted order for every caller prevents deadlock: threads asking for {a, b} and {b, a}
    // both take a first.
    for (const auto *e : sortedDistinct(*identifiers.asArray(), false)) take_one_lock(*e->asString(), forWriting);
}

void unlock_identifier(const std::string &identifier) { unlock_one_lock(identifier); }

void unlock_identifier(const std::vector<std::string> &identifiers) {
    platform::Value::Array a;
    for (const auto &i : identifiers) a.emplace_back(i);
    unlock_identifier(platform::Value(std::move(a)));
}

void unlock_identifier(const platform::Value &identifiers) {
    if (identifiers.isString()) return unlock_one_lock(*identifiers.asString());
    if (!identifiers.isArray()) unknownParameter("unlock_identifier");
    // Releases in the reverse of the locking order, with the same duplicates dropped, so each lock
    // taken is released once.
    for (const auto *e : sortedDistinct(*identifiers.asArray(), true)) unlock_one_lock(*e->asString());
}

void _lock_all_identifiers(bool forWriting) {
    auto &g = gHSMLocks();
    HSMLog(7, "_lock_all_identifiers", "Waiting to lock all identifiers for %s", forWriting ? "writing" : "reading");
    std::unique_lock lock(g.mutex);
    if (forWriting) {
        g.idleCondition.wait(lock, [&] {
            return g.identifierReaderCount == 0 && g.identifierWriterCount == 0 && g.allReaderWriterState == 0;
        });
        g.allReaderWriterState = -1;
    } else {
        g.noWritersCondition.wait(lock, [&] { return g.identifierWriterCount == 0 && g.allReaderWriterState != -1; });
        ++g.allReaderWriterState;
    }
    HSMLog(7, "_lock_all_identifiers", "Locked all identifiers for %s", forWriting ? "writing" : "reading");
}

void unlock_all_identifiers() {
    auto &g = gHSMLocks();
    {
        std::unique_lock lock(g.mutex);
        if (g.allReaderWriterState == -1) {
            g.allReaderWriterState = 0;
            // Every kind of waiter may be able to go on now; each checks its own condition again,
            // and the first to get the mutex decides who still waits.
            g.idleCondition.notify_one();
            g.noWritersCondition.notify_all();
            g.allReleasedCondition.notify_all();
            g.allWriteReleasedCondition.notify_all();
        } else {
            PLATFORM_ASSERT(g.allReaderWriterState > 0);
            --g.allReaderWriterState;
            // Identifier readers need no wake-up here, since all-readers never held them back.
            if (g.allReaderWriterState == 0) {
                g.allReleasedCondition.notify_all();
                if (g.identifierReaderCount == 0 && g.identifierWriterCount == 0) g.idleCondition.notify_one();
            }
        }
    }
    HSMLog(7, "unlock_all_identifiers", "Unlocked all identifiers");
}

HSMLockCounts HSMLockCountsNow() {
    auto &g = gHSMLocks();
    // Taken under the mutex so that the four numbers belong to the same moment.
    std::lock_guard lock(g.mutex);
    return {g.allReaderWriterState, g.identifierWriterCount, g.identifierReaderCount, g.identifierToLockMap.size()};
}

}  // namespace software
