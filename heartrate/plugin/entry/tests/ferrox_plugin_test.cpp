// The plug-in's entry as the host drives it: made by its factory, probed,
// chosen; then its link with a health daemon in this process (which this
// test program may play, with or without the health daemon's entitlement),
// the simulated older sensor's frames through the real heart-rate monitor,
// and the link's recovery when the daemon goes.

#include <gtest/gtest.h>

#include <cmath>

#include "heartrate/plugin/entry/ferrox_plugin.h"
#include "heartrate/plugin/link/exported_commands.h"
#include "heartrate/plugin/link/hl_protocols.h"
#include "heartrate/plugin/link/tachogram_publication.h"
#include "heartrate/plugin/nacrel/nacrel_ferrox_controller.h"
#include "heartrate/plugin/testing/plugin_fixture.h"
#include "platform/sensor/simulated_ambrel_sensor.h"
#include "platform/devreg/control.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"

namespace heartrate {
namespace {

using namespace std::chrono_literals;
using corvel::testing::waitUntil;
using platform::Value;
namespace devreg = platform::devreg;

template <class T>
std::shared_ptr<T> made(void *(*factory)(void *, const char *)) {
    return std::dynamic_pointer_cast<T>(platform::hid::AEGenericPlugIn::adoptRetained(
        static_cast<platform::hid::AEGenericPlugIn *>(factory(nullptr, platform::hid::kAEGenericPlugInType))));
}

class FerroxPlugInTest : public testing::PlugInFixture {
  protected:
    // The pauses before the link is tried again: three doublings apart.
    static constexpr std::chrono::milliseconds kFirstPause = 5ms, kLongestPause = 40ms;
    void TearDown() override {
        dropPlugin();
        for (auto &p : peers) p->cancel();
        PlugInFixture::TearDown();
    }
    // Input reports queued on the primary queue hold the plug-in: stop the
    // sensor, then wait until the last report let it go, before the run
    // loop and the registry it uses end.
    void dropPlugin() {
        sensor.reset();
        if (!plugin) return;
        std::weak_ptr<NacrelFerroxPlugIn> gone = plugin;
        auto queue = plugin->primaryQueue();
        plugin.reset();
        EXPECT_TRUE(waitUntil([&] {
            queue->sync([] {});
            return gone.expired();
        }));
    }
    // The older sensor's plug-in, as the host makes it for the sensor.
    std::shared_ptr<NacrelFerroxPlugIn> nacrelFor(uint64_t entryID) {
        auto p = made<NacrelFerroxPlugIn>(&NacrelFerroxPlugInFactory);
        p->attachToDevice(hidDevice(entryID), loop.loop, platform::dispatch::Queue::createSerial("test.plugin.primary"));
        p->setReconnectDelays(kFirstPause, kLongestPause);
        return p;
    }
    std::shared_ptr<VigorlitePeer> peer() {
        peers.push_back(startPeer());
        return peers.back();
    }
    bool rateNear(const std::shared_ptr<VigorlitePeer> &p, double bpm, size_t after = 0) {
        auto rates = p->heartRates();
        for (size_t i = after; i < rates.size(); ++i)
            if (rates[i].kind == kAEHLHeartRateKindStreaming && std::fabs(rates[i].heartRate - bpm) <= 3) return true;
        return false;
    }

