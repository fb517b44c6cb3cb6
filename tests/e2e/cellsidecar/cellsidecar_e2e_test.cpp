// cellsidecar as the system runs it: corvel-launchd starts it at the first
// connect of corvel-telephonyctl (playing the telephony daemon), which sets
// a preference value, reads it back as XML and removes it, and replaces a
// carrier link inside the carrier path policy while a link outside it is
// refused; voicemail tokens are set, copied back and cleared through the
// keychain; the visual voicemail subscription follows the paired phone's
// value; a heartbeat keeps the helper after its client went, probing
// 127.0.0.1 every 2 s, until it is stopped.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/ipc/service_address.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"
#include "platform/relay/relay_constants.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/gzip_text.h"
#include "tests/support/http_test_server.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
using corvel::testing::gzip;
using corvel::testing::occurrences;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

constexpr const char *kService = "com.ovrin.telvane.mobile-helper";

std::string call(uint32_t routine, size_t size, const std::string &fields = "") {
    return "8683549+" + std::to_string(routine) + "/" + std::to_string(size) + fields;
}

class CellsidecarE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string ctl = fs::canonical(TELEPHONYCTL_PATH).string();
        const std::string helper = fs::canonical(CELLSIDECAR_PATH).string();
        policy_ = {{ctl,
                    {{"com.ovrin.Sondrix.TelvaneHelper.allow", Value(true)},
                     {"com.ovrin.telephony.control", Value(true)}}},
                   {helper, corvel::testing::entitlementsInFile(CELLSIDECAR_ENTITLEMENTS)}};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, policy_));
        fs::create_directories(root_.resolve("/var/mobile/Library/Preferences"));
        fs::create_directories(root_.resolve("/var/mobile/Library/Carrier Bundles/Overlay"));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "cellsidecar", CELLSIDECAR_LAUNCH_PLIST,
                                                              CELLSIDECAR_PATH));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "corvel-telephonyd", TELEPHONYD_LAUNCH_PLIST,
                                                              TELEPHONYD_PATH));
        startLauncher();
    }
    void startLauncher(const std::map<std::string, std::string> &env = {}) {
        launcher_ = ChildProcess::start(LAUNCHD_PATH, {}, env);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kService)); }));
    }
    // What corvel-telephonyd recorded, as the control tool prints it.
    std::string telephonyLog() {
        const std::string out = root_.path() + "/log-" + std::to_string(runs_++) + ".out";
        ChildProcess p = ChildProcess::startWithOutputIn(out, TELEPHONYCTL_PATH, {"log"});
        EXPECT_TRUE(p.wait(30s));
        return readFile(out);
    }
    void TearDown() override { stopEverything(); }
    void stopEverything() {
        launcher_.signal(SIGKILL);
        launcher_.wait(5s);
        // What the launchers started under this root is this test's to end.
        for (const char *program : {CELLSIDECAR_PATH, TELEPHONYD_PATH})
            for (pid_t pid = pidOf(program); pid > 0; pid = pidOf(program)) {
                ::kill(pid, SIGKILL);
                waitUntil([&] { return ::kill(pid, 0) != 0 || readFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos; }, 5s);
                if (pidOf(program) == pid) break;
            }
    }
    std::string run(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/ctl-" + std::to_string(runs_++) + ".out";
        std::vector<std::string> all{"mobile"};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess p = ChildProcess::startWithOutputIn(out, TELEPHONYCTL_PATH, all);
        EXPECT_TRUE(p.wait(30s));
        return readFile(out);
    }
    pid_t helperPid() { return pidOf(CELLSIDECAR_PATH); }
    // The program's pid under this root, or -1.
    pid_t pidOf(const char *path) {
        const auto pids = corvel::testing::processesUnder(path, root_.path());
        return pids.empty() ? -1 : pids.front();
    }
    corvel::testing::TempRoot root_;
    std::map<std::string, Value::Dictionary> policy_;
    ChildProcess launcher_;
    int runs_ = 0;
};

