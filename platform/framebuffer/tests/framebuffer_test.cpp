// The external display's hot-plug listeners.

#include "platform/framebuffer/framebuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace platform::framebuffer;
using corvel::testing::waitUntil;

// A listener hears the changes one at a time and in the order they were
// made: one that set its display up for an attach never finds a detach
// that came after it overtaking it.
TEST(FramebufferHotPlug, AListenerHearsEachAttachAndDetachInTurnAndInOrder) {
    struct Heard {
        std::mutex mutex;
        std::vector<bool> changes;
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
    };
    auto heard = std::make_shared<Heard>();
    auto display = Framebuffer::open(kExternalDisplay);
    ASSERT_TRUE(display);
    display->setHotPlugCallback([heard](bool attached) {
        if (heard->inside.fetch_add(1) != 0) heard->overlapped = true;
        std::this_thread::yield();
        {
            std::lock_guard lock(heard->mutex);
            heard->changes.push_back(attached);
        }
        heard->inside.fetch_sub(1);
    });
    constexpr size_t kChanges = 200;
    for (size_t i = 0; i < kChanges; ++i) {
        if (i % 2 == 0) attachExternalDisplay(640, 480);
        else detachExternalDisplay();
    }
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(heard->mutex);
        return heard->changes.size() == kChanges;
    }));
    EXPECT_FALSE(heard->overlapped);
    std::lock_guard lock(heard->mutex);
    for (size_t i = 0; i < kChanges; ++i) ASSERT_EQ(heard->changes[i], i % 2 == 0) << "change " << i;
    EXPECT_FALSE(display->attached());
}

}  // namespace
