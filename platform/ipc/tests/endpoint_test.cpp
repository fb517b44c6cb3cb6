// Connections over endpoints: a listener's socket pair, one end sent away,
// the other served once its first writer is known.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/refusal_log.h"
#include "platform/ipc/tests/test_support.h"
#include "platform/log/log.h"

namespace platform::ipc {
namespace {

using dispatch::Queue;
using ipc_test::Mailbox;
using namespace std::chrono_literals;

// Resolves this test's own binary, which is what a peer's identity must name here, since client
// and server ends both live in this one process.
std::string selfExecutable() {
    char buf[PATH_MAX];
    return realpath("/proc/self/exe", buf) ? buf : "";
}

Value op(const char *name) { return Value(Value::Dictionary{{"op", Value(name)}}); }

// Serves "echo" (the peer's pid as the kernel told) and "readfd" (the text
// of the descriptor "fd"); every peer's identity goes to peers.
class EndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::setStderrEnabled(false);
        RefusalLog::shared().setPolicy({std::chrono::milliseconds(10000), 1000, 1000});
    }
    // The handlers capture this, so nothing may still be running on either queue when the fixture
    // goes. Cancelling comes first, and the empty syncs then wait out whatever was queued before
    // them. Some tests have already cancelled a client or the listener by now, so cancel is called
    // twice on those.
    void TearDown() override {
        for (auto &c : clients) c->cancel();
        if (listener) listener->cancel();
        // served is appended to on serverQueue by the listener's handler, so it is also walked and
        // cleared there.
        serverQueue->sync([this] {
            for (auto &p : served) p->cancel();
            served.clear();
        });
        serverQueue->sync([] {});
        clientQueue->sync([] {});
        // The refusal log is shared by the whole process, so a default policy goes back for the
        // tests that follow.
        RefusalLog::shared().setPolicy(RefusalLog::Policy{});
    }

    // Limits and handler are set before activate, so no peer can turn up without them. A second
    // call replaces listener but leaves served as it is, so the caller cancels the earlier
    // listener itself.
    void serve(std::shared_ptr<Listener> l, const Limits &limits = Limits()) {
        listener = std::move(l);
        listener->setLimits(limits);
        listener->setEventHandler([this](const ListenerEvent &e) {
            if (!e.peer) return;
            served.push_back(e.peer);
            // Put before the peer is activated, and so before any reply leaves: a test that holds
            // its reply can take the identity without a race.
            peers->put(e.peer->peer());
            // served holds the strong reference. A strong one in the connection's own handler
            // would form a cycle and keep the connection alive.
            std::weak_ptr<Connection> weak = e.peer;
            e.peer->setEventHandler([this, weak](const Value &m) {
                auto peer = weak.lock();
                if (!peer) return;
                // A peer's end is recorded rather than answered; tests take it from serverEvents
                // to know the server has noticed.
                if (isErrorEvent(m)) {
                    serverEvents->put(m);
                    return;
                }
                Value reply = createReply(m);
                if (reply.isNull()) return;
                const std::string name = m.get("op") ? m.get("op")->stringValue() : "";
                if (name == "echo") reply.set("pid", Value(int64_t(peer->peer().pid())));
                if (name == "readfd") {
                    auto fd = m.get("fd") ? m.get("fd")->asFd() : nullptr;
                    char buf[64] = {};
                    ssize_t n = fd ? ::read(fd->get(), buf, sizeof buf - 1) : -1;
                    // A missing descriptor or a failed read leaves n at -1, which must not reach
                    // size_t, where it would become a huge length; the text is then empty. For
                    // "through", n is 7 and the text is those 7 bytes.
                    reply.set("text", Value(std::string(buf, n > 0 ? size_t(n) : 0)));
                }
                peer->send(reply);
            });
            e.peer->activate();
        });
        listener->activate();
    }

