// cellprivtool as the system runs it: corvel-launchd starts it at the first
// connect of corvel-telephonyctl (playing the telephony daemon), entitled
// clients get sessions and run routines against corvel-networkd's
// simulated cellular interfaces, the log capture lands in the wireless
// home only, the migration merges old baseband logs into it, and the
// helper exits its idle period after its last client was killed.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/log/system_log_store.h"
#include "platform/prefs/prefs.h"
#include "platform/urlload/cellular_interfaces.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

constexpr const char *kService = "com.ovrin.telvane.root-helper";
constexpr uint32_t kFirst = 5781569;

std::string call(uint32_t routine, size_t size, const std::string &fields = "") {
    return std::to_string(kFirst) + "+" + std::to_string(routine - kFirst) + "/" + std::to_string(size) + fields;
}

class CellprivtoolE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string ctl = fs::canonical(TELEPHONYCTL_PATH).string();
        const std::string helper = fs::canonical(CELLPRIVTOOL_PATH).string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ctl, {{"com.ovrin.Sondrix.TelvaneHelper.allow", Value(true)}}},
                    {helper, {{"com.ovrin.corvel-networkd.control", Value(true)}}}}));
        fs::create_directories(root_.resolve("/etc/corvel"));
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"),
                                                         Value(Value::Dictionary{{"TracingAllowed", Value(true)}}),
                                                         platform::plist::Format::Xml));
        fs::create_directories(root_.resolve(platform::log::kSystemLogStoreFolder));
        wireless_ = root_.resolve("/var/wireless");
        fs::create_directories(wireless_ + "/Library/Logs");
        networkd_ = ChildProcess::start(NETWORKD_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-networkd"));
        }));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "cellprivtool", CELLPRIVTOOL_LAUNCH_PLIST,
                                                              CELLPRIVTOOL_PATH));
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kService)); }));
    }

    void TearDown() override {
        // A helper that never had a client stays; it is this test's to end.
        launcher_.signal(SIGKILL);
        launcher_.wait(5s);
        if (pid_t helper = helperPid(); helper > 0) ::kill(helper, SIGKILL);
    }

    // A client run to its end: what it printed.
    std::string run(const std::vector<std::string> &args, const std::string &program = TELEPHONYCTL_PATH) {
        const std::string out = root_.path() + "/ctl-" + std::to_string(runs_++) + ".out";
        std::vector<std::string> all{"root"};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess p = ChildProcess::startWithOutputIn(out, program, all);
        EXPECT_TRUE(p.wait(30s));
        return readFile(out);
    }
    // A client that keeps its session until killed.
    ChildProcess hold(std::string *output, const std::vector<std::string> &args = {}) {
        *output = root_.path() + "/hold-" + std::to_string(runs_++) + ".out";
        std::vector<std::string> all{"root", "--hold"};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess p = ChildProcess::startWithOutputIn(*output, TELEPHONYCTL_PATH, all);
        EXPECT_TRUE(waitUntil([&] { return readFile(*output).find("holding") != std::string::npos; }, 20s))
            << readFile(*output);
        return p;
    }
    // The helper's pid under this root, or -1.
    pid_t helperPid() {
        const auto pids = corvel::testing::processesUnder(CELLPRIVTOOL_PATH, root_.path());
        return pids.empty() ? -1 : pids.front();
    }

    corvel::testing::TempRoot root_;
    std::string wireless_;
    ChildProcess networkd_, launcher_;
    int runs_ = 0;
};

