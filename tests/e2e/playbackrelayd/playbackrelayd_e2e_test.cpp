// playbackrelayd between the simulated phone and the now-playing service:
// corvel-relayd, corvel-phone-sim, corvel-keystored and corvel-mediad as
// processes, playbackrelayd started by corvel-launchd from its shipped
// description on a fresh root. The test speaks for the phone through the
// simulator and reads the origin the daemon keeps in the media service.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "platform/analytics/analytics.h"
#include "platform/analytics/diagnostic_submission.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/medialib/media_library.h"
#include "platform/medialib/now_playing.h"
#include "platform/medialib/now_playing_origins.h"
#include "platform/mediaremote/digest.h"
#include "platform/mediaremote/media_remote.h"
#include "platform/mediaremote/messages.h"
#include "platform/mediaremote/playback_queue.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/shell/app_states.h"
#include "platform/shell/snapshot_service.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::SimMessage;
using corvel::testing::socketAccepting;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
namespace mr = platform::mediaremote;

namespace {

// The tests send, await and count their messages under this one service name; countOf skips
// anything the simulator recorded for another service.
constexpr const char *kService = mr::kTMRRelayServiceName;
// The title appears both in the now-playing info and in the queue, and the mirror test encodes
// this item again to work out the digest it expects. Both sides follow a change here, so the
// values themselves are free to change.
const mr::TMRContentItem kItem{"item-1", "Morning Run", "The Intervals", "Cadence", 214, 0};

// The first field is the bundle under which the media service lists the client, and the 1 is read
// back as its playbackState. The two bytes at the end are the icon's digest; the mirror test's
// icon message must carry the same two bytes as originalDigest.
mr::TMRNowPlayingApplicationInfo phoneMusic() {
    return {"com.phone.Music", "com.ovrin.Music", "Music", 1, Bytes{0xAB, 0xCD}};
}

// Built from constants alone, so two calls describe the same state. The mirror test relies on this
// when it sends the state twice and expects queueUpdates to stay where it was.
Bytes setState() {
    mr::TMRSetStateMessage m;
    Value info = Value::dictionary();
    info.set("title", kItem.title);
    m.nowPlayingInfoData = mr::TMRNowPlayingInfoToData(info);
    // Two commands, which is the count the mirror and restart tests look for in the client's
    // "commands".
    m.supportedCommandsData = mr::TMRSupportedCommandsToProtobuf({{0, true}, {1, true}});
    m.applicationInfoData = phoneMusic().data();
    // The mirror test repeats this call with the same arguments to compute the expected queue
    // digest, so the two calls must stay in step.
    m.playbackQueueData = mr::TMRPlaybackQueue::encode(0, {kItem});
    return m.data();
}

// Brings up a whole system for each test. The helper services come first, then the phone pair,
// then the preferences, and the launcher last, because the daemon meets all of these as soon as it
// starts. The three settings entitledClient, lockedDevice and failedRegistrations are read during
// SetUp, so a derived fixture has to change them in its constructor.
class PlaybackrelaydE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A process takes its environment when it is started, so this has to come before the first
        // child; a later change would not reach those already running.
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        // The policy maps an executable's path to its entitlements. It starts from what the
        // simulator helper supplies, then gains entries for the test process itself and for the
        // daemon.
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[corvel::testing::selfPath()];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        self[medialib::kControlEntitlement] = Value(true);
        self[keystore::kClientEntitlement] = Value(true);
        self[shell::kControlEntitlement] = Value(true);
        // Only this entitlement depends on the flag. The ones above are needed in each test,
        // because the fixture itself talks to the keystore, the media service and the shell.
        if (entitledClient) self[mr::kTMRClientEntitlement] = Value(true);
        auto daemon = plist::readFile(PLAYBACKRELAYD_ENTITLEMENTS);
        ASSERT_TRUE(daemon && daemon->asDictionary());
        // The key is the resolved path, with symbolic links followed. fs::canonical throws if the
        // daemon's binary does not exist, so a wrong build path shows up here.
        policy[fs::canonical(PLAYBACKRELAYD_PATH).string()] = *daemon->asDictionary();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        keyStoreProcess = ChildProcess::start(KEYSTORED_PATH);
        // A started process is not yet a listening one; the check selector is repeated until the
        // keystore answers with success.
        ASSERT_TRUE(waitUntil([] {
            return keystore::Client::shared().call(keystore::kSelectorCheck, {}) == keystore::kKeyStoreSuccess;
        }));
        // Done before the other services and the daemon start, since it replaces the keystore
        // process and the daemon must find the device locked from its first moment.
        if (lockedDevice) bootLocked();
        mediad = ChildProcess::start(MEDIAD_PATH);
        shelld = ChildProcess::start(SHELLD_PATH);
        // One wait each: probing the media service again at every poll while
        // the shell came up queued more probes than it lets one process hold.
        ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(medialib::kServiceName)); }));
        ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(shell::kShellServiceName)); }));
        // Opened after the media service accepts connections, as the next line already makes a
        // request through it.
        store = medialib::NowPlayingStore::open();
        ASSERT_TRUE(store);
        // Has to be in place before the launcher runs, because the daemon first registers its
        // origin 0.05 s after it starts. The count is 0 in the base fixture, so there nothing is
        // refused.
        ASSERT_TRUE(store->failOriginRegistrations(failedRegistrations));

        // The phone is up before the daemon, so the daemon finds it connected and asks for the
        // state without waiting for it to come into range.
        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        // Commands wait 0.55 s for the phone, not 22 (an answer takes milliseconds);
        // next-track commands leave results files.
        ASSERT_TRUE(prefs::setValue("com.ovrin.playbackrelayd", "CommandMessageTimeout", Value(0.25)));
        ASSERT_TRUE(prefs::setValue("com.ovrin.playbackrelayd", "PerformanceTestingEnabled", Value(true)));
        // Its origin is registered a twentieth of a second after its start, not a second,
        // and a refused registration tried again a twentieth of a second later, not half a second.
        ASSERT_TRUE(prefs::setValue("com.ovrin.playbackrelayd", "FirstRegistrationDelay", Value(0.05)));
        ASSERT_TRUE(prefs::setValue("com.ovrin.playbackrelayd", "FirstRegistrationRetryInterval", Value(0.05)));
        // Its counts reach the store a tenth of a second after they change.
        ASSERT_TRUE(prefs::setValue(analytics::kDiagnosticsPreferencesDomain, analytics::kFlushDelayKey, Value(0.1)));
        // Follows the preference writes, so that the daemon finds the short delays in place when
        // it is launched.
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "playbackrelayd", PLAYBACKRELAYD_LAUNCH_PLIST,
                                                              PLAYBACKRELAYD_PATH));
        launcherLog = root.path() + "/launcher.log";
        // The daemon's log lines end up in this file along with the launcher's own, and the tests
        // search it for what cannot be seen from outside.
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        // origin() is null until the phone's origin is registered, so this wait means a
        // registration has succeeded. With two refusals the attempts fall at about 0.05 s, then
        // 0.05 s later, then 0.10 s after that: some 0.2 s from the daemon's start, well within
        // the limit.
        ASSERT_TRUE(waitUntil([&] { return origin().isDictionary(); }, 20s)) << readFile(launcherLog);
    }

    // The launcher goes first, taking the daemon with it, so that the daemon does not see its
    // services vanish while it runs. The keystore goes last. SetUp may have ended early at a
    // failed assertion, and gtest still runs this, hence the checks for processes that are not
    // running.
    void TearDown() override {
        corvel::testing::stopLauncher(launcher);
        paired.stop();
        for (ChildProcess *p : {&mediad, &shelld})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
        if (keyStoreProcess.running()) {
            keyStoreProcess.signal(SIGTERM);
            keyStoreProcess.wait(10s);
        }
    }

    // A device bag with a passcode, loaded as after a boot: not unlocked since.
    void bootLocked() {
        namespace ks = keystore;
        // The sequence is: create a bag with the passcode, copy out its data, restart the
        // keystore, load the data again and make it the system bag. The restart is what gives a
        // bag that has not been unlocked in the running process.
        ks::CallOutput made;
        ASSERT_EQ(call(ks::kSelectorBagCreate,
                       {ks::Argument::value(0), ks::Argument::handle(-1), ks::Argument::bytes(passcode)}, &made),
                  ks::kKeyStoreSuccess);
        // The bag's data is copied out before the restart, since it is all that is carried over;
        // the handle in made belongs to the process about to end.
        ks::CallOutput bag;
        ASSERT_EQ(call(ks::kSelectorBagCopyData, {ks::Argument::handle(static_cast<int32_t>(made.scalars.at(0)))}, &bag),
                  ks::kKeyStoreSuccess);
        keyStoreProcess.signal(SIGTERM);
        keyStoreProcess.wait(10s);
        keyStoreProcess = ChildProcess::start(KEYSTORED_PATH);
        // The new process must answer before the bag is loaded into it, just as after the first
        // start.
        ASSERT_TRUE(waitUntil([] {
            return keystore::Client::shared().call(keystore::kSelectorCheck, {}) == keystore::kKeyStoreSuccess;
        }));
        ks::CallOutput loaded;
        ASSERT_EQ(call(ks::kSelectorBagLoad, {}, &loaded, bag.structure), ks::kKeyStoreSuccess);
        // Takes the handle that the load returned, not the one from the creation. The locked test
        // later unlocks and locks through handle 0.
        ASSERT_EQ(call(ks::kSelectorBagSetSystem,
                       {ks::Argument::handle(static_cast<int32_t>(loaded.scalars.at(0))), ks::Argument::handle(0)}),
                  ks::kKeyStoreSuccess);
        // The precondition for the locked test: if the device counted as unlocked here, the daemon
        // would have no reason to hold back its asks.
        ASSERT_FALSE(ks::deviceHasBeenUnlockedSinceBoot());
    }
    // Leaves out the structure when none is given. The view points into the structure parameter,
    // which lives until the call returns, so the caller need not keep its own bytes.
    uint32_t call(uint32_t selector, std::vector<keystore::Argument> in, keystore::CallOutput *out = nullptr,
                  std::optional<Bytes> structure = {}) {
        std::optional<keystore::ByteView> s;
        if (structure) s = keystore::ByteView(*structure);
        return keystore::Client::shared().call(selector, in, s, out);
    }

    // The phone's origin as the media service keeps it, or null.
    Value origin() {
        // Asks the media service afresh on each call, so a wait that polls this sees changes. The
        // result is a copy, and pointers taken from it are good only as long as that copy lives.
        Value all = store->origins();
        const Value *list = all.get("origins");
        if (!list || !list->asArray()) return {};
        for (const Value &o : *list->asArray())
            if (o.get("displayName") && o.get("displayName")->stringValue() == "Fennik") return o;
        return {};
    }
    // Returns a pointer into o, or null when no client has the bundle. The caller must keep o
    // alive while using the pointer; on a temporary, as in client(origin(), ...), the result may
    // only be tested for null within the same expression.
    const Value *client(const Value &o, const std::string &bundle) {
        const Value *clients = o.get("clients");
        if (!clients || !clients->asArray()) return nullptr;
        for (const Value &c : *clients->asArray())
            if (c.get("bundleID")->stringValue() == bundle) return &c;
        return nullptr;
    }
    // Reads the title of the first item in the queue. The empty string stands for no queue, no
    // items or no title, so a comparison with a real title simply fails until the state has
    // arrived.
    std::string playingTitle(const Value &o) {
        const Value *q = o.get("playbackQueue");
        const Value *items = q ? q->get("queue")->get("items") : nullptr;
        if (!items || !items->asArray() || items->asArray()->empty()) return "";
        const Value *info = (*items->asArray())[0].get("nowPlayingInfo");
        return info && info->get("title") ? info->get("title")->stringValue() : "";
    }

    // One request of the client interface; the reply.
    Value ask(const std::string &operation, Value::Dictionary extra = {}) {
        // Each request has a connection of its own, cancelled once the reply is in, so one request
        // leaves nothing behind for the next. The daemon judges it by the entitlements that SetUp
        // gave the test process.
        auto c = ipc::Connection::createForService(mr::TMRServiceName, nullptr);
        // A null value means that no connection could be made, which a test must not take for an
        // error reply from the daemon.
        if (!c) return {};
        c->setEventHandler([](const Value &) {});
        c->activate();
        Value m(std::move(extra));
        m.set("operation", operation);
        Value reply = c->sendWithReplySync(m, 10s);
        c->cancel();
        return reply;
    }

    // The media service asks the daemon for its queue, as a now-playing view
    // would: the one item the phone has. The daemon installs its queue
    // callback after it pushes the state, so ask until it is there.
    void expectTheQueueOfOneItem() {
        // Declared outside the wait so that the checks below look at the very reply that ended it,
        // rather than asking again.
        Value asked;
        ASSERT_TRUE(waitUntil([&] {
            asked = store->playbackQueueForOrigin(0x434D504E, 0, 10, true);
            return asked.get("items") && asked.get("items")->asArray();
        })) << readFile(launcherLog);
        // An assertion rather than an expectation, because the next line indexes the first item.
        ASSERT_EQ(asked.get("items")->asArray()->size(), 1u);
        EXPECT_EQ((*asked.get("items")->asArray())[0].get("title")->stringValue(), kItem.title);
    }

    // Counts over the whole record the simulator returns, not from some point in the test. An
    // expected count of 1 therefore covers the start-up as well as the step just made.
    size_t countOf(int64_t type) {
        size_t n = 0;
        for (const auto &m : paired.phone->received())
            if (m.service == kService && m.type == type) ++n;
        return n;
    }

    // gtest builds a new fixture object for each test, so these defaults hold again at the start
    // of each.
    bool entitledClient = true;
    bool lockedDevice = false;
    uint32_t failedRegistrations = 0;
    // The bag is created with these bytes and the locked test unlocks it with them.
    const Bytes passcode{'2', '4', '6', '8', '0', '1'};
    // Members are destroyed in reverse order, so the root, declared ahead of the processes,
    // outlives the objects that ran in it.
    TempRoot root;
    corvel::testing::PairedPhone paired;
    ChildProcess keyStoreProcess, mediad, shelld, launcher;
    std::unique_ptr<medialib::NowPlayingStore> store;
    std::string launcherLog;
};