    std::shared_ptr<NacrelFerroxPlugIn> plugin;
    std::vector<std::shared_ptr<VigorlitePeer>> peers;
};

TEST_F(FerroxPlugInTest, ExactlyOneGenerationClaimsASensorAndAnUnreadableOneNeither) {
    struct Case {
        const char *what;
        Value configId;
        devreg::IOReturn nacrel, ambrel;
    };
    const Case cases[] = {
        {"0", Value(uint64_t{0}), devreg::kIOReturnSuccess, devreg::kIOReturnNoDevice},
        {"1", Value(uint64_t{1}), devreg::kIOReturnSuccess, devreg::kIOReturnNoDevice},
        {"2", Value(uint64_t{2}), devreg::kIOReturnNoDevice, devreg::kIOReturnSuccess},
        {"all ones", Value(uint64_t{0xFFFFFFFF}), devreg::kIOReturnNoDevice, devreg::kIOReturnSuccess},
        {"unreadable", Value("two"), devreg::kIOReturnNoDevice, devreg::kIOReturnNoDevice},
        {"absent", Value(), devreg::kIOReturnNoDevice, devreg::kIOReturnNoDevice},
    };
    for (const Case &c : cases) {
        Value::Dictionary props{{platform::hid::kIOHIDProductKey, Value("sensor")}};
        if (!c.configId.isNull()) props["ConfigID"] = c.configId;
        auto device = platform::hid::VirtualHIDDevice::create(props, nullptr);
        ASSERT_TRUE(device);
        auto queue = platform::dispatch::Queue::createSerial("test.probe");
        auto nacrel = made<NacrelFerroxPlugIn>(&NacrelFerroxPlugInFactory);
        auto ambrel = made<AmbrelFerroxPlugIn>(&AmbrelFerroxPlugInFactory);
        ASSERT_TRUE(nacrel && ambrel);
        nacrel->attachToDevice(hidDevice(device->entryID()), loop.loop, queue);
        ambrel->attachToDevice(hidDevice(device->entryID()), loop.loop, queue);
        int32_t a = 7, b = 7;
        platform::log::MemorySink sink;
        EXPECT_EQ(nacrel->probeToGetScore(&a), c.nacrel) << c.what;
        EXPECT_EQ(ambrel->probeToGetScore(&b), c.ambrel) << c.what;
        EXPECT_EQ(a, c.nacrel == devreg::kIOReturnSuccess ? 107 : 7) << c.what;
        EXPECT_EQ(b, c.ambrel == devreg::kIOReturnSuccess ? 107 : 7) << c.what;
        EXPECT_EQ(sink.contains("failed to get device config during probing"), std::string(c.what) == "unreadable" ||
                                                                                   std::string(c.what) == "absent")
            << c.what;
        EXPECT_EQ(uint32_t(devreg::kIOReturnNoDevice), 0xE00002C0u);
    }
}

TEST_F(FerroxPlugInTest, PropertiesComeFromTheCacheFirstAndAreNeverSet) {
    auto device = platform::hid::VirtualHIDDevice::create(
        {{"ConfigID", Value(1)}, {"VendorID", Value(4242)}, {platform::hid::kIOHIDProductKey, Value("sensor")}}, nullptr);
    ASSERT_TRUE(platform::prefs::setValue(kOvrinElementsDomain, kVendorIDPreference, Value(0x1234)));
    auto p = made<NacrelFerroxPlugIn>(&NacrelFerroxPlugInFactory);
    p->attachToDevice(hidDevice(device->entryID()), loop.loop, platform::dispatch::Queue::createSerial("test.props"));
    EXPECT_EQ(p->propertyForKey("VendorID"), Value(uint64_t{0x1234}));  // not the device's
    EXPECT_EQ(p->propertyForKey("Built-In"), Value(true));
    EXPECT_EQ(p->propertyForKey("Product"), Value("sensor"));
    EXPECT_TRUE(p->propertyForKey("NoSuchKey").isNull());
    EXPECT_FALSE(p->setPropertyForKey(Value(1), "VendorID"));
    EXPECT_EQ(p->propertyForKey("VendorID"), Value(uint64_t{0x1234}));
    auto fresh = made<NacrelFerroxPlugIn>(&NacrelFerroxPlugInFactory);
    ASSERT_TRUE(platform::prefs::removeValue(kOvrinElementsDomain, kVendorIDPreference));
    auto other = made<NacrelFerroxPlugIn>(&NacrelFerroxPlugInFactory);
    EXPECT_EQ(other->propertyForKey("VendorID"), Value(uint64_t{kDefaultVendorID}));
}

TEST_F(FerroxPlugInTest, ChosenItRegistersTheSensorAndStreamsItsHeartRateToTheDaemon) {
    startSensor({.bpm = 72, .speed = 32});
    auto daemonPeer = peer();
    plugin = nacrelFor(sensor->entryID());
    plugin->pluginWasChosen();
    ASSERT_TRUE(waitUntil([&] { return daemonPeer->registrations().size() == 1; }));
    EXPECT_FALSE(daemonPeer->registrations()[0].isVirtual);
    EXPECT_TRUE(daemonPeer->registrations()[0].endpoint);  // the test-playback listener
    // The daemon asked for streaming: the sensor runs and rates come.
    ASSERT_TRUE(waitUntil([&] { return rateNear(daemonPeer, 72); }, 60s));
    EXPECT_TRUE(sensor->status().streaming);
    EXPECT_TRUE(plugin->systemPowerNotifier());
}

TEST_F(FerroxPlugInTest, WhenTheDaemonGoesTheSensorStopsAndTheLinkComesBackWithTheNextDaemon) {
    startSensor({.bpm = 72, .speed = 32});
    auto first = peer();
    plugin = nacrelFor(sensor->entryID());
    plugin->pluginWasChosen();
    ASSERT_TRUE(waitUntil([&] { return rateNear(first, 72); }, 60s));
    first->cancel();
    // The daemon's requests are forgotten: the sensor stops.
    ASSERT_TRUE(waitUntil([&] { return !sensor->status().streaming; }));
    ASSERT_TRUE(waitUntil([&] { return plugin->nextReconnectDelay() > kFirstPause; }));
    auto second = peer();
    ASSERT_TRUE(waitUntil([&] { return second->registrations().size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return rateNear(second, 72); }, 60s));
    // A link made again starts its pauses over.
    plugin->primaryQueue()->sync([] {});
    EXPECT_EQ(plugin->nextReconnectDelay(), kFirstPause);
}

TEST_F(FerroxPlugInTest, WithNoDaemonItTriesAgainWithLongerPauses) {
    startSensor();
    plugin = nacrelFor(sensor->entryID());
    platform::log::MemorySink sink;
    plugin->pluginWasChosen();
    ASSERT_TRUE(waitUntil([&] { return plugin->nextReconnectDelay() == kLongestPause; }));
    EXPECT_GE(sink.count("invalidation handler: com.ovrin.vigorlited.aeplugin not found"), 3u);
    auto late = peer();
    ASSERT_TRUE(waitUntil([&] { return late->registrations().size() == 1; }));
}

TEST_F(FerroxPlugInTest, AServiceSquatterWithoutTheDaemonsEntitlementGetsNothing) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{testing::selfPath(), testing::pluginTestEntitlements(/*healthDaemon=*/false)}}));
    startSensor({.speed = 32});
    auto squatter = peer();
    plugin = nacrelFor(sensor->entryID());
    platform::log::MemorySink sink;
    plugin->pluginWasChosen();
    // It heard the registration, asked for streaming, and was dropped; the
    // plug-in tries again later.
    // The refusal and the registration come from different threads, in either order.
    ASSERT_TRUE(waitUntil([&] {
        return sink.count("which is not the health daemon: not using it") >= 2 && squatter->registrations().size() >= 2;
    }));
    EXPECT_FALSE(sensor->status().streaming);
    EXPECT_EQ(sensor->status().starts, 0u);
    EXPECT_TRUE(squatter->heartRates().empty());

    // Once the service's program is the daemon, the link is used.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{testing::selfPath(), testing::pluginTestEntitlements()}}));
    ASSERT_TRUE(waitUntil([&] { return !squatter->heartRates().empty(); }, 60s));
}

