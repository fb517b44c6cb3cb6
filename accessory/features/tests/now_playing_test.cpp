// The now-playing feature through a control session whose gates admit
// 0x5000 to 0x5003, against a media service that the test plays, on the
// dispatch test clock: what the first update holds, the periodic elapsed
// time, removals, the accessory's requests, and the tables the attributes
// are computed from.

#include "accessory/features/now_playing.h"
#include "accessory/features/now_playing_transfers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "accessory/features/tests/now_playing_test_media.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "accessory/session/protocol_mgr.h"
#include "accessory/session/result_codes.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using testing::TestIdentityConnection;
using testing::TestMedia;
using testing::TestIdentityPort;
using corvel::testing::waitUntil;
namespace key = now_playing_key;
using namespace std::chrono_literals;

// One received parameter: its ID and bytes.
struct Got {
    uint16_t id;
    Bytes data;
    bool operator==(const Got &) const = default;
};
using Groups = std::map<uint16_t, std::vector<Got>>;

Groups groupsOf(const Acp2Message &m) {
    Groups out;
    for (const Acp2ParamChild &child : m.getParamArray()) {
        auto p = std::get<std::shared_ptr<Acp2Param>>(child);
        int err = 0;
        const Bytes *body = p->getParamDataAsQFData(&err);
        auto group = Acp2GroupParam::createWithGroupIDLen(p->getGrpParamID(), body ? static_cast<uint16_t>(body->size()) : 0);
        uint16_t used = 0;
        if (body) group->parseGroupParams(body->data(), static_cast<uint16_t>(body->size()), static_cast<uint16_t>(body->size()), &used);
        auto &list = out[p->getGrpParamID()];
        for (const Acp2ParamChild &c : group->getParamArray()) {
            auto q = std::get<std::shared_ptr<Acp2Param>>(c);
            uint16_t n = 0;
            const uint8_t *d = q->getParamDataAsRaw(&n, &err);
            list.push_back({q->getGrpParamID(), d ? Bytes(d, d + n) : Bytes{}});
        }
    }
    return out;
}

Value dateValue(std::chrono::system_clock::time_point t) {
    return Value(Value::Date::fromUnixTime(std::chrono::duration<double>(t.time_since_epoch()).count()));
}

Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes text(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// 0x5000 asking for these media-item and playback attributes.
std::shared_ptr<Acp2Message> startMessage(std::initializer_list<uint16_t> items, std::initializer_list<uint16_t> playback) {
    auto m = Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation);
    if (items.size()) {
        auto g = m->allocAndAddGroupWithID(0);
        for (uint16_t id : items) g->allocAndAddParamID(id);
    }
    if (playback.size()) {
        auto g = m->allocAndAddGroupWithID(1);
        for (uint16_t id : playback) g->allocAndAddParamID(id);
    }
    return m;
}

class NowPlayingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_ = platform::dispatch::TestClock::install();
        media_ = std::make_shared<TestMedia>();
        Acp2NowPlayingPlatform::setShared(media_);
        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 2, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(5);
    }
    void TearDown() override {
        media_->release();
        connection_->tearDown();
        Acp2NowPlayingPlatform::setShared(nullptr);
        Acp2NowPlaying::setApplicationInfoTimeoutForTesting(1s);
        clock_.reset();
    }

    int deliver(const std::shared_ptr<Acp2Message> &m) {
        Bytes wire(m->getRawMsgLength());
        m->generateRawMsgBuffer(wire.data());
        auto parsed = std::make_shared<Acp2Message>();
        uint16_t used = 0;
        EXPECT_EQ(parsed->parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), 0);
        auto handler = connection_->ControlSession()->getMsgHandlerForID(m->getMsgID());
        int status = 0;
        connection_->onMainQueue([&] { status = handler(parsed.get(), connection_->ControlSession().get()); });
        return status;
    }
    std::shared_ptr<Acp2NowPlaying> feature() { return connection_->NowPlaying(); }
    // Everything queued on the update queue has run, what it sent went out
    // on the link queue, and the link's completions came back.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            // The update timer fires on the protocol manager's timer queue.
            Acp2ProtocolMgr::sharedInstance().TimerQ()->sync([] {});
            feature()->nowPlayingInfoUpdateQ()->sync([] {});
            connection_->onMainQueue([] {});
        }
    }
    std::vector<Groups> updates() {
        settle();
        std::vector<Groups> out;
        for (auto &m : connection_->sent())
            if (m->getMsgID() == kAcp2MsgNowPlayingInformationUpdate) out.push_back(groupsOf(*m));
        return out;
    }
    // Waits for the n-th update.
    Groups update(size_t n) {
        std::vector<Groups> all;
        EXPECT_TRUE(waitUntil([&] { return (all = updates()).size() >= n; })) << "updates so far: " << all.size();
        return all.size() >= n ? all[n - 1] : Groups{};
    }
    void advance(std::chrono::milliseconds d) {
        settle();
        clock_->advance(d);
        settle();
    }
    Value track(const std::string &title, double duration, double elapsed, double rate) {
        Value::Dictionary d{{key::kTitle, Value(title)},
                            {key::kDuration, Value(duration)},
                            {key::kElapsedTime, Value(elapsed)},
                            {key::kPlaybackRate, Value(rate)},
                            {key::kUniqueIdentifier, Value(uint64_t{77})},
                            {key::kTimestamp, dateValue(platform::dispatch::currentDate())}};
        return Value(d);
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::unique_ptr<platform::dispatch::TestClock> clock_;
    std::shared_ptr<TestMedia> media_;
    std::shared_ptr<TestIdentityConnection> connection_;
};

// --- Tables ---

TEST(NowPlayingTables, PlaybackStatusFromRateAndDefaultRate) {
    struct Case {
        std::optional<double> rate, def;
        bool appPlaying;
        uint8_t status;
        bool playing;
    };
    const Case cases[] = {
        {0.5, 1.0, false, 0, false}, {2.0, 1.0, false, 3, true}, {-1.0, std::nullopt, false, 4, true},
        {1.0, std::nullopt, false, 1, true}, {std::nullopt, std::nullopt, true, 1, true},
        {0.0, std::nullopt, true, 2, false}, {std::nullopt, std::nullopt, false, 0, false},
        {1.5, 1.5, false, 1, true}, {2.0, std::nullopt, false, 3, true},
    };
    for (const Case &c : cases) {
        Value info = Value::dictionary();
        if (c.rate) info.set(key::kPlaybackRate, *c.rate);
        if (c.def) info.set(key::kDefaultPlaybackRate, *c.def);
        auto got = Acp2NowPlayingPlaybackStatus(info, c.appPlaying);
        EXPECT_EQ(got.status, c.status) << c.rate.value_or(-99) << " " << c.def.value_or(-99);
        EXPECT_EQ(got.playing, c.playing) << c.rate.value_or(-99) << " " << c.def.value_or(-99);
    }
}

TEST(NowPlayingTables, SpeedIsTheDefaultRateInHundredthsSaturated) {
    struct Case {
        std::optional<double> rate, def;
        bool musicPlayer;
        uint16_t speed;
    };
    const Case cases[] = {
        {1.0, 1.5, true, 200}, {1.0, 1.5, false, 150}, {1.0, 0.8, true, 50}, {2.0, std::nullopt, false, 200},
        {1.0, 1000.0, false, 0xFFFF}, {-2.0, std::nullopt, false, 0}, {std::nullopt, std::nullopt, false, 0},
    };
    for (const Case &c : cases) {
        Value info = Value::dictionary();
        if (c.rate) info.set(key::kPlaybackRate, *c.rate);
        if (c.def) info.set(key::kDefaultPlaybackRate, *c.def);
        EXPECT_EQ(Acp2NowPlayingSpeed(info, c.musicPlayer), c.speed) << c.def.value_or(-1) << " " << c.musicPlayer;
    }
}

