// osrefreshcleaner as the system runs it: started by corvel-launchd at the
// first message, NVRAM and the storage's tree in corvel-devregd. At its
// start it records the last update's result for a new boot hash (which
// osrefreshd then reports); its commands need the helpers' entitlement; it
// clears the update's NVRAM variables and checkpoints, and cleans up
// prepared updates, sparing a suspended one, and the update snapshots.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/devreg.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/storage.h"
#include "platform/volume/storage_tools.h"
#include "platform/volume/user_volumes.h"
#include "software/update/cleaner_service.h"
#include "software/update/last_update_result.h"
#include "software/update/osrefreshd_service.h"
#include "software/update/update_checkpoints.h"
#include "software/update/update_ipc.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace software::update;
using corvel::testing::ChildProcess;
using corvel::testing::selfPath;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;
namespace dr = platform::devreg;

class OsRefreshCleanerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(platform::volume::installStorageTools(CORVEL_OVFS_PATH), "");
        grant({{kOsRefreshHelpersEntitlement, Value(true)}, {kOsRefreshEntitlement, Value(true)}});
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "osrefreshcleaner", std::string(DELIVERABLES_DIR) + "/osrefreshcleaner/launch.plist",
            OSREFRESHCLEANER_PATH));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "osrefreshd", std::string(DELIVERABLES_DIR) + "/osrefreshd/launch.plist", OSREFRESHD_PATH));
        fs::create_directories(root_.resolve(kUpdateStagingDirectory));
        registry_ = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-devregd")); },
            20s));
    }
    void TearDown() override {
        if (client_) client_->cancel();
        for (ChildProcess *p : {&launcher_, &registry_})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(15s);
            }
    }
    void startLauncher() {
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kCleanerServiceName)); }, 20s))
            << logText();
        client_ = Connection::createForService(kCleanerServiceName, nullptr);
        client_->setEventHandler([this](const Value &event) {
            if (!event.isDictionary() || platform::ipc::isErrorEvent(event)) return;
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        });
        client_->activate();
    }
    // The launcher makes its services' sockets one by one: the cleaner's
    // being there says nothing of osrefreshd's.
    void waitForOsRefreshd() {
        const std::string socket = platform::ipc::serviceSocketPath(kOsRefreshServiceName);
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket) && corvel::testing::socketAccepting(socket); }, 20s))
            << logText();
    }
    void grant(Value::Dictionary entitlements) {
        // The test plays the update machinery and sets NVRAM as it would.
        entitlements[dr::kNVRAMWriteEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), entitlements},
                    {OSREFRESHCLEANER_PATH, {{dr::kNVRAMWriteEntitlement, Value(true)}}},
                    {OSREFRESHD_PATH, {{kOsRefreshHelpersEntitlement, Value(true)}}}}));
    }
    std::string logText() const { return corvel::testing::readFile(log_); }
    void setNvram(const Value::Dictionary &variables) {
        const dr::io_registry_entry_t options = dr::IORegistryEntryFromPath(0, dr::kIODeviceTreeOptionsPath);
        ASSERT_NE(options, 0u);
        for (const auto &[name, value] : variables)
            ASSERT_EQ(dr::IORegistryEntrySetCFProperty(options, name, value), dr::kIOReturnSuccess) << name;
        dr::IOObjectRelease(options);
    }
    Value::Dictionary nvram() {
        const dr::io_registry_entry_t options = dr::IORegistryEntryFromPath(0, dr::kIODeviceTreeOptionsPath);
        Value all;
        EXPECT_EQ(dr::IORegistryEntryCreateCFProperties(options, &all), dr::kIOReturnSuccess);
        dr::IOObjectRelease(options);
        return all.asDictionary() ? *all.asDictionary() : Value::Dictionary{};
    }
    static Value request(const char *command, const Value::Dictionary &parameters = {}) {
        Value r(Value::Dictionary{{"Command", Value(command)}});
        if (!parameters.empty()) r.set("CommandParameters", Value(parameters));
        return r;
    }
    // The status of the reply ("" when there was none).
    Value send(const char *command, Value::Dictionary parameters = {}) {
        return client_->sendWithReplySync(request(command, parameters), 30s);
    }
    static std::string status(const Value &reply) {
        const Value *s = reply.get("IPCStatus");
        return s ? s->stringValue() : std::string();
    }
    // The next message the cleaner sends on its own (a refusal is one).
    Value next() {
        Value got;
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(mutex_);
                if (events_.empty()) return false;
                got = events_.front();
                events_.erase(events_.begin());
                return true;
            },
            30s))
            << logText();
        return got;
    }
    void write(const std::string &devicePath, const std::string &text) {
        fs::create_directories(fs::path(root_.resolve(devicePath)).parent_path());
        ASSERT_TRUE(platform::paths::writeFileWhole(root_.resolve(devicePath), text));
    }
    bool exists(const std::string &devicePath) { return fs::exists(root_.resolve(devicePath)); }

    TempRoot root_;
    std::string log_;
    ChildProcess registry_, launcher_;
    std::shared_ptr<Connection> client_;
    std::mutex mutex_;
    std::vector<Value> events_;
};

