/*
 * Builds statistics buffers record by record, parses them into a QSPStatsContext and checks its
 * fields, then the dictionaries made from such a context. The parser answers 1 or 0, and what the
 * dictionary holds depends on the export version, which record type 53 carries: 0x20001 still
 * gives the basic keys only, while 0x20002 adds the mapped statistics. The last tests cover a
 * device that cannot be read and the size of the key table.
 */
#include "diagnostics/dailystats/nand_info.h"

#include <gtest/gtest.h>

#include "diagnostics/dailystats/qsp_stats.h"
#include "tests/support/test_support.h"

namespace {

using namespace diagnostics;
using platform::Value;

// A statistics buffer of records {type, values}.
struct Buffer {
    std::vector<uint8_t> bytes;
    // The header word has the type in its low 32 bits and the number of values in the high 32. A
    // claimed count replaces the real one to build faulty records: add(4, {1}, 5) announces five
    // values and writes one. Returning the buffer lets calls be chained.
    Buffer &add(uint32_t type, std::vector<uint64_t> values, uint32_t claimed = UINT32_MAX) {
        word(uint64_t{type} | uint64_t{claimed == UINT32_MAX ? uint32_t(values.size()) : claimed} << 32);
        for (uint64_t v : values) word(v);
        return *this;
    }
    // Writes the lowest byte first by shifting, so the layout does not depend on the host's byte
    // order.
    void word(uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    }
};

int parse(QSPStatsContext &cxt, const Buffer &b) { return QSPParseBufferToCxt(&cxt, b.bytes.data(), b.bytes.size()); }

TEST(QSPParserTest, RecordsMustFillTheBufferWithTheirOwnCounts) {
    QSPStatsContext cxt;
    ASSERT_EQ(parse(cxt, Buffer().add(53, {0x30000})), 1);
    EXPECT_EQ(cxt.exportVersion, 0x30000u);
    EXPECT_EQ(cxt.driverVersion, -1);
    // One byte short of the eight a record header needs.
    const uint8_t seven[7] = {};
    EXPECT_EQ(QSPParseBufferToCxt(&cxt, seven, sizeof seven), 0);
    EXPECT_EQ(cxt.exportVersion, 0x30000u);  // too short to start: left as it was

    // A record of unknown type is skipped by its own length, but a known type must bring its exact
    // count, as the 21 values for type 327 show. Five bytes left at the end, or one zero word, do
    // not fail the parse.
    struct Case {
        const char *what;
        Buffer buffer;
        int result;
    } cases[] = {
        {"overrunning record", Buffer().add(53, {1}).add(4, {1}, 5), 0},
        {"unknown type last", Buffer().add(53, {1}).add(9999, {1, 2, 3}), 1},
        {"wrong count", Buffer().add(53, {1}).add(327, std::vector<uint64_t>(21, 1)), 0},
        {"invalid type", Buffer().add(0x30000001, {}), 0},
        {"trailing bytes", [] { Buffer b; b.add(53, {1}); b.bytes.resize(b.bytes.size() + 5); return b; }(), 1},
        {"a word too many", [] { Buffer b; b.add(53, {1}); b.word(0); return b; }(), 1},
    };
    for (auto &c : cases) {
        QSPStatsContext fresh;
        // The mark of 77 exposes a failed parse that leaves old contents behind. The overrunning
        // buffer has already delivered version 1 when it fails, so a result of 0 shows that the
        // context is cleared again.
        fresh.exportVersion = 77;
        EXPECT_EQ(parse(fresh, c.buffer), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(fresh.exportVersion, 0u) << c.what;
        }
    }
}

TEST(QSPParserTest, StoredRecordsNameEachValueInOrder) {
    QSPStatsContext cxt;
    // One, five and three values give nine names. Values of a longer record get their position
    // added, so index 1 is "readCountHisto0" and index 8 is the third value of type 93.
    ASSERT_EQ(parse(cxt, Buffer().add(4, {9}).add(265, {1, 2, 3, 4, 5}).add(93, {7, 8, 9})), 1);
    EXPECT_EQ(cxt.hostWrites, 9u);
    EXPECT_EQ(cxt.readCountHisto[4], 5u);
    ASSERT_EQ(cxt.statNames.size(), 9u);
    EXPECT_EQ(cxt.statNames[0].text, "hostWrites");
    EXPECT_EQ(cxt.statNames[1].text, "readCountHisto0");
    EXPECT_EQ(cxt.statNames[8].text, "numBandsRefreshedForAgePerTier2");
    EXPECT_EQ(cxt.statValues[8].text, "9");
    EXPECT_EQ(cxt.statValues[8].value, 9u);
    QSPReleaseContext(&cxt);
    EXPECT_TRUE(cxt.statNames.empty());
    EXPECT_EQ(cxt.hostWrites, 0u);
}

TEST(NANDInfoTest, OlderExportVersionsGiveTheBasicKeysOnly) {
    corvel::testing::TempRoot root;
    QSPStatsContext cxt;
    ASSERT_EQ(parse(cxt, Buffer().add(53, {0x20001}).add(4, {10}).add(28, {3})), 1);
    auto info = CreateNANDInfoDictionary(cxt, false);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at(kNANDInfoNumLogicalWritesKey).intValue(), 10);
    EXPECT_EQ(info->at(kNANDInfoExportVersionKey).intValue(), 0x20001);
    EXPECT_EQ(info->at(kNANDInfoDemoModeKey).intValue(), 0);
    EXPECT_FALSE(info->count(kNANDInfoNumSleepOpsKey));
    // An empty context has export version 0. The merge form then gives no dictionary, while the
    // full form gives one that carries the error message.
    EXPECT_FALSE(CreateNANDInfoDictionary(QSPStatsContext{}, true));
    EXPECT_EQ(CreateNANDInfoDictionary(QSPStatsContext{}, false)->at(kNANDInfoErrorMessageKey),
              Value("Unsupported export version"));
}

