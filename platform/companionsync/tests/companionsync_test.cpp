// Sync sessions between a wrist service over the real relay and the
// simulated phone's sync peer, in one process: both directions, batches,
// resets, refusals, time-outs and a request that outlives its process.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/companionsync/sy_service.h"
#include "platform/notify/center.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/phonesim/sync_peer.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/relay/server/relay_server.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::companionsync;
using namespace std::chrono_literals;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

namespace {

// The one service name the entitlement policy in SetUp grants. The transport, the phone's peer,
// the "svc" key of scripted messages and the name of the service's state file all use it, so both
// ends must be made with the same string.
constexpr const char *kService = "com.ovrin.private.test.sync";

// Changes that are their text.
class TextChange : public SYChange, public SYObject {
  public:
    // The text is identifier and payload at once, so what arrives can be compared with what was
    // queued without a lookup. The type defaults to an addition, which is what the sending tests
    // queue.
    TextChange(std::string text, SYChangeType type = SYChangeTypeAdd) : text_(std::move(text)), type_(type) {}
    std::string objectIdentifier() const override { return text_; }
    std::string syncId() const override { return text_; }
    SYChangeType changeType() const override { return type_; }
    const std::string &text() const { return text_; }

  private:
    std::string text_;
    SYChangeType type_;
};

// The bytes are the bare text, with no type or length in them. The type therefore has to come back
// in from the session beside the data.
class TextSerializer : public SYSerializer {
  public:
    std::optional<Bytes> dataFromChange(const std::shared_ptr<SYChange> &c) override {
        // A change of another class, such as an SYDeletedObject, gives nullopt. An empty text
        // still gives a value, an empty Bytes, so the two cases stay apart.
        auto t = std::dynamic_pointer_cast<TextChange>(c);
        if (!t) return std::nullopt;
        return Bytes(t->text().begin(), t->text().end());
    }
    std::shared_ptr<SYChange> changeFromDataOfType(const Bytes &d, SYChangeType type) override {
        return std::make_shared<TextChange>(std::string(d.begin(), d.end()), type);
    }
};

// The wrist's store: what it sends, what it got, and how each session ended.
class Store : public SYServiceDelegate, public SYSessionDelegate, public std::enable_shared_from_this<Store> {
  public:
    // Read by the enqueue call without the mutex, so a test fills it before it asks for a session
    // or after the last one has ended, not while one is sending.
    std::vector<std::string> toSend;
    bool accept = true;
    // Runs while m is held and before the batch is confirmed. It must not call anything of this
    // Store that locks m, waitEnded for example, since std::mutex cannot be locked twice by one
    // thread.
    std::function<void()> whileApplying;

    bool serviceStartSessionError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &s,
                                  Error *) override {
        if (!accept) return false;
        // The Store is its own session delegate, and shared_from_this throws unless a shared_ptr
        // already owns the object. That is why every test makes it with make_shared.
        s->setDelegate(shared_from_this());
        s->setSerializer(std::make_shared<TextSerializer>());
        s->setPerMessageTimeout(perMessageTimeout);
        // This call comes for the peer's sessions as well as the service's own, and the count is
        // known just for the sending side. With 150 queued items the metadata is changeCount =
        // 150.
        if (s->isSending()) s->setSessionMetadata(Value(Value::Dictionary{{"changeCount", Value(toSend.size())}}));
        std::lock_guard lock(m);
        started.push_back(s);
        // Back to the first change, so a later session sends the whole of toSend again instead of
        // going on where the last one stopped.
        next = 0;
        return true;
    }
    int64_t syncSessionEnqueueChangesError(const std::shared_ptr<SYSession> &, const SYEnqueue &enqueue,
                                           Error *) override {
        ++enqueueCalls;
        // next moves on after enqueue has returned true, so a change that was turned down is the
        // first one offered at the next call. With 64 to a batch, 150 changes are taken up from
        // index 0, then 64, then 128, and none is skipped.
        for (; next < toSend.size(); ++next)
            if (!enqueue(std::make_shared<TextChange>(toSend[next]))) return SYChangeEnqueueMore;
        return SYChangeEnqueueDone;
    }
    void syncSessionApplyChangesCompletion(const std::shared_ptr<SYSession> &,
                                           const std::vector<std::shared_ptr<SYChange>> &changes,
                                           SYApplyCompletion done) override {
        std::lock_guard lock(m);
        for (auto &c : changes) {
            // Additions and updates come through the serializer as TextChange and are noted as
            // type and text, "1:a" or "2:b". A deletion carries no serializer bytes, fails the
            // cast and is noted by its identifier, as "3:deleted c".
            if (auto t = std::dynamic_pointer_cast<TextChange>(c))
                received.push_back(std::to_string(t->changeType()) + ":" + t->text());
            else
                received.push_back(std::to_string(c->changeType()) + ":deleted " + c->objectIdentifier());
        }
        // The hook comes before done, so whatever it asks of the service is asked while the
        // receiving session still waits for this batch to be applied.
        if (whileApplying) whileApplying();
        done(true, std::nullopt);
    }
    bool syncSessionResetDataStoreWithError(const std::shared_ptr<SYSession> &, Error *) override {
        std::lock_guard lock(m);
        // Whatever is in received after the session has come after the reset, which is how a test
        // tells a reset that ran first from one that ran late or not at all.
        received.clear();
        ++resets;
        return true;
    }
    void serviceSessionEndedError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &s,
                                  const std::optional<Error> &e) override {
        std::lock_guard lock(m);
        ended.push_back({s, e});
        cv.notify_all();
    }
    void serviceDidPairDevice(const std::shared_ptr<SYService> &) override {
        std::lock_guard lock(m);
        ++pairings;
        cv.notify_all();
    }

    // Waits for the nth ending since the Store was made, counted from 1. Endings are kept, so one
    // that came before the call is found at once. After 20 seconds without it the result is
    // nullopt, which the tests assert on.
    std::optional<std::pair<std::shared_ptr<SYSession>, std::optional<Error>>> waitEnded(size_t n = 1) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 20s, [&] { return ended.size() >= n; })) return std::nullopt;
        return ended[n - 1];
    }

    // Guards started, ended, received, resets and pairings, which the delegate calls write while
    // the test thread reads. It is public because tests lock it to read the lists while the
    // service is still alive.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<SYSession>> started;
    std::vector<std::pair<std::shared_ptr<SYSession>, std::optional<Error>>> ended;
    std::vector<std::string> received;
    int resets = 0;
    int pairings = 0;  // told by the service
    size_t next = 0;
    int enqueueCalls = 0;
    // Seconds, handed to a session as it starts, so a change takes effect from the next session
    // on. The default of 30 is longer than the 20 waitEnded allows: a peer that stays silent shows
    // as a missing ending, not as a time-out error.
    double perMessageTimeout = 30;
};

