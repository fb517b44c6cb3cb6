// Merging remote transactions into the store: the filter, the status
// correction, the order of applying, the notifications and a failed save.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/tests/damaged_store.h"
#include "platform/notify/center.h"
#include "telephony/calllog/merge_transactions.h"
#include "telephony/calllog/tests/calllog_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace ch = platform::callhistory;
using namespace calllog_testing;
using corvel::testing::TempRoot;
using platform::Value;
using telephony::MergeTransactions;

// Keeps only identifiers, in call order, so a test can tell both what was donated or deleted and
// how often.
struct Recorder : ch::InteractionProtocol {
    std::vector<std::string> donated, deleted;
    void donateCallHistoryInteractionWithCall(const ch::CHRecentCall &c) override { donated.push_back(c.uniqueId()); }
    void deleteInteractionWithCall(const std::string &id) override { deleted.push_back(id); }
};

// A merge is driven in two ways: mergeWithRemoteTransactions returns its counts, while
// postMergeRemoteTransactions reaches merge_ through a notification and is answered by another,
// whose user info lands in applied_. The tests read applied_ right after posting, so they depend
// on the answer arriving before the post returns.
class MergeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = ch::CallHistoryDBClientHandle::createForClient();
        ASSERT_TRUE(db_);
        interactions_ = std::make_shared<Recorder>();
        merge_ = MergeTransactions::initWithDatabaseAndInteractionManager(db_, interactions_);
        token_ = platform::notify::Center::defaultCenter().addObserver(
            std::string(telephony::kCallHistoryRemoteTransactionsAppliedNotification), nullptr, nullptr,
            [this](const platform::notify::Notification &n) { applied_.push_back(n.userInfo); });
    }
    void TearDown() override { platform::notify::Center::defaultCenter().removeObserver(token_); }
    void store(const ch::CHRecentCall &c) { ASSERT_TRUE(db_->createCallRecordErrorSave(c, nullptr, true)); }
    Value counts(uint64_t inserts, uint64_t updates, uint64_t deletes) {
        return Value(Value::Dictionary{{"Insert", inserts}, {"Update", updates}, {"Delete", deletes}});
    }

    // Declared first, so it is built before the store is opened and destroyed after the merger and
    // the store members.
    TempRoot root_;
    std::shared_ptr<ch::CallHistoryDBClientHandle> db_;
    std::shared_ptr<Recorder> interactions_;
    std::shared_ptr<MergeTransactions> merge_;
    std::vector<Value> applied_;
    uint64_t token_ = 0;
};

TEST_F(MergeTest, AnInsertOverAStoredMissedCallBecomesOneUpdateKeepingTheReadFlag) {
    auto stored = call("A", "5551234", 1000, ch::kCHCallStatusMissed);
    stored.setRead(true);
    store(stored);
    auto remote = call("A", "5551234", 1000, ch::kCHCallStatusConnectedIncoming);
    remote.setBytesOfDataUsed(512);
    // The identifier is already stored, so the insert turns into an update. The remote status and
    // the 512 bytes replace the stored ones, but the remote call never sets its read flag, and the
    // stored true has to survive.
    telephony::postMergeRemoteTransactions({tx(ch::kTransactionTypeInsert, remote)}, telephony::kSyncSourceRLY);
    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_EQ(*applied_[0].get(telephony::kCHMergeTransactionsResultKey), counts(0, 1, 0));
    EXPECT_EQ(applied_[0].get(telephony::kCHSyncSourceKey)->intValue(), telephony::kSyncSourceRLY);
    ASSERT_EQ(db_->callCount(), 1u);
    auto after = db_->fetchCallWithUniqueId("A");
    EXPECT_EQ(after->callStatus(), ch::kCHCallStatusConnectedIncoming);
    EXPECT_EQ(after->bytesOfDataUsed(), 512);
    EXPECT_TRUE(after->read());
}

TEST_F(MergeTest, DuplicatesByIdentifierOrFingerprintAreDropped) {
    struct Case {
        const char *what;
        ch::CHRecentCall stored, remote;
        Value result;
        uint32_t statusAfter;
    } cases[] = {
        {"same identifier, stored status 2", call("A", "555", 1000, ch::kCHCallStatusConnectedOutgoing),
         call("A", "555", 1000, ch::kCHCallStatusConnectedIncoming), counts(0, 0, 0),
         ch::kCHCallStatusConnectedOutgoing},
        {"another identifier, the same call", call("wrist", "555", 1000, ch::kCHCallStatusMissed),
         call("phone", "555", 1010, ch::kCHCallStatusConnectedIncoming), counts(0, 1, 0),
         ch::kCHCallStatusConnectedIncoming},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Made before SetUp opens the store, so each case gets an empty one and can expect a
        // single call. TearDown comes before SetUp because SetUp overwrites token_, after which
        // the old observer could not be removed.
        TempRoot root;
        TearDown();
        SetUp();
        store(c.stored);
        // In the first case a stored call that is not missed keeps its status, and the result is
        // all zeros. In the second, the caller is the same and the dates 1000 and 1010 are 10 s
        // apart, so the calls match despite their identifiers: the missed call is corrected to
        // connected and counts as one update.
        auto result = merge_->mergeWithRemoteTransactions({}, {tx(ch::kTransactionTypeInsert, c.remote)});
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(db_->callCount(), 1u);
        EXPECT_EQ(db_->fetchAllCalls()[0]->callStatus(), c.statusAfter);
    }
}

