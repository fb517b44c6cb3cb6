#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/dispatch/backlog.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"
#include "platform/relay/link/link_connection.h"
#include "platform/relay/link/link_frame.h"
#include "platform/relay/link/relay_store.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/value/plist.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::relay;
using namespace platform::relay::link;

namespace {

// Puts bytes into a column of every row of a store file, as damage or an
// older writer would have left them.
void overwriteColumn(const std::string &path, const char *update, const Bytes &bytes) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, update, -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

LinkMessage sample() {
    LinkMessage m;
    m.id = "0D3C2E4A-1111-4222-8333-444455556666";
    m.service = "com.ovrin.private.test";
    m.kind = PayloadKind::Protobuf;
    m.type = 300;
    m.body = {1, 2, 3};
    m.subService = "com.example.app";
    m.expectsPeerResponse = true;
    m.expires = 1e9;
    return m;
}

Bytes header(uint32_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

Bytes framed(const Bytes &body) {
    Bytes out;
    out.reserve(4 + body.size());
    for (uint8_t b : header(static_cast<uint32_t>(body.size()))) out.push_back(b);
    for (uint8_t b : body) out.push_back(b);
    return out;
}

}  // namespace

TEST(LinkFrameTest, FramesSurviveAnySplitOfTheStream) {
    Bytes stream;
    for (int i = 0; i < 3; ++i) {
        LinkMessage m = sample();
        m.id.back() = static_cast<char>('0' + i);
        auto bytes = encodeFrame(m.toFrame());
        ASSERT_TRUE(bytes);
        stream.insert(stream.end(), bytes->begin(), bytes->end());
    }
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        FrameReader reader;
        std::vector<std::string> ids;
        for (size_t at = 0; at < stream.size(); at += cut) {
            reader.append(std::span(stream.data() + at, std::min(cut, stream.size() - at)));
            while (auto f = reader.next()) {
                auto m = LinkMessage::fromFrame(*f);
                ASSERT_TRUE(m);
                EXPECT_EQ(m->body, (Bytes{1, 2, 3}));
                EXPECT_EQ(m->expires, 1e9);
                ids.push_back(m->id);
            }
        }
        ASSERT_FALSE(reader.failed());
        ASSERT_EQ(ids.size(), 3u) << "cut " << cut;
    }
}

// Messages go together, in order, up to the count and the payload bytes a
// "msgs" frame takes; one alone (or too large for company) goes as "msg".
TEST(LinkFrameTest, MessagesGoTogetherUpToTheLimits) {
    const size_t half = kMessagesFrameBytes / 2, whole = kMessagesFrameBytes;
    const struct Case {
        const char *what;
        std::vector<size_t> bodies;
        std::vector<size_t> frames;  // messages in each frame
    } cases[] = {
        {"one", {3}, {1}},
        {"a few", {3, 3, 3}, {3}},
        {"one past the count", std::vector<size_t>(kMessagesPerFrame + 1, 3), {kMessagesPerFrame, 1}},
        {"halves fill one", {half, half, 3}, {2, 1}},
        {"a large one alone", {3, whole, 3}, {1, 1, 1}},
        {"a dictionary alone", {3, 3, 0, 3}, {2, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LinkMessage> messages;
        for (size_t i = 0; i < c.bodies.size(); ++i) {
            LinkMessage m = sample();
            m.id = "M" + std::to_string(i);
            m.body = Bytes(c.bodies[i], 7);
            if (c.bodies[i] == 0) {  // a dictionary, whose size is not known before it is written
                m.kind = PayloadKind::Message;
                m.dictionary = Value(Value::Dictionary{{"text", Value(std::string(1000, 'd'))}});
            }
            messages.push_back(m);
        }
        auto bytes = encodeMessages(messages);
        ASSERT_TRUE(bytes);
        FrameReader reader;
        reader.append(*bytes);
        std::vector<size_t> frames;
        std::vector<std::string> ids;
        while (auto frame = reader.next()) {
            const auto inside = messageFrames(*frame);
            EXPECT_EQ(frameKind(*frame), inside.size() == 1 ? kFrameMessage : kFrameMessages);
            frames.push_back(inside.size());
            for (const Value *f : inside) {
                auto m = LinkMessage::fromFrame(*f);
                ASSERT_TRUE(m);
                EXPECT_EQ(m->body, messages[ids.size()].body);
                ids.push_back(m->id);
            }
        }
        EXPECT_FALSE(reader.failed());
        EXPECT_EQ(frames, c.frames);
        ASSERT_EQ(ids.size(), messages.size());
        for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], messages[i].id);
    }
    // Nothing else holds messages; a list's other entries are passed over.
    EXPECT_TRUE(messageFrames(Value(Value::Dictionary{{"k", Value(kFrameAck)}})).empty());
    const Value mixed(Value::Dictionary{
        {"k", Value(kFrameMessages)}, {"m", Value(Value::Array{Value(1), sample().toFrame(), Value("x")})}});
    EXPECT_EQ(messageFrames(mixed).size(), 1u);
}

TEST(LinkFrameTest, BrokenStreamsAreRefusedBeforeAnythingLarge) {
    auto xml = plist::serialize(Value(Value::Dictionary{{"k", Value("msg")}}), plist::Format::Xml);
    auto array = plist::serialize(Value(Value::Array{Value("k")}), plist::Format::Binary);
    auto noKind = plist::serialize(Value(Value::Dictionary{{"x", Value(1)}}), plist::Format::Binary);
    const std::vector<std::pair<const char *, Bytes>> cases = {
        {"zero length", header(0)},
        {"a length past the limit", header(static_cast<uint32_t>(kMaxFrameSize + 1))},
        {"a 4 GiB length", header(0xffffffffu)},
        {"not a property list", framed(Bytes(16, 0x41))},
        {"an XML property list", framed(*xml)},
        {"an array", framed(*array)},
        {"a dictionary without a kind", framed(*noKind)},
        {"a truncated binary property list", framed(Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xd1})},
    };
    for (const auto &[what, bytes] : cases) {
        SCOPED_TRACE(what);
        FrameReader reader;
        reader.append(bytes);
        EXPECT_FALSE(reader.next());
        EXPECT_TRUE(reader.failed());
        EXPECT_LE(reader.buffered(), bytes.size());
        reader.append(Bytes(8, 0));
        EXPECT_FALSE(reader.next());  // stays broken
    }
}

TEST(LinkFrameTest, MessageFramesAreCheckedEntryByEntry) {
    struct Case {
        const char *what;
        std::function<void(Value &)> spoil;
        int64_t code;
    };
    const std::vector<Case> cases = {
        {"an identifier that climbs folders", [](Value &f) { f.set("id", "../../etc"); }, kRLYErrorInvalidArguments},
        {"an empty identifier", [](Value &f) { f.set("id", ""); }, kRLYErrorInvalidArguments},
        {"a service with a slash", [](Value &f) { f.set("svc", "com/evil"); }, kRLYErrorInvalidArguments},
        {"a missing body", [](Value &f) { f.remove("body"); }, kRLYErrorInvalidArguments},
        {"a body too large", [](Value &f) { f.set("body", Bytes(kRLYMaxPayloadSize + 1)); }, kRLYErrorPayloadTooLarge},
        {"a type past 16 bits", [](Value &f) { f.set("type", 65536); }, kRLYErrorInvalidArguments},
        {"an unknown kind", [](Value &f) { f.set("kind", 9); }, kRLYErrorInvalidArguments},
        {"a flag that is a string", [](Value &f) { f.set("expectsResponse", "yes"); }, kRLYErrorInvalidArguments},
        {"a sub-service that is a number", [](Value &f) { f.set("sub", 5); }, kRLYErrorInvalidArguments},
        {"a bad response identifier", [](Value &f) { f.set("peerResponse", "a b"); }, kRLYErrorInvalidArguments},
        {"an expiry that is text", [](Value &f) { f.set("expires", "later"); }, kRLYErrorInvalidArguments},
        {"a message kind without its dictionary", [](Value &f) { f.set("kind", 1); }, kRLYErrorInvalidArguments},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Value frame = sample().toFrame();
        c.spoil(frame);
        Error error;
        EXPECT_FALSE(LinkMessage::fromFrame(frame, &error));
        EXPECT_EQ(error.code(), c.code);
    }
    // A resource may be larger than a message.
    LinkMessage resource = sample();
    resource.kind = PayloadKind::Resource;
    resource.body = Bytes(kRLYMaxPayloadSize + 1);
    EXPECT_TRUE(LinkMessage::fromFrame(resource.toFrame()));
}

