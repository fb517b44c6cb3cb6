// Pruning the calls the user cannot see, and the interactions donated for
// calls: directions, providers, media and dates.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "platform/callhistory/call_history_db.h"
#include "telephony/calllog/privacy_pruner.h"
#include "telephony/calllog/tests/calllog_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace ch = platform::callhistory;
namespace in = platform::intents;
using namespace calllog_testing;
using corvel::testing::TempRoot;
using telephony::CHInteraction;

TEST(Interactions, DirectionsProvidersMediaAndDates) {
    struct Case {
        const char *what;
        uint32_t status;
        const char *provider;
        uint32_t media;
        bool donated;
        int direction;
        int callProvider;
    } cases[] = {
        {"an incoming bit alone", 0x04, ch::kCHServiceProviderTelephony, 1, true, in::INInteractionDirectionIncoming,
         in::INPreferredCallProviderTelephony},
        {"bit 0x10 wins over the others", 0x1D, ch::kCHServiceProviderVidora, 1, true,
         in::INInteractionDirectionOutgoing, in::INPreferredCallProviderVidora},
        {"no status", 0, "com.example.voip", 1, true, in::INInteractionDirectionUnspecified,
         in::INPreferredCallProviderUnknown},
        {"video", 0x01, ch::kCHServiceProviderVidora, 2, false, 0, 0},
        {"unknown media", 0x01, ch::kCHServiceProviderTelephony, 0, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto record = call("A", "555", 100, c.status);
        record.setServiceProvider(std::string(c.provider));
        record.setCallCategory(c.media);
        record.setCallerIdForDisplay(std::string("Ann"));
        auto interaction = CHInteraction::interactionForCall(record, 5000);
        ASSERT_EQ(interaction.has_value(), c.donated);
        if (!interaction) continue;
        EXPECT_EQ(interaction->direction(), c.direction);
        EXPECT_EQ(interaction->intent().preferredCallProvider, c.callProvider);
        EXPECT_EQ(interaction->identifier(), "A");
        EXPECT_EQ(interaction->intentHandlingStatus(), in::INIntentHandlingStatusSuccess);
        EXPECT_EQ(interaction->intent().contacts.at(0).displayName, "Ann");
        EXPECT_FALSE(interaction->dateInterval());
    }
    auto timed = call("T");
    timed.setDuration(60);
    timed.setTimeToEstablish(5);
    auto interaction = CHInteraction::interactionForCall(timed, 5000);
    ASSERT_TRUE(interaction && interaction->dateInterval());
    EXPECT_EQ(interaction->dateInterval()->start, 5000 - 65);
    EXPECT_EQ(interaction->dateInterval()->duration, 65);
}

TEST(Interactions, DonationsReachTheIntentsStoreAndDeletionsRemoveThem) {
    TempRoot root;
    CHInteraction manager;
    manager.donateCallHistoryInteractionWithCall(call("A"));
    manager.donateCallHistoryInteractionWithCall(call("B"));
    manager.deleteInteractionWithCalls({"A"});
    // The service's queue is serial: the listing comes after both.
    auto stored = in::INInteraction::donatedInteractions();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].identifier(), "B");
}

TEST(Pruner, DeletesWhatTheUserCannotSeeOnceAndAbortsWhenItCannotLook) {
    TempRoot root;
    auto db = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db);
    auto vdAudio = call("va", "1", 1);
    vdAudio.setServiceProvider(std::string(ch::kCHServiceProviderVidora));
    auto vdVideo = vdAudio;
    vdVideo.setUniqueId("vv");
    vdVideo.setCallCategory(ch::kCHCallCategoryVideo);
    auto other = call("other", "3", 3);
    other.setServiceProvider(std::string("com.example.voip"));
    auto noProvider = call("none", "4", 4);
    noProvider.setServiceProvider(std::nullopt);
    for (const auto &c : {vdAudio, vdVideo, other, noProvider, call("cell", "2", 2)})
        ASSERT_TRUE(db->createCallRecordErrorSave(c, nullptr, true));
    db->setServiceProviderHidden("com.example.voip", true);

    auto pruner = telephony::CallHistoryDBPrivacyPruner::initWithDBHandle(db);
    pruner->executeSync([] {});  // the prune at start has run
    EXPECT_EQ(db->callCount(), 4u);
    EXPECT_FALSE(db->fetchCallWithUniqueId("other"));
    EXPECT_EQ(pruner->pruneSync(), 0u);

    // With the store unreadable nothing is deleted.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(db->path().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE call_record RENAME TO elsewhere", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    EXPECT_FALSE(pruner->pruneSync());
    pruner->invalidate();
}

TEST(Pruner, CallsStoredWhilePrunesRunAreKept) {
    TempRoot root;
    auto db = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db);
    auto pruner = telephony::CallHistoryDBPrivacyPruner::initWithDBHandle(db);
    constexpr int kCalls = 20;
    std::atomic<bool> done{false};
    // Stored as a merge stores them, on the pruner's handle.
    std::thread merge([&] {
        for (int i = 0; i < kCalls; ++i) {
            db->createCallRecordErrorSave(call("kept-" + std::to_string(i)), nullptr, false);
            db->saveDatabase();
        }
        done = true;
    });
    while (!done) pruner->pruneSync();
    merge.join();
    pruner->invalidate();
    EXPECT_EQ(db->callCount(), static_cast<uint64_t>(kCalls));
}

TEST(Pruner, EveryInsertedCallLeadsToAPrune) {
    TempRoot root;
    auto db = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db);
    db->setServiceProviderHidden("com.example.voip", true);
    auto pruner = telephony::CallHistoryDBPrivacyPruner::initWithDBHandle(db);
    for (const char *id : {"first", "second"}) {
        SCOPED_TRACE(id);
        auto hidden = call(id);
        hidden.setServiceProvider(std::string("com.example.voip"));
        // The store's save announces the insert to every process.
        ASSERT_TRUE(db->createCallRecordErrorSave(hidden, nullptr, true));
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return db->callCount() == 0; }));
    }
    pruner->invalidate();
}

}  // namespace
