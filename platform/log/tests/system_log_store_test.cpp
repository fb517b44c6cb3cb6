// The system log's store under the data root: kept only where its folder
// exists, read back with sender, pid and message, bounded by a generation.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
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

// The descriptor of this process's open file at path, or -1.
int openDescriptorOf(const std::string &path) {
    const std::string want = std::filesystem::canonical(path).string();
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == want) return std::atoi(e.path().filename().c_str());
    }
    return -1;
}

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Records go to the file the store's path names at each record: another
// process's rotation, a removed store and a new root are all followed.
TEST_F(SystemLogStoreTest, EachRecordGoesToTheFileThePathNamesThen) {
    std::filesystem::create_directories(root_ + kSystemLogStoreFolder);
    setStderrEnabled(false);
    const std::string path = *systemLogStorePath();
    syslog(kPriorityNotice, "one");
    std::filesystem::rename(path, path + ".0");  // as another process rotates it
    syslog(kPriorityNotice, "two");
    std::filesystem::remove(path);
    syslog(kPriorityNotice, "three");
    std::vector<std::string> messages;
    for (const auto &e : querySystemLogStore()) messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"one", "three"}));

    std::filesystem::remove_all(root_ + kSystemLogStoreFolder);
    syslog(kPriorityNotice, "no folder");
    EXPECT_FALSE(std::filesystem::exists(root_ + kSystemLogStoreFolder));

    const std::string other = root_ + "/other";
    std::filesystem::create_directories(other + kSystemLogStoreFolder);
    ::setenv("CORVEL_ROOT", other.c_str(), 1);
    syslog(kPriorityNotice, "other root");
    setStderrEnabled(true);
    auto entries = querySystemLogStore();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "other root");
}

// A process may close the store's descriptor under it (a child closing what
// it did not open) and the number may then name another file: that file gets
// no record and keeps its descriptor, and the store still gets the record.
TEST_F(SystemLogStoreTest, ADescriptorClosedUnderTheStoreIsNeitherWrittenNorClosed) {
    std::filesystem::create_directories(root_ + kSystemLogStoreFolder);
    setStderrEnabled(false);
    syslog(kPriorityNotice, "before");
    const int kept = openDescriptorOf(*systemLogStorePath());
    ASSERT_GE(kept, 0);
    const std::string otherFile = root_ + "/someone-elses";
    const int other = ::open(otherFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::dup2(other, kept), kept);  // closes the store's file, the number now names the other
    ::close(other);
    syslog(kPriorityNotice, "after");
    syslog(kPriorityNotice, "and again");
    setStderrEnabled(true);
    EXPECT_EQ(contents(otherFile), "");
    EXPECT_NE(::fcntl(kept, F_GETFD), -1);
    ::close(kept);
    std::vector<std::string> messages;
    for (const auto &e : querySystemLogStore()) messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"before", "after", "and again"}));
}

// A damaged store may carry any time: one past the clock's range reads as
// the end it passes, not a time wrapped round to the epoch.
TEST_F(SystemLogStoreTest, ARecordTimePastTheClocksRangeIsHeldAtItsEnd) {
    std::filesystem::create_directories(root_ + kSystemLogStoreFolder);
    std::string bytes = "CVLSTOR1";
    auto record = [&](int64_t micros, const std::string &text) {
        const uint64_t length = text.size(), time = static_cast<uint64_t>(micros);
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xff);
        bytes += static_cast<char>(kPriorityNotice);
        for (int i = 0; i < 8; ++i) bytes += static_cast<char>((time >> (8 * i)) & 0xff);
        bytes += text;
    };
    record(std::numeric_limits<int64_t>::max(), "s\t1\tlatest");
    record(std::numeric_limits<int64_t>::min(), "s\t1\tearliest");
    record(1'000'000, "s\t1\tusual");
    std::ofstream(root_ + kSystemLogStoreFolder + "/system.store", std::ios::binary) << bytes;

    const auto entries = querySystemLogStore();
    ASSERT_EQ(entries.size(), 3u);
    using std::chrono::system_clock;
    EXPECT_EQ(entries[0].message, "latest");
    EXPECT_GT(entries[0].time, system_clock::time_point(std::chrono::hours(24 * 365 * 200)));
    EXPECT_EQ(entries[1].message, "earliest");
    EXPECT_LT(entries[1].time, system_clock::time_point(-std::chrono::hours(24 * 365 * 200)));
    EXPECT_EQ(entries[2].time, system_clock::time_point(std::chrono::seconds(1)));
}

// Processes that find the store full at once rotate it once: the previous
// generation is always a full store, never the fresh one another process
// had just begun (which a second rotation would put over the full one).
TEST_F(SystemLogStoreTest, StoresFilledByManyProcessesAtOnceAreRotatedOnce) {
    std::filesystem::create_directories(root_ + kSystemLogStoreFolder);
    const std::string path = *systemLogStorePath();
    constexpr int kWriters = 6;
    std::vector<pid_t> children;
    for (int i = 0; i < kWriters; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setStderrEnabled(false);
            const std::string text(2048, static_cast<char>('a' + i));
            int status = 0;
            for (size_t written = 0; written < 3 * kSystemLogStoreLimit; written += text.size()) {
                syslog(kPriorityNotice, "%s", text);
                struct stat st {};
                if (::stat((path + ".0").c_str(), &st) == 0 && static_cast<size_t>(st.st_size) < kSystemLogStoreLimit)
                    status = 1;
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    int small = 0;
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        small += WEXITSTATUS(status);
    }
    EXPECT_EQ(small, 0) << "writers that saw a previous generation smaller than a full store";
    EXPECT_GE(std::filesystem::file_size(path + ".0"), kSystemLogStoreLimit);
}

}  // namespace
