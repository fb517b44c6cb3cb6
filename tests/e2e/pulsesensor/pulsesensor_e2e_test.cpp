// The heart-rate road as the device runs it, every part a process: the
// data root laid out by corvel-boot (the bundle installed where the HID
// plug-in host looks), and corvel-launchd with the device registry, the
// simulated older sensor (at 72 bpm, sixty-four times its speed), the HID plug-in
// host that the sensor's appearance starts, and the health daemon's
// stand-in that the plug-in's first connection starts. The test speaks to
// the stand-in as its owner does, through its control service.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "platform/ipc/error_event.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/health_daemon_peer.h"
#include "tests/support/launched_system.h"
#include "tests/support/sensor_sim_client.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::HealthDaemonPeerClient;
using corvel::testing::occurrences;
using corvel::testing::PeerHeartRate;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char *kLaunchFolder = "/etc/corvel/launch";
constexpr const char *kPolicy = "/etc/corvel/entitlements.plist";

bool near72(const PeerHeartRate &r) { return r.kind == 4 && std::fabs(r.heartRate - 72) <= 3; }

class PulseSensorEndToEndTest : public ::testing::Test {
  protected:
    // The root as ./dev run lays it out, with only the road's programs left
    // to launch (and the test allowed to drive the stand-in).
    void prepare(const std::set<std::string> &programs) {
        ASSERT_TRUE(corvel::testing::copyBootLayout(root, CORVEL_BOOT_PATH, CORVEL_DELIVERABLES_DIR, CORVEL_BIN_DIR));
        ASSERT_TRUE(fs::exists(root.resolve("/System/Library/HIDPlugins/PulseSensorPlugin.bundle/Info.plist")));
        for (const auto &entry : fs::directory_iterator(root.resolve(kLaunchFolder)))
            if (!programs.count(entry.path().stem().string())) fs::remove(entry.path());
        // The sensor plays faster than its time (the fastest it takes), so seconds
        // of signal pass quickly.
        const std::string sim = root.resolve(kLaunchFolder) + "/corvel-sensorsim.plist";
        if (fs::exists(sim)) {
            auto d = platform::plist::readFile(sim);
            ASSERT_TRUE(d);
            Value args = *d->get("ProgramArguments");
            args.push(Value("--speed"));
            args.push(Value("64"));
            d->set("ProgramArguments", args);
            ASSERT_TRUE(platform::plist::writeFileAtomically(sim, *d, platform::plist::Format::Xml));
        }
        // The stand-in killed moments after its start is started again at
        // once, not a throttle's second later.
        const std::string standIn = root.resolve(kLaunchFolder) + "/corvel-vigorlited.plist";
        if (fs::exists(standIn)) {
            ASSERT_TRUE(corvel::testing::setKeyInPropertyList(standIn, "ThrottleInterval", Value(0.05))) << standIn;
        }
        editPolicy([](Value &policy) {
            policy.set(fs::read_symlink("/proc/self/exe").string(),
                       Value(Value::Dictionary{{"com.ovrin.vigorlited.control", Value(true)}}));
        });
        // Pauses before the plug-in tries its link again stay short. Written
        // as a file: a change notification now would start a broker of its
        // own before the launcher's.
        const std::string prefs = platform::prefs::pathForDomain("com.ovrin.OvrinElements");
        fs::create_directories(fs::path(prefs).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            prefs, Value(Value::Dictionary{{"HealthDaemonReconnectDelay", Value(0.05)}}), platform::plist::Format::Binary));
    }
    void editPolicy(const std::function<void(Value &)> &edit) {
        auto policy = platform::plist::readFile(root.resolve(kPolicy));
        ASSERT_TRUE(policy && policy->isDictionary());
        edit(*policy);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root.resolve(kPolicy), *policy, platform::plist::Format::Xml));
    }
    void startLauncher() {
        log = root.path() + "/launchd.log";
        launcher = corvel::testing::startLauncher(CORVEL_LAUNCHD_PATH, log);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- the system's log ---\n" << readFile(log) << "\n";
        if (launcher.running()) {
            launcher.signal(SIGTERM);
            auto status = launcher.wait(20s);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        }
    }
    size_t started(const std::string &label) const {
        return occurrences(readFile(log), "started <launch " + label + ":");
    }

    corvel::testing::TempRoot root;
    std::string log;
    ChildProcess launcher;
};

