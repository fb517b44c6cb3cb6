// clocksyncd as a real process beside corvel-devregd, on a fresh data
// root: its clients (the test, entitled, and a client process that is
// not), sleep and wake driven through the registry's control, and the
// service launcher that starts it once the registry runs.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <optional>
#include <filesystem>
#include <fstream>

#include "platform/analytics/analytics.h"
#include "platform/clock/clock.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/distributed.h"
#include "platform/prefs/prefs.h"
#include "platform/time/time_client.h"
#include "platform/timezone/timezone.h"
#include "platform/urlload/system_network.h"
#include "system/time/sntp/sntp.h"
#include "tests/support/ntp_test_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
namespace ptime = platform::time;

constexpr int64_t kRecordKind = 156;

// The lines a program printed, run to its end.
std::vector<std::string> run(const std::string &program, const std::vector<std::string> &args) {
    std::string out = fs::temp_directory_path() / ("clocksyncd-e2e-out-" + std::to_string(getpid()));
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(out.c_str(), "w", stdout)) _exit(126);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargs;
        for (auto &a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execv(program.c_str(), cargs.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(out);
    return lines;
}

// Records of the daemon with the type, from the store.
std::vector<Value> records(int64_t type) {
    std::vector<Value> out;
    for (const Value &r : analytics::records(kRecordKind))
        if (r.get("type") && r.get("type")->intValue() == type) out.push_back(r);
    return out;
}

// An NTP claim of the platform time plus `ahead` at the tick count read
// with it. A test preempted between the two reads would claim a time that
// far off, so they are read again until they lie close together.
Value ntpClaim(double ahead) {
    for (int tries = 0;; ++tries) {
        const uint64_t before = clock::machAbsoluteTime();
        const double now = clock::absoluteTime();
        const uint64_t after = clock::machAbsoluteTime();
        if (after - before < 1000000 || tries == 100)
            return ptime::sourceTimeCommand("NTP", now + ahead, 0.005, before + (after - before) / 2);
    }
}

double remainingSlew() {
    timex tx{};
    return clock::ntpAdjtime(&tx) == TIME_OK ? static_cast<double>(tx.offset) : NAN;
}

class ClocksyncdE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::read_symlink("/proc/self/exe").string(),
                    {{ptime::kEntitlement, Value(true)}, {devreg::kControlEntitlement, Value(true)}}}}));
        // The daemon's NTP server is this test's loopback server, silent
        // unless a test says otherwise: no query leaves the machine.
        ntp = corvel::testing::NtpTestServer::start();
        ASSERT_NE(ntp, nullptr);
        corvel::testing::NtpReplySettings silent;
        silent.silent = true;
        ntp->setSettings(silent);
        ASSERT_TRUE(prefs::setValue("com.ovrin.clocksyncd", "NtpTimeServer", Value("127.0.0.1")));
        ASSERT_TRUE(prefs::setValue("com.ovrin.clocksyncd", "NtpTimeServerPort", Value(std::to_string(ntp->port()))));
        ASSERT_TRUE(prefs::setValue("com.ovrin.clocksyncd", "NtpUseServicePort", Value(false)));
        // The daemon's records are read as they come, not a second later.
        ASSERT_TRUE(prefs::setValue("com.ovrin.diagnostics", analytics::kFlushDelayKey, Value(0.05)));
    }
    // The shipped launch descriptions of the programs, for a launcher.
    void installLaunchDescriptions(const std::vector<std::pair<std::string, std::string>> &programs) {
        for (const auto &[name, binary] : programs)
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root, name, std::string(DELIVERABLES_DIR) + "/" + name + "/launch.plist", binary))
                << name;
    }
    void startRegistry() {
        registry = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            devreg::mach_port_t master = 0;
            return devreg::IOMasterPort(devreg::MACH_PORT_NULL, &master) == devreg::kIOReturnSuccess;
        }));
    }
    void startDaemon() {
        daemon = ChildProcess::start(CLOCKSYNCD_PATH);
        client = ptime::TimeClient::create();
        ASSERT_TRUE(client);
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(ptime::kServiceName)); }));
        ASSERT_TRUE(client->sendCommand(ptime::plainCommand("TMIsAutomaticTimeEnabled"), 20s));
    }
    void TearDown() override {
        client.reset();
        for (ChildProcess *p : {&daemon, &registry}) {
            if (!p->running()) continue;
            p->signal(SIGTERM);
            auto status = p->wait(10s);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        }
    }
    static double offsetSeconds() { return static_cast<double>(clock::systemTimeOffsetNanoseconds()) / 1e9; }

    TempRoot root;
    std::unique_ptr<corvel::testing::NtpTestServer> ntp;
    ChildProcess registry, daemon;
    std::shared_ptr<ptime::TimeClient> client;
};

