// bundleplacerd between corvel-launchd and a client playing the installation
// daemon (this test): started on demand, it stages items for user 33, wipes
// the staging root and migrates old content; peers without a boolean true
// entitlement are refused.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <acl/libacl.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/archive/error_object.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/proxy/connection.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"
#include "software/install/bundleplacerd.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::socketAccepting;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

// Calls the helper through its service socket as the installer would, and checks both the answers
// and what is left on disk. The fixture builds a root with an entitlement policy, a launch
// description and a home owned by user 33, then starts the launcher. call() turns the asynchronous
// reply into this structure, keeping a failed call apart from an error that the helper returned. A
// call succeeded when both errors are empty. The tests change the entitlement policy through
// grant() while the launcher keeps running.
struct Reply {
    std::optional<Error> transport;  // the call itself failed (refused connection)
    std::optional<Error> error;      // what the helper answered
    std::optional<std::string> url;
};

class BundleplacerdE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ::chmod(root.path().c_str(), 0755);
        // Written before the launcher starts, so the policy is in place for the first connection.
        grant(Value(true));
        const std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
        fs::create_directories(folder);
        std::string shipped = readFile(BUNDLEPLACERD_LAUNCH_PLIST);
        ASSERT_FALSE(shipped.empty());
        const std::string bin = fs::path(BUNDLEPLACERD_PATH).parent_path().string();
        // 12 is the length of "@CORVEL_BIN@"; the loop goes on until no placeholder is left.
        for (size_t at; (at = shipped.find("@CORVEL_BIN@")) != std::string::npos;) shipped.replace(at, 12, bin);
        std::ofstream(folder + "/bundleplacerd.plist") << shipped;
        launcherLog = root.path() + "/launcher.log";
        launcher = corvel::testing::startLauncher(LAUNCHD_PATH, launcherLog);
        ASSERT_TRUE(waitUntil([&] { return socketAccepting(ipc::serviceSocketPath(software::kBundleplacerdServiceName)); }))
            << readFile(launcherLog);
        // The installer's home, as the device has it: its own.
        home = root.resolve("/var/appwrightd");
        fs::create_directories(home + "/Library/Caches/com.ovrin.mobile.appwrightd.staging");
        fs::create_directories(home + "/incoming");
        // Ownership is changed after all the folders exist, as new ones belong to the user running
        // the test. The iterator visits what is below home but not home itself, which is why it
        // gets its own call afterwards. Giving files to another user needs the privilege to do so.
        for (const auto &entry : fs::recursive_directory_iterator(home))
            ASSERT_EQ(::lchown(entry.path().c_str(), users::hostUID(33), users::hostGID(33)), 0);
        ASSERT_EQ(::chown(home.c_str(), users::hostUID(33), users::hostGID(33)), 0);
    }

    void TearDown() override { corvel::testing::stopLauncher(launcher); }

    // This process's entitlement value (null: none).
    void grant(const Value &value) {
        // The policy file is written whole each time, so the helper's own entitlements are read
        // from its shipped list and included again. Without them, changing this process's grant
        // would take the helper's away.
        auto daemon = plist::readFile(BUNDLEPLACERD_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        Value::Dictionary mine;
        // A null value leaves the key out altogether, which is a different case from a key holding
        // false.
        if (!value.isNull()) mine[software::kBundleplacerdEntitlement] = value;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::canonical("/proc/self/exe").string(), mine},
                   {fs::canonical(BUNDLEPLACERD_PATH).string(), *daemon->asDictionary()}}));
    }

    // One call on a fresh connection: the selector, its string argument (if
    // any), and whether the completion carries a URL before the error.
    Reply call(const char *selector, std::optional<std::string> argument, bool withURL) {
        // Each call gets its own connection, so a grant changed between two calls is tested on a
        // peer that has not been accepted before.
        auto c = proxy::Connection::createWithServiceName(software::kBundleplacerdServiceName);
        c->setRemoteObjectInterface(software::bundleplacerdInterface());
        c->resume();
        // Shared with the reply block, which may still run after the wait below has given up and
        // this function has returned. A promise on the stack would be gone by then.
        auto done = std::make_shared<std::promise<Reply>>();
        std::vector<runtime::Id> arguments;
        if (argument) arguments.push_back(std::make_shared<runtime::QFString>(*argument));
        c->remoteObjectProxy()->callWithReply(
            runtime::selector(selector), arguments,
            [done, withURL](const std::vector<runtime::Id> &results, const std::optional<Error> &error) {
                Reply r;
                // Failure of the call itself, such as a refused connection; there are no results
                // to read in that case.
                if (error) {
                    r.transport = error;
                    return done->set_value(r);
                }
                // The completion carries either a URL and an error or just an error. So the error
                // is at index 1 for staging and at index 0 for wiping and migration.
                const size_t errorIndex = withURL ? 1 : 0;
                if (withURL && !results.empty())
                    if (auto s = std::dynamic_pointer_cast<runtime::QFString>(results[0])) r.url = s->string();
                // A null or an object of another type fails the cast and leaves the field empty,
                // so a null error in the reply reads as success.
                if (results.size() > errorIndex)
                    if (auto e = std::dynamic_pointer_cast<archive::QFError>(results[errorIndex])) r.error = e->error();
                done->set_value(r);
            });
        auto f = done->get_future();
        Reply reply;
        // No reply within 20 seconds is reported as a transport error, so a silent helper fails
        // the test instead of hanging it.
        if (f.wait_for(20s) == std::future_status::ready) reply = f.get();
        else reply.transport = Error("timeout", 1);
        c->invalidate();
        return reply;
    }

    std::string staging() const { return home + "/Library/Caches/com.ovrin.mobile.appwrightd.staging"; }

    // Declared before the launcher, so the folder outlives the process object that works in it.
    TempRoot root;
    ChildProcess launcher;
    std::string launcherLog, home;
};

}  // namespace

