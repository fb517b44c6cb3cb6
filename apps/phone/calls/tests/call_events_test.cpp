// Call-event stamps: recorded, read back, replaced and cleared on the
// object itself, each event under its own key.

#include <gtest/gtest.h>

#include <memory>

#include "apps/phone/calls/call_events.h"
#include "platform/dispatch/clock.h"

namespace {

using namespace apps;

// Takes each event through the same cycle by way of a table of function pointers, so a public
// function bound to the wrong key shows up as a missing stamp or as one under another event.
TEST(CallEventsTest, StampsAreReadReplacedAndClearedPerEvent) {
    struct Event {
        void (*record)(const Id &);
        double (*time)(const Id &);
        void (*clear)(const Id &);
    };
    const Event events[] = {
        {TPHCallEventRecordIncomingAnswer, TPHCallEventTimeIncomingAnswer, TPHCallEventClearIncomingAnswer},
        {TPHCallEventRecordIncomingDecline, TPHCallEventTimeIncomingDecline, TPHCallEventClearIncomingDecline},
        {TPHCallEventRecordInCallDecline, TPHCallEventTimeInCallDecline, TPHCallEventClearInCallDecline},
    };
    // Uses the same 1970 scale as the stamps, so the two can be compared directly.
    auto sinceEpoch = [] { return platform::dispatch::currentDateSinceReferenceDate() + 978307200; };
    for (size_t i = 0; i < 3; ++i) {
        const Event &e = events[i];
        // A new object for each event, so stamps from an earlier pass cannot affect the checks.
        auto object = std::make_shared<platform::runtime::QFObject>();
        EXPECT_EQ(e.time(object), 0.0);
        const double before = sinceEpoch();
        e.record(object);
        const double stamped = e.time(object);
        // The exact time cannot be known, so the stamp is held between two clock readings.
        EXPECT_GE(stamped, before);
        EXPECT_LE(stamped, sinceEpoch());
        // Only its own event carries it.
        for (size_t j = 0; j < 3; ++j) {
            if (j != i) {
                EXPECT_EQ(events[j].time(object), 0.0) << i << " " << j;
            }
        }
        e.clear(object);
        EXPECT_EQ(e.time(object), 0.0);
        e.record(object);
        // Equality is allowed because two records may fall on the same clock value.
        EXPECT_GE(e.time(object), stamped);
        // Nothing to stamp: ignored.
        e.record(nullptr);
        e.clear(nullptr);
        EXPECT_EQ(e.time(nullptr), 0.0);
    }
}

}  // namespace