TEST_F(CellprivtoolE2E, EntitledClientsGetSessionsAndTheHelperExitsAfterTheLastOne) {
    // The helper's idle exit after 0.3 s rather than its 10.
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.cellprivtool", "IdleExitSeconds", Value(0.3)));
    in_addr local{}, destination{};
    ::inet_pton(AF_INET, "10.0.0.2", &local);
    ::inet_pton(AF_INET, "10.0.0.1", &destination);
    std::string held;
    ChildProcess client = hold(&held, {call(kFirst, 52, ",32=3,36=" + std::to_string(local.s_addr) + ",40=" +
                                                            std::to_string(destination.s_addr) + ",44=1400,48=1"),
                                       call(kFirst + 4, 44), call(kFirst + 10, 40), call(kFirst + 1, 1060, ",1056=2000")});
    const std::string text = readFile(held);
    EXPECT_NE(text.find("reply 5781569 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("reply 5781573 0 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("reply 5781579 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("reply 5781570 5\n"), std::string::npos) << text;
    const pid_t first = helperPid();
    ASSERT_GT(first, 0);
    auto addresses = platform::urlload::cellular::listAddresses();
    ASSERT_TRUE(addresses);
    ASSERT_EQ(addresses->size(), 1u);
    EXPECT_EQ((*addresses)[0].interface, "pdp_ip3");
    EXPECT_EQ((*addresses)[0].local, local.s_addr);
    EXPECT_EQ((*addresses)[0].mask, 0xffffffffu);

    // A second client gets a session of its own and takes the interface down.
    EXPECT_EQ(run({call(kFirst, 52, ",32=3,48=0")}), "connected\nreply 5781569 0\n");
    EXPECT_TRUE(platform::urlload::cellular::listAddresses()->empty());
    // The same program at another path holds no entitlement.
    const std::string copy = root_.path() + "/unentitled-ctl";
    fs::copy_file(TELEPHONYCTL_PATH, copy);
    fs::permissions(copy, fs::perms::owner_all);
    EXPECT_EQ(run({}, copy), "connect failed 35\n");
    EXPECT_EQ(helperPid(), first);

    // The only client killed: the helper goes about its idle period later.
    const auto killed = std::chrono::steady_clock::now();
    client.signal(SIGKILL);
    client.wait(5s);
    EXPECT_TRUE(waitUntil([&] { return helperPid() == -1; }, 20s));
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    EXPECT_GE(after, 0.2);
    EXPECT_LE(after, 6.0);
    // The next connect starts it again.
    EXPECT_EQ(run({call(kFirst + 6, 36)}), "connected\nreply 5781575 0\n");
    EXPECT_NE(helperPid(), -1);
}

TEST_F(CellprivtoolE2E, TheLogCaptureWritesInsideTheWirelessHomeOnly) {
    platform::log::syslog(platform::log::kPriorityNotice, "a line the capture must hold");
    fs::create_directories(root_.resolve("/var/mobile"));
    fs::create_symlink(root_.resolve("/var/mobile"), wireless_ + "/Library/Logs/outside");
    std::string out = run({call(kFirst + 7, 1056, ",32=s:/var/wireless/Library/Logs/state"),
                           call(kFirst + 7, 1056, ",32=s:/var/wireless/../mobile/escape"),
                           call(kFirst + 7, 1056, ",32=s:/var/wireless/Library/Logs/outside/through-link")});
    EXPECT_EQ(out, "connected\nreply 5781576 0\nreply 5781576 0\nreply 5781576 0\n");
    const std::string file = wireless_ + "/Library/Logs/state.log";
    ASSERT_TRUE(waitUntil([&] { return readFile(file).find("a line the capture must hold") != std::string::npos; }));
    EXPECT_NE(readFile(file).find("(e2e_cellprivtool_test:" + std::to_string(::getpid()) + "): "), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(waitUntil([&] {
        size_t refused = 0;
        for (const auto &e : platform::log::querySystemLogStore())
            if (e.message == "Could not save syslog during Q00T state reporting") ++refused;
        return refused == 2;
    }));
    EXPECT_FALSE(fs::exists(root_.resolve("/var/mobile/escape.log")));
    EXPECT_FALSE(fs::exists(root_.resolve("/var/mobile/through-link.log")));
}

TEST_F(CellprivtoolE2E, MigrationMergesOldBasebandLogsIntoTheWirelessHome) {
    const std::string old = root_.resolve("/Library/Logs/Baseband");
    fs::create_directories(old);
    std::ofstream(old + "/both.log") << "new";
    std::ofstream(old + "/old-only.log") << "moved";
    const std::string current = wireless_ + "/Library/Logs/Baseband";
    fs::create_directories(current);
    std::ofstream(current + "/both.log") << "stale";
    std::ofstream(current + "/new-only.log") << "kept";
    fs::create_directories(wireless_ + "/spool");
    fs::permissions(wireless_ + "/spool", fs::perms(01700));

    EXPECT_EQ(run({call(kFirst + 2, 24), call(kFirst + 3, 24)}), "connected\nreply 5781571 0\nreply 5781572 0\n");
    EXPECT_EQ(readFile(current + "/both.log"), "new");
    EXPECT_EQ(readFile(current + "/old-only.log"), "moved");
    EXPECT_EQ(readFile(current + "/new-only.log"), "kept");
    EXPECT_FALSE(fs::exists(old));
    struct stat st;
    ASSERT_EQ(::stat(current.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, platform::users::hostUID(25));  // the wireless account
    ASSERT_EQ(::stat((wireless_ + "/spool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
