// Two link engines over a socket pair, each with its own store: what is
// handed on before it is written, what waits for the commit, and what a side
// killed in between (its store as the disk had it) does when the link comes
// back.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/relay/link/link_connection.h"
#include "platform/relay/link/link_peer.h"
#include "platform/relay/link/relay_store.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::relay::link;
using namespace std::chrono_literals;

namespace {

constexpr auto kForever = std::chrono::hours(1);

// One side: its queue, store and engine, and what its delegate heard.
class Side : public LinkPeerDelegate, public std::enable_shared_from_this<Side> {
  public:
    Side(std::string name, std::string folder, std::chrono::nanoseconds commitDelay)
        : name_(std::move(name)), folder_(std::move(folder)), delay_(commitDelay) {
        queue_ = dispatch::Queue::createSerial("link-peer-test." + name_);
    }

    // Opens the store in the folder and the engine for the other side.
    bool start(const std::string &other, bool takesAtOnce) {
        bool ok = false;
        queue_->sync([&] {
            store_ = RelayStore::open(folder_ + "/relay.db");
            if (!store_) return;
            store_->setCommitQueue(queue_, delay_);
            peer_ = std::make_unique<LinkPeer>(other, *store_, queue_, *this, folder_ + "/Incoming");
            peer_->setTakesIncomingAtOnce(takesAtOnce);
            peer_->load();
            ok = true;
        });
        return ok;
    }

    void stop() {
        queue_->sync([&] {
            peer_.reset();
            store_.reset();
        });
    }

    void attach(int fd) {
        auto connection = LinkConnection::create(fd, queue_, name_);
        std::weak_ptr<Side> weak = weak_from_this();
        std::weak_ptr<LinkConnection> weakConnection = connection;
        connection->setFrameHandler([weak](const Value &frame, const Bytes &body) {
            auto s = weak.lock();
            if (!s || !s->peer_) return;
            RelayStore::Batch batch(*s->store_);
            s->peer_->handleFrame(frame, body);
        });
        connection->setCloseHandler([weak, weakConnection] {
            auto s = weak.lock();
            auto c = weakConnection.lock();
            if (s && s->peer_ && c && s->peer_->connection() == c) s->peer_->detach();
        });
        queue_->sync([&] { peer_->attach(connection, false); });
        connection->start();
    }

    void detach() {
        queue_->sync([&] {
            if (peer_) peer_->detach();
        });
    }

    // A link that has closed before its owner heard so: writes to it fail.
    void attachClosedLink() {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ::close(fds[1]);
        auto connection = LinkConnection::create(fds[0], queue_, name_ + " (closed)");
        connection->close();
        queue_->sync([&] { peer_->attach(connection, false); });
    }

    struct Options {
        std::string queueOne{};
        int64_t priority = 0;
        double timeout = 3600;  // seconds
        size_t bytes = 1;       // of the body
    };
    // Accepted (kept or not), with a queue-one identifier, priority and time-out.
    bool sendWith(const std::string &id, const Options &options) {
        bool accepted = false;
        queue_->sync([&] {
            OutgoingRequest request;
            request.message.id = id;
            request.message.service = "com.ovrin.private.test.peer";
            request.message.kind = PayloadKind::Data;
            request.message.body = Bytes(options.bytes, 1);
            request.queueOne = options.queueOne;
            request.priority = options.priority;
            request.timeout = options.timeout;
            accepted = peer_->enqueue(std::move(request));
        });
        return accepted;
    }

    // A send the caller hears is kept.
    bool send(const std::string &id, Bytes body) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::optional<Error>> kept;
        bool accepted = false;
        queue_->sync([&] {
            OutgoingRequest request;
            request.message.id = id;
            request.message.service = "com.ovrin.private.test.peer";
            request.message.kind = PayloadKind::Data;
            request.message.body = std::move(body);
            request.timeout = 3600;
            accepted = peer_->enqueue(std::move(request), nullptr, [&](const std::optional<Error> &e) {
                std::lock_guard lock(m);
                kept = e;
                cv.notify_all();
            });
        });
        std::unique_lock lock(m);
        return accepted && cv.wait_for(lock, 10s, [&] { return kept.has_value(); }) && !kept->has_value();
    }

    void commit() {
        queue_->sync([&] { store_->commit(); });
    }

    // Runs fn on the side's queue with its engine and store.
    void within(const std::function<void(LinkPeer &, RelayStore &)> &fn) {
        queue_->sync([&] { fn(*peer_, *store_); });
    }
    // The same, behind what waits on the queue now.
    void later(std::function<void(LinkPeer &, RelayStore &)> fn) {
        queue_->async([this, fn = std::move(fn)] { fn(*peer_, *store_); });
    }

    bool cancel(const std::string &id) {
        bool cancelled = false;
        queue_->sync([&] { cancelled = peer_->cancel(id); });
        return cancelled;
    }

    // Keeps the side's queue busy until the future is ready: its link's
    // reader waits to hand on what it read, and reads no more.
    void hold(std::shared_future<void> until) {
        queue_->async([until] { until.wait(); });
    }

    // An incoming message a local client may still take.
    bool waitsForItsClient(const std::string &id) {
        bool waits = false;
        queue_->sync([&] { waits = peer_->incomingService(id) != nullptr; });
        return waits;
    }

    bool connected() {
        bool up = false;
        queue_->sync([&] { up = peer_->isConnected() && !peer_->connection()->isClosed(); });
        return up;
    }

    // A frame of a kind the engine leaves to its owner: it waits for nothing.
    void sendMarker() {
        queue_->sync([&] {
            Value frame = Value::dictionary();
            frame.set("k", "marker");
            peer_->sendControl(frame);
        });
    }