    std::shared_ptr<Connection> client(const Value &endpoint) {
        Error error;
        auto c = Connection::createWithEndpoint(endpoint, clientQueue, &error);
        EXPECT_TRUE(c) << error.description();
        // The function returns a value, so ASSERT_TRUE, which returns void, can't be used; callers
        // get null after the recorded failure.
        if (!c) return nullptr;
        c->setEventHandler([this](const Value &m) { clientEvents->put(m); });
        c->activate();
        clients.push_back(c);
        return c;
    }

    // Declared first and so destroyed last, after the queues, listener and connections below.
    ipc_test::TempRoot root;
    std::shared_ptr<Queue> serverQueue = Queue::createSerial("com.ovrin.test.endpoint.server");
    std::shared_ptr<Queue> clientQueue = Queue::createSerial("com.ovrin.test.endpoint.client");
    std::shared_ptr<Listener> listener;
    std::vector<std::shared_ptr<Connection>> served;  // on serverQueue
    std::vector<std::shared_ptr<Connection>> clients;
    std::shared_ptr<Mailbox<PeerIdentity>> peers = std::make_shared<Mailbox<PeerIdentity>>();
    std::shared_ptr<Mailbox<Value>> serverEvents = std::make_shared<Mailbox<Value>>();
    std::shared_ptr<Mailbox<Value>> clientEvents = std::make_shared<Mailbox<Value>>();
};

TEST_F(EndpointTest, RequestsAndRepliesOverEndpointsOfAnonymousAndNamedListeners) {
    for (bool anonymous : {true, false}) {
        SCOPED_TRACE(anonymous ? "anonymous" : "named");
        Error error;
        serve(anonymous ? Listener::createAnonymous("com.ovrin.test.anonymous", serverQueue)
                        : Listener::create("com.ovrin.test.named", serverQueue, &error));
        ASSERT_TRUE(listener) << error.description();
        Value endpoint = listener->makeEndpoint(&error);
        ASSERT_TRUE(endpoint.asFd()) << error.description();
        auto c = client(endpoint);
        ASSERT_TRUE(c);
        endpoint = Value();  // the connection keeps a descriptor of its own

        Value reply = c->sendWithReplySync(op("echo"), 10s);
        ASSERT_FALSE(isErrorEvent(reply)) << reply.description();
        EXPECT_EQ(reply.get("pid")->intValue(), getpid());
        // Each connection served puts one identity, so each is taken in turn. One left behind
        // would be mistaken for the next connection's, or for one of the next pass.
        auto seen = peers->take();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->pid(), getpid());
        EXPECT_EQ(seen->executable, selfExecutable());
        EXPECT_TRUE(seen->pidfd);
        EXPECT_EQ(c->peer().pid(), getpid());

        // A descriptor in the first message reaches the server whole.
        auto c2 = client(listener->makeEndpoint());
        ASSERT_TRUE(c2);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(write(p[1], "through", 7), 7);
        close(p[1]);
        Value message = op("readfd");
        message.set("fd", Value(std::make_shared<FileDescriptor>(p[0])));
        reply = c2->sendWithReplySync(message, 10s);
        ASSERT_FALSE(isErrorEvent(reply)) << reply.description();
        EXPECT_EQ(reply.get("text")->stringValue(), "through");
        ASSERT_TRUE(peers->take());
        // serve overwrites listener on the next pass, and TearDown cancels only the one held last.
        listener->cancel();
    }
}

