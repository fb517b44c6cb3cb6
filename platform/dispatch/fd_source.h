#pragma once
// Read and write sources on a descriptor. The event handler runs on the
// source's queue whenever the descriptor is readable (or writable, or has
// hung up or failed) and the source is resumed: once per readiness, never
// twice at once, and again after it returns while the descriptor stays
// ready. A source is created suspended; suspensions are counted like a
// queue's. cancel() stops it for good: the cancel handler runs once, on the
// queue, after any event handler still running, and no event handler runs
// after it. The descriptor stays the caller's; close it only once the source
// is cancelled. Several sources may watch one descriptor.

#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class FdSource : public std::enable_shared_from_this<FdSource> {
  public:
    enum class Kind { Read, Write };
    using Handler = std::function<void()>;

    // Null when the descriptor cannot be watched (errno tells why).
    static std::shared_ptr<FdSource> create(int fd, Kind kind, std::shared_ptr<Queue> queue);
    ~FdSource();
    FdSource(const FdSource &) = delete;
    FdSource &operator=(const FdSource &) = delete;

    // Set both before the first resume().
    void setEventHandler(Handler handler);
    void setCancelHandler(Handler handler);
    void suspend();
    // Resuming more than suspended is a programmer error.
    void resume();
    void cancel();
    bool isCancelled() const;

    struct State;

  private:
    struct Private {};

  public:
    FdSource(Private, std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
