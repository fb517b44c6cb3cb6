// Playback requests reach the stand-in's player or an app's playback queue,
// and the radio library sends its stations, against the real store.

#include <gtest/gtest.h>

#include "accessory/features/media_library.h"
#include "accessory/features/tests/media_library_fixture.h"

namespace accessory {
namespace {

using namespace media_testing;
using platform::medialib::Item;
using platform::medialib::PlayerState;
using platform::medialib::Playlist;
using platform::medialib::PlayRequest;
using platform::medialib::StationGroup;

// Eight bytes per value, most significant first, with no separators: the form in which item and
// collection identifiers are sent.
Bytes u64s(std::initializer_list<uint64_t> values) {
    Bytes b;
    for (uint64_t v : values)
        for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}
// The low n bytes of v, most significant first: be(1, 4) gives 00 00 00 01.
Bytes be(uint64_t v, int n) {
    Bytes b;
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// Songs 4 and 5 share album 40, while song 6 sits alone in album 41, so that playing album 40
// shows whether other albums stay out. Items and the radio switch are in the store before the
// start message, so the libraries are first built with both in place.
class PlaybackTest : public MediaLibraryTest {
  protected:
    void SetUp() override {
        MediaLibraryTest::SetUp();
        lib_ = device_.uniqueIdentifier;
        put(1, "Episode A", platform::medialib::kMediaTypePodcast);
        put(2, "Episode B", platform::medialib::kMediaTypeVideoPodcast);
        put(3, "Episode C", platform::medialib::kMediaTypePodcast);
        put(4, "Song", platform::medialib::kMediaTypeMusic, 40);
        put(5, "Another Song", platform::medialib::kMediaTypeMusic, 40);
        put(6, "Elsewhere", platform::medialib::kMediaTypeMusic, 41);
        ASSERT_TRUE(control_->setRadioEnabled(true));
        ASSERT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
        drain();
    }
    void put(uint64_t pid, const std::string &title, uint32_t types, std::optional<uint64_t> album = std::nullopt) {
        Item item;
        item.persistentID = pid;
        item.title = title;
        item.mediaType = types;
        item.albumPersistentID = album;
        ASSERT_TRUE(control_->putItem(lib_, item));
    }
    // What the player was told after the feature's queue ran.
    std::vector<PlayRequest> played() {
        // Handlers return before the player is told, so the queue is drained first. Log lines
        // written by that work can also be checked only after this call.
        drain();
        return control_->played();
    }
    // The store's own identifier, used for changes through control_; requests name the library by
    // deviceUID(), which has a suffix.
    std::string lib_;
};

// first is an index into items as sent, while "first=" in the expected queue is the identifier of
// the item found there.
struct RouteCase {
    const char *name;
    std::vector<uint64_t> items;
    uint32_t first;
    PlayRequest expected;
};

class RouteTest : public PlaybackTest, public ::testing::WithParamInterface<RouteCase> {
  protected:
    void SetUp() override {
        // What another app's queue holds is recorded before its settling
        // pause, which is shortened.
        ASSERT_TRUE(platform::prefs::setValue(kAcp2LinkPreferencesDomain, "Acp2AppQueueSettle", Value(int64_t{10})));
        Acp2SynchronizePreferences(kAcp2LinkPreferencesDomain);
        PlaybackTest::SetUp();
    }
};

// The identifiers travel joined in one parameter, eight bytes each, and the index as four bytes.
// One request must reach one app only, whatever mix of types it holds.
TEST_P(RouteTest, ItemsGoToTheAppTheirMediaTypesSelect) {
    const RouteCase &c = GetParam();
    Bytes ids;
    for (uint64_t id : c.items) {
        const Bytes one = u64s({id});
        ids.insert(ids.end(), one.begin(), one.end());
    }
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryItems, {{0, ids}, {1, be(c.first, 4)}, {2, text(deviceUID())}}), 0);
    const auto got = played();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].app, c.expected.app);
    EXPECT_EQ(got[0].queue, c.expected.queue);
}