// The frames of one read are handled without other work of the queue
// between them: taken a block each, they waited behind all of it once per
// frame, and a queue kept busy (a client streaming sends) starved the link.
TEST(LinkConnectionTest, TheFramesOfOneReadAreHandledWithNothingBetweenThem) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto queue = dispatch::Queue::createSerial("com.ovrin.test.link.read");
    struct Seen {
        std::vector<std::string> order;  // on the queue
        dispatch::Semaphore done{0};
    };
    auto seen = std::make_shared<Seen>();
    auto connection = LinkConnection::create(fds[0], queue, "test link");
    connection->setFrameHandler([seen, queue](const Value &frame, const Bytes &) {
        const std::string id = frame.get("id") ? frame.get("id")->stringValue() : std::string();
        seen->order.push_back(id);
        if (id == "1") queue->async([seen] { seen->order.push_back("other work"); });
        if (id == "3") queue->async([seen] { seen->done.signal(); });
    });
    connection->setCloseHandler([] {});
    // Written at once before the reader starts: one read takes them all.
    Bytes stream;
    for (const char *id : {"1", "2", "3"}) {
        auto bytes = encodeFrame(Value(Value::Dictionary{{"k", Value("x")}, {"id", Value(id)}}));
        ASSERT_TRUE(bytes);
        stream.insert(stream.end(), bytes->begin(), bytes->end());
    }
    ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    connection->start();
    ASSERT_TRUE(seen->done.wait(std::chrono::seconds(10)));
    std::vector<std::string> order;
    queue->sync([&] { order = seen->order; });
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "other work"}));
    connection->close();
    ::close(fds[1]);
}

// A peer that writes its last frame (an unpair) and goes: a write of this
// side that fails on the gone peer still leaves that frame to be handed on,
// and the link ends once all it wrote is read.
TEST(LinkConnectionTest, WhatAPeerWroteBeforeItWentIsHandedOnThoughAWriteToItFailed) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto queue = dispatch::Queue::createSerial("com.ovrin.test.link.gone");
    struct Seen {
        std::vector<std::string> ids;  // on the queue
        dispatch::Semaphore closed{0};
    };
    auto seen = std::make_shared<Seen>();
    auto connection = LinkConnection::create(fds[0], queue, "test link");
    connection->setFrameHandler([seen](const Value &frame, const Bytes &) {
        seen->ids.push_back(frame.get("id") ? frame.get("id")->stringValue() : std::string());
    });
    connection->setCloseHandler([seen] { seen->closed.signal(); });
    auto last = encodeFrame(Value(Value::Dictionary{{"k", Value("x")}, {"id", Value("last")}}));
    ASSERT_TRUE(last);
    ASSERT_EQ(::write(fds[1], last->data(), last->size()), static_cast<ssize_t>(last->size()));
    ::close(fds[1]);
    auto mine = encodeFrame(Value(Value::Dictionary{{"k", Value("x")}, {"id", Value("mine")}}));
    ASSERT_TRUE(mine);
    EXPECT_FALSE(connection->sendBytes(*mine)) << "the peer is gone";
    EXPECT_FALSE(connection->sendBytes(*mine)) << "nothing goes after a failed write";
    connection->start();
    ASSERT_TRUE(seen->closed.wait(std::chrono::seconds(10)));
    std::vector<std::string> ids;
    queue->sync([&] { ids = seen->ids; });
    EXPECT_EQ(ids, (std::vector<std::string>{"last"}));
    EXPECT_TRUE(connection->isClosed());
}

// Frames that come while another thread holds the link's queue wait on the
// queue rather than the reader waiting for it: a holder that runs what came
// meanwhile handles them, and every frame is handed on once, in order, before
// the link ends.
TEST(LinkConnectionTest, FramesThatComeWhileTheQueueIsHeldAreRunByItsHolderInOrder) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto queue = dispatch::Queue::createSerial("com.ovrin.test.link.held");
    struct Seen {
        std::vector<std::pair<std::string, std::thread::id>> frames;  // on the queue
        dispatch::Semaphore closed{0};
    };
    auto seen = std::make_shared<Seen>();
    auto connection = LinkConnection::create(fds[0], queue, "test link");
    connection->setFrameHandler([seen](const Value &frame, const Bytes &) {
        seen->frames.emplace_back(frame.get("id") ? frame.get("id")->stringValue() : std::string(),
                                  std::this_thread::get_id());
    });
    connection->setCloseHandler([seen] { seen->closed.signal(); });
    connection->start();
    auto write = [&](const char *id) {
        auto bytes = encodeFrame(Value(Value::Dictionary{{"k", Value("x")}, {"id", Value(id)}}));
        ASSERT_TRUE(bytes);
        ASSERT_EQ(::write(fds[1], bytes->data(), bytes->size()), static_cast<ssize_t>(bytes->size()));
    };
    auto allRead = [&] {
        int unread = -1;
        return ::ioctl(fds[0], FIONREAD, &unread) == 0 && unread == 0;
    };
    dispatch::Semaphore holding(0), release(0);
    std::thread::id holderThread;
    std::thread holder([&] {
        holderThread = std::this_thread::get_id();
        dispatch::syncRunningLeftWork(*queue, [&] {
            holding.signal();
            release.wait(std::chrono::seconds(60));  // past the waits below
        });
    });
    ASSERT_TRUE(holding.wait(std::chrono::seconds(10)));
    write("1");
    EXPECT_TRUE(corvel::testing::waitUntil(allRead));
    // The reader, not held up by the first read's frames, reads on.
    write("2");
    EXPECT_TRUE(corvel::testing::waitUntil(allRead));
    write("3");
    ::close(fds[1]);
    release.signal();
    holder.join();
    ASSERT_TRUE(seen->closed.wait(std::chrono::seconds(10)));
    std::vector<std::pair<std::string, std::thread::id>> frames;
    queue->sync([&] { frames = seen->frames; });
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].first, "1");
    EXPECT_EQ(frames[1].first, "2");
    EXPECT_EQ(frames[2].first, "3");
    EXPECT_EQ(frames[0].second, holderThread);
    connection->close();
}