TEST(NowPlayingTables, ElapsedTimeFollowsTheRateAndIsCappedAndSaturatedInMilliseconds) {
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    struct Case {
        double elapsed, rate, duration;
        std::chrono::milliseconds since;
        uint32_t ms;
    };
    const Case cases[] = {
        {10, 1, 200, 1500ms, 11500},  {10, 2, 200, 1000ms, 12000}, {199, 1, 200, 5000ms, 200000},
        {1, -1, 200, 3000ms, 0},      {10, 0, 200, 9000ms, 10000}, {10, 1, 0, 1000ms, 11000},
        {5e6, 1, 0, 0ms, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        Value info = Value::dictionary();
        info.set(key::kElapsedTime, c.elapsed);
        info.set(key::kPlaybackRate, c.rate);
        info.set(key::kDuration, c.duration);
        info.set(key::kTimestamp, dateValue(t0));
        bool playing = false;
        EXPECT_EQ(Acp2NowPlayingMilliseconds(Acp2NowPlayingElapsedSeconds(info, false, t0 + c.since, &playing)), c.ms)
            << c.elapsed << " " << c.rate;
        EXPECT_EQ(playing, c.rate != 0);
    }
    EXPECT_EQ(Acp2NowPlayingMilliseconds(-0.5), 0u);
    EXPECT_EQ(Acp2NowPlayingMilliseconds(1.2345), 1234u);
}

TEST(NowPlayingTables, InformationOfTheWrongKindIsDropped) {
    Value::Dictionary info{{key::kTitle, Value(uint64_t{5})},       {key::kDuration, Value("long")},
                           {key::kArtworkData, Value("png")},      {key::kTimestamp, Value(uint64_t{3})},
                           {key::kArtist, Value("Someone")},       {key::kQueueCount, Value(uint64_t{4})},
                           {key::kDefaultPlaybackRate, Value("x")}};
    NowPlayingHelper::validateNowPlayingInfo(info);
    EXPECT_EQ(info.size(), 3u);
    EXPECT_TRUE(info.count(key::kArtist) && info.count(key::kQueueCount));
    EXPECT_TRUE(info.count(key::kDefaultPlaybackRate));  // read without validation
}

TEST(NowPlayingTables, TheArtworkFingerprintSamplesTwentyBytes) {
    auto hash = [](const Bytes &b) {
        Acp2ArtworkHash h;
        EXPECT_TRUE(Acp2NowPlayingCalcArtworkHash(&b, h));
        return h;
    };
    Bytes twelve(12);
    for (size_t i = 0; i < twelve.size(); ++i) twelve[i] = uint8_t(i + 1);
    Bytes padded = twelve;
    padded.resize(20, 0);
    EXPECT_EQ(hash(twelve), hash(padded));
    Bytes other = twelve;
    other[11] ^= 1;
    EXPECT_NE(hash(twelve), hash(other));

    // Two artworks of 100 bytes that agree where the sample looks.
    Bytes a(100), b(100);
    for (size_t i = 0; i < 100; ++i) {
        a[i] = uint8_t(i);
        b[i] = uint8_t(200 - i);
    }
    for (size_t i : {0, 1, 2, 3, 4, 48, 49, 50, 51, 52, 53, 54, 95, 96, 97, 98, 99}) b[i] = a[i];
    EXPECT_EQ(hash(a), hash(b));
    b[53] ^= 1;
    EXPECT_NE(hash(a), hash(b));
    // From 21 to 54 bytes: the first and last ten.
    Bytes c(40, 7), d(40, 7);
    d[20] = 9;
    EXPECT_EQ(hash(c), hash(d));

    Acp2ArtworkHash none;
    none.fill(0xFF);
    const Bytes empty;
    EXPECT_FALSE(Acp2NowPlayingCalcArtworkHash(&empty, none));
    EXPECT_EQ(none, Acp2ArtworkHash{});
    EXPECT_FALSE(Acp2NowPlayingCalcArtworkHash(nullptr, none));
}

TEST(NowPlayingTables, TheQueueWindowIsCentredOrStartsWhereAskedAndStaysInTheQueue) {
    struct Case {
        uint32_t count, index, size, start;
        Acp2NowPlayingQueueWindow window;
    };
    const Case cases[] = {
        {10, 9, 4, 0xFFFFFFFF, {6, 4}}, {3, 2, 5, 0xFFFFFFFF, {0, 3}}, {10, 0, 4, 8, {6, 4}},
        {10, 5, 4, 0xFFFFFFFF, {3, 4}}, {10, 1, 4, 0xFFFFFFFF, {0, 4}}, {7, 3, 0, 0xFFFFFFFF, {0, 7}},
        {10, 2, 4, 1, {1, 4}},          {0, 0, 4, 0xFFFFFFFF, {0, 0}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Acp2NowPlayingQueueWindowBounds(c.count, c.index, c.size, c.start), c.window)
            << c.count << " " << c.index << " " << c.size << " " << c.start;
}

// --- Track and queue changes ---

TEST_F(NowPlayingTest, TrackAndQueueChangesAreDetectedAsTheirRulesSay) {
    auto f = feature();
    auto handle = [&](Value info) {
        f->nowPlayingInfoUpdateQ()->sync([&] { f->_handleNowPlayingInfo(info); });
        return f->lastChanges();
    };
    auto dict = [](std::initializer_list<std::pair<const char *, Value>> entries) {
        Value v = Value::dictionary();
        for (auto &[k, x] : entries) v.set(k, x);
        return v;
    };
    struct Case {
        const char *what;
        Value before, after;
        bool track, content, shuffle;
    };
    const Case cases[] = {
        {"same identifier, other title", dict({{key::kUniqueIdentifier, Value(uint64_t{1})}, {key::kTitle, Value("A")}}),
         dict({{key::kUniqueIdentifier, Value(uint64_t{1})}, {key::kTitle, Value("B")}}), false, false, true},
        {"no identifier or index, the old one had an identifier", dict({{key::kUniqueIdentifier, Value(uint64_t{1})}}),
         dict({{key::kTitle, Value("A")}}), true, false, true},
        {"same queue index", dict({{key::kQueueIndex, Value(uint64_t{3})}, {key::kShuffleMode, Value(uint64_t{1})}}),
         dict({{key::kQueueIndex, Value(3.0)}, {key::kShuffleMode, Value(uint64_t{1})}}), false, false, false},
        {"titles only, one missing", dict({{key::kTitle, Value("A")}, {key::kShuffleMode, Value(uint64_t{1})}}),
         dict({{key::kShuffleMode, Value(uint64_t{1})}}), true, false, false},
        {"queue count changed", dict({{key::kQueueCount, Value(uint64_t{3})}, {key::kShuffleMode, Value(uint64_t{2})}}),
         dict({{key::kQueueCount, Value(uint64_t{4})}, {key::kShuffleMode, Value(uint64_t{2})}}), false, true, false},
        {"shuffle changed", dict({{key::kShuffleMode, Value(uint64_t{2})}}), dict({{key::kShuffleMode, Value(uint64_t{3})}}),
         false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        handle(Value());
        handle(c.before);
        auto got = handle(c.after);
        EXPECT_EQ(got.track, c.track);
        EXPECT_EQ(got.content, c.content);
        EXPECT_EQ(got.shuffle, c.shuffle);
    }
    // While updates run, a shuffle change rebuilds the queue list and a
    // repeat change alone does not.
    ASSERT_EQ(deliver(startMessage({1}, {0})), 0);
    settle();
    handle(dict({{key::kShuffleMode, Value(uint64_t{1})}, {key::kRepeatMode, Value(uint64_t{1})}}));
    const uint32_t rebuilds = f->queueRebuildRequests();
    handle(dict({{key::kShuffleMode, Value(uint64_t{1})}, {key::kRepeatMode, Value(uint64_t{2})}}));
    EXPECT_EQ(f->queueRebuildRequests(), rebuilds);
    handle(dict({{key::kShuffleMode, Value(uint64_t{2})}, {key::kRepeatMode, Value(uint64_t{2})}}));
    EXPECT_EQ(f->queueRebuildRequests(), rebuilds + 1);
    // An app change makes the next information a queue change.
    handle(dict({{key::kQueueCount, Value(uint64_t{3})}}));
    f->nowPlayingInfoUpdateQ()->sync([&] { f->_handleNowPlayingAppChange(std::string("com.corvel.player")); });
    EXPECT_TRUE(handle(dict({{key::kQueueCount, Value(uint64_t{3})}})).content);
    // Empty after something: every flag, and the information is gone.
    auto gone = handle(Value::dictionary());
    EXPECT_TRUE(gone.track && gone.content && gone.rate && gone.repeat && gone.shuffle);
    EXPECT_TRUE(f->nowPlayingInfo().isNull());
}

// --- The start message ---

TEST_F(NowPlayingTest, TheStartMessageBecomesTheInterestWithoutWhatNeedsAFileTransferSession) {
    auto m = startMessage({26, 1, 20, 4}, {0, 15, 1});
    auto g = m->allocAndAddGroupWithID(2);
    g->allocAndAddParamID(3);
    g->allocAndAddParamID(5);
    ASSERT_EQ(deliver(m), 0);
    settle();
    const Value interest = feature()->nowPlayingInfoInterestDict();
    auto ids = [&](const char *k) {
        std::vector<uint64_t> out;
        if (const Value *a = interest.get(k); a && a->asArray())
            for (auto &v : *a->asArray()) out.push_back(v.uintValue());
        return out;
    };
    EXPECT_EQ(ids("ItemProperty"), (std::vector<uint64_t>{1, 4}));
    EXPECT_EQ(ids("PlaybackInfo"), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(ids("PlaybackQContentInfo"), (std::vector<uint64_t>{3, 5}));
    EXPECT_TRUE(feature()->enableNowPlayingInfoUpdate());

    // Child 17 with its size is dropped without a file-transfer session.
    auto withSize = Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation);
    withSize->allocAndAddGroupWithID(1)->allocAndAddParamIDWithU32Data(17, 8);
    ASSERT_EQ(deliver(withSize), 0);
    settle();
    EXPECT_EQ(feature()->metaContentSize(), 0u);

    struct Case {
        const char *what;
        std::shared_ptr<Acp2Message> message;
        int status;
    };
    auto withData = Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation);
    withData->allocAndAddGroupWithID(0)->allocAndAddParamIDWithU8Data(1, 1);
    auto broken = Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation);
    broken->createParamWithIDAndQFData(0, Bytes{0x00, 0x09, 0x00});
    const Case cases[] = {{"an attribute with data", withData, kAcp2ENODATA}, {"a group that does not parse", broken, kAcp2EMSGSIZE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(deliver(c.message), c.status);
    }
    EXPECT_EQ(msgStartNowPlayingInformationHandler(nullptr, connection_->ControlSession().get()), kAcp2ENOMSG);
}

// --- Updates ---

// Numbers from the media service past any integer's range are held to the
// ends before they are cut to the field's width.
TEST_F(NowPlayingTest, QueueNumbersPastAnyIntegersRangeAreHeldToTheEnds) {
    ASSERT_EQ(deliver(startMessage({1}, {0, 2, 3})), 0);
    update(1);
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) {
        Value info = track("Song", 180, 1, 1.0);
        info.set(key::kQueueIndex, Value(1e30));
        info.set(key::kQueueCount, Value(-1e30));
        m.info = info;
    });
    const Groups second = update(2);
    ASSERT_TRUE(second.count(1));
    EXPECT_FALSE(second.at(1).empty());
}

