// The voicemail service over a real IPC listener in process: requests,
// pushes, the peer set, entitlement, and the store delegate's writes of
// what the phone syncs; the pending changes for the phone across a restart.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/companionsync/sy_service.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/paths/paths.h"
#include "telephony/voicemail/telephony_utilities.h"
#include "telephony/voicemail/voicemail_service.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
using telephony::TPHMutableVoicemailDb;
using telephony::TPHVoicemail;

// A sync transport with no paired phone: sessions never start.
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

std::shared_ptr<platform::companionsync::SYService> unpairedService() {
    return platform::companionsync::SYService::createWithTransport(std::make_shared<UnpairedTransport>(),
                                                                   telephony::kVoicemailSyncServiceName, 0, false);
}

// A client of the service that counts the pushes it hears.
class Client {
  public:
    Client() {
        connection_ = platform::ipc::Connection::createForService(telephony::kVoicemailServiceName, nullptr);
        // Events may come after the client is gone: they count into shared state.
        connection_->setEventHandler([counter = pushes_](const Value &event) {
            const Value *type = event.get("request_type");
            if (type && type->stringValue() == "vmdbDidChange") ++*counter;
        });
        connection_->activate();
        connection_->send(Value(Value::Dictionary{}));
    }
    ~Client() { connection_->cancel(); }
    Value ask(Value::Dictionary request) { return connection_->sendWithReplySync(Value(std::move(request)), 5s); }
    void send(Value::Dictionary request) { connection_->send(Value(std::move(request))); }
    void close() { connection_->cancel(); }
    const std::shared_ptr<platform::ipc::Connection> &connection() const { return connection_; }
    int pushes() const { return *pushes_; }

  private:
    std::shared_ptr<std::atomic<int>> pushes_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<platform::ipc::Connection> connection_;
};

TPHVoicemail voicemail(int64_t id, double date, int32_t flags = 2) {
    TPHVoicemail v;
    v.voicemailNumber = id + 100;
    v.identifier = id;
    v.date = date;
    v.sender = "caller " + std::to_string(id);
    v.flags = flags;
    return v;
}

class VoicemailServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { start(true); }
    void TearDown() override {
        if (listener) listener->cancel();
    }
    void start(bool entitled) {
        const std::string self = fs::canonical("/proc/self/exe").string();
        Value::Dictionary entitlements;
        if (entitled) entitlements[telephony::kVoicemailServiceEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self, entitlements}}));
        db = TPHMutableVoicemailDb::create();
        peers = std::make_shared<telephony::TikoTelephonyUtilitiesSubscriber>();
        delegate = std::make_shared<telephony::VoicemailStoreDelegate>(db, peers);
        delegate->setNotifier(std::make_shared<telephony::TPHVoicemailNotifier>(delegate));
        replication = telephony::VoicemailQuibReplication::create(db, unpairedService());
        replication->setSyncServiceRemoteDelegate(delegate);
        platform::Error error;
        listener = platform::ipc::Listener::create(telephony::kVoicemailServiceName, nullptr, &error);
        ASSERT_TRUE(listener) << error.description();
        listener->setEventHandler(telephony::VoicemailServiceListenerHandler({db, replication}, peers));
        listener->activate();
    }
    // A voicemail from the phone, with its recording.
    bool phoneAdds(TPHVoicemail v, bool body = true) {
        if (body) {
            v.hasVoicemailBody = true;
            v.voicemailBody = platform::telephony::TPHVoicemailBody{v.voicemailNumber, platform::Bytes(64, 7)};
        }
        return delegate->syncSessionVoicemailAdded(std::make_shared<TPHVoicemail>(v));
    }
    std::string recording(int64_t number) const { return root.resolve(telephony::TPHVoicemailRecordingPath(number)); }

    TempRoot root;
    std::shared_ptr<TPHMutableVoicemailDb> db;
    std::shared_ptr<telephony::TikoTelephonyUtilitiesSubscriber> peers;
    std::shared_ptr<telephony::VoicemailStoreDelegate> delegate;
    std::shared_ptr<telephony::VoicemailQuibReplication> replication;
    std::shared_ptr<platform::ipc::Listener> listener;
};

