// TLS between two processes over a socket of our own: this test is the
// client (the host), tls_peer the server (the device). The server requires
// a client certificate and checks it itself while its handshake is paused.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "tests/e2e/tls/tls_channel.h"
#include "tests/support/test_support.h"

namespace {

using namespace tlstest;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
namespace authorities = platform::trust::testing;

class TlsEndToEnd : public ::testing::Test {
  protected:
    TempRoot root;
    int listenFd = -1;
    uint16_t port = 0;
    ChildProcess peer;

    void SetUp() override {
        // The client (this process) trusts the device's server certificate through the system anchors.
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        listenFd = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by the peer
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listenFd, 1), 0);
        ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        peer = ChildProcess::start(TLS_PEER_PATH, {std::to_string(listenFd), authorities::authorityFile("server", "-chain.pem"),
                                                   authorities::authorityFile("server", ".key.pem"),
                                                   authorities::authorityFile("root-ca")});
        ::close(listenFd);
    }

    int connectToPeer() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        return fd;
    }

    std::shared_ptr<Context> clientWith(const std::string &identity, int fd) {
        auto tls = Context::create(Side::Client);
        tls->setIdentity(Identity::create(authorities::authorityChain(identity), authorities::authorityKey(identity)));
        tls->setPeerDomainName("localhost");
        tls->setIOCallbacks(socketCallbacks(fd));
        return tls;
    }

    int peerExitStatus() {
        auto status = peer.wait(std::chrono::seconds(20));
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
};

TEST_F(TlsEndToEnd, ClientCertificateCheckedByTheServerThenPlainTextAfterTheClosingAlert) {
    int fd = connectToPeer();
    auto tls = clientWith("client", fd);
    platform::Error error;
    ASSERT_EQ(tls->handshake(&error), kStatusSuccess) << error.description();
    ASSERT_TRUE(sendMessage(tls.get(), fd, "ping"));
    EXPECT_EQ(receiveMessage(tls.get(), fd), "pong:ping");
    ASSERT_TRUE(sendMessage(tls.get(), fd, std::string(100000, 'z')));
    EXPECT_EQ(receiveMessage(tls.get(), fd), "pong:" + std::string(100000, 'z'));

    // Leave TLS at a message boundary; the same socket carries plain text.
    ASSERT_EQ(tls->close(), kStatusSuccess);
    tls.reset();
    ASSERT_TRUE(sendMessage(nullptr, fd, "in the clear"));
    EXPECT_EQ(receiveMessage(nullptr, fd), "plain:in the clear");
    ::close(fd);
    EXPECT_EQ(peerExitStatus(), 0);
}

TEST_F(TlsEndToEnd, ClientFromAnotherRootIsRefusedByTheServersOwnCheck) {
    int fd = connectToPeer();
    // A certificate of an authority the device's host root did not issue.
    auto tls = clientWith("unknown-server", fd);
    Status s = tls->handshake();
    Status end = kStatusSuccess;
    if (s == kStatusSuccess) {
        // In TLS 1.3 the client is done first; it learns at its next read.
        sendMessage(tls.get(), fd, "ping");
        EXPECT_FALSE(receiveMessage(tls.get(), fd, &end));
    } else {
        EXPECT_NE(s, kStatusPeerAuthCompleted);
    }
    ::close(fd);
    EXPECT_EQ(peerExitStatus(), 3);
}

}  // namespace
