// bundleplacerd's container work against the real homesilod, both started
// on demand by corvel-launchd with corvel-keystored beside them; this test
// plays the installation daemon: a snapshot of an installed companion app's
// second-generation wrist app, a safe harbor that becomes a live container,
// and the migration of a built-in app's old data container.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/codesign/code_signature.h"
#include "platform/containers/containers.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/proxy/connection.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/trust/trust.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"
#include "software/install/bundleplacerd.h"
#include "tests/support/launched_system.h"
#include "tests/support/macho_writer.h"
#include "tests/support/test_signing.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

struct Reply {
    std::optional<platform::Error> transport, error;
    std::optional<Value> result;
};

class BundleplacerdWorkE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ::chmod(root_.path().c_str(), 0755);
        ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca", platform::trust::kCodeSigningAnchorsFolder));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "homesilod", HOMESILOD_LAUNCH_PLIST, HOMESILOD_PATH));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "bundleplacerd", BUNDLEPLACERD_LAUNCH_PLIST,
                                                              BUNDLEPLACERD_PATH));
        auto daemon = platform::plist::readFile(BUNDLEPLACERD_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(),
                     {{software::kBundleplacerdEntitlement, Value(true)},
                      {"com.ovrin.private.HomeSiloManager.allowed", Value(true)}}},
                    {fs::canonical(BUNDLEPLACERD_PATH).string(), *daemon->asDictionary()}}));
        const std::string facts = root_.resolve("/etc/corvel/device-facts.plist");
        fs::create_directories(fs::path(facts).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            facts,
            Value(Value::Dictionary{{"ProductVersion", Value("4.3")},
                                    {"SupportedDeviceFamilies", Value(Value::Array{Value(int64_t{4})})}}),
            platform::plist::Format::Xml));
        store_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-keystored"));
        }));
        launcherLog_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, launcherLog_);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(platform::containers::kServiceName));
        })) << readFile(launcherLog_);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(software::kBundleplacerdServiceName));
        })) << readFile(launcherLog_);
        // The services' folder is open to every user, as on the device: the
        // helper reaches homesilod from its mobile-user threads.
        const std::string socket = platform::ipc::serviceSocketPath(platform::containers::kServiceName);
        ::chmod(fs::path(socket).parent_path().c_str(), 0755);
        ::chmod(socket.c_str(), 0666);
    }
    void TearDown() override {
        for (ChildProcess *p : {&launcher_, &store_}) {
            if (!p->running()) continue;
            p->signal(SIGTERM);
            EXPECT_TRUE(p->wait(20s));
        }
    }

    Reply call(const char *selector, std::vector<platform::runtime::Id> arguments, bool withResult) {
        auto c = platform::proxy::Connection::createWithServiceName(software::kBundleplacerdServiceName);
        c->setRemoteObjectInterface(software::bundleplacerdInterface());
        c->resume();
        auto done = std::make_shared<std::promise<Reply>>();
        c->remoteObjectProxy()->callWithReply(
            platform::runtime::selector(selector), arguments,
            [done, withResult](const std::vector<platform::runtime::Id> &results, const std::optional<platform::Error> &error) {
                Reply r;
                if (error) {
                    r.transport = error;
                    return done->set_value(r);
                }
                const size_t errorIndex = withResult ? 1 : 0;
                if (withResult && !results.empty() && results[0]) r.result = platform::archive::valueFromObject(results[0]);
                if (results.size() > errorIndex)
                    if (auto e = std::dynamic_pointer_cast<platform::archive::QFError>(results[errorIndex])) r.error = e->error();
                done->set_value(r);
            });
        auto f = done->get_future();
        Reply reply;
        if (f.wait_for(60s) == std::future_status::ready) reply = f.get();
        else reply.transport = platform::Error("timeout", 1);
        c->invalidate();
        return reply;
    }
    static platform::runtime::Id str(const std::string &s) { return std::make_shared<platform::runtime::QFString>(s); }
    static platform::runtime::Id flag(bool b) { return std::make_shared<platform::runtime::QFNumber>(b); }

    // A signed bundle of the identifier with a Mach-O executable.
    static void signedBundle(const std::string &path, const std::string &id, Value::Dictionary extra = {}) {
        fs::create_directories(path);
        const std::string name = fs::path(path).stem().string();
        Value::Dictionary info{{"CFBundleIdentifier", Value(id)}, {"CFBundleExecutable", Value(name)},
                               {"MinimumOSVersion", Value("4.0")}, {"UIDeviceFamily", Value(Value::Array{Value(int64_t{4})})}};
        for (auto &[k, v] : extra) info[k] = v;
        ASSERT_TRUE(platform::plist::writeFileAtomically(path + "/Info.plist", Value(info), platform::plist::Format::Xml));
        ASSERT_TRUE(corvel::testing::writeBytes(path + "/" + name, corvel::testing::machOSlice(corvel::testing::MachOSlice{})));
        platform::Error error;
        ASSERT_TRUE(corvel::testing::signAsTestSigner(path, id, &error)) << error.description();
    }
    // A live container made in homesilod as the installer would have.
    static std::string container(uint64_t cls, const std::string &id, uint64_t user) {
        uint64_t code = 0;
        auto made = platform::containers::createOrLookupContainer(cls, id, true, false, user, &code);
        EXPECT_TRUE(made) << code;
        return made ? made->path : "";
    }

    // The mobile user's home, as the device has it: its own (the three
    // operations run as that user).
    std::string mobile(const std::string &path = "") {
        const std::string home = root_.resolve("/private/var/mobile");
        fs::create_directories(home);
        for (const auto &entry : fs::recursive_directory_iterator(home))
            EXPECT_EQ(::lchown(entry.path().c_str(), platform::users::hostUID(501), platform::users::hostGID(501)), 0);
        EXPECT_EQ(::chown(home.c_str(), platform::users::hostUID(501), platform::users::hostGID(501)), 0);
        return home + path;
    }

    corvel::testing::TempRoot root_;
    ChildProcess store_, launcher_;
    std::string launcherLog_;
};

