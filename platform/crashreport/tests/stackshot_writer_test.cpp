#include "platform/crashreport/crash_report.h"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace {

namespace crashreport = platform::crashreport;
using Writer = int (*)(const char *, uint64_t, int);

// One loaded copy of the writers' library: a copy under its own name is a
// module of its own, its count starting afresh as in a new process.
class LoadedWriter {
  public:
    LoadedWriter(const std::string &folder, const std::string &name) {
        const std::string copy = folder + "/" + name + ".so";
        std::filesystem::copy_file(crashreport::libraryPath(), copy);
        handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_) write_ = reinterpret_cast<Writer>(dlsym(handle_, crashreport::kWriteSyncSymbol));
    }
    ~LoadedWriter() {
        if (handle_) dlclose(handle_);
    }
    LoadedWriter(const LoadedWriter &) = delete;
    LoadedWriter &operator=(const LoadedWriter &) = delete;
    Writer write() const { return write_; }

  private:
    void *handle_ = nullptr;
    Writer write_ = nullptr;
};

class StackshotWriterTest : public ::testing::Test {
  protected:
    std::string reason(const std::string &path) {
        const std::string text = corvel::testing::readFile(path);
        auto report = platform::plist::parse(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
        const auto *value = report ? report->get("reason") : nullptr;
        return value && value->isString() ? *value->asString() : std::string();
    }

    corvel::testing::TempRoot root_;
    std::string libraries_ = root_.path() + "/libraries";
};

TEST_F(StackshotWriterTest, ALaterProcessKeepsTheReportsOfAnEarlierOne) {
    std::filesystem::create_directories(libraries_);
    // Two processes in turn, each with its count from zero, report the
    // same process: both reports stay.
    for (const char *run : {"first", "second"}) {
        LoadedWriter writer(libraries_, run);
        ASSERT_NE(writer.write(), nullptr) << dlerror();
        EXPECT_EQ(writer.write()(run, crashreport::kMigrationExceptionCode, getpid()), 0);
    }
    const auto paths = crashreport::reportPaths();
    ASSERT_EQ(paths.size(), 2u);
    std::vector<std::string> reasons;
    for (const auto &path : paths) reasons.push_back(reason(path));
    EXPECT_EQ(reasons, (std::vector<std::string>{"first", "second"}));
    for (const auto &entry : std::filesystem::directory_iterator(crashreport::reportsDirectory()))
        EXPECT_EQ(entry.path().extension(), ".ips") << entry.path();
}

TEST_F(StackshotWriterTest, AProcessNamedWithASlashIsReportedInTheFolder) {
    std::filesystem::create_directories(libraries_);
    char old[17] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, old), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "tool/worker"), 0);
    int result = -1;
    {
        LoadedWriter writer(libraries_, "slash");
        if (writer.write()) result = writer.write()("named", 0, getpid());
    }
    prctl(PR_SET_NAME, old);
    EXPECT_EQ(result, 0);
    const auto paths = crashreport::reportPaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(std::filesystem::path(paths[0]).filename().string(),
              "stacks+tool_worker-" + std::to_string(getpid()) + "-0.ips");
    EXPECT_EQ(reason(paths[0]), "named");
    EXPECT_NE(corvel::testing::readFile(paths[0]).find("<string>tool/worker</string>"), std::string::npos);
}

// The reports folder is the user's. The temporary is made new under a name
// drawn at random (O_EXCL: nothing planted can be under it), so a link can
// only wait where the report is linked to its name, or under a temporary's
// name for the sweep to find: neither is followed nor written through.
TEST_F(StackshotWriterTest, ALinkWhereTheReportOrItsTemporaryGoesIsNotWrittenThrough) {
    std::filesystem::create_directories(libraries_);
    const std::string folder = crashreport::reportsDirectory();
    std::filesystem::create_directories(folder);
    const std::string victim = root_.path() + "/victim";
    std::ofstream(victim) << "keep me";
    char old[17] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, old), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "linked"), 0);
    const std::string stem = folder + "/stacks+linked-" + std::to_string(getpid()) + "-";
    // The first report's name, and a killed writer's temporary, long quiet.
    std::filesystem::create_symlink(victim, stem + "0.ips");
    const std::string planted = folder + "/.stacks.ips.Ab12Cd";
    std::filesystem::create_symlink(victim, planted);
    corvel::testing::ageEntries(folder);
    int result = -1;
    {
        LoadedWriter writer(libraries_, "linked");
        if (writer.write()) result = writer.write()("linked", 0, getpid());
    }
    prctl(PR_SET_NAME, old);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(corvel::testing::readFile(victim), "keep me");
    EXPECT_TRUE(std::filesystem::is_symlink(stem + "0.ips"));
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    const std::string report = stem + "1.ips";
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(report)));
    EXPECT_EQ(reason(report), "linked");
    EXPECT_EQ(corvel::testing::entryNames(folder),
              (std::vector<std::string>{".stacks.ips.Ab12Cd", "stacks+linked-" + std::to_string(getpid()) + "-0.ips",
                                        "stacks+linked-" + std::to_string(getpid()) + "-1.ips"}));
}