TEST_F(CellsidecarE2E, APreferenceIsSetReadBackAsXmlAndRemoved) {
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><string>on</string></plist>";
    // Domain and key: two 256-byte arrays (set in order, each string field
    // clears what follows it).
    const std::string set = call(6, 568, ",ool=" + plist + ",52=s:com.ovrin.carrier,308=s:Mode,564=" +
                                             std::to_string(plist.size()));
    const std::string copy = call(7, 544, ",32=s:com.ovrin.carrier,288=s:Mode");
    std::string out = run({set, copy});
    EXPECT_NE(out.find("connected"), std::string::npos) << out;
    EXPECT_NE(out.find("reply 8683555 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("value <?xml"), std::string::npos) << out;
    EXPECT_NE(out.find("<string>on</string>"), std::string::npos) << out;
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.carrier", "Mode").stringValue(), "on");

    out = run({call(6, 568, ",ool=x,52=s:com.ovrin.carrier,308=s:Mode,564=1"), copy});
    EXPECT_NE(out.find("reply 8683555 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("value <?xml"), std::string::npos) << out;
    EXPECT_TRUE(platform::prefs::copyValue("com.ovrin.carrier", "Mode").isNull());
}

// The string a reply carries at 36, from the words the control tool prints.
std::string replyString(const std::string &out, uint32_t id) {
    const std::string head = "reply " + std::to_string(id) + " 0";
    const size_t at = out.find(head + " ");
    if (at == std::string::npos) return "<no reply>";
    std::istringstream words(out.substr(at + head.size(), out.find('\n', at) - at - head.size()));
    std::string text;
    for (uint32_t w; words >> w;)
        for (int k = 0; k < 4; ++k) text.push_back(static_cast<char>((w >> (8 * k)) & 0xff));
    return text.substr(0, text.find('\0'));
}

TEST_F(CellsidecarE2E, VoicemailTokensGoThroughTheKeychain) {
    // The keychain is served in the test's process.
    platform::keychain::testing::TestKeychain keychain(root_);
    ASSERT_TRUE(keychain);
    const std::string setToken = call(0, 288, ",32=s:tok-e2e");
    const std::string setKeyed = call(1, 544, ",32=s:tok-keyed,288=s:account-1");
    const std::string copyToken = call(5, 24);
    const std::string copyKeyed = call(4, 288, ",32=s:account-1");
    std::string out = run({setToken, setKeyed, copyToken, copyKeyed, call(12, 24)});
    EXPECT_NE(out.find("reply 8683549 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("reply 8683550 0\n"), std::string::npos) << out;
    EXPECT_EQ(replyString(out, 8683554), "tok-e2e") << out;
    EXPECT_EQ(replyString(out, 8683553), "tok-keyed") << out;
    // Nothing paired: not subscribed.
    EXPECT_NE(out.find("reply 8683561 0 0\n"), std::string::npos) << out;

    out = run({call(3, 24), copyToken, copyKeyed});
    EXPECT_NE(out.find("reply 8683552 0\n"), std::string::npos) << out;
    EXPECT_EQ(replyString(out, 8683554), "") << out;
    EXPECT_EQ(replyString(out, 8683553), "tok-keyed") << out;
    // No file under the root holds a token in the clear.
    for (const auto &entry : fs::recursive_directory_iterator(root_.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(readFile(entry.path().string()).find("tok-"), std::string::npos) << entry.path();
    }
}

TEST_F(CellsidecarE2E, ACarrierLinkIsReplacedInsideThePolicyOnly) {
    const std::string link = "/var/mobile/Library/Preferences/com.ovrin.carrier.plist";
    { std::ofstream(root_.resolve(link)) << "old"; }
    const std::string target = "/var/mobile/Library/Carrier Bundles/Overlay/carrier.plist";
    std::string out = run({call(9, 3104, ",32=s:" + target + ",1056=s:" + link + ",2080=s:com.ovrin.carrier"),
                           call(9, 3104, ",32=s:/x,1056=s:/var/mobile/Library/Preferences/other.plist")});
    EXPECT_NE(out.find("reply 8683558 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("reply 8683558 8\n"), std::string::npos) << out;
    EXPECT_EQ(fs::read_symlink(root_.resolve(link)), target);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.resolve("/var/mobile/Library/Preferences/other.plist"))));
}

// The preference mirror keeps the phone's value in the pairing's store; the
// helper reads it there through the paired-device registry.
TEST_F(CellsidecarE2E, TheVisualVoicemailSubscriptionFollowsThePairedPhone) {
    for (auto &[program, entitlements] : corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH))
        policy_[program].insert(entitlements.begin(), entitlements.end());
    auto &self = policy_[fs::canonical("/proc/self/exe").string()];
    self[platform::relay::kTRRegistryEntitlement] = Value(true);
    self[platform::relay::kTRPairingEntitlement] = Value(true);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, policy_));
    corvel::testing::PairedPhone paired;
    ASSERT_TRUE(paired.start(root_, RELAYD_PATH, PHONE_SIM_PATH));
    const auto device = paired.registry->waitForActivePairedDevice(20s);
    ASSERT_NE(device, nullptr);
    const std::string store = device->pairingDataStore();
    ASSERT_FALSE(store.empty());
    platform::prefs::TPSDomainAccessor vocarra("com.ovrin.vocarra", [store] { return std::optional(store); });
    for (const bool subscribed : {true, false}) {
        ASSERT_TRUE(vocarra.setObjectForKey(Value(subscribed), "TPHIsVisualVoicemailServiceSubscribedKey"));
        const std::string out = run({call(12, 24)});
        EXPECT_NE(out.find(std::string("reply 8683561 0 ") + (subscribed ? "1" : "0") + "\n"), std::string::npos)
            << subscribed << "\n" << out;
    }
}

// Echo requests of 36 bytes to 127.0.0.1 seen on a raw socket from its
// making on, by identifier and when; closed when no raw socket can be had.
class ProbeWatch {
  public:
    using Time = std::chrono::steady_clock::time_point;
    ProbeWatch() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {
        if (fd_ >= 0) reader_ = std::thread([this] { read(); });
    }
    ~ProbeWatch() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return fd_ >= 0; }
    // When the probes with the identifier were seen, once `count` were or
    // the time is up.
    std::vector<Time> waitFor(uint16_t identifier, size_t count, std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        auto times = [&] {
            std::vector<Time> out;
            for (const auto &[id, at] : seen_)
                if (id == identifier) out.push_back(at);
            return out;
        };
        seenMore_.wait_for(lock, within, [&] { return times().size() >= count; });
        return times();
    }

  private:
    void read() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;  // a short look, so the end need not wait long
            uint8_t d[2048];
            ssize_t n = ::recv(fd_, d, sizeof d, 0);
            if (n < 20) continue;
            const size_t header = static_cast<size_t>(d[0] & 0x0f) * 4;
            if (static_cast<size_t>(n) != header + 36 || d[header] != 8) continue;
            std::lock_guard lock(mutex_);
            seen_.emplace_back(static_cast<uint16_t>(d[header + 4] << 8 | d[header + 5]), std::chrono::steady_clock::now());
            seenMore_.notify_all();
        }
    }
    const int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable seenMore_;
    std::vector<std::pair<uint16_t, Time>> seen_;
    std::thread reader_;
};

