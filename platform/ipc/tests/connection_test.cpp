#include "platform/ipc/connection.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/ipc/io_loop.h"
#include "platform/ipc/accounting.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/lifecycle.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/ipc/refusal_log.h"
#include "platform/ipc/service_address.h"
#include "platform/ipc/tests/raw_peer.h"
#include "platform/ipc/tests/test_support.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/one_cpu.h"
#include "tests/support/refused_starts.h"
#include "tests/support/scoped_env.h"
#include "tests/support/thread_starts.h"

namespace platform::ipc {
namespace {

using dispatch::Queue;
using ipc_test::Mailbox;
using namespace std::chrono_literals;

constexpr const char *kService = "com.ovrin.test.echo";

Value request(const char *op, Value payload = Value()) {
    Value::Dictionary d{{"op", Value(op)}};
    if (!payload.isNull()) d["payload"] = std::move(payload);
    return Value(std::move(d));
}

std::string selfExecutable() {
    char buf[PATH_MAX];
    return realpath("/proc/self/exe", buf) ? buf : "";
}

// An in-process service: "echo" answers with the payload, "hold" keeps the
// request unanswered for the test, "twice" answers twice, anything else is
// recorded as a one-way message.
class ConnectionTest : public ::testing::Test {
  protected:
    struct Held {
        std::shared_ptr<Connection> peer;
        Value request;
    };

    void SetUp() override {
        log::setStderrEnabled(false);
        // Every peer here is this process: its lines are all wanted.
        RefusalLog::shared().setPolicy({std::chrono::milliseconds(10000), 1000, 1000});
    }

    void TearDown() override {
        if (listener) listener->cancel();
        for (auto &c : clients) c->cancel();
        serverQueue->sync([this] {
            for (auto &p : allPeers) p->cancel();
            allPeers.clear();
        });
        serverQueue->sync([] {});
        clientQueue->sync([] {});
        RefusalLog::shared().setPolicy(RefusalLog::Policy{});
    }

    void startServer(const std::string &name = kService) {
        Error error;
        listener = Listener::create(name, serverQueue, &error);
        ASSERT_TRUE(listener) << error.description();
        serve();
    }

    void serve() {
        listener->setEventHandler([this](const ListenerEvent &e) {
            if (!e.peer) return;
            auto peer = e.peer;
            allPeers.push_back(peer);
            peers.put(peer);
            peer->setEventHandler([this, weak = std::weak_ptr<Connection>(peer)](const Value &m) {
                if (auto p = weak.lock()) handle(p, m);
            });
            peer->activate();
        });
        listener->activate();
    }

    void handle(const std::shared_ptr<Connection> &peer, const Value &m) {
        std::string op = m.get("op") ? m.get("op")->stringValue() : "";
        if (op == "echo") {
            Value reply = createReply(m);
            reply.set("echo", m.get("payload") ? *m.get("payload") : Value());
            reply.set("onServerQueue", serverQueue->isCurrent());
            peer->send(reply);
        } else if (op == "hold") {
            held.put(Held{peer, m});
        } else if (op == "twice") {
            for (int i = 1; i <= 2; ++i) {
                Value reply = createReply(m);
                reply.set("n", i);
                peer->send(reply);
            }
        } else {
            serverEvents.put(m);
        }
    }

    std::shared_ptr<Connection> connect(EventHandler handler = [](const Value &) {}) {
        auto c = Connection::createForService(kService, clientQueue);
        EXPECT_TRUE(c);
        c->setEventHandler(std::move(handler));
        c->activate();
        clients.push_back(c);
        return c;
    }

    ipc_test::TempRoot root;
    std::shared_ptr<Queue> serverQueue = Queue::createSerial("com.ovrin.test.server");
    std::shared_ptr<Queue> clientQueue = Queue::createSerial("com.ovrin.test.client");
    std::shared_ptr<Listener> listener;
    std::vector<std::shared_ptr<Connection>> allPeers;  // on the server queue
    std::vector<std::shared_ptr<Connection>> clients;
    Mailbox<std::shared_ptr<Connection>> peers;
    Mailbox<Value> serverEvents;
    Mailbox<Held> held;
};

TEST_F(ConnectionTest, RequestsGetRepliesOnTheChosenQueues) {
    startServer();
    auto conn = connect();

    Value reply = conn->sendWithReplySync(request("echo", Value("sync")), 5s);
    ASSERT_FALSE(isErrorEvent(reply)) << reply.description();
    EXPECT_EQ(reply.get("echo")->stringValue(), "sync");
    EXPECT_TRUE(reply.get("onServerQueue")->boolValue());
    EXPECT_FALSE(reply.contains(kReplyContextKey));

    auto replyQueue = Queue::createSerial("com.ovrin.test.replies");
    auto box = std::make_shared<Mailbox<std::pair<Value, bool>>>();
    conn->sendWithReply(request("echo", Value(42)), replyQueue,
                        [box, replyQueue](const Value &r) { box->put({r, replyQueue->isCurrent()}); });
    auto got = box->take();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.get("echo")->intValue(), 42);
    EXPECT_TRUE(got->second);

    // Both ends know the other from the kernel.
    auto peer = peers.take();
    ASSERT_TRUE(peer);
    for (const PeerIdentity &id : {conn->peer(), (*peer)->peer()}) {
        EXPECT_EQ(id.pid(), getpid());
        EXPECT_EQ(id.uid(), getuid());
        EXPECT_EQ(id.gid(), getgid());
        EXPECT_EQ(id.executable, selfExecutable());
    }
    EXPECT_EQ((*peer)->serviceName(), kService);
    // A request sent one-way has no reply context.
    EXPECT_TRUE(createReply(request("echo")).isNull());
}

TEST_F(ConnectionTest, OneWayMessagesKeepTheirOrderBothWays) {
    startServer();
    auto box = std::make_shared<Mailbox<std::pair<Value, bool>>>();
    auto q = clientQueue;
    auto conn = connect([box, q](const Value &m) { box->put({m, q->isCurrent()}); });
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) {
        Value::Dictionary d{{"op", Value("note")}, {"seq", Value(i)}};
        ASSERT_TRUE(conn->send(Value(std::move(d))));
    }
    for (int i = 0; i < kCount; ++i) {
        auto m = serverEvents.take();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->get("seq")->intValue(), i);
    }
    auto peer = peers.take();
    ASSERT_TRUE(peer);
    for (int i = 0; i < kCount; ++i) (*peer)->send(Value(Value::Dictionary{{"seq", Value(i)}}));
    for (int i = 0; i < kCount; ++i) {
        auto m = box->take();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->first.get("seq")->intValue(), i);
        EXPECT_TRUE(m->second);
    }
}