// Follows one state from the phone to the media service, then through an icon exchange, a repeat
// and a loss of range. The order matters: the digest asked for at the end is that of the queue
// sent at the beginning.
TEST_F(PlaybackrelaydE2ETest, MirrorsThePhonesStateAndAsksAgainWithTheDigestsItKept) {
    auto &phone = *paired.phone;
    // Connected from the start: the daemon asks for the state with no digests.
    auto get = phone.waitForMessage(kService, mr::kTMRMessageTypeGetState);
    ASSERT_TRUE(get) << readFile(launcherLog);
    EXPECT_EQ(get->priority, relay::RLYMessagePriorityHigh);
    auto firstGet = protobuf::Message::createWithData<mr::TMRGetStateMessage>(get->body);
    ASSERT_TRUE(firstGet);
    // On a fresh root nothing has been mirrored yet, so there is no queue to name by digest.
    EXPECT_FALSE(firstGet->playbackQueueDigest);

    ASSERT_TRUE(phone.send(kService, 0, mr::kTMRMessageTypeSetState, setState()));
    ASSERT_TRUE(waitUntil([&] {
        Value o = origin();
        return o.get("nowPlayingClient") && playingTitle(o) == kItem.title;
    })) << readFile(launcherLog);
    Value o = origin();
    EXPECT_EQ(o.get("nowPlayingClient")->stringValue(), "com.phone.Music");
    const Value *c = client(o, "com.phone.Music");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get("displayName")->stringValue(), "Music");
    EXPECT_EQ(c->get("playbackState")->uintValue(), 1u);
    EXPECT_EQ(c->get("commands")->asArray()->size(), 2u);
    // Noted once the state is fully mirrored, as the baseline against which the repeated state is
    // compared.
    const int64_t updates = o.get("queueUpdates")->intValue();
    expectTheQueueOfOneItem();

    // The icon digest is not the cached one: the daemon asks, the phone answers.
    auto getIcon = phone.waitForMessage(kService, mr::kTMRMessageTypeGetIcon);
    ASSERT_TRUE(getIcon);
    auto iconAsk = protobuf::Message::createWithData<mr::TMRGetIconMessage>(getIcon->body);
    ASSERT_TRUE(iconAsk);
    EXPECT_EQ(iconAsk->companionBundleID, "com.phone.Music");
    mr::TMRSetIconMessage icon;
    icon.icon = Bytes(300, 0x7F);
    // The same digest that phoneMusic() announced, which ties this answer to the icon the daemon
    // asked for.
    icon.originalDigest = Bytes{0xAB, 0xCD};
    icon.bundleID = "com.phone.Music";
    ASSERT_TRUE(phone.send(kService, 0, mr::kTMRMessageTypeSetIcon, icon.data()));
    // The cache is read directly from the test process, so this shows that the icon was stored,
    // not merely received. The 300 bytes checked next are the length sent above.
    ASSERT_TRUE(waitUntil([] { return medialib::MRCopyCachedIcon("com.phone.Music", 1).has_value(); }));
    EXPECT_EQ(medialib::MRCopyCachedIcon("com.phone.Music", 1)->data.size(), 300u);

    // The same state again changes nothing; opaque data after it shows it was handled.
    ASSERT_TRUE(phone.send(kService, 0, mr::kTMRMessageTypeSetState, setState()));
    // Sent after the state on the same service and visible through the client interface. Once it
    // can be fetched, the unchanged queueUpdates below means the state was seen and ignored, not
    // that it is still on its way.
    ASSERT_TRUE(phone.send(kService, 0, mr::kTMRMessageTypeSetCloudAvailability, Bytes{1, 2, 3}));
    ASSERT_TRUE(waitUntil([&] {
        Value r = ask("fetchCompanionCloudAvailabilityWithCompletionHandler:");
        return r.get("data") && *r.get("data")->asData() == Bytes{1, 2, 3};
    }));
    EXPECT_EQ(origin().get("queueUpdates")->intValue(), updates);

    // Out of range: the phone's client goes; back in range, the daemon asks
    // again with only the queue's digest.
    const int64_t seen = phone.received().back().seq;
    ASSERT_TRUE(phone.setInRange(false));
    // Waits for the client to go before the phone returns; otherwise the daemon might not have
    // noticed the absence, and would have no cause to ask again.
    ASSERT_TRUE(waitUntil([&] { return !origin().get("nowPlayingClient"); }, 15s)) << readFile(launcherLog);
    EXPECT_FALSE(client(origin(), "com.phone.Music"));
    ASSERT_TRUE(phone.setInRange(true));
    // The sequence number taken before the phone left range keeps the first request for the state
    // from matching; only a later one will do.
    auto again = phone.waitForMessage(kService, mr::kTMRMessageTypeGetState, {}, 20s, seen);
    ASSERT_TRUE(again) << readFile(launcherLog);
    auto digests = protobuf::Message::createWithData<mr::TMRGetStateMessage>(again->body);
    ASSERT_TRUE(digests);
    // These three digests went with the phone's client. The queue's digest alone is kept, so the
    // phone can tell whether the daemon still has the same queue.
    EXPECT_FALSE(digests->nowPlayingInfoDigest);
    EXPECT_FALSE(digests->applicationInfoDigest);
    EXPECT_FALSE(digests->supportedCommandsDigest);
    ASSERT_TRUE(digests->playbackQueueDigest);
    // The digest is taken over the encoded queue, so encoding the same item with the same first
    // argument gives the expected value.
    EXPECT_EQ(*digests->playbackQueueDigest, mr::TMRCreateDigestForData(mr::TMRPlaybackQueue::encode(0, {kItem})));

    // Unlocked (no passcode): cloud and specialized-queue asks went once each.
    EXPECT_EQ(countOf(mr::kTMRMessageTypeGetCloudAvailability), 1u);
    EXPECT_EQ(countOf(mr::kTMRMessageTypeGetSpecializedQueueInfo), 1u);
    // A prewarm goes to the phone at once.
    EXPECT_TRUE(ask("prewarmCompanionSystemMusicApp").get("error") == nullptr);
    EXPECT_TRUE(phone.waitForMessage(kService, mr::kTMRMessageTypePrewarmSystemMusicApp));
}

