// TLS sessions driven over in-memory transports, both ends in one thread:
// each end's callbacks say "would block" when no bytes are there, so every
// step of the handshake is taken explicitly.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <deque>
#include <string>

#include <filesystem>

#include "platform/tls/peer_trust.h"
#include "platform/tls/tls.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/trust/trust.h"
#include "tests/support/test_support.h"

namespace platform::tls {
namespace {

using corvel::testing::TempRoot;
namespace authorities = trust::testing;

// One direction of a transport. `chunk` caps the bytes a read gives or a
// write takes per call, so records arrive and leave in pieces.
struct Channel {
    std::deque<uint8_t> bytes;
    bool closed = false;
    // The default sets no limit.
    size_t chunk = SIZE_MAX;
};

// Both channels are captured by reference, so they must outlive the callbacks. What is `out` for
// one end is `in` for the other.
IOCallbacks callbacks(Channel &in, Channel &out) {
    IOCallbacks io;
    io.read = [&in](uint8_t *buf, size_t size, size_t *processed) {
        size_t n = std::min({size, in.bytes.size(), in.chunk});
        for (size_t i = 0; i < n; ++i) {
            buf[i] = in.bytes.front();
            in.bytes.pop_front();
        }
        *processed = n;
        // A short read says would block even though it delivers bytes, which fill() has to pass
        // on. With a chunk of 1 and 5 bytes wanted, each call gives one byte and would block.
        if (n == size) return kStatusSuccess;
        // The close is told only after the last byte was taken.
        if (in.bytes.empty() && in.closed) return kStatusClosedGraceful;
        return kStatusWouldBlock;
    };
    io.write = [&out](const uint8_t *buf, size_t size, size_t *processed) {
        size_t n = std::min(size, out.chunk);
        out.bytes.insert(out.bytes.end(), buf, buf + n);
        *processed = n;
        // A capped write takes a part and would block, so the session has to remember where to go
        // on.
        return n == size ? kStatusSuccess : kStatusWouldBlock;
    };
    return io;
}

// One of the build's test authorities' leaves, with its chain and key.
std::shared_ptr<Identity> identityOf(const std::string &name) {
    Error e;
    auto id = Identity::create(authorities::authorityChain(name), authorities::authorityKey(name), &e);
    // An EXPECT, because a failed ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(id) << e.description();
    return id;
}

// Compares the certificates themselves, not the pointers; a missing one on either side counts as
// different.
bool sameCertificate(const trust::CertificateRef &a, const std::string &name) {
    auto b = authorities::authorityCertificate(name);
    return a && b && *a == *b;
}

struct Pair {
    // Declared before the contexts and so destroyed after them, as the contexts' callbacks refer
    // to these channels. For the same reason a Pair has to stay where it was built.
    Channel toServer, toClient;
    std::shared_ptr<Context> client = Context::create(Side::Client);
    std::shared_ptr<Context> server = Context::create(Side::Server);
    // For run(), would block means that this end may be stepped; any other status leaves it alone.
    Status clientStatus = kStatusWouldBlock, serverStatus = kStatusWouldBlock;
    Error clientError, serverError;
    bool clientAcceptsAtPause = false;  // the client's own check says yes at once

    Pair() {
        client->setIOCallbacks(callbacks(toClient, toServer));
        server->setIOCallbacks(callbacks(toServer, toClient));
    }

