// The server end of the end-to-end TLS test, a process of its own: it
// accepts one connection on the listening socket it inherits, runs TLS as
// the server with a client certificate required, pauses when the client has
// authenticated and checks the client's chain itself (host-pairing policy,
// the host's root as the only anchor), then answers each message with
// "pong:" and the message. When the client closes TLS it goes on in plain
// text on the same socket and answers one more message with "plain:".
//
//   tls_peer <listen-fd> <server-chain.pem> <server-key.pem> <host-root.pem>
//
// Exit status: 0 served, 2 bad arguments or identity, 3 untrusted client,
// 4 handshake or transport failure.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/trust/policy.h"
#include "platform/trust/trust.h"
#include "tests/e2e/tls/tls_channel.h"

namespace {

std::string readText(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char **argv) {
    using namespace tlstest;
    if (argc != 5) return 2;
    int listenFd = std::atoi(argv[1]);
    platform::Error error;
    auto identity = Identity::createWithPEM(readText(argv[2]), readText(argv[3]), &error);
    auto hostRoot = platform::trust::Certificate::fromPEM(readText(argv[4]));
    if (!identity || !hostRoot) {
        std::fprintf(stderr, "tls_peer: %s\n", error.localizedDescription().c_str());
        return 2;
    }
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) return 4;

    auto tls = Context::create(Side::Server);
    tls->setIdentity(identity);
    tls->setClientCertificateRequired(true);
    tls->setBreakOnPeerAuthentication(true);
    tls->setIOCallbacks(socketCallbacks(fd));
    for (;;) {
        Status s = tls->handshake(&error);
        if (s == kStatusSuccess) break;
        if (s != kStatusPeerAuthCompleted) {
            std::fprintf(stderr, "tls_peer: handshake failed: %s\n", error.localizedDescription().c_str());
            return 4;
        }
        auto trust = platform::trust::Trust::create(tls->peerCertificateChain(), {platform::trust::Policy::hostPairing()});
        if (!trust) return 3;
        trust->setAnchorCertificates({hostRoot});
        if (!trust->evaluate() || trust->result() != platform::trust::kSecTrustResultUnspecified) {
            std::printf("Untrusted peer: %s\n", trust->failure().localizedDescription().c_str());
            std::fflush(stdout);
            ::close(fd);  // no alert: the session is simply dropped
            return 3;
        }
    }
    Status end = kStatusSuccess;
    while (auto message = receiveMessage(tls.get(), fd, &end)) {
        if (!sendMessage(tls.get(), fd, "pong:" + *message)) return 4;
    }
    if (end != kStatusClosedGraceful) return 4;
    // The client left TLS at a message boundary: plain text from here on.
    tls.reset();
    auto plain = receiveMessage(nullptr, fd);
    if (!plain || !sendMessage(nullptr, fd, "plain:" + *plain)) return 4;
    ::close(fd);
    return 0;
}
