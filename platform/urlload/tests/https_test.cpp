// URL sessions against the loopback test server over TLS: the server's
// certificate is checked against the trust anchors under the data root.

#include <gtest/gtest.h>

#include "platform/urlload/session.h"
#include "platform/urlload/tests/recorder.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_support.h"

namespace platform::urlload {
namespace {

using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
using corvel::testing::TempRoot;
using corvel::testing::TestAuthority;
using corvel::testing::TestCertificate;
using testing::Recorder;

class HttpsTest : public ::testing::Test {
  protected:
    TempRoot root;
    TestAuthority authority;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    void SetUp() override { ASSERT_TRUE(authority.installAsAnchor()); }

    std::unique_ptr<HttpTestServer> serverWith(const TestCertificate &cert) {
        HttpTestServer::Options options;
        options.https = true;
        options.certificatePEM = cert.certificatePEM;
        options.privateKeyPEM = cert.privateKeyPEM;
        auto server = std::make_unique<HttpTestServer>(options);
        EXPECT_TRUE(server->listening());
        server->route("/hello", HttpAnswer::text(200, "hello over tls"));
        return server;
    }

    // Runs one data task through a delegate session; the task's own check, if any, first.
    std::shared_ptr<URLSessionTask> run(HttpTestServer &server,
                                        std::function<bool(const ServerTrust &)> check = nullptr) {
        auto session = URLSession::sessionWithConfigurationDelegateDelegateQueue(
            URLSessionConfiguration::defaultSessionConfiguration(), recorder, nullptr);
        auto task = session->dataTaskWithURL(*URL::fromString(server.url("/hello")));
        if (check) task->setServerTrustCheck(check);
        task->resume();
        EXPECT_TRUE(recorder->waitForCompletion(task));
        session->finishTasksAndInvalidate();
        return task;
    }
};

TEST_F(HttpsTest, CertificateOfTheTrustedAuthorityIsAccepted) {
    auto server = serverWith(authority.issue("loopback", {"127.0.0.1"}));
    auto task = run(*server);
    auto log = recorder->log(task);
    ASSERT_FALSE(log.error) << log.error->description();
    EXPECT_EQ(std::string(log.body.begin(), log.body.end()), "hello over tls");
    EXPECT_GT(task->timingData().secureConnectionStart, 0);
}

TEST_F(HttpsTest, UntrustedCertificatesAreRefusedWithTheirCodes) {
    TestAuthority stranger("Stranger Authority");
    struct Case {
        const char *name;
        TestCertificate cert;
        int64_t code;
    } cases[] = {
        {"unknown authority", stranger.issue("loopback", {"127.0.0.1"}), kURLErrorServerCertificateHasUnknownRoot},
        {"other name", authority.issue("elsewhere", {"elsewhere.local"}), kURLErrorServerCertificateUntrusted},
        {"expired", authority.issue("loopback", {"127.0.0.1"}, TestAuthority::Usage::Server,
                                    {std::chrono::hours(-48), std::chrono::hours(-24)}),
         kURLErrorServerCertificateHasBadDate},
        {"not yet valid", authority.issue("loopback", {"127.0.0.1"}, TestAuthority::Usage::Server,
                                          {std::chrono::hours(24), std::chrono::hours(48)}),
         kURLErrorServerCertificateNotYetValid},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serverWith(c.cert);
        auto task = run(*server);
        auto log = recorder->log(task);
        ASSERT_TRUE(log.error);
        EXPECT_EQ(log.error->code(), c.code) << log.error->description();
        EXPECT_TRUE(log.body.empty());
        EXPECT_EQ(server->requestCount("/hello"), 0u);  // no request went out
    }
}

TEST_F(HttpsTest, TheTasksOwnCheckAddsToThePlatformsAndSeesTheChain) {
    TestCertificate cert = authority.issue("loopback", {"127.0.0.1"});
    auto server = serverWith(cert);
    ServerTrust seen;
    auto accepted = run(*server, [&](const ServerTrust &t) {
        seen = t;
        return true;
    });
    EXPECT_FALSE(recorder->log(accepted).error);
    EXPECT_EQ(seen.host, "127.0.0.1");
    EXPECT_EQ(seen.port, server->port());
    ASSERT_FALSE(seen.certificateChain.empty());
    EXPECT_EQ(seen.certificateChain[0], cert.certificateDER);

    auto refused = run(*server, [](const ServerTrust &) { return false; });
    ASSERT_TRUE(recorder->log(refused).error);
    EXPECT_EQ(recorder->log(refused).error->code(), kURLErrorServerCertificateUntrusted);

    // Its own check cannot let through what the platform refuses.
    TestAuthority stranger("Stranger Authority");
    auto other = serverWith(stranger.issue("loopback", {"127.0.0.1"}));
    bool asked = false;
    auto stillRefused = run(*other, [&](const ServerTrust &) {
        asked = true;
        return true;
    });
    EXPECT_FALSE(asked);
    EXPECT_EQ(recorder->log(stillRefused).error->code(), kURLErrorServerCertificateHasUnknownRoot);
}

}  // namespace
}  // namespace platform::urlload
