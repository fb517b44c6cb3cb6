// The process's recorded state: the CPU-usage monitor switch and the
// crash-report message, which an abort through it leaves on standard error.

#include "platform/base/process_state.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessState, MonitorSwitchAndCrashMessage) {
    EXPECT_TRUE(platform::process::cpuUsageMonitorEnabled());
    platform::process::setCPUUsageMonitorEnabled(false);
    EXPECT_FALSE(platform::process::cpuUsageMonitorEnabled());
    platform::process::setCPUUsageMonitorEnabled(true);
    platform::process::setCrashReportMessage("first");
    EXPECT_EQ(platform::process::crashReportMessage(), "first");
    EXPECT_DEATH(platform::process::crashWithReportMessage("** the report **"), "the report");
}

}  // namespace
