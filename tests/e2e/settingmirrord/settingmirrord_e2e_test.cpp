// settingmirrord between the simulated phone and a local client (this test,
// through the preference-sync manager): corvel-relayd, corvel-phone-sim and
// corvel-launchd as processes, settingmirrord started by the launcher on
// demand, on a fresh root with a test sync bundle.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "companion/prefmirror/tps_database.h"
#include "companion/prefmirror/tps_messages.h"
#include "companion/prefmirror/tps_send.h"
#include "companion/prefmirror/tps_server.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "platform/appregistry/app_registry.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::occurrences;
using corvel::testing::readFile;
using corvel::testing::socketAccepting;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

constexpr const char *kService = companion::kTPSRelayServiceName;
// The names appear in the sync bundle SetUp writes. Two-way changes have a name of their own, so
// the marker messages some tests send do not disturb the counts of the restore notifications.
constexpr const char *kTwoWayNotification = "com.example.two.changed";
constexpr const char *kRestoreNotificationA = "com.example.backup.a";
constexpr const char *kRestoreNotificationB = "com.example.backup.b";

// Makes one item of the bundle's TPSDomains list. extra is the starting dictionary, and the three
// keys each item needs are set on top of it.
Value entry(const std::string &domain, const std::string &action, Value::Array keys, Value::Dictionary extra = {}) {
    Value e = Value(std::move(extra));
    e.set("TPSDefaultsDomain", Value(domain));
    e.set("TPSAction", Value(action));
    e.set("TPSDefaultsKeys", Value(std::move(keys)));
    return e;
}

// Puts a value in the form messages carry it in. A value that cannot be serialized gives empty
// bytes, and the error is dropped.
Bytes serialized(const Value &value) {
    Error error;
    auto data = companion::TPSSettingAccessor::serializeObjectError(value, &error);
    return data ? *data : Bytes();
}