// Runs the relay server, the pairing registry and the simulated phone inside the test process and
// pairs them before the test body. A test adds the phone's sync peer and then the wrist's service,
// and TearDown takes all of it down in the opposite order.
class CompanionSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The last argument 0 keeps a value that is already in the environment, so a caller can
        // point the tests at another daemon or idle time.
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 0);
        setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "2", 0);
        // The policy is keyed by the path of the executable. Wrist and phone both run in this one
        // process, so a single entry under the resolved path of the test binary has to hold the
        // entitlements of both roles.
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{self,
                    {{relay::kRLYClientEntitlement, Value(true)},
                     {relay::kRLYServicesEntitlement, Value(Value::Array{Value(kService)})},
                     {relay::kTRPairingEntitlement, Value(true)},
                     {relay::kRLYPhoneLinkEntitlement, Value(true)}}}}));
        Error error;
        server = relay::server::RelayServer::create({}, &error);
        ASSERT_TRUE(server) << error.description();
        registry = pairing::TRPairedDeviceRegistry::create();
        phonesim::SimulatedPhone::Options options;
        options.storeFolder = root.path() + "/phone";
        options.reconnectDelay = 20ms;
        phone = phonesim::SimulatedPhone::create(options, &error);
        ASSERT_TRUE(phone) << error.description();
        // The registry shows the pairing before it tells of it, and tells of
        // it as paired before as active: a service made before that last
        // notice would hear of this phone as newly paired.
        auto active = std::make_shared<std::atomic<bool>>(false);
        // The observer holds its own share of the flag. A notice that is delivered after SetUp has
        // returned, for example after a failed assertion further down, still writes to memory that
        // exists.
        const auto token = notify::Center::defaultCenter().addObserver(
            std::string(pairing::TRPairedDeviceRegistryDeviceDidBecomeActiveNotification), nullptr, nullptr,
            [active](const notify::Notification &) { *active = true; });
        // The callback writes to this local by reference, so SetUp must not go on before it has
        // been called; get() below waits for that. An empty optional means the pairing was opened
        // without error.
        std::promise<std::optional<Error>> begun;
        registry->beginOutOfBandPairingWithNameCompletion("sync", [&](const std::optional<Error> &e) { begun.set_value(e); });
        ASSERT_FALSE(begun.get_future().get());
        // The key is dereferenced here, which is sound because the step before has shown that
        // out-of-band pairing began without an error.
        ASSERT_TRUE(phone->pairWithOutOfBandKey(*registry->outOfBandKey(), 10s, &error)) << error.description();
        // The result is kept and asserted after the observer is removed. An assertion around the
        // wait itself would return from SetUp on failure and leave the observer registered for the
        // tests that follow.
        const bool told = waitUntil([&] { return active->load(); });
        notify::Center::defaultCenter().removeObserver(token);
        ASSERT_TRUE(told);
        ASSERT_TRUE(registry->isPaired());
    }

    void TearDown() override {
        // The service goes before the peer, phone and registry it works with. GoogleTest calls
        // TearDown even when SetUp failed, so each pointer may still be null; reset() accepts
        // that, and the server is checked before it is cancelled.
        wrist.reset();
        peer.reset();
        phone.reset();
        registry.reset();
        if (server) server->cancel();
    }

    // Gives a service on the fixture's registry, and so on the pairing SetUp made. It uses EXPECT
    // and not ASSERT because a function that returns a value cannot contain an ASSERT.
    std::shared_ptr<SYService> makeWrist(bool master, const std::shared_ptr<Store> &store, bool resume = true) {
        Error error;
        auto transport = SYRelayTransportCreateWithRegistry(kService, registry, &error);
        EXPECT_TRUE(transport) << error.description();
        auto s = SYService::createWithTransport(transport, kService, 0, master);
        // The delegate is in place before the resume, because resuming may itself begin a session
        // for a request left from an earlier run, and that session needs a delegate to accept it.
        s->setDelegateQueue(store, dispatch::Queue::createSerial("test.sync"));
        if (resume) {
            EXPECT_TRUE(s->resume(&error)) << error.description();
        }
        return s;
    }

    // Declared first so that it is destroyed last: members go in reverse order, and the phone and
    // its peer keep their files in this folder.
    TempRoot root;
    std::shared_ptr<relay::server::RelayServer> server;
    std::shared_ptr<pairing::TRPairedDeviceRegistry> registry;
    std::shared_ptr<phonesim::SimulatedPhone> phone;
    std::shared_ptr<phonesim::SyncPeer> peer;
    std::shared_ptr<SYService> wrist;
};

// Turns the peer's stored bytes back into text in the order they are stored, so comparing with
// toSend checks the order as well as the content.
std::vector<std::string> texts(const std::vector<phonesim::RawChange> &changes) {
    std::vector<std::string> out;
    for (auto &c : changes) out.emplace_back(c.data.begin(), c.data.end());
    return out;
}

}  // namespace

TEST_F(CompanionSyncTest, TheWristSendsItsChangesInBatches) {
    // The peer is there before the service is made, so the first offer finds someone to answer it.
    peer = phonesim::SyncPeer::create(phone, kService, false, root.path() + "/phone/sync");
    auto store = std::make_shared<Store>();
    for (int i = 0; i < 150; ++i) store->toSend.push_back("item" + std::to_string(i));
    wrist = makeWrist(true, store);
    wrist->setHasChangesAvailable();
    auto ended = store->waitEnded();
    ASSERT_TRUE(ended);
    // The streamed text is evaluated just when the expectation fails, and in that case there is an
    // error to dereference.
    EXPECT_FALSE(ended->second) << ended->second->description();
    EXPECT_TRUE(ended->first->isSending());
    EXPECT_FALSE(ended->first->isResetSync());
    EXPECT_EQ(ended->first->state(), SYSessionState::Finished);
    // 150 changes split as 64 + 64 + 22, which needs three calls at least. The bound is not exact,
    // so a further call that merely learns there is nothing left is allowed.
    EXPECT_GE(store->enqueueCalls, 3);  // 64 changes a batch
    EXPECT_EQ(texts(peer->stored()), store->toSend);
    // The peer keeps its own record of the session, apart from the ending the wrist reports, so
    // the test waits for it before reading its state.
    ASSERT_TRUE(waitUntil([&] { return peer->sessions().size() == 1; }));
    EXPECT_EQ(peer->sessions()[0].state, "finished");
}