// Items 1 to 3 mix podcasts and video podcasts and still go to the podcast app; one song among
// them sends the whole list to the music app. Index 1 of 1,2,3 starts at item 2. Index 2 of a list
// of two is out of range and falls back to the first item, 4. Unknown 99 is taken out, so index 0
// means item 5.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(RouteCase{"ThreePodcasts", {1, 2, 3}, 1, {"com.ovrin.podcasts", "items 1,2,3 first=2"}},
                      RouteCase{"PodcastsAndASong", {1, 2, 4}, 0, {"com.ovrin.Music", "items 1,2,4 first=1"}},
                      RouteCase{"IndexAtTheCountStartsAtTheFirst", {4, 5}, 2, {"com.ovrin.Music", "items 4,5 first=4"}},
                      RouteCase{"UnknownIdentifiersAreLeftOut", {99, 5}, 0, {"com.ovrin.Music", "items 5 first=5"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Only the malformed list is refused by status, as three bytes cannot hold an eight-byte
// identifier. A missing list, unknown items and an unknown library all answer 0, so the empty
// player and the log lines are what show that nothing came of them.
TEST_F(PlaybackTest, BadItemListsAndUnknownItemsPlayNothing) {
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryItems, {{0, Bytes{1, 2, 3}}, {2, text(deviceUID())}}),
              kAcp2MediaStatusInvalid);
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryItems, {{2, text(deviceUID())}}), 0);
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryItems, {{0, u64s({98, 99})}, {2, text(deviceUID())}}), 0);
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryItems, {{0, u64s({4})}, {2, text("NOPE")}}), 0);
    EXPECT_TRUE(played().empty());
    EXPECT_TRUE(log_.contains("PlaybackOfItems: No valid tracks to playback!"));
    EXPECT_TRUE(log_.contains("No libraryInfo or shuttingDown for libUID=NOPE"));
}

TEST_F(PlaybackTest, CollectionsPlayTheirItemsByTitleAndBadOnesNothing) {
    Playlist plain;
    plain.persistentID = 70;
    // "Another Song" (5) sorts before "Song" (4), so the stored order and the order by title agree
    // here. The album gives the same 5,4, although its items were added the other way round.
    plain.items = {5, 4};
    ASSERT_TRUE(control_->putPlaylist(lib_, plain));
    // An album, starting at the item given.
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryCollection,
                      {{0, u64s({40})}, {1, Bytes{2}}, {3, text(deviceUID())}, {4, u64s({4})}}),
              0);
    // Not a Savant mix; a type out of range; no collection.
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryCollection, {{0, u64s({70})}, {1, Bytes{6}}, {3, text(deviceUID())}}), 0);
    // Without parameter 1 the type counts as 8, which is out of range; the log line checked below
    // shows that number.
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryCollection, {{0, u64s({70})}, {3, text(deviceUID())}}), 0);
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryCollection, {{1, Bytes{2}}, {3, text(deviceUID())}}), 0);
    // A playlist from an index.
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryCollection,
                      {{0, u64s({70})}, {1, Bytes{0}}, {2, be(1, 4)}, {3, text(deviceUID())}}),
              0);
    // Five requests were delivered and two play, in the order delivered. The others answered 0 as
    // well, so this count is the check on them.
    const auto got = played();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].queue, "items 5,4 first=4");
    // The same text as the album's, reached another way: index 1 of 5,4 is item 4, whereas the
    // album request named item 4 itself.
    EXPECT_EQ(got[1].queue, "items 5,4 first=4");
    EXPECT_TRUE(log_.contains("no Savant mix playlist for pid=70"));
    EXPECT_TRUE(log_.contains("Invalid type(8) for libUID="));
}