TEST_F(MergeTest, AnUnreadMissedCallFromThePhoneIsStoredReadAndDonated) {
    // call() does not set the read flag, so the true found in the store comes from the merge;
    // being stored as read does not keep the call from being donated.
    telephony::postMergeRemoteTransactions({tx(ch::kTransactionTypeInsert, call("M", "555", 10, ch::kCHCallStatusMissed))},
                                           telephony::kSyncSourceRLY);
    auto stored = db_->fetchCallWithUniqueId("M");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->read());
    EXPECT_EQ(interactions_->donated, std::vector<std::string>{"M"});
}

TEST_F(MergeTest, UpdatesAndDeletes) {
    store(call("A", "555", 100, ch::kCHCallStatusMissed));
    store(call("A", "555", 100, ch::kCHCallStatusMissed));
    store(call("B", "556", 200, ch::kCHCallStatusMissed));
    auto readB = call("B", "556", 200, ch::kCHCallStatusMissed);
    readB.setRead(true);
    auto result = merge_->mergeWithRemoteTransactions(
        {}, {tx(ch::kTransactionTypeDelete, call("A")), tx(ch::kTransactionTypeUpdate, readB),
             tx(ch::kTransactionTypeUpdate, call("nowhere", "999", 5000))});
    // Counts follow transactions, not records: the delete of A removes two records but counts 1,
    // and the update for a call found nowhere counts beside B's, giving 2, without storing
    // anything.
    EXPECT_EQ(result, counts(0, 2, 1));
    EXPECT_TRUE(db_->fetchAllCallsWithUniqueId("A").empty());
    EXPECT_TRUE(db_->fetchCallWithUniqueId("B")->read());
    EXPECT_EQ(db_->callCount(), 1u);
    EXPECT_EQ(interactions_->deleted, std::vector<std::string>{"A"});
}

TEST_F(MergeTest, InsertsApplyBeforeUpdatesBeforeDeletes) {
    // The update and the delete name a call the same batch inserts.
    auto readC = call("C", "555", 100, ch::kCHCallStatusMissed);
    readC.setRead(true);
    // The list runs the opposite way, delete first and inserts last. Taken as listed, the delete
    // of D would find nothing and D would stay in the store; its absence shows that the insert ran
    // first.
    auto result = merge_->mergeWithRemoteTransactions(
        {}, {tx(ch::kTransactionTypeDelete, call("D", "556", 300)), tx(ch::kTransactionTypeUpdate, readC),
             tx(ch::kTransactionTypeInsert, call("C", "555", 100, ch::kCHCallStatusMissed)),
             tx(ch::kTransactionTypeInsert, call("D", "556", 300))});
    EXPECT_EQ(result, counts(2, 1, 1));
    EXPECT_FALSE(db_->fetchCallWithUniqueId("D"));
    ASSERT_TRUE(db_->fetchCallWithUniqueId("C"));
}

TEST_F(MergeTest, MalformedNotificationsMergeNothing) {
    // An empty batch answers without a result.
    telephony::postMergeRemoteTransactions({}, telephony::kSyncSourceRLY);
    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_FALSE(applied_[0].contains(telephony::kCHMergeTransactionsResultKey));
    applied_.clear();

    namespace rt = platform::runtime;
    auto post = [](rt::QFDictionary::Entries entries) {
        platform::notify::Notification n;
        n.name = telephony::kCallHistoryMergeRemoteTransactionsNotification;
        n.objectUserInfo = std::make_shared<rt::QFDictionary>(std::move(entries));
        platform::notify::Center::defaultCenter().post(std::move(n));
    };
    auto array = std::make_shared<rt::QFArray>(std::vector<rt::Id>{tx(ch::kTransactionTypeInsert, call("X"))});
    // Unlike the empty batch, these get no answer at all: the source is missing, then it is 3,
    // then the transactions are a string.
    post({{telephony::kCHRemoteTransactionsKey, array}});
    post({{telephony::kCHRemoteTransactionsKey, array}, {telephony::kCHSyncSourceKey, std::make_shared<rt::QFNumber>(int64_t{3})}});
    post({{telephony::kCHRemoteTransactionsKey, std::make_shared<rt::QFString>("no")},
          {telephony::kCHSyncSourceKey, std::make_shared<rt::QFNumber>(int64_t{2})}});
    // The cloud's source without its change token.
    post({{telephony::kCHRemoteTransactionsKey, array}, {telephony::kCHSyncSourceKey, std::make_shared<rt::QFNumber>(int64_t{1})}});
    EXPECT_TRUE(applied_.empty());
    EXPECT_EQ(db_->callCount(), 0u);
    EXPECT_STREQ(telephony::CHSyncSourceName(7), "???");
}

