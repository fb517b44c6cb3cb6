// avhostd as its clients meet it. Launched on demand, it posts that it is
// up, starts the media framework's server, and serves a sample-library
// item's packets through the shared region; run without the framework it
// still posts and serves, shrugs off SIGHUP and SIGPIPE, and ends with 0 on
// SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/audio/audio_file.h"
#include "platform/ipc/connection.h"
#include "platform/medialib/persistent_url.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace audio = platform::audio;

namespace {

// Talks to avhostd over its message connection and checks its replies, its posted name, the shared
// region and its log lines. request() builds each message, ask() sends it and waits, and
// statusOf() reads the result; connect() has to come before the first ask(). One test goes through
// the launcher and the sample library, the other starts the program directly. Both use the same
// process-wide root, so each clears what an earlier run could have left there: the log in one, the
// framework in the other.
constexpr auto kWait = 60s;
constexpr const char *kService = "com.ovrin.audio.AudioFileServer";
constexpr uint64_t kSampleItem = 0x5A01;  // the sample library's first song
constexpr int64_t kBadOperation = 0x216F7072;
constexpr const char *kOrbitonPath = "/System/Library/PrivateFrameworks/Orbiton.framework/Orbiton";

// Packs four characters with the first in the highest byte: "open" gives 0x6F70656E. The parameter
// is an array of five, four characters and the closing zero, so a literal of another length does
// not compile. The uint8_t casts keep a negative char from spreading its sign into the higher
// bytes.
constexpr uint64_t code(const char (&c)[5]) {
    return uint64_t(uint8_t(c[0])) << 24 | uint64_t(uint8_t(c[1])) << 16 | uint64_t(uint8_t(c[2])) << 8 |
           uint64_t(uint8_t(c[3]));
}

// The type is stored last, so it replaces any "type" among the keys passed in.
Value request(const char (&type)[5], Value::Dictionary keys = {}) {
    keys["type"] = Value(code(type));
    return Value(std::move(keys));
}

// The URL travels as bytes with a closing zero, not as a string value: a 10-character URL is sent
// as 11 bytes.
Value openRequest(const std::string &url) {
    platform::Bytes text(url.begin(), url.end());
    text.push_back(0);
    return request("open", {{"data", Value(std::move(text))}});
}

// Counts four bytes to a packet, so 4096 packets ask for 16384 bytes. The start is given in
// packets, not bytes.
Value readRequest(uint64_t packets, int64_t start) {
    return request("read",
                   {{"numbytes", Value(packets * 4)}, {"numpackets", Value(packets)}, {"startingPacket", Value(start)}});
}

// The launcher's word that the job of this label ended with status 0.
bool exitedCleanly(const std::string &log, const std::string &label) {
    // Both pieces must stand on one line, or another job's clean exit would count for this one.
    // The ": " after the label keeps a label from matching a longer one that begins with it.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("<launch " + label + ": ") != std::string::npos &&
            line.find("> exited with status 0") != std::string::npos)
            return true;
    return false;
}

// A reply without a status gives -12345, which equals none of the statuses the tests expect, so it
// fails the comparison instead of passing as 0.
int64_t statusOf(const Value &reply) { return reply.get("status") ? reply.get("status")->intValue(-1) : -12345; }

class AvhostdE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = &corvel::testing::processTempRoot();
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            *root_, {{self, {{"com.ovrin.corvel-mediad.library", Value(true)}}},
                     {MEDIACTL_PATH, {{"com.ovrin.corvel-mediad.control", Value(true)}}}}));
        // Registered before either test starts avhostd, so that its post comes after the
        // registration.
        ASSERT_EQ(platform::notify::registerCheck("com.ovrin.avhostd.up", &upToken_), 0u);
    }
    void TearDown() override {
        // Null when a test ended before connect(), or once the first test has let go of its
        // connection itself.
        if (client_) client_->cancel();
        platform::notify::cancel(upToken_);
    }

    void connect() {
        client_ = platform::ipc::Connection::createForService(kService, nullptr);
        ASSERT_TRUE(client_);
        client_->setEventHandler([](const Value &) {});
        client_->activate();
    }
    Value ask(const Value &message) { return client_->sendWithReplySync(message, kWait); }
    bool postedUp() {
        bool posted = false;
        return platform::notify::check(upToken_, &posted) == 0 && posted;
    }

    corvel::testing::TempRoot *root_ = nullptr;
    int upToken_ = -1;
    std::shared_ptr<platform::ipc::Connection> client_;
};

