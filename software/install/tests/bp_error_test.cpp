// Installer errors carry where they were made and are logged; the small
// conversions; dictionary files.

#include "software/install/bp_error.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "platform/log/log.h"
#include "software/install/bp_log.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
using platform::Value;

TEST(InstallerError, DetailsNameTheMakerAndReplaceTheCallersOwn) {
    platform::log::MemorySink sink;
    const Value::Dictionary details{{BPFunctionNameErrorKey, Value("caller")}, {BPPathArgumentErrorKey, Value("/x")}};
    const Error underlying = Error::make(platform::kPOSIXErrorDomain, 2, "No such file");
    const Error e = BP_LOGGED_ERROR(109, &underlying, &details, "Failed %d", 7);
    EXPECT_EQ(e.domain(), BPInstallerErrorDomain);
    EXPECT_EQ(e.code(), 109);
    EXPECT_EQ(e.userInfo().at(BPFunctionNameErrorKey).stringValue(), "TestBody");
    EXPECT_GT(e.userInfo().at(BPSourceFileLineErrorKey).intValue(), 0);
    EXPECT_EQ(e.userInfo().at(BPPathArgumentErrorKey).stringValue(), "/x");
    EXPECT_EQ(e.localizedDescription(), "Failed 7");
    ASSERT_TRUE(e.underlying());
    EXPECT_EQ(e.underlying()->code(), 2);
    const std::string line = std::to_string(e.userInfo().at(BPSourceFileLineErrorKey).intValue());
    EXPECT_TRUE(sink.contains("TestBody: " + line + ": Failed 7 (com.ovrin.error.posix:2 No such file)"));
}

TEST(InstallerError, WithoutAFormatThereIsNoDescriptionButTheErrorIsLogged) {
    platform::log::MemorySink sink;
    const Error e = BP_LOGGED_ERROR(4, nullptr, nullptr, nullptr);
    EXPECT_FALSE(e.userInfo().count(Error::kDescriptionKey));
    EXPECT_EQ(e.code(), 4);
    EXPECT_TRUE(sink.contains(": (null)"));
    // The unlogged builder writes nothing.
    sink.clear();
    (void)BP_ERROR(BPInstallerErrorDomain, 5, nullptr, nullptr, "quiet");
    EXPECT_FALSE(sink.contains("quiet"));
}

TEST(InstallerLog, ThresholdGatesNoticeAndDebugLines) {
    platform::log::MemorySink sink;
    BPLogCloseHandle();
    BP_LOG_NOTICE("notice without a handle");
    BP_LOG_DEBUG("debug without a handle");
    BPLogOpenHandle("com.ovrin.bundleplacerd", 3);
    BP_LOG_NOTICE("notice at three");
    BP_LOG_ERROR("error at three");
    BPLogOpenHandle("com.ovrin.bundleplacerd", 7);
    BP_LOG_DEBUG("debug at seven");
    BPLogCloseHandle();
    EXPECT_TRUE(sink.contains("notice without a handle"));
    EXPECT_FALSE(sink.contains("debug without a handle"));
    EXPECT_FALSE(sink.contains("notice at three"));
    EXPECT_TRUE(sink.contains("TestBody: error at three"));
    EXPECT_TRUE(sink.contains("debug at seven"));
}

TEST(InstallerLog, WithAHelperLogFolderLinesAlsoGoToItsFile) {
    corvel::testing::TempRoot root;
    platform::log::MemorySink sink;
    BPLogOpenHandle("com.ovrin.bundleplacerd", 5);
    BPLogEnableDiskLogging(root.path() + "/logs", 1, 262144);
    BP_LOG_NOTICE("to the disk");
    BP_LOG_DEBUG("not at five");
    BPLogCloseHandle();
    const std::string text = corvel::testing::readFile(root.path() + "/logs/bundle_placement_helper.log");
    EXPECT_NE(text.find("TestBody: to the disk"), std::string::npos) << text;
    EXPECT_EQ(text.find("not at five"), std::string::npos);
    EXPECT_EQ(sink.count("to the disk"), 1u);  // once in the system log too
}

