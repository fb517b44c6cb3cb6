#include "platform/paths/path_watch.h"

#include <limits.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/paths/paths.h"

namespace platform::paths {
namespace {

constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// Links that lead through links: deeper than this is not followed.
constexpr int kMaxLinkDepth = 8;

// The components of an absolute path; none for a relative one or one with
// "." or "..", which cannot be watched by their names.
std::optional<std::vector<std::string>> componentsOf(const std::string &path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string> out;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        if (name == "." || name == "..") return std::nullopt;
        if (!name.empty()) out.push_back(std::move(name));
        start = end + 1;
    }
    return out;
}

// Forks this process descends from, counted in each child as it starts.
std::atomic<unsigned> gForks{0};

unsigned forksSoFar() {
    static const bool counted = [] {
        ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)counted;
    return gForks.load(std::memory_order_relaxed);
}

std::string prefixOf(const std::vector<std::string> &components, size_t count) {
    if (count == 0) return "/";
    std::string out;
    for (size_t i = 0; i < count; ++i) out += "/" + components[i];
    return out;
}

}  // namespace

PathWatch::~PathWatch() {
    if (ready_ >= 0) ::close(ready_);
    if (fd_ >= 0) ::close(fd_);
}

uint64_t PathWatch::all() const {
    return entries_.size() >= 64 ? ~uint64_t(0) : (uint64_t(1) << entries_.size()) - 1;
}

// The queue and its readiness came from the parent: closing them here leaves
// the parent's watches as they are, which removing them would not.
void PathWatch::leaveInheritedQueue() {
    if (fd_ < 0 || forks_ == forksSoFar()) return;
    if (ready_ >= 0) ::close(ready_);
    ::close(fd_);
    fd_ = -1;
    ready_ = -1;
    interests_.clear();
    rebuildNeeded_ = true;
}

void PathWatch::watch(std::vector<Entry> entries) {
    leaveInheritedQueue();
    if (entries == entries_ && !broken_ && !rebuildNeeded_) return;
    entries_ = std::move(entries);
    rebuild();
}

bool PathWatch::addWatch(const std::string &folder, uint32_t mask, Interest interest) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), mask | IN_ONLYDIR | IN_MASK_ADD);
    if (wd < 0) return false;
    interests_[wd].push_back(std::move(interest));
    return true;
}

// Watches the folders on the way to components (for a file, up to its
// folder; for a folder, the folder itself too), stopping at the first one
// that does not exist: its parent's watch sees it made.
bool PathWatch::watchChain(const std::string &path, int entry, bool onTheWay, int depth) {
    const auto components = componentsOf(path);
    if (!components) return false;
    const Entry &e = entries_[static_cast<size_t>(entry)];
    const bool folder = e.kind == Kind::Folder && !onTheWay;
    const size_t n = components->size();
    if (n == 0 && !folder) return onTheWay;  // "/" has no folder of its own to watch
    const size_t folders = folder ? n : n - 1;  // the deepest folder watched, as a count of components
    for (size_t k = 0; k <= folders; ++k) {
        const std::string prefix = prefixOf(*components, k);
        if (k > 0) {
            struct stat st;
            if (::lstat(prefix.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
            if (S_ISLNK(st.st_mode)) {
                // The folders the link leads through change it as well.
                if (depth >= kMaxLinkDepth) return false;
                char *real = ::realpath(prefix.c_str(), nullptr);
                if (real == nullptr) return false;  // a dangling link: its target's making is not seen
                const std::string target(real);
                std::free(real);
                if (!watchChain(target, entry, true, depth + 1)) return false;
            } else if (!S_ISDIR(st.st_mode)) {
                return true;  // a file where a folder should be: its parent's watch sees it go
            }
        }
        Interest interest;
        interest.entry = entry;
        if (k < n) {
            interest.name = (*components)[k];
            interest.onTheWay = onTheWay || k + 1 < n || folder;
            interest.content = !interest.onTheWay && e.content;
        } else {
            interest.onTheWay = onTheWay;
            interest.content = e.content;
        }
        const uint32_t mask = kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | (interest.content ? IN_MODIFY : 0);
        if (!addWatch(prefix, mask, std::move(interest))) return errno == ENOENT || errno == ENOTDIR;
    }
    return true;
}

void PathWatch::rebuild() {
    // The instance is kept and only its watches removed: closing one that
    // holds watches waits for the kernel to retire them, some 10 to 20 ms.
    // What it still has queued for them is passed over (see changes()).
    leaveInheritedQueue();
    if (fd_ >= 0)
        for (const auto &[wd, interests] : interests_) ::inotify_rm_watch(fd_, wd);
    interests_.clear();
    rebuildNeeded_ = false;
    broken_ = true;
    if (entries_.empty()) {
        broken_ = false;
        return;
    }
    if (entries_.size() > kMaxEntries) return;
    if (fd_ < 0) {
        forks_ = forksSoFar();
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return;
        // Readiness of the queue, which inotify marks before the change
        // that queued an event returns; without it every call reads.
        ready_ = ::epoll_create1(EPOLL_CLOEXEC);
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        if (ready_ >= 0 && ::epoll_ctl(ready_, EPOLL_CTL_ADD, fd_, &ev) != 0) {
            ::close(ready_);
            ready_ = -1;
        }
    }
    for (size_t i = 0; i < entries_.size(); ++i)
        if (!watchChain(entries_[i].path, static_cast<int>(i), false, 0)) return;
    broken_ = false;
}

uint64_t PathWatch::changes() {
    leaveInheritedQueue();
    if (rebuildNeeded_ && fd_ < 0) {
        rebuild();
        return all();
    }
    if (broken_) return all();
    if (fd_ < 0) return 0;
    // Asking whether anything is queued costs less than a read that finds
    // nothing (about 0.1 against 0.18 us).
    if (ready_ >= 0) {
        struct epoll_event ev;
        if (::epoll_wait(ready_, &ev, 1, 0) == 0) return 0;
    }
    uint64_t bits = 0;
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) rebuildNeeded_ = true;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                rebuildNeeded_ = true;
                continue;
            }
            // A watch removed by a rebuild (its last event says it went)
            // tells nothing any more.
            const auto found = interests_.find(event->wd);
            if (found == interests_.end()) continue;
            if (event->mask & kSelfEvents) {
                rebuildNeeded_ = true;
                continue;
            }
            const std::string_view name = event->len ? std::string_view(event->name) : std::string_view();
            const bool writeOnly = (event->mask & (kEntryEvents | IN_MODIFY)) == IN_MODIFY;
            for (const Interest &interest : found->second) {
                if (!interest.name.empty() && interest.name != name) continue;
                if (writeOnly && !interest.content) continue;
                bits |= uint64_t(1) << interest.entry;
                if (interest.onTheWay) rebuildNeeded_ = true;
            }
        }
        // A read that left room for another whole event emptied the queue.
        if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer) break;
    }
    if (rebuildNeeded_) {
        // Changes between the old watches and the new are not queued anywhere.
        rebuild();
        return all();
    }
    return bits;
}

bool ResolvedPathWatch::stale() { return keptRoot_.empty() || !rootIs(keptRoot_) || watch_.changes() != 0; }

const std::string &ResolvedPathWatch::resolve() {
    root_ = root();
    resolved_ = paths::resolve(path_);
    keptRoot_.clear();
    watch_.watch({{resolved_, kind_, content_}});
    return resolved_;
}

void ResolvedPathWatch::keep() {
    // Read under another root than the one watched: not kept.
    if (rootIs(root_) && paths::resolve(path_) == resolved_) keptRoot_ = root_;
}

}  // namespace platform::paths
