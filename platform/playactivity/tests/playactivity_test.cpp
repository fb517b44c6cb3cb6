// Play-activity events' data representation and the store's revisions.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <future>

#include "platform/playactivity/play_activity_controller.h"
#include "tests/support/test_support.h"

namespace platform::playactivity {
namespace {

// The negative start time makes the round trip cover the sign, which travels as the two's
// complement bits of an unsigned 64-bit integer.
PlayActivityEvent sample() {
    PlayActivityEvent e;
    e.itemPersistentID = 0x0102030405060708;
    e.startTimeMs = -5;
    e.playedMs = 123456;
    e.endReason = 3;
    e.storeID = "1440833098";
    e.bundleID = "com.ovrin.TikoMusic";
    return e;
}

TEST(PlayActivityEventTest, RoundTripsAndRefusesDamagedBytes) {
    Bytes data = sample().dataRepresentation();
    auto back = PlayActivityEvent::createWithDataRepresentation(data);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());

    Bytes extra = data;
    extra.push_back(0);
    Bytes version = data;
    version[0] = 2;
    Bytes longString = data;
    // The fixed fields before it take 1 + 8 + 8 + 4 + 1 = 22 bytes. Setting the high byte turns
    // the length 10 (0x000a) into 0xff0a, 65290, with only 31 bytes left.
    longString[22] = 0xff;  // the store identifier's length, past the end
    // Each case breaks one rule: no bytes at all, a bundle identifier one byte short of its
    // length, a byte after the last field, an unknown version, and a length that overruns the
    // data.
    for (const Bytes &bad : {Bytes{}, Bytes(data.begin(), data.end() - 1), extra, version, longString})
        EXPECT_FALSE(PlayActivityEvent::createWithDataRepresentation(bad));
}

// Blocks until the completion has run, which keeps the captured promise alive for it. Since
// completions run on the controller's serial queue, calling this from that queue would deadlock.
// The error is dropped, so tests that expect a failure ask the controller directly.
PlayActivityRevisionInformation revision(const std::shared_ptr<PlayActivityController> &c) {
    std::promise<PlayActivityRevisionInformation> p;
    c->getRevisionInformationWithCompletionHandler(
        [&p](const PlayActivityRevisionInformation &info, const std::optional<Error> &) { p.set_value(info); });
    return p.get_future().get();
}

// Revisions are compared with the one read at the start, and the event count is only a lower
// bound, so the test holds even if the root already has events in it.
TEST(PlayActivityControllerTest, EachBatchIsOneRevisionKeptAcrossControllers) {
    corvel::testing::processTempRoot();
    auto controller = PlayActivityController::createWithWritingStyle(kPlayActivityWritingStyleImmediate);
    ASSERT_TRUE(controller);
    EXPECT_FALSE(PlayActivityController::createWithWritingStyle(7));
    auto before = revision(controller);
    EXPECT_FALSE(before.revisionVersionToken.empty());

    // Two events in one call: the revision must grow by one for the batch, not by two.
    std::promise<std::optional<Error>> recorded;
    controller->recordPlayActivityEventsWithCompletionHandler(
        {std::make_shared<PlayActivityEvent>(sample()), std::make_shared<PlayActivityEvent>(sample())},
        [&recorded](const std::optional<Error> &e) { recorded.set_value(e); });
    EXPECT_FALSE(recorded.get_future().get());

    // Opened while the first controller is still alive, so what it reports must have come from the
    // store and not from the first one's memory.
    auto later = PlayActivityController::createWithWritingStyle(kPlayActivityWritingStyleImmediate);
    auto after = revision(later);
    EXPECT_EQ(after.revision, before.revision + 1);
    EXPECT_EQ(after.revisionVersionToken, before.revisionVersionToken);
    EXPECT_GE(later->recordedEvents().size(), 2u);
    EXPECT_EQ(later->recordedEvents().back(), sample());

    std::promise<std::optional<Error>> written;
    later->setCurrentRevisionRevisionVersionTokenForEndpointIdentifierWithCompletionHandler(
        after.revision, after.revisionVersionToken, "phone",
        [&written](const std::optional<Error> &e) { written.set_value(e); });
    EXPECT_FALSE(written.get_future().get());
    // Written through one controller and read through the other, which again shows that the
    // endpoint's revision is shared through the store.
    auto endpoint = controller->revisionForEndpointIdentifier("phone");
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->revision, after.revision);
    EXPECT_FALSE(controller->revisionForEndpointIdentifier("nobody"));
}

