// protclassd as the system runs it: corvel-keystored and corvel-devregd as
// processes on a fresh data root, `protclassd --init` after a restart of the
// key store (a reboot), and the daemon started by the launcher at its first
// client, talked to over its service as its clients do, and started again by
// the launch event of its activity with corvel-activityd. Also the fatal path
// of a bag file without keys, corvel-boot running the early boot at load, and
// the key store killed under the launcher while the system runs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>

#include "platform/activity/activity.h"
#include "platform/devreg/control.h"
#include "platform/devreg/server/builtin_devices.h"
#include "platform/devreg/server/machine.h"
#include "platform/devreg/server/secure_element_device.h"
#include "platform/devreg/io_types.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/service_address.h"
#include "platform/keychain/keychain.h"
#include "platform/keystore/client.h"
#include "platform/keystore/keystore.h"
#include "platform/launch/launch_description.h"
#include "platform/nearfield/nearfield.h"
#include "platform/notify/named.h"
#include "platform/notify/tests/test_support.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/kb_nbx_protocol.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/next_session.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/sync_bags.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_volumes.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/nvram.h"
#include "system/keybag/daemon/quillan.h"
#include "system/keybag/keystore/keystore_client.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace kc = platform::keychain;
namespace ks = platform::keystore;
namespace ipc = platform::ipc;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

Value::Dictionary entitlements(std::initializer_list<const char *> names) {
    Value::Dictionary d;
    for (const char *n : names) d[n] = Value(true);
    return d;
}

const auto kProtclassd = {ks::kClientEntitlement, platform::devreg::kNVRAMWriteEntitlement,
                          platform::devreg::kModifyEntitlement, platform::devreg::kRebootEntitlement};

class ProtclassdE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        sys::KBSetLogRoutine([](const char *, const std::string &) {});
        grant({});
        registry_ = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.corvel-devregd")); }));
        startStore();
    }
    void TearDown() override {
        if (launcher_.running()) stop(launcher_);
        if (scheduler_.running()) stop(scheduler_);
        if (store_.running()) stop(store_);
        if (registry_.running()) stop(registry_);
        platform::notify::testing::stopBroker();
        sys::KBSetLogRoutine(nullptr);
    }

    // The test program holds protclassd's entitlements and the extra ones.
    void grant(std::initializer_list<const char *> extra) {
        Value::Dictionary mine = entitlements(kProtclassd);
        mine[platform::devreg::kControlEntitlement] = Value(true);
        for (const char *e : extra) mine[e] = Value(true);
        Value::Dictionary daemon;
        for (const char *e : kProtclassd) daemon[e] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self(), mine}, {fs::canonical(PROTCLASSD_PATH).string(), daemon}}));
    }
    void startStore() {
        store_ = ChildProcess::start(KEYSTORED_PATH);
        ASSERT_TRUE(waitUntil([] { return ks::Client::shared().call(ks::kSelectorCheck, {}) == ks::kKeyStoreSuccess; }));
    }
    static void stop(ChildProcess &p) {
        p.signal(SIGTERM);
        auto status = p.wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    // The device's facts: a multi-user device with room for its users.
    bool multiUserDevice() {
        Value usage(Value::Dictionary{{"TotalDiskCapacity", Value(int64_t{40000} << 20)},
                                      {"TotalSystemCapacity", Value(int64_t{20000} << 20)},
                                      {"TotalDataCapacity", Value(int64_t{20000} << 20)}});
        fs::create_directories(platform::paths::resolve("/etc/corvel"));
        return platform::plist::writeFileAtomically(
            platform::devicefacts::factsFilePath(),
            Value(Value::Dictionary{{"DiskUsage", usage}, {sys::kMultiUserCapabilityFact, Value(true)}}),
            platform::plist::Format::Xml);
    }
    // The early boot: its exit status.
    int init() {
        ChildProcess p = ChildProcess::start(PROTCLASSD_PATH, {"--init"});
        auto status = p.wait(60s);
        EXPECT_TRUE(status);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    Bytes slot(uint32_t number) {
        uint8_t record[sys::kWipeIDInfoSize];
        size_t length = sizeof record;
        return sys::loadBlastableBytes(number, record, &length) == 0 ? Bytes(record, record + length) : Bytes{};
    }
    // The daemon under the launcher, started at its first client.
    // `throttle`: the description's ThrottleInterval in seconds, for a case
    // that stops the daemon again and again (none: the shipped one's).
    void launchDaemon(std::optional<double> throttle = std::nullopt) {
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "protclassd", PROTCLASSD_LAUNCH_PLIST, PROTCLASSD_PATH));
        if (throttle) {
            ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
                root_.resolve(platform::launch::kLaunchDescriptionFolder) + "/protclassd.plist", "ThrottleInterval", Value(*throttle)));
        }
        // The test's first connection starts the daemon on demand, which
        // need not wait for the launcher's watches of its launch events:
        // an event posted before they are in would reach no one.
        const std::string log = root_.path() + "/launched.log";
        launcher_ = ChildProcess::startWithOutputIn(log, LAUNCHD_PATH);
        for (const char *event : {"com.ovrin.mobile.protclassd.first_unlock", sys::kQuillanHealthActivity})
            ASSERT_TRUE(waitUntil([&] {
                return readFile(log).find(std::string("watching the launch event ") + event) != std::string::npos;
            })) << readFile(log);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(sys::kKBNBXServiceName)); }));
        service_ = ipc::Connection::createForService(sys::kKBNBXServiceName, nullptr);
        service_->setEventHandler([](const Value &) {});
        service_->activate();
    }
    // One call of the key bag service: its results and error code.
    std::pair<Value::Array, int64_t> call(const char *selector, Value::Array arguments = {}) {
        Value m = Value::dictionary();
        m.set(sys::kKBSelectorKey, selector);
        m.set(sys::kKBArgumentsKey, Value(std::move(arguments)));
        Value reply = service_->sendWithReplySync(m, 30s);
        EXPECT_FALSE(ipc::isErrorEvent(reply)) << ipc::errorDescription(reply);
        const Value *r = reply.get(sys::kKBResultsKey);
        const Value *e = reply.get(sys::kKBErrorKey);
        auto error = e ? platform::Error::fromValue(*e) : std::nullopt;
        return {r && r->isArray() ? *r->asArray() : Value::Array{}, error ? error->code() : 0};
    }
    uint64_t lockState() {
        auto [results, error] = call("getDeviceLockState:needsExtended:withReply:", {Value(int64_t{-1}), Value(false)});
        EXPECT_EQ(error, 0);
        return results.empty() ? 0 : results[0].uintValue();
    }
    std::string daemonLog() { return readFile(platform::paths::resolve(sys::kFileLogPath)); }
    // A device with the secure element: its facts, the registry's element
    // (the registry started again with it) and the near-field framework as
    // corvel-boot installs it, unless either is left out.
    void elementDevice(bool withFramework = true, bool withElement = true) {
        if (withFramework) {
            const std::string framework = platform::paths::resolve(platform::nearfield::kFrameworkPath);
            fs::create_directories(fs::path(framework).parent_path());
            fs::copy(FIELDLINK_BUNDLE, framework, fs::copy_options::recursive);
        }
        stop(registry_);
        Value machine = platform::devreg::server::defaultMachineDescription();
        Value devices = *machine.get("Devices");
        devices.set("SecureElement", withElement);
        machine.set("Devices", devices);
        fs::create_directories(platform::paths::resolve("/etc/corvel"));
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            platform::paths::resolve(platform::devreg::server::kMachineDescriptionFile), machine, platform::plist::Format::Xml));
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            platform::devicefacts::factsFilePath(),
            Value(Value::Dictionary{{"HasSecureElement", Value(true)}, {"SecureElementPasscodeCapability", Value(true)}}),
            platform::plist::Format::Xml));
        registry_ = ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath("com.ovrin.corvel-devregd")); }));
    }

    corvel::testing::TempRoot root_;
    ChildProcess registry_, store_, launcher_, scheduler_;
    std::shared_ptr<ipc::Connection> service_;
};

