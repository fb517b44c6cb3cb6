// The about answer and the phone's rename, erase and reboot commands over a
// device the test records.

#include <gtest/gtest.h>

#include <atomic>

#include "companion/settings/tests/settings_test_support.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/pairing/tr_constants.h"

using namespace companion;
using namespace platform;
using namespace settings_testing;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;

namespace {

class AboutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device.enumerateBundlesOfType = [](int64_t) {
            std::vector<TSSAppRecord> records(4);
            records[1].applicationType = "System";
            records[2].isApplicationRecord = false;
            return records;
        };
        device.trackCount = [this](uint64_t mediaType, bool isLocal) -> uint64_t {
            std::lock_guard lock(mutex);
            trackQueries.emplace_back(mediaType, isLocal);
            return songs;
        };
        device.photoAndVideoCount = [this](std::function<void(std::optional<uint64_t>)> callback) {
            if (photoCountAnswers) dispatch::Queue::global()->async([callback, n = photos] { callback(n); });
        };
        device.hostgateConnect = [this]() -> TSSHostgateConnection {
            ++connects;
            return std::make_shared<int>(1);
        };
        device.hostgateSetValue = [this](const TSSHostgateConnection &, const std::optional<std::string> &domain,
                                         const std::string &key, const std::string &value) {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(domain);
            names.push_back(key + "=" + value);
            return setResult;
        };
        device.hostgateDisconnect = [this](const TSSHostgateConnection &) { ++disconnects; };
        device.pairedDevices = [] { return std::vector<std::string>{"paired-1", "paired-2"}; };
        device.unpairWithDeviceWithOptions = [this](const std::string &identifier, const Value::Dictionary &options,
                                                    std::function<void(const std::optional<Error> &)> begun) {
            {
                std::lock_guard lock(mutex);
                unpairs.emplace_back(identifier, options);
            }
            begun(std::nullopt);
        };
        device.shutdownWithOptions = [this](const std::string &reason, int64_t type) {
            std::lock_guard lock(mutex);
            shutdowns.emplace_back(reason, type);
        };
    }

    std::shared_ptr<TSSQuibServer> start(std::chrono::milliseconds gatherTimeout = 10s) {
        auto options = testServerOptions(relay, device);
        options.gatherTimeout = gatherTimeout;
        return TSSQuibServer::create(options);
    }

    std::optional<TSSAboutInfoRespMsg> ask(const std::shared_ptr<TSSQuibServer> &server) {
        deliver(server, *relay, incoming(5, {}, "about-1"));
        if (!waitUntil([&] { return relay->count() == 1; })) return std::nullopt;
        auto sent = relay->last();
        EXPECT_EQ(sent.type, 6);
        EXPECT_TRUE(sent.options.at(RLYSendMessageOptionBypassPairenKey).boolValue());
        EXPECT_EQ(*sent.options.at(RLYSendMessageOptionPeerResponseIdentifierKey).asString(), "about-1");
        TSSAboutInfoRespMsg response;
        EXPECT_TRUE(response.readFromData(sent.data));
        return response;
    }

    void rename(const std::shared_ptr<TSSQuibServer> &server, const std::string &name,
                const std::string &from = kPhoneID) {
        TSSSetDeviceNameReqMsg request;
        request.setName(name);
        deliver(server, *relay, incoming(7, request.data(), "", from));
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    TSSDevicePort device;
    std::mutex mutex;
    uint64_t songs = 0;
    std::optional<uint64_t> photos = 0;
    bool photoCountAnswers = true;
    int setResult = 0;
    std::atomic<int> connects{0}, disconnects{0};
    std::vector<std::pair<uint64_t, bool>> trackQueries;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, Value::Dictionary>> unpairs;
    std::vector<std::pair<std::string, int64_t>> shutdowns;
};

TEST_F(AboutTest, TheAnswerCountsUserAppsSongsAndPhotosAndReadsTheFacts) {
    ASSERT_TRUE(writeFacts(root, {{"DiskUsage", Value(Value::Dictionary{{"AmountDataAvailable", Value(uint64_t{777})}})},
                                  {"BatteryCurrentCapacity", Value(int64_t{80})},
                                  {"BatteryIsCharging", Value(true)}}));
    songs = 12;
    photos = 42;
    auto response = ask(start());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->numberOfApps(), 2u);
    EXPECT_EQ(response->numberOfSongs(), 12u);
    EXPECT_EQ(response->numberOfPhotos(), 42u);
    EXPECT_EQ(response->availableStorageInBytes(), 777u);
    EXPECT_EQ(response->batteryCurrentCapacity(), 80u);
    EXPECT_TRUE(response->batteryIsCharging());
    std::lock_guard lock(mutex);
    EXPECT_EQ(trackQueries, (std::vector<std::pair<uint64_t, bool>>{{8, true}}));
}

TEST_F(AboutTest, NoSongsAndNoPhotosAreZerosThatAreThere) {
    auto response = ask(start());
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->hasNumberOfSongs());
    EXPECT_EQ(response->numberOfSongs(), 0u);
    EXPECT_TRUE(response->hasNumberOfPhotos());
    EXPECT_EQ(response->numberOfPhotos(), 0u);
}

