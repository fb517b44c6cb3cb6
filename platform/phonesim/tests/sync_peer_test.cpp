// The simulated phone's sync peer against a wrist's sync service over the
// relay daemon's server, in one process.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include "platform/companionsync/sy_service.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/phonesim/simulated_phone.h"
#include "platform/phonesim/sync_peer.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/server/relay_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::companionsync;
using namespace std::chrono_literals;
using corvel::testing::waitUntil;

constexpr const char *kService = "com.ovrin.private.test.phone-sync";

// The text serves as both the object's identifier and its content, so two changes with equal text
// name the same object.
class TextChange : public SYChange {
  public:
    TextChange(std::string text, SYChangeType type) : text_(std::move(text)), type_(type) {}
    std::string objectIdentifier() const override { return text_; }
    SYChangeType changeType() const override { return type_; }
    const std::string &text() const { return text_; }

  private:
    std::string text_;
    SYChangeType type_;
};

class TextSerializer : public SYSerializer {
  public:
    // A change of another class fails the cast and yields nullopt instead of bytes. The type is
    // not written into the bytes, so it has to reach the other side separately.
    std::optional<Bytes> dataFromChange(const std::shared_ptr<SYChange> &c) override {
        auto t = std::dynamic_pointer_cast<TextChange>(c);
        if (!t) return std::nullopt;
        return Bytes(t->text().begin(), t->text().end());
    }
    // Rebuilds the change from its bytes and the type the caller passes in: the single byte of "a"
    // with SYChangeTypeAdd becomes an add of "a".
    std::shared_ptr<SYChange> changeFromDataOfType(const Bytes &d, SYChangeType type) override {
        return std::make_shared<TextChange>(std::string(d.begin(), d.end()), type);
    }
};

// The wrist's side: it takes every session and keeps what they bring.
class WristStore : public SYServiceDelegate, public SYSessionDelegate, public std::enable_shared_from_this<WristStore> {
  public:
    // Runs once, inside the next apply. Set it before the phone sends anything: the assignment in
    // the test takes no lock, while the apply reads it on the delegate queue.
    std::function<void()> whileApplying;

    bool serviceStartSessionError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &s,
                                  Error *) override {
        // shared_from_this needs the store to be owned by a shared_ptr already, which is why the
        // tests build it with make_shared. The session has its delegate and serializer before the
        // return value accepts it.
        s->setDelegate(shared_from_this());
        s->setSerializer(std::make_shared<TextSerializer>());
        return true;
    }
    int64_t syncSessionEnqueueChangesError(const std::shared_ptr<SYSession> &, const SYEnqueue &, Error *) override {
        // The wrist has nothing of its own to send, so it reports the end at once without
        // enqueuing a change.
        return SYChangeEnqueueDone;
    }
    void syncSessionApplyChangesCompletion(const std::shared_ptr<SYSession> &,
                                           const std::vector<std::shared_ptr<SYChange>> &changes,
                                           SYApplyCompletion done) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(m);
            for (auto &c : changes)
                if (auto t = std::dynamic_pointer_cast<TextChange>(c)) received.push_back(t->text());
            // The hook is taken out under the lock but called after it is released, so it may use
            // the store itself. A moved-from std::function has an unspecified state; clearing it
            // is what keeps the hook from running again for the next batch.
            hook = std::move(whileApplying);
            whileApplying = nullptr;
        }
        // The hook runs before done, so whatever it sends is handed over while the phone's session
        // still waits for this apply to complete.
        if (hook) hook();
        done(true, std::nullopt);
    }
    bool syncSessionResetDataStoreWithError(const std::shared_ptr<SYSession> &, Error *) override { return true; }
    void serviceSessionEndedError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &,
                                  const std::optional<Error> &) override {}

    // Returns a copy made under the lock, as the test thread polls while the delegate queue
    // appends.
    std::vector<std::string> got() {
        std::lock_guard lock(m);
        return received;
    }

  private:
    std::mutex m;
    std::vector<std::string> received;
};

