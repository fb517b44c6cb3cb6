// The system log's store under the data root: kept only where its folder
// exists, read back with sender, pid and message, bounded by a generation.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/log/log.h"
#include "platform/log/system_log_store.h"

namespace {

using namespace platform::log;

class SystemLogStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "syslog-store-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        const char *old = std::getenv("CORVEL_ROOT");
        if (old) oldRoot_ = old;
        ::setenv("CORVEL_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        if (oldRoot_.empty()) ::unsetenv("CORVEL_ROOT");
        else ::setenv("CORVEL_ROOT", oldRoot_.c_str(), 1);
        std::filesystem::remove_all(root_);
    }
    std::string root_, oldRoot_;
};

TEST_F(SystemLogStoreTest, KeptOnlyWhereItsFolderExistsAndReadBackWhole) {
    syslog(kPriorityNotice, "before the folder");
    EXPECT_FALSE(systemLogStorePath());
    EXPECT_TRUE(querySystemLogStore().empty());

    std::filesystem::create_directories(root_ + kSystemLogStoreFolder);
    syslog(kPriorityError, "first\twith a tab");
    syslog(kPriorityNotice, "second");
    auto entries = querySystemLogStore();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "first\twith a tab");
    EXPECT_EQ(entries[0].priority, kPriorityError);
    EXPECT_EQ(entries[0].pid, ::getpid());
    EXPECT_EQ(entries[0].sender, program_invocation_short_name);
    EXPECT_EQ(entries[1].message, "second");
    EXPECT_LE(entries[0].time, entries[1].time);
}

TEST_F(SystemLogStoreTest, AFullStoreBecomesThePreviousGenerationAndIsStillRead) {
    std::filesystem::create_directories(root_ + kSystemLogStoreFolder);
    setStderrEnabled(false);
    const std::string big(64 * 1024, 'x');
    size_t written = 0;
    while (!std::filesystem::exists(*systemLogStorePath() + ".0")) {
        syslog(kPriorityNotice, "%s", big);
        ++written;
        ASSERT_LT(written, 100u);
    }
    syslog(kPriorityNotice, "newest");
    setStderrEnabled(true);
    auto entries = querySystemLogStore();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().message, "newest");
    EXPECT_EQ(entries.size(), written + 1);
    EXPECT_LE(std::filesystem::file_size(*systemLogStorePath()), kSystemLogStoreLimit);
}

}  // namespace
