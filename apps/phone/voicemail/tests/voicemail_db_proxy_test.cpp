// The voicemail client against callrelayd's own service in process and
// against a scripted service: answers, bounds on a hung service, pushes
// re-posted on the main queue, reconnection on the daemon's start notice.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "apps/phone/voicemail/voicemail_db_proxy.h"
#include "platform/companionsync/sy_service.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "telephony/voicemail/voicemail_service.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apps::TPHVoicemailDbProxy;
using platform::Value;
using platform::telephony::TPHVoicemail;

// Has no device on the other side, so a sync service built on it exists but can deliver nothing:
// each send returns false and both presence checks say no. RealService needs one because its
// replication object is created from a sync service.
class UnpairedTransport : public platform::companionsync::SYTransport {
  public:
    void setHandlers(Handlers, std::shared_ptr<platform::dispatch::Queue>) override {}
    bool sendMessage(const Value &, const Value::Dictionary &, double, std::string *, platform::Error *) override {
        return false;
    }
    bool isPaired() const override { return false; }
    bool isNearby() const override { return false; }
    std::string stateFolder() const override { return {}; }
    std::string pairingID() const override { return {}; }
};

// callrelayd's service, with its store and peer set.
struct RealService {
    // The listener is activated last, because its handler takes the store, the replication and the
    // peer set. A client that connects the moment the name is served finds all of them built and
    // the delegate attached.
    RealService() {
        db = telephony::TPHMutableVoicemailDb::create();
        peers = std::make_shared<telephony::TikoTelephonyUtilitiesSubscriber>();
        delegate = std::make_shared<telephony::VoicemailStoreDelegate>(db, peers);
        delegate->setNotifier(std::make_shared<telephony::TPHVoicemailNotifier>(delegate));
        replication = telephony::VoicemailQuibReplication::create(
            db, platform::companionsync::SYService::createWithTransport(std::make_shared<UnpairedTransport>(),
                                                                        telephony::kVoicemailSyncServiceName, 0,
                                                                        false));
        replication->setSyncServiceRemoteDelegate(delegate);
        listener = platform::ipc::Listener::create(telephony::kVoicemailServiceName, nullptr);
        listener->setEventHandler(telephony::VoicemailServiceListenerHandler({db, replication}, peers));
        listener->activate();
    }
    // Runs before the members are destroyed, so listening ends while the store and the peer set
    // still exist.
    ~RealService() { listener->cancel(); }
    // Puts a record in through the delegate, the way one synced from the phone arrives, and
    // returns whether it was accepted. Duration and sender are derived from the id, so a fetched
    // record can be matched to its source: id 2 gives duration 2 and sender "+15550102".
    bool phoneAdds(int64_t id, double date, int32_t flags = 2) {
        auto v = std::make_shared<TPHVoicemail>();
        v->voicemailNumber = id;
        v->identifier = id;
        v->date = date;
        v->duration = int32_t(id);
        v->sender = "+1555010" + std::to_string(id);
        v->flags = flags;
        v->hasVoicemailBody = true;
        v->voicemailBody = platform::telephony::TPHVoicemailBody{id, platform::Bytes(32, 1)};
        return delegate->syncSessionVoicemailAdded(v);
    }
    std::shared_ptr<telephony::TPHMutableVoicemailDb> db;
    std::shared_ptr<telephony::TikoTelephonyUtilitiesSubscriber> peers;
    std::shared_ptr<telephony::VoicemailStoreDelegate> delegate;
    std::shared_ptr<telephony::VoicemailQuibReplication> replication;
    std::shared_ptr<platform::ipc::Listener> listener;
};

