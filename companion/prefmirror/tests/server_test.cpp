// The server core without sockets: what one send hands the relay, the
// refusal of undeclared containers, the first-unlock tasks, the two version
// checks, send outcomes and incoming resources.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "companion/prefmirror/tps_keyed_archiver_util.h"
#include "companion/prefmirror/tps_messages.h"
#include "companion/prefmirror/tps_send.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "companion/prefmirror/tps_server.h"
#include "platform/archive/url_object.h"
#include "platform/keystore/file_protection.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/relay/relay_protocol.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace companion;
using platform::Value;
using namespace std::chrono_literals;

namespace {

struct Sent {
    platform::Bytes data;
    uint16_t type = 0;
    std::string resource;  // a resource's file; empty for a protobuf message
    Value metadata;
    int64_t priority = 0;
    Value::Dictionary options;
    std::string identifier;
};

class FakeRelay : public TPSRelayPort {
  public:
    bool sendProtobufToDestinationsPriorityOptionsIdentifierError(const platform::relay::RLYProtobuf &protobuf,
                                                                  const std::set<std::string> &destinations,
                                                                  int64_t priority, const Value::Dictionary &options,
                                                                  std::string *identifier,
                                                                  platform::Error *error) override {
        std::lock_guard lock(mutex);
        if (refuse) {
            *error = platform::Error::make(platform::relay::RLYErrorDomain, platform::relay::kRLYErrorNoDevice, "no");
            return false;
        }
        EXPECT_EQ(destinations, std::set<std::string>{platform::relay::RLYDefaultPairedDevice});
        Sent s{protobuf.data(), protobuf.type(), {}, Value(), priority, options,
               "msg-" + std::to_string(sent.size() + 1)};
        if (identifier) *identifier = s.identifier;
        sent.push_back(std::move(s));
        return true;
    }
    bool sendResourceAtURLMetadataToDestinationsPriorityOptionsIdentifierError(
        const std::string &path, const Value &metadata, const std::set<std::string> &destinations, int64_t priority,
        const Value::Dictionary &options, std::string *identifier, platform::Error *) override {
        std::lock_guard lock(mutex);
        EXPECT_EQ(destinations, std::set<std::string>{platform::relay::RLYDefaultPairedDevice});
        Sent s{{}, 0, path, metadata, priority, options, "msg-" + std::to_string(sent.size() + 1)};
        if (identifier) *identifier = s.identifier;
        sent.push_back(std::move(s));
        return true;
    }
    void setProtobufActionForIncomingRequestsOfType(platform::relay::RLYService::ProtobufAction action,
                                                    uint16_t type) override {
        std::lock_guard lock(mutex);
        actions[type] = std::move(action);
    }
    void addDelegateQueue(const std::shared_ptr<platform::relay::RLYServiceDelegate> &,
                          std::shared_ptr<platform::dispatch::Queue>) override {}
    // The active paired phone, and one paired before it.
    std::vector<std::shared_ptr<platform::relay::RLYDevice>> devices() const override {
        namespace protocol = platform::relay::protocol;
        return {platform::relay::RLYDevice::createWithDictionary(
                    Value(Value::Dictionary{{protocol::kDeviceID, Value("phone")}, {protocol::kDeviceActive, Value(true)}})),
                platform::relay::RLYDevice::createWithDictionary(
                    Value(Value::Dictionary{{protocol::kDeviceID, Value("old-phone")}}))};
    }
    std::shared_ptr<platform::relay::RLYProtobuf> incoming(uint16_t type, const platform::Bytes &data,
                                                           const std::string &from) {
        auto protobuf = std::make_shared<platform::relay::RLYProtobuf>(data, type, false);
        Value::Dictionary context;
        if (!from.empty()) context[platform::relay::protocol::kContextFromID] = Value(from);
        protobuf->setContext(platform::relay::RLYMessageContext::createWithDictionary(Value(context)));
        return protobuf;
    }
    platform::relay::RLYService::ProtobufAction action(uint16_t type) {
        std::lock_guard lock(mutex);
        return actions.at(type);
    }

    std::vector<Sent> all() {
        std::lock_guard lock(mutex);
        return sent;
    }