TEST_F(CompanionSyncTest, ThePhoneSendsAndTheWristApplies) {
    peer = phonesim::SyncPeer::create(phone, kService, true, root.path() + "/phone/sync");
    auto store = std::make_shared<Store>();
    wrist = makeWrist(false, store);
    // One change of each type in one session. The deletion has no bytes, so it exercises the path
    // that bypasses the serializer; the last argument, false, makes this a plain session and not a
    // reset.
    peer->send({{SYChangeTypeAdd, "a", Bytes{'a'}}, {SYChangeTypeUpdate, "b", Bytes{'b'}}, {SYChangeTypeDelete, "c", {}}},
               false);
    auto ended = store->waitEnded();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->second);
    EXPECT_FALSE(ended->first->isSending());
    std::lock_guard lock(store->m);
    EXPECT_EQ(store->received, (std::vector<std::string>{"1:a", "2:b", "3:deleted c"}));
}

// A change the wrist makes while the phone's session runs goes out in a
// session of its own once that one has ended.
TEST_F(CompanionSyncTest, AChangeMadeWhileReceivingIsSentOnceTheSessionEnds) {
    peer = phonesim::SyncPeer::create(phone, kService, true, root.path() + "/phone/sync");
    auto store = std::make_shared<Store>();
    // Filling the list asks for nothing by itself. It is sent when the hook below calls
    // setHasChangesAvailable.
    store->toSend = {"marked"};
    wrist = makeWrist(false, store);
    // The store keeps this hook, so a strong pointer in it would make the store an owner of the
    // service. The weak one leaves the fixture's wrist in charge of the service's life.
    store->whileApplying = [service = std::weak_ptr<SYService>(wrist)] {
        if (auto s = service.lock()) s->setHasChangesAvailable();
    };
    peer->send({{SYChangeTypeAdd, "a", Bytes{'a'}}}, false);
    // The endings are told apart by their order: the first has to be the phone's session, which is
    // received, and the second the wrist's own, which is sent.
    auto received = store->waitEnded(1);
    ASSERT_TRUE(received);
    EXPECT_FALSE(received->first->isSending());
    auto sent = store->waitEnded(2);
    ASSERT_TRUE(sent) << "no session followed the phone's";
    EXPECT_TRUE(sent->first->isSending());
    EXPECT_FALSE(sent->second) << sent->second->description();
    EXPECT_EQ(texts(peer->stored()), (std::vector<std::string>{"marked"}));
}

TEST_F(CompanionSyncTest, AResetSyncEmptiesTheReceiverFirst) {
    // The wrist as master resets the phone's copy.
    peer = phonesim::SyncPeer::create(phone, kService, false, root.path() + "/phone/sync");
    auto store = std::make_shared<Store>();
    store->toSend = {"x"};
    wrist = makeWrist(true, store);
    wrist->setHasChangesAvailable();
    // The first, plain session leaves "x" on the phone, so there is something for the reset to
    // remove.
    ASSERT_TRUE(store->waitEnded(1));
    store->toSend = {"y", "z"};
    wrist->setNeedsResetSync();
    auto reset = store->waitEnded(2);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->first->isResetSync());
    EXPECT_FALSE(reset->second);
    // "x" must be gone. Had the phone applied the second session on top of the first, it would
    // hold x, y and z.
    EXPECT_EQ(texts(peer->stored()), (std::vector<std::string>{"y", "z"}));
    // Both ends of the first half go before the same service name is used again with the roles
    // turned round. The new peer gets a folder of its own, so it starts without the y and z stored
    // above.
    wrist.reset();
    peer.reset();

    // The wrist as slave asks the phone, its master, for one.
    peer = phonesim::SyncPeer::create(phone, "com.ovrin.private.test.sync", true, root.path() + "/phone/sync2");
    auto slave = std::make_shared<Store>();
    wrist = makeWrist(false, slave);
    {
        // Planted under the lock because the service is already running. Nothing but the reset
        // call clears the list, so its absence at the end proves that the reset happened before
        // "n" was applied.
        std::lock_guard lock(slave->m);
        slave->received = {"stale"};
    }
    peer->send({{SYChangeTypeAdd, "n", Bytes{'n'}}}, /*reset=*/true);
    auto ended = slave->waitEnded();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->first->isResetSync());
    std::lock_guard lock(slave->m);
    EXPECT_EQ(slave->resets, 1);
    EXPECT_EQ(slave->received, (std::vector<std::string>{"1:n"}));
}

// A second phone paired while the first stays the active one: the first
// has the master's store already, and the second is not synced with yet.
TEST_F(CompanionSyncTest, AnotherPhonePairedBesideTheActiveOneBringsItNoReset) {
    peer = phonesim::SyncPeer::create(phone, kService, false, root.path() + "/phone/sync");
    auto store = std::make_shared<Store>();
    store->toSend = {"x"};
    wrist = makeWrist(true, store);
    // Begins with a completed reset, so the first phone is known to hold the master's store. A
    // reset later in the test could then have no cause but the second pairing.
    wrist->setNeedsResetSync();
    auto first = store->waitEnded(1);
    ASSERT_TRUE(first && first->first->isResetSync() && !first->second);
    const std::string active = registry->getActivePairedDevice()->pairingID()->string();

    Error error;
    phonesim::SimulatedPhone::Options options;
    options.storeFolder = root.path() + "/second-phone";
    options.reconnectDelay = 20ms;
    auto second = phonesim::SimulatedPhone::create(options, &error);
    ASSERT_TRUE(second) << error.description();
    std::promise<std::optional<Error>> begun;
    registry->beginOutOfBandPairingWithNameCompletion("second", [&](const std::optional<Error> &e) { begun.set_value(e); });
    ASSERT_FALSE(begun.get_future().get());
    ASSERT_TRUE(second->pairWithOutOfBandKey(*registry->outOfBandKey(), 10s, &error)) << error.description();
    {
        std::unique_lock lock(store->m);
        // The count is 1 and not 2 because the first phone was paired in SetUp, before this
        // service existed. Waiting here makes sure the service knows of the second phone before it
        // is asked for the next session.
        ASSERT_TRUE(store->cv.wait_for(lock, 20s, [&] { return store->pairings == 1; }));
    }
    // The rest of the test depends on the first phone still being the active one, so this is
    // checked as a precondition.
    ASSERT_EQ(registry->getActivePairedDevice()->pairingID()->string(), active);

    // The next session is the change asked for now, and only that.
    store->toSend = {"y"};
    wrist->setHasChangesAvailable();
    auto next = store->waitEnded(2);
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->first->isResetSync());
    EXPECT_FALSE(next->second);
    std::lock_guard lock(store->m);
    // Two sessions in all: the reset at the beginning and the change just asked for. A third would
    // be a reset the second phone had brought about.
    EXPECT_EQ(store->started.size(), 2u);
}

