// The passes framework's work queue and its bitmap encoding.

#include <gtest/gtest.h>

#include <cairo.h>

#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/passes/bitmap_image.h"
#include "platform/passes/pass_views.h"
#include "platform/passes/work_queue.h"
#include "tests/support/test_support.h"

namespace passes = platform::passes;
namespace dispatch = platform::dispatch;
using namespace std::chrono_literals;

namespace {

// Item 1 keeps its completion instead of calling it, so items 2 and 3 must stay queued until
// another thread completes it.
TEST(TTKWorkQueueTest, AnItemHoldsTheQueueUntilItCompletesOnce) {
    auto queue = dispatch::Queue::createSerial("test.workqueue");
    auto work = passes::TTKWorkQueue::createWithQueue(queue);
    ASSERT_TRUE(work);
    work->setWorkQueueName("TicketDrawHost");
    EXPECT_EQ(work->workQueueName(), "TicketDrawHost");
    std::mutex mutex;
    std::vector<int> started;
    passes::TTKWorkQueue::Completion first;
    work->performWork([&](passes::TTKWorkQueue::Completion done) {
        EXPECT_TRUE(queue->isCurrent());
        std::lock_guard lock(mutex);
        started.push_back(1);
        first = done;  // completed later, from another thread
    });
    for (int i = 2; i <= 3; ++i)
        work->performWork([&, i](passes::TTKWorkQueue::Completion done) {
            {
                std::lock_guard lock(mutex);
                started.push_back(i);
            }
            done();
            // Were this second call counted, item 2 would advance the queue twice, and
            // pendingCount() could reach 0 before item 3 had run.
            done();  // counts once
        });
    ASSERT_TRUE(corvel::testing::waitUntil([&] { std::lock_guard lock(mutex); return first != nullptr; }, 10s));
    // The queue is serial, so an item wrongly dispatched behind the first would have run by the
    // time this empty block returns.
    queue->sync([] {});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(started, std::vector<int>{1});
    }
    // Two items still waiting plus the one running, which has returned but not completed.
    EXPECT_EQ(work->pendingCount(), 3u);
    std::thread([&] { first(); first(); }).join();
    // The count reaches 0 only when item 3's completion finds nothing left to start, so the list
    // below is final.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return work->pendingCount() == 0; }, 10s));
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(passes::TTKWorkQueue::createWithQueue(nullptr));
}

TEST(TTKBitmapImageTest, TheEncodingCarriesSizeScaleAndPixelsAndRefusesWhatIsNoneOfIt) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 7, 3);
    cairo_t *cr = cairo_create(s);
    cairo_set_source_rgba(cr, 1, 0, 0, 1);
    cairo_rectangle(cr, 2, 1, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    auto bitmap = passes::TTKBitmapImage::createWithCGImageRef(s, 2);
    cairo_surface_destroy(s);
    ASSERT_TRUE(bitmap);
    const auto data = bitmap->encodedImage();
    // The pixels take 7 * 3 * 4 = 84 bytes after 20 others, 104 in all.
    EXPECT_EQ(data.size(), 20u + 7 * 3 * 4);
    auto back = passes::TTKBitmapImage::createWithEncodedImage(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width(), 7);
    EXPECT_EQ(back->height(), 3);
    EXPECT_EQ(back->scale(), 2);
    // The rectangle covers exactly this pixel, so no edge blending occurs: opaque red in ARGB32 is
    // 0xFFFF0000, and pixels never drawn stay 0.
    EXPECT_EQ(back->pixelAt(2, 1), 0xFFFF0000u);
    EXPECT_EQ(back->pixelAt(0, 0), 0u);

    auto cut = data;
    cut.pop_back();
    auto wide = data;
    // Read lowest byte first, these four make 0x7FFFFFFF, the largest signed 32-bit value, while
    // the data keeps its 104 bytes.
    wide[8] = 0xFF, wide[9] = 0xFF, wide[10] = 0xFF, wide[11] = 0x7F;
    auto version = data;
    version[4] = 2;
    for (const auto &bad : {platform::Value::Bytes{}, cut, wide, version})
        EXPECT_FALSE(passes::TTKBitmapImage::createWithEncodedImage(bad));
    EXPECT_FALSE(passes::TTKBitmapImage::createWithCGImageRef(nullptr));
}

}  // namespace