    std::mutex mutex;
    std::atomic<bool> refuse{false};
    std::vector<Sent> sent;
    std::map<uint16_t, platform::relay::RLYService::ProtobufAction> actions;
};

// The relay's names of the active paired phone and of another paired device.
const std::string kFromPhone = std::string(platform::relay::kRLYDeviceDestinationPrefix) + "phone";
const std::string kFromOldPhone = std::string(platform::relay::kRLYDeviceDestinationPrefix) + "old-phone";

std::shared_ptr<platform::pairing::TRDevice> device(const std::string &store, const std::string &build) {
    Value entry = Value::dictionary();
    entry.set("id", Value("phone"));
    Value props = Value::dictionary();
    props.set("pairingID", Value(Value::Uuid::random().string()));
    props.set("pairingDataStore", Value(store));
    props.set("systemBuildVersion", Value(build));
    entry.set("properties", props);
    return platform::pairing::TRDevice::createWithDictionary(entry);
}

Value syncEntry(const std::string &domain, const std::string &action, Value::Array keys,
                Value::Dictionary extra = {}) {
    Value e = Value(std::move(extra));
    e.set("TPSDefaultsDomain", Value(domain));
    e.set("TPSAction", Value(action));
    e.set("TPSDefaultsKeys", Value(std::move(keys)));
    return e;
}

class TPSServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string dir = root.path() + "/bundles/test.bundle";
        std::filesystem::create_directories(dir);
        Value info = Value::dictionary();
        info.set("CFBundleIdentifier", Value("com.example.test"));
        Value files = Value::dictionary();
        files.set("TPSFilePaths", Value("/var/mobile/Library/Saved/one.plist"));
        files.set("TPSDirectoryPaths", Value("/var/mobile/Library/SavedFolder/"));
        info.set("TPSFileBackup", files);
        info.set("TPSDomains",
                 Value(Value::Array{syncEntry("d", "OneWaySync", {Value("a"), Value("b")}),
                                    syncEntry("app.d", "OneWaySync", {Value("k")},
                                              {{"TPSContainer", Value("com.example.app")}}),
                                    syncEntry("full", "OneWaySync", {Value("f")}),
                                    syncEntry("in", "Whitelist", {Value("w")})}));
        ASSERT_TRUE(platform::plist::writeFileAtomically(dir + "/Info.plist", info, platform::plist::Format::Xml));
    }
    void TearDown() override {
        if (server) server->workQueue()->sync([] {});
        server.reset();
    }

    void start(std::chrono::nanoseconds startupPassDelay = 1h) {
        TPSServer::Options options;
        options.relay = relay;
        options.listen = false;
        options.launchEvents = false;
        options.settingsDirectory = root.path() + "/bundles";
        options.deviceRegistry = TPSDeviceRegistry::create([this] {
            std::lock_guard lock(deviceMutex);
            return paired;
        });
        options.unlockedSinceBoot = [this] { return unlocked.load(); };
        options.startupPassDelay = startupPassDelay;
        server = TPSServer::create(std::move(options));
        ASSERT_TRUE(server);
    }
    void onQueue(const std::function<void()> &work) { server->workQueue()->sync(work); }
    platform::prefs::TPSDomainAccessor accessor() {
        return platform::prefs::TPSDomainAccessor(platform::prefs::kTikoPreferencesSyncDomain,
                                                  [] { return std::optional<std::string>("/var/mobile/pairing/"); });
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
    std::mutex deviceMutex;
    std::shared_ptr<platform::pairing::TRDevice> paired = device("/var/mobile/pairing/", "P1");
    std::atomic<int> unlocked{1};
    std::shared_ptr<TPSServer> server;
};

}  // namespace