TEST_F(PulseSensorEndToEndTest, TheSensorsHeartRateReachesTheHealthDaemonAndComesBackAfterItDies) {
    prepare({"corvel-devregd", "corvel-notifyd", "corvel-hidhostd", "corvel-sensorsim", "corvel-vigorlited"});
    startLauncher();
    // Nothing asks for the stand-in but the plug-in: once it has been
    // started, the plug-in is connected.
    ASSERT_TRUE(waitUntil([&] { return started("com.ovrin.corvel-vigorlited") == 1; }, 60s));
    EXPECT_EQ(started("com.ovrin.corvel-hidhostd"), 1u);
    HealthDaemonPeerClient peer;
    ASSERT_TRUE(waitUntil([&] { return peer.registrations() == std::vector<std::string>{"physical"}; }, 30s));
    auto rate = peer.waitForHeartRate(near72, 90s);
    ASSERT_TRUE(rate) << "no streaming heart rate near 72";
    EXPECT_EQ(rate->rtpTimestamp, 0u);
    const pid_t first = peer.pid();
    ASSERT_GT(first, 0);

    // Killed, the stand-in is started again by the plug-in's registration:
    // nothing else connects to it meanwhile.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return started("com.ovrin.corvel-vigorlited") == 2; }, 60s));
    HealthDaemonPeerClient again;
    const pid_t second = again.pid();
    EXPECT_NE(second, first);
    // The registration that started it may still wait on its socket.
    EXPECT_TRUE(waitUntil([&] { return again.registrations() == std::vector<std::string>{"physical"}; }, 30s));
    // It asked for streaming again, and the rates resume.
    ASSERT_TRUE(again.waitForHeartRate(near72, 90s)) << "no heart rate after the restart";
    EXPECT_EQ(started("com.ovrin.corvel-hidhostd"), 1u);
}

TEST_F(PulseSensorEndToEndTest, AProgramSquattingOnTheServiceWithoutTheEntitlementGetsNothing) {
    // No launch description holds the service: a program may take it.
    prepare({"corvel-devregd", "corvel-notifyd", "corvel-hidhostd", "corvel-sensorsim"});
    editPolicy([](Value &policy) {
        for (auto &[program, entitlements] : *policy.asDictionary())
            if (fs::path(program).filename() == "corvel-vigorlited") entitlements = Value(Value::Dictionary{});
    });
    ChildProcess squatter = ChildProcess::start(CORVEL_VIGORLITED_PATH);
    // A connection made before the service exists stays refused: ask anew.
    ASSERT_TRUE(waitUntil([&] { return HealthDaemonPeerClient().pid() == squatter.pid(); }));
    HealthDaemonPeerClient peer;
    startLauncher();
    // The plug-in reaches it, finds it is not the health daemon, and tries
    // again later; the sensor never starts for it.
    ASSERT_TRUE(waitUntil([&] { return peer.registrations().size() >= 3; }, 60s));
    EXPECT_TRUE(peer.heartRates().empty());

    // Once its program holds the entitlement, the same service is used.
    editPolicy([](Value &policy) {
        for (auto &[program, entitlements] : *policy.asDictionary())
            if (fs::path(program).filename() == "corvel-vigorlited")
                entitlements = Value(Value::Dictionary{{"com.ovrin.vigorlited.health-daemon", Value(true)}});
    });
    ASSERT_TRUE(peer.waitForHeartRate(near72, 90s));
    squatter.signal(SIGTERM);
    EXPECT_TRUE(squatter.wait(10s));
}

Value command(HealthDaemonPeerClient &peer, const std::string &selector, Value::Array arguments = {}) {
    return peer.request("command", {{"selector", Value(selector)}, {"arguments", Value(std::move(arguments))}});
}

