// Call history between the wrist and the simulated phone over the real
// relay: the test hosts the relay sync and the merge in its process, as
// CallLedgerMirror does, and sends and reads as the phone.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/callhistory/call_history.h"
#include "platform/callhistory/call_history_db.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "telephony/calllog/call_history_pb.h"
#include "telephony/calllog/merge_transactions.h"
#include "telephony/calllog/rly_sync.h"
#include "tests/e2e/callhistory/relayed_calls.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ch = platform::callhistory;
using namespace std::chrono_literals;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
using telephony::TransactionList;

ch::CHRecentCall makeCall(const std::string &id, uint32_t status, double date = 1000) {
    ch::CHRecentCall call;
    call.setUniqueId(id);
    call.setCallerId(std::string("+15551234"));
    call.setDate(date);
    call.setCallStatus(status);
    call.setCallType(ch::kCHCallTypeTelephony);
    call.setCallCategory(ch::kCHCallCategoryAudio);
    call.setServiceProvider(std::string(ch::kCHServiceProviderTelephony));
    return call;
}

TransactionList batch(const std::string &id, uint32_t status = ch::kCHCallStatusConnectedOutgoing, double date = 1000) {
    return {ch::transactionWithCall(ch::kTransactionTypeInsert, makeCall(id, status, date))};
}

class CallHistoryE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[platform::relay::kTRRegistryEntitlement] = Value(true);
        self[platform::relay::kTRPairingEntitlement] = Value(true);
        self[platform::relay::kRLYClientEntitlement] = Value(true);
        self[platform::relay::kRLYServicesEntitlement] =
            Value(Value::Array{Value(telephony::kCallHistorySyncServiceName)});
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        applied = platform::notify::Center::defaultCenter().addObserver(
            std::string(telephony::kCallHistoryRemoteTransactionsAppliedNotification), nullptr, nullptr,
            [this](const platform::notify::Notification &n) {
                std::lock_guard lock(mutex);
                results.push_back(n.userInfo);
            });
    }
    void TearDown() override {
        platform::notify::Center::defaultCenter().removeObserver(applied);
        sync.reset();
        merge.reset();
        paired.stop();
    }
    // The host: the store, the merge and the relay sync.
    void host(const char *configuration) {
        platform::prefs::setValue(telephony::kCallLedgerMirrorPreferencesDomain, telephony::kRLYConfigurationKey,
                                  Value(configuration));
        db = ch::CallHistoryDBClientHandle::createForClient();
        ASSERT_TRUE(db);
        merge = telephony::MergeTransactions::initWithDatabaseAndInteractionManager(db, nullptr);
        sync = telephony::CHRLYServiceDelegate::initWithDatabase(db);
        ASSERT_TRUE(sync);
        ASSERT_TRUE(waitUntil([&] { return sync->peerDevices().size() == 1; }));
    }
    std::shared_ptr<telephony::CHRLYPeerDevice> peer() { return sync->peerDevices().begin()->second; }
    // The peer's state is the sync's, read on its queue.
    int32_t peerStatus() { return sync->executeSyncWithResult([&] { return peer()->status(); }); }
    bool peerHasPending() {
        return sync->executeSyncWithResult([&] { return peer()->pendingTransactions().has_value(); });
    }
    bool phoneSends(const TransactionList &transactions, int64_t configuration = telephony::kRlyEnabledServer) {
        Value message(Value::Dictionary{
            {telephony::kProtobufTransactionsKey, telephony::CHMessageFromTransactions(transactions)->data()},
            {telephony::kConfigurationKey, configuration}});
        return paired.phone->send(telephony::kCallHistorySyncServiceName, 1, 0, {}, {{"dict", message}}).has_value();
    }
    size_t resultsSeen() {
        std::lock_guard lock(mutex);
        return results.size();
    }
    Value result(size_t index) {
        std::lock_guard lock(mutex);
        return results.at(index);
    }
    // The messages of the sync the phone received, after a sequence number.
    std::vector<corvel::testing::SimMessage> heard(int64_t after = 0) {
        std::vector<corvel::testing::SimMessage> out;
        for (auto &m : paired.phone->received(after))
            if (m.service == telephony::kCallHistorySyncServiceName) out.push_back(m);
        return out;
    }

    // The schema of the copy the server sends; none before it came.
    void bootstrap(const std::string &version, std::optional<long> *schema);

    TempRoot root;
    corvel::testing::PairedPhone paired;
    std::shared_ptr<ch::CallHistoryDBClientHandle> db;
    std::shared_ptr<telephony::MergeTransactions> merge;
    std::shared_ptr<telephony::CHRLYServiceDelegate> sync;
    std::mutex mutex;
    std::vector<Value> results;
    uint64_t applied = 0;
};