// The test stands at both ends: it calls the preference-sync manager as a local client and drives
// the phone through paired.phone, with settingmirrord in between as a process of its own. What the
// daemon did is read from the launcher's log, its database, the preferences and the posted
// notifications. The flags entitled and lockedDevice shape SetUp, so a derived class must set them
// in its constructor, which runs before it.
class SettingmirrordE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        // Left out for the test of a refused client; everything else is set up alike, so the
        // refusal can be put down to this one entry.
        if (entitled) self[prefs::kTPSClientEntitlement] = Value(true);
        // Needed for this test's own calls: to create, load and unlock the key bag, and to install
        // the app record.
        if (lockedDevice) {
            self[keystore::kClientEntitlement] = Value(true);
            self[appregistry::kInstallEntitlement] = Value(true);
        }
        // The daemons run under the entitlements from their own plists, so a right one of them
        // needs but its plist does not grant makes a test fail.
        auto daemon = plist::readFile(SETTINGMIRRORD_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        policy[fs::canonical(SETTINGMIRRORD_PATH).string()] = *daemon->asDictionary();
        auto settingsDaemon = plist::readFile(WRISTFACTSD_ENTITLEMENTS);
        ASSERT_TRUE(settingsDaemon && settingsDaemon->asDictionary());
        policy[fs::canonical(WRISTFACTSD_PATH).string()] = *settingsDaemon->asDictionary();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        // The sync bundle the daemon reads at start.
        const std::string bundle = root.resolve("/System/Library/PreferencesSyncBundles/Test.bundle");
        fs::create_directories(bundle);
        Value info = Value::dictionary();
        info.set("CFBundleIdentifier", Value("com.example.test"));
        // Between them the entries cover one-way, two-way, containerized and backup domains. "bk"
        // appears twice on purpose: k1 names notification A, while k2 names A and B, so restoring
        // both keys names A twice, and the restore test checks that it is posted once.
        info.set("TPSDomains",
                 Value(Value::Array{
                     entry("d", "OneWaySync", {Value("a"), Value("b")}),
                     entry("com.ovrin.tiko", "OneWaySync", {Value("invertUI")}),
                     entry("app.d", "TwoWaySync", {Value("k")}, {{"TPSContainer", Value("com.example.app")}}),
                     entry("two", "TwoWaySync", {Value("t")}, {{"TPSChangeNotificationName", Value(kTwoWayNotification)}}),
                     entry("bk", "Backup", {Value("k1")}, {{"TPSChangeNotificationName", Value(kRestoreNotificationA)}}),
                     entry("bk", "Backup", {Value("k2")},
                           {{"TPSChangeNotificationName",
                             Value(Value::Array{Value(kRestoreNotificationA), Value(kRestoreNotificationB)})}}),
                 }));
        // The single file the daemon may back up and restore, used by the file test.
        Value files = Value::dictionary();
        files.set("TPSFilePaths", Value(kBackedUpFile));
        info.set("TPSFileBackup", files);
        ASSERT_TRUE(plist::writeFileAtomically(bundle + "/Info.plist", info, plist::Format::Xml));
        // The daemon's settings: a short retry delay and a time-out of its own.
        ASSERT_TRUE(prefs::setValue(prefs::kTikoPreferencesSyncDomain, "PurgeRetryDelay", Value(1)));
        // Chosen so that it can be recognised: the mirror test expects 30 as the time-out of the
        // message that reaches the phone.
        ASSERT_TRUE(prefs::setValue(prefs::kTikoPreferencesSyncDomain, "MessageSendTimeout", Value(30)));

        // Before the relay and the launcher, so that the daemon's first start already finds the
        // device locked.
        if (lockedDevice) bootLocked();
        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "settingmirrord", SETTINGMIRRORD_LAUNCH_PLIST,
                                                              SETTINGMIRRORD_PATH));
        // Started again soon after a case kills it, rather than a second after its start.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
            root.resolve(launch::kLaunchDescriptionFolder) + "/settingmirrord.plist", "ThrottleInterval", Value(0.05)));
        // wristfactsd forwards wrist settings through the manager.
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "wristfactsd", WRISTFACTSD_LAUNCH_PLIST,
                                                              WRISTFACTSD_PATH));
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        // Accepting shows that the launcher has set up the manager's socket; the daemon itself is
        // started on demand.
        ASSERT_TRUE(waitUntil([&] { return socketAccepting(ipc::serviceSocketPath(prefs::kTPSServiceName)); }))
            << readFile(launcherLog);
    }

    // The launcher goes first, then the relay and the phone, then the app registry and the key
    // store that a locked device adds. stopKeyStore() does nothing when no key store runs, so this
    // serves every fixture.
    void TearDown() override {
        corvel::testing::stopLauncher(launcher);
        paired.stop();
        if (appRegistry) appRegistry->cancel();
        stopKeyStore();
    }

    // The key store with a device bag that has a passcode, after a boot:
    // locked and not unlocked since; and the app whose container a bundle
    // names, in a registry this test serves.
    void bootLocked() {
        namespace ks = keystore;
        // Two runs of the key store stand for a boot. The first creates the bag and hands out its
        // data; the second starts without any unlocked state, loads that data and makes it the
        // system bag.
        startKeyStore();
        ks::CallOutput made;
        ASSERT_EQ(keyStore(ks::kSelectorBagCreate,
                           {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode)}, &made),
                  ks::kKeyStoreSuccess);
        // at(0) throws if the call gave back no handle, instead of reading past the end.
        const auto handle = static_cast<int32_t>(made.scalars.at(0));
        ks::CallOutput bag;
        // The copy lives in this test's memory, which is how the bag outlasts the restart just
        // below.
        ASSERT_EQ(keyStore(ks::kSelectorBagCopyData, {ks::Argument::handle(handle)}, &bag), ks::kKeyStoreSuccess);
        stopKeyStore();
        startKeyStore();
        ks::CallOutput loaded;
        ASSERT_EQ(keyStore(ks::kSelectorBagLoad, {}, &loaded, bag.structure), ks::kKeyStoreSuccess);
        ASSERT_EQ(keyStore(ks::kSelectorBagSetSystem,
                           {ks::Argument::handle(static_cast<int32_t>(loaded.scalars.at(0))), ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        // The locked test rests on this: were the device counted as unlocked, the value would go
        // straight to the container and never be stashed.
        ASSERT_FALSE(ks::deviceHasBeenUnlockedSinceBoot());

        auto listener = ipc::Listener::create(appregistry::kServiceName, dispatch::Queue::createSerial("test.apps"));
        ASSERT_TRUE(listener);
        appRegistry = appregistry::AppRegistryServer::createWithListener(listener);
        // The identifier must equal the TPSContainer of the "app.d" entry in the bundle, since
        // that is how the domain is led to this app's data container.
        appregistry::ApplicationRecord app{"com.example.app", "App", {}, {}};
        app.dataContainer = kAppContainer;
        ASSERT_TRUE(appregistry::installApplication(app));
    }
    void startKeyStore() {
        keyStoreProcess = ChildProcess::start(KEYSTORED_PATH);
        // The process exists before it can answer, so a harmless check is repeated until it
        // succeeds; bootLocked() makes its calls right afterwards.
        ASSERT_TRUE(waitUntil([] {
            return keystore::Client::shared().call(keystore::kSelectorCheck, {}) == keystore::kKeyStoreSuccess;
        }));
    }
    void stopKeyStore() {
        // Makes a second call harmless, and a call from a fixture that never started a key store.
        if (!keyStoreProcess.running()) return;
        keyStoreProcess.signal(SIGTERM);
        keyStoreProcess.wait(10s);
    }
    uint32_t keyStore(uint32_t selector, std::vector<keystore::Argument> in, keystore::CallOutput *out = nullptr,
                      std::optional<Bytes> structure = {}) {
        std::optional<keystore::ByteView> s;
        // The view points into structure, a by-value parameter, so the bytes stay in place until
        // the call below returns.
        if (structure) s = keystore::ByteView(*structure);
        return keystore::Client::shared().call(selector, in, s, out);
    }
    uint32_t unlock() {
        // Uses the passcode the bag was created with, on the bag that bootLocked() made the system
        // one.
        return keyStore(keystore::kSelectorUnlock, {keystore::Argument::handle(0), keystore::Argument::bytes(passcode)});
    }

    // A path as the device sees it. The test passes it to the manager in this form and uses
    // root.resolve() to find the actual file.
    static constexpr const char *kBackedUpFile = "/var/mobile/Library/Backed/up.txt";
    static constexpr const char *kAppContainer = "/var/mobile/Containers/Data/Application/app";
    bool lockedDevice = false;
    const Bytes passcode{'1', '3', '5', '7', '9', '0'};
    ChildProcess keyStoreProcess;
    std::shared_ptr<appregistry::AppRegistryServer> appRegistry;

    std::string log() { return readFile(launcherLog); }

    // Counts the posts of a notification from now on.
    std::shared_ptr<std::atomic<int>> countPosts(const std::string &name) {
        // Shared with the handler, which may outlive the caller, and atomic because the handler
        // counts on its own queue while the test reads.
        auto count = std::make_shared<std::atomic<int>>(0);
        int token = -1;
        // Posts made before this are not counted, so a test must call countPosts() before it
        // causes the first one.
        EXPECT_EQ(notify::registerDispatch(name, &token, dispatch::Queue::createSerial("test.posts"),
                                           [count](int) { ++*count; }),
                  notify::kStatusOK);
        tokens.push_back(token);
        return count;
    }

    // The phone sends the type-0 message of one two-way value.
    void phoneSendsTwoWay(const std::string &domain, const Value &value, double timestamp,
                          const std::string &keyName = "t") {
        // One key with the two-way mark and the message's timestamp, by which the daemon tells a
        // newer value from an older one. The default key "t" is the one the bundle declares for
        // domain "two".
        companion::TPSUserDefaultsMsg message;
        message.setDomain(domain);
        message.setTimestamp(timestamp);
        auto key = std::make_shared<companion::TPSUserDefaultsMsgKey>();
        key->setKey(keyName);
        key->setTwoWaySync(true);
        key->setValue(serialized(value));
        message.addKey(key);
        // Void because of this assertion; a failed send marks the test as failed and returns to
        // it.
        ASSERT_TRUE(paired.phone->send(kService, 0, companion::kTPSWireTypeUserDefaults, message.data()));
    }

    bool entitled = true;
    // Declared before paired and launcher and so destroyed after them, since both work in it.
    TempRoot root;
    corvel::testing::PairedPhone paired;
    ChildProcess launcher;
    std::string launcherLog;
    std::vector<int> tokens;
};

class UnentitledClientTest : public SettingmirrordE2ETest {
  protected:
    // Runs after the member initializers and before SetUp(), which is where the flag is read.
    UnentitledClientTest() { entitled = false; }
};

class LockedDeviceTest : public SettingmirrordE2ETest {
  protected:
    // Makes SetUp() call bootLocked() and give this test the entitlements for it.
    LockedDeviceTest() { lockedDevice = true; }
};

}  // namespace