TEST_F(AvhostdE2ETest, LaunchedOnDemandItServesASampleItemsPacketsThroughTheRegion) {
    const std::string deliverables = DELIVERABLES_DIR;
    ASSERT_TRUE(corvel::testing::installLaunchDescription(*root_, "avhostd", deliverables + "/avhostd/launch.plist",
                                                          AVHOSTD_PATH));
    ASSERT_TRUE(corvel::testing::installLaunchDescription(
        *root_, "corvel-mediad", deliverables + "/corvel-mediad/launch.plist", MEDIAD_PATH));
    ASSERT_TRUE(corvel::testing::installLaunchDescription(
        *root_, "corvel-mediactl", deliverables + "/corvel-mediactl/launch.plist", MEDIACTL_PATH));
    const std::string framework = root_->resolve(kOrbitonPath);
    // copy_file does not create missing folders, so the part of the path before the last slash is
    // made first.
    ASSERT_TRUE(platform::paths::makeDirectories(framework.substr(0, framework.rfind('/'))));
    std::filesystem::copy_file(ORBITON_PATH, framework, std::filesystem::copy_options::overwrite_existing);

    const std::string log = root_->path() + "/launcher.log";
    std::filesystem::remove(log);  // an earlier run's lines would answer the waits below
    ChildProcess launcher = corvel::testing::startLauncher(LAUNCHD_PATH, log);
    // The sample library's songs and their audio, made at the launcher's start.
    const std::string file = platform::medialib::audioFilePathForItem(kSampleItem);
    // The sample job's clean exit is the sign that the library is filled; only then is the item's
    // file looked for and opened.
    ASSERT_TRUE(waitUntil([&] { return exitedCleanly(readFile(log), "com.ovrin.corvel-mediactl.sample"); }, kWait))
        << readFile(log);
    ASSERT_TRUE(std::filesystem::exists(file)) << readFile(log);

    connect();
    const Value opened = ask(openRequest(platform::medialib::persistentURLForItem(kSampleItem)));
    ASSERT_EQ(statusOf(opened), 0) << opened.description() << readFile(log);
    // Checked without waiting: the post and the two log lines are expected to be there by the time
    // the open is answered.
    EXPECT_TRUE(postedUp());
    EXPECT_NE(readFile(log).find("Have Zorp: 1"), std::string::npos);
    EXPECT_NE(readFile(log).find("Orbiton: ZorpMediaServerStart"), std::string::npos);

    const Value format = ask(request("prop", {{"selector", Value(code("dfmt"))}}));
    ASSERT_EQ(statusOf(format), 0);
    EXPECT_EQ(format.get("data")->asData()->size(), 40u);
    const Value info = ask(request("prop", {{"selector", Value(code("info"))}}));
    ASSERT_EQ(statusOf(info), 0);
    // A binary property list begins with these eight bytes.
    EXPECT_EQ(std::string(info.get("data")->asData()->begin(), info.get("data")->asData()->begin() + 8), "bplist00");

    // What libsndfile decodes of the same file, in this process.
    audio::AudioFileID direct = nullptr;
    ASSERT_EQ(audio::AudioFileOpenURL(file, audio::kAudioFileReadPermission, 0, &direct), 0);
    // Room for both reads below: 2 * 4096 packets * 4 bytes is 32768 bytes. The first half is
    // compared after the first read, the second half after the second.
    std::vector<char> expected(2 * 4096 * 4);
    uint32_t bytes = static_cast<uint32_t>(expected.size());
    ASSERT_EQ(audio::AudioFileReadBytes(direct, false, 0, &bytes, expected.data()), 0);
    audio::AudioFileClose(direct);

    const Value first = ask(readRequest(4096, 0));
    ASSERT_EQ(statusOf(first), 0);
    ASSERT_TRUE(first.get("bufFD") && first.get("bufFD")->isFd());
    const size_t size = first.get("bufsize")->uintValue();
    // MAP_SHARED lets this one mapping show what avhostd writes later, which the second read
    // relies on.
    void *region = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, first.get("bufFD")->asFd()->get(), 0);
    ASSERT_NE(region, MAP_FAILED);
    // A copy of the first 20 bytes as they stand after the first read; the last word matches the
    // 4096 packets asked for. The packet data begins at byte 32.
    uint32_t header[5];
    std::memcpy(header, region, sizeof header);
    EXPECT_EQ(header[0], 1u);
    EXPECT_EQ(header[2] % 16, 0u);
    EXPECT_EQ(header[4], 4096u);
    const char *data = static_cast<const char *>(region) + 32;
    EXPECT_EQ(std::memcmp(data, expected.data(), 4096 * 4), 0);
    const Value second = ask(readRequest(4096, 4096));
    ASSERT_EQ(statusOf(second), 0);
    // The descriptor comes only with the first read. The second read's packets replace the first's
    // at the same place in the region, so the same pointer now has to match the second half of
    // expected.
    EXPECT_FALSE(second.contains("bufFD"));
    EXPECT_EQ(std::memcmp(data, expected.data() + 4096 * 4, 4096 * 4), 0);
    ::munmap(region, size);

    // With one item open, another item's URL is refused with kBadOperation, while a file URL gets
    // -43. The 16-packet read between them shows that the refused open left the first item
    // readable.
    EXPECT_EQ(statusOf(ask(openRequest(platform::medialib::persistentURLForItem(kSampleItem + 1)))), kBadOperation);
    EXPECT_EQ(statusOf(ask(readRequest(16, 0))), 0);
    EXPECT_EQ(statusOf(ask(openRequest("file:///etc/hostname"))), -43);

    // Let go before the launcher is told to stop; the reset keeps TearDown from cancelling it a
    // second time.
    client_->cancel();
    client_.reset();
    launcher.signal(SIGTERM);
    // The log is searched only after the launcher has ended, when the shutdown lines are due to be
    // in it.
    EXPECT_TRUE(launcher.wait(30s).has_value());
    EXPECT_NE(readFile(log).find("Orbiton: ZorpMediaServerStop"), std::string::npos) << readFile(log);
    EXPECT_NE(readFile(log).find("main exiting with return code: 0"), std::string::npos) << readFile(log);
    EXPECT_TRUE(exitedCleanly(readFile(log), "com.ovrin.avhostd")) << readFile(log);
    std::filesystem::remove(framework);
}