TEST_F(VoicemailServiceTest, AnswersCountAndTheNthNewestFirst) {
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(phoneAdds(voicemail(i, 10.0 * i)));
    Client client;
    Value count = client.ask({{"request_type", Value("vmdbCount")}});
    EXPECT_EQ(count.get("arg0") ? count.get("arg0")->intValue() : -1, 3);

    struct Case {
        const char *name;
        Value::Dictionary request;
        int64_t identifier;
    };
    const Case cases[] = {
        {"first", {{"request_type", Value("vmdbGetNth")}, {"arg0", Value(int64_t(0))}}, 3},
        {"last", {{"request_type", Value("vmdbGetNth")}, {"arg0", Value(int64_t(2))}}, 1},
        {"beyond", {{"request_type", Value("vmdbGetNth")}, {"arg0", Value(int64_t(3))}}, 0},
        {"negative", {{"request_type", Value("vmdbGetNth")}, {"arg0", Value(int64_t(-4))}}, 3},
        {"missing", {{"request_type", Value("vmdbGetNth")}}, 3},
        {"not an integer", {{"request_type", Value("vmdbGetNth")}, {"arg0", Value("2")}}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Value reply = client.ask(c.request);
        auto record = TPHVoicemail::voicemailWithMessage(reply);
        EXPECT_EQ(record->identifier, c.identifier);
        if (c.identifier == 0) {
            EXPECT_EQ(*record, TPHVoicemail());
        }
    }
    Value wrong = client.ask({{"request_type", Value("VMDBCount")}});
    EXPECT_EQ(wrong.get("errorRequestType") ? wrong.get("errorRequestType")->stringValue() : "",
              "Unrecognized request_type in request");
    // The phone's recordings are stored under names of the daemon's.
    EXPECT_EQ(db->getById(2)->dataPath, "/var/mobile/Library/Voicemail/102.amr");
    EXPECT_TRUE(fs::exists(recording(102)));
}

TEST_F(VoicemailServiceTest, MarksPushToTheRequesterAndQueueForThePhone) {
    ASSERT_TRUE(phoneAdds(voicemail(1, 10)));
    ASSERT_TRUE(phoneAdds(voicemail(2, 20)));
    Client marker, other;
    ASSERT_TRUE(waitUntil([&] { return peers->peerCount() == 2; }));

    Value::Dictionary read = db->getById(1)->asNbxObject().asDictionary() ? *db->getById(1)->asNbxObject().asDictionary()
                                                                           : Value::Dictionary{};
    read["request_type"] = Value("vmdbMarkRead");
    marker.send(read);
    ASSERT_TRUE(waitUntil([&] { return marker.pushes() == 1; }));
    EXPECT_EQ(db->getById(1)->flags, 3);

    Value::Dictionary trash = *db->getById(2)->asNbxObject().asDictionary();
    trash["request_type"] = Value("vmdbMarkTrash");
    trash["vmDataPath"] = Value(root.path() + "/precious");  // not what is stored: ignored
    std::ofstream(root.path() + "/precious") << "keep";
    marker.send(trash);
    ASSERT_TRUE(waitUntil([&] { return marker.pushes() == 2; }));
    Value count = marker.ask({{"request_type", Value("vmdbCount")}});
    EXPECT_EQ(count.get("arg0")->intValue(), 1);
    EXPECT_FALSE(fs::exists(recording(102)));
    EXPECT_TRUE(fs::exists(root.path() + "/precious"));
    EXPECT_EQ(other.pushes(), 0);

    auto pending = replication->pendingSyncChanges();
    ASSERT_TRUE(waitUntil([&] { return (pending = replication->pendingSyncChanges()).size() == 2; }));
    EXPECT_EQ(pending[0].get("SYNC_CHANGE_TYPE")->intValue(), 2);
    EXPECT_EQ(pending[1].get("SYNC_CHANGE_TYPE")->intValue(), 3);
    EXPECT_EQ(TPHVoicemail::voicemailWithMessage(*pending[0].get("SYNC_CHANGE_ITEM"))->flags, 3);

    // They wait for the phone across a restart.
    listener->cancel();
    replication.reset();
    auto again = telephony::VoicemailQuibReplication::create(db, unpairedService());
    EXPECT_EQ(again->pendingSyncChanges().size(), 2u);
}

TEST_F(VoicemailServiceTest, SyncedVoicemailsReachEveryPeerThatIsStillThere) {
    Client a, b, gone;
    // An empty dictionary gets no reply and makes the sender a peer.
    Value none = a.connection()->sendWithReplySync(Value(Value::Dictionary{}), 300ms);
    EXPECT_TRUE(platform::ipc::isErrorEvent(none));
    ASSERT_TRUE(waitUntil([&] { return peers->peerCount() == 3; }));
    gone.close();
    ASSERT_TRUE(waitUntil([&] { return peers->peerCount() == 2; }));

    ASSERT_TRUE(phoneAdds(voicemail(1, 10)));
    ASSERT_TRUE(waitUntil([&] { return a.pushes() == 1 && b.pushes() == 1; }));
    // Without its recording available, a voicemail is not announced.
    ASSERT_TRUE(phoneAdds(voicemail(2, 20, 0)));
    ASSERT_TRUE(phoneAdds(voicemail(3, 30), false));
    // Updated with the trash flag: deleted with its recording, announced first.
    TPHVoicemail update = voicemail(1, 10, 2 | 8);
    ASSERT_TRUE(delegate->syncSessionVoicemailUpdated(std::make_shared<TPHVoicemail>(update)));
    EXPECT_FALSE(db->getById(1));
    EXPECT_FALSE(fs::exists(recording(101)));
    ASSERT_TRUE(delegate->syncSessionVoicemailDeleted(std::make_shared<TPHVoicemail>(voicemail(2, 20))));
    ASSERT_TRUE(waitUntil([&] { return a.pushes() == 3 && b.pushes() == 3; }));
    EXPECT_EQ(db->count(), 1u);
    EXPECT_EQ(gone.pushes(), 0);
}

TEST_F(VoicemailServiceTest, AFailedWriteFailsTheBatch) {
    fs::create_directories(recording(105));  // where the recording should go
    std::promise<bool> acknowledged;
    auto change = [](int64_t id, int32_t flags) {
        TPHVoicemail v = voicemail(id, id);
        v.flags = flags;
        v.hasVoicemailBody = true;
        v.voicemailBody = platform::telephony::TPHVoicemailBody{v.voicemailNumber, platform::Bytes(8, 1)};
        return std::make_shared<platform::telephony::TPHVMSyncChange>(platform::companionsync::SYChangeTypeAdd,
                                                                       std::make_shared<TPHVoicemail>(v));
    };
    replication->syncSessionApplyChangesCompletion(nullptr, {change(4, 2), change(5, 2)},
                                                   [&](bool ok, const auto &) { acknowledged.set_value(ok); });
    EXPECT_FALSE(acknowledged.get_future().get());
    EXPECT_TRUE(db->getById(4));
}

TEST(VoicemailServiceEntitlement, AnUnentitledClientGetsNothing) {
    TempRoot root;
    const std::string self = fs::canonical("/proc/self/exe").string();
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self, {}}}));
    auto db = TPHMutableVoicemailDb::create();
    auto peers = std::make_shared<telephony::TikoTelephonyUtilitiesSubscriber>();
    auto listener = platform::ipc::Listener::create(telephony::kVoicemailServiceName, nullptr);
    ASSERT_TRUE(listener);
    listener->setEventHandler(telephony::VoicemailServiceListenerHandler({db, nullptr}, peers));
    listener->activate();
    Client client;
    Value reply = client.ask({{"request_type", Value("vmdbCount")}});
    EXPECT_TRUE(platform::ipc::isErrorEvent(reply));
    EXPECT_EQ(peers->peerCount(), 0u);
    EXPECT_EQ(db->count(), 0u);  // the store is set up before its root goes
    listener->cancel();
}

