// The rotating file logger: levels gate lines, files rotate at their size
// and only the asked number of old files stays.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/log/file_logger.h"
#include "platform/log/log.h"

namespace fs = std::filesystem;
using platform::log::FileLogger;

namespace {

struct Folder {
    std::string path;
    Folder() {
        std::string t = (fs::temp_directory_path() / "filelog-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FileLogger, LevelsAboveTheLoggersAreNotWritten) {
    Folder f;
    auto logger = FileLogger::open("com.ovrin.test", f.path + "/logs", 5);
    ASSERT_TRUE(logger);
    logger->enableDiskLogging(1, 102400);
    platform::log::MemorySink sink;
    logger->log(3, "fn", "error %d", 1);
    logger->log(5, "fn", "notice %d", 2);
    logger->log(7, "fn", "debug %d", 3);
    const std::string text = read(logger->currentFilePath());
    EXPECT_NE(text.find("fn: error 1"), std::string::npos);
    EXPECT_NE(text.find("fn: notice 2"), std::string::npos);
    EXPECT_EQ(text.find("debug 3"), std::string::npos);
    EXPECT_TRUE(sink.contains("fn: notice 2"));
    EXPECT_FALSE(sink.contains("debug 3"));
}

TEST(FileLogger, RotatesAtItsSizeAndKeepsTheOldFilesAsked) {
    struct Case {
        unsigned oldFiles;
        uint64_t maxBytes;
    };
    platform::log::setStderrEnabled(false);
    for (const Case c : {Case{1, 1024}, Case{4, 2048}}) {
        Folder f;
        auto logger = FileLogger::open("rot", f.path, 5);
        ASSERT_TRUE(logger);
        logger->enableDiskLogging(c.oldFiles, c.maxBytes);
        for (int i = 0; i < 400; ++i) logger->log(5, "f", "line %d with some padding to fill the file", i);
        size_t files = 0;
        for (const auto &e : fs::directory_iterator(f.path)) {
            ++files;
            EXPECT_LE(fs::file_size(e.path()), c.maxBytes) << e.path();
        }
        EXPECT_EQ(files, c.oldFiles + 1);
        EXPECT_NE(read(logger->currentFilePath()).find("line 399"), std::string::npos);
        EXPECT_FALSE(fs::exists(logger->currentFilePath() + "." + std::to_string(c.oldFiles + 1)));
    }
    platform::log::setStderrEnabled(true);
}

TEST(FileLogger, ANameWithASlashOpensNothing) { EXPECT_FALSE(FileLogger::open("a/b", "/tmp", 5)); }

// A logger that goes closes its file: a daemon making loggers as it runs
// does not run out of descriptors.
TEST(FileLogger, ALoggerThatGoesClosesItsFile) {
    Folder f;
    auto openAt = [](const std::string &file) {
        const std::string want = fs::canonical(file).string();
        for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec).string() == want) return true;
        }
        return false;
    };
    auto logger = FileLogger::open("gone", f.path, 7);
    ASSERT_TRUE(logger);
    logger->enableDiskLogging(1, 1 << 20);
    logger->write(5, "fn", "a line");
    const std::string file = logger->currentFilePath();
    ASSERT_TRUE(openAt(file));
    logger.reset();
    EXPECT_FALSE(openAt(file));
    EXPECT_NE(read(file).find("a line"), std::string::npos);
}

// A pipe where the log file goes is no file: disk logging is not held up
// waiting for a reader of it, and the lines still reach the platform log.
TEST(FileLogger, APipeInPlaceOfTheFileIsNotWaitedFor) {
    Folder f;
    auto logger = FileLogger::open("pipe", f.path, 7);
    ASSERT_TRUE(logger);
    ASSERT_EQ(::mkfifo(logger->currentFilePath().c_str(), 0600), 0);
    platform::log::MemorySink sink;
    auto enabled = std::async(std::launch::async, [&] {
        logger->enableDiskLogging(1, 1 << 20);
        logger->write(5, "fn", "past the pipe");
    });
    if (enabled.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the pipe was waited for";
        // A reader lets the open go; it stays until the logger has gone.
        const int reader = ::open(logger->currentFilePath().c_str(), O_RDONLY | O_NONBLOCK);
        enabled.wait();
        logger.reset();
        if (reader >= 0) ::close(reader);
        return;
    }
    EXPECT_TRUE(sink.contains("fn: past the pipe"));
}

}  // namespace