TEST(RelayStoreTest, RemembersWhatItReceivedAcrossReopening) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    StoredMessage in;
    in.device = "PHONE";
    in.message = sample();
    {
        auto store = RelayStore::open(path);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->addIncoming(in), RelayStore::AddResult::Added);
        EXPECT_EQ(store->addIncoming(in), RelayStore::AddResult::Duplicate);
        EXPECT_EQ(store->pendingIncoming(in.message.service).size(), 1u);
        EXPECT_TRUE(store->takeIncoming("PHONE", in.message.id));
        EXPECT_FALSE(store->takeIncoming("PHONE", in.message.id));

        StoredMessage out = in;
        Error error;
        ASSERT_TRUE(store->addOutgoing(out, &error));
        EXPECT_FALSE(store->addOutgoing(out, &error));
        EXPECT_EQ(error.code(), kRLYErrorDuplicateIdentifier);
    }
    auto store = RelayStore::open(path);
    ASSERT_TRUE(store);
    // Acknowledged and gone, yet still known: the peer sending it again is not a new message.
    EXPECT_TRUE(store->pendingIncoming().empty());
    EXPECT_EQ(store->addIncoming(in), RelayStore::AddResult::Duplicate);
    auto outgoing = store->outgoingForDevice("PHONE");
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_EQ(outgoing[0].message.body, (Bytes{1, 2, 3}));
    EXPECT_EQ(outgoing[0].message.subService, "com.example.app");

    // A message kept whole when taken is the record of what came.
    StoredMessage kept = in;
    kept.message.id = "KEPT";
    EXPECT_EQ(store->addIncoming(kept, /*taken=*/true), RelayStore::AddResult::Added);
    EXPECT_TRUE(store->pendingIncoming().empty());
    auto record = store->keptIncoming();
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].message.body, (Bytes{1, 2, 3}));

    ASSERT_TRUE(store->forgetDevice("PHONE"));
    EXPECT_TRUE(store->outgoingForDevice("PHONE").empty());
    EXPECT_EQ(store->addIncoming(in), RelayStore::AddResult::Added);
}


// A store that does not read is set aside whole and a new one begun, which
// keeps what it is given; one newer than this relay still fails in place.
TEST(RelayStoreTest, AStoreThatDoesNotReadIsSetAsideAndBegunAnew) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    const std::string garbage(8192, '\x5a');
    std::ofstream(path, std::ios::binary) << garbage;
    StoredMessage in;
    in.device = "PHONE";
    in.message = sample();
    {
        auto store = RelayStore::open(path);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->addIncoming(in), RelayStore::AddResult::Added);
    }
    EXPECT_EQ(corvel::testing::readFile(path + ".unreadable"), garbage);
    auto store = RelayStore::open(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->addIncoming(in), RelayStore::AddResult::Duplicate);
    store.reset();

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 999", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Error error;
    EXPECT_FALSE(RelayStore::open(path, &error));
    EXPECT_EQ(corvel::testing::readFile(path + ".unreadable"), garbage);
}

// A send's message is kept as its fields, its frame made only on the way
// out; whatever way it was kept, it reads back as it was given.
TEST(RelayStoreTest, OutgoingMessagesReadBackAsTheyWereGiven) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    auto everything = [] {
        LinkMessage m = sample();
        m.isResponse = true;
        m.peerResponseIdentifier = "ASKED-1";
        m.wantsClientAck = true;
        m.nonWaking = true;
        m.priority = -5;
        m.timeout = 30.5;
        return m;
    };
    auto bare = [] {
        LinkMessage m;
        m.id = "BARE";
        m.service = "com.ovrin.private.test";
        m.kind = PayloadKind::Data;
        return m;
    };
    auto dictionary = [] {
        LinkMessage m = sample();
        m.kind = PayloadKind::Message;
        m.dictionary = Value(Value::Dictionary{{"a", Value(1)}});
        return m;
    };
    struct Case {
        const char *what;
        LinkMessage message;
        bool withFrame;  // the caller has its frame already
    };
    const std::vector<Case> cases = {
        {"a protobuf with every option", everything(), false},
        {"data with nothing optional", bare(), false},
        {"a protobuf whose frame is made already", sample(), true},
        {"a dictionary", dictionary(), false},
    };
    {
        auto store = RelayStore::open(path);
        ASSERT_TRUE(store);
        for (size_t i = 0; i < cases.size(); ++i) {
            StoredMessage m;
            m.device = "PHONE";
            m.message = cases[i].message;
            m.message.id = "M" + std::to_string(i);
            if (cases[i].withFrame) {
                auto frame = plist::serialize(m.message.toFrame(), plist::Format::Binary);
                ASSERT_TRUE(frame);
                m.encodedFrame = *frame;
            }
            ASSERT_TRUE(store->addOutgoing(m));
        }
    }
    auto store = RelayStore::open(path);
    ASSERT_TRUE(store);
    auto outgoing = store->outgoingForDevice("PHONE");
    ASSERT_EQ(outgoing.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        LinkMessage expected = cases[i].message;
        expected.id = "M" + std::to_string(i);
        EXPECT_TRUE(outgoing[i].message.toFrame() == expected.toFrame());
        if (cases[i].withFrame) {
            auto frame = plist::serialize(expected.toFrame(), plist::Format::Binary);
            EXPECT_EQ(outgoing[i].encodedFrame, *frame);
        }
    }
    store.reset();

    // Fields cut short, or that no frame would pass, are no message.
    StoredMessage good;
    good.device = "PHONE";
    good.message = bare();
    {
        auto s = RelayStore::open(root.path() + "/fields.db");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->addOutgoing(good));
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((root.path() + "/fields.db").c_str(), &db), SQLITE_OK);
    Bytes fields;
    {
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT frame FROM outgoing", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const auto *b = static_cast<const uint8_t *>(sqlite3_column_blob(st, 0));
        fields.assign(b, b + sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    ASSERT_GT(fields.size(), 8u);
    Bytes badId = fields;
    const std::string id = good.message.id;
    auto at = std::search(badId.begin(), badId.end(), id.begin(), id.end());
    ASSERT_NE(at, badId.end());
    *at = '/';
    const std::vector<std::pair<const char *, Bytes>> rows = {
        {"cut short", Bytes(fields.begin(), fields.end() - 1)},
        {"with bytes after the body", [&] { Bytes b = fields; b.push_back(0); return b; }()},
        {"an identifier no frame takes", badId},
    };
    for (const auto &[what, bytes] : rows) {
        SCOPED_TRACE(what);
        overwriteColumn(root.path() + "/fields.db", "UPDATE outgoing SET frame = ?1", bytes);
        auto reopened = RelayStore::open(root.path() + "/fields.db");
        ASSERT_TRUE(reopened);
        EXPECT_TRUE(reopened->outgoingForDevice("PHONE").empty());
    }
}

// Messages without a pause outrun every checkpoint's sync, so the log
// never starts over by itself; it still stays within a bound.
TEST(RelayStoreTest, TheLogStaysBoundedUnderMessagesWithoutAPause) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    auto store = RelayStore::open(path);
    ASSERT_TRUE(store);
    StoredMessage out;
    out.device = "PHONE";
    out.message = sample();
    out.message.body = Bytes(8000, 0x5A);
    uintmax_t largest = 0;
    for (int i = 0; i < 3000; ++i) {
        out.message.id = "M" + std::to_string(i);
        ASSERT_TRUE(store->addOutgoing(out));
        ASSERT_TRUE(store->removeOutgoing(out.message.id));
        std::error_code ec;
        largest = std::max(largest, std::filesystem::file_size(path + "-wal", ec));
    }
    // About two thousand pages of 4 KiB, and their frames' headers.
    EXPECT_LT(largest, uintmax_t(2100) * (4096 + 24));
    EXPECT_TRUE(store->outgoingForDevice("PHONE").empty());
}

