#include "diagnostics/dailystats/storage_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "diagnostics/dailystats/ad_report.h"
#include "diagnostics/dailystats/qsp_stats.h"
#include "platform/analytics/analytics.h"
#include "platform/analytics/log_submission.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

using namespace diagnostics;
using platform::Value;
namespace analytics = platform::analytics;

struct Words {
    std::vector<uint8_t> bytes;
    Words &put(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
};

class StorageLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        analytics::flush();
        gNeedValidityList = false;
    }
    void TearDown() override {
        analytics::flush();
        gNeedValidityList = false;
    }
    static Value characteristics(const char *chip, const char *maker, Value buses) {
        return Value(Value::Dictionary{{"chip-id", Value(chip)}, {"manufacturer-id", Value(maker)},
                                       {"num-bus", std::move(buses)}});
    }
    corvel::testing::TempRoot root_;
};

TEST_F(StorageLogTest, TheUserWriteAmplificationDecidesWhetherTheValidityListIsWanted) {
    struct Case {
        Value threshold;
        double wamp;
        bool wanted;
    } cases[] = {
        {Value(), 2.0, false}, {Value(), 2.01, true}, {Value(1.5), 1.6, true}, {Value(1.5), 1.4, false},
        {Value(12.0), 2.01, true}, {Value(12.0), 3.0, true}, {Value(3), 2.5, true},  // an integer is no threshold
        {Value(), INFINITY, true}, {Value(), NAN, false},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.NANDInfo", "userWAmp", c.threshold));
        EXPECT_EQ(ValidityListWanted(c.wamp, false), c.wanted) << c.threshold.description() << " " << c.wamp;
        EXPECT_TRUE(ValidityListWanted(c.wamp, true));
    }
    QSPStatsContext cxt;
    cxt.bytesPerPage = 16384;
    cxt.pagesPerVirtualBlock = 256;
    cxt.bandErases = 3;
    cxt.hostWrites = 0;
    float user = 0, sys = 0;
    ComputeWriteAmplification(cxt, &user, &sys);
    EXPECT_TRUE(std::isinf(user));
    cxt.bandErases = 0;
    ComputeWriteAmplification(cxt, &user, &sys);
    EXPECT_TRUE(std::isnan(user));
    EXPECT_EQ(sys, 0.0f);
    cxt.hostWrites = 2048;
    cxt.bandErases = 2;
    cxt.statNames = {{"pagesPerVirtualBlockSlc", 128}, {"intermediateBandErases", 4}};
    cxt.statValues = {{"128", 128}, {"4", 4}};
    ComputeWriteAmplification(cxt, &user, &sys);
    EXPECT_FLOAT_EQ(user, 1024.0f * 2 / 2048);
    EXPECT_FLOAT_EQ(sys, 512.0f * 4 / 2048);
}

TEST_F(StorageLogTest, TheValidityListGoesIntoAWeeklyStatusLog) {
    gNeedValidityList = true;
    gCurrentUserWamp = 2.5;
    EXPECT_FALSE(LogValidityList(Words().put(0).put(0).put(0).bytes.data(), 12, Value()));  // n = 0
    // n = 3 entries, c = 1 (two words skipped), entries of five words.
    Words list;
    list.put(3).put(1).put(0).put(0).put(0);
    for (auto [number, value] : {std::pair{2u, 7u}, {16u, 9u}, {2u, 8u}}) list.put(number).put(value).put(0).put(0).put(0);
    EXPECT_FALSE(LogValidityList(list.bytes.data(), list.bytes.size() - 1, Value()));
    ASSERT_TRUE(LogValidityList(list.bytes.data(), list.bytes.size(), Value()));
    auto logs = analytics::submittedLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].type, kStorageStatusLogType);
    EXPECT_EQ(logs[0].name, kStorageStatusLogName);
    const std::string text = corvel::testing::readFile(logs[0].path);
    EXPECT_NE(text.find("System ID: "), std::string::npos);
    EXPECT_NE(text.find("CrashReporter Key: " + GetCrashReporterKey() + "\n\n"), std::string::npos);
    EXPECT_NE(text.find("UserWamp:2.50"), std::string::npos) << text;
    EXPECT_NE(text.find("ValidityList[2]:7,8"), std::string::npos) << text;
    EXPECT_EQ(text.find("ValidityList[16]"), std::string::npos);

    platform::log::MemorySink sink;
    ASSERT_TRUE(LogValidityList(list.bytes.data(), list.bytes.size(), Value()));
    EXPECT_TRUE(sink.contains("NANDLogWriter:Last written at "));
    EXPECT_EQ(analytics::submittedLogs().size(), 1u);
    gNeedValidityList = false;
    EXPECT_TRUE(LogValidityList(nullptr, 0, Value()));  // not wanted: nothing to do
}