    // The store's files as they are on the disk now, copied to the folder:
    // what the side would find were it killed at this moment.
    void copyStoreTo(const std::string &folder) {
        queue_->sync([&] {
            std::filesystem::create_directories(folder);
            for (const char *suffix : {"", "-wal"}) {
                const std::string from = folder_ + "/relay.db" + suffix;
                if (std::filesystem::exists(from))
                    std::filesystem::copy_file(from, folder + "/relay.db" + suffix,
                                               std::filesystem::copy_options::overwrite_existing);
            }
        });
    }

    std::vector<std::string> keptIncoming() {
        std::vector<std::string> ids;
        queue_->sync([&] {
            for (const auto &m : store_->keptIncoming()) ids.push_back(m.message.id);
        });
        return ids;
    }

    // What the delegate heard: "in <id>", "out <id> <code>", "control <kind>".
    std::vector<std::string> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    bool waitFor(const std::string &what, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return std::count(heard_.begin(), heard_.end(), what) > 0; });
    }

  private:
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        heard_.push_back(std::move(what));
        cv_.notify_all();
    }
    void linkPeerIncoming(LinkPeer &, const StoredMessage &m) override { note("in " + m.message.id); }
    void linkPeerOutcome(LinkPeer &, const StoredMessage &, StoredOutcome o) override {
        note("out " + o.identifier + " " + std::to_string(o.code));
    }
    void linkPeerDelivered(LinkPeer &, const StoredOutcome &) override {}
    void linkPeerStateChanged(LinkPeer &) override {}
    void linkPeerControl(LinkPeer &, const Value &frame) override { note("control " + frameKind(frame)); }

    std::string name_, folder_;
    std::chrono::nanoseconds delay_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::unique_ptr<RelayStore> store_;
    std::unique_ptr<LinkPeer> peer_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> heard_;
};

class LinkPeerTest : public ::testing::Test {
  protected:
    std::shared_ptr<Side> side(const std::string &name, std::chrono::nanoseconds delay, const std::string &other,
                               bool takesAtOnce, const std::string &folder = {}) {
        auto s = std::make_shared<Side>(name, folder.empty() ? root.path() + "/" + name : folder, delay);
        EXPECT_TRUE(s->start(other, takesAtOnce));
        return s;
    }

    static void connect(const std::shared_ptr<Side> &a, const std::shared_ptr<Side> &b) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a->attach(fds[0]);
        b->attach(fds[1]);
    }

    static size_t count(const std::vector<std::string> &heard, const std::string &what) {
        return static_cast<size_t>(std::count(heard.begin(), heard.end(), what));
    }

    corvel::testing::TempRoot root;
};

}  // namespace

TEST_F(LinkPeerTest, AMessageIsHandedOnAtOnceAndAcknowledgedOnlyOnceKept) {
    auto wrist = side("wrist", 0ms, "PHONE", false);
    auto phone = side("phone", kForever, "WRIST", true);
    connect(wrist, phone);

    ASSERT_TRUE(wrist->send("FIRST", {1}));
    ASSERT_TRUE(phone->waitFor("in FIRST"));
    // What the phone sends now travels behind any acknowledgement it had sent already.
    phone->sendMarker();
    ASSERT_TRUE(wrist->waitFor("control marker"));
    EXPECT_EQ(count(wrist->heard(), "out FIRST 0"), 0u);

    phone->commit();
    EXPECT_TRUE(wrist->waitFor("out FIRST 0"));
    wrist->stop();
    phone->stop();
}

TEST_F(LinkPeerTest, AReceiverKilledBeforeItsRecordIsKeptGetsTheMessageAgainAndKeepsItOnce) {
    auto wrist = side("wrist", 0ms, "PHONE", false);
    auto phone = side("phone", kForever, "WRIST", true);
    connect(wrist, phone);
    ASSERT_TRUE(wrist->send("LOST", {1}));
    ASSERT_TRUE(phone->waitFor("in LOST"));

    // Killed now: its next life starts from the disk, where the message is not.
    const std::string disk = root.path() + "/phone-after";
    phone->copyStoreTo(disk);
    phone->stop();
    wrist->detach();
    auto again = side("phone-again", 0ms, "WRIST", true, disk);
    EXPECT_TRUE(again->keptIncoming().empty());

    connect(wrist, again);
    ASSERT_TRUE(wrist->waitFor("out LOST 0"));
    EXPECT_EQ(again->keptIncoming(), std::vector<std::string>{"LOST"});
    EXPECT_EQ(count(again->heard(), "in LOST"), 1u);
    EXPECT_EQ(count(wrist->heard(), "out LOST 0"), 1u);
    wrist->stop();
    again->stop();
}

TEST_F(LinkPeerTest, ASenderKilledBeforeTheOutcomeIsKeptSendsAgainAndTheReceiverHandsItOnOnce) {
    auto wrist = side("wrist", kForever, "PHONE", false);
    auto phone = side("phone", 0ms, "WRIST", false);
    connect(wrist, phone);
    ASSERT_TRUE(wrist->send("TWICE", {1}));  // kept: a client waits for that
    ASSERT_TRUE(phone->waitFor("in TWICE"));
    ASSERT_TRUE(wrist->waitFor("out TWICE 0"));  // the outcome is not on the disk yet

    const std::string disk = root.path() + "/wrist-after";
    wrist->copyStoreTo(disk);
    wrist->stop();
    phone->detach();
    auto again = side("wrist-again", 0ms, "PHONE", false, disk);
    connect(again, phone);
    ASSERT_TRUE(again->waitFor("out TWICE 0"));
    EXPECT_EQ(count(phone->heard(), "in TWICE"), 1u);
    again->stop();
    phone->stop();
}