TEST_F(ProtclassdE2E, TheSavedBagComesBackAtBootAndIsSavedAgainWhenTheStoreChangesIt) {
    // A test program makes the device bag and saves it, as an erase would.
    const Bytes passcode{'1', '2', '3', '4'};
    int32_t handle = 0;
    ASSERT_EQ(sys::oks_bag_create(ks::kBagTypeDevice, -1, passcode.data(), passcode.size(), &handle), 0u);
    ASSERT_EQ(sys::oks_bag_set_system(handle, 0, nullptr, 0), 0u);
    ASSERT_EQ(sys::KBSaveSystemBagHandle(0, "/private/var/", nullptr, 0, 0), 0);
    const Bytes saved = slot(sys::kSlotBAG1);
    ASSERT_EQ(saved.size(), sys::kWipeIDInfoSize);

    // A restart of the key store is a reboot: no device bag until the early boot.
    stop(store_);
    startStore();
    int32_t none = 0;
    EXPECT_EQ(sys::oks_bag_session_handle(0, &none), ks::kKeyStoreNotFound);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(readFile(platform::paths::resolve("/private/var/root/.oks_whitelist")), "4");
    int32_t device = 0;
    ASSERT_EQ(sys::oks_bag_session_handle(0, &device), 0u);
    int present = 1;
    ASSERT_EQ(sys::getNVRam("protclassd", &present, nullptr), 0);
    EXPECT_EQ(present, 0);

    launchDaemon();
    // Default facts: no secure element, no element-bound passcode.
    EXPECT_TRUE(waitUntil([&] { return daemonLog().find("quillan not suported") != std::string::npos; }));
    // Locked since the boot: not unlocked once yet. A first-unlock post now
    // is not believed.
    EXPECT_EQ(lockState() & ks::kLockStateUnlockedSinceBoot, 0u);
    ASSERT_EQ(platform::notify::post("com.ovrin.mobile.protclassd.first_unlock"), platform::notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return daemonLog().find("Ignoring a first-unlock event") != std::string::npos; }));
    ASSERT_EQ(sys::oks_unlock_device(0, passcode.data(), passcode.size()), 0u);
    EXPECT_NE(lockState() & ks::kLockStateUnlockedSinceBoot, 0u);
    // The key store's own post of the first unlock reaches it as a launch event.
    EXPECT_TRUE(waitUntil([&] { return daemonLog().find("First unlock") != std::string::npos; }));

    // Reported attempts need the lock-out entitlement.
    EXPECT_EQ(call("passcodeUnlockStartWithReply:").second, sys::kKBErrorNotEntitled);
    grant({sys::kKBLockoutEntitlement});
    EXPECT_EQ(call("passcodeUnlockStartWithReply:").second, 0);
    EXPECT_EQ(call("passcodeUnlockFailedWithReply:").second, 0);
    auto journal = platform::plist::readFile(platform::paths::resolve("/private/var/keybags/LockoutState.plist"));
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->get("-1")->get("MKBDeviceLockFailedAttempts")->uintValue(), 1u);
    EXPECT_EQ(call("getLockSateInfoforUser:WithReply:", {Value(int64_t{0})}).second, sys::kKBErrorInvalid);

    // A passcode change in the key store: event 43, and the bag is saved
    // again under a new slot record.
    const Bytes fresh{'9', '8', '7', '6', '5'};
    auto saves = [&] {
        const std::string log = daemonLog();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("Saved new keybag with result 0", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    const size_t savesBefore = saves();
    ASSERT_EQ(sys::oks_secret_change(0, passcode.data(), passcode.size(), fresh.data(), fresh.size()), 0u);
    // Only the daemon touches the bag file while it saves: read it once the save is over.
    ASSERT_TRUE(waitUntil([&] { return saves() > savesBefore; })) << daemonLog();
    const Bytes now = slot(sys::kSlotBAG1);
    EXPECT_EQ(now.size(), sys::kWipeIDInfoSize);
    EXPECT_NE(now, saved);
    Bytes current;
    ASSERT_EQ(sys::oks_bag_copy_data(0, &current), 0u);
    auto bag = sys::KBLoadSystemKeyBag();
    ASSERT_TRUE(bag);
    EXPECT_EQ((*bag)["KeyBagKeys"], Value(current));
}

// Anyone may post the key store's start: while the store holds the device
// bag, the post neither locks the device again nor replaces its bag.
TEST_F(ProtclassdE2E, APostOfTheStoresStartWhileItHoldsTheDeviceBagChangesNothing) {
    const Bytes passcode{'2', '5', '8', '0'};
    int32_t handle = 0;
    ASSERT_EQ(sys::oks_bag_create(ks::kBagTypeDevice, -1, passcode.data(), passcode.size(), &handle), 0u);
    ASSERT_EQ(sys::oks_bag_set_system(handle, 0, nullptr, 0), 0u);
    ASSERT_EQ(sys::oks_unlock_device(0, passcode.data(), passcode.size()), 0u);
    ASSERT_EQ(sys::KBSaveSystemBagHandle(0, "/private/var/", nullptr, 0, 0), 0);
    launchDaemon();
    ASSERT_EQ(platform::notify::post(ks::kStartedNotification), platform::notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return daemonLog().find("The key store holds the device bag") != std::string::npos; }))
        << daemonLog();
    uint32_t state = 0;
    ASSERT_EQ(sys::get_lock_state(0, &state), 0u);
    EXPECT_EQ(state & ks::kLockStateLocked, 0u);
    EXPECT_NE(state & ks::kLockStateUnlockedSinceBoot, 0u);
    EXPECT_EQ(daemonLog().find("Loading System KeyBag"), std::string::npos);
}

// A secret as the key bag service's clients pass it: the read end of a
// pipe that holds it, and its length.
std::pair<Value, Value> secret(const std::string &text) {
    if (text.empty()) return {Value(), Value(uint64_t{0})};
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    return {Value(std::make_shared<platform::FileDescriptor>(fds[0])), Value(uint64_t{text.size()})};
}