// Follows one message by its identifier through three places: the daemon's log, the rows in its
// database, and the phone. Keeping the phone out of range first holds the message long enough to
// look at the rows.
TEST_F(SettingmirrordE2ETest, AMirrorReachesThePhoneAsOneTypeZeroMessageTrackedUnderTheRelaysIdentifier) {
    ASSERT_TRUE(prefs::setValue("d", "a", Value(1)));
    ASSERT_TRUE(prefs::setValue("d", "b", Value("two")));
    // Out of range, the relay keeps the message, and the store its rows.
    ASSERT_TRUE(paired.phone->setInRange(false));
    // The two keys are handed over together and must arrive in one message; the check below
    // compares them as a set, so their order does not matter.
    prefs::TPSManager().synchronizeUserDefaultsDomainKeys("d", {"b", "a"});
    const std::string marker = "Successfully sent message with identifier: (";
    ASSERT_TRUE(waitUntil([&] { return log().find(marker) != std::string::npos; }, 20s)) << log();
    const std::string text = log();
    // The marker ends with the opening bracket, so from is the first character of the identifier.
    // In "(ABC)" it points at A, and the cut ends before the bracket that closes it, giving "ABC".
    // Both searches use one copy of the log, which keeps growing.
    const size_t from = text.find(marker) + marker.size();
    const std::string identifier = text.substr(from, text.find(')', from) - from);
    // Opens the same database file the daemon writes, to watch its rows from outside.
    auto store = companion::TPSDatabase::createWithPath(
        root.resolve("/var/mobile/Library/TikoPreferencesSync/database.db"));
    ASSERT_TRUE(store);
    int64_t type = -1;
    // The rows are recorded right after the relay took the message.
    EXPECT_TRUE(waitUntil([&] { return store->getMessageTypeForMessageID(&type, identifier); })) << identifier;
    EXPECT_EQ(type, companion::kTPSMessageTypeSettingsSync);

    ASSERT_TRUE(paired.phone->setInRange(true));
    auto m = paired.phone->waitForMessage(kService, companion::kTPSWireTypeUserDefaults, {}, 20s);
    ASSERT_TRUE(m) << log();
    EXPECT_EQ(m->id, identifier);
    EXPECT_EQ(m->priority, std::optional<int64_t>(200));
    // The MessageSendTimeout that SetUp wrote, which shows that the daemon reads its settings and
    // passes them to the relay.
    EXPECT_EQ(m->timeout, std::optional<double>(30));
    EXPECT_TRUE(m->nonWaking);
    companion::TPSUserDefaultsMsg message;
    ASSERT_TRUE(message.readFromData(m->body));
    EXPECT_EQ(message.domain(), std::optional<std::string>("d"));
    std::set<std::string> keys;
    for (const auto &k : message.keys())
        if (k && k->key()) keys.insert(*k->key());
    EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));

    // Delivered: the rows leave the store.
    EXPECT_TRUE(waitUntil([&] { return !store->getMessageTypeForMessageID(&type, identifier); })) << log();
    // Both keys came in a single message, and coming back into range did not make the daemon send
    // a second one.
    EXPECT_EQ(paired.phone->received().size(), 1u);
}