// Handled messages may be freed after their handler, while those read with
// them wait; not a descriptor one holds: it closes as its handler returns.
TEST_F(ConnectionTest, AHandledMessagesDescriptorsCloseAsItsHandlerReturns) {
    Error error;
    listener = Listener::create(kService, serverQueue, &error);
    ASSERT_TRUE(listener) << error.description();
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const int writeEnd = p[1];
    auto readerGone = std::make_shared<Mailbox<std::pair<int64_t, bool>>>();  // by message, as it is handled
    listener->setEventHandler([this, readerGone, writeEnd](const ListenerEvent &e) {
        if (!e.peer) return;
        allPeers.push_back(e.peer);
        e.peer->setEventHandler([readerGone, writeEnd](const Value &m) {
            if (isErrorEvent(m)) return;
            pollfd w{writeEnd, POLLOUT, 0};
            ASSERT_GE(::poll(&w, 1, 0), 0);
            readerGone->put({m.get("seq")->intValue(), (w.revents & POLLERR) != 0});
        });
        e.peer->activate();
    });
    listener->activate();
    ipc_test::RawPeer raw(kService);
    ASSERT_TRUE(raw.connected());

    // The pipe's one reader travels in the first message; all three go in
    // one write, so they are read together and two wait as the first is
    // handled.
    std::mutex gate;
    std::unique_lock closed(gate);
    serverQueue->async([&gate] { std::lock_guard wait(gate); });
    Bytes bytes = ipc_test::frame(Value(Value::Dictionary{{"seq", Value(0)}, {"fd", Value(std::make_shared<FileDescriptor>(dup(p[0])))}}),
                        {0, 0, 1, 1, 0});
    for (int seq : {1, 2}) {
        Bytes more = ipc_test::frame(Value(Value::Dictionary{{"seq", Value(seq)}}), {0, 0, 0, static_cast<uint64_t>(seq + 1), 0});
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(raw.writeWithFds(bytes, {p[0]}));
    close(p[0]);
    closed.unlock();

    for (int seq = 0; seq < 3; ++seq) {
        auto got = readerGone->take();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, seq);
        if (seq > 0) {
            EXPECT_TRUE(got->second) << "the descriptor outlived its handler, at message " << seq;
        }
    }
    close(writeEnd);
}

// A request's reply context as it is received, and as code that makes
// requests of its own writes it (16 bytes: the connection's serial, then
// a nonzero request id), both get a reply; nothing else does.
TEST_F(ConnectionTest, ReplyContextsInEitherFormGetAReply) {
    startServer();
    auto conn = connect();
    auto box = std::make_shared<Mailbox<Value>>();
    conn->sendWithReply(request("hold"), nullptr, [box](const Value &r) { box->put(r); });
    auto h = held.take();
    ASSERT_TRUE(h);
    Bytes id1(16, 0), id0(16, 0), shortOne(15, 0);
    id1[8] = 1;
    shortOne[8] = 1;
    struct Case {
        const char *name;
        Value context;
        bool answered;
    };
    const Case cases[] = {
        {"as received", *h->request.get(kReplyContextKey), true},
        {"16 bytes", Value(id1), true},
        {"16 bytes, no id", Value(id0), false},
        {"15 bytes", Value(shortOne), false},
        {"a string", Value("context"), false},
    };
    for (const Case &c : cases) {
        const Value asked(Value::Dictionary{{kReplyContextKey, c.context}});
        EXPECT_EQ(!createReply(asked).isNull(), c.answered) << c.name;
    }
    ASSERT_TRUE(h->peer->send(createReply(h->request)));
    EXPECT_TRUE(box->take());
}

// A thread's last objects may send as they are destroyed (at exit, a
// static holding a connection says its last words): the send still goes,
// after the connection's own per-thread state is gone.
TEST_F(ConnectionTest, ASendFromAThreadsLastDestructorsGoesOut) {
    startServer();
    auto conn = connect();
    struct LastWords {
        std::shared_ptr<Connection> connection;
        ~LastWords() {
            if (connection) connection->send(Value(Value::Dictionary{{"op", Value("note")}, {"seq", Value(2)}}));
        }
    };
    std::thread([conn] {
        // Made before this thread's first send, so destroyed after what
        // that send set up.
        thread_local LastWords last;
        last.connection = conn;
        conn->send(Value(Value::Dictionary{{"op", Value("note")}, {"seq", Value(1)}}));
    }).join();
    for (int seq : {1, 2}) {
        auto m = serverEvents.take();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->get("seq")->intValue(), seq);
    }
}

TEST_F(ConnectionTest, EachReplyHandlerRunsExactlyOnce) {
    startServer();
    auto events = std::make_shared<Mailbox<Value>>();
    auto conn = connect([events](const Value &e) { events->put(e); });
    auto replies = std::make_shared<Mailbox<Value>>();

    // A second reply to the same request is dropped.
    conn->sendWithReply(request("twice"), clientQueue, [replies](const Value &r) { replies->put(r); });
    auto first = replies->take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->get("n")->intValue(), 1);
    ASSERT_FALSE(isErrorEvent(conn->sendWithReplySync(request("echo"), 5s)));
    clientQueue->sync([] {});
    EXPECT_EQ(replies->size(), 0u);

    // The service goes away with a request outstanding (async and sync): both
    // get the error once, and so does the event handler.
    conn->sendWithReply(request("hold"), clientQueue, [replies](const Value &r) { replies->put(r); });
    Value syncResult;
    std::thread waiter([&] { syncResult = conn->sendWithReplySync(request("hold"), 10s); });
    auto h1 = held.take(), h2 = held.take();
    ASSERT_TRUE(h1 && h2);
    h1->peer->cancel();
    waiter.join();
    EXPECT_TRUE(syncResult == kErrorConnectionInterrupted) << syncResult.description();
    auto failed = replies->take();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(*failed == kErrorConnectionInterrupted);
    auto e = events->take();
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e == kErrorConnectionInterrupted);
    // A late reply on the dead peer connection goes nowhere.
    EXPECT_FALSE(h1->peer->send(createReply(h1->request)));

    // The next send connects again.
    Value again = conn->sendWithReplySync(request("echo", Value("back")), 5s);
    EXPECT_EQ(again.get("echo")->stringValue(), "back");
    clientQueue->sync([] {});
    EXPECT_EQ(replies->size(), 0u);
    EXPECT_EQ(events->size(), 0u);
}

// Requests waiting at once, asynchronous and synchronous, in turns: each
// reply reaches its own caller, and a reply handler lets go of what it holds
// once it has run.
TEST_F(ConnectionTest, RepliesInTurnsReachTheirCallersAndHandlersAreLetGo) {
    startServer();
    auto conn = connect();
    for (int round = 0; round < 4; ++round) {
        auto replies = std::make_shared<Mailbox<Value>>();
        auto token = std::make_shared<int>(round);
        std::weak_ptr<int> captured = token;
        conn->sendWithReply(request("hold", Value(round)), clientQueue,
                            [replies, token](const Value &r) { replies->put(r); });
        conn->sendWithReply(request("echo", Value(10 + round)), clientQueue,
                            [replies](const Value &r) { replies->put(r); });
        token.reset();
        auto h = held.take();
        ASSERT_TRUE(h);
        Value sync = conn->sendWithReplySync(request("echo", Value(20 + round)), 5s);
        ASSERT_TRUE(sync.get("echo")) << sync.description();
        EXPECT_EQ(sync.get("echo")->intValue(), 20 + round);
        auto echoed = replies->take();
        ASSERT_TRUE(echoed && echoed->get("echo"));
        EXPECT_EQ(echoed->get("echo")->intValue(), 10 + round);
        Value late = createReply(h->request);
        late.set("echo", *h->request.get("payload"));
        ASSERT_TRUE(h->peer->send(late));
        auto answered = replies->take();
        ASSERT_TRUE(answered && answered->get("echo"));
        EXPECT_EQ(answered->get("echo")->intValue(), round);
        // The handler's block may be let go of on the thread that ran it
        // a moment after the queue is free again: wait for it, bounded.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!captured.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(captured.expired()) << "round " << round;
    }
}

TEST_F(ConnectionTest, SyncRequestTimesOutAndTheLateReplyIsDropped) {
    startServer();
    auto conn = connect();
    auto start = std::chrono::steady_clock::now();
    Value r = conn->sendWithReplySync(request("hold"), 100ms);
    EXPECT_TRUE(r == kErrorReplyTimedOut) << r.description();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    auto h = held.take();
    ASSERT_TRUE(h);
    Value late = createReply(h->request);
    late.set("echo", "stale");
    ASSERT_TRUE(h->peer->send(late));
    Value fresh = conn->sendWithReplySync(request("echo", Value("fresh")), 5s);
    EXPECT_EQ(fresh.get("echo")->stringValue(), "fresh");
}

