// The device-media sync host with the play-activity sync client, as they
// run: corvel-relayd and corvel-phone-sim paired, corvel-mediasyncd loading
// ListeningLogPlugin from its folder on a fresh root. The test speaks for
// the phone through the simulator.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>

#include "platform/medialib/store_account.h"
#include "platform/playactivity/play_activity_controller.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::LoggedProcess;
using corvel::testing::SimMessage;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

constexpr const char *kService = "com.ovrin.private.alloy.mediasync";
constexpr const char *kDomain = "com.ovrin.PlayActivitySync";

playactivity::PlayActivityEvent event(uint64_t n) {
    playactivity::PlayActivityEvent e;
    e.itemPersistentID = n;
    e.startTimeMs = 1700000000000;
    e.playedMs = 1000 * static_cast<uint32_t>(n);
    e.storeID = "s" + std::to_string(n);
    e.bundleID = "com.ovrin.TikoMusic";
    return e;
}

void frame(Bytes &out, uint32_t type, const Bytes &payload) {
    for (uint32_t v : {type, static_cast<uint32_t>(payload.size())})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
}

class MediaSyncE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        auto daemon = plist::readFile(MEDIASYNCD_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        policy[fs::canonical(MEDIASYNCD_PATH).string()] = *daemon->asDictionary();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        // The bundle where the host looks, as corvel-boot installs it.
        const fs::path folder = root.resolve("/System/Library/MediaSync/Plugins");
        fs::create_directories(folder);
        fs::copy(LISTENINGLOG_BUNDLE, folder / "ListeningLogPlugin.bundle", fs::copy_options::recursive);
        ASSERT_TRUE(medialib::setActiveStoreAccount(medialib::StoreAccount{42, "143441-1,29", true}));

        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        host = LoggedProcess::start(root, "mediasyncd", MEDIASYNCD_PATH);
        ASSERT_TRUE(waitUntil([&] { return host.logged("Serving 1 sync clients"); }, 20s)) << host.text();
        ASSERT_TRUE(host.logged("Loaded com.ovrin.ListeningLogPlugin (PASSyncClient) for PlayActivity-Sync"));
    }

    void TearDown() override {
        if (host.process.running()) {
            host.process.signal(SIGTERM);
            host.process.wait(10s);
        }
        paired.stop();
        if (HasFailure() && !host.name.empty()) std::cerr << "--- mediasyncd's log ---\n" << host.text() << "\n";
    }

    bool phoneSays(Value::Dictionary message) {
        return paired.phone->send(kService, 1, 0, {}, {{"dict", Value(std::move(message))}}).has_value();
    }

    // The next dictionary the wrist sends of that step (after the sequence number).
    std::optional<SimMessage> wristSaid(const std::string &step, int64_t after = 0) {
        return paired.phone->waitForMessage(
            kService, std::nullopt,
            [&](const SimMessage &m) { return m.dict.get("ms") && m.dict.get("ms")->stringValue() == step; }, 20s,
            after);
    }

    int64_t lastSeq() {
        auto all = paired.phone->received();
        return all.empty() ? 0 : all.back().seq;
    }

    TempRoot root;
    corvel::testing::PairedPhone paired;
    LoggedProcess host;
};

