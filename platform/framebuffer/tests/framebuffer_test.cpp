// The external display's hot-plug listeners.

#include "platform/framebuffer/framebuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::framebuffer;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

bool wholePng(const std::string &bytes) {
    static const std::string kEnd("IEND\xae\x42\x60\x82", 8);
    return bytes.size() > kEnd.size() && bytes.compare(0, 4, "\x89PNG") == 0 && bytes.ends_with(kEnd);
}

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

// A frame is seen whole or not at all: one that is listed, and the newest
// one, are never found half written while a swap writes the next.
TEST(FramebufferFrames, AFrameIsListedAndTheNewestShownOnlyOnceWhole) {
    TempRoot root;
    auto display = Framebuffer::open(kInternalDisplay);
    ASSERT_TRUE(display);
    auto surface = Surface::create(64, 64);
    ASSERT_TRUE(surface);
    display->swapSetLayer(0, surface);
    ASSERT_TRUE(display->swapEnd());
    constexpr int kSwaps = 70;
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; i < kSwaps; ++i) {
            for (size_t y = 0; y < surface->height(); ++y)
                for (size_t x = 0; x < surface->width(); ++x) surface->row(y)[x] = 0xFF000000u | uint32_t(i * 4099 + x * y);
            display->swapBegin();
            display->swapSetLayer(0, surface);
            display->swapEnd();
        }
        done = true;
    });
    std::vector<std::string> torn;
    while (!done) {
        const auto frames = copyFramePaths();
        if (!frames.empty())
            if (const std::string bytes = readFile(frames.back()); !bytes.empty() && !wholePng(bytes))
                torn.push_back(frames.back());
        if (const std::string bytes = readFile(framesFolder() + "/latest.png"); !wholePng(bytes))
            torn.push_back("latest.png");
    }
    swapper.join();
    EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads, the first " << torn.front();
    const auto frames = copyFramePaths();
    ASSERT_EQ(frames.size(), kFramesKept);
    for (const auto &f : frames) EXPECT_TRUE(wholePng(readFile(f))) << f;
    EXPECT_EQ(readFile(framesFolder() + "/latest.png"), readFile(frames.back()));
}

// A swap killed while it writes the frame shows nothing half written, and
// what it was writing goes with the next swap.
TEST(FramebufferFrames, AKilledSwapsTemporaryGoesWithTheNextSwap) {
    TempRoot root;
    auto display = Framebuffer::open(kInternalDisplay);
    ASSERT_TRUE(display);
    auto surface = Surface::create(64, 64);
    ASSERT_TRUE(surface);
    display->swapSetLayer(0, surface);
    ASSERT_TRUE(display->swapEnd());
    ASSERT_TRUE(corvel::testing::killedWhileWriting([&] { display->swapEnd(); }));
    const std::string folder = framesFolder();
    ASSERT_EQ(corvel::testing::entryNames(folder).size(), 3u);
    EXPECT_TRUE(wholePng(readFile(folder + "/latest.png")));

    corvel::testing::ageEntries(folder);
    ASSERT_TRUE(display->swapEnd());
    for (const auto &name : corvel::testing::entryNames(folder))
        EXPECT_TRUE(name == "latest.png" || (name.starts_with("frame-") && name.ends_with(".png"))) << name;
    EXPECT_EQ(copyFramePaths().size(), 2u);
}

}  // namespace