TEST_F(StorageLogTest, ALastLogDatedAheadOfNowSkipsNoStatusLog) {
    gNeedValidityList = true;
    Words list;
    list.put(1).put(0).put(0).put(2).put(7).put(0).put(0).put(0);
    // A clock set back since the last log, by days or by years.
    for (double ahead : {86400.0 * 2, 86400.0 * 365 * 30}) {
        const double now =
            std::chrono::duration<double>(platform::dispatch::currentDate().time_since_epoch()).count();
        platform::Error error;
        ASSERT_TRUE(platform::prefs::setValue(kDailyStatsDomain, kLastStorageLogKey,
                                              Value(Value::Date::fromUnixTime(now + ahead)), &error))
            << error.localizedDescription();
        const size_t before = analytics::submittedLogs().size();
        ASSERT_TRUE(LogValidityList(list.bytes.data(), list.bytes.size(), Value()));
        EXPECT_EQ(analytics::submittedLogs().size(), before + 1) << ahead;
        const Value last = platform::prefs::copyValue(kDailyStatsDomain, kLastStorageLogKey);
        ASSERT_TRUE(last.asDate());
        EXPECT_LT(last.asDate()->unixTime(), now + 3600);
    }
    gNeedValidityList = false;
}

TEST_F(StorageLogTest, TelemetryIsDecodedPerChannelByTheControllersKind) {
    EXPECT_EQ(telemetryDecoderFor(TelemetryKind::Vendor, 0xAD82, 0x52232100), &parseCounters1xHynix);
    EXPECT_EQ(telemetryDecoderFor(TelemetryKind::Vendor, 0x4582, 0x603A5700), &parseCounters1xSandisk);
    EXPECT_EQ(telemetryDecoderFor(TelemetryKind::Vendor, 0x4582, 0x11111100), &parseCounters1y);
    EXPECT_EQ(telemetryDecoderFor(TelemetryKind::G4X, 0xAD82, 0x52232100), &parseCountersAlgoGenericS4);
    EXPECT_EQ(hexStringToInt32("AD82", 4), 0xAD82u);
    EXPECT_EQ(hexStringToInt32("522321FF99", 10) & ~0xFFu, 0x52232100u);
    EXPECT_EQ(hexStringToInt32("abc", 3), 0xab0cu);
    EXPECT_EQ(hexStringToByte("zz", 2), 0);

    // Two channels, raw word i of channel k = 1000·k + i; headers 1..7.
    const int buses = 2;
    Words buffer;
    for (int k = 0; k < buses; ++k)
        for (int i = 0; i < 1024; ++i) buffer.put(uint32_t(1000 * k + i));
    for (int k = 0; k < buses; ++k)
        for (int i = 0; i < 8; ++i) buffer.put(uint32_t(10 * k + i + 1));
    ASSERT_TRUE(LogChannelTelemetry(buffer.bytes.data(), buffer.bytes.size(),
                                    characteristics("H9", "AD82522321FF", Value(buses))));
    ASSERT_TRUE(analytics::flush());
    auto records = analytics::records(kStorageStructuredRecordType);
    ASSERT_EQ(records.size(), 2u);
    // The Hynix decoder: slots 0-3 from raw 256-259, 65 from 16, 19 from 297.
    EXPECT_EQ(records[1].get("readStage[0]")->intValue(), 1256);
    EXPECT_EQ(records[1].get("readStage[19]")->intValue(), 1297);
    EXPECT_EQ(records[1].get("readStage[4]")->intValue(), 0);
    EXPECT_EQ(records[1].get("dspExceptionParameter[0]")->intValue(), 1016);
    EXPECT_EQ(records[1].get("RD")->intValue(), 11);
    EXPECT_EQ(records[1].get("num_pages")->intValue(), 17);
    EXPECT_FALSE(records[1].get("readStage[23]"));
    EXPECT_FALSE(records[1].get("algoNANDAccessesBin[0]"));

    ASSERT_TRUE(LogChannelTelemetry(buffer.bytes.data(), buffer.bytes.size(),
                                    characteristics("G4X", "0000", Value(1))));
    ASSERT_TRUE(analytics::flush());
    records = analytics::records(kStorageStructuredRecordType);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].get("readStage[32]")->intValue(), 110);  // slot 32 from raw 110
    EXPECT_EQ(records[2].get("retentionIndication[2]")->intValue(), 75);  // slot 167 from raw 75
    EXPECT_TRUE(records[2].get("dspExceptionParameter[37]"));
}