TEST_F(NowPlayingTest, UpdatesCarryEveryAttributeFirstThenChangesTheElapsedTimeWhilePlayingAndRemovalsOnce) {
    media_->change(Acp2NowPlayingChange::SupportedCommands, [](TestMedia &m) {
        m.commands = {Value(Value::Dictionary{{kNowPlayingCommandKey, Value(uint64_t{24})},
                                              {kNowPlayingCommandEnabledKey, Value(true)}})};
    });
    ASSERT_EQ(deliver(startMessage({1, 4, 6, 26}, {0, 1, 7, 13})), 0);
    // Nothing plays: every attribute, each empty.
    const Groups first = update(1);
    EXPECT_EQ(first.at(0), (std::vector<Got>{{1, {0}}, {4, u32(0)}, {6, {0}}}));
    EXPECT_EQ(first.at(1), (std::vector<Got>{{0, {0}}, {1, u32(0)}, {7, {0}}, {13, {1}}}));

    // A track starts.
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) { m.info = track("Song", 180.5, 12.25, 1.0); });
    const Groups second = update(2);
    EXPECT_EQ(second.at(0), (std::vector<Got>{{1, text("Song")}, {4, u32(180500)}}));
    EXPECT_EQ(second.at(1), (std::vector<Got>{{0, {1}}, {1, u32(12250)}}));

    // While it plays, the elapsed time follows about every second (the
    // first run may come sooner: it waits while the last update is out).
    for (size_t n = 3; n <= 5; ++n) {
        advance(950ms);
        // The timer's queue hands the run to the update queue.
        ASSERT_TRUE(waitUntil([&] { return updates().size() >= n; })) << n;
    }
    const auto all = updates();
    std::vector<uint32_t> elapsed;
    for (size_t i = 2; i < all.size(); ++i) {
        EXPECT_EQ(all[i].count(0), 0u);
        ASSERT_EQ(all[i].at(1).size(), 1u);
        ASSERT_EQ(all[i].at(1)[0].id, 1);
        const Bytes &b = all[i].at(1)[0].data;
        elapsed.push_back(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
    }
    ASSERT_GE(elapsed.size(), 3u);
    std::string seen;
    for (uint32_t e : elapsed) seen += std::to_string(e) + " ";
    // A period apart, or half a period more when the run found the last
    // update still out.
    for (size_t i = 1; i < elapsed.size(); ++i) {
        const uint32_t gap = elapsed[i] - elapsed[i - 1];
        EXPECT_TRUE((gap >= 949 && gap <= 951) || (gap >= 1424 && gap <= 1426)) << seen;
    }
    EXPECT_LE(elapsed.back(), 12250u + 2850u);

    // The title goes: sent empty once, then no more.
    const size_t before = updates().size();
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) {
        Value info = track("Song", 180.5, 14.0, 0.0);
        info.remove(key::kTitle);
        m.info = info;
    });
    const Groups removal = update(before + 1);
    EXPECT_EQ(removal.at(0), (std::vector<Got>{{1, {0}}}));
    EXPECT_EQ(removal.at(1), (std::vector<Got>{{0, {2}}, {1, u32(14000)}}));
    // Paused, nothing changes: no update follows.
    advance(2000ms);
    media_->change(Acp2NowPlayingChange::Information, [](TestMedia &) {});
    settle();
    const size_t paused = updates().size();
    EXPECT_EQ(paused, before + 1);

    // The accessory sets the elapsed time; it stops the updates.
    auto set = Acp2Message::createMsgWithID(kAcp2MsgSetNowPlayingInformation);
    set->createParamWithIDAndDataU32(0, 61500);
    ASSERT_EQ(deliver(set), 0);
    settle();
    EXPECT_EQ(media_->get(&TestMedia::elapsedRequests), std::vector<double>{61.5});
    ASSERT_EQ(deliver(Acp2Message::createMsgWithID(kAcp2MsgStopNowPlayingInformation)), 0);
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) { m.info = track("Other", 10, 0, 1.0); });
    advance(3000ms);
    EXPECT_EQ(updates().size(), paused);
}