TEST(InstallerConversions, Table) {
    EXPECT_FALSE(BPStringifyObject(nullptr));
    const Value s("text"), n(int64_t{5}), yes("YES"), t(true), zero(0.0);
    EXPECT_EQ(*BPStringifyObject(&s), "text");
    EXPECT_EQ(*BPStringifyObject(&n), n.description());

    EXPECT_TRUE(BPBooleanValue(&t, false));
    EXPECT_TRUE(BPBooleanValue(&n, false));
    EXPECT_FALSE(BPBooleanValue(&zero, true));
    EXPECT_FALSE(BPBooleanValue(&yes, false));  // a string is no number
    EXPECT_TRUE(BPBooleanValue(nullptr, true));

    const Value empty = Value::array();
    const Value mixed(Value::Array{Value("a"), Value(int64_t{1})});
    const Value strings(Value::Array{Value("a"), Value("b")});
    EXPECT_TRUE(BPArrayContainsOnlyClass(empty, Value::Type::String));
    EXPECT_FALSE(BPArrayContainsOnlyClass(mixed, Value::Type::String));
    EXPECT_TRUE(BPArrayContainsOnlyClass(strings, Value::Type::String));

    EXPECT_FALSE(BPArrayifyThing(nullptr, Value::Type::String));
    EXPECT_EQ(BPArrayifyThing(&empty, Value::Type::String)->size(), 0u);
    EXPECT_EQ(*BPArrayifyThing(&s, Value::Type::String), Value::Array{s});
    EXPECT_FALSE(BPArrayifyThing(&mixed, Value::Type::String));
    EXPECT_FALSE(BPArrayifyThing(&n, Value::Type::String));
}

TEST(InstallerDictionaryFile, OnlyADictionaryRootReads) {
    corvel::testing::TempRoot root;
    const std::string dict = root.path() + "/d.plist", array = root.path() + "/a.plist", junk = root.path() + "/j";
    Error error;
    ASSERT_TRUE(BP_writeToURL(Value::Dictionary{{"k", Value("v")}}, dict, platform::plist::Format::Binary, true, &error));
    ASSERT_TRUE(platform::plist::writeFileAtomically(array, Value(Value::Array{Value("x")}), platform::plist::Format::Xml));
    std::ofstream(junk) << "<<<";
    auto read = BP_dictionaryWithContentsOfURL(dict, &error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("k").stringValue(), "v");
    for (const std::string &bad : {array, junk}) {
        error = Error();
        EXPECT_FALSE(BP_dictionaryWithContentsOfURL(bad, &error));
        EXPECT_EQ(error.domain(), kBPGeneralErrorDomain);
        EXPECT_EQ(error.code(), kBPPropertyListReadCorruptError);
        EXPECT_TRUE(error.userInfo().empty());
    }
    EXPECT_FALSE(BP_dictionaryWithContentsOfURL(root.path() + "/missing", &error));
    EXPECT_EQ(error.domain(), platform::kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), ENOENT);
}

// A pipe or a device in a file's place is refused at once, not read.
TEST(InstallerDictionaryFile, APipeOrADeviceIsNoDictionaryFile) {
    corvel::testing::TempRoot root;
    const std::string pipe = root.path() + "/p.plist", device = root.path() + "/z.plist";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
    // A writer that answers whoever opens the pipe for reading.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The reader may close before the write: that write fails, and
        // ends nothing else.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        while (!stop) {
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                std::this_thread::yield();
                continue;
            }
            const std::string text =
                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist>";
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
            return;
        }
    });
    for (const std::string &path : {pipe, device}) {
        SCOPED_TRACE(path);
        Error error;
        EXPECT_FALSE(BP_dictionaryWithContentsOfURL(path, &error));
        EXPECT_EQ(error.domain(), platform::kPOSIXErrorDomain);
        EXPECT_EQ(error.code(), EINVAL);
    }
    stop = true;
    writer.join();
}

}  // namespace