// A time-out past the clock's range waits for the reply, however late, also
// while another caller's wait reads the socket.
TEST_F(ConnectionTest, ASyncRequestWithATimeOutPastTheClocksRangeWaitsForItsReply) {
    startServer();
    auto conn = connect();
    Value first;
    std::thread reader([&] { first = conn->sendWithReplySync(request("hold", Value("first")), 10s); });
    auto heldFirst = held.take();
    if (!heldFirst) {
        conn->cancel();  // lets the first caller go
        reader.join();
        FAIL() << "the first request never came";
    }
    std::thread answerer([&] {
        auto heldSecond = held.take();
        for (auto *h : {heldSecond ? &*heldSecond : nullptr, &*heldFirst}) {
            if (!h) continue;
            Value reply = createReply(h->request);
            reply.set("echo", *h->request.get("payload"));
            h->peer->send(reply);
        }
    });
    Value second = conn->sendWithReplySync(request("hold", Value("second")), std::chrono::nanoseconds::max());
    answerer.join();
    reader.join();
    ASSERT_TRUE(second.get("echo")) << second.description();
    EXPECT_EQ(second.get("echo")->stringValue(), "second");
    ASSERT_TRUE(first.get("echo")) << first.description();
    EXPECT_EQ(first.get("echo")->stringValue(), "first");
}

TEST_F(ConnectionTest, WhatFollowsASyncReplyIsReadAtOnce) {
    startServer();
    using Clock = std::chrono::steady_clock;
    auto notes = std::make_shared<Mailbox<Clock::time_point>>();
    auto conn = connect([notes](const Value &m) {
        if (m.contains("note")) notes->put(Clock::now());
    });
    ASSERT_FALSE(isErrorEvent(conn->sendWithReplySync(request("echo"), 5s)));
    auto peer = peers.take();
    ASSERT_TRUE(peer);
    auto latency = [&] {
        auto sent = Clock::now();
        EXPECT_TRUE((*peer)->send(Value(Value::Dictionary{{"note", Value(true)}})));
        auto got = notes->take();
        EXPECT_TRUE(got);
        return got ? *got - sent : Clock::duration::max();
    };
    // A message the service sends once the caller has its reply takes no
    // longer to arrive than one sent to an idle connection: it is not held
    // back until a later request, or a timer, lets the socket be read. The
    // median of the differences stands against a loaded machine's delays.
    std::vector<Clock::duration> extra;
    for (int round = 0; round < 21; ++round) {
        ASSERT_FALSE(isErrorEvent(conn->sendWithReplySync(request("echo"), 5s)));
        auto afterReply = latency();
        extra.push_back(afterReply - latency());
    }
    std::sort(extra.begin(), extra.end());
    EXPECT_LT(extra[extra.size() / 2], 500us);
}

// Messages the service sends while the caller's synchronous requests come
// and go, some landing as the caller takes over reading: each is handled
// once, in order, and every caller gets its own reply.
TEST_F(ConnectionTest, MessagesSentDuringSyncRequestsArriveOnceInOrder) {
    startServer();
    auto notes = std::make_shared<Mailbox<int64_t>>();
    auto conn = connect([notes](const Value &m) {
        if (const Value *n = m.get("note")) notes->put(n->intValue());
    });
    ASSERT_FALSE(isErrorEvent(conn->sendWithReplySync(request("echo"), 5s)));
    auto peer = peers.take();
    ASSERT_TRUE(peer);
    constexpr int kNotes = 2000;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        for (int i = 0; i < kNotes; ++i) {
            EXPECT_TRUE((*peer)->send(Value(Value::Dictionary{{"note", Value(i)}})));
            if (i % 4 == 0) std::this_thread::yield();
        }
        sending = false;
    });
    int rounds = 0;
    while (sending.load() || rounds < 200) {
        Value r = conn->sendWithReplySync(request("echo", Value(rounds)), 5s);
        ASSERT_TRUE(r.get("echo")) << r.description();
        EXPECT_EQ(r.get("echo")->intValue(), rounds);
        ++rounds;
    }
    sender.join();
    for (int i = 0; i < kNotes; ++i) {
        auto n = notes->take(5s);
        ASSERT_TRUE(n) << "note " << i << " never arrived";
        ASSERT_EQ(*n, i);
    }
    clientQueue->sync([] {});
    EXPECT_EQ(notes->size(), 0u);
}

TEST_F(ConnectionTest, CancelEndsTheConnectionForGood) {
    startServer();
    auto events = std::make_shared<Mailbox<Value>>();
    auto conn = connect([events](const Value &e) { events->put(e); });
    auto replies = std::make_shared<Mailbox<Value>>();
    conn->sendWithReply(request("hold"), clientQueue, [replies](const Value &r) { replies->put(r); });
    ASSERT_TRUE(held.take());
    auto peer = peers.take();
    ASSERT_TRUE(peer);
    auto peerEvents = std::make_shared<Mailbox<Value>>();
    serverQueue->sync([&] { (*peer)->setEventHandler([peerEvents](const Value &e) { peerEvents->put(e); }); });

    conn->cancel();
    conn->cancel();
    auto r = replies->take();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == kErrorConnectionInvalid);
    auto e = events->take();
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e == kErrorConnectionInvalid);
    EXPECT_FALSE(conn->send(request("note")));
    EXPECT_TRUE(conn->sendWithReplySync(request("echo"), 5s) == kErrorConnectionInvalid);
    conn->sendWithReply(request("echo"), nullptr, [replies](const Value &v) { replies->put(v); });
    auto r2 = replies->take();
    ASSERT_TRUE(r2);
    EXPECT_TRUE(*r2 == kErrorConnectionInvalid);
    clientQueue->sync([] {});
    EXPECT_EQ(events->size(), 0u);

    // The server's end sees its peer leave for good.
    auto pe = peerEvents->take();
    ASSERT_TRUE(pe);
    EXPECT_TRUE(*pe == kErrorConnectionInvalid);
}

TEST_F(ConnectionTest, AServiceWithoutListenerRefusesForGood) {
    auto events = std::make_shared<Mailbox<Value>>();
    auto conn = connect([events](const Value &e) { events->put(e); });
    EXPECT_TRUE(conn->sendWithReplySync(request("echo"), 5s) == kErrorConnectionInvalid);
    auto e = events->take();
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e == kErrorConnectionInvalid);
    // Even once the service exists, this connection stays invalid.
    startServer();
    EXPECT_FALSE(conn->send(request("note")));
}

TEST_F(ConnectionTest, UnsendableMessagesAreRefused) {
    startServer();
    auto conn = connect();
    EXPECT_FALSE(conn->send(Value("just a string")));
    EXPECT_TRUE(conn->sendWithReplySync(Value(Value::Array{}), 5s) == kErrorMessageInvalid);
    Value forged = kErrorConnectionInvalid.value();
    EXPECT_FALSE(conn->send(forged));
    Value tooLarge = request("echo", Value(Bytes(wire::kMaxBodySize, 1)));
    EXPECT_TRUE(conn->sendWithReplySync(tooLarge, 5s) == kErrorMessageInvalid);
    // The connection is still fine.
    EXPECT_FALSE(isErrorEvent(conn->sendWithReplySync(request("echo"), 5s)));
}

