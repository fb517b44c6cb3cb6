/*
 * Checks what the logging code writes, files and reports, using a scratch root and an in-memory
 * log sink. Most cases follow one path: write preferences, load them or build the logger that
 * reads them, log something, then compare the sink's records with the text of the log file. The
 * file is read after a flush, because the writer holds lines back until it has a batch. The
 * statistics cases put a capturing sink in the place of the platform's and look at the counters,
 * distributions and events that arrive there. The preferences and sinks are reached through free
 * functions, so the fixtures set them up and put them back around each case.
 */
#include "accessory/session/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <regex.h>
#include <sstream>

#include "accessory/link/packet.h"
#include "accessory/session/acp2_logging.h"
#include "accessory/session/data_logger.h"
#include "accessory/session/log_file_writer.h"
#include "accessory/session/accessory_record_keys.h"
#include "accessory/session/tests/test_support.h"
#include "platform/dispatch/runloop.h"
#include "platform/prefs/prefs.h"

namespace accessory {
namespace {

using namespace std::chrono_literals;
using platform::Value;
using testing::ScopedRoot;
using testing::TestPacket;
using testing::TestPort;

// A whole-text match with a POSIX extended regular expression.
bool matches(const std::string &text, const std::string &pattern) {
    // regexec finds a match anywhere in the text, so the added ^ and $ force it to span the whole.
    // They bind tighter than a top-level |, so a pattern with alternatives needs its own
    // parentheses. A pattern that does not compile counts as no match and shows up as a failed
    // expectation.
    regex_t re;
    if (regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

// A file that cannot be opened reads as empty text, so a caller that must tell a missing file from
// an empty one has to check the path itself.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Googletest builds a fresh fixture for each case, so the root and the sink start anew each time.
// Both are members and therefore exist before SetUp and outlive TearDown; the sink, declared last,
// is destroyed before the root.
class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::log::setStderrEnabled(false); }
    void TearDown() override { platform::log::setStderrEnabled(true); }
    ScopedRoot root;
    platform::log::MemorySink sink;
};

// The levels are cumulative: 1 turns on the Verbose handle, 2 adds Development and 3 adds
// FunctionTrace. A handle that is off is null. A nonzero LoggingOverride replaces the categories'
// own levels in both directions, so here HID is held at 2 although its own key says 3.
TEST_F(LoggingTest, CategoryLevelsComeFromTheOverrideOrTheirOwnKeys) {
    const char *domain = "com.ovrin.accylinkd";
    ASSERT_TRUE(platform::prefs::setValue(domain, "LoggingOverride", 2));
    ASSERT_TRUE(platform::prefs::setValue(domain, "HIDLogging", 3));
    Acp2LoggingLoadCategoryPreferences();
    // Counting starts at 1 because Core has no handle of this kind even under the override, which
    // the last check of this part confirms.
    for (int c = 1; c < kAcp2LogCategoryCount; ++c) {
        EXPECT_NE(Acp2LogCategoryHandle(c, Acp2LogHandleKind::Verbose), nullptr) << Acp2LogCategoryName(c);
        EXPECT_NE(Acp2LogCategoryHandle(c, Acp2LogHandleKind::Development), nullptr) << Acp2LogCategoryName(c);
        EXPECT_EQ(Acp2LogCategoryHandle(c, Acp2LogHandleKind::FunctionTrace), nullptr) << Acp2LogCategoryName(c);
    }
    EXPECT_TRUE(sink.contains("Enabling additional logging for [#WiFiInfo] - Level: Development"));
    EXPECT_EQ(Acp2LogCategoryHandle(kAcp2LogCategoryCore, Acp2LogHandleKind::Verbose), nullptr);

    // With the override at 0 the own keys count again. HIDLogging still holds the 3 written at the
    // start, so HID now reaches function tracing; Power gets Verbose alone from its 1, and
    // Location, which has no key, gets nothing.
    ASSERT_TRUE(platform::prefs::setValue(domain, "LoggingOverride", 0));
    ASSERT_TRUE(platform::prefs::setValue(domain, "PowerLogging", 1));
    // Drops the lines of the first load; otherwise the count of two below, one for HID and one for
    // Power, would include them.
    sink.clear();
    Acp2LoggingLoadCategoryPreferences();
    EXPECT_NE(Acp2LogCategoryHandle(kAcp2LogCategoryHID, Acp2LogHandleKind::FunctionTrace), nullptr);
    EXPECT_NE(Acp2LogCategoryHandle(kAcp2LogCategoryPower, Acp2LogHandleKind::Verbose), nullptr);
    EXPECT_EQ(Acp2LogCategoryHandle(kAcp2LogCategoryPower, Acp2LogHandleKind::Development), nullptr);
    EXPECT_EQ(Acp2LogCategoryHandle(kAcp2LogCategoryLocation, Acp2LogHandleKind::Verbose), nullptr);
    EXPECT_TRUE(sink.contains("Enabling additional logging for [#HID] - Level: Function Tracing"));
    EXPECT_TRUE(sink.contains("Enabling additional logging for [#Power] - Level: Verbose"));
    EXPECT_EQ(sink.count("Enabling additional logging"), 2u);

    // Lines of a handle that is off are not written; those that are on carry its name.
    sink.clear();
    Acp2LogTo(kAcp2LogCategoryLocation, Acp2LogHandleKind::Verbose, "#green", "quiet");
    Acp2LogTo(kAcp2LogCategoryPower, Acp2LogHandleKind::Verbose, "#green", "loud %d", 1);
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].category, "PowerVerboseLogging");
    EXPECT_EQ(sink.records()[0].message, "[#Power] (#green) loud 1");
    // This line is written because HID's level is 3; its handle's name is the category followed by
    // the kind, as with Power above.
    Acp2LogFunctionTrace(kAcp2LogCategoryHID);
    EXPECT_TRUE(sink.contains("[#HID] (#bold #green) [FUNCTION TRACE] Entering function... "));
    EXPECT_EQ(sink.records().back().category, "HIDFunctionTraceLogging");

