// The helpers as the launcher runs them: its stop (SIGTERM) while a client
// holds a session ends each one's server as its idle exit does, with status
// 0, never by the signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ipc/service_address.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

TEST(CellHelperStop, TheLaunchersStopEndsAHelperWithASessionCleanly) {
    corvel::testing::TempRoot root;
    const std::string ctl = fs::canonical(TELEPHONYCTL_PATH).string();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{ctl, {{"com.ovrin.Sondrix.TelvaneHelper.allow", platform::Value(true)}}}}));
    ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "cellsidecar", CELLSIDECAR_LAUNCH_PLIST, CELLSIDECAR_PATH));
    ASSERT_TRUE(
        corvel::testing::installLaunchDescription(root, "cellprivtool", CELLPRIVTOOL_LAUNCH_PLIST, CELLPRIVTOOL_PATH));
    const std::string log = root.path() + "/launchd.log";
    ChildProcess launcher = ChildProcess::startWithOutputIn(log, LAUNCHD_PATH);
    std::vector<ChildProcess> clients;
    for (const char *helper : {"mobile", "root"}) {
        const std::string service =
            std::string("com.ovrin.telvane.") + (std::string(helper) == "root" ? "root-helper" : "mobile-helper");
        ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service)); }));
        const std::string out = root.path() + "/" + helper + ".out";
        clients.push_back(ChildProcess::startWithOutputIn(out, TELEPHONYCTL_PATH, {helper, "--hold"}));
        ASSERT_TRUE(waitUntil([&] { return readFile(out).find("holding") != std::string::npos; }, 20s)) << readFile(out);
    }
    launcher.signal(SIGTERM);
    ASSERT_TRUE(launcher.wait(30s));
    const std::string text = readFile(log);
    // How the launcher saw each helper end: the line that tells it.
    auto ending = [&](const std::string &label) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.find("<launch " + label + ":") != std::string::npos &&
                (line.find("> exited with") != std::string::npos || line.find("> ended by") != std::string::npos))
                return line.substr(line.rfind("> ") + 2);
        return std::string();
    };
    EXPECT_EQ(ending("com.ovrin.cellsidecar"), "exited with status 0") << text;
    EXPECT_EQ(ending("com.ovrin.cellprivtool"), "exited with status 0") << text;
    for (ChildProcess &c : clients) {
        c.signal(SIGKILL);
        c.wait(5s);
    }
}

}  // namespace
