// The sandbox's upcall to homesilod over its seqpacket socket: the launcher
// holds the socket and starts homesilod at the first upcall. The launcher is
// the kernel side for the sandboxed programs it starts; this test is too (it
// holds the kernel-upcall entitlement, or not).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/packbuff.h"
#include "platform/sandbox/upcall.h"
#include "platform/value/plist.h"
#include "software/containers/upcall_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace sb = platform::sandbox;
using corvel::testing::ChildProcess;
using corvel::testing::selfPath;
using corvel::testing::waitUntil;
using platform::Value;
using namespace software;
using namespace platform::sandbox;
using namespace std::chrono_literals;


// Runs the real launcher in a temporary root, with an entitlement policy that decides who counts
// as the kernel. Tests put their files in place, call startLauncher(), then talk to homesilod
// through upcalls or watch what the launcher does; TearDown checks that the launcher ends cleanly.
class HomesilodUpcallE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        policy(false);
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "homesilod", HOMESILOD_LAUNCH_PLIST, HOMESILOD_PATH));
    }
    void startLauncher() {
        fs::create_directories(fs::path(launcherLog()).parent_path());
        launcher_ = ChildProcess::startWithOutputIn(launcherLog(), LAUNCHD_PATH);
        // Also stops waiting when the launcher has died, so a failed start is reported with its
        // log at once and not after 30 s.
        ASSERT_TRUE(waitUntil([this] { return upcallAccepting() || !launcher_.running(); }, 30s))
            << corvel::testing::readFile(launcherLog());
        ASSERT_TRUE(upcallAccepting()) << "the launcher ended: " << corvel::testing::readFile(launcherLog());
    }
    // The socket's file is there a moment before the launcher listens on it.
    static bool upcallAccepting() {
        const std::string path = sb::upcallSocketPath(kHSMUpcallServiceName);
        sockaddr_un a{};
        // Leaves room for the terminating NUL that the copy below includes: on Linux sun_path
        // holds 108 bytes, so a path of 107 fits and one of 108 is turned down.
        if (path.size() >= sizeof a.sun_path) return false;
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        // The type has to match the listener's: connecting a stream socket to a seqpacket one
        // fails even while it is listening.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // A completed connect is the whole probe; no message is sent on it.
        const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        return up;
    }
    void TearDown() override {
        // Covers a test that failed before its launcher was started, or whose launcher has already
        // ended.
        if (!launcher_.running()) return;
        launcher_.signal(SIGTERM);
        auto status = launcher_.wait(20s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << corvel::testing::readFile(launcherLog());
    }
    std::string launcherLog() const { return root_.resolve("/tmp/launchd.log"); }
    // Writes the entries of both programs every time, so granting this program the entitlement
    // does not drop the launcher's. It may be called again while homesilod runs, and the next
    // upcall is expected to follow the new policy.
    void policy(bool kernel) {
        Value::Dictionary self, launcher;
        if (launcherIsKernel_) launcher[sb::kKernelUpcallEntitlement] = Value(true);
        if (kernel) self[sb::kKernelUpcallEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), self}, {LAUNCHD_PATH, launcher}}));
    }
    static sb::UpcallMessage request(std::initializer_list<std::pair<uint16_t, std::string>> strings) {
        sb_packbuff *b = sb_packbuff_new(256);
        for (const auto &[key, value] : strings) sb_packbuff_pack_string(b, key, value.c_str(), value.size());
        // Packed for every request, so even request({}) carries a persona.
        sb_packbuff_pack_uint32(b, CM_KERN_REQUEST_PERSONA_ID, 501);
        sb::UpcallMessage m;
        m.msgId = kHSMUpcallGetProcessContainers;
        m.descriptorCount = 1;
        // The bytes are copied out because the buffer is freed before the message is returned.
        m.memory = std::vector<uint8_t>(sb_packbuff_get_bytes(b), sb_packbuff_get_bytes(b) + sb_packbuff_get_size(b));
        m.dataCount = static_cast<uint32_t>(m.memory->size());
        sb_packbuff_free(b);
        return m;
    }
    // Turns a reply into text by item type, the status as decimal, so 1 compares as "1". A
    // repeated type keeps its last value. A reply without memory gives an empty map, in which a
    // lookup with [] reads as an empty string.
    static std::map<uint16_t, std::string> items(const sb::UpcallMessage &reply) {
        std::map<uint16_t, std::string> out;
        if (!reply.memory) return out;
        auto bytes = *reply.memory;
        // Reads in place from the local copy, which must outlive b. With SB_PACKBUFF_DEALLOC_NONE
        // the vector keeps ownership, and freeing b leaves the bytes alone.
        sb_packbuff *b = sb_packbuff_init_with_buffer(bytes.data(), bytes.size(), true, SB_PACKBUFF_DEALLOC_NONE);
        uint16_t type = 0;
        int e = 0;
        // Ends when no further item type can be read or an unpack reports an error; items read
        // before that are kept.
        while (!e && sb_packbuff_get_item_value_type(b, &type)) {
            if (type == CM_KERN_REPLY_STATUS) {
                out[type] = std::to_string(sb_packbuff_unpack_uint32(b, &e));
            } else {
                size_t n = 0;
                const char *s = sb_packbuff_unpack_string(b, &n, &e);
                out[type] = s ? s : "";
            }
        }
        sb_packbuff_free(b);
        return out;
    }

    // Describes a sandboxed job that records its HOME and TMPDIR in the file out. The argument
    // after the -c script becomes the shell's $0, which is how the script learns the path. It
    // writes to "$0.part" and renames, so once out exists both lines are complete.
    void writeSandboxedTool(const std::string &out) {
        fs::create_directories(fs::path(out).parent_path());
        Value::Dictionary d{
            {"Label", Value("com.ex.sandboxed-tool")},
            {"Program", Value("/bin/sh")},
            {"ProgramArguments",
             Value(Value::Array{Value("/bin/sh"), Value("-c"),
                                Value("printf '%s\\n%s\\n' \"$HOME\" \"$TMPDIR\" > \"$0.part\" && mv \"$0.part\" \"$0\""),
                                Value(out)})},
            {"RunAtLoad", Value(true)},
            {"Sandboxed", Value(true)},
        };
        // RunAtLoad starts the job when the launcher loads it, so this has to be written before
        // startLauncher().
        const std::string folder = platform::paths::resolve(platform::launch::kLaunchDescriptionFolder);
        ASSERT_TRUE(
            platform::plist::writeFileAtomically(folder + "/sandboxed.plist", Value(d), platform::plist::Format::Xml));
    }

    // Declared before launcher_, so it is destroyed after it: the root outlasts the object for the
    // process that uses it.
    corvel::testing::TempRoot root_;
    // Read by policy() alone; a change takes effect when policy() is called again.
    bool launcherIsKernel_ = true;
    ChildProcess launcher_;
};