// Messages far larger than the socket's buffer go out in pieces, in order.
TEST_F(ConnectionTest, LargeMessagesCrossInPiecesAndInOrder) {
    startServer();
    auto conn = connect();
    Bytes big(6 * 1024 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
    for (int i = 0; i < 8; ++i) {
        Value::Dictionary d{{"op", Value("note")}, {"seq", Value(i)}, {"blob", Value(Bytes(512 * 1024, uint8_t(i)))}};
        ASSERT_TRUE(conn->send(Value(std::move(d))));
    }
    Value reply = conn->sendWithReplySync(request("echo", Value(big)), 20s);
    ASSERT_TRUE(reply.get("echo")) << reply.description();
    EXPECT_TRUE(*reply.get("echo") == Value(big));
    for (int i = 0; i < 8; ++i) {
        auto m = serverEvents.take();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->get("seq")->intValue(), i);
        EXPECT_EQ(*m->get("blob"), Value(Bytes(512 * 1024, uint8_t(i))));
    }
}

using ipc_test::frame;

// Raw bytes on the service's socket, as a hostile or broken peer sends them.
class RawPeer : public ipc_test::RawPeer {
  public:
    RawPeer() : ipc_test::RawPeer(kService) {}
};

TEST_F(ConnectionTest, MalformedFramesCloseOnlyTheirPeer) {
    startServer();
    auto healthy = connect();
    ASSERT_FALSE(isErrorEvent(healthy->sendWithReplySync(request("echo"), 5s)));
    ASSERT_TRUE(peers.take());

    Value dict = request("note");
    struct Case {
        const char *name;
        Bytes bytes;
        const char *logged;
        bool thenClose = false;
    };
    Bytes badVersion = frame(dict);
    badVersion[4] = 9;
    Bytes unknownTag = frame(dict);
    unknownTag[wire::kHeaderSize + 5] = 0x0E;  // the tag of the "op" value
    Bytes claimsDescriptor = frame(dict, {0, 0, 1, 1, 0});
    Bytes halfFrame = frame(dict);
    halfFrame.resize(halfFrame.size() - 3);
    const Case cases[] = {
        {"oversized length", frame(dict, {wire::kMaxBodySize + 1, 0, 0, 1, 0}), "over the limit"},
        {"bad version", badVersion, "unknown frame version"},
        {"unknown tag", unknownTag, "unknown tag"},
        {"not a dictionary", frame(Value(Value::Array{Value(1)})), "not a dictionary"},
        {"forged error event", frame(kErrorConnectionInterrupted.value()), "reserved key"},
        {"forged reply context",
         frame(Value(Value::Dictionary{{kReplyContextKey, Value(Bytes(16, 1))}})), "reserved key"},
        {"descriptor not sent", claimsDescriptor, "without its descriptors"},
        {"truncated frame", halfFrame, "truncated frame", true},
    };
    for (const Case &c : cases) {
        log::MemorySink sink;
        RawPeer raw;
        ASSERT_TRUE(raw.connected()) << c.name;
        auto peer = peers.take();
        ASSERT_TRUE(peer) << c.name;
        auto peerEvents = std::make_shared<Mailbox<Value>>();
        serverQueue->sync([&] { (*peer)->setEventHandler([peerEvents](const Value &e) { peerEvents->put(e); }); });
        raw.write(c.bytes);
        if (c.thenClose) raw.endWriting();
        EXPECT_TRUE(raw.closedByPeer()) << c.name;
        auto e = peerEvents->take();
        ASSERT_TRUE(e) << c.name;
        EXPECT_TRUE(*e == kErrorConnectionInvalid) << c.name << ": " << e->description();
        EXPECT_TRUE(sink.contains(c.logged)) << c.name;
        EXPECT_TRUE(sink.contains("closing")) << c.name;
        EXPECT_EQ(serverEvents.size(), 0u) << c.name;
        // Nobody else is harmed.
        Value r = healthy->sendWithReplySync(request("echo", Value(c.name)), 5s);
        EXPECT_EQ(r.get("echo") ? r.get("echo")->stringValue() : "", c.name);
    }
}

// A block that keeps a queue busy and waits for a reply has it, though an I/O
// thread holds a message for that queue and waits for it: the reply was not
// awaited when that thread stopped watching the socket.
TEST_F(ConnectionTest, ARequestMadeWhileItsQueueHoldsUpADeliveryHasItsReplyRead) {
    startServer();
    auto raw = std::make_shared<RawPeer>();  // the busy block writes on it too
    ASSERT_TRUE(raw->connected());
    auto peer = peers.take();
    ASSERT_TRUE(peer);
    auto replyQueue = Queue::createSerial("com.ovrin.test.replies");
    // The window is between the server's read of the note and its decision
    // to deliver it: a few rounds make it all but certain to be hit.
    for (int round = 0; round < 5; ++round) {
        auto answered = std::make_shared<Mailbox<Value>>();
        auto outcome = std::make_shared<Mailbox<bool>>();
        serverQueue->async([raw, p = *peer, replyQueue, answered, outcome] {
            raw->write(frame(request("note")));
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (raw->unread() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            p->sendWithReply(request("ask"), replyQueue, [answered](const Value &r) { answered->put(r); });
            auto r = answered->take(3s);
            outcome->put(r && !isErrorEvent(*r));
        });
        wire::Header h;
        auto asked = raw->readFrame(5s, &h);
        ASSERT_TRUE(asked) << round;
        ASSERT_EQ(asked->get("op")->stringValue(), "ask");
        raw->write(frame(Value(Value::Dictionary{{"ok", Value(true)}}), {0, 0, 0, 2, h.messageId}));
        auto ok = outcome->take();
        ASSERT_TRUE(ok) << round;
        ASSERT_TRUE(*ok) << "round " << round << ": the reply was read only once the queue was free";
        auto note = serverEvents.take();
        ASSERT_TRUE(note) << round;
    }
}

// Times this process's I/O threads have gone to sleep, each one a wake-up.
double ioThreadSleeps() {
    double total = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "ipc-io") continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stod(line.substr(24));
    }
    return total;
}

// Requests sent while replies to earlier ones are being read wake no I/O
// thread each: the reader reads what they bring. (A thread woken for bytes
// another was reading watched the socket again, which woke the next at once,
// and so on while the reader read: several wake-ups per reply.)
TEST_F(ConnectionTest, RequestsStreamedWhileRepliesAreReadWakeTheIoThreadsLessThanOncePerReply) {
    startServer();
    auto raw = std::make_shared<RawPeer>();
    ASSERT_TRUE(raw->connected());
    auto peer = peers.take();
    ASSERT_TRUE(peer);
    constexpr int kRequests = 4000, kWindow = 256;
    // The peer answers whatever it has read in one write, as a busy service does.
    std::thread answerer([raw] {
        for (int answered = 0; answered < kRequests;) {
            Bytes out;
            wire::Header h;
            for (auto f = raw->readFrame(10s, &h); f; f = raw->readFrame(0ms, &h), ++answered) {
                // Large enough that reading a batch of them takes a while.
                Bytes one = frame(Value(Value::Dictionary{{"data", Value(Bytes(4096, 'x'))}}),
                                  {0, 0, 0, 2, h.messageId});
                out.insert(out.end(), one.begin(), one.end());
            }
            if (out.empty()) return;
            raw->write(out);
        }
    });
    auto replyQueue = Queue::createSerial("com.ovrin.test.replies");
    struct Count {
        std::mutex m;
        std::condition_variable cv;
        int replies = 0;
    };
    auto count = std::make_shared<Count>();  // a handler failed at the teardown may outlive the test
    auto wait = [&](int atLeast) {
        std::unique_lock lock(count->m);
        return count->cv.wait_for(lock, 10s, [&] { return count->replies >= atLeast; });
    };
    const double before = ioThreadSleeps();
    bool flowed = true;
    for (int sent = 0; sent < kRequests && flowed; ++sent) {
        flowed = wait(sent - kWindow + 1);
        (*peer)->sendWithReply(request("ask"), replyQueue, [count](const Value &) {
            std::lock_guard lock(count->m);
            ++count->replies;
            count->cv.notify_all();
        });
    }
    flowed = flowed && wait(kRequests);
    const double wakeUps = ioThreadSleeps() - before;
    answerer.join();
    ASSERT_TRUE(flowed) << count->replies << " replies";
    EXPECT_LT(wakeUps, kRequests) << "I/O thread wake-ups for " << kRequests << " replies";
}

