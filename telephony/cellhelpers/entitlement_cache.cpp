/*
 * Answers entitlement questions from a table of earlier grants and asks the code-signing service
 * only when the table has no match. A lookup runs under the lock, the question is put without it,
 * and a positive answer is then stored under the lock together with a watch on the process. When
 * the watch reports the exit, on a global queue, the grants and the watch are removed. One heap
 * object guarded by one mutex holds all of this.
 */
#include "telephony/cellhelpers/entitlement_cache.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/codesign/task/task.h"
#include "platform/dispatch/fd_source.h"
#include "platform/dispatch/queue.h"

namespace telephony {

namespace {

// The start time tells a process from a later one given the same pid. The defaulted comparison
// orders by pid first, which is what the multimap needs.
struct ProcessIdentity {
    pid_t pid;
    uint64_t startTime;
    auto operator<=>(const ProcessIdentity &) const = default;
};

// Device and inode name the file itself, so the path by which it was started does not matter.
struct Executable {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Executable &) const = default;
};

std::optional<Executable> executableOf(pid_t pid) {
    struct stat st;
    // stat follows the /proc link to the program file; it fails once the process is gone or when
    // its link may not be read.
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) return std::nullopt;
    return Executable{st.st_dev, st.st_ino};
}

struct Grant {
    std::string name;
    Executable executable;
};

// The lock guards all other fields. Grants are keyed by pid and start time, watches by pid alone,
// so there is at most one watch for a pid.
struct EntitlementCache {
    std::mutex lock;
    bool gone = false;
    std::multimap<ProcessIdentity, Grant> granted;
    std::map<pid_t, std::shared_ptr<platform::dispatch::FdSource>> exitWatches;
    size_t queries = 0;
    EntitlementQuery query;
};

EntitlementCache *gCache = nullptr;
std::once_flag gCacheOnce;

// The caller holds the lock. Cancelling comes before clearing because the cancel handler is what
// lets go of the pidfd.
void cancelAllLocked(EntitlementCache &c) {
    for (auto &[pid, watch] : c.exitWatches) watch->cancel();
    c.exitWatches.clear();
    c.granted.clear();
}

EntitlementCache &cache() {
    std::call_once(gCacheOnce, [] {
        gCache = new EntitlementCache;  // outlives late exit events
        std::atexit([] {
            std::lock_guard l(gCache->lock);
            cancelAllLocked(*gCache);
            // From here on forgetProcess returns at once and new grants are answered but not
            // stored.
            gCache->gone = true;
        });
    });
    return *gCache;
}

void forgetProcess(const ProcessIdentity &identity) {
    EntitlementCache &c = cache();
    std::lock_guard l(c.lock);
    if (c.gone) return;
    c.granted.erase(identity);
    if (auto it = c.exitWatches.find(identity.pid); it != c.exitWatches.end()) {
        it->second->cancel();
        c.exitWatches.erase(it);
    }
}

// A watch for the process's exit; null when none can be made (the grant
// then lasts as long as this process).
std::shared_ptr<platform::dispatch::FdSource> exitWatch(const ProcessIdentity &identity) {
    // A pidfd becomes readable when its process ends, so a read source on it serves as the exit
    // notice.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, identity.pid, 0));
    if (pidfd < 0) return nullptr;
    auto fd = std::make_shared<platform::FileDescriptor>(pidfd);
    // The pid must still be the process that was asked about.
    if (platform::codesign::processStartTime(identity.pid).value_or(0) != identity.startTime) return nullptr;
    auto source = platform::dispatch::FdSource::create(fd->get(), platform::dispatch::FdSource::Kind::Read,
                                                       platform::dispatch::Queue::global());
    if (!source) return nullptr;
    source->setEventHandler([identity] { forgetProcess(identity); });
    // The handler shares ownership of the descriptor, which keeps it open for as long as the
    // source watches it.
    source->setCancelHandler([fd]() mutable { fd.reset(); });
    return source;
}

}  // namespace

bool ClientHasEntitlement(std::string_view entitlement, const AuditToken &token) {
    EntitlementCache &c = cache();
    const ProcessIdentity identity{token.pid, token.startTime};
    // Read before the question is put: if the process execs meanwhile, the grant is stored with
    // the old file and the next lookup voids it.
    const auto executable = executableOf(token.pid);
    {
        std::lock_guard l(c.lock);
        auto [begin, end] = c.granted.equal_range(identity);
        // No increment in the header, since erase already returns the next entry.
        for (auto it = begin; it != end;) {
            // Grants to the program the process ran before an exec are void.
            if (!executable || it->second.executable != *executable) {
                it = c.granted.erase(it);
                continue;
            }
            if (it->second.name == entitlement) return true;
            ++it;
        }
    }
    platform::Value value;
    EntitlementQuery query;
    {
        // The lock covers only the copy of the query. The mutex is not recursive, so a query that
        // calls back into the cache would deadlock if the lock were still held.
        std::lock_guard l(c.lock);
        ++c.queries;
        query = c.query;
    }
    if (query) {
        value = query(token, entitlement);
    } else {
        auto task = platform::codesign::SecTaskCreateWithAuditToken(token);
        if (!task) return false;
        platform::Error error;
        value = platform::codesign::SecTaskCopyValueForEntitlement(task, entitlement, &error);
    }
    if (!value.isBool() || !value.boolValue()) return false;
    if (!executable) return true;  // granted this once; nothing to hold it to
    // Two threads that asked at once may both store the same name; a lookup stops at the first,
    // and the exit removes both.
    std::lock_guard l(c.lock);
    if (c.gone) return true;
    // The watch test matters after an exec: the grants may all have been voided while the pid's
    // watch is still in place.
    if (c.granted.find(identity) == c.granted.end() && !c.exitWatches.count(identity.pid)) {
        if (auto watch = exitWatch(identity)) {
            c.exitWatches[identity.pid] = watch;
            // Should the process exit right now, forgetProcess waits for the lock held here, so it
            // runs after the grant below is stored and removes it.
            watch->resume();
        }
    }
    c.granted.emplace(identity, Grant{std::string(entitlement), *executable});
    return true;
}

EntitlementCacheStats EntitlementCacheCopyStats() {
    EntitlementCache &c = cache();
    std::lock_guard l(c.lock);
    return {c.granted.size(), c.exitWatches.size(), c.queries};
}

size_t EntitlementCacheGrantsForProcess(pid_t pid) {
    EntitlementCache &c = cache();
    std::lock_guard l(c.lock);
    size_t n = 0;
    // Compares the pid alone, so grants under different start times are added together.
    for (const auto &[identity, grant] : c.granted)
        if (identity.pid == pid) ++n;
    return n;
}

void EntitlementCacheSetQueryForTesting(EntitlementQuery query) {
    EntitlementCache &c = cache();
    std::lock_guard l(c.lock);
    c.query = std::move(query);
}

void EntitlementCacheResetForTesting() {
    EntitlementCache &c = cache();
    std::lock_guard l(c.lock);
    // A query set for testing stays in place; only grants, watches and the counter are reset.
    cancelAllLocked(c);
    c.queries = 0;
}

}  // namespace telephony