TEST_F(CompanionSyncTest, RefusalsAndSilenceEndSessionsWithRetryableCodes) {
    peer = phonesim::SyncPeer::create(phone, kService, false, root.path() + "/phone/sync");
    // The peer answers the offer but turns it down, which has to be reported as a refusal and not
    // as a time-out.
    peer->setAcceptsSessions(false);
    auto store = std::make_shared<Store>();
    store->toSend = {"x"};
    wrist = makeWrist(true, store);
    wrist->setHasChangesAvailable();
    auto refused = store->waitEnded(1);
    ASSERT_TRUE(refused && refused->second);
    EXPECT_EQ(refused->second->domain(), SYErrorDomain);
    EXPECT_EQ(refused->second->code(), SYErrorSessionRefused);

    peer->setAcceptsSessions(true);
    phone->setInRange(false);
    // Going out of range is not immediate. Without this wait the next offer could still reach the
    // phone and be accepted.
    ASSERT_TRUE(waitUntil([&] { return !phone->isConnected(); }));
    // Set before the request, because the Store hands its time-out to the session at the start.
    store->perMessageTimeout = 0.1;
    wrist->setHasChangesAvailable();
    auto silent = store->waitEnded(2);
    ASSERT_TRUE(silent && silent->second);
    // Two clocks run here, the session's and the relay's own for the message. Either may report
    // first, so both errors count as the right outcome.
    const bool syncTimeout = silent->second->domain() == SYErrorDomain && silent->second->code() == SYErrorTimeout;
    const bool relayTimeout =
        silent->second->domain() == relay::RLYErrorDomain && silent->second->code() == relay::kRLYErrorTimedOut;
    EXPECT_TRUE(syncTimeout || relayTimeout) << silent->second->description();
}

// A transport that takes every message and never answers, for a session
// that waits on its per-message time-out alone.
class SilentTransport : public SYTransport {
  public:
    // The handlers are dropped, so neither an outcome nor an answer can ever come back to the
    // service.
    void setHandlers(Handlers, std::shared_ptr<dispatch::Queue>) override {}
    bool sendMessage(const Value &, const Value::Dictionary &, double, std::string *identifier, Error *) override {
        *identifier = Value::Uuid::random().string();
        return true;
    }
    bool isPaired() const override { return true; }
    bool isNearby() const override { return true; }
    std::string stateFolder() const override { return {}; }
    std::string pairingID() const override { return "pairing"; }
};

// A delegate's time-out of no usable seconds (not a number, far below zero)
// ends the session at once as timed out, rather than waiting for ever or
// leaving the timer's range.
TEST(CompanionSyncTimeOut, SecondsOfNoUsableLengthTimeOutAtOnce) {
    // Each value fails in its own way. NaN compares false with everything, so a plain "<= 0" test
    // lets it through; -1e300 seconds is far outside a 64-bit count of nanoseconds, which ends
    // near 9.2e9 seconds; -1 and 0 are ordinary values with no time left.
    for (double seconds : {std::numeric_limits<double>::quiet_NaN(), -1e300, -1.0, 0.0}) {
        SCOPED_TRACE(seconds);
        auto store = std::make_shared<Store>();
        store->toSend = {"x"};
        store->perMessageTimeout = seconds;
        auto service = SYService::createWithTransport(std::make_shared<SilentTransport>(), kService, 0, true);
        service->setDelegateQueue(store, dispatch::Queue::createSerial("test.sync"));
        ASSERT_TRUE(service->resume());
        service->setHasChangesAvailable();
        auto ended = store->waitEnded();
        ASSERT_TRUE(ended && ended->second);
        EXPECT_EQ(ended->second->domain(), SYErrorDomain);
        EXPECT_EQ(ended->second->code(), SYErrorTimeout);
    }
}

// What the service tells of itself is asked from any thread while its
// queue starts and ends sessions.
TEST(CompanionSyncTimeOut, TheCurrentSessionIsAskedSafelyFromAnotherThread) {
    auto store = std::make_shared<Store>();
    store->toSend = {"x"};
    // With no time to wait each session ends almost at once, so the loop below goes through many
    // starts and ends while the other thread is asking.
    store->perMessageTimeout = 0;
    auto service = SYService::createWithTransport(std::make_shared<SilentTransport>(), kService, 0, true);
    service->setDelegateQueue(store, dispatch::Queue::createSerial("test.sync"));
    ASSERT_TRUE(service->resume());
    std::atomic<bool> stop{false};
    std::thread asker([&] {
        while (!stop) {
            // Null between sessions. When it is not, the local shared_ptr keeps the session alive
            // through the calls on it, even if the service ends it meanwhile.
            if (auto s = service->currentSession()) {
                EXPECT_FALSE(s->identifier().empty());
            }
            (void)service->isResumed();
            // Adds a writer to the readers. It cannot alter the outcome, because the Store sets
            // the same time-out of 0 on each session itself.
            service->setDefaultPerMessageTimeout(0);
        }
    });
    constexpr size_t kSessions = 200;
    for (size_t i = 1; i <= kSessions; ++i) {
        service->setHasChangesAvailable();
        // Waiting for the ith ending before asking again places each request after the session
        // before it, so two requests do not run together into one session.
        ASSERT_TRUE(store->waitEnded(i));
    }
    stop = true;
    // The thread uses stop and service by reference, so it has to be finished before these locals
    // go.
    asker.join();
    EXPECT_TRUE(service->isResumed());
}

// A transport no service took up (its maker gave up on the way) goes quietly.
TEST_F(CompanionSyncTest, ATransportNeverHandedToAServiceEndsCleanly) {
    Error error;
    auto transport = SYRelayTransportCreateWithRegistry(kService, registry, &error);
    ASSERT_TRUE(transport) << error.description();
    EXPECT_TRUE(transport->isPaired());
    transport.reset();
}

