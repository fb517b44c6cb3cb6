// Mach-style messages: the receiving side's view of descriptors and
// trailers, ports as socket pairs served on a run loop, dead-name notices,
// and bootstrap services over IPC.

#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/ipc/connection.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/mig/bootstrap.h"
#include "platform/mig/inbox.h"
#include "platform/mig/message.h"
#include "platform/mig/port.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::mig;
using namespace std::chrono_literals;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

// A run loop on a thread of its own; work is handed to it with run().
class LoopThread {
  public:
    LoopThread() {
        std::promise<dispatch::RunLoop *> started;
        auto future = started.get_future();
        thread_ = std::thread([&started] {
            auto &loop = dispatch::RunLoop::current();
            started.set_value(&loop);
            loop.run();
        });
        loop_ = future.get();
    }
    ~LoopThread() {
        run([] {});
        loop_->stop();
        thread_.join();
    }
    // Runs the block on the loop's thread and waits for it.
    void run(std::function<void()> block) {
        std::promise<void> done;
        loop_->perform([&] {
            block();
            done.set_value();
        });
        done.get_future().wait();
    }
    dispatch::RunLoop &loop() { return *loop_; }

  private:
    std::thread thread_;
    dispatch::RunLoop *loop_ = nullptr;
};

std::shared_ptr<SendRight> socketPairRight(FileDescriptor *other) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    other->reset(sv[1]);
    return SendRight::adopt(FileDescriptor(sv[0]));
}

// Echoes its first argument back with code 0; numbers 100 and 101.
Subsystem echoTable(std::atomic<int> *calls = nullptr) {
    Subsystem s;
    s.start = 100;
    s.routines.push_back([calls](const Message &request) {
        if (calls) ++*calls;
        if (request.isComplex() || request.size() != 36) return makeErrorReply(request, kMigBadArguments);
        Message reply = makeReply(request, 40, kKernSuccess);
        reply.setU32(36, request.u32(32) + 1);
        return reply;
    });
    s.routines.push_back([](const Message &request) {
        Message reply = makeReply(request, 40, kKernSuccess);
        reply.setU32(36, request.ports.size() == 1 && request.u32(28) == request.ports[0]->name() ? 1 : 0);
        return reply;
    });
    return s;
}

TEST(MigMessage, NormalizingMatchesDescriptorsToWhatTravelled) {
    FileDescriptor other;
    auto right = socketPairRight(&other);
    ASSERT_TRUE(right);
    struct Case {
        const char *what;
        uint8_t disposition;
        bool withRight;
        uint32_t expectedName;  // 0: none, 1: the right's
        uint8_t expectedDisposition;
    } cases[] = {
        {"copy-send", kMsgTypeCopySend, true, 1, kMsgTypePortSend},
        {"make-send", kMsgTypeMakeSend, true, 1, kMsgTypePortSend},
        {"send-once stays", kMsgTypeMakeSendOnce, true, 1, kMsgTypeMakeSendOnce},
        {"no right travelled", kMsgTypeCopySend, false, 0, kMsgTypeCopySend},
    };
    for (const Case &c : cases) {
        Message m = makePortRequest(7, c.withRight ? right : nullptr, c.disposition);
        m.setU32(28, 0xdead);  // what the sender wrote means nothing here
        ASSERT_TRUE(normalizeReceived(m, 0x55)) << c.what;
        EXPECT_EQ(m.u32(28), c.expectedName ? right->name() : 0u) << c.what;
        EXPECT_EQ(m.u8(38), c.expectedDisposition) << c.what;
        EXPECT_EQ(m.u32(12), 0x55u) << c.what;
        EXPECT_EQ(m.ports.size(), c.withRight ? 1u : 0u) << c.what;
    }
    // Memory: its size is what travelled, its address nothing.
    Message ool = makeRequest(8, 24 + 4 + kOOLDescriptorSize, true);
    ool.setU32(24, 1);
    ool.setU32(28, 0x41414141);
    ool.setU8(28 + 11, kMsgOOLDescriptor);
    ool.setU32(28 + 12, 999);
    ool.ool.push_back(Bytes(5, 'x'));
    ASSERT_TRUE(normalizeReceived(ool, 1));
    EXPECT_EQ(ool.u32(28), 0u);
    EXPECT_EQ(ool.u32(40), 5u);
    // A count beyond the bytes, and too short for a header.
    Message overlong = makeRequest(9, 30, true);
    overlong.setU32(24, 1000);
    EXPECT_TRUE(normalizeReceived(overlong, 1));
    Message tiny;
    tiny.bytes.assign(10, 0);
    EXPECT_FALSE(normalizeReceived(tiny, 1));
}

