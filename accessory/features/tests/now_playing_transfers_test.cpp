// Now playing's file transfers through a connection with a control session
// and a buffer session on a simulated link, the accessory's file-transfer
// side behind it: the artwork follows the update naming its buffer ID, once
// per artwork; the playback queue goes as a persistent-ID list or as the
// described window; a queue jump reaches the system music player. And the
// pieces the window is made of.

#include <gtest/gtest.h>

#include "accessory/features/media_item_param.h"
#include "accessory/features/now_playing.h"
#include "accessory/features/now_playing_transfers.h"
#include "accessory/features/tests/feature_link_connection.h"
#include "accessory/features/tests/now_playing_test_media.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/dispatch/clock.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using testing::FeatureLinkConnection;
using testing::TestMedia;
namespace key = now_playing_key;
using namespace std::chrono_literals;

// One update's parameters: group ID to (parameter ID, bytes).
using Groups = std::map<uint16_t, std::vector<std::pair<uint16_t, Bytes>>>;

// A top-level parameter holds a run of parameters as its data, so the data is parsed a second time
// as a group of the same ID and the children are listed in the order they were sent.
Groups groupsOf(const Acp2Message &m) {
    Groups out;
    for (const Acp2ParamChild &child : m.getParamArray()) {
        auto p = std::get<std::shared_ptr<Acp2Param>>(child);
        int err = 0;
        const Bytes *body = p->getParamDataAsQFData(&err);
        auto group = Acp2GroupParam::createWithGroupIDLen(p->getGrpParamID(), body ? static_cast<uint16_t>(body->size()) : 0);
        uint16_t used = 0;
        if (body)
            group->parseGroupParams(body->data(), static_cast<uint16_t>(body->size()), static_cast<uint16_t>(body->size()),
                                    &used);
        // Reached for a group without a body as well, so an empty group is in the map with an
        // empty list.
        auto &list = out[p->getGrpParamID()];
        for (const Acp2ParamChild &c : group->getParamArray()) {
            auto q = std::get<std::shared_ptr<Acp2Param>>(c);
            uint16_t n = 0;
            const uint8_t *d = q->getParamDataAsRaw(&n, &err);
            // Null data becomes empty bytes. That keeps a parameter sent without data apart from
            // one not sent at all, which child() answers with nullopt.
            list.emplace_back(q->getGrpParamID(), d ? Bytes(d, d + n) : Bytes{});
        }
    }
    return out;
}

// Takes the first match if an ID is repeated. A nullopt compares unequal to any Bytes, so
// child(...) == Bytes{} holds for a parameter that is present and empty, and fails for an absent
// one.
std::optional<Bytes> child(const Groups &g, uint16_t group, uint16_t id) {
    auto it = g.find(group);
    if (it == g.end()) return std::nullopt;
    for (auto &[pid, bytes] : it->second)
        if (pid == id) return bytes;
    return std::nullopt;
}

