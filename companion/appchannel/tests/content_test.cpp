// What the daemon keeps for apps in their containers: application context,
// received files and user info with their indexes, transfer results, the
// current complication user info, and the launch request for waiting content.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "companion/appchannel/acd_daemon.h"
#include "companion/appchannel/tests/fixtures.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_paths.h"
#include "platform/appconnect/ac_private_session.h"
#include "platform/appconnect/ac_sandbox.h"
#include "platform/appconnect/ac_transfers.h"
#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/value/error.h"
#include "platform/value/plist.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

using namespace companion;
using namespace appchanneltest;
namespace ac = platform::appconnect;
namespace fs = std::filesystem;
using platform::Bytes;
using platform::Value;

namespace {

// This is the pairing SetUp makes current. kOtherPairing is not paired by the fixture, so tests
// use it both for content kept in a separate folder and for a send the daemon must refuse as
// stale.
constexpr const char *kPairing = "11111111-2222-3333-4444-555555555555";
constexpr const char *kOtherPairing = "66666666-7777-8888-9999-AAAAAAAAAAAA";
// Tests address the daemon by this companion identifier, while what arrives is stored in the
// container of kExtension. The two application records installed in SetUp link them by naming this
// identifier as their companion.
constexpr const char *kCompanion = "com.example.companion";
constexpr const char *kExtension = "com.example.watch.extension";

// A file that cannot be opened reads as an empty string, so comparing the result with non-empty
// text also proves that the file exists.
std::string readText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Parent folders are made as needed, so callers can lay out daemon folders that do not exist yet.
// The stream is a temporary that closes at the end of its statement, so the text can be read back
// as soon as this returns.
void writeText(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
// The payload is a one-entry dictionary as a binary property list. Tests recognise it after
// storage by reading the string under "k" back, so that key has to stay the same here and in their
// checks. The result of serialize is dereferenced unchecked.
Bytes userInfo(const std::string &value) {
    return *platform::plist::serialize(Value(Value::Dictionary{{"k", Value(value)}}), platform::plist::Format::Binary);
}

// The fixture runs the real daemon against a temporary root, with hooks in place of the relay.
// Tests hand content straight to the daemon's handlers, then look at the files below base(), at
// the selectors a FakeConnection counted, and at the sends and cancels recorded by the hooks.
class ContentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The policy is written before the registry starts and before the first installation. It
        // names the running test binary by its resolved path, because /proc/self/exe is a link,
        // and grants it the entitlements for installing applications and for the private session
        // that some tests open.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::canonical("/proc/self/exe").string(),
                    {{platform::appregistry::kInstallEntitlement, Value(true)},
                     {ac::ACPrivateServiceTestToolEntitlement, Value(true)}}}}));
        registry = platform::appregistry::AppRegistryServer::createWithListener(platform::ipc::Listener::create(
            platform::appregistry::kServiceName, platform::dispatch::Queue::createSerial("test.appregistry")));
        ASSERT_TRUE(registry);
        container = root.path() + "/containers/extension";
        fs::create_directories(container);
        // The watch app and its extension are separate records. The extension's record carries the
        // data container and names the app that contains it, and both name the companion. The
        // message test relies on these links when it expects companion, app and extension together
        // in one send's options.
        platform::appregistry::ApplicationRecord app;
        app.bundleID = "com.example.watch";
        app.companionAppIdentifier = kCompanion;
        app.wristKitVersion = 2;
        ASSERT_TRUE(platform::appregistry::installApplication(app));
        platform::appregistry::ApplicationRecord ext;
        ext.bundleID = kExtension;
        ext.kind = platform::appregistry::kKindExtension;
        ext.companionAppIdentifier = kCompanion;
        ext.containingAppIdentifier = "com.example.watch";
        ext.wristKitVersion = 2;
        ext.dataContainer = container;
        ASSERT_TRUE(platform::appregistry::installApplication(ext));

        pairing->pair(kPairing);
        ACDSystemMonitor::Options o;
        o.pairing = pairing;
        o.followPlatform = false;
        // A sleeper that returns at once means that waits the monitor takes through it cost a test
        // no time.
        o.sleeper = [](std::chrono::seconds) {};
        monitor = ACDSystemMonitor::createWithOptions(o);
        // The daemon is built on this monitor, so its first set-up is pumped to completion before
        // the daemon is made. Tests then start from a settled pairing state.
        ASSERT_TRUE(pumpUntil([&] { return monitor->initialSetUpComplete(); }));
        SetUpDaemonAgain();
    }
    // Builds a daemon on the existing monitor from the current value of wait. A test that needs
    // another wait resets the daemon, changes the field and calls this again, since the options
    // are filled in here and a later change to the field does not reach them.
    void SetUpDaemonAgain() {
        AppChannelDaemon::Options d;
        // Hour-long delays keep these timers from firing during a test, so a first-unlock request
        // or a privilege timeout does not slip into the recorded sends. Tests that want such a
        // request bring it about themselves.
        d.firstUnlockRequestDelay = std::chrono::hours(1);
        d.localUnlockedSinceBoot = [] { return false; };
        d.privateClientConnectWait = wait;
        d.privilegeWait = std::chrono::hours(1);
        // The record is stored before onSend runs, so sends already holds the send while the
        // callback acts on it. Returning true tells the daemon that the send was accepted.
        d.sendHook = [this](const ACDSentRecord &r) {
            sends.push_back(r);
            if (onSend) onSend(r);
            return true;
        };
        d.cancelHook = [this](const std::string &id) {
            cancels.push_back(id);
            return true;
        };
        daemon = AppChannelDaemon::createWithMonitorOptions(monitor, d);
        ASSERT_TRUE(daemon);
    }
    void TearDown() override {
        // The daemon goes first because it was built on the monitor, and the registry is cancelled
        // last. The check covers a SetUp that stopped at a failed assertion before the registry
        // existed, since TearDown still runs then.
        daemon.reset();
        monitor.reset();
        if (registry) registry->cancel();
    }
    // The path ends in a slash, so callers append folder names directly. It is composed here by
    // hand and not asked of the daemon, which makes each use a check of the on-disk layout.
    std::string base(const char *pairingID = kPairing) const {
        return container + "/Library/AppChannel/" + pairingID + "/";
    }
    // A file as the relay hands it over.
    std::string incoming(const std::string &name, const std::string &text) {
        // The counter gives every call a folder of its own. The same file name can so be delivered
        // twice with different contents, as the duplicate test does with photo.jpg, without the
        // second overwriting the first.
        const std::string path = root.path() + "/relay/" + std::to_string(++counter) + "/" + name;
        writeText(path, text);
        return path;
    }
    // Connects the extension as the companion's client and returns the fake, whose per-selector
    // counts show what the daemon announced. Tests that leave this out exercise the path of an app
    // that is not running.
    std::shared_ptr<FakeConnection> connectClient() {
        auto c = std::make_shared<FakeConnection>(kExtension);
        EXPECT_TRUE(daemon->acceptClientConnection(kCompanion, c));
        return c;
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<platform::appregistry::AppRegistryServer> registry;
    std::shared_ptr<FakePairing> pairing = std::make_shared<FakePairing>();
    std::shared_ptr<ACDSystemMonitor> monitor;
    std::shared_ptr<AppChannelDaemon> daemon;
    std::vector<ACDSentRecord> sends;
    // Runs where the relay would take the file of a send.
    std::function<void(const ACDSentRecord &)> onSend;
    std::vector<std::string> cancels;
    // The default is long enough that the wait for a private peer does not end by itself. The
    // field is read when the daemon is created, so a change takes effect with the next
    // SetUpDaemonAgain().
    std::chrono::milliseconds wait = std::chrono::hours(1);
    std::string container;
    int counter = 0;

    // Returns copies in the order of sending, so index 0 is the oldest of that type. Filtering by
    // type keeps a check independent of other sends, such as first-unlock requests, recorded in
    // between.
    std::vector<ACDSentRecord> sentOfType(uint16_t type) const {
        std::vector<ACDSentRecord> out;
        for (auto &r : sends)
            if (r.type == type) out.push_back(r);
        return out;
    }
};