    // A load must also turn handles off: once the keys are gone, HID goes from function tracing
    // back to no handle at all.
    ASSERT_TRUE(platform::prefs::removeValue(domain, "HIDLogging"));
    ASSERT_TRUE(platform::prefs::removeValue(domain, "PowerLogging"));
    Acp2LoggingLoadCategoryPreferences();
    EXPECT_EQ(Acp2LogCategoryHandle(kAcp2LogCategoryHID, Acp2LogHandleKind::Verbose), nullptr);
}

// Plain and warning lines carry just category, tags and text, while an error line also names its
// source file and line. The tags are passed through as given, in parentheses.
TEST_F(LoggingTest, StructuredLinesHaveTheirShapes) {
    Acp2Log(kAcp2LogCategoryPower, "#green", "hello %d", 5);
    // The number must be that of the Acp2LogError call, so that call has to stay on the very next
    // line; anything put between the two, even a comment, makes the check fail.
    int line = __LINE__ + 1;
    Acp2LogError(kAcp2LogCategoryHID, "#bold #red", "bad %s", "input");
    Acp2LogWarning(kAcp2LogCategoryLocation, "#yellow", "careful");
    std::vector<platform::log::Record> r = sink.records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].message, "[#Power] (#green) hello 5");
    EXPECT_EQ(r[0].level, platform::log::Level::Default);
    EXPECT_EQ(r[1].level, platform::log::Level::Error);
    // rfind with position 0 tests for a prefix. It also shows that the source file appears by its
    // bare name, without directories.
    EXPECT_EQ(r[1].message.rfind("[#HID] (#bold #red) [logging_test.cpp:", 0), 0u) << r[1].message;
    EXPECT_NE(r[1].message.find(platform::format(":%d] **ERROR** bad input", line)), std::string::npos)
        << r[1].message;
    EXPECT_EQ(r[2].message, "[#Location] (#yellow) <WARNING> careful");
    EXPECT_STREQ(Acp2LogCategoryName(kAcp2LogCategoryWiFiInfo), "WiFiInfo");
    // A number outside the known categories gets the name of Core instead of reading past the
    // names.
    EXPECT_STREQ(Acp2LogCategoryName(99), "Core");
}

