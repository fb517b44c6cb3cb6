// cellsidecar as the system runs it: corvel-launchd starts it at the first
// connect of corvel-telephonyctl (playing the telephony daemon), which sets
// a preference value, reads it back as XML and removes it, and replaces a
// carrier link inside the carrier path policy while a link outside it is
// refused; a heartbeat keeps the helper after its client went, probing
// 127.0.0.1 every 2 s, until it is stopped.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ipc/service_address.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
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
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ctl, {{"com.ovrin.Sondrix.TelvaneHelper.allow", Value(true)}}}}));
        fs::create_directories(root_.resolve("/var/mobile/Library/Preferences"));
        fs::create_directories(root_.resolve("/var/mobile/Library/Carrier Bundles/Overlay"));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "cellsidecar", CELLSIDECAR_LAUNCH_PLIST,
                                                              CELLSIDECAR_PATH));
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kService)); }));
    }
    void TearDown() override {
        launcher_.signal(SIGKILL);
        launcher_.wait(5s);
        if (pid_t helper = helperPid(); helper > 0) ::kill(helper, SIGKILL);
    }
    std::string run(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/ctl-" + std::to_string(runs_++) + ".out";
        std::vector<std::string> all{"mobile"};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess p = ChildProcess::startWithOutputIn(out, TELEPHONYCTL_PATH, all);
        EXPECT_TRUE(p.wait(30s));
        return readFile(out);
    }
    // The helper's pid under this root, or -1.
    pid_t helperPid() {
        const std::string program = fs::canonical(CELLSIDECAR_PATH).string();
        for (const auto &entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "exe", ec).string() != program) continue;
            std::string environ = readFile(entry.path().string() + "/environ");
            if (environ.find("CORVEL_ROOT=" + root_.path() + '\0') != std::string::npos) return std::stoi(name);
        }
        return -1;
    }
    corvel::testing::TempRoot root_;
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

// Echo requests of 36 bytes to 127.0.0.1 with the identifier, seen on a
// raw socket within the time; -1 when no raw socket can be opened.
int countProbes(uint16_t identifier, std::chrono::milliseconds within) {
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return -1;
    int seen = 0;
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        uint8_t d[2048];
        ssize_t n = ::recv(fd, d, sizeof d, 0);
        if (n < 20) continue;
        const size_t header = static_cast<size_t>(d[0] & 0x0f) * 4;
        if (static_cast<size_t>(n) != header + 36) continue;
        if (d[header] == 8 && (d[header + 4] << 8 | d[header + 5]) == identifier) ++seen;
    }
    ::close(fd);
    return seen;
}

TEST_F(CellsidecarE2E, TheHeartbeatKeepsTheHelperUntilItIsStopped) {
    std::string out = run({call(13, 36, ",32=1")});
    EXPECT_NE(out.find("reply 8683562 0\n"), std::string::npos) << out;
    const pid_t helper = helperPid();
    ASSERT_GT(helper, 0);
    // The client is gone; the helper keeps probing every 2 s.
    const int probes = countProbes(static_cast<uint16_t>(helper & 0xffff), 4500ms);
    if (probes >= 0) {
        EXPECT_GE(probes, 2);
    }
    EXPECT_EQ(::kill(helper, 0), 0);
    out = run({call(13, 36, ",32=0")});
    EXPECT_NE(out.find("reply 8683562 0\n"), std::string::npos) << out;
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return helperPid() != helper; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, 8s);
}

}  // namespace
