/*
 * Exercises the sandbox calls in process and compares their answers with what they recorded or
 * wrote to disk. Extension tokens are issued, then consumed or verified; user state items,
 * container mappings and the profile are set, then read back. Access checks follow one path: write
 * a policy plist keyed by executable path under a temporary data root, then ask about a pid,
 * either this process or a forked child. The records of consumed tokens and sent items outlast a
 * single test, so tests look at the newest entry or count from a size taken at the start.
 */
#include "platform/sandbox/sandbox.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <cstring>
#include <thread>
#include <atomic>
#include <fcntl.h>
#include <sys/un.h>
#include <sys/socket.h>

#include <csignal>

#include "platform/codesign/audit_token.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;

// The path holds ';', which also separates a token's fields, so it comes back whole only if
// issuing encodes it. A handle is good for one release; the second finds nothing.
TEST(SandboxTest, AnIssuedTokenIsConsumedReleasedAndRecorded) {
    const std::string token = sandbox::issueFileReadExtension("com.ovrin.test.read", "/var/x;y/z");
    ASSERT_FALSE(token.empty());
    const int64_t handle = sandbox::consumeExtension(token);
    ASSERT_GT(handle, 0);
    auto records = sandbox::consumedExtensions();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().path, "/var/x;y/z");
    EXPECT_EQ(records.back().extensionClass, "com.ovrin.test.read");
    EXPECT_TRUE(sandbox::releaseExtension(handle));
    EXPECT_FALSE(sandbox::releaseExtension(handle));
}

TEST(SandboxTest, CanonicalFileTokensNameTheResolvedPathAndServiceTokensTheService) {
    corvel::testing::TempRoot root;
    const std::string real = root.path() + "/real";
    std::filesystem::create_directories(real);
    std::filesystem::create_symlink(real, root.path() + "/link");
    // The token is issued for the link but must carry the folder behind it, since the canonical
    // flag resolves the path at issue time.
    const std::string file = sandbox::issueFileReadExtension(sandbox::kAppSandboxReadClass, root.path() + "/link",
                                                             sandbox::kExtensionCanonical);
    ASSERT_GT(sandbox::consumeExtension(file), 0);
    EXPECT_EQ(sandbox::consumedExtensions().back().path, std::filesystem::canonical(real).string());
    // ".." after a link is taken from where the link leads, as realpath takes it.
    std::filesystem::create_directories(real + "/inner");
    // Step by step: link leads to real, inner and ".." come back to real, and the last inner gives
    // real/inner.
    const std::string up = sandbox::issueFileReadExtension(sandbox::kAppSandboxReadClass,
                                                           root.path() + "/link/inner/../inner",
                                                           sandbox::kExtensionCanonical);
    ASSERT_GT(sandbox::consumeExtension(up), 0);
    EXPECT_EQ(sandbox::consumedExtensions().back().path, std::filesystem::canonical(real + "/inner").string());
    // A canonical path needs something on disk to resolve, so a missing one gives an empty token
    // and not one for the name as written.
    EXPECT_TRUE(sandbox::issueFileReadExtension(sandbox::kAppSandboxReadClass, root.path() + "/none",
                                                sandbox::kExtensionCanonical)
                    .empty());

    // A lookup token uses the same record as a file token: the service name comes back in the path
    // field, unresolved.
    const std::string service = sandbox::issueMachLookupExtension("com.ovrin.addonindex.plugin-service", "com.example.widget");
    ASSERT_GT(sandbox::consumeExtension(service), 0);
    EXPECT_EQ(sandbox::consumedExtensions().back().path, "com.example.widget");
    EXPECT_EQ(sandbox::consumedExtensions().back().extensionClass, "com.ovrin.addonindex.plugin-service");
    EXPECT_TRUE(sandbox::issueMachLookupExtension("c", "").empty());
}

// Each text breaks one thing: fields are missing, "zz" is not hex, "616" has an odd number of
// digits, the prefix is another, or "6100" would put a NUL inside the path. Consuming answers -1,
// which cannot be mistaken for a handle, as those are above zero.
TEST(SandboxTest, TextThatIsNoTokenIsRefused) {
    for (const char *bad : {"", "sbx1;", "sbx1;c;zz;00", "sbx1;c;616;00", "other;c;61;00", "sbx1;c;6100;00"})
        EXPECT_EQ(sandbox::consumeExtension(bad), -1) << bad;
    EXPECT_TRUE(sandbox::issueFileReadExtension("c", "").empty());
}

}  // namespace