// Tells the two kinds of retry apart by the log. Code 23 has to bring new errors without the
// timer, code 9 has to bring the timer.
TEST_F(SettingmirrordE2ETest, RefusedWithTwentyThreeTheRowsGoAgainAtOnceWithAnotherCodeAfterTheRetryDelay) {
    // Read afresh each time the retry timer is armed: none here, so a timer
    // armed for a refusal with 23 would have fired before the next check.
    ASSERT_TRUE(prefs::setValue(prefs::kTikoPreferencesSyncDomain, "PurgeRetryDelay", Value(0)));
    // Written out so that the daemon, a separate process, finds the 0 when it next reads the delay
    // in place of SetUp's 1.
    ASSERT_TRUE(prefs::synchronize(prefs::kTikoPreferencesSyncDomain));
    ASSERT_TRUE(prefs::setValue("d", "a", Value(1)));
    // Set before the first send, so that even the first message is refused.
    ASSERT_TRUE(paired.phone->setFailCode(23, kService));
    prefs::TPSManager().synchronizeUserDefaultsDomainKeys("d", {"a"});
    // Each refusal with 23 sends the rows again at once.
    ASSERT_TRUE(waitUntil([&] { return occurrences(log(), "error 23") >= 3; }, 20s)) << log();
    // Three refusals and not one firing, although the delay is 0: the rows were sent again without
    // the timer.
    EXPECT_EQ(occurrences(log(), "Purge Timer fired!"), 0u);

    ASSERT_TRUE(paired.phone->setFailCode(9, kService));
    // The refusal with 9 must be seen before the code is cleared on the next line; cleared too
    // soon, the message could get through without ever needing the timer.
    ASSERT_TRUE(waitUntil([&] { return occurrences(log(), "error 9") >= 1; }, 20s)) << log();
    ASSERT_TRUE(paired.phone->setFailCode(0, kService));
    // The detached rows wait for the retry timer, then reach the phone.
    auto m = paired.phone->waitForMessage(kService, companion::kTPSWireTypeUserDefaults, {}, 20s);
    ASSERT_TRUE(m) << log();
    // The timer has fired by the time the message arrives, so it was what sent the detached rows
    // again.
    EXPECT_GE(occurrences(log(), "Purge Timer fired!"), 1u) << log();
}