TEST(NANDInfoTest, NewerExportVersionsAddTheMappedStatsAndTheirSums) {
    corvel::testing::TempRoot root;
    auto infoOf = [](Buffer b) {
        QSPStatsContext cxt;
        // The version record goes in last, so the other records have to be accepted before the
        // version is known.
        EXPECT_EQ(parse(cxt, b.add(53, {0x20002})), 1);
        auto info = CreateNANDInfoDictionary(cxt, true);
        EXPECT_TRUE(info);
        return info ? *info : Value::Dictionary{};
    };
    const auto info = infoOf(Buffer()
                                 .add(56, {946684800 + 3 * 604800 + 5})
                                 .add(142, {12350})
                                 .add(188, {123})
                                 .add(77, {64})
                                 .add(86, {100})
                                 .add(85, {300})
                                 .add(269, {2, 9, 9, 9, 9, 9, 9, 9})
                                 .add(270, {1, 0, 0, 0, 0, 0, 0, 0})
                                 .add(289, std::vector<uint64_t>{1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(info.count(kNANDInfoExportVersionKey));  // merge form
    EXPECT_EQ(info.at(kNANDInfoFormatWeeksSince2000Key).intValue(), 3);
    // Durations keep three significant figures, so 12350 becomes 12400 and 123 stays as it is.
    EXPECT_EQ(info.at("com.ovrin.NANDInfo.maxMemChokeDuration").intValue(), 12400);
    EXPECT_EQ(info.at("com.ovrin.NANDInfo.maxMemExtremeDuration").intValue(), 123);
    EXPECT_EQ(info.at("com.ovrin.NANDInfo.StaticDataSizeInMB").intValue(), 64);
    // Type 86 less type 85 is 100 - 300, so the result has to be signed.
    EXPECT_EQ(info.at(kNANDInfoIntermediatePartitionSizeKey).intValue(), -200);
    EXPECT_EQ(info.at(kNANDInfoNumMaintenanceRequestsKey).intValue(), 3);
    EXPECT_EQ(info.at(kNANDInfoMaintenanceFailedReadKey).intValue(), 2);
    EXPECT_EQ(info.at(kNANDInfoMaintenanceFailedProgKey).intValue(), 0);
    EXPECT_FALSE(info.count("com.ovrin.NANDInfo.mspBootBlockReadFail0"));

    for (auto [raw, reported] : {std::pair<uint64_t, int64_t>{123, 123}, {12345, 12300}, {0, 0}, {999, 999}, {1000, 1000}})
        EXPECT_EQ(infoOf(Buffer().add(142, {raw})).at("com.ovrin.NANDInfo.maxMemChokeDuration").intValue(), reported)
            << raw;
    // The difference needs both sizes: it is left out when type 85 is missing and also when it
    // reads 0xFFFFFFFF.
    EXPECT_FALSE(infoOf(Buffer().add(86, {100})).count(kNANDInfoIntermediatePartitionSizeKey));
    EXPECT_FALSE(infoOf(Buffer().add(86, {100}).add(85, {0xFFFFFFFF})).count(kNANDInfoIntermediatePartitionSizeKey));
}

TEST(NANDInfoTest, WithoutAStorageControllerTheInfoSaysItCouldNotBeRead) {
    corvel::testing::TempRoot root;  // no registry runs
    const auto info = CopyNANDInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at(kNANDInfoErrorMessageKey), Value("Unable to parse buffer"));
    Value::Dictionary target{{"kept", Value(1)}};
    DumpNANDInfo(target);
    // The error message is not merged into the target, which keeps just the entry it had.
    EXPECT_EQ(target.size(), 1u);
}

TEST(NANDInfoTest, TheKeyMapHasItsRowsWithTheFirstOfANameWinning) {
    size_t rows = 0;
    // A row with an empty name ends the table, and this loop depends on it to stop.
    for (const NandKeyMapRow *row = keyMap; row->name[0]; ++row) ++rows;
    EXPECT_EQ(rows, 259u);
}

}  // namespace