// A service let go while its transport tells it of a send holds the
// transport's last owner in that very call: the transport goes once the
// call is over, and its queue runs on.
TEST_F(CompanionSyncTest, ATransportLetGoWhileItTellsOfASendGoesAfterwards) {
    peer = phonesim::SyncPeer::create(phone, kService, false, root.path() + "/phone/sync");
    Error error;
    // The transport is held through a shared box, so that the handler, which the transport itself
    // keeps, can let go of it. Until the handler empties the box the two keep each other alive.
    auto owner = std::make_shared<std::shared_ptr<SYTransport>>(
        SYRelayTransportCreateWithRegistry(kService, registry, &error));
    ASSERT_TRUE(*owner) << error.description();
    std::weak_ptr<SYTransport> gone = *owner;
    auto told = std::make_shared<std::promise<void>>();
    SYTransport::Handlers h;
    h.outcome = [owner, told](const std::string &, const std::optional<Error> &) {
        // A further outcome finds the box empty and returns. Without this check told would be set
        // a second time, which throws.
        if (!*owner) return;
        // Let go before told is set: when the test wakes, the box no longer owns the transport,
        // and what is left of its life is the call in progress.
        owner->reset();
        told->set_value();
    };
    auto queue = dispatch::Queue::createSerial("test.transport");
    (*owner)->setHandlers(std::move(h), queue);
    std::string id;
    ASSERT_TRUE((*owner)->sendMessage(Value(Value::Dictionary{{"step", Value("probe")}}), {}, 5, &id, &error))
        << error.description();
    // It does not matter if the outcome came before this line, since a promise keeps its value for
    // a future taken later.
    auto handled = told->get_future();
    ASSERT_EQ(handled.wait_for(10s), std::future_status::ready);
    // Waited for and not checked at once, because the transport may live until the handler's call
    // has returned, which can be after the test was woken.
    EXPECT_TRUE(waitUntil([&] { return gone.expired(); }));
    auto ran = std::make_shared<std::promise<void>>();
    // The queue is serial, so this block runs only if the call that dropped the transport has
    // finished and left the queue working.
    queue->async([ran] { ran->set_value(); });
    EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(CompanionSyncTest, ARequestMadeBeforeAStopIsTakenUpAfter) {
    peer = phonesim::SyncPeer::create(phone, kService, false, root.path() + "/phone/sync");
    auto store = std::make_shared<Store>();
    store->toSend = {"kept"};
    wrist = makeWrist(true, store, /*resume=*/false);
    wrist->setHasChangesAvailable();  // not resumed: nothing starts
    // The request has to be on disk before the service is let go, for the file is all that carries
    // it over to the next one. It lies in the active pairing's data store, under CompanionSync,
    // named after the service.
    ASSERT_TRUE(waitUntil([&] {
        return std::filesystem::exists(registry->getActivePairedDevice()->pairingDataStore() + "CompanionSync/" +
                                       kService + ".plist");
    }));
    wrist.reset();

    auto again = std::make_shared<Store>();
    again->toSend = {"kept"};
    // No request is made of this service. The session awaited below can come just from the stored
    // one, taken up at the resume inside makeWrist.
    wrist = makeWrist(true, again);
    auto ended = again->waitEnded();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->second);
    EXPECT_EQ(texts(peer->stored()), (std::vector<std::string>{"kept"}));
}

namespace {

// A transport of the test's own: what the service sends is kept in order,
// and the peer's messages are handed in by the test.
class ScriptedTransport : public SYTransport {
  public:
    // The queue is not used: handlers run on whichever thread calls pair, switchPairing or
    // fromPeer, here the test's. They must be set before any of those is called, since calling an
    // empty std::function throws.
    void setHandlers(Handlers handlers, std::shared_ptr<dispatch::Queue>) override {
        std::lock_guard lock(m_);
        handlers_ = std::move(handlers);
    }
    bool sendMessage(const Value &message, const Value::Dictionary &, double, std::string *identifier,
                     Error *) override {
        std::lock_guard lock(m_);
        // Messages are added and not removed, so an index stays valid for the transport's whole
        // life. No outcome is ever reported for them; a test moves the session on by playing the
        // peer's next step.
        sent_.push_back(message);
        *identifier = std::to_string(sent_.size());
        cv_.notify_all();
        return true;
    }
    bool isPaired() const override { return true; }
    bool isNearby() const override { return true; }
    std::string stateFolder() const override { return folder; }
    std::string pairingID() const override {
        std::lock_guard lock(m_);
        return pairing_;
    }

    // Read without the lock, so it has to be set before the transport is given to a service.
    std::string folder;  // none: nothing is kept

    // A phone paired, the active one now when its pairing is: told as the
    // relay's transport tells it, the pairing, then the switch to it.
    void pair(const std::string &active) {
        std::function<void()> tell;
        std::function<void(const std::string &, const std::string &)> tellSwitch;
        std::string before;
        {
            // The handlers are copied under the lock and called after it is released. A service
            // may ask for pairingID or send from within the call, and both take this same mutex.
            std::lock_guard lock(m_);
            tell = handlers_.paired;
            tellSwitch = handlers_.pairingSwitched;
            // The new identifier is in place before anyone is told, so a handler that asks for it
            // gets the new one. Going from "pairing" to "paired anew" tells the pairing and the
            // switch; pairing under the same identifier tells the first alone.
            before = std::exchange(pairing_, active);
        }
        tell();
        if (before != active) tellSwitch(before, active);
    }

    void switchPairing(const std::string &from, const std::string &to) {
        std::function<void(const std::string &, const std::string &)> tell;
        {
            // Tells of a switch without touching pairing_, so a caller who wants the two to agree
            // passes the current identifier as the target.
            std::lock_guard lock(m_);
            tell = handlers_.pairingSwitched;
        }
        tell(from, to);
    }

    void fromPeer(const std::string &step, const std::string &session, Value::Dictionary more = {}) {
        Value m = Value::dictionary();
        m.set("svc", kService);
        m.set("sy", step);
        m.set("session", session);
        // The extra keys are set last, so one named like "svc", "sy" or "session" would replace
        // the value above it.
        for (auto &[k, v] : more) m.set(k, v);
        std::function<void(const Value &)> deliver;
        {
            std::lock_guard lock(m_);
            deliver = handlers_.message;
        }
        deliver(m);
    }
    // The service's message at index n (0 first), once it is sent.
    std::optional<Value> sent(size_t n, std::chrono::milliseconds within = 10s) {
        // Waits until more than n messages were sent and returns a copy of the nth. A short limit
        // turns it round: nullopt then shows that nothing was sent in that time. Looking does not
        // use the message up.
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, within, [&] { return sent_.size() > n; })) return std::nullopt;
        return sent_[n];
    }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    Handlers handlers_;
    std::vector<Value> sent_;
    std::string pairing_ = "pairing";
};

std::string step(const Value &m) { return m.get("sy") ? m.get("sy")->stringValue() : ""; }
// A missing key reads as false, so an offer without "reset" counts as a plain session.
bool flag(const Value &m, const char *key) { return m.get(key) && m.get(key)->boolValue(); }

// Accepts every session and lets a session of the peer's win over its own.
class YieldingStore : public SYServiceDelegate {
  public:
    bool serviceStartSessionError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &,
                                  Error *) override {
        // No session delegate is set, so a session of the service's own has no changes to hand
        // over and goes from the peer's "accept" straight to "end". The message indexes in the
        // tests below count on that.
        return true;
    }
    // Called when the peer offers a session while one of the service's own is under way. The
    // session returned goes on and the other gives way.
    std::shared_ptr<SYSession> serviceWillPreferSessionOverSession(const std::shared_ptr<SYService> &,
                                                                  const std::shared_ptr<SYSession> &incoming,
                                                                  const std::shared_ptr<SYSession> &) override {
        return incoming;
    }
};

}  // namespace

