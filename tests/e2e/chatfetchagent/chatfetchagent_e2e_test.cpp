// chatfetchagent started by the launcher at a client's first request, loading
// from the loopback HTTPS server with and without the relay servers' trust
// check, cutting a client without the entitlement, and a client that ends
// without being taken for one that lacks it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>

#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/remoteurl/remote_url_connection.h"
#include "platform/remoteurl/remote_url_format.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/urlload/errors.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
using corvel::testing::TempRoot;
using platform::Value;
namespace fs = std::filesystem;
namespace remoteurl = platform::remoteurl;
namespace authorities = platform::trust::testing;

class ChatFetchAgentE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1);
        for (const char *program : {"corvel-notifyd", "chatfetchagent"})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, program, std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist",
                std::string(CORVEL_BIN_DIR) + "/" + program));
        grant(true);
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        server_ = std::make_unique<HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());
        HttpAnswer body;
        body.body.assign(64 * 1024, 'x');
        server_->route("/body", body);
        // Past what one answer of the agent may carry.
        HttpAnswer huge;
        huge.body.assign(17 * 1024 * 1024, 'y');
        server_->route("/huge", huge);
        launcher_ = ChildProcess::startWithOutputIn(launcherLog(), LAUNCHD_PATH);
        for (const char *service : {"com.ovrin.corvel-notifyd", remoteurl::kIMRemoteURLAgentServiceName})
            ASSERT_TRUE(corvel::testing::waitUntil(
                [&] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service)); }, 20s))
                << service;
    }
    void TearDown() override {
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
    }
    void grant(bool entitled) {
        Value::Dictionary mine;
        if (entitled) mine[remoteurl::kIMRemoteURLConnectionEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(), mine}, {fs::canonical(IPC_TEST_PEER_PATH).string(), mine}}));
    }
    std::string launcherLog() const { return root_.path() + "/launcher.log"; }
    remoteurl::IMRemoteURLResult fetch(bool requireRLYHost, bool publicAddressesOnly = false,
                                       const char *path = "/body") {
        std::promise<remoteurl::IMRemoteURLResult> done;
        auto request = platform::urlload::URLRequest(*platform::urlload::URL::fromString(server_->url(path)));
        auto connection = remoteurl::IMRemoteURLConnection::create(
            request, [&](const remoteurl::IMRemoteURLResult &r) { done.set_value(r); },
            platform::dispatch::Queue::createSerial("test.fetch"));
        connection->options().requireRLYHost = requireRLYHost;
        connection->options().publicAddressesOnly = publicAddressesOnly;
        connection->load();
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
        return future.valid() ? future.get() : remoteurl::IMRemoteURLResult{};
    }

    TempRoot root_;
    std::unique_ptr<HttpTestServer> server_;
    ChildProcess launcher_;
};

TEST_F(ChatFetchAgentE2E, LoadsWithTheRelayHostCheckAgainstItsAuthorities) {
    auto plain = fetch(false);
    EXPECT_EQ(plain.statusCode, 200);
    ASSERT_TRUE(plain.data);
    EXPECT_EQ(plain.data->size(), 64u * 1024);
    EXPECT_FALSE(plain.error);

    // No relay authority installed: the relay-host check refuses the server.
    auto refused = fetch(true);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.statusCode, 0);
    EXPECT_FALSE(refused.data);

    ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kRelayServerAnchorsFolder));
    auto pinned = fetch(true);
    EXPECT_EQ(pinned.statusCode, 200);
    EXPECT_FALSE(pinned.error);
    EXPECT_EQ(server_->requestCount("/body"), 2u);
}

// What relayfetchagent loads for the phone connects to public addresses
// only: the agent never reaches the loopback server for such a load.
TEST_F(ChatFetchAgentE2E, APublicAddressesOnlyLoadNeverReachesLoopback) {
    auto refused = fetch(false, true);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), platform::urlload::kURLErrorUnsupportedURL);
    EXPECT_EQ(refused.statusCode, 0);
    EXPECT_FALSE(refused.data);
    EXPECT_EQ(server_->requestCount("/body"), 0u);

    auto plain = fetch(false);
    EXPECT_EQ(plain.statusCode, 200);
    EXPECT_FALSE(plain.error);
    EXPECT_EQ(server_->requestCount("/body"), 1u);
}

TEST_F(ChatFetchAgentE2E, UnentitledClientIsCut) {
    grant(false);
    auto result = fetch(false);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), platform::urlload::kURLErrorNetworkConnectionLost);
    EXPECT_EQ(server_->requestCount("/body"), 0u);
}

// Once a client has ended it holds no entitlement, so the end of its
// connection must not be judged as a request.
TEST_F(ChatFetchAgentE2E, AnEntitledClientThatEndsIsNotDenied) {
    const std::string output = root_.path() + "/client.out";
    auto client = ChildProcess::startWithOutputIn(
        output, IPC_TEST_PEER_PATH, {"hold", remoteurl::kIMRemoteURLAgentServiceName, "no request"});
    // Answered (a message without a request is answered at once): the agent took it as entitled.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return corvel::testing::readFile(output) == "held\n"; }, 30s))
        << corvel::testing::readFile(output);
    client.signal(SIGKILL);
    ASSERT_TRUE(client.wait(10s));
    // A load of the test's own after it: the agent has long seen the end by then.
    EXPECT_EQ(fetch(false).statusCode, 200);
    EXPECT_EQ(corvel::testing::occurrences(corvel::testing::readFile(launcherLog()), "Denying nbx connection"), 0u)
        << corvel::testing::readFile(launcherLog());
}

// A body too large for one answer: the client hears of the failure instead
// of waiting for an answer that never comes, and the agent goes on serving.
TEST_F(ChatFetchAgentE2E, ABodyTooLargeForTheAnswerFailsTheLoad) {
    const auto start = std::chrono::steady_clock::now();
    auto huge = fetch(false, false, "/huge");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_TRUE(huge.error);
    EXPECT_EQ(huge.error->code(), platform::urlload::kURLErrorDataLengthExceedsMaximum);
    EXPECT_FALSE(huge.data);
    EXPECT_EQ(server_->requestCount("/huge"), 1u);

    auto plain = fetch(false);
    EXPECT_EQ(plain.statusCode, 200);
    EXPECT_FALSE(plain.error);
}

}  // namespace
