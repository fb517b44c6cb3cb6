// CallLedgerMirror's service object, called directly: who may connect, what
// an append reaches, and the sync and token replies.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "platform/analytics/analytics.h"
#include "platform/analytics/queryable_metrics.h"
#include "platform/intents/intents.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/runtime.h"
#include "platform/value/plist.h"
#include "telephony/calllog/sync_server.h"
#include "telephony/calllog/tests/calllog_test_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace calllog_testing;
using corvel::testing::waitUntil;
using platform::Value;
namespace prefs = platform::prefs;
namespace rt = platform::runtime;

// A backend whose account state the test sets; it has nothing to fetch.
class AccountBackend : public telephony::SkykitProtocol {
  public:
    explicit AccountBackend(bool active) : active_(active) {}
    void getUpdatesWithQualityOfService(int, UpdatesCallback callback) override {
        // The answer comes on the caller's thread, before this method returns: no transactions,
        // nothing more coming, no token and no error.
        callback({}, false, std::nullopt, std::nullopt);
    }
    void upload(const telephony::TransactionList &, ErrorCallback callback) override { callback(std::nullopt); }
    void deleteAndRecreateRecordZone(ErrorCallback callback) override { callback(std::nullopt); }
    bool isActive() override { return active_; }

  private:
    bool active_;
};

// An active account with pages of changes to hand out, answering on its own thread.
class CloudWithChanges : public telephony::SkykitProtocol {
  public:
    // One answer to a request for updates. moreComing tells the receiver to ask again, and token
    // is the change token handed over with these transactions.
    struct Page {
        telephony::TransactionList transactions;
        bool moreComing;
        platform::Bytes token;
    };
    // Takes the next page under the lock but answers from the serial queue. A callback run right
    // here could ask for the next page while this thread still holds the mutex, which is not
    // recursive, and would deadlock.
    void getUpdatesWithQualityOfService(int, UpdatesCallback callback) override {
        std::lock_guard lock(mutex);
        std::optional<Page> page;
        if (!pages.empty()) {
            // Copied out, because pop_front destroys the element and the block on the queue runs
            // later with its own copy.
            page = pages.front();
            pages.pop_front();
        }
        thread_->async([callback, page] {
            if (page) callback(page->transactions, page->moreComing, page->token, std::nullopt);
            else callback({}, false, std::nullopt, std::nullopt);
        });
    }
    void upload(const telephony::TransactionList &transactions, ErrorCallback callback) override {
        std::lock_guard lock(mutex);
        // Counts transactions, not calls to upload, so one upload of three adds 3.
        uploaded += transactions.size();
        thread_->async([callback] { callback(std::nullopt); });
    }
    void deleteAndRecreateRecordZone(ErrorCallback callback) override { callback(std::nullopt); }
    bool isActive() override { return true; }

    // Guards pages and uploaded, which the server's threads and the test both reach. A test may
    // fill pages without it only before it hands the backend to a server.
    std::mutex mutex;
    std::deque<Page> pages;
    size_t uploaded = 0;

  private:
    // The queue is serial, so callbacks run one at a time and in the order of the requests.
    std::shared_ptr<platform::dispatch::Queue> thread_ = platform::dispatch::Queue::createSerial("CloudWithChanges");
};

// No paired devices: the relay sync has nobody to send to.
class NoRelay : public telephony::CHRelayService {
  public:
    void addDelegateQueue(const std::shared_ptr<platform::relay::RLYServiceDelegate> &,
                          std::shared_ptr<platform::dispatch::Queue>) override {}
    void removeDelegate(const std::shared_ptr<platform::relay::RLYServiceDelegate> &) override {}
    Devices devices() override { return {}; }
    std::shared_ptr<platform::relay::RLYDevice> deviceForFromID(const std::string &) override { return nullptr; }
    bool sendMessage(const Value &, const std::string &, int64_t, std::string *, platform::Error *) override {
        // Messages and resources share one counter, so a single check for 0 covers both ways of
        // sending.
        ++sends;
        return true;
    }
    bool sendResource(const std::string &, const std::string &, int64_t, std::string *, platform::Error *) override {
        ++sends;
        return true;
    }
    int sends = 0;
};

