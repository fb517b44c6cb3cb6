// The storage usage report over a device the test describes: apps, songs,
// photo kinds, storage and battery, and gatherers that never come back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "companion/settings/tests/settings_test_support.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

using namespace companion;
using namespace platform;
using namespace settings_testing;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

constexpr const char *kSongs = "/var/mobile/Media/Melisto_Control/";

class UsageReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device.photoLibrarySizes = [this](const std::shared_ptr<dispatch::Queue> &queue, uint64_t kinds,
                                          std::function<void(uint64_t, uint64_t)> callback) {
            EXPECT_EQ(kinds, 15u);
            for (const auto &entry : photoSizes) {
                const uint64_t kind = entry.first, size = entry.second;
                queue->async([callback, kind, size] { callback(kind, size); });
            }
        };
        device.batteryUsage = [] { return TSSBatteryUsage{3, 12.5f, 30.0f, 1, 0}; };
    }

    std::shared_ptr<TSSQuibServer> start(std::chrono::milliseconds gatherTimeout = 10s) {
        auto options = testServerOptions(relay, device);
        options.gatherTimeout = gatherTimeout;
        return TSSQuibServer::create(options);
    }

    // One usage request and its answer.
    std::optional<TSSUsageRespMsg> ask(const std::shared_ptr<TSSQuibServer> &server, std::chrono::seconds wait = 20s) {
        const size_t before = relay->count();
        deliver(server, *relay, incoming(1, {}, "usage-1"));
        if (!waitUntil([&] { return relay->count() > before; }, wait)) return std::nullopt;
        auto sent = relay->last();
        EXPECT_EQ(sent.type, 2);
        EXPECT_TRUE(sent.isResponse);
        EXPECT_EQ(*sent.options.at(RLYSendMessageOptionPeerResponseIdentifierKey).asString(), "usage-1");
        EXPECT_FALSE(sent.options.at(RLYSendMessageOptionBypassPairenKey).boolValue());
        TSSUsageRespMsg response;
        EXPECT_TRUE(response.readFromData(sent.data));
        return response;
    }

    void writeSongs(uint64_t bytes) {
        fs::create_directories(root.resolve(kSongs) + "album");
        std::ofstream(root.resolve(kSongs) + "album/one.m4a");
        fs::resize_file(root.resolve(kSongs) + "album/one.m4a", bytes);
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    TSSDevicePort device;
    std::vector<std::pair<uint64_t, uint64_t>> photoSizes = {{1, 0}, {2, 100}, {4, 50}, {8, ~uint64_t{0}}};
};

TEST_F(UsageReportTest, AnEmptyDeviceStillReportsStorageBatteryAndTheMediaIdentifiers) {
    ASSERT_TRUE(writeFacts(root, {{"DiskUsage", Value(Value::Dictionary{{"TotalDataCapacity", Value(uint64_t{1000})},
                                                                        {"AmountDataAvailable", Value(uint64_t{400})}})}}));
    photoSizes = {{1, 0}, {2, 0}, {4, 0}, {8, 0}};
    auto server = start();
    ASSERT_TRUE(server);
    auto response = ask(server);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->usedStorageInBytes(), 600u);
    EXPECT_EQ(response->availableStorageInBytes(), 400u);
    EXPECT_FLOAT_EQ(response->usageTimeInSeconds(), 12.5f);
    EXPECT_FLOAT_EQ(response->standbyTimeInSeconds(), 30.0f);
    EXPECT_TRUE(response->trusted());
    EXPECT_FALSE(response->partiallyCharged());
    EXPECT_EQ(response->appUsagesCount(), 0u);
    EXPECT_EQ(response->bundleUsagesCount(), 0u);
    EXPECT_TRUE(response->hasSongsUsage());
    EXPECT_EQ(response->songsUsage(), 0u);
    EXPECT_EQ(*response->musicBundleIdentifier(), "com.ovrin.TikoMusic");
    EXPECT_EQ(*response->photosBundleIdentifier(), "com.ovrin.AlbumViewerApp");
    EXPECT_FALSE(response->hasCameralRollUsage() || response->hasPhotoStreamUsage() || response->hasPhotoLibraryUsage());
    EXPECT_FALSE(response->hasMoviesUsage() || response->hasMovieRentalsUsage() || response->hasTvShowsUsage() ||
                 response->hasAudioCoursesUsage() || response->hasVideoCoursesUsage() ||
                 response->hasMusicVideosUsage() || response->hasAudioPodcastsUsage() ||
                 response->hasVideoPodcastsUsage() || response->hasAudiobooksUsage() || response->hasHomeVideosUsage());
}