TEST_F(ProtclassdE2E, AChangedPasscodeIsTheOneThatOpensTheBagAfterABoot) {
    ASSERT_EQ(init(), 0);
    launchDaemon();
    const char *change = "changeSystemSecretfromOldSecret:oldSize:toNewSecret:newSize:opaqueData:reply:";
    auto [none, noneLength] = secret("");
    auto [fresh, freshLength] = secret("1470");
    EXPECT_EQ(call(change, {none, noneLength, fresh, freshLength, Value(Bytes{7})}).second, sys::kKBErrorNotEntitled);
    grant({sys::kKBDeviceEntitlement});
    auto [none2, noneLength2] = secret("");
    auto [fresh2, freshLength2] = secret("1470");
    ASSERT_EQ(call(change, {none2, noneLength2, fresh2, freshLength2, Value(Bytes{7})}).second, 0) << daemonLog();
    auto [blob, error] = call("getPasscodeBlobWithReply:");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(blob.at(0), Value(Bytes{7}));
    // A wrong old passcode changes nothing.
    auto [wrong, wrongLength] = secret("0000");
    auto [other, otherLength] = secret("2222");
    EXPECT_EQ(call(change, {wrong, wrongLength, other, otherLength, Value()}).second, sys::kKBErrorFailed);

    // A boot: the key store starts empty and the early boot loads the file.
    stop(launcher_);
    stop(store_);
    startStore();
    ASSERT_EQ(init(), 0);
    const Bytes old{'2', '2', '2', '2'}, current{'1', '4', '7', '0'};
    EXPECT_NE(sys::oks_unlock_device(0, old.data(), old.size()), 0u);
    EXPECT_EQ(sys::oks_unlock_device(0, current.data(), current.size()), 0u);
}

TEST_F(ProtclassdE2E, ABackupClientFetchesEachFileKeyOnceAndAStashLeavesItsRestoreBag) {
    grant({sys::kKBDeviceBackupEntitlement, sys::kKBStashEntitlement});
    ASSERT_EQ(init(), 0);
    launchDaemon();
    int32_t backup = 0;
    const Bytes bk{'b', 'k'};
    ASSERT_EQ(sys::oks_bag_create(ks::kBagTypeBackup, -1, bk.data(), bk.size(), &backup), 0u);
    Bytes bag;
    ASSERT_EQ(sys::oks_bag_copy_data(backup, &bag), 0u);
    auto [bagSecret, bagSecretLength] = secret("bk");
    ASSERT_EQ(call("registerBackupBag:withSecret:secretSize:reply:", {Value(bag), bagSecret, bagSecretLength}).second, 0)
        << daemonLog();
    EXPECT_TRUE(call("getBackupBlobreply:").first.at(0).isData());

    // The file system's request for a file's backup key: event 42 drains it
    // into the cache.
    const uint64_t inode = 0x0102030405060708;
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorBackupKeyQueue,
                                        {ks::Argument::value(inode), ks::Argument::value(ks::kProtectionClassC)}),
              0u);
    const std::string cache = platform::paths::resolve("/private/var/keybags/backup/backup_keys_cache.db");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(cache); })) << daemonLog();
    // Nothing waits in the key store any more: the record is in the file.
    Bytes waiting;
    EXPECT_EQ(sys::oks_backup_keys_copy(&waiting), ks::kKeyStoreNotFound);
    auto [record, error] = call("getBackupkeyForInodeOrCryptoID:reply:", {Value(inode)});
    ASSERT_EQ(error, 0);
    ASSERT_TRUE(record.at(0).isData());
    const Bytes &r = *record[0].asData();
    ASSERT_GE(r.size(), 36u);
    EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 24), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(call("getBackupkeyForInodeOrCryptoID:reply:", {Value(inode)}).second, sys::kKBErrorInvalid);

    // A stash: its restore bag is handed out once.
    EXPECT_EQ(call("stashLoadwithReply:").second, sys::kKBErrorInvalid);
    auto [none, noneLength] = secret("");
    ASSERT_EQ(call("stashCreatewithSecret:secrestSize:withMode:reply:", {none, noneLength, Value(int64_t{1})}).second, 0)
        << daemonLog();
    auto [restore, loadError] = call("stashLoadwithReply:");
    ASSERT_EQ(loadError, 0);
    ASSERT_TRUE(restore.at(0).isData());
    int32_t loaded = 0;
    EXPECT_EQ(sys::oks_bag_load(restore[0].asData()->data(), restore[0].asData()->size(), &loaded), 0u);
    EXPECT_FALSE(fs::exists(platform::paths::resolve(sys::kOKSRestoreBagPath)));
    EXPECT_EQ(call("stashLoadwithReply:").second, sys::kKBErrorInvalid);
}

TEST_F(ProtclassdE2E, WithAnElementThePasscodeBindsUnlocksThroughItAndRecoversFromItsFaults) {
    grant({sys::kKBDeviceEntitlement, sys::kKBLockoutEntitlement});
    elementDevice();
    ASSERT_EQ(init(), 0);
    launchDaemon();
    auto [none, noneLength] = secret("");
    auto [passcode, passcodeLength] = secret("1470");
    ASSERT_EQ(call("changeSystemSecretfromOldSecret:oldSize:toNewSecret:newSize:opaqueData:reply:",
                   {none, noneLength, passcode, passcodeLength, Value()})
                  .second,
              0);

    auto [enrol, enrolLength] = secret("1470");
    EXPECT_EQ(call("QuillanEnrollWithSecret:secretSize:withReply:", {enrol, enrolLength}).second, 0);
    ASSERT_TRUE(waitUntil([&] { return (lockState() & ks::kLockStateSEBound) != 0; })) << daemonLog();
    EXPECT_EQ(daemonLog().find("quillan not suported"), std::string::npos);
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorLockNow, {ks::Argument::handle(0)}), 0u);
    const Bytes code{'1', '4', '7', '0'};
    EXPECT_NE(sys::oks_unlock_device(0, code.data(), code.size()), 0u);  // the passcode alone is not enough
    auto [unlock, unlockLength] = secret("1470");
    auto [unlocked, error] = call("QuillanUnlockWithSecret:secretSize:withReply:", {unlock, unlockLength});
    ASSERT_EQ(error, 0);
    EXPECT_EQ(unlocked.at(0).uintValue(), 0u) << daemonLog();
    EXPECT_EQ(lockState() & ks::kLockStateLocked, 0u);

    // The element's derivation fails: a recovery is asked for.
    Value fault = platform::devreg::control::setSecureElement(
        {{"fault", Value("derive")}, {"error", Value(int64_t{3})}, {"status", Value(int64_t{0x6F00})}});
    ASSERT_EQ(fault.get("status")->intValue(), 0);
    auto [again, againLength] = secret("1470");
    EXPECT_EQ(call("QuillanUnlockWithSecret:secretSize:withReply:", {again, againLength}).first.at(0).uintValue(),
              sys::kQuillanRecoveryRequired);
    // The recovery ends (the key store's request): event 44 counts it.
    ASSERT_EQ(ks::Client::shared().call(ks::kSelectorSERecoveryComplete, {ks::Argument::value(0)}), 0u);
    ASSERT_TRUE(waitUntil([] {
        int present = 0;
        std::optional<std::string> count;
        return sys::getNVRam("quillan-count", &present, &count) == 0 && present && count == "1";
    })) << daemonLog();
    EXPECT_EQ(lockState() & ks::kLockStateSEBound, 0u);
}