// A sending session that gives way to the peer's is asked for again, of its
// own kind, once the peer's session has ended.
TEST(SYServiceCollision, TheSessionThatGaveWayStartsAgainOfItsKind) {
    // The messages run the same in both rounds: 0 the offer, 1 "end" for the session that gives
    // way, 2 "accept" for the peer's, 3 "endAck", 4 the new offer.
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "delta");
        auto transport = std::make_shared<ScriptedTransport>();
        auto store = std::make_shared<YieldingStore>();
        auto service = SYService::createWithTransport(transport, kService, 0, /*master=*/true);
        service->setDelegateQueue(store, dispatch::Queue::createSerial("test.collision"));
        ASSERT_TRUE(service->resume());
        if (reset)
            service->setNeedsResetSync();
        else
            service->setHasChangesAvailable();
        auto offer = transport->sent(0);
        ASSERT_TRUE(offer);
        ASSERT_EQ(step(*offer), "start");
        EXPECT_EQ(flag(*offer, "reset"), reset);

        // Sent while the offer is still unanswered, which makes the collision. The peer's session
        // is a plain one in both rounds, so a reset at index 4 can have come just from the session
        // that gave way.
        transport->fromPeer("start", "peer-session", {{"reset", Value(false)}, {"v", Value(int64_t{1})}});
        auto gaveWay = transport->sent(1);
        ASSERT_TRUE(gaveWay);
        EXPECT_EQ(step(*gaveWay), "end");
        auto accepted = transport->sent(2);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(step(*accepted), "accept");

        transport->fromPeer("end", "peer-session");
        auto ack = transport->sent(3);
        ASSERT_TRUE(ack);
        EXPECT_EQ(step(*ack), "endAck");
        // The test makes no second request; the service itself must have kept the first one.
        auto again = transport->sent(4);
        ASSERT_TRUE(again) << "the session that gave way was not asked for again";
        EXPECT_EQ(step(*again), "start");
        EXPECT_EQ(flag(*again, "reset"), reset);
        // A new session with its own identifier, since the peer has been told that the old one
        // ended.
        EXPECT_NE(again->get("session")->stringValue(), offer->get("session")->stringValue());
    }
}

namespace {

// Accepts every session and keeps the codes each ended with (0: none).
class EndingsStore : public SYServiceDelegate {
  public:
    bool serviceStartSessionError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &,
                                  Error *) override {
        return true;
    }
    void serviceSessionEndedError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &s,
                                  const std::optional<Error> &e) override {
        std::lock_guard lock(m);
        // 0 can stand for no error because the codes in SYErrorDomain begin at 1001.
        ended.emplace_back(s->identifier(), e ? e->code() : 0);
    }
    std::vector<std::pair<std::string, int64_t>> endings() {
        std::lock_guard lock(m);
        return ended;
    }

  private:
    std::mutex m;
    std::vector<std::pair<std::string, int64_t>> ended;
};

}  // namespace

// The peer starts a session while this side still receives its last one, as
// a peer does that restarted or timed out: the old one ends and the new one
// is taken, where refusing it would leave both sides waiting for the other.
// The peer's session that reaches a service before its first resume (the
// one that started its daemon) is taken up as it resumes, not refused as if
// the service had stopped: the peer does not send it again.
TEST(SYServiceReceiving, APeersSessionThatCameBeforeTheFirstResumeIsAcceptedThen) {
    auto transport = std::make_shared<ScriptedTransport>();
    auto store = std::make_shared<EndingsStore>();
    auto service = SYService::createWithTransport(transport, kService, 0, /*master=*/false);
    service->setDelegateQueue(store, dispatch::Queue::createSerial("test.receiving"));
    transport->fromPeer("start", "early", {{"reset", Value(false)}, {"v", Value(int64_t{1})}});
    // Proves the silence by waiting 200 ms for a message that must not come. The index stays free,
    // so the answer after the resume is message 0.
    EXPECT_FALSE(transport->sent(0, 200ms)) << "answered before the service resumed";
    ASSERT_TRUE(service->resume());
    auto answer = transport->sent(0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(step(*answer), "accept") << answer->description();
    EXPECT_EQ(answer->get("session")->stringValue(), "early");
}

TEST(SYServiceReceiving, APeersNewSessionEndsTheOneItLeftAndIsAccepted) {
    auto transport = std::make_shared<ScriptedTransport>();
    auto store = std::make_shared<EndingsStore>();
    auto service = SYService::createWithTransport(transport, kService, 0, /*master=*/false);
    service->setDelegateQueue(store, dispatch::Queue::createSerial("test.receiving"));
    ASSERT_TRUE(service->resume());

    transport->fromPeer("start", "left", {{"reset", Value(false)}, {"v", Value(int64_t{1})}});
    auto first = transport->sent(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(step(*first), "accept");

    transport->fromPeer("start", "again", {{"reset", Value(true)}, {"v", Value(int64_t{1})}});
    // Message 1 is already the new "accept": the session that was left ends without an "end" to
    // the peer, which has given it up.
    auto second = transport->sent(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(step(*second), "accept") << second->description();
    EXPECT_EQ(second->get("session")->stringValue(), "again");
    // The delegate hears of the ending on its own queue, so the message to the peer does not show
    // that it has been told yet.
    ASSERT_TRUE(waitUntil([&] { return !store->endings().empty(); }));
    EXPECT_EQ(store->endings().front(), std::make_pair(std::string("left"), int64_t{SYErrorPeerRestarted}));

    transport->fromPeer("end", "again");
    auto ack = transport->sent(2);
    ASSERT_TRUE(ack);
    EXPECT_EQ(step(*ack), "endAck");
    ASSERT_TRUE(waitUntil([&] { return store->endings().size() == 2; }));
    EXPECT_EQ(store->endings().back(), std::make_pair(std::string("again"), int64_t{0}));
}

namespace {

// Accepts every session and keeps how each ended.
class EndingStore : public SYServiceDelegate {
  public:
    bool serviceStartSessionError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &,
                                  Error *) override {
        return true;
    }
    void serviceSessionEndedError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &,
                                  const std::optional<Error> &e) override {
        // A promise takes one value and throws at a second, so this store serves a single session
        // and each case makes a new one.
        ended.set_value(e);
    }
    std::promise<std::optional<Error>> ended;
};

}  // namespace

// A session running as the first pairing becomes known is that pairing's
// and goes on; one running as the device switches to another pairing ends.
TEST(SYServicePairing, OnlyASwitchFromAnotherPairingEndsTheRunningSession) {
    struct Case {
        const char *from;
        std::optional<int64_t> endedWith;
    };
    // An empty "from" means there was no pairing before, so the session goes on and ends without
    // an error. From "before" the session belonged to another pairing and has to end as
    // interrupted.
    for (const Case &c : {Case{"", std::nullopt}, Case{"before", int64_t{SYErrorSessionInterrupted}}}) {
        SCOPED_TRACE(std::string("from \"") + c.from + "\"");
        auto transport = std::make_shared<ScriptedTransport>();
        auto store = std::make_shared<EndingStore>();
        auto ended = store->ended.get_future();
        auto service = SYService::createWithTransport(transport, kService, 0, /*master=*/true);
        service->setDelegateQueue(store, dispatch::Queue::createSerial("test.pairing"));
        ASSERT_TRUE(service->resume());
        service->setNeedsResetSync();
        auto offer = transport->sent(0);
        ASSERT_TRUE(offer);
        ASSERT_EQ(step(*offer), "start");
        const std::string id = offer->get("session")->stringValue();

        // Comes between the offer and the peer's answer, so the session is certainly running when
        // the service hears of the switch.
        transport->switchPairing(c.from, "pairing");
        transport->fromPeer("accept", id);
        // The session that goes on has nothing to send, so "accept" brings its "end" and "endAck"
        // completes it. The interrupted one is over by then, and no message is expected of it.
        if (!c.endedWith) {
            auto end = transport->sent(1);
            ASSERT_TRUE(end) << "the session was dropped without a word to the peer";
            EXPECT_EQ(step(*end), "end");
            transport->fromPeer("endAck", id);
        }
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
        const auto error = ended.get();
        EXPECT_EQ(error ? std::optional<int64_t>(error->code()) : std::nullopt, c.endedWith);
    }
}

// A phone paired now has none of the master's store: the master's first
// session with it is a reset; a slave's is only what it was asked for.
TEST(SYServicePairing, ANewlyPairedPhoneGetsAResetFromTheMasterOnly) {
    for (const bool master : {true, false}) {
        SCOPED_TRACE(master ? "master" : "slave");
        auto transport = std::make_shared<ScriptedTransport>();
        auto store = std::make_shared<YieldingStore>();
        auto service = SYService::createWithTransport(transport, kService, 0, master);
        service->setDelegateQueue(store, dispatch::Queue::createSerial("test.paired"));
        ASSERT_TRUE(service->resume());
        transport->pair("paired anew");
        // A slave starts nothing on its own after a pairing. Without a request there would be no
        // offer to look at, and the wait below would run out.
        if (!master) service->setHasChangesAvailable();
        auto offer = transport->sent(0);
        ASSERT_TRUE(offer) << "no session after the pairing";
        EXPECT_EQ(step(*offer), "start");
        EXPECT_EQ(flag(*offer, "reset"), master);
    }
}

namespace {

// Takes every session; its store cannot be reset and says nothing of why.
class UnresettableStore : public SYServiceDelegate,
                          public SYSessionDelegate,
                          public std::enable_shared_from_this<UnresettableStore> {
  public:
    bool serviceStartSessionError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &s,
                                  Error *) override {
        s->setDelegate(shared_from_this());
        return true;
    }
    // Returns false and leaves the Error unset, so the code the test expects has to come from the
    // service.
    bool syncSessionResetDataStoreWithError(const std::shared_ptr<SYSession> &, Error *) override { return false; }
    void serviceSessionEndedError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &,
                                  const std::optional<Error> &e) override {
        ended.set_value(e);
    }
    std::promise<std::optional<Error>> ended;
};

}  // namespace