TEST_F(UsageReportTest, UsedStorageNeverWrapsBelowZero) {
    struct Case {
        uint64_t capacity, available, used;
    };
    for (const Case &c : {Case{1000, 1000, 0}, Case{1000, 1200, 0}, Case{0, 0, 0}}) {
        ASSERT_TRUE(writeFacts(root, {{"DiskUsage", Value(Value::Dictionary{{"TotalDataCapacity", Value(c.capacity)},
                                                                            {"AmountDataAvailable", Value(c.available)}})}}));
        auto server = start();
        auto response = ask(server);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->usedStorageInBytes(), c.used) << c.capacity << " " << c.available;
        EXPECT_EQ(response->availableStorageInBytes(), c.available);
    }
}

TEST_F(UsageReportTest, SongsBelowFiveMebibytesCountAsNothingAndPhotoStreamsAddUp) {
    struct Case {
        uint64_t bytes, reported;
    };
    for (const Case &c : {Case{5242880, 5242880}, Case{5242879, 0}}) {
        writeSongs(c.bytes);
        auto server = start();
        auto response = ask(server);
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->hasSongsUsage());
        EXPECT_EQ(response->songsUsage(), c.reported) << c.bytes;
        // Kind 1 said 0 and kind 8 all bits: no figure; 2 and 4 add up.
        EXPECT_FALSE(response->hasCameralRollUsage());
        EXPECT_FALSE(response->hasPhotoLibraryUsage());
        EXPECT_EQ(response->photoStreamUsage(), 150u);
    }
    photoSizes = {{1, 7}, {2, 100}, {4, 0}, {8, 9}};
    auto response = ask(start());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->photoStreamUsage(), 100u);
    EXPECT_EQ(response->cameralRollUsage(), 7u);
    EXPECT_EQ(response->photoLibraryUsage(), 9u);
}

TEST_F(UsageReportTest, AppsInRegistryOrderWithTheirNamesVersionsAndSizes) {
    const std::string withNumber = root.path() + "/Numbered.app", withEmpty = root.path() + "/Empty.app";
    fs::create_directories(withNumber);
    fs::create_directories(withEmpty);
    ASSERT_TRUE(plist::writeFileAtomically(withNumber + "/Info.plist",
                                           Value(Value::Dictionary{{"CFBundleShortVersionString", Value(int64_t{2})}}),
                                           plist::Format::Xml));
    ASSERT_TRUE(plist::writeFileAtomically(withEmpty + "/Info.plist",
                                           Value(Value::Dictionary{{"CFBundleShortVersionString", Value("")}}),
                                           plist::Format::Xml));
    device.enumerateBundlesOfType = [=](int64_t type) {
        EXPECT_EQ(type, 1);
        std::vector<TSSAppRecord> records(5);
        records[0].bundleIdentifier = "com.example.numbered";
        records[0].localizedName = "Numbered";
        records[0].bundleURL = withNumber;
        records[0].diskUsage = TSSAppDiskUsage{10, 20, 30};
        records[1].bundleIdentifier = "com.example.system";
        records[1].applicationType = "System";
        records[2].bundleIdentifier = "com.example.extension";
        records[2].isApplicationRecord = false;
        records[3].bundleIdentifier = "com.example.empty";
        records[3].bundleURL = withEmpty;
        records[3].shortVersionString = std::make_shared<runtime::QFString>("1.1");
        records[3].diskUsage = TSSAppDiskUsage{5, std::nullopt, std::nullopt};
        records[4].bundleIdentifier = "com.example.bare";
        records[4].shortVersionString = std::make_shared<runtime::QFString>("");
        return records;
    };
    log::MemorySink sink;
    auto response = ask(start());
    ASSERT_TRUE(response);
    ASSERT_EQ(response->appUsagesCount(), 3u);
    struct Want {
        std::string identifier, name, version;
        uint64_t sizes[3];
    };
    const Want want[] = {{"com.example.numbered", "Numbered", "2", {10, 20, 30}},
                         {"com.example.empty", "com.example.empty", "1.1", {5, 0, 0}},
                         {"com.example.bare", "com.example.bare", "", {0, 0, 0}}};
    for (size_t i = 0; i < 3; ++i) {
        const auto &app = *response->appUsagesAtIndex(i);
        EXPECT_EQ(app.bundleIdentifier(), want[i].identifier);
        EXPECT_EQ(app.name(), want[i].name);
        EXPECT_EQ(app.bundleVersion(), want[i].version) << want[i].identifier;
        EXPECT_EQ(app.staticSizeInBytes(), want[i].sizes[0]);
        EXPECT_EQ(app.dynamicSizeInBytes(), want[i].sizes[1]);
        EXPECT_EQ(app.sharedSizeInBytes(), want[i].sizes[2]);
    }
    EXPECT_TRUE(sink.contains("Could not resolve Localized App Name for bundle identifier: (com.example.empty)"));
}