// What the private peer (this test) hears.
struct PeerLog {
    // The session's handlers write the log while the test polls it from pumpUntil, so both sides
    // take this lock. pingCount() and starts() exist to give the polling predicates a locked read.
    std::mutex m;
    std::vector<std::string> pings;
    int pairedSyncStarts = 0;
    ac::ACPrivateSession::Handlers handlers() {
        ac::ACPrivateSession::Handlers h;
        h.ping = [this](const std::string &b) {
            std::lock_guard lock(m);
            pings.push_back(b);
        };
        // No error here means the peer accepted the start. The daemon's acknowledgement to the
        // phone then carries success, which the paired sync test checks.
        h.pairedSyncStarted = [this]() -> std::optional<platform::Error> {
            std::lock_guard lock(m);
            ++pairedSyncStarts;
            return std::nullopt;
        };
        return h;
    }
    size_t pingCount() {
        std::lock_guard lock(m);
        return pings.size();
    }
    int starts() {
        std::lock_guard lock(m);
        return pairedSyncStarts;
    }
};

}  // namespace

// One context goes to the other pairing and two to the current one. The last for a pairing wins,
// so "three" replaces "two", while "one" stays in its own folder. The client hears of all three,
// including the one for the pairing that is not current.
TEST_F(ContentTest, AReceivedContextReplacesOnlyThatPairingsFile) {
    auto client = connectClient();
    ACDProtoApplicationContext m;
    m.setVersion(1);
    m.setClientData(Bytes{'o', 'n', 'e'});
    daemon->handleIncomingApplicationContext(m.data(), kCompanion, std::string(kOtherPairing));
    m.setClientData(Bytes{'t', 'w', 'o'});
    daemon->handleIncomingApplicationContext(m.data(), kCompanion, std::string(kPairing));
    m.setClientData(Bytes{'t', 'h', 'r', 'e', 'e'});
    daemon->handleIncomingApplicationContext(m.data(), kCompanion, std::string(kPairing));
    EXPECT_EQ(readText(base() + "ApplicationContext/" + ac::ACApplicationContextFileName), "three");
    EXPECT_EQ(readText(base(kOtherPairing) + "ApplicationContext/" + ac::ACApplicationContextFileName), "one");
    EXPECT_EQ(client->count("handleApplicationContextWithPairingID:"), 3u);
    // An app that is not installed: logged and dropped.
    EXPECT_FALSE(daemon->persistAppContextBundleIDPairingID(Bytes{1}, std::string("com.example.absent"),
                                                           std::string(kPairing)));
    // The extension is installed here, so the refusal comes from the absent pairing identifier
    // alone: without it there is no folder to choose.
    EXPECT_FALSE(daemon->persistAppContextBundleIDPairingID(Bytes{1}, std::string(kExtension), std::nullopt));
}

TEST_F(ContentTest, TheLaunchActivityAsksForTenMinutesAfterNow) {
    // The clock is read before the call to give a lower bound for the start of the window. The
    // length of the window is checked as a difference, 600 seconds for ten minutes, so the time
    // the test itself takes does not matter.
    const double before = Value::Date::now().secondsSinceReference;
    auto a = daemon->launchActivityForZidizAppBundleIDForComplication("com.example.watch", false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name(), "com.ovrin.appchannel.com.example.watch");
    EXPECT_EQ(a->application(), "com.example.watch");
    EXPECT_EQ(a->priority(), platform::activity::kPriorityUtility);
    EXPECT_EQ(a->reason(), platform::activity::kLaunchReasonPendingAppConnectivityData);
    EXPECT_EQ(a->duration(), platform::activity::kDurationShort);
    EXPECT_GE(a->startingAfter().secondsSinceReference, before);
    EXPECT_DOUBLE_EQ(a->startingBefore().secondsSinceReference - a->startingAfter().secondsSinceReference, 600);
    EXPECT_TRUE(a->requiresDeviceInactivity());
    EXPECT_FALSE(a->cancelAfterDeadline());
    EXPECT_EQ(a->relatedApplications(), std::vector<std::string>{"com.example.watch"});
    EXPECT_EQ(a->fileProtection(), platform::activity::kFileProtectionCompleteUntilFirstUserAuthentication);
    // A launch for a complication may happen while the device is in use, so the inactivity
    // requirement is dropped. The identifier "x" is not installed, which shows that building the
    // activity does not depend on an installed record.
    EXPECT_FALSE(daemon->launchActivityForZidizAppBundleIDForComplication("x", true)->requiresDeviceInactivity());
}

TEST_F(ContentTest, ResultsAreEmptyOnDeliveryAndCarryTheErrorOnFailure) {
    const std::string delivered = ac::ACNewIdentifier(), failed = ac::ACNewIdentifier();
    // The data file in a transfer's folder is what lets the daemon recognise a send as a file
    // transfer of this app. The third send below has no such folder, and its report is therefore
    // answered with false.
    for (auto &id : {delivered, failed}) writeText(base() + "FileTransfers/" + id + "/" + ac::ACFileTransferDataFileName, "x");
    auto client = connectClient();
    EXPECT_TRUE(daemon->notifyIfFileTransferWithCommunicationIDPairingIDSendIDSuccessError(kCompanion, std::string(kPairing),
                                                                                         delivered, true, std::nullopt));
    EXPECT_TRUE(daemon->notifyIfFileTransferWithCommunicationIDPairingIDSendIDSuccessError(
        kCompanion, std::string(kPairing), failed, false, ac::acErrorWithCode(ac::ACErrorTransferTimedOut)));
    // A send that is no file transfer of this app.
    EXPECT_FALSE(daemon->notifyIfFileTransferWithCommunicationIDPairingIDSendIDSuccessError(
        kCompanion, std::string(kPairing), ac::ACNewIdentifier(), true, std::nullopt));
    // Two results for three reports: the unknown send was not announced to the client either.
    EXPECT_EQ(client->count("handleFileResultWithPairingID:"), 2u);

    // The result has two levels. An empty outer optional means the file could not be read or
    // decoded, while an empty inner one means the transfer succeeded and has no error. The read is
    // capped at 1 << 20 bytes, which is one mebibyte.
    auto result = [&](const std::string &id) {
        auto data = ac::ACReadDataAtURL(base() + "FileTransfers/" + id + "/" + ac::ACFileTransferResultsFileName, 1 << 20);
        EXPECT_TRUE(data);
        return data ? ac::ACUnarchiveTransferResult(*data, ac::ACFileTransferResultErrorKey) : std::nullopt;
    };
    auto ok = result(delivered);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(*ok);
    auto bad = result(failed);
    ASSERT_TRUE(bad && *bad);
    EXPECT_EQ((*bad)->code(), ac::ACErrorTransferTimedOut);
    // The index keeps the order in which results were recorded, so delivered comes before failed.
    auto listed = ac::ACContentIndex::identifiersInFolder(base() + "FileTransfers/");
    EXPECT_EQ(listed, (std::vector<std::string>{delivered, failed}));
}

// A result that cannot be encoded leaves no index entry behind.
TEST_F(ContentTest, AResultThatCannotBeEncodedIsTakenOutOfTheIndex) {
    // The identifier is new, so an index entry or results file found under it afterwards could
    // come from this call alone.
    const std::string id = ac::ACNewIdentifier();
    Value deep = Value(int64_t{1});
    // Deeper than the archives take, not so deep that copying it in a test
    // built without optimisation runs out of stack.
    for (int i = 0; i < 600; ++i) deep = Value(Value::Array{deep});
    auto error = ac::acErrorWithCodeUserInfo(ac::ACErrorGeneric, {{"deep", deep}});
    EXPECT_FALSE(daemon->persistUserInfoTransferResultPairingIDBundleIDIdentifier(error, std::string(kPairing),
                                                                                 std::string(kExtension), id));
    EXPECT_TRUE(ac::ACContentIndex::identifiersInFolder(base() + "UserInfoTransfers/").empty());
    EXPECT_FALSE(fs::exists(base() + "UserInfoTransfers/" + id + "/" + ac::ACUserInfoTransferResultsFileName));
}

TEST_F(ContentTest, ADeliveredComplicationSendIsRecordedUnderItsTransfer) {
    // A complication send and its stored transfer have different identifiers, the second derived
    // from the first. The object file is placed under the derived one, so the report for the send
    // must be translated before a record is found.
    const std::string send = ac::ACNewIdentifier();
    const std::string transfer = *ac::ACTransferIdentifierFromComplicationIdentifier(send);
    writeText(base() + "UserInfoTransfers/" + transfer + "/" + ac::ACUserInfoTransferObjectFileName, "x");
    EXPECT_TRUE(daemon->notifyIfUserInfoTransferWithCommunicationIDPairingIDSendIDSuccessError(
        kCompanion, std::string(kPairing), send, true, std::nullopt));
    EXPECT_TRUE(fs::exists(base() + "UserInfoTransfers/" + transfer + "/" + ac::ACUserInfoTransferResultsFileName));
    // The result belongs in the transfer's existing folder. A folder named after the send itself
    // would mean that the daemon recorded it under the untranslated identifier.
    EXPECT_FALSE(fs::exists(base() + "UserInfoTransfers/" + send));
    EXPECT_EQ(cancels, std::vector<std::string>{transfer});  // the relay send of the derived identifier
    // Failed: only the send's own record counts.
    EXPECT_FALSE(daemon->notifyIfUserInfoTransferWithCommunicationIDPairingIDSendIDSuccessError(
        kCompanion, std::string(kPairing), send, false, ac::acErrorWithCode(ac::ACErrorGeneric)));
}