TEST_F(CallHistoryE2ETest, CallsFromThePhoneLandOnceAndCorrectAStoredMissedCall) {
    host("RLYClient");
    // A call made on the phone, sent twice.
    ASSERT_TRUE(phoneSends(batch("phone-1")));
    ASSERT_TRUE(phoneSends(batch("phone-1")));
    ASSERT_TRUE(waitUntil([&] { return resultsSeen() == 2; }, 20s));
    EXPECT_EQ(db->callCount(), 1u);
    EXPECT_EQ(result(0).get(telephony::kCHMergeTransactionsResultKey)->get("Insert")->uintValue(), 1u);
    EXPECT_EQ(result(1).get(telephony::kCHMergeTransactionsResultKey)->get("Insert")->uintValue(), 0u);

    // The wrist missed a call the phone answered.
    ASSERT_TRUE(db->createCallRecordErrorSave(makeCall("answered", ch::kCHCallStatusMissed, 5000), nullptr, true));
    ASSERT_TRUE(phoneSends(batch("answered", ch::kCHCallStatusConnectedIncoming, 5000)));
    ASSERT_TRUE(waitUntil([&] { return resultsSeen() == 3; }, 20s));
    auto counts = *result(2).get(telephony::kCHMergeTransactionsResultKey);
    EXPECT_EQ(counts.get("Insert")->uintValue(), 0u);
    EXPECT_EQ(counts.get("Update")->uintValue(), 1u);
    EXPECT_EQ(db->fetchCallWithUniqueId("answered")->callStatus(), ch::kCHCallStatusConnectedIncoming);
    EXPECT_EQ(db->callCount(), 2u);
}

TEST_F(CallHistoryE2ETest, AnAwayPhonesBatchesWaitAndAFailedSendsBatchGoesFirst) {
    host("RLYClient");
    ASSERT_TRUE(paired.phone->setInRange(false));
    ASSERT_TRUE(waitUntil([&] { return peerStatus() == telephony::kCHRlyStatusUnavailable; }, 20s));
    sync->update(batch("away-1"));
    sync->update(batch("away-2"));
    ASSERT_TRUE(waitUntil([&] { return peer()->txLog()->getTransactionCount() == 2; }));
    ASSERT_TRUE(paired.phone->setInRange(true));
    ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }, 20s));
    auto first = heard();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(idsIn(first[0]), (std::vector<std::string>{"away-1", "away-2"}));
    ASSERT_TRUE(waitUntil([&] { return peer()->txLog()->getTransactionCount() == 0; }, 20s));

    // The phone refuses the next send; a batch queued behind it waits.
    const int64_t seen = first.back().seq;
    ASSERT_TRUE(paired.phone->setFailCode(platform::relay::kRLYErrorUnknown, telephony::kCallHistorySyncServiceName));
    sync->update(batch("refused"));
    sync->update(batch("queued"));
    ASSERT_TRUE(waitUntil([&] { return !peerHasPending() && peer()->txLog()->getTransactionCount() == 2; },
                          20s));
    ASSERT_TRUE(paired.phone->setFailCode(0, telephony::kCallHistorySyncServiceName));
    ASSERT_TRUE(paired.phone->setInRange(false));
    ASSERT_TRUE(waitUntil([&] { return peerStatus() == telephony::kCHRlyStatusUnavailable; }, 20s));
    ASSERT_TRUE(paired.phone->setInRange(true));
    ASSERT_TRUE(waitUntil([&] { return !heard(seen).empty(); }, 20s));
    EXPECT_EQ(idsIn(heard(seen).front()), (std::vector<std::string>{"refused", "queued"}));
}

// A server sends its store once, in the schema the phone's version reads.
void CallHistoryE2ETest::bootstrap(const std::string &version, std::optional<long> *schema) {
    if (!version.empty()) {
        paired.phone->options().version = version;
        ASSERT_TRUE(paired.phone->restart());
        ASSERT_TRUE(paired.phone->waitConnected(true, 20s));
    }
    host("RLYServer");
    ASSERT_TRUE(waitUntil([&] { return peer()->device()->isNearby(); }, 20s));
    ASSERT_TRUE(db->createCallRecordErrorSave(makeCall("wrist-1", ch::kCHCallStatusMissed), nullptr, true));
    sync->startInitialSync();
    ASSERT_TRUE(waitUntil([&] { return !heard().empty(); }, 20s));
    auto resource = heard().front();
    EXPECT_EQ(resource.kind, 3);
    const std::string copy = root.path() + "/received.db";
    std::ofstream(copy, std::ios::binary)
        .write(reinterpret_cast<const char *>(resource.body.data()), static_cast<std::streamsize>(resource.body.size()));
    *schema = ch::CallHistoryDBManager::schemaVersionOfDatabaseAtLocation(copy);
    auto received = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(root.path() + "/phone.db");
    ASSERT_TRUE(received && received->moveCallRecordsFromDatabaseAtURL(copy));
    EXPECT_TRUE(received->fetchCallWithUniqueId("wrist-1"));
    // Delivered: the peer is available and the copy is gone.
    ASSERT_TRUE(waitUntil([&] { return peerStatus() == telephony::kCHRlyStatusAvailable; }, 20s));
    EXPECT_FALSE(fs::exists(db->path() + "." + peer()->identifier()));
}

TEST_F(CallHistoryE2ETest, AServersBootstrapCopyForAnOlderPhoneHasTheFirstSchema) {
    std::optional<long> schema;
    bootstrap("", &schema);  // the simulator runs 1.0
    EXPECT_EQ(schema, ch::kCHDatabaseVersionQuibBefore3);
}

TEST_F(CallHistoryE2ETest, AServersBootstrapCopyForANewerPhoneKeepsTheCurrentSchema) {
    std::optional<long> schema;
    bootstrap("3.1", &schema);
    EXPECT_EQ(schema, ch::kCHDatabaseVersionQuib3AndLater);
}

}  // namespace
