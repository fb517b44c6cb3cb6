// MediaLibraryUpdate against the real media library store: full and
// incremental passes, a reset revision history, how changes are batched,
// the item and playlist records and the remote-items flag.

#include <gtest/gtest.h>

#include <map>

#include "accessory/features/media_library.h"
#include "accessory/features/tests/media_library_fixture.h"

namespace accessory {
namespace {

using namespace media_testing;
using platform::medialib::Change;
using platform::medialib::Item;
using platform::medialib::Playlist;

// What one MediaLibraryUpdate carried.
struct Update {
    std::vector<Param> params;
    std::vector<uint16_t> order() const { return ids(params); }
    bool has(uint16_t id) const { return find(params, id) != nullptr; }
    std::string revision() const { return has(1) ? find(params, 1)->string() : "(none)"; }
    // The persistent identifiers of the records and deletions, in order.
    std::vector<uint64_t> entities() const {
        std::vector<uint64_t> out;
        for (const Param &p : params) {
            if (p.id == 4 || p.id == 5) out.push_back(p.number());
            if (p.id != 2 && p.id != 3) continue;
            const auto record = parseChildren(p.data);
            if (const Param *pid = find(record, 0)) out.push_back(pid->number());
        }
        return out;
    }
};

class MediaLibraryUpdatesTest : public MediaLibraryTest {
  protected:
    void SetUp() override {
        MediaLibraryTest::SetUp();
        lib_ = device_.uniqueIdentifier;
    }
    Item song(uint64_t pid, const std::string &title, uint32_t types = platform::medialib::kMediaTypeMusic) {
        Item item;
        item.persistentID = pid;
        item.mediaType = types;
        item.title = title;
        item.playbackDuration = 2.5;
        return item;
    }
    // Starts information, then updates of the device library with these parameters.
    void start(std::vector<std::pair<uint16_t, Bytes>> params) {
        if (!started_) {
            ASSERT_EQ(deliver(kAcp2MsgStartMediaLibraryInformation), 0);
            drain();
            started_ = true;
        }
        auto m = Acp2Message::createMsgWithID(kAcp2MsgStartMediaLibraryUpdate);
        m->createParamWithIDAndQFString(0, uid());
        for (const auto &[pid, data] : params) {
            if (data.empty())
                m->createParamWithID(pid);
            else
                m->createParamWithIDAndDataRaw(pid, data.data(), static_cast<uint16_t>(data.size()));
        }
        connection_->receive(*m);
    }
    std::string uid() {
        drain();
        for (const auto &[uid, info] : feature()->libraryList())
            if (info->libraryType() == kAcp2MediaLibraryDevice) return uid;
        return "";
    }
    std::shared_ptr<Acp2MediaLibraryInfo> library() { return feature()->libraryList().at(uid()); }
    // Every MediaLibraryUpdate sent so far, after the library's queue ran.
    std::vector<Update> updates() {
        drain();
        library()->libraryUpdateQ()->sync([] {});
        std::vector<Update> out;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == kAcp2MsgMediaLibraryUpdate) out.push_back({topLevel(*m)});
        return out;
    }
    void changed() {
        library()->_mediaLibraryChanged();
        library()->libraryUpdateQ()->sync([] {});
    }
    static void setPreference(const char *key, Value value) {
        ASSERT_TRUE(platform::prefs::setValue(kAcp2LinkPreferencesDomain, key, value));
        Acp2SynchronizePreferences(kAcp2LinkPreferencesDomain);
    }

    std::string lib_;
    bool started_ = false;
};

TEST_F(MediaLibraryUpdatesTest, AFullUpdateThenTheChangesFromWhereItEnded) {
    ASSERT_TRUE(control_->putItem(lib_, song(1, "One")));
    ASSERT_TRUE(control_->putItem(lib_, song(2, "Two")));
    start({{2, children({0, 1})}, {4, {}}});
    auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    // Records first, then reset, revision, progress and the UID.
    EXPECT_EQ(sent[0].order(), (std::vector<uint16_t>{2, 2, 6, 1, 7, 0}));
    EXPECT_EQ(sent[0].entities(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(find(sent[0].params, 7)->number(), 100u);
    EXPECT_EQ(find(sent[0].params, 0)->string(), uid());
    const std::string reached = sent[0].revision();
    EXPECT_EQ(library()->anchor(), reached);

    ASSERT_TRUE(control_->putItem(lib_, song(3, "Three")));
    changed();
    sent = updates();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[1].has(6));
    EXPECT_EQ(sent[1].entities(), (std::vector<uint64_t>{3}));
    EXPECT_NE(sent[1].revision(), reached);

    // Nothing new: one message, the revision already reached.
    changed();
    sent = updates();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].order(), (std::vector<uint16_t>{1, 7, 0}));
    EXPECT_EQ(sent[2].revision(), sent[1].revision());
    EXPECT_EQ(find(sent[2].params, 7)->number(), 100u);
}