// The relay's copy of a resource it sent goes only once the send's end is
// on the disk: killed before, the relay finds the send waiting, and sends
// the file again, rather than failing a send the peer has.
TEST_F(LinkPeerTest, ASenderKilledBeforeAResourcesOutcomeIsKeptStillHasItsFile) {
    auto wrist = side("wrist", kForever, "PHONE", false);
    auto phone = side("phone", 0ms, "WRIST", false);
    connect(wrist, phone);
    const std::string file = root.path() + "/wrist/Outgoing/RES";
    std::filesystem::create_directories(root.path() + "/wrist/Outgoing");
    std::ofstream(file, std::ios::binary) << std::string(1000, 'r');
    std::promise<std::optional<Error>> kept;
    wrist->within([&](LinkPeer &peer, RelayStore &) {
        OutgoingRequest request;
        request.message.id = "RES";
        request.message.service = "com.ovrin.private.test.peer";
        request.message.kind = PayloadKind::Resource;
        request.resourcePath = file;
        request.timeout = 3600;
        EXPECT_TRUE(peer.enqueue(std::move(request), nullptr, [&](const std::optional<Error> &e) { kept.set_value(e); }));
    });
    ASSERT_FALSE(kept.get_future().get());
    ASSERT_TRUE(phone->waitFor("in RES"));
    ASSERT_TRUE(wrist->waitFor("out RES 0"));  // the outcome is not on the disk yet
    EXPECT_TRUE(std::filesystem::exists(file));

    // Killed now: its next life starts from the disk, and the file. (The
    // first life only leaves the link, as a killed one writes nothing more.)
    const std::string disk = root.path() + "/wrist-after";
    wrist->copyStoreTo(disk);
    wrist->detach();
    phone->detach();
    auto again = side("wrist-again", 0ms, "PHONE", false, disk);
    connect(again, phone);
    ASSERT_TRUE(again->waitFor("out RES 0"));
    for (const auto &heard : again->heard()) {
        if (heard.rfind("out RES ", 0) == 0) {
            EXPECT_EQ(heard, "out RES 0");
        }
    }
    EXPECT_EQ(count(phone->heard(), "in RES"), 1u);
    // Its end kept, the file goes.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return !std::filesystem::exists(file); }));
    again->stop();
    wrist->stop();
    phone->stop();
}

// Waiting sends leave by priority, then in the order they were accepted,
// those the store gave back after a restart before those accepted since; a
// link that goes and comes sends the unacknowledged ones again in that
// order; and sends that time out together each end once.
TEST_F(LinkPeerTest, WaitingSendsLeaveByPriorityThenArrivalAndEachTimesOutOnce) {
    const std::string folder = root.path() + "/wrist";
    auto wrist = side("wrist", 0ms, "PHONE", false, folder);
    for (const auto &[id, priority] : std::vector<std::pair<std::string, int64_t>>{
             {"LOW-1", 0}, {"HIGH-1", 5}, {"LOW-2", 0}, {"HIGH-2", 5}, {"LOW-3", 0}})
        ASSERT_TRUE(wrist->sendWith(id, {.priority = priority}));
    wrist->commit();
    wrist->stop();
    auto again = side("wrist-again", 0ms, "PHONE", false, folder);
    ASSERT_TRUE(again->sendWith("HIGH-3", {.priority = 5}));

    // A phone that keeps nothing: it hears each message, acknowledges none.
    auto phone = side("phone", kForever, "WRIST", false);
    const std::vector<std::string> order{"HIGH-1", "HIGH-2", "HIGH-3", "LOW-1", "LOW-2", "LOW-3"};
    auto heardInOrder = [&](const std::vector<std::string> &heard) {
        std::vector<std::string> ins;
        for (const auto &h : heard)
            if (h.rfind("in ", 0) == 0) ins.push_back(h.substr(3));
        return ins;
    };
    connect(again, phone);
    ASSERT_TRUE(phone->waitFor("in " + order.back()));
    EXPECT_EQ(heardInOrder(phone->heard()), order);

    phone->stop();
    again->detach();
    auto fresh = side("phone-fresh", kForever, "WRIST", false);
    connect(again, fresh);
    ASSERT_TRUE(fresh->waitFor("in " + order.back()));
    EXPECT_EQ(heardInOrder(fresh->heard()), order);
    fresh->stop();
    again->detach();

    const std::string timedOut = " " + std::to_string(relay::kRLYErrorTimedOut);
    const std::vector<std::string> brief{"BRIEF-1", "BRIEF-2", "BRIEF-3"};
    for (const auto &id : brief) ASSERT_TRUE(again->sendWith(id, {.timeout = 0.2}));
    for (const auto &id : brief) EXPECT_TRUE(again->waitFor("out " + id + timedOut));
    const auto heard = again->heard();
    for (const auto &id : brief) EXPECT_EQ(count(heard, "out " + id + timedOut), 1u) << id;
    for (const auto &id : order) EXPECT_EQ(count(heard, "out " + id + timedOut), 0u) << id;
    again->stop();
}

// A client may give any priority an integer holds: the highest still leaves
// first and the lowest last.
TEST_F(LinkPeerTest, PrioritiesAtTheEndsOfTheirRangeKeepTheirOrder) {
    auto wrist = side("wrist", 0ms, "PHONE", false);
    for (const auto &[id, priority] : std::vector<std::pair<std::string, int64_t>>{
             {"MIDDLE", 0},
             {"LEAST", std::numeric_limits<int64_t>::min()},
             {"MOST", std::numeric_limits<int64_t>::max()},
             {"LESS", std::numeric_limits<int64_t>::min() + 1}})
        ASSERT_TRUE(wrist->sendWith(id, {.priority = priority}));
    auto phone = side("phone", kForever, "WRIST", false);
    connect(wrist, phone);
    for (const char *id : {"MOST", "MIDDLE", "LESS", "LEAST"}) ASSERT_TRUE(phone->waitFor(std::string("in ") + id));
    std::vector<std::string> ins;
    for (const auto &h : phone->heard())
        if (h.rfind("in ", 0) == 0) ins.push_back(h.substr(3));
    EXPECT_EQ(ins, (std::vector<std::string>{"MOST", "MIDDLE", "LESS", "LEAST"}));
    wrist->stop();
    phone->stop();
}