TEST_F(ClocksyncdE2ETest, AnNtpClaimStepsThePlatformClockAndTheReferenceTimeFollows) {
    startRegistry();
    startDaemon();
    std::atomic<int> changes{0};
    auto token = notify::DistributedCenter::defaultCenter().addObserver(
        "SignificantTimeChangeNotification", nullptr, [&](const notify::Notification &) { ++changes; });
    ASSERT_NE(token, 0u);

    ASSERT_TRUE(client->sendCommand(ntpClaim(5), 5s));
    ASSERT_TRUE(waitUntil([] { return std::fabs(offsetSeconds() - 5) < 0.01 && remainingSlew() == 0; }, 20s))
        << offsetSeconds();
    EXPECT_TRUE(waitUntil([&] { return changes > 0; }));
    // The host's clock is where it was: only the platform's moved.
    const double host = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
                        clock::kReferenceDateUnixSeconds;
    EXPECT_NEAR(clock::absoluteTime() - host, 5, 0.05);

    // The daemon reads its time somewhere between the ask and the answer,
    // which under load can be tens of milliseconds apart.
    const double asked = clock::absoluteTime();
    auto reference = client->sendCommand(ptime::plainCommand("TMGetReferenceTime"), 5s);
    const double answered = clock::absoluteTime();
    ASSERT_TRUE(reference);
    ASSERT_TRUE(reference->get("TMCurrentTime") && reference->get("TMTimeError"));
    EXPECT_EQ(reference->get("TMSource")->stringValue(), "TMTimeSynthesizer");
    const double error = reference->get("TMTimeError")->realValue();
    EXPECT_LT(error, 0.05);
    const double told = reference->get("TMCurrentTime")->realValue();
    EXPECT_GE(told, asked - error - 0.02);
    EXPECT_LE(told, answered + error + 0.02);

    // The kernel's RTC-to-UTC offset follows: UTC less the RTC.
    int64_t rtcOffset = 0;
    size_t size = sizeof(rtcOffset);
    ASSERT_EQ(clock::sysctlbyname("kern.monotoniclock_offset_usecs", &rtcOffset, &size, nullptr, 0), 0);
    const double rtc = static_cast<double>(clock::machContinuousTime()) / 1e9;
    EXPECT_NEAR(static_cast<double>(rtcOffset) / 1e6, clock::absoluteTime() + clock::kReferenceDateUnixSeconds - rtc, 0.1);

    // A client without the entitlement that runs as root is admitted while
    // the setting says so.
    auto lines = run(CLIENT_PATH, {"TMGetReferenceTime"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("reply {", 0), 0u) << lines[0];
    notify::DistributedCenter::defaultCenter().removeObserver(token);
}

TEST_F(ClocksyncdE2ETest, AClientWithoutTheEntitlementIsOnlyAnsweredTheOpenQuestions) {
    ASSERT_TRUE(prefs::setValue("com.ovrin.clocksyncd", "AuthorizeRootClients", Value(false)));
    startRegistry();
    startDaemon();
    auto lines = run(CLIENT_PATH, {"claim:5", "TMGetReferenceTime", "TMIsAutomaticTimeEnabled"});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "sent");
    EXPECT_EQ(lines[1], "no reply");
    EXPECT_EQ(lines[2], "reply {\"TMAutomaticTimeEnabled\": true}");
    // The claim changed nothing: no filter, no step.
    auto reference = client->sendCommand(ptime::plainCommand("TMGetReferenceTime"), 5s);
    ASSERT_TRUE(reference);
    EXPECT_TRUE(reference->empty());
    EXPECT_EQ(offsetSeconds(), 0);
}