TEST_F(StorageLogTest, TelemetryAndDefectsThatWouldReadOutsideTheirInputAreRefused) {
    Words small;
    small.put(0);
    struct Case {
        const char *what;
        Value characteristics;
        size_t size;
        bool ok;
    } cases[] = {
        {"no buses", characteristics("G3X", "AD82", Value(0)), 0, true},
        {"negative buses", characteristics("G3X", "AD82", Value(-1)), 4, false},
        {"short maker", characteristics("X", "AD8", Value(0)), 4, false},
        {"too small", characteristics("G3X", "AD82", Value(1)), 4128 - 1, false},
        {"no dictionary", Value(3), 4, false},
        {"maker not a string", Value(Value::Dictionary{{"chip-id", Value("x")}, {"manufacturer-id", Value(1)}}), 4, false},
    };
    std::vector<uint8_t> zeros(8192);
    for (const auto &c : cases)
        EXPECT_EQ(LogChannelTelemetry(zeros.data(), c.size, c.characteristics), c.ok) << c.what;

    Words defects;
    defects.put(0).put(5).put(2);
    for (int i = 0; i < 7; ++i) defects.put(i == 0 ? 0x00030002u : i == 6 ? 0xFE : uint32_t(i));
    EXPECT_FALSE(LogDefectsList(defects.bytes.data(), defects.bytes.size(), Value()));  // two claimed, one there
    ASSERT_TRUE(analytics::flush());
    EXPECT_TRUE(analytics::records(kStorageStructuredRecordType).empty());
    defects.bytes[8] = 1;
    ASSERT_TRUE(LogDefectsList(defects.bytes.data(), defects.bytes.size(), Value()));
    ASSERT_TRUE(analytics::flush());
    const auto records = analytics::records(kStorageStructuredRecordType);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], Value(Value::Dictionary{{"Factory Count", Value(5)}}));
    EXPECT_EQ(records[1].get("Bus")->intValue(), 2);
    EXPECT_EQ(records[1].get("CE")->intValue(), 3);
    EXPECT_EQ(records[1].get("Page")->intValue(), 5);
    EXPECT_EQ(records[1].get("Temperature")->intValue(), -2);
}

TEST_F(StorageLogTest, ASnapshotRecordIsOneLineAfterTheLegend) {
    Words record;
    for (int i = 0; i < 63; ++i) record.put(uint32_t(i == 39 ? 12345 : i));
    char out[4096];
    size_t length = sizeof out;
    ASSERT_EQ(QSPParseSnapshotBuffer(record.bytes.data(), record.bytes.size(), out, &length), 1);
    const std::string text(out, length);
    ASSERT_EQ(text.rfind("Key: \nT   - Timestamp\n", 0), 0u);
    EXPECT_NE(text.find("C   - Command tags in use by host (Min/Max)S   - Number of free segs\n"), std::string::npos);
    const std::string line = text.substr(text.find("\n\n") + 2);
    EXPECT_EQ(line,
              "T=0000 E=26 HR=  27 HW=  28 NR=  29 NW=  30 TH=      12.34 GC=  31 W=33 BI= 36 BU= 37 V=   45 "
              "BF=47/48 P= 1 H=41/40 X=50/51 L= 43/ 44 C=53/54 S=  42 U=      52 RO=  14/  17/  20/  23 "
              "RL=     15/     18/     21/     24 RM=   16/   19/   22/   25 WO=   2/   5/   8/  11 "
              "WL=      3/      6/      9/     12 WM=    4/    7/   10/   13\n");
    length = 10;
    EXPECT_EQ(QSPParseSnapshotBuffer(record.bytes.data(), record.bytes.size(), out, &length), 0);
}

}  // namespace
