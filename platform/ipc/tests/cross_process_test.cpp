// IPC between two real processes: this test and ipc_test_peer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/ipc/tests/test_support.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/read_line.h"

extern char **environ;

namespace platform::ipc {
namespace {

using dispatch::Queue;
using ipc_test::Mailbox;
using ipc_test::seqsAndErrors;
using namespace std::chrono_literals;

std::string helperPath() {
    char buf[PATH_MAX];
    return realpath(IPC_TEST_PEER_PATH, buf) ? buf : IPC_TEST_PEER_PATH;
}

// A running ipc_test_peer with its standard output on a pipe, and handed
// descriptor 3 when given one.
class PeerProcess {
  public:
    explicit PeerProcess(const std::vector<std::string> &args, int handedOver = -1) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (handedOver >= 0) posix_spawn_file_actions_adddup2(&actions, handedOver, 3);
        std::string path = helperPath();
        std::vector<char *> argv{path.data()};
        std::vector<std::string> copy = args;
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~PeerProcess() {
        kill();
        if (out_ >= 0) close(out_);
    }

    pid_t pid() const { return pid_; }

    // Reads standard output up to the end of the next line.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 10s) {
        return corvel::testing::readLine(out_, buffered_, timeout);
    }

    // The exit code, or -1 when it did not exit normally.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        wait();
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
};

Value op(const char *name) { return Value(Value::Dictionary{{"op", Value(name)}}); }

class CrossProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { log::setStderrEnabled(false); }
    void TearDown() override {
        for (auto &c : cleanup) c();
        queue->sync([] {});
    }

    std::unique_ptr<PeerProcess> startServer(const char *service) {
        auto p = std::make_unique<PeerProcess>(std::vector<std::string>{"serve", service});
        EXPECT_GT(p->pid(), 0);
        auto ready = p->line();
        EXPECT_EQ(ready.value_or("(nothing)"), "ready");
        return p;
    }

    std::shared_ptr<Connection> connect(const char *service, EventHandler handler = [](const Value &) {}) {
        auto c = Connection::createForService(service, queue);
        c->setEventHandler(std::move(handler));
        c->activate();
        cleanup.push_back([c] { c->cancel(); });
        return c;
    }

    // Each peer's requests answered with the reply `fill` completes.
    static void answerEach(const std::shared_ptr<Listener> &listener,
                           std::function<void(Connection &peer, Value &reply)> fill) {
        listener->setEventHandler([fill](const ListenerEvent &e) {
            if (!e.peer) return;
            std::weak_ptr<Connection> weak = e.peer;
            e.peer->setEventHandler([weak, fill](const Value &m) {
                auto peer = weak.lock();
                Value reply = createReply(m);
                if (!peer || reply.isNull()) return;
                fill(*peer, reply);
                peer->send(reply);
            });
            e.peer->activate();
        });
    }

    // Each peer's requests answered "granted" or "refused" by its
    // entitlement, the peer's identity put in the mailbox first.
    static std::shared_ptr<Mailbox<PeerIdentity>> answerByEntitlement(const std::shared_ptr<Listener> &listener) {
        auto identities = std::make_shared<Mailbox<PeerIdentity>>();
        answerEach(listener, [identities](Connection &peer, Value &reply) {
            identities->put(peer.peer());
            reply.set("answer", peer.hasEntitlement("com.ovrin.test.privileged") ? "granted" : "refused");
        });
        return identities;
    }

    ipc_test::TempRoot root;
    std::shared_ptr<Queue> queue = Queue::createSerial("com.ovrin.test.cross");
    std::vector<std::function<void()>> cleanup;
};

TEST_F(CrossProcessTest, RequestAndReplyBetweenProcesses) {
    auto server = startServer("com.ovrin.test.remote");
    auto conn = connect("com.ovrin.test.remote");
    Value::Dictionary payload{{"text", Value("hello")}, {"n", Value(7)}, {"blob", Value(Bytes(100000, 0xab))}};
    Value reply = conn->sendWithReplySync(
        Value(Value::Dictionary{{"op", Value("echo")}, {"payload", Value(payload)}}), 10s);
    ASSERT_FALSE(isErrorEvent(reply)) << reply.description();
    EXPECT_EQ(*reply.get("echo"), Value(payload));
    EXPECT_EQ(reply.get("pid")->intValue(), server->pid());
    EXPECT_EQ(conn->peer().pid(), server->pid());
    EXPECT_EQ(conn->peer().executable, helperPath());
}

