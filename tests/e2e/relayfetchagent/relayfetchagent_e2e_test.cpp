// relayfetchagent as the launcher starts it at a client's first request:
// with the simulated phone nearby the request goes to the phone over
// corvel-relayd (the test plays the phone's side, which loads the URL from
// the loopback HTTPS server and answers); with the phone out of range it is
// loaded through chatfetchagent with the relay-host check against the test
// authority.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>

#include "platform/ipc/service_address.h"
#include "platform/relay/relay_constants.h"
#include "platform/remoteurl/relay_url_messages.h"
#include "platform/remoteurl/remote_url_connection.h"
#include "platform/remoteurl/remote_url_format.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/urlload/archived_objects.h"
#include "platform/urlload/session.h"
#include "platform/value/plist.h"
#include "tests/support/http_test_server.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
using corvel::testing::occurrences;
using corvel::testing::TempRoot;
using platform::Bytes;
using platform::Value;
namespace fs = std::filesystem;
namespace remoteurl = platform::remoteurl;
namespace urlload = platform::urlload;
namespace authorities = platform::trust::testing;

// The entitlement policy is keyed by a program's resolved path, so every key goes through here:
// "/proc/self/exe" becomes the real path of this test's binary. fs::canonical throws when the path
// does not exist, so a program that was not built ends SetUp with an exception.
std::string canonical(const std::string &path) { return fs::canonical(path).string(); }

// What relayfetchagent logs once its relay client hears the phone is not
// nearby.
constexpr const char *kHeardPhoneGone = "Paired device nearby: NO";

// SetUp writes the policy and the trust anchors into root_ before it starts any process, then
// brings up the HTTPS server, the relay with a paired phone, and the launcher last. The test body
// runs once both agents' sockets accept. fetch() is the client's side, paired_.phone the far side,
// and launcherLog_ the way to see what the agents did.
class RelayFetchAgentE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        // A reference into the policy, so the lines below add to this test's own entry beside
        // those made for the simulator. The test needs entitlements of its own because it pairs
        // the phone and calls the agent from its own process.
        auto &self = policy[canonical("/proc/self/exe")];
        self[platform::relay::kTRRegistryEntitlement] = Value(true);
        self[platform::relay::kTRPairingEntitlement] = Value(true);
        self[remoteurl::kRLYRemoteURLConnectionEntitlement] = Value(true);
        for (const char *program : {"relayfetchagent", "chatfetchagent"}) {
            // Each agent runs under the entitlements of its own deliverables folder, not a list
            // made up here, so a right the agent needs but its plist does not grant makes the test
            // fail.
            auto entitlements = platform::plist::readFile(std::string(CORVEL_DELIVERABLES_DIR) + "/" + program +
                                                          "/entitlements.plist");
            // A failed ASSERT returns from SetUp; the test body is then skipped, but TearDown
            // still runs.
            ASSERT_TRUE(entitlements && entitlements->asDictionary());
            policy[canonical(std::string(CORVEL_BIN_DIR) + "/" + program)] = *entitlements->asDictionary();
        }
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, policy));
        // The same test root goes into both folders: one serves ordinary server checks, the other
        // the relay-host check that the load out of range must pass.
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kRelayServerAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        https_ = std::make_unique<HttpTestServer>(options);
        ASSERT_TRUE(https_->listening());
        // Both loads of the test ask for this one path, and the server's count of requests for it
        // tells them apart.
        https_->route("/body", HttpAnswer::text(200, "from the server"));
        ASSERT_TRUE(paired_.start(root_, RELAYD_PATH, PHONE_SIM_PATH));
        for (const char *program : {"relayfetchagent", "chatfetchagent"})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, program, std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist",
                std::string(CORVEL_BIN_DIR) + "/" + program));
        launcherLog_ = root_.path() + "/launcher.log";
        // The output goes to a file because the test reads it while the launcher runs, both to
        // wait for an agent's log line and to explain a failure.
        launcher_ = ChildProcess::startWithOutputIn(launcherLog_, LAUNCHD_PATH);
        // The services are waited for one after the other with 20 seconds each, so the loop may
        // take up to 40 seconds; the name streamed after the assertion tells which one did not
        // come up.
        for (const char *service : {remoteurl::kRLYRemoteURLConnectionDaemonAuthGrantPortName,
                                    remoteurl::kIMRemoteURLAgentServiceName})
            ASSERT_TRUE(corvel::testing::waitUntil(
                [&] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service)); }, 20s))
                << service;
    }
    void TearDown() override {
        // False when SetUp returned before starting the launcher. Otherwise the launcher is ended
        // and waited for before the relay and the phone it works with go away.
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
        paired_.stop();
    }
    // Starts a load through relayfetchagent; the future holds its answer.
    std::future<remoteurl::IMRemoteURLResult> fetch(bool requireRLYHost) {
        // A promise can be moved but not copied, so the handler shares it through a pointer, which
        // also keeps it alive after fetch() returns. Each call makes a new one, as setting a
        // promise twice throws.
        auto done = std::make_shared<std::promise<remoteurl::IMRemoteURLResult>>();
        auto future = done->get_future();
        // Held in the fixture so that the connection outlives this method while the load is under
        // way; the next fetch() replaces it. The URL is dereferenced unchecked, so it must parse.
        connection_ = remoteurl::IMRemoteURLConnection::create(
            urlload::URLRequest(*urlload::URL::fromString(https_->url("/body"))),
            [done](const remoteurl::IMRemoteURLResult &r) { done->set_value(r); },
            platform::dispatch::Queue::createSerial("test.fetch"), remoteurl::kRLYRemoteURLConnectionDaemonAuthGrantPortName);
        // Set before load(), so that the request carries it; the test reads the flag back from the
        // message the phone gets.
        connection_->options().requireRLYHost = requireRLYHost;
        connection_->load();
        return future;
    }

    // Declared first and so destroyed last, after the members whose processes and files live under
    // it.
    TempRoot root_;
    corvel::testing::PairedPhone paired_;
    std::unique_ptr<HttpTestServer> https_;
    ChildProcess launcher_;
    std::string launcherLog_;
    std::shared_ptr<remoteurl::IMRemoteURLConnection> connection_;
};