// Unlike a connection made by service name, which reports an interruption and connects again on a
// later send, one made from an endpoint has no name to go back to, so its end is invalid for good.
TEST_F(EndpointTest, EitherEndClosingIsFinal) {
    serve(Listener::createAnonymous("com.ovrin.test.anonymous", serverQueue));
    // The server lets go: the client's connection is invalid, not interrupted.
    auto c = client(listener->makeEndpoint());
    ASSERT_FALSE(isErrorEvent(c->sendWithReplySync(op("echo"), 10s)));
    ASSERT_TRUE(peers->take());
    serverQueue->sync([this] { served.back()->cancel(); });
    // Waiting for the event first makes sure the client has seen the close; a send before that
    // might still go through.
    auto event = clientEvents->take();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, kErrorConnectionInvalid);
    EXPECT_FALSE(c->send(op("echo")));
    EXPECT_EQ(c->sendWithReplySync(op("echo"), 10s), kErrorConnectionInvalid);

    // The client lets go: the server's peer connection ends.
    auto c2 = client(listener->makeEndpoint());
    ASSERT_FALSE(isErrorEvent(c2->sendWithReplySync(op("echo"), 10s)));
    ASSERT_TRUE(peers->take());
    c2->cancel();
    event = serverEvents->take();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, kErrorConnectionInvalid);
}

// Every client here belongs to this process, so with a limit of 1 the first takes the only place.
// The second still gets its endpoint and its connection object; the refusal shows only when it
// sends its request.
TEST_F(EndpointTest, EndpointPeersCountAgainstTheListenersLimits) {
    Limits limits;
    limits.maxConnectionsPerProcess = 1;
    serve(Listener::createAnonymous("com.ovrin.test.anonymous", serverQueue), limits);
    auto first = client(listener->makeEndpoint());
    ASSERT_FALSE(isErrorEvent(first->sendWithReplySync(op("echo"), 10s)));
    auto second = client(listener->makeEndpoint());
    EXPECT_EQ(second->sendWithReplySync(op("echo"), 10s), kErrorConnectionInvalid);
    // Once the first has gone, a new endpoint is served again.
    first->cancel();
    // The place is free only once the server has seen the first connection end. Without this wait
    // the third request could arrive while the first still counts.
    ASSERT_TRUE(serverEvents->take());
    auto third = client(listener->makeEndpoint());
    EXPECT_FALSE(isErrorEvent(third->sendWithReplySync(op("echo"), 10s)));
}

TEST_F(EndpointTest, OnlyConnectedUnixStreamSocketsAreEndpoints) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[1]);
    const int unconnected = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // socketpair returns sockets already connected, so this case differs from a usable endpoint in
    // its type alone.
    int datagrams[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
    close(datagrams[1]);
    // The FileDescriptor objects own p[0], unconnected and datagrams[0] from here on, which is why
    // none of them is closed by hand.
    const struct {
        const char *what;
        Value value;
    } cases[] = {
        {"no value", Value()},
        {"a string", Value("endpoint")},
        {"a pipe", Value(std::make_shared<FileDescriptor>(p[0]))},
        {"an unconnected socket", Value(std::make_shared<FileDescriptor>(unconnected))},
        {"a datagram socket", Value(std::make_shared<FileDescriptor>(datagrams[0]))},
    };
    for (const auto &c : cases) {
        Error error;
        EXPECT_FALSE(Connection::createWithEndpoint(c.value, clientQueue, &error)) << c.what;
        EXPECT_EQ(error.code(), kErrorSocket) << c.what;
    }
}

TEST_F(EndpointTest, ACancelledListenerMakesNoEndpointsAndDropsUnclaimedOnes) {
    serve(Listener::createAnonymous("com.ovrin.test.anonymous", serverQueue));
    Value unclaimed = listener->makeEndpoint();
    ASSERT_TRUE(unclaimed.asFd());
    listener->cancel();
    // Its server end is closed: the holder reads the end at once.
    pollfd p{unclaimed.asFd()->get(), POLLIN, 0};
    // Polling first bounds the wait to ten seconds, where a bare read would block forever if the
    // server end stayed open. A hangup counts as ready, and the read then returns 0, which a
    // stream gives only when no copy of the other end remains open.
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char byte;
    EXPECT_EQ(read(p.fd, &byte, 1), 0);
    Error error;
    EXPECT_TRUE(listener->makeEndpoint(&error).isNull());
    EXPECT_EQ(error.code(), kErrorSocket);
}

}  // namespace
}  // namespace platform::ipc