TEST_F(CrossProcessTest, EntitlementsDecideForAPeerProcess) {
    constexpr const char *kService = "com.ovrin.test.guarded";
    auto listener = Listener::create(kService, queue);
    ASSERT_TRUE(listener);
    cleanup.push_back([listener] { listener->cancel(); });
    auto identities = answerByEntitlement(listener);
    listener->activate();

    std::string policyPath = paths::resolve(kEntitlementPolicyPath);
    ASSERT_TRUE(paths::makeDirectories(policyPath.substr(0, policyPath.rfind('/'))));
    auto run = [&] {
        PeerProcess client({"request", kService, "privileged"});
        pid_t pid = client.pid();
        auto answer = client.line();
        EXPECT_EQ(client.wait(), 0);
        auto id = identities->take();
        EXPECT_TRUE(id);
        if (id) {
            EXPECT_EQ(id->pid(), pid);
            EXPECT_EQ(id->executable, helperPath());
            EXPECT_EQ(id->uid(), getuid());
        }
        return answer.value_or("(no answer)");
    };

    Value::Dictionary entitled{{"com.ovrin.test.privileged", Value(true)}};
    // The policy names another program only.
    ASSERT_TRUE(plist::writeFileAtomically(
        policyPath, Value(Value::Dictionary{{"/usr/libexec/somebody-else", Value(entitled)}}), plist::Format::Xml));
    EXPECT_EQ(run(), "refused");

    // Now it names the helper.
    ASSERT_TRUE(plist::writeFileAtomically(policyPath, Value(Value::Dictionary{{helperPath(), Value(entitled)}}),
                                           plist::Format::Xml));
    EXPECT_EQ(run(), "granted");
}

TEST_F(CrossProcessTest, AnEndpointsPeerIsTheProcessThatUsesItWithItsOwnEntitlements) {
    constexpr const char *kService = "com.ovrin.test.endpoints";
    auto anonymous = Listener::createAnonymous("com.ovrin.test.behind", queue);
    cleanup.push_back([anonymous] { anonymous->cancel(); });
    auto identities = answerByEntitlement(anonymous);
    anonymous->activate();
    // The named service only hands out endpoints of the anonymous one.
    auto named = Listener::create(kService, queue);
    ASSERT_TRUE(named);
    cleanup.push_back([named] { named->cancel(); });
    answerEach(named, [anonymous](Connection &, Value &reply) { reply.set("endpoint", anonymous->makeEndpoint()); });
    named->activate();

    std::string policyPath = paths::resolve(kEntitlementPolicyPath);
    ASSERT_TRUE(paths::makeDirectories(policyPath.substr(0, policyPath.rfind('/'))));
    Value::Dictionary entitled{{"com.ovrin.test.privileged", Value(true)}};
    for (bool entitledRun : {false, true}) {
        SCOPED_TRACE(entitledRun ? "entitled" : "not entitled");
        const std::string program = entitledRun ? helperPath() : std::string("/usr/libexec/somebody-else");
        ASSERT_TRUE(plist::writeFileAtomically(policyPath, Value(Value::Dictionary{{program, Value(entitled)}}),
                                               plist::Format::Xml));
        PeerProcess client({"via-endpoint", kService, "privileged"});
        const pid_t pid = client.pid();
        EXPECT_EQ(client.line().value_or("(no answer)"), entitledRun ? "granted" : "refused");
        EXPECT_EQ(client.wait(), 0);
        auto id = identities->take();
        ASSERT_TRUE(id);
        EXPECT_EQ(id->pid(), pid);
        EXPECT_EQ(id->executable, helperPath());
        EXPECT_EQ(id->uid(), getuid());
    }
}