// Timestamps decide: 1000 is written, 999 comes later but is older and is dropped, 1001 is
// written. The undeclared domain is dropped although its 2000 is the highest of them.
TEST_F(SettingmirrordE2ETest, ANewerTwoWayValueIsWrittenAndAnnouncedOnceAnOlderOneOrAnUndeclaredDomainChangesNothing) {
    // Registered before the first message, so that the first post is counted.
    auto posts = countPosts(kTwoWayNotification);
    phoneSendsTwoWay("two", Value("newer"), 1000);
    ASSERT_TRUE(waitUntil([&] { return prefs::copyValue("two", "t") == Value("newer"); }, 20s)) << log();
    // The value and its notification are waited for separately, as one can be seen before the
    // other.
    ASSERT_TRUE(waitUntil([&] { return posts->load() >= 1; })) << log();

    phoneSendsTwoWay("two", Value("older"), 999);
    phoneSendsTwoWay("undeclared", Value("x"), 2000);
    // A marker after both: the daemon handles the phone's messages in order.
    phoneSendsTwoWay("two", Value("newest"), 1001);
    ASSERT_TRUE(waitUntil([&] { return prefs::copyValue("two", "t") == Value("newest"); }, 20s)) << log();
    EXPECT_TRUE(prefs::copyValue("undeclared", "t").isNull());
    // One post for 1000 and one for 1001. A post for the older value would have brought the count
    // to 3.
    EXPECT_TRUE(waitUntil([&] { return posts->load() == 2; }));
    EXPECT_EQ(posts->load(), 2);
}

