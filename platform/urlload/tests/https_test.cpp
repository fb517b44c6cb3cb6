// URL sessions against the loopback test server over TLS: the server's
// certificate is checked by the trust service against the system anchors
// under the data root.

#include <gtest/gtest.h>

#include <mutex>

#include "platform/trust/certificate_builder.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/urlload/session.h"
#include "platform/urlload/tests/recorder.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace platform::urlload {
namespace {

using corvel::testing::HttpAnswer;
using corvel::testing::HttpTestServer;
using corvel::testing::TempRoot;
using testing::Recorder;
namespace authorities = trust::testing;

// What the test server needs for TLS; the chain has the server's own certificate first, then its
// issuer's.
struct ServerCertificate {
    std::string chainPEM, keyPEM;
};

ServerCertificate fromAuthorities(const std::string &name) {
    return {authorities::readText(authorities::authorityFile(name, "-chain.pem")),
            authorities::readText(authorities::authorityFile(name, ".key.pem"))};
}

// A server certificate the intermediate authority issues now, for cases the
// build's set does not hold.
ServerCertificate issued(std::vector<std::string> dnsNames, std::vector<std::string> ips, double startInDays) {
    // The template starts with what the cases share: a fresh P-256 key and usage limited to server
    // authentication. Names and dates come from the caller, so a case can be wrong in just one of
    // them.
    trust::CertificateTemplate t;
    t.commonName = "issued for a test";
    t.subjectKey = crypto::Key::generateEC(crypto::Curve::kP256);
    t.keyUsage = trust::kKeyUsageDigitalSignature;
    t.extendedKeyUsage = {trust::kOIDServerAuth};
    t.dnsNames = std::move(dnsNames);
    t.ipAddresses = std::move(ips);
    double now = Value::Date::now().secondsSinceReference;
    // Dates are in seconds, with the start set an hour early so that 0 means valid already. With
    // startInDays 0 the certificate runs from an hour ago to 10 days ahead; with 2 it starts 47
    // hours from now and ends after 12 days.
    t.notValidBefore = {now + startInDays * 86400 - 3600};
    t.notValidAfter = {now + (startInDays + 10) * 86400};
    auto issuer = authorities::authorityCertificate("intermediate-ca");
    auto cert = trust::issueCertificate(t, issuer.get(), *authorities::authorityKey("intermediate-ca"));
    EXPECT_TRUE(cert);
    // The issuer is appended because only the root is installed as an anchor; the client needs the
    // intermediate from the server to build a path up to it.
    return {cert->pem() + issuer->pem(), *t.subjectKey->pem()};
}

class HttpsTest : public ::testing::Test {
  protected:
    TempRoot root;
    // One recorder serves several runs within a test, which works because it keeps its logs by
    // task.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    // A fatal failure here keeps the test body from running, so a missing anchor does not show up
    // as a row of refused certificates.
    void SetUp() override { ASSERT_TRUE(authorities::installAnchor("root-ca", trust::kSystemAnchorsFolder)); }

    // A new server for each certificate, so its request counts start at zero too.
    std::unique_ptr<HttpTestServer> serverWith(const ServerCertificate &cert) {
        HttpTestServer::Options options;
        options.https = true;
        options.certificatePEM = cert.chainPEM;
        options.privateKeyPEM = cert.keyPEM;
        auto server = std::make_unique<HttpTestServer>(options);
        EXPECT_TRUE(server->listening());
        server->route("/hello", HttpAnswer::text(200, "hello over tls"));
        return server;
    }

    // One data task through a delegate session, with the task's own check if given.
    std::shared_ptr<URLSessionTask> run(HttpTestServer &server, const std::string &host = "127.0.0.1",
                                        std::function<bool(const ServerTrust &)> check = nullptr) {
        auto session = URLSession::sessionWithConfigurationDelegateDelegateQueue(
            URLSessionConfiguration::defaultSessionConfiguration(), recorder, nullptr);
        std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/hello";
        auto task = session->dataTaskWithURL(*URL::fromString(url));
        // Set before resume, since the handshake that consults the check can begin as soon as the
        // task runs.
        if (check) task->setServerTrustCheck(check);
        task->resume();
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns one.
        EXPECT_TRUE(recorder->waitForCompletion(task));
        session->finishTasksAndInvalidate();
        return task;
    }
};

TEST_F(HttpsTest, CertificateOfTheTrustedAuthorityIsAccepted) {
    auto server = serverWith(fromAuthorities("server"));
    // The same certificate has to hold for an IP address and for a DNS name, which are matched
    // against different entries of it.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto task = run(*server, host);
        auto log = recorder->log(task);
        ASSERT_FALSE(log.error) << log.error->description();
        EXPECT_EQ(std::string(log.body.begin(), log.body.end()), "hello over tls");
        EXPECT_GT(task->timingData().secureConnectionStart, 0);
    }
}