// Two states are sent: the first names a phone item that the wrist's library holds, the second one
// that it lacks. The first must be shown with the library's identifiers and cover and without
// asking the phone; the second must keep the phone's identifier and fetch its artwork.
TEST_F(PlaybackrelaydE2ETest, PhoneItemsBecomeLibraryItemsWithTheirArtworkReused) {
    auto &phone = *paired.phone;
    ASSERT_TRUE(phone.waitForMessage(kService, mr::kTMRMessageTypeGetState)) << readFile(launcherLog);
    // The wrist holds the phone's item 0x51, with its cover.
    auto library = medialib::Store::open();
    ASSERT_TRUE(library);
    medialib::Item song;
    song.persistentID = 0x5A01;
    song.albumPersistentID = 0x5C01;
    // The link between the two libraries: the phone calls the item 0x51, the wrist 0x5A01. The
    // daemon is expected to find the item by the first and show the second.
    song.syncID = 0x51;
    song.artworkToken = "cover01";
    ASSERT_TRUE(library->putItem(library->deviceLibrary()->uniqueIdentifier, song));
    // The cover is stored under a directory named by the first two letters of its token: cover01
    // lies in co. The token set on the item and the file name must agree.
    const std::string cover = medialib::originalArtworkDirectory() + "/co/cover01";
    fs::create_directories(fs::path(cover).parent_path());
    ASSERT_TRUE(paths::writeFileWhole(cover, "wrist cover"));

    // Makes a state whose item and artwork digest vary while the application and queue stay the
    // same, so that differences in the outcome come from the now-playing info.
    auto state = [](uint64_t phoneItem, const Bytes &artworkDigest) {
        mr::TMRSetStateMessage m;
        Value info = Value::dictionary();
        info.set("title", "Item " + std::to_string(phoneItem));
        info.set("isMusicApp", true);
        info.set("uniqueIdentifier", Value(phoneItem));
        info.set(mr::TMRAugmentedNowPlayingInfoArtworkDataDigest, artworkDigest);
        m.nowPlayingInfoData = mr::TMRNowPlayingInfoToData(info);
        m.applicationInfoData = phoneMusic().data();
        m.playbackQueueData = mr::TMRPlaybackQueue::encode(0, {kItem});
        return m.data();
    };
    // Returns the first item's info by value, because the origin it is read from ends with the
    // lambda. Null when nothing is playing yet.
    auto playing = [&]() -> Value {
        const Value o = origin();
        const Value *q = o.get("playbackQueue") ? o.get("playbackQueue")->get("queue") : nullptr;
        const Value *items = q ? q->get("items") : nullptr;
        if (!items || !items->asArray() || items->asArray()->empty()) return {};
        const Value *info = (*items->asArray())[0].get("nowPlayingInfo");
        return info ? *info : Value();
    };
    // Gives an empty string when the info holds no artwork, which the test uses further down to
    // show that none is displayed yet.
    auto artworkOf = [](const Value &info) -> std::string {
        const Value *a = info.get("kMRMediaRemoteNowPlayingInfoArtworkData");
        return a && a->asData() ? std::string(a->asData()->begin(), a->asData()->end()) : "";
    };

    ASSERT_TRUE(phone.send(kService, 0, mr::kTMRMessageTypeSetState, state(0x51, Bytes{0xC1})));
    ASSERT_TRUE(waitUntil([&] { return artworkOf(playing()) == "wrist cover"; })) << readFile(launcherLog);
    Value info = playing();
    // The phone's 0x51 has been replaced by the wrist's 0x5A01, the album's identifier comes from
    // the library item, and the phone's own number stays available under the companion key.
    EXPECT_EQ(info.get("uniqueIdentifier")->uintValue(), 0x5A01u);
    EXPECT_EQ(info.get(mr::TMRAugmentedNowPlayingInfoAlbumPersistentID)->uintValue(), 0x5C01u);
    EXPECT_EQ(info.get(mr::TMRAugmentedNowPlayingInfoCompanionItemPersistentID)->uintValue(), 0x51u);

    // An item the wrist does not hold, with new artwork: asked of the phone, then shown.
    const int64_t before = phone.received().back().seq;
    ASSERT_TRUE(phone.send(kService, 0, mr::kTMRMessageTypeSetState, state(0x52, Bytes{0xC2})));
    // Looks only at messages after the noted one, so an ask caused by the first state could not
    // satisfy it.
    ASSERT_TRUE(phone.waitForMessage(kService, mr::kTMRMessageTypeGetArtwork, {}, 10s, before))
        << readFile(launcherLog);
    // The queue reaches the media service apart from the ask.
    ASSERT_TRUE(waitUntil([&] {
        const Value now = playing();
        const Value *item = now.get(mr::TMRAugmentedNowPlayingInfoCompanionItemPersistentID);
        return item && item->uintValue() == 0x52u;
    })) << readFile(launcherLog);
    // No library item has 0x52 as its syncID, so there is no wrist identifier to show. The artwork
    // stays empty until the phone's answer, and the first item's cover must not linger.
    EXPECT_FALSE(playing().get("uniqueIdentifier"));
    EXPECT_EQ(artworkOf(playing()), "");
    mr::TMRSetArtworkMessage artwork;
    // Repeats the digest of the second state, so that the daemon can match the artwork to the item
    // now playing.
    artwork.originalDigest = Bytes{0xC2};
    const std::string phoneCover = "phone cover";
    artwork.jpegArtwork = Bytes(phoneCover.begin(), phoneCover.end());
    ASSERT_TRUE(phone.send(kService, 0, mr::kTMRMessageTypeSetArtwork, artwork.data()));
    ASSERT_TRUE(waitUntil([&] { return artworkOf(playing()) == phoneCover; })) << readFile(launcherLog);
    EXPECT_NE(readFile(launcherLog).find("[TMRD] Skipped requesting artwork."), std::string::npos);
    // The count covers both states: one ask for 0x52 and none for 0x51, whose cover was on the
    // wrist.
    EXPECT_EQ(countOf(mr::kTMRMessageTypeGetArtwork), 1u);
}