// A change of the library's dynamic properties (an item's rating) in the
// media service reaches the subscribed accessory as a library update.
TEST_F(MediaLibraryUpdatesTest, ADynamicPropertyChangeInTheMediaServiceSendsAnUpdate) {
    ASSERT_TRUE(control_->putItem(lib_, song(1, "One")));
    ASSERT_TRUE(control_->putItem(lib_, song(2, "Two")));
    start({{2, children({0, 1})}, {4, {}}});
    ASSERT_EQ(updates().size(), 1u);
    control_->setPostsNotifications(true);
    ASSERT_TRUE(control_->setItemRating(lib_, 2, 80));
    EXPECT_FALSE(control_->setItemRating(lib_, 99, 80));  // not in the library
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return updates().size() == 2; }));
    EXPECT_EQ(updates()[1].entities(), (std::vector<uint64_t>{2}));
    EXPECT_EQ(control_->item(lib_, 2)->rating.value_or(0), 80);
}

TEST_F(MediaLibraryUpdatesTest, AnAnchorGivesTheChangesAfterItAndANewTokenAFullUpdate) {
    ASSERT_TRUE(control_->putItem(lib_, song(1, "One")));
    ASSERT_TRUE(control_->putItem(lib_, song(2, "Two")));
    const auto log = control_->changesSince(lib_, std::nullopt);
    start({{1, text(log[0].revision)}, {2, children({0})}});
    auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].has(6));
    EXPECT_EQ(sent[0].entities(), (std::vector<uint64_t>{2}));
    EXPECT_EQ(sent[0].revision(), log[1].revision);

    // The history was reset: the next pass starts from "0" with a reset, and keeps the new token.
    ASSERT_TRUE(control_->resetRevisionHistory(lib_));
    changed();
    sent = updates();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].has(6));
    EXPECT_EQ(sent[1].entities(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(library()->syncValidityPID(), control_->deviceLibrary()->syncValidityToken);
}

// How a pass cuts its changes into messages.
struct BatchCase {
    const char *name;
    // Applied after the first, empty pass: +pid puts an item, -pid deletes it.
    std::vector<int> edits;
    std::vector<std::vector<uint64_t>> messages;
};

class BatchTest : public MediaLibraryUpdatesTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchTest, DeletionsAndChangesNeverShareAMessageNorDoesAnItemTwice) {
    for (int pid : {1, 2, 3}) ASSERT_TRUE(control_->putItem(lib_, song(static_cast<uint64_t>(pid), "x")));
    start({{1, text(control_->changesSince(lib_, std::nullopt).back().revision)}, {2, children({0})}});
    ASSERT_EQ(updates().size(), 1u);
    for (int edit : GetParam().edits) {
        const auto pid = static_cast<uint64_t>(edit < 0 ? -edit : edit);
        ASSERT_TRUE(edit > 0 ? control_->putItem(lib_, song(pid, "y")) : control_->deleteItem(lib_, pid));
    }
    changed();
    auto sent = updates();
    sent.erase(sent.begin());
    std::vector<std::vector<uint64_t>> got;
    for (const Update &u : sent) got.push_back(u.entities());
    EXPECT_EQ(got, GetParam().messages);
    // The last message reaches the end of the log.
    const auto log = control_->changesSince(lib_, std::nullopt);
    EXPECT_EQ(sent.back().revision(), log.back().revision);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, BatchTest,
    ::testing::Values(BatchCase{"UpdateDeleteUpdate", {1, -2, 3}, {{1}, {2}, {3}}},
                      BatchCase{"TwoDeletions", {-1, -2}, {{1, 2}}}, BatchCase{"SameItemTwice", {1, 1}, {{1}, {1}}},
                      BatchCase{"DifferentItems", {1, 2, 3}, {{1, 2, 3}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MediaLibraryUpdatesTest, AFullUpdateSkipsLeadingDeletionsAndHiddenPlaylistsButAdvancesTheRevision) {
    ASSERT_TRUE(control_->putItem(lib_, song(1, "Gone")));
    ASSERT_TRUE(control_->deleteItem(lib_, 1));
    Playlist hidden;
    hidden.persistentID = 50;
    hidden.isHidden = true;
    ASSERT_TRUE(control_->putPlaylist(lib_, hidden));
    ASSERT_TRUE(control_->putItem(lib_, song(2, "Kept")));
    ASSERT_TRUE(control_->deleteItem(lib_, 9) == false);
    start({{2, children({0})}, {3, children({0, 1})}});
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].entities(), (std::vector<uint64_t>{2}));
    EXPECT_TRUE(sent[0].has(6));
    EXPECT_EQ(sent[0].revision(), control_->changesSince(lib_, std::nullopt).back().revision);
}

TEST_F(MediaLibraryUpdatesTest, RecordsFollowTheRequestedOrderAndTheTablesValues) {
    auto item = song(0x1122334455667788ull, "Episode",
                     platform::medialib::kMediaTypePodcast | platform::medialib::kMediaTypeMusicVideo);
    item.playbackDuration = 12.3456;
    item.albumTrackCount = 9;
    item.chapterKinds = {1, 0, 1, 1};
    ASSERT_TRUE(control_->putItem(lib_, item));
    ASSERT_TRUE(control_->putItem(lib_, song(2, "Ad")));
    auto ad = song(2, "Ad");
    ad.storeAdIdentifier = "ad-1";
    ASSERT_TRUE(control_->putItem(lib_, ad));
    Playlist smart;
    smart.persistentID = 60;
    smart.parentPersistentID = 61;
    smart.isSavantMix = false;
    smart.attributes = platform::medialib::kPlaylistAttributeSmart;
    ASSERT_TRUE(control_->putPlaylist(lib_, smart));
    start({{2, children({1, 0, 4, 2, 3, 25, 27, 8, 26})}, {3, children({8, 1, 0, 2, 3, 4})}});
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].order(), (std::vector<uint16_t>{2, 3, 6, 1, 0}));
    const auto record = parseChildren(sent[0].params[0].data);
    // Title, identifier, duration, two media kinds; rating unknown; 25 and 27 always.
    EXPECT_EQ(ids(record), (std::vector<uint16_t>{1, 0, 4, 2, 2, 25, 27, 8}));
    EXPECT_EQ(record[0].string(), "Episode");
    EXPECT_EQ(record[1].number(), 0x1122334455667788ull);
    EXPECT_EQ(record[2].number(), 12345u);
    EXPECT_EQ(record[3].number(), 0u);
    EXPECT_EQ(record[4].number(), 1u);
    EXPECT_EQ(record[5].number(), 0u);
    EXPECT_EQ(record[6].number(), 3u);
    EXPECT_EQ(record[6].data.size(), 2u);
    EXPECT_EQ(record[7].number(), 9u);
    const auto playlist = parseChildren(sent[0].params[1].data);
    // No name, folder unknown: left out.
    EXPECT_EQ(ids(playlist), (std::vector<uint16_t>{8, 0, 2, 3}));
    EXPECT_EQ(playlist[0].number(), 1u);
    EXPECT_EQ(playlist[2].number(), 61u);
}