TEST_F(ClocksyncdE2ETest, SleepIsAcknowledgedAndAWakeCorrectsTheClock) {
    startRegistry();
    startDaemon();
    ASSERT_TRUE(client->sendCommand(ntpClaim(0), 5s));
    ASSERT_TRUE(waitUntil([] { return !records(3).empty(); }));
    const size_t applied = records(3).size();

    // The daemon registers for sleep and wake as it starts, after it serves:
    // a sleep before that goes unheard, so sleep (and wake) until it answers.
    Value slept;
    EXPECT_TRUE(waitUntil([&] {
        slept = devreg::control::requestSleep();
        EXPECT_EQ(slept.get("status")->intValue(), devreg::kIOReturnSuccess) << slept.description();
        bool acknowledged = false;
        if (const Value *pids = slept.get("acknowledged"))
            for (const Value &pid : *pids->asArray()) acknowledged |= pid.intValue() == daemon.pid();
        if (!acknowledged) devreg::control::requestWake();
        return acknowledged;
    })) << slept.description();

    Value woke = devreg::control::requestWake();
    EXPECT_EQ(woke.get("status")->intValue(), devreg::kIOReturnSuccess);
    // The wake's message, then a clock-setting run.
    ASSERT_TRUE(waitUntil([] {
        for (const Value &r : records(0))
            if (r.get("msg")->intValue() == 0x320) return true;
        return false;
    }));
    EXPECT_TRUE(waitUntil([&] { return records(3).size() > applied; }));
}

// Stopping the system may stop the registry first; the daemon does not
// wait on it to end.
TEST_F(ClocksyncdE2ETest, ItEndsAtOnceWhenAskedEvenIfTheRegistryNoLongerAnswers) {
    startRegistry();
    startDaemon();
    registry.signal(SIGSTOP);
    daemon.signal(SIGTERM);
    auto status = daemon.wait(10s);
    registry.signal(SIGCONT);
    ASSERT_TRUE(status) << "clocksyncd still runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(ClocksyncdE2ETest, TheLauncherStartsTheDaemonOnceTheRegistryRuns) {
    ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "clocksyncd", CLOCKSYNCD_LAUNCH_PLIST, CLOCKSYNCD_PATH));
    ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "corvel-devregd", DEVREGD_LAUNCH_PLIST, DEVREGD_PATH));
    const std::string log = root.path() + "/launcher.log";
    ChildProcess launcher = ChildProcess::startWithOutputIn(log, LAUNCHD_PATH);

    // Nobody asks the daemon anything: it starts because the registry did.
    ASSERT_TRUE(waitUntil([] { return !records(1).empty(); }, 20s)) << readFile(log);
    const std::string text = readFile(log);
    const size_t registryStarted = text.find("started <launch com.ovrin.corvel-devregd");
    const size_t daemonStarted = text.find("started <launch com.ovrin.clocksyncd");
    ASSERT_NE(registryStarted, std::string::npos) << text;
    ASSERT_NE(daemonStarted, std::string::npos) << text;
    EXPECT_LT(registryStarted, daemonStarted);
    // It is registered for power: a sleep waits for its answer. A sleep
    // asked before it registered is woken from before the next is asked.
    ASSERT_TRUE(waitUntil([] {
        Value slept = devreg::control::requestSleep();
        const Value *pids = slept.get("acknowledged");
        if (pids && pids->size() > 0) return true;
        devreg::control::requestWake();
        return false;
    }));
    devreg::control::requestWake();

    launcher.signal(SIGTERM);
    auto status = launcher.wait(15s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(log);
    EXPECT_EQ(readFile(log).find("did not stop in time"), std::string::npos) << readFile(log);
    EXPECT_EQ(readFile(log).find("ended by signal"), std::string::npos) << readFile(log);
}