TEST_F(CellsidecarE2E, TheHeartbeatKeepsTheHelperUntilItIsStopped) {
    // The helper's idle exit after 1 s rather than its 10: shorter than
    // the two probes watched below, so only the heartbeat keeps it that long.
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.cellsidecar", "IdleExitSeconds", Value(1.0)));
    // Watched from before the start: the first probe goes at once.
    ProbeWatch probes;
    std::string out = run({call(13, 36, ",32=1")});
    const auto clientGone = std::chrono::steady_clock::now();
    EXPECT_NE(out.find("reply 8683562 0\n"), std::string::npos) << out;
    const pid_t helper = helperPid();
    ASSERT_GT(helper, 0);
    const corvel::testing::SeenProcess helperProcess(helper);
    if (probes.open()) {
        // The client is gone; the helper keeps probing every 2 s (a second
        // more for a loaded machine), past its idle period.
        const auto seen = probes.waitFor(static_cast<uint16_t>(helper & 0xffff), 2, 10s);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_GT(seen[1], clientGone);
        EXPECT_LE(seen[1] - seen[0], 3s);
    }
    EXPECT_TRUE(helperProcess.running());
    // Timed from the helper's answer, which the tool prints before it
    // winds down: the helper's idle period starts as it answers.
    const std::string stopOut = root_.path() + "/ctl-stop.out";
    ChildProcess stop = ChildProcess::startWithOutputIn(stopOut, TELEPHONYCTL_PATH, {"mobile", call(13, 36, ",32=0")});
    EXPECT_TRUE(waitUntil([&] { return readFile(stopOut).find("reply 8683562 0\n") != std::string::npos; }, 30s))
        << readFile(stopOut);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop.wait(30s));
    EXPECT_TRUE(waitUntil([&] { return helperPid() != helper; }, 20s));
    // Half a second short of the idle period for a loaded machine's late look.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 500ms);
}