// Adds what the packet log needs: its three preferences, a way to read back what was filed, and a
// port to log for.
class PacketLogTest : public LoggingTest {
  protected:
    // Call this before constructing an Acp2Logging, as the cases here do. A failed ASSERT leaves
    // just this helper, not the case that called it, so the case runs on with whatever was set.
    void setPreferences(bool printPackets, bool logDebug, bool printDebug) {
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "PrintAcpPackets", printPackets));
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "LogAcpDebug", logDebug));
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.acpd", "PrintAcpDebug", printDebug));
    }
    // Flushing first is what makes the file complete, since a few short lines stay far below the
    // writer's batch size. An empty path means that nothing was ever filed, and that gives empty
    // text.
    std::string filed(Acp2Logging &logging) {
        logging.logWriter()->flush();
        std::string path = logging.logWriter()->filePath();
        return path.empty() ? std::string() : readFile(path);
    }
    // The loggers get this as a raw pointer; the fixture's reference keeps the port alive for the
    // whole case.
    std::shared_ptr<TestPort> port = std::make_shared<TestPort>();
};

// With packets and debug printing both on, the internal lines are filed as well as written, so
// sink and file must hold the same number of lines. Direction 0 is labelled Vemmo and direction 1
// Acc; a null port is logged with pointer 0 and the name unknown.
TEST_F(PacketLogTest, PacketEventAndCommentLinesHaveTheirFormats) {
    setPreferences(true, false, true);
    // The one-hour flush interval keeps the timer out of the test, so filing happens when the test
    // flushes.
    Acp2Logging logging(LogFileWriter::initFor("accylinkd", 1h));
    // The six payload bytes give a logged length of 0x10: the 9 that the empty packet below shows,
    // plus 6, plus one more byte that comes with a payload.
    TestPacket p(0x40, 5, 3, 1, {0x40, 0x40, 0x00, 0x06, 0x00, 0x00});
    logging.LogPacketForPortPacketDir(port.get(), &p.packet, 0);
    logging.LogPacketForPortPacketDir(nullptr, &p.packet, 1);
    TestPacket ack(0x40, 5, 4, 0, {});
    logging.LogPacketForPortPacketDir(port.get(), &ack.packet, 1);
    logging.LogEventForPortEventFormat(port.get(), "LINK UP", "speed %d", 3);
    logging.LogEventInternalForPortEventFormat(port.get(), "LOCKOUT", "%s", "now");
    logging.LogCommentForPortFormat(port.get(), "Create LinkRunLoop");
    logging.LogCommentInternalForPortFormat(port.get(), "detail %u", 7u);

    // One pattern per logging call, in call order. Adjacent literals join into a single pattern,
    // so a comma between the halves of a parenthesised one would split it in two and break the
    // count.
    const char *patterns[] = {
        (R"(LOG; [0-9]+\.[0-9]{6}; transport_ptr 34; Acp2Port-USB; Vemmo; len=0x0010; control=0x40; seq=0x05; )"
         R"(ack=0x03; )"
         R"(session=0x01; hdrChk=0x00ab; payload\(len=6 chk=0x0012\)=<404000060000>)"),
        R"(LOG; [0-9]+\.[0-9]{6}; transport_ptr 0; unknown; Acc; len=0x0010; .*)",
        (R"(LOG; [0-9]+\.[0-9]{6}; transport_ptr 34; Acp2Port-USB; Acc; len=0x0009; control=0x40; seq=0x05; ack=0x04; )"
         R"(session=0x00; hdrChk=0x00ab; payload\(len=0 chk=0x0000\)=\(null\))"),
        R"(LOG; [0-9]+\.[0-9]{6}; transport_ptr 34; Acp2Port-USB; Event; LINK UP; speed 3)",
        R"(LOG; [0-9]+\.[0-9]{6}; transport_ptr 34; Acp2Port-USB; Event2; LOCKOUT; now)",
        R"(LOG; [0-9]+\.[0-9]{6}; transport_ptr 34; Acp2Port-USB; Comment; Create LinkRunLoop)",
        R"(LOG; [0-9]+\.[0-9]{6}; transport_ptr 34; Acp2Port-USB; Comment2; detail 7)",
    };
    // Other records in the sink are skipped by their prefix. The size is asserted before the loop
    // because r and patterns are read with the same index.
    std::vector<platform::log::Record> r;
    for (const auto &record : sink.records())
        if (record.message.rfind("LOG; ", 0) == 0) r.push_back(record);
    ASSERT_EQ(r.size(), std::size(patterns));
    for (size_t i = 0; i < r.size(); ++i) EXPECT_TRUE(matches(r[i].message, patterns[i])) << r[i].message;

    // The file holds the same lines behind the local time.
    std::string file = filed(logging);
    const char *stamped = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} LOG; .*)";
    std::istringstream lines(file);
    // Counting the lines matters: with an empty file the loop would run zero times and check
    // nothing, and the comparison after it catches that.
    size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) EXPECT_TRUE(matches(line, stamped)) << line;
    EXPECT_EQ(n, r.size());
}