// The helper runs again in 475 ms steps while it has nothing it may build
// (no interest; an update still out), and stops arming its timer at its
// 61st run without a completed send.
TEST_F(NowPlayingTest, TheHelperRetriesEvery475msAndDisarmsAtItsSixtyFirstRun) {
    struct Case {
        const char *what;
        std::shared_ptr<Acp2Message> start;
        bool holdReports;
        size_t updates;
    } cases[] = {
        {"no groups", Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation), false, 0},
        {"an update still out", startMessage({1}, {0, 1}), true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        connection_->holdSendReports(c.holdReports);
        media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) { m.info = track("Song", 600, 1, 1.0); });
        ASSERT_EQ(deliver(c.start), 0);
        settle();
        if (!c.holdReports) {
            EXPECT_EQ(feature()->nowPlayingInfoInterestDict(), Value(Value::Dictionary{}));
        }
        uint32_t runs = feature()->retryCount();
        ASSERT_GE(runs, 1u);
        while (runs < 61) {
            advance(474ms);
            EXPECT_EQ(feature()->retryCount(), runs);
            advance(1ms);
            ASSERT_TRUE(waitUntil([&] { return feature()->retryCount() == runs + 1; })) << "run " << runs + 1;
            ++runs;
        }
        advance(5000ms);
        EXPECT_EQ(feature()->retryCount(), 61u);
        EXPECT_EQ(updates().size(), c.updates);
        if (c.holdReports) {
            EXPECT_EQ(feature()->updatesPendingSend(), 1);
        }
        // The next case on a connection of its own: the count is per feature.
        connection_->holdSendReports(false);
        connection_->tearDown();
        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 2, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(5);
    }
}