TEST_F(AboutTest, APhotoLibraryThatNeverCountsLeavesThePhotosOutAfterTheTimeOut) {
    photoCountAnswers = false;
    log::MemorySink sink;
    auto response = ask(start(30ms));
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->hasNumberOfPhotos());
    EXPECT_TRUE(response->hasNumberOfApps());
    EXPECT_TRUE(sink.contains("did not count its photos in time"));
}

TEST_F(AboutTest, OnlyAnAcceptableNameFromTheActivePhoneReachesHostgate) {
    auto server = start();
    struct Case {
        std::string name, from;
        bool stored;
    };
    const Case cases[] = {
        {"", kPhoneID, false},
        {"Wrist of Ana", kPhoneID, true},
        {"Ana\xe2\x80\x99s \xf0\x9f\x98\x80", kPhoneID, true},
        {std::string(255, 'a'), kPhoneID, true},
        {std::string(256, 'a'), kPhoneID, false},
        {"two\nlines", kPhoneID, false},
        {"bell\x7f", kPhoneID, false},
        {"c1\xc2\x85", kPhoneID, false},
        {"bad\xff", kPhoneID, false},
        {"overlong\xc0\xaf", kPhoneID, false},
        {"cut\xe2\x80", kPhoneID, false},
        {"Wrist of Eve", "phone-2", false},
        {"Nobody", "", false},
    };
    for (const Case &c : cases) {
        const int before = connects.load();
        rename(server, c.name, c.from);
        EXPECT_EQ(connects.load(), before + (c.stored ? 1 : 0)) << c.name;
    }
    EXPECT_EQ(disconnects.load(), connects.load());
    std::lock_guard lock(mutex);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "DeviceName=Wrist of Ana");
}

TEST_F(AboutTest, AFailedRenameIsLoggedWithItsCode) {
    setResult = 17;
    log::MemorySink sink;
    rename(start(), "Wrist");
    EXPECT_TRUE(sink.contains("Failed to set define name (Wrist) with error: 17"));
    device.hostgateConnect = [] { return TSSHostgateConnection(); };
    rename(start(), "Wrist");
    EXPECT_TRUE(sink.contains("Failed to connect to hostgate."));
}

TEST_F(AboutTest, AnEraseUnpairsTheFirstDeviceOneSecondLaterWithItsOptions) {
    auto clock = dispatch::TestClock::install();
    auto server = start();
    struct Case {
        std::optional<bool> capability;
        bool erases;
    };
    size_t done = 0;
    for (const Case &c : {Case{std::nullopt, false}, Case{false, false}, Case{true, true}}) {
        const auto before = ipc::openTransactionCount();
        TSSObliterateMsg request;
        if (c.capability) request.setCapability(*c.capability);
        deliver(server, *relay, incoming(8, request.data(), ""));
        clock->advance(900ms);
        server->rlyQueue()->sync([] {});
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(unpairs.size(), done);
        }
        clock->advance(100ms);
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex);
            return unpairs.size() == done + 1;
        }));
        std::lock_guard lock(mutex);
        const auto &[identifier, options] = unpairs[done++];
        EXPECT_EQ(identifier, "paired-1");
        Value::Dictionary want{{pairing::TRUnpairOptionObliterate, Value(true)}};
        if (c.erases) want[kTSSObliterateEraseOptionKey] = Value(true);
        EXPECT_EQ(Value(options), Value(want));
        EXPECT_TRUE(waitUntil([&] { return ipc::openTransactionCount() == before; }));
    }
    // Not from the active phone: nothing.
    deliver(server, *relay, incoming(8, {}, "", "phone-2"));
    clock->advance(2s);
    server->rlyQueue()->sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(unpairs.size(), done);
    EXPECT_EQ(relay->count(), 0u);
}

TEST_F(AboutTest, ARebootIgnoresItsPayloadAndComesOnlyFromTheActivePhone) {
    auto server = start();
    deliver(server, *relay, incoming(19, {0xff, 0xff, 0xff}, ""));
    deliver(server, *relay, incoming(19, {}, "", "phone-2"));
    std::lock_guard lock(mutex);
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0].first, "TikoSystemSettings reboot");
    EXPECT_EQ(shutdowns[0].second, 1);
    EXPECT_EQ(relay->count(), 0u);
}

TEST(AboutMessages, FieldsRoundTripAndAbsentOnesStayAbsent) {
    TSSAboutInfoRespMsg about;
    EXPECT_TRUE(about.data().empty());
    about.setNumberOfSongs(0);
    about.setBatteryIsCharging(false);
    TSSAboutInfoRespMsg back;
    ASSERT_TRUE(back.readFromData(about.data()));
    EXPECT_TRUE(back.isEqual(about));
    EXPECT_TRUE(back.hasNumberOfSongs());
    EXPECT_FALSE(back.hasNumberOfPhotos());

    TSSSetDeviceNameReqMsg name;
    ASSERT_TRUE(name.readFromData(Bytes{}));
    EXPECT_EQ(name.name(), "");
    TSSObliterateMsg erase;
    ASSERT_TRUE(erase.readFromData(Bytes{0x08, 0x01}));
    EXPECT_TRUE(erase.hasCapability() && erase.capability());
}

}  // namespace
