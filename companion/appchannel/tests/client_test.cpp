// The per-app client: its message window, its connections, and when its
// app counts as reachable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "companion/appchannel/acd_client.h"
#include "companion/appchannel/tests/fixtures.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/appconnect/ac_values.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appconnect/ac_sandbox.h"
#include "platform/sandbox/sandbox.h"
#include "tests/support/test_support.h"

using namespace companion;
using namespace appchanneltest;
namespace ac = platform::appconnect;
using platform::Value;

namespace {

constexpr const char *kPairing = "11111111-2222-3333-4444-555555555555";
constexpr const char *kCompanion = "com.example.companion";

// Runs a real client and monitor against an in-process registry, with the pairing source, the
// app's connection and the daemon core replaced by fakes that record what reaches them.
class ClientTest : public ::testing::Test {
  protected:
    // The registry service in process; this test installs the apps.
    void SetUp() override {
        // The policy names this test binary by its canonical path and must be written before a
        // test installs an application.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::canonical("/proc/self/exe").string(),
                    {{platform::appregistry::kInstallEntitlement, platform::Value(true)}}}}));
        registry = platform::appregistry::AppRegistryServer::createWithListener(platform::ipc::Listener::create(
            platform::appregistry::kServiceName, platform::dispatch::Queue::createSerial("test.appregistry")));
        ASSERT_TRUE(registry);
    }
    void TearDown() override {
        // The check covers a SetUp that stopped at an assertion before the registry was made.
        if (registry) registry->cancel();
    }
    // Pairing comes first so that the monitor's initial retrieval sees it. Set-up must also
    // complete when unpaired, which the reachability table relies on.
    void startMonitor(bool paired = true) {
        if (paired) pairing->pair(kPairing);
        ACDSystemMonitor::Options o;
        o.pairing = pairing;
        o.followPlatform = false;
        o.sleeper = [](std::chrono::seconds) {};
        monitor = ACDSystemMonitor::createWithOptions(o);
        ASSERT_TRUE(pumpUntil([&] { return monitor->initialSetUpComplete(); }));
    }
    // May return null, as for a connection without a bundle identifier, so callers assert on the
    // result. The fake core serves both as the client's core and as its delegate.
    std::shared_ptr<ACDClient> makeClient(std::shared_ptr<FakeConnection> c) {
        auto client = ACDClient::initWithCommunicationIDConnection(kCompanion, c, monitor, core);
        if (client) client->setDelegate(core);
        return client;
    }
    static platform::runtime::Id request() {
        return std::make_shared<ac::ACMessageRequest>(kPairing, ac::ACNewIdentifier(), platform::Bytes{1}, false, true);
    }

    // Declared first and so destroyed last, after the registry, monitor and core that may still
    // use the folder.
    corvel::testing::TempRoot root;
    std::shared_ptr<platform::appregistry::AppRegistryServer> registry;
    std::shared_ptr<FakePairing> pairing = std::make_shared<FakePairing>();
    std::shared_ptr<ACDSystemMonitor> monitor;
    std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
};

}  // namespace