namespace {

// A store opened on its queue whose batches commit only when the test says
// (the commit delay is an hour).
std::unique_ptr<RelayStore> openCommittedByHand(const std::string &path, const std::shared_ptr<dispatch::Queue> &queue) {
    std::unique_ptr<RelayStore> store;
    queue->sync([&] {
        store = RelayStore::open(path);
        if (store) store->setCommitQueue(queue, std::chrono::hours(1));
    });
    return store;
}

// As when more work always waits on the queue: every commit goes to the
// store's thread.
std::unique_ptr<RelayStore> openOnItsThread(const std::string &path, const std::shared_ptr<dispatch::Queue> &queue) {
    std::unique_ptr<RelayStore> store = openCommittedByHand(path, queue);
    if (store) store->setCommitTiming([] { return true; });
    return store;
}

// Another writer takes the number the store's next outcome would get, so
// that the batch holding that outcome cannot commit.
bool takeTheNextOutcomeNumber(const std::string &path) {
    sqlite3 *db = nullptr;
    bool taken = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    if (taken) {
        sqlite3_busy_timeout(db, 10000);
        taken = sqlite3_exec(db, "INSERT INTO outcomes(seq, service, id, delivered, code, context) "
                                 "VALUES(1, 'x', 'TAKEN', 0, 0, x'')",
                             nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return taken;
}

}  // namespace

TEST(RelayStoreTest, WritesWaitForTheirBatchAndALostBatchIsReportedToWhatWaits) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    auto queue = dispatch::Queue::createSerial("relay-store-test");
    std::unique_ptr<RelayStore> store = openCommittedByHand(path, queue);
    ASSERT_TRUE(store);
    int copies = 0;
    auto onDisk = [&](const std::string &id) {
        // What a reader of the files finds now, as after a kill.
        const std::string copy = root.path() + "/copy-" + std::to_string(++copies);
        std::filesystem::create_directories(copy);
        for (const char *suffix : {"", "-wal"})
            if (std::filesystem::exists(path + suffix))
                std::filesystem::copy_file(path + suffix, copy + "/relay.db" + suffix);
        auto reader = RelayStore::open(copy + "/relay.db");
        return reader && reader->incoming("PHONE", id).has_value();
    };
    StoredMessage in;
    in.device = "PHONE";
    in.message = sample();

    std::vector<int64_t> codes;
    queue->sync([&] {
        EXPECT_EQ(store->addIncoming(in), RelayStore::AddResult::Added);
        store->whenDurable([&](int64_t code) { codes.push_back(code); });
        EXPECT_TRUE(store->hasUncommitted());
        EXPECT_TRUE(store->incoming("PHONE", in.message.id));  // the store's own reads see it
        EXPECT_FALSE(onDisk(in.message.id));
        EXPECT_TRUE(codes.empty());
        EXPECT_TRUE(store->commit());
        EXPECT_EQ(codes, std::vector<int64_t>{0});
        EXPECT_TRUE(onDisk(in.message.id));
    });

    // The log cannot grow: the batch is lost, and what waited for it hears so.
    StoredMessage lost = in;
    lost.message.id = "LOST";
    lost.message.body = Bytes(64 * 1024, 7);
    codes.clear();
    queue->sync([&] {
        {
            const corvel::testing::FileSizeLimit tight(std::filesystem::file_size(path + "-wal"));
            EXPECT_EQ(store->addIncoming(lost), RelayStore::AddResult::Added);
            store->whenDurable([&](int64_t code) { codes.push_back(code); });
            EXPECT_FALSE(store->commit());
        }
        ASSERT_EQ(codes.size(), 1u);
        EXPECT_TRUE(codes[0] == kRLYErrorNoSpace || codes[0] == kRLYErrorStoreFailed) << codes[0];
        EXPECT_FALSE(store->hasUncommitted());
        // Gone, and the store goes on.
        EXPECT_FALSE(store->incoming("PHONE", "LOST"));
        EXPECT_EQ(store->addIncoming(lost), RelayStore::AddResult::Added);
        EXPECT_TRUE(store->commit());
        store.reset();
    });
}

// A copy of a message whose first copy is still being committed: should
// that commit be lost, the copy's waiter hears the message kept only when
// the copy itself is.
TEST(RelayStoreTest, ACopyOfAMessageInALostBatchIsNotToldKept) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    auto queue = dispatch::Queue::createSerial("relay-store-test");
    std::unique_ptr<RelayStore> store = openCommittedByHand(path, queue);
    ASSERT_TRUE(store);
    bool workWaits = false;
    store->setCommitTiming([&] { return workWaits; });
    StoredMessage first;
    first.device = "PHONE";
    first.message = sample();
    queue->sync([&] {
        ASSERT_EQ(store->addIncoming(first), RelayStore::AddResult::Added);
        EXPECT_TRUE(store->commit());
    });
    StoredMessage big = first;
    big.message.id = "BIG";
    big.message.body = Bytes(64 * 1024, 7);
    StoredMessage other = first;
    other.message.id = "OTHER";
    std::mutex m;
    std::optional<int64_t> bigCode, copyCode;
    std::optional<corvel::testing::FileSizeLimit> tight;
    queue->sync([&] {
        tight.emplace(std::filesystem::file_size(path + "-wal"));
        workWaits = true;  // the commit goes to the thread
        EXPECT_EQ(store->addIncoming(big), RelayStore::AddResult::Added);
        store->whenDurable([&](int64_t code) {
            std::lock_guard lock(m);
            bigCode = code;
        });
        store->commitSoon();
        // Runs before the thread's commit is heard of: it is queued first.
        queue->async([&] {
            EXPECT_EQ(store->addIncoming(other), RelayStore::AddResult::Added);
            StoredMessage copy = big;
            const auto added = store->addIncoming(copy);
            EXPECT_TRUE(added == RelayStore::AddResult::Duplicate || added == RelayStore::AddResult::Added);
            store->whenDurable([&](int64_t code) {
                std::lock_guard lock(m);
                copyCode = code;
            });
        });
    });
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(m);
        return bigCode.has_value();
    }));
    tight.reset();
    queue->sync([&] {
        workWaits = false;
        store->commit();
        std::lock_guard lock(m);
        EXPECT_NE(bigCode.value_or(0), 0);
        ASSERT_TRUE(copyCode.has_value());
        if (*copyCode == 0) {
            EXPECT_TRUE(store->incoming("PHONE", "BIG")) << "told kept, and lost";
        }
        store.reset();
    });
}

// Writes nobody waits for are committed once the commit delay is over: by
// the next piece of work to end on the queue, or, on a queue gone quiet, a
// quarter of the delay later; never before the delay.
TEST(RelayStoreTest, WritesNobodyWaitsForCommitOnceTheDelayIsOver) {
    auto clock = dispatch::TestClock::install();
    corvel::testing::TempRoot root;
    auto queue = dispatch::Queue::createSerial("relay-store-test");
    std::unique_ptr<RelayStore> store = openCommittedByHand(root.path() + "/relay.db", queue);
    ASSERT_TRUE(store);
    int added = 0;
    auto addOne = [&] {
        StoredMessage in;
        in.device = "PHONE";
        in.message = sample();
        in.message.id.back() = static_cast<char>('0' + ++added);
        return store->addIncoming(in) == RelayStore::AddResult::Added;
    };
    auto uncommitted = [&] {
        bool open = false;
        queue->sync([&] { open = store->hasUncommitted(); });
        return open;
    };
    queue->sync([&] { EXPECT_TRUE(addOne()); });
    clock->advance(std::chrono::minutes(59));
    queue->sync([&] {
        RelayStore::Batch batch(*store);
        EXPECT_TRUE(addOne());
    });
    EXPECT_TRUE(uncommitted());

    clock->advance(std::chrono::minutes(1));
    EXPECT_TRUE(uncommitted());  // nothing has ended on the queue since
    queue->sync([&] {
        RelayStore::Batch batch(*store);
        EXPECT_TRUE(addOne());
    });
    EXPECT_FALSE(uncommitted());

    queue->sync([&] { EXPECT_TRUE(addOne()); });
    clock->advance(std::chrono::minutes(74));
    EXPECT_TRUE(uncommitted());
    clock->advance(std::chrono::minutes(1));
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return !uncommitted(); }));
    queue->sync([&] { store.reset(); });
}