TEST(SYServiceReset, AStoreThatCannotBeResetEndsTheSessionWithACode) {
    auto transport = std::make_shared<ScriptedTransport>();
    auto store = std::make_shared<UnresettableStore>();
    auto service = SYService::createWithTransport(transport, kService, 0, /*master=*/false);
    service->setDelegateQueue(store, dispatch::Queue::createSerial("test.reset"));
    ASSERT_TRUE(service->resume());
    auto ended = store->ended.get_future();
    transport->fromPeer("start", "peer-reset", {{"reset", Value(true)}, {"v", Value(int64_t{1})}});
    auto answer = transport->sent(0);
    ASSERT_TRUE(answer);
    EXPECT_EQ(step(*answer), "refuse");
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    const auto error = ended.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), SYErrorDomain);
    EXPECT_EQ(error->code(), SYErrorSessionRefused);
    // An error that does not decode becomes a default Error, and the comparison below then reports
    // it as a differing code.
    const Error sentError = Error::fromValue(*answer->get("error")).value_or(Error());
    EXPECT_EQ(sentError.code(), error->code());
}

// What a failed session was for stays in the pairing's store until a
// session of its kind succeeds, and a restart asks for it again.
TEST(SYServiceState, AResetThatFailedOutlivesADeltaSyncThatSucceeded) {
    TempRoot root;
    const std::string folder = root.path() + "/CompanionSync";
    auto stored = [&](const char *key) {
        // Reads the file anew at each call, and a missing file or key counts as false. "Not
        // stored" is therefore also true before anything was written, which is why the test waits
        // for hasChanges to appear before it waits for it to go.
        auto v = plist::readFile(folder + "/" + kService + ".plist");
        return v && v->get(key) && v->get(key)->boolValue();
    };
    auto store = std::make_shared<YieldingStore>();
    auto start = [&](const std::shared_ptr<ScriptedTransport> &transport) {
        // Set before the service is made, since that is where it looks for requests kept from
        // before.
        transport->folder = folder;
        auto service = SYService::createWithTransport(transport, kService, 0, /*master=*/true);
        service->setDelegateQueue(store, dispatch::Queue::createSerial("test.state"));
        EXPECT_TRUE(service->resume());
        return service;
    };
    // The peer takes the offer at index n and the sender's end after it.
    auto complete = [](ScriptedTransport &transport, size_t n) {
        // Plays the whole of a session without changes: the offer is message n and the "end"
        // message n + 1. An ASSERT in here leaves just the lambda, not the test.
        auto offer = transport.sent(n);
        ASSERT_TRUE(offer);
        const std::string id = offer->get("session")->stringValue();
        transport.fromPeer("accept", id);
        auto end = transport.sent(n + 1);
        ASSERT_TRUE(end);
        ASSERT_EQ(step(*end), "end");
        transport.fromPeer("endAck", id);
    };

    auto transport = std::make_shared<ScriptedTransport>();
    auto service = start(transport);
    service->setNeedsResetSync();
    auto reset = transport->sent(0);
    ASSERT_TRUE(reset);
    ASSERT_TRUE(flag(*reset, "reset"));
    // The refusal fails the reset, and its request has to stay in the file. The service sends
    // nothing in reply, so the next offer is message 1.
    transport->fromPeer("refuse", reset->get("session")->stringValue());

    service->setHasChangesAvailable();
    auto delta = transport->sent(1);
    ASSERT_TRUE(delta);
    ASSERT_EQ(step(*delta), "start");
    // A plain session although a reset is still owed: the failed reset is not mixed into the new
    // request.
    ASSERT_FALSE(flag(*delta, "reset"));
    ASSERT_TRUE(waitUntil([&] { return stored("hasChanges"); }));
    complete(*transport, 1);
    ASSERT_TRUE(waitUntil([&] { return !stored("hasChanges"); }));
    // The success of the plain session clears its own mark and leaves that of the reset.
    EXPECT_TRUE(stored("needsReset"));
    // The first service is let go before the second is started on the same file.
    service.reset();

    auto restarted = std::make_shared<ScriptedTransport>();
    service = start(restarted);
    auto again = restarted->sent(0);
    ASSERT_TRUE(again) << "the failed reset was not asked for after the restart";
    EXPECT_TRUE(flag(*again, "reset"));
    // The second transport counts its messages from 0 again. This time the reset succeeds, and
    // that is what clears its mark.
    complete(*restarted, 0);
    EXPECT_TRUE(waitUntil([&] { return !stored("needsReset"); }));
}