// Each row pairs an entitlement value with the expected refusal. Numbers and strings are converted
// first, so 1 and "YES" are accepted while 0 and "NO" are refused for their value. A dictionary or
// an array is refused for its type, even when it holds a true, and a null value counts as a
// missing entitlement.
TEST(SyncServerEntitlementTest, AnyValueThatAnswersABooleanCounts) {
    struct Case {
        Value value;
        // No text means that the connection is accepted.
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {Value(true), std::nullopt},
        {Value(1), std::nullopt},
        {Value("YES"), std::nullopt},
        {Value("true"), std::nullopt},
        {Value(false), std::string("Entitlement found but expected value YES")},
        {Value(0), std::string("Entitlement found but expected value YES")},
        {Value("NO"), std::string("Entitlement found but expected value YES")},
        {Value(Value::Dictionary{{"allow", true}}), std::string("Entitlement is not a boolean")},
        {Value(Value::Array{Value(true)}), std::string("Entitlement is not a boolean")},
        {Value(), std::string("Missing entitlement for new connection")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.description());
        EXPECT_EQ(telephony::CHSyncEntitlementRefusal(c.value), c.refusal);
    }
}

// The value 3 is the first one past the three named states and must give a printable name, not a
// null pointer.
TEST(SyncServerNamesTest, CallerIdAvailability) {
    EXPECT_STREQ(telephony::CHCallerIdAvailabilityName(0), "kCHCallerIdAvailable");
    EXPECT_STREQ(telephony::CHCallerIdAvailabilityName(1), "kCHCallerIdBlocked");
    EXPECT_STREQ(telephony::CHCallerIdAvailabilityName(2), "kCHCallerIdUnavailable");
    EXPECT_STREQ(telephony::CHCallerIdAvailabilityName(3), "Unknown");
}

class SyncServerTest : public ::testing::Test {
  protected:
    // Runs while the fixture's members still exist, so the servers can be stopped while root_ and
    // relay_ are in place. A test may have invalidated its server already, so invalidate() has to
    // bear a second call.
    void TearDown() override {
        // Everything the servers started ends before the root goes.
        for (auto &server : servers_) server->invalidate();
        servers_.clear();
        platform::intents::INInteraction::donatedInteractions();
        platform::analytics::flush();
    }
    // Builds a server on the given backend and the shared relay, then waits for its transaction
    // log, which may become ready only after init has returned. The server is also kept in
    // servers_, so TearDown reaches it even when a test stops early. The wait uses EXPECT because
    // a gtest ASSERT cannot be used in a function that returns a value.
    std::shared_ptr<telephony::SyncNBXServer> start(std::shared_ptr<telephony::SkykitProtocol> backend) {
        auto server = telephony::SyncNBXServer::init({std::move(backend), relay_});
        servers_.push_back(server);
        EXPECT_TRUE(waitUntil([&] { return server->txLog()->isReady(); }));
        return server;
    }
    std::shared_ptr<telephony::SyncNBXServer> start(bool active) {
        return start(std::make_shared<AccountBackend>(active));
    }
    // Wraps the list in the runtime array that appendTransactions takes. The array holds the same
    // transaction objects, not copies.
    std::shared_ptr<rt::QFArray> array(const telephony::TransactionList &list) {
        return std::make_shared<rt::QFArray>(std::vector<rt::Id>(list.begin(), list.end()));
    }
    // Declared first, so it is built before the other members and destroyed after them. Servers
    // and relay never outlive the root.
    corvel::testing::TempRoot root_;
    std::shared_ptr<NoRelay> relay_ = std::make_shared<NoRelay>();
    std::vector<std::shared_ptr<telephony::SyncNBXServer>> servers_;
};