TEST_F(MediaLibraryUpdatesTest, ADurationTheFieldCannotHoldIsSentAtItsEnd) {
    // Seconds as the library holds them, and the milliseconds sent.
    const std::pair<double, uint64_t> cases[] = {
        {12.3456, 12345u},
        {-2.0, 0u},
        {5e6, 0xFFFFFFFFu},
        {4294967.2949, 4294967294u},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto item = song(i + 1, "Track");
        item.playbackDuration = cases[i].first;
        ASSERT_TRUE(control_->putItem(lib_, item));
    }
    start({{2, children({0, 4})}});
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    std::map<uint64_t, uint64_t> durations;
    for (const Param &p : sent[0].params) {
        if (p.id != 2) continue;
        const auto record = parseChildren(p.data);
        ASSERT_TRUE(find(record, 0) && find(record, 4));
        durations[find(record, 0)->number()] = find(record, 4)->number();
    }
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(durations[i + 1], cases[i].second) << cases[i].first << " s";
}

TEST_F(MediaLibraryUpdatesTest, ACachedTrackIsSentOnlyWhileItsContentCannotBeAskedForAsRecords) {
    setPreference("allowCachedTracksForOvrinMusic", Value(true));
    setPreference("Acp2ForceOvrinMusicSubscribedState", Value(int64_t{2}));
    auto cached = song(5, "Cached");
    cached.inLibrary = false;
    ASSERT_TRUE(control_->putItem(lib_, cached));
    ASSERT_TRUE(control_->putItem(lib_, song(6, "Own")));
    start({{2, children({0})}});
    auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].entities(), (std::vector<uint64_t>{5, 6}));
    EXPECT_EQ(uid().find("-AMM"), device_.uniqueIdentifier.size());

    ASSERT_EQ(deliver(kAcp2MsgStopMediaLibraryUpdate, {{0, text(uid())}}), 0);
    drain();
    connection_->clearSent();
    connection_->bufferSessionID = 3;
    connection_->bufferSessionVersion = 2;
    start({{2, children({0})}, {3, children({0, 7})}, {7, children({1})}});
    sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].entities(), (std::vector<uint64_t>{6}));
}