TEST_F(TPSServerTest, AMirrorGoesAsOneTypeZeroMessageWithTheDaemonsTimeoutAndItsRowHoldsTheIdentifier) {
    start();
    platform::prefs::setValue("d", "a", Value(1));
    platform::prefs::setValue("d", "b", Value("two"));
    onQueue([&] {
        server->synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled("d", {"b", "a"}, std::nullopt,
                                                                                         std::nullopt, false);
    });
    platform::prefs::setValue(platform::prefs::kTikoPreferencesSyncDomain, "MessageSendTimeout", Value(30));
    onQueue([&] {
        server->synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled("d", {"a"}, std::nullopt,
                                                                                         std::nullopt, false);
    });
    auto sent = relay->all();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, 0);
    EXPECT_EQ(sent[0].priority, 200);
    EXPECT_EQ(sent[0].options.at(platform::relay::RLYSendMessageOptionTimeoutKey).realValue(0),
              platform::relay::RLYMaxMessageTimeout);
    EXPECT_EQ(sent[0].options.at(platform::relay::RLYSendMessageOptionQueueOneIdentifierKey), Value("UserDefaults/d|a|b"));
    EXPECT_EQ(sent[1].options.at(platform::relay::RLYSendMessageOptionTimeoutKey).realValue(0), 30);
    TPSUserDefaultsMsg message;
    ASSERT_TRUE(message.readFromData(sent[0].data));
    EXPECT_EQ(message.domain(), std::optional<std::string>("d"));
    EXPECT_EQ(message.keysCount(), 2u);
    int64_t type = -1;
    onQueue([&] { EXPECT_TRUE(server->database()->getMessageTypeForMessageID(&type, "msg-1")); });
    EXPECT_EQ(type, kTPSMessageTypeSettingsSync);
}

TEST_F(TPSServerTest, AContainerIsHonouredOnlyWhereABundleDeclaresItForTheDomain) {
    start();
    platform::log::MemorySink sink;
    onQueue([&] {
        server->synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
            "d", {"a"}, std::string("com.example.other"), std::nullopt, false);
        server->synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
            "app.d", {"k"}, std::string("com.example.other"), std::nullopt, false);
        server->synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
            "app.d", {"k"}, std::string("com.example.app"), std::string("group.any"), false);
    });
    EXPECT_TRUE(relay->all().empty());
    EXPECT_EQ(sink.count("are not declared for domain"), 3u);

    struct Case {
        std::string domain, container;
        std::optional<std::string> group;
        bool declared;
    } cases[] = {
        {"app.d", "com.example.app", std::nullopt, true},
        {"app.d", "com.example.app", "group.any", false},
        {"app.d", "com.example.other", std::nullopt, false},
        {"d", "com.example.app", std::nullopt, false},
        {"unknown", "com.example.app", std::nullopt, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TPSSettingsDeclareContainerForDomain(server->settings(), c.domain, c.container, c.group), c.declared)
            << c.domain << " " << c.container;
}

TEST_F(TPSServerTest, FirstUnlockTasksRunOnceAndOnlyWhenTheKeyBagSaysUnlocked) {
    start();
    // A containerized mirror before first unlock waits without an identifier.
    unlocked = 0;
    onQueue([&] {
        server->synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
            "app.d", {"k"}, std::string("com.example.app"), std::nullopt, false);
    });
    EXPECT_TRUE(relay->all().empty());
    platform::prefs::setValue("app.d", "k", Value(5));

    platform::log::MemorySink sink;
    Value event = Value::dictionary();
    event.set("Notification", Value("com.ovrin.mobile.protclassd.first_unlock"));
    onQueue([&] { server->handleLaunchEvent(event); });
    EXPECT_TRUE(sink.contains("Failed checking first unlock state (0)"));
    EXPECT_TRUE(relay->all().empty());

    // Unlocked: the resend pass takes the detached row (its rule names the
    // container, which the test's registry has no app for, so nothing can be
    // read; the row is looked at once and only once).
    unlocked = 1;
    sink.clear();
    onQueue([&] { server->handleLaunchEvent(event); });
    const size_t resends = sink.count("messageID: ((null))");
    EXPECT_EQ(resends, 1u);
    onQueue([&] { server->handleLaunchEvent(event); });
    EXPECT_EQ(sink.count("messageID: ((null))"), resends);

    sink.clear();
    onQueue([&] {
        server->handleLaunchEvent(Value("not a dictionary"));
        server->handleLaunchEvent(Value::dictionary());
    });
    EXPECT_TRUE(sink.contains("Received unexpected non-dictionary type event"));
    EXPECT_TRUE(sink.contains("Received unexepectedly NULL notification"));
}