TEST_F(HomesilodUpcallE2E, OnlyTheKernelGetsAProcesssContainersWhichAreMadeForIt) {
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    platform::Error error;
    // Not the kernel: refused, nothing made.
    auto refused = sb::sendUpcall(kHSMUpcallServiceName, request({{CM_KERN_REQUEST_CODE_SIGNATURE_ID, "com.ex.sandboxed"}}),
                                  30s, &error);
    ASSERT_TRUE(refused) << error.description();
    // A reply's id is the request's plus 100, for a refusal too; the outcome is in returnCode.
    EXPECT_EQ(refused->msgId, kHSMUpcallGetProcessContainers + 100);
    EXPECT_EQ(refused->returnCode, 5);
    EXPECT_FALSE(refused->memory);
    const std::string apps = root_.resolve("/private/var/mobile/Containers/Data/Application");
    // A folder that does not exist makes the iterator an end iterator, so a missing folder and an
    // empty one both count 0.
    auto count = [&] {
        std::error_code ec;
        return std::distance(fs::directory_iterator(apps, ec), fs::directory_iterator());
    };
    EXPECT_EQ(count(), 0);

    // homesilod has already answered one upcall by now; the new policy must hold for the next
    // without a restart.
    policy(true);
    auto reply = sb::sendUpcall(kHSMUpcallServiceName,
                                request({{CM_KERN_REQUEST_CODE_SIGNATURE_ID, "com.ex.sandboxed"},
                                         {CM_KERN_REQUEST_APP_GROUP_ID, "group.com.ex.sandboxed"}}),
                                30s, &error);
    ASSERT_TRUE(reply) << error.description();
    ASSERT_EQ(reply->returnCode, 0);
    ASSERT_TRUE(reply->memory);
    EXPECT_EQ(reply->dataCount, reply->memory->size());
    auto got = items(*reply);
    EXPECT_EQ(got[CM_KERN_REPLY_STATUS], "1");
    // The user's home, not the container: the container's path comes as a separate item,
    // CM_KERN_REPLY_DATA.
    EXPECT_EQ(got[CM_KERN_REPLY_HOME], root_.resolve("/private/var/mobile"));
    const std::string data = got[CM_KERN_REPLY_DATA];
    // rfind(prefix, 0) == 0 tests for a leading match. The container's own folder name is not
    // known beforehand, so just its parent is compared.
    EXPECT_EQ(data.rfind(apps + "/", 0), 0u) << data;
    EXPECT_TRUE(fs::is_directory(data + "/Library"));
    EXPECT_EQ(got[CM_KERN_REPLY_TEMPORARY], data + "/tmp");
    EXPECT_EQ(got[CM_KERN_REPLY_GROUP_ID], "group.com.ex.sandboxed");
    EXPECT_TRUE(fs::is_directory(got[CM_KERN_REPLY_GROUP_PATH]));

    // Asked again, the same container.
    auto again = sb::sendUpcall(kHSMUpcallServiceName, request({{CM_KERN_REQUEST_CODE_SIGNATURE_ID, "com.ex.sandboxed"}}),
                                30s, &error);
    ASSERT_TRUE(again);
    EXPECT_EQ(items(*again)[CM_KERN_REPLY_DATA], data);
    // A message id outside the routine gets no answer; the next one is refused.
    sb::UpcallMessage unserved = request({});
    // This program holds the entitlement here, so the refusal is due to the id and not to the
    // sender.
    unserved.msgId = kHSMUpcallGetProcessContainers + 1;
    auto bad = sb::sendUpcall(kHSMUpcallServiceName, unserved, 30s, &error);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->returnCode, kHSMUpcallBadId);
}

