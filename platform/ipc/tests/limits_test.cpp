// What one peer may make a service hold: backpressure, memory, descriptors,
// slow frames, connection counts, and who may write on a connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/accounting.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/lifecycle.h"
#include "platform/ipc/limits.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/refusal_log.h"
#include "platform/ipc/tests/raw_peer.h"
#include "platform/ipc/tests/test_support.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::ipc {
namespace {

using dispatch::Queue;
using ipc_test::frame;
using ipc_test::Mailbox;
using ipc_test::RawPeer;
using ipc_test::seqsAndErrors;
using namespace std::chrono_literals;

constexpr const char *kService = "com.ovrin.test.limits";

Value note(int seq, size_t padding = 0) {
    Value::Dictionary d{{"op", Value("note")}, {"seq", Value(seq)}};
    if (padding) d["pad"] = Value(Bytes(padding, 0x61));
    return Value(std::move(d));
}

// Holds the service's handler until opened, so messages pile up.
class Gate {
  public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    // Waits, a while at most, until count handlers have come to the gate.
    bool arrived(int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    int arrived_ = 0;
};

// The most a held-off sender may have got in: the queue's limit, the read
// buffer and the socket's own buffers. Streams of twice as much show it.
constexpr size_t kHeldOffBound = 4u * 1024 * 1024;

// Writes the bytes as far as the other end keeps taking them; true when
// all went. A socket that takes nothing for a while counts as stopped.
bool writeWhileTaken(RawPeer &raw, const Bytes &bytes, size_t &offset, std::chrono::milliseconds patience = 300ms) {
    while (offset < bytes.size()) {
        pollfd p{raw.fd(), POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
        offset += raw.writeSome(bytes, offset);
    }
    return true;
}

// What the whole process has run on the processors, in seconds.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits, a while at most, for the process's open transactions to number count.
bool openBecomes(int64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (openTransactionCount() != count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return openTransactionCount() == count;
}

class LimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::setStderrEnabled(false);
        RefusalLog::shared().setPolicy({10000ms, 1000, 1000});
        openAtStart = openTransactionCount();
    }
    void TearDown() override {
        gate->open();
        if (listener) listener->cancel();
        for (auto &c : clients) c->cancel();
        serverQueue->sync([this] {
            for (auto &p : allPeers) p->cancel();
            allPeers.clear();
        });
        serverQueue->sync([] {});
        // Messages a case read hold the process until handled, some on the
        // main queue: they are let through here, so that no case's holds are
        // counted in the next one's.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (openTransactionCount() != openAtStart && std::chrono::steady_clock::now() < deadline)
            dispatch::RunLoop::main().runFor(1ms);
        EXPECT_EQ(openTransactionCount(), openAtStart);
        RefusalLog::shared().setPolicy(RefusalLog::Policy{});
    }
    int64_t openAtStart = 0;

    // Answers every request with a reply larger than the socket takes, and
    // puts whether it was sent in handled; listener is null when it cannot
    // listen.
    void startBlobServer(const Limits &limits, const std::shared_ptr<Mailbox<bool>> &handled) {
        Error error;
        listener = Listener::create(kService, serverQueue, &error);
        ASSERT_TRUE(listener) << error.description();
        listener->setLimits(limits);
        listener->setEventHandler([this, handled](const ListenerEvent &e) {
            if (!e.peer) return;
            allPeers.push_back(e.peer);
            e.peer->setEventHandler([weak = std::weak_ptr<Connection>(e.peer), handled](const Value &m) {
                auto p = weak.lock();
                if (!p || isErrorEvent(m)) return;
                Value reply = createReply(m);
                reply.set("blob", Value(Bytes(8u * 1024 * 1024, 0x62)));
                handled->put(p->send(reply));
            });
            e.peer->activate();
        });
        listener->activate();
    }

    // Every peer's messages and its end go to received on the main queue,
    // which runs only while the test runs the main loop; each peer goes to
    // accepted as it comes.
    void startMailboxServer(const Limits &limits, const std::shared_ptr<Mailbox<Value>> &received,
                            const std::shared_ptr<Mailbox<std::shared_ptr<Connection>>> &accepted) {
        Error error;
        listener = Listener::create(kService, serverQueue, &error);
        ASSERT_TRUE(listener) << error.description();
        listener->setLimits(limits);
        listener->setEventHandler([this, received, accepted](const ListenerEvent &e) {
            if (!e.peer) return;
            allPeers.push_back(e.peer);
            e.peer->setTargetQueue(Queue::main());
            e.peer->setEventHandler([received](const Value &m) { received->put(m); });
            e.peer->activate();
            accepted->put(e.peer);
        });
        listener->activate();
    }

    // With onMain, a peer's messages wait for the main queue, which runs only
    // while the test runs the main loop: handling lags as far as the test
    // likes.
    void startServer(const Limits &limits, bool onMain = false) {
        Error error;
        listener = Listener::create(kService, serverQueue, &error);
        ASSERT_TRUE(listener) << error.description();
        listener->setLimits(limits);
        listener->setEventHandler([this, onMain](const ListenerEvent &e) {
            if (!e.peer) return;
            auto peer = e.peer;
            if (onMain) peer->setTargetQueue(Queue::main());
            allPeers.push_back(peer);
            auto endings = std::make_shared<Mailbox<Value>>();
            peer->setEventHandler([this, weak = std::weak_ptr<Connection>(peer), endings](const Value &m) {
                if (isErrorEvent(m)) {
                    endings->put(m);
                    return;
                }
                gate->pass();
                auto p = weak.lock();
                if (!p) return;
                Value reply = createReply(m);
                if (!reply.isNull()) {
                    reply.set("seq", m.get("seq") ? *m.get("seq") : Value());
                    p->send(reply);
                } else {
                    events.put(m);
                }
            });
            peer->activate();
            peers.put({peer, endings});
        });
        listener->activate();
    }

    std::shared_ptr<Connection> connect() {
        auto c = Connection::createForService(kService, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        clients.push_back(c);
        return c;
    }
    // Runs the main loop until count events have been handled.
    bool handleOnMain(size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (events.size() < count && std::chrono::steady_clock::now() < deadline)
            dispatch::RunLoop::main().runFor(10ms);
        return events.size() >= count;
    }
    bool answers(const std::shared_ptr<Connection> &c) {
        return !isErrorEvent(c->sendWithReplySync(note(-1), 5s));
    }

    struct Accepted {
        std::shared_ptr<Connection> peer;
        std::shared_ptr<Mailbox<Value>> endings;
    };

    // Waits until the raw peer is handed to the service, or closed.
    bool acceptedNotRefused(RawPeer &raw) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (peers.take(20ms)) return true;
            pollfd p{raw.fd(), POLLRDHUP, 0};
            if (poll(&p, 1, 0) > 0) return false;
        }
        return false;
    }

