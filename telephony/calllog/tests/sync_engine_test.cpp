// The cloud sync engine against a scripted backend: refusals, one operation
// at a time, the upload in batches of 100, the paged fetch and its merge
// results, failures, and this device's inactive backend.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"
#include "telephony/calllog/merge_transactions.h"
#include "telephony/calllog/sync_engine.h"
#include "telephony/calllog/tests/calllog_test_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace calllog_testing;
using corvel::testing::waitUntil;
using platform::Value;
using telephony::SyncEngine;
using telephony::TransactionList;
namespace prefs = platform::prefs;
constexpr const char *kDomain = telephony::kCallLedgerMirrorPreferencesDomain;

struct Page {
    TransactionList transactions;
    bool moreComing = false;
    std::optional<platform::Bytes> token;
    std::optional<platform::Error> error;
};

// A cloud backend the test scripts; it answers on its own thread.
class ScriptedSkykit : public telephony::SkykitProtocol {
  public:
    void getUpdatesWithQualityOfService(int qualityOfService, UpdatesCallback callback) override {
        std::lock_guard lock(mutex_);
        qualities.push_back(qualityOfService);
        Page page = pages.empty() ? Page{} : pages.front();
        if (!pages.empty()) pages.pop_front();
        answer([callback, page] { callback(page.transactions, page.moreComing, page.token, page.error); });
    }
    void upload(const TransactionList &transactions, ErrorCallback callback) override {
        std::lock_guard lock(mutex_);
        uploads.push_back(transactions.size());
        if (log) pendingAtUpload.push_back(log->getTransactionCount());
        auto error = uploadErrors.empty() ? std::nullopt : uploadErrors.front();
        if (!uploadErrors.empty()) uploadErrors.pop_front();
        answer([callback, error] { callback(error); });
    }
    void deleteAndRecreateRecordZone(ErrorCallback callback) override { callback(std::nullopt); }
    bool isActive() override { return active; }

    // Answers wait until release() while held.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(mutex_);
            held_ = false;
            waiting.swap(waiting_);
        }
        for (auto &w : waiting) thread_->async(w);
    }
    size_t waitingAnswers() {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

    std::atomic<bool> active{true};
    std::deque<Page> pages;
    std::deque<std::optional<platform::Error>> uploadErrors;
    std::vector<int> qualities;
    std::vector<size_t> uploads;
    std::vector<uint32_t> pendingAtUpload;
    std::shared_ptr<telephony::TransactionLog> log;

  private:
    void answer(std::function<void()> block) {
        if (held_)
            waiting_.push_back(std::move(block));
        else
            thread_->async(std::move(block));
    }
    std::mutex mutex_;
    bool held_ = false;
    std::vector<std::function<void()>> waiting_;
    std::shared_ptr<platform::dispatch::Queue> thread_ = platform::dispatch::Queue::createSerial("ScriptedSkykit");
};

// The answers an operation's caller got; a completion may outlive the test's copy.
class Answer {
  public:
    telephony::SyncCompletion completion() {
        return [state = state_](uint8_t result, const std::string &message) {
            std::lock_guard lock(state->mutex);
            state->got.emplace_back(result, message);
        };
    }
    size_t size() {
        std::lock_guard lock(state_->mutex);
        return state_->got.size();
    }
    std::pair<uint8_t, std::string> at(size_t i) {
        std::lock_guard lock(state_->mutex);
        return state_->got.at(i);
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<std::pair<uint8_t, std::string>> got;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TransactionList calls(size_t n, size_t first = 0) {
    TransactionList out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(tx(ch::kTransactionTypeInsert, call("cloud-" + std::to_string(first + i))));
    return out;
}

// Stands in for the merge's answer to a page: the counts it applied, the
// page's token and more-coming flag handed back, and a save error if given.
void answerMerge(const platform::notify::Notification &n, int64_t inserts, int64_t updates,
                 const char *error = nullptr) {
    Value::Dictionary info{{telephony::kCHSyncSourceKey, int64_t{1}},
                           {telephony::kCHMergeTransactionsResultKey,
                            Value(Value::Dictionary{{"Insert", inserts}, {"Update", updates}, {"Delete", 0}})}};
    info[telephony::kCHChangeTokenKey] = *n.userInfo.get(telephony::kCHChangeTokenKey);
    info[telephony::kCHMoreTransactionsComingKey] = *n.userInfo.get(telephony::kCHMoreTransactionsComingKey);
    if (error) info[telephony::kCHMergeTransactionsErrorKey] = error;
    platform::notify::Center::defaultCenter().post(telephony::kCallHistoryRemoteTransactionsAppliedNotification,
                                                   nullptr, Value(std::move(info)));
}

class SyncEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = telephony::TransactionLog::init();
        ASSERT_TRUE(waitUntil([&] { return log_->isReady(); }));
        backend_->log = log_;
    }
    void TearDown() override {
        // No engine acts on another case's notifications or under another root.
        for (auto &engine : engines_) engine->invalidate();
        engines_.clear();
    }
    std::shared_ptr<SyncEngine> makeEngine(std::shared_ptr<telephony::SkykitProtocol> backend = nullptr) {
        auto engine = SyncEngine::initWithSkykit(backend ? backend : backend_, log_, nullptr);
        engine->setDeviceUnlockedCheck([] { return true; });
        engines_.push_back(engine);
        return engine;
    }
    Value stored(const char *key) { return prefs::copyValue(kDomain, key); }

