// The newer sensor's road as the device runs it, every part a process:
// corvel-boot's layout, corvel-launchd with the device registry, the
// simulated newer sensor (configuration 2), the HID plug-in host that the
// sensor's appearance starts, and the health daemon's stand-in. The test
// drives the sensor through its control service and reads what the health
// daemon received, the telemetry store and the packet logs, as their
// owners do.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "heartrate/plugin/metrics/owd_messages.h"
#include "platform/analytics/analytics.h"
#include "platform/analytics/diagnostic_submission.h"
#include "platform/analytics/telemetry.h"
#include "platform/clock/clock.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/sensor/vessik_random_walk.h"
#include "platform/statedump/statedump.h"
#include "platform/value/plist.h"
#include "tests/support/health_daemon_peer.h"
#include "tests/support/launched_system.h"
#include "tests/support/packet_log_decoder.h"
#include "tests/support/playback_tool.h"
#include "tests/support/sensor_sim_client.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::HealthDaemonPeerClient;
using corvel::testing::occurrences;
using corvel::testing::PeerHeartRate;
using corvel::testing::readFile;
using corvel::testing::SensorSimClient;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char *kLaunchFolder = "/etc/corvel/launch";
constexpr const char *kPolicy = "/etc/corvel/entitlements.plist";
constexpr const char *kPacketLogFolder = "/var/mobile/Library/Logs/CrashReporter/HeartRateSensor";

// The plug-in pairs the sensor's clock with the moment before the round trip
// that read it, so its wallclocks are never later than the sensor's time (but
// for the part of a tick its count had not shown) and earlier by that round
// trip at most: a few milliseconds, tens on a loaded machine.
constexpr double kClockReadError = 0.050;

// The wallclock of a sensor time, by this process's own clocks: the boot-time
// clock read first, so a pause between the two reads only makes it later.
double wallclockOf(uint64_t ticks) {
    const double boot = platform::clock::machContinuousTime() / 1e9;
    return platform::clock::absoluteTime() - boot + ticks / 32768.0;
}

void expectDatedAt(double wallclock, uint64_t ticks) {
    const double truth = wallclockOf(ticks);
    EXPECT_LE(wallclock, truth + 1.0 / 32768) << wallclock - truth << " s off";
    EXPECT_GE(wallclock, truth - kClockReadError) << wallclock - truth << " s off";
}

class NewerSensorEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::copyBootLayout(root, CORVEL_BOOT_PATH, CORVEL_DELIVERABLES_DIR, CORVEL_BIN_DIR));
        const std::set<std::string> programs{"corvel-devregd", "corvel-notifyd", "corvel-hidhostd",
                                             "corvel-sensorsim", "corvel-vigorlited"};
        for (const auto &entry : fs::directory_iterator(root.resolve(kLaunchFolder)))
            if (!programs.count(entry.path().stem().string())) fs::remove(entry.path());
        // The newer sensor, sending only what the test asks for.
        const std::string sim = root.resolve(kLaunchFolder) + "/corvel-sensorsim.plist";
        auto d = platform::plist::readFile(sim);
        ASSERT_TRUE(d);
        Value args = Value::Array{Value(*(*d->get("ProgramArguments")->asArray())[0].asString()), Value("--config"),
                                  Value("2"), Value("--hr-interval"), Value("0")};
        if (virtualSensor) {
            args.push(Value("--virtual"));
            args.push(Value("--product"));
            args.push(Value("replay"));
        }
        d->set("ProgramArguments", args);
        ASSERT_TRUE(platform::plist::writeFileAtomically(sim, *d, platform::plist::Format::Xml));
        auto policy = platform::plist::readFile(root.resolve(kPolicy));
        ASSERT_TRUE(policy && policy->isDictionary());
        policy->set(fs::read_symlink("/proc/self/exe").string(),
                    Value(Value::Dictionary{{"com.ovrin.vigorlited.control", Value(true)},
                                            {"com.ovrin.sensorsim.control", Value(true)},
                                            {"com.ovrin.PulseSensorPlugin.playback", Value(true)}}));
        policy->set(fs::canonical(PLAYBACK_PLAYER_PATH).string(),
                    Value(Value::Dictionary{{"com.ovrin.PulseSensorPlugin.playback", Value(true)}}));
        ASSERT_TRUE(platform::plist::writeFileAtomically(root.resolve(kPolicy), *policy, platform::plist::Format::Xml));
        // Packet logging on (fg, bg-zeze, bg-tacho), written as a file: a
        // change notification now would start a broker of its own.
        const std::string prefs = platform::prefs::pathForDomain("com.ovrin.OvrinElements");
        fs::create_directories(fs::path(prefs).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            prefs, Value(Value::Dictionary{{"HealthDaemonReconnectDelay", Value(0.2)}, {"VessikLogging", Value(13)}}),
            platform::plist::Format::Binary));
        // The plug-in's counts reach the store a hundredth of a second after they change.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
            platform::prefs::pathForDomain(platform::analytics::kDiagnosticsPreferencesDomain),
            platform::analytics::kFlushDelayKey, Value(0.01)));
        // Beat-to-beat measurement in the background: the sanitizer exists.
        const std::string facts = root.resolve("/etc/corvel/device-facts.plist");
        auto f = platform::plist::readFile(facts);
        Value factsValue = f && f->isDictionary() ? *f : Value(Value::Dictionary{});
        factsValue.set("BackgroundTachogramCapability", Value(true));
        ASSERT_TRUE(platform::plist::writeFileAtomically(facts, factsValue, platform::plist::Format::Xml));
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
    // One reading from the sensor: its RTP time.
    uint64_t send(SensorSimClient &sim, uint16_t index, int type, bool flag) {
        Value r = sim.request("heartRate", {{"index", Value(uint64_t{index})},
                                            {"type", Value(type)},
                                            {"bpm", Value(60 + type)},
                                            {"confidenceFlag", Value(flag)},
                                            {"error", Value(type == 6 ? 0x80 : 0)}});
        EXPECT_TRUE(r.get("rtpTimestamp")) << r.description();
        return r.get("rtpTimestamp") ? r.get("rtpTimestamp")->asUInt().value_or(0) : 0;
    }
    // Waits until the plug-in has taken every report the sensor sent so far.
    // The sensor's "sent" means handed to the registry; a command that ends
    // a session comes by another road and may overtake reports still on
    // their way. A quorlite log report goes the sensor's road behind them,
    // and the plug-in logs each one it takes.
    bool reportsTaken(SensorSimClient &sim) {
        const std::string marker = "received a quorlite log packet";
        const size_t before = occurrences(readFile(log), marker);
        const Value r = sim.request("quorliteLog");
        if (!r.get("reached") || r.get("reached")->uintValue() == 0) return false;
        return waitUntil([&] { return occurrences(readFile(log), marker) > before; }, 30s);
    }
    // The plug-in registered with the health daemon's stand-in under the
    // name, and the simulated sensor ready.
    void awaitPlugIn(HealthDaemonPeerClient &peer, const std::string &registration) {
        ASSERT_TRUE(waitUntil(
            [&] { return occurrences(readFile(log), "started <launch com.ovrin.corvel-vigorlited:") == 1; }, 60s));
        ASSERT_TRUE(waitUntil([&] { return peer.registrations() == std::vector<std::string>{registration}; }, 30s));
        ASSERT_TRUE(waitUntil([&] { return SensorSimClient().ready(); }, 30s));
    }
    // The sensor's firmware playback setting (0x7e) as it stands.
    static platform::Bytes firmwarePlayback(SensorSimClient &sim) {
        Value st = sim.request("status");
        const Value *v = st.get("settings") ? st.get("settings")->get("0x7e") : nullptr;
        return v && v->asData() ? *v->asData() : platform::Bytes{};
    }
    int64_t scalar(const std::string &key) {
        return platform::analytics::scalarValue("com.ovrin.PulseSensorPlugin." + key).value_or(0);
    }

    corvel::testing::TempRoot root;
    std::string log;
    ChildProcess launcher;
    bool virtualSensor = false;
};