// Frames a link that has gone did not take were never on it: they wait as
// before, and a newer message of the same queue-one identifier replaces them.
TEST_F(LinkPeerTest, FramesAClosedLinkDidNotTakeWaitAndAreStillReplacedByQueueOne) {
    auto wrist = side("wrist", 0ms, "PHONE", false);
    wrist->attachClosedLink();
    ASSERT_TRUE(wrist->sendWith("STALE", {.queueOne = "state"}));
    ASSERT_TRUE(wrist->sendWith("FRESH", {.queueOne = "state"}));
    EXPECT_TRUE(wrist->waitFor("out STALE " + std::to_string(relay::kRLYErrorReplacedByQueueOne), 2s));
    EXPECT_EQ(count(wrist->heard(), "out FRESH " + std::to_string(relay::kRLYErrorReplacedByQueueOne)), 0u);
    wrist->stop();
}

// What one commit makes due leaves in one write: a peer on a socket that
// keeps each write apart sees the acknowledgements of messages that came
// together in a single record (as frames of their own or in one "msgs"
// frame), in one frame, and only once the commit has happened.
TEST_F(LinkPeerTest, AcknowledgementsOneCommitMakesDueLeaveInOneWrite) {
    for (const bool inOneFrame : {false, true}) {
        SCOPED_TRACE(inOneFrame ? "one msgs frame" : "a frame each");
        auto phone = side(inOneFrame ? "phone-together" : "phone", kForever, "WRIST", true);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        phone->attach(fds[1]);
        const int wrist = fds[0];

        const std::vector<std::string> ids{"ONE", "TWO", "THREE"};
        std::vector<LinkMessage> messages;
        Bytes together;
        for (const auto &id : ids) {
            LinkMessage m;
            m.id = id;
            m.service = "com.ovrin.private.test.peer";
            m.kind = PayloadKind::Data;
            m.body = {1};
            messages.push_back(m);
            auto frame = encodeFrame(m.toFrame());
            ASSERT_TRUE(frame);
            together.insert(together.end(), frame->begin(), frame->end());
        }
        if (inOneFrame) together = encodeMessages(messages).value_or(Bytes());
        ASSERT_EQ(::send(wrist, together.data(), together.size(), 0), static_cast<ssize_t>(together.size()));
        for (const auto &id : ids) ASSERT_TRUE(phone->waitFor("in " + id));
        std::vector<uint8_t> record(64 * 1024);
        EXPECT_LT(::recv(wrist, record.data(), record.size(), MSG_DONTWAIT), 0);  // nothing before the commit

        phone->commit();
        pollfd p{wrist, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        const ssize_t n = ::recv(wrist, record.data(), record.size(), 0);
        ASSERT_GT(n, 0);
        FrameReader reader;
        reader.append(std::span(record.data(), static_cast<size_t>(n)));
        auto frame = reader.next();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frameKind(*frame), kFrameAcks);
        std::vector<std::string> acked;
        for (const auto &id : *frame->get("ids")->asArray()) acked.push_back(id.stringValue());
        EXPECT_EQ(acked, ids);
        EXPECT_EQ(*frame->get("codes"), Value(Value::Array(ids.size(), Value(0))));
        EXPECT_FALSE(reader.next());
        phone->stop();
        ::close(wrist);
    }
}

// A commit's lone acknowledgement waits for the next frame to the peer and
// leaves ahead of it in one write; with nothing to carry it, it leaves on its
// own soon after.
TEST_F(LinkPeerTest, ALoneAcknowledgementRidesWithTheNextFrameOrLeavesSoonAfter) {
    auto phone = side("phone", kForever, "WRIST", true);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    phone->attach(fds[1]);
    const int wrist = fds[0];
    auto sendFromWrist = [&](const std::string &id) {
        LinkMessage m;
        m.id = id;
        m.service = "com.ovrin.private.test.peer";
        m.kind = PayloadKind::Data;
        m.body = {1};
        auto frame = encodeFrame(m.toFrame());
        ASSERT_TRUE(frame);
        ASSERT_EQ(::send(wrist, frame->data(), frame->size(), 0), static_cast<ssize_t>(frame->size()));
        ASSERT_TRUE(phone->waitFor("in " + id));
    };
    std::vector<uint8_t> record(64 * 1024);
    // The kinds and identifiers of the frames of the next write.
    auto nextWrite = [&] {
        std::vector<std::string> out;
        pollfd p{wrist, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return out;
        const ssize_t n = ::recv(wrist, record.data(), record.size(), 0);
        if (n <= 0) return out;
        FrameReader reader;
        reader.append(std::span(record.data(), static_cast<size_t>(n)));
        while (auto frame = reader.next()) out.push_back(frameKind(*frame) + " " + frame->get("id")->stringValue());
        return out;
    };

    sendFromWrist("ONE");
    // Its answer goes in the same turn as the commit: it carries the acknowledgement.
    phone->within([](LinkPeer &peer, RelayStore &store) {
        store.commit();
        OutgoingRequest answer;
        answer.message.id = "ANSWER";
        answer.message.service = "com.ovrin.private.test.peer";
        answer.message.kind = PayloadKind::Data;
        answer.message.body = {2};
        answer.timeout = 3600;
        peer.enqueue(std::move(answer));
    });
    EXPECT_EQ(nextWrite(), (std::vector<std::string>{"ack ONE", "msg ANSWER"}));

    sendFromWrist("TWO");
    phone->commit();
    EXPECT_EQ(nextWrite(), (std::vector<std::string>{"ack TWO"}));
    phone->stop();
    ::close(wrist);
}

// An "acks" frame ends each send it names with its code, as that many
// "ack" frames would; one whose lists do not pair up ends none, and an
// entry of the wrong types is passed over.
TEST_F(LinkPeerTest, AnAcksFrameEndsTheSendsItNames) {
    auto wrist = side("wrist", 0ms, "PHONE", false);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    wrist->attach(fds[0]);
    const int phone = fds[1];
    for (const char *id : {"A1", "A2", "A3", "A4"}) ASSERT_TRUE(wrist->sendWith(id, {}));
    auto acks = [](Value::Array ids, Value::Array codes) {
        auto frame = encodeFrame(Value(Value::Dictionary{
            {"k", Value(kFrameAcks)}, {"ids", Value(std::move(ids))}, {"codes", Value(std::move(codes))}}));
        return frame ? *frame : Bytes();
    };
    const Bytes frames[] = {
        acks({Value("A1")}, {Value(0), Value(0)}),                        // unpaired lists: nothing
        acks({Value("A1"), Value(5), Value("A2")}, {Value(0), Value(0), Value("x")}),  // A1 only
        acks({Value("A3"), Value("A4")}, {Value(0), Value(9)}),
    };
    for (const auto &f : frames) ASSERT_EQ(::send(phone, f.data(), f.size(), 0), static_cast<ssize_t>(f.size()));
    EXPECT_TRUE(wrist->waitFor("out A1 0"));
    EXPECT_TRUE(wrist->waitFor("out A3 0"));
    EXPECT_TRUE(wrist->waitFor("out A4 9"));
    const auto heard = wrist->heard();
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const std::string &h) { return h.rfind("out ", 0) == 0; }),
              3);
    wrist->stop();
    ::close(phone);
}