    // A sender of half a frame that comes now is cut off once the time-out
    // has passed since its bytes were read: later than any cut-off timed
    // from before it came, as the time-outs are due in the order they began.
    // True once it is.
    bool laterHalfFrameCutOff() {
        RawPeer later(kService);
        Bytes half = frame(note(-2, 100));
        half.resize(half.size() / 2);
        later.write(half);
        return later.closedByPeer();
    }

    ipc_test::TempRoot root;
    std::shared_ptr<Queue> serverQueue = Queue::createSerial("com.ovrin.test.limits.server");
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<Listener> listener;
    std::vector<std::shared_ptr<Connection>> allPeers;  // on the server queue
    std::vector<std::shared_ptr<Connection>> clients;
    Mailbox<Accepted> peers;
    Mailbox<Value> events;
};

// A peer sending faster than its messages are handled is held off at the
// socket: what it got in is bounded, and once the handler catches up every
// message arrives, in order.
TEST_F(LimitsTest, MessagesPilingUpHoldTheSenderOffAndNoneIsLost) {
    Limits limits;
    limits.maxQueuedBytes = 64 * 1024;
    startServer(limits, true);
    RawPeer raw(kService);
    ASSERT_TRUE(raw.connected());
    Bytes stream;
    std::vector<size_t> ends;
    for (int i = 0; stream.size() < 2 * kHeldOffBound; ++i) {
        Bytes f = frame(note(i, 1000));
        stream.insert(stream.end(), f.begin(), f.end());
        ends.push_back(stream.size());
    }
    size_t written = 0;
    EXPECT_FALSE(writeWhileTaken(raw, stream, written));
    EXPECT_LT(written, kHeldOffBound);
    const size_t whole = std::upper_bound(ends.begin(), ends.end(), written) - ends.begin();

    ASSERT_TRUE(handleOnMain(whole));
    for (size_t i = 0; i < whole; ++i) {
        auto m = events.take();
        ASSERT_TRUE(m) << i;
        ASSERT_EQ(m->get("seq")->intValue(), static_cast<int64_t>(i));
    }
}

// A peer that sends requests and never reads the replies is held off too:
// the replies wait, bounded, and all arrive once it reads.
TEST_F(LimitsTest, APeerThatDoesNotReadItsRepliesIsHeldOffNotBuffered) {
    Limits limits;
    limits.maxQueuedBytes = 64 * 1024;
    startServer(limits);
    RawPeer raw(kService);
    ASSERT_TRUE(raw.connected());
    Bytes stream;
    std::vector<size_t> ends;
    for (int i = 0; stream.size() < 2 * kHeldOffBound; ++i) {
        Bytes f = frame(note(i, 1000), {0, wire::kFlagWantsReply, 0, static_cast<uint64_t>(i + 1), 0});
        stream.insert(stream.end(), f.begin(), f.end());
        ends.push_back(stream.size());
    }
    size_t written = 0;
    EXPECT_FALSE(writeWhileTaken(raw, stream, written));
    EXPECT_LT(written, kHeldOffBound);
    const size_t whole = std::upper_bound(ends.begin(), ends.end(), written) - ends.begin();
    for (size_t i = 0; i < whole; ++i) {
        auto reply = raw.readFrame();
        ASSERT_TRUE(reply) << i;
        ASSERT_EQ(reply->get("seq")->intValue(), static_cast<int64_t>(i));
    }
    // Its replies read, it may go on: the next byte is taken.
    const size_t before = written;
    writeWhileTaken(raw, Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(before + 1)), written, 5000ms);
    EXPECT_GT(written, before);
}

