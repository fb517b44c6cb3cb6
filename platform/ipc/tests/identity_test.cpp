// Who a peer is, how firmly that is held, and the rate of refusal lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/limits.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/refusal_log.h"
#include "platform/ipc/service_address.h"
#include "platform/ipc/tcp_peer.h"
#include "platform/ipc/tests/raw_peer.h"
#include "platform/ipc/tests/test_support.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::ipc {
namespace {

using dispatch::Queue;
using ipc_test::frame;
using ipc_test::Mailbox;
using ipc_test::RawPeer;
using namespace std::chrono_literals;

constexpr const char *kService = "com.ovrin.test.identity";
constexpr const char *kEntitlement = "com.ovrin.test.entitled";

std::string realPath(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : p;
}

// Field 22 of /proc/<pid>/stat, read the plain way.
uint64_t startTimeOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return std::stoull(field);
}

bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// A child of this program connected to a service: it holds what this
// program holds, so far. Once let go it writes its bytes and then runs
// /bin/sleep, exits, or exits as soon as the other side has read them.
// Between fork and exec only what is safe there.
class ForkedPeer {
  public:
    enum class Then { kExecSleep, kExit, kExitOnceRead };

    ForkedPeer(const std::string &service, const Bytes &bytes, Then then) {
        const std::string socketPath = serviceSocketPath(service);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
        const std::string sleeper = realPath("/bin/sleep");
        char arg0[] = "sleep", arg1[] = "30";
        char *const argv[] = {arg0, arg1, nullptr};
        int ready[2], go[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        if (pipe2(go, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // The socket stays open across exec.
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            if (s < 0 || connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) _exit(2);
            char c = 'r';
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
            if (!bytes.empty() && write(s, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(4);
            switch (then) {
                case Then::kExecSleep:
                    execv(sleeper.c_str(), argv);
                    _exit(5);
                case Then::kExit:
                    _exit(0);
                case Then::kExitOnceRead:
                    // Gone as soon as the other side has read it, long before it is handled.
                    for (int i = 0; i < 200000; ++i) {
                        int unread = 0;
                        if (ioctl(s, SIOCOUTQ, &unread) != 0 || unread == 0) _exit(0);
                        usleep(50);
                    }
                    _exit(5);
            }
            _exit(6);
        }
        close(ready[1]);
        close(go[0]);
        ready_ = ready[0];
        go_ = go[1];
    }
    ~ForkedPeer() {
        if (ready_ >= 0) close(ready_);
        if (go_ >= 0) close(go_);
    }
    ForkedPeer(const ForkedPeer &) = delete;
    ForkedPeer &operator=(const ForkedPeer &) = delete;

    pid_t pid() const { return pid_; }  // negative when it could not be started
    // Once it has connected.
    bool waitConnected() {
        char c;
        return read(ready_, &c, 1) == 1;
    }
    bool letGo() {
        const bool wrote = write(go_, "g", 1) == 1;
        close(go_);
        go_ = -1;
        return wrote;
    }

  private:
    pid_t pid_ = -1;
    int ready_ = -1, go_ = -1;
};

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::setStderrEnabled(false);
        RefusalLog::shared().setPolicy({10000ms, 1000, 1000});
        Error error;
        listener = Listener::create(kService, queue, &error);
        ASSERT_TRUE(listener) << error.description();
        listener->setEventHandler([this](const ListenerEvent &e) {
            if (!e.peer) return;
            auto endings = std::make_shared<Mailbox<Value>>();
            e.peer->setEventHandler([endings, weak = std::weak_ptr<Connection>(e.peer)](const Value &m) {
                if (isErrorEvent(m)) {
                    endings->put(m);
                } else if (auto p = weak.lock()) {
                    Value reply = createReply(m);
                    if (!reply.isNull()) p->send(reply);
                }
            });
            e.peer->activate();
            all.push_back(e.peer);
            accepted.put({e.peer, endings});
        });
        listener->activate();
        // This test program holds the entitlement; nothing else does.
        ASSERT_TRUE(paths::makeDirectories(paths::resolve("/etc/corvel"), 0755));
        ASSERT_TRUE(plist::writeFileAtomically(
            paths::resolve(kEntitlementPolicyPath),
            Value(Value::Dictionary{{realPath("/proc/self/exe"), Value(Value::Dictionary{{kEntitlement, Value(true)}})}}),
            plist::Format::Xml));
    }
    void TearDown() override {
        if (listener) listener->cancel();
        queue->sync([this] {
            for (auto &p : all) p->cancel();
            all.clear();
        });
        RefusalLog::shared().setPolicy(RefusalLog::Policy{});
    }

    struct Accepted {
        std::shared_ptr<Connection> peer;
        std::shared_ptr<Mailbox<Value>> endings;
    };

    ipc_test::TempRoot root;
    std::shared_ptr<Queue> queue = Queue::createSerial("com.ovrin.test.identity");
    std::shared_ptr<Listener> listener;
    std::vector<std::shared_ptr<Connection>> all;  // on the queue
    Mailbox<Accepted> accepted;
};

TEST_F(IdentityTest, TheAuditTokenNamesTheProcessAndWhenItStarted) {
    auto client = Connection::createForService(kService, nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    ASSERT_FALSE(isErrorEvent(client->sendWithReplySync(Value(Value::Dictionary{{"op", Value("hi")}}), 5s)));
    auto a = accepted.take();
    ASSERT_TRUE(a);
    struct stat exe {};
    ASSERT_EQ(stat("/proc/self/exe", &exe), 0);
    for (const PeerIdentity &id : {a->peer->peer(), client->peer()}) {
        EXPECT_EQ(id.auditToken.pid, getpid());
        EXPECT_EQ(id.auditToken.uid, getuid());
        EXPECT_EQ(id.auditToken.gid, getgid());
        EXPECT_EQ(id.auditToken.startTime, startTimeOf(getpid()));
        EXPECT_EQ(id.executable, realPath("/proc/self/exe"));
        EXPECT_EQ(id.executableDevice, exe.st_dev);
        EXPECT_EQ(id.executableInode, exe.st_ino);
        ASSERT_TRUE(id.pidfd);
        EXPECT_GE(fcntl(id.pidfd->get(), F_GETFD), 0);
        EXPECT_TRUE(fcntl(id.pidfd->get(), F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(id.stillRunsItsExecutable());
    }
    EXPECT_TRUE(a->peer->hasEntitlement(kEntitlement));
    // The same pid later is another process: the start time tells them apart.
    AuditToken later = a->peer->peer().auditToken;
    later.startTime += 1;
    EXPECT_FALSE(later == a->peer->peer().auditToken);
    client->cancel();
}

// A peer that is no longer what it was identified as (it exec'd another
// program, or it is gone) holds no entitlement; the connection is closed at
// the request that asks.
TEST_F(IdentityTest, APeerThatExecsOrEndsLosesItsEntitlementsAndIsClosed) {
    const std::string sleeper = realPath("/bin/sleep");
    for (bool exec : {true, false}) {
        SCOPED_TRACE(exec ? "exec" : "exit");
        ForkedPeer child(kService, {}, exec ? ForkedPeer::Then::kExecSleep : ForkedPeer::Then::kExit);
        ASSERT_GE(child.pid(), 0);
        ASSERT_TRUE(child.waitConnected());
        auto a = accepted.take();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->peer->peer().pid(), child.pid());
        EXPECT_TRUE(a->peer->hasEntitlement(kEntitlement));  // a fork of this program, so far

        log::MemorySink sink;
        ASSERT_TRUE(child.letGo());
        if (exec) {
            ASSERT_TRUE(waitFor([&] { return realPath("/proc/" + std::to_string(child.pid()) + "/exe") == sleeper; }));
        } else {
            int status = 0;
            ASSERT_EQ(waitpid(child.pid(), &status, 0), child.pid());
        }
        EXPECT_FALSE(a->peer->peer().stillRunsItsExecutable());
        EXPECT_FALSE(a->peer->hasEntitlement(kEntitlement));
        auto end = a->endings->take();
        ASSERT_TRUE(end);
        EXPECT_TRUE(*end == kErrorConnectionInvalid);
        if (exec) {
            EXPECT_TRUE(sink.contains("no longer runs the executable"));
            kill(child.pid(), SIGKILL);
            waitpid(child.pid(), nullptr, 0);
        }
    }
}

// After a look has found the peer running its executable, later looks (of
// any copy of the identity) go through what that look kept: they still
// see an exec, an end before the process is reaped, and one after.
TEST_F(IdentityTest, LooksAfterTheFirstStillSeeAnExecOrAnEnd) {
    const std::string sleeper = realPath("/bin/sleep");
    for (ForkedPeer::Then then : {ForkedPeer::Then::kExecSleep, ForkedPeer::Then::kExit}) {
        const bool exec = then == ForkedPeer::Then::kExecSleep;
        SCOPED_TRACE(exec ? "exec" : "exit");
        ForkedPeer child(kService, {}, then);
        ASSERT_GE(child.pid(), 0);
        ASSERT_TRUE(child.waitConnected());
        auto a = accepted.take();
        ASSERT_TRUE(a);
        const PeerIdentity first = a->peer->peer();
        ASSERT_TRUE(first.stillRunsItsExecutable());
        ASSERT_TRUE(first.stillRunsItsExecutable());
        ASSERT_TRUE(child.letGo());
        if (exec) {
            ASSERT_TRUE(waitFor([&] { return realPath("/proc/" + std::to_string(child.pid()) + "/exe") == sleeper; }));
            EXPECT_FALSE(first.stillRunsItsExecutable());
            EXPECT_FALSE(a->peer->peer().stillRunsItsExecutable());
            kill(child.pid(), SIGKILL);
            waitpid(child.pid(), nullptr, 0);
        } else {
            siginfo_t info{};
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
            EXPECT_FALSE(first.stillRunsItsExecutable()) << "a zombie";
            ASSERT_EQ(waitpid(child.pid(), nullptr, 0), child.pid());
            EXPECT_FALSE(first.stillRunsItsExecutable()) << "reaped";
        }
        auto end = a->endings->take();
        ASSERT_TRUE(end);
    }
}

// A server that asks for the entitlement once, at accept, and then serves
// every request: a request that reaches it after its peer exec'd another
// program is not delivered, and the connection is closed.
TEST_F(IdentityTest, ARequestAfterAnExecIsNotDeliveredToAServerThatAskedOnce) {
    constexpr const char *kOnce = "com.ovrin.test.identity.once";
    auto onceQueue = Queue::createSerial("com.ovrin.test.identity.once");
    Mailbox<Value> delivered;
    Mailbox<bool> grantedAtAccept;
    std::vector<std::shared_ptr<Connection>> peers;  // on onceQueue
    auto once = Listener::create(kOnce, onceQueue);
    ASSERT_TRUE(once);
    once->setEventHandler([&](const ListenerEvent &e) {
        if (!e.peer) return;
        grantedAtAccept.put(e.peer->hasEntitlement(kEntitlement));
        e.peer->setEventHandler([&](const Value &m) { delivered.put(m); });
        e.peer->activate();
        peers.push_back(e.peer);
    });
    once->activate();

    const Bytes request = frame(Value(Value::Dictionary{{"op", Value("secret")}}), {0, wire::kFlagWantsReply, 0, 1, 0});
    const std::string sleeper = realPath("/bin/sleep");
    ForkedPeer child(kOnce, request, ForkedPeer::Then::kExecSleep);
    ASSERT_GE(child.pid(), 0);
    auto granted = grantedAtAccept.take();
    ASSERT_TRUE(granted);
    EXPECT_TRUE(*granted);  // a fork of this program, so far

    // The server is busy until the peer runs the other program, so the
    // request, sent before the exec, is handled after it.
    std::mutex hold;
    std::unique_lock held(hold);
    onceQueue->async([&hold] { std::lock_guard wait(hold); });
    log::MemorySink sink;
    ASSERT_TRUE(child.letGo());
    EXPECT_TRUE(waitFor([&] { return realPath("/proc/" + std::to_string(child.pid()) + "/exe") == sleeper; }));
    held.unlock();

    auto end = delivered.take();
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end == kErrorConnectionInvalid) << "the request reached the server";
    EXPECT_TRUE(sink.contains("no longer runs the executable"));
    kill(child.pid(), SIGKILL);
    waitpid(child.pid(), nullptr, 0);
    once->cancel();
    onceQueue->sync([&] {
        for (auto &p : peers) p->cancel();
        peers.clear();
    });
}

// A one-way message its sender wrote just before it exited, handled only
// after the exit: the sender still ran what it was granted as when the
// message was read, so the message is delivered and the peer's entitlements
// hold while it is handled.
TEST_F(IdentityTest, AOneWayMessageSentJustBeforeTheSenderExitsIsStillDelivered) {
    constexpr const char *kOnce = "com.ovrin.test.identity.exiting";
    auto onceQueue = Queue::createSerial("com.ovrin.test.identity.exiting");
    // Shared with the handler, which hears the connection end after the test.
    auto delivered = std::make_shared<Mailbox<Value>>();
    auto grantedAtAccept = std::make_shared<Mailbox<bool>>();
    auto entitledWhileHandled = std::make_shared<Mailbox<bool>>();
    std::vector<std::shared_ptr<Connection>> peers;  // on onceQueue
    auto once = Listener::create(kOnce, onceQueue);
    ASSERT_TRUE(once);
    once->setEventHandler([&peers, delivered, grantedAtAccept, entitledWhileHandled](const ListenerEvent &e) {
        if (!e.peer) return;
        grantedAtAccept->put(e.peer->hasEntitlement(kEntitlement));
        std::weak_ptr<Connection> weak = e.peer;
        e.peer->setEventHandler([weak, delivered, entitledWhileHandled](const Value &m) {
            if (!isErrorEvent(m))
                if (auto p = weak.lock()) entitledWhileHandled->put(p->hasEntitlement(kEntitlement));
            delivered->put(m);
        });
        e.peer->activate();
        peers.push_back(e.peer);
    });
    once->activate();

    ForkedPeer child(kOnce, frame(Value(Value::Dictionary{{"op", Value("done")}})), ForkedPeer::Then::kExitOnceRead);
    ASSERT_GE(child.pid(), 0);
    auto granted = grantedAtAccept->take();
    ASSERT_TRUE(granted);
    EXPECT_TRUE(*granted);

    // The server is busy until the sender has gone.
    auto hold = std::make_shared<std::mutex>();
    std::unique_lock held(*hold);
    onceQueue->async([hold] { std::lock_guard wait(*hold); });
    const bool wrote = child.letGo();
    int status = 0;
    const pid_t reaped = waitpid(child.pid(), &status, 0);
    held.unlock();
    ASSERT_TRUE(wrote);
    ASSERT_EQ(reaped, child.pid());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto first = delivered->take();
    ASSERT_TRUE(first);
    EXPECT_FALSE(isErrorEvent(*first)) << "the message was dropped";
    if (!isErrorEvent(*first)) {
        EXPECT_EQ(*first->get("op"), Value("done"));
        auto entitled = entitledWhileHandled->take();
        ASSERT_TRUE(entitled);
        EXPECT_TRUE(*entitled);
    }
    once->cancel();
    onceQueue->sync([&] {
        for (auto &p : peers) p->cancel();
        peers.clear();
    });
}

// Only the process that connected may write: bytes from a child that
// inherited the socket close the connection.
TEST_F(IdentityTest, BytesFromAnotherProcessThanThePeerCloseTheConnection) {
    RawPeer raw(kService);
    ASSERT_TRUE(raw.connected());
    auto a = accepted.take();
    ASSERT_TRUE(a);
    raw.write(frame(Value(Value::Dictionary{{"op", Value("hi")}}), {0, wire::kFlagWantsReply, 0, 1, 0}));
    ASSERT_TRUE(raw.readFrame());

    log::MemorySink sink;
    const Bytes request = frame(Value(Value::Dictionary{{"op", Value("hi")}}), {0, wire::kFlagWantsReply, 0, 2, 0});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ssize_t n = write(raw.fd(), request.data(), request.size());
        _exit(n == static_cast<ssize_t>(request.size()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(raw.closedByPeer());
    EXPECT_TRUE(sink.contains(format("bytes written by pid %d, not by the peer", child)));
    auto end = a->endings->take();
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end == kErrorConnectionInvalid);
}

TEST(RefusalLog, FewLinesPerPeerAndInAllWithWhatWasLeftOutCounted) {
    RefusalLog log({1000ms, 3, 5});
    const auto t0 = RefusalLog::Clock::now();
    const AuditToken a{100, 1, 1, 7}, b{200, 1, 1, 7}, c{300, 1, 1, 7}, aReused{100, 1, 1, 9};
    struct Step {
        AuditToken peer;
        int atMs;
        bool admitted;
        uint64_t skipped;
    };
    const Step steps[] = {
        {a, 0, true, 0},   {a, 1, true, 0},   {a, 2, true, 0},
        {a, 3, false, 0},  {a, 4, false, 0},                       // a's three used
        {aReused, 5, true, 0},                                     // another process on a's pid
        {b, 6, true, 0},   {c, 7, false, 0},                       // five in all
        {a, 1000, true, 2},                                        // a new interval; a's two left out counted
        {c, 1001, true, 1},
    };
    int i = 0;
    for (const Step &s : steps) {
        uint64_t skipped = 99;
        EXPECT_EQ(log.admit(s.peer, &skipped, t0 + std::chrono::milliseconds(s.atMs)), s.admitted) << "step " << i;
        if (s.admitted) {
            EXPECT_EQ(skipped, s.skipped) << "step " << i;
        }
        ++i;
    }
}

TEST(Limits, ResolvedLimitsStayWithinTheFormatAndTheDescriptorLimit) {
    Limits asked;
    asked.maxMessageBytes = UINT32_MAX;
    asked.maxDescriptorsPerMessage = 10000;
    Limits r = asked.resolved();
    EXPECT_EQ(r.maxMessageBytes, wire::kMaxBodySize);
    EXPECT_EQ(r.maxDescriptorsPerMessage, wire::kMaxDescriptors);
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const size_t fromLimit = rl.rlim_cur == RLIM_INFINITY ? 1024 : std::clamp<size_t>(rl.rlim_cur * 3 / 8, 4, 1024);
    EXPECT_EQ(r.maxConnections, fromLimit);
    EXPECT_EQ(r.maxConnectionsPerUser, fromLimit * 3 / 4);
    asked.maxConnections = 10;
    asked.maxConnectionsPerUser = 20;
    EXPECT_EQ(asked.resolved().maxConnectionsPerUser, 20u);
}

// The peer of a loopback TCP connection: this process, or pid 0 once its
// program holds the kernel relay's entitlement.
TEST(TCPPeerTest, LoopbackPeerIsFoundAndTheRelayIsTheKernel) {
    ipc_test::TempRoot root;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_EQ(loopbackTCPPeerPid(server), ::getpid());
    ASSERT_TRUE(paths::makeDirectories(paths::resolve("/etc/corvel"), 0755));
    ASSERT_TRUE(plist::writeFileAtomically(
        paths::resolve(kEntitlementPolicyPath),
        Value(Value::Dictionary{
            {realPath("/proc/self/exe"), Value(Value::Dictionary{{kKernelRelayEntitlement, Value(true)}})}}),
        plist::Format::Xml));
    EXPECT_EQ(loopbackTCPPeerPid(server), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_FALSE(loopbackTCPPeerPid(pipeFds[0]));
    for (int fd : {listener, client, server, pipeFds[0], pipeFds[1]}) ::close(fd);
}

}  // namespace
}  // namespace platform::ipc