// The same road with a virtual sensor, one that replays recordings.
class VirtualSensorEndToEndTest : public NewerSensorEndToEndTest {
  protected:
    VirtualSensorEndToEndTest() { virtualSensor = true; }
};

// A sensor started by hand beside the running one, or asked to play a
// recording it cannot read, ends at once with nothing published in the
// registry; the running one still serves.
TEST_F(NewerSensorEndToEndTest, ASensorStartedByHandBesideTheRunningOneEndsPublishingNothing) {
    ASSERT_TRUE(waitUntil([&] { return SensorSimClient().ready(); }, 60s)) << readFile(log);
    const std::vector<std::vector<std::string>> cases{{}, {"--replay", root.path() + "/absent"},
                                                      {"--replay", root.path()}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &args = cases[i];
        SCOPED_TRACE(args.empty() ? "no arguments" : args[1]);
        const std::string out = root.path() + "/by-hand" + std::to_string(i) + ".log";
        ChildProcess byHand = ChildProcess::startWithOutputIn(out, std::string(CORVEL_BIN_DIR) + "/corvel-sensorsim", args);
        auto status = byHand.wait(20s);
        if (!status) {
            byHand.signal(SIGTERM);
            status = byHand.wait(20s);
            ADD_FAILURE() << "it kept running";
        }
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << readFile(out);
        EXPECT_EQ(readFile(out).find("published"), std::string::npos) << readFile(out);
        EXPECT_TRUE(SensorSimClient().ready());
    }
}

