// Control tools read the files a person names (an artwork, a badge model, a
// profile, a flash statistics list, a long look's attachment): given a folder
// instead, each says it cannot read it and exits 1, never aborting.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/medialib/now_playing.h"
#include "platform/medialib/tests/in_process_media_service.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using namespace std::chrono_literals;

TEST(ToolInputsEndToEnd, AFolderGivenForAFileIsAnErrorAndStatusOne) {
    TempRoot root;
    // The now-playing control reaches the media service before it reads.
    platform::medialib::testing::InProcessMediaService media(
        root, {{MEDIACTL_PATH, {{platform::medialib::kControlEntitlement, platform::Value(true)}}}});
    ASSERT_TRUE(media.running());
    const std::string folder = root.path() + "/a-folder";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string bulletin = root.path() + "/bulletin.plist";

    struct Case {
        const char *program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {DEVREGCTL_PATH, {"storage", "1", "2", folder}},
        {HEALTHCTL_PATH, {"add-badge", "com.example.badge", folder}},
        {MANAGEDCONFIGCTL_PATH, {"install-profile", folder}},
        {MEDIACTL_PATH, {"now-playing", "track", "Song", "12", folder}},
        {SHELLD_PATH, {"longlook", "present", "--attachment", folder, bulletin}},
    };
    for (const Case &c : cases) {
        const std::string output = root.path() + "/output.txt";
        auto child = ChildProcess::startWithOutputIn(output, c.program, c.args);
        const auto status = child.wait(30s);
        ASSERT_TRUE(status) << c.program;
        if (!WIFEXITED(*status)) {
            ADD_FAILURE() << c.program << " ended by signal " << WTERMSIG(*status);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(*status), 1) << c.program;
        const std::string text = readFile(output);
        EXPECT_NE(text.find("cannot read " + folder + ": Is a directory"), std::string::npos) << c.program << ": " << text;
    }
}

}  // namespace