TEST(TelephonyUtilities, NamesAndFilters) {
    telephony::TPHSetProcessName("/usr/libexec/callrelayd");
    EXPECT_EQ(telephony::TPHProcessName(), "callrelayd");
    telephony::TPHSetProcessName("tool");
    EXPECT_EQ(telephony::TPHProcessName(), "tool");
    const std::pair<uint32_t, const char *> reasons[] = {
        {0, "local disconnection"}, {19, "network unsupported"}, {20, "unknown reason"},
        {21, "filtered-out"},       {24, "avhostd crashed"},     {25, "unknown reason"}};
    for (auto [reason, text] : reasons) EXPECT_EQ(telephony::TPHDisconnectReasonText(reason), text);

    // Ties go to the earlier element.
    const std::vector<int> values{3, 9, 9};
    auto max = telephony::TPHArrayMax<int>(values, [](const int &a, const int &b) { return a > b; });
    EXPECT_EQ(max, 9);
    EXPECT_FALSE(telephony::TPHArrayMax<int>({}, [](const int &, const int &) { return true; }));
    EXPECT_FALSE(telephony::TPHArrayFirstObjectPassingTest<int>({}, [](const int &) { return true; }));
    EXPECT_FALSE(telephony::TPHArrayHasObjectPassingTest<int>({}, [](const int &) { return true; }));
    EXPECT_EQ(telephony::TPHArrayObjectsPassingTest<int>(values, [](const int &v) { return v > 5; }),
              (std::vector<int>{9, 9}));
    EXPECT_EQ((telephony::TPHArrayMap<int, int>(values, [](const int &v) { return v + 1; })),
              (std::vector<int>{4, 10, 10}));
}