// A frame may stay incomplete only so long while we read; when we hold off
// reading ourselves, the time does not count against the sender.
TEST_F(LimitsTest, ASlowFrameIsCutOffButNotForOurOwnDelay) {
    Limits limits;
    limits.partialFrameTimeout = 200ms;
    limits.maxQueuedBytes = 4096;
    startServer(limits);
    auto healthy = connect();
    ASSERT_TRUE(answers(healthy));
    ASSERT_TRUE(peers.take());

    {
        log::MemorySink sink;
        RawPeer raw(kService);
        Bytes half = frame(note(1, 100));
        half.resize(half.size() / 2);
        raw.write(half);
        auto accepted = peers.take();
        ASSERT_TRUE(accepted);
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(raw.closedByPeer());
        EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
        EXPECT_TRUE(sink.contains("stayed incomplete"));
        EXPECT_TRUE(answers(healthy));
    }

    // Messages wait unhandled: the queue fills and reading stops with a
    // frame half read, its rest waiting in the socket. That is our delay,
    // not the sender's.
    listener->cancel();
    startServer(limits, true);
    // What the healthy peer's requests held is let go (its last handler may
    // still be returning as its reply arrives).
    ASSERT_TRUE(openBecomes(openAtStart));
    const int64_t before = openAtStart;
    RawPeer raw(kService);
    Bytes stream;
    for (int i = 0; i < 3; ++i) {
        Bytes f = frame(note(i, 1400));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    Bytes large = frame(note(3, 100 * 1024));
    stream.insert(stream.end(), large.begin(), large.end());
    size_t at = 0;
    ASSERT_TRUE(writeWhileTaken(raw, stream, at, 5000ms));
    // Read as far as the queue lets it, the large frame begun: the three
    // small ones wait unhandled, each holding the process (and the frame
    // held back may hold it too).
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (openTransactionCount() < before + 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(openTransactionCount(), before + 3);
    EXPECT_TRUE(laterHalfFrameCutOff());
    EXPECT_TRUE(raw.staysOpen(limits.partialFrameTimeout / 4));
    ASSERT_TRUE(handleOnMain(4));
    for (int i = 0; i < 4; ++i) {
        auto m = events.take();
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->get("seq")->intValue(), i);
    }
}

// Reading held off while the listener's memory is spent elsewhere is our
// delay too: a frame left half read meanwhile does not cut its sender off.
TEST_F(LimitsTest, AFrameHeldBackForTheSharedBudgetDoesNotCutItsSenderOff) {
    Limits limits;
    limits.partialFrameTimeout = 200ms;
    limits.maxQueuedBytes = 4u * 1024 * 1024;
    limits.maxBufferedBytes = 64 * 1024;
    startServer(limits, true);

    // One peer's message waits unhandled, holding more than the budget.
    RawPeer filler(kService);
    Bytes held = frame(note(1, 200 * 1024));
    size_t at = 0;
    ASSERT_TRUE(writeWhileTaken(filler, held, at, 5000ms));
    ASSERT_TRUE(peers.take());
    auto until = std::chrono::steady_clock::now() + 10s;
    while (filler.unread() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(filler.unread(), 0);

    // Another's frame needs more room than the budget has left.
    RawPeer raw(kService);
    Bytes large = frame(note(100000, 100 * 1024));
    size_t written = 0;
    ASSERT_TRUE(writeWhileTaken(raw, large, written, 5000ms));
    ASSERT_TRUE(peers.take());
    // Its bytes wait as it is taken up, so its frame is begun before the
    // later sender comes.
    EXPECT_TRUE(laterHalfFrameCutOff());
    EXPECT_TRUE(raw.staysOpen(limits.partialFrameTimeout / 4));

    // Handled messages give the budget back, and its frame comes in whole.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
        dispatch::RunLoop::main().runFor(10ms);
        while (auto m = events.take(0ms))
            if (m->get("seq")->intValue() == 100000) arrived = true;
    }
    EXPECT_TRUE(arrived);
}

// Each frame is timed from its own first bytes: a sender whose every write
// ends inside the next frame, each frame whole well within the time-out,
// is not cut off however long the stream goes on.
TEST_F(LimitsTest, AStreamEndingEachWriteInsideTheNextFrameIsNotCutOff) {
    Limits limits;
    limits.partialFrameTimeout = 600ms;
    startServer(limits);
    RawPeer raw(kService);
    // Each frame takes a quarter of the time-out, the stream two of them.
    constexpr int kFrames = 8;
    std::vector<Bytes> frames;
    for (int i = 0; i <= kFrames; ++i) frames.push_back(frame(note(i, 100)));
    const size_t half = frames[0].size() / 2;
    raw.write(Bytes(frames[0].begin(), frames[0].begin() + static_cast<ptrdiff_t>(half)));
    ASSERT_TRUE(peers.take());
    for (int i = 0; i < kFrames; ++i) {
        // The rest of this frame and the first half of the next, in one write.
        Bytes piece(frames[i].begin() + static_cast<ptrdiff_t>(half), frames[i].end());
        piece.insert(piece.end(), frames[i + 1].begin(), frames[i + 1].begin() + static_cast<ptrdiff_t>(half));
        raw.write(piece);
        auto m = events.take();
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->get("seq")->intValue(), i);
        ASSERT_TRUE(raw.staysOpen(limits.partialFrameTimeout / 4)) << "cut off at frame " << i + 1;
    }
}