    corvel::testing::TempRoot root_;
    std::shared_ptr<telephony::TransactionLog> log_;
    std::shared_ptr<ScriptedSkykit> backend_ = std::make_shared<ScriptedSkykit>();
    std::vector<std::shared_ptr<SyncEngine>> engines_;
};

TEST_F(SyncEngineTest, ALockedDeviceOrAnInactiveAccountIsRefusedAtOnce) {
    auto engine = makeEngine();
    Answer answer;
    engine->setDeviceUnlockedCheck([] { return false; });
    engine->begin(answer.completion());
    engine->setDeviceUnlockedCheck([] { return true; });
    backend_->active = false;
    engine->begin(answer.completion());
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer.at(0), std::make_pair(uint8_t{2}, std::string("Device has not been unlocked since boot, cannot sync!")));
    EXPECT_EQ(answer.at(1), std::make_pair(uint8_t{3}, std::string("Cannot sync without an active account!")));
    EXPECT_TRUE(stored(telephony::kCHSyncInProgressKey).isNull());
    EXPECT_TRUE(backend_->qualities.empty());
}

TEST_F(SyncEngineTest, ThisDevicesBackendFetchesNothingAndDropsTheChangeToken) {
    ASSERT_TRUE(prefs::setValue(kDomain, telephony::kChangeTokenKey, Value(platform::Bytes{1, 2})));
    auto engine = makeEngine(telephony::Skykit::create());
    Answer answer;
    engine->begin(answer.completion());
    engine->downloadChanges(answer.completion());
    ASSERT_TRUE(waitUntil([&] { return answer.size() == 2; }));
    EXPECT_EQ(answer.at(0).first, 3);
    EXPECT_EQ(answer.at(1), std::make_pair(uint8_t{1}, std::string("Applied 0 update 0 insert 0 delete transactions")));
    EXPECT_TRUE(stored(telephony::kChangeTokenKey).isNull());
    EXPECT_TRUE(stored(telephony::kCHSyncInProgressKey).isNull());
    EXPECT_EQ(telephony::CHSyncResultName(3), std::string("kSyncResultNoActiveAccount"));
    EXPECT_EQ(telephony::CHSyncResultName(9), std::string("???"));
}

TEST_F(SyncEngineTest, OneOperationAtATimeWithOneKeepAliveTransaction) {
    auto engine = makeEngine();
    const int64_t before = platform::ipc::openTransactionCount();
    backend_->hold();
    Answer first, second;
    engine->begin(first.completion());
    ASSERT_TRUE(waitUntil([&] { return backend_->waitingAnswers() == 1; }));
    const Value since = stored(telephony::kCHSyncInProgressKey);
    ASSERT_TRUE(since.isDate());
    EXPECT_EQ(platform::ipc::openTransactionCount(), before + 1);
    EXPECT_EQ(engine->fetchChangesQualityOfService(), 25);
    engine->begin(second.completion());
    engine->downloadChanges(second.completion());
    ASSERT_TRUE(waitUntil([&] { return second.size() == 2; }));
    EXPECT_EQ(second.at(0), std::make_pair(uint8_t{4}, "Sync currently in progress since " + since.description()));
    EXPECT_EQ(second.at(1).first, 4);
    backend_->release();
    ASSERT_TRUE(waitUntil([&] { return first.size() == 1; }));
    EXPECT_EQ(first.at(0).first, 1);
    EXPECT_EQ(backend_->qualities, std::vector<int>{25});
    EXPECT_EQ(engine->fetchChangesQualityOfService(), 17);
    EXPECT_TRUE(stored(telephony::kCHSyncInProgressKey).isNull());
    EXPECT_EQ(platform::ipc::openTransactionCount(), before);
}

