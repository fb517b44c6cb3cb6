#pragma once
// The fixture of tests of the running system: a fresh root, the launcher
// started on it with its output in <root>/launcher.log, and stopped after
// each test.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace corvel::testing {

class LaunchedSystemTest : public ::testing::Test {
  protected:
    void TearDown() override { stopLauncher(launcher); }

    // Starts the launcher, its log in launcherLog.
    void launch(const std::string &launchd, const std::map<std::string, std::string> &env = {}) {
        launcherLog = root.path() + "/launcher.log";
        launcher = startLauncher(launchd, launcherLog, env);
    }
    // True once the launcher's log holds the text, up to the time-out.
    bool launcherLogs(const std::string &what, std::chrono::milliseconds timeout) const {
        return waitUntil([&] { return readFile(launcherLog).find(what) != std::string::npos; }, timeout);
    }
    // corvel-shelld from its shipped description with one built long-look
    // plug-in, <name>.bundle, installed; returns once its long look is ready.
    void launchShellWithLongLook(const std::string &deliverablesDir, const std::string &shelld,
                                 const std::string &launchd, const std::string &bundle, const std::string &name,
                                 std::chrono::milliseconds timeout) {
        ASSERT_TRUE(installSystemImage(root, deliverablesDir,
                                       {{{"corvel-shelld", shelld}},
                                        {{bundle, "/System/Library/LongLookPlugins/" + name + ".bundle"}},
                                        {}}));
        launch(launchd);
        ASSERT_TRUE(launcherLogs("The long look is ready with 1 content plug-ins", timeout)) << readFile(launcherLog);
    }
    ToolRun run(const std::string &program, const std::vector<std::string> &args) {
        return runTool(root, program, args);
    }

    TempRoot root;
    ChildProcess launcher;
    std::string launcherLog;
};

}  // namespace corvel::testing
