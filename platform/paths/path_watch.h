#pragma once
// Whether a few files or folders may have changed, asked without looking at
// them: a cache that would examine some paths before every use asks this
// instead, and examines them only when it answers that they changed.
//
// It rests on inotify, which queues a change before the call that made it
// returns: a change made (by any process) before changes() is called is
// always reported by that call or an earlier one.
//
// A watched file changes when it is created, removed, renamed or replaced,
// written to (unless its content is left out), or its attributes or link
// count change. A watched folder changes with any entry in it in the same
// ways. Either changes when a folder on the way to it does (a folder that
// does not exist yet is watched through the nearest one that does; a link
// on the way is watched together with the folders it leads through).
//
// When the watch cannot be kept (no inotify, too many watches, a full event
// queue, a path that is not absolute or holds "." or ".."), every entry is
// reported as changed, so the caller examines its paths as if there were no
// watch. Not thread-safe: one owner, or its own lock.
//
// A child forked without exec shares its parent's inotify queue, and either
// could take the other's events: the first call in the child (or anything
// that rebuilds there) leaves the inherited queue untouched, makes its own,
// and reports every entry as changed.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::paths {

class PathWatch {
  public:
    enum class Kind { File, Folder };
    struct Entry {
        std::string path;
        Kind kind = Kind::File;
        bool content = true;  // whether writes to the file (or the folder's files) count
        bool operator==(const Entry &) const = default;
    };
    static constexpr size_t kMaxEntries = 64;

    PathWatch() = default;
    ~PathWatch();
    PathWatch(const PathWatch &) = delete;
    PathWatch &operator=(const PathWatch &) = delete;

    // Watches these from now on, in place of what was watched before (the
    // same entries are kept watched as they are).
    void watch(std::vector<Entry> entries);
    // Which entries may have changed since the last call or since watch():
    // bit i for entries[i]; 0 when none did.
    uint64_t changes();

  private:
    struct Interest {
        std::string name;  // empty: any entry of the folder
        int entry;
        bool onTheWay;  // a folder (or link) on the way to the entry
        bool content;
    };
    void rebuild();
    bool watchChain(const std::string &path, int entry, bool onTheWay, int depth);
    bool addWatch(const std::string &folder, uint32_t mask, Interest interest);
    uint64_t all() const;
    void leaveInheritedQueue();

    std::vector<Entry> entries_;
    int fd_ = -1;     // the inotify instance
    int ready_ = -1;  // an epoll instance holding fd_, or none
    unsigned forks_ = 0;  // forks this process descends from when fd_ was made
    bool broken_ = true;
    bool rebuildNeeded_ = false;
    std::unordered_map<int, std::vector<Interest>> interests_;  // by watch descriptor
};

// One path under the data root, for a cache of what was read there: stale()
// says whether that may be out of date (nothing kept yet, the root moved, or
// the watch told of a change). To read again, resolve() gives the path as it
// resolves now and watches it, before the read; keep() then keeps the read
// unless the root moved meanwhile. Not thread-safe: one owner, or its lock.
class ResolvedPathWatch {
  public:
    ResolvedPathWatch(std::string path, PathWatch::Kind kind, bool content)
        : path_(std::move(path)), kind_(kind), content_(content) {}

    bool stale();
    const std::string &resolve();
    void keep();

  private:
    const std::string path_;
    const PathWatch::Kind kind_;
    const bool content_;
    PathWatch watch_;
    std::string root_, resolved_;
    std::string keptRoot_;  // empty: nothing kept
};

}  // namespace platform::paths