TEST_F(HttpsTest, UntrustedCertificatesAreRefusedWithTheirCodes) {
    struct Case {
        const char *name;
        ServerCertificate cert;
        int64_t code;
    } cases[] = {
        {"unknown authority", fromAuthorities("unknown-server"), kURLErrorServerCertificateHasUnknownRoot},
        {"other name", issued({"elsewhere.local"}, {}, 0), kURLErrorServerCertificateUntrusted},
        {"expired", fromAuthorities("expired-server"), kURLErrorServerCertificateHasBadDate},
        {"not yet valid", issued({}, {"127.0.0.1"}, 2), kURLErrorServerCertificateNotYetValid},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto server = serverWith(c.cert);
        auto task = run(*server);
        auto log = recorder->log(task);
        // Fatal, as the next line reads the error's code.
        ASSERT_TRUE(log.error);
        EXPECT_EQ(log.error->code(), c.code) << log.error->description();
        EXPECT_TRUE(log.body.empty());
        EXPECT_EQ(server->requestCount("/hello"), 0u);  // no request went out
    }
}

TEST_F(HttpsTest, TheTasksOwnCheckAddsToThePlatformsAndSeesTheChain) {
    auto server = serverWith(fromAuthorities("server"));
    // Filled in by the check while run waits for the task, and read only after run has returned.
    ServerTrust seen;
    auto accepted = run(*server, "127.0.0.1", [&](const ServerTrust &t) {
        seen = t;
        return true;
    });
    EXPECT_FALSE(recorder->log(accepted).error);
    EXPECT_EQ(seen.host, "127.0.0.1");
    EXPECT_EQ(seen.port, server->port());
    // The check is given the chain as well as the host and port, with the server's own certificate
    // at index 0.
    ASSERT_EQ(seen.certificateChain.size(), 2u);
    EXPECT_TRUE(*seen.certificateChain[0] == *authorities::authorityCertificate("server"));

    auto refused = run(*server, "127.0.0.1", [](const ServerTrust &) { return false; });
    ASSERT_TRUE(recorder->log(refused).error);
    // A refusal by the task's check is reported with the same code as a name mismatch, so the code
    // alone does not tell the two apart.
    EXPECT_EQ(recorder->log(refused).error->code(), kURLErrorServerCertificateUntrusted);

    // Its own check cannot let through what the platform refuses.
    auto other = serverWith(fromAuthorities("unknown-server"));
    // Shows the order of the two checks: the platform's comes first and its refusal ends the
    // matter, so the task's check is not even called and its true counts for nothing.
    bool asked = false;
    auto stillRefused = run(*other, "127.0.0.1", [&](const ServerTrust &) {
        asked = true;
        return true;
    });
    EXPECT_FALSE(asked);
    EXPECT_EQ(recorder->log(stillRefused).error->code(), kURLErrorServerCertificateHasUnknownRoot);
}

// A connection another task of the session left open is not taken on a
// redirect by a task with its own check: the check sees the server it goes to.
TEST_F(HttpsTest, TheTasksOwnCheckSeesTheServerARedirectTakesItTo) {
    auto server = serverWith(fromAuthorities("server"));
    const std::string port = std::to_string(server->port());
    // The redirect leads back to the same server and port, but by the name localhost instead of
    // 127.0.0.1. The change of host is what calls for another connection, and so for another
    // check.
    server->route("/away", HttpAnswer::text(302, "").header("Location", "https://localhost:" + port + "/hello"));
    auto session = URLSession::sessionWithConfigurationDelegateDelegateQueue(
        URLSessionConfiguration::defaultSessionConfiguration(), recorder, nullptr);
    // This task has no check of its own. It runs to its end first, so that the session may hold an
    // open connection to localhost when the checked task is redirected there.
    auto plain = session->dataTaskWithURL(*URL::fromString("https://localhost:" + port + "/hello"));
    plain->resume();
    ASSERT_TRUE(recorder->waitForCompletion(plain));
    ASSERT_FALSE(recorder->log(plain).error);

    // Guards seen, which the check fills from outside the test's own thread.
    std::mutex m;
    std::vector<std::string> seen;
    // Made in the same session as the plain task; in another one there would be no earlier
    // connection to be tempted by.
    auto checked = session->dataTaskWithURL(*URL::fromString("https://127.0.0.1:" + port + "/away"));
    checked->setServerTrustCheck([&](const ServerTrust &t) {
        std::lock_guard lock(m);
        seen.push_back(t.host);
        // Accepts the first server and refuses the one the redirect names. The request for /away
        // therefore goes through, and the task then fails on localhost.
        return t.host == "127.0.0.1";
    });
    checked->resume();
    ASSERT_TRUE(recorder->waitForCompletion(checked));
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(recorder->log(checked).error) << "the redirect's server was never checked";
    EXPECT_EQ(recorder->log(checked).error->code(), kURLErrorServerCertificateUntrusted);
    std::lock_guard lock(m);
    // Both hosts in order: one check for the first connection, one for the redirect's.
    EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "localhost"}));
    // The one request is the plain task's; the checked task was stopped before it could send its
    // own to /hello.
    EXPECT_EQ(server->requestCount("/hello"), 1u);
}

}  // namespace
}  // namespace platform::urlload
