// devicewiper as the system runs it: corvel-devregd and corvel-keystored as
// processes on a data root with a populated data volume, the service started
// by the launcher at its first request and asked as an entitled client asks,
// and "--init" at boot.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/crypto/digest.h"
#include "platform/devreg/control.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/framebuffer/framebuffer.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/keystore.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/tests/test_support.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/relay/relay_constants.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"
#include "platform/volume/storage.h"
#include "platform/volume/storage_tools.h"
#include "platform/volume/volume.h"
#include "system/wipe/oblit.h"
#include "system/wipe/scraper.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ks = platform::keystore;
namespace ipc = platform::ipc;
namespace vol = platform::volume;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

std::string self() { return fs::canonical("/proc/self/exe").string(); }

// Read through the stream's buffer whole: a disk image is megabytes, and a
// character at a time took a quarter of a second for each.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const fs::path &p, const std::string &text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A digest of every file and link under the root but the folders an erase
// may change (the data volume, the runtime folder, the disks and console,
// and the storage and volume records).
std::string digestOutsideTheDataVolume(const std::string &root) {
    std::map<std::string, std::string> entries;
    const std::vector<std::string> skipped{"var", "run", "dev", "etc/corvel"};
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none); it != fs::end(it); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        bool skip = false;
        for (const auto &s : skipped) skip = skip || rel == s || rel.rfind(s + "/", 0) == 0;
        if (skip) {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) entries[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) entries[rel] = slurp(it->path());
        else entries[rel] = "dir";
    }
    std::string all;
    for (const auto &[k, v] : entries) all += k + "\n" + v + "\n";
    return platform::crypto::hex(platform::crypto::digest(platform::crypto::DigestAlgorithm::kSHA256,
                                                                platform::crypto::ByteView(reinterpret_cast<const uint8_t *>(all.data()), all.size())));
}

class Client {
  public:
    Client() {
        connection_ = ipc::Connection::createForService(sys::kObliterationServiceName, nullptr);
        connection_->setEventHandler([this](const Value &m) {
            if (ipc::isErrorEvent(m)) return;
            std::lock_guard lock(mutex_);
            replies_.push_back(m);
        });
        connection_->activate();
    }
    ~Client() { connection_->cancel(); }
    void send(Value::Dictionary request) { connection_->send(Value(std::move(request))); }
    std::vector<std::string> statuses() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto &r : replies_) out.push_back(r.get("IPCStatus") ? r.get("IPCStatus")->stringValue() : "?");
        return out;
    }

  private:
    std::shared_ptr<ipc::Connection> connection_;
    std::mutex mutex_;
    std::vector<Value> replies_;
};