// Works with counts of recorded snapshot requests. How many are made while the first item arrives
// varies, so the later steps compare with a baseline and not with a fixed number.
TEST_F(PlaybackrelaydE2ETest, LaunchSnapshotsFollowWhatThePhonePlays) {
    auto &phone = *paired.phone;
    ASSERT_TRUE(phone.waitForMessage(kService, mr::kTMRMessageTypeGetState)) << readFile(launcherLog);
    // Both media apps were registered for background refreshes (this device's class: 1 and 60 s).
    ASSERT_TRUE(waitUntil([] {
        Value clients = shell::WHLSSnapshotService::recordedPrivilegedBackgroundClients();
        return clients.asArray() && clients.asArray()->size() == 2;
    })) << readFile(launcherLog);
    Value clients = shell::WHLSSnapshotService::recordedPrivilegedBackgroundClients();
    const auto &list = *clients.asArray();
    // The order is checked as well: the now-playing app was recorded first, the music app second.
    EXPECT_EQ(list[0].get("bundleID")->stringValue(), "com.ovrin.TikoNowPlaying");
    EXPECT_EQ(list[1].get("bundleID")->stringValue(), "com.ovrin.TikoMusic");
    for (const Value &c : list) {
        EXPECT_EQ(c.get("priority")->intValue(), 1);
        EXPECT_EQ(c.get("leeway")->realValue(), 60.0);
        EXPECT_FALSE(c.get("usesBudget")->boolValue());
    }

    // The title and album never change, so the artist and the radio station are what tell one call
    // from the next. Returns whether the simulator accepted the message.
    auto play = [&](const std::string &artist, bool radio) {
        mr::TMRSetStateMessage m;
        Value info = Value::dictionary();
        info.set("title", "Song");
        info.set("album", "Album");
        info.set("artist", artist);
        if (radio) info.set("radioStationName", "Coastal FM");
        m.nowPlayingInfoData = mr::TMRNowPlayingInfoToData(info);
        m.applicationInfoData = mr::TMRNowPlayingApplicationInfo{"com.ovrin.Music", "com.ovrin.Music", "Music", 1, std::nullopt}.data();
        m.playbackQueueData = mr::TMRPlaybackQueue::encode(0, {kItem});
        return phone.send(kService, 0, mr::kTMRMessageTypeSetState, m.data()).has_value();
    };
    // Counts the recorded contexts that are "invalid" for one bundle, which is the form in which a
    // stale snapshot appears here.
    auto snapshots = [](const std::string &bundle) {
        size_t n = 0;
        Value all = shell::WHLSSnapshotService::recordedSnapshotContexts();
        if (all.asArray())
            for (const Value &c : *all.asArray())
                if (c.get("bundleID")->stringValue() == bundle && c.get("context")->stringValue() == "invalid") ++n;
        return n;
    };
    // The phone's music app plays: the phone's origin becomes active, and the
    // now-playing and music apps' snapshots go stale (once more for each
    // state the controllers saw on the way, as the app and its item arrive).
    ASSERT_TRUE(play("Artist", false));
    ASSERT_TRUE(waitUntil([&] {
        // The line ends in title, album and artist joined by hyphens, so it appears only once the
        // whole of the new info has reached the controller.
        return readFile(launcherLog).find("tiko media now playing controller. briefInfo: Song-Album-Artist") !=
               std::string::npos;
    })) << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return store->origins().get("activeOrigin") != nullptr; }));
    EXPECT_EQ(store->origins().get("activeOrigin")->uintValue(), 0x434D504Eu);
    // Every request the daemon logged has reached the shell.
    auto requested = [&](const std::string &bundle) {
        // Counts the daemon's own log lines for the bundle, to be set against what the shell has
        // recorded.
        const std::string log = readFile(launcherLog), line = "Requesting a new snapshot for " + bundle + ".";
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] {
        const size_t n = snapshots("com.ovrin.TikoMusic");
        // When both counts agree, no logged request is still on its way to the shell, and the
        // number can serve as a baseline. At least one is required, as 0 would equal 0 before
        // anything had happened.
        return n >= 1 && n == requested("com.ovrin.TikoMusic");
    })) << readFile(launcherLog);
    const size_t music = snapshots("com.ovrin.TikoMusic");
    EXPECT_GE(snapshots("com.ovrin.TikoNowPlaying"), 1u);

    // The same item again asks nothing; another artist asks again; radio is the radio app's.
    ASSERT_TRUE(play("Artist", false));
    // Two states have now been sent, but the count may rise by one. Had the repeat asked too, it
    // would come to music + 2, and the last check of the test would catch that even if this wait
    // passed on the way.
    ASSERT_TRUE(play("Another Artist", false));
    ASSERT_TRUE(waitUntil([&] { return snapshots("com.ovrin.TikoMusic") == music + 1; })) << readFile(launcherLog);
    ASSERT_TRUE(play("Another Artist", true));
    ASSERT_TRUE(waitUntil([&] { return snapshots("com.ovrin.TikoRadio") == 1; })) << readFile(launcherLog);
    // The radio item must not have been counted for the music app as well; waiting for the radio
    // app's snapshot first gives such a request time to show.
    EXPECT_EQ(snapshots("com.ovrin.TikoMusic"), music + 1);
}