TEST_F(MediaSyncE2ETest, SettingsOnTheLinkThenOneSyncRecordsThePhonesEvents) {
    ASSERT_TRUE(phoneSays({{"ms", Value("link")}}));
    auto settings = wristSaid("request");
    ASSERT_TRUE(settings) << host.text();
    EXPECT_EQ(settings->dict.get("command")->stringValue(), "PASM-US");
    EXPECT_EQ(settings->dict.get("dataClass")->stringValue(), "PlayActivity-SyncMessages");
    const Value &params = *settings->dict.get("params");
    EXPECT_EQ(params.get("PASM-US-SAID")->uintValue(), 42u);
    EXPECT_EQ(params.get("PASM-US-SFID")->stringValue(), "143441-1,29");
    EXPECT_TRUE(params.get("PASM-US-SRPAE")->boolValue());

    // The phone takes them; the client asks for a sync, once.
    ASSERT_TRUE(phoneSays({{"ms", Value("response")}, {"id", *settings->dict.get("id")}}));
    auto asked = wristSaid("syncRequest");
    ASSERT_TRUE(asked) << host.text();
    EXPECT_EQ(asked->dict.get("dataClass")->stringValue(), "PlayActivity-Sync");
    EXPECT_EQ(asked->dict.get("priority")->intValue(), 1);

    Bytes stream;
    frame(stream, 174, event(1).dataRepresentation());
    frame(stream, 175, Bytes{1, 2, 3, 4});
    frame(stream, 174, event(2).dataRepresentation());
    int64_t seen = lastSeq();
    ASSERT_TRUE(phoneSays({{"ms", Value("sync")},
                           {"dataClass", Value("PlayActivity-Sync")},
                           {"syncType", Value(1)},
                           {"params", Value(Value::Dictionary{{"PASTEC", Value(2)}})},
                           {"stream", Value(stream)}}));
    auto result = wristSaid("syncResult", seen);
    ASSERT_TRUE(result) << host.text();
    EXPECT_FALSE(result->dict.get("error"));
    EXPECT_EQ(result->dict.get("from")->uintValue(), 0u);
    EXPECT_EQ(result->dict.get("to")->uintValue(), 1u);
    auto store = playactivity::PlayActivityController::createWithWritingStyle(1);
    auto recorded = store->recordedEvents();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0], event(1));
    EXPECT_EQ(recorded[1], event(2));
    // The sync's end wrote the revision for the phone.
    EXPECT_TRUE(waitUntil([&] { return store->revisionForEndpointIdentifier("PairedDevice").has_value(); }));
    EXPECT_EQ(paired.phone->received(seen).size(), 1u);  // no second sync asked
}