TEST_F(PulseSensorEndToEndTest, FlashesAndAGuidedBreathingSessionThroughTheBeatDetector) {
    prepare({"corvel-devregd", "corvel-notifyd", "corvel-hidhostd", "corvel-sensorsim", "corvel-vigorlited"});
    editPolicy([](Value &policy) {
        policy.set(fs::read_symlink("/proc/self/exe").string(),
                   Value(Value::Dictionary{{"com.ovrin.vigorlited.control", Value(true)},
                                           {"com.ovrin.sensorsim.control", Value(true)}}));
    });
    // Beat-to-beat measurement: the sanitizer exists.
    const std::string facts = root.resolve("/etc/corvel/device-facts.plist");
    auto f = platform::plist::readFile(facts);
    Value factsValue = f && f->isDictionary() ? *f : Value(Value::Dictionary{});
    factsValue.set("BeatToBeatCapability", Value(true));
    ASSERT_TRUE(platform::plist::writeFileAtomically(facts, factsValue, platform::plist::Format::Xml));
    startLauncher();
    ASSERT_TRUE(waitUntil([&] { return started("com.ovrin.corvel-vigorlited") == 1; }, 60s));
    HealthDaemonPeerClient peer;
    ASSERT_TRUE(waitUntil([&] { return peer.registrations() == std::vector<std::string>{"physical"}; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::SensorSimClient().ready(); }, 30s));
    corvel::testing::SensorSimClient sim;
    auto status = [&] { return sim.request("status"); };
    ASSERT_TRUE(waitUntil([&] { return status().get("streaming")->boolValue(); }, 30s));

    // Flash wanted, streaming dropped: the stream runs with the flash word
    // and the fixed LED configuration.
    ASSERT_TRUE(command(peer, "enableFlash").get("ok")->boolValue());
    ASSERT_TRUE(command(peer, "disableStreamingHeartRate").get("ok")->boolValue());
    const uint64_t flashWord = (uint64_t{2} << 32) | 0x30001;
    ASSERT_TRUE(waitUntil([&] { return status().get("configuration")->uintValue() == flashWord; }, 30s));
    EXPECT_EQ(status().get("digipotSource")->uintValue(), 1u);
    EXPECT_TRUE(status().get("streaming")->boolValue());
    ASSERT_TRUE(command(peer, "disableFlash").get("ok")->boolValue());
    ASSERT_TRUE(waitUntil([&] { return !status().get("streaming")->boolValue(); }, 30s));

    // A 30-second session; its rates are of kind 5, none from its last ten
    // seconds, and the end brings the summary.
    const size_t before = peer.heartRates().size();
    ASSERT_TRUE(command(peer, "enableLarkspinWithInspirationToExpirationRatio:targetBreathingRate:duration:",
                        {Value(0.5), Value(6.0), Value(30)})
                    .get("ok")
                    ->boolValue());
    ASSERT_TRUE(command(peer, "guidedBreathingHasStarted").get("ok")->boolValue());
    ASSERT_TRUE(waitUntil([&] { return status().get("streaming")->boolValue(); }, 30s));
    const double start = platform::Value::Date::now().secondsSinceReference;
    // 28 seconds of the sensor's time at sixty-four times its speed; a loaded
    // machine slows the simulator down, so the limit is generous.
    const uint64_t frames0 = status().get("framesSent")->uintValue();
    ASSERT_TRUE(waitUntil([&] { return status().get("framesSent")->uintValue() >= frames0 + 28 * 256; }, 180s));
    ASSERT_TRUE(command(peer, "disableLarkspinAndReceiveSummary:").get("ok")->boolValue());
    auto summaries = [&] {
        Value r = peer.request("reports");
        return r.get("summaries") && r.get("summaries")->asArray() ? *r.get("summaries")->asArray() : Value::Array{};
    };
    ASSERT_TRUE(waitUntil([&] { return summaries().size() == 1; }, 30s));
    EXPECT_EQ(summaries()[0].get("heartRate")->get("kind")->uintValue(), 5u);
    EXPECT_GT(summaries()[0].get("heartRate")->get("heartRate")->realValue(), 0);
    auto rates = peer.heartRates(before);
    size_t guided = 0;
    for (const PeerHeartRate &r : rates) {
        if (r.kind != 5) continue;
        ++guided;
        // The session's own rates and the summary's.
        EXPECT_LT(r.wallclock, start + 30) << r.wallclock - start;
    }
    EXPECT_GE(guided, 1u);

    // The beats of the session come back as a breathing tachogram, begun
    // only after the summary went out and committed whole.
    auto tachograms = [&] {
        Value r = peer.request("reports");
        return r.get("tachograms") && r.get("tachograms")->asArray() ? *r.get("tachograms")->asArray()
                                                                     : Value::Array{};
    };
    ASSERT_TRUE(waitUntil([&] { return tachograms().size() == 1; }, 30s)) << peer.request("reports").description();
    const Value tachogram = tachograms()[0];
    EXPECT_TRUE(tachogram.get("forBreathe")->boolValue());
    EXPECT_LT(summaries()[0].get("sequence")->uintValue(), tachogram.get("sequence")->uintValue());
    EXPECT_NEAR(tachogram.get("medianHeartRate")->realValue(), 72, 3);
    EXPECT_NEAR(tachogram.get("startDate")->realValue(), start, 5);
    EXPECT_GT(tachogram.get("duration")->realValue(), 0);
    size_t pulses = 0;
    double previous = -1;
    for (const Value &b : *tachogram.get("beats")->asArray()) {
        if (b.get("gap")) continue;
        ++pulses;
        const double t = b.get("timestamp")->realValue();
        EXPECT_GT(t, previous);
        previous = t;
    }
    // At 72 bpm over the session's seconds, most beats are kept.
    EXPECT_GT(pulses, 9u);
    ASSERT_TRUE(waitUntil([&] { return !status().get("streaming")->boolValue(); }, 30s));
}

