#include "diagnostics/reporting/reporting_utilities.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "platform/prefs/prefs.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "platform/value/plist.h"
#include "tests/support/gzip_text.h"
#include "tests/support/test_support.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using corvel::testing::gunzip;

std::string logName(int64_t seconds) { return "callmetricsd_" + std::to_string(seconds) + "_messageLog.diag"; }

std::vector<std::string> names(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class MessageLogTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
    const std::string dir_ = messageLogDirectoryPath();
    const int64_t now_ = static_cast<int64_t>(::time(nullptr));
    void touch(const std::string &name) {
        fs::create_directories(dir_);
        std::ofstream(dir_ + "/" + name) << "old\n";
    }
};

TEST_F(MessageLogTest, AMissingFolderIsMadeWithANewFileOfOneLine) {
    ASSERT_FALSE(fs::exists(dir_));
    writeToLogFile("[%s -> sendMessageWithDictionary] %s", std::string("owd"), std::string("hello"));
    auto files = names(dir_);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_TRUE(messageLogCreationTime(files[0]));
    const std::string text = corvel::testing::readFile(dir_ + "/" + files[0]);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(text.front(), '(');
    EXPECT_NE(text.find(") [owd -> sendMessageWithDictionary] hello\n"), std::string::npos) << text;
}

TEST_F(MessageLogTest, StaleAndOlderFilesGoTheNewestTakesTheLineOthersStay) {
    touch(logName(now_ - 25 * 3600));
    touch(logName(now_ - 3600));
    touch(logName(now_ - 60));
    touch("callmetricsd_1_other.diag");
    touch("callmetricsd_x_messageLog.diag");
    writeToLogFile("%s", std::string("line"));
    std::vector<std::string> expected{"callmetricsd_1_other.diag", logName(now_ - 60), "callmetricsd_x_messageLog.diag"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(dir_), expected);
    EXPECT_EQ(corvel::testing::readFile(dir_ + "/" + logName(now_ - 60)).substr(0, 4), "old\n");
}

TEST_F(MessageLogTest, AFileNamedAtTheStartOfTimeIsStale) {
    // The oldest creation time a name can carry is long stale.
    touch(logName(INT64_MIN));
    writeToLogFile("%s", std::string("line"));
    auto files = names(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0], logName(INT64_MIN));
    EXPECT_EQ(corvel::testing::readFile(dir_ + "/" + files[0]).find("old\n"), std::string::npos);
}

// The folder is the mobile user's, who may put a pipe under the name a new
// log takes: the line is dropped at once, not written once someone reads.
TEST_F(MessageLogTest, APipeUnderTheNewFilesNameIsRefusedNotWaitedOn) {
    fs::create_directories(dir_);
    std::vector<std::string> pipes;
    for (int64_t t = now_; t < now_ + 60; ++t) {
        pipes.push_back(dir_ + "/" + logName(t));
        ASSERT_EQ(::mkfifo(pipes.back().c_str(), 0600), 0);
    }
    auto written = std::async(std::launch::async, [] { writeToLogFile("%s", std::string("line")); });
    if (written.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the pipe was waited on";
        // Readers let the blocked open go, so the case can end.
        std::vector<int> readers;
        for (const auto &pipe : pipes) readers.push_back(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        written.wait();
        for (int fd : readers)
            if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(names(dir_).size(), pipes.size()) << "nothing else is made";
}

TEST_F(MessageLogTest, WritersOnManyThreadsKeepOneFileAndEveryLine) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i) writeToLogFile("writer %d line %d", t, i);
        });
    for (auto &t : threads) t.join();
    auto files = names(dir_);
    ASSERT_EQ(files.size(), 1u);
    const std::string text = corvel::testing::readFile(dir_ + "/" + files[0]);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 100);
}

TEST(ReportingUtilitiesTest, NamesOfTheMessageLog) {
    EXPECT_EQ(messageLogCreationTime("callmetricsd_1600000000_messageLog.diag"), 1600000000);
    for (const char *other : {"callmetricsd_1_other.diag", "callmetricsd__messageLog.diag", "x_1_messageLog.diag",
                              "callmetricsd_1_2_messageLog.diag", "callmetricsd_1a_messageLog.diag"})
        EXPECT_FALSE(messageLogCreationTime(other)) << other;
}

