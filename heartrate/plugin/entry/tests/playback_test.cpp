// Test playback as a tester's tool drives it: the plug-in on a virtual
// sensor registers with a health daemon in this process, the tool looks its
// testing endpoint up there, registers as the one player, and replays.

#include <gtest/gtest.h>

#include <filesystem>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/entry/ferrox_plugin.h"
#include "heartrate/plugin/nacrel/nacrel_ferrox_controller.h"
#include "heartrate/plugin/testing/plugin_fixture.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/sensor/sensor_hid.h"
#include "platform/sensor/simulated_ambrel_sensor.h"
#include "platform/value/plist.h"
#include "tests/support/playback_tool.h"

namespace heartrate {
namespace {

using namespace std::chrono_literals;
using corvel::testing::PlaybackTool;
using corvel::testing::waitUntil;
using platform::Value;

template <class T>
std::shared_ptr<T> made(void *(*factory)(void *, const char *)) {
    return std::dynamic_pointer_cast<T>(platform::hid::AEGenericPlugIn::adoptRetained(
        static_cast<platform::hid::AEGenericPlugIn *>(factory(nullptr, platform::hid::kAEGenericPlugInType))));
}

class PlaybackTest : public testing::PlugInFixture {
  protected:
    void SetUp() override {
        PlugInFixture::SetUp();
        auto entitlements = testing::pluginTestEntitlements();
        entitlements[kPlaybackEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{testing::selfPath(), entitlements}}));
        VigorlitePeer::Options options;
        options.enableStreamingOnRegistration = false;
        peer = startPeer(options);
    }
    void TearDown() override {
        tools.clear();
        sensor.reset();
        if (plugin) {
            std::weak_ptr<platform::hid::AEGenericPlugIn> gone = plugin;
            auto queue = plugin->primaryQueue();
            plugin.reset();
            EXPECT_TRUE(waitUntil([&] {
                queue->sync([] {});
                return gone.expired();
            }));
        }
        ambrelSim.reset();
        if (peer) peer->cancel();
        PlugInFixture::TearDown();
    }
    template <class P>
    std::shared_ptr<P> choose(void *(*factory)(void *, const char *), uint64_t entryID) {
        auto p = made<P>(factory);
        p->attachToDevice(hidDevice(entryID), loop.loop, platform::dispatch::Queue::createSerial("test.playback"));
        p->pluginWasChosen();
        plugin = p;
        EXPECT_TRUE(waitUntil([&] { return peer->registrations().size() == 1; }));
        return p;
    }
    std::shared_ptr<PlaybackTool> tool(const std::string &name) {
        auto t = PlaybackTool::connect(name);
        EXPECT_TRUE(t);
        if (t) tools.push_back(t);
        return t;
    }
    void writeFacts(const Value::Dictionary &facts) {
        const std::string path = platform::devicefacts::factsFilePath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(facts), platform::plist::Format::Xml));
    }

    std::shared_ptr<VigorlitePeer> peer;
    std::shared_ptr<platform::hid::AEGenericPlugIn> plugin;
    std::unique_ptr<platform::sensor::SimulatedAmbrelSensor> ambrelSim;
    std::vector<std::shared_ptr<PlaybackTool>> tools;
};

TEST_F(PlaybackTest, OnePlayerReplaysTheOlderSensorAndItsSlotFreesWhenItGoes) {
    startSensor({.product = "replay-1", .isVirtual = true, .speed = 32});
    auto p = choose<NacrelFerroxPlugIn>(&NacrelFerroxPlugInFactory, sensor->entryID());
    auto controller = p->nacrelController();
    // No endpoint for a name the daemon does not know.
    EXPECT_FALSE(PlaybackTool::connect("no-such-sensor", 2s));
    auto first = tool("replay-1");
    auto second = tool("replay-1");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->registerPlayer(), std::optional<bool>(true));
    EXPECT_EQ(second->registerPlayer(), std::optional<bool>(false));

    // The other tool is refused: nothing starts, no play.
    platform::log::MemorySink sink;
    second->commenceStreaming(3, false, 40);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("cannot commence streaming-hr playback for unregistered player"); }));
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);
    EXPECT_TRUE(second->events().names.empty());

    // Streaming: play, the frames run through the controller, finish on
    // the frames the sensor sent.
    first->commenceStreaming(3, false, 40);
    ASSERT_TRUE(first->waitFor("play"));
    ASSERT_TRUE(waitUntil([&] { return sensor->status().framesSent > 512; }));
    first->finish(512);
    ASSERT_TRUE(first->waitFor("streaming"));
    ASSERT_TRUE(waitUntil([&] { return !peer->heartRates().empty(); }, 30s));
    // Once only, however long streaming goes on.
    const uint64_t frames = sensor->status().framesSent;
    ASSERT_TRUE(waitUntil([&] { return sensor->status().framesSent > frames + 256; }));
    p->primaryQueue()->sync([] {});
    EXPECT_EQ(sink.count("finishing playback"), 1u);

    // Guided breathing: a second commence counts from nothing; the summary
    // of the replayed session comes back.
    peer->sendToPlugins("disableStreamingHeartRate");
    first->commenceLarkspin(0.5f, 6, 60);
    ASSERT_TRUE(first->waitFor("play", 2));
    ASSERT_TRUE(waitUntil([&] { return controller->operatingMode() == kNacrelModeLarkspin; }));
    first->finish(64);
    ASSERT_TRUE(first->waitFor("larkspin"));
    const auto summary = first->events().summary;
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->heartRate.kind, kAEHLHeartRateKindGuidedBreathing);
    EXPECT_GT(summary->heartRate.heartRate, 0);

    // The player goes: its slot is free for the next.
    first->disconnect();
    ASSERT_TRUE(waitUntil([&] { return sink.contains("terminate playback"); }));
    EXPECT_EQ(second->registerPlayer(), std::optional<bool>(true));
}