// A time-out past the clock's range never cuts a slow sender off.
TEST_F(LimitsTest, APartialFrameTimeOutPastTheClocksRangeNeverCutsTheSenderOff) {
    Limits limits;
    limits.partialFrameTimeout = std::chrono::milliseconds::max();
    startServer(limits);
    RawPeer raw(kService);
    Bytes whole = frame(note(1, 100));
    raw.write(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(whole.size() / 2)));
    ASSERT_TRUE(peers.take());
    EXPECT_TRUE(raw.staysOpen(300ms));
    raw.write(Bytes(whole.begin() + static_cast<ptrdiff_t>(whole.size() / 2), whole.end()));
    auto m = events.take();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get("seq")->intValue(), 1);
}

// Queue limits at their least hold a sender off after each message, and let
// the next one in once it has been handled.
TEST_F(LimitsTest, TheLeastQueueLimitsStillLetEveryMessageThrough) {
    struct Case {
        const char *name;
        size_t queuedBytes;
        size_t descriptorsPerMessage;
        size_t queuedDescriptors;
    };
    for (const Case &c : {Case{"one byte queued", 1, 4, 16}, Case{"no descriptors", 256 * 1024, 0, 0}}) {
        Limits limits;
        limits.maxQueuedBytes = c.queuedBytes;
        limits.maxDescriptorsPerMessage = c.descriptorsPerMessage;
        limits.maxQueuedDescriptors = c.queuedDescriptors;
        startServer(limits);
        gate->close();  // the first message is held in the handler while the others come in
        {
            RawPeer raw(kService);
            Bytes stream;
            for (int i = 0; i < 3; ++i) {
                Bytes f = frame(note(i));
                stream.insert(stream.end(), f.begin(), f.end());
            }
            raw.write(stream);
            ASSERT_TRUE(peers.take()) << c.name;
            gate->open();
            for (int i = 0; i < 3; ++i) {
                auto m = events.take();
                if (!m) {
                    ADD_FAILURE() << c.name << ": message " << i << " never handled";
                    break;
                }
                EXPECT_EQ(m->get("seq")->intValue(), i) << c.name;
            }
        }
        listener->cancel();
        listener = nullptr;
    }
}

// Large frames being read share the listener's budget: a second one waits,
// unread, until the first is done, while small requests go on as ever.
TEST_F(LimitsTest, LargeFramesWaitForTheSharedBudget) {
    Limits limits;
    limits.maxBufferedBytes = 3 * 1024 * 1024;
    startServer(limits);
    auto healthy = connect();
    ASSERT_TRUE(answers(healthy));

    const Bytes big1 = frame(note(1, 2 * 1024 * 1024));
    const Bytes big2 = frame(note(2, 2 * 1024 * 1024));
    const size_t firstPart = big1.size() / 2;
    RawPeer a(kService), b(kService);
    size_t atA = 0, atB = 0;
    Bytes partA(big1.begin(), big1.begin() + static_cast<ptrdiff_t>(firstPart));
    ASSERT_TRUE(writeWhileTaken(a, partA, atA, 5000ms));
    // b's frame finds no room: it is read no further than a connection's own
    // allowance and what the socket holds.
    EXPECT_FALSE(writeWhileTaken(b, big2, atB));
    EXPECT_LT(atB, big2.size() / 2);
    EXPECT_TRUE(answers(healthy));
    // It waits for room to be given back, not looking again and again.
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    EXPECT_TRUE(b.staysOpen(500ms));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_LT(processCpuSeconds() - cpuBefore, wall / 4);

    atA = firstPart;
    ASSERT_TRUE(writeWhileTaken(a, big1, atA, 5000ms));
    auto first = events.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get("seq")->intValue(), 1);
    // Its room given back, b goes on.
    ASSERT_TRUE(writeWhileTaken(b, big2, atB, 5000ms));
    auto second = events.take();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->get("seq")->intValue(), 2);
    EXPECT_EQ(second->get("pad")->size(), 2u * 1024 * 1024);
}