// Highest byte first: 100 gives seven zero bytes and then 0x64.
Bytes be64(uint64_t v) {
    Bytes out;
    for (int s = 56; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
    return out;
}

// Byte i is seed + 7 * i modulo 256, so seed 1 starts 1, 8, 15. Two different seeds differ at
// every position, and a mixed-up or shifted transfer cannot pass for the right one by its length
// alone.
Bytes pattern(uint8_t seed, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Reads the big-endian 16-bit type at offset 10 of the transfer's setup data. A setup shorter than
// 12 bytes gives 0xFFFF instead of a read past its end.
uint16_t setupType(const test::PeerIncoming &in) {
    return in.setup.size() >= 12 ? uint16_t(in.setup[10] << 8 | in.setup[11]) : 0xFFFF;
}

class NowPlayingTransfersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        media_ = std::make_shared<TestMedia>();
        // The test's media is made the shared platform before the connection exists, so features
        // that come up with the connection find it there.
        Acp2NowPlayingPlatform::setShared(media_);
        connection_ = FeatureLinkConnection::create(2);
        ASSERT_TRUE(connection_->connected);
    }
    void TearDown() override {
        // Goes first, so that no thread is left blocked in applicationInfoForPID() while the
        // connection is taken down.
        media_->release();
        connection_->tearDown();
        Acp2NowPlayingPlatform::setShared(nullptr);
    }

    // Sends the message through its wire form and back before handing it to the control session's
    // handler, so the handler gets a parsed message as it would from the link. Returns the
    // handler's status, with 0 for accepted.
    int deliver(const std::shared_ptr<Acp2Message> &m) {
        Bytes wire(m->getRawMsgLength());
        m->generateRawMsgBuffer(wire.data());
        auto parsed = std::make_shared<Acp2Message>();
        uint16_t used = 0;
        EXPECT_EQ(parsed->parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), 0);
        auto handler = connection_->ControlSession()->getMsgHandlerForID(m->getMsgID());
        int status = -1;
        // The lambda writes to a local of this method, so this relies on onMainQueue() returning
        // after the lambda has run.
        connection_->onMainQueue([&] { status = handler(parsed.get(), connection_->ControlSession().get()); });
        return status;
    }
    // Reads everything sent so far again on each call. The tests take the size before a change and
    // use it as the index of the first update after it.
    std::vector<Groups> updates() {
        std::vector<Groups> out;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == kAcp2MsgNowPlayingInformationUpdate) out.push_back(groupsOf(*m));
        return out;
    }
    // The accessory's finished incoming transfers.
    std::map<uint8_t, test::PeerIncoming> finished() {
        // The peer's state is read through onLink() and copied out, so the test can look at the
        // result while the link goes on.
        return connection_->onLink([&] {
            std::map<uint8_t, test::PeerIncoming> out;
            for (auto &[id, in] : connection_->peer->incoming)
                if (in.finished) out[id] = in;
            return out;
        });
    }
    // Duration, elapsed time and rate are fixed, so two tracks differ in title, artwork and
    // identifier alone.
    Value track(const std::string &title, const Bytes &artwork, uint64_t uid) {
        Value::Dictionary d{{key::kTitle, Value(title)},
                            {key::kDuration, Value(200.0)},
                            {key::kElapsedTime, Value(1.0)},
                            {key::kPlaybackRate, Value(0.0)},
                            {key::kUniqueIdentifier, Value(uid)},
                            {key::kArtworkData, Value(artwork)}};
        return Value(d);
    }

    // Declared first and therefore destroyed last, after the connection and the media.
    corvel::testing::TempRoot root_;
    std::shared_ptr<TestMedia> media_;
    std::shared_ptr<FeatureLinkConnection> connection_;
};