// Idle blocks run on the main thread one per idle moment, oldest first; a
// debounced action runs once, after the last call.
TEST(TelephonyUtilities, IdleBlocksAndDebounce) {
    auto &loop = platform::dispatch::RunLoop::main();
    std::vector<std::string> order;
    telephony::performBlockAtIdle([&] {
        order.push_back("1");
        loop.perform([&] { order.push_back("between"); });
    });
    telephony::performBlockAtIdle([&] { order.push_back("2"); });
    telephony::performBlockAtIdle([&] {
        order.push_back("3");
        loop.stop();
    });
    EXPECT_EQ(loop.runFor(10s), platform::dispatch::RunLoop::RunResult::Stopped);
    EXPECT_EQ(order, (std::vector<std::string>{"1", "between", "2", "3"}));
    EXPECT_EQ(telephony::TPHPendingIdleBlockCount(), 0u);

    telephony::TPHDebouncer debouncer;
    int runs = 0;
    for (int i = 0; i < 3; ++i)
        debouncer.tph_debounce("reload", 0.05, [&] {
            ++runs;
            loop.stop();
        });
    EXPECT_EQ(loop.runFor(10s), platform::dispatch::RunLoop::RunResult::Stopped);
    EXPECT_EQ(runs, 1);

    EXPECT_EQ(telephony::tph_localizedUppercaseString("straße"), "STRASSE");
    EXPECT_EQ(telephony::TPHFixedNumber(), 1413);
    EXPECT_FALSE(telephony::TPHAlwaysFalse());
}

// A delay of ages is waited out, and one that is no number is no wait; the
// conversion to the queue's time never wraps either into the past.
TEST(TelephonyUtilities, ADebounceDelayOfAgesOrNoNumberIsHeldToItsRange) {
    auto &loop = platform::dispatch::RunLoop::main();
    static telephony::TPHDebouncer debouncer;  // the wait of ages outlives the test
    static bool agesRan = false;
    debouncer.tph_debounce("ages", 1e300, [] { agesRan = true; });
    bool noNumberRan = false;
    debouncer.tph_debounce("no number", std::nan(""), [&] {
        noNumberRan = true;
        loop.stop();
    });
    EXPECT_EQ(loop.runFor(10s), platform::dispatch::RunLoop::RunResult::Stopped);
    EXPECT_TRUE(noNumberRan);
    loop.runFor(50ms);
    EXPECT_FALSE(agesRan);
}

}  // namespace