TEST_F(NowPlayingTest, TheSetMessageIsCheckedBeforeAnythingIsApplied) {
    ASSERT_EQ(deliver(startMessage({1}, {0})), 0);
    settle();  // the start's own queue rebuild is counted before the set messages
    auto bad = Acp2Message::createMsgWithID(kAcp2MsgSetNowPlayingInformation);
    bad->createParamWithIDAndDataU32(2, 5);
    bad->createParamWithIDAndDataU16(0, 7);
    EXPECT_EQ(deliver(bad), kAcp2ENODATA);
    EXPECT_EQ(feature()->metaContentStartIndex(), 0xFFFFFFFFu);
    auto good = Acp2Message::createMsgWithID(kAcp2MsgSetNowPlayingInformation);
    good->createParamWithIDAndDataU32(2, 5);
    const uint32_t rebuilds = feature()->queueRebuildRequests();
    EXPECT_EQ(deliver(good), 0);
    EXPECT_EQ(feature()->metaContentStartIndex(), 5u);
    EXPECT_EQ(feature()->queueRebuildRequests(), rebuilds);  // no window: nothing to rebuild
    // Setting the elapsed time needs the command: nothing reaches the service.
    auto elapsed = Acp2Message::createMsgWithID(kAcp2MsgSetNowPlayingInformation);
    elapsed->createParamWithIDAndDataU32(0, 1000);
    EXPECT_EQ(deliver(elapsed), 0);
    settle();
    EXPECT_TRUE(media_->get(&TestMedia::elapsedRequests).empty());
}