// Walks the eight combinations of the three preferences. LogAcpDebug alone (bits = 2) writes the
// event and internal lines to the log but files nothing; PrintAcpPackets alone (bits = 1) writes
// and files packets and plain events but no internal lines; PrintAcpDebug alone (bits = 4) writes
// and files both kinds of event but no packets.
TEST_F(PacketLogTest, PreferencesDecideWhatIsWrittenAndWhatIsFiled) {
    struct Expect {
        bool packetWritten, eventWritten, eventFiled, internalWritten, internalFiled;
    };
    for (int bits = 0; bits < 8; ++bits) {
        bool printPackets = bits & 1, logDebug = bits & 2, printDebug = bits & 4;
        setPreferences(printPackets, logDebug, printDebug);
        // The fields follow the order of Expect: packet, event written, event filed, internal
        // written, internal filed. Packets need one value because they are written and filed under
        // the same condition.
        Expect e{printPackets, printPackets || logDebug || printDebug, printPackets || printDebug,
                 printDebug || logDebug, printDebug};
        // Each round needs a new logger built after its preferences are set. The sink is cleared
        // afterwards, so that neither the previous round nor the construction leaves lines behind
        // that would satisfy a check.
        Acp2Logging logging(LogFileWriter::initFor("accylinkd", 1h));
        sink.clear();
        TestPacket p(0x40, 1, 1, 1, {1});
        logging.LogPacketForPortPacketDir(port.get(), &p.packet, 1);
        logging.LogEventForPortEventFormat(port.get(), "DETECT", "e");
        logging.LogCommentForPortFormat(port.get(), "c");
        logging.LogEventInternalForPortEventFormat(port.get(), "LOCKOUT", "ie");
        logging.LogCommentInternalForPortFormat(port.get(), "ic");
        std::string file = filed(logging);
        // Names the combination in each failure below, which the loop would otherwise hide.
        SCOPED_TRACE(platform::format("PrintAcpPackets=%d LogAcpDebug=%d PrintAcpDebug=%d", printPackets, logDebug,
                                      printDebug));
        EXPECT_EQ(sink.contains("; Acc; len="), e.packetWritten);
        EXPECT_EQ(file.find("; Acc; len=") != std::string::npos, e.packetWritten);
        EXPECT_EQ(sink.contains("; Event; DETECT; e"), e.eventWritten);
        EXPECT_EQ(sink.contains("; Comment; c"), e.eventWritten);
        EXPECT_EQ(file.find("; Event; DETECT; e") != std::string::npos, e.eventFiled);
        EXPECT_EQ(file.find("; Comment; c") != std::string::npos, e.eventFiled);
        EXPECT_EQ(sink.contains("; Event2; LOCKOUT; ie"), e.internalWritten);
        EXPECT_EQ(sink.contains("; Comment2; ic"), e.internalWritten);
        EXPECT_EQ(file.find("; Event2; LOCKOUT; ie") != std::string::npos, e.internalFiled);
        EXPECT_EQ(file.find("; Comment2; ic") != std::string::npos, e.internalFiled);
    }
}

