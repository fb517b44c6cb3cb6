// The sync controller: its tuning and saved-state loaders, the wait for the
// first unlock, and sessions with the phone's master side (the relay service
// and a simulated phone in process), with retries on the test clock.
#include "system/consent/sync_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <set>

#include "platform/alert/alert.h"
#include "platform/dispatch/clock.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/server/relay_server.h"
#include "platform/value/plist.h"
#include "system/consent/access.h"
#include "system/consent/message_controller.h"
#include "system/consent/service_table.h"
#include "system/consent/sync_database.h"
#include "system/consent/sync_session.h"
#include "system/consent/tests/client_fixture.h"
#include "tests/support/consent_phone_master.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
namespace csync = platform::companionsync;
using platform::Value;
using corvel::testing::waitUntil;
using namespace sys::testing;
using namespace std::chrono_literals;

// A failed serialization gives empty bytes instead of an error, so it shows up in the caller,
// where the load that was expected to succeed fails.
platform::Bytes plistBytes(const Value &v) {
    auto text = platform::plist::serialize(v, platform::plist::Format::Xml);
    return text ? *text : platform::Bytes{};
}

// Loading overlays the struct it is given. The first file sets the retry interval to 7 and leaves
// 5, 300 and 60 as they were. The second load goes into the same struct and sets 0, 9 and 3, while
// the 7 from the first load survives because no key of the second file replaces it.
TEST(SyncTuning, EachKeyReplacesOnlyItsDefault) {
    SyncTuning t;
    ASSERT_TRUE(load_sync_tuning(plistBytes(Value(Value::Dictionary{{"retryInverval", int64_t{7}}})), t));
    EXPECT_EQ(t.retryIntervalSecs, 7u);
    EXPECT_EQ(t.maxRetryCount, 5u);
    EXPECT_EQ(t.sessionPerMessageTimeoutSecs, 300u);
    EXPECT_EQ(t.eventRetryIntervalSecs, 60u);
    ASSERT_TRUE(load_sync_tuning(plistBytes(Value(Value::Dictionary{{"maxRetry", int64_t{0}},
                                                                      {"messageTimeout", int64_t{9}},
                                                                      {"eventRetryInverval", int64_t{3}},
                                                                      {"retryInterval", int64_t{1}}})),
                                 t));
    EXPECT_EQ(t.maxRetryCount, 0u);
    EXPECT_EQ(t.sessionPerMessageTimeoutSecs, 9u);
    EXPECT_EQ(t.eventRetryIntervalSecs, 3u);
    EXPECT_EQ(t.retryIntervalSecs, 7u);  // the correctly spelled key is no key of the file
    // Bytes that are no property list are refused, and so is a well-formed list whose root is an
    // array: the tuning has to be a dictionary.
    SyncTuning d;
    const std::string garbage = "not a property list";
    EXPECT_FALSE(load_sync_tuning(std::span(reinterpret_cast<const uint8_t *>(garbage.data()), garbage.size()), d));
    EXPECT_FALSE(load_sync_tuning(plistBytes(Value(Value::Array{})), d));
}

// In C++ the cast of a double to uint64_t is undefined when the whole part does not fit, so the
// loader has to sort these inputs out before it converts. The fraction of 2.9 is dropped and
// leaves 2, while -3.0 and NaN become 0. The value 18446744073709551616.0 is 2^64, one more than
// UINT64_MAX, and therefore saturates, as do 1e300 and infinity.
TEST(SyncTuning, ARealIsCutToAWholeCountAndSaturatesPastTheLargest) {
    const struct {
        double real;
        uint64_t count;
    } cases[] = {
        {2.9, 2},
        {-3.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, UINT64_MAX},
        {18446744073709551616.0, UINT64_MAX},
        {std::numeric_limits<double>::infinity(), UINT64_MAX},
    };
    for (const auto &c : cases) {
        SyncTuning t;
        // A binary property list stores a real as its floating-point bytes, so NaN, infinity and
        // 2^64 reach the loader without a trip through text.
        auto bytes = platform::plist::serialize(Value(Value::Dictionary{{"retryInverval", c.real}}),
                                                platform::plist::Format::Binary);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(load_sync_tuning(*bytes, t)) << c.real;
        EXPECT_EQ(t.retryIntervalSecs, c.count) << c.real;
    }
}

// Changes are held through pointers to a common base, so the archive has to record which kind each
// one is. The casts below check that every change comes back as its own class and in its old
// place, with its client and status intact.
TEST(PendedSyncStateArchive, ResetAndDeltaRoundTripAndOtherContentIsRefused) {
    auto update = std::make_shared<CNSDSyncUpdateAccessAction>("kCNSServiceMotion", "", "com.example.watch", 0);
    update->setUpdateAccessActionStatus(kCNSDSyncAccessStatusAllow);
    update->setSyncChangeType(csync::SYChangeTypeUpdate);
    PendedSyncState delta{kCNSDSyncTypeDelta, {update, std::make_shared<CNSDSyncOverrideAccessAction>("kCNSServiceMotion")}};
    auto bytes = archive_pended_sync_state(delta);
    ASSERT_TRUE(bytes);
    auto back = unarchive_pended_sync_state(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, kCNSDSyncTypeDelta);
    ASSERT_EQ(back->changes.size(), 2u);
    auto u = std::dynamic_pointer_cast<CNSDSyncUpdateAccessAction>(back->changes[0]);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->slaveClientIdentifier(), "com.example.watch");
    EXPECT_EQ(u->updateAccessActionStatus(), kCNSDSyncAccessStatusAllow);
    EXPECT_TRUE(std::dynamic_pointer_cast<CNSDSyncOverrideAccessAction>(back->changes[1]));

    // A reset has an empty change list; its type is all that has to survive the round trip.
    auto reset = unarchive_pended_sync_state(*archive_pended_sync_state({kCNSDSyncTypeReset, {}}));
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->type, kCNSDSyncTypeReset);

    // A request change is no change the state may hold.
    PendedSyncState foreign{kCNSDSyncTypeDelta,
                            {std::make_shared<CNSDSyncRequestAccessAction>("kCNSServiceMotion", "", "x", 0)}};
    // Archiving does not check the kinds of the changes. The refusal comes on reading, and it
    // covers the whole state rather than leaving out the one foreign entry.
    auto foreignBytes = archive_pended_sync_state(foreign);
    ASSERT_TRUE(foreignBytes);
    EXPECT_FALSE(unarchive_pended_sync_state(*foreignBytes));
    const std::string garbage = "garbage";
    EXPECT_FALSE(unarchive_pended_sync_state(std::span(reinterpret_cast<const uint8_t *>(garbage.data()), garbage.size())));
}

// A number without a name gives a fixed text, never null in the cases tried here, so the result
// can go straight into a log line. The texts differ: an unknown sync type names its enumeration,
// while the other two functions answer with the plain <Unknown>.
TEST(SyncTexts, ResultsTypesAndChangeTypes) {
    EXPECT_STREQ(sync_result_text(6), "Max Retry Count Reached");
    EXPECT_STREQ(sync_result_text(8), "<Unknown>");
    EXPECT_STREQ(sync_type_text(3), "<Unknown CNSDSyncType>");
    EXPECT_STREQ(sy_change_type_text(3), "Deletion");
    EXPECT_STREQ(sy_change_type_text(9), "<Unknown>");
}