TEST_F(MediaLibraryUpdatesTest, TheRemoteItemsFlagIsSentFirstThenOnlyWhenItChanged) {
    ASSERT_TRUE(control_->putItem(lib_, song(1, "One")));
    start({{2, children({0})}, {5, {}}, {6, {}}});
    auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].order(), (std::vector<uint16_t>{2, 6, 1, 8, 9, 0}));
    EXPECT_EQ(find(sent[0].params, 8)->number(), 0u);
    EXPECT_EQ(find(sent[0].params, 9)->number(), 1u);

    ASSERT_TRUE(control_->putItem(lib_, song(2, "Two")));
    changed();
    library()->_canShowCloudTracksDidChangeNotification();  // nothing changed: nothing sent
    ASSERT_TRUE(control_->setCloudTracksShown(false));
    library()->_canShowCloudTracksDidChangeNotification();
    sent = updates();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_FALSE(sent[1].has(8) || sent[1].has(9));
    // The flag alone: no revision, no reset.
    EXPECT_EQ(sent[2].order(), (std::vector<uint16_t>{8, 0}));
    EXPECT_EQ(find(sent[2].params, 8)->number(), 1u);

    // After a stop and a new start the first message reports the state as it is.
    ASSERT_EQ(deliver(kAcp2MsgStopMediaLibraryUpdate, {{0, text(uid())}}), 0);
    drain();
    start({{1, text(sent[1].revision())}, {2, children({0})}, {5, {}}});
    sent = updates();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(find(sent[3].params, 8)->number(), 1u);
}

// A port whose packets hold few records.
struct SmallPort : testing::TestIdentityPort {
    uint32_t MaxPacketSize() const override { return 120; }
};

class SmallPacketUpdatesTest : public MediaLibraryUpdatesTest {
  protected:
    std::shared_ptr<testing::TestIdentityPort> makePort() override { return std::make_shared<SmallPort>(); }
};

TEST_F(SmallPacketUpdatesTest, AMessageClosesOnceItPassesHalfThePacketAndProgressCounts) {
    for (uint64_t pid = 1; pid <= 6; ++pid) ASSERT_TRUE(control_->putItem(lib_, song(pid, std::string(20, 'a'))));
    start({{2, children({0, 1})}, {4, {}}});
    const auto sent = updates();
    ASSERT_GT(sent.size(), 1u);
    std::vector<uint64_t> all;
    for (size_t i = 0; i < sent.size(); ++i) {
        for (uint64_t pid : sent[i].entities()) all.push_back(pid);
        EXPECT_EQ(sent[i].has(6), i == 0);
    }
    EXPECT_EQ(all, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    // Records of 41 bytes: the second passes half the packet, so messages of two, at 2, 4 and 6 of 6.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(find(sent[0].params, 7)->number(), 33u);
    EXPECT_EQ(find(sent[2].params, 7)->number(), 100u);
}

TEST_F(MediaLibraryUpdatesTest, AStopEndsThePassAndAShutdownWakesItsWait) {
    ASSERT_TRUE(control_->putItem(lib_, song(1, "One")));
    start({{2, children({0})}});
    ASSERT_EQ(updates().size(), 1u);
    ASSERT_EQ(deliver(kAcp2MsgStopMediaLibraryUpdate, {{0, text(uid())}}), 0);
    drain();
    ASSERT_TRUE(control_->putItem(lib_, song(2, "Two")));
    changed();
    EXPECT_EQ(updates().size(), 1u);
    auto info = library();
    connection_->tearDown();
    EXPECT_TRUE(info->isShuttingDown());
    info->_mediaLibraryChanged();
    info->libraryUpdateQ()->sync([] {});
}

}  // namespace
}  // namespace accessory