// A daemon started again after the first unlock hears no notification of
// it: what was held back before it is applied at the start-up pass instead
// of waiting for the next boot's, when it would undo newer values.
TEST_F(TPSServerTest, AStartAfterFirstUnlockAppliesWhatWasHeldBack) {
    unlocked = 0;
    start();
    platform::Error error;
    const auto data = TPSSettingAccessor::serializeObjectError(Value(7), &error);
    ASSERT_TRUE(data);
    onQueue([&] {
        server->database()->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(data, "in", "w", false, 1);
    });
    server.reset();

    auto stashed = [&] {
        size_t n = 0;
        onQueue([&] {
            server->database()->getStashedSettingsSyncDataWithHandler(
                [&](const std::string &, const std::string &, const std::optional<platform::Bytes> &, bool,
                    std::optional<double>) { ++n; });
        });
        return n;
    };
    // Still locked: the start-up pass leaves the stash alone.
    platform::log::MemorySink sink;
    start(0ns);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return sink.contains("messageID: ((null))"); }));
    onQueue([] {});
    EXPECT_EQ(stashed(), 1u);
    server.reset();

    unlocked = 1;
    start(0ns);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return stashed() == 0; }));
    EXPECT_EQ(platform::prefs::copyValue("in", "w"), Value(7));
}

TEST_F(TPSServerTest, BuildChecksStoreTheBuildsAndANewPhoneBuildStartsOneFullSync) {
    platform::log::MemorySink sink;
    start();
    EXPECT_TRUE(sink.contains("Detected first launch after pairing; Local build version:"));
    auto bookkeeping = accessor();
    EXPECT_EQ(bookkeeping.stringForKey(kTPSLocalBuildVersionKey), std::optional(TPSServer::systemBuildVersion()));

    // Before the initial sync only a log line.
    onQueue([&] { EXPECT_FALSE(server->checkPairedDeviceChangedVersion()); });
    EXPECT_TRUE(sink.contains("Has not performed initial sync yet."));

    ASSERT_TRUE(bookkeeping.setObjectForKey(Value(true), platform::prefs::kTPSInitialSyncKey));
    platform::prefs::setValue("full", "f", Value(1));
    onQueue([&] { EXPECT_TRUE(server->checkPairedDeviceChangedVersion()); });
    EXPECT_EQ(bookkeeping.stringForKey(kTPSPairedBuildVersionKey), std::optional<std::string>("P1"));
    const size_t afterFirst = relay->all().size();
    EXPECT_GE(afterFirst, 1u);
    // The same build again starts nothing.
    onQueue([&] { EXPECT_FALSE(server->checkPairedDeviceChangedVersion()); });
    EXPECT_EQ(relay->all().size(), afterFirst);

    // The version-change notification runs the check.
    {
        std::lock_guard lock(deviceMutex);
        paired = device("/var/mobile/pairing/", "P2");
    }
    Value event = Value::dictionary();
    event.set("Notification", Value("com.ovrin.tikoregistry.paired-device-did-change-version"));
    onQueue([&] {
        server->deviceRegistry()->forceCheckInWithTikoRegistry();
        server->handleLaunchEvent(event);
    });
    EXPECT_EQ(bookkeeping.stringForKey(kTPSPairedBuildVersionKey), std::optional<std::string>("P2"));
    EXPECT_GT(relay->all().size(), afterFirst);

    // Unpaired: only a log line.
    {
        std::lock_guard lock(deviceMutex);
        paired = nullptr;
    }
    onQueue([&] {
        server->deviceRegistry()->forceCheckInWithTikoRegistry();
        EXPECT_FALSE(server->checkPairedDeviceChangedVersion());
        EXPECT_FALSE(server->hasPerformedInitialSync());
    });
    EXPECT_TRUE(sink.contains("Skipping Paired Device Version change check. Not paired."));
}