TEST_F(SyncServerTest, AppendsAreLoggedForTheCloudOnlyWithAnActiveAccount) {
    // Both rounds run in the same root, so the second server opens the same log as the first.
    for (bool active : {false, true}) {
        SCOPED_TRACE(active);
        auto server = start(active);
        // A null array and an empty one are both accepted and log nothing, whatever the account's
        // state.
        server->appendTransactions(nullptr);
        server->appendTransactions(array({}));
        EXPECT_EQ(server->txLog()->getTransactionCount(), 0u);
        server->appendTransactions(array({tx(ch::kTransactionTypeInsert, call("a")),
                                          tx(ch::kTransactionTypeUpdate, call("b"))}));
        // Without an active account the two transactions are dropped, not held back for a later
        // account: the count stays 0.
        EXPECT_EQ(server->txLog()->getTransactionCount(), active ? 2u : 0u);
        // Emptied before the server stops, so no record from this round can be counted in another
        // one.
        server->txLog()->clear();
        server->invalidate();
    }
    // Checked over both rounds: with no paired devices, neither the logged nor the dropped appends
    // lead to a relay message.
    EXPECT_EQ(relay_->sends, 0);
}

TEST_F(SyncServerTest, SyncRepliesWithTheEnginesMessageAndTheTokenIsNeverCleared) {
    auto server = start(false);
    std::mutex mutex;
    std::vector<std::string> replies;
    // Takes the lock because the reply may come on a thread of the server. An answer that is no
    // string is recorded as "(none)", so it shows up in the comparison instead of being lost.
    auto reply = [&](rt::Id answer) {
        std::lock_guard lock(mutex);
        auto text = rt::cast<rt::QFString>(answer);
        replies.push_back(text ? text->string() : "(none)");
    };
    // Makes the device count as unlocked, so that the missing account is the only thing left to
    // stop the sync.
    server->syncEngine()->setDeviceUnlockedCheck([] { return true; });
    server->sync(reply);
    server->clearSyncToken(reply);
    // There is no wait before this check: both replies must have been given by the time the two
    // calls return, and in the order of the calls.
    std::lock_guard lock(mutex);
    EXPECT_EQ(replies, (std::vector<std::string>{"Cannot sync without an active account!",
                                                 "clearSyncToken not implemented"}));
}

TEST_F(SyncServerTest, AnAppendedUpdateSyncsAtOnceAndTheCloudsPagesMerge) {
    auto cloud = std::make_shared<CloudWithChanges>();
    // The first page says that more is coming and the second ends the series, so the engine has to
    // ask twice to get cloud-2. Filled before the server starts, while no other thread knows this
    // backend.
    cloud->pages = {{{tx(ch::kTransactionTypeInsert, call("cloud-1", "5550001", 2000))}, true, {1}},
                    {{tx(ch::kTransactionTypeInsert, call("cloud-2", "5550002", 3000))}, false, {2}}};
    auto server = start(cloud);
    server->syncEngine()->setDeviceUnlockedCheck([] { return true; });
    auto db = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db);

    // An update, not an insert: no explicit sync() follows, so the append alone has to start the
    // sync.
    server->appendTransactions(array({tx(ch::kTransactionTypeUpdate, call("wrist-1"))}));
    // Waits for two things. The call from the last page shows that both pages were merged, and the
    // removed in-progress key shows that the sync has ended. The call alone could appear before
    // the token, the history and the log have reached the state checked below.
    ASSERT_TRUE(waitUntil([&] {
        return db->fetchCallWithUniqueId("cloud-2") != nullptr &&
               prefs::copyValue(telephony::kCallLedgerMirrorPreferencesDomain, telephony::kCHSyncInProgressKey).isNull();
    }, std::chrono::seconds(20)));
    EXPECT_TRUE(db->fetchCallWithUniqueId("cloud-1"));
    {
        // The backend's counter is written from the server's side, so it is read under the same
        // lock.
        std::lock_guard lock(cloud->mutex);
        // Only wrist-1 went up. The two calls that came down from the cloud are not sent back as
        // local changes.
        EXPECT_EQ(cloud->uploaded, 1u);
    }
    const auto domain = telephony::kCallLedgerMirrorPreferencesDomain;
    // The stored token is the one from the last page, {2}, and not {1} from the page before it.
    EXPECT_EQ(*prefs::copyValue(domain, telephony::kChangeTokenKey).asData(), platform::Bytes{2});
    Value history = prefs::copyValue(domain, telephony::kSyncHistoryKey);
    ASSERT_TRUE(history.asArray());
    // Fetching two pages is still one sync, so it leaves one history entry.
    EXPECT_EQ(history.asArray()->size(), 1u);
    // The uploaded transaction was confirmed, and confirming the last record truncates the log
    // file to nothing.
    EXPECT_EQ(std::filesystem::file_size(server->txLog()->path()), 0u);
}

