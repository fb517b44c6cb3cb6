/*
 * Checks that values merged into a DataOrSource are combined by bitwise OR into one delivery, and
 * that suspension and cancellation hold deliveries back. An empty sync on the serial queue serves
 * as a barrier: deliveries queued before it have run by the time the list is read.
 */
#include "platform/dispatch/data_source.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace platform::dispatch {
namespace {

struct Seen {
    std::mutex mutex;
    std::vector<uintptr_t> values;
    std::vector<uintptr_t> get() {
        std::lock_guard lock(mutex);
        return values;
    }
};

TEST(DataOrSourceTest, PostsWhileSuspendedAreMergedIntoOneDeliveryAtTheLastResume) {
    auto queue = Queue::createSerial("test.data-or");
    auto seen = std::make_shared<Seen>();
    auto source = DataOrSource::create(queue, [seen](uintptr_t v) {
        std::lock_guard lock(seen->mutex);
        seen->values.push_back(v);
    });
    source->mergeData(1);
    source->mergeData(4);
    source->suspend();
    source->resume();  // still under the suspension it was created with
    queue->sync([] {});
    EXPECT_TRUE(seen->get().empty());
    source->resume();
    queue->sync([] {});
    EXPECT_EQ(seen->get(), std::vector<uintptr_t>{5});

    // A burst posted while the queue is busy is one delivery.
    queue->sync([&] {
        // This block occupies the serial queue, so no delivery can come between the merges: 2 | 2
        // | 8 is 10, where a sum would be 12.
        source->mergeData(2);
        source->mergeData(2);
        source->mergeData(8);
    });
    queue->sync([] {});
    EXPECT_EQ(seen->get(), (std::vector<uintptr_t>{5, 10}));

    source->mergeData(0);
    source->cancel();
    source->mergeData(1);
    queue->sync([] {});
    EXPECT_EQ(seen->get(), (std::vector<uintptr_t>{5, 10}));
}

}  // namespace
}  // namespace platform::dispatch