// Packet printing is on, so both packets do get a line; what is withheld is the content. The
// second packet has no message header of its own, so the logger must remember from the first that
// a certificate is under way. Both must therefore pass through the same logger, in order.
TEST_F(PacketLogTest, CertificateBytesNeverReachTheLog) {
    setPreferences(true, false, false);
    Acp2Logging logging(LogFileWriter::initFor("accylinkd", 1h));
    // An accessory certificate (0xAA01) of 20 parameter bytes across two packets.
    std::vector<uint8_t> cert = {0x40, 0x40, 0x00, 0x1A, 0xAA, 0x01, 0x00, 0x14, 0x00, 0x00};
    // The values C0 to CF appear nowhere else in the message, so finding a pair of them in the
    // output can just mean leaked content. They bring the message to 10 + 16 = 26 bytes, the 0x1A
    // in its length field.
    for (uint8_t i = 0; i < 16; ++i) cert.push_back(static_cast<uint8_t>(0xC0 + i));
    // The cut at 14 leaves the 6 header bytes, which stay readable, and 8 parameter bytes in the
    // first packet; the other 12 go into the second. The withheld counts below are these two
    // numbers.
    TestPacket first(0x40, 10, 0, 1, {cert.begin(), cert.begin() + 14});
    TestPacket second(0x40, 11, 0, 1, {cert.begin() + 14, cert.end()});
    logging.LogPacketForPortPacketDir(port.get(), &first.packet, 1);
    logging.LogPacketForPortPacketDir(port.get(), &second.packet, 1);
    std::string file = filed(logging);
    EXPECT_TRUE(sink.contains("=<4040001aaa01[8 bytes withheld]>"));
    EXPECT_TRUE(sink.contains("=<[12 bytes withheld]>"));
    // c0c1 lies in the first packet and the other pairs in the second, which starts at C4; cecf is
    // the very end of the certificate.
    for (const char *hex : {"c0c1", "c4c5", "cacb", "cecf"}) {
        EXPECT_FALSE(sink.contains(hex)) << hex;
        EXPECT_EQ(file.find(hex), std::string::npos) << hex;
    }
}

TEST_F(LoggingTest, TheFileWriterBatchesUpTo5120Bytes) {
    auto writer = LogFileWriter::initFor("accylinkd", 1h);
    // Each line is the 25-character stamp, a blank, the text and a newline.
    writer->log(std::string(5119 - 27, 'a'));
    // 5119 is one byte short of the limit, so the line waits in memory and there is no file, hence
    // no path yet.
    EXPECT_EQ(writer->pendingBytes(), 5119u);
    EXPECT_EQ(writer->filePath(), "");
    // This line takes 28 bytes and would bring the batch to 5147. The whole batch goes out, this
    // line included, rather than being cut at 5120.
    writer->log("b");
    EXPECT_EQ(writer->pendingBytes(), 0u);
    std::string path = writer->filePath();
    // Asserted because file_size throws for a path that does not exist.
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::file_size(path), 5119u + 28u);
    EXPECT_EQ(path.rfind(root.path() + "/var/mobile/Library/Logs/CrashReporter/accylinkd-packets-", 0), 0u) << path;

    // Exactly 5120 in one line goes at once; a removed file is followed by a new one.
    std::filesystem::remove(path);
    // The limit is inclusive: 5120 pending bytes are enough to write. The size checked below shows
    // that the new file starts with this line and carries nothing over from the removed one.
    writer->log(std::string(5120 - 27, 'c'));
    EXPECT_EQ(writer->pendingBytes(), 0u);
    std::string next = writer->filePath();
    EXPECT_NE(next, path);
    EXPECT_EQ(std::filesystem::file_size(next), 5120u);
}

