// The relay sync against a relay that the test plays: peers and their
// logs, sends in flight, failures and refusals, incoming messages, the
// bootstrap and the schema version a peer gets.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "platform/analytics/analytics.h"
#include "platform/callhistory/call_history_db.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_protocol.h"
#include "telephony/calllog/call_history_pb.h"
#include "telephony/calllog/merge_transactions.h"
#include "telephony/calllog/rly_sync.h"
#include "telephony/calllog/tests/calllog_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace ch = platform::callhistory;
namespace relay = platform::relay;
using namespace calllog_testing;
using corvel::testing::TempRoot;
using platform::Value;
using telephony::CHRLYServiceDelegate;
using telephony::TransactionList;

std::shared_ptr<relay::RLYDevice> device(const std::string &id, bool nearby, bool isDefault = true,
                                         const std::string &version = "1.0") {
    namespace p = relay::protocol;
    return relay::RLYDevice::createWithDictionary(Value(Value::Dictionary{{p::kDeviceID, id},
                                                                          {p::kDeviceName, "phone"},
                                                                          {p::kDeviceProductVersion, version},
                                                                          {p::kDeviceDefault, isDefault},
                                                                          {p::kDeviceNearby, nearby}}));
}

class FakeRelay : public telephony::CHRelayService {
  public:
    struct Sent {
        std::string id;
        Value message;
        std::string resource;
        std::optional<long> resourceVersion;
    };
    void addDelegateQueue(const std::shared_ptr<relay::RLYServiceDelegate> &, std::shared_ptr<platform::dispatch::Queue>) override {}
    void removeDelegate(const std::shared_ptr<relay::RLYServiceDelegate> &) override {}
    Devices devices() override { return devices_; }
    std::shared_ptr<relay::RLYDevice> deviceForFromID(const std::string &fromID) override {
        for (auto &d : devices_)
            if (relay::RLYCopyIDForDevice(*d) == fromID) return d;
        return nullptr;
    }
    bool sendMessage(const Value &message, const std::string &, int64_t, std::string *identifier,
                     platform::Error *error) override {
        return record({"", message, "", std::nullopt}, identifier, error);
    }
    bool sendResource(const std::string &path, const std::string &, int64_t, std::string *identifier,
                      platform::Error *error) override {
        return record({"", Value(), path, ch::CallHistoryDBManager::schemaVersionOfDatabaseAtLocation(path)},
                      identifier, error);
    }
    bool record(Sent sent, std::string *identifier, platform::Error *error) {
        if (refuse) {
            *error = platform::Error::make("relay", 1, "refused");
            return false;
        }
        sent.id = "send-" + std::to_string(sends.size());
        *identifier = sent.id;
        sends.push_back(sent);
        return true;
    }
    // The uniqueIds of a sent message's batch, in order.
    std::vector<std::string> idsOf(size_t index) {
        std::vector<std::string> out;
        auto batch = platform::protobuf::Message::createWithData<telephony::TransactionsPb>(
            *sends.at(index).message.get(telephony::kProtobufTransactionsKey)->asData());
        for (const auto &c : batch->calls()) out.push_back(c->uniqueId());
        return out;
    }
    Devices devices_;
    std::vector<Sent> sends;
    bool refuse = false;
};

class RlySyncTest : public ::testing::Test {
  protected:
    void start(const std::string &configuration, std::vector<std::shared_ptr<relay::RLYDevice>> devices) {
        platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain, telephony::kRLYConfigurationKey,
                                  Value(configuration));
        relay_->devices_ = std::move(devices);
        db_ = ch::CallHistoryDBClientHandle::createForClient();
        ASSERT_TRUE(db_);
        sync_ = CHRLYServiceDelegate::initWithDatabase(db_, relay_);
        ASSERT_TRUE(sync_);
    }
    std::shared_ptr<telephony::CHRLYPeerDevice> peer() { return sync_->peerDevices().begin()->second; }
    void update(TransactionList batch) {
        sync_->update(batch);
        sync_->executeSync([] {});
    }
    void result(size_t send, bool failed) {
        sync_->executeSync([&] {
            sync_->serviceAccountIdentifierDidSendWithSuccessError(
                nullptr, nullptr, relay_->sends.at(send).id, !failed,
                failed ? std::optional(platform::Error::make("relay", 9, "not delivered")) : std::nullopt);
        });
    }
    void nearby(bool isNearby) {
        relay_->devices_[0] = device(relay_->devices_[0]->uniqueIDOverride(), isNearby);
        sync_->executeSync([&] {
            sync_->serviceNearbyDevicesChanged(nullptr, isNearby ? relay_->devices_ : CHRLYServiceDelegate::Devices{});
        });
    }
    TransactionList batch(const std::string &id) { return {tx(ch::kTransactionTypeInsert, call(id))}; }

    TempRoot root_;
    std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
    std::shared_ptr<ch::CallHistoryDBClientHandle> db_;
    std::shared_ptr<CHRLYServiceDelegate> sync_;
};