TEST_F(BundleplacerdWorkE2E, SnapshotOfAnInstalledCompanionAppsWristApp) {
    const std::string c = container(1, "com.ex.e2e.companion", 33);
    ASSERT_FALSE(c.empty());
    const std::string app = c + "/Companion.app";
    fs::create_directories(app + "/en.lproj");
    ASSERT_TRUE(corvel::testing::writeBytes(app + "/en.lproj/InfoPlist.strings", {'x'}));
    signedBundle(app + "/Ravav/Watch.app", "com.ex.e2e.companion.watch", {{"BDKBandkitApp", Value(true)}});
    signedBundle(app, "com.ex.e2e.companion");
    ASSERT_TRUE(corvel::testing::writeBytes(c + "/MelistoMetadata.plist", {'m'}));
    fs::create_directories(root_.resolve("/private/var/mobile/Snapshots"));
    const std::string dest = mobile("/Snapshots/snapshot");
    Reply r = call("createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:placeholderOnly:completion:",
                   {str("com.ex.e2e.companion"), str(dest), flag(false), flag(false)}, true);
    ASSERT_FALSE(r.transport) << r.transport->description() << readFile(launcherLog_);
    ASSERT_FALSE(r.error) << r.error->description() << readFile(launcherLog_);
    ASSERT_TRUE(r.result && r.result->isDictionary());
    EXPECT_EQ(r.result->get("CFBundleIdentifier")->stringValue(), "com.ex.e2e.companion.watch");
    EXPECT_GT(r.result->get("DiskUsageBytes")->uintValue(), 0u);
    EXPECT_TRUE(fs::exists(dest + "/Payload/Watch.app/Watch"));
    // What consentd reads beside a wrist app's containing app.
    const std::string companion = dest + "/com.ovrin.bundleplacement.companion_placeholder";
    auto info = platform::plist::readFile(companion + "/Info.plist");
    ASSERT_TRUE(info && info->isDictionary());
    EXPECT_EQ(info->get("CFBundleIdentifier")->stringValue(), "com.ex.e2e.companion");
    EXPECT_TRUE(fs::exists(companion + "/en.lproj/InfoPlist.strings"));
    EXPECT_TRUE(fs::exists(dest + "/MelistoMetadata.plist"));

    Reply again = call("createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:placeholderOnly:completion:",
                       {str("com.ex.e2e.companion"), str(dest), flag(false), flag(false)}, true);
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->code(), 84);
}