TEST_F(NowPlayingTransfersTest, TheArtworkFollowsTheUpdateNamingItOncePerArtwork) {
    // Equal lengths, so the bytes alone tell the two artworks apart.
    const Bytes first = pattern(1, 3000), second = pattern(2, 3000);
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) { m.info = track("One", first, 7); });
    // Held before the start message goes in; otherwise the update could be reported sent, and its
    // transfer begun, before the test has looked.
    connection_->holdSendReports(true);
    auto start = Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation);
    // Group 0 asks for item attributes: 1 is the title and 26 the artwork's buffer ID, the two
    // that are read back below.
    auto items = start->allocAndAddGroupWithID(0);
    items->allocAndAddParamID(1);
    items->allocAndAddParamID(26);
    ASSERT_EQ(deliver(start), 0);

    // The update names a buffer ID; until the link reports it sent, no
    // transfer starts.
    std::optional<Bytes> named;
    ASSERT_TRUE(waitUntil([&] {
        // The assignment is intended: the ID found by the last poll stays in named for the checks
        // after the wait.
        for (auto &u : updates())
            if ((named = child(u, 0, 26))) return true;
        return false;
    }));
    ASSERT_EQ(named->size(), 1u);
    const uint8_t buffID = (*named)[0];
    // With the top bit set there are 128 possible IDs, 0x80 to 0xFF, which is as many as the next
    // test has to take before none is left.
    EXPECT_TRUE(buffID & 0x80);
    // The condition never holds and the result is ignored. The call is there to let the link run,
    // so that a transfer started too early would show in the next check.
    connection_->pump([] { return false; }, 0s);
    EXPECT_EQ(connection_->onLink([&] { return connection_->peer->incoming.count(buffID); }), 0u);

    connection_->holdSendReports(false);
    ASSERT_TRUE(connection_->pump([&] { return finished().count(buffID) > 0; }));
    const auto got = finished().at(buffID);
    EXPECT_EQ(got.data, first);
    EXPECT_EQ(setupType(got), kAcp2NowPlayingTransferArtwork);
    // The transfer has to be over on this side too before the next change, or that change would
    // meet an artwork still under way.
    ASSERT_TRUE(waitUntil([&] { return !connection_->NowPlaying()->artworkTransfer(); }));

    // The same artwork under a new title: the title goes, the artwork not again.
    const size_t before = updates().size();
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) { m.info = track("Two", first, 8); });
    ASSERT_TRUE(waitUntil([&] { return updates().size() > before; }));
    const Groups retitled = updates()[before];
    // Strings travel with their terminating zero.
    EXPECT_EQ(child(retitled, 0, 1), (Bytes{'T', 'w', 'o', 0}));
    EXPECT_FALSE(child(retitled, 0, 26));
    connection_->pump([] { return false; }, 0s);
    // The map is keyed by buffer ID, so a second transfer under a new ID would make this 2.
    EXPECT_EQ(finished().size(), 1u);

    // Another artwork goes on a transfer of its own.
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) { m.info = track("Three", second, 9); });
    // Searched by content, since the ID given to the second artwork is not read here.
    ASSERT_TRUE(connection_->pump([&] {
        for (auto &[id, in] : finished())
            if (in.data == second) return true;
        return false;
    }));
}

TEST_F(NowPlayingTransfersTest, AnArtworkLeftOutForWantOfABufferIDIsOfferedAgainOnceOneIsFree) {
    auto manager = connection_->fileTransferManager();
    // Buffer IDs are handed out per session, so the pool to empty is the buffer session's.
    const uint8_t session = connection_->sessionIDForServiceType(kAcp2ServiceTypeBuffer);
    std::vector<uint8_t> taken;
    // Takes the whole pool of 128. The 0 returned after that means that no ID is free.
    for (int i = 0; i < 128; ++i) taken.push_back(manager->generateBufferIdForSession(session));
    ASSERT_EQ(manager->generateBufferIdForSession(session), 0);

    const Bytes artwork = pattern(3, 500);
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) { m.info = track("One", artwork, 7); });
    auto start = Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation);
    auto items = start->allocAndAddGroupWithID(0);
    items->allocAndAddParamID(1);
    items->allocAndAddParamID(26);
    ASSERT_EQ(deliver(start), 0);
    // Waits for the title because the update that carries it is the one that would have named the
    // artwork. Without this wait the check for a missing 26 could pass on an empty list.
    ASSERT_TRUE(waitUntil([&] {
        for (auto &u : updates())
            if (child(u, 0, 1) == Bytes{'O', 'n', 'e', 0}) return true;
        return false;
    }));
    for (auto &u : updates()) EXPECT_FALSE(child(u, 0, 26));

    // One ID comes free; the next update offers the same artwork and it goes.
    manager->releaseBufferIdForSession(taken.back(), session);
    // An empty task, run to let work already waiting on the main queue finish before the change is
    // announced.
    connection_->onMainQueue([] {});
    // The title changes, but artwork and identifier stay the same. The artwork must therefore be
    // offered because it never went out, not because it looks new.
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) { m.info = track("Two", artwork, 7); });
    std::optional<Bytes> named;
    ASSERT_TRUE(waitUntil([&] {
        for (auto &u : updates())
            if ((named = child(u, 0, 26))) return true;
        return false;
    }));
    ASSERT_EQ(named->size(), 1u);
    ASSERT_TRUE(connection_->pump([&] {
        auto done = finished();
        // count() guards at(), which would throw as long as the named transfer has not finished.
        return done.count((*named)[0]) && done.at((*named)[0]).data == artwork;
    }));
}