// The plug-in turns the sensor down to 64 Hz while it streams heart rate;
// the session's start word has no 64 Hz bit, so the sensor samples at 256 Hz
// again and the summary is the pulse's, not a guess without beats.
TEST_F(PulseSensorEndToEndTest, AGuidedBreathingSessionAfterTheSwitchTo64HzMeasuresThePulse) {
    prepare({"corvel-devregd", "corvel-notifyd", "corvel-hidhostd", "corvel-sensorsim", "corvel-vigorlited"});
    editPolicy([](Value &policy) {
        policy.set(fs::read_symlink("/proc/self/exe").string(),
                   Value(Value::Dictionary{{"com.ovrin.vigorlited.control", Value(true)},
                                           {"com.ovrin.sensorsim.control", Value(true)}}));
    });
    startLauncher();
    ASSERT_TRUE(waitUntil([&] { return started("com.ovrin.corvel-vigorlited") == 1; }, 60s));
    HealthDaemonPeerClient peer;
    ASSERT_TRUE(waitUntil([&] { return peer.registrations() == std::vector<std::string>{"physical"}; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::SensorSimClient().ready(); }, 30s));
    corvel::testing::SensorSimClient sim;
    auto status = [&] { return sim.request("status"); };
    // Streaming heart rate settles and asks for 64 Hz.
    ASSERT_TRUE(waitUntil([&] { return status().get("rate")->uintValue() == 64; }, 120s));

    ASSERT_TRUE(command(peer, "enableLarkspinWithInspirationToExpirationRatio:targetBreathingRate:duration:",
                        {Value(0.5), Value(6.0), Value(30)})
                    .get("ok")
                    ->boolValue());
    ASSERT_TRUE(command(peer, "guidedBreathingHasStarted").get("ok")->boolValue());
    ASSERT_TRUE(waitUntil([&] { return status().get("rate")->uintValue() == 256; }, 30s));
    const uint64_t frames0 = status().get("framesSent")->uintValue();
    ASSERT_TRUE(waitUntil([&] { return status().get("framesSent")->uintValue() >= frames0 + 28 * 256; }, 180s));
    ASSERT_TRUE(command(peer, "disableLarkspinAndReceiveSummary:").get("ok")->boolValue());
    auto summaries = [&] {
        Value r = peer.request("reports");
        return r.get("summaries") && r.get("summaries")->asArray() ? *r.get("summaries")->asArray() : Value::Array{};
    };
    ASSERT_TRUE(waitUntil([&] { return summaries().size() == 1; }, 30s));
    const Value rate = *summaries()[0].get("heartRate");
    EXPECT_TRUE(rate.get("confidenceFlag")->boolValue()) << rate.description();
    EXPECT_NEAR(rate.get("heartRate")->realValue(), 72, 3) << rate.description();
}

TEST_F(PulseSensorEndToEndTest, AStepInThePulseReachesTheHealthDaemonAndABpmThatIsNoRateIsRefused) {
    prepare({"corvel-devregd", "corvel-notifyd", "corvel-hidhostd", "corvel-sensorsim", "corvel-vigorlited"});
    editPolicy([](Value &policy) {
        policy.set(fs::read_symlink("/proc/self/exe").string(),
                   Value(Value::Dictionary{{"com.ovrin.vigorlited.control", Value(true)},
                                           {"com.ovrin.sensorsim.control", Value(true)}}));
    });
    startLauncher();
    ASSERT_TRUE(waitUntil([&] { return started("com.ovrin.corvel-vigorlited") == 1; }, 60s));
    HealthDaemonPeerClient peer;
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::SensorSimClient().ready(); }, 30s));
    corvel::testing::SensorSimClient sim;
    ASSERT_TRUE(peer.waitForHeartRate(near72, 90s)) << "no streaming heart rate near 72";

    // Requests that name no rate of the sensor's range change nothing.
    struct Case {
        const char *what;
        Value::Dictionary request;
    };
    const Case refused[] = {{"no bpm", {}},
                            {"bpm as text", {{"bpm", Value("150")}}},
                            {"bpm below 20", {{"bpm", Value(19.5)}}},
                            {"bpm above 250", {{"bpm", Value(uint64_t{251})}}}};
    for (const Case &c : refused) {
        const Value answer = sim.request("heartRate", c.request);
        EXPECT_FALSE(answer.get("ok") && answer.get("ok")->boolValue()) << c.what << ": " << answer.description();
    }
    const size_t before = peer.heartRates().size();
    ASSERT_TRUE(sim.request("heartRate", {{"bpm", Value(uint64_t{150})}}).get("ok")->boolValue());
    auto near150 = [](const PeerHeartRate &r) {
        return r.kind == 4 && r.confidenceFlag && std::fabs(r.heartRate - 150) <= 3;
    };
    ASSERT_TRUE(peer.waitForHeartRate(near150, 90s, before)) << "the step to 150 never showed";
}

}  // namespace