// The log folder is the mobile user's, the writer root: a link that user
// puts where the current log is is not written through, and a pipe there
// is not waited on.
TEST_F(LoggingTest, TheFileWriterNeitherFollowsALinkNorWaitsOnAPipeAtItsFile) {
    // One full batch makes the writer create its file and so reveals the path that the test then
    // replaces.
    auto writer = LogFileWriter::initFor("accylinkd", 1h);
    writer->log(std::string(5120 - 27, 'a'));
    const std::string path = writer->filePath();
    ASSERT_FALSE(path.empty());
    const std::string target = root.path() + "/root-only";
    std::ofstream(target) << "kept";

    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    // The batch leaves memory even though its path now holds a link, so a blocked path does not
    // make pending data pile up. The target keeping its text shows that the link was not followed.
    writer->log(std::string(5120 - 27, 'b'));
    EXPECT_EQ(writer->pendingBytes(), 0u);
    EXPECT_EQ(readFile(target), "kept");

    // Removing a symbolic link leaves its target alone, so the target can be checked again at the
    // end.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a pipe for writing blocks until a reader appears. Logging on another thread with a
    // time limit turns such a hang into a failure that is reported.
    auto flushed = std::async(std::launch::async, [&] { writer->log(std::string(5120 - 27, 'c')); });
    if (flushed.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the pipe was waited on";
        // A reader lets the blocked open go, so the case can end.
        const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The reader stays open until the writer has finished, because writing to a pipe whose
        // last reader is gone raises SIGPIPE. The wait is needed in any case: the future from
        // std::async blocks in its destructor.
        flushed.wait();
        if (reader >= 0) ::close(reader);
    }
    EXPECT_EQ(writer->pendingBytes(), 0u);
    EXPECT_EQ(readFile(target), "kept");
}

// The 20 ms timer fires while the main run loop is being run, which here happens in the loop
// below. The 32 pending bytes, 27 of framing and 5 of text, are therefore still there when
// checked, however slow the machine is.
TEST_F(LoggingTest, TheFlushTimerRunsOnTheMainRunLoop) {
    auto writer = LogFileWriter::initFor("accylinkd", 20ms);
    writer->log("hello");
    EXPECT_EQ(writer->pendingBytes(), 32u);
    // Polling in short slices ends the case soon after the flush, and the deadline bounds it if
    // the timer never fires.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (writer->pendingBytes() != 0 && std::chrono::steady_clock::now() < deadline)
        platform::dispatch::RunLoop::main().runFor(5ms);
    ASSERT_EQ(writer->pendingBytes(), 0u);
    std::string file = readFile(writer->filePath());
    EXPECT_TRUE(matches(file, "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} hello\n")) << file;
}

// Records what the loggers hand to the platform.
struct CapturingSink : ACPDataLoggerSink {
    // Entries are kept in the order of the calls, and the tests address them by index. The tuple
    // below holds the event's name, its class number and its dictionary.
    std::vector<std::pair<std::string, int64_t>> counters, distributions;
    std::vector<std::tuple<std::string, int, Value>> events;
    void addToCounter(const std::string &n, int64_t a) override { counters.emplace_back(n, a); }
    void pushToDistribution(const std::string &n, int64_t v) override { distributions.emplace_back(n, v); }
    void recordPowerLogEvent(const std::string &n, int c, const Value &e) override { events.emplace_back(n, c, e); }
};