// The phone sends three keys, of which the bundle declares k1 and k2.
TEST_F(SettingmirrordE2ETest, APreferenceRestoreWritesOnlyDeclaredKeysAndPostsEachNameOnce) {
    auto a = countPosts(kRestoreNotificationA);
    auto b = countPosts(kRestoreNotificationB);
    companion::TPSUserDefaultsBackupMsg message;
    message.setDomain("bk");
    for (const char *name : {"k1", "k2", "k3"}) {
        auto key = std::make_shared<companion::TPSUserDefaultsBackupMsgKey>();
        key->setKey(name);
        // The value is made from the key's name, such as "v-k2", so a value written under the
        // wrong key would show.
        key->setValue(serialized(Value(std::string("v-") + name)));
        message.addKey(key);
    }
    ASSERT_TRUE(paired.phone->send(kService, 0, companion::kTPSWireTypeUserDefaultsBackup, message.data()));
    ASSERT_TRUE(waitUntil([&] { return prefs::copyValue("bk", "k2") == Value("v-k2"); }, 20s)) << log();
    EXPECT_EQ(prefs::copyValue("bk", "k1"), Value("v-k1"));
    // k3 came in the same message as the other two, so its absence is a refusal and not a delay.
    EXPECT_TRUE(prefs::copyValue("bk", "k3").isNull());
    // The posts may trail the values, so both names are waited for before the exact counts are
    // taken.
    ASSERT_TRUE(waitUntil([&] { return a->load() >= 1 && b->load() >= 1; })) << log();
    // Another message after it, so a second post would have come by now.
    phoneSendsTwoWay("two", Value("marker"), 5000);
    ASSERT_TRUE(waitUntil([&] { return prefs::copyValue("two", "t") == Value("marker"); }, 20s)) << log();
    // Restoring k1 and k2 named A twice and B once, yet each was posted a single time.
    EXPECT_EQ(a->load(), 1);
    EXPECT_EQ(b->load(), 1);
}

// The daemon is killed while its message waits in the relay. Its row must outlast the kill and the
// restart, and the message must then arrive under its first identifier and clear the row.
TEST_F(SettingmirrordE2ETest, ARestartLosesNothingOfWhatWaitsForThePhone) {
    ASSERT_TRUE(prefs::setValue("d", "a", Value(1)));
    ASSERT_TRUE(paired.phone->setInRange(false));
    prefs::TPSManager().synchronizeUserDefaultsDomainKeys("d", {"a"});
    const std::string marker = "Successfully sent message with identifier: (";
    ASSERT_TRUE(waitUntil([&] { return log().find(marker) != std::string::npos; }, 20s)) << log();
    auto store = companion::TPSDatabase::createWithPath(
        root.resolve("/var/mobile/Library/TikoPreferencesSync/database.db"));
    ASSERT_TRUE(store);
    const std::string text = log();
    const size_t from = text.find(marker) + marker.size();
    const std::string identifier = text.substr(from, text.find(')', from) - from);
    int64_t type = -1;
    // The kill must wait for this: the log line appears before the row is recorded, so killing the
    // daemon on the log line alone could leave no row to check.
    ASSERT_TRUE(waitUntil([&] { return store->getMessageTypeForMessageID(&type, identifier); })) << log();

    // The daemon ends as a crash would; the next client starts it again. It
    // connects afresh: a message on the connection made before the crash may
    // still go to the dead peer and be lost, as with any service.
    const std::string started = "<launch com.ovrin.settingmirrord: ";
    const size_t at = text.find(started);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t as = text.find(" as ", at);
    // Skips the four characters of " as " and reads the number after them; stol stops at the first
    // character that is not a digit, so the rest of the log does no harm.
    const pid_t pid = static_cast<pid_t>(std::stol(text.substr(as + 4)));
    // Taken while the pid still belongs to the daemon, so that gone() speaks of this very process.
    const corvel::testing::SeenProcess daemon(pid);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The count is still 1 once the process has gone: the launcher has not started it again by
    // itself, so the second launch below is the client's doing.
    ASSERT_TRUE(waitUntil([&] { return occurrences(log(), "settingmirrord launching") == 1 && daemon.gone(); }));
    auto next = proxy::Connection::createWithServiceName(prefs::kTPSServiceName);
    ASSERT_TRUE(next);
    // The interface is set before resume(), and resume() comes before the first message.
    next->setRemoteObjectInterface(prefs::TPSQuibServerInterface());
    next->resume();
    // Any request would do to start the daemon; this one asks for a backup of "bk", key k1, with a
    // null string last.
    next->remoteObjectProxy()->send(runtime::selector(prefs::kTPSBackupUserDefaultsSelector),
                                    std::make_shared<runtime::QFString>("bk"),
                                    std::make_shared<runtime::QFArray>(std::vector<runtime::Id>{
                                        std::make_shared<runtime::QFString>("k1")}),
                                    std::shared_ptr<runtime::QFString>());
    ASSERT_TRUE(waitUntil([&] { return occurrences(log(), "settingmirrord launching") == 2; }, 20s)) << log();
    // Just after the new launch has been seen, so the connection stays open for as long as the
    // start depends on it.
    next->invalidate();
    // The new daemon has started and the row is still there, so starting does not clear what it
    // has not seen delivered.
    EXPECT_TRUE(store->getMessageTypeForMessageID(&type, identifier));

    ASSERT_TRUE(paired.phone->setInRange(true));
    auto m = paired.phone->waitForMessage(kService, companion::kTPSWireTypeUserDefaults, {}, 20s);
    ASSERT_TRUE(m) << log();
    // The same identifier as before the crash: this is the message the relay kept, not a new one
    // made by the second daemon.
    EXPECT_EQ(m->id, identifier);
    EXPECT_TRUE(waitUntil([&] { return !store->getMessageTypeForMessageID(&type, identifier); }, 20s)) << log();
}