// A batch's answer is of that batch: the peer's answer to the batch before,
// come again, neither confirms the one now waited for nor ends the session
// as done.
TEST(SYServiceBatches, AnAnswerToAnEarlierBatchConfirmsNotTheCurrentOne) {
    auto transport = std::make_shared<ScriptedTransport>();
    auto store = std::make_shared<Store>();
    // 70 changes fill one batch of 64 and leave 6 for a second, the smallest arrangement with an
    // earlier answer to repeat.
    for (int i = 0; i < 70; ++i) store->toSend.push_back("change " + std::to_string(i));
    auto service = SYService::createWithTransport(transport, kService, 0, /*master=*/true);
    service->setDelegateQueue(store, dispatch::Queue::createSerial("test.batches"));
    ASSERT_TRUE(service->resume());
    service->setHasChangesAvailable();
    auto offer = transport->sent(0);
    ASSERT_TRUE(offer);
    ASSERT_EQ(step(*offer), "start");
    const std::string id = offer->get("session")->stringValue();
    transport->fromPeer("accept", id);
    auto first = transport->sent(1);
    ASSERT_TRUE(first);
    ASSERT_EQ(step(*first), "batch");
    ASSERT_EQ(first->get("seq")->intValue(), 1);
    transport->fromPeer("batchAck", id, {{"seq", Value(int64_t{1})}, {"ok", Value(true)}});
    auto second = transport->sent(2);
    ASSERT_TRUE(second);
    ASSERT_EQ(step(*second), "batch");
    ASSERT_EQ(second->get("seq")->intValue(), 2);

    // The first batch's answer comes again while the second is waited for, then the second's own,
    // a failure. Taken for the second, the repeated one would end the session as done before the
    // failure was read.
    transport->fromPeer("batchAck", id, {{"seq", Value(int64_t{1})}, {"ok", Value(true)}});
    transport->fromPeer("batchAck", id, {{"seq", Value(int64_t{2})}, {"ok", Value(false)}});
    auto last = transport->sent(3);
    ASSERT_TRUE(last);
    EXPECT_EQ(step(*last), "end");
    EXPECT_TRUE(last->get("error")) << "the session was ended as done before its last batch was answered";
    auto ended = store->waitEnded();
    ASSERT_TRUE(ended && ended->second);
    EXPECT_EQ(ended->second->domain(), SYErrorDomain);
    EXPECT_EQ(ended->second->code(), SYErrorApplyFailed);
}

namespace {

// Holds the service's sends while the test says so, to keep a step of the
// service's running while the test does something else.
class HeldTransport : public ScriptedTransport {
  public:
    bool sendMessage(const Value &message, const Value::Dictionary &options, double timeout, std::string *identifier,
                     Error *error) override {
        {
            std::unique_lock lock(gate_);
            // Counts the sends that reached the gate and does not go down again. The message is
            // recorded after the gate opens, so until then sent() does not show it.
            ++waiting_;
            gateCv_.notify_all();
            gateCv_.wait(lock, [&] { return open_; });
        }
        // The gate's lock is released by now, so the base class takes its own without holding
        // both.
        return ScriptedTransport::sendMessage(message, options, timeout, identifier, error);
    }
    bool waitHolding(int n) {
        std::unique_lock lock(gate_);
        return gateCv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
    }
    void open() {
        // Opens for good: later sends pass straight through.
        std::lock_guard lock(gate_);
        open_ = true;
        gateCv_.notify_all();
    }

  private:
    std::mutex gate_;
    std::condition_variable gateCv_;
    int waiting_ = 0;
    bool open_ = false;
};

// Takes every session and notes whether each call came on its queue.
class QueueCheckingStore : public SYServiceDelegate {
  public:
    explicit QueueCheckingStore(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}
    bool serviceStartSessionError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &s,
                                  Error *) override {
        std::lock_guard lock(m_);
        // Noted here and judged in the test, so a call on the wrong thread is reported together
        // with the session it was for.
        calls_.emplace_back(s->identifier(), queue_->isCurrent());
        return true;
    }
    std::vector<std::pair<std::string, bool>> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }

  private:
    std::shared_ptr<dispatch::Queue> queue_;
    std::mutex m_;
    std::vector<std::pair<std::string, bool>> calls_;
};

}  // namespace

// A delegate given while the service is still at work on what came before
// is called only on its own queue, and only for what comes after.
TEST(SYServiceDelegateQueue, ADelegateGivenMidStepIsCalledOnlyOnItsQueue) {
    auto transport = std::make_shared<HeldTransport>();
    auto service = SYService::createWithTransport(transport, kService, 0, /*master=*/true);
    ASSERT_TRUE(service->resume());
    const Value::Dictionary offer{{"reset", Value(false)}, {"v", Value(int64_t{1})}};
    // With no delegate yet the first is refused, its refusal held on the way.
    transport->fromPeer("start", "before", offer);
    // The service is now in the middle of sending its refusal. The test gets this far because the
    // service answers on a thread of its own; sent from within fromPeer, the held message would
    // block the test before it could open the gate.
    ASSERT_TRUE(transport->waitHolding(1));
    transport->fromPeer("start", "queued", offer);

    auto queue = dispatch::Queue::createSerial("test.delegate");
    auto store = std::make_shared<QueueCheckingStore>(queue);
    // Given while "before" is being refused and "queued" waits behind it. It has to return without
    // waiting for that work, as the gate is opened after it.
    service->setDelegateQueue(store, queue);
    transport->open();
    auto first = transport->sent(0);
    auto second = transport->sent(1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(step(*first), "refuse");
    EXPECT_EQ(step(*second), "refuse") << "a session that came before the delegate reached it";

    transport->fromPeer("start", "after", offer);
    auto third = transport->sent(2);
    ASSERT_TRUE(third);
    EXPECT_EQ(step(*third), "accept");
    for (const auto &[id, onQueue] : store->calls()) EXPECT_TRUE(onQueue) << id << " was offered off the delegate's queue";
    // Just "after" may have reached the delegate. The loop above would pass on an empty list, so
    // the count also shows that the delegate was called at all.
    EXPECT_EQ(store->calls().size(), 1u);
}