// Nothing starts before the first unlock; a post while still locked changes nothing.
TEST(SyncControllerStart, WaitsForTheFirstUnlockSinceBoot) {
    // The environment hands the controller everything it needs from outside as callbacks, so this
    // test runs without a relay, a phone or a pairing. The two counters are atomic because the
    // controller calls back from its own asynchronous start while the test thread reads and
    // changes them.
    corvel::testing::TempRoot root;
    std::atomic<int> unlocked{0};
    std::atomic<int> services{0};
    CNSDSyncController::Environment env;
    env.unlockedSinceBoot = [&] { return unlocked.load(); };
    // Returning null ends the start right after the count, with the "Failed to allocate
    // SYSyncService." line. That is enough to tell how often a start was tried, without a working
    // service.
    env.makeService = [&](platform::Error *) -> std::shared_ptr<csync::SYService> {
        ++services;
        return nullptr;
    };
    // An empty pair stands for no paired device, and it is why the status text further down reads
    // <not paired>.
    env.activeDevice = [] { return std::pair<std::string, std::string>(); };
    env.messageController = [] { return std::make_shared<CNSDMessageController>(); };
    // The sink is in place before the controller exists, because the start logs from another
    // thread and its first lines could otherwise be missed.
    platform::log::MemorySink sink;
    auto controller = CNSDSyncController::initWithAsyncSyncEngineInitialization(env);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("SyncEngine init: Device locked; waiting for unlock..."); }));
    // The log line shows that the locked state was seen, not that the work around it is over.
    // Draining lets the queued start finish, so the post below finds the controller listening.
    controller->drain();
    ASSERT_EQ(platform::notify::post(platform::keystore::kLockStatusNotification), 0u);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("unlockStatus: 0"); }));
    // The line just awaited proves that the post arrived. Draining after it gives a start that
    // should not happen the time to show in the count before the count is compared with 0.
    controller->drain();
    EXPECT_EQ(services, 0);
    // The state changes before the post, since the notification carries no state of its own here:
    // the controller asks unlockedSinceBoot again when it hears of one. In the other order it
    // could read 0 and go on waiting.
    unlocked = 1;
    ASSERT_EQ(platform::notify::post(platform::keystore::kLockStatusNotification), 0u);
    ASSERT_TRUE(waitUntil([&] { return services == 1; }));
    EXPECT_TRUE(sink.contains("SyncEngine init: Device became unlocked"));
    // Logged once the factory has returned, which the count can beat.
    EXPECT_TRUE(waitUntil([&] { return sink.contains("Failed to allocate SYSyncService."); }));
    EXPECT_NE(controller->_syncStatusDescriptionString().find("  paired storage root <not paired>\n"), std::string::npos);
    // The registration is gone: a later post starts nothing again.
    ASSERT_EQ(platform::notify::post(platform::keystore::kLockStatusNotification), 0u);
    controller->drain();
    EXPECT_EQ(services, 1);

    // The callback captured this variable by reference, so the same environment now reports -1. A
    // second controller built from it takes the error path, which logs the value instead of
    // waiting for an unlock.
    unlocked = -1;
    platform::log::MemorySink errors;
    auto broken = CNSDSyncController::initWithAsyncSyncEngineInitialization(env);
    ASSERT_TRUE(waitUntil([&] { return errors.contains("RARUvavazUzozavivArozoRero() returns: -1 !!"); }));
}

// The message channel with a transport the test holds: sends are kept,
// and refused at once while refuse is set.
class RecordingChannel : public CNSDMessageController {
  public:
    // Atomic because the test thread sets it while sends come from other threads, such as those
    // that forward() starts. The two lists are guarded by mutex_ instead.
    std::atomic<bool> refuse{false};
    // Returns a copy made under the lock, so a test can poll its size or index into it while
    // another thread appends.
    std::vector<Value> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> forgotten() {
        std::lock_guard lock(mutex_);
        return forgotten_;
    }
    // Keeps the identifiers the sessions gave up on. OneUpdateAnswersEveryRequestWaitingForIt
    // expects one entry for each of its two settled requests.
    void forgetMessageIdentifier(const std::string &identifier) override {
        std::lock_guard lock(mutex_);
        forgotten_.push_back(identifier);
    }

  protected:
    // The identifier comes from the size of the list after the append, under the same lock, so the
    // first message is message-1 and no two share a name. A refused message is recorded as well:
    // ASessionSendsOnceAndARefusedSendDenies counts two sends although the second was refused.
    std::string _sendMessageHandler(const Value &message, Completion handler) override {
        std::string identifier;
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(message);
            identifier = "message-" + std::to_string(sent_.size());
        }
        // The lock is released by now. The completion runs the session's own code, which may come
        // back into forgetMessageIdentifier(), and std::mutex cannot be locked twice by one
        // thread. A refusal is reported through the handler before the return, and the empty
        // identifier goes with it.
        if (!refuse) return identifier;
        handler(platform::Error::make("com.ovrin.platform.relay", 1, "refused"));
        return {};
    }

  private:
    std::mutex mutex_;
    std::vector<Value> sent_;
    std::vector<std::string> forgotten_;
};