TEST_F(NowPlayingTest, TheAppIsNamedFromItsProcessAndASlowMonitorLeavesTheOldIdentity) {
    ASSERT_EQ(deliver(startMessage({}, {7, 16})), 0);
    media_->change(Acp2NowPlayingChange::Application, [](TestMedia &m) {
        m.apps[41] = "com.corvel.radio";
        m.pid = 41;
    });
    ASSERT_TRUE(waitUntil([&] { return feature()->nowPlayingAppIdentifier() == std::string("com.corvel.radio"); }));
    EXPECT_EQ(feature()->nowPlayingAppName(), std::string("Name of com.corvel.radio"));
    // The next update names it.
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) { m.info = track("News", 60, 0, 1.0); });
    ASSERT_TRUE(waitUntil([&] {
        for (auto &u : updates())
            if (u.count(1) && u.at(1) == std::vector<Got>{{7, text("Name of com.corvel.radio")}, {16, text("com.corvel.radio")}})
                return true;
        return false;
    }));

    // The monitor does not answer: the update queue gives up and goes on.
    Acp2NowPlaying::setApplicationInfoTimeoutForTesting(50ms);
    media_->change(Acp2NowPlayingChange::Application, [](TestMedia &m) {
        m.holdAppInfo = true;
        m.apps[42] = "com.corvel.other";
        m.pid = 42;
    });
    ASSERT_TRUE(waitUntil([&] { return log_.contains("no application information for pid 42 in time"); }));
    settle();
    EXPECT_EQ(feature()->nowPlayingAppIdentifier(), std::string("com.corvel.radio"));
}

TEST_F(NowPlayingTest, AfterTheConnectionsEndNothingIsSent) {
    ASSERT_EQ(deliver(startMessage({1}, {0, 1})), 0);
    update(1);
    auto f = feature();
    f->shuttingDown();
    const size_t before = connection_->sent().size();
    media_->change(Acp2NowPlayingChange::Information, [&](TestMedia &m) { m.info = track("Late", 10, 0, 1.0); });
    clock_->advance(5s);
    EXPECT_EQ(connection_->sent().size(), before);
    EXPECT_TRUE(f->isShuttingDown());
}

}  // namespace
}  // namespace accessory