// The statuses of a client's command result; empty when it has none.
std::vector<uint64_t> codesOf(const Value &result) {
    // A result without codes gives an empty list, which differs from {2}, the list a failed
    // command is expected to carry.
    std::vector<uint64_t> out;
    const Value *codes = result.get(mr::TMRCommandResultCodesKey);
    if (!codes || !codes->asArray()) return out;
    for (const Value &c : *codes->asArray()) out.push_back(c.uintValue());
    return out;
}

// The media service keeps origins in memory only: when it ends and starts
// again, the daemon registers the phone's origin again, with the state it
// mirrors and the callbacks the service asks it through.
TEST_F(PlaybackrelaydE2ETest, TheOriginComesBackWhenTheMediaServiceStartsAgain) {
    auto &phone = *paired.phone;
    ASSERT_TRUE(phone.waitForMessage(kService, mr::kTMRMessageTypeGetState)) << readFile(launcherLog);
    ASSERT_TRUE(phone.send(kService, 0, mr::kTMRMessageTypeSetState, setState()));
    // True only when the client, the title and both commands are seen in one reading of the
    // origin, so a half-restored origin does not pass.
    auto mirrored = [&] {
        Value o = origin();
        const Value *c = client(o, "com.phone.Music");
        const Value *commands = c ? c->get("commands") : nullptr;
        return o.get("nowPlayingClient") && playingTitle(o) == kItem.title && commands && commands->asArray() &&
               commands->asArray()->size() == 2;
    };
    ASSERT_TRUE(waitUntil(mirrored)) << readFile(launcherLog);

    // SIGKILL cannot be caught, so the service gets no chance to save anything or say goodbye to
    // the daemon.
    mediad.signal(SIGKILL);
    // The old process must be gone before the new one starts, so that the socket check below is
    // answered by the new one.
    ASSERT_TRUE(mediad.wait(10s));
    mediad = ChildProcess::start(MEDIAD_PATH);
    ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(medialib::kServiceName)); }));
    // The phone sends nothing again between the kill and this point, so what appears here comes
    // from the daemon's own copy of the state.
    ASSERT_TRUE(waitUntil(mirrored, 30s)) << readFile(launcherLog);
    // Goes beyond the mirrored state: the new service has to reach the daemon through the callback
    // to get this answer.
    expectTheQueueOfOneItem();
}

