/*
 * Checks that device matches asked for in a launch description reach the program it names, whether
 * or not that program has come yet. The fixture writes the description, loads it and passes
 * registry registrations on to MatchingEvents. A match is sent straight to a checked-in program;
 * otherwise it is kept while a named notification is posted and repeated by timer. Check-in hands
 * over what was kept, and peerGone returns to keeping and posting.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/devreg/launch_events.h"
#include "platform/devreg/server/matching_events.h"
#include "platform/devreg/tests/fake_outbox.h"
#include "platform/launch/launch_description.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace devreg_test;
namespace p = platform::devreg::protocol;
namespace fs = std::filesystem;

class MatchingEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string folder = paths::resolve(launch::kLaunchDescriptionFolder);
        fs::create_directories(folder);
        // The "broken" entry must be passed over without spoiling its neighbour "sensor": the
        // counts in the tests rest on one event for each sensor added.
        Value::Dictionary d{{"Label", Value("com.ovrin.test.watcher")},
                            {"Program", Value("/opt/watcher")},
                            {"LaunchEvents", Value(Value::Array{Value(matchingLaunchEventName("com.ovrin.test.watcher"))})},
                            {kMatchingEventStream,
                             Value(Value::Dictionary{{"sensor", Value(Value::Dictionary{{"IOProviderClass", Value("Sensor")}})},
                                                     {"broken", Value("not a dictionary")}})}};
        ASSERT_TRUE(plist::writeFileAtomically(folder + "/watcher.plist", Value(d), plist::Format::Xml));
        events.load();
        // Set before any sensor is added, so that addSensor() alone is enough to drive a match.
        registry.setRegistrationObserver([this](uint64_t id) { events.entryRegistered(id); });
    }
    uint64_t addSensor() {
        EntrySpec spec;
        spec.className = "Sensor";
        spec.name = "sensor";
        return registry.addEntry(spec, 0, nullptr);
    }
    size_t posts() const {
        return std::count(outbox.named.begin(), outbox.named.end(), matchingLaunchEventName("com.ovrin.test.watcher"));
    }

    // Members are built in this order and destroyed in reverse: the registry needs the outbox, and
    // MatchingEvents needs both.
    corvel::testing::TempRoot root;
    FakeOutbox outbox;
    Registry registry{outbox};
    MatchingEvents events{registry, outbox};
};

TEST_F(MatchingEventsTest, EventsWaitForTheProgramAndThePostIsRepeatedUntilItComes) {
    uint64_t first = addSensor();
    EXPECT_EQ(posts(), 1u);
    // The launcher may not have watched the event yet: it is posted again.
    outbox.fireTimers();
    // fireTimers() leaves out timers set while it runs, so each call gives one repeat: 1 post at
    // the match, then 2, then 3.
    outbox.fireTimers();
    EXPECT_EQ(posts(), 3u);

    Caller program = makeCaller(1);
    // Must equal "Program" in the description; makeCaller's own "/test/peer1" would not be taken
    // for the watcher.
    program.executable = "/opt/watcher";
    std::optional<Value> reply;
    events.checkIn(program, Value(Value::Dictionary{{p::kStream, Value(kMatchingEventStream)}}),
                   [&](Value r) { reply = std::move(r); });
    EXPECT_EQ(statusOf(*reply), kIOReturnSuccess);
    auto delivered = outbox.eventsFor(1, p::kEventLaunch);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].get(p::kName)->stringValue(), "sensor");
    EXPECT_EQ(delivered[0].get(kIOMatchLaunchServiceIDKey)->uintValue(), first);
    // Once it came, the posts stop, and later matches go straight to it.
    outbox.fireTimers();
    EXPECT_EQ(posts(), 3u);
    EXPECT_TRUE(outbox.timers.empty());
    uint64_t second = addSensor();
    delivered = outbox.eventsFor(1, p::kEventLaunch);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].get(kIOMatchLaunchServiceIDKey)->uintValue(), second);
    EXPECT_EQ(posts(), 3u);

    // When it goes, the next match starts it again.
    events.peerGone(1);
    // Peer 1 is gone, so this match is kept and posted again, which leaves an event waiting when
    // the stranger below checks in.
    addSensor();
    EXPECT_EQ(posts(), 4u);

    // Another program, or another stream, takes nothing.
    Caller stranger = makeCaller(2);
    events.checkIn(stranger, Value(Value::Dictionary{{p::kStream, Value(kMatchingEventStream)}}), [](Value) {});
    EXPECT_TRUE(outbox.eventsFor(2, p::kEventLaunch).empty());
    reply.reset();
    // The executable is right here, so the stream name alone causes the refusal.
    events.checkIn(program, Value(Value::Dictionary{{p::kStream, Value("com.ovrin.other")}}), [&](Value r) { reply = std::move(r); });
    EXPECT_EQ(statusOf(*reply), kIOReturnBadArgument);
}

TEST_F(MatchingEventsTest, APostIsNotRepeatedForeverForAProgramThatNeverComes) {
    addSensor();
    // The limit of 40 only keeps the test from hanging; the timers must run out before it.
    for (int i = 0; i < 40 && !outbox.timers.empty(); ++i) outbox.fireTimers();
    EXPECT_TRUE(outbox.timers.empty());
    EXPECT_LT(posts(), 20u);
    // The events stay for it.
    for (int i = 0; i < 100; ++i) addSensor();
    Caller program = makeCaller(1);
    program.executable = "/opt/watcher";
    events.checkIn(program, Value(Value::Dictionary{{p::kStream, Value(kMatchingEventStream)}}), [](Value) {});
    // 1 + 100 sensors make 101 events, of which 64 are kept.
    EXPECT_EQ(outbox.eventsFor(1, p::kEventLaunch).size(), 64u);  // the newest, bounded
}

}  // namespace