TEST_F(NewerSensorEndToEndTest, HeartRatesTelemetryAndPacketLogsFromTheSimulatedSensor) {
    // The plug-in registered with the health daemon's stand-in.
    HealthDaemonPeerClient peer;
    ASSERT_NO_FATAL_FAILURE(awaitPlugIn(peer, "physical"));
    SensorSimClient sim;

    // Every kind, with and without its confidence flag; an unsupported one.
    struct Case {
        int type;
        bool flag;
        bool reported;
        int kind;
    };
    const Case cases[] = {{0, true, true, 0},  {0, false, false, 0}, {2, true, true, 4},  {2, false, true, 4},
                          {4, true, true, 3},  {4, false, false, 0}, {5, true, true, 1},  {5, false, false, 0},
                          {6, true, true, 2},  {6, false, false, 0}, {3, true, false, 0}};
    std::map<uint64_t, Case> sent;
    uint16_t index = 1;
    for (const Case &c : cases) sent[send(sim, index++, c.type, c.flag)] = c;
    // An index gap: 13 after 11 loses one.
    index = 13;
    const uint64_t marker = send(sim, index++, 2, true);
    auto last = peer.waitForHeartRate([&](const PeerHeartRate &r) { return r.rtpTimestamp == marker; }, 30s);
    ASSERT_TRUE(last);
    size_t reported = 0;
    for (const PeerHeartRate &r : peer.heartRates()) {
        if (r.rtpTimestamp == marker) continue;
        auto it = sent.find(r.rtpTimestamp);
        ASSERT_NE(it, sent.end()) << "a reading the sensor did not send";
        const Case &c = it->second;
        EXPECT_TRUE(c.reported) << "type " << c.type << " flag " << c.flag;
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.confidenceFlag, c.flag);
        EXPECT_EQ(r.heartRate, 60 + c.type);
        EXPECT_EQ(r.ppcState, c.type == 6 ? 0 : 1);
        SCOPED_TRACE("type " + std::to_string(c.type));
        expectDatedAt(r.wallclock, r.rtpTimestamp);
        ++reported;
    }
    EXPECT_EQ(reported, 6u);
    ASSERT_TRUE(waitUntil([&] { return scalar("DroppedHeartRatePackets") == 1; }, 30s));

    // Kernel use at a background reading whose index is a multiple of 100:
    // taken from the sensor each time, posted only while allowed.
    const Value counts = Value::Array{Value(1), Value(12), Value(0), Value(288)};
    auto falResets = [&] { return sim.request("status").get("falResets")->asUInt().value_or(0); };
    ASSERT_TRUE(sim.request("setFALStats", {{"counts", counts}}).get("ok"));
    send(sim, 100, 0, true);
    ASSERT_TRUE(waitUntil([&] { return falResets() == 1; }, 30s));
    // The reset comes before the reading's post is decided: the next reading
    // heard means that decision is made.
    const uint64_t after = send(sim, 101, 0, true);
    ASSERT_TRUE(peer.waitForHeartRate([&](const PeerHeartRate &r) { return r.rtpTimestamp == after; }, 30s));
    ASSERT_TRUE(platform::managedconfig::setBoolValueForSetting(platform::managedconfig::kAllowHealthDataSubmission, true));
    ASSERT_TRUE(sim.request("setFALStats", {{"counts", counts}}).get("ok"));
    send(sim, 200, 0, true);
    send(sim, 201, 0, true);
    ASSERT_TRUE(waitUntil([&] { return falResets() == 2; }, 30s));
    auto messages = [] { return platform::analytics::metricMessages(heartrate::OWDFerroxFALKernelUse::kMetricID); };
    ASSERT_TRUE(waitUntil([&] { return !messages().empty(); }, 30s));
    // A later flush of that process brings nothing more. (The jumps to 100,
    // 200 and 203 lost 86, 98 and 1 readings.)
    send(sim, 203, 0, true);
    ASSERT_TRUE(waitUntil([&] { return scalar("DroppedHeartRatePackets") == 1 + 86 + 98 + 1; }, 30s));
    ASSERT_EQ(messages().size(), 1u);
    heartrate::OWDFerroxFALKernelUse fal;
    ASSERT_TRUE(fal.readFromData(messages()[0]));
    EXPECT_EQ(fal.MinutesInKernel1(), 60u);
    EXPECT_EQ(fal.MinutesInKernel3(), 1440u);

    // HAL packets land in the packet log and decode back bit for bit; the
    // state dump flushes what is still buffered.
    // Each packet is a report through the registry, so this takes long on
    // a busy machine.
    Value hal = sim.request("halPackets", {{"count", Value(3000)}, {"seed", Value(9)}}, 60s);
    ASSERT_TRUE(hal.get("sent") && hal.get("startTicks")) << hal.description();
    ASSERT_EQ(hal.get("sent")->asUInt(), 3000u);
    platform::sensor::VessikRandomWalk walk(9, *hal.get("startTicks")->asUInt());
    std::vector<std::vector<uint8_t>> expected;
    for (int i = 0; i < 3000; ++i) {
        auto p = walk.next();
        expected.emplace_back(p.begin(), p.end());
    }
    auto decoded = [&] {
        corvel::testing::PacketLogDecoder d(corvel::testing::PacketLogDecoder::Kind::Vessik);
        const std::string folder = root.resolve(kPacketLogFolder);
        if (!fs::exists(folder)) return size_t{0};
        std::vector<fs::path> files;
        for (const auto &e : fs::directory_iterator(folder)) files.push_back(e.path());
        std::sort(files.begin(), files.end(),
                  [](const fs::path &a, const fs::path &b) { return fs::last_write_time(a) < fs::last_write_time(b); });
        for (const auto &f : files) {
            std::ifstream in(f, std::ios::binary);
            d.feed(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
        }
        if (d.failed() || d.packets() != expected) return d.packets().size() + 1000000;
        return d.packets().size();
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            platform::notify::post(platform::statedump::kDumpNotification);
            return decoded() == expected.size();
        },
        30s))
        << decoded();
    for (const auto &e : fs::directory_iterator(root.resolve(kPacketLogFolder))) {
        EXPECT_EQ(e.path().extension(), ".essk");
        EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
}