// The element's facts, but no framework to reach it, or a framework that
// finds no element: the feature is absent, so enrolment binds nothing and an
// unlock through the element asks for a recovery, neither touching it.
struct AbsentElement {
    const char *name;
    bool framework, element;
    const char *reason;
};

class ProtclassdWithoutElement : public ProtclassdE2E, public ::testing::WithParamInterface<AbsentElement> {};

TEST_P(ProtclassdWithoutElement, TheElementFeatureIsAbsent) {
    grant({sys::kKBDeviceEntitlement, sys::kKBLockoutEntitlement});
    elementDevice(GetParam().framework, GetParam().element);
    ASSERT_EQ(init(), 0);
    launchDaemon();
    ASSERT_TRUE(waitUntil([&] { return daemonLog().find("quillan not suported") != std::string::npos; })) << daemonLog();
    EXPECT_NE(daemonLog().find(std::string("the near-field framework could not be loaded: ") + GetParam().reason),
              std::string::npos)
        << daemonLog();
    auto [none, noneLength] = secret("");
    auto [passcode, passcodeLength] = secret("1470");
    ASSERT_EQ(call("changeSystemSecretfromOldSecret:oldSize:toNewSecret:newSize:opaqueData:reply:",
                   {none, noneLength, passcode, passcodeLength, Value()})
                  .second,
              0);

    // The pre-flight answers "no session" with the framework's error 6.
    auto [enrol, enrolLength] = secret("1470");
    EXPECT_EQ(call("QuillanEnrollWithSecret:secretSize:withReply:", {enrol, enrolLength}).second, 0);
    ASSERT_TRUE(waitUntil([&] { return daemonLog().find("preflight failed ffff0602") != std::string::npos; }))
        << daemonLog();
    EXPECT_EQ(lockState() & ks::kLockStateSEBound, 0u);
    auto [unlock, unlockLength] = secret("1470");
    auto [unlocked, error] = call("QuillanUnlockWithSecret:secretSize:withReply:", {unlock, unlockLength});
    ASSERT_EQ(error, 0);
    EXPECT_EQ(unlocked.at(0).uintValue(), sys::kQuillanRecoveryRequired);
    EXPECT_EQ(daemonLog().find("got slot"), std::string::npos) << daemonLog();
    // Nothing was written to the element.
    EXPECT_FALSE(fs::exists(platform::paths::resolve(platform::devreg::server::kSecureElementFile)));
}

INSTANTIATE_TEST_SUITE_P(Absent, ProtclassdWithoutElement,
                         ::testing::Values(AbsentElement{"NoFramework", false, true, "no bundle folder at"},
                                           AbsentElement{"NoElement", true, false, "the device has no secure element"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The element's health activity, due while the daemon is away: the
// scheduler posts its launch event, the launcher starts the daemon for it,
// and the run it checks in to is the health check. The criteria the daemon
// gives at its first check-in hold no delay, so that start runs the check
// at once too.
TEST_F(ProtclassdE2E, TheHealthActivityDueWhileTheDaemonIsAwayStartsItAndRunsTheHealthCheck) {
    namespace act = platform::activity;
    grant({act::kControlEntitlement});
    elementDevice();
    ASSERT_EQ(init(), 0);
    scheduler_ = ChildProcess::start(CORVEL_ACTIVITYD_PATH);
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(act::kServiceName)); }));
    auto entry = [] {
        std::optional<Value> found;
        if (auto list = act::listActivities(); list && list->isArray())
            for (const Value &a : *list->asArray())
                if (a.get("Identifier") && a.get("Identifier")->stringValue() == sys::kQuillanHealthActivity) found = a;
        return found;
    };
    auto connected = [&] {
        auto e = entry();
        return e && e->get("Connected") && e->get("Connected")->boolValue();
    };
    auto scheduledAgain = [&] {
        auto e = entry();
        return e && e->get("State") && e->get("State")->stringValue() == "Scheduled";
    };
    const std::string record = platform::paths::resolve(sys::kQuillanHealthRecordPath);
    auto checks = [&] {
        auto r = platform::plist::readFile(record);
        const Value *data = r ? r->get("_DDATA") : nullptr;
        return data && data->isArray() ? data->asArray()->size() : size_t{0};
    };

    // The daemon's first start checks the activity in, gives it its
    // criteria and runs it: one check in the record (written before the run
    // ends), and the activity due again in its interval.
    launchDaemon();
    EXPECT_EQ(lockState() & ks::kLockStateSEBound, 0u);
    ASSERT_TRUE(waitUntil([&] { return connected() && checks() == 1 && scheduledAgain(); }, 60s)) << daemonLog();
    const auto first = entry();
    ASSERT_TRUE(first && first->get("Criteria") && first->get("Due") && first->get("Due")->asDate());
    EXPECT_EQ(first->get("Criteria")->get(act::kCriteriaInterval)->intValue(), 43200);
    EXPECT_EQ(first->get("Criteria")->get(act::kCriteriaDelay), nullptr);
    EXPECT_GT(first->get("Due")->asDate()->secondsSinceReference,
              Value::Date::now().secondsSinceReference + 43200 - 3600);

    // The system comes up again without the daemon: nothing asks for it.
    service_->cancel();
    service_.reset();
    stop(launcher_);
    ASSERT_TRUE(waitUntil([&] { return !connected(); }));
    // A day has passed since that check, so the next run checks again.
    auto aged = platform::plist::readFile(record);
    ASSERT_TRUE(aged && aged->get("_DTIME"));
    aged->set("_DTIME", aged->get("_DTIME")->intValue() - 86400);
    ASSERT_TRUE(platform::plist::writeFileAtomically(record, *aged, platform::plist::Format::Binary));
    const std::string log = root_.path() + "/launcher.log";
    launcher_ = ChildProcess::startWithOutputIn(log, LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([&] {
        return readFile(log).find(std::string("watching the launch event ") + sys::kQuillanHealthActivity) !=
               std::string::npos;
    }))
        << readFile(log);
    EXPECT_EQ(readFile(log).find("started <launch com.ovrin.mobile.protclassd:"), std::string::npos);

    platform::Error error;
    ASSERT_TRUE(act::fireActivity(sys::kQuillanHealthActivity, &error)) << error.description();
    ASSERT_TRUE(waitUntil([&] { return checks() == 2; }, 60s)) << readFile(log) << daemonLog();
    // The launcher writes its line after the fork, and the daemon may have run
    // the check by then.
    EXPECT_TRUE(waitUntil([&] {
        return readFile(log).find("started <launch com.ovrin.mobile.protclassd:") != std::string::npos;
    })) << readFile(log);
    EXPECT_EQ(platform::plist::readFile(record)->get("_DVERS")->intValue(), 5);
    // The run ends, and the activity is due again in its interval.
    ASSERT_TRUE(waitUntil(scheduledAgain)) << daemonLog();
}