// The system music player's queue of ten, playing the last entry; the
// accessory asks for the list, its transfer ID and a window of four.
struct QueueCase {
    const char *what;
    int outsideLibrary;  // index of an entry outside the library, or -1
    // Also picks the expected data: the IDs of all ten entries for the list, or four described
    // entries for the window.
    uint16_t type;       // of the transfer that carries the queue
};

class NowPlayingQueueTest : public NowPlayingTransfersTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(NowPlayingQueueTest, TheQueueGoesAsItsListOrAsTheDescribedWindow) {
    const QueueCase c = GetParam();
    media_->change(Acp2NowPlayingChange::PlaybackQueue, [&](TestMedia &m) {
        m.musicAppVisible = true;
        for (int i = 0; i < 10; ++i) {
            Acp2MediaItem item;
            item.persistentID = 100 + i;
            // With outsideLibrary at -1 no index matches and all ten entries are in the library.
            item.inLibrary = i != c.outsideLibrary;
            item.title = "Track " + std::to_string(i);
            m.queue.push_back(item);
        }
        m.info = Value(Value::Dictionary{{key::kTitle, Value("Track 9")},
                                         {key::kQueueCount, Value(uint64_t{10})},
                                         {key::kQueueIndex, Value(uint64_t{9})},
                                         {key::kIsMusicApp, Value(true)}});
    });
    // The queue must have been taken over before the start message arrives, so that the request is
    // answered from the ten entries and not from empty information.
    ASSERT_TRUE(waitUntil([&] { return connection_->NowPlaying()->nowPlayingInfo().get(key::kQueueCount) != nullptr; }));
    auto start = Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation);
    // Group 1 asks about the queue: 14 tells whether it is offered, 15 names the list's transfer,
    // and 17 carries the wanted window size, here 4.
    auto playback = start->allocAndAddGroupWithID(1);
    playback->allocAndAddParamID(14);
    playback->allocAndAddParamID(15);
    playback->allocAndAddParamIDWithU32Data(17, 4);
    // Group 2 lists what to describe for an entry of the window: 0 is the persistent ID and 1 the
    // title. The expected entries below are built with the same {0, 1}.
    auto properties = start->allocAndAddGroupWithID(2);
    properties->allocAndAddParamID(0);
    properties->allocAndAddParamID(1);
    ASSERT_EQ(deliver(start), 0);

    Bytes expected;
    if (c.type == kAcp2NowPlayingTransferQueuePIDs) {
        // Ten IDs of 8 bytes, 100 to 109 in queue order, make 80 bytes with no header.
        for (int i = 0; i < 10; ++i) {
            Bytes id = be64(100 + i);
            expected.insert(expected.end(), id.begin(), id.end());
        }
    } else {
        std::vector<std::shared_ptr<Acp2GroupParam>> entries;
        // The playing entry is the last one, so a window of four cannot reach past it and is moved
        // back to start at 10 - 4 = 6, covering 6 to 9.
        for (int i = 6; i < 10; ++i) {
            Acp2MediaItem item;
            item.persistentID = 100 + i;
            item.title = "Track " + std::to_string(i);
            entries.push_back(Acp2MediaLibraryInfoGetMediaItemParamForContentList(&item, {0, 1}));
        }
        expected = Acp2NowPlayingWindowData(6, entries);
    }
    // A finished transfer of the case's type carries it.
    auto carries = [&](uint8_t id) {
        // One copy serves both find() and end(); two calls to finished() would give iterators of
        // different maps.
        auto done = finished();
        auto it = done.find(id);
        return it != done.end() && it->second.data == expected && setupType(it->second) == c.type;
    };
    // The queue is offered (14 goes once, unchanged later); an update names
    // the list's transfer by 15, or announces the window's by 17.
    ASSERT_TRUE(connection_->pump([&] {
        // Both flags start over on each poll and are gathered across all updates, because the
        // offer and the transfer may be told in different ones.
        bool offered = false, named = false;
        for (auto &u : updates()) {
            offered = offered || child(u, 1, 14) == Bytes{1};
            // The list's update has to name a one-byte ID in 15 and leave 17 out, and the transfer
            // under that very ID must hold the list.
            if (c.type == kAcp2NowPlayingTransferQueuePIDs && !child(u, 1, 17)) {
                auto id = child(u, 1, 15);
                named = named || (id && id->size() == 1 && carries((*id)[0]));
            }
            // Here 17 comes without data and no ID is given, so the finished transfers are
            // searched for one that matches.
            if (c.type == kAcp2NowPlayingTransferQueueItems && child(u, 1, 17) == Bytes{} && !child(u, 1, 15)) {
                for (auto &[id, in] : finished()) named = named || carries(id);
            }
        }
        return offered && named;
    }));
    EXPECT_EQ(connection_->NowPlaying()->queueContainsNonLibrary(), c.outsideLibrary >= 0);

    if (c.type == kAcp2NowPlayingTransferQueueItems) {
        // The next track is the neighbouring entry, its index told as a
        // real: the window around the last one still serves.
        auto np = connection_->NowPlaying();
        // Read before the change, so that an equal count afterwards proves that nothing asked for
        // a rebuild.
        const uint32_t before = np->queueRebuildRequests();
        // Index 8 lies inside the window of 6 to 9 already built. It is given as 8.0 where the
        // earlier index was an integer, so both number forms must be understood for the window to
        // be kept.
        media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) {
            m.info = Value(Value::Dictionary{{key::kTitle, Value("Track 8")},
                                             {key::kQueueCount, Value(uint64_t{10})},
                                             {key::kQueueIndex, Value(8.0)},
                                             {key::kIsMusicApp, Value(true)}});
        });
        ASSERT_TRUE(waitUntil([&] {
            const Value info = np->nowPlayingInfo();
            const Value *title = info.get(key::kTitle);
            return title && title->asString() && *title->asString() == "Track 8";
        }));
        // Seeing the new title does not mean that the work it caused is done. An empty synchronous
        // task waits behind that work on the update queue before the count is compared.
        np->nowPlayingInfoUpdateQ()->sync([] {});
        EXPECT_EQ(np->queueRebuildRequests(), before);
    }

    // A jump to an entry reaches the player; one past the queue does not.
    for (uint32_t index : {7u, 12u}) {
        auto set = Acp2Message::createMsgWithID(kAcp2MsgSetNowPlayingInformation);
        set->createParamWithIDAndDataU32(1, index);
        // Both jumps are accepted with 0, even the one to 12 in a queue of ten. The difference
        // shows in what the player is asked to play.
        ASSERT_EQ(deliver(set), 0);
    }
    // Lets jumps still waiting on the update queue run; without it the list could be compared too
    // early, and a wrongly forwarded 12 could be missed.
    connection_->NowPlaying()->nowPlayingInfoUpdateQ()->sync([] {});
    EXPECT_EQ(media_->get(&TestMedia::playedIndexes), std::vector<uint32_t>{7});

    // A new window start rebuilds the window; the same start again does not.
    auto np = connection_->NowPlaying();
    const uint32_t rebuilds = np->queueRebuildRequests();
    // Parameter 2 sets the window's start, here to entry 2. The first pass changes it and the
    // second repeats it, so the count must rise by exactly one.
    for (int i = 0; i < 2; ++i) {
        auto set = Acp2Message::createMsgWithID(kAcp2MsgSetNowPlayingInformation);
        set->createParamWithIDAndDataU32(2, 2);
        ASSERT_EQ(deliver(set), 0);
    }
    EXPECT_EQ(np->metaContentStartIndex(), 2u);
    EXPECT_EQ(np->queueRebuildRequests(), rebuilds + 1);
}