// The acknowledgements of one read free their room on the link together,
// and the sends waiting for it leave in one write, not one each.
TEST_F(LinkPeerTest, SendsTheAcknowledgementsOfOneReadMakeRoomForLeaveInOneWrite) {
    auto wrist = side("wrist", 0ms, "PHONE", false);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    wrist->attach(fds[0]);
    const int phone = fds[1];

    constexpr size_t kWaiting = 3;
    std::vector<std::string> ids;
    for (size_t i = 0; i < LinkPeer::kWindow + kWaiting; ++i) {
        ids.push_back("S" + std::to_string(i));
        ASSERT_TRUE(wrist->sendWith(ids.back(), {}));
    }
    std::vector<uint8_t> record(256 * 1024);
    auto nextRecord = [&](FrameReader &reader) {
        pollfd p{phone, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        const ssize_t n = ::recv(phone, record.data(), record.size(), 0);
        if (n <= 0) return false;
        reader.append(std::span(record.data(), static_cast<size_t>(n)));
        return true;
    };
    FrameReader reader;
    size_t onLink = 0;
    while (onLink < LinkPeer::kWindow) {
        ASSERT_TRUE(nextRecord(reader));
        while (auto frame = reader.next()) onLink += messageFrames(*frame).size();
    }
    EXPECT_EQ(onLink, LinkPeer::kWindow);
    EXPECT_LT(::recv(phone, record.data(), record.size(), MSG_DONTWAIT), 0);  // the window is full

    Bytes acks;
    for (size_t i = 0; i < kWaiting; ++i) {
        auto frame =
            encodeFrame(Value(Value::Dictionary{{"k", Value(kFrameAck)}, {"id", Value(ids[i])}, {"code", Value(0)}}));
        ASSERT_TRUE(frame);
        acks.insert(acks.end(), frame->begin(), frame->end());
    }
    ASSERT_EQ(::send(phone, acks.data(), acks.size(), 0), static_cast<ssize_t>(acks.size()));
    FrameReader after;
    ASSERT_TRUE(nextRecord(after));
    std::vector<std::string> sent;
    while (auto frame = after.next())
        for (const Value *f : messageFrames(*frame)) sent.push_back(f->get("id")->stringValue());
    EXPECT_EQ(sent, std::vector<std::string>(ids.end() - kWaiting, ids.end()));
    for (size_t i = 0; i < kWaiting; ++i) EXPECT_TRUE(wrist->waitFor("out " + ids[i] + " 0"));
    wrist->stop();
    ::close(phone);
}

// A sender that fills its window waits on the receiver's acknowledgements,
// which wait for a commit: a receiver that keeps them for its commit delay
// (here for ever) would stall the stream.
TEST_F(LinkPeerTest, AStreamThatFillsTheWindowIsAcknowledgedWithoutTheCommitDelay) {
    auto wrist = side("wrist", 0ms, "PHONE", false);
    auto phone = side("phone", kForever, "WRIST", true);
    connect(wrist, phone);

    std::vector<std::string> ids;
    for (size_t i = 0; i < LinkPeer::kWindow; ++i) {
        ids.push_back("S" + std::to_string(i));
        ASSERT_TRUE(wrist->sendWith(ids.back(), {}));
    }
    for (const auto &id : ids) ASSERT_TRUE(wrist->waitFor("out " + id + " 0")) << id;
    wrist->stop();
    phone->stop();
}

// A time-out of ages (a sender's, or what a store holds) arms the expiry for
// the farthest wait, not for a moment that wrapped into the past.
TEST_F(LinkPeerTest, ASendThatMayWaitForAgesWaitsAndDoesNotTimeOut) {
    auto clock = dispatch::TestClock::install();
    auto wrist = side("wrist", 0ms, "PHONE", false);
    for (double ages : {1e300, std::numeric_limits<double>::infinity()}) {
        const std::string id = ages > 1e300 ? "FOREVER" : "AGES";
        ASSERT_TRUE(wrist->sendWith(id, {.timeout = ages}));
        wrist->commit();
        auto next = clock->nextDeadline();
        ASSERT_TRUE(next) << id;
        EXPECT_GT(*next - clock->now(), std::chrono::hours(24 * 365 * 50)) << id;
    }
    clock->advance(std::chrono::hours(24));
    wrist->commit();
    for (const auto &heard : wrist->heard()) EXPECT_NE(heard.rfind("out ", 0), 0u) << heard;
    wrist->stop();
}

// A peer slow to read is not cut off for what its sender has waiting: the
// sender puts on the link only so much unacknowledged, and the rest goes as
// the peer takes it.
TEST_F(LinkPeerTest, MoreThanALinkHoldsUnreadGoesAsThePeerTakesIt) {
    auto wrist = side("wrist", 0ms, "PHONE", false);
    auto phone = side("phone", 0ms, "WRIST", true);
    connect(wrist, phone);
    std::promise<void> release;
    phone->hold(release.get_future().share());  // it reads nothing meanwhile

    constexpr size_t kCount = LinkConnection::kMaxPendingBytes / relay::kRLYMaxPayloadSize + 4;
    std::vector<std::string> ids;
    for (size_t i = 0; i < kCount; ++i) {
        ids.push_back("BIG-" + std::to_string(i));
        ASSERT_TRUE(wrist->sendWith(ids.back(), {.bytes = relay::kRLYMaxPayloadSize}));
    }
    EXPECT_TRUE(wrist->connected());
    release.set_value();
    for (const auto &id : ids) EXPECT_TRUE(wrist->waitFor("out " + id + " 0")) << id;
    const auto heard = phone->heard();
    for (const auto &id : ids) EXPECT_EQ(count(heard, "in " + id), 1u) << id;
    wrist->stop();
    phone->stop();
}

// A batch the store cannot commit takes the records of the messages that
// came in it, and their files go with them; a copy of a message kept before
// leaves that message as it was.
TEST_F(LinkPeerTest, ALostBatchTakesTheFilesOfWhatCameInItAndNothingKeptBefore) {
    auto wrist = side("wrist", kForever, "PHONE", false);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    wrist->attach(fds[1]);
    const int phone = fds[0];
    auto resource = [](const std::string &id, size_t metaBytes) {
        LinkMessage m;
        m.id = id;
        m.service = "com.ovrin.private.test.peer";
        m.kind = PayloadKind::Resource;
        m.body = Bytes(1000, 'r');
        m.metadata = Value::dictionary();
        m.metadata.set("pad", Bytes(metaBytes, 'm'));
        auto frame = encodeFrame(m.toFrame());
        return frame ? *frame : Bytes();
    };
    auto sendRaw = [&](const Bytes &bytes) {
        ASSERT_FALSE(bytes.empty());
        ASSERT_EQ(::send(phone, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    };
    const std::string incoming = root.path() + "/wrist/Incoming";
    auto files = [&] {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(incoming, ec); !ec && it != std::filesystem::end(it);
             it.increment(ec))
            ++n;
        return n;
    };

    sendRaw(resource("KEPT", 10));
    ASSERT_TRUE(wrist->waitFor("in KEPT"));
    wrist->commit();
    ASSERT_EQ(files(), 1u);

    Bytes again = resource("KEPT", 10);
    Bytes fresh = resource("FRESH", 60 * 1024);
    again.insert(again.end(), fresh.begin(), fresh.end());
    sendRaw(again);
    ASSERT_TRUE(wrist->waitFor("in FRESH"));
    EXPECT_EQ(files(), 2u);

    // The log cannot grow: the batch with FRESH in it is lost.
    {
        const corvel::testing::FileSizeLimit tight(std::filesystem::file_size(root.path() + "/wrist/relay.db-wal"));
        wrist->commit();
    }

    EXPECT_EQ(files(), 1u);
    EXPECT_TRUE(wrist->waitsForItsClient("KEPT"));
    EXPECT_FALSE(wrist->waitsForItsClient("FRESH"));
    wrist->stop();
    ::close(phone);
}

// A send the store cannot take replaces nothing: what waited under its
// queue-one identifier still waits, and goes once the link is up.
TEST_F(LinkPeerTest, ASendTheStoreRefusesLeavesWhatItWouldHaveReplaced) {
    auto wrist = side("wrist", kForever, "PHONE", false);
    ASSERT_TRUE(wrist->sendWith("STALE", {.queueOne = "state"}));
    wrist->commit();

    // The log cannot grow: a payload the page cache cannot hold fails as it is written.
    bool accepted = true;
    {
        const corvel::testing::FileSizeLimit tight(std::filesystem::file_size(root.path() + "/wrist/relay.db-wal"));
        accepted = wrist->sendWith("FRESH", {.queueOne = "state", .bytes = relay::kRLYMaxPayloadSize});
    }
    ASSERT_FALSE(accepted);

    for (const auto &heard : wrist->heard()) EXPECT_NE(heard.rfind("out STALE", 0), 0u) << heard;
    auto phone = side("phone", 0ms, "WRIST", true);
    connect(wrist, phone);
    EXPECT_TRUE(wrist->waitFor("out STALE 0"));
    EXPECT_EQ(count(phone->heard(), "in FRESH"), 0u);
    wrist->stop();
    phone->stop();
}

// A send the store cannot take may lose with its batch one it would have
// replaced, not yet kept: that one is gone, and what it replaced in turn
// still waits, and goes once the link is up.
TEST_F(LinkPeerTest, ASendRefusedWithTheBatchOfOneItReplacesLeavesWhatWasKept) {
    auto wrist = side("wrist", kForever, "PHONE", false);
    ASSERT_TRUE(wrist->sendWith("OLD", {.queueOne = "state"}));
    wrist->commit();
    ASSERT_TRUE(wrist->sendWith("STALE", {.queueOne = "state"}));  // in the open batch

    bool accepted = true;
    {
        const corvel::testing::FileSizeLimit tight(std::filesystem::file_size(root.path() + "/wrist/relay.db-wal"));
        accepted = wrist->sendWith("FRESH", {.queueOne = "state", .bytes = relay::kRLYMaxPayloadSize});
    }
    ASSERT_FALSE(accepted);

    auto phone = side("phone", 0ms, "WRIST", true);
    connect(wrist, phone);
    EXPECT_TRUE(wrist->waitFor("out OLD 0"));
    EXPECT_EQ(count(phone->heard(), "in STALE"), 0u);
    EXPECT_EQ(count(phone->heard(), "in FRESH"), 0u);
    wrist->stop();
    phone->stop();
}

// A client may send again under an identifier once its first send has
// ended. The batch that took the first, lost after that, takes nothing of
// the second, kept in a later batch: it stays pending with its file and goes
// once the link is up.
TEST_F(LinkPeerTest, ALostBatchLeavesALaterSendUnderTheSameIdentifier) {
    auto wrist = side("wrist", kForever, "PHONE", false);
    ASSERT_TRUE(wrist->sendWith("EARLIER", {}));
    wrist->commit();
    const std::string file = root.path() + "/again.resource";
    std::ofstream(file) << "again";

    std::mutex m;
    std::condition_variable cv;
    std::optional<std::optional<Error>> firstKept, secondKept;
    auto into = [&](std::optional<std::optional<Error>> &slot) {
        return [&](const std::optional<Error> &e) {
            std::lock_guard lock(m);
            slot = e;
            cv.notify_all();
        };
    };
    auto request = [](PayloadKind kind, Bytes body) {
        OutgoingRequest r;
        r.message.id = "SAME";
        r.message.service = "com.ovrin.private.test.peer";
        r.message.kind = kind;
        r.message.body = std::move(body);
        r.timeout = 3600;
        return r;
    };

    // The log cannot grow: the first send's batch is lost on the store's thread.
    std::optional<corvel::testing::FileSizeLimit> tight;
    tight.emplace(std::filesystem::file_size(root.path() + "/wrist/relay.db-wal"));
    wrist->within([&](LinkPeer &peer, RelayStore &store) {
        // Work always waits behind: each commit goes to the thread.
        store.setCommitTiming([] { return true; });
        EXPECT_TRUE(peer.enqueue(request(PayloadKind::Data, Bytes(relay::kRLYMaxPayloadSize, 1)), nullptr,
                                 into(firstKept)));
        // Runs before its owner hears the batch is lost.
        wrist->later([&](LinkPeer &peer, RelayStore &store) {
            store.outgoing("SAME");  // waits until the thread has finished that batch
            tight.reset();
            EXPECT_TRUE(peer.cancel("SAME"));
            OutgoingRequest again = request(PayloadKind::Resource, {});
            again.resourcePath = file;
            EXPECT_TRUE(peer.enqueue(std::move(again), nullptr, into(secondKept)));
        });
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return firstKept && secondKept; }));
        EXPECT_TRUE(firstKept->has_value());
        EXPECT_FALSE(secondKept->has_value());
    }

    bool pending = false;
    wrist->within([&](LinkPeer &peer, RelayStore &) { pending = peer.isPending("SAME"); });
    EXPECT_TRUE(pending);
    EXPECT_TRUE(std::filesystem::exists(file));
    auto phone = side("phone", 0ms, "WRIST", true);
    connect(wrist, phone);
    EXPECT_TRUE(phone->waitFor("in SAME"));
    EXPECT_TRUE(wrist->waitFor("out SAME 0"));
    wrist->stop();
    phone->stop();
}

