// A run on a locked device whose key bag stash does not load: upgradeshiftd
// has corvel-shelld bring up the real Gatedeck as the alternate system app,
// and goes on once the device is unlocked through corvel-keystored; the
// migration monitor is up while the plug-ins run and quits at the end.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/appregistry/app_registry.h"
#include "platform/devreg/control.h"
#include "platform/devreg/io_types.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/migration/migration_environment.h"
#include "platform/notify/named.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
namespace fs = std::filesystem;
namespace ks = platform::keystore;

const Bytes kPasscode = {'1', '2', '3', '4'};

bool serving(const std::string &service) {
    return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service));
}

class UpgradeshiftdKeyBagTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = fs::canonical("/proc/self/exe").string();
        Value::Dictionary protclassd, mine, daemon;
        for (const char *e : {ks::kClientEntitlement, platform::devreg::kNVRAMWriteEntitlement,
                              platform::devreg::kModifyEntitlement, platform::devreg::kRebootEntitlement})
            protclassd[e] = Value(true);
        for (const char *e : {ks::kClientEntitlement, platform::appregistry::kInstallEntitlement,
                              "com.ovrin.upgradeshiftd.client"})
            mine[e] = Value(true);
        for (const char *e : {ks::kClientEntitlement, "com.ovrin.corvel-shelld.alternate-app"}) daemon[e] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self, mine}, {fs::canonical(PROTCLASSD_PATH).string(), protclassd}, {UPGRADESHIFTD_PATH, daemon}}));
        registry_ = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] { return serving("com.ovrin.corvel-devregd"); }));
        store_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
        // A device bag with a passcode, as a boot loads it: locked and never
        // unlocked since.
        ks::CallOutput out, device, loaded;
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCreate,
                                            {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(kPasscode)},
                                            {}, &out),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCopyData,
                                            {ks::Argument::handle(static_cast<int32_t>(out.scalars.at(0)))}, {}, &device),
                  ks::kKeyStoreSuccess);
        store_.signal(SIGTERM);
        ASSERT_TRUE(store_.wait(10s));
        store_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagLoad, {}, device.structure, &loaded), ks::kKeyStoreSuccess);
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem, {ks::Argument::handle(static_cast<int32_t>(loaded.scalars.at(0))),
                                                                         ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        ASSERT_FALSE(ks::deviceHasBeenUnlockedSinceBoot());
        protclassd_ = ChildProcess::start(PROTCLASSD_PATH);
        ASSERT_TRUE(waitUntil([] { return serving("com.ovrin.mobile.protclassd.nbx"); }, 20s));
        appregistry_ = ChildProcess::start(APPREGISTRYD_PATH);
        ASSERT_TRUE(waitUntil([] { return serving("com.ovrin.corvel-appregistryd"); }));
        for (auto [id, program] : {std::pair<const char *, const char *>{"com.ovrin.Gatedeck", GATEDECK_PATH},
                                   {"com.ovrin.DataMigrationMonitor", MONITOR_PATH}}) {
            platform::appregistry::ApplicationRecord r;
            r.bundleID = id;
            r.executable = program;
            r.bundleType = platform::appregistry::kBundleTypeSystem;
            ASSERT_TRUE(platform::appregistry::installApplication(r)) << id;
        }
        // The apps the shell starts write beside it.
        shellLog_ = root_.path() + "/shelld.log";
        shelld_ = ChildProcess::startWithOutputIn(shellLog_, SHELLD_PATH);
        ASSERT_TRUE(waitUntil([] { return serving("com.ovrin.corvel-shelld"); }));

        const std::string folder = root_.resolve(platform::migration::kPluginDirectory) + "/NetPrefsMover.migrator";
        fs::create_directories(folder);
        fs::create_directories(root_.resolve("/var/tmp"));
        fs::copy_file(TEST_MIGRATOR_PATH, folder + "/NetPrefsMover");
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            folder + "/Info.plist",
            Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.ovrin.NetPrefsMover")},
                                    {"CFBundleExecutable", Value("NetPrefsMover")},
                                    {"PrincipalClass", Value("TestMigrator")},
                                    {"MigrationTestBehaviour", Value("hold")}}),
            platform::plist::Format::Xml));
        ASSERT_TRUE(platform::migration::setCurrentBuildVersion("2B200"));

        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "upgradeshiftd", std::string(DELIVERABLES_DIR) + "/upgradeshiftd/launch.plist", UPGRADESHIFTD_PATH));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        ASSERT_TRUE(waitUntil([] { return serving("com.ovrin.upgradeshiftd"); }));
    }
    void TearDown() override {
        for (ChildProcess *p : {&launcher_, &shelld_, &appregistry_, &protclassd_, &store_, &registry_})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(15s);
            }
        if (HasFailure())
            std::fprintf(stderr, "%s\n%s\n", corvel::testing::readFile(log_).c_str(),
                         corvel::testing::readFile(shellLog_).c_str());
    }
    bool logged(const std::string &what) const { return corvel::testing::readFile(log_).find(what) != std::string::npos; }
    // This root's processes of the program only: other programs run it at the same time.
    std::vector<pid_t> running(const std::string &program) const {
        return corvel::testing::processesUnder(program, root_.path());
    }

    TempRoot root_;
    ChildProcess registry_, store_, protclassd_, appregistry_, shelld_, launcher_;
    std::string log_, shellLog_;
};