TEST_F(ProtclassdE2E, TheUserAndGroupQueryServiceAnswersItsPeers) {
    ASSERT_EQ(init(), 0);
    launchDaemon();
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(sys::kLibinfoServiceName)); }));
    auto libinfo = ipc::Connection::createForService(sys::kLibinfoServiceName, nullptr);
    libinfo->setEventHandler([](const Value &) {});
    libinfo->activate();
    auto ask = [&](Value::Dictionary query) {
        Value reply = libinfo->sendWithReplySync(Value(std::move(query)), 30s);
        EXPECT_FALSE(ipc::isErrorEvent(reply)) << ipc::errorDescription(reply);
        return reply;
    };
    EXPECT_TRUE(ask({{"reqtype", Value("available")}}).get("available")->boolValue());
    // A single-user device has no users to name, and bad queries get an empty answer.
    for (Value::Dictionary q : {Value::Dictionary{{"reqtype", Value("uid")}, {"query", Value(int64_t{501})}},
                                Value::Dictionary{{"reqtype", Value("username")}, {"query", Value(int64_t{3})}},
                                Value::Dictionary{{"reqtype", Value(int64_t{9})}}})
        EXPECT_FALSE(ask(q).contains("pw_uid"));
    EXPECT_EQ(ask({{"reqtype", Value("gid")}, {"query", Value(int64_t{299})}}).get("gr_name")->stringValue(),
              "systemusers");
    libinfo->cancel();
}

// Peers of the user and group query service that keep asking while the
// daemon stops: it still ends cleanly, the users it answers from outliving
// the queue that reads them. A few stops, each under a flood of queries.
TEST_F(ProtclassdE2E, AStopWhilePeersAskTheQueryServiceEndsCleanly) {
    grant({"com.ovrin.mkb.usersession.loginwindow"});
    ASSERT_TRUE(multiUserDevice());
    ASSERT_EQ(init(), 0);
    // Each stop comes well within the launcher's second of throttling after
    // the start; what counts here is how the daemon ends, not that pause,
    // which at a tenth of a second was still most of each round.
    launchDaemon(0.02);
    ASSERT_EQ(call("configureLoginUIWithUserSessionCount:reply:", {Value(3)}).second, 0);
    const std::string log = root_.path() + "/launched.log";
    // How often the daemon has ended, and whether each end was a clean exit.
    auto ends = [&](bool *allClean = nullptr) {
        const std::string text = readFile(log);
        size_t n = 0;
        for (const char *what : {"protclassd> exited with status ", "protclassd> ended by signal",
                                 "protclassd> did not stop in time"})
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
                ++n;
                const std::string clean = std::string("protclassd> exited with status ") + "0\n";
                if (allClean && text.compare(at, clean.size(), clean) != 0) *allClean = false;
            }
        return n;
    };

    for (size_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // After a stop, a new connection starts the daemon again.
        if (round > 0) {
            ASSERT_TRUE(waitUntil([&] {
                service_->cancel();
                service_ = ipc::Connection::createForService(sys::kKBNBXServiceName, nullptr);
                service_->setEventHandler([](const Value &) {});
                service_->activate();
                Value m(Value::Dictionary{{sys::kKBSelectorKey, Value("getDeviceLockState:needsExtended:withReply:")},
                                          {sys::kKBArgumentsKey, Value(Value::Array{Value(int64_t{-1}), Value(false)})}});
                return !ipc::isErrorEvent(service_->sendWithReplySync(m, 30s));
            })) << readFile(log);
        }
        // The launcher made the socket: the daemon is the process it started last.
        const std::string text = readFile(log);
        const size_t at = text.rfind("started <launch com.ovrin.mobile.protclassd: ");
        const size_t as = at == std::string::npos ? at : text.find("> as ", at);
        ASSERT_NE(as, std::string::npos) << text;
        const pid_t daemon = static_cast<pid_t>(std::stol(text.substr(as + 5)));

        // Each peer asks again as soon as it is answered, several at a time.
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.test.libinfo-askers");
        auto answered = std::make_shared<std::atomic<int>>(0);
        std::vector<std::shared_ptr<ipc::Connection>> peers;
        std::vector<std::shared_ptr<std::function<void()>>> asks;
        for (int i = 0; i < 8; ++i) {
            auto peer = ipc::Connection::createForService(sys::kLibinfoServiceName, queue);
            peer->setEventHandler([](const Value &) {});
            peer->activate();
            auto ask = std::make_shared<std::function<void()>>();
            *ask = [weakPeer = std::weak_ptr<ipc::Connection>(peer), queue, answered,
                    weakAsk = std::weak_ptr<std::function<void()>>(ask)] {
                auto peer = weakPeer.lock();
                if (!peer) return;
                Value query(Value::Dictionary{{"reqtype", Value("username")}, {"query", Value("euser1")}});
                peer->sendWithReply(query, queue, [answered, weakAsk](const Value &reply) {
                    if (ipc::isErrorEvent(reply)) return;
                    ++*answered;
                    if (auto again = weakAsk.lock()) (*again)();
                });
            };
            queue->async([ask] {
                for (int k = 0; k < 8; ++k) (*ask)();
            });
            peers.push_back(peer);
            asks.push_back(ask);
        }
        ASSERT_TRUE(waitUntil([&] { return *answered > 100; }));
        const size_t before = ends();
        ASSERT_EQ(::kill(daemon, SIGTERM), 0);
        ASSERT_TRUE(waitUntil([&] { return ends() > before; }, 30s)) << readFile(log);
        queue->sync([&] {
            asks.clear();
            for (auto &peer : peers) peer->cancel();
        });
    }
    bool allClean = true;
    ends(&allClean);
    EXPECT_TRUE(allClean) << readFile(log);
}

TEST_F(ProtclassdE2E, AnEntitledClientMakesTheLoginWindowThatTheQueryServiceThenNames) {
    grant({"com.ovrin.mkb.usersession.loginwindow", "com.ovrin.mkb.usersession.info",
           "com.ovrin.mkb.usersession.synctest"});
    ASSERT_TRUE(multiUserDevice());
    ASSERT_EQ(init(), 0);
    launchDaemon();
    EXPECT_EQ(call("listAllUserSessionIDsWithAReply:").second, 5);

    auto [login, error] = call("configureLoginUIWithUserSessionCount:reply:", {Value(3)});
    ASSERT_EQ(error, 0);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].get("MKBUserSessionID")->intValue(), 502);
    EXPECT_EQ(login[0].get("MKBUserSessionTotalUsers")->intValue(), 3);
    // Asked again, the same session comes back.
    auto again = call("configureLoginUIWithUserSessionCount:reply:", {Value(5)});
    EXPECT_EQ(again.first.at(0).get("MKBUserSessionUUID")->stringValue(), login[0].get("MKBUserSessionUUID")->stringValue());
    auto ids = call("listAllUserSessionIDsWithAReply:");
    EXPECT_EQ(ids.first.at(0), Value(Value::Array{Value(int64_t{502})}));
    EXPECT_TRUE(fs::exists(platform::paths::resolve("/private/var/keybags/usersession.kb")));
    EXPECT_EQ(call("limitNumberOfUserSessions:withReply:", {Value(5)}).second, 22);
    EXPECT_EQ(call("limitNumberOfUserSessions:withReply:", {Value(2)}).first.at(0).intValue(), 2);

    auto libinfo = ipc::Connection::createForService(sys::kLibinfoServiceName, nullptr);
    libinfo->setEventHandler([](const Value &) {});
    libinfo->activate();
    Value user = libinfo->sendWithReplySync(
        Value(Value::Dictionary{{"reqtype", Value("username")}, {"query", Value("euser1")}}), 30s);
    EXPECT_EQ(user.get("pw_uid") ? user.get("pw_uid")->intValue() : 0, 502);
    EXPECT_EQ(user.get("pw_passwd") ? user.get("pw_passwd")->stringValue() : "", "*");
    EXPECT_EQ(user.get("pw_dir") ? user.get("pw_dir")->stringValue() : "",
              login[0].get("MKBUserSessionLibinfoHomeDir")->stringValue());
    libinfo->cancel();

    // Without the entitlement, nobody makes a login window.
    grant({});
    EXPECT_EQ(call("configureLoginUIWithUserSessionCount:reply:", {Value(3)}).second, 1);
}