TEST_F(FerroxPlugInTest, AVirtualDeviceRegistersUnderItsNameOrTheDefaultOne) {
    for (const std::string name : {"replay-7", ""}) {
        startSensor({.product = name, .isVirtual = true});
        auto p = peer();
        plugin = nacrelFor(sensor->entryID());
        plugin->pluginWasChosen();
        ASSERT_TRUE(waitUntil([&] { return p->registrations().size() == 1; }));
        EXPECT_TRUE(p->registrations()[0].isVirtual);
        EXPECT_EQ(p->registrations()[0].name, name.empty() ? "virtual-ferrox-device" : name);
        dropPlugin();
        p->cancel();
    }
}

TEST_F(FerroxPlugInTest, SleepStopsTheSensorAndWakeRestartsTheRequestedMode) {
    startSensor({.speed = 8});
    auto p = peer();
    plugin = nacrelFor(sensor->entryID());
    plugin->pluginWasChosen();
    ASSERT_TRUE(waitUntil([&] { return sensor->status().streaming; }));
    auto controller = plugin->nacrelController();
    Value asleep = devreg::control::requestSleep(true);
    ASSERT_TRUE(waitUntil([&] { return !sensor->status().streaming; }));
    EXPECT_EQ(controller->operatingMode(), kNacrelModeOff);
    devreg::control::requestWake();
    ASSERT_TRUE(waitUntil([&] { return sensor->status().streaming; }));
    EXPECT_EQ(controller->operatingMode(), kNacrelModeHeartRate);
    (void)asleep;
}

