// The restore log: scrubbing in place, the size limit, the open states, the
// report it becomes and the links it never follows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/update/restore_log.h"
#include "software/update/update_ipc.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace software::update;
namespace fs = std::filesystem;
using corvel::testing::readFile;

// Each replacement is as long as what it covers, so the text keeps its length. In the first case
// the seven characters "ecid=0x" stay and the six digits and the comma become seven X. The 15
// digits of the IMEI and the 40 of the UDID are covered one for one. Control characters turn into
// dots, except tab and newline.
TEST(RestoreLogScrubTest, OverwritesIdentifiersInPlace) {
    struct Case {
        std::string in, out;
    } cases[] = {
        // ecid, six digits and a comma: the first 14 characters of the replacement.
        {"x ecid=0x12ab56, y", "x ecid=0xXXXXXXX y"},
        // A hyphen and eight hex digits: four X and five >; the text after it is still searched.
        {"a-0123abcd-89abcdefz", "aXXXX>>>>>XXXX>>>>>z"},
        {"imei 123456789012345 end", "imei <<<<<IMEI>>>>>> end"},
        {"udid 0123456789abcdef0123456789abcdef01234567.", "udid <<<<<<<<<<<<<<<<<<UDID>>>>>>>>>>>>>>>>>>."},
        {"snum=0xabc, rest", "snum=0xXXXX rest"},
        {"tab\tand\x01" "ctl\n", "tab\tand.ctl\n"},
        {"nothing to see", "nothing to see"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        ASSERT_TRUE(scrubRestoreLogText(text));
        EXPECT_EQ(text, c.out);
    }
    // The serial number is found whatever its case, and each of its six characters becomes an X.
    std::string serial = "serial C8qAbC here c8QABC";
    scrubSerialNumber(serial, "C8QABC");
    EXPECT_EQ(serial, "serial XXXXXX here XXXXXX");
}

// The header is one line of JSON that ends in a newline, so the log's text can follow it directly.
// The error's code 20 becomes restore_error and its target build the payload version. Without an
// error the code is -1, and without a version the text is "Unknown".
TEST(RestoreLogScrubTest, HeaderNamesTheFailure) {
    const platform::Value target("2B200");
    const platform::Error failure = make_update_error(kUpdateErrorDomain, 20, nullptr, &target, nullptr, "full");
    EXPECT_EQ(restoreReportHeader(&failure, std::string("21R100")),
              "{\"melisto_version\":\"21R100\",\"restore_payload_version\":\"2B200\",\"restore_type\":\"OTAUpdate\","
              "\"name\":\"FennikRestore\",\"os_version\":\"21R100\",\"bug_type\":\"183\",\"restore_error\":\"20\"}\n");
    EXPECT_NE(restoreReportHeader(nullptr, std::nullopt).find("\"melisto_version\":\"Unknown\""), std::string::npos);
    EXPECT_NE(restoreReportHeader(nullptr, std::nullopt).find("\"restore_error\":\"-1\"}"), std::string::npos);
}

// Gives each test an open restore log and an empty report folder below a temporary root. The open
// log and the two hooks belong to the process and not to the fixture, so TearDown resets them
// before the root goes away.
class RestoreLogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = root_.resolve(kOsRefreshRestoreLogPath);
        reports_ = root_.resolve(kCrashReporterDirectory);
        fs::create_directories(reports_);
        installRestoreLog(kOsRefreshRestoreLogPath);
    }
    void TearDown() override {
        set_update_log_copier(nullptr);
        set_update_error_submitter(nullptr);
        closeRestoreLogFile();
    }
    // A device with a serial number, and its closed restore log of one line.
    bool aClosedLogOfOneLine() {
        fs::create_directories(fs::path(platform::devicefacts::factsFilePath()).parent_path());
        if (!platform::plist::writeFileAtomically(
                platform::devicefacts::factsFilePath(),
                platform::Value(platform::Value::Dictionary{{"SerialNumber", platform::Value("F4KESER1AL")}}),
                platform::plist::Format::Xml))
            return false;
        // The log is closed before the file is written, so that submitRestoreLogFile finds exactly
        // "line\n" and not what the open log had put there.
        closeRestoreLogFile();
        return platform::paths::writeFileWhole(log_, "line\n");
    }
    // Lists everything in the folder, hidden temporaries included, in no particular order; tests
    // index the result only after checking that there is a single entry.
    std::vector<fs::path> reports() const {
        std::vector<fs::path> out;
        for (const auto &e : fs::directory_iterator(reports_)) out.push_back(e.path());
        return out;
    }
    corvel::testing::TempRoot root_;
    std::string log_, reports_;
};