TEST_F(AvhostdE2ETest, WithoutTheFrameworkItServesIgnoresHangUpAndPipeAndEndsWithZeroOnTerm) {
    // Removing a file that is not there is no error, so this test also runs alone or first.
    std::filesystem::remove(root_->resolve(kOrbitonPath));
    auto host = corvel::testing::LoggedProcess::start(*root_, "avhostd-plain", AVHOSTD_PATH);
    // No launcher holds the socket here, so one that accepts means avhostd itself is listening.
    const std::string socket = platform::paths::runtimeDir() + "/" + kService;
    ASSERT_TRUE(waitUntil([&] { return corvel::testing::socketAccepting(socket); }, kWait)) << host.text();
    EXPECT_TRUE(postedUp());
    EXPECT_TRUE(host.logged("Have Zorp: 0"));
    EXPECT_TRUE(host.logged("REALLY BAD: Can't find Orbiton framework"));
    connect();
    // Closing with nothing open answers 0, which makes it a handy probe in the loop below: by
    // default either signal would end the process, so an answer shows it lived on.
    EXPECT_EQ(statusOf(ask(request("clos"))), 0);
    for (int signal : {SIGHUP, SIGPIPE}) {
        host.process.signal(signal);
        EXPECT_EQ(statusOf(ask(request("clos"))), 0) << signal;
        EXPECT_TRUE(host.process.running());
    }
    host.process.signal(SIGTERM);
    const auto status = host.process.wait(kWait);
    ASSERT_TRUE(status.has_value()) << host.text();
    // WIFEXITED tells a return from main apart from death by the signal itself, which would leave
    // no exit status to read.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << host.text();
    EXPECT_TRUE(host.logged("main exiting with return code: 0")) << host.text();
}

}  // namespace