// Keeps the statuses in the order given; {0, 3} sent by the phone is read back as the codes {0,
// 3}.
Bytes commandResult(std::vector<uint32_t> statuses) {
    mr::TMRCommandResultMessage m;
    m.handlerReturnStatuses = std::move(statuses);
    return m.data();
}

// Takes a command through its three endings in turn: answered, unanswered and refused. The counts
// at the end rest on exactly three next-track commands having been handled, so another one added
// along the way changes them.
TEST_F(PlaybackrelaydE2ETest, CommandsReachThePhoneAndEveryCallerGetsOneResult) {
    auto &phone = *paired.phone;
    ASSERT_TRUE(phone.waitForMessage(kService, mr::kTMRMessageTypeGetState)) << readFile(launcherLog);
    const Value::Dictionary nextTrack{{"command", Value(int64_t{4})}};

    // The phone answers: its statuses, error 0; the now-playing service's own
    // commands for the phone's origin go the same way.
    ASSERT_TRUE(phone.autoReply(kService, mr::kTMRMessageTypeSendCommand, mr::kTMRMessageTypeCommandResult,
                                commandResult({0, 3})));
    Value answered = ask("sendZerodEzevuzCommand:withCommandOptions:commandResultHandler:", nextTrack);
    EXPECT_EQ(codesOf(answered), (std::vector<uint64_t>{0, 3})) << readFile(launcherLog);
    ASSERT_TRUE(answered.get(mr::TMRCommandResultErrorKey));
    EXPECT_EQ(answered.get(mr::TMRCommandResultErrorKey)->intValue(), 0);
    auto sent = phone.waitForMessage(kService, mr::kTMRMessageTypeSendCommand);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->priority, relay::RLYMessagePriorityHigh);
    auto command = protobuf::Message::createWithData<mr::TMRSendCommandMessage>(sent->body);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->command, 4u);
    // Uses command 1 instead of 4. The wait may send it more than once, and as command 4 those
    // sends would upset the counts of log lines and results files below.
    ASSERT_TRUE(waitUntil([&] {
        auto statuses = store->sendCommandToOrigin(0x434D504E, 1, Value::dictionary());
        return statuses && *statuses == std::vector<uint32_t>{0, 3};
    })) << readFile(launcherLog);

    // No answer: [2] after 0.55 s, counted; the late answer finds nothing.
    ASSERT_TRUE(phone.autoReply(kService, mr::kTMRMessageTypeSendCommand, std::nullopt));
    // Marks the end of the messages so far, so that the search below finds the unanswered command
    // and not one of the answered ones.
    const int64_t before = phone.received().back().seq;
    Value expired = ask("sendZerodEzevuzCommand:withCommandOptions:commandResultHandler:", nextTrack);
    EXPECT_EQ(codesOf(expired), (std::vector<uint64_t>{2})) << readFile(launcherLog);
    EXPECT_EQ(expired.get(mr::TMRCommandResultErrorKey)->intValue(), 0);
    EXPECT_NE(readFile(launcherLog).find("[2]; failed to receive a command response RLY message in time"),
              std::string::npos);
    auto unanswered = phone.waitForMessage(kService, mr::kTMRMessageTypeSendCommand, {}, 10s, before);
    ASSERT_TRUE(unanswered);
    // The reply names the message it belongs to through peerResponse. By now the caller has had
    // its result, so the daemon finds no handler under that ID and only logs it.
    ASSERT_TRUE(phone.send(kService, 0, mr::kTMRMessageTypeCommandResult, commandResult({0}),
                           {{"peerResponse", Value(unanswered->id)}}));
    ASSERT_TRUE(waitUntil([&] {
        return readFile(launcherLog).find("Failed to find a pending command reply handler to invoke for RLY message "
                                          "reply (ID: " + unanswered->id + ").") != std::string::npos;
    })) << readFile(launcherLog);
    // The daemon writes its counts with a delay of 0.1 s, so the value is polled. An absent value
    // reads as 0.
    ASSERT_TRUE(waitUntil([] {
        return analytics::scalarValue(mr::TMRDodOSendCommandFailedWithTimeoutKey).value_or(0) == 1;
    }));

    // The phone refuses the message: [2] once, with the send failure's suffix.
    ASSERT_TRUE(phone.setFailCode(relay::kRLYErrorNoDevice, kService));
    Value refused = ask("sendZerodEzevuzCommand:withCommandOptions:commandResultHandler:", nextTrack);
    EXPECT_EQ(codesOf(refused), (std::vector<uint64_t>{2})) << readFile(launcherLog);
    // Kept apart from the timeout count: a command that could not be sent is not also counted as
    // one that went unanswered.
    ASSERT_TRUE(waitUntil([] {
        return analytics::scalarValue(mr::TMRDodOSendCommandFailedToSendKey).value_or(0) == 1;
    })) << readFile(launcherLog);
    // One copy of the log serves both the message check and the count below, so they describe the
    // same moment.
    const std::string log = readFile(launcherLog);
    EXPECT_NE(log.find("[2]; failed to send the command RLY message"), std::string::npos) << log;

    // One results file per next-track command the daemon handled.
    size_t handled = 0;
    for (size_t at = log.find("Received media remote command 4 "); at != std::string::npos;
         at = log.find("Received media remote command 4 ", at + 1))
        ++handled;
    // One each for the answered, the expired and the refused command; the trailing space in the
    // search text keeps numbers such as 40 from matching.
    EXPECT_EQ(handled, 3u);
    size_t files = 0;
    // rfind with position 0 matches only at the start of the name, so this is a prefix test and
    // other files in /tmp are passed over.
    for (const auto &e : fs::directory_iterator(root.resolve("/tmp")))
        if (e.path().filename().string().rfind("TikoMusic-SkipToNextTrack-PPT-Results_", 0) == 0) ++files;
    EXPECT_EQ(files, handled);

    // A malformed request is refused without reaching the phone.
    Value malformed = ask("sendZerodEzevuzCommand:withCommandOptions:commandResultHandler:",
                          {{"command", Value("next")}});
    // The command is a string where a number is expected. The refusal comes as text under "error",
    // unlike the command results above, which carry a number under TMRCommandResultErrorKey.
    ASSERT_TRUE(malformed.get("error"));
    EXPECT_TRUE(malformed.get("error")->asString());
}