// The window closes at ten outstanding messages but reopens only at six. The gap keeps the app
// from being told to resume after every single completion near the limit.
TEST_F(ClientTest, TheWindowClosesAtTenAndReopensAtSixOnce) {
    startMonitor();
    auto connection = std::make_shared<FakeConnection>("com.example.watch.extension");
    auto client = makeClient(connection);
    ASSERT_TRUE(client);
    // Each pair holds whether the message was accepted and whether another one may follow.
    std::vector<std::pair<bool, bool>> answers;
    auto send = [&] {
        client->sendMessageClientPairingIDAcceptanceHandler(request(), kPairing,
                                                            [&](bool a, bool more) { answers.emplace_back(a, more); });
    };
    for (int i = 0; i < 8; ++i) send();
    EXPECT_EQ(answers.back(), std::make_pair(true, true));  // the eighth: 8 outstanding
    send();
    EXPECT_EQ(answers.back(), std::make_pair(true, true));  // the ninth: 9 outstanding
    send();
    // The closing message is itself accepted; only the second value tells the app to stop.
    EXPECT_EQ(answers.back(), std::make_pair(true, false));  // the tenth closes the window
    send();
    EXPECT_EQ(answers.back(), std::make_pair(false, false));  // the eleventh is refused
    EXPECT_EQ(core->sent.size(), 10u);
    EXPECT_EQ(client->outstandingMessagesToSendCount(), 10);

    // Three completions take the count from 10 to 7, which is still above the reopening mark, so
    // the app hears nothing yet.
    for (int i = 0; i < 3; ++i) core->complete();
    EXPECT_EQ(connection->count("handleMessageSendingAllowed"), 0u);  // 7 outstanding
    core->complete();
    EXPECT_EQ(connection->count("handleMessageSendingAllowed"), 1u);  // 6 outstanding
    // A failed send frees its place too, taking the count from 6 to 5. The app was already told at
    // 6, so the notice does not repeat.
    core->complete(ac::acErrorWithCode(ac::ACErrorTransferTimedOut));
    EXPECT_EQ(connection->count("handleMessageSendingAllowed"), 1u);
    // One report for each of the five completions, the failed one included.
    EXPECT_EQ(connection->count("handleSentMessageWithIdentifier:error:"), 5u);
    EXPECT_TRUE(client->allowMessageSending());
}

TEST_F(ClientTest, AReplyCarriesItsErrorCodeAndARequestItsFlags) {
    startMonitor();
    auto client = makeClient(std::make_shared<FakeConnection>("com.example.watch.extension"));
    ASSERT_TRUE(client);
    auto reply = std::make_shared<ac::ACMessageResponse>(kPairing, ac::ACNewIdentifier(), platform::Bytes{9}, true);
    reply->setError(ac::acErrorWithCode(ac::ACErrorNotReachable));
    // The acceptance handler is optional: a null one must not stop the message from being sent.
    client->sendMessageClientPairingIDAcceptanceHandler(reply, kPairing, nullptr);
    client->sendMessageClientPairingIDAcceptanceHandler(request(), kPairing, nullptr);
    // Neither a request nor a reply: nothing is sent.
    client->sendMessageClientPairingIDAcceptanceHandler(std::make_shared<platform::runtime::QFString>("x"), kPairing,
                                                        nullptr);
    ASSERT_EQ(core->sent.size(), 2u);
    ACDProtoMessageResponse r;
    ASSERT_TRUE(r.readFromData(core->sent[0].data));
    EXPECT_TRUE(core->sent[0].isResponse);
    // The code of the not-reachable error set above, carried as a number in the encoded reply.
    EXPECT_EQ(r.errorCode(), 7007u);
    EXPECT_TRUE(r.dictionaryMessage());
    ACDProtoMessageRequest q;
    ASSERT_TRUE(q.readFromData(core->sent[1].data));
    EXPECT_FALSE(core->sent[1].isResponse);
    EXPECT_TRUE(q.expectsResponse());
    EXPECT_TRUE(q.hasIsInUse());
    EXPECT_EQ(q.version(), 1u);
}

// Replacing a connection invalidates the old one, whose late invalidation callback must not be
// taken for the loss of the new one.
TEST_F(ClientTest, AStaleInvalidationChangesNothing) {
    startMonitor();
    auto first = std::make_shared<FakeConnection>("com.example.watch.extension");
    auto client = makeClient(first);
    ASSERT_TRUE(client);
    auto second = std::make_shared<FakeConnection>("com.example.watch.extension");
    client->setConnection(second);
    EXPECT_TRUE(first->invalidated_);  // replacing invalidates the old one
    // Gives the old connection's callback time to arrive; without this the two checks below could
    // pass before it had run.
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(client->connection(), second);
    EXPECT_EQ(core->disconnects, 0);

    // Now the current connection goes, so the client must drop it and tell the core exactly once.
    second->invalidate();
    ASSERT_TRUE(pumpUntil([&] { return core->disconnects == 1; }));
    EXPECT_FALSE(client->connection());
}