TEST_F(CrossProcessTest, DescriptorsTravelBothWays) {
    auto server = startServer("com.ovrin.test.fds");
    auto conn = connect("com.ovrin.test.fds");

    auto pipeHolding = [](const std::string &text) {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        EXPECT_EQ(write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(p[1]);
        return Value(std::make_shared<FileDescriptor>(p[0]));
    };
    std::string file = root.path() + "/note.txt";
    FILE *f = fopen(file.c_str(), "w");
    fputs("from a file", f);
    fclose(f);
    Value fileFd(std::make_shared<FileDescriptor>(open(file.c_str(), O_RDONLY | O_CLOEXEC)));

    Value::Array fds{pipeHolding("first pipe"),
                     Value(Value::Dictionary{{"nested", Value(Value::Array{fileFd, pipeHolding("second pipe")})}})};
    Value reply = conn->sendWithReplySync(
        Value(Value::Dictionary{{"op", Value("readfds")}, {"fds", Value(fds)}}), 10s);
    ASSERT_FALSE(isErrorEvent(reply)) << reply.description();
    Value::Array expected{Value("first pipe"), Value("from a file"), Value("second pipe")};
    EXPECT_EQ(*reply.get("contents"), Value(expected));
    // What we sent is still ours.
    EXPECT_GE(fcntl(fileFd.asFd()->get(), F_GETFD), 0);

    int received = -1;
    {
        Value made = conn->sendWithReplySync(op("makefd"), 10s);
        ASSERT_TRUE(made.get("fd") && made.get("fd")->isFd()) << made.description();
        received = made.get("fd")->asFd()->get();
        char buf[64] = {};
        ASSERT_GT(read(received, buf, sizeof buf - 1), 0);
        EXPECT_STREQ(buf, "made by the peer");
        EXPECT_TRUE(fcntl(received, F_GETFD) & FD_CLOEXEC);
    }
    // The received Value owned the descriptor and closed it.
    EXPECT_EQ(fcntl(received, F_GETFD), -1);
}

TEST_F(CrossProcessTest, APeerDyingMidRequestInterruptsAndTheNextSendReconnects) {
    constexpr const char *kService = "com.ovrin.test.mortal";
    auto server = startServer(kService);
    auto events = std::make_shared<Mailbox<Value>>();
    auto conn = connect(kService, [events](const Value &e) { events->put(e); });
    ASSERT_FALSE(isErrorEvent(conn->sendWithReplySync(op("echo"), 10s)));

    auto replies = std::make_shared<Mailbox<Value>>();
    conn->sendWithReply(op("die"), queue, [replies](const Value &r) { replies->put(r); });
    auto r = replies->take();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == kErrorConnectionInterrupted) << r->description();
    auto e = events->take();
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e == kErrorConnectionInterrupted);
    EXPECT_EQ(server->wait(), 3);

    // While the service is away, requests fail, but the connection stays usable.
    EXPECT_TRUE(conn->sendWithReplySync(op("echo"), 10s) == kErrorConnectionInterrupted);

    auto again = startServer(kService);
    Value reply = conn->sendWithReplySync(op("echo"), 10s);
    ASSERT_FALSE(isErrorEvent(reply)) << reply.description();
    EXPECT_EQ(reply.get("pid")->intValue(), again->pid());
    EXPECT_EQ(conn->peer().pid(), again->pid());
    queue->sync([] {});
    EXPECT_EQ(replies->size(), 0u);
    EXPECT_EQ(events->size(), 0u);
}

// Once the service has decided to exit, what a client sends on the
// connection it serves is not left unread, or read and not handled, to die
// with it: the client's send fails at once, and its next message goes to the
// next instance.
TEST_F(CrossProcessTest, WhatAClientSendsAsTheServiceExitsIsRefusedAtOnceNotLost) {
    constexpr const char *kService = "com.ovrin.test.leaving";
    auto note = [](int n) { return Value(Value::Dictionary{{"op", Value("note")}, {"n", Value(int64_t(n))}}); };
    PeerProcess server({"serve-leaving", kService});
    ASSERT_EQ(server.line().value_or("(nothing)"), "ready");
    auto conn = connect(kService);
    ASSERT_TRUE(conn->send(note(0)));
    ASSERT_FALSE(isErrorEvent(conn->sendWithReplySync(op("leave"), 10s)));
    ASSERT_EQ(server.line().value_or("(nothing)"), "noted 0");
    ASSERT_EQ(server.line().value_or("(nothing)"), "leaving");

    // Decided, and not yet gone: notes until one is refused. Once refused,
    // the next send would connect again, to a socket that goes with this
    // process (it has no launcher to keep it for the next instance).
    std::vector<std::string> sent;
    for (int n = 1; n <= 20 && conn->send(note(n)); ++n) sent.push_back("noted " + std::to_string(n));
    ::kill(server.pid(), SIGUSR1);
    std::vector<std::string> handled;
    while (auto l = server.line()) handled.push_back(*l);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(handled, sent) << "notes sent as the service exited were lost";
    EXPECT_LT(sent.size(), 20u);

    auto again = startServer(kService);
    Value reply = conn->sendWithReplySync(op("echo"), 10s);
    ASSERT_FALSE(isErrorEvent(reply)) << reply.description();
    EXPECT_EQ(reply.get("pid")->intValue(), again->pid());
}