TEST(MigMessage, TrailerCarriesTheAuditTokenOnlyInFormatZero) {
    auto token = codesign::AuditToken::ofProcess(::getpid());
    ASSERT_TRUE(token);
    Bytes trailer = makeAuditTrailer(*token, 3);
    EXPECT_EQ(auditTokenOfTrailer(trailer), token);
    Bytes otherFormat = trailer;
    otherFormat[0] = 1;
    EXPECT_FALSE(auditTokenOfTrailer(otherFormat));
    Bytes shortSize = trailer;
    shortSize[4] = 20;
    EXPECT_FALSE(auditTokenOfTrailer(shortSize));
    EXPECT_FALSE(auditTokenOfTrailer(Bytes(trailer.begin(), trailer.begin() + 40)));
}

TEST(MigPort, RoutinesAnswerOnTheLoopAndUnknownNumbersGetBadId) {
    LoopThread loop;
    std::atomic<int> calls{0};
    auto port = ReceiveRight::allocate();
    ASSERT_TRUE(port);
    std::unique_ptr<MigSource> source;
    loop.run([&] { source = port->createSource(loop.loop(), echoTable(&calls)); });
    ASSERT_TRUE(source);
    auto right = port->sendRight();

    Message request = makeRequest(100, 36);
    request.setU32(32, 41);
    KernReturn error = -1;
    auto reply = right->call(request, 5s, &error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(replyCode(*reply, 100), kKernSuccess);
    EXPECT_EQ(reply->u32(36), 42u);

    auto bad = right->call(makeRequest(102, 32), 5s);
    ASSERT_TRUE(bad);
    EXPECT_EQ(replyCode(*bad, 102), kMigBadId);
    auto wrongSize = right->call(makeRequest(100, 40), 5s);
    ASSERT_TRUE(wrongSize);
    EXPECT_EQ(replyCode(*wrongSize, 100), kMigBadArguments);
    EXPECT_EQ(calls.load(), 2);

    // A send right travels and is named in the receiver's space.
    FileDescriptor keep;
    auto passed = socketPairRight(&keep);
    Message withPort = makePortRequest(101, passed, kMsgTypeCopySend);
    auto named = right->call(withPort, 5s);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->u32(36), 1u);

    // What the receiving side would drop is refused at once, not waited for.
    Message tooLong = makeRequest(100, kMaxInlineSize + 4);
    Message tooManyRegions = makeRequest(100, 36);
    tooManyRegions.ool.assign(kMaxDescriptors + 1, Bytes(1, 'x'));
    for (const Message *m : {&tooLong, &tooManyRegions}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(right->call(*m, 5s, &error));
        EXPECT_EQ(error, kMachSendInvalidData);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        EXPECT_EQ(right->send(*m), kMachSendInvalidData);
    }

    // Garbage on the socket is dropped; the port goes on serving, and a
    // writer of nothing else cannot fill the log.
    platform::log::MemorySink log;
    const char junk[] = "not a packet";
    for (int i = 0; i < 50; ++i) ASSERT_GT(::send(right->descriptor(), junk, sizeof junk, 0), 0);
    EXPECT_TRUE(right->call(request, 5s));
    EXPECT_LE(log.count("that is no message"), 6u);

    loop.run([&] { source->invalidate(); port->destroy(); });
    EXPECT_TRUE(waitUntil([&] { return right->isDead(); }));
    EXPECT_FALSE(right->call(request, 1s, &error));
    EXPECT_EQ(error, kMachSendInvalidDest);
}