// consentd as slave and the phone's master side, with the wrist app
// com.example.watch installed.
class SyncControllerTest : public ClientTest {
  protected:
    // Builds the setup from the bottom up: entitlements, the installed wrist app and its plug-in,
    // the relay, the registry and the phone, the pairing, and last the peer that plays the master.
    // No controller is started here, so a test can still write a tuning file, a saved state or a
    // refusal first.
    void SetUp() override {
        ClientTest::SetUp();
        consentd_sync_forget_version_for_testing();
        // The relay, the phone and the code under test share this one process, so a single policy
        // entry under the path of the test binary has to hold the entitlements of all of them.
        // canonical() resolves the /proc link into the real path.
        const std::string self = fs::canonical("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self,
                     {{reg::kInstallEntitlement, Value(true)},
                      {platform::alert::kPostEntitlement, Value(true)},
                      {platform::alert::kRespondEntitlement, Value(true)},
                      {platform::shell::kControlEntitlement, Value(true)},
                      {platform::shell::kTerminationEntitlement, Value(true)},
                      {platform::relay::kRLYClientEntitlement, Value(true)},
                      {platform::relay::kRLYServicesEntitlement, Value(Value::Array{Value(kConsentdSyncServiceName)})},
                      {platform::relay::kTRPairingEntitlement, Value(true)},
                      {platform::relay::kRLYPhoneLinkEntitlement, Value(true)}}}}));
        const std::string watch = makeBundle("/Applications/Watch.app", "com.example.watch", "com.example.watch");
        install("com.example.watch", "Watch", "/Applications/Watch.app", watch);
        // The extension attributes name com.example.watch as the plug-in's app. The plug-in has an
        // identifier of its own, yet a request it makes is stored under the app's, as
        // AWristAppPluginsRequestIsAnsweredByThePhone checks.
        const std::string ext = makeBundle(
            "/Applications/Watch.app/PlugIns/Band.appex", "com.example.watch.band", "com.example.watch.band", {},
            {{"QFExtension",
              Value::Dictionary{{"QFExtensionPointIdentifier", kBandkitExtensionPoint},
                                {"QFExtensionAttributes",
                                 Value::Dictionary{{kBandkitAppBundleIdentifierKey, "com.example.watch"}}}}}});
        install("com.example.watch.band", "Band", "/Applications/Watch.app/PlugIns/Band.appex", ext,
                "com.example.watch");

        platform::Error error;
        relay_ = platform::relay::server::RelayServer::create({}, &error);
        ASSERT_TRUE(relay_) << error.description();
        registry_ = platform::pairing::TRPairedDeviceRegistry::create();
        platform::phonesim::SimulatedPhone::Options options;
        options.storeFolder = root_.path() + "/phone";
        options.reconnectDelay = 20ms;
        phone_ = platform::phonesim::SimulatedPhone::create(options, &error);
        ASSERT_TRUE(phone_) << error.description();
        // Pairing begins asynchronously, and the promise turns its completion into something to
        // wait for. The callback passes an optional error, so an empty one means success. The wait
        // has to come before outOfBandKey() is dereferenced, and it also keeps the promise alive
        // for the callback that refers to it.
        std::promise<std::optional<platform::Error>> begun;
        registry_->beginOutOfBandPairingWithNameCompletion(
            "consent", [&](const std::optional<platform::Error> &e) { begun.set_value(e); });
        ASSERT_FALSE(begun.get_future().get());
        ASSERT_TRUE(phone_->pairWithOutOfBandKey(*registry_->outOfBandKey(), 10s, &error)) << error.description();
        // The phone can be done with pairing before the registry here lists an active device.
        // Until it does, activeDevice in environment() gives an empty pair, and a controller
        // started then would find no pairing.
        ASSERT_TRUE(waitUntil([&] { return registry_->getActivePairedDevice() != nullptr; }));
        peer_ = platform::phonesim::SyncPeer::create(phone_, kConsentdSyncServiceName, true, root_.path() + "/phone/sync");
    }
    // Runs in reverse of the setup: the controller goes while its peer, phone and registry still
    // exist, and the relay is cancelled after all of them. GoogleTest calls TearDown even when an
    // assertion ended SetUp early, so relay_ may still be null. The test clock goes after
    // everything that may have timers on it.
    void TearDown() override {
        controller_.reset();
        peer_.reset();
        phone_.reset();
        registry_.reset();
        if (relay_) relay_->cancel();
        clock_.reset();
        ClientTest::TearDown();
    }

    CNSDSyncController::Environment environment() {
        CNSDSyncController::Environment env;
        env.unlockedSinceBoot = [] { return 1; };
        // The callbacks hold this local copy of the shared pointer. Capturing registry_ would
        // capture the fixture instead and follow the member, which TearDown resets.
        auto registry = registry_;
        env.makeService = [registry](platform::Error *error) -> std::shared_ptr<csync::SYService> {
            auto transport = csync::SYRelayTransportCreateWithRegistry(kConsentdSyncServiceName, registry, error);
            if (!transport) return nullptr;
            return csync::SYService::createWithTransport(transport, kConsentdSyncServiceName, kConsentdSyncServicePriority,
                                                      false);
        };
        env.activeDevice = [registry]() -> std::pair<std::string, std::string> {
            auto device = registry->getActivePairedDevice();
            // A device without a pairing ID counts as no device, because the ID is what the
            // controller would know the pairing by.
            if (!device || !device->pairingID()) return {};
            return {device->pairingID()->string(), device->pairingDataStore()};
        };
        // Text that is no UUID and an ID the registry does not know both give an empty path
        // instead of an error.
        env.dataStoreOfPairing = [registry](const std::string &id) {
            auto uuid = Value::Uuid::fromString(id);
            auto device = uuid ? registry->deviceForPairingID(*uuid) : nullptr;
            return device ? device->pairingDataStore() : std::string();
        };
        env.home = home_;
        env.messageController = [channel = channel_]() -> std::shared_ptr<CNSDMessageController> { return channel; };
        return env;
    }
    // Every test calls this before start(), since the controller takes its tuning from this file
    // below env.home when it comes up. Keys that are left out keep their defaults, so a test names
    // just the ones it depends on.
    void writeTuning(Value::Dictionary values) {
        fs::create_directories(home_ + "/Library/CNS");
        ASSERT_TRUE(platform::plist::writeFileAtomically(home_ + "/" + kConsentdSyncConfigPath, Value(std::move(values)),
                                                         platform::plist::Format::Xml));
    }
    // The controller is returned before its engine is up. Waiting for syncingEnabled makes sure
    // that the storage root, the tuning and any saved state are in place before a test queues
    // changes or looks at the snapshot.
    void start() {
        controller_ = CNSDSyncController::initWithAsyncSyncEngineInitialization(environment());
        ASSERT_TRUE(controller_);
        ASSERT_TRUE(waitUntil([&] { return controller_->snapshot().syncingEnabled; }));
    }
    // Searches the whole list of past results, not just the latest. A true answer says that the
    // result came up at some time since the controller started, so waiting twice for the same
    // result on one controller would not wait for a second session.
    bool hasResult(int32_t result) {
        auto r = controller_->snapshot().results;
        return std::find(r.begin(), r.end(), result) != r.end();
    }
    // Built from the live snapshot, so it needs a running, paired controller. A test that drops
    // the controller has to keep the path in a variable first, as
    // FailedSessionsAreRetriedThenSavedAndSentAtTheNextStart does.
    std::string statePath() { return controller_->snapshot().storageRoot + "/" + kPendedSyncStateFileName; }
    void queueMotion(uint32_t status) {
        controller_->syncAccessUpdateForServiceIdentifier("kCNSServiceMotion", "com.example.watch", 0, status,
                                                          kCNSDSyncUpdateTypeUpdate);
    }
    // The row callback overwrites -1, so that value survives when no row matches. The tests tell
    // three outcomes apart: -1 for no stored decision, 0 for denied and 1 for allowed.
    static int64_t allowedOf(const std::string &service, const std::string &client) {
        int64_t out = -1;
        db_statement(("SELECT allowed FROM access WHERE service = '" + service + "' AND client = '" + client + "'").c_str(),
                     nullptr, [&](sqlite3_stmt *s) { out = sqlite3_column_int64(s, 0); });
        return out;
    }
    std::shared_ptr<platform::relay::server::RelayServer> relay_;
    std::shared_ptr<platform::pairing::TRPairedDeviceRegistry> registry_;
    std::shared_ptr<platform::phonesim::SimulatedPhone> phone_;
    std::shared_ptr<platform::phonesim::SyncPeer> peer_;
    std::shared_ptr<CNSDSyncController> controller_;
    std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
    // Empty in the tests that run on real time. The tests about retries install it before start(),
    // so that the controller's waits fall on it and end when the test calls advance().
    std::unique_ptr<platform::dispatch::TestClock> clock_;
};

// Follows one change all the way: queued here, carried by a delta session, stored by the peer and
// confirmed back to the controller.
TEST_F(SyncControllerTest, ADecisionTakenOnTheWristReachesThePhoneInADeltaSync) {
    start();
    queueMotion(kCNSDSyncAccessStatusDeny);
    ASSERT_TRUE(waitUntil([&] { return peer_->stored().size() == 1; }));
    auto change = std::dynamic_pointer_cast<CNSDSyncUpdateAccessAction>(corvel::testing::consentChangeOf(peer_->stored()[0]));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->serviceIdentifier(), "kCNSServiceMotion");
    EXPECT_EQ(change->slaveClientIdentifier(), "com.example.watch");
    EXPECT_EQ(change->updateAccessActionStatus(), kCNSDSyncAccessStatusDeny);
    EXPECT_EQ(peer_->stored()[0].type, csync::SYChangeTypeUpdate);
    // The peer stores the change before the controller has heard that it did. Reading the snapshot
    // earlier could still show a change awaiting confirmation and a held transaction, which is why
    // the completed result is awaited first.
    ASSERT_TRUE(waitUntil([&] { return hasResult(kCNSDSyncResultCompletedDelta); }));
    auto s = controller_->snapshot();
    EXPECT_EQ(s.pendingSyncType, kCNSDSyncTypeNone);
    EXPECT_EQ(s.pendingConfirmation, 0u);
    EXPECT_FALSE(s.holdsTransaction);
    EXPECT_EQ(s.retryCount, 0u);
}