// Of the two artwork attributes at most one is kept, last: 26 over 20 in
// either order.
TEST_F(NowPlayingTransfersTest, TwentySixWinsOverTwentyInEitherOrder) {
    // Both starts go to the same connection, so the second pass also shows that a new start
    // replaces the earlier interest instead of adding to it.
    for (auto order : {std::vector<uint16_t>{20, 1, 26}, std::vector<uint16_t>{26, 1, 20}}) {
        SCOPED_TRACE(order[0]);
        auto start = Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation);
        auto items = start->allocAndAddGroupWithID(0);
        for (uint16_t id : order) items->allocAndAddParamID(id);
        ASSERT_EQ(deliver(start), 0);
        const Value interest = connection_->NowPlaying()->nowPlayingInfoInterestDict();
        std::vector<uint64_t> ids;
        if (const Value *a = interest.get("ItemProperty"); a && a->asArray())
            for (auto &v : *a->asArray()) ids.push_back(v.uintValue());
        EXPECT_EQ(ids, (std::vector<uint64_t>{1, 26}));
    }
}

// The suffix comes from the sign of outsideLibrary. Test names must be unique within a suite, so a
// further case with an entry outside the library needs a name of its own.
INSTANTIATE_TEST_SUITE_P(Queues, NowPlayingQueueTest,
                         ::testing::Values(QueueCase{"all in the library", -1, kAcp2NowPlayingTransferQueuePIDs},
                                           QueueCase{"one entry outside it", 3, kAcp2NowPlayingTransferQueueItems}),
                         [](const auto &info) { return info.param.outsideLibrary < 0 ? "Library" : "Outside"; });