TEST_F(TPSServerTest, ARefusedSendIsKeptForTheResendPassAndCodeTwentyThreeSendsAgainAtOnce) {
    start();
    platform::prefs::setValue("d", "a", Value(1));
    relay->refuse = true;
    onQueue([&] {
        server->synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled("d", {"a"}, std::nullopt,
                                                                                         std::nullopt, false);
    });
    EXPECT_TRUE(relay->all().empty());
    relay->refuse = false;
    onQueue([&] { server->resendMessagesForMessageID(std::nullopt); });
    ASSERT_EQ(relay->all().size(), 1u);

    onQueue([&] {
        server->serviceAccountIdentifierDidSendWithSuccessError(
            nullptr, nullptr, "msg-1", false,
            platform::Error::make(platform::relay::RLYErrorDomain, platform::relay::kRLYErrorTimedOut, "timed out"));
    });
    auto sent = relay->all();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].options.at(platform::relay::RLYSendMessageOptionQueueOneIdentifierKey), Value("UserDefaults/d|a"));
    onQueue([&] { server->serviceAccountIdentifierDidSendWithSuccessError(nullptr, nullptr, "msg-2", true, std::nullopt); });
    int64_t type = -1;
    onQueue([&] { EXPECT_FALSE(server->database()->getMessageTypeForMessageID(&type, "msg-2")); });
}