// What one message may be, per listener: its size, what it decodes to, and
// the descriptors it carries. Each is refused with a line naming the limit,
// and only that peer is closed.
TEST_F(LimitsTest, AMessageBeyondTheListenersLimitsClosesItsPeer) {
    Limits limits;
    limits.maxMessageBytes = 64 * 1024;
    limits.maxDecodedBytes = 256 * 1024;
    limits.maxDescriptorsPerMessage = 2;
    startServer(limits);
    auto healthy = connect();
    ASSERT_TRUE(answers(healthy));
    ASSERT_TRUE(peers.take());

    Value::Array nulls(60 * 1024);
    Value manyNulls(Value::Dictionary{{"op", Value("note")}, {"n", Value(nulls)}});
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    struct Case {
        const char *name;
        Bytes bytes;
        std::vector<int> fds;
        const char *logged;
    };
    const Case cases[] = {
        {"body over the size", frame(note(1, 70 * 1024)), {}, "over the limit of 65536"},
        {"small body, huge value", frame(manyNulls), {}, "decodes to more than"},
        {"three descriptors claimed", frame(note(1), {0, 0, 3, 1, 0}), {}, "over the limit of 2"},
        {"three descriptors sent", frame(note(1)), {pipeFds[0], pipeFds[0], pipeFds[0]}, "descriptors lost"},
    };
    for (const Case &c : cases) {
        log::MemorySink sink;
        RawPeer raw(kService);
        ASSERT_TRUE(raw.connected()) << c.name;
        auto accepted = peers.take();
        ASSERT_TRUE(accepted) << c.name;
        if (c.fds.empty())
            raw.writeUntilClosed(c.bytes);
        else
            ASSERT_TRUE(raw.writeWithFds(c.bytes, c.fds)) << c.name;
        EXPECT_TRUE(raw.closedByPeer()) << c.name;
        auto end = accepted->endings->take();
        ASSERT_TRUE(end) << c.name;
        EXPECT_TRUE(*end == kErrorConnectionInvalid) << c.name;
        EXPECT_TRUE(sink.contains(c.logged)) << c.name;
        EXPECT_TRUE(answers(healthy)) << c.name;
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_EQ(events.size(), 0u);
}

// A service that needs more descriptors per message says so.
TEST_F(LimitsTest, AServiceMayTakeMoreDescriptorsPerMessage) {
    for (size_t allowed : {size_t(4), size_t(8)}) {
        Limits limits;
        limits.maxDescriptorsPerMessage = allowed;
        startServer(limits);
        auto c = connect();
        Value::Array fds;
        for (int i = 0; i < 6; ++i) {
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            close(p[1]);
            fds.push_back(Value(std::make_shared<FileDescriptor>(p[0])));
        }
        c->send(Value(Value::Dictionary{{"op", Value("note")}, {"seq", Value(6)}, {"fds", Value(fds)}}));
        auto accepted = peers.take();
        ASSERT_TRUE(accepted);
        if (allowed < 6) {
            auto end = accepted->endings->take();
            ASSERT_TRUE(end);
            EXPECT_TRUE(*end == kErrorConnectionInvalid);
        } else {
            auto m = events.take();
            ASSERT_TRUE(m);
            EXPECT_EQ(m->get("fds")->size(), 6u);
        }
        c->cancel();
        listener->cancel();
        listener = nullptr;
    }
}

size_t openDescriptors() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Descriptors in messages not yet handled are held off like their bytes: a
// peer cannot fill the process's descriptor table through a slow handler.
TEST_F(LimitsTest, DescriptorsInUnhandledMessagesAreBounded) {
    Limits limits;
    limits.maxQueuedDescriptors = 4;
    startServer(limits, true);
    RawPeer raw(kService);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(peers.take());
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    const size_t before = openDescriptors();
    // Each message carries one descriptor, named in its body.
    auto carrying = [&](int seq) {
        Bytes out(wire::kHeaderSize);
        wire::Descriptors fds;
        Value body(Value::Dictionary{{"op", Value("note")}, {"seq", Value(seq)},
                                     {"fd", Value(std::make_shared<FileDescriptor>(dup(devnull)))}});
        EXPECT_TRUE(wire::encodeValue(body, out, fds));
        wire::Header h;
        h.length = static_cast<uint32_t>(out.size() - wire::kHeaderSize);
        h.messageId = static_cast<uint64_t>(seq + 1);
        h.descriptorCount = 1;
        wire::writeHeader(h, out.data());
        return out;
    };
    constexpr int kSent = 100;
    for (int i = 0; i < kSent; ++i) ASSERT_TRUE(raw.writeWithFds(carrying(i), {devnull})) << i;
    // What waits in the socket is the kernel's; what was read is ours.
    EXPECT_LE(openDescriptors(), before + 4 + 2 * limits.maxDescriptorsPerMessage + 1);
    ASSERT_TRUE(handleOnMain(kSent));
    for (int i = 0; i < kSent; ++i) {
        auto m = events.take();
        ASSERT_TRUE(m) << i;
        ASSERT_EQ(m->get("seq")->intValue(), i);
        EXPECT_TRUE(m->get("fd")->isFd());
    }
    close(devnull);
}

// Connections are counted per process, per user and in total; one over a
// limit is closed at once with a line saying which, and a freed place can
// be taken again.
TEST_F(LimitsTest, ConnectionsAreBoundedPerProcessUserAndInTotal) {
    struct Case {
        const char *name;
        size_t perProcess, perUser, total;
        std::string logged;
    };
    const Case cases[] = {
        {"per process", 3, 100, 100, "the process has 3 connections open"},
        {"per user", 100, 3, 100, format("user %u has 3 connections open", getuid())},
        {"in total", 100, 100, 3, "3 connections are open"},
    };
    for (const Case &c : cases) {
        Limits limits;
        limits.maxConnectionsPerProcess = c.perProcess;
        limits.maxConnectionsPerUser = c.perUser;
        limits.maxConnections = c.total;
        startServer(limits);
        std::vector<std::unique_ptr<RawPeer>> open;
        for (int i = 0; i < 3; ++i) {
            open.push_back(std::make_unique<RawPeer>(kService));
            ASSERT_TRUE(peers.take()) << c.name;
        }
        {
            log::MemorySink sink;
            RawPeer over(kService);
            EXPECT_TRUE(over.closedByPeer()) << c.name;
            EXPECT_TRUE(sink.contains(c.logged)) << c.name;
            EXPECT_TRUE(sink.contains(format("refusing a connection from pid %d uid %u", getpid(), getuid())))
                << c.name;
        }
        // One leaves; its place is free once its connection has ended here.
        open.pop_back();
        bool accepted = false;
        for (int attempt = 0; attempt < 200 && !accepted; ++attempt) {
            auto again = std::make_unique<RawPeer>(kService);
            accepted = acceptedNotRefused(*again);
            if (accepted) open.push_back(std::move(again));
        }
        EXPECT_TRUE(accepted) << c.name;
        listener->cancel();
        listener = nullptr;
        serverQueue->sync([this] {
            for (auto &p : allPeers) p->cancel();
            allPeers.clear();
        });
        while (peers.take(0ms)) {
        }
    }
}

// A peer that writes and leaves at once: its messages still reach a
// handler holding its connection weakly (as services do), though the
// connection has ended here before the handler runs. The handler runs on
// the main queue, which runs only when the test says.
TEST_F(LimitsTest, MessagesReadBeforeThePeerLeftAreHandledAfterItsConnectionEnded) {
    Error error;
    listener = Listener::create(kService, serverQueue, &error);
    ASSERT_TRUE(listener) << error.description();
    Limits limits;
    limits.maxConnectionsPerProcess = 1;  // a second peer is taken once the first has ended
    listener->setLimits(limits);
    auto received = std::make_shared<Mailbox<Value>>();
    auto accepted = std::make_shared<Mailbox<bool>>();
    listener->setEventHandler([received, accepted](const ListenerEvent &e) {
        if (!e.peer) return;
        e.peer->setTargetQueue(Queue::main());
        e.peer->setEventHandler([weak = std::weak_ptr<Connection>(e.peer), received](const Value &m) {
            if (weak.lock()) received->put(m);
        });
        e.peer->activate();
        accepted->put(true);
    });
    listener->activate();

    {
        RawPeer first(kService);
        ASSERT_TRUE(accepted->take());
        for (int i = 0; i < 3; ++i) first.write(frame(note(i)));
    }
    bool taken = false;
    std::unique_ptr<RawPeer> second;
    for (int attempt = 0; attempt < 200 && !taken; ++attempt) {
        second = std::make_unique<RawPeer>(kService);
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             !taken && std::chrono::steady_clock::now() < deadline;) {
            taken = accepted->take(20ms).has_value();
            pollfd p{second->fd(), POLLRDHUP, 0};
            if (!taken && poll(&p, 1, 0) > 0) break;  // refused: the first is still open here
        }
    }
    ASSERT_TRUE(taken);
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         received->size() < 4 && std::chrono::steady_clock::now() < deadline;)
        dispatch::RunLoop::main().runFor(10ms);
    for (int i = 0; i < 3; ++i) {
        auto m = received->take(0ms);
        ASSERT_TRUE(m) << i;
        ASSERT_FALSE(isErrorEvent(*m)) << m->description();
        EXPECT_EQ(m->get("seq")->intValue(), i);
    }
    auto end = received->take(0ms);
    ASSERT_TRUE(end);
    EXPECT_TRUE(*end == kErrorConnectionInvalid);
    listener->cancel();
    second.reset();
    for (int i = 0; i < 10; ++i) dispatch::RunLoop::main().runFor(1ms);
}