TEST_F(NowPlayingTransfersTest, AnEntryOutsideTheLibraryEndsAWalkThatWantsNoWindowAndNoListIsKept) {
    media_->change(Acp2NowPlayingChange::PlaybackQueue, [&](TestMedia &m) {
        m.musicAppVisible = true;
        // The middle entry has persistent ID 0 while inLibrary is true: an entry without an ID
        // counts as outside the library whatever its flag says.
        for (uint64_t id : {1, 0, 3}) {
            Acp2MediaItem item;
            item.persistentID = id;
            item.inLibrary = true;
            m.queue.push_back(item);
        }
        m.info = Value(Value::Dictionary{{key::kQueueCount, Value(uint64_t{3})},
                                         {key::kQueueIndex, Value(uint64_t{0})},
                                         {key::kIsMusicApp, Value(true)}});
    });
    ASSERT_TRUE(waitUntil([&] { return connection_->NowPlaying()->nowPlayingInfo().get(key::kQueueCount) != nullptr; }));
    auto start = Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation);
    // Asks for 14 and 15 but not for 17. With no window wanted, the walk has nothing to gain from
    // going on once a list is ruled out.
    auto playback = start->allocAndAddGroupWithID(1);
    playback->allocAndAddParamID(14);
    playback->allocAndAddParamID(15);
    ASSERT_EQ(deliver(start), 0);
    ASSERT_TRUE(waitUntil([&] { return media_->get(&TestMedia::lookups).size() >= 2; }));
    // Two lookups show that the walk has got as far as the entry without an ID. Draining then lets
    // it end, so that a lookup of entry 2 would have been recorded by the time the list is
    // compared.
    connection_->NowPlaying()->drainQueueWalkForTesting();
    EXPECT_EQ(media_->get(&TestMedia::lookups), (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(connection_->NowPlaying()->queueContainsNonLibrary());
    EXPECT_FALSE(connection_->NowPlaying()->queueListData());
    // Not offered, and no transfer named.
    ASSERT_TRUE(waitUntil([&] {
        for (auto &u : updates())
            if (child(u, 1, 14) == Bytes{0}) return true;
        return false;
    }));
    // The accessory did ask for 15, but without a list there is no transfer to name.
    for (auto &u : updates()) EXPECT_FALSE(child(u, 1, 15));
}

// --- The window's pieces ---

TEST(NowPlayingWindow, DescriptionsFollowTheAskedOrderAndLeaveOutWhatIsMissing) {
    Acp2MediaItem item;
    item.persistentID = 0x0102030405060708;
    item.title = "T";
    item.artist = "A";
    // Asks for artist (12), persistent ID (0), album (6), title (1) and an ID that has no property
    // (99), out of numeric order to show that the result is not sorted.
    auto g = Acp2MediaLibraryInfoGetMediaItemParamForContentList(&item, {12, 0, 6, 1, 99});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->getGroupID(), 2);
    std::vector<uint16_t> ids;
    for (auto &c : g->getParamArray()) ids.push_back(std::get<std::shared_ptr<Acp2Param>>(c)->getGrpParamID());
    EXPECT_EQ(ids, (std::vector<uint16_t>{12, 0, 1}));  // no album, no 99

    // A persistent ID of 0 counts as missing. The group is still made, just without children,
    // whereas a null item or an empty list of properties gives no group at all.
    item.persistentID = 0;
    g = Acp2MediaLibraryInfoGetMediaItemParamForContentList(&item, {0});
    EXPECT_TRUE(g && g->getParamArray().empty());
    EXPECT_FALSE(Acp2MediaLibraryInfoGetMediaItemParamForContentList(nullptr, {0}));
    EXPECT_FALSE(Acp2MediaLibraryInfoGetMediaItemParamForContentList(&item, {}));
}