// A stakeholder process of the user-switch coordinator, scripted by lines
// appended to its command file (system/keybag/daemon/tests/rd_stakeholder.cpp).
class Stakeholder {
  public:
    explicit Stakeholder(const corvel::testing::TempRoot &root)
        : commands_(root.path() + "/stakeholder.commands"), events_(root.path() + "/stakeholder.events") {
        std::ofstream(commands_).flush();
        std::ofstream(events_).flush();
        process_ = ChildProcess::start(RD_STAKEHOLDER_PATH, {commands_, events_});
    }
    ~Stakeholder() { send("quit"); }
    void send(const std::string &command) { std::ofstream(commands_, std::ios::app) << command << "\n"; }
    bool saw(const std::string &line) {
        return waitUntil(
            [&] {
                std::ifstream in(events_);
                for (std::string l; std::getline(in, l);)
                    if (l == line) return true;
                return false;
            },
            30s);
    }

  private:
    std::string commands_, events_;
    ChildProcess process_;
};

TEST_F(ProtclassdE2E, AUserMadeOnTheDeviceIsSwitchedToThroughItsStakeholdersAndBootsNext) {
    grant({"com.ovrin.mkb.usersession.loginwindow", "com.ovrin.mkb.usersession.info", "com.ovrin.mkb.usersession.load",
           "com.ovrin.mkb.usersession.switch", "com.ovrin.mkb.usersession.retrieve"});
    ASSERT_TRUE(multiUserDevice());
    // The volume file system's tools where the system runs them.
    fs::create_directories(platform::paths::resolve("/sbin"));
    for (const char *tool : {"newfs_ovfs", "fsck_ovfs", "mount_ovfs"})
        fs::create_symlink(CORVEL_OVFS_PATH, platform::paths::resolve(std::string("/sbin/") + tool));
    ASSERT_EQ(init(), 0);
    launchDaemon();
    int changed = 0;
    ASSERT_EQ(platform::notify::registerCheck("com.ovrin.mobile.protclassd.user_changed", &changed),
              platform::notify::kStatusOK);

    ASSERT_EQ(call("configureLoginUIWithUserSessionCount:reply:", {Value(3)}).second, 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "2468", 4), 4);
    ::close(fds[1]);
    const Value alice(Value::Dictionary{{"ConfigState", Value(int64_t{4})}, {"MKBUserSessionName", Value("alice")}});
    auto [loaded, error] = call("loadUserSession:withSecret:oldSize:reply:",
                                {alice, Value(std::make_shared<platform::FileDescriptor>(fds[0])), Value(uint64_t{4})});
    ASSERT_EQ(error, 0) << daemonLog();
    ASSERT_EQ(loaded.size(), 1u);
    const Value &session = loaded[0];
    EXPECT_EQ(session.get("MKBUserSessionID")->intValue(), 503);
    EXPECT_EQ(session.get("MKBUserSessionName")->stringValue(), "alice");
    const std::string home = session.get("MKBUserSessionHomeDir")->stringValue();
    EXPECT_EQ(home.rfind("/private/var/Users/", 0), 0u);
    EXPECT_TRUE(fs::is_directory(platform::paths::resolve(home + "/Library/Preferences")));
    EXPECT_EQ(session.get("MKBUserSessionVolumeDeviceNode")->stringValue(), "disk0s1s3");
    EXPECT_TRUE(session.get("MKBUserSessionVolumeMounted")->boolValue());
    EXPECT_TRUE(fs::is_directory(platform::paths::resolve("/dev/disk0s1s3")));
    EXPECT_TRUE(sys::KBLoadUserKeybag(503));
    // Her sync bag, for bubbles while she is not in the foreground.
    const Value *hasSyncBag = session.get("MKBUserSessionHasSyncBag");
    EXPECT_TRUE(hasSyncBag && hasSyncBag->boolValue()) << daemonLog();
    auto syncBags = platform::plist::readFile(platform::paths::resolve(sys::kUserSyncBagFile));
    ASSERT_TRUE(syncBags);
    EXPECT_TRUE(syncBags->get("503") && syncBags->get("503")->isData());
    bool posted = false;
    EXPECT_TRUE(waitUntil([&] { return platform::notify::check(changed, &posted) == 0 && posted; }));

    // A stakeholder holds the switch with a task; removing it lets it go.
    Stakeholder holder(root_);
    holder.send("register");
    ASSERT_TRUE(holder.saw("reply register 0"));
    holder.send("add T1");
    ASSERT_TRUE(holder.saw("reply add 0"));
    const Bytes data{'h', 'i'};
    EXPECT_EQ(call("switchToUserSession:withOpaqueData:reply:",
                   {Value(Value::Dictionary{{"MKBUserSessionID", Value(int64_t{503})}}), Value(data)})
                  .second,
              0);
    ASSERT_TRUE(holder.saw("will 503"));
    const std::string next = platform::paths::resolve(sys::kNextSessionFile);
    EXPECT_FALSE(fs::exists(next));
    holder.send("remove T1");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(next); }, 30s)) << daemonLog();
    ASSERT_TRUE(waitUntil([&] {
        Value requests = platform::devreg::control::copyRebootRequests();
        const Value *list = requests.get("requests");
        return list && list->isArray() && !list->asArray()->empty() &&
               list->asArray()->back().get("flags")->intValue() == sys::kUserspaceRebootFlag;
    }));

    // The user-space reboot: everything restarts, the early boot boots alice.
    stop(launcher_);
    stop(store_);
    startStore();
    ASSERT_EQ(init(), 0);
    uint32_t word = 0;
    ASSERT_TRUE(sys::readMultiUserConfig(&word));
    EXPECT_EQ(word, 0x80000000u | 503u);
    EXPECT_EQ(platform::paths::userDirectoryRedirect(), home);
    int32_t bag = 0;
    EXPECT_EQ(sys::oks_bag_session_handle(503, &bag), 0u);

    launchDaemon();
    auto [foreground, ferror] = call("foregroundUserSessionAttributesWithReply:");
    ASSERT_EQ(ferror, 0) << daemonLog();
    EXPECT_EQ(foreground.at(0).get("MKBUserSessionID")->intValue(), 503);
    EXPECT_EQ(foreground.at(0).get("MKBUserSessionName")->stringValue(), "alice");
    auto [blob, berror] = call("retrieveUserSessionBlobwithReply:");
    ASSERT_EQ(berror, 0);
    EXPECT_EQ(blob.at(0), Value(data));
}

