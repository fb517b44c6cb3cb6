#include "platform/fsevents/fsevents.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/dispatch/fd_source.h"
#include "platform/log/log.h"

namespace platform::fsevents {

namespace {

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.platform", "fsevents");
    return *h;
}

std::atomic<uint64_t> &lastId() {
    static auto *id = new std::atomic<uint64_t>([] {
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }());
    return *id;
}

FSEventStreamEventId nextId() { return ++lastId(); }

constexpr uint32_t kWatchMask = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string nearestExistingParent(const std::string &path) {
    std::filesystem::path p(path);
    while (p.has_parent_path() && p != p.root_path()) {
        p = p.parent_path();
        if (exists(p.string())) return p.string();
    }
    return "/";
}

FSEventStreamEventFlags flagsOf(uint32_t mask) {
    FSEventStreamEventFlags f = 0;
    if (mask & (IN_CREATE | IN_MOVED_TO)) f |= kFSEventStreamEventFlagItemCreated;
    if (mask & (IN_DELETE | IN_DELETE_SELF)) f |= kFSEventStreamEventFlagItemRemoved;
    if (mask & (IN_MOVED_FROM | IN_MOVE_SELF | IN_MOVED_TO)) f |= kFSEventStreamEventFlagItemRenamed;
    if (mask & IN_ATTRIB) f |= kFSEventStreamEventFlagItemInodeMetaMod;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) f |= kFSEventStreamEventFlagItemModified;
    return f;
}

}  // namespace

FSEventStreamEventId FSEventsGetCurrentEventId() { return lastId().load(); }

struct FSEventStream::State {
    struct Watch {
        std::string directory;  // what the watch is on
        size_t path = 0;        // the stream path it serves
        bool parent = false;    // on the path's nearest existing parent
    };

    std::mutex mutex;
    Callback callback;
    std::vector<std::string> paths;
    FSEventStreamEventId sinceWhen = kFSEventStreamEventIdSinceNow;
    double latency = 0;
    FSEventStreamCreateFlags flags = 0;
    std::shared_ptr<dispatch::Queue> queue;
    int fd = -1;
    std::shared_ptr<dispatch::FdSource> source;
    std::map<int, std::vector<Watch>> watches;
    std::vector<FSEvent> pending;
    bool deliveryScheduled = false, started = false, invalid = false;

    // Watches each path and, where it is missing or its parents are watched,
    // its nearest existing parent and the folders above that. Watches that
    // stay are kept (a watch added again keeps its events), only those no
    // longer wanted go. A path that came or went while its watches were moving
    // (a folder made between two reads) is told as changed, and the watches
    // move again while a nearer parent appeared under them. Under the mutex.
    bool arm() {
        bool told = false;
        for (int round = 0; round < 8; ++round) {
            std::map<int, std::vector<Watch>> wanted;
            std::vector<bool> now(paths.size());
            std::vector<std::string> parent(paths.size());
            for (size_t i = 0; i < paths.size(); ++i) {
                now[i] = exists(paths[i]);
                if (now[i]) add(wanted, paths[i], i, false);
                if (!now[i] || (flags & kFSEventStreamCreateFlagWatchRoot)) {
                    parent[i] = nearestExistingParent(paths[i]);
                    // The folders above it too: one of them renamed away
                    // takes the path along and tells nothing below it.
                    for (std::filesystem::path p(parent[i]);; p = p.parent_path()) {
                        add(wanted, p.string(), i, true);
                        if (!p.has_parent_path() || p == p.root_path()) break;
                    }
                }
            }
            for (const auto &entry : watches)
                if (!wanted.count(entry.first)) ::inotify_rm_watch(fd, entry.first);
            watches.swap(wanted);
            bool stable = true;
            std::vector<bool> seen(paths.size());
            for (size_t i = 0; i < paths.size(); ++i) {
                const bool after = seen[i] = exists(paths[i]);
                if (i < existed.size() && existed[i] != after) {
                    pending.push_back({paths[i],
                                       kFSEventStreamEventFlagRootChanged |
                                           (after ? kFSEventStreamEventFlagItemCreated : kFSEventStreamEventFlagItemRemoved),
                                       nextId()});
                    told = true;
                }
                // A folder made on the way after the parent was chosen and
                // before its watch was added is never told by that watch.
                if (after != now[i] || (!parent[i].empty() && nearestExistingParent(paths[i]) != parent[i]))
                    stable = false;
            }
            // What was compared, not a later look: a path made after it
            // would count as told and never be, its watch added too late.
            existed = std::move(seen);
            unsettled = !stable;
            if (stable) break;
        }
        return told;
    }
    bool unsettled = false;