class DevicewiperE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        grant(Value(true));
        ASSERT_EQ(vol::installStorageTools(CORVEL_OVFS_PATH), "");
        populate();
        // The end of each request waits a hundredth of a second, not a second,
        // before its restart or the next request, and the full progress bar
        // of each erase stays a hundredth, not a quarter.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(platform::prefs::pathForDomain(sys::kObliterationPreferencesDomain),
                                                          sys::kPauseAfterRequestKey, Value(0.01)));
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(platform::prefs::pathForDomain(sys::kObliterationPreferencesDomain),
                                                          sys::kPauseAfterProgressKey, Value(0.01)));
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "console:\n%s\n", slurp(root_.resolve("/dev/console")).c_str());
        for (ChildProcess *p : {&launcher_, &store_, &registry_})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(20s);
            }
        platform::notify::testing::stopBroker();
    }

    void grant(const Value &wiperEntitlement) {
        Value::Dictionary mine{{sys::kObliterationEntitlement, wiperEntitlement},
                               {ks::kClientEntitlement, Value(true)},
                               {platform::devreg::kControlEntitlement, Value(true)},
                               {platform::devreg::kNVRAMWriteEntitlement, Value(true)},
                               {platform::devreg::kModifyEntitlement, Value(true)}};
        if (wiperEntitlement.isNull()) {
            mine.erase(sys::kObliterationEntitlement);
        }
        Value::Dictionary daemon;
        Error error;
        auto shipped = platform::plist::readFile(std::string(CORVEL_DELIVERABLES_DIR) + "/devicewiper/entitlements.plist");
        ASSERT_TRUE(shipped && shipped->isDictionary());
        auto keybag = platform::plist::readFile(std::string(CORVEL_DELIVERABLES_DIR) + "/protclassd/entitlements.plist");
        ASSERT_TRUE(keybag && keybag->isDictionary());
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self(), mine},
                    {fs::canonical(DEVICEWIPER_PATH).string(), *shipped->asDictionary()},
                    {fs::canonical(PROTCLASSD_PATH).string(), *keybag->asDictionary()}}));
    }
    using Error = platform::Error;

    // The data volume with a user's files, a kept file, a link that leads out
    // of the root, and the global preferences template.
    void populate() {
        for (size_t i = 0; i < sys::kDefaultPathCount; ++i) {
            const auto &row = sys::FSScraperDefaultPaths()[i];
            const std::string p = root_.resolve(row.path);
            fs::create_directories(p);
            ::chmod(p.c_str(), row.mode);
            if (std::string(row.owner) == "mobile") {
                (void)!::chown(p.c_str(), platform::users::hostUID(platform::users::kMobileUID),
                               platform::users::hostGID(platform::users::kMobileUID));
            }
        }
        put(root_.resolve("/var/mobile/Library/SMS/chat.db"), "private messages");
        put(root_.resolve("/var/mobile/Media/DCIM/100/IMG_1.jpg"), "a photo");
        put(root_.resolve("/var/keep/kept.txt"), "keep me");
        put(root_.resolve("/var/db/lsd/state"), "registry");
        fs::create_directories(outside_ / "folder");
        put(outside_ / "folder" / "precious.txt", "not the device's");
        fs::create_symlink(outside_ / "folder", root_.resolve("/var/mobile/outside"));
        put(root_.resolve(sys::kGlobalPreferencesTemplate), "<plist version=\"1.0\"><dict/></plist>");
        put(root_.resolve("/System/Library/CoreServices/SystemVersion.plist"), "<plist version=\"1.0\"><dict/></plist>");
    }

    void startSystem() {
        registry_ = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.corvel-devregd")); }, 20s));
        store_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }, 20s));
        // A device bag without a passcode, so class D is there to revoke.
        ks::CallOutput made;
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagCreate, {ks::Argument::value(0), ks::Argument::handle(-1),
                                                                     ks::Argument::bytes({})},
                                            std::nullopt, &made),
                  ks::kKeyStoreSuccess);
        ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBagSetSystem,
                                            {ks::Argument::handle(static_cast<int32_t>(made.scalars.at(0))),
                                             ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
    }
    void startLauncher() {
        // The key store's posts have started the notification broker already.
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "devicewiper", std::string(CORVEL_DELIVERABLES_DIR) + "/devicewiper/launch.plist", DEVICEWIPER_PATH));
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(sys::kObliterationServiceName)); }, 20s));
    }
    Bytes wrapClassD(const Bytes &key) {
        ks::CallOutput out;
        EXPECT_EQ(ks::Client::shared().call(ks::kSelectorWrapKey, {ks::Argument::handle(0), ks::Argument::value(4),
                                                                   ks::Argument::bytes(key)},
                                            std::nullopt, &out),
                  ks::kKeyStoreSuccess);
        return out.structure;
    }
    bool unwraps(const Bytes &wrapped) {
        ks::CallOutput out;
        return ks::Client::shared().call(ks::kSelectorUnwrapKey, {ks::Argument::handle(0), ks::Argument::value(4),
                                                                  ks::Argument::bytes(wrapped)},
                                         std::nullopt, &out) == ks::kKeyStoreSuccess;
    }
    std::vector<uint64_t> rebootFlags() {
        std::vector<uint64_t> flags;
        Value r = platform::devreg::control::copyRebootRequests();
        if (const Value *list = r.get("requests"); list && list->asArray())
            for (const auto &q : *list->asArray()) flags.push_back(q.get("flags") ? q.get("flags")->uintValue() : 0);
        return flags;
    }
    bool restartRecorded() {
        auto f = rebootFlags();
        return std::count(f.begin(), f.end(), sys::kRebootFullRestart) > 0;
    }
    int init() {
        ChildProcess p = ChildProcess::start(DEVICEWIPER_PATH, {"--init"});
        auto status = p.wait(60s);
        EXPECT_TRUE(status);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    bool exists(const std::string &device) { return fs::exists(fs::symlink_status(root_.resolve(device))); }
    void expectFreshVolume() {
        for (size_t i = 0; i < sys::kDefaultPathCount; ++i) {
            const auto &row = sys::FSScraperDefaultPaths()[i];
            struct stat st {};
            ASSERT_EQ(::lstat(root_.resolve(row.path).c_str(), &st), 0) << row.path;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << row.path;
            // The sticky ones are set outright; the others may come from the class setup's own table.
            if (row.mode & 01000) {
                EXPECT_EQ(st.st_mode & 07777, row.mode) << row.path;
            }
            if (std::string(row.owner) == "mobile") {
                EXPECT_EQ(st.st_uid, platform::users::hostUID(platform::users::kMobileUID)) << row.path;
            }
        }
        EXPECT_FALSE(exists("/var/mobile/Library/SMS/chat.db"));
        EXPECT_FALSE(exists("/var/mobile/Media/DCIM/100"));
        EXPECT_FALSE(exists("/var/mobile/outside"));
        EXPECT_TRUE(exists("/var/root/.obliterated"));
        EXPECT_EQ(slurp(outside_ / "folder" / "precious.txt"), "not the device's");
        // The firmware variables and the key store's storage are no part of the volume.
        EXPECT_TRUE(exists("/var/db/devreg/nvram.plist"));
    }

    TempRoot root_;
    fs::path outside_ = fs::path(root_.path() + "-outside");
    ChildProcess registry_, store_, launcher_;

  public:
    ~DevicewiperE2E() override {
        std::error_code ec;
        fs::remove_all(outside_, ec);
    }
};