// The file makes a round trip. The wrist sends it as a resource, the test deletes it and sends the
// same body and metadata back from the phone, and the daemon must write it again.
TEST_F(SettingmirrordE2ETest, ADeclaredFileGoesAsAResourceAndSentBackIsRestoredWithTheNoProtectionClass) {
    const std::string file = root.resolve(kBackedUpFile);
    fs::create_directories(fs::path(file).parent_path());
    { std::ofstream(file) << "backed up"; }
    auto done = std::make_shared<std::promise<bool>>();
    prefs::TPSManager().backupFileAtPathWithCompletionHandler(kBackedUpFile, [done](bool sent) { done->set_value(sent); });
    // Taking the future after the call is fine even if the handler has already run, as the promise
    // keeps the value.
    auto answer = done->get_future();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << log();
    EXPECT_TRUE(answer.get());

    // Kind 3 marks the resource here; the filter passes over messages of other kinds.
    auto m = paired.phone->waitForMessage(kService, std::nullopt, [](const auto &m) { return m.kind == 3; }, 20s);
    ASSERT_TRUE(m) << log();
    EXPECT_EQ(std::string(m->body.begin(), m->body.end()), "backed up");
    ASSERT_TRUE(m->meta.isDictionary());
    // Two entries and no more, so a field added to the metadata would show up here.
    EXPECT_EQ(m->meta.asDictionary()->size(), 2u);
    ASSERT_TRUE(m->meta.get("type") && m->meta.get("content"));
    EXPECT_EQ(m->meta.get("type")->intValue(), 3);
    // The mirrored settings above go with 200, a file with 100.
    EXPECT_EQ(m->priority, std::optional<int64_t>(100));

    // The wrist loses the file; the phone sends it back as it came.
    fs::remove(file);
    // Body and metadata go back just as they were received, which shows that the daemon accepts
    // what it sent itself.
    ASSERT_TRUE(paired.phone->send(kService, 3, 0, m->body, {{"meta", m->meta}}));
    ASSERT_TRUE(waitUntil([&] { return readFile(file) == "backed up"; }, 20s)) << log();
    int protectionClass = -1;
    EXPECT_EQ(keystore::getProtectionClassOfPath(file, &protectionClass, false), 0);
    EXPECT_EQ(protectionClass, keystore::kProtectionClassD);
    // The restore must leave a real file at the path, not a link to one somewhere else.
    EXPECT_FALSE(fs::is_symlink(file));
}

// A chain of processes: the posted notification makes the launcher start wristfactsd, which hands
// the key to the manager, which brings up settingmirrord, which sends to the phone. The log is
// printed on failure because any link can break.
TEST_F(SettingmirrordE2ETest, AnInvertedColoursChangeReachesThePhoneThroughWristfactsdAndSettingmirrord) {
    // Written before the post, so that the new value is there when the notification sets off the
    // chain.
    ASSERT_TRUE(prefs::setValue("com.ovrin.tiko", "invertUI", Value(true)));
    // The launcher hears launch events once it has set up its sockets.
    ASSERT_TRUE(waitUntil([&] {
        // A notification posted before the launcher watches for it would start nothing, and the
        // wait for the phone would run out.
        return log().find("watching the launch event com.ovrin.tiko.invertUIChangedNotification") != std::string::npos;
    })) << log();
    // The launcher starts wristfactsd for the notification; it hands the key
    // to the manager, which starts settingmirrord.
    ASSERT_EQ(notify::post("com.ovrin.tiko.invertUIChangedNotification"), notify::kStatusOK);
    auto m = paired.phone->waitForMessage(kService, companion::kTPSWireTypeUserDefaults, {}, 30s);
    ASSERT_TRUE(m) << log();
    companion::TPSUserDefaultsMsg message;
    ASSERT_TRUE(message.readFromData(m->body));
    EXPECT_EQ(message.domain(), std::optional<std::string>("com.ovrin.tiko"));
    // Asserted before keys()[0] is used below; the message carries the changed key and nothing
    // else.
    ASSERT_EQ(message.keysCount(), 1u);
    EXPECT_EQ(message.keys()[0]->key(), std::optional<std::string>("invertUI"));
    Error error;
    EXPECT_EQ(companion::TPSSettingAccessor::unserializeObjectError(message.keys()[0]->value(), &error), Value(true));
}