// An incoming message whose batch is lost is the peer's to send again. A
// later one under its identifier, kept while that loss was not yet heard,
// still waits for its client, who can take it.
TEST_F(LinkPeerTest, ALostIncomingMessageLeavesALaterOneUnderItsIdentifierToItsClient) {
    auto wrist = side("wrist", kForever, "PHONE", false);
    ASSERT_TRUE(wrist->sendWith("EARLIER", {}));
    wrist->commit();
    auto frame = [](size_t bytes) {
        LinkMessage m;
        m.id = "SAME";
        m.service = "com.ovrin.private.test.peer";
        m.kind = PayloadKind::Data;
        m.body = Bytes(bytes, 1);
        return m.toFrame();
    };

    // The log cannot grow: the first copy's batch is lost on the store's thread.
    std::optional<corvel::testing::FileSizeLimit> tight;
    tight.emplace(std::filesystem::file_size(root.path() + "/wrist/relay.db-wal"));
    std::promise<void> done;
    wrist->within([&](LinkPeer &peer, RelayStore &store) {
        store.setCommitTiming([] { return true; });
        peer.handleFrame(frame(relay::kRLYMaxPayloadSize));
        store.pruneSeen(0);  // rows dropped meanwhile: the next copy is looked for once that batch is applied
        store.commitSoon();
        // Runs before its owner hears the batch is lost.
        wrist->later([&](LinkPeer &peer, RelayStore &store) {
            store.pendingIncoming();  // waits until the thread has finished that batch
            tight.reset();
            peer.handleFrame(frame(1));
            store.commitSoon();
            done.set_value();
        });
    });
    done.get_future().wait();
    wrist->commit();

    EXPECT_EQ(count(wrist->heard(), "in SAME"), 2u);
    ASSERT_TRUE(wrist->waitsForItsClient("SAME"));
    std::vector<std::string> pending;
    wrist->within([&](LinkPeer &peer, RelayStore &store) {
        peer.acknowledgeIncoming("SAME");
        store.commit();
        for (const auto &m : store.pendingIncoming()) pending.push_back(m.message.id);
    });
    EXPECT_TRUE(pending.empty());
    wrist->stop();
}