// An AEHLPlugin command through the health daemon's control.
Value command(HealthDaemonPeerClient &peer, const std::string &selector, Value::Array arguments = {}) {
    return peer.request("command", {{"selector", Value(selector)}, {"arguments", Value(std::move(arguments))}});
}

// The settings the simulated sensor was written since the mark, as (id, first byte).
std::vector<std::pair<uint64_t, uint64_t>> writes(SensorSimClient &sim, size_t mark = 0) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    Value st = sim.request("status");
    const Value *w = st.get("writes");
    if (!w || !w->asArray()) return out;
    for (size_t i = mark; i < w->asArray()->size(); ++i) {
        const Value &e = (*w->asArray())[i];
        const auto *bytes = e.get("bytes") ? e.get("bytes")->asData() : nullptr;
        out.emplace_back(e.get("id")->uintValue(), bytes && !bytes->empty() ? (*bytes)[0] : 0);
    }
    return out;
}

TEST_F(NewerSensorEndToEndTest, GuidedBreathingBackgroundTachogramsAndAlertsReachTheHealthDaemon) {
    HealthDaemonPeerClient peer;
    ASSERT_NO_FATAL_FAILURE(awaitPlugIn(peer, "physical"));
    SensorSimClient sim;
    auto mode = [&] {
        auto w = writes(sim);
        for (auto it = w.rbegin(); it != w.rend(); ++it)
            if (it->first == 0x71) return it->second;
        return uint64_t{255};
    };
    // The daemon asked for streaming heart rate at registration.
    ASSERT_TRUE(waitUntil([&] { return mode() == 3; }, 30s));
    ASSERT_TRUE(command(peer, "disableStreamingHeartRate").get("ok")->boolValue());
    ASSERT_TRUE(command(peer, "setGreenIsAllowed:", {Value(false)}).get("ok")->boolValue());
    ASSERT_TRUE(waitUntil([&] { return mode() == 0; }, 30s));

    // Guided breathing: the sensor goes to mode 6, peak power shared first.
    const size_t mark = writes(sim).size();
    ASSERT_TRUE(
        command(peer, "enableLarkspinWithInspirationToExpirationRatio:targetBreathingRate:duration:",
                {Value(0.5), Value(6.0), Value(90)})
            .get("ok")
            ->boolValue());
    ASSERT_TRUE(command(peer, "guidedBreathingHasStarted").get("ok")->boolValue());
    ASSERT_TRUE(waitUntil([&] { return mode() == 6; }, 30s));
    auto w = writes(sim, mark);
    size_t sharing = w.size(), six = w.size();
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] == std::pair<uint64_t, uint64_t>{0x75, 1} && sharing == w.size()) sharing = i;
        if (w[i] == std::pair<uint64_t, uint64_t>{0x71, 6}) six = i;
    }
    EXPECT_LT(sharing, six);

    // 90 s of beats at 60 bpm, then the end with its summary.
    Value beats = sim.request("beats", {{"count", Value(90)}, {"bpm", Value(60)}, {"restart", Value(true)},
                                        {"invalidEvery", Value(15)}});
    ASSERT_EQ(beats.get("sent")->uintValue(), 90u) << beats.description();
    ASSERT_TRUE(reportsTaken(sim));
    ASSERT_TRUE(command(peer, "disableLarkspinAndReceiveSummary:").get("ok")->boolValue());
    auto reports = [&] { return peer.request("reports"); };
    auto count = [&](const char *kind) {
        Value r = reports();
        return r.get(kind) && r.get(kind)->asArray() ? r.get(kind)->asArray()->size() : size_t{0};
    };
    ASSERT_TRUE(waitUntil([&] { return count("summaries") == 1 && count("tachograms") == 1; }, 30s))
        << reports().description();
    Value r = reports();
    const Value &summary = (*r.get("summaries")->asArray())[0];
    const Value &tachogram = (*r.get("tachograms")->asArray())[0];
    EXPECT_EQ(summary.get("heartRate")->get("kind")->uintValue(), 5u);
    EXPECT_GT(summary.get("heartRate")->get("heartRate")->realValue(), 0);
    // The summary came before any message of the tachogram.
    EXPECT_LT(summary.get("sequence")->uintValue(), tachogram.get("sequence")->uintValue());
    EXPECT_TRUE(tachogram.get("forBreathe")->boolValue());
    EXPECT_NEAR(tachogram.get("medianHeartRate")->realValue(), 60, 2);
    size_t gaps = 0;
    for (const Value &b : *tachogram.get("beats")->asArray()) gaps += b.get("gap") != nullptr;
    EXPECT_GE(gaps, 5u);
    ASSERT_TRUE(waitUntil([&] { return scalar("Tachogram.PublishableCount") == 1; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return mode() == 0; }, 30s));

    // A background tachogram: requested, escalated, beats, de-escalated.
    ASSERT_TRUE(command(peer, "setBackgroundHeartRateAllowed:", {Value(true)}).get("ok")->boolValue());
    ASSERT_TRUE(command(peer, "requestBackgroundTachogramWithMaxRetries:", {Value(2)}).get("ok")->boolValue());
    ASSERT_TRUE(waitUntil([&] { return mode() == 1; }, 30s));
    ASSERT_TRUE(sim.request("escalation", {{"reason", Value(1)}}).get("ok")->boolValue());
    auto green = [&] {
        Value g = *reports().get("firmwareWantsGreen");
        return g.asArray() ? g.asArray()->size() : size_t{0};
    };
    ASSERT_TRUE(waitUntil([&] { return green() == 1; }, 30s));
    ASSERT_EQ(sim.request("beats", {{"count", Value(40)}, {"bpm", Value(60)}, {"restart", Value(true)}})
                  .get("sent")
                  ->uintValue(),
              40u);
    ASSERT_TRUE(sim.request("deescalation", {{"reason", Value(1)}, {"seconds", Value(40)}}).get("ok")->boolValue());
    ASSERT_TRUE(waitUntil([&] { return count("tachograms") == 2; }, 30s)) << reports().description();
    r = reports();
    EXPECT_FALSE((*r.get("tachograms")->asArray())[1].get("forBreathe")->boolValue());
    EXPECT_EQ(*r.get("firmwareWantsGreen"), Value(Value::Array{Value(true), Value(false)}));

    // An alert: background readings, then the firmware's confirmation of
    // the newest and the one two before it.
    ASSERT_TRUE(command(peer, "setQuorliteEnabled:", {Value(true)}).get("ok")->boolValue());
    std::vector<uint64_t> stamps;
    for (uint16_t i = 0; i < 5; ++i) stamps.push_back(send(sim, static_cast<uint16_t>(300 + i), 0, true));
    ASSERT_TRUE(peer.waitForHeartRate([&](const PeerHeartRate &h) { return h.rtpTimestamp == stamps.back(); }, 30s));
    ASSERT_TRUE(sim.request("quorlite", {{"lastTimestamp", Value(stamps.back())},
                                         {"threshold", Value(130)},
                                         {"readings", Value(Value::Array{Value(0), Value(2)})}})
                    .get("ok")
                    ->boolValue());
    ASSERT_TRUE(waitUntil([&] { return count("alerts") == 1; }, 30s));
    const Value alert = (*reports().get("alerts")->asArray())[0];
    EXPECT_EQ(*alert.get("rtpTimestamps"), Value(Value::Array{Value(stamps[2]), Value(stamps[4])}));
    EXPECT_EQ(alert.get("threshold")->uintValue(), 130u);
    expectDatedAt(alert.get("date")->realValue(), stamps[4]);
}

