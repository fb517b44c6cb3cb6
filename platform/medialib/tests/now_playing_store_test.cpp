// The now-playing side of the media store: what the control plays is what
// every opener reads, artwork included; the player's seek and jump requests
// are kept in order and carried out (a jump past the queue changes nothing).

#include "platform/medialib/now_playing.h"

#include <gtest/gtest.h>

#include "platform/medialib/tests/in_process_media_service.h"
#include "tests/support/test_support.h"

namespace platform::medialib {
namespace {

std::vector<Track> twoTracks() {
    return {{101, true, "One", "Artist", "Album", 200, {0xFF, 0xD8, 0x00, 0x01}},
            {0, false, "Two", "Artist", "", 100, {}}};
}

TEST(NowPlayingStore, WhatTheControlPlaysIsWhatEveryOpenerReads) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto control = NowPlayingStore::open();
    auto reader = NowPlayingStore::open();
    ASSERT_TRUE(control && reader);
    EXPECT_FALSE(reader->playback());

    Playback p{"com.ovrin.Music", "Music", 42, true, 1.0, 0, 12.5, 1000.0, {24, 21}};
    ASSERT_TRUE(control->play(p, twoTracks()));
    auto got = reader->playback();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->app, "com.ovrin.Music");
    EXPECT_EQ(got->pid, 42);
    EXPECT_DOUBLE_EQ(got->elapsed, 12.5);
    EXPECT_EQ(got->commands, (std::vector<int32_t>{24, 21}));
    const auto queue = reader->queue();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].artwork, (Bytes{0xFF, 0xD8, 0x00, 0x01}));
    EXPECT_FALSE(queue[1].inLibrary);
    EXPECT_TRUE(queue[1].artwork.empty());
    EXPECT_FALSE(reader->trackAt(2));

    ASSERT_TRUE(control->stop());
    EXPECT_FALSE(reader->playback());
    EXPECT_TRUE(reader->queue().empty());
}

TEST(NowPlayingStore, SeeksAndJumpsAreRecordedInOrderAndCarriedOut) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = NowPlayingStore::open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->play({"com.ovrin.Music", "Music", 42, true, 1.0, 0, 0, 1000.0, {}}, twoTracks()));

    ASSERT_TRUE(store->seek(30.25));
    EXPECT_DOUBLE_EQ(store->playback()->elapsed, 30.25);
    ASSERT_TRUE(store->playIndex(1));
    EXPECT_EQ(store->playback()->index, 1u);
    EXPECT_DOUBLE_EQ(store->playback()->elapsed, 0);
    ASSERT_TRUE(store->playIndex(7));  // past the queue
    EXPECT_EQ(store->playback()->index, 1u);

    const auto requests = store->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].kind, "elapsed");
    EXPECT_DOUBLE_EQ(requests[0].value, 30.25);
    EXPECT_EQ(requests[1].kind, "index");
    EXPECT_DOUBLE_EQ(requests[2].value, 7);
}

TEST(NowPlayingStore, PausingHoldsTheElapsedTimeReached) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = NowPlayingStore::open();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->setPlaying(true));  // nothing to play
    ASSERT_TRUE(store->play({"app", "App", 1, false, 0.0, 0, 5, 0, {}}, twoTracks()));
    ASSERT_TRUE(store->setPlaying(false));
    auto p = store->playback();
    EXPECT_FALSE(p->playing);
    EXPECT_DOUBLE_EQ(p->elapsed, 5);  // a paused track does not move
    EXPECT_DOUBLE_EQ(p->rate, 0);
}

}  // namespace
}  // namespace platform::medialib