// Runs the relay server, the wrist's registry and the phone in one process and pairs them before
// each test. The tests then add the two sync ends themselves: the peer on the phone, and the
// wrist's service through startWrist.
class PhoneSyncPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        // The last argument 0 keeps a value that the environment already holds.
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 0);
        setenv("CORVEL_NOTIFYD_IDLE_SECONDS", "2", 0);
        // Entitlements are keyed by executable path. Both ends live in this one program, so its
        // single entry carries the client's and pairing entitlements as well as the phone link's.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::canonical("/proc/self/exe").string(),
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
        // Advertising reports through a callback, so the promise holds the test until it has
        // begun. An empty optional means success, hence ASSERT_FALSE, and only after that is the
        // out-of-band key read.
        std::promise<std::optional<Error>> begun;
        registry->beginOutOfBandPairingWithNameCompletion("sync", [&](const std::optional<Error> &e) { begun.set_value(e); });
        ASSERT_FALSE(begun.get_future().get());
        ASSERT_TRUE(phone->pairWithOutOfBandKey(*registry->outOfBandKey(), 10s, &error)) << error.description();
        // The phone's call returning says nothing of the registry, which is waited for separately
        // so that the wrist's side also counts as paired when a test starts.
        ASSERT_TRUE(waitUntil([&] { return registry->isPaired(); }));
    }

    // Releases the sync ends first, then the phone and registry, and cancels the server last, so
    // none of them loses the server while still held here. It also runs when SetUp stopped early,
    // when the server may be null.
    void TearDown() override {
        wrist.reset();
        peer.reset();
        phone.reset();
        registry.reset();
        if (server) server->cancel();
    }

    // The wrist's side of the service, keeping what the phone sends in the store.
    void startWrist(const std::shared_ptr<WristStore> &store) {
        Error error;
        auto transport = SYRelayTransportCreateWithRegistry(kService, registry, &error);
        ASSERT_TRUE(transport) << error.description();
        wrist = SYService::createWithTransport(transport, kService, 0, false);
        // Delegate and queue are set before resume, so a session that arrives at once finds a
        // store to take it. The serial queue delivers the callbacks one at a time, which keeps the
        // received order meaningful.
        wrist->setDelegateQueue(store, dispatch::Queue::createSerial("test.sync"));
        ASSERT_TRUE(wrist->resume(&error)) << error.description();
    }

    // Declared first and so destroyed last, after the members that were given paths inside it.
    corvel::testing::TempRoot root;
    std::shared_ptr<relay::server::RelayServer> server;
    std::shared_ptr<pairing::TRPairedDeviceRegistry> registry;
    std::shared_ptr<phonesim::SimulatedPhone> phone;
    std::shared_ptr<phonesim::SyncPeer> peer;
    std::shared_ptr<SYService> wrist;
};

// The identifier and the payload both come from the text, matching what TextSerializer reads back:
// change("a") has the identifier "a" and one byte of data.
phonesim::RawChange change(const std::string &text) {
    return {SYChangeTypeAdd, text, Bytes(text.begin(), text.end())};
}

// Changes given while the phone's session still runs go in a session of
// their own: the session under way neither takes them up part way nor
// drops them as it ends.
TEST_F(PhoneSyncPeer, ChangesSentWhileASessionRunsFollowInTheirOwn) {
    peer = phonesim::SyncPeer::create(phone, kService, true, root.path() + "/phone/sync");
    auto store = std::make_shared<WristStore>();
    ASSERT_NO_FATAL_FAILURE(startWrist(store));

    // The capture copies the shared_ptr, so the hook does not depend on the fixture's member. It
    // fires while a and b are being applied, which places the second send inside the first
    // session.
    store->whileApplying = [peer = peer] { peer->send({change("c"), change("d"), change("e")}, false); };
    peer->send({change("a"), change("b")}, false);
    EXPECT_TRUE(waitUntil([&] { return store->got().size() >= 5; }, 20s)) << "the later changes were never sent";
    // Comparing the whole list checks the order and would also show a repeated change, which the
    // count of 2 + 3 = 5 alone would not.
    EXPECT_EQ(store->got(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // One session for a and b, one for c, d and e. This is waited for because the store records
    // changes before it calls done, so the second session may still be running when the fifth text
    // is seen.
    EXPECT_TRUE(waitUntil([&] { return peer->sessions().size() == 2; }));
}

// Changes sent one after another, before any session took the first, all
// reach the wrist: the later ones follow the earlier, never replace them.
TEST_F(PhoneSyncPeer, ChangesSentOneAfterAnotherAreAllSent) {
    peer = phonesim::SyncPeer::create(phone, kService, true, root.path() + "/phone/sync");
    auto store = std::make_shared<WristStore>();
    ASSERT_NO_FATAL_FAILURE(startWrist(store));

    // Nothing is waited for between the three sends, so the later ones can find the first still
    // pending. How many sessions carry them is left open; only the texts and their order are
    // checked.
    peer->send({change("a"), change("b")}, false);
    peer->send({change("c")}, false);
    peer->send({change("d")}, false);
    EXPECT_TRUE(waitUntil([&] { return store->got().size() >= 4; }, 20s)) << store->got().size() << " arrived";
    EXPECT_EQ(store->got(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