TEST_F(DevicewiperE2E, AnEntitledRequestErasesTheVolumeKeepingItsExclusionPathAndTheTrail) {
    startSystem();
    const Bytes wrapped = wrapClassD(Bytes{'k', 'e', 'y'});
    ASSERT_TRUE(unwraps(wrapped));
    const std::string before = digestOutsideTheDataVolume(root_.path());
    startLauncher();

    // Without the entitlement, or with a string for it: no reply, nothing changes.
    for (const Value &entitlement : {Value(), Value("true")}) {
        grant(entitlement);
        Client refused;
        refused.send({{"ObliterationType", Value("ObliterateDataPartition")}});
        ASSERT_TRUE(waitUntil([] {
            return sys::oblit_read_nvram(sys::kObliterationVariable).find("Could not verify the obliteration client") !=
                   std::string::npos;
        }, 20s));
        EXPECT_TRUE(refused.statuses().empty());
        EXPECT_TRUE(exists("/var/mobile/Library/SMS/chat.db"));
        EXPECT_FALSE(restartRecorded());
        platform::devreg::io_registry_entry_t options =
            platform::devreg::IORegistryEntryFromPath(platform::devreg::kIOMasterPortDefault, "IODeviceTree:/options");
        platform::devreg::IORegistryEntrySetCFProperty(options, "IONVRAM-DELETE-PROPERTY", Value(sys::kObliterationVariable));
        platform::devreg::IOObjectRelease(options);
    }

    grant(Value(true));
    {
        // A kept path behind a link out of the data volume ends the request: nothing erased.
        Client outside;
        outside.send({{"ObliterationType", Value("ObliterateDataPartition")},
                      {"ExclusionPaths", Value(Value::Array{Value("/private/var/mobile/outside/precious.txt")})}});
        ASSERT_TRUE(waitUntil([&] { return restartRecorded(); }, 30s));
        EXPECT_NE(sys::oblit_read_nvram(sys::kObliterationVariable).find("is not on the Data partition"), std::string::npos);
        EXPECT_TRUE(exists("/var/mobile/Library/SMS/chat.db"));
        EXPECT_TRUE(outside.statuses().empty());
    }
    Client client;
    client.send({{"ObliterationType", Value("ObliterateDataPartition")},
                 {"ObliterationMessage", Value("sold the watch")},
                 {"ExclusionPaths", Value(Value::Array{Value("/private/var/keep/kept.txt")})}});
    ASSERT_TRUE(waitUntil([&] {
        auto f = rebootFlags();
        return std::count(f.begin(), f.end(), sys::kRebootFullRestart) == 2;
    }, 60s));
    EXPECT_TRUE(client.statuses().empty());
    expectFreshVolume();
    EXPECT_EQ(slurp(root_.resolve("/var/keep/kept.txt")), "keep me");
    EXPECT_FALSE(unwraps(wrapped));
    EXPECT_EQ(sys::oblit_read_nvram(sys::kOblitBeginsVariable), "OblitType: ObliterateDataPartition. Reason: sold the watch");
    EXPECT_EQ(sys::oblit_read_nvram(sys::kOblitInProgressVariable), "");
    EXPECT_NE(sys::oblit_read_nvram(sys::kObliterationVariable), "");
    const auto flags = rebootFlags();
    EXPECT_EQ(std::count(flags.begin(), flags.end(), sys::kRebootStopUserSpace), 1);
    EXPECT_EQ(flags.back(), sys::kRebootFullRestart);
    EXPECT_FALSE(platform::framebuffer::copyFramePaths().empty());
    auto mounted = vol::volumeAtMountPath(sys::kDataVolumeMountPoint);
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->deviceName, "/dev/disk0s1s2");
    EXPECT_EQ(digestOutsideTheDataVolume(root_.path()), before);

    // The restart: the key store has forgotten its bags, and the early boot
    // gives the erased volume its new device bag rather than going to recovery.
    store_.signal(SIGTERM);
    ASSERT_TRUE(store_.wait(20s));
    store_ = ChildProcess::start(KEYSTORED_PATH);
    ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }, 20s));
    const std::string bootLog = root_.path() + "/init.log";
    ChildProcess boot = ChildProcess::startWithOutputIn(bootLog, PROTCLASSD_PATH, {"--init"});
    auto status = boot.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp(bootLog);
    EXPECT_TRUE(exists("/var/keybags/systembag.kb")) << slurp(bootLog);
}