TEST_F(UpgradeshiftdKeyBagTest, ALockedDeviceGetsTheUnlockScreenUntilItIsUnlocked) {
    auto connection = platform::ipc::Connection::createForService("com.ovrin.upgradeshiftd", nullptr);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    std::mutex mutex;
    std::optional<int64_t> result;
    connection->sendWithReply(Value(Value::Dictionary{{"msgID", Value(int64_t(0))}, {"checkNecessity", Value(true)}}),
                              nullptr, [&](const Value &reply) {
                                  std::lock_guard<std::mutex> lock(mutex);
                                  result = reply.get("migrationResult") ? reply.get("migrationResult")->intValue() : -1;
                              });
    std::vector<pid_t> gatedeck;
    ASSERT_TRUE(waitUntil([&] { return !(gatedeck = running(GATEDECK_PATH)).empty(); }, 20s));
    // Each as seen running, before its pid can be another's.
    const std::vector<corvel::testing::SeenProcess> gatedeckSeen(gatedeck.begin(), gatedeck.end());
    EXPECT_TRUE(waitUntil([&] { return logged("Unlock screen launched successfully."); }));
    // Nothing migrates before the unlock.
    EXPECT_FALSE(fs::exists(root_.resolve("/var/tmp/migration-runs.txt")));
    // The request that started the run holds its own connection; another
    // client asks what it waits for.
    auto other = platform::ipc::Connection::createForService("com.ovrin.upgradeshiftd", nullptr);
    other->setEventHandler([](const Value &) {});
    other->activate();
    Value phase = other->sendWithReplySync(Value(Value::Dictionary{{"msgID", Value(int64_t(9))}}), 10s);
    other->cancel();
    ASSERT_TRUE(phase.get("description"));
    EXPECT_EQ(phase.get("description")->stringValue(), "Waiting for user unlock");

    // Gatedeck shows the passcode once it has heard the device is locked.
    ASSERT_TRUE(waitUntil([&] {
        platform::notify::post("com.ovrin.mobile.protclassd.lock_status");
        return corvel::testing::readFile(shellLog_).find("new lock state:1") != std::string::npos;
    }, 30s)) << corvel::testing::readFile(shellLog_);
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorUnlock, {ks::Argument::handle(0), ks::Argument::bytes(kPasscode)}),
              ks::kKeyStoreSuccess);
    // The bundle runs until the monitor it has running is up.
    ASSERT_TRUE(waitUntil([&] { return logged("Monitor launched"); }, 30s)) << corvel::testing::readFile(log_);
    std::ofstream(root_.resolve("/var/tmp/com.ovrin.NetPrefsMover.release")).close();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return result.has_value();
    }, 60s));
    EXPECT_EQ(*result, 1);
    EXPECT_TRUE(logged("Unlocked. Continuing..."));
    EXPECT_TRUE(logged("Monitor launched"));
    EXPECT_TRUE(logged("Monitor exited with status 0."));
    auto gone = [](const corvel::testing::SeenProcess &process) { return process.gone(); };
    EXPECT_TRUE(waitUntil([&] { return std::all_of(gatedeckSeen.begin(), gatedeckSeen.end(), gone) && running(MONITOR_PATH).empty(); }));
    connection->cancel();
}

}  // namespace