// Runs without the client entitlement and makes one call of each kind, a mirror and a backup.
TEST_F(UnentitledClientTest, AClientWithoutTheEntitlementChangesNothing) {
    ASSERT_TRUE(prefs::setValue("d", "a", Value(1)));
    prefs::TPSManager().synchronizeUserDefaultsDomainKeys("d", {"a"});
    prefs::TPSManager().backupUserDefaultsDomainKeys("bk", {"k1"});
    // One refusal for each of the two calls, so both have been judged before the check that
    // nothing was sent.
    ASSERT_TRUE(waitUntil([&] { return occurrences(log(), "lacks the entitlement") >= 2; }, 20s)) << log();
    // The phone's own message still comes through, after anything the
    // refused calls could have sent.
    phoneSendsTwoWay("two", Value("marker"), 5000);
    ASSERT_TRUE(waitUntil([&] { return prefs::copyValue("two", "t") == Value("marker"); }, 20s)) << log();
    // Had either refused call been carried out, its message would be in this list by now.
    EXPECT_TRUE(paired.phone->received().empty());
}

// The value passes through three states: stashed and absent from the container while locked, then
// written to the container at the unlock, then gone from the stash.
TEST_F(LockedDeviceTest, AContainerizedValueWaitsInTheStashUntilTheFirstUnlockWritesItIntoTheAppsContainer) {
    // "app.d" is the entry with a TPSContainer, and "k" its declared key, so the value belongs in
    // the app's container, which cannot be written yet.
    phoneSendsTwoWay("app.d", Value("from the phone"), 1000, "k");
    auto store = companion::TPSDatabase::createWithPath(
        root.resolve("/var/mobile/Library/TikoPreferencesSync/database.db"));
    ASSERT_TRUE(store);
    // Counts the rows that match the message in every field, including the 1000 it was sent with,
    // which must be kept for later comparisons. rows is returned straight after the call, so this
    // relies on the handler having run by then.
    auto stashed = [&] {
        size_t rows = 0;
        store->getStashedSettingsSyncDataWithHandler(
            [&](const std::string &domain, const std::string &key, const std::optional<Bytes> &, bool twoWay,
                std::optional<double> timestamp) {
                if (domain == "app.d" && key == "k" && twoWay && timestamp == std::optional<double>(1000)) ++rows;
            });
        return rows;
    };
    ASSERT_TRUE(waitUntil([&] { return stashed() == 1; }, 20s)) << log();
    // With the row in the stash, the container must still hold nothing; the value waits and is not
    // written early.
    EXPECT_TRUE(prefs::copyValueInContainer("app.d", kAppContainer, "k").isNull());

    // The key store posts the first unlock; the launcher hands it to the daemon.
    ASSERT_EQ(unlock(), keystore::kKeyStoreSuccess);
    ASSERT_TRUE(waitUntil([&] {
        return prefs::copyValueInContainer("app.d", kAppContainer, "k") == Value("from the phone");
    }, 20s)) << log();
    // The row goes after the value has been written, so it is waited for rather than checked at
    // once.
    EXPECT_TRUE(waitUntil([&] { return stashed() == 0; })) << log();
    // The value went to the container alone and not also to the plain domain of the same name.
    EXPECT_TRUE(prefs::copyValue("app.d", "k").isNull());
}