TEST_F(OsRefreshCleanerTest, ANewBootHashRecordsTheResultAndCleanupNvramClearsTheUpdatesVariables) {
    fs::create_directories(fs::path(platform::devicefacts::factsFilePath()).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(platform::devicefacts::factsFilePath(),
                                                     Value(Value::Dictionary{{"BootManifestHash", Value("new-hash")}}),
                                                     platform::plist::Format::Xml));
    write(kBootUuidFile, "old-hash");
    Value::Dictionary variables = {{"boot-args", Value("keep")}};
    for (const auto &name : cleaner_nvram_variables()) variables[name] = Value("v");
    for (const auto &[key, name] : UMEventCheckpoint::sharedInstance().orderedMapping()) variables[name] = Value("c");
    variables["ota-result"] = Value("ZUV 12");
    variables["ota-failure-reason"] = Value("no room");
    setNvram(variables);
    startLauncher();

    const Value reply = send("CleanupNVRAM");
    ASSERT_EQ(status(reply), "Complete") << logText();
    // Recorded at the start, before the variables went.
    auto result = platform::plist::readFile(root_.resolve(kLastUpdateResultPath));
    ASSERT_TRUE(result) << logText();
    EXPECT_EQ(*result->get("ota-result"), Value("ZUV 12"));
    EXPECT_EQ(*result->get("ota-failure-reason"), Value("no room"));
    EXPECT_FALSE(exists(kBootUuidFile));
    const Value::Dictionary left = nvram();
    for (const auto &name : cleaner_nvram_variables()) EXPECT_FALSE(left.count(name)) << name;
    for (const auto &[key, name] : UMEventCheckpoint::sharedInstance().orderedMapping())
        EXPECT_FALSE(left.count(name)) << name;
    EXPECT_TRUE(left.count("boot-args"));

    // osrefreshd reports what the clean-up recorded.
    waitForOsRefreshd();
    auto daemon = Connection::createForService(kOsRefreshServiceName, nullptr);
    daemon->setEventHandler([](const Value &) {});
    daemon->activate();
    const Value last = daemon->sendWithReplySync(Value(Value::Dictionary{{"Command", Value("RetrieveLastUpdateResult")}}), 30s);
    ASSERT_EQ(status(last), "Complete") << logText();
    auto error = unmarshal_update_error(*last.get("Results"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "OTA failed. Preserved reason: no room");
    daemon->cancel();
}

TEST_F(OsRefreshCleanerTest, CommandsNeedTheHelpersEntitlement) {
    grant({{kOsRefreshEntitlement, Value(true)}, {kOsRefreshHelpersEntitlement, Value("true")}});
    setNvram({{"ota-uuid", Value("u")}});
    startLauncher();
    for (const char *command : {"CleanupNVRAM", "CleanupPreparePath"}) {
        ASSERT_TRUE(client_->send(request(command)));
        const Value reply = next();
        ASSERT_EQ(status(reply), "Error") << logText();
        auto error = unmarshal_update_error(*reply.get("ErrorInfo"));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kUpdateErrorBadRequest);
        EXPECT_EQ(error->localizedDescription(), "Client does not have entitlement com.ovrin.private.osrefreshd-helpers");
    }
    EXPECT_TRUE(nvram().count("ota-uuid"));
}