TEST_F(PlaybackTest, TheNewerSensorsFirmwareReplaysAndStopsWhenTheToolIsKilled) {
    writeFacts({{"BackgroundTachogramCapability", Value(true)}});
    platform::sensor::SimulatedAmbrelSensor::Options o;
    o.product = "replay-2";
    o.isVirtual = true;
    ambrelSim = platform::sensor::SimulatedAmbrelSensor::create(o);
    ASSERT_TRUE(ambrelSim);
    auto p = choose<AmbrelFerroxPlugIn>(&AmbrelFerroxPlugInFactory, ambrelSim->entryID());
    auto playback = [&] {
        auto st = ambrelSim->status();
        auto it = st.settings.find(platform::sensor::kAmbrelSettingPlayback);
        return it == st.settings.end() ? platform::Bytes{} : it->second;
    };
    auto t = tool("replay-2");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->registerPlayer(), std::optional<bool>(true));

    // A background tachogram replay: the beats the firmware replays make the
    // tachogram, published at the finish, then the completion.
    t->commenceBgTachogramDeEscalation();
    ASSERT_TRUE(t->waitFor("play"));
    EXPECT_EQ(playback(), (platform::Bytes{1, 3}));
    platform::sensor::SimulatedAmbrelSensor::Beats beats;
    beats.count = 40;
    beats.restart = true;
    ASSERT_EQ(ambrelSim->sendBeats(beats), 40u);
    // The finish publishes the beats taken by then, whatever its count, and
    // the tool's link is not the sensor's: a heart rate sent behind the
    // beats reaches the daemon once the plug-in has taken them all.
    ambrelSim->sendHeartRate({});
    ASSERT_TRUE(waitUntil([&] { return !peer->heartRates().empty(); }));
    t->finish(40);
    ASSERT_TRUE(t->waitFor("background"));
    ASSERT_TRUE(waitUntil([&] { return peer->tachograms().size() == 1; }));
    EXPECT_FALSE(peer->tachograms()[0].forBreathe);

    // Guided breathing: the summary comes after the finish.
    t->commenceLarkspin(0.5f, 6, 60);
    ASSERT_TRUE(t->waitFor("play", 2));
    EXPECT_EQ(playback(), (platform::Bytes{1, 1}));
    t->finish(0);
    ASSERT_TRUE(t->waitFor("larkspin"));
    EXPECT_EQ(t->events().summary->heartRate.kind, kAEHLHeartRateKindGuidedBreathing);

    // Streaming, then the tool vanishes mid-replay: firmware playback off.
    t->commenceStreaming(2, false, 50);
    ASSERT_TRUE(t->waitFor("play", 3));
    EXPECT_EQ(playback(), (platform::Bytes{1, 0}));
    t->disconnect();
    ASSERT_TRUE(waitUntil([&] { return playback() == platform::Bytes{0, 0}; }));
    auto next = tool("replay-2");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->registerPlayer(), std::optional<bool>(true));
}

TEST_F(PlaybackTest, APhysicalSensorTakesNoReplay) {
    startSensor({.product = "physical"});
    auto p = choose<NacrelFerroxPlugIn>(&NacrelFerroxPlugInFactory, sensor->entryID());
    // The daemon names no virtual endpoint for it; its physical one refuses a replay.
    EXPECT_FALSE(PlaybackTool::connect("physical", 2s));
    auto endpoint = p->testingListener()->endpoint();
    auto connection = platform::proxy::Connection::createWithEndpoint(endpoint);
    ASSERT_TRUE(connection);
    connection->setRemoteObjectInterface(makeAETestingServiceInterface());
    connection->resume();
    platform::log::MemorySink sink;
    std::atomic<int> answer{-1};
    connection->remoteObjectProxy()->sendWithReply(
        platform::runtime::selector("registerPlayerWithConfirmation:"),
        [&](const std::vector<platform::runtime::Id> &results, const std::optional<platform::Error> &) {
            answer = !results.empty() && platform::proxy::unbox<bool>(results[0]).value_or(false);
        });
    ASSERT_TRUE(waitUntil([&] { return answer != -1; }));
    EXPECT_EQ(answer, 1);
    connection->remoteObjectProxy()->send(
        platform::runtime::selector("commenceStreamingHeartRatePlaybackWithWorkoutActivity:isIndoor:minHeartRate:"),
        uint8_t{2}, false, 50.0f);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("refusing playback on a physical sensor"); }));
    EXPECT_EQ(p->nacrelController()->operatingMode(), kNacrelModeOff);
    connection->invalidate();
}

}  // namespace
}  // namespace heartrate