// A sandboxed program under the launcher runs with HOME and TMPDIR in the
// data container homesilod (started on demand by the launcher's own upcall)
// made for it; an unsigned program is known by its label.
TEST_F(HomesilodUpcallE2E, TheLauncherStartsASandboxedProgramInItsDataContainer) {
    const std::string out = root_.resolve("/tmp/sandboxed-env");
    writeSandboxedTool(out);
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    // The wait spans the launcher's upcall, homesilod's start on demand and the job's own run,
    // hence the longer limit.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(out); }, 60s));
    std::ifstream in(out);
    std::string home, tmp;
    std::getline(in, home);
    std::getline(in, tmp);
    const std::string apps = root_.resolve("/private/var/mobile/Containers/Data/Application");
    // Unlike the reply's home item in the test above, the HOME given to a sandboxed program is its
    // data container.
    EXPECT_EQ(home.rfind(apps + "/", 0), 0u) << home;
    EXPECT_TRUE(fs::is_directory(home + "/Library")) << home;
    EXPECT_EQ(tmp, home + "/tmp");
    EXPECT_TRUE(fs::is_directory(tmp));

    // The container is the one the kernel gets for that identifier.
    policy(true);
    platform::Error error;
    auto reply = sb::sendUpcall(kHSMUpcallServiceName,
                                request({{CM_KERN_REQUEST_CODE_SIGNATURE_ID, "com.ex.sandboxed-tool"}}), 30s, &error);
    ASSERT_TRUE(reply) << error.description();
    EXPECT_EQ(items(*reply)[CM_KERN_REPLY_DATA], home);
}

// A launcher that is not the kernel gets no containers, and the sandboxed
// program is not started without them.
TEST_F(HomesilodUpcallE2E, WithoutItsContainersASandboxedProgramDoesNotStart) {
    launcherIsKernel_ = false;
    // SetUp has already written a policy that entitles the launcher, so it is rewritten after the
    // flag changes and before the launcher starts.
    policy(false);
    const std::string out = root_.resolve("/tmp/sandboxed-env");
    writeSandboxedTool(out);
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    // A file that never appears cannot be waited for. The log line shows that the launcher has
    // reached its decision, which gives the later check for the missing file its meaning.
    ASSERT_TRUE(waitUntil(
        [&] {
            return corvel::testing::readFile(launcherLog()).find("com.ex.sandboxed-tool: no containers for") !=
                   std::string::npos;
        },
        60s));
    // The same code that the unentitled sender receives in the first test.
    EXPECT_NE(corvel::testing::readFile(launcherLog()).find("return code 5"), std::string::npos);
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