TEST_F(RestoreLogFileTest, LinesAreCopiedAndAFailureBecomesAScrubbedReport) {
    fs::create_directories(fs::path(platform::devicefacts::factsFilePath()).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        platform::devicefacts::factsFilePath(),
        platform::Value(platform::Value::Dictionary{{"SerialNumber", platform::Value("F4KESER1AL")},
                                                    {"BuildVersion", platform::Value("21R100")}}),
        platform::plist::Format::Xml));
    ASSERT_TRUE(isRestoreLogOpen());
    // The first argument decides whether a line is copied to the restore log: true copies it,
    // false does not.
    log_update_message(true, "device F4KESER1AL ecid=0x12ab56,\n");
    log_update_message(false, "not copied\n");
    // The log on disk still holds the serial number as written. Scrubbing happens on the way into
    // the report.
    EXPECT_NE(readFile(log_).find("F4KESER1AL"), std::string::npos);
    EXPECT_EQ(readFile(log_).find("not copied"), std::string::npos);

    const platform::Error failure = make_update_error(kUpdateErrorDomain, 7, nullptr, nullptr, nullptr, "boom");
    send_update_error(nullptr, nullptr, &failure, true);
    // Nothing to send to, but the report was still made.
    ASSERT_EQ(reports().size(), 1u);
    const fs::path report = reports()[0];
    EXPECT_TRUE(report.filename().string().starts_with("OTAUpdate-"));
    EXPECT_EQ(report.extension(), ".ips");
    const std::string text = readFile(report.string());
    EXPECT_TRUE(text.starts_with("{\"melisto_version\":\"21R100\","));
    EXPECT_NE(text.find("\"restore_error\":\"7\"}\n"), std::string::npos);
    // The ten characters of the serial number became ten X, and the ecid was covered together with
    // its comma.
    EXPECT_NE(text.find("device XXXXXXXXXX ecid=0xXXXXXXX"), std::string::npos);
    EXPECT_EQ(text.find("F4KESER1AL"), std::string::npos);
    // Once the report is written the log is removed, so the same lines are not reported twice.
    EXPECT_FALSE(fs::exists(log_));
    // Closed for good: later lines are not copied into a new restore log.
    EXPECT_FALSE(isRestoreLogOpen());
    log_update_message(true, "after\n");
    EXPECT_FALSE(fs::exists(log_));
}

// The limit is inclusive: a log of exactly kRestoreLogLimit bytes is read whole, and one byte more
// is refused with -1 instead of being cut short.
TEST_F(RestoreLogFileTest, ReadsUpToTheLimitAndKeepsTheLogWhenNoReportIsWritten) {
    closeRestoreLogFile();
    std::string text;
    ASSERT_TRUE(platform::paths::writeFileWhole(log_, std::string(kRestoreLogLimit, 'a')));
    EXPECT_EQ(checkForRestoreLogFile(kOsRefreshRestoreLogPath, &text), 0);
    EXPECT_EQ(text.size(), kRestoreLogLimit);
    ASSERT_TRUE(platform::paths::writeFileWhole(log_, std::string(kRestoreLogLimit + 1, 'a')));
    EXPECT_EQ(checkForRestoreLogFile(kOsRefreshRestoreLogPath, &text), -1);
    // The log is still one byte too long here, so submitting fails just as reading did.
    EXPECT_EQ(submitRestoreLogFile(nullptr, std::nullopt, std::string("/")), -1);

    // No report folder: attempted (0), the restore log kept for the next failure.
    ASSERT_TRUE(platform::paths::writeFileWhole(log_, "line\n"));
    fs::remove_all(reports_);
    EXPECT_EQ(submitRestoreLogFile(nullptr, std::nullopt, std::string("/")), 0);
    EXPECT_TRUE(fs::exists(log_));
    // A log that cannot be read gives -1, while a report that could not be written gave 0 above;
    // the result tells whether there was a log to report, not whether a report exists.
    EXPECT_EQ(submitRestoreLogFile(nullptr, std::string("/private/var/none.log"), std::nullopt), -1);
}