TEST_F(TPSServerTest, IncomingResourcesOfOtherTypesAreLoggedAndLeftAlone) {
    start();
    platform::log::MemorySink sink;
    const std::string file = root.path() + "/resource";
    std::ofstream(file) << "x";
    Value two = Value::dictionary();
    two.set("type", Value(2));
    onQueue([&] {
        server->serviceAccountIncomingResourceAtURLMetadataFromIDContext(nullptr, nullptr, file, two, kFromPhone,
                                                                         nullptr);
        server->serviceAccountIncomingResourceAtURLMetadataFromIDContext(nullptr, nullptr, file, Value::dictionary(),
                                                                         kFromPhone, nullptr);
    });
    EXPECT_TRUE(sink.contains("Un-handled message type: (2)"));
    EXPECT_TRUE(sink.contains("nil messageType. metadata:"));
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(TPSServerTest, TheDaemonsDelaysComeFromItsDomainWithinBounds) {
    struct Case {
        Value value;
        int64_t seconds;
    } cases[] = {{Value(), 300}, {Value(2), 2}, {Value(-5), 0}, {Value("12"), 300}, {Value(1e30), 24 * 3600}};
    for (const auto &c : cases) {
        platform::prefs::setValue(platform::prefs::kTikoPreferencesSyncDomain, "PurgeRetryDelay", c.value);
        EXPECT_EQ(TPSServer::purgeRetryDelay(), c.seconds * 1'000'000'000) << c.value.description();
    }
}

namespace {

void writeText(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

std::string targetOf(const platform::Bytes &content) {
    TPSFileBackupMsg message;
    if (!message.readFromData(content)) return "(unreadable)";
    auto url = platform::runtime::cast<platform::archive::QFURL>(TPSKeyedArchiverUtil::unarchiveObjectOfClassesWithData(
        {platform::archive::QFURL::runtimeClass()}, message.fileURL()));
    return url ? url->absoluteString() : "(no url)";
}

}  // namespace

TEST_F(TPSServerTest, AFileBackupGoesAsAResourceOrAsTheMessageAloneAndOnlyForDeclaredPlainFiles) {
    start();
    const std::string one = root.resolve("/var/mobile/Library/Saved/one.plist");
    writeText(one, "one");
    writeText(root.resolve("/var/mobile/Library/SavedFolder/sub/two"), "two");
    writeText(root.resolve("/var/mobile/Library/SavedFolder/locked"), "c");
    ASSERT_EQ(platform::keystore::setProtectionClassOfPath(root.resolve("/var/mobile/Library/SavedFolder/locked"),
                                                           platform::keystore::kProtectionClassC),
              0);
    std::filesystem::create_directories(root.resolve("/var/mobile/Library/SavedFolder/dir"));
    std::filesystem::create_symlink(one, root.resolve("/var/mobile/Library/SavedFolder/link"));
    platform::log::MemorySink sink;

    struct Case {
        std::string path;
        bool sent;
        const char *logged;
    } cases[] = {
        {"/var/mobile/Library//Saved/./one.plist", true, nullptr},
        {"/var/mobile/Library/SavedFolder/sub/two", true, nullptr},
        {"/var/mobile/Library/SavedFolder/missing", true, nullptr},
        {"/var/mobile/Library/Other/x", false, "is not backup-able"},
        {"/var/mobile/Library/SavedFolder/../Other/x", false, "is not backup-able"},
        {"/var/mobile/Library/SavedFolder/locked", false, "has unsupported protection (3)"},
        {"/var/mobile/Library/SavedFolder/dir", false, "is a directory"},
        {"/var/mobile/Library/SavedFolder/link", false, "is not a regular file"},
        {"", false, "File path should not be nil"},
    };
    for (const auto &c : cases) {
        const size_t before = relay->all().size();
        bool sent = false;
        onQueue([&] { sent = server->backupFileAtPath(c.path); });
        EXPECT_EQ(sent, c.sent) << c.path;
        EXPECT_EQ(relay->all().size(), before + (c.sent ? 1 : 0)) << c.path;
        if (c.logged) {
            EXPECT_TRUE(sink.contains(c.logged)) << c.path;
        }
    }

    auto sent = relay->all();
    ASSERT_EQ(sent.size(), 3u);
    // An existing file: the file itself, with the message in its metadata.
    EXPECT_EQ(sent[0].resource, one);
    EXPECT_EQ(sent[0].priority, 100);
    EXPECT_EQ(sent[0].options.size(), 2u);
    EXPECT_EQ(sent[0].options.at(platform::relay::RLYSendMessageOptionQueueOneIdentifierKey),
              Value("FileBackup//var/mobile/Library/Saved/one.plist"));
    ASSERT_TRUE(sent[0].metadata.isDictionary());
    EXPECT_EQ(sent[0].metadata.asDictionary()->size(), 2u);
    EXPECT_EQ(*sent[0].metadata.get("type"), Value(int64_t(3)));
    EXPECT_EQ(targetOf(*sent[0].metadata.get("content")->asData()), "file:///var/mobile/Library/Saved/one.plist");
    // A missing one: the message alone, as type 3.
    EXPECT_TRUE(sent[2].resource.empty());
    EXPECT_EQ(sent[2].type, 3);
    EXPECT_EQ(sent[2].priority, 100);
    EXPECT_EQ(targetOf(sent[2].data), "file:///var/mobile/Library/SavedFolder/missing");
    int64_t type = -1;
    onQueue([&] { EXPECT_TRUE(server->database()->getMessageTypeForMessageID(&type, sent[0].identifier)); });
    EXPECT_EQ(type, kTPSMessageTypeFileBackup);

    // A failed delivery detaches the row; the next pass sends the file again.
    onQueue([&] {
        server->serviceAccountIdentifierDidSendWithSuccessError(
            nullptr, nullptr, sent[0].identifier, false,
            platform::Error::make(platform::relay::RLYErrorDomain, platform::relay::kRLYErrorNoDevice, "gone"));
        server->resendMessagesForMessageID(std::nullopt);
    });
    auto again = relay->all();
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[3].resource, one);
}

TEST_F(TPSServerTest, AFileSentBackIsRestoredWhereItIsDeclaredWithTheNoProtectionClass) {
    start();
    auto content = [](const std::string &path) {
        TPSFileBackupMsg message;
        message.setFileURL(TPSKeyedArchiverUtil::archiveObject(platform::archive::QFURL::fileURLWithPath(path)));
        return Value(message.data());
    };
    auto resource = [&](const std::string &name, const std::string &text) {
        const std::string path = root.path() + "/incoming/" + name;
        writeText(path, text);
        return path;
    };
    const std::string target = root.resolve("/var/mobile/Library/Saved/one.plist");
    writeText(target, "old");
    Value metadata = Value::dictionary();
    metadata.set("type", Value(3));
    metadata.set("content", content("/var/mobile/Library/Saved/one.plist"));
    const std::string received = resource("a", "restored");
    onQueue([&] {
        server->serviceAccountIncomingResourceAtURLMetadataFromIDContext(nullptr, nullptr, received, metadata, kFromPhone,
                                                                         nullptr);
    });
    EXPECT_EQ(corvel::testing::readFile(target), "restored");
    int protectionClass = -1;
    EXPECT_EQ(platform::keystore::getProtectionClassOfPath(target, &protectionClass, false), 0);
    EXPECT_EQ(protectionClass, platform::keystore::kProtectionClassD);

    // Outside what is declared, nothing is written.
    metadata.set("content", content("/var/mobile/Library/Other/x"));
    const std::string other = resource("b", "x");
    onQueue([&] {
        server->serviceAccountIncomingResourceAtURLMetadataFromIDContext(nullptr, nullptr, other, metadata, kFromPhone,
                                                                         nullptr);
    });
    EXPECT_FALSE(std::filesystem::exists(root.resolve("/var/mobile/Library/Other/x")));
    EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(TPSServerTest, OnlyTheActivePairedPhoneWritesSettingsOrFiles) {
    start();
    TPSUserDefaultsMsg message;
    message.setDomain("in");
    auto key = std::make_shared<TPSUserDefaultsMsgKey>();
    key->setKey("w");
    key->setValue(platform::plist::serialize(Value("from the wire"), platform::plist::Format::Binary));
    message.addKey(key);
    auto deliver = [&](const std::string &from) {
        auto action = relay->action(kTPSWireTypeUserDefaults);
        onQueue([&] { action(relay->incoming(kTPSWireTypeUserDefaults, message.data(), from)); });
    };
    const std::string target = root.resolve("/var/mobile/Library/Saved/one.plist");
    auto restore = [&](const std::string &from) {
        TPSFileBackupMsg backup;
        backup.setFileURL(TPSKeyedArchiverUtil::archiveObject(
            platform::archive::QFURL::fileURLWithPath("/var/mobile/Library/Saved/one.plist")));
        Value metadata = Value::dictionary();
        metadata.set("type", Value(3));
        metadata.set("content", Value(backup.data()));
        const std::string received = root.path() + "/incoming-" + std::to_string(from.size());
        std::filesystem::create_directories(root.path());
        std::ofstream(received) << "restored";
        onQueue([&] {
            server->serviceAccountIncomingResourceAtURLMetadataFromIDContext(nullptr, nullptr, received, metadata,
                                                                             from, nullptr);
        });
    };

    // Another paired device, and a message naming no sender: nothing changes.
    for (const std::string &from : {kFromOldPhone, std::string()}) {
        SCOPED_TRACE(from);
        deliver(from);
        restore(from);
        platform::prefs::synchronize("in");
        EXPECT_TRUE(platform::prefs::copyValue("in", "w").isNull());
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    deliver(kFromPhone);
    restore(kFromPhone);
    platform::prefs::synchronize("in");
    EXPECT_EQ(platform::prefs::copyValue("in", "w"), Value("from the wire"));
    EXPECT_EQ(corvel::testing::readFile(target), "restored");
}

TEST_F(TPSServerTest, AnEntitledClientsCallIsBoundedInKeysAndKeyLength) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                Value::Dictionary{{platform::prefs::kTPSClientEntitlement, Value(true)}}}}));
    TPSServer::Options options;
    options.relay = relay;
    options.launchEvents = false;
    options.settingsDirectory = root.path() + "/bundles";
    options.deviceRegistry = TPSDeviceRegistry::create([this] {
        std::lock_guard lock(deviceMutex);
        return paired;
    });
    options.unlockedSinceBoot = [] { return 1; };
    options.startupPassDelay = 1h;
    server = TPSServer::create(std::move(options));
    ASSERT_TRUE(server);
    platform::prefs::setValue("d", "a", Value(1));
    platform::log::MemorySink sink;

    std::set<std::string> many;
    for (size_t i = 0; i <= platform::prefs::kTPSMaxKeysPerCall; ++i) many.insert("k" + std::to_string(i));
    platform::prefs::TPSManager().synchronizeUserDefaultsDomainKeys("d", many);
    platform::prefs::TPSManager().synchronizeUserDefaultsDomainKeys("d", {std::string(1025, 'k')});
    // A call within the bounds, after both, reaches the relay.
    platform::prefs::TPSManager().synchronizeUserDefaultsDomainKeys("d", {"a"});
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        onQueue([] {});
        return relay->all().size() == 1;
    }));
    EXPECT_EQ(sink.count("should not be nil, and keys ((null)) should not be nil or empty."), 2u);
    EXPECT_EQ(relay->all()[0].options.at(platform::relay::RLYSendMessageOptionQueueOneIdentifierKey),
              Value("UserDefaults/d|a"));
}