// A peer keeps the process from its idle exit while what it sent waits to
// be handled, however long; one that sends nothing holds it from its accept
// only for as long as a frame may stay incomplete.
TEST_F(LimitsTest, ARequestHoldsTheProcessUntilHandledASilentPeerOnlySoLong) {
    Limits limits;
    limits.partialFrameTimeout = 300ms;
    startServer(limits);
    const int64_t base = openTransactionCount();

    gate->close();
    auto client = connect();
    auto replies = std::make_shared<Mailbox<Value>>();
    client->sendWithReply(note(1), nullptr, [replies](Value reply) { replies->put(std::move(reply)); });
    ASSERT_TRUE(peers.take());
    const auto requestAccepted = std::chrono::steady_clock::now();
    ASSERT_TRUE(gate->arrived(1));

    // The silent peer comes while the request waits, so that its time and
    // the request's pass together: to another service of the process, whose
    // queue the waiting handler does not hold.
    constexpr const char *kOtherService = "com.ovrin.test.limits.other";
    auto otherQueue = Queue::createSerial("com.ovrin.test.limits.other");
    auto otherPeers = std::make_shared<Mailbox<std::shared_ptr<Connection>>>();
    Error error;
    auto other = Listener::create(kOtherService, otherQueue, &error);
    ASSERT_TRUE(other) << error.description();
    std::shared_ptr<void> cancelOther(nullptr, [other, otherQueue, otherPeers](void *) {
        other->cancel();
        otherQueue->sync([otherPeers] {
            while (auto p = otherPeers->take(0ms)) (*p)->cancel();
        });
    });
    other->setLimits(limits);
    other->setEventHandler([otherPeers](const ListenerEvent &e) {
        if (!e.peer) return;
        e.peer->setEventHandler([](const Value &) {});
        e.peer->activate();
        otherPeers->put(e.peer);
    });
    other->activate();
    RawPeer silent(kOtherService);
    ASSERT_TRUE(silent.connected());
    auto silentPeer = otherPeers->take();
    ASSERT_TRUE(silentPeer);
    otherPeers->put(*silentPeer);  // cancelled with its listener
    EXPECT_EQ(openTransactionCount(), base + 2);
    const auto accepted = std::chrono::steady_clock::now();
    EXPECT_TRUE(openBecomes(base + 1));
    EXPECT_GE(std::chrono::steady_clock::now() - accepted, 200ms);
    EXPECT_TRUE(silent.staysOpen(10ms));  // let go of, not cut off

    // Three of the time-outs from the request's accept, as when it waited alone.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - requestAccepted);
    EXPECT_FALSE(replies->take(std::max(3 * limits.partialFrameTimeout - waited, 0ms)));
    EXPECT_EQ(openTransactionCount(), base + 1);
    gate->open();
    auto reply = replies->take();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(isErrorEvent(*reply));
    EXPECT_TRUE(openBecomes(base));
}