TEST(SandboxTest, UserStateItemsAreRecordedOnlyWhenTheirBufferIsSent) {
    // Other tests in the same process may have sent items, so the counts below are relative to
    // this one.
    const size_t before = platform::sandbox::sentUserStateItems().size();
    auto buffer = platform::sandbox::userStateItemBufferCreate();
    ASSERT_TRUE(buffer);
    const char home[] = "/var/home";
    // sizeof counts the NUL, so ten bytes are stored for nine characters; the value is kept by
    // length, not as a C string.
    EXPECT_EQ(platform::sandbox::userStateItemSet(buffer.get(), 503, 18, home, sizeof(home)), 0);
    // Null with length 0 is a proper empty value and is recorded. Null with length 4 claims bytes
    // that do not exist, so it gets EINVAL and adds no item.
    EXPECT_EQ(platform::sandbox::userStateItemSet(buffer.get(), 503, 20, nullptr, 0), 0);
    EXPECT_EQ(platform::sandbox::userStateItemSet(buffer.get(), 503, 19, nullptr, 4), EINVAL);
    EXPECT_EQ(platform::sandbox::userStateItemSet(nullptr, 503, 16, nullptr, 0), EINVAL);
    EXPECT_EQ(platform::sandbox::sentUserStateItems().size(), before);
    ASSERT_EQ(platform::sandbox::userStateItemBufferSend(buffer.get()), 0);
    auto sent = platform::sandbox::sentUserStateItems();
    // Of the four sets two were accepted, and they arrive in the order they were set.
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].type, 18u);
    EXPECT_EQ(sent[before].value.size(), sizeof(home));
    EXPECT_TRUE(sent[before + 1].value.empty());
    EXPECT_EQ(platform::sandbox::userStateItemBufferSend(nullptr), EINVAL);
}

namespace {

TEST(SandboxTest, ASandboxedProcessReadsOnlyTheSystemsFolders) {
    const std::string system = platform::paths::resolve("/System/Library/x");
    const std::string repo = platform::paths::resolve("/private/var/FetchAsset/Assets/a");
    // The rows cover the ways a prefix test could go wrong. "/Systematic" starts with the same
    // letters as "/System" but is another folder, "/System/../private" starts inside and leads
    // out, and a relative path has no fixed place at all. Without a sandbox the answer is yes even
    // for the asset path.
    struct Case {
        bool sandboxed;
        std::string path;
        bool may;
    } cases[] = {
        {false, repo, true},
        {true, repo, false},
        {true, system, true},
        {true, platform::paths::resolve("/Systematic/x"), false},
        {true, platform::paths::resolve("/System/../private/var/x"), false},
        {true, "relative/System", false},
    };
    for (const auto &c : cases) EXPECT_EQ(platform::sandbox::mayReadPath(c.sandboxed, c.path), c.may) << c.path;
}

}  // namespace
TEST(SandboxTest, ContainerMappingsAreRecordedUnderTheDataRootPerUserAndItemType) {
    namespace sandbox = platform::sandbox;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sbx-mappings-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    ::setenv("CORVEL_ROOT", tmpl, 1);
    const std::string a = "/var/mobile/Containers/Data/Application/A";
    EXPECT_EQ(sandbox::userContainerMappingSet(501, sandbox::kContainerItemTypeData, "com.ex.app", &a), 0);
    EXPECT_EQ(sandbox::userContainerMapping(501, sandbox::kContainerItemTypeData, "com.ex.app"), a);
    // User, item type and identifier together form the key: the same identifier under another
    // type, or under user 0, finds nothing.
    EXPECT_FALSE(sandbox::userContainerMapping(501, sandbox::kContainerItemTypeAppGroup, "com.ex.app"));
    EXPECT_FALSE(sandbox::userContainerMapping(0, sandbox::kContainerItemTypeData, "com.ex.app"));
    // A null path removes the mapping and still returns 0; the lookup after it comes back empty.
    EXPECT_EQ(sandbox::userContainerMappingSet(501, sandbox::kContainerItemTypeData, "com.ex.app", nullptr), 0);
    EXPECT_FALSE(sandbox::userContainerMapping(501, sandbox::kContainerItemTypeData, "com.ex.app"));
    // The path is good in both calls, so it is the item type 3 and then the empty identifier that
    // earn EINVAL.
    EXPECT_EQ(sandbox::userContainerMappingSet(501, 3, "com.ex.app", &a), EINVAL);
    EXPECT_EQ(sandbox::userContainerMappingSet(501, sandbox::kContainerItemTypeData, "", &a), EINVAL);
    // With an error code remove_all does not throw, so a failed cleanup cannot fail the test.
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    ::unsetenv("CORVEL_ROOT");
}

