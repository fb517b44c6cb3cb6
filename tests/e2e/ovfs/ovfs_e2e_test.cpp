// corvel-ovfs as a process under its own name: its usage names the tools and
// their arguments, a name that is no tool runs nothing and is not recorded,
// and the tools still run and are recorded as before.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/volume/storage_tools.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;

struct Case {
    std::vector<std::string> args;
    int status;
    std::string printed;                // a line the output holds, or nothing printed
    std::vector<std::string> recorded;  // the tools' log afterwards
};

TEST(CorvelOvfs, UsageNamesTheToolsAndOnlyToolsAreRecorded) {
    const std::vector<Case> cases = {
        {{"--help"}, 0, "       newfs_ovfs -v NAME -s BYTES [-P] [-A] CONTAINER\n", {}},
        {{}, 64, "usage: corvel-ovfs TOOL [ARGUMENT ...], or run as TOOL:\n", {}},
        {{"nosuchtool", "x"}, 64, "       mount_cvfs [-o rdonly] DEVICE MOUNTPOINT\n", {}},
        {{"newfs_ovfs", "-v", "u1"}, 64, "usage: newfs_ovfs -v NAME -s BYTES [-P] [-A] CONTAINER\n", {}},
        {{"mount_cvfs", "/dev/disk9"},
         64,
         "usage: mount_cvfs [-o rdonly] DEVICE MOUNTPOINT\n",
         {"mount_cvfs /dev/disk9"}},
        {{"reboot", "now"}, 0, "", {"reboot now"}},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        corvel::testing::TempRoot root;
        const std::string output = root.path() + "/ovfs.out";
        auto child = ChildProcess::startWithOutputIn(output, CORVEL_OVFS_PATH, c.args);
        const auto status = child.wait(std::chrono::seconds(30));
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status);
        const std::string printed = corvel::testing::readFile(output);
        if (c.printed.empty()) EXPECT_EQ(printed, "");
        else EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        EXPECT_EQ(platform::volume::copyStorageToolRuns(), c.recorded);
    }
}

}  // namespace