// A service that exits each time it is clean, its socket kept and handed to
// the next instance as the launcher does, and a client sending notes on one
// connection all the while: each note whose send went through is handled,
// by the instance that served the connection or, sent again after it was
// refused, by the next.
TEST_F(CrossProcessTest, NotesSentAsAServiceExitsWhenCleanAreHandledByItOrTheNext) {
    constexpr const char *kService = "com.ovrin.test.clean";
    const std::string log = root.path() + "/noted";
    ASSERT_TRUE(paths::makeDirectories(paths::runtimeDir(), 0700));
    const std::string path = serviceSocketPath(kService);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 64), 0);
    const int socketFd = fcntl(s, F_DUPFD_CLOEXEC, 10);  // never 3 itself
    close(s);
    cleanup.push_back([socketFd] { close(socketFd); });

    // The launcher: an instance whenever a client waits and none runs.
    std::atomic<bool> done{false};
    std::atomic<int> instances{0};
    std::thread launcher([&] {
        for (;;) {
            pollfd p{socketFd, POLLIN, 0};
            const bool waiting = poll(&p, 1, 10) > 0;
            if (!waiting && done) return;
            if (!waiting) continue;
            PeerProcess instance({"serve-clean", kService, log}, socketFd);
            if (instance.wait() != 0) ADD_FAILURE() << "an instance failed";
            ++instances;
        }
    });

    auto conn = connect(kService);
    std::set<int64_t> sent;
    uint32_t pace = 12345;
    // At least 400 notes, and on until the service has exited under them
    // twice (a slow machine starts instances slowly).
    for (int64_t n = 1; n <= 400 || (instances < 2 && n <= 20000); ++n) {
        if (conn->send(Value(Value::Dictionary{{"op", Value("note")}, {"n", Value(n)}}))) sent.insert(n);
        // Uneven gaps leave the service clean now and then, and so exiting
        // just as the next note comes.
        pace = pace * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds((pace >> 16) % 1500));
    }
    // A cancel drops what the connection has not yet written: the notes
    // sent must have left it first, so wait for their handling.
    std::set<int64_t> handled;
    auto readHandled = [&] {
        handled.clear();
        std::ifstream in(log);
        for (int64_t n; in >> n;) handled.insert(n);
        return std::includes(handled.begin(), handled.end(), sent.begin(), sent.end());
    };
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !readHandled() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    conn->cancel();
    done = true;
    launcher.join();
    readHandled();
    std::vector<int64_t> lost;
    std::set_difference(sent.begin(), sent.end(), handled.begin(), handled.end(), std::back_inserter(lost));
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << sent.size() << " notes sent were lost, the first "
                              << lost[0] << ", over " << instances << " instances";
    EXPECT_GE(instances.load(), 3);  // it did exit under the notes
    EXPECT_GE(sent.size(), 200u);
}

TEST_F(CrossProcessTest, TerminationSignalReachesListenersAndConnections) {
    PeerProcess p({"terminate", "com.ovrin.test.ending"});
    EXPECT_EQ(p.wait(), 0);
}

// A client process that ends while its service holds it off, our messages
// to it unread and more of its own waiting than the handler has taken, has
// every message it sent before its end handled, and then the end.
TEST_F(CrossProcessTest, AClientThatEndsWhileHeldOffHasEveryMessageItSentHandled) {
    constexpr const char *kService = "com.ovrin.test.ending";
    Limits limits;
    limits.maxQueuedBytes = 32 * 1024;
    auto received = std::make_shared<Mailbox<Value>>();
    auto accepted = std::make_shared<Mailbox<std::shared_ptr<Connection>>>();
    auto listener = Listener::create(kService, queue);
    ASSERT_TRUE(listener);
    listener->setLimits(limits);
    listener->setEventHandler([received, accepted](const ListenerEvent &e) {
        if (!e.peer) return;
        e.peer->setTargetQueue(Queue::main());  // handled only as the main loop runs below
        e.peer->setEventHandler([received](const Value &m) { received->put(m); });
        e.peer->activate();
        accepted->put(e.peer);
    });
    listener->activate();
    cleanup.push_back([listener] { listener->cancel(); });

    constexpr int kSent = 6;
    PeerProcess client({"notes", kService, std::to_string(kSent), "16384"});
    ASSERT_GT(client.pid(), 0);
    ASSERT_EQ(client.line().value_or("(nothing)"), "sent");
    auto ours = accepted->take();
    ASSERT_TRUE(ours);
    cleanup.push_back([peer = *ours] { peer->cancel(); });
    ASSERT_TRUE((*ours)->send(Value(Value::Dictionary{{"blob", Value(Bytes(8u * 1024 * 1024, 0x62))}})));
    client.kill();

    ASSERT_TRUE(receivedOnMain(*received, kSent + 1)) << received->size() << " events";
    EXPECT_EQ(seqsAndErrors(*received, kSent + 1), "1 2 3 4 5 6 Connection invalid");
}

}  // namespace
}  // namespace platform::ipc