// The first boot of an erased volume cut short before its new device bag
// was saved (here the slots cannot be written): the next boot makes the
// volume's bag again instead of taking it for one that was lost.
TEST_F(ProtclassdE2E, AFreshVolumeWhoseFirstBagWasNeverSavedGetsOneAtTheNextBoot) {
    const std::string slots = platform::paths::resolve(platform::devreg::server::kEffaceableFile);
    fs::remove(slots);
    fs::create_directories(slots + "/held");
    EXPECT_EQ(init(), 71);
    std::optional<std::string> record;
    int present = 0;
    ASSERT_EQ(sys::getNVRam("protclassd", &present, &record), 0);
    EXPECT_EQ(record.value_or("").rfind("kb_save-", 0), 0u) << record.value_or("");

    fs::remove_all(slots);
    stop(store_);
    startStore();
    ASSERT_EQ(init(), 0);
    int32_t device = 0;
    EXPECT_EQ(sys::oks_bag_session_handle(0, &device), 0u);
    EXPECT_TRUE(sys::KBLoadSystemKeyBag());
}

// A bag folder an earlier boot used (its backup folder is there) whose bag
// is gone is a lost bag, not an erased volume's empty folder.
TEST_F(ProtclassdE2E, ALostBagOfAVolumeThatHasBootedIsFatal) {
    fs::create_directories(platform::paths::resolve(sys::kBackupFolder));
    EXPECT_EQ(init(), 71);
    std::optional<std::string> record;
    int present = 0;
    ASSERT_EQ(sys::getNVRam("protclassd", &present, &record), 0);
    EXPECT_EQ(record.value_or("").rfind("kb_load-", 0), 0u) << record.value_or("");
}

TEST_F(ProtclassdE2E, ABagFileWithoutKeysIsFatal) {
    Value::Dictionary noKeys{{"OpaqueStuff", Value("only this")}};
    ASSERT_EQ(sys::KBSaveKeyBag(noKeys, sys::kKeyBagDirectory, sys::kSlotBAG1, sys::kSystemBagName, 0), 0);
    EXPECT_EQ(init(), 71);
    std::optional<std::string> record, autoBoot;
    int present = 0;
    ASSERT_EQ(sys::getNVRam("protclassd", &present, &record), 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->rfind("kb_load-", 0), 0u) << *record;
    EXPECT_EQ(record->size(), std::string("kb_load-").size() + 24) << *record;
    ASSERT_EQ(sys::getNVRam("auto-boot", &present, &autoBoot), 0);
    EXPECT_EQ(autoBoot.value_or(""), "false");
    Value requests = platform::devreg::control::copyRebootRequests();
    ASSERT_TRUE(requests.get("requests") && requests.get("requests")->isArray());
    ASSERT_EQ(requests.get("requests")->size(), 1u);
    EXPECT_EQ(requests.get("requests")->at(0)->get("executable")->stringValue(), fs::canonical(PROTCLASSD_PATH).string());
    EXPECT_NE(readFile(platform::paths::resolve("/dev/console")).find("REBOOTING INTO RECOVERY MODE."), std::string::npos);
}

// The launcher stopping while the early boot waits for the key store: the
// pass ends at once, cleanly, not killed by the signal.
TEST_F(ProtclassdE2E, AStopEndsTheEarlyBootAtOnce) {
    stop(store_);
    const std::string log = root_.path() + "/init.log";
    ChildProcess p = ChildProcess::startWithOutputIn(log, PROTCLASSD_PATH, {"--init"});
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("corvel-keystored") != std::string::npos; }, 30s))
        << readFile(log);
    p.signal(SIGTERM);
    auto status = p.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << readFile(log);
    EXPECT_NE(readFile(log).find("Stopped by signal 15"), std::string::npos) << readFile(log);
}

// corvel-boot started on the root with the shipped launch descriptions and
// entitlements of the deliverables named; its output goes to log.
// `throttles`: deliverable → the ThrottleInterval (seconds) its launch
// description gets instead of the shipped one's.
ChildProcess bootSystem(const corvel::testing::TempRoot &root, std::initializer_list<const char *> names,
                        const std::string &log, const std::map<std::string, double> &throttles = {}) {
    const std::string deliverables = root.path() + "/deliverables";
    for (const char *name : names) {
        fs::create_directories(deliverables + "/" + name);
        for (const char *file : {"launch.plist", "entitlements.plist"}) {
            const fs::path from = fs::path(CORVEL_DELIVERABLES_DIR) / name / file;
            if (fs::exists(from)) fs::copy_file(from, deliverables + "/" + name + "/" + file);
        }
        if (auto t = throttles.find(name); t != throttles.end()) {
            EXPECT_TRUE(corvel::testing::setKeyInPropertyList(deliverables + "/" + name + "/launch.plist", "ThrottleInterval",
                                                              Value(t->second)));
        }
    }
    const std::string bin = fs::path(PROTCLASSD_PATH).parent_path().string();
    return ChildProcess::startWithOutputIn(log, CORVEL_BOOT_PATH, {"--deliverables", deliverables, "--bin", bin});
}

// The launch descriptions as ./dev run installs them: the early boot runs at
// load and waits for the key store and the registry; the daemon comes at its
// first client.
TEST(ProtclassdBoot, TheLauncherRunsTheEarlyBootThenTheDaemonOnDemand) {
    corvel::testing::TempRoot root;
    const std::string log = root.path() + "/system.log";
    ChildProcess boot =
        bootSystem(root, {"corvel-keystored", "corvel-devregd", "corvel-notifyd", "protclassd", "protclassd-init"}, log);
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("****** DONE MKB_INIT ****") != std::string::npos; }, 60s))
        << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("com.ovrin.mobile.protclassd.init:") != std::string::npos &&
                                       readFile(log).find("exited with status 0") != std::string::npos; }))
        << readFile(log);
    // A fresh data volume got its device bag and its classes.
    EXPECT_EQ(readFile(platform::paths::resolve("/private/var/root/.oks_whitelist")), "4");
    EXPECT_TRUE(fs::exists(platform::paths::resolve("/private/var/keybags/systembag.kb")));
    EXPECT_EQ(readFile(log).find("FATAL KEYBAG ERROR"), std::string::npos);

    auto service = ipc::Connection::createForService(sys::kKBNBXServiceName, nullptr);
    service->setEventHandler([](const Value &) {});
    service->activate();
    Value m = Value::dictionary();
    m.set(sys::kKBSelectorKey, "getDeviceLockState:needsExtended:withReply:");
    m.set(sys::kKBArgumentsKey, Value(Value::Array{Value(int64_t{-1}), Value(true)}));
    Value reply = service->sendWithReplySync(m, 30s);
    ASSERT_FALSE(ipc::isErrorEvent(reply)) << readFile(log);
    EXPECT_EQ(reply.get(sys::kKBErrorKey), nullptr);
    // The new bag has no passcode.
    EXPECT_NE(reply.get(sys::kKBResultsKey)->at(0)->uintValue() & ks::kLockStateNoPasscode, 0u);
    service->cancel();
    EXPECT_NE(readFile(log).find("started <launch com.ovrin.mobile.protclassd:"), std::string::npos);

    boot.signal(SIGTERM);
    auto status = boot.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(log);
    platform::notify::testing::stopBroker();
}