// The daemon among the services it uses, under the launcher: NTP sets the
// clock for setup, the cache carries the state over a restart, a reset
// ends the daemon and its cache, and the host's zone claim sets the zone.
TEST_F(ClocksyncdE2ETest, NtpSetsTheClockForSetupAndTheStateOutlivesARestartUntilAReset) {
    installLaunchDescriptions({{"clocksyncd", CLOCKSYNCD_PATH},
                               {"corvel-devregd", DEVREGD_PATH},
                               {"corvel-activityd", ACTIVITYD_PATH},
                               {"corvel-networkd", NETWORKD_PATH}});
    // The daemon ends twice within a second of its start (killed, then
    // reset): it is started again a tenth of a second after, not a second.
    ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
        root.resolve(launch::kLaunchDescriptionFolder) + "/clocksyncd.plist", "ThrottleInterval", Value(0.1)));
    corvel::testing::NtpReplySettings ahead;
    ahead.offset = 3;
    ntp->setSettings(ahead);
    const std::string log = root.path() + "/launcher.log";
    ChildProcess launcher = ChildProcess::startWithOutputIn(log, LAUNCHD_PATH);
    // A failed assertion still stops the launcher, which stops its programs.
    struct Stop {
        ChildProcess &p;
        ~Stop() {
            if (!p.running()) return;
            p.signal(SIGTERM);
            p.wait(20s);
        }
    } stopLauncher{launcher};
    auto hostAbsolute = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
               clock::kReferenceDateUnixSeconds;
    };
    auto lastPid = [] {
        auto started = records(1);
        return started.empty() ? int64_t{0} : started.back().get("pid")->intValue();
    };

    ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(ptime::kServiceName)); }, 20s))
        << readFile(log);
    client = ptime::TimeClient::create();
    ASSERT_TRUE(client);
    auto setup = client->sendCommand(ptime::plainCommand("TMSetupTime"), 60s);
    ASSERT_TRUE(setup) << readFile(log);
    EXPECT_TRUE(setup->get("TMSetupSuccessful") && setup->get("TMSetupSuccessful")->boolValue()) << setup->description();
    EXPECT_GE(ntp->requestCount(), 1u);
    EXPECT_TRUE(waitUntil([] { return std::fabs(offsetSeconds() - 3) < 0.1; }, 20s)) << offsetSeconds();
    // Only the platform's clock moved.
    EXPECT_NEAR(clock::absoluteTime() - hostAbsolute(), 3, 0.1);

    // Killed, it comes back with its state and steps nothing. The setup's
    // step is on record first: records are written a moment after they change.
    ASSERT_TRUE(waitUntil([&] { return lastPid() > 0; }));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &r : records(3))
            if (r.get("settimeofday")->boolValue()) return true;
        return false;
    }));
    const int64_t first = lastPid();
    const size_t steps = records(3).size();
    auto stepped = [&] {
        size_t n = 0;
        auto all = records(3);
        for (size_t i = steps; i < all.size(); ++i) n += all[i].get("settimeofday")->boolValue() ? 1 : 0;
        return n;
    };
    const size_t stepsBefore = stepped();
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return lastPid() != first && lastPid() != 0; }, 20s)) << readFile(log);
    ASSERT_TRUE(client->sendCommand(ptime::plainCommand("TMIsAutomaticTimeEnabled"), 20s));
    EXPECT_TRUE(waitUntil([&] { return readFile(log).find("Loading data from cache.") != std::string::npos; }))
        << readFile(log);
    auto again = client->sendCommand(ptime::plainCommand("TMSetupTime"), 20s);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->get("TMSetupSuccessful")->boolValue());
    EXPECT_EQ(stepped(), stepsBefore);
    EXPECT_NEAR(offsetSeconds(), 3, 0.1);

    // A reset ends it, unanswered, with status 0; the next start has no cache.
    auto count = [&](const std::string &what) {
        const std::string text = readFile(log);
        size_t n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const std::string exited = "<launch com.ovrin.clocksyncd: " + std::string(CLOCKSYNCD_PATH) + "> exited with status 0";
    const size_t exitsBefore = count(exited), emptyBefore = count("Cache is empty.");
    ASSERT_TRUE(fs::exists(root.resolve("/var/db/clocksyncd/com.ovrin.clocksyncd.plist")));
    // The command has no answer: sent is all the client learns.
    auto reset = client->sendCommand(ptime::plainCommand("TMResetToFirstLaunch"), 3s);
    EXPECT_TRUE(!reset || reset->empty());
    EXPECT_TRUE(waitUntil([&] { return count(exited) > exitsBefore; }, 20s)) << readFile(log);
    EXPECT_FALSE(fs::exists(root.resolve("/var/db/clocksyncd/com.ovrin.clocksyncd.plist")));
    client = ptime::TimeClient::create();
    EXPECT_TRUE(waitUntil([&] { return client->sendCommand(ptime::plainCommand("TMIsAutomaticTimeEnabled"), 2s).has_value(); },
                          20s))
        << readFile(log);
    EXPECT_TRUE(waitUntil([&] { return count("Cache is empty.") > emptyBefore; })) << readFile(log);

    // The host's zone, the first zone claim since the reset, is the zone.
    Value zone(Value::Dictionary{{"TMCommand", Value("TMSetSourceTimeZone")},
                                 {"TMSource", Value("MobileHostgate")},
                                 {"TMTimeZone", Value("Europe/Paris")},
                                 {"TMMachTime", Value(clock::machAbsoluteTime())}});
    ASSERT_TRUE(client->sendCommand(zone, 5s));
    EXPECT_TRUE(waitUntil([] { return platform::timezone::systemTimeZoneName() == std::string("Europe/Paris"); }, 20s))
        << platform::timezone::readZoneLink() << readFile(log);

    launcher.signal(SIGTERM);
    auto status = launcher.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(log);
}

