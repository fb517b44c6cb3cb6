// The link log: level switches and the line format.

#include <gtest/gtest.h>

#include <string>

#include "accessory/link/link_log.h"
#include "platform/log/log.h"

namespace accessory::test {
namespace {

TEST(LinkLog, LevelsStartWithErrorOnly) {
    // Levels are process-wide and never switched off: this holds only in a
    // process where no test has switched LOG on yet.
    if (Acp2LogIsEnabled(kAcp2LogLevelLog)) GTEST_SKIP() << "LOG was switched on earlier in this process";
    platform::log::MemorySink sink;
    EXPECT_TRUE(Acp2LogIsEnabled(kAcp2LogLevelError));
    Acp2Log("%s:%d not written", "f", 1);
    Acp2LogError("%s:%d written", "f", 2);
    EXPECT_FALSE(sink.contains("not written"));
    ASSERT_TRUE(sink.contains("f:2 written"));
    EXPECT_EQ(sink.records().back().priority, platform::log::kPriorityWarning);
}

TEST(LinkLog, EnableSwitchesOnlyKnownLevels) {
    Acp2LogEnable(7);
    EXPECT_FALSE(Acp2LogIsEnabled(7));
    Acp2LogEnable(kAcp2LogLevelData);
    EXPECT_TRUE(Acp2LogIsEnabled(kAcp2LogLevelData));
    platform::log::MemorySink sink;
    Acp2LogMessage(kAcp2LogLevelData, "packet %02x", 0x5A);
    ASSERT_TRUE(sink.contains(": DATA: packet 5a"));
    EXPECT_EQ(sink.records().back().priority, platform::log::kPriorityNotice);
}

TEST(LinkLog, LongMessagesAreCutToTheLineBuffer) {
    std::string line = Acp2LogFormatLine(kAcp2LogLevelError, std::string(2000, 'x') + "tail");
    EXPECT_EQ(line.size(), 499u);
    EXPECT_NE(line.find(": ERROR: xxx"), std::string::npos);
    EXPECT_EQ(line.find("tail"), std::string::npos);
    platform::log::MemorySink sink;
    Acp2LogError("%s", std::string(2000, 'y'));
    ASSERT_EQ(sink.records().size(), 1u);
    EXPECT_EQ(sink.records()[0].message.size(), 499u);
}

}  // namespace
}  // namespace accessory::test