namespace {

using platform::Value;

TEST(SandboxProfileTest, TheTemporaryDirectoryEndsWithTheSuffixAndTheProfileIsRecorded) {
    corvel::testing::TempRoot root;
    // The suffix becomes one folder name at the end of the path, so it may be neither empty nor
    // contain a slash.
    EXPECT_FALSE(platform::sandbox::setUserDirSuffix(""));
    EXPECT_FALSE(platform::sandbox::setUserDirSuffix("a/b"));
    ASSERT_TRUE(platform::sandbox::setUserDirSuffix("com.ovrin.test.sandboxed"));
    char buffer[1024];
    // The result is the size the whole path needs with its NUL, whatever the buffer's size. Eight
    // bytes receive seven characters and a NUL, and the same size comes back, so a caller can tell
    // it was cut short and try again with enough room.
    const size_t needed = platform::sandbox::userTempDirectory(buffer, sizeof buffer);
    const std::string expected =
        root.resolve("/var/folders") + "/" + std::to_string(::geteuid()) + "/T/com.ovrin.test.sandboxed/";
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(needed, expected.size() + 1);
    char small[8];
    EXPECT_EQ(platform::sandbox::userTempDirectory(small, sizeof small), needed);
    EXPECT_EQ(std::string(small), expected.substr(0, 7));
    // A null buffer of size 0 gives 0, so it cannot be used to ask for the size.
    EXPECT_EQ(platform::sandbox::userTempDirectory(nullptr, 0), 0u);

    std::string text;
    EXPECT_EQ(platform::sandbox::sandboxInit("", &text), -1);
    EXPECT_FALSE(text.empty());
    // Applying a profile is once per process: the same name again is accepted, another is refused
    // and leaves the first in force. A further test in this binary that applies a different name
    // would therefore fail after this one.
    EXPECT_EQ(platform::sandbox::sandboxInit("com.ovrin.test.sandboxed", &text), 0);
    EXPECT_EQ(platform::sandbox::sandboxInit("com.ovrin.test.sandboxed", &text), 0);
    EXPECT_EQ(platform::sandbox::sandboxInit("com.ovrin.test.other", &text), -1);
    EXPECT_EQ(platform::sandbox::appliedProfile(), "com.ovrin.test.sandboxed");
}

TEST(SandboxCheckTest, ThePolicyFileSaysWhoIsSandboxedAndWhatTheyMayDo) {
    corvel::testing::TempRoot root;
    // The policy is keyed by the path the kernel reports for the running program, so the test
    // takes its own key from the same link.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // No policy: nobody is sandboxed.
    EXPECT_EQ(platform::sandbox::sandboxCheck(::getpid()), 0);
    // The answer tells whether something is denied: 0 is allowed, 1 is denied, -1 is an error with
    // errno set. Without an operation the question is whether the process is sandboxed at all.
    EXPECT_EQ(platform::sandbox::sandboxCheck(::getpid(), "device-camera"), 0);

    Value entry = Value::dictionary();
    entry.set("sandboxed", true);
    entry.set("operations", Value(Value::Array{Value("device-camera")}));
    Value policy = Value::dictionary();
    policy.set(self, entry);
    const std::string file = root.resolve(platform::sandbox::kSandboxPolicyFile);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(file, policy, platform::plist::Format::Xml, nullptr));
    // The checks above ran before the file existed, so an answer remembered from them would fail
    // here.
    EXPECT_EQ(platform::sandbox::sandboxCheck(::getpid()), 1);
    EXPECT_EQ(platform::sandbox::sandboxCheck(::getpid(), "device-camera"), 0);
    // Sandboxed means denied unless listed: the microphone is not in operations, while the camera,
    // which is, passed.
    EXPECT_EQ(platform::sandbox::sandboxCheck(::getpid(), "device-microphone"), 1);
    errno = 0;
    EXPECT_EQ(platform::sandbox::sandboxCheck(0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A program replaced on disk while it runs (an update) is still the program
// its path names: /proc marks its executable " (deleted)".
TEST(SandboxCheckTest, AProcessWhoseExecutableWasReplacedIsStillSandboxed) {
    corvel::testing::TempRoot root;
    const std::string program = root.path() + "/sleeper";
    // A private copy, because the test deletes the program while it runs.
    std::filesystem::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    Value entry = Value::dictionary();
    entry.set("sandboxed", true);
    entry.set("operations", Value(Value::Array{Value("device-camera")}));
    Value policy = Value::dictionary();
    // /proc shows the resolved path, so a key written through a linked temporary folder would not
    // match without canonical.
    policy.set(std::filesystem::canonical(program).string(), entry);
    const std::string file = root.resolve(platform::sandbox::kSandboxPolicyFile);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(file, policy, platform::plist::Format::Xml, nullptr));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), "sleeper", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // Once the child runs the copy, the copy goes away.
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    // Between fork and exec the child still runs the test binary, which has no entry in this
    // policy. Wait until its link names the copy, for at least 5000 pauses of a millisecond; the
    // error code keeps a failed read from throwing.
    for (int i = 0; i < 5000; ++i) {
        std::error_code ec;
        if (std::filesystem::read_symlink(exe, ec).string() == std::filesystem::canonical(program).string()) break;
        ::usleep(1000);
    }
    EXPECT_EQ(platform::sandbox::sandboxCheck(child), 1);
    // The running child keeps the unlinked file alive, so only its name changes. The three checks
    // after this must answer as if the program were still in place.
    ASSERT_EQ(::unlink(program.c_str()), 0);
    EXPECT_EQ(platform::sandbox::sandboxCheck(child), 1);
    EXPECT_EQ(platform::sandbox::sandboxCheck(child, "device-camera"), 0);
    EXPECT_EQ(platform::sandbox::sandboxCheck(child, "device-microphone"), 1);
    ::kill(child, SIGKILL);
    // The sleeper would run for 30 seconds, so it is killed, and waiting for it leaves no zombie.
    int status = 0;
    ::waitpid(child, &status, 0);
}

// A file in a folder the process may not search is one it cannot read or
// write, whatever the file's own mode says.
TEST(SandboxTest, PathChecksNeedEveryFolderOnTheWaySearchable) {
    corvel::testing::TempRoot root;
    const std::string closed = root.path() + "/closed", open = root.path() + "/open";
    std::filesystem::create_directories(closed);
    std::filesystem::create_directories(open);
    for (const std::string &folder : {closed, open}) {
        std::ofstream(folder + "/data") << "x";
        ::chmod((folder + "/data").c_str(), 0666);
    }
    ::chmod(root.path().c_str(), 0755);
    ::chmod(open.c_str(), 0755);
    // Folder modes do not hold root back, so under root the question is put about a child running
    // as another user. Otherwise this process is asked about itself, with the search bit taken off
    // its own folder.
    pid_t checked = ::getpid();
    pid_t child = -1;
    // Keeps the child alive: it blocks reading this pipe until the parent closes the write end.
    int hold[2] = {-1, -1};
    if (::geteuid() == 0) {
        // Another user's process: one that sleeps as nobody.
        ::chmod(closed.c_str(), 0700);
        ASSERT_EQ(::pipe(hold), 0);
        // Carries one byte from the child once it has changed user. Checking earlier would see
        // root's credentials.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(hold[1]);
            ::close(ready[0]);
            // The user id goes last: once it is no longer 0, the process may not change its
            // groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            // Returns at end of file when the parent closes its end. That works only because the
            // child closed its own copy of hold[1] first.
            [[maybe_unused]] ssize_t n = ::read(hold[0], &c, 1);
            ::_exit(0);
        }
        ::close(hold[0]);
        ::close(ready[1]);
        char c = 0;
        // If the child could not change user it exits without writing. As the parent has closed
        // its write end, the read then gives 0 and the assertion stops the test instead of
        // hanging.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        checked = child;
    } else {
        ::chmod(closed.c_str(), 0600);  // readable, not searchable
    }
    // The data file is open to everyone with 0666, so a denial here can come only from the folder.
    for (const char *op : {"file-read-data", "file-write-data"}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(platform::sandbox::sandboxCheckPath(checked, op, closed + "/data"), 1);
        // Through a link from a folder it may search, too.
        const std::string link = open + "/link";
        // The second pass finds the link of the first, and create_symlink fails on an existing
        // name. Removing a missing link on the first pass is no error.
        std::filesystem::remove(link);
        std::filesystem::create_symlink(closed + "/data", link);
        EXPECT_EQ(platform::sandbox::sandboxCheckPath(checked, op, link), 1);
    }
    // Every folder above the temporary root searchable by others: the open folder's file is allowed.
    bool searchable = true;
    // The child can reach the open folder only if others may search each folder above it. A
    // temporary root below a private home, say one with 0700, would deny it for a reason this test
    // is not about, so the positive check is then left out. This process asking about itself is
    // checked regardless.
    for (std::filesystem::path p = root.path(); p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        searchable = searchable && ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH);
    }
    if (searchable || checked == ::getpid()) {
        EXPECT_EQ(platform::sandbox::sandboxCheckPath(checked, "file-read-data", open + "/data"), 0);
    }
    ::chmod(closed.c_str(), 0700);
    // Closing the write end ends the child's read. Exit status 0 confirms it had got through the
    // change of user.
    if (child > 0) {
        ::close(hold[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(SandboxTest, PathChecksFollowPolicyAndTheProcessesOwnCredentials) {
    corvel::testing::TempRoot root;
    const std::string file = root.path() + "/data";
    { std::ofstream(file) << "x"; }
    const pid_t self = ::getpid();
    // With no policy file in the fresh root, only file permissions decide.
    EXPECT_EQ(platform::sandbox::sandboxCheckPath(self, "file-read-data", file), 0);
    EXPECT_EQ(platform::sandbox::sandboxCheckPath(self, "file-write-data", file), 0);
    // Mode bits do not stop root from writing, so the 0400 case says something only for other
    // users.
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0400);
        EXPECT_EQ(platform::sandbox::sandboxCheckPath(self, "file-read-data", file), 0);
        EXPECT_EQ(platform::sandbox::sandboxCheckPath(self, "file-write-data", file), 1);
    }
    errno = 0;
    // A missing file is an error, not a denial: -1 with ENOENT, so callers must not treat any
    // nonzero answer as "denied".
    EXPECT_EQ(platform::sandbox::sandboxCheckPath(self, "file-read-data", root.path() + "/missing"), -1);
    EXPECT_EQ(errno, ENOENT);
    // The path check does not take this operation, nor pid 0; both give -1.
    EXPECT_EQ(platform::sandbox::sandboxCheckPath(self, "network-outbound", file), -1);
    EXPECT_EQ(platform::sandbox::sandboxCheckPath(0, "file-read-data", file), -1);

    // A sandboxed process may only do what its policy lists.
    Value entry = Value::dictionary();
    entry.set("sandboxed", true);
    entry.set("operations", Value(Value::Array{Value("file-read-data")}));
    Value policy = Value::dictionary();
    policy.set(std::filesystem::read_symlink("/proc/self/exe").string(), entry);
    const std::string policyFile = root.resolve(platform::sandbox::kSandboxPolicyFile);
    std::filesystem::create_directories(std::filesystem::path(policyFile).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(policyFile, policy, platform::plist::Format::Xml, nullptr));
    EXPECT_EQ(platform::sandbox::sandboxCheckPath(self, "file-read-data", file), 0);
    // For root the file's mode would allow the write, so there this 1 comes from the policy alone.
    EXPECT_EQ(platform::sandbox::sandboxCheckPath(self, "file-write-data", file), 1);
}

}  // namespace