TEST_F(SyncServerTest, MigratedRecordsAreDecodedAsCallsOnlyAndBadOnesSkipped) {
    auto server = start(false);
    auto db = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db);
    const auto good = *ch::archiveCall(call("migrated-1"));
    // A transaction's archive is no call record; nor is a string or junk.
    const auto transaction = *ch::archiveTransaction(*tx(ch::kTransactionTypeInsert, call("other")));
    // Five items, one of them good: a call's archive, a string object, three bytes that are no
    // archive, a transaction's archive, and data one byte above the bound for a single record.
    std::vector<rt::Id> items{std::make_shared<rt::QFData>(good), std::make_shared<rt::QFString>(std::string("x")),
                              std::make_shared<rt::QFData>(platform::Bytes{1, 2, 3}),
                              std::make_shared<rt::QFData>(transaction),
                              std::make_shared<rt::QFData>(platform::Bytes(telephony::kCHMigrateMaxRecordBytes + 1, 0))};
    rt::QFArray records(std::move(items));
    // The answer is not a count of migrated records: it is also 1 for a null array further down.
    // What was really stored shows in the call count and the fetch.
    EXPECT_EQ(server->migrateCallRecords(&records), 1);
    EXPECT_EQ(db->callCount(), 1u);
    EXPECT_TRUE(db->fetchCallWithUniqueId("migrated-1"));
    EXPECT_EQ(server->migrateCallRecords(nullptr), 1);

    // One record larger than the whole bound is skipped like any other too large.
    std::vector<rt::Id> around{std::make_shared<rt::QFData>(platform::Bytes(telephony::kCHMigrateMaxTotalBytes + 1, 0)),
                               std::make_shared<rt::QFData>(*ch::archiveCall(call("migrated-2")))};
    rt::QFArray after(std::move(around));
    // The record after the oversized one is still migrated, so the large one neither ends the loop
    // nor uses up the total bound.
    EXPECT_EQ(server->migrateCallRecords(&after), 1);
    EXPECT_TRUE(db->fetchCallWithUniqueId("migrated-2"));
}

TEST_F(SyncServerTest, WithoutAStoreMigrationAnswersZeroAndAppendsStillGoToTheLog) {
    // A folder where the store's file belongs: the store does not open.
    ASSERT_TRUE(std::filesystem::create_directories(root_.resolve(ch::kCallHistoryStorePath)));
    // Must come after the folder is made, so that the server meets the blocked path when it first
    // tries to open the store.
    auto server = start(true);
    // Without a store there is no such service, and a caller has to expect null here.
    ASSERT_FALSE(server->idsService());
    rt::QFArray records(std::vector<rt::Id>{std::make_shared<rt::QFData>(*ch::archiveCall(call("m")))});
    // The record itself is good, so 0 tells that the store is missing and says nothing about the
    // data.
    EXPECT_EQ(server->migrateCallRecords(&records), 0);
    server->appendTransactions(array({tx(ch::kTransactionTypeInsert, call("a"))}));
    // The cloud log does not depend on the store: with an active account the transaction is
    // recorded all the same.
    EXPECT_EQ(server->txLog()->getTransactionCount(), 1u);
}