// A reply larger than the socket takes holds the process while its peer
// reads it, and at most a frame's time-out while the peer reads nothing.
TEST_F(LimitsTest, AReplyLeftForThePeerToReadHoldsTheProcessOnlySoLong) {
    Limits limits;
    limits.partialFrameTimeout = 300ms;
    auto handled = std::make_shared<Mailbox<bool>>();
    startBlobServer(limits, handled);
    ASSERT_TRUE(listener);
    const int64_t base = openTransactionCount();

    RawPeer raw(kService);
    raw.write(frame(note(1), wire::Header{0, wire::kFlagWantsReply, 0, 1, 0}));
    auto sent = handled->take();
    ASSERT_TRUE(sent && *sent);
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(openBecomes(base + 1));  // the request's own hold has gone
    EXPECT_TRUE(openBecomes(base));
    EXPECT_GE(std::chrono::steady_clock::now() - written, 200ms);
}

// A peer that leaves our reply unread and sends on is held off, and once
// its reply no longer holds the process, what it sent since keeps no one up
// either: the idle exit finds nothing it owes the peer.
TEST_F(LimitsTest, WhatAPeerLeavingItsReplyUnreadSendsKeepsNoOneUp) {
    Limits limits;
    // Only how long the reply may hold the process: nothing here is sent in
    // pieces, so no case of a slow frame is near it.
    limits.partialFrameTimeout = 150ms;
    auto handled = std::make_shared<Mailbox<bool>>();
    startBlobServer(limits, handled);
    ASSERT_TRUE(listener);
    const int64_t base = openTransactionCount();

    RawPeer raw(kService);
    raw.write(frame(note(1), wire::Header{0, wire::kFlagWantsReply, 0, 1, 0}));
    auto sent = handled->take();
    ASSERT_TRUE(sent && *sent);
    raw.write(frame(note(2), wire::Header{0, wire::kFlagWantsReply, 0, 2, 0}));
    EXPECT_FALSE(handled->take(3 * limits.partialFrameTimeout));  // held off, unread
    ASSERT_TRUE(openBecomes(base));
    EXPECT_TRUE(detail::peersQuiet(false));
}