// A send's end may be lost with its batch while the send is gone from
// memory: its row stays. A later send under its identifier takes that row's
// place, and the writes that share its batch are kept with it.
TEST_F(LinkPeerTest, ASendUnderTheIdentifierOfOneWhoseEndWasLostIsKept) {
    auto wrist = side("wrist", kForever, "PHONE", false);
    ASSERT_TRUE(wrist->sendWith("SAME", {}));
    wrist->commit();
    {
        // The log cannot grow: the cancellation's batch is lost.
        corvel::testing::FileSizeLimit tight(std::filesystem::file_size(root.path() + "/wrist/relay.db-wal"));
        ASSERT_TRUE(wrist->cancel("SAME"));
        EXPECT_FALSE(wrist->sendWith("BIG", {.bytes = relay::kRLYMaxPayloadSize}));
    }

    std::vector<std::optional<Error>> kept;
    wrist->within([&](LinkPeer &peer, RelayStore &store) {
        store.setCommitTiming([] { return true; });  // both in one batch
        for (const char *id : {"OTHER", "SAME"}) {
            OutgoingRequest r;
            r.message.id = id;
            r.message.service = "com.ovrin.private.test.peer";
            r.message.kind = PayloadKind::Data;
            r.message.body = Bytes(2, 2);
            r.timeout = 3600;
            EXPECT_TRUE(peer.enqueue(std::move(r), nullptr, [&](const std::optional<Error> &e) { kept.push_back(e); }));
        }
        store.commit();
    });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_FALSE(kept[0].has_value());
    EXPECT_FALSE(kept[1].has_value());
    wrist->stop();

    // Started again, the relay holds both, the later send under the identifier.
    auto again = side("wrist", kForever, "PHONE", false);
    std::map<std::string, Bytes> pending;
    again->within([&](LinkPeer &peer, RelayStore &) {
        for (const auto &m : peer.pendingOutgoing()) pending[m.message.id] = m.message.body;
    });
    EXPECT_EQ(pending, (std::map<std::string, Bytes>{{"OTHER", Bytes(2, 2)}, {"SAME", Bytes(2, 2)}}));
    again->stop();
}