TEST_F(SyncServerTest, BootUpAnswersTheStoreTypeAtMostTwoAndTimersAreReset) {
    auto server = start(false);
    const std::string state = root_.resolve(ch::kCallHistoryManagerStatePath);
    struct Case {
        std::optional<int64_t> stored;
        int64_t reply;
    };
    // A file without the key answers 1, a stored 2 is given as it is, 7 is cut down to 2, and 0
    // stays 0 instead of being taken for a missing value.
    for (Case c : {Case{std::nullopt, 1}, Case{2, 2}, Case{7, 2}, Case{0, 0}}) {
        SCOPED_TRACE(c.reply);
        Value::Dictionary contents;
        if (c.stored) contents["DataStoreType"] = *c.stored;
        // The file is rewritten while the same server keeps running, so bootUpResult() has to read
        // it on each call. A value kept from the first round would fail the later ones.
        ASSERT_TRUE(platform::plist::writeFileAtomically(state, Value(contents), platform::plist::Format::Xml));
        EXPECT_EQ(server->bootUpResult(), c.reply);
    }
    // Stays empty unless the reply is called with a number, so the check below fails on a missing
    // reply as well as on a wrong one.
    std::optional<int64_t> reset;
    server->resetCallTimers([&](rt::Id answer) {
        if (auto n = rt::cast<rt::QFNumber>(answer)) reset = n->integerValue();
    });
    EXPECT_EQ(reset, 1);
}

TEST_F(SyncServerTest, TheStoreMetricCountsEveryCallAndGivesTheLimitedFetchOnlyWhenSmaller) {
    auto server = start(false);
    auto db = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db);
    const uint32_t metric = telephony::kCHMetricDatabaseInformation;
    // Not enabled: nothing is submitted.
    EXPECT_FALSE(server->submitQueryableMetric(metric));
    ASSERT_TRUE(platform::analytics::setQueryableMetricEnabled(metric, true));
    // One total below the fetch limit and one above it, on the same growing store.
    for (size_t total : {50, 150}) {
        SCOPED_TRACE(total);
        std::vector<ch::CHRecentCall> calls;
        // Starts at the number already stored: the first round adds m-0 to m-49, the second only
        // m-50 to m-149, which makes 150 without repeating an id.
        for (size_t i = db->callCount(); i < total; ++i) calls.push_back(call("m-" + std::to_string(i)));
        ASSERT_TRUE(db->createCallRecords(calls));
        ASSERT_TRUE(server->submitQueryableMetric(metric));
        // Submitted metrics have to be flushed before their fields are read back.
        ASSERT_TRUE(platform::analytics::flush());
        auto fields = platform::analytics::submittedMetricFields(metric);
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->at("size").asInt(), static_cast<int64_t>(total));
        // With 150 calls the size field still says 150 and fetchLimit says 100. With 50 calls the
        // limited fetch would cover everything, so the field is left out altogether.
        if (total > telephony::kCHMetricFetchLimit)
            EXPECT_EQ(fields->at("fetchLimit").asInt(), 100);
        else
            EXPECT_FALSE(fields->count("fetchLimit"));
    }
    // A query of the telemetry service reaches the same callback.
    ASSERT_TRUE(platform::analytics::setQueryableMetricEnabled(telephony::kCHMetricTransactionLogSize, true));
    ASSERT_TRUE(platform::analytics::queryMetric(telephony::kCHMetricTransactionLogSize));
    // The query may be answered after queryMetric has returned, so each try flushes and looks
    // again. The count check comes first because at() throws on a missing key. The expected number
    // is 0, since nothing was appended to the log in this test.
    EXPECT_TRUE(waitUntil([&] {
        platform::analytics::flush();
        auto fields = platform::analytics::submittedMetricFields(telephony::kCHMetricTransactionLogSize);
        return fields && fields->count("records") && fields->at("records").asInt() == 0;
    }));
}

}  // namespace