TEST_F(MergeTest, AFailedSaveIsReportedAndCountsNothing) {
    db_->setFailSavesForTesting(true);
    telephony::postMergeRemoteTransactions({tx(ch::kTransactionTypeInsert, call("A"))}, telephony::kSyncSourceSkykit,
                                           platform::Bytes{1, 2}, false);
    db_->setFailSavesForTesting(false);
    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_EQ(*applied_[0].get(telephony::kCHMergeTransactionsResultKey), counts(0, 0, 0));
    EXPECT_TRUE(applied_[0].contains(telephony::kCHMergeTransactionsErrorKey));
    EXPECT_EQ(*applied_[0].get(telephony::kCHChangeTokenKey), Value(platform::Bytes{1, 2}));
    EXPECT_EQ(db_->callCount(), 0u);
    // Donating depends on the save: a call that was not stored must not be donated.
    EXPECT_TRUE(interactions_->donated.empty());
}

// The disk cannot give back the page of the identifier index that holds
// A's identifier, so no lookup of A succeeds; B, a call back of the same
// caller six seconds before, is closer to the date the phone gives A. A
// failed lookup of A is no missing A: a fingerprint would take B for it.
// What names A is left out and the batch is answered as failed, so that it
// comes again.
TEST_F(MergeTest, ACallTheStoreCannotBeReadForIsLeftOutAndTheBatchAnsweredAsFailed) {
    const std::string marker = "unreadable-identifier-marker";
    // Identifiers this long put a few to a page of the index, A's apart from B's.
    const std::string pad(900, '.');
    // The index is sorted, so the leading A, M and Z put A at one end and B at the other, with the
    // twelve fillers between them.
    const std::string idA = "A" + marker + pad, idB = "Z" + pad;
    // Against the date 994 sent below, A at 1000 is 6 s off and B at 990 only 4 s, with the same
    // caller, so a fallback to the fingerprint would pick B. The fillers have another caller and
    // dates from 5010 on, and match neither.
    std::vector<ch::CHRecentCall> calls{call(idA, "5551234", 1000), call(idB, "5551234", 990)};
    for (int i = 10; i < 22; ++i) calls.push_back(call("M" + std::to_string(i) + pad, "777", 5000 + i));
    ASSERT_TRUE(db_->createCallRecords(calls));
    // The merger shares the store, so both references have to go before it is opened again; the
    // new handle then has to read the pages itself instead of using what the old one may still
    // hold.
    merge_.reset();
    db_.reset();
    // Lives to the end of the test, so the checks run with the page unreadable too; B can still be
    // fetched because its identifier sits on another page.
    callhistory_testing::UnreadablePages unreadable(marker, callhistory_testing::UnreadablePages::kIndexLeaf);
    db_ = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db_);
    merge_ = MergeTransactions::initWithDatabaseAndInteractionManager(db_, interactions_);

    auto readA = call(idA, "5551234", 994);
    readA.setRead(true);
    telephony::postMergeRemoteTransactions({tx(ch::kTransactionTypeUpdate, readA)}, telephony::kSyncSourceRLY);
    telephony::postMergeRemoteTransactions({tx(ch::kTransactionTypeDelete, call(idA, "5551234", 994))},
                                           telephony::kSyncSourceSkykit, platform::Bytes{1, 2}, false);
    ASSERT_EQ(applied_.size(), 2u);
    for (const auto &answer : applied_) {
        EXPECT_TRUE(answer.contains(telephony::kCHMergeTransactionsErrorKey));
        EXPECT_EQ(*answer.get(telephony::kCHMergeTransactionsResultKey), counts(0, 0, 0));
    }
    // B has to survive both posts: a misdirected update would have marked it read, and a
    // misdirected delete would have removed it.
    auto stillB = db_->fetchCallWithUniqueId(idB);
    ASSERT_TRUE(stillB);
    EXPECT_FALSE(stillB->read());
    EXPECT_TRUE(interactions_->deleted.empty());
}