// A sync of a data class no client keeps is answered with an error, as a
// request of one is, and records nothing.
TEST_F(MediaSyncE2ETest, ASyncOfAnUnknownDataClassIsAnsweredWithAnError) {
    ASSERT_TRUE(phoneSays({{"ms", Value("link")}}));
    ASSERT_TRUE(wristSaid("request")) << host.text();
    Bytes stream;
    frame(stream, 174, event(1).dataRepresentation());
    const int64_t seen = lastSeq();
    ASSERT_TRUE(phoneSays({{"ms", Value("sync")},
                           {"dataClass", Value("NoSuchClass")},
                           {"syncType", Value(1)},
                           {"stream", Value(stream)}}));
    auto result = wristSaid("syncResult", seen);
    ASSERT_TRUE(result) << host.text();
    EXPECT_EQ(result->dict.get("dataClass")->stringValue(), "NoSuchClass");
    ASSERT_TRUE(result->dict.get("error"));
    auto error = Error::fromValue(*result->dict.get("error"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "com.ovrin.mediasync");
    EXPECT_TRUE(playactivity::PlayActivityController::createWithWritingStyle(1)->recordedEvents().empty());
}

TEST_F(MediaSyncE2ETest, AClosingWithNoLinkOpenLeavesTheHostServing) {
    // Closes before any link, and one more after the link closed.
    ASSERT_TRUE(phoneSays({{"ms", Value("close")}}));
    ASSERT_TRUE(phoneSays({{"ms", Value("link")}}));
    ASSERT_TRUE(wristSaid("request")) << host.text();
    ASSERT_TRUE(phoneSays({{"ms", Value("close")}}));
    ASSERT_TRUE(phoneSays({{"ms", Value("close")}}));
    const int64_t seen = lastSeq();
    ASSERT_TRUE(phoneSays({{"ms", Value("link")}}));
    EXPECT_TRUE(wristSaid("request", seen)) << host.text();
    EXPECT_TRUE(host.process.running());
}

TEST_F(MediaSyncE2ETest, ThePhonesSettingsAreStoredAndOtherCommandsRefused) {
    ASSERT_TRUE(phoneSays({{"ms", Value("link")}}));
    ASSERT_TRUE(wristSaid("request")) << host.text();

    int64_t seen = lastSeq();
    ASSERT_TRUE(phoneSays({{"ms", Value("request")},
                           {"id", Value(9)},
                           {"dataClass", Value("PlayActivity-SyncMessages")},
                           {"command", Value("PASM-US")},
                           {"params", Value(Value::Dictionary{{"PASM-US-SAID", Value(uint64_t{7})},
                                                              {"PASM-US-SFID", Value("143455-2,29")}})}}));
    auto answer = wristSaid("response", seen);
    ASSERT_TRUE(answer) << host.text();
    EXPECT_EQ(answer->dict.get("id")->uintValue(), 9u);
    EXPECT_FALSE(answer->dict.get("error"));
    auto stored = prefs::copyAll(kDomain);
    EXPECT_EQ(stored["PASActiveStoreAccountID"].uintValue(), 7u);
    EXPECT_EQ(stored["PASActiveStoreFrontID"].stringValue(), "143455-2,29");
    EXPECT_FALSE(stored.count("PASShouldReportPlayActivityEvents"));

    seen = lastSeq();
    ASSERT_TRUE(phoneSays({{"ms", Value("request")},
                           {"id", Value(10)},
                           {"dataClass", Value("PlayActivity-SyncMessages")},
                           {"command", Value("PASM-XX")}}));
    auto refused = wristSaid("response", seen);
    ASSERT_TRUE(refused) << host.text();
    auto error = Error::fromValue(*refused->dict.get("error"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "QVError");
    EXPECT_EQ(error->code(), 21);
}

// A second phone, paired but not the one in use, neither opens, closes nor
// feeds the link, nor syncs.
TEST_F(MediaSyncE2ETest, OnlyThePhoneInUseLinksAndSyncs) {
    corvel::testing::PhoneSimulator::Options options;
    options.program = PHONE_SIM_PATH;
    options.name = "second";
    auto second = corvel::testing::PhoneSimulator::start(root, options);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->pairByAdvertising());
    ASSERT_TRUE(second->waitConnected(true));
    ASSERT_TRUE(waitUntil([&] { return paired.registry->getPairedDevices().size() == 2; }));
    ASSERT_NE(paired.registry->getActivePairedDevice()->identifier(), second->device());
    auto secondSays = [&](Value::Dictionary message) {
        return second->send(kService, 1, 0, {}, {{"dict", Value(std::move(message))}}).has_value();
    };

    ASSERT_TRUE(phoneSays({{"ms", Value("link")}}));
    ASSERT_TRUE(wristSaid("request")) << host.text();
    ASSERT_TRUE(secondSays({{"ms", Value("link")}}));
    ASSERT_TRUE(secondSays({{"ms", Value("close")}}));
    Bytes stream;
    frame(stream, 174, event(1).dataRepresentation());
    ASSERT_TRUE(secondSays({{"ms", Value("sync")},
                            {"dataClass", Value("PlayActivity-Sync")},
                            {"syncType", Value(1)},
                            {"stream", Value(stream)}}));
    ASSERT_TRUE(waitUntil([&] { return host.logged("Dropped a sync message from"); }, 20s)) << host.text();
    EXPECT_TRUE(host.logged("Dropped a link message from")) << host.text();
    EXPECT_TRUE(host.logged("Dropped a close message from")) << host.text();

    // The link the phone in use opened still carries its requests.
    const int64_t seen = lastSeq();
    ASSERT_TRUE(phoneSays({{"ms", Value("request")},
                           {"id", Value(11)},
                           {"dataClass", Value("PlayActivity-SyncMessages")},
                           {"command", Value("PASM-US")},
                           {"params", Value(Value::Dictionary{{"PASM-US-SAID", Value(uint64_t{7})}})}}));
    auto answer = wristSaid("response", seen);
    ASSERT_TRUE(answer) << host.text();
    EXPECT_FALSE(answer->dict.get("error")) << host.text();
    EXPECT_TRUE(playactivity::PlayActivityController::createWithWritingStyle(1)->recordedEvents().empty());
}

}  // namespace
