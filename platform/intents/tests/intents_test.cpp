// Interaction donations: stored with their people and dates, replaced by
// identifier, deleted by identifier.

#include <gtest/gtest.h>

#include <future>

#include "platform/intents/intents.h"
#include "tests/support/test_support.h"

namespace {

namespace in = platform::intents;

std::optional<platform::Error> wait(const std::function<void(in::Completion)> &start) {
    std::promise<std::optional<platform::Error>> done;
    start([&](const std::optional<platform::Error> &error) { done.set_value(error); });
    return done.get_future().get();
}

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
    EXPECT_FALSE(wait([&](in::Completion c) { interaction("A", 1).donateInteractionWithCompletion(c); }));
    EXPECT_TRUE(wait([&](in::Completion c) { interaction("", 1).donateInteractionWithCompletion(c); }));

    auto stored = in::INInteraction::donatedInteractions();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].identifier(), "B");
    EXPECT_EQ((*stored)[1].direction(), in::INInteractionDirectionOutgoing);
    EXPECT_FALSE((*stored)[1].dateInterval());
    ASSERT_EQ((*stored)[1].intent().contacts.size(), 1u);
    EXPECT_EQ((*stored)[1].intent().contacts[0].displayName, "Ann");
    EXPECT_EQ((*stored)[1].intent().preferredCallProvider, in::INPreferredCallProviderVidora);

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
    c.donateInteractionWithCompletion([&](const std::optional<platform::Error> &) {
        auto stored = in::INInteraction::donatedInteractions();
        seen.set_value(stored ? stored->size() : 0);
    });
    EXPECT_EQ(seen.get_future().get(), 1u);
}

}  // namespace