// What a send replaces under its queue-one identifier ends once it is kept.
// One that ended before, its identifier taken again by a send of no
// queue-one identifier, is not ended twice, and that send stays and goes.
TEST_F(LinkPeerTest, AReplacementEndsNoLaterSendUnderTheIdentifierItReplaced) {
    auto wrist = side("wrist", kForever, "PHONE", false);
    ASSERT_TRUE(wrist->sendWith("OLD", {.queueOne = "state"}));
    wrist->commit();
    ASSERT_TRUE(wrist->sendWith("NEW", {.queueOne = "state"}));  // OLD ends once NEW is kept
    ASSERT_TRUE(wrist->cancel("OLD"));
    ASSERT_TRUE(wrist->sendWith("OLD", {}));
    wrist->commit();

    EXPECT_EQ(count(wrist->heard(), "out OLD " + std::to_string(relay::kRLYErrorCancelled)), 1u);
    EXPECT_EQ(count(wrist->heard(), "out OLD " + std::to_string(relay::kRLYErrorReplacedByQueueOne)), 0u);
    auto phone = side("phone", 0ms, "WRIST", true);
    connect(wrist, phone);
    EXPECT_TRUE(wrist->waitFor("out OLD 0"));
    EXPECT_TRUE(wrist->waitFor("out NEW 0"));
    EXPECT_EQ(count(phone->heard(), "in OLD"), 1u);
    wrist->stop();
    phone->stop();
}

// A send on the link may reach the peer's client whatever its sender says
// now: it is not cancelled, and its outcome is the peer's. One that waits
// for a link is.
TEST_F(LinkPeerTest, OnlyASendNotYetOnTheLinkIsCancelled) {
    auto wrist = side("wrist", 0ms, "PHONE", false);
    auto phone = side("phone", 0ms, "WRIST", true);
    connect(wrist, phone);
    std::promise<void> release;
    phone->hold(release.get_future().share());  // it acknowledges nothing meanwhile
    ASSERT_TRUE(wrist->sendWith("ON-ITS-WAY", {}));
    EXPECT_FALSE(wrist->cancel("ON-ITS-WAY"));
    release.set_value();
    EXPECT_TRUE(wrist->waitFor("out ON-ITS-WAY 0"));
    EXPECT_EQ(count(phone->heard(), "in ON-ITS-WAY"), 1u);

    wrist->detach();
    ASSERT_TRUE(wrist->sendWith("WAITING", {}));
    EXPECT_TRUE(wrist->cancel("WAITING"));
    EXPECT_TRUE(wrist->waitFor("out WAITING " + std::to_string(relay::kRLYErrorCancelled)));
    wrist->stop();
    phone->stop();
}

// The phone reads what goes on the link as the wrist's builds before wrote
// it: a send's frame keeps its bytes.
TEST_F(LinkPeerTest, ASendsFrameKeepsItsBytesOnTheLink) {
    auto wrist = side("wrist", 0ms, "PHONE", false);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    wrist->attach(fds[0]);
    ASSERT_TRUE(wrist->send("WIRE-1", {1, 2, 3}));
    Bytes got;
    size_t want = 4;
    while (got.size() < want) {
        pollfd p{fds[1], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        uint8_t buffer[4096];
        const ssize_t n = ::recv(fds[1], buffer, std::min(sizeof buffer, want - got.size()), 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buffer, buffer + n);
        if (got.size() == 4) want = 4 + (size_t{got[0]} << 24 | size_t{got[1]} << 16 | size_t{got[2]} << 8 | got[3]);
    }
    std::string hex;
    for (uint8_t b : got) {
        static const char *digits = "0123456789abcdef";
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    // The length, then the frame as a binary property list.
    EXPECT_EQ(hex,
              "00000097"
              "62706c6973743030d701030507090b0d020406080a0c0e54626f64794301020352696456574952452d31516b536d7367546b"
              "696e641002537072691000537376635f101b636f6d2e6f7672696e2e707269766174652e746573742e706565725374746c22"
              "4561000008171c20232a2c3035373b3d415f630000000000000101000000000000000f000000000000000000000000000000"
              "68");
    wrist->stop();
    ::close(fds[1]);
}