TEST_F(ClientTest, AConnectionWithoutBundleIdentifierMakesNoClient) {
    startMonitor();
    EXPECT_FALSE(makeClient(std::make_shared<FakeConnection>("")));
}

TEST_F(ClientTest, CancelsGoThroughTheCoreAsThisClientsOwn) {
    startMonitor();
    auto client = makeClient(std::make_shared<FakeConnection>("com.example.watch.extension"));
    ASSERT_TRUE(client);
    client->sendMessageClientPairingIDAcceptanceHandler(request(), kPairing, nullptr);
    client->sendMessageClientPairingIDAcceptanceHandler(request(), kPairing, nullptr);
    client->cancelAllOutstandingMessages();
    // Each entry pairs a message identifier with its owner. The owner is the client's
    // communication ID, which keeps one app's cancel apart from another's messages.
    ASSERT_EQ(core->cancelled.size(), 2u);
    for (auto &[id, owner] : core->cancelled) EXPECT_EQ(owner, kCompanion);
    // Cancelled messages leave the window at once, without waiting for the core to complete them.
    EXPECT_EQ(client->outstandingMessagesToSendCount(), 0);
}

TEST_F(ClientTest, ReachabilityAndBackground) {
    struct Case {
        const char *what;
        bool alwaysReachable, paired, connected, unlocked;
        // A bit set of UI states: in the rows below 1 is foreground, 4 a notification being
        // created and 8 running in the background.
        int64_t uiFlags;
        bool privileged;
        bool reachable, background;
    };
    // Without the entitlement, reachable needs paired, connected and unlocked together, plus
    // either a UI flag or privilege. Background follows the UI flags alone: true exactly in the
    // rows where they are 0, even when the app is unreachable.
    const std::vector<Case> cases{
        {"always reachable while unpaired", true, false, false, false, 0, false, true, true},
        {"always reachable in the background", true, true, true, true, 0, false, true, true},
        {"foreground, paired, connected, unlocked", false, true, true, true, 1, false, true, false},
        {"background, privileged", false, true, true, true, 0, true, true, true},
        {"background, not privileged", false, true, true, true, 0, false, false, true},
        {"running in the background counts as foreground", false, true, true, true, 8, false, true, false},
        {"notification being created", false, true, true, true, 4, false, true, false},
        {"phone not unlocked since boot", false, true, true, false, 1, false, false, false},
        {"phone not connected", false, true, false, true, 1, false, false, false},
        {"unpaired", false, false, true, true, 1, false, false, false},
    };
    // The client is known by its companion's ID while the UI-state feed uses the wrist app's ID;
    // this record links the two.
    platform::appregistry::ApplicationRecord app;
    app.bundleID = "com.example.watch";
    app.companionAppIdentifier = kCompanion;
    app.wristKitVersion = 2;
    ASSERT_TRUE(platform::appregistry::installApplication(app));
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new source for each row, because startMonitor only ever pairs: a reused one would
        // still be paired in the unpaired row.
        pairing = std::make_shared<FakePairing>();
        startMonitor(c.paired);
        monitor->setActiveDeviceConnected(c.connected);
        monitor->setRemoteFirstUnlocked(c.unlocked);
        std::vector<std::string> ents;
        if (c.alwaysReachable) ents.push_back(ac::ACServiceAlwaysReachableEntitlement);
        // A new core starts the count of reachability changes at zero for each row.
        core = std::make_shared<FakeCore>();
        auto client = makeClient(std::make_shared<FakeConnection>("com.example.watch.extension", ents));
        ASSERT_TRUE(client);
        client->setPrivileged(c.privileged);
        // Held true in every row, so the results differ only through the columns of the table.
        client->setCounterpartCanEstablishNBXConnection(true);
        // The UI-state feed names the wrist app of the companion.
        Value flags = Value::dictionary();
        // Spells the bits out as a dictionary of booleans keyed by number: 8 becomes "1", "2" and
        // "4" false and "8" true.
        for (int64_t f : {1, 2, 4, 8}) flags.set(std::to_string(f), Value((c.uiFlags & f) != 0));
        client->systemObserverZidizAppUIStatesChanged(Value(Value::Dictionary{{"com.example.watch", flags}}));
        EXPECT_EQ(client->reachable(), c.reachable);
        EXPECT_EQ(client->background(), c.background);
        // The delegate hears each change once.
        EXPECT_EQ(core->reachabilityChanges, c.reachable ? 1 : 0);
        // The client goes before the monitor it was built on, and both go before the next row
        // makes new ones.
        client.reset();
        monitor.reset();
    }
}