    // Folders still being made when arm gave up: its last watch may sit
    // above one of them and never hear of the rest, so it tries again from
    // the queue rather than spinning under the mutex. Under the mutex.
    void armAgainIfUnsettled(const std::shared_ptr<State> &self) {
        if (!unsettled) return;
        unsettled = false;
        std::weak_ptr<State> weak = self;
        queue->async([weak] {
            auto live = weak.lock();
            if (!live) return;
            std::lock_guard lock(live->mutex);
            if (live->invalid || !live->started) return;
            if (live->arm()) live->scheduleDelivery(live);
            live->armAgainIfUnsettled(live);
        });
    }
    void add(std::map<int, std::vector<Watch>> &into, const std::string &directory, size_t path, bool parent) {
        int wd = ::inotify_add_watch(fd, directory.c_str(), kWatchMask | IN_DONT_FOLLOW);
        if (wd < 0) return;
        into[wd].push_back({directory, path, parent});
    }
    std::vector<bool> existed;

    void readable(const std::shared_ptr<State> &self) {
        alignas(inotify_event) char buffer[16 * 1024];
        bool rearm = false, any = false;
        std::lock_guard lock(mutex);
        if (invalid) return;
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
                const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (at + size > n) break;
                at += size;
                const std::string name = e->len ? std::string(e->name) : std::string();
                if (e->mask & IN_Q_OVERFLOW) {
                    for (const auto &p : paths) pending.push_back({p, kFSEventStreamEventFlagMustScanSubDirs, nextId()});
                    rearm = any = true;
                    continue;
                }
                auto it = watches.find(e->wd);
                if (it == watches.end() || (e->mask & IN_IGNORED)) continue;
                for (const Watch &w : it->second) {
                    const std::string &path = paths[w.path];
                    if (w.parent) {
                        // The parent itself went: the watch moves up to the
                        // nearest one left, or it would hear nothing again.
                        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                            rearm = true;
                            continue;
                        }
                        // Only what lies on the way to the watched path.
                        const std::string child = (w.directory == "/" ? "" : w.directory) + "/" + name;
                        if (name.empty() || !(path == child || path.rfind(child + "/", 0) == 0)) continue;
                        pending.push_back({path, kFSEventStreamEventFlagRootChanged | flagsOf(e->mask), nextId()});
                        rearm = any = true;
                        continue;
                    }
                    std::string changed = path;
                    if ((flags & kFSEventStreamCreateFlagFileEvents) && !name.empty()) changed = path + "/" + name;
                    FSEventStreamEventFlags f = flagsOf(e->mask);
                    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                        f |= kFSEventStreamEventFlagRootChanged;
                        rearm = true;
                    }
                    if (e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) rearm = true;
                    pending.push_back({changed, f, nextId()});
                    any = true;
                }
            }
        }
        if (rearm && arm()) any = true;
        if (any) scheduleDelivery(self);
        armAgainIfUnsettled(self);
    }

    // Under the mutex.
    void scheduleDelivery(const std::shared_ptr<State> &self) {
        if (deliveryScheduled) return;
        deliveryScheduled = true;
        std::weak_ptr<State> weak = self;
        auto deliver = [weak] {
            if (auto s = weak.lock()) s->deliver();
        };
        if (latency > 0)
            queue->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(latency)),
                         deliver);
        else
            queue->async(deliver);
    }

    void deliver() {
        std::vector<FSEvent> events;
        Callback cb;
        std::shared_ptr<FSEventStream> owner;
        {
            std::lock_guard lock(mutex);
            deliveryScheduled = false;
            if (invalid || !started || pending.empty()) return;
            events.swap(pending);
            cb = callback;
            owner = this->owner.lock();
        }
        if (cb && owner) cb(*owner, events);
    }

    std::weak_ptr<FSEventStream> owner;
};