TEST_F(ContentTest, AReceivedFileLandsWithItsRecordAndIndexEntryOnce) {
    auto client = connectClient();
    const std::string id = ac::ACNewIdentifier();
    // The bytes under "u" are the sender's metadata as a serialized property list. They are
    // expected to come back as the record's user info, with "meta" under "k".
    daemon->handleIncomingFileURLCommunicationIDPairingIDSendIDMetadata(
        incoming("photo.jpg", "jpeg"), kCompanion, std::string(kPairing), id,
        Value(Value::Dictionary{{"t", Value(uint64_t{1})}, {"u", Value(userInfo("meta"))}}));
    const std::string landed = base() + "Inbox/Files/" + id + "/photo.jpg";
    EXPECT_EQ(readText(landed), "jpeg");
    auto record = ac::ACReadSessionFileAtURL(base() + "Inbox/FileRecords/" + id + "/" + ac::ACSessionFilePersistentFileName);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->fileIdentifier(), id);
    // The record holds a path relative to the container and not an absolute one, so the container
    // is put in front before comparing it with the place where the file landed.
    EXPECT_EQ(container + "/" + record->relativePath(), landed);
    ASSERT_TRUE(record->userInfo());
    EXPECT_EQ(record->userInfo()->get("k")->stringValue(), "meta");
    EXPECT_EQ(ac::ACContentIndex::identifiersInFolder(base() + "Inbox/FileRecords/"), std::vector<std::string>{id});
    EXPECT_EQ(client->count("handleIncomingFileWithPairingID:"), 1u);

    // Delivered again: dropped, the client not told.
    daemon->handleIncomingFileURLCommunicationIDPairingIDSendIDMetadata(
        incoming("photo.jpg", "other"), kCompanion, std::string(kPairing), id,
        Value(Value::Dictionary{{"t", Value(uint64_t{1})}}));
    // The second delivery has the same identifier but the text "other". Reading "jpeg" shows that
    // the first file was not overwritten, and the count of 1 that its announcement was not
    // repeated.
    EXPECT_EQ(readText(landed), "jpeg");
    EXPECT_EQ(client->count("handleIncomingFileWithPairingID:"), 1u);

    // Without "u": no metadata.
    const std::string plain = ac::ACNewIdentifier();
    platform::Error error;
    auto file = daemon->moveFileToClientInboxBundleIDPairingIDFileIdentifierUserInfoDataError(
        incoming("a.txt", "a"), std::string(kExtension), std::string(kPairing), plain, std::nullopt, &error);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->userInfoData());
}

// A file that cannot be moved in leaves neither its folder nor its record
// folder behind.
TEST_F(ContentTest, AReceivedFileThatCannotBeMovedInLeavesNoFolders) {
    // The source path below was never created, so the move itself fails after valid identifiers
    // have been given. An empty folder left behind would look like an item that is there without
    // its contents.
    const std::string id = ac::ACNewIdentifier();
    platform::Error error;
    EXPECT_FALSE(daemon->moveFileToClientInboxBundleIDPairingIDFileIdentifierUserInfoDataError(
        root.path() + "/relay/missing.txt", std::string(kExtension), std::string(kPairing), id, std::nullopt, &error));
    EXPECT_FALSE(fs::exists(base() + "Inbox/Files/" + id));
    EXPECT_FALSE(fs::exists(base() + "Inbox/FileRecords/" + id));
}

// The phone names the item's folder and file: only a UUID and one plain name.
TEST_F(ContentTest, AReceivedFileWithAPathForAnIdentifierOrNameIsRefused) {
    // Each case has one defect: the first two pair a bad identifier with a plain name, the third
    // pairs a valid identifier with a bad name. A refusal can therefore be put down to that one
    // part.
    struct Case {
        std::string identifier, name;
    };
    for (const Case &c : {Case{"../../escape", "f"}, Case{"not-a-uuid", "f"}, Case{ac::ACNewIdentifier(), ".."}}) {
        SCOPED_TRACE(c.identifier + " " + c.name);
        // A file called ".." cannot be created, so for that case the path is merely spelled with
        // it as its last component, which is the part that would become the name in the inbox.
        const std::string from = c.name == ".." ? root.path() + "/relay/x/.." : incoming("f", "x");
        platform::Error error;
        EXPECT_FALSE(daemon->moveFileToClientInboxBundleIDPairingIDFileIdentifierUserInfoDataError(
            from, std::string(kExtension), std::string(kPairing), c.identifier, std::nullopt, &error));
    }
    EXPECT_FALSE(fs::exists(container + "/Library/escape"));
    EXPECT_TRUE(ac::ACContentIndex::identifiersInFolder(base() + "Inbox/FileRecords/").empty());
    // Not installed: no container.
    platform::Error error;
    EXPECT_FALSE(daemon->moveFileToClientInboxBundleIDPairingIDFileIdentifierUserInfoDataError(
        incoming("f", "x"), std::string("com.example.absent"), std::string(kPairing), ac::ACNewIdentifier(),
        std::nullopt, &error));
}

TEST_F(ContentTest, AReceivedUserInfoIsStoredAndADuplicateAnnouncedAgain) {
    // The client is connected before the first delivery so that both announcements can be counted.
    auto client = connectClient();
    const std::string send = ac::ACNewIdentifier();
    // No second identifier and a false flag make this a plain user info transfer. The complication
    // transfers in later tests pass an identifier and true instead.
    ac::ACSessionUserInfoTransfer wire(send, std::nullopt, false);
    ASSERT_TRUE(wire.updateUserInfoData(userInfo("v")));
    const Bytes bytes = wire.protobufData();
    // Every call writes the same bytes to a new relay file, so the second delivery does not depend
    // on what became of the first file. Transfer and send share one identifier, which makes the
    // second call a true duplicate.
    auto deliver = [&] {
        daemon->handleIncomingUserInfoURLCommunicationIDPairingIDSendID(
            incoming(ac::ACUserInfoTransferWireDataFileName, std::string(bytes.begin(), bytes.end())), kCompanion,
            std::string(kPairing), send);
    };
    deliver();
    auto stored = ac::ACReadUserInfoTransferAtURL(base() + "Inbox/UserInfo/" + send + "/" + ac::ACUserInfoTransferObjectFileName);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->userInfo()->get("k")->stringValue(), "v");
    deliver();
    // Unlike a repeated file, a repeated user info is announced again, so the client hears twice.
    // It is still stored once: the index lists the identifier a single time.
    EXPECT_EQ(client->count("handleIncomingUserInfoWithPairingID:"), 2u);
    EXPECT_EQ(ac::ACContentIndex::identifiersInFolder(base() + "Inbox/UserInfo/"), std::vector<std::string>{send});
    // A wire file that holds no transfer: nothing is kept for it, not even
    // its folder.
    const std::string garbage = ac::ACNewIdentifier();
    EXPECT_FALSE(daemon->moveUserInfoToClientInboxBundleIDPairingIDUserInfoIdentifier(
        incoming("w", "garbage"), std::string(kExtension), std::string(kPairing), garbage));
    EXPECT_FALSE(fs::exists(base() + "Inbox/UserInfo/" + garbage));
}