TEST_F(RestoreLogFileTest, AReportThatCannotBeWrittenWholeLeavesNothingAndKeepsTheLog) {
    ASSERT_TRUE(aClosedLogOfOneLine());
    int result = -1;
    {
        // Files may grow to 16 bytes only: the header does not fit.
        const corvel::testing::FileSizeLimit tight(16);
        // The limit covers this one call and ends with the block, so the second attempt below can
        // write its report.
        result = submitRestoreLogFile(nullptr, std::nullopt, std::string("/"));
    }
    EXPECT_EQ(result, 0);
    // The listing counts hidden files too, so this also shows that no partly written temporary was
    // left.
    EXPECT_TRUE(reports().empty()) << reports()[0];
    EXPECT_TRUE(fs::exists(log_));
    // The next failure reports it whole.
    EXPECT_EQ(submitRestoreLogFile(nullptr, std::nullopt, std::string("/")), 0);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_TRUE(reports()[0].filename().string().starts_with("OTAUpdate-"));
    // No error was passed, so the header says -1, and the log's line follows right after it.
    EXPECT_NE(readFile(reports()[0].string()).find("\"restore_error\":\"-1\"}\nline\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(log_));
}

// A report writer killed midway names no report; the next report takes its
// temporary away.
TEST_F(RestoreLogFileTest, AKilledWritersTemporaryGoesWithTheNextReport) {
    ASSERT_TRUE(aClosedLogOfOneLine());
    ASSERT_TRUE(corvel::testing::killedWhileWriting(
        [] { submitRestoreLogFile(nullptr, std::nullopt, std::string("/")); }));
    // The one entry left behind starts with a dot, the mark of an unfinished report; finished ones
    // start with "OTAUpdate-".
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_TRUE(reports()[0].filename().string().starts_with("."));

    // The leftover is given an older age before the next report is made. The folder then holds one
    // entry again, the new report, so the temporary was removed along the way.
    corvel::testing::ageEntries(reports_);
    EXPECT_EQ(submitRestoreLogFile(nullptr, std::nullopt, std::string("/")), 0);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_TRUE(reports()[0].filename().string().starts_with("OTAUpdate-"));
    EXPECT_NE(readFile(reports()[0].string()).find("\nline\n"), std::string::npos);
}

// A failed open is remembered. Even after the folder in the way is gone, an open without force
// answers -1 and creates nothing; only force tries again.
TEST_F(RestoreLogFileTest, AFailedOpenIsRetriedOnlyWithForce) {
    closeRestoreLogFile();
    fs::remove(log_);
    fs::create_directories(log_);  // a folder where the file belongs
    EXPECT_EQ(openRestoreLogFile(true), -1);
    fs::remove(log_);
    EXPECT_EQ(openRestoreLogFile(false), -1);
    EXPECT_FALSE(fs::exists(log_));
    EXPECT_GE(openRestoreLogFile(true), 0);
    EXPECT_TRUE(fs::exists(log_));
}

TEST_F(RestoreLogFileTest, ALinkInTheLogsPlaceIsReplacedNotFollowed) {
    closeRestoreLogFile();
    // The link's target is a real file with known content, so anything written through the link
    // would show up in it.
    const std::string elsewhere = root_.path() + "/elsewhere";
    ASSERT_TRUE(platform::paths::writeFileWhole(elsewhere, "keep\n"));
    fs::remove(log_);
    fs::create_symlink(elsewhere, log_);
    ASSERT_GE(openRestoreLogFile(true), 0);
    log_update_message(true, "written\n");
    EXPECT_EQ(readFile(elsewhere), "keep\n");
    EXPECT_FALSE(fs::is_symlink(log_));
    EXPECT_NE(readFile(log_).find("written"), std::string::npos);
}

// A pipe in the log's place, in the folder "mobile" owns, is neither read
// nor written until someone opens its other end: the log is made a plain
// file again, and a pipe is no log to report.
TEST_F(RestoreLogFileTest, APipeInTheLogsPlaceIsReplacedNotWaitedOn) {
    closeRestoreLogFile();
    fs::remove(log_);
    ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
    // Runs a step on a thread of its own and tells whether it ended within 20 seconds. A stuck
    // step has to be freed before returning, because the destructor of a future from std::async
    // waits for its thread and would hang the test.
    const auto endsWithoutWaiting = [this](auto step) {
        auto done = std::async(std::launch::async, step);
        if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
        // Both ends opened and let go, so whatever waits can end.
        const int reader = ::open(log_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        do {
            // Opening a pipe for writing without blocking fails while nobody reads it, which is
            // why the reader was opened first. The loop repeats because the step may open the pipe
            // more than once, and closing the writer gives a waiting read its end of file.
            const int writer = ::open(log_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        } while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
        if (reader >= 0) ::close(reader);
        return false;
    };
    std::string text;
    int found = 0;
    EXPECT_TRUE(endsWithoutWaiting([&] { found = checkForRestoreLogFile(kOsRefreshRestoreLogPath, &text); }));
    // The pipe is reported as no log, the same answer as for one that is too long.
    EXPECT_EQ(found, -1);

    int opened = -1;
    EXPECT_TRUE(endsWithoutWaiting([&] { opened = openRestoreLogFile(true); }));
    ASSERT_GE(opened, 0);
    log_update_message(true, "written\n");
    // symlink_status does not follow links, so this proves that the path itself is now a plain
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log_)));
    EXPECT_NE(readFile(log_).find("written"), std::string::npos);
}

}  // namespace