TEST_F(PlaybackTest, CurrentSelectionResumesAPausedPlayerAndQueuesAllSongsWhenStopped) {
    ASSERT_TRUE(control_->setPlayerState(PlayerState::Paused));
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryCurrentSelection, {{0, text(deviceUID())}}), 0);
    // Resuming hands the player no new queue. This call also drains the feature's queue, so the
    // state read next is the one after the request.
    EXPECT_TRUE(played().empty());
    EXPECT_EQ(control_->playerState(), PlayerState::Playing);

    ASSERT_TRUE(control_->setPlayerState(PlayerState::Stopped));
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryCurrentSelection, {{0, text(deviceUID())}}), 0);
    // Without a library identifier the request answers 0 and plays nothing; only two of these four
    // requests show up below.
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryCurrentSelection), 0);
    // All songs, from an item; without parameter 1 nothing.
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibrarySpecial, {{0, text(deviceUID())}, {1, {}}, {2, u64s({5})}}), 0);
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibrarySpecial, {{0, text(deviceUID())}}), 0);
    const auto got = played();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].queue, "all-songs");
    EXPECT_EQ(got[1].queue, "all-songs first=5");
    EXPECT_EQ(control_->playerState(), PlayerState::Playing);
}

// --- The radio library ---

struct RadioCase {
    const char *name;
    int64_t limit;
    std::vector<uint16_t> properties;
    std::vector<uint64_t> ids;
    std::vector<std::string> names;
    std::string lastRevision;
};

class RadioTest : public PlaybackTest, public ::testing::WithParamInterface<RadioCase> {
  protected:
    // The stations are asked on another queue; a loaded machine must not hit the wait's bound.
    void SetUp() override {
        // The bounds are shared by the whole process, so they are raised before the libraries
        // exist and put back in TearDown after the connection is gone. Otherwise the long wait
        // would carry over into later tests.
        Acp2MediaLibraryInfo::setWaitBoundsForTesting(std::chrono::seconds(5), std::chrono::seconds(60));
        PlaybackTest::SetUp();
    }
    void TearDown() override {
        PlaybackTest::TearDown();
        Acp2MediaLibraryInfo::setWaitBoundsForTesting(std::chrono::seconds(5), std::chrono::seconds(2));
    }
};

