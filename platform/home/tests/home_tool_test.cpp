// corvel-homed's control over the assistant data file: a file that is there
// but does not read is told (status 1), never shown as no data nor replaced
// when a reply hold is switched; with no file, the switch makes one.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/home/home.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using namespace std::chrono_literals;

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun homed(const corvel::testing::TempRoot &root, const std::vector<std::string> &args) {
    const std::string out = root.path() + "/homed.out";
    auto child = ChildProcess::startWithOutputIn(out, CORVEL_HOMED_PATH, args);
    auto status = child.wait(30s);
    ToolRun run;
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    run.output = readFile(out);
    return run;
}

TEST(HomeToolTest, ADamagedDataFileIsToldAndKept) {
    const std::string damaged[] = {"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Acc",
                                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"};
    for (const std::string &text : damaged) {
        SCOPED_TRACE(text);
        corvel::testing::TempRoot root;
        const std::string file = root.resolve(platform::home::kAssistantDataDevicePath);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file) << text;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"show"}, {"hold", "on"}, {"hold", "off"}}) {
            const ToolRun run = homed(root, args);
            EXPECT_EQ(run.status, 1) << args[0] << ": " << run.output;
            EXPECT_NE(run.output.find("corvel-homed: cannot read the assistant data " + file + ": "),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(readFile(file), text);
        }
    }
}

TEST(HomeToolTest, WithNoDataFileTheHoldMakesOne) {
    corvel::testing::TempRoot root;
    ToolRun run = homed(root, {"show"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("<dict/>"), std::string::npos) << run.output;
    run = homed(root, {"hold", "on"});
    ASSERT_EQ(run.status, 0) << run.output;
    run = homed(root, {"show"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("<key>HoldReplies</key>\n\t<true/>"), std::string::npos) << run.output;
}

}  // namespace