    // Steps both handshakes until neither can move; a paused end stays paused.
    void run() {
        // The bound ends a test whose two ends keep moving without finishing, where an open loop
        // would hang.
        for (int i = 0; i < 1000000; ++i) {
            bool moved = false;
            // Back to would block, so the step below calls handshake() again, which is how a
            // paused context is told that the peer is accepted.
            if (clientStatus == kStatusPeerAuthCompleted && clientAcceptsAtPause) clientStatus = kStatusWouldBlock;
            if (clientStatus == kStatusWouldBlock) {
                size_t before = toServer.bytes.size() + toClient.bytes.size();
                clientStatus = client->handshake(&clientError);
                // A step counts as progress when the number of bytes in flight or the status
                // changed. With a chunk of 1, a call that would block but took one byte off the
                // channel is progress too.
                moved |= before != toServer.bytes.size() + toClient.bytes.size() || clientStatus != kStatusWouldBlock;
            }
            if (serverStatus == kStatusWouldBlock) {
                size_t before = toServer.bytes.size() + toClient.bytes.size();
                serverStatus = server->handshake(&serverError);
                moved |= before != toServer.bytes.size() + toClient.bytes.size() || serverStatus != kStatusWouldBlock;
            }
            if (!moved) return;
        }
    }
};

// Reads until `want` bytes came, the session stops, or the transport runs dry.
std::string readAll(Context &c, Channel &in, size_t want) {
    std::string out;
    uint8_t buf[4096];
    while (out.size() < want) {
        size_t n = 0;
        Status s = c.read(buf, sizeof buf, &n);
        out.append(reinterpret_cast<char *>(buf), n);
        // Would block with bytes still on the channel only means that the chunk cut the read
        // short, so another call gets further.
        if (s == kStatusWouldBlock && !in.bytes.empty()) continue;
        if (s != kStatusSuccess) break;
    }
    return out;
}

// Writes all of it; a transport that takes little per call needs many calls.
void writeAll(Context &c, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        size_t n = 0;
        Status s = c.write(reinterpret_cast<const uint8_t *>(text.data()) + done, text.size() - done, &n);
        // Counted whatever the status says: bytes reported with would block are inside the
        // session, and sending them again would double them.
        done += n;
        if (s == kStatusSuccess) continue;
        ASSERT_EQ(s, kStatusWouldBlock);
    }
    // Records still held by the session go out with a write of nothing.
    size_t n = 0;
    // The channel refuses no bytes, so this ends when the rest is out; with a chunk of 1 each call
    // moves one byte.
    while (c.write(nullptr, 0, &n) == kStatusWouldBlock) {
    }
}

// Installs the test root as a system anchor before each test, so that chains leading to it pass
// evaluatePeerTrust() unless a test takes the anchors away.
class TlsTest : public ::testing::Test {
  protected:
    TempRoot root;
    void SetUp() override { ASSERT_TRUE(authorities::installAnchor("root-ca", trust::kSystemAnchorsFolder)); }
};

TEST_F(TlsTest, ClientCertificateRequiredAndDataBothWaysInPieces) {
    // Transports that move 1 byte, 7 bytes or everything per call.
    for (size_t chunk : {size_t(1), size_t(7), SIZE_MAX}) {
        SCOPED_TRACE(chunk);
        Pair p;
        p.toServer.chunk = p.toClient.chunk = chunk;
        p.server->setIdentity(identityOf("server"));
        p.server->setClientCertificateRequired(true);
        p.client->setIdentity(identityOf("client"));
        p.client->setPeerDomainName("localhost");
        p.run();
        ASSERT_EQ(p.clientStatus, kStatusSuccess) << p.clientError.description();
        ASSERT_EQ(p.serverStatus, kStatusSuccess) << p.serverError.description();
        // Only a minimum version is set on a context, so two such ends agree on the newest one.
        EXPECT_EQ(p.client->negotiatedProtocolVersion(), ProtocolVersion::TLS1_3);
        ASSERT_FALSE(p.server->peerCertificateChain().empty());
        EXPECT_TRUE(sameCertificate(p.server->peerCertificateChain()[0], "client"));
        EXPECT_TRUE(sameCertificate(p.client->peerCertificateChain()[0], "server"));
        EXPECT_EQ(p.client->peerCertificateChain().size(), 2u);  // the leaf and its intermediate

        // 100000 bytes need seven records of at most 16384 bytes and exceed the 32 KiB of the BIO
        // pair, so write() has to flush between records. The repeating alphabet makes lost or
        // swapped pieces show.
        std::string big(100000, 'x');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
        writeAll(*p.client, big);
        EXPECT_EQ(readAll(*p.server, p.toServer, big.size()), big);
        writeAll(*p.server, "reply");
        EXPECT_EQ(readAll(*p.client, p.toClient, 5), "reply");
    }
}

// The client does not pause here, so verifyHook() decides by itself. Each case sets the server's
// identity and the name the client expects, and with them the trust error that must come out.
TEST_F(TlsTest, ServerCertificateCheckedByDefault) {
    struct Case {
        const char *name;
        const char *identity;
        std::string peerName;
        int64_t expected;  // trust error, 0 for trusted
    } cases[] = {
        {"unknown authority", "unknown-server", "localhost", trust::kErrorUntrustedRoot},
        {"other name", "server", "elsewhere.local", trust::kErrorHostNameMismatch},
        {"expired", "expired-server", "localhost", trust::kErrorExpired},
        {"client certificate as server", "client", "localhost", trust::kErrorKeyUsage},
        {"trusted by name", "server", "localhost", 0},
        {"trusted by address", "server", "127.0.0.1", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        p.server->setIdentity(identityOf(c.identity));
        p.client->setPeerDomainName(c.peerName);
        p.run();
        if (c.expected == 0) {
            EXPECT_EQ(p.clientStatus, kStatusSuccess) << p.clientError.description();
            continue;
        }
        EXPECT_EQ(p.clientStatus, kStatusPeerRejected);
        // The status says only that the peer was refused; the exact reason has to come through the
        // error's user info.
        EXPECT_EQ(p.clientError.userInfo()[kTrustErrorKey].intValue(-1), c.expected) << p.clientError.description();
        EXPECT_NE(p.serverStatus, kStatusSuccess);  // the client's alert ends the server's handshake
    }
}

// Both ends pause. The client accepts at once through clientAcceptsAtPause, while the server's
// pause stays until the test has checked the chain and decided.
TEST_F(TlsTest, PauseLetsTheCallerCheckTheClient) {
    // No system anchors: only the caller's own check can accept anyone.
    std::filesystem::remove_all(root.resolve(trust::kSystemAnchorsFolder));
    for (const char *clientIdentity : {"client", "unknown-server"}) {
        SCOPED_TRACE(clientIdentity);
        Pair p;
        p.server->setIdentity(identityOf("server"));
        p.server->setClientCertificateRequired(true);
        p.server->setBreakOnPeerAuthentication(true);
        p.client->setIdentity(identityOf(clientIdentity));
        p.client->setPeerDomainName("localhost");
        p.client->setBreakOnPeerAuthentication(true);  // the client has no anchors either
        p.clientAcceptsAtPause = true;
        p.run();
        // The server stops here for both identities: at the pause nothing has judged the client's
        // chain yet.
        ASSERT_EQ(p.serverStatus, kStatusPeerAuthCompleted) << p.serverError.description();
        EXPECT_FALSE(p.server->handshakeComplete());
        uint8_t buf[8];
        size_t n = 0;
        EXPECT_EQ(p.server->read(buf, sizeof buf, &n), kStatusBadState);  // nothing passes while paused

        // The host-pairing check with the host's root as the only anchor.
        auto chain = p.server->peerCertificateChain();
        ASSERT_FALSE(chain.empty());
        EXPECT_TRUE(sameCertificate(chain[0], clientIdentity));
        auto t = trust::Trust::create(chain, {trust::Policy::hostPairing()});
        // The anchor is given to this trust object alone, since the system folder was removed
        // above.
        t->setAnchorCertificates({authorities::authorityCertificate("root-ca")});
        bool trusted = t->evaluate();
        if (std::string(clientIdentity) == "unknown-server") {
            EXPECT_FALSE(trusted);
            EXPECT_EQ(t->failure().code(), trust::kErrorUntrustedRoot);
            continue;  // the caller drops the session
        }
        ASSERT_TRUE(trusted) << t->failure().description();
        // Accepts the client: run() calls the server's handshake() again, which ends the pause and
        // returns success.
        p.serverStatus = kStatusWouldBlock;
        p.run();
        ASSERT_EQ(p.serverStatus, kStatusSuccess) << p.serverError.description();
        ASSERT_EQ(p.clientStatus, kStatusSuccess) << p.clientError.description();
        writeAll(*p.client, "hello");
        EXPECT_EQ(readAll(*p.server, p.toServer, 5), "hello");
    }
}

// The client has no identity and answers the request with an empty certificate list. OpenSSL
// refuses that before verifyHook() would run, so the status is a failed handshake and not a
// rejected peer.
TEST_F(TlsTest, RequiredClientCertificateMissingFailsBothEnds) {
    Pair p;
    p.server->setIdentity(identityOf("server"));
    p.server->setClientCertificateRequired(true);
    p.client->setPeerDomainName("localhost");
    p.run();
    EXPECT_EQ(p.serverStatus, kStatusHandshakeFailed);
    // In TLS 1.3 the client finishes first and learns of the refusal at its next read.
    if (p.clientStatus == kStatusSuccess) {
        uint8_t buf[8];
        size_t n = 0;
        EXPECT_NE(p.client->read(buf, sizeof buf, &n), kStatusSuccess);
    } else {
        EXPECT_EQ(p.clientStatus, kStatusHandshakeFailed);
    }
}

TEST_F(TlsTest, ClosingAlertLeavesThePlainTextAfterItOnTheTransport) {
    Pair p;
    p.server->setIdentity(identityOf("server"));
    p.client->setPeerDomainName("localhost");
    p.run();
    ASSERT_EQ(p.clientStatus, kStatusSuccess);
    ASSERT_EQ(p.serverStatus, kStatusSuccess);
    writeAll(*p.client, "secret");
    ASSERT_EQ(p.client->close(), kStatusSuccess);
    std::string plain = "\x00\x00\x00\x05plain";
    p.toServer.bytes.insert(p.toServer.bytes.end(), plain.begin(), plain.end());

    // The data went out before the closing alert, so it is read first and only the next read()
    // reports the close.
    EXPECT_EQ(readAll(*p.server, p.toServer, 6), "secret");
    uint8_t buf[64];
    size_t n = 0;
    EXPECT_EQ(p.server->read(buf, sizeof buf, &n), kStatusClosedGraceful);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(std::string(p.toServer.bytes.begin(), p.toServer.bytes.end()), plain);
}

// A peer that speaks nothing newer than TLS 1.0, made directly with
// OpenSSL over memory buffers, against our server.
Status handshakeWithTls10Peer(Context &server, Channel &toServer, Channel &toClient) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // OpenSSL's default level can refuse what TLS 1.0 needs, so this peer drops it just as
    // handshake() does for an old minimum.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
    // Only the server's behaviour is under test, so the peer takes any certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
    // The session owns both buffers from here on, and SSL_free() below releases them.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    Status serverStatus = kStatusWouldBlock;
    // One round takes the peer's output to the server, steps the server and carries the answer
    // back. It ends when the server finishes or fails, at the latest after 100 rounds.
    for (int i = 0; i < 100 && serverStatus == kStatusWouldBlock; ++i) {
        SSL_do_handshake(ssl);
        char buf[4096];
        int n;
        while ((n = BIO_read(out, buf, sizeof buf)) > 0) toServer.bytes.insert(toServer.bytes.end(), buf, buf + n);
        serverStatus = server.handshake();
        std::string back(toClient.bytes.begin(), toClient.bytes.end());
        toClient.bytes.clear();
        if (!back.empty()) BIO_write(in, back.data(), static_cast<int>(back.size()));
    }
    // The loop ends as soon as the server is done, so the peer has one more step to take in the
    // server's last bytes.
    SSL_do_handshake(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return serverStatus;
}

TEST_F(TlsTest, ObsoleteVersionsOnlyBehindTheSetting) {
    auto c = Context::create(Side::Server);
    Error e;
    // The setting is off by default, so an old minimum is refused; raising the minimum to TLS 1.3
    // below needs no setting.
    EXPECT_FALSE(c->setMinimumProtocolVersion(ProtocolVersion::TLS1_0, &e));
    EXPECT_NE(e.localizedDescription().find("obsolete"), std::string::npos);
    EXPECT_TRUE(c->setMinimumProtocolVersion(ProtocolVersion::TLS1_3));

    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        Channel toServer, toClient;
        auto server = Context::create(Side::Server);
        server->setIOCallbacks(callbacks(toServer, toClient));
        server->setIdentity(identityOf("server"));
        if (allowed) {
            // Has to come first, because the next call checks it.
            server->setAllowObsoleteProtocolVersions(true);
            ASSERT_TRUE(server->setMinimumProtocolVersion(ProtocolVersion::TLS1_0));
        }
        Status s = handshakeWithTls10Peer(*server, toServer, toClient);
        if (allowed) {
            EXPECT_EQ(s, kStatusSuccess);
            EXPECT_EQ(server->negotiatedProtocolVersion(), ProtocolVersion::TLS1_0);
        } else {
            // The default minimum is TLS 1.2 and the peer stops at TLS 1.0, so there is no common
            // version and the handshake fails before any certificate is looked at.
            EXPECT_EQ(s, kStatusHandshakeFailed);
        }
    }
}

TEST_F(TlsTest, IdentityRefusesAKeyOfAnotherCertificate) {
    Error e;
    auto serverPEM = authorities::readText(authorities::authorityFile("server", "-chain.pem"));
    auto serverKey = authorities::readText(authorities::authorityFile("server", ".key.pem"));
    auto clientKey = authorities::readText(authorities::authorityFile("client", ".key.pem"));
    // Both texts are readable by themselves; the refusal comes from create(), which compares the
    // key with the leaf.
    EXPECT_FALSE(Identity::createWithPEM(serverPEM, clientKey, &e));
    // Without a certificate the call ends before the key is read.
    EXPECT_FALSE(Identity::createWithPEM("not a certificate", serverKey, &e));
    auto id = Identity::createWithPEM(serverPEM, serverKey, &e);
    ASSERT_TRUE(id) << e.description();
    // The leaf and its intermediate are both kept, so a session can send the whole chain.
    EXPECT_EQ(id->certificateChain().size(), 2u);
}

}  // namespace
}  // namespace platform::tls