// A writer killed midway names no report; the next report takes away the
// temporary it held.
TEST_F(StackshotWriterTest, AKilledWritersTemporaryGoesWithTheNextReport) {
    std::filesystem::create_directories(libraries_);
    const std::string folder = crashreport::reportsDirectory();
    std::filesystem::create_directories(folder);
    LoadedWriter writer(libraries_, "killed");
    ASSERT_TRUE(writer.write());
    ASSERT_TRUE(corvel::testing::killedWhileWriting([&] { writer.write()("killed", 0, getpid()); }));
    EXPECT_TRUE(crashreport::reportPaths().empty());
    ASSERT_EQ(corvel::testing::entryNames(folder).size(), 1u);

    corvel::testing::ageEntries(folder);
    EXPECT_EQ(writer.write()("written", 0, getpid()), 0);
    const auto names = corvel::testing::entryNames(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("stacks+") && names[0].ends_with(".ips")) << names[0];
    EXPECT_EQ(reason(folder + "/" + names[0]), "written");
}

// Names are cut at 15 bytes, through a character as readily as not, and a
// reason may hold any bytes: the report still reads, each stray byte as
// U+FFFD, whole characters as they are.
TEST_F(StackshotWriterTest, ANameCutThroughACharacterLeavesTheReportReadable) {
    std::filesystem::create_directories(libraries_);
    char old[17] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, old), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "caf\xc3\xa9-abcdefgh\xc3\xa9"), 0);  // the last character cut in two
    int result = -1;
    {
        LoadedWriter writer(libraries_, "cut");
        if (writer.write()) result = writer.write()("bad \xff\xc3( \xed\xa0\x80 ok \xe2\x82\xac", 0, getpid());
    }
    prctl(PR_SET_NAME, old);
    EXPECT_EQ(result, 0);
    const auto paths = crashreport::reportPaths();
    ASSERT_EQ(paths.size(), 1u);
    const std::string text = corvel::testing::readFile(paths[0]);
    auto report = platform::plist::parse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    ASSERT_TRUE(report && report->isDictionary()) << text;
    const auto *process = report->get("process");
    ASSERT_TRUE(process && process->isString());
    EXPECT_EQ(*process->asString(), "caf\xc3\xa9-abcdefgh\xef\xbf\xbd");
    EXPECT_EQ(reason(paths[0]), "bad \xef\xbf\xbd\xef\xbf\xbd( \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd ok \xe2\x82\xac");
}

TEST_F(StackshotWriterTest, WithoutARootTheReportGoesUnderTheUsersOwnFolder) {
    std::filesystem::create_directories(libraries_);
    const char *oldTmp = getenv("TMPDIR");
    const std::optional<std::string> savedTmp = oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
    unsetenv("CORVEL_ROOT");
    setenv("TMPDIR", (root_.path() + "/").c_str(), 1);
    int result = -1;
    std::vector<std::string> paths;
    {
        LoadedWriter writer(libraries_, "unrooted");
        if (writer.write()) result = writer.write()("unrooted", 0, getpid());
        paths = crashreport::reportPaths();
    }
    if (savedTmp) setenv("TMPDIR", savedTmp->c_str(), 1);
    else unsetenv("TMPDIR");
    EXPECT_EQ(result, 0);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].rfind(root_.path() + "/corvel-", 0), 0u) << paths[0];
    EXPECT_EQ(reason(paths[0]), "unrooted");
}

// The support library's integer getter: a stored number past 32 bits is
// held at the end it passes rather than wrapped into another count.
TEST(CrashReportSupport, AnIntegerPast32BitsIsHeldAtTheEndOfTheRange) {
    corvel::testing::TempRoot root;
    void *handle = dlopen(crashreport::supportLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using Getter = int32_t (*)(const char *, const char *, bool *);
    auto get = reinterpret_cast<Getter>(dlsym(handle, crashreport::kGetIntegerPreferenceSymbol));
    ASSERT_NE(get, nullptr);
    constexpr const char *kDomain = "com.ovrin.crashreport.tests";
    const struct {
        int64_t stored;
        int32_t read;
    } cases[] = {
        {0, 0},
        {-7, -7},
        {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
        {int64_t{std::numeric_limits<int32_t>::max()} + 1, std::numeric_limits<int32_t>::max()},
        {(int64_t{1} << 32) + 5, std::numeric_limits<int32_t>::max()},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()},
        {int64_t{std::numeric_limits<int32_t>::min()} - 1, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<int64_t>::min(), std::numeric_limits<int32_t>::min()},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(platform::prefs::setValue(kDomain, "Count", platform::Value(c.stored)));
        bool found = false;
        EXPECT_EQ(get("Count", kDomain, &found), c.read) << c.stored;
        EXPECT_TRUE(found);
    }
    dlclose(handle);
}

}  // namespace