TEST(MigPort, AReplyComingAfterItsCallTimedOutIsNotTheNextCallsReply) {
    LoopThread loop;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    Subsystem table;
    table.start = 100;
    // Echoes its argument; the argument 1 waits for the gate first.
    table.routines.push_back([opened](const Message &request) {
        if (request.u32(32) == 1) opened.wait();
        Message reply = makeReply(request, 40, kKernSuccess);
        reply.setU32(36, request.u32(32));
        return reply;
    });
    auto port = ReceiveRight::allocate();
    ASSERT_TRUE(port);
    std::unique_ptr<MigSource> source;
    loop.run([&] { source = port->createSource(loop.loop(), table); });
    ASSERT_TRUE(source);
    auto right = port->sendRight();

    Message slow = makeRequest(100, 36);
    slow.setU32(32, 1);
    KernReturn error = -1;
    EXPECT_FALSE(right->call(slow, 50ms, &error));
    EXPECT_EQ(error, kMachRcvTimedOut);
    gate.set_value();  // its reply now comes, late

    // A one-way message is answered too, and that answer is no call's.
    Message oneWay = makeRequest(100, 36);
    oneWay.setU32(32, 3);
    EXPECT_EQ(right->send(oneWay), kKernSuccess);

    Message next = makeRequest(100, 36);
    next.setU32(32, 2);
    auto reply = right->call(next, 5s, &error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(replyCode(*reply, 100), kKernSuccess);
    EXPECT_EQ(reply->u32(36), 2u);
    loop.run([&] { source->invalidate(); });
}

// Clock ticks since boot, as a process's start time counts them.
uint64_t ticksSinceBoot() {
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    in >> seconds;
    return static_cast<uint64_t>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

TEST(MigPort, ACallEndsAtItsTimeoutWhateverTheReceiverKeepsSending) {
    FileDescriptor other;
    auto right = socketPairRight(&other);
    ASSERT_TRUE(right);
    // A well-formed packet answering some other call, sent without end.
    Bytes body;
    ipc::wire::Descriptors fds;
    ASSERT_TRUE(ipc::wire::encodeValue(toValue(makeReply(makeRequest(100, 36), 40, kKernSuccess)), body, fds));
    ipc::wire::Header header;
    header.length = static_cast<uint32_t>(body.size());
    header.messageId = 1;
    header.replyTo = uint64_t{1} << 40;
    Bytes packet(ipc::wire::kHeaderSize);
    ipc::wire::writeHeader(header, packet.data());
    packet.insert(packet.end(), body.begin(), body.end());
    // Several writers, so that the caller never finds the socket empty.
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!stop && std::chrono::steady_clock::now() < until) {
                uint8_t sink[4096];
                while (::recv(other.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
                for (int i = 0; i < 256; ++i) {
                    if (::send(other.get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) continue;
                    pollfd p{other.get(), POLLOUT, 0};
                    ::poll(&p, 1, 10);
                    break;
                }
            }
        });
    const auto start = std::chrono::steady_clock::now();
    KernReturn error = -1;
    auto reply = right->call(makeRequest(100, 36), 200ms, &error);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    for (auto &writer : writers) writer.join();
    EXPECT_FALSE(reply);
    EXPECT_EQ(error, kMachRcvTimedOut);
    EXPECT_LT(took, 2s);
}

TEST(MigPort, AWriterThatTookAnEarlierWritersPidIsToldApart) {
    // The kernel is told which pid to hand out next; only the superuser may.
    const char *lastPid = "/proc/sys/kernel/ns_last_pid";
    if (::geteuid() != 0 || ::access(lastPid, W_OK) != 0) GTEST_SKIP() << "the next pid cannot be chosen here";
    LoopThread loop;
    Subsystem table;
    table.start = 300;
    // Answers whether the sender's audit token names a running process.
    table.routines.push_back([](const Message &request) {
        auto token = auditTokenOfTrailer(request.trailer);
        Message reply = makeReply(request, 40, kKernSuccess);
        reply.setU32(36, token && token->isCurrent() ? 1 : 0);
        return reply;
    });
    auto port = ReceiveRight::allocate();
    ASSERT_TRUE(port);
    std::unique_ptr<MigSource> source;
    loop.run([&] { source = port->createSource(loop.loop(), table); });
    ASSERT_TRUE(source);
    auto right = port->sendRight();

    // A child that calls the port: exit status 0 when its token was current.
    auto childCalls = [&](pid_t *pid) {
        *pid = ::fork();
        if (*pid == 0) {
            auto reply = right->call(makeRequest(300, 32), 5s);
            ::_exit(reply && replyCode(*reply, 300) == kKernSuccess && reply->u32(36) == 1 ? 0 : 1);
        }
        int status = -1;
        if (*pid > 0) ::waitpid(*pid, &status, 0);
        return status;
    };
    bool reused = false;
    for (int attempt = 0; attempt < 5 && !reused; ++attempt) {
        pid_t first = 0, second = 0;
        ASSERT_EQ(childCalls(&first), 0);
        // The next process starts at a later tick than the first did.
        const uint64_t exited = ticksSinceBoot();
        ASSERT_TRUE(waitUntil([&] { return ticksSinceBoot() >= exited + 2; }));
        std::ofstream(lastPid) << first - 1;
        const int status = childCalls(&second);
        if (second != first) continue;  // another process took the pid first
        reused = true;
        EXPECT_EQ(status, 0) << "the second writer of pid " << second << " was taken for the first";
    }
    if (!reused) GTEST_SKIP() << "no pid was handed out again";
    loop.run([&] { source->invalidate(); });
}

TEST(MigPort, DeathWatchFiresOnceOnTheLoopWhenThePeerCloses) {
    LoopThread loop;
    FileDescriptor peer;
    auto right = socketPairRight(&peer);
    std::atomic<int> fired{0};
    std::atomic<bool> onLoop{false};
    std::unique_ptr<SendRight::DeathWatch> watch;
    loop.run([&] {
        watch = right->watchForDeath(loop.loop(), [&] {
            onLoop = loop.loop().isCurrent();
            ++fired;
        });
    });
    const char noise[] = "written to a watched right";
    ASSERT_GT(::send(peer.get(), noise, sizeof noise, 0), 0);
    EXPECT_FALSE(waitUntil([&] { return fired > 0; }, 200ms));
    peer.reset();
    EXPECT_TRUE(waitUntil([&] { return fired > 0; }));
    loop.run([] {});
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(onLoop);
    EXPECT_FALSE(watch->isValid());
}

TEST(MigBootstrap, ServiceMessagesCarryTheSendersAuditToken) {
    TempRoot root;
    LoopThread loop;
    Error error;
    auto service = ServicePort::checkIn("com.ovrin.mig-test.service", &error);
    ASSERT_TRUE(service) << error.localizedDescription();
    Subsystem table;
    table.start = 500;
    table.routines.push_back([](const Message &request) {
        auto token = auditTokenOfTrailer(request.trailer);
        Message reply = makeReply(request, 44, kKernSuccess);
        reply.setU32(36, token ? static_cast<uint32_t>(token->pid) : 0);
        reply.setU32(40, token && token->isCurrent() ? 1 : 0);
        return reply;
    });
    std::unique_ptr<MigSource> source;
    loop.run([&] { source = service->createSource(loop.loop(), table); });
    ASSERT_TRUE(source);

    auto client = ServiceRight::lookUp("com.ovrin.mig-test.service");
    ASSERT_TRUE(client);
    KernReturn code = -1;
    auto reply = client->call(makeRequest(500, 24), 5s, &code);
    ASSERT_TRUE(reply) << code;
    EXPECT_EQ(replyCode(*reply, 500), kKernSuccess);
    EXPECT_EQ(reply->u32(36), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(reply->u32(40), 1u);
    auto unknown = client->call(makeRequest(77, 24), 5s);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(replyCode(*unknown, 77), kMigBadId);
    loop.run([&] { source->invalidate(); });
}


// Descriptors of this process open on any of the sockets.
size_t openOn(const std::set<ino_t> &sockets) {
    size_t count = 0;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    while (const dirent *entry = ::readdir(dir)) {
        struct stat st {};
        if (entry->d_name[0] != '.' && ::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && sockets.count(st.st_ino))
            ++count;
    }
    ::closedir(dir);
    return count;
}

TEST(MigBootstrap, APeerIsHeldOffWhileTheLoopHasAFullInbox) {
    TempRoot root;
    LoopThread loop;
    Error error;
    auto service = ServicePort::checkIn("com.ovrin.mig-test.held-off", &error);
    ASSERT_TRUE(service) << error.localizedDescription();
    // Opened at the end in any case, so the loop can stop.
    struct Gate {
        std::promise<void> promise;
        std::shared_future<void> opened = promise.get_future().share();
        bool open = false;
        void openIt() {
            if (!open) promise.set_value();
            open = true;
        }
        ~Gate() { openIt(); }
    } gate;
    std::atomic<size_t> started{0};
    std::atomic<size_t> answered{0};
    std::mutex mutex;
    std::optional<size_t> startedWhenAnswered;
    Subsystem table;
    table.start = 500;
    table.routines.push_back([&](const Message &request) {
        if (started++ == 0) gate.opened.wait();
        return makeReply(request, 36, kKernSuccess);
    });
    std::unique_ptr<MigSource> source;
    loop.run([&] { source = service->createSource(loop.loop(), table); });
    ASSERT_TRUE(source);

    auto client = ipc::Connection::createForService("com.ovrin.mig-test.held-off", nullptr);
    ASSERT_TRUE(client);
    client->setEventHandler([](const Value &) {});
    client->activate();
    const std::shared_ptr<void> cancelAtEnd(nullptr, [&](void *) { client->cancel(); });
    // The one served and a full inbox. Each request carries a port: a
    // request the service read holds one descriptor of it, one it took in a
    // second.
    constexpr size_t kRequests = kMaxPendingPerPort + 1;
    std::set<ino_t> sockets;
    std::vector<FileDescriptor> kept(kRequests);
    for (size_t i = 0; i < kRequests; ++i) {
        auto right = socketPairRight(&kept[i]);
        ASSERT_TRUE(right);
        struct stat st {};
        ASSERT_EQ(::fstat(right->descriptor(), &st), 0);
        sockets.insert(st.st_ino);
        client->sendWithReply(toValue(makePortRequest(500, right, kMsgTypeCopySend)), nullptr,
                              [&](Value) { ++answered; });
        // The rest fill the inbox behind the one the loop is serving.
        if (i == 0) {
            ASSERT_TRUE(waitUntil([&] { return started.load() == 1; }));
        }
    }
    // Answered at once by the listener, unless the peer is held off.
    client->sendWithReply(Value(Value::Dictionary{{"not", "a message"}}), nullptr, [&](Value reply) {
        EXPECT_TRUE(reply.get("error"));
        std::lock_guard lock(mutex);
        startedWhenAnswered = started.load();
    });
    // The first routine waits while the inbox fills.
    ASSERT_TRUE(waitUntil([&] { return openOn(sockets) == 2 * kRequests; })) << openOn(sockets);
    gate.openIt();

    // The peer's queue goes on only once the loop has made room.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return startedWhenAnswered.has_value();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_GT(*startedWhenAnswered, kMaxPendingPerPort / 2);
    }
    EXPECT_TRUE(waitUntil([&] { return answered.load() == kRequests; })) << answered.load();
    EXPECT_EQ(started.load(), kRequests);
    loop.run([&] { source->invalidate(); });
}

}  // namespace