// A service that answers as told, or not at all, and pushes what the test gives.
struct ScriptedService {
    // Held by shared pointer and captured by the handlers in place of the service itself, so an
    // event that arrives late still finds live data. The mutex guards all the fields. The accepted
    // list holds connections for teardown, while peers holds those that have registered and may be
    // pushed to.
    struct State {
        std::mutex mutex;
        std::optional<Value> countReply;  // none: never answer
        std::vector<std::shared_ptr<platform::ipc::Connection>> accepted, peers;
        std::vector<Value> received;
    };
    ScriptedService() {
        listener = platform::ipc::Listener::create(apps::kTPHVoicemailServiceName, nullptr);
        listener->setEventHandler([state = state](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            // The connection stores this handler, so a strong capture would make the connection
            // own itself and never be freed.
            std::weak_ptr<platform::ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([state, weak](const Value &message) {
                auto peer = weak.lock();
                if (!peer || !message.isDictionary()) return;
                // Held for the rest of the handler, so a test that reads the received list or
                // changes the reply sees a message either wholly handled or not yet handled.
                std::lock_guard lock(state->mutex);
                state->received.push_back(message);
                // A client registers with an empty message (a connection may
                // also be accepted and closed unused while its client cancels it).
                if (message.asDictionary()->empty()) state->peers.push_back(peer);
                if (message.get("request_type") && message.get("request_type")->stringValue() == "vmdbCount" &&
                    state->countReply) {
                    // The reply is created from the request so that it reaches the waiting caller;
                    // the scripted entries are then copied in, because the scripted value alone
                    // would have no tie to the request.
                    Value reply = platform::ipc::createReply(message);
                    for (const auto &[k, v] : *state->countReply->asDictionary()) reply.set(k, v);
                    peer->send(reply);
                }
            });
            e.peer->activate();
            std::lock_guard lock(state->mutex);
            state->accepted.push_back(e.peer);
        });
        listener->activate();
    }
    ~ScriptedService() {
        // Cancelling the listener does not stand in for ending the connections, so the accepted
        // ones are cancelled as well. That is how a client sees this service go away.
        listener->cancel();
        std::lock_guard lock(state->mutex);
        for (const auto &p : state->accepted) p->cancel();
    }
    void answerCount(Value reply) {
        std::lock_guard lock(state->mutex);
        state->countReply = std::move(reply);
    }
    size_t peerCount() {
        std::lock_guard lock(state->mutex);
        return state->peers.size();
    }
    // Reaches registered clients alone. A push sent before the client's empty first message has
    // been handled goes to nobody, so cases wait on peerCount() first.
    void push(const Value &message) {
        std::lock_guard lock(state->mutex);
        for (const auto &p : state->peers) p->send(message);
    }
    std::shared_ptr<State> state = std::make_shared<State>();
    std::shared_ptr<platform::ipc::Listener> listener;
};

class VoicemailDbProxyTest : public ::testing::Test {
  protected:
    // The shared client's first connection is made with no service up, so
    // a case's service hears only the connection the case makes.
    static void SetUpTestSuite() {
        // The root must exist before the shared client does, because creating the client registers
        // for the start notice in that root's broker.
        root();
        TPHVoicemailDbProxy::sharedInstance();
    }
    void SetUp() override {
        // Client and service run in this one process, so the entitlement is granted to the test
        // program's own path.
        const std::string self = fs::canonical("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root(), {{self, {{telephony::kVoicemailServiceEntitlement, Value(true)}}}}));
        // Wide enough that a slow machine does not turn a real reply into an empty answer. The
        // case about a hung service lowers it, and TearDown puts the 2 s default back.
        TPHVoicemailDbProxy::setReplyBound(10s);
        // The observer captures this counter by shared pointer and not the fixture, so a callback
        // does not depend on the fixture still being there.
        changes_ = std::make_shared<std::atomic<int>>(0);
        observer_ = platform::notify::Center::defaultCenter().addObserver(
            std::string(apps::TPHVoicemailDbDidChangeNotification), nullptr, nullptr,
            [changes = changes_](const platform::notify::Notification &) { ++*changes; });
    }
    void TearDown() override {
        platform::notify::Center::defaultCenter().removeObserver(observer_);
        TPHVoicemailDbProxy::setReplyBound(2s);
    }
    // The shared client, on a fresh connection to whatever serves now.
    std::shared_ptr<TPHVoicemailDbProxy> proxy() {
        // The client is shared by the whole program, so its connection may still belong to an
        // earlier case's service. Reconnecting cancels that one and raises the generation by one.
        auto p = TPHVoicemailDbProxy::sharedInstance();
        p->_connectTurcdMachService();
        return p;
    }
    // Runs the main queue until the condition holds.
    static bool mainUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = 20s) {
        // Change notifications, and the reconnect that getNth asks for, are queued on the main
        // queue, so a plain sleep would never let them run. The loop runs in 5 ms slices between
        // checks. A condition that already holds returns true without running the queue at all.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            platform::dispatch::RunLoop::main().runFor(5ms);
        }
        return true;
    }
    int changes() const { return *changes_; }

    // One root for the program: the shared client's start-notice
    // registration lives in its broker.
    static corvel::testing::TempRoot &root() {
        static corvel::testing::TempRoot r;
        return r;
    }
    std::shared_ptr<std::atomic<int>> changes_;
    uint64_t observer_ = 0;
};