TEST_F(SyncControllerTest, ThePhonesChangesAreAppliedAndItsResetRemovesWhatWasSynced) {
    start();
    platform::log::MemorySink sink;
    // The last argument of send() tells a delta (false) from a reset (true). MasterSetAllow is
    // stored as allowed = 1, and MasterSetDeny in the next batch as 0.
    peer_->send({corvel::testing::consentUpdateChange("kCNSServiceMotion", "", "com.example.watch", 0,
                                                      kCNSDSyncAccessStatusMasterSetAllow),
                 corvel::testing::consentOverrideChange("kCNSServiceMotion")},
                false);
    ASSERT_TRUE(waitUntil([&] { return allowedOf("kCNSServiceMotion", "com.example.watch") == 1; }));
    // The motion row can appear while the rest of the batch is still being applied. Once the
    // session has ended, the override that follows it in the batch is stored too, and the count
    // below is final.
    ASSERT_TRUE(waitUntil([&] { return peer_->sessions().size() == 1; }));
    int64_t overrides = -1;
    db_statement("SELECT count(*) FROM access_overrides", nullptr,
                 [&](sqlite3_stmt *st) { overrides = sqlite3_column_int64(st, 0); });
    EXPECT_EQ(overrides, 1);
    // A foreign change in a batch fails the batch, the good ones stay applied.
    platform::phonesim::RawChange foreign;
    // One byte of data under a foreign object name is no consent change. It goes first in the
    // batch, so the photos row shows that the changes after a failed one are still applied.
    foreign.type = csync::SYChangeTypeUpdate;
    foreign.object = "x";
    foreign.data = {'x'};
    peer_->send({foreign,
                 corvel::testing::consentUpdateChange("kCNSServicePhotos", "", "com.example.watch", 0,
                                                      kCNSDSyncAccessStatusMasterSetDeny)},
                false);
    ASSERT_TRUE(waitUntil([&] { return allowedOf("kCNSServicePhotos", "com.example.watch") == 0; }));

    // The phone's peer takes a new session once its last one has ended.
    ASSERT_TRUE(waitUntil([&] { return peer_->sessions().size() == 2; }));
    // Cleared so that the reset line checked below can come from this session alone.
    sink.clear();
    peer_->send({corvel::testing::consentUpdateChange("kCNSServiceCalendar", "", "com.example.watch", 0,
                                                      kCNSDSyncAccessStatusMasterSetAllow)},
                true);
    ASSERT_TRUE(waitUntil([&] { return allowedOf("kCNSServiceCalendar", "com.example.watch") == 1; }));
    EXPECT_TRUE(sink.contains("resetDataStoreForSyncSession: called for slave"));
    // The reset removed the rows of the earlier sessions before its own changes were applied. That
    // is why the motion row is gone while the calendar row, sent together with the reset, is
    // there.
    EXPECT_EQ(allowedOf("kCNSServiceMotion", "com.example.watch"), -1);
    db_statement("SELECT count(*) FROM access_overrides", nullptr,
                 [&](sqlite3_stmt *st) { overrides = sqlite3_column_int64(st, 0); });
    EXPECT_EQ(overrides, 0);
}

// The phone refuses: retries 60 s apart, then the work is saved; an incoming
// reset meanwhile is refused; the next start sends what was saved.
TEST_F(SyncControllerTest, FailedSessionsAreRetriedThenSavedAndSentAtTheNextStart) {
    // With a limit of 2, three refusals are needed to give up. The first schedules retry 1, the
    // reset from the phone makes that one run early, and its refusal schedules retry 2. The clock
    // releases the second retry, and the refusal of that one is past the limit.
    writeTuning({{"maxRetry", int64_t{2}}});
    peer_->setRefuseCode(csync::SYErrorPeerBusy);
    clock_ = platform::dispatch::TestClock::install();
    start();
    platform::log::MemorySink sink;
    queueMotion(kCNSDSyncAccessStatusAllow);
    queueMotion(kCNSDSyncAccessStatusDeny);
    // The two changes have the same service and client but are not merged into one: both stay
    // queued in order, as the saved file shows below. The count and the scheduled flag are checked
    // together, so the refusal has been fully dealt with before the phone sends its reset.
    ASSERT_TRUE(waitUntil([&] { return controller_->snapshot().retryCount == 1 && controller_->snapshot().retryScheduled; }));

    // A reset from the phone while a retry waits is refused, and the retry runs at once.
    peer_->send({}, true);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("ResetSync because we have existing retry state"); }));
    // Refused again, the second retry waits its interval: the clock ends it.
    ASSERT_TRUE(waitUntil([&] {
        const auto s = controller_->snapshot();
        return s.retryCount == 2 && s.retryScheduled;
    }));
    // The tuning file sets the limit alone, so the interval is the default of 60 seconds, and one
    // advance of that length is exactly enough.
    clock_->advance(60s);
    ASSERT_TRUE(waitUntil([&] { return hasResult(kCNSDSyncResultMaxRetry); }));
    EXPECT_TRUE(sink.contains("Reached maximum retry count (2)"));
    auto s = controller_->snapshot();
    // Giving up keeps the work: both changes stay queued in memory and are written to the state
    // file as well. The transaction is released, as nothing is under way any more.
    EXPECT_EQ(s.pendingSyncType, kCNSDSyncTypeDelta);
    EXPECT_EQ(s.pendingDeltaChanges, 2u);
    EXPECT_FALSE(s.holdsTransaction);
    const std::string path = statePath();
    ASSERT_TRUE(fs::exists(path));
    {
        std::ifstream in(path, std::ios::binary);
        platform::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto saved = unarchive_pended_sync_state(bytes);
        ASSERT_TRUE(saved);
        ASSERT_EQ(saved->changes.size(), 2u);
        auto first = std::dynamic_pointer_cast<CNSDSyncUpdateAccessAction>(saved->changes[0]);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->updateAccessActionStatus(), kCNSDSyncAccessStatusAllow);  // order kept
    }
    EXPECT_TRUE(peer_->stored().empty());

    // The old controller is dropped without willShutdown(), and its memory goes with it, so the
    // next one can know the two changes from the file alone. The test clock goes too, and the rest
    // runs on real time.
    controller_.reset();
    clock_.reset();
    peer_->setRefuseCode(0);
    start();
    ASSERT_TRUE(waitUntil([&] { return peer_->stored().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return hasResult(kCNSDSyncResultCompletedDelta); }));
    EXPECT_FALSE(fs::exists(path));
}