TEST_F(FerroxPlugInTest, TheNewerGenerationRegistersAndItsSensorsHeartRatesReachTheDaemon) {
    auto sim = platform::sensor::SimulatedAmbrelSensor::create({});
    ASSERT_TRUE(sim);
    auto p = peer();
    auto ambrel = made<AmbrelFerroxPlugIn>(&AmbrelFerroxPlugInFactory);
    ambrel->attachToDevice(hidDevice(sim->entryID()), loop.loop, platform::dispatch::Queue::createSerial("test.ambrel"));
    ambrel->pluginWasChosen();
    ASSERT_TRUE(waitUntil([&] { return p->registrations().size() == 1; }));
    EXPECT_FALSE(p->registrations()[0].isVirtual);
    platform::sensor::SimulatedAmbrelSensor::HeartRate r;
    r.bpm = 64;
    auto sent = sim->sendHeartRate(r);
    ASSERT_TRUE(waitUntil([&] { return !p->heartRates().empty(); }));
    EXPECT_EQ(p->heartRates()[0].rtpTimestamp, +sent.rtp_timestamp);
    EXPECT_EQ(p->heartRates()[0].heartRate, 64);
    EXPECT_EQ(p->heartRates()[0].kind, kAEHLHeartRateKindStreaming);
    ambrel->primaryQueue()->sync([] {});
    ambrel.reset();
}