// The records are dated 100 and 200, and the list is newest first, so index 0 is id 2, index 1 is
// id 1 and index 2 is one past the end.
TEST_F(VoicemailDbProxyTest, CountsFetchesAndMarksThroughTheDaemonsService) {
    RealService service;
    ASSERT_TRUE(service.phoneAdds(1, 100, 2));
    ASSERT_TRUE(service.phoneAdds(2, 200, 2));
    auto p = proxy();
    EXPECT_EQ(p->count(), 2u);
    auto newest = p->getNth(0);
    EXPECT_EQ(newest->identifier, 2);
    EXPECT_EQ(newest->duration, 2);
    EXPECT_EQ(p->getNth(1)->identifier, 1);
    EXPECT_EQ(p->getNth(2)->identifier, 0) << "beyond the list: an empty record";

    // The service answers the mark with one push, re-posted on the main queue.
    const int before = changes();
    p->markAsRead(*newest);
    ASSERT_TRUE(mainUntil([&] { return changes() == before + 1; }));
    // The record was stored with flags 2, whose lowest bit is clear, so finding that bit set shows
    // that the mark reached the store.
    EXPECT_EQ(p->getNth(0)->flags & 1, 1);
    // Marking as read does not reorder the list, so index 1 is still id 1. Trashing it takes the
    // count from 2 to 1.
    p->markAsTrash(*p->getNth(1));
    ASSERT_TRUE(mainUntil([&] { return p->count() == 1u; }));
    // Gives a surplus push time to show up before the exact total is checked: one change for the
    // read mark and one for the trash mark.
    platform::dispatch::RunLoop::main().runFor(50ms);
    EXPECT_EQ(changes(), before + 2);
}

TEST_F(VoicemailDbProxyTest, WithoutTheServiceCountsNothingAndFetchesEmptyRecords) {
    auto p = proxy();
    EXPECT_EQ(p->count(), 0u);
    // Read after count(), which never reconnects, so the rise awaited at the end is the one getNth
    // sets off.
    const uint64_t generation = p->connectionGeneration();
    auto record = p->getNth(0);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, TPHVoicemail());
    // An invalid connection's answer to a fetch brings a new connection, on the main queue.
    EXPECT_TRUE(mainUntil([&] { return p->connectionGeneration() > generation; }));
}

TEST_F(VoicemailDbProxyTest, CountKeepsTheLow32BitsOfAnIntegerAnswer) {
    struct Case {
        const char *name;
        Value reply;
        uint32_t count;
    };
    // 2^32 + 3 leaves 3 once the high half is dropped, and the largest 64-bit value leaves
    // 0xffffffff. A missing key and a value of another type both give 0, even when the string
    // reads as a number.
    const Case cases[] = {
        {"plain", Value(Value::Dictionary{{"arg0", Value(int64_t(5))}}), 5},
        {"past 32 bits", Value(Value::Dictionary{{"arg0", Value((int64_t(1) << 32) + 3)}}), 3},
        {"unsigned", Value(Value::Dictionary{{"arg0", Value(uint64_t(0xffffffffffffffffull))}}), 0xffffffffu},
        {"missing", Value(Value::Dictionary{{"other", Value(1)}}), 0},
        {"a string", Value(Value::Dictionary{{"arg0", Value("7")}}), 0},
    };
    ScriptedService service;
    auto p = proxy();
    // One connection serves all the cases. Since count() waits for its reply, the next answer is
    // not set until the previous one has been used.
    for (const auto &c : cases) {
        service.answerCount(c.reply);
        EXPECT_EQ(p->count(), c.count) << c.name;
    }
}

TEST_F(VoicemailDbProxyTest, AHungServiceCostsOneBoundedWaitAndAnEmptyAnswer) {
    ScriptedService service;  // never answers
    platform::log::MemorySink sink;
    auto p = proxy();
    // The bound is read at each request, so lowering it takes effect on the connection already
    // open.
    TPHVoicemailDbProxy::setReplyBound(200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p->count(), 0u);
    EXPECT_EQ(*p->getNth(3), TPHVoicemail());
    // Two waits of 200 ms come to about 0.4 s. The limit also lies below the fixture's 10 s bound,
    // so a client that ignored the lowered bound would fail here after a single wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_TRUE(sink.contains("no count from the service: Reply timed out"));
    EXPECT_TRUE(sink.contains("no voicemail 3 from the service: Reply timed out"));
}