// Intervals of ages: the retry and the event retry wait, rather than fire at once.
TEST_F(SyncControllerTest, RetriesOfIntervalsOfAgesWait) {
    // A second has 10^9 = 2^9 * 5^9 nanoseconds, so this value comes to 2^71 * 5^9 of them.
    // Multiplied in 64 bits that wraps to exactly 0, and a timer made from it would be due at
    // once. The conversion therefore has to saturate or compare in a wider range.
    constexpr int64_t kAges = int64_t{1} << 62;  // seconds; in nanoseconds a multiple of 2^64
    writeTuning({{"maxRetry", int64_t{2}}, {"retryInverval", kAges}, {"eventRetryInverval", kAges}});
    peer_->setRefuseCode(csync::SYErrorPeerBusy);
    clock_ = platform::dispatch::TestClock::install();
    start();
    platform::log::MemorySink sink;
    queueMotion(kCNSDSyncAccessStatusAllow);
    ASSERT_TRUE(waitUntil([&] { return controller_->snapshot().retryCount == 1 && controller_->snapshot().retryScheduled; }));
    controller_->handleMemoryPressureCritical();
    // A day is far beyond the default of 60 seconds that both waits have, so a wait that had
    // fallen back to its default would fire here as well. Draining afterwards lets such a timer's
    // work run before the log is checked for its traces.
    clock_->advance(24h);
    controller_->drain();
    auto s = controller_->snapshot();
    EXPECT_EQ(s.retryCount, 1u);
    EXPECT_TRUE(s.retryScheduled);
    EXPECT_FALSE(sink.contains("Running retry-block"));
    EXPECT_FALSE(sink.contains("EventRetry for MemoryPressureCritical"));
}

// A per-message time-out of ages: a session with a phone out of range waits.
TEST_F(SyncControllerTest, AMessageTimeoutOfAgesWaits) {
    // The same 2^62 seconds as above, this time for the time-out of a single message: wrapped to
    // 0, it would fail every session as soon as it began.
    writeTuning({{"messageTimeout", int64_t{1} << 62}});
    clock_ = platform::dispatch::TestClock::install();
    start();
    // The phone leaves after the start, so the controller has its pairing and opens a session, but
    // gets no answer to it.
    phone_->setInRange(false);
    platform::log::MemorySink sink;
    queueMotion(kCNSDSyncAccessStatusAllow);
    // The session has to be under way before the clock moves, or the day would pass before there
    // is a time-out to run into.
    ASSERT_TRUE(waitUntil([&] { return sink.contains("starting VOVizurer"); }));
    clock_->advance(24h);
    controller_->drain();
    EXPECT_FALSE(sink.contains("timeout error"));
    EXPECT_EQ(controller_->snapshot().retryCount, 0u);
}

TEST_F(SyncControllerTest, ASavedResetAtStartAsksForAResetAndDropsLaterDeltas) {
    // The pairing's folder with a saved reset, as a previous run left it.
    const std::string folder = registry_->getActivePairedDevice()->pairingDataStore() + "/" + kConsentdPairingFolder;
    // Written before start(), because a saved state is read while the controller comes up.
    fs::create_directories(folder);
    {
        auto bytes = archive_pended_sync_state({kCNSDSyncTypeReset, {}});
        std::ofstream(folder + "/" + kPendedSyncStateFileName, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    // With no session accepted the reset stays pending, and the delta queued below meets it. A
    // session that went through would clear it first.
    peer_->setAcceptsSessions(false);
    platform::log::MemorySink sink;
    start();
    EXPECT_TRUE(sink.contains("Unarchived reset sync."));
    EXPECT_TRUE(sink.contains("Requesting a ResetSync"));
    // The file is already used up by the start and does not wait for the reset to succeed. From
    // here on the pending reset lives in the controller, which would save it again if needed.
    EXPECT_FALSE(fs::exists(folder + "/" + kPendedSyncStateFileName));
    queueMotion(kCNSDSyncAccessStatusAllow);
    controller_->drain();
    EXPECT_TRUE(sink.contains("because we have a pending reset sync."));
    EXPECT_EQ(controller_->snapshot().pendingDeltaChanges, 0u);
}

// The recovery: a saved change that is still held is queued once, so none is sent twice.
TEST_F(SyncControllerTest, MemoryPressureSavesAndTheRecoveryQueuesEachChangeOnce) {
    // The first refusal is already over a limit of 0, so the change ends up held in memory with no
    // ordinary retry to send it. What reaches the phone later can come from the recovery alone,
    // after its own 30 seconds.
    writeTuning({{"maxRetry", int64_t{0}}, {"eventRetryInverval", int64_t{30}}});
    peer_->setRefuseCode(csync::SYErrorPeerBusy);
    clock_ = platform::dispatch::TestClock::install();
    start();
    queueMotion(kCNSDSyncAccessStatusAllow);
    ASSERT_TRUE(waitUntil([&] { return hasResult(kCNSDSyncResultMaxRetry); }));  // maxRetry 0 gives up at once
    platform::log::MemorySink sink;
    // The first call saves the state and starts the wait for the recovery. The second finds that
    // wait running and is skipped, so there is one recovery and not two.
    controller_->handleMemoryPressureCritical();
    controller_->handleMemoryPressureCritical();
    EXPECT_TRUE(sink.contains("skipping MemoryPressureCritical..."));
    ASSERT_TRUE(fs::exists(statePath()));
    peer_->setRefuseCode(0);
    // The wait set in the tuning is over. The change is now both in the file and in the
    // controller's queue, and the recovery has to recognize the two as one. Adding the file's
    // content blindly would make stored() grow to 2.
    clock_->advance(30s);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("EventRetry for MemoryPressureCritical: requesting a DeltaSync."); }));
    ASSERT_TRUE(waitUntil([&] { return peer_->stored().size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return hasResult(kCNSDSyncResultCompletedDelta); }));
    EXPECT_EQ(peer_->stored().size(), 1u);
}

// The recovery after memory pressure, with the process still running: a
// saved change it still holds is sent once, and one queued after the save
// is sent too, whether the queue waits (batching) or a session took them
// and the phone refused it.
class MemoryPressureRecovery : public SyncControllerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MemoryPressureRecovery, SendsEachHeldChangeOnce) {
    const bool batching = GetParam();
    // 2^40 seconds is more than 30,000 years, so no ordinary retry can come due in this test. What
    // is sent after the clock moves was sent by the recovery, which waits 30 seconds.
    writeTuning({{"retryInverval", int64_t{1} << 40}, {"eventRetryInverval", int64_t{30}}});
    peer_->setAcceptsSessions(false);
    clock_ = platform::dispatch::TestClock::install();
    start();
    queueMotion(kCNSDSyncAccessStatusAllow);
    // The first change has been offered and refused, so it is back in the queue. Batching begins
    // after that point and holds back the session that the second change would otherwise start.
    ASSERT_TRUE(waitUntil([&] { return controller_->snapshot().retryScheduled; }));
    if (batching) controller_->beginBatchingDeltaChanges();
    platform::log::MemorySink sink;
    // The file written here holds the motion change alone. The calendar change comes after it and
    // exists in memory only, so a recovery that replaced the queue with the file's content would
    // lose it.
    controller_->handleMemoryPressureCritical();
    ASSERT_TRUE(fs::exists(statePath()));
    controller_->syncAccessUpdateForServiceIdentifier("kCNSServiceCalendar", "com.example.watch", 0,
                                                      kCNSDSyncAccessStatusDeny, kCNSDSyncUpdateTypeUpdate);
    // Held: queued, or in a session that waits for the phone.
    auto held = [&] {
        auto s = controller_->snapshot();
        return s.pendingDeltaChanges + s.sessionChanges + s.pendingConfirmation;
    };
    // Both wait in the queue: without batching, once the phone refused the
    // session that took them (a session still under way when the retry
    // runs would be retried only after the endless interval).
    ASSERT_TRUE(waitUntil([&] {
        // Without batching the count must be 2: one refusal for the motion change, and one for the
        // session that the calendar change started. While batching there is no second session, so
        // the count is left out of the condition.
        auto s = controller_->snapshot();
        return s.pendingDeltaChanges == 2 && s.sessionChanges == 0 && s.pendingConfirmation == 0 &&
               s.retryScheduled && (batching || s.retryCount == 2);
    }));
    // The phone accepts sessions before the clock moves, because the recovery tries at once when
    // its wait ends and the next ordinary retry is out of reach.
    peer_->setAcceptsSessions(true);
    clock_->advance(30s);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("EventRetry for MemoryPressureCritical..."); }));
    ASSERT_TRUE(waitUntil([&] {
        return hasResult(kCNSDSyncResultCompletedDelta) && held() == 0 && !controller_->snapshot().holdsTransaction;
    }));
    // A multiset keeps repeated entries, so a change that was sent twice makes the comparison
    // fail. A plain set would hide it.
    std::multiset<std::string> services;
    for (const auto &raw : peer_->stored())
        if (auto change = corvel::testing::consentChangeOf(raw)) services.insert(change->serviceIdentifier());
    EXPECT_EQ(services, (std::multiset<std::string>{"kCNSServiceCalendar", "kCNSServiceMotion"}));
}