TEST(NowPlayingWindow, EntriesCarryTheirLengthAndOneTooLongEndsTheWindow) {
    Acp2MediaItem a, huge, b;
    a.title = "ab";
    // Too long for a 16-bit length: 4 bytes of group header, 4 of parameter header and 70001 of
    // text make 70009, which would wrap to 4473.
    huge.title = std::string(70000, 'x');
    b.title = "c";
    auto entry = [](const Acp2MediaItem &i) { return Acp2MediaLibraryInfoGetMediaItemParamForContentList(&i, {1}); };

    // Two 8-byte parameters give a 16-byte head with count and start. The first entry then takes 4
    // + 4 + 3 = 11 bytes (0x0B), counting the zero after "ab", and the second takes 10 (0x0A).
    const Bytes whole = Acp2NowPlayingWindowData(5, {entry(a), entry(b)});
    // n = 2, s = 5, then each group: length, ID 2, its title.
    const Bytes expected = {0x00, 0x08, 0x00, 0x00, 0, 0, 0, 2, 0x00, 0x08, 0x00, 0x01, 0, 0, 0, 5,
                            0x00, 0x0B, 0x00, 0x02, 0x00, 0x07, 0x00, 0x01, 'a', 'b', 0,
                            0x00, 0x0A, 0x00, 0x02, 0x00, 0x06, 0x00, 0x01, 'c', 0};
    EXPECT_EQ(whole, expected);

    // Its 16-bit length would wrap: the window ends before it.
    const Bytes cut = Acp2NowPlayingWindowData(5, {entry(a), entry(huge), entry(b)});
    // The head and the first entry alone: the short entry behind the long one is dropped as well,
    // because skipping just the long one would shift the indexes that follow from the start.
    ASSERT_EQ(cut.size(), 16u + 11u);
    // The low byte of the count, which must tell the entries actually written and not the three
    // passed in.
    EXPECT_EQ(cut[7], 1);
    EXPECT_EQ(Bytes(cut.begin() + 16, cut.end()), Bytes(expected.begin() + 16, expected.begin() + 27));
}

}  // namespace
}  // namespace accessory