TEST(SandboxBoundTokenTest, OnlyTheIssuerGetsThePathItCouldReadWithAGenuineToken) {
    corvel::testing::TempRoot root;
    const std::string folder = root.path() + "/passes";
    std::filesystem::create_directories(folder);
    { std::ofstream(folder + "/a.pkpass") << "pass"; }
    std::filesystem::create_symlink(folder, root.path() + "/link");
    // A pid can be used again after its process ends. Pid and start time together name one
    // process, and the token is tied to both.
    const uint64_t started = codesign::processStartTime(::getpid()).value_or(0);
    ASSERT_GT(started, 0u);

    // Issued through the link, yet the path that comes back is the canonical one.
    const std::string token = sandbox::issueBoundFileReadExtension("com.ovrin.test.read", root.path() + "/link/a.pkpass");
    ASSERT_FALSE(token.empty());
    const std::string canonical = std::filesystem::canonical(folder + "/a.pkpass").string();
    EXPECT_EQ(sandbox::boundFileReadExtensionPath(token, "com.ovrin.test.read", ::getpid(), started), canonical);
    EXPECT_EQ(::access(paths::resolve(sandbox::kExtensionKeyFile).c_str(), R_OK), 0);
    // The first issue under this fresh root has left a key file. Only its owner may read it, since
    // whoever holds the key could make tokens that verify.
    struct stat st{};
    ASSERT_EQ(::stat(paths::resolve(sandbox::kExtensionKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another holder, another class, a token changed anywhere: nothing.
    EXPECT_FALSE(sandbox::boundFileReadExtensionPath(token, "com.ovrin.test.read", ::getpid() + 1, started));
    // The right pid with another start time stands for a later process that was given the same
    // number.
    EXPECT_FALSE(sandbox::boundFileReadExtensionPath(token, "com.ovrin.test.read", ::getpid(), started + 1));
    EXPECT_FALSE(sandbox::boundFileReadExtensionPath(token, "com.ovrin.other", ::getpid(), started));
    // One position in the first field after the prefix, one in the field after that, and the very
    // last character. A '0' becomes '1' and anything else becomes '0', so the text differs at each
    // position.
    for (size_t at : {size_t{6}, token.find(';', 5) + 3, token.size() - 1}) {
        std::string changed = token;
        changed[at] = changed[at] == '0' ? '1' : '0';
        EXPECT_FALSE(sandbox::boundFileReadExtensionPath(changed, "com.ovrin.test.read", ::getpid(), started)) << at;
    }
    // Besides empty fields these try one separator too many and the last field cut off, so the
    // number of fields has to match exactly.
    for (const std::string &bad : std::vector<std::string>{"", "sbx2;", "sbx2;;;;;;", token + ";", token.substr(0, token.rfind(';'))})
        EXPECT_FALSE(sandbox::boundFileReadExtensionPath(bad, "com.ovrin.test.read", ::getpid(), started)) << bad;
    // A plain token is no bound one.
    EXPECT_FALSE(sandbox::boundFileReadExtensionPath(sandbox::issueFileReadExtension("com.ovrin.test.read", canonical),
                                                     "com.ovrin.test.read", ::getpid(), started));

    // Nothing for a file this process cannot open.
    EXPECT_TRUE(sandbox::issueBoundFileReadExtension("com.ovrin.test.read", folder + "/missing").empty());

    // Another data root has another key.
    corvel::testing::TempRoot other;
    // The second root is now the data root. The token, the process and the class are unchanged, so
    // only the key can make this fail.
    EXPECT_FALSE(sandbox::boundFileReadExtensionPath(token, "com.ovrin.test.read", ::getpid(), started));
}

// The token names the file the issuer opened: a link moved to something the
// issuer cannot read (a socket does not open) just after the open check does
// not get it a token for that.
TEST(SandboxBoundTokenTest, ALinkMovedAfterTheReadCheckDoesNotNameWhatItMovedTo) {
    corvel::testing::TempRoot root;
    const std::string readable = root.path() + "/readable", socketPath = root.path() + "/socket";
    { std::ofstream(readable) << "pass"; }
    // Opening a socket file fails even for root, which a file with mode 0000 would not ensure.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // The test rests on this: if the socket could be opened, a token naming it would be
    // legitimate.
    ASSERT_LT(::open(socketPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0);
    const uint64_t started = codesign::processStartTime(::getpid()).value_or(0);
    ASSERT_GT(started, 0u);
    const std::string link = root.path() + "/link", canonical = std::filesystem::canonical(readable).string();
    ASSERT_EQ(::symlink(readable.c_str(), link.c_str()), 0);

    std::atomic<bool> stop{false};
    // Flips the link between the file and the socket as fast as it can. Each new link is made
    // under another name and renamed over the old one, so the link never goes missing and an issue
    // meets one target or the other.
    std::thread mover([&] {
        const std::string next = root.path() + "/next";
        for (bool toSocket = true; !stop.load(); toSocket = !toSocket) {
            ::unlink(next.c_str());
            if (::symlink((toSocket ? socketPath : readable).c_str(), next.c_str()) != 0) continue;
            ::rename(next.c_str(), link.c_str());
        }
    });
    size_t issued = 0, wrong = 0;
    for (int i = 0; i < 20000 && wrong == 0; ++i) {
        const std::string token = sandbox::issueBoundFileReadExtension("com.ovrin.test.read", link);
        // No token is a correct answer when the link pointed at the socket during the open. Only a
        // token naming something other than the readable file counts as wrong.
        if (token.empty()) continue;
        ++issued;
        if (sandbox::boundFileReadExtensionPath(token, "com.ovrin.test.read", ::getpid(), started) != canonical)
            ++wrong;
    }
    // The mover loops until it sees the flag, so this has to come before join.
    stop = true;
    mover.join();
    ::close(listener);
    // If no token had been issued, wrong would be 0 without anything having been tested.
    EXPECT_GT(issued, 0u);
    EXPECT_EQ(wrong, 0u);
}