// An outcome's context reads back as it was given, after reopening, in
// either form it is kept in; rows written as property lists still read, and
// a broken one reads as no context.
TEST(RelayStoreTest, OutcomeContextsReadBackAsTheyWereGiven) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    const std::vector<std::pair<const char *, Value>> contexts = {
        {"a send's", Value(Value::Dictionary{{"service", Value("com.ovrin.private.test")},
                                             {"outgoingResponseIdentifier", Value("A1")},
                                             {"destination", Value("PHONE")},
                                             {"", Value("")}})},
        {"empty", Value(Value::dictionary())},
        {"with a number and a list", Value(Value::Dictionary{{"n", Value(5)}, {"l", Value(Value::Array{Value("x")})}})},
        {"none", Value()},
    };
    {
        auto store = RelayStore::open(path);
        ASSERT_TRUE(store);
        for (size_t i = 0; i < contexts.size(); ++i) {
            StoredMessage m;
            m.device = "PHONE";
            m.message = sample();
            m.message.id = "C" + std::to_string(i);
            ASSERT_TRUE(store->addOutgoing(m));
            StoredOutcome o;
            o.service = m.message.service;
            o.identifier = m.message.id;
            o.context = contexts[i].second;
            ASSERT_TRUE(store->finishOutgoing(m.message.id, o, true, "PHONE"));
        }
    }
    auto store = RelayStore::open(path);
    ASSERT_TRUE(store);
    auto all = store->outcomes();
    ASSERT_EQ(all.size(), contexts.size());
    for (size_t i = 0; i < contexts.size(); ++i) {
        SCOPED_TRACE(contexts[i].first);
        EXPECT_TRUE(all[i].context == contexts[i].second);
        StoredOutcome delivered;
        ASSERT_TRUE(store->deliveredOutgoing("PHONE", "C" + std::to_string(i), delivered));
        EXPECT_TRUE(delivered.context == contexts[i].second);
    }
    store.reset();

    auto written = plist::serialize(contexts[0].second, plist::Format::Binary);
    ASSERT_TRUE(written);
    const std::vector<std::pair<const char *, Bytes>> rows = {
        {"a property list", *written},
        {"entries cut short", Bytes{'t', 'x', 't', '1', 0, 0, 0, 9, 'a'}},
        {"a length past the end", Bytes{'t', 'x', 't', '1', 0, 0, 0, 1, 'a', 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto &[what, bytes] : rows) {
        SCOPED_TRACE(what);
        overwriteColumn(path, "UPDATE outcomes SET context = ?1", bytes);
        auto reopened = RelayStore::open(path);
        ASSERT_TRUE(reopened);
        auto outcomes = reopened->outcomes();
        ASSERT_FALSE(outcomes.empty());
        EXPECT_TRUE(outcomes[0].context == (bytes == *written ? contexts[0].second : Value()));
    }
}

// A lost batch (the disk full) takes its outcomes' rows with it, but not
// their numbers: the relay has told those outcomes to clients, which drop
// an outcome whose number they have heard. No later outcome gets one again.
TEST(RelayStoreTest, OutcomeNumbersAreNotGivenAgainAfterALostBatch) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    auto queue = dispatch::Queue::createSerial("relay-store-outcomes");
    std::unique_ptr<RelayStore> store = openCommittedByHand(path, queue);
    ASSERT_TRUE(store);
    auto outcomeOf = [&](const std::string &id, size_t contextBytes) {
        StoredMessage m;
        m.device = "PHONE";
        m.message = sample();
        m.message.id = id;
        Error error;
        EXPECT_TRUE(store->addOutgoing(m, &error)) << error.description();
        StoredOutcome o;
        o.service = m.message.service;
        o.identifier = id;
        if (contextBytes) o.context = Value(Value::Dictionary{{"pad", Value(Bytes(contextBytes, 9))}});
        EXPECT_TRUE(store->finishOutgoing(id, o, false, "PHONE"));
        return o.seq;
    };

    int64_t kept = 0, lost = 0, after = 0;
    queue->sync([&] {
        kept = outcomeOf("KEPT", 0);
        ASSERT_TRUE(store->commit());
        {
            const corvel::testing::FileSizeLimit tight(std::filesystem::file_size(path + "-wal"));
            lost = outcomeOf("LOST", 64 * 1024);
            EXPECT_FALSE(store->commit());
        }
        EXPECT_FALSE(store->outcome(lost));
        after = outcomeOf("AFTER", 0);
        ASSERT_TRUE(store->commit());
    });
    EXPECT_GT(lost, kept);
    EXPECT_GT(after, lost) << "a number told with the lost batch was given again";
    queue->sync([&] { store.reset(); });

    // Reopened, numbering goes on after every number the table has used.
    auto reopened = RelayStore::open(path);
    ASSERT_TRUE(reopened);
    StoredMessage m;
    m.device = "PHONE";
    m.message = sample();
    m.message.id = "REOPENED";
    ASSERT_TRUE(reopened->addOutgoing(m));
    StoredOutcome o;
    o.service = m.message.service;
    o.identifier = m.message.id;
    ASSERT_TRUE(reopened->finishOutgoing(m.message.id, o, false, "PHONE"));
    EXPECT_GT(o.seq, after);
    auto all = reopened->outcomes();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].identifier, "KEPT");
    EXPECT_EQ(all[1].identifier, "AFTER");
    EXPECT_EQ(all[2].identifier, "REOPENED");
}