TEST_F(SyncEngineTest, TheLogGoesUpByHundredsEachConfirmedBeforeTheNext) {
    ASSERT_TRUE(log_->append(calls(250)));
    auto engine = makeEngine();
    Answer answer;
    engine->begin(answer.completion());
    ASSERT_TRUE(waitUntil([&] { return answer.size() == 1; }));
    EXPECT_EQ(answer.at(0).first, 1);
    EXPECT_EQ(backend_->uploads, (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(backend_->pendingAtUpload, (std::vector<uint32_t>{250, 150, 50}));
    EXPECT_EQ(std::filesystem::file_size(log_->path()), 0u);
}

TEST_F(SyncEngineTest, PagesAreMergedOnTheEngineQueueAndTheirResultsAdded) {
    auto engine = makeEngine();
    backend_->pages = {Page{calls(3), true, platform::Bytes{1}, {}}, Page{calls(3, 3), false, platform::Bytes{2}, {}}};
    std::atomic<int> merges{0}, onEngineQueue{0};
    // The merge answers each page with 1 insert and 2 updates.
    auto token = platform::notify::Center::defaultCenter().addObserver(
        std::string(telephony::kCallHistoryMergeRemoteTransactionsNotification), nullptr, nullptr,
        [&](const platform::notify::Notification &n) {
            ++merges;
            if (engine->queue()->isCurrent()) ++onEngineQueue;
            answerMerge(n, 1, 2);
        });
    Answer answer;
    engine->begin(answer.completion());
    ASSERT_TRUE(waitUntil([&] { return answer.size() == 1; }));
    platform::notify::Center::defaultCenter().removeObserver(token);
    EXPECT_EQ(answer.at(0), std::make_pair(uint8_t{1}, std::string("Applied 4 update 2 insert 0 delete transactions")));
    EXPECT_EQ(merges, 2);
    EXPECT_EQ(onEngineQueue, 2);
    EXPECT_EQ(backend_->qualities.size(), 2u);
    EXPECT_EQ(*stored(telephony::kChangeTokenKey).asData(), platform::Bytes{2});
}

TEST_F(SyncEngineTest, APageTheStoreCouldNotKeepEndsTheOperationAndKeepsTheTokenBeforeIt) {
    auto engine = makeEngine();
    backend_->pages = {Page{calls(1), true, platform::Bytes{1}, {}}, Page{calls(1, 1), true, platform::Bytes{2}, {}},
                       Page{calls(1, 2), false, platform::Bytes{3}, {}}};
    // The merge's save of the second page fails.
    std::atomic<int> merges{0};
    auto token = platform::notify::Center::defaultCenter().addObserver(
        std::string(telephony::kCallHistoryMergeRemoteTransactionsNotification), nullptr, nullptr,
        [&](const platform::notify::Notification &n) { answerMerge(n, 0, 0, ++merges == 2 ? "disk full" : nullptr); });
    Answer answer;
    engine->begin(answer.completion());
    ASSERT_TRUE(waitUntil([&] { return answer.size() == 1; }));
    platform::notify::Center::defaultCenter().removeObserver(token);
    EXPECT_EQ(answer.at(0).first, 0);
    EXPECT_NE(answer.at(0).second.find("disk full"), std::string::npos) << answer.at(0).second;
    EXPECT_EQ(merges, 2);
    EXPECT_EQ(backend_->qualities.size(), 2u);
    EXPECT_EQ(*stored(telephony::kChangeTokenKey).asData(), platform::Bytes{1});
    EXPECT_TRUE(stored(telephony::kCHSyncInProgressKey).isNull());
}

TEST_F(SyncEngineTest, FailuresAnswerZeroWithTheirTextAndAFailedBatchGoesUpAgain) {
    ASSERT_TRUE(log_->append(calls(30)));
    auto engine = makeEngine();
    backend_->uploadErrors = {platform::Error::make("cloud", 7, "quota")};
    Answer answer;
    engine->begin(answer.completion());
    ASSERT_TRUE(waitUntil([&] { return answer.size() == 1; }));
    EXPECT_EQ(answer.at(0).first, 0);
    EXPECT_EQ(answer.at(0).second.rfind("Could not upload new records to Nimbra: ", 0), 0u) << answer.at(0).second;
    EXPECT_NE(answer.at(0).second.find("quota"), std::string::npos);

    backend_->pages = {Page{{}, false, std::nullopt, platform::Error::make("cloud", 8, "offline")}};
    engine->begin(answer.completion());
    ASSERT_TRUE(waitUntil([&] { return answer.size() == 2; }));
    EXPECT_EQ(answer.at(1).first, 0);
    EXPECT_EQ(answer.at(1).second.rfind("Could not fetch changes from Nimbra: ", 0), 0u) << answer.at(1).second;
    // The failed batch was read again, confirmed this time, and the log emptied.
    EXPECT_EQ(backend_->uploads, (std::vector<size_t>{30, 30}));
    EXPECT_EQ(log_->getTransactionCount(), 0u);
    EXPECT_TRUE(stored(telephony::kCHSyncInProgressKey).isNull());
}

TEST_F(SyncEngineTest, AppliedNotificationsThatDoNotContinueTheOperation) {
    auto engine = makeEngine();
    auto post = [](Value info) {
        platform::notify::Center::defaultCenter().post(telephony::kCallHistoryRemoteTransactionsAppliedNotification,
                                                       nullptr, std::move(info));
    };
    // With no operation open: ignored.
    post(Value(Value::Dictionary{{telephony::kCHSyncSourceKey, int64_t{1}},
                                 {telephony::kCHChangeTokenKey, platform::Bytes{1}}}));
    // The relay's merges, mid-operation: ignored, the operation goes on.
    backend_->pages = {Page{calls(1), false, platform::Bytes{3}, {}}};
    std::atomic<int> merges{0};
    auto token = platform::notify::Center::defaultCenter().addObserver(
        std::string(telephony::kCallHistoryMergeRemoteTransactionsNotification), nullptr, nullptr,
        [&](const platform::notify::Notification &) { ++merges; });
    Answer answer;
    engine->begin(answer.completion());
    ASSERT_TRUE(waitUntil([&] { return merges == 1; }));
    post(Value(Value::Dictionary{{telephony::kCHSyncSourceKey, int64_t{2}}}));
    post(Value(Value::Dictionary{{telephony::kCHSyncSourceKey, true}}));
    engine->fetchChangesQualityOfService();
    EXPECT_EQ(answer.size(), 0u);
    // A cloud merge without its token closes the operation with an error.
    post(Value(Value::Dictionary{{telephony::kCHSyncSourceKey, int64_t{1}}}));
    ASSERT_TRUE(waitUntil([&] { return answer.size() == 1; }));
    EXPECT_EQ(answer.at(0).first, 0);
    EXPECT_TRUE(stored(telephony::kCHSyncInProgressKey).isNull());
    // Or without any details.
    backend_->pages = {Page{calls(1), false, platform::Bytes{4}, {}}};
    engine->begin(answer.completion());
    ASSERT_TRUE(waitUntil([&] { return merges == 2; }));
    post(Value());
    ASSERT_TRUE(waitUntil([&] { return answer.size() == 2; }));
    platform::notify::Center::defaultCenter().removeObserver(token);
    EXPECT_EQ(answer.at(1).first, 0);
    EXPECT_TRUE(stored(telephony::kCHSyncInProgressKey).isNull());
}

TEST_F(SyncEngineTest, AMarkerLeftByADeadProcessIsClearedAtStart) {
    for (Value marker : {Value(Value::Date{1000}), Value("stale")}) {
        ASSERT_TRUE(prefs::setValue(kDomain, telephony::kCHSyncInProgressKey, marker));
        auto engine = makeEngine();
        EXPECT_TRUE(stored(telephony::kCHSyncInProgressKey).isNull());
        Answer answer;
        engine->downloadChanges(answer.completion());
        ASSERT_TRUE(waitUntil([&] { return answer.size() == 1; }));
        EXPECT_EQ(answer.at(0).first, 1);
    }
}

}  // namespace