// Kept paths are put back under the names they were given: one that climbs
// with ".." could not be, and would stop the restore of those after it.
TEST_F(DevicewiperE2E, AKeptPathThatClimbsEndsTheRequestBeforeAnythingIsErased) {
    startSystem();
    startLauncher();
    Client client;
    client.send({{"ObliterationType", Value("ObliterateDataPartition")},
                 {"ExclusionPaths", Value(Value::Array{Value("/private/var/keep/../keep/kept.txt"),
                                                       Value("/private/var/db/lsd/state")})}});
    ASSERT_TRUE(waitUntil([&] { return restartRecorded(); }, 60s));
    EXPECT_NE(sys::oblit_read_nvram(sys::kObliterationVariable).find("has a '..' component"), std::string::npos);
    EXPECT_TRUE(exists("/var/mobile/Library/SMS/chat.db"));
    EXPECT_EQ(slurp(root_.resolve("/var/keep/kept.txt")), "keep me");
    EXPECT_EQ(slurp(root_.resolve("/var/db/lsd/state")), "registry");
    EXPECT_TRUE(client.statuses().empty());
}

TEST_F(DevicewiperE2E, AMarkedStartIsFinishedAtBootAndABrickErasesTheFirmwareOnce) {
    startSystem();
    EXPECT_EQ(init(), 0);  // nothing pending
    EXPECT_TRUE(exists("/var/mobile/Library/SMS/chat.db"));
    startLauncher();
    {
        Client client;
        client.send({{"ObliterationType", Value("ObliterationTypeMarkStart")}, {"ObliterationDelayAfterReply", Value(1)}});
        ASSERT_TRUE(waitUntil([&] { return client.statuses().size() == 2; }, 30s));
        EXPECT_EQ(client.statuses(), (std::vector<std::string>{"Complete", "Complete"}));
    }
    EXPECT_EQ(sys::oblit_read_nvram(sys::kOblitInProgressVariable), "0");
    EXPECT_EQ(init(), sys::kInitWipedStatus);
    expectFreshVolume();
    EXPECT_EQ(sys::oblit_read_nvram(sys::kOblitInProgressVariable), "");

    const std::string firmware = slurp(root_.resolve("/dev/disk1"));
    ASSERT_NE(firmware.find('\xA5'), std::string::npos);
    Client client;
    client.send({{"ObliterationType", Value("ObliterationTypeWipeAndBrick")}});
    ASSERT_TRUE(waitUntil([&] { return restartRecorded(); }, 60s));
    for (const char *disk : {"/dev/disk1", "/dev/disk2"})
        EXPECT_EQ(slurp(root_.resolve(disk)).find('\xA5'), std::string::npos) << disk;
    client.send({{"ObliterationType", Value("ObliterateDataPartition")}});
    ASSERT_TRUE(waitUntil([&] { return client.statuses().size() == 1; }, 30s));
    EXPECT_EQ(client.statuses().front(), "Error");
}

