#pragma once
// File-system event streams over inotify: a stream watches a list of paths
// and delivers, on its queue, batches of events (a path, flags and an
// event identifier each) at most every `latency` seconds.
//
// Identifiers grow through the life of the host (they start from the
// boot-time clock), so "start after the current identifier" means "from
// now on". The host keeps no history: a stream started from an earlier
// identifier is told at once that the replay of past events is done
// (kFSEventStreamEventFlagHistoryDone, a batch of its own).
//
// Without kFSEventStreamCreateFlagFileEvents an event names the watched
// path under which something changed; with it, the changed item itself.
// With kFSEventStreamCreateFlagWatchRoot a path that does not exist yet
// (or goes away) is watched through its nearest existing parent: its
// creation, removal or renaming is told as an event of the path with
// kFSEventStreamEventFlagRootChanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform::fsevents {

using FSEventStreamEventId = uint64_t;
using FSEventStreamCreateFlags = uint32_t;
using FSEventStreamEventFlags = uint32_t;

inline constexpr FSEventStreamEventId kFSEventStreamEventIdSinceNow = 0xFFFFFFFFFFFFFFFFull;

inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagNone = 0x00;
inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagWatchRoot = 0x04;
inline constexpr FSEventStreamCreateFlags kFSEventStreamCreateFlagFileEvents = 0x10;

inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagNone = 0x00;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagMustScanSubDirs = 0x01;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagHistoryDone = 0x10;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagRootChanged = 0x20;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemCreated = 0x100;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemRemoved = 0x200;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemInodeMetaMod = 0x400;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemRenamed = 0x800;
inline constexpr FSEventStreamEventFlags kFSEventStreamEventFlagItemModified = 0x1000;

// Bounds a stream keeps to.
inline constexpr size_t kMaxStreamPaths = 256;
inline constexpr size_t kMaxPathLength = 1024;

FSEventStreamEventId FSEventsGetCurrentEventId();

struct FSEvent {
    std::string path;
    FSEventStreamEventFlags flags = 0;
    FSEventStreamEventId id = 0;
};

class FSEventStream : public std::enable_shared_from_this<FSEventStream> {
  public:
    using Callback = std::function<void(FSEventStream &stream, const std::vector<FSEvent> &events)>;

    // Null for no paths, too many, or a path that is not absolute or too long.
    static std::shared_ptr<FSEventStream> create(Callback callback, std::vector<std::string> paths,
                                                 FSEventStreamEventId sinceWhen, double latency,
                                                 FSEventStreamCreateFlags flags);
    ~FSEventStream();
    FSEventStream(const FSEventStream &) = delete;
    FSEventStream &operator=(const FSEventStream &) = delete;

    // Before start.
    void setDispatchQueue(std::shared_ptr<dispatch::Queue> queue);
    // False when it has no queue, was invalidated, or inotify cannot be had.
    bool start();
    void stop();
    // For good; once it returns on the stream's queue no callback runs.
    void invalidate();
    const std::vector<std::string> &paths() const;

    struct State;
    explicit FSEventStream(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::fsevents
