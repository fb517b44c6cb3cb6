// Interaction donations: stored with their people and dates, replaced by
// identifier, deleted by identifier.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <future>

#include "platform/intents/intents.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

namespace in = platform::intents;

// Turns a completion into a return value by blocking until it is called; an empty result means
// success, hence EXPECT_FALSE below. The completion must be called exactly once: never would hang
// here, and a second set_value would throw. Calling this on the service queue would block the very
// queue the completion needs.
std::optional<platform::Error> wait(const std::function<void(in::Completion)> &start) {
    std::promise<std::optional<platform::Error>> done;
    start([&](const std::optional<platform::Error> &error) { done.set_value(error); });
    return done.get_future().get();
}

// Fills in one person, a provider and a status but no dates, so a test that wants an interval sets
// it itself.
in::INInteraction interaction(const std::string &id, int direction) {
    in::INInteraction out(in::INStartAudioCallIntent{{{"+15551234", "Ann", "contact-1"}}, in::INPreferredCallProviderVidora});
    out.setIdentifier(id);
    out.setDirection(direction);
    out.setIntentHandlingStatus(in::INIntentHandlingStatusSuccess);
    return out;
}

TEST(Intents, DonationsAreKeptByIdentifierAndDeletedByIt) {
    corvel::testing::TempRoot root;
    auto a = interaction("A", in::INInteractionDirectionIncoming);
    a.setDateInterval(in::INDateInterval{1000, 30});
    EXPECT_FALSE(wait([&](in::Completion c) { a.donateInteractionWithCompletion(c); }));
    EXPECT_FALSE(wait([&](in::Completion c) { interaction("B", 1).donateInteractionWithCompletion(c); }));
    // Replaces the first A, which had seq 1. B keeps 2 and the new A gets a higher number, so the
    // list reads B, then A.
    EXPECT_FALSE(wait([&](in::Completion c) { interaction("A", 1).donateInteractionWithCompletion(c); }));
    EXPECT_TRUE(wait([&](in::Completion c) { interaction("", 1).donateInteractionWithCompletion(c); }));

    auto stored = in::INInteraction::donatedInteractions();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].identifier(), "B");
    EXPECT_EQ((*stored)[1].direction(), in::INInteractionDirectionOutgoing);
    // The first A had an interval and its replacement has none: the new row takes over whole, with
    // nothing merged from the old one.
    EXPECT_FALSE((*stored)[1].dateInterval());
    ASSERT_EQ((*stored)[1].intent().contacts.size(), 1u);
    EXPECT_EQ((*stored)[1].intent().contacts[0].displayName, "Ann");
    EXPECT_EQ((*stored)[1].intent().preferredCallProvider, in::INPreferredCallProviderVidora);

    // Z was never donated, and asking for it neither fails the call nor keeps A from being
    // deleted.
    EXPECT_FALSE(wait([&](in::Completion c) { in::INInteraction::deleteInteractionsWithIdentifiersCompletion({"A", "Z"}, c); }));
    stored = in::INInteraction::donatedInteractions();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].identifier(), "B");
}

// Completions run on the service's queue; reading the donations from one
// sees the donation just completed.
TEST(Intents, DonationsCanBeReadFromACompletion) {
    corvel::testing::TempRoot root;
    std::promise<size_t> seen;
    auto c = interaction("C", in::INInteractionDirectionIncoming);
    // Called without wait, because the read has to happen inside the completion, on the service
    // queue. There a sync onto the same serial queue would never return, so this exercises the
    // in-place path.
    c.donateInteractionWithCompletion([&](const std::optional<platform::Error> &) {
        auto stored = in::INInteraction::donatedInteractions();
        seen.set_value(stored ? stored->size() : 0);
    });
    EXPECT_EQ(seen.get_future().get(), 1u);
}

// A deletion of several that fails part way deletes none of them, and says so.
TEST(Intents, ADeletionThatFailsPartWayDeletesNone) {
    corvel::testing::TempRoot root;
    // These donations also create the file and table that the raw connection below needs for its
    // trigger.
    for (const char *id : {"A", "stuck", "B"})
        ASSERT_FALSE(wait([&](in::Completion c) { interaction(id, 1).donateInteractionWithCompletion(c); }));
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(platform::paths::resolve(in::kInteractionStorePath).c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 10000);  // the service's connection may still be closing
    // The trigger is stored in the database file, so it also acts on the connections the service
    // opens later. RAISE(ABORT) fails only the deletion of the row named stuck.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER stuck BEFORE DELETE ON interaction WHEN OLD.identifier = 'stuck'"
                           " BEGIN SELECT RAISE(ABORT, 'stuck'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    // The order matters: A is deleted first, stuck then fails, and B is never tried. Without the
    // rollback two rows would remain instead of three.
    EXPECT_TRUE(wait(
        [&](in::Completion c) { in::INInteraction::deleteInteractionsWithIdentifiersCompletion({"A", "stuck", "B"}, c); }));
    auto stored = in::INInteraction::donatedInteractions();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 3u);
    // Another deletion on the store goes through: nothing was left open.
    EXPECT_FALSE(wait([&](in::Completion c) { in::INInteraction::deleteInteractionsWithIdentifiersCompletion({"A"}, c); }));
    // The trigger is still there but ignores A, so three rows less one leaves two.
    stored = in::INInteraction::donatedInteractions();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 2u);
}

}  // namespace