// Starts the daemon on a device not unlocked since boot, with two origin registrations refused and
// the test process lacking the client entitlement. The constructor sets this because gtest runs it
// before SetUp, which reads the values.
class LockedPlaybackrelaydE2ETest : public PlaybackrelaydE2ETest {
  protected:
    LockedPlaybackrelaydE2ETest() {
        lockedDevice = true;
        entitledClient = false;
        failedRegistrations = 2;
    }
};

// Moves from locked to unlocked and back to locked, counting the phone's messages at each stage.
// The cloud and specialized-queue asks belong to the first unlock alone, while the request for the
// state is made even when locked.
TEST_F(LockedPlaybackrelaydE2ETest, AsksForCloudStateOnlyAfterTheFirstUnlockAndRetriesRegistration) {
    auto &phone = *paired.phone;
    // Two refused registrations: waits of the first retry interval, then twice it.
    const std::string log = readFile(launcherLog);
    // SetUp returned only after a registration had succeeded, so both refusals are already in the
    // log. The waits are 0.05 s, the configured interval, then 2 x 0.05 = 0.10 s.
    EXPECT_NE(log.find("Attempting again in 0.05s."), std::string::npos) << log;
    EXPECT_NE(log.find("Attempting again in 0.10s."), std::string::npos) << log;
    ASSERT_TRUE(phone.waitForMessage(kService, mr::kTMRMessageTypeGetState));
    // The state has been asked for, so the daemon is talking to the phone, yet the cloud ask is
    // held back by the lock.
    EXPECT_EQ(countOf(mr::kTMRMessageTypeGetCloudAvailability), 0u);

    // A client without the entitlement gets no data, and sends nothing.
    ASSERT_TRUE(phone.send(kService, 0, mr::kTMRMessageTypeSetSpecializedQueueInfo, Bytes{5}));
    Value refused = ask("fetchCompanionSpecializedQueueInfoWithCompletionHandler:");
    ASSERT_TRUE(refused.get("error"));
    Value prewarm = ask("prewarmCompanionSystemMusicApp");
    ASSERT_TRUE(prewarm.get("error"));
    EXPECT_EQ(prewarm.get("error")->stringValue(), std::string("missing entitlement '") + mr::kTMRClientEntitlement + "'");
    // This operation is open to a client without the entitlement, which the test needs again after
    // the device is locked once more.
    EXPECT_TRUE(ask("refreshZerodEzevuzStateIfNecessary").get("error") == nullptr);

    ASSERT_EQ(call(keystore::kSelectorUnlock, {keystore::Argument::handle(0), keystore::Argument::bytes(passcode)}),
              keystore::kKeyStoreSuccess);
    ASSERT_TRUE(phone.waitForMessage(kService, mr::kTMRMessageTypeGetSpecializedQueueInfo, {}, 15s))
        << readFile(launcherLog);
    // Checked without a wait of its own: the test relies on the cloud ask having gone out before
    // the specialized-queue ask that ended the wait above.
    EXPECT_EQ(countOf(mr::kTMRMessageTypeGetCloudAvailability), 1u);
    // Later lock changes ask nothing more.
    ASSERT_EQ(call(keystore::kSelectorLock, {keystore::Argument::handle(0)}), keystore::kKeyStoreSuccess);
    ASSERT_TRUE(ask("refreshZerodEzevuzStateIfNecessary").isDictionary());
    // The refresh brings about a second request for the state. Its arrival shows that the daemon
    // went on working after the lock, so the counts that follow are not simply read too early.
    ASSERT_TRUE(waitUntil([&] { return countOf(mr::kTMRMessageTypeGetState) >= 2; }));
    EXPECT_EQ(countOf(mr::kTMRMessageTypeGetCloudAvailability), 1u);
    EXPECT_EQ(countOf(mr::kTMRMessageTypeGetSpecializedQueueInfo), 1u);
    EXPECT_NE(readFile(launcherLog).find("[TMRD] Device locked, deferring request for initial state"),
              std::string::npos);

    // Stopping the system ends it with status 0.
    launcher.signal(SIGTERM);
    // The log is read only after the launcher has ended, so that its line about the daemon's exit
    // status is already written.
    ASSERT_TRUE(launcher.wait(15s));
    const std::string stopped = readFile(launcherLog);
    EXPECT_NE(stopped.find("Received SIGTERM; exiting."), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("/playbackrelayd> exited with status 0"), std::string::npos) << stopped;
}

}  // namespace