// Time is wanted and the network is down: the daemon waits for it, and
// fetches once the network stand-in says it is back.
TEST_F(ClocksyncdE2ETest, WithoutNetworkSetupWaitsUntilTheNetworkComesBack) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{self,
                {{ptime::kEntitlement, Value(true)},
                 {devreg::kControlEntitlement, Value(true)},
                 {"com.ovrin.corvel-networkd.control", Value(true)}}},
               {NETWORKD_PATH, {{"com.ovrin.corvel-networkd.control", Value(true)}}}}));
    ChildProcess network = ChildProcess::start(NETWORKD_PATH, {}, {{"CORVEL_NETWORK", "unreachable"}});
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.corvel-networkd")); }));
    ASSERT_TRUE(waitUntil([] { return urlload::readSystemNetwork().reachable == 0; }));
    corvel::testing::NtpReplySettings ahead;
    ahead.offset = 2;
    ntp->setSettings(ahead);
    startRegistry();
    startDaemon();

    auto setupClient = ptime::TimeClient::create();
    ASSERT_TRUE(setupClient);
    auto setup = std::async(std::launch::async,
                            [&] { return setupClient->sendCommand(ptime::plainCommand("TMSetupTime"), 60s); });
    ASSERT_TRUE(waitUntil([] { return !records(12).empty(); }));
    // Commands after it find the daemon waiting: no query went out.
    ASSERT_TRUE(client->sendCommand(ptime::plainCommand("TMIsAutomaticTimeEnabled"), 5s));
    EXPECT_EQ(ntp->requestCount(), 0u);
    EXPECT_EQ(setup.wait_for(0s), std::future_status::timeout);

    auto connection = ipc::Connection::createForService("com.ovrin.corvel-networkd", nullptr);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value on(Value::Dictionary{{"request", Value("set")}, {"reachable", Value(true)}});
    Value reply = connection->sendWithReplySync(on, 10s);
    connection->cancel();
    ASSERT_TRUE(reply.get("reachable") && reply.get("reachable")->boolValue()) << reply.description();

    ASSERT_EQ(setup.wait_for(60s), std::future_status::ready);
    auto answer = setup.get();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->get("TMSetupSuccessful") && answer->get("TMSetupSuccessful")->boolValue());
    EXPECT_GE(ntp->requestCount(), 1u);
    EXPECT_TRUE(waitUntil([] { return std::fabs(offsetSeconds() - 2) < 0.1; }, 20s)) << offsetSeconds();

    network.signal(SIGTERM);
    EXPECT_TRUE(network.wait(10s));
}

