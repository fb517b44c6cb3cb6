// corvel-mediactl as a process edits the store every other opener reads:
// items, playlists, the log, stations, switches and the player; bad
// arguments change nothing.

#include <gtest/gtest.h>

#include "platform/medialib/media_library.h"
#include "platform/medialib/tests/in_process_media_service.h"
#include "tests/support/test_support.h"

namespace platform::medialib {
namespace {

int control(const std::vector<std::string> &args) {
    auto child = corvel::testing::ChildProcess::start(MEDIACTL_PATH, args);
    const auto status = child.wait(std::chrono::seconds(20));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(MediaControl, EditsReachTheStoreAndBadArgumentsChangeNothing) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root, {{MEDIACTL_PATH, {{kControlEntitlement, Value(true)}}}});
    ASSERT_TRUE(service.running());
    auto store = Store::open();
    ASSERT_TRUE(store);
    const std::string device = store->deviceLibrary()->uniqueIdentifier;

    EXPECT_EQ(control({"item", "device", "0x10", "title=Song", "type=2", "duration=1.5", "cached"}), 0);
    EXPECT_EQ(control({"playlist", device, "9", "name=Trip", "items=16,17", "folder", "smart"}), 0);
    EXPECT_EQ(control({"delete-item", "device", "99"}), 1);
    // A library that is not listed (a misspelt name) takes nothing.
    EXPECT_EQ(control({"item", "devcie", "0x11", "title=Lost"}), 1);
    EXPECT_EQ(control({"item", "device", "nope"}), 2);
    EXPECT_EQ(control({"playlist", "device", "9", "items=1,x"}), 2);
    EXPECT_EQ(control({"stations", "Recent:A,B", "Yours:C"}), 0);
    EXPECT_EQ(control({"cloud", "off"}), 0);
    EXPECT_EQ(control({"subscription", "1"}), 0);
    EXPECT_EQ(control({"player", "paused"}), 0);
    // A track's length is a finite number of seconds, typed.
    EXPECT_EQ(control({"now-playing", "track", "Song", "inf"}), 2);
    EXPECT_EQ(control({"now-playing", "track", "Song", ""}), 2);
    // Its other numbers are as typed too: none negative, none past its range.
    EXPECT_EQ(control({"now-playing", "asset", "16", "99999999999999999999"}), 2);
    EXPECT_EQ(control({"now-playing", "asset", "-1", "0"}), 2);
    EXPECT_EQ(control({"now-playing", "statuses", "-18446744073709551615"}), 2);
    EXPECT_EQ(control({"now-playing", "queue", "1", "-1", "5"}), 2);

    const auto item = store->item(device, 0x10);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title, "Song");
    EXPECT_EQ(item->mediaType, kMediaTypePodcast);
    EXPECT_EQ(item->playbackDuration, 1.5);
    EXPECT_FALSE(item->inLibrary);
    EXPECT_FALSE(store->item("devcie", 0x11));
    const auto playlist = store->playlist(device, 9);
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist->items, (std::vector<uint64_t>{16, 17}));
    EXPECT_EQ(playlist->isFolder, true);
    EXPECT_EQ(playlist->attributes, kPlaylistAttributeSmart);
    EXPECT_EQ(store->changesSince(device, std::nullopt).size(), 2u);
    EXPECT_EQ(store->stationGroups(), (std::vector<StationGroup>{{"Recent", {"A", "B"}}, {"Yours", {"C"}}}));
    EXPECT_FALSE(store->cloudTracksShown());
    EXPECT_EQ(store->subscriptionCapabilities(), 1u);
    EXPECT_EQ(store->playerState(), PlayerState::Paused);

    // The sample library, as ./dev run seeds it.
    EXPECT_EQ(control({"sample"}), 0);
    EXPECT_TRUE(store->radioEnabled());
    EXPECT_EQ(store->libraries().size(), 2u);
    EXPECT_EQ(store->items(device).size(), 4u);
    EXPECT_FALSE(store->stationGroups().empty());
}

}  // namespace
}  // namespace platform::medialib