// Bool() runs the test with false and with true; the function turns the values into readable
// suffixes for the test names.
INSTANTIATE_TEST_SUITE_P(Queues, MemoryPressureRecovery, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "WhileBatching" : "AfterARefusedSession";
                         });

// A storage folder that cannot even be looked at (here a link to itself)
// leaves the recovery with the work it holds, and the daemon running.
TEST_F(SyncControllerTest, MemoryPressureWithAStorageFolderThatCannotBeLookedAtKeepsWhatIsHeld) {
    writeTuning({{"eventRetryInverval", int64_t{30}}});
    peer_->setAcceptsSessions(false);
    clock_ = platform::dispatch::TestClock::install();
    start();
    queueMotion(kCNSDSyncAccessStatusAllow);
    // The refusal and what follows it are done before the folder is replaced, so the storage is
    // not in use at that moment.
    controller_->drain();
    const std::string folder = controller_->snapshot().storageRoot;
    ASSERT_FALSE(folder.empty());
    fs::remove_all(folder);
    // Following a link that points to itself fails with ELOOP. The std::filesystem queries that
    // take no error_code report such a failure by throwing, so a bare fs::exists() on this path
    // would end the daemon instead of answering false.
    ASSERT_EQ(::symlink(folder.c_str(), folder.c_str()), 0);
    platform::log::MemorySink sink;
    controller_->handleMemoryPressureCritical();
    clock_->advance(30s);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("EventRetry for MemoryPressureCritical: requesting a DeltaSync."); }));
    // The held change goes out again with the sync the recovery asked for.
    EXPECT_TRUE(waitUntil([&] { return sink.contains("with 1 delta sync changes"); }));
}

TEST_F(SyncControllerTest, ShutdownSavesPendingWork) {
    // The change cannot be sent, so it is still unsent when the shutdown comes.
    peer_->setAcceptsSessions(false);
    start();
    queueMotion(kCNSDSyncAccessStatusAllow);
    controller_->drain();
    // The checks follow without any waiting: the file, the result and the released transaction
    // have to be there when this call returns, as a process that is shutting down may not run much
    // longer.
    controller_->willShutdown();
    ASSERT_TRUE(fs::exists(statePath()));
    EXPECT_TRUE(hasResult(kCNSDSyncResultShutdown));
    EXPECT_FALSE(controller_->snapshot().holdsTransaction);
}

TEST_F(SyncControllerTest, TheStatusTextAndTheTestSettings) {
    start();
    const std::string status = controller_->_syncStatusDescriptionString();
    // Nine line ends mean nine lines, the last one ended as well. A line added to the status text
    // changes this count.
    EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 9);
    // rfind() with position 0 looks at the very beginning only, which makes this a test for a
    // prefix.
    EXPECT_EQ(status.rfind("Sync Status:\n  syncing enabled: Yes\n  paired storage root /", 0), 0u) << status;
    EXPECT_NE(status.find("  pendingSync -- type: None, number of pendingDeltaSyncChanges: 0, batching: No\n"),
              std::string::npos);
    EXPECT_NE(status.find("  session -- currentSession: <None>, sessionSyncChanges.count: 0, "
                          "sessionPendingConfirmationSyncChanges.count:  0, per-message timeout 300 secs.\n"),
              std::string::npos);
    EXPECT_NE(status.find("  retry -- current count: 0, max count: 5, interval: 60 secs, retryBlock: "), std::string::npos);
    EXPECT_TRUE(status.ends_with("  transaction -- None\n"));

    platform::log::MemorySink sink;
    // An argument left out is missing from the request altogether, not sent as null or zero, so
    // the calls below also cover requests without a target or a value.
    auto set = [&](const char *arg1, std::optional<int64_t> arg2) {
        Value request = Value::dictionary();
        request.set("operation", "SyncSet");
        if (arg1) request.set("arg1", arg1);
        if (arg2) request.set("arg2", *arg2);
        controller_->testSyncSet(request);
    };
    set("maxRetryAndMore", 3);
    set("retryInterval", 9);
    set("messageTimeout", std::nullopt);
    set("eventRetryInterval", 1);
    set(nullptr, 8);
    // The target maxRetryAndMore still sets the limit to 3, so the match is on the beginning of
    // the name. The interval's target here is spelled retryInterval, unlike the key in the tuning
    // file. A missing value counts as 0, which gives the message time-out of 0. An unknown target
    // such as eventRetryInterval changes nothing and leaves the 60, and a request without a target
    // has no effect either.
    auto t = controller_->snapshot().tuning;
    EXPECT_EQ(t.maxRetryCount, 3u);
    EXPECT_EQ(t.retryIntervalSecs, 9u);
    EXPECT_EQ(t.sessionPerMessageTimeoutSecs, 0u);
    EXPECT_EQ(t.eventRetryIntervalSecs, 60u);
    EXPECT_TRUE(sink.contains("testSyncSet unsupported target: eventRetryInterval"));
    set("outProximity", std::nullopt);
    EXPECT_TRUE(sink.contains("Paired device is now out of proxmity: nothing to do."));

    // The one-shot switch: the next session cancels itself and gives up at once.
    set("messageTimeout", 300);
    set("testMaxRetry", std::nullopt);
    // The message time-out was left at 0 by the calls above, so it was put back to 300 before this
    // session starts.
    queueMotion(kCNSDSyncAccessStatusAllow);
    ASSERT_TRUE(waitUntil([&] { return hasResult(kCNSDSyncResultMaxRetry); }));
    EXPECT_TRUE(sink.contains("because we are testing maxRetry handling."));
    // The switch turns itself off when it is used, so later sessions run normally. Without that
    // the proximity step below could send nothing.
    EXPECT_FALSE(controller_->retryTestMaxRetry);
    EXPECT_TRUE(fs::exists(statePath()));
    EXPECT_TRUE(peer_->stored().empty());
    // Back in proximity the saved work goes.
    set("inProximity", std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return peer_->stored().size() == 1; }));
}