// The key store killed while the system runs: the launcher starts it again,
// empty, and the device bag of the bag file goes back to it as at boot, so
// the keychain works again, a device with a passcode once it is unlocked.
// The parameter is the passcode ("" for none).
class KeyStoreRestart : public ::testing::TestWithParam<const char *> {
  protected:
    void TearDown() override {
        if (service_) service_->cancel();
        if (boot_.running()) {
            boot_.signal(SIGTERM);
            auto status = boot_.wait(20s);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(log_);
        }
        platform::notify::testing::stopBroker();
    }

    void boot() {
        // The key store is killed within the launcher's second of throttling
        // after its start; what counts here is what comes back, not that
        // pause, so it is kept to 20 ms.
        boot_ = bootSystem(root_,
                           {"corvel-keystored", "corvel-devregd", "corvel-notifyd", "protclassd", "protclassd-init",
                            "corvel-keychaind", "corvel-idsctl"},
                           log_, {{"corvel-keystored", 0.02}});
        ASSERT_TRUE(waitUntil([&] { return readFile(log_).find("****** DONE MKB_INIT ****") != std::string::npos; }, 60s))
            << readFile(log_);
        // The test acts as the settings app and reads the account's item.
        const std::string path = platform::paths::resolve(ipc::kEntitlementPolicyPath);
        auto policy = platform::plist::readFile(path);
        ASSERT_TRUE(policy && policy->isDictionary());
        policy->set(self(), Value(Value::Dictionary{{ks::kClientEntitlement, Value(true)},
                                                    {sys::kKBDeviceEntitlement, Value(true)},
                                                    {kc::kAccessGroupsEntitlement, Value(Value::Array{"com.ovrin.idservices"})}}));
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, *policy, platform::plist::Format::Xml));
        service_ = ipc::Connection::createForService(sys::kKBNBXServiceName, nullptr);
        service_->setEventHandler([](const Value &) {});
        service_->activate();
    }
    // The device bag's lock-state word; none while the key store has no device bag.
    static std::optional<uint32_t> lockState() {
        uint32_t state = 0;
        return sys::get_lock_state(0, &state) == 0 ? std::optional(state) : std::nullopt;
    }
    // corvel-idsctl storing the account's password, as the account set-up does: its exit status.
    int setPassword(const std::string &password) {
        const std::string out = root_.path() + "/idsctl.out";
        auto p = ChildProcess::startWithOutputIn(
            out, "/bin/sh", {"-c", "echo \"$1\" | exec \"$0\" set-password com.ovrin.madrid me@example.com", IDSCTL_PATH, password});
        auto status = p.wait(60s);
        EXPECT_TRUE(status && WIFEXITED(*status)) << readFile(out);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    static std::string storedPassword() {
        Value found;
        const kc::Status s = kc::copyMatching({{kc::kClass, kc::kClassGenericPassword},
                                               {kc::kAccessGroup, "com.ovrin.idservices"},
                                               {kc::kService, "com.ovrin.idservices.password"},
                                               {kc::kReturnData, true}},
                                              &found);
        return s == kc::kStatusSuccess && found.asData() ? std::string(found.asData()->begin(), found.asData()->end())
                                                         : "status " + std::to_string(s);
    }
    void killKeyStore() {
        const auto running = corvel::testing::processesUnder(KEYSTORED_PATH, root_.path());
        ASSERT_EQ(running.size(), 1u);
        corvel::testing::SeenProcess store(running[0]);
        ASSERT_EQ(::kill(store.pid(), SIGKILL), 0);
        ASSERT_TRUE(waitUntil([&] { return store.gone(); }, 30s));
    }

    corvel::testing::TempRoot root_;
    const std::string log_ = root_.path() + "/system.log";
    ChildProcess boot_;
    std::shared_ptr<ipc::Connection> service_;
};

TEST_P(KeyStoreRestart, TheDeviceBagComesBackAsAtBootAndTheKeychainWorksAgain) {
    const std::string passcode = GetParam();
    boot();
    if (!passcode.empty()) {
        // Set as the settings app sets it: the daemon saves the changed bag.
        auto [none, noneLength] = secret("");
        auto [fresh, freshLength] = secret(passcode);
        Value m = Value::dictionary();
        m.set(sys::kKBSelectorKey, "changeSystemSecretfromOldSecret:oldSize:toNewSecret:newSize:opaqueData:reply:");
        m.set(sys::kKBArgumentsKey, Value(Value::Array{none, noneLength, fresh, freshLength, Value(Bytes{7})}));
        Value reply = service_->sendWithReplySync(m, 30s);
        ASSERT_FALSE(ipc::isErrorEvent(reply)) << readFile(log_);
        ASSERT_EQ(reply.get(sys::kKBErrorKey), nullptr) << readFile(log_);
    }
    ASSERT_EQ(setPassword("before"), 0) << readFile(log_);

    killKeyStore();
    // Given back by the daemon, not by a client's call.
    ASSERT_TRUE(waitUntil([] { return lockState().has_value(); }, 30s)) << readFile(log_);
    const uint32_t state = *lockState();
    if (passcode.empty()) {
        EXPECT_EQ(state & ks::kLockStateLocked, 0u);
        EXPECT_NE(state & ks::kLockStateNoPasscode, 0u);
        EXPECT_NE(state & ks::kLockStateUnlockedSinceBoot, 0u);
    } else {
        // Locked, as after a reboot, until the passcode set before opens it.
        EXPECT_NE(state & ks::kLockStateLocked, 0u);
        EXPECT_EQ(state & ks::kLockStateNoPasscode, 0u);
        EXPECT_EQ(state & ks::kLockStateUnlockedSinceBoot, 0u);
        EXPECT_NE(setPassword("while locked"), 0);
        EXPECT_NE(storedPassword(), "before");
        ASSERT_EQ(sys::oks_unlock_device(0, reinterpret_cast<const uint8_t *>(passcode.data()), passcode.size()), 0u);
    }
    // What was stored before the restart opens: the same bag came back.
    EXPECT_EQ(storedPassword(), "before");
    EXPECT_EQ(setPassword("after"), 0) << readFile(log_);
    EXPECT_EQ(storedPassword(), "after");
}

INSTANTIATE_TEST_SUITE_P(Passcodes, KeyStoreRestart, ::testing::Values("", "1470"));

}  // namespace