TEST_F(VirtualSensorEndToEndTest, AToolReplaysABackgroundTachogramAndItsDepartureEndsTheReplay) {
    HealthDaemonPeerClient peer;
    ASSERT_NO_FATAL_FAILURE(awaitPlugIn(peer, "virtual replay"));
    SensorSimClient sim;
    auto playback = [&] { return firmwarePlayback(sim); };
    // The tool finds the plug-in's testing endpoint through the health daemon.
    auto tool = corvel::testing::PlaybackTool::connect("replay");
    ASSERT_TRUE(tool);
    ASSERT_EQ(tool->registerPlayer(), std::optional<bool>(true));
    auto other = corvel::testing::PlaybackTool::connect("replay");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->registerPlayer(), std::optional<bool>(false));

    tool->commenceBgTachogramDeEscalation();
    ASSERT_TRUE(tool->waitFor("play"));
    EXPECT_EQ(playback(), (platform::Bytes{1, 3}));
    ASSERT_EQ(sim.request("beats", {{"count", Value(40)}, {"bpm", Value(60)}, {"restart", Value(true)}})
                  .get("sent")
                  ->uintValue(),
              40u);
    ASSERT_TRUE(reportsTaken(sim));
    tool->finish(40);
    ASSERT_TRUE(tool->waitFor("background"));
    auto tachograms = [&] {
        Value r = peer.request("reports");
        return r.get("tachograms") && r.get("tachograms")->asArray() ? *r.get("tachograms")->asArray()
                                                                     : Value::Array{};
    };
    ASSERT_TRUE(waitUntil([&] { return tachograms().size() == 1; }, 30s));
    EXPECT_FALSE(tachograms()[0].get("forBreathe")->boolValue());

    // A streaming replay, and the tool goes: the firmware stops playing back
    // and the other tool may take the slot.
    tool->commenceStreaming(2, false, 50);
    ASSERT_TRUE(tool->waitFor("play", 2));
    ASSERT_TRUE(waitUntil([&] { return playback() == platform::Bytes{1, 0}; }, 30s));
    tool->disconnect();
    ASSERT_TRUE(waitUntil([&] { return playback() == platform::Bytes{0, 0}; }, 30s));
    EXPECT_EQ(other->registerPlayer(), std::optional<bool>(true));
}