// Records a batch of one event and waits for the outcome; an empty result means success. Like
// revision, it must not be called on the controller's queue.
std::optional<Error> record(const std::shared_ptr<PlayActivityController> &c) {
    std::promise<std::optional<Error>> recorded;
    c->recordPlayActivityEventsWithCompletionHandler(
        {std::make_shared<PlayActivityEvent>(sample())},
        [&recorded](const std::optional<Error> &e) { recorded.set_value(e); });
    return recorded.get_future().get();
}

// Controllers open on the same store at once each count their batch on from
// the store's revision, not from the one they read when they opened it: no
// two batches share a revision, and each tells the other's.
TEST(PlayActivityControllerTest, ControllersOpenTogetherEachAddARevision) {
    // A root of its own lets the test expect exactly three events at the end.
    corvel::testing::TempRoot root;
    auto first = PlayActivityController::createWithWritingStyle(kPlayActivityWritingStyleImmediate);
    auto second = PlayActivityController::createWithWritingStyle(kPlayActivityWritingStyleImmediate);
    ASSERT_TRUE(first && second);
    // Both controllers read the revision before either records. Starting from 0, the three batches
    // must give 1, 2 and 3; controllers counting from what they first read would give 1, 1 and 2.
    const auto before = revision(first);
    EXPECT_EQ(revision(second).revision, before.revision);

    EXPECT_FALSE(record(first));
    EXPECT_FALSE(record(second));
    EXPECT_FALSE(record(first));
    for (const auto &c : {first, second}) {
        const auto now = revision(c);
        EXPECT_EQ(now.revision, before.revision + 3);
        EXPECT_EQ(now.revisionVersionToken, before.revisionVersionToken);
    }
    EXPECT_EQ(PlayActivityController::createWithWritingStyle(kPlayActivityWritingStyleImmediate)->recordedEvents().size(),
              3u);
}

// A store whose revision cannot be started stays unavailable: no call takes
// it as open, and each says why.
TEST(PlayActivityControllerTest, AStoreWhoseRevisionCannotBeWrittenStaysUnavailable) {
    corvel::testing::TempRoot root;
    const std::string path = root.resolve(kPlayActivityDatabasePath);
    // SQLite creates a missing database file but not the directories above it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // CHECK (0) is false for whatever is inserted, so the table exists and can be read but refuses
    // each new row. The database itself opens normally, which puts the failure at writing the
    // revision.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE meta (key TEXT PRIMARY KEY, value CHECK (0))", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    // Creating the controller still succeeds; the failure is reported through the completions.
    auto controller = PlayActivityController::createWithWritingStyle(kPlayActivityWritingStyleImmediate);
    ASSERT_TRUE(controller);
    // The second attempt matters: a store left half open by the first failure could otherwise pass
    // for an open one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::promise<std::optional<Error>> answered;
        controller->getRevisionInformationWithCompletionHandler(
            [&answered](const PlayActivityRevisionInformation &, const std::optional<Error> &e) { answered.set_value(e); });
        auto error = answered.get_future().get();
        ASSERT_TRUE(error) << "attempt " << attempt;
        EXPECT_EQ(error->code(), kPlayActivityErrorStoreUnavailable);
        EXPECT_FALSE(error->description().empty());
    }
    // Recording must fail too, and the refused event must not show up in recordedEvents.
    std::promise<std::optional<Error>> recorded;
    controller->recordPlayActivityEventsWithCompletionHandler(
        {std::make_shared<PlayActivityEvent>(sample())},
        [&recorded](const std::optional<Error> &e) { recorded.set_value(e); });
    EXPECT_TRUE(recorded.get_future().get());
    EXPECT_TRUE(controller->recordedEvents().empty());
}

}  // namespace
}  // namespace platform::playactivity