// Outcomes a client heard go together, by number: only those named, and
// only of the service that heard them.
TEST(RelayStoreTest, OutcomesHeardTogetherGoOnlyWhenNamedAndOfTheService) {
    struct Case {
        const char *what;
        std::vector<int> heard;  // indexes of the outcomes made; -1, -2, -3 numbers never given
        std::vector<int> left;
    };
    // Outcomes 0-2 and 4-7 are the service's; 3 is another's.
    const std::vector<Case> cases = {
        {"a run across another service's", {0, 1, 2, 3, 4, 5}, {3, 6, 7}},
        {"runs and gaps out of order", {7, 0, 5, 1, 4}, {2, 3, 6}},
        {"numbers never given, the same twice", {-1, 2, -1, 2}, {0, 1, 3, 4, 5, 6, 7}},
        {"the farthest numbers", {-3, 7, -2}, {0, 1, 2, 3, 4, 5, 6}},
        {"none", {}, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        corvel::testing::TempRoot root;
        auto store = RelayStore::open(root.path() + "/relay.db");
        ASSERT_TRUE(store);
        std::vector<int64_t> seqs;
        for (int i = 0; i < 8; ++i) {
            StoredMessage m;
            m.device = "PHONE";
            m.message = sample();
            m.message.id = "O" + std::to_string(i);
            if (i == 3) m.message.service = "com.ovrin.private.other";
            ASSERT_TRUE(store->addOutgoing(m));
            StoredOutcome o;
            o.service = m.message.service;
            o.identifier = m.message.id;
            ASSERT_TRUE(store->finishOutgoing(m.message.id, o, false, "PHONE"));
            seqs.push_back(o.seq);
        }
        std::vector<int64_t> heard;
        for (int i : c.heard)
            heard.push_back(i == -1   ? seqs.back() + 100
                            : i == -2 ? INT64_MAX
                            : i == -3 ? INT64_MIN
                                      : seqs[static_cast<size_t>(i)]);
        store->removeOutcomes(heard, sample().service);
        std::vector<int64_t> left;
        for (int i : c.left) left.push_back(seqs[static_cast<size_t>(i)]);
        std::vector<int64_t> found;
        for (const auto &o : store->outcomes()) found.push_back(o.seq);
        EXPECT_EQ(found, left);
    }
}

// A send whose outcome cannot be kept stays as it was: its message is not
// dropped without the outcome, and the batch it was part of is given up and
// reported to what waits on it. A store with a commit queue finds so as it
// applies the batch, on its queue or its thread (the commit then fails); a
// store without one, at once (and the outcome has no number).
TEST(RelayStoreTest, ASendWhoseOutcomeCannotBeKeptStaysPending) {
    enum class Commits { Here, OnItsQueue, OnItsThread };
    for (const Commits commits : {Commits::Here, Commits::OnItsQueue, Commits::OnItsThread}) {
        SCOPED_TRACE(static_cast<int>(commits));
        const bool ownThread = commits != Commits::Here;
        corvel::testing::TempRoot root;
        const std::string path = root.path() + "/relay.db";
        auto queue = dispatch::Queue::createSerial("relay-store-finish");
        std::unique_ptr<RelayStore> store = commits == Commits::Here         ? RelayStore::open(path)
                                            : commits == Commits::OnItsQueue ? openCommittedByHand(path, queue)
                                                                             : openOnItsThread(path, queue);
        ASSERT_TRUE(store);
        auto message = [](const std::string &id) {
            StoredMessage m;
            m.device = "PHONE";
            m.message = sample();
            m.message.id = id;
            return m;
        };
        queue->sync([&] {
            StoredMessage a = message("A");
            ASSERT_TRUE(store->addOutgoing(a));
            ASSERT_TRUE(store->commit());
        });
        // Another writer took the number the next outcome would get.
        ASSERT_TRUE(takeTheNextOutcomeNumber(path));

        std::vector<int64_t> codes;
        queue->sync([&] {
            {
                RelayStore::Batch batch(*store);
                StoredMessage b = message("B");
                ASSERT_TRUE(store->addOutgoing(b));
                store->whenDurable([&](int64_t code) { codes.push_back(code); });
                StoredOutcome o;
                o.service = sample().service;
                o.identifier = "A";
                const bool finished = store->finishOutgoing("A", o, true, "PHONE");
                if (!ownThread) {
                    EXPECT_FALSE(finished);
                    EXPECT_EQ(o.seq, 0);
                    EXPECT_EQ(codes.size(), 1u);
                }
            }
            if (ownThread) {
                EXPECT_FALSE(store->commit());
            }
            ASSERT_EQ(codes.size(), 1u);
            EXPECT_NE(codes[0], 0);
            EXPECT_TRUE(store->commit());
            EXPECT_TRUE(store->outgoing("A"));
            EXPECT_FALSE(store->outgoing("B"));
            StoredOutcome delivered;
            EXPECT_FALSE(store->deliveredOutgoing("PHONE", "A", delivered));
            std::vector<std::string> ids;
            for (const auto &kept : store->outcomes()) ids.push_back(kept.identifier);
            EXPECT_EQ(ids, std::vector<std::string>{"TAKEN"});
            // The store goes on.
            StoredMessage c = message("C");
            EXPECT_TRUE(store->addOutgoing(c));
            EXPECT_TRUE(store->commit());
            EXPECT_TRUE(store->outgoing("C"));
            store.reset();
        });
    }
}

// Holds the store's writer off: another connection's write transaction.
class WriterHeldOff {
  public:
    explicit WriterHeldOff(const std::string &path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 10000);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~WriterHeldOff() { release(); }
    WriterHeldOff(const WriterHeldOff &) = delete;
    WriterHeldOff &operator=(const WriterHeldOff &) = delete;
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3 *db_ = nullptr;
};

StoredMessage incomingMessage(const std::string &id) {
    StoredMessage m;
    m.device = "PHONE";
    m.message = sample();
    m.message.id = id;
    return m;
}

// While a batch commits, the owner's queue goes on: writes made meanwhile,
// each wanting its commit soon, gather into the next batch and go as one
// transaction once the first is done (a write of it that cannot apply loses
// all of them).
TEST(RelayStoreTest, WritesMadeWhileABatchCommitsGoTogetherInTheNext) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    auto queue = dispatch::Queue::createSerial("relay-store-gather");
    std::unique_ptr<RelayStore> store = openOnItsThread(path, queue);
    ASSERT_TRUE(store);
    constexpr int kWrites = 20;
    std::vector<int64_t> codes(kWrites, -1);
    int batches = 0;
    bool counted = false;
    WriterHeldOff held(path);
    for (int i = 0; i < kWrites; ++i) {
        queue->sync([&] {
            // The last takes the first one's identifier.
            StoredMessage m = incomingMessage("M" + std::to_string(i == kWrites - 1 ? 0 : i));
            EXPECT_TRUE(store->addOutgoing(m));
            store->whenDurable([&, i](int64_t code) {
                codes[static_cast<size_t>(i)] = code;
                if (counted) return;
                counted = true;
                store->afterDurableCallbacks([&] {
                    counted = false;
                    ++batches;
                });
            });
            store->commitSoon();
        });
    }
    EXPECT_EQ(std::count(codes.begin(), codes.end(), -1), kWrites);
    held.release();
    queue->sync([&] { store->commit(); });

    // The thread took the first writes (one or more) before it waited; all
    // the rest went as one batch, lost as one with the write that could not
    // apply.
    EXPECT_LE(batches, 2);
    const int64_t lost = codes.back();
    EXPECT_NE(lost, 0);
    const size_t first = static_cast<size_t>(std::find(codes.begin(), codes.end(), lost) - codes.begin());
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], i < first ? 0 : lost) << i;
    queue->sync([&] {
        for (size_t i = 0; i + 1 < codes.size(); ++i)
            EXPECT_EQ(store->outgoing("M" + std::to_string(i)).has_value(), i < first) << i;
        store.reset();
    });
}