// Requests forwarded to the phone: the phone's answer arrives as an update
// of its own session and releases every request it answers.
class ForwardedRequestTest : public SyncControllerTest {
  protected:
    void SetUp() override {
        SyncControllerTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone. Without this check
        // the test would start a controller with no relay or phone behind it.
        if (HasFatalFailure()) return;
        start();
        // The functions that take no controller, such as consentd_sync_CNSAccessRequest(), reach
        // it through this shared slot.
        CNSDSyncController::setSharedSyncController(controller_);
    }
    void TearDown() override {
        // The slot is emptied before the base class takes the controller, the phone and the relay
        // apart, so nothing can reach the controller through it in the meantime.
        CNSDSyncController::setSharedSyncController(nullptr);
        SyncControllerTest::TearDown();
    }
    // performRequestAccessAction() blocks until the phone answers, the send is refused or the time
    // limit passes, so it needs a thread of its own. The lambda holds the session and the action
    // by value for that time. A future from std::async waits in its destructor, so a test that
    // fails early still waits for its request to end.
    std::future<int32_t> forward(const std::shared_ptr<CNSDSyncSession> &session, int32_t clientType = 0) {
        auto action =
            std::make_shared<CNSDSyncRequestAccessAction>("kCNSServiceMotion", "", "com.example.watch", clientType);
        return std::async(std::launch::async, [session, action] { return session->performRequestAccessAction(action); });
    }
    // Makes a new session for each request, because a session sends no more than one.
    std::future<int32_t> forward(int32_t clientType = 0) {
        return forward(CNSDSyncSession::initWithSyncController(controller_), clientType);
    }
    // The phone's peer starts a session once its previous one has ended.
    void phoneAnswers(uint32_t status, int32_t clientType = 0) {
        // Counts the sessions in which the phone was the sender and compares them with the answers
        // given so far. For the second answer answers_ is 1, so it waits until one such session
        // has ended. Sessions the controller started are left out, since they say nothing about
        // the phone's own. The cast matches the signed result of count_if.
        ASSERT_TRUE(waitUntil([&] {
            auto sessions = peer_->sessions();
            return std::count_if(sessions.begin(), sessions.end(), [](const auto &r) { return r.sending; }) ==
                   static_cast<std::ptrdiff_t>(answers_);
        }));
        ++answers_;
        peer_->send({corvel::testing::consentUpdateChange("kCNSServiceMotion", "com.example.phone", "com.example.watch",
                                                          clientType, status)},
                    false);
    }
    // Waiting for zero seconds just asks for the state and does not block a test that expects the
    // request to be still open.
    static bool settled(std::future<int32_t> &f) { return f.wait_for(0s) == std::future_status::ready; }
    size_t answers_ = 0;
};

TEST_F(ForwardedRequestTest, OneUpdateAnswersEveryRequestWaitingForIt) {
    platform::log::MemorySink sink;
    // Two sessions ask the same question with the same service, client and client type, so a
    // single update answers both.
    auto first = forward(), second = forward();
    ASSERT_TRUE(waitUntil([&] { return channel_->sent().size() == 2; }));
    const Value sent = channel_->sent()[0];
    EXPECT_EQ(sent.get(kCNSDMessageTypeKey)->stringValue(), kCNSDSyncMessageTypeSlaveAccessRequestForService);
    EXPECT_EQ(sent.get(kCNSDSyncAccessActionServiceIdentifierKey)->stringValue(), "kCNSServiceMotion");
    EXPECT_EQ(sent.get(kCNSDSyncAccessActionSlaveClientIdentifierKey)->stringValue(), "com.example.watch");
    EXPECT_EQ(sent.get(kCNSDSyncAccessActionClientTypeKey)->intValue(), 0);
    phoneAnswers(kCNSDSyncAccessStatusAllow);
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    // ReQuery carries no decision of its own. The answer lies in the access table, and the asker
    // reads it there, which is why the row has to be written before the requests are released.
    EXPECT_EQ(first.get(), kCNSDSyncSessionResultReQuery);
    EXPECT_EQ(second.get(), kCNSDSyncSessionResultReQuery);
    // Stored before the requests were released, and nobody was ended for it.
    EXPECT_EQ(allowedOf("kCNSServiceMotion", "com.example.watch"), 1);
    EXPECT_TRUE(sink.contains("killClient: No, handler count: 2"));
    // Settled requests wait for no delivery report.
    EXPECT_TRUE(waitUntil([&] { return channel_->forgotten().size() == 2; }));
}

TEST_F(ForwardedRequestTest, TheAnswersStatusGivesTheResult) {
    // Only Allow and Deny send the asker back to the table, and the stored value tells them apart.
    // Reset and Error leave no row and end as denied.
    struct Case {
        uint32_t status;
        int32_t result;
        int64_t stored;  // -1: no row
    } cases[] = {
        {kCNSDSyncAccessStatusAllow, kCNSDSyncSessionResultReQuery, 1},
        {kCNSDSyncAccessStatusDeny, kCNSDSyncSessionResultReQuery, 0},
        {kCNSDSyncAccessStatusReset, kCNSDSyncSessionResultDenied, -1},
        {kCNSDSyncAccessStatusError, kCNSDSyncSessionResultDenied, -1},
        // The master's own value is stored; the request still ends as denied.
        {kCNSDSyncAccessStatusMasterSetAllow, kCNSDSyncSessionResultDenied, 1},
        {kCNSDSyncAccessStatusMasterSetDeny, kCNSDSyncSessionResultDenied, 0},
    };
    size_t sends = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(access_status_text(c.status));
        // The row of the case before is removed, so the stored value can come from this case
        // alone. A leftover 1 would make Reset and Error fail, which expect no row.
        ASSERT_FALSE(db_statement("DELETE FROM access"));
        auto waiting = forward();
        // The channel keeps its messages across the cases, so each one waits for one more than the
        // last. Answering before the request was sent would leave the request waiting for an
        // answer that had already passed.
        ASSERT_TRUE(waitUntil([&] { return channel_->sent().size() == sends + 1; }));
        ++sends;
        phoneAnswers(c.status);
        ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), c.result);
        EXPECT_EQ(allowedOf("kCNSServiceMotion", "com.example.watch"), c.stored);
    }
}

TEST_F(ForwardedRequestTest, AnUpdateForAnotherClientTypeAnswersNobodyAndTheLimitDenies) {
    // Installed after the start but before the request, so the request's time limit is measured on
    // it.
    clock_ = platform::dispatch::TestClock::install();
    platform::log::MemorySink sink;
    auto waiting = forward();
    ASSERT_TRUE(waitUntil([&] { return channel_->sent().size() == 1; }));
    // The waiting request has client type 0 and the update has 1. The update is handled as an
    // ordinary change with a handler count of 0, so the service and the client alone do not make a
    // match.
    phoneAnswers(kCNSDSyncAccessStatusAllow, 1);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("killClient: Yes, handler count: 0"); }));
    EXPECT_FALSE(settled(waiting));
    // The clock stands still: the limit falls due a whole limit from now.
    const auto limit = clock_->now() + kCNSDSyncSessionTimeLimit;
    clock_->advance(kCNSDSyncSessionTimeLimit - 1s);
    // A second short of it, the limit is the next deadline still to come.
    EXPECT_EQ(clock_->nextDeadline(), std::optional(limit));
    EXPECT_FALSE(settled(waiting));
    clock_->advance(1s);
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), kCNSDSyncSessionResultDenied);
}