TEST_F(RlySyncTest, AnAwayPeersBatchesWaitAndGoOutTogetherOnReturn) {
    start("RLYClient", {device("P", false)});
    update(batch("a"));
    update(batch("b"));
    EXPECT_TRUE(relay_->sends.empty());
    nearby(true);
    ASSERT_EQ(relay_->sends.size(), 1u);
    EXPECT_EQ(relay_->idsOf(0), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(relay_->sends[0].message.get(telephony::kConfigurationKey)->intValue(), telephony::kRlyEnabledClient);
    // Kept until the relay delivers them.
    EXPECT_EQ(peer()->txLog()->getTransactionCount(), 2u);
    result(0, false);
    EXPECT_EQ(peer()->txLog()->getTransactionCount(), 0u);
}

TEST_F(RlySyncTest, ABatchWaitsForTheSendInFlightAndAFailedBatchGoesFirst) {
    start("RLYClient", {device("P", true)});
    update(batch("a"));
    update(batch("b"));
    ASSERT_EQ(relay_->sends.size(), 1u);
    EXPECT_EQ(relay_->idsOf(0), std::vector<std::string>{"a"});
    result(0, true);
    EXPECT_FALSE(peer()->pendingTransactions());
    auto queued = peer()->txLog()->getTransactions();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(ch::unarchiveCall(queued[0]->record())->uniqueId(), "a");
    peer()->txLog()->readTransactionsProcessed(0);

    // Back after a while away: both go out, the failed one first.
    nearby(false);
    nearby(true);
    ASSERT_EQ(relay_->sends.size(), 2u);
    EXPECT_EQ(relay_->idsOf(1), (std::vector<std::string>{"a", "b"}));
    update(batch("c"));
    result(1, false);
    ASSERT_EQ(relay_->sends.size(), 3u);
    EXPECT_EQ(relay_->idsOf(2), std::vector<std::string>{"c"});
}

// The uniqueIds of what a log holds, read in batches until a read comes
// back empty (a damaged record ends a read, the next goes on after it).
std::vector<std::string> idsIn(telephony::TransactionLog &log) {
    std::vector<std::string> out;
    for (auto read = log.getTransactions(); !read.empty(); read = log.getTransactions())
        for (const auto &t : read) out.push_back(ch::unarchiveCall(t->record())->uniqueId());
    return out;
}

TEST_F(RlySyncTest, AFailedBatchGoesBeforeEveryRecordTheLogHeldEvenPastADamagedOne) {
    start("RLYClient", {device("P", true)});
    update(batch("a"));
    update(batch("b"));
    // A whole record that does not decode, then one more queued after it.
    const platform::Bytes damaged{3, 0, 0, 0, 'x', 'y', 'z'};
    std::ofstream(peer()->txLog()->path(), std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char *>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
    update(batch("c"));
    result(0, true);
    EXPECT_EQ(idsIn(*peer()->txLog()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RlySyncTest, ASendTheRelayRefusesIsQueuedAndHoldsNothingBack) {
    start("RLYClient", {device("P", true)});
    relay_->refuse = true;
    update(batch("a"));
    EXPECT_FALSE(peer()->pendingTransactions());
    EXPECT_EQ(peer()->txLog()->getTransactionCount(), 1u);
    relay_->refuse = false;
    update(batch("b"));
    ASSERT_EQ(relay_->sends.size(), 1u);
    EXPECT_EQ(relay_->idsOf(0), std::vector<std::string>{"b"});
    result(0, false);
    ASSERT_EQ(relay_->sends.size(), 2u);
    EXPECT_EQ(relay_->idsOf(1), std::vector<std::string>{"a"});
}

TEST_F(RlySyncTest, IncomingMessagesThatAreMergedAndThoseThatAreDropped) {
    start("RLYServer", {device("P", true), device("Q", true, false)});
    std::atomic<int> merges{0};
    auto token = platform::notify::Center::defaultCenter().addObserver(
        std::string(telephony::kCallHistoryMergeRemoteTransactionsNotification), nullptr, nullptr,
        [&](const platform::notify::Notification &) { ++merges; });
    const platform::Bytes good = telephony::CHMessageFromTransactions(batch("x"))->data();
    platform::Bytes broken = good;
    broken.push_back(0x0a);
    broken.push_back(0x09);
    const std::string P = relay::RLYCopyIDForDevice(*relay_->devices_[0]);
    const std::string Q = relay::RLYCopyIDForDevice(*relay_->devices_[1]);
    struct Case {
        const char *what;
        Value data, configuration;
        std::string from;
        bool merged;
    } cases[] = {
        {"from the default paired device", Value(good), Value(int64_t{2}), P, true},
        {"the configuration as a string", Value(good), Value("1"), P, false},
        {"server to server", Value(good), Value(int64_t{1}), P, false},
        {"from another device", Value(good), Value(int64_t{2}), Q, false},
        {"a batch that does not decode", Value(broken), Value(int64_t{2}), P, false},
        {"no data", Value("x"), Value(int64_t{2}), P, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int before = merges;
        sync_->executeSync([&] {
            sync_->handleMessageFromID(Value(Value::Dictionary{{telephony::kProtobufTransactionsKey, c.data},
                                                               {telephony::kConfigurationKey, c.configuration}}),
                                       c.from);
        });
        EXPECT_EQ(merges - before, c.merged ? 1 : 0);
    }
    platform::notify::Center::defaultCenter().removeObserver(token);
}

TEST_F(RlySyncTest, ADisabledSyncSendsAndTakesNothing) {
    start("RLYSomethingElse", {device("P", true)});
    EXPECT_EQ(sync_->configuration(), telephony::kRlyDisabled);
    update(batch("a"));
    EXPECT_TRUE(relay_->sends.empty());
}

TEST_F(RlySyncTest, TheBootstrapCopyHasTheSchemaOfThePeersVersion) {
    const std::pair<const char *, long> cases[] = {
        {"2.2", ch::kCHDatabaseVersionQuibBefore3},
        {"3.0", ch::kCHDatabaseVersionQuib3AndLater},
        {"10.1", ch::kCHDatabaseVersionQuib3AndLater},
        {"", ch::kCHDatabaseVersionQuibBefore3},
    };
    for (const auto &[version, schema] : cases) {
        SCOPED_TRACE(version);
        TempRoot root;
        relay_ = std::make_shared<FakeRelay>();
        start("RLYServer", {device("P", true, true, version)});
        ASSERT_TRUE(db_->createCallRecordErrorSave(call("A"), nullptr, true));
        EXPECT_EQ(peer()->getDatabaseVersionToDowngrateTo(), schema);
        sync_->startInitialSync();
        ASSERT_EQ(relay_->sends.size(), 1u);
        EXPECT_EQ(relay_->sends[0].resourceVersion, schema);
        EXPECT_EQ(peer()->status(), telephony::kCHRlyStatusBootstrap);
        EXPECT_EQ(sync_->bootstrappedDeviceUuids(), std::vector<std::string>{"P"});
    }
}

TEST_F(RlySyncTest, AFailedBootstrapReturnsToUnavailableAndAnUnregisteredPeerIsForgotten) {
    start("RLYServer", {device("P", true)});
    sync_->startInitialSync();
    ASSERT_EQ(relay_->sends.size(), 1u);
    EXPECT_TRUE(peer()->holdsOSTransaction());
    result(0, true);
    EXPECT_EQ(peer()->status(), telephony::kCHRlyStatusUnavailable);
    EXPECT_FALSE(peer()->holdsOSTransaction());
    platform::analytics::flush();
    auto reported = platform::analytics::events(telephony::kCHBootstrapFailureEvent);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].get("code") ? reported[0].get("code")->intValue() : -1, 9);

    sync_->executeSync([&] { sync_->serviceDevicesChanged(nullptr, {}); });
    EXPECT_TRUE(sync_->peerDevices().empty());
    EXPECT_TRUE(sync_->bootstrappedDeviceUuids().empty());
}

TEST_F(RlySyncTest, ABatchInFlightWhenTheBootstrapStartsGoesOutAfterIt) {
    start("RLYServer", {device("P", true)});
    update(batch("a"));
    ASSERT_EQ(relay_->sends.size(), 1u);
    sync_->startInitialSync();
    ASSERT_EQ(relay_->sends.size(), 2u);
    result(1, false);
    EXPECT_EQ(peer()->status(), telephony::kCHRlyStatusAvailable);
    ASSERT_EQ(relay_->sends.size(), 3u);
    EXPECT_EQ(relay_->idsOf(2), std::vector<std::string>{"a"});
    result(2, false);
    EXPECT_EQ(peer()->txLog()->getTransactionCount(), 0u);
    EXPECT_FALSE(peer()->pendingTransactions());
}

TEST_F(RlySyncTest, AClientTakesABootstrapDatabaseOnlyFromTheDefaultPairedDevice) {
    start("RLYClient", {device("P", true), device("Q", true, false)});
    auto other = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(root_.path() + "/phone.db");
    ASSERT_TRUE(other->createCallRecordErrorSave(call("phone-call"), nullptr, true));
    const std::string path = other->path();
    other.reset();  // the phone's copy is one whole file
    sync_->executeSync([&] {
        sync_->serviceAccountIncomingResourceAtURLFromIDContext(
            nullptr, nullptr, path, relay::RLYCopyIDForDevice(*relay_->devices_[1]), nullptr);
    });
    EXPECT_EQ(db_->callCount(), 0u);
    sync_->executeSync([&] {
        sync_->serviceAccountIncomingResourceAtURLFromIDContext(
            nullptr, nullptr, path, relay::RLYCopyIDForDevice(*relay_->devices_[0]), nullptr);
    });
    EXPECT_TRUE(db_->fetchCallWithUniqueId("phone-call"));
}

}  // namespace