// A read sees every write made before it, none of them committed yet.
TEST(RelayStoreTest, AReadSeesEveryWriteMadeBeforeIt) {
    corvel::testing::TempRoot root;
    auto queue = dispatch::Queue::createSerial("relay-store-read");
    std::unique_ptr<RelayStore> store = openCommittedByHand(root.path() + "/relay.db", queue);
    ASSERT_TRUE(store);
    const std::string service = sample().service;
    const std::string file = root.path() + "/resource";
    std::vector<int64_t> outcomes;
    struct Step {
        const char *what;
        std::function<bool(RelayStore &)> write;
        std::function<bool(RelayStore &)> seen;
    };
    const std::vector<Step> steps = {
        {"a send is kept",
         [&](RelayStore &s) {
             StoredMessage m = incomingMessage("OUT");
             return s.addOutgoing(m);
         },
         [&](RelayStore &s) { return s.outgoing("OUT") && s.outgoingForDevice("PHONE").size() == 1; }},
        {"a message comes",
         [&](RelayStore &s) {
             StoredMessage m = incomingMessage("IN");
             return s.addIncoming(m) == RelayStore::AddResult::Added;
         },
         [&](RelayStore &s) { return s.incoming("PHONE", "IN") && s.pendingIncoming(service).size() == 1; }},
        {"its client takes it", [&](RelayStore &s) { return s.takeIncoming("PHONE", "IN"); },
         [&](RelayStore &s) { return !s.incoming("PHONE", "IN") && s.pendingIncoming().empty(); }},
        {"the send ends, awaiting the peer's client",
         [&](RelayStore &s) {
             StoredOutcome o;
             o.service = service;
             o.identifier = "OUT";
             const bool ok = s.finishOutgoing("OUT", o, true, "PHONE");
             outcomes.push_back(o.seq);
             return ok;
         },
         [&](RelayStore &s) { return !s.outgoing("OUT") && s.outcome(outcomes.back()).has_value(); }},
        {"the peer's client has it",
         [&](RelayStore &s) {
             StoredOutcome o;
             const bool ok = s.deliveredOutgoing("PHONE", "OUT", o);
             outcomes.push_back(o.seq);
             return ok;
         },
         [&](RelayStore &s) { return s.outcomes(service).size() == 2; }},
        {"the outcomes are heard",
         [&](RelayStore &s) {
             s.removeOutcomes(outcomes, service);
             return true;
         },
         [&](RelayStore &s) { return s.outcomes().empty(); }},
        {"a resource is kept",
         [&](RelayStore &s) {
             StoredMessage m = incomingMessage("FILE");
             m.resourcePath = file;
             return s.addOutgoing(m);
         },
         [&](RelayStore &s) {
             auto files = s.resourceFiles();
             return files && files->count(file) == 1;
         }},
        {"the device is forgotten", [&](RelayStore &s) { return s.forgetDevice("PHONE"); },
         [&](RelayStore &s) {
             auto files = s.resourceFiles();
             return s.outgoingForDevice("PHONE").empty() && files && files->empty();
         }},
    };
    queue->sync([&] {
        for (const auto &step : steps) {
            EXPECT_TRUE(step.write(*store)) << step.what;
            EXPECT_TRUE(step.seen(*store)) << step.what;
            EXPECT_TRUE(store->hasUncommitted()) << step.what;
        }
        store.reset();
    });
}

// A message that comes again is a duplicate whether its first copy's batch
// is open or committed, and while another batch commits on the thread; a
// copy whose batch was lost, or whose record is being forgotten, is new.
TEST(RelayStoreTest, AnIncomingMessageIsKnownWhateverBecameOfItsBatch) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    auto queue = dispatch::Queue::createSerial("relay-store-seen");
    std::unique_ptr<RelayStore> store = openOnItsThread(path, queue);
    ASSERT_TRUE(store);
    using R = RelayStore::AddResult;
    auto add = [&](const std::string &id) {
        R result = R::Failed;
        queue->sync([&] {
            StoredMessage m = incomingMessage(id);
            result = store->addIncoming(m);
        });
        return result;
    };

    EXPECT_EQ(add("A"), R::Added);
    EXPECT_EQ(add("A"), R::Duplicate) << "open";
    queue->sync([&] { EXPECT_TRUE(store->commit()); });
    {
        // A batch commits on the thread (waiting for the file) meanwhile.
        WriterHeldOff held(path);
        queue->sync([&] {
            StoredMessage out = incomingMessage("OUT");
            EXPECT_TRUE(store->addOutgoing(out));
            store->commitSoon();
        });
        EXPECT_EQ(add("A"), R::Duplicate) << "committed, while one commits";
        EXPECT_EQ(add("B"), R::Added);
        EXPECT_EQ(add("B"), R::Duplicate) << "open, while one commits";
    }
    queue->sync([&] { EXPECT_TRUE(store->commit()); });
    EXPECT_EQ(add("A"), R::Duplicate) << "committed";
    EXPECT_EQ(add("B"), R::Duplicate) << "committed";
    queue->sync([&] { store.reset(); });
    store = openOnItsThread(path, queue);
    ASSERT_TRUE(store);
    EXPECT_EQ(add("A"), R::Duplicate) << "reopened";

    // Another writer took the number the next outcome gets: the batch with
    // that outcome in it is lost, and C with it.
    ASSERT_TRUE(takeTheNextOutcomeNumber(path));
    EXPECT_EQ(add("C"), R::Added);
    queue->sync([&] {
        StoredOutcome o;
        o.service = sample().service;
        o.identifier = "NONE";
        store->finishOutgoing("NONE", o, false, "PHONE");
        EXPECT_FALSE(store->commit());
    });
    EXPECT_EQ(add("C"), R::Added) << "lost";

    queue->sync([&] { store->forgetDevice("PHONE"); });
    EXPECT_EQ(add("A"), R::Added) << "forgotten";
    EXPECT_EQ(add("A"), R::Duplicate) << "forgotten, then added again";
    queue->sync([&] { store.reset(); });
}

// Outcome numbers are unique only within one file: its identity stays with
// the file, a file made anew draws another, and a file kept from before there
// was one is given one.
TEST(RelayStoreTest, AStoreKeepsTheIdentityItWasMadeWith) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/relay.db";
    auto identityOf = [&] {
        auto store = RelayStore::open(path);
        EXPECT_TRUE(store);
        return store ? store->identity() : 0;
    };
    const int64_t made = identityOf();
    EXPECT_NE(made, 0);
    EXPECT_EQ(identityOf(), made);

    // As a file made before the identity was kept looks.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE identity; PRAGMA user_version = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const int64_t given = identityOf();
    EXPECT_NE(given, 0);
    EXPECT_EQ(identityOf(), given);

    for (const char *suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    EXPECT_NE(identityOf(), given);
}

// Messages the link makes into frames itself (a lone one at once, several,
// or one that may wait, on its writer thread) leave in the order sent, among
// ready-made frames, as frames the existing reader takes, those sent
// together in one; one it cannot make ends the link.
TEST(LinkConnectionTest, MessagesItMakesIntoFramesLeaveInOrderAsTheReaderTakesThem) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto queue = dispatch::Queue::createSerial("com.ovrin.test.link.make");
    auto connection = LinkConnection::create(fds[0], queue, "test link");
    connection->setFrameHandler([](const Value &, const Bytes &) {});
    connection->setCloseHandler([] {});
    connection->start();
    auto message = [](const std::string &id) {
        LinkMessage m = sample();
        m.id = id;
        m.body = Bytes(id.begin(), id.end());
        return m;
    };
    auto ready = [&](const std::string &id) {
        auto bytes = encodeFrame(message(id).toFrame());
        return bytes ? *bytes : Bytes();
    };
    ASSERT_TRUE(connection->sendBytes(ready("R1")));
    ASSERT_TRUE(connection->sendMessages({message("M1"), message("M2"), message("M3")}));
    ASSERT_TRUE(connection->sendMessages({message("M4")}));
    ASSERT_TRUE(connection->sendBytes(ready("R2")));
    ASSERT_TRUE(connection->sendMessages({message("M5")}, /*mayWait=*/true));
    const std::vector<std::string> sent = {"R1", "M1", "M2", "M3", "M4", "R2", "M5"};

    FrameReader reader;
    std::vector<std::string> order;
    int together = 0;
    uint8_t buffer[4096];
    while (order.size() < sent.size()) {
        pollfd p{fds[1], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        reader.append(std::span(buffer, static_cast<size_t>(n)));
        while (auto frame = reader.next()) {
            if (frameKind(*frame) == kFrameMessages) ++together;
            for (const Value *f : messageFrames(*frame)) {
                auto m = LinkMessage::fromFrame(*f);
                ASSERT_TRUE(m);
                EXPECT_TRUE(m->toFrame() == message(m->id).toFrame());
                order.push_back(m->id);
            }
        }
        ASSERT_FALSE(reader.failed());
    }
    EXPECT_EQ(order, sent);
    EXPECT_EQ(together, 1);  // M1-M3

    LinkMessage tooLarge = message("BIG");
    tooLarge.body = Bytes(kMaxFrameSize + 1);
    ASSERT_TRUE(connection->sendMessages({message("M6"), tooLarge}));
    // Its frame is made (and found too large) by copying more than the limit
    // several times over: on a loaded machine that outlasts the usual wait.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return connection->isClosed(); }, std::chrono::seconds(60)));
    connection->close();
    ::close(fds[1]);
}

