// Playlist members as file transfers on a link pair with the accessory's
// side: which child a playlist record carries and what the transfer holds,
// by session version and the properties asked for.

#include <gtest/gtest.h>

#include "accessory/features/media_library.h"
#include "accessory/features/tests/media_library_fixture.h"
#include "accessory/features/tests/feature_link_connection.h"

namespace accessory {
namespace {

using namespace media_testing;
using testing::FeatureLinkConnection;
using platform::medialib::Item;
using platform::medialib::Playlist;

uint64_t be(const Bytes &b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b.at(at + i);
    return v;
}

struct ContentCase {
    const char *name;
    uint8_t version;
    std::vector<uint16_t> playlistProperties;
    bool foreignMember;  // one member is a cached track, not the library's
    bool folder;
    int child;       // 5, 7 or 0 (none)
    uint16_t type;   // of the transfer (0: none; version 1 Setups carry none)
};

class PlaylistContentTest : public ::testing::TestWithParam<ContentCase> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(openMediaStore(root_, media_, control_));
        lib_ = control_->deviceLibrary()->uniqueIdentifier;
    }
    void TearDown() override {
        if (connection_) connection_->tearDown();
    }
    void put(uint64_t pid, const std::string &title, bool inLibrary = true) {
        Item item;
        item.persistentID = pid;
        item.title = title;
        item.inLibrary = inLibrary;
        ASSERT_TRUE(control_->putItem(lib_, item));
    }
    std::string startUpdates(uint8_t version, const std::vector<uint16_t> &playlistProperties, bool wait = true,
                             const std::function<void()> &beforeStart = {}) {
        connection_ = FeatureLinkConnection::create(version, 0, 0x02000078);
        if (beforeStart) beforeStart();
        connection_->receive(*Acp2Message::createMsgWithID(kAcp2MsgStartMediaLibraryInformation));
        auto feature = connection_->MediaLibrary();
        feature->libraryInfoUpdateQ()->sync([] {});
        std::string uid;
        for (const auto &[u, info] : feature->libraryList())
            if (info->libraryType() == kAcp2MediaLibraryDevice) uid = u;
        auto m = Acp2Message::createMsgWithID(kAcp2MsgStartMediaLibraryUpdate);
        m->createParamWithIDAndQFString(0, uid);
        Bytes props;
        for (uint16_t id : playlistProperties) props.insert(props.end(), {0, 4, 0, static_cast<uint8_t>(id)});
        m->createParamWithIDAndDataRaw(3, props.data(), static_cast<uint16_t>(props.size()));
        const Bytes content = children({0, 1});
        m->createParamWithIDAndDataRaw(7, content.data(), static_cast<uint16_t>(content.size()));
        connection_->receive(*m);
        feature->libraryInfoUpdateQ()->sync([] {});
        library_ = feature->libraryList().at(uid);
        if (wait) library_->libraryUpdateQ()->sync([] {});
        return uid;
    }
    std::vector<Param> playlistRecord() {
        for (auto &m : connection_->sent())
            if (m->getMsgID() == kAcp2MsgMediaLibraryUpdate)
                for (const Param &p : topLevel(*m))
                    if (p.id == 3) return parseChildren(p.data);
        return {};
    }

    corvel::testing::TempRoot root_;
    platform::medialib::testing::InProcessMediaService media_{root_};
    platform::log::MemorySink log_;
    std::unique_ptr<platform::medialib::Store> control_;
    std::string lib_;
    std::shared_ptr<FeatureLinkConnection> connection_;
    std::shared_ptr<Acp2MediaLibraryInfo> library_;
};

