/*
 * Runs the shared helpers against a temporary file root and the preference store, covering
 * database size, tick conversion, block timing and the corruption counter. The fixture forgets the
 * loaded support library before and after each test, so no test works with a library that another
 * one loaded.
 */
#include "diagnostics/shared/analytics_shared.h"

#include <gtest/gtest.h>

#include <fstream>

#include "diagnostics/shared/analytics_shared_testing.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

using namespace diagnostics;

class AnalyticsSharedTest : public ::testing::Test {
  protected:
    void SetUp() override { diagnostics::testing::resetSupportLibrary(); }
    void TearDown() override { diagnostics::testing::resetSupportLibrary(); }
    corvel::testing::TempRoot root_;
};

TEST_F(AnalyticsSharedTest, TheDatabaseSizeIsInWholeMebibytesAndMinusOneWithoutAFile) {
    EXPECT_EQ(ADGetDBSize(), -1);
    const std::string folder = root_.resolve("/var/mobile/Library/Tallystore");
    ASSERT_TRUE(platform::paths::makeDirectories(folder));
    const std::string file = folder + "/ADDataStore.sqlitedb";
    // Sizes on both sides of one mebibyte show that the result rounds down: 1048575 bytes give 0,
    // and 3145735 bytes give 3.
    for (auto [bytes, mebibytes] : {std::pair<long, int64_t>{0, 0}, {1048575, 0}, {1048576, 1}, {3 * 1048576 + 7, 3}}) {
        { std::ofstream(file, std::ios::trunc); }
        // The empty file is stretched to the wanted length, so only its size matters and no real
        // database is needed.
        ASSERT_EQ(truncate(file.c_str(), bytes), 0);
        EXPECT_EQ(ADGetDBSize(), mebibytes) << bytes;
    }
}

TEST_F(AnalyticsSharedTest, TicksBecomeSecondsAndABlockIsTimed) {
    EXPECT_EQ(ADMachAbsoluteTimeIntervalToCFTimeInterval(0), 0.0);
    EXPECT_DOUBLE_EQ(ADMachAbsoluteTimeIntervalToCFTimeInterval(1500000000), 1.5);
    bool ran = false;
    EXPECT_GE(ADTimeBlock([&] { ran = true; }), 0.0);
    EXPECT_TRUE(ran);
    EXPECT_STREQ(ADContainerPath(), "/var/mobile");
}

TEST_F(AnalyticsSharedTest, CorruptionsAreCountedAndReapedOnce) {
    for (int i = 0; i < 3; ++i) ADRecordDatabaseCorruption();
    EXPECT_EQ(platform::prefs::copyValue(kAggregatedPreferencesDomain, kDatabaseCorruptionCountKey).intValue(), 3);
    EXPECT_EQ(ADReapDatabaseCorruption(), 3);
    // The first reap reset the count, so a second one finds 0.
    EXPECT_EQ(ADReapDatabaseCorruption(), 0);
}

TEST_F(AnalyticsSharedTest, WithoutTheSupportLibraryNothingIsCountedAndEveryCallSaysSo) {
    diagnostics::testing::setSupportLibraryPath(root_.path() + "/no-such-library.so");
    platform::log::MemorySink sink;
    ADRecordDatabaseCorruption();
    EXPECT_EQ(ADReapDatabaseCorruption(), 0);
    // Two calls leave two messages: a failed load is reported on each call, not just the first.
    EXPECT_EQ(sink.count("Failed to dynamically load the Faultledger framework"), 2u);
    // Null, not 0: the failed call never created the key.
    EXPECT_TRUE(platform::prefs::copyValue(kAggregatedPreferencesDomain, kDatabaseCorruptionCountKey).isNull());
}

}  // namespace