// Installs the capturing sink for the length of a case. Googletest calls just the overriding SetUp
// and TearDown, so these must call the base versions themselves; the order is mirrored, with the
// sink taken out before the base restores stderr output.
class DataLoggerTest : public LoggingTest {
  protected:
    void SetUp() override {
        LoggingTest::SetUp();
        ACPDataLoggerSetSink(capture);
    }
    void TearDown() override {
        ACPDataLoggerSetSink(nullptr);
        LoggingTest::TearDown();
    }
    std::shared_ptr<CapturingSink> capture = std::make_shared<CapturingSink>();
};

// Names lose blanks, parentheses and non-ASCII letters but keep dots and the exclamation mark.
// Numbers are cut down to whole hundreds, so 4321 becomes 4300 and 99 becomes 0. In the reported
// name the manufacturer comes before the accessory, the reverse of the argument order.
TEST_F(DataLoggerTest, UsageStatisticsUseSanitisedNames) {
    EXPECT_EQ(ACPDataLogger::sanitizeString("Ovrin Audio (Rev B). é!"), "OvrinAudioRevB.!");
    EXPECT_EQ(ACPDataLogger::sanitizeData(4321), 4300);
    EXPECT_EQ(ACPDataLogger::sanitizeData(99), 0);
    ACPDataLogger::AggAccAttachWithManufacturer("Speaker 2", "Ovrin Audio (Rev B)");
    // Connection times are seconds since the epoch. Subtracting 4321 yields a usage just over 4321
    // by the time of the call, and the rounding absorbs up to 79 seconds of delay before 4400
    // would be reached.
    double attached = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ACPDataLogger::AggAccDetachWithManufacturerAndConnectionTime("Speaker 2", "Ovrin Audio (Rev B)", attached - 4321);
    ASSERT_EQ(capture->counters.size(), 1u);
    EXPECT_EQ(capture->counters[0], (std::pair<std::string, int64_t>{"accessory.attach.OvrinAudioRevB.Speaker2", 1}));
    ASSERT_EQ(capture->distributions.size(), 1u);
    EXPECT_EQ(capture->distributions[0].first, "accessory.usage.OvrinAudioRevB.Speaker2");
    EXPECT_EQ(capture->distributions[0].second, 4300);
}

