#pragma once
// Ordered delivery of events to a handler on a queue. Events wait until the
// inbox is active; at most one drain is scheduled at a time, so a change of
// queue never reorders them. After the final event has been handled the
// handler is released (which breaks cycles through closures that hold their
// own connection) and nothing more is delivered. What the final event was
// pushed with (its connection) is held until that event has been handled, so
// handlers of the events before it still find their connection.
//
// An I/O thread that pushed events delivers them itself (deliverHere) when
// the queue is free, which saves a thread hop; otherwise they go to the
// queue as usual.
//
// An event may carry a cost (the memory and descriptors a received message
// holds); the release handler is told each cost once its event has been
// handled. A recycle handler, told of every handled event, may first take
// what one holds to free it elsewhere; it is told whether more events wait
// behind it.
// Internal to the IPC library.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/ipc/io_loop.h"

namespace platform::ipc::detail {

struct Cost {
    size_t bytes = 0;
    size_t descriptors = 0;
    bool empty() const { return bytes == 0 && descriptors == 0; }
    Cost &operator+=(const Cost &o) {
        bytes += o.bytes;
        descriptors += o.descriptors;
        return *this;
    }
};

// Whether this thread may run the queue's work itself: an I/O thread that may
// block, for any queue but the main queue (or one that runs on it), whose
// work belongs to the main thread.
inline bool mayDeliverHere(const std::shared_ptr<dispatch::Queue> &queue) {
    if (!IoLoop::onIoThread()) return false;
    static const dispatch::Queue *const main = dispatch::Queue::main().get();  // lives as long as the process
    if (queue.get() == main) return false;
    for (auto q = queue->target(); q; q = q->target())
        if (q.get() == main) return false;
    return IoLoop::shared().mayBlockHere();
}

// Runs the block on the queue: through sync() from this thread when it may,
// else later on the queue.
inline void deliverOn(const std::shared_ptr<dispatch::Queue> &queue, dispatch::Block block) {
    if (mayDeliverHere(queue))
        queue->sync(block);
    else
        queue->async(std::move(block));
}

// Set while a handler runs: more events of its inbox follow in this turn.
inline thread_local bool tMoreEventsFollow = false;

template <class Event>
class Inbox : public std::enable_shared_from_this<Inbox<Event>> {
  public:
    using Handler = std::function<void(const Event &)>;
    using ReleaseHandler = std::function<void(const Cost &cost)>;
    using RecycleHandler = std::function<void(Event &event, const Cost &cost, bool moreWait)>;

    explicit Inbox(std::shared_ptr<dispatch::Queue> queue, ReleaseHandler release = {}, RecycleHandler recycle = {})
        : queue_(std::move(queue)), release_(std::move(release)), recycle_(std::move(recycle)) {}

    void setHandler(Handler handler) {
        std::lock_guard lock(mutex_);
        if (!finished_) handler_ = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    }
    void setQueue(std::shared_ptr<dispatch::Queue> queue) {
        std::lock_guard lock(mutex_);
        if (queue) queue_ = std::move(queue);
    }
    std::shared_ptr<dispatch::Queue> queue() const {
        std::lock_guard lock(mutex_);
        return queue_;
    }
    void activate() {
        std::lock_guard lock(mutex_);
        active_ = true;
        scheduleLocked();
    }
    bool isActive() const {
        std::lock_guard lock(mutex_);
        return active_;
    }

    // With schedule false the caller, an I/O thread, calls deliverHere() next.
    // False when the event came after the last one and was dropped.
    bool push(Event event, bool schedule = true, Cost cost = {}) {
        std::lock_guard lock(mutex_);
        if (finalQueued_) return false;
        events_.push_back(Entry{std::move(event), cost});
        if (schedule) scheduleLocked();
        return true;
    }

    void deliverHere() {
        std::shared_ptr<dispatch::Queue> queue;
        {
            std::lock_guard lock(mutex_);
            if (!active_ || scheduled_ || events_.empty() || finished_) return;
            scheduled_ = true;
            queue = queue_;
        }
        auto self = this->shared_from_this();
        if (mayDeliverHere(queue))
            queue->sync([this] { drain(); });  // self keeps the inbox until sync returns
        else
            queue->async([self] { self->drain(); });
    }
    // The last event. With dropPending, events not yet handled are discarded
    // and the sum of their costs returned (for the caller to release once it
    // holds no locks); forceActive delivers it even when the inbox was never
    // activated; holder is kept until the final event has been handled.
    Cost pushFinal(Event event, bool dropPending, bool forceActive, std::shared_ptr<void> holder = nullptr) {
        std::lock_guard lock(mutex_);
        if (finalQueued_) return {};
        holder_ = std::move(holder);
        Cost dropped;
        if (dropPending) {
            for (const Entry &e : events_) dropped += e.cost;
            events_.clear();
        }
        events_.push_back(Entry{std::move(event), {}});
        finalQueued_ = true;
        if (forceActive) active_ = true;
        scheduleLocked();
        return dropped;
    }

  private:
    void scheduleLocked() {
        if (!active_ || scheduled_ || events_.empty() || finished_) return;
        scheduled_ = true;
        auto self = this->shared_from_this();
        queue_->async([self] { self->drain(); });
    }

    void drain() {
        // A batch at a time, so other work on a busy serial queue gets its turn.
        for (int i = 0; i < kTurn; ++i) {
            Event event;
            Cost cost;
            std::shared_ptr<const Handler> handler;
            std::shared_ptr<void> holder;
            bool last;
            bool more;
            bool waiting;  // events queued behind this one
            {
                std::lock_guard lock(mutex_);
                if (events_.empty() || finished_) {
                    scheduled_ = false;
                    return;
                }
                event = std::move(events_.front().event);
                cost = events_.front().cost;
                events_.pop_front();
                last = finalQueued_ && events_.empty();
                waiting = !events_.empty();
                more = i + 1 < kTurn && waiting;
                handler = handler_;
                if (last) {
                    finished_ = true;
                    handler_ = nullptr;
                    holder = std::move(holder_);
                }
            }
            if (handler) {
                const bool outer = tMoreEventsFollow;
                tMoreEventsFollow = more;
                (*handler)(event);
                tMoreEventsFollow = outer;
            }
            if (recycle_) recycle_(event, cost, waiting);
            if (!cost.empty() && release_) {
                event = Event();  // what it held goes before it is given back
                release_(cost);
            }
            if (last) {
                handler = nullptr;
                {
                    std::lock_guard lock(mutex_);
                    scheduled_ = false;
                }
                holder.reset();  // may end the connection, and with it this inbox
                return;
            }
        }
        std::lock_guard lock(mutex_);
        scheduled_ = false;
        scheduleLocked();
    }

    static constexpr int kTurn = 32;

    struct Entry {
        Event event;
        Cost cost;
    };

    mutable std::mutex mutex_;
    std::shared_ptr<dispatch::Queue> queue_;
    const ReleaseHandler release_;
    const RecycleHandler recycle_;
    std::shared_ptr<const Handler> handler_;
    std::shared_ptr<void> holder_;
    std::deque<Entry> events_;
    bool active_ = false;
    bool scheduled_ = false;
    bool finalQueued_ = false;
    bool finished_ = false;
};

}  // namespace platform::ipc::detail