TEST_F(DevicewiperE2E, WithoutRevocableStorageTheBootTimeWipeGivesUpAndKeepsTheMarker) {
    Value::Dictionary record = vol::defaultStorageRecord();
    record.erase("Container");
    ASSERT_TRUE(vol::setStorageRecord(record));
    startSystem();
    platform::devreg::io_registry_entry_t options =
        platform::devreg::IORegistryEntryFromPath(platform::devreg::kIOMasterPortDefault, "IODeviceTree:/options");
    ASSERT_EQ(platform::devreg::IORegistryEntrySetCFProperty(options, sys::kOblitInProgressVariable, Value("0")),
              platform::devreg::kIOReturnSuccess);
    platform::devreg::IOObjectRelease(options);
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(sys::oblit_read_nvram(sys::kOblitInProgressVariable), "0");
    EXPECT_TRUE(exists("/var/mobile/Library/SMS/chat.db"));
}

// At boot the launcher runs the boot check to its end before the rest: a
// daemon started at load beside it writes into the data volume only once
// the unfinished erase has been finished, and what it writes is kept.
TEST_F(DevicewiperE2E, AtBootTheUnfinishedEraseIsFinishedBeforeTheDaemonsStartedAtLoadWrite) {
    {
        ChildProcess registry = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.corvel-devregd")); }, 20s));
        platform::devreg::io_registry_entry_t options =
            platform::devreg::IORegistryEntryFromPath(platform::devreg::kIOMasterPortDefault, "IODeviceTree:/options");
        ASSERT_EQ(platform::devreg::IORegistryEntrySetCFProperty(options, sys::kOblitInProgressVariable, Value("0")),
                  platform::devreg::kIOReturnSuccess);
        platform::devreg::IOObjectRelease(options);
        registry.signal(SIGTERM);
        ASSERT_TRUE(registry.wait(20s));
    }
    for (const auto &[name, program] : std::map<std::string, std::string>{
             {"corvel-devregd", DEVREGD_PATH}, {"corvel-keystored", KEYSTORED_PATH}, {"devicewiper-init", DEVICEWIPER_PATH}})
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, name, std::string(CORVEL_DELIVERABLES_DIR) + "/" + name + "/launch.plist", program));
    // It writes whether the wipe had ended (its touch file made) as it started.
    const char *script = "f=\"$CORVEL_ROOT/var/mobile/Library/at-load.txt\"; mkdir -p \"${f%/*}\"; "
                         "if [ -e \"$CORVEL_ROOT/var/root/.obliterated\" ]; then echo after; else echo before; fi > \"$f\"";
    Value writer(Value::Dictionary{{"Label", Value("com.ovrin.test.at-load")},
                                   {"Program", Value("/bin/sh")},
                                   {"ProgramArguments", Value(Value::Array{Value("/bin/sh"), Value("-c"), Value(script)})},
                                   {"RunAtLoad", Value(true)}});
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        root_.resolve(platform::launch::kLaunchDescriptionFolder) + "/at-load.plist", writer, platform::plist::Format::Xml));

    const std::string log = root_.path() + "/launchd.log";
    launcher_ = ChildProcess::startWithOutputIn(log, LAUNCHD_PATH);
    // The status a job's program exited with, as the launcher logged it.
    auto exitStatus = [&](const std::string &label) -> std::optional<int> {
        std::istringstream text(slurp(log));
        const std::string exited = "> exited with status ";
        for (std::string line; std::getline(text, line);)
            if (line.find("<launch " + label + ": ") != std::string::npos && line.find(exited) != std::string::npos)
                return std::atoi(line.c_str() + line.find(exited) + exited.size());
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return exitStatus("com.ovrin.test.at-load").has_value(); }, 60s)) << slurp(log);
    ASSERT_TRUE(waitUntil([&] { return exitStatus("com.ovrin.mobile.obliteration.init").has_value(); }, 60s)) << slurp(log);
    EXPECT_EQ(exitStatus("com.ovrin.mobile.obliteration.init"), sys::kInitWipedStatus);
    expectFreshVolume();
    EXPECT_EQ(sys::oblit_read_nvram(sys::kOblitInProgressVariable), "");
    EXPECT_EQ(slurp(root_.resolve("/var/mobile/Library/at-load.txt")), "after\n");
}