std::shared_ptr<FSEventStream> FSEventStream::create(Callback callback, std::vector<std::string> paths,
                                                     FSEventStreamEventId sinceWhen, double latency,
                                                     FSEventStreamCreateFlags flags) {
    if (paths.empty() || paths.size() > kMaxStreamPaths) return nullptr;
    for (const auto &p : paths)
        if (p.empty() || p[0] != '/' || p.size() > kMaxPathLength || p.find('\0') != std::string::npos) return nullptr;
    auto state = std::make_shared<State>();
    state->callback = std::move(callback);
    state->paths = std::move(paths);
    state->sinceWhen = sinceWhen;
    state->latency = latency > 0 && latency < 3600 ? latency : 0;
    state->flags = flags;
    auto stream = std::make_shared<FSEventStream>(state);
    state->owner = stream;
    return stream;
}

FSEventStream::FSEventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

FSEventStream::~FSEventStream() { invalidate(); }

const std::vector<std::string> &FSEventStream::paths() const { return state_->paths; }

void FSEventStream::setDispatchQueue(std::shared_ptr<dispatch::Queue> queue) {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) state_->queue = std::move(queue);
}

bool FSEventStream::start() {
    std::shared_ptr<State> s = state_;
    std::lock_guard lock(s->mutex);
    if (s->invalid || !s->queue) return false;
    if (s->started) return true;
    if (s->fd < 0) {
        s->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (s->fd < 0) {
            logger().error("cannot watch files: %s", std::strerror(errno));
            return false;
        }
        s->source = dispatch::FdSource::create(s->fd, dispatch::FdSource::Kind::Read, s->queue);
        if (!s->source) {
            // Nothing reads this queue: the next start makes its own.
            logger().error("cannot watch files: %s", std::strerror(errno));
            ::close(s->fd);
            s->fd = -1;
            return false;
        }
        std::weak_ptr<State> weak = s;
        s->source->setEventHandler([weak] {
            if (auto live = weak.lock()) live->readable(live);
        });
        const int fd = s->fd;
        s->source->setCancelHandler([fd] { ::close(fd); });
        s->source->resume();
    }
    s->existed.clear();
    s->arm();
    s->started = true;
    s->armAgainIfUnsettled(s);
    if (s->sinceWhen != kFSEventStreamEventIdSinceNow) {
        // No history to replay: it is done at once, in a batch of its own.
        std::weak_ptr<State> weak = s;
        const FSEvent done{"", kFSEventStreamEventFlagHistoryDone, nextId()};
        s->queue->async([weak, done] {
            auto live = weak.lock();
            if (!live) return;
            Callback cb;
            std::shared_ptr<FSEventStream> owner;
            {
                std::lock_guard l(live->mutex);
                if (live->invalid || !live->started) return;
                cb = live->callback;
                owner = live->owner.lock();
            }
            if (cb && owner) cb(*owner, {done});
        });
    }
    return true;
}

void FSEventStream::stop() {
    std::lock_guard lock(state_->mutex);
    state_->started = false;
    for (const auto &entry : state_->watches) ::inotify_rm_watch(state_->fd, entry.first);
    state_->watches.clear();
    state_->pending.clear();
}

void FSEventStream::invalidate() {
    std::shared_ptr<dispatch::FdSource> source;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->invalid) return;
        state_->invalid = true;
        state_->started = false;
        source = std::move(state_->source);
        if (!source && state_->fd >= 0) ::close(state_->fd);
        state_->fd = -1;
        state_->watches.clear();
    }
    // The descriptor closes in the source's cancel handler.
    if (source) source->cancel();
}

}  // namespace platform::fsevents