TEST(ReportingUtilitiesTest, PersistentIdentifierIsStablePerSuffixes) {
    corvel::testing::TempRoot root;
    const std::string first = getPersistentIdentifierForCustomClientIDSuffix(nullptr, nullptr);
    EXPECT_TRUE(Value::Uuid::fromString(first));
    EXPECT_EQ(getPersistentIdentifierForCustomClientIDSuffix(nullptr, nullptr), first);
    const std::string a = "a";
    EXPECT_NE(getPersistentIdentifierForCustomClientIDSuffix(&a, nullptr), first);
    EXPECT_EQ(platform::prefs::copyValue(kReportingPreferenceDomain, "uuid::"), Value(first));
}

// Sessions of one client and service starting together keep one identifier.
TEST(ReportingUtilitiesTest, PersistentIdentifierMadeOnceWhenAskedAtOnce) {
    corvel::testing::TempRoot root;
    const std::string client = "client", service = "service";
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (auto &slot : got)
        threads.emplace_back([&] { slot = getPersistentIdentifierForCustomClientIDSuffix(&client, &service); });
    for (auto &t : threads) t.join();
    for (const auto &id : got) EXPECT_EQ(id, got.front());
    EXPECT_EQ(platform::prefs::copyValue(kReportingPreferenceDomain, "uuid:client:service"), Value(got.front()));
}

TEST(ReportingUtilitiesTest, GzipReadsBackAndEmptyDataGivesNone) {
    const Bytes abc{'a', 'b', 'c'};
    auto gz = compressDataWithZlibOrGzip(true, abc);
    ASSERT_TRUE(gz);
    EXPECT_EQ((*gz)[0], 0x1f);
    EXPECT_EQ((*gz)[1], 0x8b);
    EXPECT_EQ(gunzip(*gz), abc);
    auto z = compressDataWithZlibOrGzip(false, abc);
    ASSERT_TRUE(z);
    EXPECT_EQ((*z)[0], 0x78);
    EXPECT_FALSE(gzipDeflate(Bytes()));
}

TEST(ReportingUtilitiesTest, TimesErrorsAndEstimates) {
    EXPECT_EQ(finiteOrMinusOne(INFINITY), -1.0);
    EXPECT_EQ(finiteOrMinusOne(NAN), -1.0);
    EXPECT_EQ(finiteOrMinusOne(2.5), 2.5);
    struct Case {
        Value value;
        int64_t integer;
    };
    for (const Case &c : {Case{Value(int64_t{-3}), -3}, Case{Value(uint64_t{UINT64_MAX}), INT64_MAX},
                          Case{Value(1e300), INT64_MAX}, Case{Value(-1e300), INT64_MIN}, Case{Value(NAN), 0},
                          Case{Value(70000.9), 70000}, Case{Value("7"), 0}})
        EXPECT_EQ(integerOf(c.value), c.integer) << c.value.description();
    EXPECT_DOUBLE_EQ(secondsFromTimeval(timeval{3, 250000}), 3.25);
    const Error e = reportingError("No backends available to send message", -1);
    EXPECT_EQ(e.domain(), platform::rtcreporting::kRTCReportingErrorDomain);
    EXPECT_EQ(e.code(), -1);
    EXPECT_EQ(e.localizedDescription(), "No backends available to send message");
    EXPECT_EQ(estimatedObjectSize(Value::dictionary()), sizeof(Value));
    EXPECT_GT(estimatedObjectSize(Value(Value::Dictionary{{"k", Value("vvvv")}})), estimatedObjectSize(Value::dictionary()));
    EXPECT_GT(processMemoryUsage(), 0u);
}

TEST(ReportingUtilitiesTest, DeviceIdentifierFitsOrLeavesTheBuffer) {
    corvel::testing::TempRoot root;
    fs::create_directories(root.resolve("/etc/corvel"));
    platform::plist::writeFileAtomically(root.resolve("/etc/corvel/device-facts.plist"),
                                         Value(Value::Dictionary{{"UniqueDeviceID", Value(std::string(40, 'f'))}}),
                                         platform::plist::Format::Xml);
    char exact[41] = {};
    copyUniqueDeviceID(exact, sizeof exact);
    EXPECT_EQ(std::string(exact), std::string(40, 'f'));
    char small[8] = {'x', 0};
    copyUniqueDeviceID(small, sizeof small);
    EXPECT_EQ(std::string(small), "x");
}

}  // namespace
}  // namespace diagnostics