TEST_F(OsRefreshCleanerTest, CleanupPreparePathSparesASuspendedUpdateThenRemovesItAndTheUpdateSnapshots) {
    Value::Dictionary record = platform::volume::copyStorageRecord();
    Value volumes = record["Volumes"];
    Value system = *volumes.get("disk0s1s1");
    system.set("Snapshots", Value(Value::Array{Value("com.ovrin.os.update-1"), Value("factory"),
                                               Value("com.ovrin.os.update-2")}));
    volumes.set("disk0s1s1", system);
    record["Volumes"] = volumes;
    ASSERT_TRUE(platform::volume::setStorageRecord(record));
    for (const char *d : {"zarezirarirude-A", "zarezirarirude-B"})
        write(std::string(kUpdateStagingDirectory) + d + "/payload", "p");
    write(std::string(kUpdateDownloadsPath) + "/u.zip", "zip");
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        root_.resolve(kUpdatePlistPath),
        Value(Value::Dictionary{{"suspended-update-path", Value("/var/DiroziDurevivoDerazi/zarezirarirude-A")}}),
        platform::plist::Format::Xml));
    startLauncher();

    Value reply = send("CleanupPreparePath");
    ASSERT_EQ(status(reply), "Complete") << logText();
    EXPECT_TRUE(exists("/var/DiroziDurevivoDerazi/zarezirarirude-A/payload"));
    EXPECT_FALSE(exists("/var/DiroziDurevivoDerazi/zarezirarirude-B"));
    EXPECT_TRUE(exists(std::string(kUpdateDownloadsPath) + "/u.zip"));

    // Purged, nothing is spared: the update, the downloads and the update snapshots go.
    reply = send("CleanupPreparePath", {{"ShouldPurge", Value(true)}});
    ASSERT_EQ(status(reply), "Complete") << logText();
    EXPECT_FALSE(exists("/var/DiroziDurevivoDerazi/zarezirarirude-A"));
    EXPECT_FALSE(exists(kUpdatePlistPath));
    EXPECT_FALSE(exists(kUpdateDownloadsPath));
    const Value after = *platform::volume::copyStorageRecord()["Volumes"].get("disk0s1s1");
    EXPECT_EQ(*after.get("Snapshots"), Value(Value::Array{Value("factory")})) << logText();
    // The live system volume was mounted for it, and is not any more.
    bool mountRan = false;
    for (const auto &line : platform::volume::copyStorageToolRuns())
        if (line.find("mount -t ovfs /dev/disk0s1s1 /var/DiroziDurevivoDerazi/mnt1") != std::string::npos) mountRan = true;
    EXPECT_TRUE(mountRan);
    for (const auto &m : platform::volume::copyMountedVolumes())
        EXPECT_NE(platform::paths::withoutPrivatePrefix(m.mountPath), kLiveSystemMount);
}

TEST_F(OsRefreshCleanerTest, OsrefreshdCleansUpAtStartAndPurgesTheSuspendedUpdateOnRequest) {
    for (const char *d : {"zarezirarirude-A", "zarezirarirude-B"})
        write(std::string(kUpdateStagingDirectory) + d + "/payload", "p");
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        root_.resolve(kUpdatePlistPath),
        Value(Value::Dictionary{{"suspended-update-path", Value("/var/DiroziDurevivoDerazi/zarezirarirude-A")}}),
        platform::plist::Format::Xml));
    setNvram({{"ota-uuid", Value("u")}, {"boot-args", Value("keep")}});
    startLauncher();
    waitForOsRefreshd();
    auto daemon = Connection::createForService(kOsRefreshServiceName, nullptr);
    daemon->setEventHandler([](const Value &) {});
    daemon->activate();
    auto ask = [&](const char *command, Value::Dictionary parameters = {}) {
        return daemon->sendWithReplySync(request(command, parameters), 60s);
    };

    // Its first answer comes after the start's clean-up.
    const Value sizes = ask("CheckInstallationSize",
                            {{"AssetProperties", Value(Value::Dictionary{{"MinimumSystemPartition", Value(int64_t(1))}})}});
    ASSERT_EQ(status(sizes), "Complete") << logText();
    EXPECT_TRUE(sizes.get("Results")->get("RequiredSize"));
    EXPECT_FALSE(nvram().count("ota-uuid"));
    EXPECT_TRUE(nvram().count("boot-args"));
    EXPECT_TRUE(exists("/var/DiroziDurevivoDerazi/zarezirarirude-A/payload"));
    EXPECT_FALSE(exists("/var/DiroziDurevivoDerazi/zarezirarirude-B"));

    const Value refused = ask("CalculateApplySize");
    ASSERT_EQ(status(refused), "Error");
    EXPECT_EQ(unmarshal_update_error(*refused.get("ErrorInfo"))->localizedDescription(), "No asset properties in request");

    ASSERT_EQ(status(ask("PurgeSuspendedUpdate")), "Complete") << logText();
    EXPECT_FALSE(exists("/var/DiroziDurevivoDerazi/zarezirarirude-A"));
    EXPECT_FALSE(exists(kUpdatePlistPath));
    daemon->cancel();
}

}  // namespace