// A peer that never reads cannot make the server hold its traffic without end.
// What a thread sends in a batch waits for its end and then arrives in one
// read, in order; what cannot wait, or comes from elsewhere, sends what
// waits before it.
TEST_F(ConnectionTest, ABatchsMessagesArriveTogetherAtItsEndUnlessSomethingCannotWait) {
    startServer();
    auto note = [](int seq) { return Value(Value::Dictionary{{"seq", Value(seq)}}); };
    struct Case {
        const char *name;
        // Done inside the batch, after two messages; null: nothing.
        std::function<void(const std::shared_ptr<Connection> &)> interrupt;
        bool cancels = false;
    };
    const Case cases[] = {
        {"the batch's end", nullptr},
        {"a message carrying a descriptor",
         [](const std::shared_ptr<Connection> &peer) {
             int p[2];
             ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
             close(p[1]);
             EXPECT_TRUE(peer->send(Value(Value::Dictionary{{"fd", Value(std::make_shared<FileDescriptor>(p[0]))}})));
         }},
        {"another thread's send",
         [note](const std::shared_ptr<Connection> &peer) {
             std::thread([&] { EXPECT_TRUE(peer->send(note(2))); }).join();
         }},
        {"a cancel", [](const std::shared_ptr<Connection> &peer) { peer->cancel(); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer raw;
        ASSERT_TRUE(raw.connected());
        auto peer = peers.take();
        ASSERT_TRUE(peer);
        auto seqOf = [](const std::optional<Value> &m) { return m && m->get("seq") ? m->get("seq")->intValue() : -1; };
        {
            SendBatch batch;
            ASSERT_TRUE((*peer)->send(note(0)));
            ASSERT_TRUE((*peer)->send(note(1)));
            pollfd p{raw.fd(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0) << "sent before the batch ended";
            if (c.interrupt) {
                c.interrupt(*peer);
                EXPECT_EQ(seqOf(raw.readFrame()), 0);
                EXPECT_EQ(seqOf(raw.readFrame()), 1);
                if (c.cancels) {
                    EXPECT_TRUE(raw.closedByPeer());
                }
            }
        }
        if (!c.interrupt) {
            EXPECT_EQ(seqOf(raw.readFrame()), 0);
            EXPECT_EQ(seqOf(raw.readFrame(0ms)), 1) << "not in the same read";
        } else if (std::string(c.name) == "another thread's send") {
            EXPECT_EQ(seqOf(raw.readFrame()), 2);
        }
        (*peer)->cancel();
    }
}

// A synchronous request made in a batch goes at once, after what waits.
TEST_F(ConnectionTest, ASyncRequestInABatchSendsWhatWaitsAndGetsItsReply) {
    startServer();
    auto conn = connect();
    SendBatch batch;
    ASSERT_TRUE(conn->send(request("note")));
    Value reply = conn->sendWithReplySync(request("echo", Value("x")), 5s);
    ASSERT_FALSE(isErrorEvent(reply));
    EXPECT_EQ(reply.get("echo")->stringValue(), "x");
    auto m = serverEvents.take(0ms);
    ASSERT_TRUE(m) << "the message sent before the request came after it";
    EXPECT_EQ(m->get("op")->stringValue(), "note");
}

// What was sent before a cancel and still waits to be written, as for a
// slow reader, reaches the peer in order before the end.
TEST_F(ConnectionTest, WhatWasSentBeforeACancelIsStillWrittenBeforeTheEnd) {
    startServer();
    RawPeer raw;
    ASSERT_TRUE(raw.connected());
    auto peer = peers.take();
    ASSERT_TRUE(peer);
    constexpr int kCount = 16;  // more than the socket takes unread
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE((*peer)->send(Value(Value::Dictionary{{"seq", Value(i)}, {"blob", Value(Bytes(64 * 1024, 0x5a))}})));
    (*peer)->cancel();
    for (int i = 0; i < kCount; ++i) {
        auto m = raw.readFrame();
        ASSERT_TRUE(m) << "message " << i << " was lost";
        EXPECT_EQ(m->get("seq")->intValue(), i);
    }
    EXPECT_TRUE(raw.closedByPeer());
}

// A send to a socket whose peer can read no more fails, whether or not
// earlier messages still wait to be written: one queued behind them would be
// reported sent and then dropped as the connection ends. The connection ends.
TEST_F(ConnectionTest, ASendFailsOnceThePeerCanReadNoMoreThoughEarlierMessagesWait) {
    startServer();
    struct Case {
        const char *name;
        int waiting;          // messages of 64 KiB sent first, unread; 4 MiB is more than the socket takes
        bool closes;          // the peer closes its socket, else shuts it for reading and keeps it
    };
    const Case cases[] = {
        {"closed, nothing waiting", 0, true},
        {"shut for reading, nothing waiting", 0, false},
        {"closed, earlier messages waiting", 64, true},
        {"shut for reading, earlier messages waiting", 64, false},
    };
    const Value blob(Value::Dictionary{{"blob", Value(Bytes(64 * 1024, 0x5a))}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto raw = std::make_unique<RawPeer>();
        ASSERT_TRUE(raw->connected());
        auto peer = peers.take();
        ASSERT_TRUE(peer);
        for (int i = 0; i < c.waiting; ++i) ASSERT_TRUE((*peer)->send(blob));
        if (c.closes) raw.reset();
        else ASSERT_EQ(::shutdown(raw->fd(), SHUT_RD), 0);
        EXPECT_FALSE((*peer)->send(request("note")));
        auto end = serverEvents.take();
        ASSERT_TRUE(end);
        EXPECT_TRUE(*end == kErrorConnectionInvalid) << end->description();
    }
}

TEST_F(ConnectionTest, APeerThatStopsReadingIsCutOff) {
    startServer();
    log::MemorySink sink;
    RawPeer raw;
    ASSERT_TRUE(raw.connected());
    auto peer = peers.take();
    ASSERT_TRUE(peer);
    Value chunk(Value::Dictionary{{"blob", Value(Bytes(1024 * 1024, 0x5a))}});
    const int unread = static_cast<int>(listener->limits().maxUnreadBytes / (1024 * 1024));
    int sent = 0;
    while ((*peer)->send(chunk) && sent < 200) ++sent;
    // What the socket's buffers take, and the limit behind the one being written.
    EXPECT_GE(sent, unread);
    EXPECT_LE(sent, unread + 4);
    EXPECT_TRUE(sink.contains("does not read"));
}

// The idle exit looks at the sockets it serves, shuts them for reading and
// finds a request come meanwhile, so the process stays: the request is read
// and answered, the client's next send fails at once, and the one after it
// goes to a new connection.
TEST_F(ConnectionTest, ARequestFoundAsTheExitShutsItsSocketIsAnsweredAndItsClientConnectsAgain) {
    Error error;
    listener = Listener::create(kService, serverQueue, &error);
    ASSERT_TRUE(listener) << error.description();
    // Peers wait for the test to activate them: what they send stays unread.
    listener->setEventHandler([this](const ListenerEvent &e) {
        if (!e.peer) return;
        allPeers.push_back(e.peer);
        e.peer->setEventHandler([this, weak = std::weak_ptr<Connection>(e.peer)](const Value &m) {
            if (auto p = weak.lock()) handle(p, m);
        });
        peers.put(e.peer);
    });
    listener->activate();
    auto events = std::make_shared<Mailbox<Value>>();
    auto client = connect([events](const Value &e) { events->put(e); });
    auto replies = std::make_shared<Mailbox<Value>>();
    auto ask = [&](const char *payload) {
        client->sendWithReply(request("echo", Value(payload)), clientQueue,
                              [replies](Value r) { replies->put(std::move(r)); });
    };
    ask("first");
    auto peer = peers.take();
    ASSERT_TRUE(peer);

    EXPECT_FALSE(detail::peersQuiet(false));
    EXPECT_FALSE(detail::peersQuiet(true));
    (*peer)->activate();
    auto reply = replies->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("echo") ? *reply->get("echo") : Value(), Value("first")) << reply->description();

    EXPECT_FALSE(client->send(request("note")));
    auto e = events->take();
    EXPECT_TRUE(e && *e == kErrorConnectionInterrupted);
    auto end = serverEvents.take();  // the peer hears its client go
    EXPECT_TRUE(end && *end == kErrorConnectionInvalid);

    ask("second");
    auto next = peers.take();
    ASSERT_TRUE(next);
    (*next)->activate();
    reply = replies->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get("echo") ? *reply->get("echo") : Value(), Value("second")) << reply->description();
}

TEST_F(ConnectionTest, ServiceNamesAndListenerOwnership) {
    for (std::string bad : {std::string(), std::string("../escape"), std::string("a/b"), std::string(".hidden"),
                            std::string("sp ace"), std::string(300, 'x')}) {
        Error error;
        EXPECT_FALSE(Listener::create(bad, serverQueue, &error)) << bad;
        EXPECT_EQ(error.code(), kErrorInvalidServiceName) << bad;
        EXPECT_FALSE(Connection::createForService(bad, clientQueue)) << bad;
    }

    // A socket left behind by a listener that died is replaced.
    std::string path = serviceSocketPath(kService);
    ASSERT_TRUE(paths::makeDirectories(paths::runtimeDir(), 0700));
    {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        close(s);
    }
    startServer();
    struct stat st {};
    ASSERT_EQ(stat(paths::runtimeDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Error error;
    EXPECT_FALSE(Listener::create(kService, serverQueue, &error));
    EXPECT_EQ(error.code(), kErrorServiceInUse);

    auto events = std::make_shared<Mailbox<ListenerEvent>>();
    listener->setEventHandler([events](const ListenerEvent &e) { events->put(e); });
    listener->cancel();
    auto last = events->take();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->peer);
    EXPECT_TRUE(last->error == kErrorConnectionInvalid);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    startServer();
    auto conn = connect();
    EXPECT_FALSE(isErrorEvent(conn->sendWithReplySync(request("echo"), 5s)));
}

// A service's socket file appears only once it listens, whatever the
// length of its name: a client that connects the moment it sees the file
// is taken.
TEST_F(ConnectionTest, AServicesSocketFileAppearsOnlyOnceItListens) {
    ASSERT_TRUE(paths::makeDirectories(paths::runtimeDir(), 0700));
    // One watch for every round: closing one waits for the kernel's grace
    // period, milliseconds each time. What the last round left is read
    // away before the next starts.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    std::shared_ptr<void> closeWatch(nullptr, [watch](void *) { ::close(watch); });
    ASSERT_GE(::inotify_add_watch(watch, paths::runtimeDir().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    alignas(inotify_event) char stale[4096];
    for (const std::string &name : {std::string(kService), std::string(200, 'l')}) {
        detail::ServiceAddress address;
        ASSERT_TRUE(address.prepare(name, false, nullptr));
        for (int i = 0; i < 100; ++i) {
            while (::read(watch, stale, sizeof stale) > 0) {
            }
            // Told of the file as it is made, on the listener's own CPU, the
            // client runs before the listener's next step.
            corvel::testing::OnOneCpu oneCpu;
            ASSERT_TRUE(oneCpu.pinned());
            std::atomic<bool> failed{false};
            int result = -1;  // the connect's errno, 0 when taken
            std::thread client([&] {
                alignas(inotify_event) char events[4096];
                pollfd told{watch, POLLIN, 0};
                while (::faccessat(address.folder(), address.fileName().c_str(), F_OK, 0) != 0)
                    if (::poll(&told, 1, -1) <= 0 || ::read(watch, events, sizeof events) <= 0 || failed) return;
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                result = ::connect(fd, address.address(), address.length()) == 0 ? 0 : errno;
                ::close(fd);
            });
            Error error;
            std::shared_ptr<Listener> made;
            std::thread([&] {
                // Behind the client, so the client runs as soon as it is woken.
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                made = Listener::create(name, serverQueue, &error);
                if (!made) {  // wakes the client
                    failed = true;
                    ::close(::openat(address.folder(), "failed", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                }
            }).join();
            client.join();
            ASSERT_TRUE(oneCpu.restore());
            ASSERT_TRUE(made) << error.description();
            ASSERT_EQ(result, 0) << name.size() << "-byte name, connect " << i << ": " << std::strerror(result);
            made->cancel();
        }
    }
    // No passing name is left behind in the folder.
    for (const auto &entry : std::filesystem::directory_iterator(paths::runtimeDir()))
        EXPECT_NE(entry.path().filename().string().rfind(".binding-", 0), 0u) << entry.path();
}

TEST_F(ConnectionTest, AnAdoptedSocketIsServedAndItsPathKept) {
    // Taken over and closed when refused: not a socket, not listening, not
    // stream, not Unix.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[1]);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr *>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(listen(tcp, 1), 0);
    for (int fd : {pipeFds[0], socket(AF_UNIX, SOCK_STREAM, 0), socket(AF_UNIX, SOCK_DGRAM, 0), tcp}) {
        ASSERT_GE(fd, 0);
        Error error;
        EXPECT_FALSE(Listener::createWithSocket(fd, kService, serverQueue, &error)) << fd;
        EXPECT_EQ(error.code(), kErrorSocket) << fd;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
    }

    // Bound and listened here, as the launcher does; left blocking, which
    // the listener must not be caught by.
    std::string path = serviceSocketPath(kService);
    ASSERT_TRUE(paths::makeDirectories(paths::runtimeDir(), 0700));
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 8), 0);
    Error error;
    listener = Listener::createWithSocket(s, kService, serverQueue, &error);
    ASSERT_TRUE(listener) << error.description();
    serve();

    for (int i = 0; i < 2; ++i) {
        auto conn = connect();
        Value reply = conn->sendWithReplySync(request("echo", Value(i)), 5s);
        ASSERT_FALSE(isErrorEvent(reply)) << reply.description();
        EXPECT_EQ(reply.get("echo")->intValue(), i);
        EXPECT_TRUE(reply.get("onServerQueue")->boolValue());
        auto peer = peers.take();
        ASSERT_TRUE(peer);
        EXPECT_EQ((*peer)->peer().pid(), getpid());
        EXPECT_EQ((*peer)->serviceName(), kService);
    }

    auto events = std::make_shared<Mailbox<ListenerEvent>>();
    listener->setEventHandler([events](const ListenerEvent &e) { events->put(e); });
    listener->cancel();
    auto last = events->take();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->peer);
    EXPECT_TRUE(last->error == kErrorConnectionInvalid);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);  // the socket's owner keeps it
    EXPECT_NE(access((path + ".lock").c_str(), F_OK), 0);
}

TEST_F(ConnectionTest, LongPathsGetAShortSocketName) {
    std::string longName = "com.ovrin.test." + std::string(150, 'n');
    EXPECT_EQ(serviceSocketName(longName, paths::runtimeDir()).rfind("svc-", 0), 0u);
    EXPECT_EQ(serviceSocketName(kService, paths::runtimeDir()), kService);

    std::string deep = root.path() + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    setenv("CORVEL_RUNTIME_DIR", deep.c_str(), 1);
    EXPECT_GT(serviceSocketPath(kService).size(), sizeof(sockaddr_un::sun_path));
    startServer();
    auto conn = connect();
    Value r = conn->sendWithReplySync(request("echo", Value("deep")), 5s);
    EXPECT_EQ(r.get("echo") ? r.get("echo")->stringValue() : "", "deep");
    EXPECT_EQ(access(serviceSocketPath(kService).c_str(), F_OK), 0);
}

TEST_F(ConnectionTest, EntitlementsComeFromThePolicyFile) {
    startServer();
    auto conn = connect();
    ASSERT_FALSE(isErrorEvent(conn->sendWithReplySync(request("echo"), 5s)));
    auto peer = peers.take();
    ASSERT_TRUE(peer);
    std::string policyPath = paths::resolve(kEntitlementPolicyPath);
    ASSERT_TRUE(paths::makeDirectories(policyPath.substr(0, policyPath.rfind('/'))));

    // No policy file: nothing granted.
    EXPECT_FALSE((*peer)->hasEntitlement("com.ovrin.test.flag"));
    EXPECT_TRUE((*peer)->entitlement("com.ovrin.test.flag").isNull());

    // The policy names this executable through a symbolic link.
    std::string link = root.path() + "/linked-exe";
    ASSERT_EQ(symlink(selfExecutable().c_str(), link.c_str()), 0);
    Value::Dictionary granted{{"com.ovrin.test.flag", Value(true)},
                              {"com.ovrin.test.off", Value(false)},
                              {"com.ovrin.test.name", Value("text")},
                              {"com.ovrin.test.list", Value(Value::Array{Value("a"), Value("b")})}};
    Value policy(Value::Dictionary{{link, Value(granted)}, {"/nonexistent/other", Value(Value::Dictionary{})}});
    ASSERT_TRUE(plist::writeFileAtomically(policyPath, policy, plist::Format::Xml));
    EXPECT_TRUE((*peer)->hasEntitlement("com.ovrin.test.flag"));
    EXPECT_FALSE((*peer)->hasEntitlement("com.ovrin.test.off"));
    EXPECT_FALSE((*peer)->hasEntitlement("com.ovrin.test.name"));
    EXPECT_EQ((*peer)->entitlement("com.ovrin.test.name").stringValue(), "text");
    EXPECT_EQ((*peer)->entitlement("com.ovrin.test.list"), granted["com.ovrin.test.list"]);
    EXPECT_TRUE((*peer)->entitlement("com.ovrin.test.missing").isNull());

    // A changed file is read again.
    ASSERT_TRUE(plist::writeFileAtomically(
        policyPath, Value(Value::Dictionary{{"/nonexistent/other", Value(granted)}}), plist::Format::Binary));
    EXPECT_FALSE((*peer)->hasEntitlement("com.ovrin.test.flag"));

    // A broken file grants nothing and harms nothing.
    {
        log::MemorySink sink;
        FILE *f = fopen(policyPath.c_str(), "w");
        fputs("<plist><dict><key>oops", f);
        fclose(f);
        EXPECT_FALSE((*peer)->hasEntitlement("com.ovrin.test.flag"));
        EXPECT_TRUE(sink.contains("entitlement policy"));
    }
}

// This process as a peer sees it, through a socket pair.
std::optional<PeerIdentity> ownIdentity() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
    auto peer = peerIdentityOfSocket(sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);
    return peer;
}

// The policy is looked at again only when something may have changed it:
// each of these changes is seen by the very next check of a peer, as is the
// data root moving elsewhere and back.
TEST(EntitlementPolicyChanges, EachIsSeenAtTheNextCheck) {
    ipc_test::TempRoot root;
    auto peer = ownIdentity();
    ASSERT_TRUE(peer && !peer->executable.empty());
    constexpr const char *kFlag = "com.ovrin.test.flag";
    const std::string policyPath = paths::resolve(kEntitlementPolicyPath);
    const std::string folder = policyPath.substr(0, policyPath.rfind('/'));
    ASSERT_TRUE(paths::makeDirectories(folder));
    const auto bytes = plist::serialize(
        Value(Value::Dictionary{{selfExecutable(), Value(Value::Dictionary{{kFlag, Value(true)}})}}),
        plist::Format::Xml);
    ASSERT_TRUE(bytes);
    const std::string granting(bytes->begin(), bytes->end());
    const std::string notGranting = "<plist><dict><key>/nonexistent</key><dict/></dict></plist>";
    const auto write = [](const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        fputs(text.c_str(), f);
        fclose(f);
    };
    const std::string elsewhereCopy = root.path() + "/granting.plist";
    std::optional<ipc_test::TempRoot> elsewhere;
    struct Step {
        const char *what;
        std::function<void()> change;
        bool granted;
    } steps[] = {
        {"no policy file", [] {}, false},
        {"written by rename",
         [&] {
             write(elsewhereCopy, granting);
             ASSERT_EQ(std::rename(elsewhereCopy.c_str(), policyPath.c_str()), 0);
         },
         true},
        {"rewritten in place without it", [&] { write(policyPath, notGranting); }, false},
        {"rewritten in place with it", [&] { write(policyPath, granting); }, true},
        {"removed", [&] { ASSERT_EQ(::unlink(policyPath.c_str()), 0); }, false},
        {"written by another process",
         [&] {
             write(elsewhereCopy, granting);
             const std::string command = "cp '" + elsewhereCopy + "' '" + policyPath + "'";
             ASSERT_EQ(std::system(command.c_str()), 0);
         },
         true},
        {"its folder renamed away", [&] { ASSERT_EQ(std::rename(folder.c_str(), (folder + ".away").c_str()), 0); },
         false},
        {"and back", [&] { ASSERT_EQ(std::rename((folder + ".away").c_str(), folder.c_str()), 0); }, true},
        {"another root without a policy", [&] { elsewhere.emplace(); }, false},
        {"the first root again",
         [&] {
             elsewhere.reset();
             setenv("CORVEL_ROOT", root.path().c_str(), 1);
         },
         true},
    };
    for (const Step &step : steps) {
        step.change();
        EXPECT_EQ(EntitlementPolicy::shared().entitlement(*peer, kFlag).asBool().value_or(false), step.granted)
            << step.what;
        EXPECT_EQ(EntitlementPolicy::shared().sharedEntitlements(*peer)->contains(kFlag), step.granted) << step.what;
    }
}

// A peer whose program file was replaced while it runs (the kernel marks
// its path " (deleted)") keeps what the policy grants that path.
TEST(EntitlementPolicyChanges, AProgramReplacedOnDiskKeepsItsPathsEntitlements) {
    ipc_test::TempRoot root;
    auto peer = ownIdentity();
    ASSERT_TRUE(peer && !peer->executable.empty());
    peer->executable += " (deleted)";
    constexpr const char *kFlag = "com.ovrin.test.flag";
    const std::string policyPath = paths::resolve(kEntitlementPolicyPath);
    ASSERT_TRUE(paths::makeDirectories(policyPath.substr(0, policyPath.rfind('/'))));
    ASSERT_TRUE(plist::writeFileAtomically(
        policyPath, Value(Value::Dictionary{{selfExecutable(), Value(Value::Dictionary{{kFlag, Value(true)}})}}),
        plist::Format::Xml));
    EXPECT_TRUE(EntitlementPolicy::shared().entitlement(*peer, kFlag).asBool().value_or(false));
    EXPECT_TRUE(EntitlementPolicy::shared().sharedEntitlements(*peer)->contains(kFlag));
}

// A child forked without exec keeps its parent's policy as last read, and
// the watch behind it: a change the parent has already taken after the fork
// is still seen by the child's next check.
TEST(EntitlementPolicyChanges, AForkedChildSeesAChangeItsParentTook) {
    ipc_test::TempRoot root;
    constexpr const char *kFlag = "com.ovrin.test.flag";
    const std::string self = selfExecutable();
    const std::string policyPath = paths::resolve(kEntitlementPolicyPath);
    ASSERT_TRUE(paths::makeDirectories(policyPath.substr(0, policyPath.rfind('/'))));
    const auto grant = [&](bool granted) {
        return plist::writeFileAtomically(
            policyPath, Value(Value::Dictionary{{granted ? self : std::string("/nonexistent"),
                                                 Value(Value::Dictionary{{kFlag, Value(true)}})}}),
            plist::Format::Xml);
    };
    ASSERT_TRUE(grant(true));
    ASSERT_TRUE(EntitlementPolicy::shared().entitlement(self, kFlag).asBool().value_or(false));
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        const bool told = ::read(go[0], &c, 1) == 1;
        _exit(told && EntitlementPolicy::shared().entitlement(self, kFlag).isNull() ? 0 : 1);
    }
    ::close(go[0]);
    const bool changed = grant(false);
    const bool parentSaw = EntitlementPolicy::shared().entitlement(self, kFlag).isNull();
    EXPECT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(parentSaw);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child still held the old policy";
}

// A peer waiting on the socket before the listener first looked at it (a
// process started for it on a loaded machine, with a short idle time) keeps
// the process from its idle exit: it is taken, not left to the next
// instance. In a process of its own: an idle exit, once begun, is for good.
bool aWaitingPeerHoldsTheIdleExit() {
    ipc_test::TempRoot root;
    constexpr const char *kWaitedService = "com.ovrin.test.waited";
    auto listener = Listener::create(kWaitedService, Queue::createSerial("com.ovrin.test.waited"));
    if (!listener) return false;
    ipc_test::RawPeer peer(kWaitedService);
    if (!peer.connected()) return false;
    const bool exited = beginIdleExit();
    listener->cancel();
    return !exited;
}

TEST(IdleExitDeathTest, APeerWaitingOnTheSocketHoldsItOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(aWaitingPeerHoldsTheIdleExit() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// Told the process is about to exit, a peer stays in its set, so end() still
// ends it. In a process of its own: the word of the exit is the process's.
bool peerSetEndsAPeerToldOfTheExit() {
    auto fail = [](const char *why) {
        std::fprintf(stderr, "%s\n", why);
        return false;
    };
    ipc_test::TempRoot root;
    constexpr const char *kSetService = "com.ovrin.test.peerset";
    auto queue = Queue::createSerial("com.ovrin.test.peerset");
    auto listener = Listener::create(kSetService, queue);
    if (!listener) return fail("no listener");
    auto set = PeerSet::serve(*listener, queue, [](const std::shared_ptr<Connection> &peer, const Value &m) {
        Value reply = createReply(m);
        if (!reply.isNull()) peer->send(reply);
    });
    listener->activate();
    Mailbox<Value> told;
    auto client = Connection::createForService(kSetService, nullptr);
    client->setEventHandler([&told](const Value &e) { told.put(e); });
    // Activated after its peer, the client hears of the exit after it.
    if (isErrorEvent(client->sendWithReplySync(request("ping"), 5s))) return fail("no answer");
    client->activate();
    announceTerminationImminent();
    auto e = told.take();
    if (!e || !(*e == kErrorTerminationImminent)) return fail("the client was not told of the exit");
    queue->sync([] {});  // the peer's word of it has been handled
    set->end();
    e = told.take();
    const bool ended = e && *e == kErrorConnectionInterrupted;
    client->cancel();
    listener->cancel();
    return ended || fail("end() left the peer told of the exit open");
}

TEST(PeerSetDeathTest, EndEndsAPeerToldOfTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(peerSetEndsAPeerToldOfTheExit() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// A process short of threads (the system has none to give) goes on: a
// shortage that passes soon is ridden out, and while it lasts nothing can be
// watched and a request fails, where the I/O loop's first thread failing to
// start used to end the process. In a process of its own, in which the
// shortage is made for good or for the first few starts.
bool requestInAProcessShortOfThreads(int refusals) {  // all of them when negative
    auto fail = [](const char *why) {
        std::fprintf(stderr, "%s\n", why);
        return false;
    };
    ipc_test::TempRoot root;
    std::optional<corvel::testing::RefusedStarts> shortage;
    if (refusals < 0) {
        if (!corvel::testing::refuseThreadStarts()) return fail("the filter cannot be set");
    } else {
        shortage.emplace(corvel::testing::RefusedStarts::Kind::Threads, refusals);
        if (!shortage->active()) return fail("the filter cannot be set");
    }
    constexpr const char *kShortService = "com.ovrin.test.shortofthreads";
    auto queue = Queue::createSerial(kShortService);
    // The listener, which could not serve, would end the process (below).
    auto listener = shortage ? Listener::create(kShortService, queue) : nullptr;
    if (shortage && !listener) return fail("no listener");
    std::shared_ptr<PeerSet> set;
    if (listener) {
        set = PeerSet::serve(*listener, queue, [](const std::shared_ptr<Connection> &peer, const Value &m) {
            Value reply = createReply(m);
            if (!reply.isNull()) peer->send(reply);
        });
        listener->activate();
    }
    auto client = Connection::createForService(kShortService, nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    const Value reply = client->sendWithReplySync(request("echo"), 10s);
    if (shortage) {
        if (isErrorEvent(reply)) return fail("the request failed once threads could start");
        return shortage->refused() == refusals || fail("fewer starts were refused than planned");
    }
    if (!isErrorEvent(reply) || reply == kErrorReplyTimedOut) return fail("the request did not fail at once");

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail("no socket pair");
    struct Idle : detail::IoHandler {
        void onIoEvents(uint32_t) override {}
    };
    errno = 0;
    if (detail::IoLoop::shared().add(pair[0], EPOLLIN | EPOLLONESHOT, std::make_shared<Idle>()) != 0)
        return fail("a descriptor was watched with no thread to serve it");
    return errno == EAGAIN || fail("the failure was not told as EAGAIN");
}

TEST(IoLoopDeathTest, AProcessShortOfThreadsGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int refusals : {3, -1}) {
        SCOPED_TRACE(refusals);
        EXPECT_EXIT(
            {
                ::alarm(30);
                std::_Exit(requestInAProcessShortOfThreads(refusals) ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

// A listener that no thread can serve ends its process, so that the launcher
// starts the service again when asked, rather than leave it deaf.
TEST(IoLoopDeathTest, AListenerNoThreadCanServeEndsItsProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child ends without unwinding, so its data root (made when it runs
    // this body again) lies inside this one, which is removed here.
    ipc_test::TempRoot root;
    corvel::testing::ScopedEnv tmpdir("TMPDIR", root.path().c_str());
    EXPECT_EXIT(
        {
            ::alarm(30);
            if (!corvel::testing::refuseThreadStarts()) std::_Exit(1);
            auto listener = Listener::create("com.ovrin.test.deaf", Queue::createSerial("deaf"));
            if (!listener) std::_Exit(2);
            listener->activate();
            std::_Exit(0);
        },
        testing::ExitedWithCode(kExitCannotServe), "cannot watch the socket");
}

TEST(Transactions, CountOpenWork) {
    int64_t base = openTransactionCount();
    beginTransaction();
    {
        Transaction t;
        EXPECT_EQ(openTransactionCount(), base + 2);
    }
    EXPECT_EQ(openTransactionCount(), base + 1);
    endTransaction();
    EXPECT_EQ(openTransactionCount(), base);
}

}  // namespace
}  // namespace platform::ipc
