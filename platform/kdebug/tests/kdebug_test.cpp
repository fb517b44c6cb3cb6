/*
 * Checks that the trace holds the latest 1024 events, oldest first, and starts empty again after a
 * clear.
 */
#include <gtest/gtest.h>

#include "platform/kdebug/kdebug.h"

namespace kd = platform::kdebug;

TEST(KernelTrace, KeepsTheNewestEventsInOrder) {
    kd::clearRecordedEvents();
    kd::kdebug_trace(0x2BBD0004, 1, 2, 3, 4);
    for (uint32_t i = 0; i < 1100; ++i) kd::kdebug_trace(0x10000000 + i, 0, 0, 0, 0);
    auto events = kd::recordedEvents();
    ASSERT_EQ(events.size(), 1024u);
    EXPECT_EQ(kd::countOfCode(0x2BBD0004), 0u) << "the oldest went first";
    // 1101 events went in, so 77 fell out: the marker and loop values 0 to 75.
    EXPECT_EQ(events.front().code, 0x10000000u + 76);
    EXPECT_EQ(events.back().code, 0x10000000u + 1099);
    kd::clearRecordedEvents();
    kd::kdebug_trace(0x2BBD0008, 0, 0, 0, 9);
    ASSERT_EQ(kd::recordedEvents().size(), 1u);
    EXPECT_EQ(kd::recordedEvents()[0].args[3], 9u);
}