// A lone frame the caller says may wait (it has many unacknowledged on the
// link) still leaves at once when the peer has read all that was sent
// before: the peer waits for it, and handed to the writer it would wait for
// that thread to wake as well.
TEST(LinkConnectionTest, ALoneFrameThatMayWaitLeavesAtOnceWhenThePeerHasReadAll) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto queue = dispatch::Queue::createSerial("com.ovrin.test.link.lone");
    auto connection = LinkConnection::create(fds[0], queue, "test link");
    connection->setFrameHandler([](const Value &, const Bytes &) {});
    connection->setCloseHandler([] {});
    connection->start();
    FrameReader reader;
    uint8_t buffer[4096];
    for (int i = 0; i < 20; ++i) {
        LinkMessage m = sample();
        m.id = "L" + std::to_string(i);
        ASSERT_TRUE(connection->sendMessages({m}, /*mayWait=*/true));
        // On the socket before the call returned: no wait for it here.
        const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT);
        ASSERT_GT(n, 0) << m.id;
        reader.append(std::span(buffer, static_cast<size_t>(n)));
        auto frame = reader.next();
        ASSERT_TRUE(frame) << m.id;
        auto got = LinkMessage::fromFrame(*frame);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->id, m.id);
    }
    connection->close();
    ::close(fds[1]);
}

// Held frames wait for the next send and leave ahead of it in one write, so
// the peer takes both in one read; a flush sends what still waits alone.
TEST(LinkConnectionTest, HeldFramesLeaveAheadOfTheNextSendInOneWrite) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto queue = dispatch::Queue::createSerial("com.ovrin.test.link.held");
    auto connection = LinkConnection::create(fds[0], queue, "test link");
    connection->setFrameHandler([](const Value &, const Bytes &) {});
    connection->setCloseHandler([] {});
    connection->start();
    Value ack = Value::dictionary();
    ack.set("k", kFrameAck);
    ack.set("id", "A1");
    ack.set("code", int64_t{0});
    auto ackBytes = encodeFrame(ack);
    ASSERT_TRUE(ackBytes);
    FrameReader reader;
    uint8_t buffer[4096];
    auto kinds = [&](ssize_t n) {
        std::vector<std::string> out;
        if (n <= 0) return out;
        reader.append(std::span(buffer, static_cast<size_t>(n)));
        while (auto frame = reader.next()) out.push_back(frameKind(*frame));
        return out;
    };

    ASSERT_TRUE(connection->holdBytes(*ackBytes));
    EXPECT_TRUE(connection->hasHeld());
    EXPECT_LT(::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT), 0);
    ASSERT_TRUE(connection->sendMessages({sample()}));
    EXPECT_FALSE(connection->hasHeld());
    EXPECT_EQ(kinds(::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)),
              (std::vector<std::string>{kFrameAck, kFrameMessage}));

    ASSERT_TRUE(connection->holdBytes(*ackBytes));
    connection->flushHeld();
    EXPECT_FALSE(connection->hasHeld());
    EXPECT_EQ(kinds(::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT)), (std::vector<std::string>{kFrameAck}));
    connection->flushHeld();  // nothing waits: nothing goes
    EXPECT_LT(::recv(fds[1], buffer, sizeof buffer, MSG_DONTWAIT), 0);

    connection->close();
    EXPECT_FALSE(connection->holdBytes(*ackBytes));
    ::close(fds[1]);
}

namespace {

std::string hexOf(const Bytes &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Bytes columnOf(const std::string &path, const char *select) {
    Bytes out;
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, select, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const auto *b = static_cast<const uint8_t *>(sqlite3_column_blob(st, 0));
        out.assign(b, b + sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

}  // namespace

// Relays and phones of other builds read these files: a send's record and
// an outcome's context keep their bytes, written at once or in a batch
// behind other records.
TEST(RelayStoreTest, ASendsRecordAndAnOutcomesContextKeepTheirBytes) {
    // "msg1", kind, type, flags, expiry, priority, time-out, then each text
    // and the body after its length.
    const std::string kRecord =
        "6d736731" "00" "012c" "73" "41cdcd6500000000" "fffffffffffffffb" "403e800000000000"
        "00000004" "4b455054"
        "00000016" "636f6d2e6f7672696e2e707269766174652e74657374"
        "0000000f" "636f6d2e6578616d706c652e617070"
        "00000007" "41534b45442d31"
        "00000003" "010203";
    // "txt1", then each key and text after its length, in key order.
    const std::string kContext =
        "74787431"
        "00000019" "6f726967696e616c44657374696e6174696f6e446576696365" "00000005" "50484f4e45"
        "0000001a" "6f7574676f696e67526573706f6e73654964656e746966696572" "00000004" "444f4e45"
        "00000011" "736572766963654964656e746966696572" "0000000f" "636f6d2e6578616d706c652e617070"
        "0000000a" "73756253657276696365" "0000000f" "636f6d2e6578616d706c652e617070";
    for (const bool inBatches : {false, true}) {
        SCOPED_TRACE(inBatches ? "in batches on its thread" : "written at once");
        corvel::testing::TempRoot root;
        const std::string path = root.path() + "/relay.db";
        auto queue = dispatch::Queue::createSerial("relay-store-bytes");
        std::unique_ptr<RelayStore> store;
        if (inBatches) {
            store = openOnItsThread(path, queue);
        } else {
            queue->sync([&] { store = RelayStore::open(path); });
        }
        ASSERT_TRUE(store);
        queue->sync([&] {
            StoredMessage done;
            done.device = "PHONE";
            done.message = sample();
            done.message.id = "DONE";
            ASSERT_TRUE(store->addOutgoing(done));
            StoredMessage kept;
            kept.device = "PHONE";
            kept.message = sample();
            kept.message.id = "KEPT";
            kept.message.isResponse = true;
            kept.message.peerResponseIdentifier = "ASKED-1";
            kept.message.priority = -5;
            kept.message.timeout = 30.5;
            ASSERT_TRUE(store->addOutgoing(kept));
            StoredOutcome o;
            o.service = done.message.service;
            o.identifier = "DONE";
            o.context = Value(Value::Dictionary{{"originalDestinationDevice", Value("PHONE")},
                                                {"outgoingResponseIdentifier", Value("DONE")},
                                                {"serviceIdentifier", Value("com.example.app")},
                                                {"subService", Value("com.example.app")}});
            ASSERT_TRUE(store->finishOutgoing("DONE", o, true, "PHONE"));
            if (inBatches) {
                EXPECT_TRUE(store->commit());
            }
            store.reset();
        });
        EXPECT_EQ(hexOf(columnOf(path, "SELECT frame FROM outgoing WHERE id = 'KEPT'")), kRecord);
        EXPECT_EQ(hexOf(columnOf(path, "SELECT context FROM outcomes WHERE id = 'DONE'")), kContext);
        EXPECT_EQ(hexOf(columnOf(path, "SELECT context FROM awaiting WHERE id = 'DONE'")), kContext);
    }
}