// A plug-in that, told to end a session, answers with its summary and sends
// its tachogram at once, right behind a burst of heart rates that keeps the
// daemon busy with this link's messages when the answer comes in.
class SummaryThenTachogram : public AEHLPluginCommands {
  public:
    std::weak_ptr<platform::proxy::Connection> link;
    void disableLarkspinAndReceiveSummary(std::function<void(AEHLDeepBreathingSummary)> reply) override {
        auto c = link.lock();
        if (!c) return;
        auto proxy = c->remoteObjectProxy();
        AEHLHeartRate rate;
        rate.kind = kAEHLHeartRateKindGuidedBreathing;
        for (int i = 0; i < 100; ++i) proxy->send(platform::runtime::selector("reportHeartRate:"), rate);
        AEHLDeepBreathingSummary summary;
        summary.heartRate.heartRate = 61;
        reply(summary);
        Tachogram::SanitizedTachogram out;
        for (int i = 0; i < 3; ++i) {
            Tachogram::Pulse p;
            p.timestamp = float(i + 1);
            p.trusted = i != 1;
            out.pulses.push_back(p);
        }
        sendTachogram(proxy.get(), out, 0, 10, true);
    }
    void enableLarkspinWithInspirationToExpirationRatioTargetBreathingRateDuration(double, double, uint16_t) override {}
    void guidedBreathingHasStarted() override {}
    void disableLarkspin() override {}
    void enableStreamingHeartRate() override {}
    void disableStreamingHeartRate() override {}
    void enableFlash() override {}
    void disableFlash() override {}
    void setWorkoutActivityIsIndoor(uint8_t, bool) override {}
    void setGreenIsAllowed(bool) override {}
    void setBackgroundHeartRateAllowed(bool) override {}
    void setMinimumHeartRate(float) override {}
    void setQuorliteEnabled(bool) override {}
    void setFitnessTrackingEnabled(bool) override {}
    void setQuorliteThresholdHeartRate(float) override {}
    void setWheelchairUser(bool) override {}
    void setBgTachHoldoffSeconds(uint32_t) override {}
    void setChargerConnectedWithBatteryLevel(bool, uint8_t) override {}
    void requestBackgroundTachogramWithMaxRetries(uint32_t) override {}
    void overrideVessikLoggingPreferenceWithValue(uint32_t) override {}
    void removeVessikLoggingPreferenceOverride() override {}
};

// The answer to a call and the link's messages reach the daemon by two
// ways; a tachogram sent after the summary still comes after it, whole.
TEST_F(FerroxPlugInTest, TheDaemonTakesASessionsSummaryBeforeTheTachogramSentAfterIt) {
    auto daemonPeer = peer();
    auto plugin = std::make_shared<SummaryThenTachogram>();
    auto link = platform::proxy::Connection::createWithServiceName(kVigorliteServiceName);
    ASSERT_TRUE(link);
    link->setRemoteObjectInterface(makeAEHLVigorliteInterface());
    link->setExportedInterface(makeAEHLPluginInterface());
    link->setExportedObject(std::make_shared<AEHLPluginExportedObject>(
        plugin, [](const platform::proxy::Connection &) { return true; }));
    plugin->link = link;
    link->resume();
    // Any message opens the link; the daemon then counts the plug-in.
    link->remoteObjectProxy()->send(platform::runtime::selector("setFirmwareWantsGreen:"), false);
    ASSERT_TRUE(waitUntil([&] { return daemonPeer->pluginCount() == 1; }));

    constexpr size_t kSessions = 30;
    for (size_t i = 1; i <= kSessions; ++i) {
        ASSERT_EQ(daemonPeer->sendCommandToPlugins("disableLarkspinAndReceiveSummary:", {}), std::optional<size_t>(1));
        ASSERT_TRUE(waitUntil([&] {
            return daemonPeer->summaries().size() == i && daemonPeer->tachograms().size() == i;
        })) << i;
    }
    const auto summaries = daemonPeer->summaries();
    const auto tachograms = daemonPeer->tachograms();
    for (size_t i = 0; i < kSessions; ++i) {
        EXPECT_EQ(summaries[i].summary.heartRate.heartRate, 61);
        EXPECT_LT(summaries[i].sequence, tachograms[i].sequence) << "session " << i;
        if (i + 1 < kSessions) {
            EXPECT_LT(tachograms[i].sequence, summaries[i + 1].sequence) << "session " << i;
        }
        EXPECT_TRUE(tachograms[i].committed && tachograms[i].forBreathe);
        ASSERT_EQ(tachograms[i].beats.size(), 3u) << "session " << i;
        EXPECT_TRUE(tachograms[i].beats[1].gap);
        EXPECT_EQ(tachograms[i].beats[2].timestamp, 3);
    }
    link->invalidate();
}

}  // namespace
}  // namespace heartrate