TEST_F(BundleplacerdWorkE2E, ASafeHarborBecomesALiveSafeHarborContainer) {
    const std::string harbor = root_.resolve("/private/var/mobile/Library/SafeHarbor/com.ex.e2e.kept");
    fs::create_directories(harbor + "/Info");
    fs::create_directories(harbor + "/Container/Documents");
    ASSERT_TRUE(corvel::testing::writeBytes(harbor + "/Container/Documents/kept.txt", {'k'}));
    ASSERT_TRUE(platform::plist::writeFileAtomically(harbor + "/Info/Info.plist",
                                                     Value(Value::Dictionary{{"Kept", Value(true)}}),
                                                     platform::plist::Format::Xml));
    mobile();
    Reply r = call("createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:completion:",
                   {str("com.ex.e2e.kept"), std::make_shared<platform::runtime::QFNumber>(int64_t{2}), str(harbor)}, false);
    ASSERT_FALSE(r.transport) << r.transport->description();
    ASSERT_FALSE(r.error) << r.error->description() << readFile(launcherLog_);
    EXPECT_FALSE(fs::exists(harbor));
    uint64_t code = 0;
    auto live = platform::containers::createOrLookupContainer(2, "com.ex.e2e.kept", false, false,
                                                              platform::containers::kCallerUserId, &code);
    ASSERT_TRUE(live) << code;
    EXPECT_TRUE(fs::exists(live->path + "/Documents/kept.txt"));
    EXPECT_TRUE(fs::exists(live->path + "/Library"));

    Reply second = call("createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:completion:",
                        {str("com.ex.e2e.kept"), std::make_shared<platform::runtime::QFNumber>(int64_t{2}), str(harbor)}, false);
    ASSERT_TRUE(second.error);
    EXPECT_EQ(second.error->code(), 31);
}

TEST_F(BundleplacerdWorkE2E, SystemAppDataMovesIntoTheBuiltInAppsDataContainer) {
    const std::string app = root_.resolve("/Applications/Notes.app");
    signedBundle(app, "com.ex.e2e.notes");
    const std::string old = root_.resolve("/private/var/mobile/Applications/OLD-NOTES");
    fs::create_directories(old + "/Documents");
    ASSERT_TRUE(corvel::testing::writeBytes(old + "/Documents/note.txt", {'n'}));
    fs::create_directory_symlink(app, old + "/Notes.app");
    const std::string id = std::string("com.ex.e2e.notes") + '\0';
    ASSERT_EQ(::lsetxattr(old.c_str(), "user.com.ovrin.appwrightd.container_bundle_id", id.data(), id.size(), 0), 0);
    mobile();
    Reply r = call("migrateSystemAppDataWithCompletion:", {}, false);
    ASSERT_FALSE(r.transport) << r.transport->description();
    ASSERT_FALSE(r.error) << r.error->description() << readFile(launcherLog_);
    EXPECT_FALSE(fs::exists(old)) << readFile(launcherLog_);
    uint64_t code = 0;
    auto data = platform::containers::createOrLookupContainer(2, "com.ex.e2e.notes", false, false,
                                                              platform::containers::kCallerUserId, &code);
    ASSERT_TRUE(data) << code;
    EXPECT_TRUE(fs::exists(data->path + "/Documents/note.txt"));
}

}  // namespace