TEST_P(PlaylistContentTest, TheRecordNamesTheTransferThatCarriesTheMembers) {
    const ContentCase c = GetParam();
    put(11, "One");
    put(12, "Two", !c.foreignMember);
    put(13, "Three");
    Playlist playlist;
    playlist.persistentID = 0x0102030405060708ull;
    playlist.name = "Road";
    playlist.isFolder = c.folder;
    playlist.items = {11, 12, 13};
    ASSERT_TRUE(control_->putPlaylist(lib_, playlist));
    const std::string uid = startUpdates(c.version, c.playlistProperties);

    const auto record = playlistRecord();
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record[0].number(), playlist.persistentID);
    EXPECT_EQ(find(record, 5) != nullptr, c.child == 5);
    EXPECT_EQ(find(record, 7) != nullptr, c.child == 7);
    if (c.child == 0) {
        EXPECT_EQ(connection_->fileTransferManager()->transferCount(), 0u);
        return;
    }
    // The accessory takes the whole transfer; the device then lets it go.
    ASSERT_TRUE(connection_->pump([&] {
        return connection_->onLink([&] {
            return connection_->peer->incoming.size() == 1 && connection_->peer->incoming.begin()->second.finished;
        });
    }));
    ASSERT_TRUE(connection_->pump([&] { return connection_->fileTransferManager()->transferCount() == 0; }));
    const auto [buffID, incoming] = connection_->onLink(
        [&] { return std::pair<uint8_t, test::PeerIncoming>(*connection_->peer->incoming.begin()); });
    EXPECT_TRUE(buffID & 0x80);
    if (c.child == 5) {
        EXPECT_EQ(find(record, 5)->number(), buffID);
    }
    if (c.version >= 2) {
        // Type, playlist, library UID.
        EXPECT_EQ(be(incoming.setup, 10, 2), c.type);
        EXPECT_EQ(be(incoming.setup, 12, 8), playlist.persistentID);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(incoming.setup.data()) + 20), uid);
    }
    if (c.type == 7) {
        const auto params = parseChildren(incoming.data);
        ASSERT_EQ(ids(params), (std::vector<uint16_t>{0, 1, 2, 2, 2}));
        EXPECT_EQ(params[0].number(), 3u);
        EXPECT_EQ(params[1].number(), 0u);
        const auto second = parseChildren(params[3].data);
        ASSERT_EQ(ids(second), (std::vector<uint16_t>{0, 1}));
        EXPECT_EQ(second[0].number(), 12u);
        EXPECT_EQ(second[1].string(), "Two");
    } else {
        ASSERT_EQ(incoming.data.size(), 24u);
        EXPECT_EQ(be(incoming.data, 0, 8), 11u);
        EXPECT_EQ(be(incoming.data, 16, 8), 13u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, PlaylistContentTest,
    ::testing::Values(ContentCase{"FirstVersionList", 1, {0, 5}, false, false, 5, 0},
                      ContentCase{"SecondVersionAllOwnGivesTheList", 2, {0, 5, 7}, false, false, 5, 4},
                      ContentCase{"SecondVersionAForeignMemberGivesRecords", 2, {0, 5, 7}, true, false, 7, 7},
                      ContentCase{"SecondVersionRecordsOnly", 2, {0, 7}, false, false, 7, 7},
                      ContentCase{"AFolderHasNone", 2, {0, 5}, false, true, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// One buffer ID left: the second playlist cannot have one while the first
// one's message is pending. That message goes, its transfer runs and gives
// the ID back, and the second playlist follows in a message of its own.
TEST_F(PlaylistContentTest, APlaylistWithoutABufferWaitsForThePendingMessageAndItsTransfer) {
    put(11, "One");
    for (uint64_t pid : {0x70u, 0x71u}) {
        Playlist playlist;
        playlist.persistentID = pid;
        playlist.items = {11};
        ASSERT_TRUE(control_->putPlaylist(lib_, playlist));
    }
    std::vector<uint8_t> taken;
    startUpdates(1, {0, 5}, false, [&] {
        auto manager = connection_->fileTransferManager();
        for (;;) {
            const uint8_t id = manager->generateBufferIdForSession(FeatureLinkConnection::kBufferSession);
            if (!(id & 0x80)) break;
            taken.push_back(id);
        }
        ASSERT_FALSE(taken.empty());
        manager->releaseBufferIdForSession(taken.back(), FeatureLinkConnection::kBufferSession);
    });
    std::vector<std::vector<uint64_t>> messages;
    ASSERT_TRUE(connection_->pump([&] {
        messages.clear();
        for (auto &m : connection_->sent()) {
            if (m->getMsgID() != kAcp2MsgMediaLibraryUpdate) continue;
            messages.emplace_back();
            for (const Param &p : topLevel(*m))
                if (p.id == 3) messages.back().push_back(find(parseChildren(p.data), 0)->number());
        }
        // Both transfers ran under the one ID: the second Setup came after the first finished.
        return messages.size() == 2 && connection_->fileTransferManager()->transferCount() == 0 &&
               connection_->onLink([&] {
                   auto it = connection_->peer->incoming.find(taken.back());
                   return it != connection_->peer->incoming.end() && it->second.finished &&
                          it->second.controls.empty() && it->second.data.size() == 8;
               });
    }));
    EXPECT_EQ(messages, (std::vector<std::vector<uint64_t>>{{0x70}, {0x71}}));
    EXPECT_TRUE(log_.contains("Couldn't get bufferID!"));
    library_->libraryUpdateQ()->sync([] {});
}

// The records' lengths are 16-bit: a title the member's record cannot hold
// (alone, or with the identifier before it) is left out of that record, and
// every record still reads as written.
TEST_F(PlaylistContentTest, ATitleTooLongForItsRecordIsLeftOutAndTheRecordsStillRead) {
    for (size_t size : {65520u, 70000u}) {
        SCOPED_TRACE(size);
        TearDown();
        connection_ = nullptr;
        put(11, "One");
        put(12, std::string(size, 'x'));
        put(13, "Three");
        Playlist playlist;
        playlist.persistentID = 0x44;
        playlist.items = {11, 12, 13};
        ASSERT_TRUE(control_->putPlaylist(lib_, playlist));
        startUpdates(2, {0, 7});
        // A late change of the store may run a second pass: each transfer
        // carries the same records.
        ASSERT_TRUE(connection_->pump([&] {
            return connection_->fileTransferManager()->transferCount() == 0 && connection_->onLink([&] {
                       if (connection_->peer->incoming.empty()) return false;
                       for (const auto &[id, in] : connection_->peer->incoming)
                           if (!in.finished) return false;
                       return true;
                   });
        }));
        const auto transfers = connection_->onLink([&] { return connection_->peer->incoming; });
        for (const auto &[id, incoming] : transfers) {
            const auto params = parseChildren(incoming.data);
            ASSERT_EQ(ids(params), (std::vector<uint16_t>{0, 1, 2, 2, 2}));
            EXPECT_EQ(params[0].number(), 3u);
            const auto first = parseChildren(params[2].data), second = parseChildren(params[3].data),
                       third = parseChildren(params[4].data);
            ASSERT_EQ(ids(first), (std::vector<uint16_t>{0, 1}));
            EXPECT_EQ(first[1].string(), "One");
            ASSERT_EQ(ids(second), (std::vector<uint16_t>{0}));
            EXPECT_EQ(second[0].number(), 12u);
            ASSERT_EQ(ids(third), (std::vector<uint16_t>{0, 1}));
            EXPECT_EQ(third[0].number(), 13u);
            EXPECT_EQ(third[1].string(), "Three");
        }
        library_->libraryUpdateQ()->sync([] {});
    }
}

TEST(PlaylistTransferTypeData, AUIDTooLongForItsFieldIsCutAndItsLengthTellsTheTruth) {
    const std::string shortUID = "ABCDEF-MNNN-4.2";
    auto data = playlistTransferTypeData(0x42, shortUID);
    EXPECT_EQ(data.len, shortUID.size() + 9);
    EXPECT_EQ(data.data.libItem.pid, 0x42u);
    EXPECT_EQ(std::string(data.data.libItem.libUUID), shortUID);

    for (size_t size : {59u, 60u, 75u}) {
        const std::string uid(size, 'U');
        data = playlistTransferTypeData(7, uid);
        EXPECT_EQ(data.len, 59u + 9u) << size;
        EXPECT_EQ(data.data.libItem.libUUID[59], 0) << size;
        EXPECT_EQ(std::string(data.data.libItem.libUUID), uid.substr(0, 59)) << size;
    }
    // A cut never splits a character.
    const std::string wide = std::string(58, 'U') + "\xC3\xA9";
    data = playlistTransferTypeData(7, wide);
    EXPECT_EQ(std::string(data.data.libItem.libUUID), std::string(58, 'U'));
    EXPECT_EQ(data.len, 58u + 9u);
}

}  // namespace
}  // namespace accessory