// The app finds what waits for it through the indexes: an item its index
// cannot list is not kept, and nobody is told it was.
TEST_F(ContentTest, AnItemItsIndexCannotListIsNotKept) {
    // With a client connected, the zero counts below mean that the daemon chose to stay silent,
    // not that nobody was there to tell. The blocking folders are not empty, so an index file can
    // be neither opened for writing at that name nor renamed over it.
    auto client = connectClient();
    // A folder where each index file would go: every index write fails.
    for (const char *folder : {"Inbox/FileRecords/", "Inbox/UserInfo/", "FileTransfers/", "UserInfoTransfers/"})
        fs::create_directories(base() + folder + ac::kACContentIndexFileName + "/taken");

    const std::string file = ac::ACNewIdentifier();
    daemon->handleIncomingFileURLCommunicationIDPairingIDSendIDMetadata(
        incoming("photo.jpg", "jpeg"), kCompanion, std::string(kPairing), file,
        Value(Value::Dictionary{{"t", Value(uint64_t{1})}}));
    // The file's folder has to go along with the record. The app finds received files through the
    // index, so contents without an entry would stay in the container unseen.
    EXPECT_FALSE(fs::exists(base() + "Inbox/Files/" + file));
    EXPECT_FALSE(fs::exists(base() + "Inbox/FileRecords/" + file + "/" + ac::ACSessionFilePersistentFileName));
    EXPECT_EQ(client->count("handleIncomingFileWithPairingID:"), 0u);

    const std::string info = ac::ACNewIdentifier();
    ac::ACSessionUserInfoTransfer wire(info, std::nullopt, false);
    ASSERT_TRUE(wire.updateUserInfoData(userInfo("v")));
    const Bytes bytes = wire.protobufData();
    daemon->handleIncomingUserInfoURLCommunicationIDPairingIDSendID(
        incoming(ac::ACUserInfoTransferWireDataFileName, std::string(bytes.begin(), bytes.end())), kCompanion,
        std::string(kPairing), info);
    EXPECT_FALSE(fs::exists(base() + "Inbox/UserInfo/" + info + "/" + ac::ACUserInfoTransferObjectFileName));
    EXPECT_EQ(client->count("handleIncomingUserInfoWithPairingID:"), 0u);

    const ac::ACSessionUserInfoTransfer complication(ac::ACNewIdentifier(), ac::ACNewIdentifier(), true);
    EXPECT_FALSE(daemon->storeComplicationUserInfoTransferBundleIDPairingID(complication, std::string(kExtension),
                                                                           std::string(kPairing)));
    // This file names the current complication user info. Written after a refused store, it would
    // point to an item that was not kept.
    EXPECT_FALSE(fs::exists(base() + "Inbox/UserInfo/" + ac::ACComplicationUserInfoIDFileName));

    // The two persist calls below share this identifier without disturbing one another, because
    // file and user info results lie in different folders with separate indexes. Both pass no
    // error, so the refusal cannot come from encoding one.
    const std::string sent = ac::ACNewIdentifier();
    EXPECT_FALSE(daemon->persistFileTransferResultPairingIDBundleIDIdentifier(std::nullopt, std::string(kPairing),
                                                                             std::string(kExtension), sent));
    EXPECT_FALSE(fs::exists(base() + "FileTransfers/" + sent + "/" + ac::ACFileTransferResultsFileName));
    EXPECT_FALSE(daemon->persistUserInfoTransferResultPairingIDBundleIDIdentifier(std::nullopt, std::string(kPairing),
                                                                                 std::string(kExtension), sent));
    EXPECT_FALSE(fs::exists(base() + "UserInfoTransfers/" + sent + "/" + ac::ACUserInfoTransferResultsFileName));
}

TEST_F(ContentTest, TheCurrentComplicationUserInfoIsNotStoredTwiceAndSurvivesAFailedWrite) {
    const std::string first = ac::ACNewIdentifier();
    // The identifier serves twice: as the name of the transfer's folder in the inbox and as the
    // text of the file that says which transfer is current.
    ac::ACSessionUserInfoTransfer t(first, ac::ACNewIdentifier(), true);
    ASSERT_TRUE(t.updateUserInfoData(userInfo("c")));
    ASSERT_TRUE(daemon->storeComplicationUserInfoTransferBundleIDPairingID(t, std::string(kExtension), std::string(kPairing)));
    const std::string inbox = base() + "Inbox/UserInfo/";
    EXPECT_EQ(readText(inbox + ac::ACComplicationUserInfoIDFileName), first);
    // The lookup goes from the pairing's current identifier to that transfer's object file. It is
    // given the container with a trailing slash.
    EXPECT_EQ(daemon->complicationUserInfoPathInDataContainerPairingID(container + "/", std::string(kPairing)),
              inbox + first + "/" + ac::ACUserInfoTransferObjectFileName);
    // The same transfer again as a plain user info: dropped.
    const Bytes bytes = t.protobufData();
    // These bytes form a valid transfer, so the refusal is due to its identifier being stored
    // already and not to the wire format.
    EXPECT_FALSE(daemon->moveUserInfoToClientInboxBundleIDPairingIDUserInfoIdentifier(
        incoming("w", std::string(bytes.begin(), bytes.end())), std::string(kExtension), std::string(kPairing), first));

    // The next current one cannot be written (files may grow to 16 bytes
    // only): the previous stays.
    ac::ACSessionUserInfoTransfer next(ac::ACNewIdentifier(), ac::ACNewIdentifier(), true);
    {
        // An identifier is a 36-character UUID string, so with a limit of 16 bytes not even the
        // small file naming the current transfer can be written whole. The inner scope lifts the
        // limit again before the checks run.
        const corvel::testing::FileSizeLimit tight(16);
        daemon->storeComplicationUserInfoTransferBundleIDPairingID(next, std::string(kExtension), std::string(kPairing));
    }
    // Reading the complete old identifier shows that the failed write neither truncated nor
    // emptied the file, so the app still finds the previous complication user info.
    EXPECT_EQ(readText(inbox + ac::ACComplicationUserInfoIDFileName), first);
}