TEST_F(ForwardedRequestTest, ASessionSendsOnceAndARefusedSendDenies) {
    auto session = CNSDSyncSession::initWithSyncController(controller_);
    auto waiting = forward(session);
    ASSERT_TRUE(waitUntil([&] { return channel_->sent().size() == 1; }));
    // The session has already sent its one message, so a second request on it returns Unknown at
    // once. It neither goes to the channel nor disturbs the first request, which the phone's
    // answer still releases.
    EXPECT_EQ(forward(session).get(), kCNSDSyncSessionResultUnknown);
    EXPECT_EQ(channel_->sent().size(), 1u);
    phoneAnswers(kCNSDSyncAccessStatusDeny);
    EXPECT_EQ(waiting.get(), kCNSDSyncSessionResultReQuery);

    // The channel calls the completion with an error from inside the send, so the request is
    // denied without waiting for the phone or the limit. The count of 2 includes the refused
    // message.
    channel_->refuse = true;
    EXPECT_EQ(forward().get(), kCNSDSyncSessionResultDenied);
    EXPECT_EQ(channel_->sent().size(), 2u);
    // A late answer finds nobody waiting: it is stored like any change.
    ASSERT_FALSE(db_statement("DELETE FROM access"));
    platform::log::MemorySink sink;
    // The refused request is over and no longer registered, hence the handler count of 0. The row
    // left by the earlier Deny has been deleted, so the one found at the end is this answer's.
    phoneAnswers(kCNSDSyncAccessStatusAllow);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("killClient: Yes, handler count: 0"); }));
    EXPECT_TRUE(waitUntil([&] { return allowedOf("kCNSServiceMotion", "com.example.watch") == 1; }));
}

TEST_F(ForwardedRequestTest, WithoutAChannelTheRequestIsDecidedHere) {
    platform::log::MemorySink sink;
    // A second controller with the fixture's environment but no message channel. The lambda is
    // called on the spot to change that single callback in a copy.
    auto unstarted = CNSDSyncController::initWithAsyncSyncEngineInitialization([&] {
        auto env = environment();
        env.messageController = [] { return std::shared_ptr<CNSDMessageController>(); };
        return env;
    }());
    ASSERT_TRUE(waitUntil([&] { return sink.contains("Failed to allocate CNSDMessageController."); }));
    auto session = CNSDSyncSession::initWithSyncController(unstarted);
    auto action = std::make_shared<CNSDSyncRequestAccessAction>("kCNSServiceMotion", "", "com.example.watch", 0);
    // Unknown means that the phone was not asked, and it leaves the decision to the caller. Denied
    // would wrongly end the request.
    EXPECT_EQ(session->performRequestAccessAction(action), kCNSDSyncSessionResultUnknown);
    EXPECT_TRUE(sink.contains("Unexpected nil messageController"));
    // The fixture's own controller still has this channel, so an empty list shows that the request
    // did not go out through it instead.
    EXPECT_TRUE(channel_->sent().empty());
}

// A running wrist-app plug-in asks; with no placeholder of the phone app
// beside its app the phone decides, and the stored answer is the reply.
TEST_F(ForwardedRequestTest, AWristAppPluginsRequestIsAnsweredByThePhone) {
    // A real process started from the plug-in's bundle, because the request is traced to its
    // client through the process ID.
    ChildProcess plugin = run(root_.resolve("/Applications/Watch.app/PlugIns/Band.appex/runner"));
    // The reply comes only after the phone has answered, and this thread has to give that answer,
    // so the request runs on another one.
    auto reply = std::async(std::launch::async,
                            [peer = peerOf(plugin.pid())] { return accessRequest(peer, "kCNSServiceMotion"); });
    ASSERT_TRUE(waitUntil([&] { return channel_->sent().size() == 1; }));
    phoneAnswers(kCNSDSyncAccessStatusAllow);
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(flag(reply.get(), "result"));
    EXPECT_TRUE(platform::alert::shownAlerts().empty());
    EXPECT_EQ(allowedOf("kCNSServiceMotion", "com.example.watch"), 1);

    // With the phone app's placeholder holding a usage string, the wrist asks
    // the user itself, with that string.
    ASSERT_FALSE(db_statement("DELETE FROM access"));
    const std::string placeholder = root_.resolve("/Applications/com.ovrin.bundleplacement.companion_placeholder");
    fs::create_directories(placeholder);
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        placeholder + "/Info.plist",
        Value(Value::Dictionary{{"CFBundleIdentifier", "com.example.phone"},
                                {"QFMotionUsageDescription", "To count your steps."}}),
        platform::plist::Format::Xml));
    std::optional<std::string> usage;
    auto made = Client::createWithPid(plugin.pid());
    ASSERT_TRUE(made);
    // The handler is called directly, without the rest of the request, to see its two outputs:
    // Unknown, which leaves the decision here, and the usage string for the prompt.
    EXPECT_EQ(consentd_sync_slave_handle_bandkit_app(*made, "kCNSServiceMotion", *service_info("kCNSServiceMotion"), usage),
              kCNSDSyncSessionResultUnknown);
    EXPECT_EQ(usage, "To count your steps.");
    // Still the one message of the first half: with the placeholder in place nothing was
    // forwarded.
    EXPECT_EQ(channel_->sent().size(), 1u);
    // The plug-in had to run until now, since createWithPid() looks it up by its process ID.
    plugin.signal(SIGKILL);
}

// The master's side: the decision as the wrist app's proxy, then an update
// whenever the decision queued none.
TEST_F(ForwardedRequestTest, TheMasterAnswersEveryForwardedRequest) {
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceMotion', 'com.example.watch', 0, 0, 1, NULL, NULL)"));
    struct Case {
        const char *service;
        int32_t clientType;
        std::optional<uint32_t> status;  // none: nothing goes
    } cases[] = {
        {"kCNSServiceMotion", 0, kCNSDSyncAccessStatusError},  // a stored refusal, no prompt
        {"kCNSServiceDockley", 0, kCNSDSyncAccessStatusAllow},  // allowed by default
        {"kCNSServiceMotion", 1, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.service) + " " + std::to_string(c.clientType));
        // The peer keeps its stored changes across the cases, so each case measures from the count
        // it starts with.
        const size_t before = peer_->stored().size();
        CNSDSyncRequestAccessAction action(c.service, "com.example.watch", "com.example.watch", c.clientType);
        consentd_sync_CNSAccessRequest(action);
        if (!c.status) {
            controller_->drain();
            // Nothing went for it: the update of a request made after it is
            // the next, and the only, change the phone stores.
            CNSDSyncRequestAccessAction later("kCNSServiceDockley", "com.example.watch", "com.example.watch", 0);
            consentd_sync_CNSAccessRequest(later);
            // The wait ends at any growth, and the next line then requires exactly one. An update
            // sent for the unanswered request would arrive first, and either the count or the
            // service name would give it away.
            ASSERT_TRUE(waitUntil([&] { return peer_->stored().size() > before; }));
            EXPECT_EQ(peer_->stored().size(), before + 1);
            auto next =
                std::dynamic_pointer_cast<CNSDSyncUpdateAccessAction>(corvel::testing::consentChangeOf(peer_->stored().back()));
            ASSERT_TRUE(next);
            EXPECT_EQ(next->serviceIdentifier(), "kCNSServiceDockley");
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return peer_->stored().size() == before + 1; }));
        // Each case waits for its own change before the next one begins, so the last stored change
        // belongs to this request.
        auto update =
            std::dynamic_pointer_cast<CNSDSyncUpdateAccessAction>(corvel::testing::consentChangeOf(peer_->stored().back()));
        ASSERT_TRUE(update);
        EXPECT_EQ(update->serviceIdentifier(), c.service);
        EXPECT_EQ(update->updateAccessActionStatus(), *c.status);
        EXPECT_EQ(update->slaveClientIdentifier(), "com.example.watch");
    }
}

}  // namespace
}  // namespace sys