TEST_F(DataLoggerTest, PowerLogEventsCarryTheRecordAndSessionTimes) {
    Value record = Value::dictionary();
    record.set(AccessoryNameKey, "Dock");
    record.set(AccessoryModelNumberKey, "M1");
    // A key the event must not pass on; the event is a selection from the record, not a copy of
    // it.
    record.set("SomethingElse", 1);
    Value protocols = Value::dictionary();
    protocols.set("com.example.one", 1);
    protocols.set("com.example.two", 2);
    record.set(AccessoryProtocolsKey, protocols);

    ACPDataLogger::PowerlogAccAttach(record);
    ASSERT_EQ(capture->events.size(), 1u);
    auto [name, cls, event] = capture->events[0];
    EXPECT_EQ(name, "AcpAccessoryEvent");
    EXPECT_EQ(cls, 37);
    EXPECT_EQ(event.size(), 4u);  // name, model, protocols and the connected flag
    EXPECT_EQ(event.get(AccessoryConnectedKey)->boolValue(), true);
    EXPECT_EQ(event.get("SomethingElse"), nullptr);

    // Opening stores the time in the record itself under the protocol's name, and closing reads it
    // from there to compute the usage, so both calls need the same record in this order. The
    // number 2 is looked up among the protocols' values and gives com.example.two; a missing
    // bundle ID is reported as Unknown process.
    ACPDataLogger::PowerlogEASessionForAccessoryForProtocolIDForPortTypeIsSessionOpen(std::nullopt, record, 2, 1, true);
    ACPDataLogger::PowerlogEASessionForAccessoryForProtocolIDForPortTypeIsSessionOpen(std::string("com.example.app"),
                                                                                      record, 2, 1, false);
    ASSERT_EQ(capture->events.size(), 3u);
    // These references point into the captured vector, so they are taken after the last event;
    // another one could reallocate it.
    const Value &open = std::get<2>(capture->events[1]);
    EXPECT_EQ(std::get<0>(capture->events[1]), "AppAccessoryEvent");
    EXPECT_EQ(open.get(EASessionAppBundleIDKey)->stringValue(), "Unknown process");
    EXPECT_EQ(open.get(EASessionProtocolKey)->stringValue(), "com.example.two");
    EXPECT_EQ(open.get(EASessionIsSessionOpenKey)->boolValue(), true);
    EXPECT_EQ(open.get(EASessionUsageTimeInSecsKey), nullptr);
    EXPECT_NE(record.get(AccessorySessionOpenedTimesKey)->get("com.example.two"), nullptr);
    const Value &closed = std::get<2>(capture->events[2]);
    EXPECT_EQ(closed.get(EASessionAppBundleIDKey)->stringValue(), "com.example.app");
    ASSERT_NE(closed.get(EASessionUsageTimeInSecsKey), nullptr);
    // The session closes at once, so the usage may well be 0; just a negative value would be
    // wrong.
    EXPECT_GE(closed.get(EASessionUsageTimeInSecsKey)->intValue(), 0);
}

// Converting a double beyond the integer's range is undefined in C++, so the usage has to be
// clamped first. Now minus -1e300 is hugely positive and gives the maximum, now minus 1e300 gives
// the minimum, and NaN, which compares with nothing, becomes 0.
TEST_F(DataLoggerTest, UsageTimesFromTimesPastAnyRangeAreHeldNotWrapped) {
    // A time read back from an accessory's record may be anything a real holds.
    const struct {
        double time;
        int64_t usage;
    } cases[] = {
        {std::nan(""), 0},
        {-1e300, std::numeric_limits<int64_t>::max()},
        {1e300, std::numeric_limits<int64_t>::min()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        // Clearing both lists lets each round find its detach event at index 0, its session event
        // at index 1 and its single distribution.
        capture->events.clear();
        capture->distributions.clear();
        Value record = Value::dictionary();
        Value protocols = Value::dictionary();
        protocols.set("com.example.one", 1);
        record.set(AccessoryProtocolsKey, protocols);
        // The opening time is planted directly, so the close below meets the extreme value without
        // an open call that would store a real one.
        Value opened = Value::dictionary();
        opened.set("com.example.one", c.time);
        record.set(AccessorySessionOpenedTimesKey, opened);

        ACPDataLogger::PowerlogAccDetachAndConnectionTime(record, c.time);
        ACPDataLogger::PowerlogEASessionForAccessoryForProtocolIDForPortTypeIsSessionOpen(std::nullopt, record, 1, 1,
                                                                                          false);
        ACPDataLogger::AggAccDetachWithManufacturerAndConnectionTime("Speaker", "Maker", c.time);
        ASSERT_EQ(capture->events.size(), 2u);
        EXPECT_EQ(std::get<2>(capture->events[0]).get(AccessoryUsageTimeInSecsKey)->intValue(), c.usage);
        EXPECT_EQ(std::get<2>(capture->events[1]).get(EASessionUsageTimeInSecsKey)->intValue(), c.usage);
        ASSERT_EQ(capture->distributions.size(), 1u);
        // Distributions are rounded to hundreds, so the clamped value is put through the same
        // function to get the expected number.
        EXPECT_EQ(capture->distributions[0].second, ACPDataLogger::sanitizeData(c.usage));
    }
}

}  // namespace
}  // namespace accessory