// The app can write its container, so it may put a link where one of the
// daemon's folders goes: nothing is made, written, read or removed where
// the link points, and the daemon reports the item not kept.
TEST_F(ContentTest, ALinkWhereAFolderGoesIsNeverFollowed) {
    // The folder lies beside the container, under the same temporary root, so anything the daemon
    // changes there can only have gone through the link.
    const std::string outside = root.path() + "/outside";
    const std::string pairingFolder = std::string("Library/AppChannel/") + kPairing + "/";
    const std::string id = ac::ACNewIdentifier();
    ac::ACSessionUserInfoTransfer wire(id, std::nullopt, false);
    ASSERT_TRUE(wire.updateUserInfoData(userInfo("v")));
    const Bytes wireBytes = wire.protobufData();
    ac::ACSessionUserInfoTransfer complication(id, ac::ACNewIdentifier(), true);
    ASSERT_TRUE(complication.updateUserInfoData(userInfo("c")));
    // True means the daemon returned a file object and so claims to have taken the item. Three
    // cases share this call and differ in where the link sits and in what blocks the record
    // folder.
    const auto fileArrives = [&] {
        platform::Error error;
        return daemon->moveFileToClientInboxBundleIDPairingIDFileIdentifierUserInfoDataError(
                   incoming("photo.jpg", "jpeg"), std::string(kExtension), std::string(kPairing), id, std::nullopt,
                   &error) != nullptr;
    };
    // The bait is named after what the daemon would look for where that matters: the data or
    // object file that marks a transfer as the app's, or the file naming the current complication.
    // Following the link would then find a match, and the case would fail by its answer as well as
    // by changed files.
    struct Case {
        const char *what;
        std::string link;  // in the container, to the outside folder
        std::string bait;  // the one file of the outside folder
        std::function<bool()> act;  // whether the daemon took the item
        std::function<void()> before = [] {};
    };
    const std::vector<Case> cases{
        {"application context", "Library", "keep",
         [&] {
             return daemon->persistAppContextBundleIDPairingID(Bytes{'x'}, std::string(kExtension),
                                                               std::string(kPairing));
         }},
        {"file transfer result", pairingFolder + "FileTransfers/" + id, ac::ACFileTransferDataFileName,
         [&] {
             // Both are asked, each to write the result.
             const bool notified = daemon->notifyIfFileTransferWithCommunicationIDPairingIDSendIDSuccessError(
                 kCompanion, std::string(kPairing), id, true, std::nullopt);
             // Both answers are stored before they are combined. Written directly into the ||
             // expression, a true first answer would skip the second call and leave that path
             // untested.
             const bool persisted = daemon->persistFileTransferResultPairingIDBundleIDIdentifier(
                 std::nullopt, std::string(kPairing), std::string(kExtension), id);
             return notified || persisted;
         }},
        {"user info transfer result", pairingFolder + "UserInfoTransfers/" + id, ac::ACUserInfoTransferObjectFileName,
         [&] {
             const bool notified = daemon->notifyIfUserInfoTransferWithCommunicationIDPairingIDSendIDSuccessError(
                 kCompanion, std::string(kPairing), id, false, ac::acErrorWithCode(ac::ACErrorGeneric));
             const bool persisted = daemon->persistUserInfoTransferResultPairingIDBundleIDIdentifier(
                 std::nullopt, std::string(kPairing), std::string(kExtension), id);
             return notified || persisted;
         }},
        {"received file", pairingFolder + "Inbox/Files/" + id, "keep", fileArrives},
        // Its record folder cannot be made, so the file folder is removed again.
        {"received file taken back", pairingFolder + "Inbox/Files/" + id, "keep", fileArrives,
         [&] { writeText(container + "/" + pairingFolder + "Inbox/FileRecords", "not a folder"); }},
        // The same, with a link the app left inside the file folder.
        {"received file taken back past a link", pairingFolder + "Inbox/Files/" + id + "/left", "keep", fileArrives,
         [&] { writeText(container + "/" + pairingFolder + "Inbox/FileRecords", "not a folder"); }},
        {"received user info", pairingFolder + "Inbox/UserInfo", "keep",
         [&] {
             return daemon
                 ->moveUserInfoToClientInboxBundleIDPairingIDUserInfoIdentifier(
                     incoming("w", std::string(wireBytes.begin(), wireBytes.end())), std::string(kExtension),
                     std::string(kPairing), id)
                 .has_value();
         }},
        {"complication user info", pairingFolder + "Inbox/UserInfo", ac::ACComplicationUserInfoIDFileName,
         [&] {
             const bool stored = daemon->storeComplicationUserInfoTransferBundleIDPairingID(
                 complication, std::string(kExtension), std::string(kPairing));
             // A lookup that read through the link would find the bait, which has the name of the
             // current identifier file. Reading counts as following just as storing does, so
             // either answer being true fails the case.
             const bool found =
                 daemon->complicationUserInfoPathInDataContainerPairingID(container + "/", std::string(kPairing))
                     .has_value();
             return stored || found;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from an empty layout. remove_all deletes a link itself and not what it
        // points to, so clearing the container does not reach the outside folder, which is emptied
        // separately and given its bait again.
        fs::remove_all(container + "/Library");
        fs::remove_all(outside);
        writeText(outside + "/" + c.bait, "bait");
        // The folders above the link are real ones, so the link is the one unusual step on the
        // daemon's path. For the first case that parent is the container itself.
        fs::create_directories(fs::path(container + "/" + c.link).parent_path());
        fs::create_directory_symlink(outside, container + "/" + c.link);
        // This runs after the link is in place. The two taken-back cases use it to put a plain
        // file where the record folders go, so the move gets as far as the file's folder and then
        // has to be undone.
        c.before();
        EXPECT_FALSE(c.act());
        std::vector<std::string> found;
        // The whole tree is listed, so an added file or folder at any depth shows up, and so does
        // a removed bait. The text is compared as well, because an overwritten bait would leave
        // the listing unchanged.
        for (const auto &e : fs::recursive_directory_iterator(outside)) found.push_back(e.path().filename().string());
        EXPECT_EQ(found, std::vector<std::string>{c.bait});
        EXPECT_EQ(readText(outside + "/" + c.bait), "bait");
    }
    // The container's own folder is the system's: made when missing, as before.
    fs::remove_all(container);
    // The refusals above are about links inside the container. A container folder that is merely
    // absent is created again and the context is stored.
    EXPECT_TRUE(daemon->persistAppContextBundleIDPairingID(Bytes{'x'}, std::string(kExtension), std::string(kPairing)));
    EXPECT_EQ(readText(base() + "ApplicationContext/" + ac::ACApplicationContextFileName), "x");
}

// The steps add a, b, a, remove a, then add c. One removal is enough although "a" was added twice,
// so a repeated addition succeeds without making a second entry, and the order of the rest is
// kept: b, c.
TEST(ContentIndexTest, AReopenedIndexListsWhatWasAddedAndNotRemoved) {
    corvel::testing::TempRoot root;
    const std::string folder = root.path() + "/index/";
    {
        ac::ACContentIndex index(folder);
        EXPECT_TRUE(index.addContentIdentifier("a"));
        EXPECT_TRUE(index.addContentIdentifier("b"));
        EXPECT_TRUE(index.addContentIdentifier("a"));
        EXPECT_TRUE(index.removeContentIdentifier("a"));
        EXPECT_TRUE(index.addContentIdentifier("c"));
        index.invalidate();
        // An invalidated index refuses additions. The reopened list below also shows that "d" did
        // not reach the file.
        EXPECT_FALSE(index.addContentIdentifier("d"));
    }
    EXPECT_EQ(ac::ACContentIndex(folder).contentIdentifiers(), (std::vector<std::string>{"b", "c"}));
    // A file that is no list reads as empty.
    writeText(folder + ac::kACContentIndexFileName, "not a list");
    EXPECT_TRUE(ac::ACContentIndex(folder).contentIdentifiers().empty());
    // This is a well-formed property list and an array, but its element is a number. It is refused
    // as a whole, since identifiers are strings.
    EXPECT_FALSE(ac::ACContentIndex::readIdentifiersFromData(
        *platform::plist::serialize(Value(Value::Array{Value(1)}), platform::plist::Format::Binary)));
}

TEST(IndexManagerTest, IndexesAreCachedPerAppKindAndPairing) {
    corvel::testing::TempRoot root;
    // One identifier is a prefix of the other on purpose, for the check of the cache clearing
    // further down.
    std::map<std::string, std::string> containers{{"com.a", root.path() + "/a/"}, {"com.ab", root.path() + "/ab/"}};
    // The manager learns an app's container through this callback. An identifier missing from the
    // map gives no container, and the manager then returns no index, as the request for com.none
    // shows.
    ACDIndexManager manager([&](const std::string &b) -> std::optional<std::string> {
        auto it = containers.find(b);
        return it == containers.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    auto one = manager.fileIndexForBundleIDPairingID("com.a", std::string(kPairing));
    ASSERT_TRUE(one);
    // Comparing pointers shows that the same object is handed out again, so all users of one app,
    // kind and pairing share a single index. Another pairing or kind gives a different object.
    EXPECT_EQ(one, manager.fileIndexForBundleIDPairingID("com.a", std::string(kPairing)));
    EXPECT_NE(one, manager.fileIndexForBundleIDPairingID("com.a", std::string(kOtherPairing)));
    EXPECT_NE(one, manager.userInfoIndexForBundleIDPairingID("com.a", std::string(kPairing)));
    EXPECT_FALSE(manager.contentIndexWithBundleIDTypePairingID("com.a", "other", std::string(kPairing)));
    EXPECT_FALSE(manager.fileIndexForBundleIDPairingID("com.none", std::string(kPairing)));
    // The key joins bundle identifier, kind and pairing with hyphens. Matching cached keys on
    // "com.a" alone would also hit "com.ab-file-...", so a clear has to take the separator into
    // account.
    EXPECT_EQ(ACDIndexManager::indexKeyWithBundleIDTypePairingID("com.a", "file", std::string("p")), "com.a-file-p");
    // The entry is added before the cache is cleared, so that the index opened afterwards can
    // prove it was read from disk.
    ASSERT_TRUE(one->addContentIdentifier("x"));

    auto other = manager.fileIndexForBundleIDPairingID("com.ab", std::string(kPairing));
    manager.clearCacheForBundleID("com.a");
    // Another app whose identifier begins the same stays open.
    EXPECT_TRUE(other->isValid());
    EXPECT_EQ(other, manager.fileIndexForBundleIDPairingID("com.ab", std::string(kPairing)));
    // Clearing does more than forget the index: the object this test still holds is invalidated
    // too. Otherwise an old holder and a newly opened index could both write the same file.
    EXPECT_FALSE(one->isValid());
    auto again = manager.fileIndexForBundleIDPairingID("com.a", std::string(kPairing));
    EXPECT_NE(again, one);
    EXPECT_EQ(again->contentIdentifiers(), std::vector<std::string>{"x"});
}

namespace {

// Injects through a real private connection, pumping the daemon's queue.
std::optional<platform::Error> inject(const std::shared_ptr<ac::ACPrivateSession> &peer, const std::string &type,
                                      std::optional<Bytes> data, std::optional<std::string> resource = std::nullopt,
                                      std::string token = {}) {
    // A success arrives as an empty optional, which looks the same as no answer yet. The separate
    // flag tells the two apart, and the lock covers both because the reply may come on another
    // thread. Callers read an empty return as success.
    std::mutex m;
    bool done = false;
    std::optional<platform::Error> result;
    peer->fakeIncomingPayload(kCompanion, type, data, resource, token, [&](const std::optional<platform::Error> &e) {
        std::lock_guard lock(m);
        result = e;
        done = true;
    });
    // The request is answered by work on queues that this thread has to run, so blocking here
    // without pumping would hold up the very reply it waits for.
    EXPECT_TRUE(pumpUntil([&] {
        std::lock_guard lock(m);
        return done;
    }));
    return result;
}

}  // namespace

TEST_F(ContentTest, TheTestToolInjectsEachKindAsFromThePhone) {
    PeerLog log;
    auto peer = ac::ACPrivateSession::create(log.handlers());
    ASSERT_TRUE(peer);
    // The session's creation returns before the daemon has taken the connection, so the test pumps
    // until the daemon knows its private client.
    ASSERT_TRUE(pumpUntil([&] { return daemon->privateClient() != nullptr; }));

    EXPECT_FALSE(inject(peer, "appcontext", Bytes{'c', 't', 'x'}));
    EXPECT_EQ(readText(base() + "ApplicationContext/" + ac::ACApplicationContextFileName), "ctx");

    EXPECT_FALSE(inject(peer, "userinfo", userInfo("u")));
    // The injected item's identifier is not known to the test, so it is found through the index,
    // which is also how the app would find it.
    auto userInfos = ac::ACContentIndex::identifiersInFolder(base() + "Inbox/UserInfo/");
    ASSERT_EQ(userInfos.size(), 1u);
    // The wire file was the daemon's own, and is gone.
    EXPECT_TRUE(fs::is_empty(root.resolve("/var/db/appchanneld/injected")));

    EXPECT_FALSE(inject(peer, "complication", userInfo("c")));
    // The daemon chose this identifier as well. The test can ask only for its form, a UUID string,
    // which also rules out a missing file, since that would read as empty.
    const std::string current = readText(base() + "Inbox/UserInfo/" + ac::ACComplicationUserInfoIDFileName);
    EXPECT_TRUE(ac::ACIsUUIDString(current));
    // No app client is connected in this test, so the complication is announced as a ping to the
    // private peer.
    EXPECT_TRUE(pumpUntil([&] { return log.pingCount() == 1; }));

    const std::string file = incoming("note.txt", "n");
    // The token is issued for exactly this path. The daemon needs it to accept a file named by the
    // tool, as the case with a token for another file shows.
    EXPECT_FALSE(inject(peer, "file", userInfo("m"), file, ac::ACIssueSandboxTokenForFile(file)));
    auto files = ac::ACContentIndex::identifiersInFolder(base() + "Inbox/FileRecords/");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readText(base() + "Inbox/Files/" + files[0] + "/note.txt"), "n");

    // The codes are errno values, as the checked domain says: 22 is EINVAL for a kind the daemon
    // does not know, and 13 is EACCES for a token that does not cover the file.
    struct Case {
        std::string type;
        bool withForeignToken;
        int64_t code;
    };
    for (const Case &c : {Case{"bogus", false, 22}, Case{"file", true, 13}}) {
        SCOPED_TRACE(c.type);
        const std::string other = incoming("other.txt", "o");
        // A token made for another file.
        auto e = inject(peer, c.type, Bytes{}, other, c.withForeignToken ? ac::ACIssueSandboxTokenForFile(file) : "");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->domain(), platform::kPOSIXErrorDomain);
        EXPECT_EQ(e->code(), c.code);
        // A refused injection must leave the caller's file where it was, and the count after the
        // loop shows that nothing was added to the inbox.
        EXPECT_TRUE(fs::exists(other));
    }
    EXPECT_EQ(ac::ACContentIndex::identifiersInFolder(base() + "Inbox/FileRecords/").size(), 1u);
}

// Both starts come in before a peer exists, and one identifier is kept, so "second" replaces
// "first". Once the peer connects it is asked a single time, and one acknowledgement goes out.
TEST_F(ContentTest, PairedSyncStartsWaitForOnePeerAndOnlyTheLastIsAnswered) {
    daemon->handlePairedSyncComplicationsStartedWithIdentifier("first");
    daemon->handlePairedSyncComplicationsStartedWithIdentifier("second");
    // The wait is an hour by default, so the timer is running but will not fire, and the peer's
    // connection is what ends it.
    EXPECT_TRUE(daemon->privateClientConnectTimerRunning());
    EXPECT_EQ(daemon->pendingPairedSyncComplicationsStartedIdentifier(), std::optional<std::string>("second"));
    PeerLog log;
    auto peer = ac::ACPrivateSession::create(log.handlers());
    ASSERT_TRUE(pumpUntil([&] { return !sentOfType(ACDPayloadSendTypePairedSyncComplicationsStartedAck).empty(); }));
    EXPECT_EQ(log.starts(), 1);
    EXPECT_FALSE(daemon->privateClientConnectTimerRunning());
    auto acks = sentOfType(ACDPayloadSendTypePairedSyncComplicationsStartedAck);
    ASSERT_EQ(acks.size(), 1u);
    ACDProtoPairedSyncComplicationsStartedAck ack;
    ASSERT_TRUE(ack.readFromData(acks[0].data));
    EXPECT_TRUE(ack.success());
    EXPECT_EQ(acks[0].service, daemon->rlyInsecureServiceIdentifier());
    EXPECT_EQ(acks[0].priority, 200);
    // The acknowledgement names the start it answers. It has to be "second", the identifier that
    // was still pending when the peer connected.
    EXPECT_EQ(acks[0].options.at(platform::relay::RLYSendMessageOptionPeerResponseIdentifierKey), Value("second"));
    EXPECT_EQ(acks[0].options.at(platform::relay::RLYSendMessageOptionQueueOneIdentifierKey),
              Value("ACDProtoPairedSyncComplicationsStartedAck"));
    EXPECT_FALSE(acks[0].options.count(platform::relay::RLYSendMessageOptionTimeoutKey));
}

TEST_F(ContentTest, NoPeerWithinTheWaitAnswersThePhoneNo) {
    // The daemon from SetUp is discarded before the test clock is installed, so that the new one
    // takes its timers from that clock. Its wait is set first because the options are copied when
    // it is built.
    daemon.reset();
    // The wait runs on the test clock, so a loaded machine cannot stretch it.
    auto clock = platform::dispatch::TestClock::install();
    wait = std::chrono::seconds(30);
    SetUpDaemonAgain();
    daemon->handlePairedSyncComplicationsStartedWithIdentifier("start");
    // One millisecond before the end, at 29.999 seconds, nothing may have been sent and the timer
    // must still run. The next millisecond reaches 30 seconds and must bring the answer.
    clock->advance(wait - std::chrono::milliseconds(1));
    EXPECT_TRUE(sentOfType(ACDPayloadSendTypePairedSyncComplicationsStartedAck).empty());
    EXPECT_TRUE(daemon->privateClientConnectTimerRunning());
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(sentOfType(ACDPayloadSendTypePairedSyncComplicationsStartedAck).size(), 1u);
    ACDProtoPairedSyncComplicationsStartedAck ack;
    ASSERT_TRUE(ack.readFromData(sentOfType(ACDPayloadSendTypePairedSyncComplicationsStartedAck)[0].data));
    // The phone does get an answer when no peer came, but one that says no. The pending identifier
    // is cleared with it, so a peer connecting later would find no start to handle.
    EXPECT_FALSE(ack.success());
    EXPECT_FALSE(daemon->pendingPairedSyncComplicationsStartedIdentifier());
    // The timer fires once: several more periods send nothing more.
    clock->advance(wait * 3);
    EXPECT_EQ(sentOfType(ACDPayloadSendTypePairedSyncComplicationsStartedAck).size(), 1u);
}

TEST_F(ContentTest, PingsWaitForThePeerAsOneAndAppsWithoutAWristAppAreDropped) {
    // Pings are kept as a set under the extension's identifier, so three for the same companion
    // become one entry. The other companion has no installed extension to map to and adds nothing.
    for (int i = 0; i < 3; ++i) daemon->handleComplicationPingForCommunicationIdentifier(kCompanion);
    daemon->handleComplicationPingForCommunicationIdentifier("com.example.no-wrist-app");
    EXPECT_EQ(daemon->pendingPingsForExtensionBundleIDs(), std::set<std::string>{kExtension});
    PeerLog log;
    auto peer = ac::ACPrivateSession::create(log.handlers());
    ASSERT_TRUE(pumpUntil([&] { return log.pingCount() == 1; }));
    // One ping has arrived at this point. Running the loop for another 50 milliseconds gives a
    // surplus one the chance to show up before the count is checked again.
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(log.pingCount(), 1u);
    EXPECT_EQ(log.pings[0], kExtension);
    EXPECT_TRUE(daemon->pendingPingsForExtensionBundleIDs().empty());
}

// Neither an app client nor a private peer is connected. The item is stored all the same, and its
// ping stays pending for the extension, where the test can see it.
TEST_F(ContentTest, AComplicationUserInfoForAnAppWithoutAClientIsStoredAndPinged) {
    ac::ACDProtoUserInfoTransfer m;
    m.version = 1;
    // The transfer's own identifier differs from the send identifier passed to the handler. The
    // file naming the current complication must hold the transfer's.
    m.transferIdentifier = ac::ACNewIdentifier();
    m.clientData = userInfo("c");
    daemon->handleIncomingUserInfoTransferProtoCommunicationIDPairingIDSendID(m, kCompanion, std::string(kPairing),
                                                                             ac::ACNewIdentifier());
    EXPECT_EQ(readText(base() + "Inbox/UserInfo/" + ac::ACComplicationUserInfoIDFileName), *m.transferIdentifier);
    EXPECT_EQ(daemon->pendingPingsForExtensionBundleIDs(), std::set<std::string>{kExtension});
}

TEST_F(ContentTest, SendsGoWithTheirPrioritiesAndOptions) {
    const std::string file = incoming("f.bin", "f");
    // The client is built directly on a connection with the given entitlements, and the helper
    // returns the send that resulted. Two calls that differ in the entitlement alone so show its
    // effect: priority 200 with it, 100 without.
    auto send = [&](std::vector<std::string> entitlements) {
        auto c = std::make_shared<FakeConnection>(kExtension, entitlements);
        auto client = ACDClient::initWithCommunicationIDConnection(kCompanion, c, monitor, daemon);
        client->setClientCurrentPairingID(std::string(kPairing));
        // The outer optional tells whether the handler ran, the inner one whether it got an error.
        // The check asks for a call without an error, and finds it as soon as the transfer call
        // returns.
        std::optional<std::optional<platform::Error>> answer;
        daemon->transferFileWithMetadataIdentifierForClientErrorHandler(
            file, Value(Value::Dictionary{{"t", Value(uint64_t{1})}}), ac::ACNewIdentifier(), *client,
            [&](const std::optional<platform::Error> &e) { answer = e; });
        EXPECT_TRUE(answer && !*answer);
        return sends.back();
    };
    EXPECT_EQ(send({ac::ACServiceIncreasedPriorityTrafficEntitlement}).priority, 200);
    auto plain = send({});
    EXPECT_EQ(plain.priority, 100);
    EXPECT_EQ(plain.path, file);
    EXPECT_FALSE(plain.options.count(platform::relay::RLYSendMessageOptionNonWakingKey));
    // The identifier travels as the 16 raw bytes of the UUID and not as its 36-character text.
    EXPECT_EQ(plain.options.at(platform::relay::RLYSendMessageOptionUUIDKey).asData()->size(), 16u);

    bool called = false;
    daemon->transferUserInfoWithMetadataIdentifierClientIDClientPairingIDErrorHandler(
        file, Value(Value::Dictionary{{"t", Value(uint64_t{2})}}), ac::ACNewIdentifier(), kCompanion,
        std::string(kPairing), [&](const std::optional<platform::Error> &e) { called = !e; });
    EXPECT_TRUE(called);
    EXPECT_EQ(sends.back().priority, 200);
    EXPECT_EQ(sends.back().options.at(platform::relay::RLYSendMessageOptionNonWakingKey), Value(true));

    ACDProtoApplicationContext ctx;
    ctx.setVersion(1);
    daemon->updateApplicationContextClientIDClientPairingIDErrorHandler(ctx, kCompanion, std::string(kPairing),
                                                                       [&](const std::optional<platform::Error> &) {});
    EXPECT_EQ(sends.back().type, ACDPayloadSendTypeApplicationContext);
    // Contexts are queued under the app's communication identifier, so those of different apps do
    // not share a slot. The first-unlock request below uses a fixed name instead, as it belongs to
    // no app.
    EXPECT_EQ(sends.back().options.at(platform::relay::RLYSendMessageOptionQueueOneIdentifierKey), Value(kCompanion));
    EXPECT_EQ(sends.back().options.at(platform::relay::RLYSendMessageOptionBypassPairenKey), Value(true));

    // A stale pairing never reaches the relay.
    const size_t before = sends.size();
    std::optional<platform::Error> stale;
    daemon->updateApplicationContextClientIDClientPairingIDErrorHandler(
        ctx, kCompanion, std::string(kOtherPairing), [&](const std::optional<platform::Error> &e) { stale = e; });
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->code(), ac::ACErrorDeliveryFailed);
    EXPECT_EQ(sends.size(), before);

    // The first-unlock request goes on the second service.
    daemon->firstUnlockManager()->requestFirstUnlockStateIfNeccessary();
    EXPECT_EQ(sends.back().type, ACDPayloadSendTypeFirstUnlockRequest);
    EXPECT_EQ(sends.back().service, daemon->rlyInsecureServiceIdentifier());
    EXPECT_EQ(sends.back().options.at(platform::relay::RLYSendMessageOptionQueueOneIdentifierKey),
              Value("ACDProtoCompanionFirstUnlockRequest"));
}

// A request expects a reply and is named by its UUID; a reply names the
// request it answers. Both carry the app pair's scheduler identifiers, and
// each asks the phone's first-unlock state while that is unknown.
// The file an app sends lies where the app can write: the name it gave may
// mean a pipe or a link elsewhere by the time the relay reads it. What the
// relay reads is the file the token was checked on.
TEST_F(ContentTest, AnAppsFileChangedAfterItsTokenCheckIsNotWhatIsSent) {
    const std::string mine = container + "/Documents/mine.txt", secret = root.path() + "/secret.txt";
    writeText(secret, "secret");
    const std::string swap = container + "/Documents/swap";
    struct Case {
        const char *what;
        std::function<void()> makeSwap;  // what the app renames over its file
    };
    const std::vector<Case> cases{
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(swap.c_str(), 0600), 0); }},
        {"a link to a file elsewhere", [&] { fs::create_symlink(secret, swap); }},
    };
    // The client is driven through its own entry points here, because that is where the token is
    // checked before the daemon passes the file on.
    auto c = std::make_shared<FakeConnection>(kExtension);
    auto client = ACDClient::initWithCommunicationIDConnection(kCompanion, c, monitor, daemon);
    client->setClientCurrentPairingID(std::string(kPairing));
    for (const Case &k : cases) {
        for (const bool userInfoTransfer : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (userInfoTransfer ? ", user info" : ", file"));
            // A previous round has left its pipe or link at the name of the app's file. It must be
            // removed before writing: writeText would otherwise write through the link into the
            // secret file, or block on a pipe that has no reader.
            fs::remove(swap);
            fs::remove(mine);
            writeText(mine, "mine");
            // The token is issued while the path still names the ordinary file. The replacement is
            // prepared beside it and put in place later, inside onSend, which falls after the
            // daemon's check.
            const std::string token = ac::ACIssueSandboxTokenForFile(mine);
            ASSERT_FALSE(token.empty());
            k.makeSwap();
            // The relay opens what it was handed as its client library does,
            // without waiting here.
            std::optional<std::string> read;
            onSend = [&](const ACDSentRecord &r) {
                // The rename replaces the app's file in one step at the moment the relay would
                // open it. A daemon that passed the app's own path on would have the replacement
                // opened here.
                fs::rename(swap, mine);
                // O_NONBLOCK lets the open of a pipe without a writer return at once. The type is
                // then checked on the open descriptor, so it describes the very file that is read.
                const int fd = ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                struct stat st {};
                if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    char buffer[64];
                    const ssize_t n = ::read(fd, buffer, sizeof buffer);
                    read = std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
                } else {
                    read = "(not a file)";
                }
                if (fd >= 0) ::close(fd);
            };
            std::optional<std::optional<platform::Error>> answer;
            auto handler = [&](const std::optional<platform::Error> &e) { answer = e; };
            if (userInfoTransfer)
                client->transferUserInfoWithURLClientPairingIDErrorHandler(
                    Value(Value::Dictionary{{ac::kTransferIdentifierKey, Value(ac::ACNewIdentifier())},
                                            {ac::kTransferSandboxTokenKey, Value(token)}}),
                    mine, std::string(kPairing), handler);
            else
                client->transferFileSandboxTokenClientPairingIDErrorHandler(
                    Value(Value::Dictionary{{ac::kTransferFileURLKey, Value(mine)},
                                            {ac::kTransferIdentifierKey, Value(ac::ACNewIdentifier())}}),
                    token, std::string(kPairing), handler);
            // The callback refers to variables of this round, so it is cleared before they go out
            // of scope.
            onSend = nullptr;
            ASSERT_TRUE(answer);
            EXPECT_FALSE(*answer);
            // The value tells the outcomes apart: "secret" would mean the link was followed, "(not
            // a file)" that the pipe was opened, and an empty optional that no send took place.
            EXPECT_EQ(read, "mine");
        }
    }
}