TEST_F(VirtualSensorEndToEndTest, KillingThePlaybackToolMidReplayTurnsFirmwarePlaybackOffAndFreesTheSlot) {
    HealthDaemonPeerClient peer;
    ASSERT_NO_FATAL_FAILURE(awaitPlugIn(peer, "virtual replay"));
    SensorSimClient sim;
    auto playback = [&] { return firmwarePlayback(sim); };
    // The tool, a process of its own, registers and starts a streaming replay.
    const std::string output = root.path() + "/player.out";
    ChildProcess player = ChildProcess::startWithOutputIn(output, PLAYBACK_PLAYER_PATH, {"replay"});
    ASSERT_TRUE(waitUntil([&] { return readFile(output).find("playing") != std::string::npos || !player.running(); },
                          30s));
    ASSERT_TRUE(player.running()) << readFile(output);
    ASSERT_TRUE(waitUntil([&] { return playback() == platform::Bytes{1, 0}; }, 30s));
    // While it lives, the slot is its own.
    auto other = corvel::testing::PlaybackTool::connect("replay");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->registerPlayer(), std::optional<bool>(false));

    // Killed mid-replay: the firmware stops playing back and the slot is free.
    player.signal(SIGKILL);
    auto status = player.wait(10s);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return playback() == platform::Bytes{0, 0}; }, 30s));
    EXPECT_EQ(other->registerPlayer(), std::optional<bool>(true));
    // Its new holder replays.
    other->commenceStreaming(2, false, 50);
    ASSERT_TRUE(other->waitFor("play"));
    ASSERT_TRUE(waitUntil([&] { return playback() == platform::Bytes{1, 0}; }, 30s));
}

}  // namespace