// The running system's NTP server: it points the daemon's setting at
// itself and answers with the device clock's time, not the host's.
TEST_F(ClocksyncdE2ETest, TheNtpSimulatorAnswersTheDeviceClocksTimeAndPointsTheDaemonAtItself) {
    ASSERT_TRUE(prefs::removeValue("com.ovrin.clocksyncd", "NtpTimeServer"));
    ASSERT_TRUE(prefs::removeValue("com.ovrin.clocksyncd", "NtpTimeServerPort"));
    ASSERT_TRUE(prefs::removeValue("com.ovrin.clocksyncd", "NtpUseServicePort"));
    // The device clock 100 s ahead of the host's.
    timeval ahead{};
    ::gettimeofday(&ahead, nullptr);
    ahead.tv_sec += 100;
    ASSERT_EQ(clock::setTimeOfDay(&ahead), 0);
    // The port the test's own server holds is taken: the simulator finds another.
    ChildProcess sim = ChildProcess::start(NTPSIM_PATH, {"--port", std::to_string(ntp->port()), "--offset", "0.5"});
    std::string port;
    ASSERT_TRUE(waitUntil([&] {
        port = prefs::copyValue("com.ovrin.clocksyncd", "NtpTimeServerPort").stringValue();
        return !port.empty() && port != std::to_string(ntp->port()) &&
               prefs::copyValue("com.ovrin.clocksyncd", "NtpTimeServer").stringValue() == "127.0.0.1" &&
               !prefs::copyValue("com.ovrin.clocksyncd", "NtpUseServicePort").boolValue(true);
    }));

    std::promise<std::pair<int32_t, double>> answered;
    sys::sntp_query_extended("127.0.0.1", port, false, 3, 1, 0,
                             [&](int32_t result, uint64_t, timeval tv, double, double, bool, const std::string &,
                                 const std::string &, int32_t) {
                                 answered.set_value({result, static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6});
                                 return false;
                             });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto [result, time] = future.get();
    EXPECT_EQ(result, sys::kSntpSuccess);
    timeval device{};
    clock::getTimeOfDay(&device);
    EXPECT_NEAR(time, static_cast<double>(device.tv_sec) + device.tv_usec / 1e6 + 0.5, 0.3);

    sim.signal(SIGTERM);
    auto status = sim.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A simulator ahead of the device stays that far ahead of the clock the
// device had: once the device is set to its time, it answers the same time
// again, not a further offset on top.
TEST_F(ClocksyncdE2ETest, AnNtpSimulatorAheadIsNotMovedOnByTheDeviceTakingItsTime) {
    ASSERT_TRUE(prefs::removeValue("com.ovrin.clocksyncd", "NtpTimeServer"));
    ChildProcess sim = ChildProcess::start(NTPSIM_PATH, {"--port", std::to_string(ntp->port()), "--offset", "3600"});
    std::string port;
    ASSERT_TRUE(waitUntil([&] {
        port = prefs::copyValue("com.ovrin.clocksyncd", "NtpTimeServerPort").stringValue();
        return !port.empty() && port != std::to_string(ntp->port());
    }));
    auto ask = [&]() -> std::optional<double> {
        std::promise<std::optional<double>> answered;
        sys::sntp_query_extended("127.0.0.1", port, false, 3, 1, 0,
                                 [&](int32_t result, uint64_t, timeval tv, double, double, bool, const std::string &,
                                     const std::string &, int32_t) {
                                     answered.set_value(result == sys::kSntpSuccess
                                                            ? std::optional<double>(static_cast<double>(tv.tv_sec) +
                                                                                    tv.tv_usec / 1e6)
                                                            : std::nullopt);
                                     return false;
                                 });
        auto future = answered.get_future();
        if (future.wait_for(20s) != std::future_status::ready) return std::nullopt;
        return future.get();
    };
    auto deviceNow = [] {
        timeval device{};
        clock::getTimeOfDay(&device);
        return static_cast<double>(device.tv_sec) + device.tv_usec / 1e6;
    };
    const double before = deviceNow();
    const auto first = ask();
    ASSERT_TRUE(first);
    EXPECT_NEAR(*first, before + 3600, 1.0);

    // The device takes the network's time, as clocksyncd does after a fetch.
    timeval set{};
    set.tv_sec = static_cast<time_t>(*first);
    set.tv_usec = static_cast<suseconds_t>((*first - static_cast<double>(set.tv_sec)) * 1e6);
    ASSERT_EQ(clock::setTimeOfDay(&set), 0);
    const auto second = ask();
    ASSERT_TRUE(second);
    EXPECT_NEAR(*second, deviceNow(), 1.0);

    sim.signal(SIGTERM);
    ASSERT_TRUE(sim.wait(10s));
}

// A second simulator run by hand beside the system's takes the daemon's
// setting while it runs and gives it back when it stops, so the daemon is
// not left asking a port nobody answers.
TEST_F(ClocksyncdE2ETest, AStoppedNtpSimulatorPointsTheDaemonBackAtTheServerBefore) {
    const std::string before = std::to_string(ntp->port());
    ASSERT_TRUE(prefs::setValue("com.ovrin.clocksyncd", "NtpTimeServer", Value("127.0.0.1")));
    ASSERT_TRUE(prefs::setValue("com.ovrin.clocksyncd", "NtpTimeServerPort", Value(before)));
    // Its port is the test server's, taken: it answers on another.
    ChildProcess sim = ChildProcess::start(NTPSIM_PATH, {"--port", before});
    ASSERT_TRUE(waitUntil([&] {
        const std::string port = prefs::copyValue("com.ovrin.clocksyncd", "NtpTimeServerPort").stringValue();
        return !port.empty() && port != before;
    }));
    sim.signal(SIGTERM);
    auto status = sim.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(waitUntil([&] {
        return prefs::copyValue("com.ovrin.clocksyncd", "NtpTimeServerPort").stringValue() == before;
    })) << prefs::copyValue("com.ovrin.clocksyncd", "NtpTimeServerPort").stringValue();
    EXPECT_EQ(prefs::copyValue("com.ovrin.clocksyncd", "NtpTimeServer").stringValue(), "127.0.0.1");
}

}  // namespace
