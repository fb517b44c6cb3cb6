// Now playing from the media service (in this process) that corvel-mediactl
// (a real process, with the service's control entitlement) sets, to an
// accessory behind a connection whose gate admits the now-playing messages
// (identification does not claim them yet): the first update holds every
// asked attribute, empty while nothing plays; the track the control starts
// reaches the accessory with its artwork as a type-2 file transfer of its
// bytes, and its elapsed time follows while it plays; the accessory's seek
// is recorded by the store's player; a stop ends the updates.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "accessory/features/now_playing.h"
#include "accessory/features/now_playing_media_service.h"
#include "accessory/features/tests/feature_link_connection.h"
#include "platform/medialib/now_playing.h"
#include "platform/medialib/tests/in_process_media_service.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using platform::Bytes;
using testing::FeatureLinkConnection;
using namespace std::chrono_literals;

int mediactl(const std::vector<std::string> &args) {
    auto child = ChildProcess::start(CORVEL_MEDIACTL_PATH, args);
    auto status = child.wait(30s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// What an update says: the title (group 0, child 1), the artwork buffer ID
// (child 26), and every child by group.
struct Seen {
    std::string title;
    std::optional<uint8_t> artwork;
    std::map<uint16_t, std::map<uint16_t, Bytes>> children;
};
Seen seenIn(const Acp2Message &m) {
    Seen out;
    for (const Acp2ParamChild &c : m.getParamArray()) {
        auto p = std::get<std::shared_ptr<Acp2Param>>(c);
        const uint16_t group = p->getGrpParamID();
        int err = 0;
        const Bytes *body = p->getParamDataAsQFData(&err);
        if (!body) continue;
        auto g = Acp2GroupParam::createWithGroupIDLen(group, static_cast<uint16_t>(body->size()));
        uint16_t used = 0;
        g->parseGroupParams(body->data(), static_cast<uint16_t>(body->size()), static_cast<uint16_t>(body->size()), &used);
        for (const Acp2ParamChild &k : g->getParamArray()) {
            auto q = std::get<std::shared_ptr<Acp2Param>>(k);
            uint16_t n = 0;
            const uint8_t *d = q->getParamDataAsRaw(&n, &err);
            out.children[group][q->getGrpParamID()] = d ? Bytes(d, d + n) : Bytes{};
            if (group != 0) continue;
            if (q->getGrpParamID() == 1 && d && n > 0) out.title.assign(reinterpret_cast<const char *>(d), n - 1);
            if (q->getGrpParamID() == 26 && d && n == 1) out.artwork = d[0];
        }
    }
    return out;
}

TEST(NowPlayingArtworkEndToEnd, TheStoresTrackAndArtworkReachTheAccessory) {
    corvel::testing::TempRoot root;
    platform::medialib::testing::InProcessMediaService media(
        root, {{CORVEL_MEDIACTL_PATH, {{platform::medialib::kControlEntitlement, platform::Value(true)}}}});
    ASSERT_TRUE(media.running());
    Bytes artwork(5000);
    for (size_t i = 0; i < artwork.size(); ++i) artwork[i] = static_cast<uint8_t>(i * 31 + 7);
    const std::string artworkFile = root.path() + "/cover.jpg";
    {
        std::ofstream out(artworkFile, std::ios::binary);
        out.write(reinterpret_cast<const char *>(artwork.data()), static_cast<std::streamsize>(artwork.size()));
    }
    Acp2NowPlayingPlatform::setShared(Acp2MakeMediaStoreNowPlayingPlatform());
    auto connection = FeatureLinkConnection::create(2);
    ASSERT_TRUE(connection->connected);
    auto deliver = [&](const std::shared_ptr<Acp2Message> &m) {
        Bytes wire(m->getRawMsgLength());
        m->generateRawMsgBuffer(wire.data());
        Acp2Message parsed;
        uint16_t used = 0;
        EXPECT_EQ(parsed.parseMsgBuffer(0, wire.data(), static_cast<uint16_t>(wire.size()), &used), 0);
        int status = -1;
        auto session = connection->ControlSession();
        connection->onMainQueue([&] { status = session->getMsgHandlerForID(m->getMsgID())(&parsed, session.get()); });
        return status;
    };
    auto seen = [&] {
        std::vector<Seen> out;
        for (auto &m : connection->sent())
            if (m->getMsgID() == kAcp2MsgNowPlayingInformationUpdate) out.push_back(seenIn(*m));
        return out;
    };

    auto start = Acp2Message::createMsgWithID(kAcp2MsgStartNowPlayingInformation);
    auto items = start->allocAndAddGroupWithID(0);
    for (uint16_t id : {1, 4, 26}) items->allocAndAddParamID(id);
    auto playback = start->allocAndAddGroupWithID(1);
    for (uint16_t id : {0, 1}) playback->allocAndAddParamID(id);
    ASSERT_EQ(deliver(start), 0);

    // Nothing plays: every attribute, empty (the absent artwork too is
    // offered, as data of no bytes).
    ASSERT_TRUE(waitUntil([&] { return !seen().empty(); }));
    const Seen first = seen()[0];
    EXPECT_EQ(first.children.at(0).at(1), Bytes{0});
    EXPECT_EQ(first.children.at(0).at(4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(first.children.at(1).at(0), Bytes{0});
    EXPECT_EQ(first.children.at(1).at(1), (Bytes{0, 0, 0, 0}));

    ASSERT_EQ(mediactl({"now-playing", "track", "Sunrise", "180", artworkFile}), 0);

    std::optional<uint8_t> buffID;
    ASSERT_TRUE(waitUntil([&] {
        for (auto &s : seen())
            if (s.title == "Sunrise" && s.artwork) buffID = s.artwork;
        return buffID.has_value();
    }));
    ASSERT_TRUE(connection->pump([&] {
        return connection->onLink([&] {
            auto it = connection->peer->incoming.find(*buffID);
            return it != connection->peer->incoming.end() && it->second.finished;
        });
    }));
    const auto got = connection->onLink([&] { return connection->peer->incoming.at(*buffID); });
    EXPECT_EQ(got.data, artwork);
    ASSERT_GE(got.setup.size(), 12u);
    EXPECT_EQ(got.setup[10] << 8 | got.setup[11], kAcp2NowPlayingTransferArtwork);

    // While it plays, updates carry the elapsed time as it moves.
    auto elapsed = [&] {
        std::vector<uint32_t> out;
        for (auto &s : seen()) {
            auto g = s.children.find(1);
            if (g == s.children.end() || !g->second.count(1) || g->second.at(1).size() != 4) continue;
            const Bytes &b = g->second.at(1);
            out.push_back(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
        }
        return out;
    };
    // An elapsed time goes out only when it changed, so the first later one
    // past the last seen shows it moving, one update period on.
    const size_t sofar = elapsed().size();
    ASSERT_TRUE(waitUntil([&] {
        const auto now = elapsed();
        return now.size() > sofar && now.back() > now[sofar - 1];
    }, 20s));
    const auto moving = elapsed();
    EXPECT_GT(moving.back(), moving[sofar - 1]);

    // The control plays another track: the accessory hears of it.
    ASSERT_EQ(mediactl({"now-playing", "track", "Sunset", "100"}), 0);
    ASSERT_TRUE(waitUntil([&] {
        for (auto &s : seen())
            if (s.title == "Sunset") return true;
        return false;
    }));

    // The accessory seeks; the store's player has the request.
    auto set = Acp2Message::createMsgWithID(kAcp2MsgSetNowPlayingInformation);
    set->createParamWithIDAndDataU32(0, 61500);
    ASSERT_EQ(deliver(set), 0);
    auto store = platform::medialib::NowPlayingStore::open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(waitUntil([&] {
        auto r = store->requests();
        return !r.empty() && r.back().kind == "elapsed" && r.back().value == 61.5;
    }));
    EXPECT_TRUE(waitUntil([&] { return store->playback() && store->playback()->elapsed == 61.5; }));

    ASSERT_EQ(deliver(Acp2Message::createMsgWithID(kAcp2MsgStopNowPlayingInformation)), 0);
    EXPECT_FALSE(connection->NowPlaying()->enableNowPlayingInfoUpdate());
    connection->tearDown();
    Acp2NowPlayingPlatform::setShared(nullptr);
}

}  // namespace
}  // namespace accessory
