#pragma once
// Data sources that merge: values posted from any thread are combined with
// bitwise OR and the handler runs once per burst on the source's queue, with
// the merged value, which then starts again from zero. A source is created
// suspended; suspensions are counted like a queue's, and posts that come
// while it is suspended wait, merged, for the last resume. cancel() stops it
// for good; dropping the last reference does too.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class DataOrSource : public std::enable_shared_from_this<DataOrSource> {
  public:
    using Handler = std::function<void(uintptr_t data)>;
    static std::shared_ptr<DataOrSource> create(std::shared_ptr<Queue> queue, Handler handler);
    ~DataOrSource();
    DataOrSource(const DataOrSource &) = delete;
    DataOrSource &operator=(const DataOrSource &) = delete;

    void mergeData(uintptr_t value);
    void suspend();
    // Resuming more than suspended is a programmer error.
    void resume();
    void cancel();

    struct State;

  private:
    struct Private {};

  public:
    DataOrSource(Private, std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