TEST_F(ClientTest, FilesAndUserInfoTheAppNamesNeedATokenForThatFileAndThisProcess) {
    startMonitor();
    auto client = makeClient(std::make_shared<FakeConnection>("com.example.watch.extension"));
    ASSERT_TRUE(client);
    // Both files exist, so a refusal comes from the token and not from a missing file.
    const std::string mine = root.path() + "/mine.dat", other = root.path() + "/other.dat";
    std::ofstream(mine) << "data";
    std::ofstream(other) << "data";
    const std::string token = ac::ACIssueSandboxTokenForFile(mine);
    ASSERT_FALSE(token.empty());
    struct Case {
        const char *what;
        std::string path, token;
        int64_t code;
    };
    // The error code shows how far a transfer got: the generic error means it passed the token
    // check and reached the core, while access denied means it was stopped before. The folder row
    // has a token issued for that very path, so it is refused for not being a file.
    const std::vector<Case> cases{
        {"its own file with its token: through to the core", mine, token, ac::ACErrorGeneric},
        {"another file with that token", other, token, ac::ACErrorFileAccessDenied},
        {"a token made for another process", mine, ac::ACIssueSandboxTokenForFileAndProcessID(mine, getpid() + 1),
         ac::ACErrorFileAccessDenied},
        {"no token", mine, "", ac::ACErrorFileAccessDenied},
        {"text that is no token", mine, "sbx1;x;y;z", ac::ACErrorFileAccessDenied},
        {"a folder", root.path(), ac::ACIssueSandboxTokenForFile(root.path()), ac::ACErrorFileAccessDenied},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Empty until the handler runs, and 0 if it reports no error, so a missing answer and an
        // unexpected success both fail the comparison. The handlers have to answer before the
        // calls return.
        std::optional<int64_t> fileCode, userInfoCode;
        client->transferFileSandboxTokenClientPairingIDErrorHandler(
            Value(Value::Dictionary{{ac::kTransferFileURLKey, Value(c.path)},
                                    {ac::kTransferIdentifierKey, Value(ac::ACNewIdentifier())}}),
            c.token, kPairing, [&](const auto &e) { fileCode = e ? e->code() : 0; });
        // User info carries the two parts the other way round: the token sits in the dictionary
        // and the path is an argument.
        client->transferUserInfoWithURLClientPairingIDErrorHandler(
            Value(Value::Dictionary{{ac::kTransferIdentifierKey, Value(ac::ACNewIdentifier())},
                                    {ac::kTransferSandboxTokenKey, Value(c.token)}}),
            c.path, kPairing, [&](const auto &e) { userInfoCode = e ? e->code() : 0; });
        EXPECT_EQ(fileCode, c.code);
        EXPECT_EQ(userInfoCode, c.code);
    }
    // Nothing stays consumed once each transfer is done with its file.
    for (auto &r : platform::sandbox::consumedExtensions()) EXPECT_TRUE(r.released) << r.path;
}