TEST_F(ContentTest, MessagesAndRepliesCarryTheirRelayOptions) {
    namespace relay = platform::relay;
    // The debug setting is shared by the whole process, so the old value is kept and restored at
    // the end. Setting and sink are in place before the sends, since the line about the gathered
    // identifiers is looked up in the sink afterwards.
    const bool debug = platform::log::debugEnabled();
    platform::log::setDebugEnabled(true);
    platform::log::MemorySink sink;
    for (bool isResponse : {false, true}) {
        SCOPED_TRACE(isResponse);
        const std::string id = ac::ACNewIdentifier();
        // The count is taken anew in each round. The unlock state stays unknown throughout, so the
        // reply as well as the request must add one first-unlock request.
        const size_t asked = sentOfType(ACDPayloadSendTypeFirstUnlockRequest).size();
        std::optional<std::optional<platform::Error>> answer;
        auto handler = [&](const std::optional<platform::Error> &e) { answer = e; };
        if (isResponse) {
            ACDProtoMessageResponse m;
            m.setVersion(1);
            daemon->sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(m, id, true, kCompanion,
                                                                                          std::string(kPairing), handler);
        } else {
            ACDProtoMessageRequest m;
            m.setVersion(1);
            daemon->sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(m, id, false, kCompanion,
                                                                                          std::string(kPairing), handler);
        }
        EXPECT_FALSE(answer);  // waits for the delivery report
        EXPECT_EQ(sentOfType(ACDPayloadSendTypeFirstUnlockRequest).size(), asked + 1);
        // The message is the last send, so the first-unlock request it sets off has gone out
        // before it.
        const ACDSentRecord &r = sends.back();
        EXPECT_EQ(r.type, isResponse ? ACDPayloadSendTypeResponse : ACDPayloadSendTypeRequest);
        EXPECT_EQ(r.service, daemon->rlyServiceIdentifier());
        EXPECT_EQ(r.priority, 200);
        const auto &o = r.options;
        // The whole array is compared, so the order counts: companion, watch app, extension. The
        // daemon has to gather it from the application records, as the caller gives the companion
        // alone.
        EXPECT_EQ(o.at(relay::RLYSendMessageOptionPairenIdentifiersOverrideKey),
                  Value(Value::Array{Value(kCompanion), Value("com.example.watch"), Value(kExtension)}));
        EXPECT_EQ(o.at(relay::RLYSendMessageOptionTimeoutKey), Value(int64_t{15}));
        EXPECT_EQ(o.at(relay::RLYSendMessageOptionSubServiceKey), Value(kCompanion));
        // A reply carries the identifier of the request it answers and neither a UUID of its own
        // nor a demand for an answer. For a request all three are the other way round.
        EXPECT_EQ(o.count(relay::RLYSendMessageOptionPeerResponseIdentifierKey), isResponse ? 1u : 0u);
        EXPECT_EQ(o.count(relay::RLYSendMessageOptionUUIDKey), isResponse ? 0u : 1u);
        EXPECT_EQ(o.count(relay::RLYSendMessageOptionExpectsPeerResponseKey), isResponse ? 0u : 1u);
        if (isResponse) {
            EXPECT_EQ(o.at(relay::RLYSendMessageOptionPeerResponseIdentifierKey), Value(id));
        } else {
            EXPECT_EQ(o.at(relay::RLYSendMessageOptionExpectsPeerResponseKey), Value(true));
            EXPECT_EQ(o.at(relay::RLYSendMessageOptionUUIDKey).asData()->size(), 16u);
        }
    }
    // The gathered set is logged as it is.
    bool logged = false;
    for (const auto &r : sink.records())
        if (r.message.find("gathered pairen identifiers") != std::string::npos)
            logged = r.message.find(kExtension) != std::string::npos && r.message.find("com.example.watch") != std::string::npos;
    EXPECT_TRUE(logged);
    platform::log::setDebugEnabled(debug);
}