// What the pre-unlock screen's reset does without a phone: the paired-device
// registry's unpair with erase, which corvel-relayd hands to the erase service.
TEST_F(DevicewiperE2E, AnUnpairWithEraseThroughTheRelayReachesTheEraseService) {
    startSystem();
    startLauncher();
    Value::Dictionary relay;
    auto shipped = platform::plist::readFile(std::string(CORVEL_DELIVERABLES_DIR) + "/corvel-relayd/entitlements.plist");
    ASSERT_TRUE(shipped && shipped->isDictionary());
    ASSERT_TRUE(shipped->asDictionary()->count(sys::kObliterationEntitlement));
    // The test holds the pre-unlock screen's entitlements for the registry.
    Value::Dictionary mine{{platform::devreg::kControlEntitlement, Value(true)}, {ks::kClientEntitlement, Value(true)}};
    auto screen = platform::plist::readFile(std::string(CORVEL_DELIVERABLES_DIR) + "/Gatedeck/entitlements.plist");
    ASSERT_TRUE(screen && screen->isDictionary());
    for (const auto &[k, v] : *screen->asDictionary()) mine[k] = v;
    auto daemon = platform::plist::readFile(std::string(CORVEL_DELIVERABLES_DIR) + "/devicewiper/entitlements.plist");
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{self(), mine},
                {fs::canonical(DEVICEWIPER_PATH).string(), *daemon->asDictionary()},
                {fs::canonical(RELAYD_PATH).string(), *shipped->asDictionary()}}));
    ChildProcess relayd = ChildProcess::start(RELAYD_PATH);
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(platform::relay::kRegistryServiceName)); }, 20s));
    std::mutex m;
    std::optional<bool> begun;
    platform::pairing::TRPairedDeviceRegistry::sharedInstance()->unpairWithDeviceShouldObliterateOperationHasBegun(
        nullptr, true, [&](const std::optional<platform::Error> &error) {
            std::lock_guard lock(m);
            begun = !error;
        });
    ASSERT_TRUE(waitUntil([&] { return restartRecorded(); }, 60s));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(begun, std::optional<bool>(true));
    }
    EXPECT_FALSE(exists("/var/mobile/Library/SMS/chat.db"));
    EXPECT_EQ(sys::oblit_read_nvram(sys::kOblitBeginsVariable), "OblitType: ObliterateDataPartition. Reason: Unpaired with erase");
    relayd.signal(SIGTERM);
    relayd.wait(20s);
}

}  // namespace