// The same URL is fetched twice with the same options, and just the phone's range differs. The
// request count shows each step: 1 after the test has loaded it in the phone's place, 2 after the
// load that went without the phone.
TEST_F(RelayFetchAgentE2E, ThroughTheNearbyPhoneThenThroughChatfetchagent) {
    auto answer = fetch(true);
    // The phone's side: the load request, loaded there, answered.
    auto request = paired_.phone->waitForMessage(remoteurl::kRLYRemoteURLConnectionRelayService, std::nullopt, {}, 30s);
    ASSERT_TRUE(request) << corvel::testing::readFile(launcherLog_);
    auto message = remoteurl::RLYRemoteURLDecodeMessage(request->body);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->get(remoteurl::RLYRemoteURLConnectionKeyCommand)->uintValue(), 1u);
    // The true given to fetch() has come through the agent and the relay unchanged.
    EXPECT_TRUE(message->get(remoteurl::RLYRemoteURLConnectionKeyRequireRLYHost)->boolValue());
    auto loaded = urlload::unarchiveURLRequest(*message->get(remoteurl::RLYRemoteURLConnectionKeyRequest)->asData());
    ASSERT_TRUE(loaded);
    // The handler below captures this by reference, so the body must not leave before the handler
    // has filled it; the get() further down holds it here until then.
    std::promise<std::pair<std::optional<Bytes>, std::optional<urlload::URLResponse>>> phoneLoad;
    auto task = urlload::URLSession::sharedSession()->dataTaskWithRequestCompletionHandler(
        *loaded, [&](std::optional<Bytes> data, std::optional<urlload::URLResponse> response, std::optional<platform::Error>) {
            phoneLoad.set_value({data, response});
        });
    task->resume();
    auto [body, response] = phoneLoad.get_future().get();
    // The reply dereferences both, so a load that gave no data or no response must stop here.
    ASSERT_TRUE(body && response);
    // The reply carries the request's own unique ID, which ties it to the load the agent has
    // waiting. The URL and error fields are sent as empty data rather than left out.
    const Value reply = Value::Dictionary{
        {remoteurl::RLYRemoteURLConnectionKeyCommand, Value(remoteurl::kRLYRemoteURLCommandLoadResponse)},
        {remoteurl::RLYRemoteURLConnectionKeyUniqueID,
         Value(message->get(remoteurl::RLYRemoteURLConnectionKeyUniqueID)->stringValue())},
        {remoteurl::RLYRemoteURLConnectionKeyHeaders, Value(*urlload::archiveURLResponse(*response))},
        {remoteurl::RLYRemoteURLConnectionKeyURL, Value(Bytes{})},
        {remoteurl::RLYRemoteURLConnectionKeyResponseStatusCode, Value(response->statusCode())},
        {remoteurl::RLYRemoteURLConnectionKeyResultData, Value(*body)},
        {remoteurl::RLYRemoteURLConnectionKeyResponseError, Value(Bytes{})}};
    ASSERT_TRUE(paired_.phone->send(remoteurl::kRLYRemoteURLConnectionRelayService, 2, 0,
                                    *remoteurl::RLYRemoteURLEncodeMessage(reply)));
    // Waiting with a limit first keeps a lost answer from hanging the test, as get() alone would
    // block for good.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    auto result = answer.get();
    EXPECT_EQ(result.statusCode, 200);
    const std::string expected = "from the server";
    EXPECT_EQ(result.data, Bytes(expected.begin(), expected.end()));
    // One request in all: the load made here in the phone's place. Had the agent also loaded the
    // URL itself, the count would be 2.
    EXPECT_EQ(https_->requestCount("/body"), 1u);

    // Out of range: loaded on the wrist through chatfetchagent, the server
    // checked against the relay servers' authority.
    // Until relayfetchagent's own relay client has heard the phone leave, a
    // load would go to the phone that is gone and wait in the relay's queue:
    // wait for the agent to tell it heard (another client hearing it first
    // says nothing of the agent's).
    const auto heardGone = [&] { return occurrences(corvel::testing::readFile(launcherLog_), kHeardPhoneGone); };
    // Read before the phone leaves, since the log may already hold such a line. With 1 counted
    // here, the wait below needs a second; looking for the text alone would pass at once on the
    // old line.
    const size_t heardBefore = heardGone();
    ASSERT_TRUE(paired_.phone->setInRange(false));
    ASSERT_TRUE(paired_.phone->waitConnected(false));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return heardGone() > heardBefore; }, 20s))
        << corvel::testing::readFile(launcherLog_);
    // Still asks for the relay-host check, which now falls to the wrist's own load.
    auto direct = fetch(true);
    ASSERT_EQ(direct.wait_for(30s), std::future_status::ready) << corvel::testing::readFile(launcherLog_);
    auto directResult = direct.get();
    EXPECT_EQ(directResult.statusCode, 200) << corvel::testing::readFile(launcherLog_);
    EXPECT_FALSE(directResult.error);
    // The count went from 1 to 2, so the second answer came from the server and was not a repeat
    // of the phone's.
    EXPECT_EQ(https_->requestCount("/body"), 2u);
}

}  // namespace