// Messages wait for a handler, transfers do not: an app cancels either of
// its own sends, and no other app's.
TEST_F(ContentTest, AnAppCancelsItsOwnMessagesAndTransfers) {
    // One file serves both transfer kinds, since this test looks at cancelling and not at
    // contents.
    const std::string file = incoming("f.bin", "f");
    auto c = std::make_shared<FakeConnection>(kExtension);
    auto client = ACDClient::initWithCommunicationIDConnection(kCompanion, c, monitor, daemon);
    client->setClientCurrentPairingID(std::string(kPairing));
    auto ignore = [](const std::optional<platform::Error> &) {};
    // The three ways of sending are put behind one signature, so that the same cancel steps run
    // for each of them and a failure names the kind.
    struct Kind {
        const char *name;
        std::function<void(const std::string &id)> send;
    } kinds[] = {
        {"message",
         [&](const std::string &id) {
             ACDProtoMessageRequest m;
             m.setVersion(1);
             daemon->sendMessageWithIdentifierIsResponseClientIDClientPairingIDErrorHandler(m, id, false, kCompanion,
                                                                                           std::string(kPairing), ignore);
         }},
        {"file",
         [&](const std::string &id) {
             daemon->transferFileWithMetadataIdentifierForClientErrorHandler(file, Value(Value::Dictionary{}), id,
                                                                            *client, ignore);
         }},
        {"user info",
         [&](const std::string &id) {
             daemon->transferUserInfoWithMetadataIdentifierClientIDClientPairingIDErrorHandler(
                 file, Value(Value::Dictionary{}), id, kCompanion, std::string(kPairing), ignore);
         }},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        cancels.clear();
        const std::string id = ac::ACNewIdentifier();
        k.send(id);
        // The foreign cancel comes first, while the send is still there to be cancelled. After the
        // owner's cancel, an empty result would prove nothing.
        daemon->cancelSendWithIdentifierForClientID(id, "com.example.other");
        EXPECT_TRUE(cancels.empty());
        daemon->cancelSendWithIdentifierForClientID(id, kCompanion);
        // The relay is asked once, with the identifier the app itself gave to the send.
        EXPECT_EQ(cancels, std::vector<std::string>{id});
    }
}