TEST_F(VoicemailDbProxyTest, PushesOtherThanAChangeAreIgnoredAndOneWithoutATypeIsLogged) {
    ScriptedService service;
    platform::log::MemorySink sink;
    auto p = proxy();
    // Without this wait the pushes could be sent before the client has registered, and would reach
    // no one.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return service.peerCount() == 1; }));
    service.push(Value(Value::Dictionary{{"something", Value(1)}}));
    service.push(Value(Value::Dictionary{{"request_type", Value("vmdbOther")}}));
    // Sent last, so that by the time its notification is seen the two before it have been given to
    // the client as well.
    service.push(Value(Value::Dictionary{{"request_type", Value("vmdbDidChange")}}));
    ASSERT_TRUE(mainUntil([&] { return changes() == 1; }));
    platform::dispatch::RunLoop::main().runFor(50ms);
    EXPECT_EQ(changes(), 1);
    // Of the three pushes, the first alone lacks a request type. The unknown type is dropped
    // without a log line, so the count stays at one.
    EXPECT_EQ(sink.count("request_string was not found"), 1u);
}

TEST_F(VoicemailDbProxyTest, ReconnectsOnTheDaemonsStartNoticeAndHearsPushesAgain) {
    auto p = proxy();
    // Optional, so that the first service can be destroyed in the middle of the case while the
    // client lives on.
    std::optional<ScriptedService> first;
    first.emplace();
    p->_connectTurcdMachService();
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return first->peerCount() == 1; }));
    first.reset();  // the daemon goes away: the client's connection ends

    ScriptedService second;
    second.answerCount(Value(Value::Dictionary{{"arg0", Value(int64_t(4))}}));
    const uint64_t generation = p->connectionGeneration();
    // The daemon posts its notice each time it is up (the client's
    // registration reached the broker when it was made).
    ASSERT_EQ(platform::notify::post(apps::kTikoVMDatabaseAvailableNotification), 0u);
    // Both conditions are needed. The generation rises as soon as the new connection is put in
    // place, before the empty message that registers it has been handled; a push sent in between
    // would be lost.
    ASSERT_TRUE(corvel::testing::waitUntil(
        [&] { return p->connectionGeneration() > generation && second.peerCount() == 1; }));
    EXPECT_EQ(p->count(), 4u);

    second.push(Value(Value::Dictionary{{"request_type", Value("vmdbDidChange")}}));
    EXPECT_TRUE(mainUntil([&] { return changes() >= 1; }));
}

TEST_F(VoicemailDbProxyTest, AMarkOnAConnectionKnownToBeOverGoesOutOnANewOne) {
    auto p = proxy();
    {
        // Leaving this block destroys the service and cancels its connections, which ends the
        // client's connection from the far side.
        ScriptedService gone;
        p->_connectTurcdMachService();
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return gone.peerCount() == 1; }));
    }
    // The interruption is answered by a cancel, so the connection turns invalid.
    ASSERT_TRUE(mainUntil([&] { return p->count() == 0u && p->connectionGeneration() > 0; }));
    ScriptedService service;
    const uint64_t generation = p->connectionGeneration();
    // A mark reconnects once the client has recorded its connection as invalid, and that event
    // arrives in its own time. Marks sent earlier may go to the old connection and be lost, so
    // marking is repeated until the generation rises.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        // Until the invalid event has arrived the old connection still counts as current.
        TPHVoicemail v;
        v.identifier = 9;
        p->markAsRead(v);
        return p->connectionGeneration() > generation;
    }));
    // The mark that caused the reconnect follows the registration message on the new connection,
    // so it is searched for among all received messages. The lock is needed because the service's
    // handler appends to the same list.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(service.state->mutex);
        for (const auto &m : service.state->received)
            if (m.get("request_type") && m.get("request_type")->stringValue() == "vmdbMarkRead" &&
                m.get("vmIdentifier") && m.get("vmIdentifier")->intValue() == 9)
                return true;
        return false;
    }));
}

}  // namespace