// As above, no lookup of A succeeds, and the failed one ends the store's
// open write. N, new, is not stored alone while the batch is answered as
// failed: it comes again with the batch, and is then stored and donated.
TEST_F(MergeTest, ANewCallOfABatchTheStoreCannotBeReadForIsStoredAndDonatedWhenTheBatchComesAgain) {
    const std::string marker = "unreadable-identifier-marker";
    const std::string pad(900, '.');
    const std::string idA = "A" + marker + pad, idN = "N" + pad;
    std::vector<ch::CHRecentCall> calls{call(idA, "5551234", 1000)};
    for (int i = 10; i < 22; ++i) calls.push_back(call("M" + std::to_string(i) + pad, "777", 5000 + i));
    ASSERT_TRUE(db_->createCallRecords(calls));
    merge_.reset();
    db_.reset();
    auto reopen = [&] {
        db_ = ch::CallHistoryDBClientHandle::createForClient();
        ASSERT_TRUE(db_);
        merge_ = MergeTransactions::initWithDatabaseAndInteractionManager(db_, interactions_);
    };
    {
        // Only the opening happens inside this block. The handle made here goes on failing to read
        // A afterwards, which the first post depends on, until reopen() makes another.
        callhistory_testing::UnreadablePages unreadable(marker, callhistory_testing::UnreadablePages::kIndexLeaf);
        reopen();
    }

    auto readA = call(idA, "5551234", 1000);
    readA.setRead(true);
    // Sent twice unchanged. If N were stored alone the first time, the second merge would drop it
    // as a duplicate and it would never be donated.
    const telephony::TransactionList batch{tx(ch::kTransactionTypeInsert, call(idN, "5559999", 3000)),
                                           tx(ch::kTransactionTypeUpdate, readA)};
    telephony::postMergeRemoteTransactions(batch, telephony::kSyncSourceRLY);
    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_TRUE(applied_[0].contains(telephony::kCHMergeTransactionsErrorKey));
    EXPECT_EQ(*applied_[0].get(telephony::kCHMergeTransactionsResultKey), counts(0, 0, 0));
    EXPECT_FALSE(db_->fetchCallWithUniqueId(idN));
    EXPECT_TRUE(interactions_->donated.empty());

    // The disk gives the page again.
    merge_.reset();
    db_.reset();
    reopen();
    telephony::postMergeRemoteTransactions(batch, telephony::kSyncSourceRLY);
    ASSERT_EQ(applied_.size(), 2u);
    EXPECT_FALSE(applied_[1].contains(telephony::kCHMergeTransactionsErrorKey));
    // The same result as for a first delivery: N inserted, A updated. Had N stayed from the first
    // post, the insert count would be 0.
    EXPECT_EQ(*applied_[1].get(telephony::kCHMergeTransactionsResultKey), counts(1, 1, 0));
    EXPECT_EQ(db_->fetchAllCallsWithUniqueId(idN).size(), 1u);
    EXPECT_TRUE(db_->fetchCallWithUniqueId(idA)->read());
    EXPECT_EQ(interactions_->donated, std::vector<std::string>{idN});
}

// The relay and the cloud engine post from their own queues: the same call
// arriving from both at once is still stored once.
TEST_F(MergeTest, TheSameCallsFromThePhoneAndTheCloudAtOnceAreStoredOnce) {
    // applied_ is a plain vector, and the answers to both threads' posts would be pushed into it
    // at once.
    platform::notify::Center::defaultCenter().removeObserver(token_);
    constexpr int kCalls = 300;
    std::atomic<int> ready{0};
    auto deliver = [&](int source) {
        // Each thread waits until the other has started, so the posts can overlap instead of
        // running one after the other.
        ++ready;
        while (ready < 2) std::this_thread::yield();
        for (int i = 0; i < kCalls; ++i) {
            // Callers differ and dates lie 100 s apart (1000, 1100, up to 30900), so a call can
            // match only its twin from the other source.
            const auto remote = call("C" + std::to_string(i), "555" + std::to_string(i), 1000.0 + 100 * i);
            // The cloud's source is ignored without a change token, so that branch passes one.
            if (source == telephony::kSyncSourceRLY)
                telephony::postMergeRemoteTransactions({tx(ch::kTransactionTypeInsert, remote)}, source);
            else
                telephony::postMergeRemoteTransactions({tx(ch::kTransactionTypeInsert, remote)}, source,
                                                       platform::Bytes{1}, true);
        }
    };
    std::thread relay(deliver, telephony::kSyncSourceRLY), cloud(deliver, telephony::kSyncSourceSkykit);
    relay.join();
    cloud.join();
    // 600 inserts leave 300 records. Whichever source comes second finds the call stored, and its
    // insert neither adds a record nor donates again.
    EXPECT_EQ(db_->callCount(), uint64_t{kCalls});
    for (int i = 0; i < kCalls; ++i)
        EXPECT_EQ(db_->fetchAllCallsWithUniqueId("C" + std::to_string(i)).size(), 1u) << i;
    EXPECT_EQ(interactions_->donated.size(), size_t{kCalls});
}

}  // namespace