TEST_F(BundleplacerdE2ETest, StagesAnItemForTheInstallersUser) {
    // Created after SetUp changed the ownership, so the item does not already belong to user 33
    // through the fixture. The owner checked below therefore has to come from staging.
    const std::string item = home + "/incoming/Thing.app";
    fs::create_directories(item + "/sub");
    std::ofstream(item + "/sub/tool") << "#!";
    ::chmod((item + "/sub/tool").c_str(), 04775);
    // The entry for user 4242 goes beyond the owner, group and other classes, which makes this an
    // extended list; such a list needs the mask entry as well.
    acl_t acl = ::acl_from_text("u::rwx,u:4242:rwx,g::r-x,m::rwx,o::r-x");
    ASSERT_TRUE(acl);
    ASSERT_EQ(::acl_set_file((item + "/sub").c_str(), ACL_TYPE_ACCESS, acl), 0);
    ::acl_free(acl);

    Reply r = call("stageItemAtURL:completion:", item, true);
    ASSERT_FALSE(r.transport) << r.transport->description() << readFile(launcherLog);
    ASSERT_FALSE(r.error) << r.error->description();
    ASSERT_TRUE(r.url);
    // The item sits in a temporary folder of its own inside the staging root, hence two steps up
    // from the URL.
    EXPECT_EQ(fs::path(*r.url).parent_path().parent_path(), staging());
    struct Want {
        std::string path;
        mode_t mode;
    } wants[] = {{*r.url, 0755}, {*r.url + "/sub", 0755}, {*r.url + "/sub/tool", 0644}};
    for (const Want &w : wants) {
        SCOPED_TRACE(w.path);
        struct stat st {};
        ASSERT_EQ(::lstat(w.path.c_str(), &st), 0);
        // The mask 07777 keeps the set-ID and sticky bits in the comparison; with 0777 a surviving
        // 04000 would go unnoticed.
        EXPECT_EQ(st.st_mode & 07777, w.mode);
        EXPECT_EQ(st.st_uid, users::hostUID(33));
    }
    // The call gives 1 for an extended list, 0 for none and -1 on failure, so comparing with 0
    // also catches a path that cannot be read.
    EXPECT_EQ(::acl_extended_file((*r.url + "/sub").c_str()), 0);

    // A missing item: no URL, and no temporary directory left.
    Reply missing = call("stageItemAtURL:completion:", home + "/incoming/none", true);
    ASSERT_FALSE(missing.transport);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code(), 3);
    EXPECT_FALSE(missing.url);
    size_t temporaries = 0;
    // Each comparison adds 0 or 1. The folder of the first, successful call is still there and is
    // left out of the count, so anything counted comes from the failed call.
    for (const auto &entry : fs::directory_iterator(staging())) temporaries += entry.path() != fs::path(*r.url).parent_path();
    EXPECT_EQ(temporaries, 0u);

    // Wiping takes the whole staging root.
    Reply wipe = call("wipeStagingRootWithCompletion:", std::nullopt, false);
    ASSERT_FALSE(wipe.transport);
    EXPECT_FALSE(wipe.error);
    EXPECT_FALSE(fs::exists(*r.url));
}

TEST_F(BundleplacerdE2ETest, ContentMigrationWritesItsMarkerAndAnswersTheMissingLogFolder) {
    // An error and a finished marker are both expected: the answer is ENOENT, yet the marker file
    // has been written.
    Reply r = call("migrateMobileContentWithCompletion:", std::nullopt, false);
    ASSERT_FALSE(r.transport) << r.transport->description();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->domain(), kPOSIXErrorDomain);
    EXPECT_EQ(r.error->code(), ENOENT);
    // The fixture does not create the BundlePlacement folder, so it must have come from the
    // migration.
    auto marker = plist::readFile(home + "/Library/BundlePlacement/RoleUserMigration.plist");
    ASSERT_TRUE(marker && marker->isDictionary());
    EXPECT_TRUE(marker->get("BPHMigrationVersionNumber"));
}

TEST_F(BundleplacerdE2ETest, PeersWithoutABooleanTrueEntitlementAreRefused) {
    // No entry, false, the string "true" and the integer 1: the last two would pass a check that
    // converts the value to a boolean instead of requiring one.
    for (const Value &value : {Value(), Value(false), Value("true"), Value(int64_t{1})}) {
        SCOPED_TRACE(value.description());
        grant(value);
        Reply r = call("wipeStagingRootWithCompletion:", std::nullopt, false);
        ASSERT_TRUE(r.transport);
        EXPECT_EQ(r.transport->domain(), proxy::kErrorDomain);
        // The refusal has to come before the work: the staging root is still there after each
        // attempt.
        EXPECT_TRUE(fs::exists(staging()));
    }
    // Polled because the launcher's log is written by another process and may lag behind the
    // reply.
    EXPECT_TRUE(waitUntil([&] {
        return readFile(launcherLog).find("missing entitlement: com.ovrin.private.bundleplacerd.allowed") !=
               std::string::npos;
    })) << readFile(launcherLog);
    // The same call now goes through with nothing changed but the grant, which ties the refusals
    // above to the entitlement.
    grant(Value(true));
    Reply r = call("wipeStagingRootWithCompletion:", std::nullopt, false);
    EXPECT_FALSE(r.transport);
    // Wiping removes the staging root itself, not just its contents.
    EXPECT_FALSE(fs::exists(staging()));
}