TEST_P(RadioTest, EveryStationIsARecordNumberedAcrossGroups) {
    const RadioCase &c = GetParam();
    // Each case needs its limit in place before the update is requested, as the limit decides how
    // many stations are sent and how they are numbered.
    ASSERT_TRUE(platform::prefs::setValue(kAcp2LinkPreferencesDomain, "MaxVeerStations", Value(c.limit)));
    Acp2SynchronizePreferences(kAcp2LinkPreferencesDomain);
    std::vector<StationGroup> groups(2);
    groups[0].title = "Recent";
    groups[0].stations = {"A", "B", "C"};
    groups[1].title = "Yours";
    groups[1].stations = {"D", "E"};
    ASSERT_TRUE(control_->setStationGroups(groups));
    Bytes props;
    // Each wanted property is an empty child of four bytes, its ID in the last one, so this form
    // holds only IDs below 256.
    for (uint16_t id : c.properties) props.insert(props.end(), {0, 4, 0, static_cast<uint8_t>(id)});
    // With no properties parameter 3 is left out entirely rather than sent empty.
    if (props.empty())
        EXPECT_EQ(deliver(kAcp2MsgStartMediaLibraryUpdate, {{0, text(radioUID())}, {4, {}}}), 0);
    else
        EXPECT_EQ(deliver(kAcp2MsgStartMediaLibraryUpdate, {{0, text(radioUID())}, {3, props}, {4, {}}}), 0);
    drain();
    auto radio = feature()->libraryList().at(radioUID());
    std::vector<std::vector<Param>> updates;
    // The updates are made on the radio library's own queue, which drain() does not cover. Each
    // try waits for that queue and reads the sent messages afresh; without the clear() a second
    // try would count records twice. The end is reached when the last update has 100 in parameter
    // 7.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        radio->libraryUpdateQ()->sync([] {});
        updates.clear();
        for (auto &m : connection_->sent())
            if (m->getMsgID() == kAcp2MsgMediaLibraryUpdate) updates.push_back(topLevel(*m));
        return !updates.empty() && find(updates.back(), 7)->number() == 100;
    }));
    std::vector<uint64_t> ids;
    std::vector<std::string> names;
    // Records are gathered across all updates, so the check does not depend on how many stations
    // one message holds.
    for (const auto &u : updates)
        for (const Param &p : u)
            if (p.id == 3) {
                const auto record = parseChildren(p.data);
                // Qualified because the local ids hides the function. The comparison includes
                // order: a request for {1, 0, 6} must give records whose children come as 1, 0, 6.
                ASSERT_EQ(media_testing::ids(record), c.properties);
                ids.push_back(find(record, 0)->number());
                names.push_back(find(record, 1)->string());
                EXPECT_EQ(find(record, 6)->number(), 1u);
            }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(names, c.names);
    // Needed for the case without properties too: it sends no records, yet at least one update
    // must arrive and its first must hold parameter 6.
    EXPECT_TRUE(find(updates[0], 6));
    // The revision equals the number of stations within the limit: "4" under a limit of four, and
    // "5" even when no record is sent.
    EXPECT_EQ(find(updates.back(), 1)->string(), c.lastRevision);

    // The stations the accessory saw are the ones it can play.
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryCollection,
                      {{0, u64s({uint64_t{2} << 32 | 2})}, {1, Bytes{7}}, {3, text(radioUID())}}),
              0);
    // Group 2 has two stations, so number 5 in it finds none. The request still answers 0; the log
    // line and the single play below tell the two apart.
    EXPECT_EQ(deliver(kAcp2MsgPlayMediaLibraryCollection,
                      {{0, u64s({uint64_t{2} << 32 | 5})}, {1, Bytes{7}}, {3, text(radioUID())}}),
              0);
    const auto got = played();
    ASSERT_EQ(got.size(), 1u);
    // 2 << 32 | 2 is group 2, station 2, which is "E". This is expected in all four cases, even
    // under the limit of four, where the records stop at "D".
    EXPECT_EQ(got[0].queue, "station 2:2 E");
    EXPECT_TRUE(log_.contains("Couldn't find station for PID=0x200000005"));
}

// The group is in the upper 32 bits and the station in the lower, both counted from 1: station(2,
// 1) is 0x200000001.
constexpr uint64_t station(uint64_t group, uint64_t number) { return group << 32 | number; }

// Identifiers count anew in each group, but the number in the name runs on, so the first station
// of group 2 is "04 D". The width of that number follows the limit and not the count: 150 gives
// three digits for the same five stations, while a limit of 4 still gives two.
INSTANTIATE_TEST_SUITE_P(
    Limits, RadioTest,
    ::testing::Values(
        RadioCase{"AllFive",
                  25,
                  {0, 1, 6},
                  {station(1, 1), station(1, 2), station(1, 3), station(2, 1), station(2, 2)},
                  {"01 A - Recent", "02 B - Recent", "03 C - Recent", "04 D - Yours", "05 E - Yours"},
                  "5"},
        RadioCase{"LimitFour",
                  4,
                  {0, 1, 6},
                  {station(1, 1), station(1, 2), station(1, 3), station(2, 1)},
                  {"01 A - Recent", "02 B - Recent", "03 C - Recent", "04 D - Yours"},
                  "4"},
        RadioCase{"ThreeDigits",
                  150,
                  {1, 0, 6},
                  {station(1, 1), station(1, 2), station(1, 3), station(2, 1), station(2, 2)},
                  {"001 A - Recent", "002 B - Recent", "003 C - Recent", "004 D - Yours", "005 E - Yours"},
                  "5"},
        RadioCase{"NoPlaylistPropertiesOneEmptyMessage", 25, {}, {}, {}, "5"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace accessory