namespace {

TEST(DaemonSettingsTest, AWaitOfAgesIsHeldToACenturyAndNeverWrapsIntoThePast) {
    corvel::testing::TempRoot root;
    const std::string settings = root.resolve("/var/db/appchanneld/settings.plist");
    fs::create_directories(fs::path(settings).parent_path());
    // The largest 64-bit number of milliseconds overflows as soon as it is turned into nanoseconds
    // or added to a present time, which makes it the hardest value for the limit.
    const Value ages(std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        settings,
        Value(Value::Dictionary{{"SendReportMarginMilliseconds", ages},
                                {"PrivilegeWaitMilliseconds", Value(int64_t{250})},
                                {"FirstUnlockRequestDelayMilliseconds", ages},
                                {"PrivateClientConnectWaitMilliseconds", ages}}),
        platform::plist::Format::Binary));
    const auto o = AppChannelDaemon::optionsFromSettings();
    // An ordinary setting passes through unchanged, which shows that the limit applies to
    // excessive values and does not replace what was configured.
    EXPECT_EQ(o.privilegeWait, std::chrono::milliseconds(250));
    // Ninety-nine years of 365 days, 867,240 hours, lie a little below a century, so the check
    // does not depend on how the limit counts leap days.
    const auto century = std::chrono::hours(24 * 365 * 99);
    for (auto w : {o.sendReportMargin, o.firstUnlockRequestDelay, o.privateClientConnectWait}) {
        EXPECT_GT(w, century);
        // As the daemon takes them: a deadline on the clock, a wait in nanoseconds.
        const auto now = ACDPendingSends::Clock::now();
        // Had the sum wrapped, the deadline would lie before now and the wait would be over at
        // once. A century is about 3.2e18 nanoseconds, which still fits below the 64-bit maximum
        // of about 9.2e18.
        EXPECT_GT(now + std::chrono::seconds(15) + w, now);
        EXPECT_GT(std::chrono::nanoseconds(w).count(), 0);
    }
}

}  // namespace