// A peer held off for leaving our messages unread, which then shuts its
// socket both ways and keeps it open, can read none of them: its connection
// ends rather than wait for it, the I/O threads are not woken again and
// again by the hang-up meanwhile, and the messages read before it are told
// first. Either end of a connection: the service's and the client's. The
// handlers run on the main queue, so the window sees the I/O threads alone.
TEST_F(LimitsTest, APeerThatHangsUpWhileHeldOffEndsItsConnectionWithoutSpinning) {
    Limits limits;
    limits.maxQueuedBytes = 64 * 1024;
    const Value blob(Value::Dictionary{{"blob", Value(Bytes(8u * 1024 * 1024, 0x62))}});
    auto received = std::make_shared<Mailbox<Value>>();
    auto accepted = std::make_shared<Mailbox<std::shared_ptr<Connection>>>();
    ASSERT_NO_FATAL_FAILURE(startMailboxServer(limits, received, accepted));

    // A raw service for the client's case, bound as the launcher does.
    constexpr const char *kRawService = "com.ovrin.test.limits.raw";
    ASSERT_TRUE(paths::makeDirectories(paths::runtimeDir(), 0700));
    const std::string path = serviceSocketPath(kRawService);
    const int rawListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rawListener, 0);
    std::shared_ptr<void> closeListener(nullptr, [rawListener](void *) { close(rawListener); });
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(rawListener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(rawListener, 4), 0);

    for (const bool client : {false, true}) {
        SCOPED_TRACE(client ? "a client connection" : "a peer connection");
        std::shared_ptr<Connection> ours;
        std::unique_ptr<RawPeer> peer;
        int theirs = -1;
        if (client) {
            ours = Connection::createForService(kRawService, Queue::main());
            ours->setLimits(limits);
            ours->setEventHandler([received](const Value &m) { received->put(m); });
            ours->activate();
            clients.push_back(ours);
            ASSERT_TRUE(ours->send(note(0)));  // connects
            theirs = accept4(rawListener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(theirs, 0);
        } else {
            peer = std::make_unique<RawPeer>(kService);
            ASSERT_TRUE(peer->connected());
            auto taken = accepted->take();
            ASSERT_TRUE(taken);
            ours = *taken;
            theirs = peer->fd();
        }
        std::shared_ptr<void> closeTheirs(nullptr, [theirs, client](void *) {
            if (client) close(theirs);
        });
        // Two messages read, not yet handled; then ours, unread.
        Bytes two = frame(note(1));
        Bytes second = frame(note(2));
        two.insert(two.end(), second.begin(), second.end());
        ASSERT_EQ(::write(theirs, two.data(), two.size()), static_cast<ssize_t>(two.size()));
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline;) {
            int unread = -1;
            ASSERT_EQ(ioctl(theirs, SIOCOUTQ, &unread), 0);
            if (unread == 0) break;
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(ours->send(blob));  // far more than the socket takes
        ASSERT_EQ(shutdown(theirs, SHUT_RDWR), 0);

        // Nothing is handled until the main loop runs. The first window takes
        // the send's and the hang-up's own work (a large copy, several times
        // dearer on a loaded virtual machine); a spin shows in the second.
        EXPECT_FALSE(received->take(300ms));
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        EXPECT_FALSE(received->take(300ms));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        EXPECT_LT(processCpuSeconds() - cpuBefore, wall / 4);

        ASSERT_TRUE(receivedOnMain(*received, 3));
        for (int i = 1; i <= 2; ++i) {
            auto m = received->take(0ms);
            ASSERT_TRUE(m);
            ASSERT_FALSE(isErrorEvent(*m)) << m->description();
            EXPECT_EQ(m->get("seq")->intValue(), i);
        }
        auto end = received->take(0ms);
        ASSERT_TRUE(end);
        EXPECT_TRUE(*end == (client ? kErrorConnectionInterrupted : kErrorConnectionInvalid)) << end->description();
    }
}

// A peer that hangs up while held off leaves what it sent before the end:
// each of its messages, read or still in the socket, is handled before the
// end, though ours can no longer reach it. It may shut its socket both ways
// and keep it, or close it.
TEST_F(LimitsTest, APeerThatHangsUpWhileHeldOffHasEveryMessageItSentHandled) {
    Limits limits;
    limits.maxQueuedBytes = 32 * 1024;
    const Value blob(Value::Dictionary{{"blob", Value(Bytes(8u * 1024 * 1024, 0x62))}});
    auto received = std::make_shared<Mailbox<Value>>();
    auto accepted = std::make_shared<Mailbox<std::shared_ptr<Connection>>>();
    ASSERT_NO_FATAL_FAILURE(startMailboxServer(limits, received, accepted));

    // More than may wait for the handler, so some stay unread for now.
    constexpr int kSent = 6;
    Bytes all;
    for (int i = 1; i <= kSent; ++i) {
        Bytes one = frame(note(i, 16 * 1024));
        all.insert(all.end(), one.begin(), one.end());
    }
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "the peer closes its socket" : "the peer shuts its socket both ways");
        auto peer = std::make_unique<RawPeer>(kService);
        ASSERT_TRUE(peer->connected());
        auto ours = accepted->take();
        ASSERT_TRUE(ours);
        size_t offset = 0;
        ASSERT_TRUE(writeWhileTaken(*peer, all, offset));
        ASSERT_TRUE((*ours)->send(blob));  // far more than the socket takes
        if (closes) peer.reset();
        else ASSERT_EQ(shutdown(peer->fd(), SHUT_RDWR), 0);

        ASSERT_TRUE(receivedOnMain(*received, kSent + 1)) << received->size() << " events";
        EXPECT_EQ(seqsAndErrors(*received, kSent + 1), "1 2 3 4 5 6 Connection invalid");
    }
}

}  // namespace
}  // namespace platform::ipc