TEST_F(CellsidecarE2E, ACountryRequestLandsInTheTelephonyServicesRecord) {
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.maps.country", "CountryCode", Value("XA")));
    fs::create_directories(root_.resolve("/Library/Maps"));
    const Value region(Value::Dictionary{{"MinLatitude", Value(9.0)}, {"MaxLatitude", Value(11.0)},
                                         {"MinLongitude", Value(0.0)}, {"MaxLongitude", Value(2.0)},
                                         {"Locality", Value("Harbour")}});
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/Library/Maps/regions.plist"),
                                                     Value(Value::Dictionary{{"Regions", Value(Value::Array{region})}}),
                                                     platform::plist::Format::Xml));
    // Latitude 10.0 and longitude 1.0 as the device's doubles.
    std::string out = run({call(18, 48, ",32=x:0000000000002440,40=x:000000000000f03f")});
    EXPECT_NE(out.find("reply 8683567 0\n"), std::string::npos) << out;
    std::string log;
    EXPECT_TRUE(waitUntil([&] { return (log = telephonyLog()).find("Harbour") != std::string::npos; }, 20s)) << log;
    EXPECT_NE(log.find("XA"), std::string::npos) << log;
    EXPECT_NE(log.find("cellsidecar"), std::string::npos) << log;
}

TEST_F(CellsidecarE2E, LasdDatabasesComeFromTheUpdateServerAndAreAnnounced) {
    namespace authorities = platform::trust::testing;
    ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
    auto options = corvel::testing::testAuthorityHttpsOptions();
    corvel::testing::HttpTestServer server(options);
    ASSERT_TRUE(server.listening());
    Value::Dictionary list;
    for (const char *name : {"gsm", "umts"}) {
        corvel::testing::HttpAnswer a;
        a.body = gzip(std::string(name) + " database");
        a.header("Content-Type", "application/x-gzip");
        server.route(std::string("/db/") + name + ".db.gz", a);
        list[name] = Value(Value::Dictionary{{"Version", Value("2.10")},
                                             {"ContentURL", Value(server.url(std::string("/db/") + name + ".db.gz"))}});
    }
    corvel::testing::HttpAnswer versions;
    versions.body = *platform::plist::serialize(Value(list), platform::plist::Format::Xml);
    server.route("/1/v3/lasd.plist", versions);
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.cellsidecar", "LasdServer", Value(server.url(""))));

    const std::string check = call(14, 36, ",32=9");
    std::string out = run({check});
    EXPECT_NE(out.find("reply 8683563 0\n"), std::string::npos) << out;
    std::string log;
    EXPECT_TRUE(waitUntil([&] { return occurrences(log = telephonyLog(), "com.ovrin.lasd.UpdateAvailable") == 2; }, 20s))
        << log;
    EXPECT_LT(log.find("gsm"), log.find("umts")) << log;
    EXPECT_EQ(readFile(root_.resolve("/var/mobile/Library/LASD/umts.db")), "umts database");
    EXPECT_EQ(readFile(root_.resolve("/var/mobile/Library/LASD/gsm.db")), "gsm database");
    run({check});
    EXPECT_TRUE(waitUntil([&] { return occurrences(telephonyLog(), "com.ovrin.lasd.NoUpdateRequired") == 1; }, 20s));

    // Wi-Fi off: only cellular is there, and the check may not use it. The
    // system starts again whole: a telephony daemon left from the first
    // launcher would still hold its clients and take the announcement.
    stopEverything();
    startLauncher({{"CORVEL_NETWORK", "cellular"}});
    run({check});
    EXPECT_TRUE(waitUntil([&] { return occurrences(telephonyLog(), "com.ovrin.lasd.UpdateFailed") == 1; }, 20s))
        << telephonyLog();
}

}  // namespace