TEST_F(UsageReportTest, VersionsFromNumbersAndNonEmptyStringsOnly) {
    struct Case {
        runtime::Id version;
        const char *text;
    };
    for (const Case &c : {Case{std::make_shared<runtime::QFNumber>(int64_t{2}), "2"},
                          Case{std::make_shared<runtime::QFString>("1.1"), "1.1"},
                          Case{std::make_shared<runtime::QFString>(""), ""}, Case{nullptr, ""},
                          Case{std::make_shared<runtime::QFArray>(), ""}})
        EXPECT_EQ(TSSQuibServer::checkAndFixUpVersion(c.version), c.text);
}

TEST_F(UsageReportTest, SilentGatherersHoldTheReplyOnlyUntilTheTimeOut) {
    // The photo library never reports, and the registry never returns.
    device.photoLibrarySizes = [](const std::shared_ptr<dispatch::Queue> &, uint64_t,
                                  std::function<void(uint64_t, uint64_t)>) {};
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    device.enumerateBundlesOfType = [released](int64_t) {
        released.wait();
        return std::vector<TSSAppRecord>{};
    };
    writeSongs(6 << 20);
    log::MemorySink sink;
    // Long enough for the songs and the battery, which answer at once.
    auto server = start(200ms);
    for (int round = 0; round < 2; ++round) {
        auto response = ask(server);
        ASSERT_TRUE(response) << round;
        EXPECT_EQ(response->appUsagesCount(), 0u);
        EXPECT_EQ(response->songsUsage(), uint64_t{6} << 20);
        EXPECT_FALSE(response->hasPhotoStreamUsage());
        EXPECT_FLOAT_EQ(response->usageTimeInSeconds(), 12.5f);
    }
    EXPECT_TRUE(sink.contains("App usage not gathered in time"));
    EXPECT_TRUE(sink.contains("Photo library did not report kinds (0xf) in time"));
    release->set_value();
}

TEST_F(UsageReportTest, AnUnreadableRequestGetsNoReplyAndTwoRequestsTwoReplies) {
    auto server = start();
    log::MemorySink sink;
    deliver(server, *relay, incoming(1, {0x0a, 0x05, 0x01}, "bad"));
    EXPECT_TRUE(sink.contains("Could not parse incoming protobuf"));
    deliver(server, *relay, incoming(1, {}, "one"));
    deliver(server, *relay, incoming(1, {}, "two"));
    ASSERT_TRUE(waitUntil([&] { return relay->count() == 2; }));
    server->usageQueue()->sync([] {});
    EXPECT_EQ(relay->count(), 2u);
    std::lock_guard lock(relay->mutex);
    EXPECT_EQ(*relay->sent[0].options.at(RLYSendMessageOptionPeerResponseIdentifierKey).asString(), "one");
    EXPECT_EQ(*relay->sent[1].options.at(RLYSendMessageOptionPeerResponseIdentifierKey).asString(), "two");
}

}  // namespace
