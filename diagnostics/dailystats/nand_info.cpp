/*
 * Turns a parsed statistics context into a dictionary of report keys and numbers. Fixed fields of
 * the context are copied first; the named statistics then go either into a few computed totals or
 * through a table that maps each known name to its report key. CopyNANDInfo() returns a dictionary
 * that stands alone and carries its own error entries, while DumpNANDInfo() merges the figures
 * into a caller's dictionary and adds nothing on failure. Both query the storage, build the
 * dictionary while the context is still filled, and then release the context through the exporter
 * row that the query set.
 */
#include "diagnostics/dailystats/nand_info.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "platform/prefs/prefs.h"

namespace diagnostics {

using platform::Value;

// Each row pairs a statistic's name with the suffix of its report key. The two may differ in more
// than case: "padSizes0" is reported as "PadSize1" and "numMemLow" as "numMemExtreme", so neither
// side can be derived from the other. The row with the empty name ends the table, and new rows
// have to go before it to be found.
const NandKeyMapRow keyMap[] = {
    {"staticSizeInMB", "StaticDataSizeInMB"},
    {"bdrPadding", "AgeInducedWriteSectors"},
    {"cntTimeWentBackWardOnBoot", "NumClockLoss"},
    {"numRefreshOnClockLoss", "NumRefreshesOnClockLoss"},
    {"numBandsRefreshedForAgePerTier0", "NumRefreshesTier0"},
    {"numBandsRefreshedForAgePerTier1", "NumRefreshesTier1"},
    {"numBandsRefreshedForAgePerTier2", "NumRefreshesTier2"},
    {"numBandsPaddedForAge", "NumPaddingsForAge"},
    {"bandsRefreshedOnError", "NumBandsRefreshedOnError"},
    {"intermediateBandErases", "IntermediateBandErases"},
    {"numFlushes", "NumFlushes"},
    {"numFences", "NumFences"},
    {"secsPerHostFlow0", "SectorsPerHostFlow0"},
    {"secsPerHostFlow1", "SectorsPerHostFlow1"},
    {"secsPerHostFlow2", "SectorsPerHostFlow2"},
    {"secsPerHostFlow3", "SectorsPerHostFlow3"},
    {"numMemChoke", "numMemChoke"},
    {"maxMemChokeDuration", "maxMemChokeDuration"},
    {"memChokeDuration", "memChokeDuration"},
    {"numMemLow", "numMemExtreme"},
    {"maxMemLowDuration", "maxMemExtremeDuration"},
    {"memLowDuration", "memExtremeDuration"},
    {"numHostChoke", "NumHostChoke"},
    {"bandGetsExtreme", "NumBandGetsExtreme"},
    {"bandGetsLow", "NumBandGetsLow"},
    {"padSectorsPerFlow0", "PadSectorsPerHostFlow0"},
    {"padSectorsPerFlow1", "PadSectorsPerHostFlow1"},
    {"padSectorsPerFlow2", "PadSectorsPerHostFlow2"},
    {"padSectorsPerFlow3", "PadSectorsPerHostFlow3"},
    {"bandsPerHostFlow0", "BandsPerHostFlow0"},
    {"bandsPerHostFlow1", "BandsPerHostFlow1"},
    {"bandsPerHostFlow2", "BandsPerHostFlow2"},
    {"bandsPerHostFlow3", "BandsPerHostFlow3"},
    {"bandsPerSpecialFlow0", "BandsPerInternalFlow0"},
    {"bandsPerSpecialFlow1", "BandsPerInternalFlow1"},
    {"bandsPerSpecialFlow2", "BandsPerInternalFlow2"},
    {"bandsPerSpecialFlow4", "BandsPerInternalFlow3"},
    {"coldestCycle0", "ColdestCycle"},
    {"hottestCycle0", "HottestCycle"},
    {"coldestCycle1", "IntermediateColdestCycle"},
    {"hottestCycle1", "IntermediateHottestCycle"},
    {"overWritesPerHostFlow0", "OverWritesPerHostFlow0"},
    {"overWritesPerHostFlow1", "OverWritesPerHostFlow1"},
    {"overWritesPerHostFlow2", "OverWritesPerHostFlow2"},
    {"overWritesPerHostFlow3", "OverWritesPerHostFlow3"},
    {"overWritesPerSpecialFlow0", "OverWritesPerInternalFlow0"},
    {"overWritesPerSpecialFlow1", "OverWritesPerInternalFlow1"},
    {"overWritesPerSpecialFlow2", "OverWritesPerInternalFlow2"},
    {"unmapsPerHostFlow0", "UnmapsPerHostFlow0"},
    {"unmapsPerHostFlow1", "UnmapsPerHostFlow1"},
    {"unmapsPerHostFlow2", "UnmapsPerHostFlow2"},
    {"unmapsPerHostFlow3", "UnmapsPerHostFlow3"},
    {"unmapsPerSpecialFlow0", "UnmapsPerInternalFlow0"},
    {"unmapsPerSpecialFlow1", "UnmapsPerInternalFlow1"},
    {"unmapsPerSpecialFlow2", "UnmapsPerInternalFlow2"},
    {"padSizes0", "PadSize1"},
    {"padSizes1", "PadSize2"},
    {"padSizes2", "PadSize3"},
    {"padSizes3", "PadSize4"},
    {"gcWrites", "NumGCWrites"},
    {"gcPLWrites", "NumGCPLWrites"},
    {"gcLonlyWrites", "NumLOnlyGCWrites"},
    {"slcGCInvalidations", "NumIntermediateMoves"},
    {"raidSuccessfulReconstructionInternal", "SuccessfulReconstructionGC"},
    {"raidSuccessfulReconstructionHost", "SuccessfulReconstructionNonGC"},
    {"raidFailedReconstructionInternal", "FailedReconstructionGC"},
    {"raidFailedReconstructionHost", "FailedReconstructionNonGC"},
    {"raidFailedLbaMismatch", "InvalidParity"},
    {"uncleanBoots", "UncleanBoots"},
    {"RD_openBandCount", "RD_openBandCount"},
    {"RD_openBandNops", "RD_openBandNops"},
    {"RD_closedBandEvictCount", "RD_closedBandEvictCount"},
    {"RD_closedBandEvictSectors", "RD_closedBandEvictSectors"},
    {"RD_closedBandFragmentCount", "RD_closedBandFragmentCount"},
    {"RD_closedBandFragmentSectors", "RD_closedBandFragmentSectors"},
    {"metaMismatchReread", "MetaMismatchReread"},
    {"bandsMaxTempHisto0", "BandsMaxTempHisto0"},
    {"bandsMaxTempHisto1", "BandsMaxTempHisto1"},
    {"bandsMaxTempHisto2", "BandsMaxTempHisto2"},
    {"bandsMaxTempHisto3", "BandsMaxTempHisto3"},
    {"bandsMaxTempHisto4", "BandsMaxTempHisto4"},
    {"bandsMaxTempHisto5", "BandsMaxTempHisto5"},
    {"bandsMaxTempHisto6", "BandsMaxTempHisto6"},
    {"bandsMaxTempHisto7", "BandsMaxTempHisto7"},
    {"bandsMaxTempHisto8", "BandsMaxTempHisto8"},
    {"bandsMaxTempHisto9", "BandsMaxTempHisto9"},
    {"bandsMaxTempHisto10", "BandsMaxTempHisto10"},
    {"bandsMaxTempHisto11", "BandsMaxTempHisto11"},
    {"bandsMaxTempHisto12", "BandsMaxTempHisto12"},
    {"bandsMaxTempHisto13", "BandsMaxTempHisto13"},
    {"bandsMaxTempHisto14", "BandsMaxTempHisto14"},
    {"bandsMaxTempHisto15", "BandsMaxTempHisto15"},
    {"bandsMaxTempHisto16", "BandsMaxTempHisto16"},
    {"bandsMaxTempHisto17", "BandsMaxTempHisto17"},
    {"bandsMaxTempHisto18", "BandsMaxTempHisto18"},
    {"bandsMaxTempHisto19", "BandsMaxTempHisto19"},
    {"bandsMaxTempHisto20", "BandsMaxTempHisto20"},
    {"bandsMaxTempHisto21", "BandsMaxTempHisto21"},
    {"bandsMinTempHisto0", "BandsMinTempHisto0"},
    {"bandsMinTempHisto1", "BandsMinTempHisto1"},
    {"bandsMinTempHisto2", "BandsMinTempHisto2"},
    {"bandsMinTempHisto3", "BandsMinTempHisto3"},
    {"bandsMinTempHisto4", "BandsMinTempHisto4"},
    {"bandsMinTempHisto5", "BandsMinTempHisto5"},
    {"bandsMinTempHisto6", "BandsMinTempHisto6"},
    {"bandsMinTempHisto7", "BandsMinTempHisto7"},
    {"bandsMinTempHisto8", "BandsMinTempHisto8"},
    {"bandsMinTempHisto9", "BandsMinTempHisto9"},
    {"bandsMinTempHisto10", "BandsMinTempHisto10"},
    {"bandsMinTempHisto11", "BandsMinTempHisto11"},
    {"bandsMinTempHisto12", "BandsMinTempHisto12"},
    {"bandsMinTempHisto13", "BandsMinTempHisto13"},
    {"bandsMinTempHisto14", "BandsMinTempHisto14"},
    {"bandsMinTempHisto15", "BandsMinTempHisto15"},
    {"bandsMinTempHisto16", "BandsMinTempHisto16"},
    {"bandsMinTempHisto17", "BandsMinTempHisto17"},
    {"bandsMinTempHisto18", "BandsMinTempHisto18"},
    {"bandsMinTempHisto19", "BandsMinTempHisto19"},
    {"bandsMinTempHisto20", "BandsMinTempHisto20"},
    {"bandsMinTempHisto21", "BandsMinTempHisto21"},
    {"bandsLifeTimeTempHisto0", "BandsLifeTimeTempHisto0"},
    {"bandsLifeTimeTempHisto1", "BandsLifeTimeTempHisto1"},
    {"bandsLifeTimeTempHisto2", "BandsLifeTimeTempHisto2"},
    {"bandsLifeTimeTempHisto3", "BandsLifeTimeTempHisto3"},
    {"bandsLifeTimeTempHisto4", "BandsLifeTimeTempHisto4"},
    {"bandsLifeTimeTempHisto5", "BandsLifeTimeTempHisto5"},
    {"bandsLifeTimeTempHisto6", "BandsLifeTimeTempHisto6"},
    {"bandsLifeTimeTempHisto7", "BandsLifeTimeTempHisto7"},
    {"bandsLifeTimeTempHisto8", "BandsLifeTimeTempHisto8"},
    {"bandsLifeTimeTempHisto9", "BandsLifeTimeTempHisto9"},
    {"bandsLifeTimeTempHisto10", "BandsLifeTimeTempHisto10"},
    {"bandsLifeTimeTempHisto11", "BandsLifeTimeTempHisto11"},
    {"bandsLifeTimeTempHisto12", "BandsLifeTimeTempHisto12"},
    {"bandsLifeTimeTempHisto13", "BandsLifeTimeTempHisto13"},
    {"bandsLifeTimeTempHisto14", "BandsLifeTimeTempHisto14"},
    {"bandsLifeTimeTempHisto15", "BandsLifeTimeTempHisto15"},
    {"bandsLifeTimeTempHisto16", "BandsLifeTimeTempHisto16"},
    {"bandsLifeTimeTempHisto17", "BandsLifeTimeTempHisto17"},
    {"bandsLifeTimeTempHisto18", "BandsLifeTimeTempHisto18"},
    {"bandsLifeTimeTempHisto19", "BandsLifeTimeTempHisto19"},
    {"bandsLifeTimeTempHisto20", "BandsLifeTimeTempHisto20"},
    {"bandsLifeTimeTempHisto21", "BandsLifeTimeTempHisto21"},
    {"bandsDeltaTempHisto0", "BandsDeltaTempHisto0"},
    {"bandsDeltaTempHisto1", "BandsDeltaTempHisto1"},
    {"bandsDeltaTempHisto2", "BandsDeltaTempHisto2"},
    {"bandsDeltaTempHisto3", "BandsDeltaTempHisto3"},
    {"bandsDeltaTempHisto4", "BandsDeltaTempHisto4"},
    {"bandsDeltaTempHisto5", "BandsDeltaTempHisto5"},
    {"bandsDeltaTempHisto6", "BandsDeltaTempHisto6"},
    {"bandsDeltaTempHisto7", "BandsDeltaTempHisto7"},
    {"bandsDeltaTempHisto8", "BandsDeltaTempHisto8"},
    {"bandsDeltaTempHisto9", "BandsDeltaTempHisto9"},
    {"bandsDeltaTempHisto10", "BandsDeltaTempHisto10"},
    {"bandsDeltaTempHisto11", "BandsDeltaTempHisto11"},
    {"bandsDeltaTempHisto12", "BandsDeltaTempHisto12"},
    {"bandsDeltaTempHisto13", "BandsDeltaTempHisto13"},
    {"bandsDeltaTempHisto14", "BandsDeltaTempHisto14"},
    {"bandsDeltaTempHisto15", "BandsDeltaTempHisto15"},
    {"bandsDeltaTempHisto16", "BandsDeltaTempHisto16"},
    {"bandsDeltaTempHisto17", "BandsDeltaTempHisto17"},
    {"bandsDeltaTempHisto18", "BandsDeltaTempHisto18"},
    {"bandsDeltaTempHisto19", "BandsDeltaTempHisto19"},
    {"bandsDeltaTempHisto20", "BandsDeltaTempHisto20"},
    {"bandsDeltaTempHisto21", "BandsDeltaTempHisto21"},
    {"bandsCrossTempHisto0", "BandsCrossTempHisto0"},
    {"bandsCrossTempHisto1", "BandsCrossTempHisto1"},
    {"bandsCrossTempHisto2", "BandsCrossTempHisto2"},
    {"bandsCrossTempHisto3", "BandsCrossTempHisto3"},
    {"bandsCrossTempHisto4", "BandsCrossTempHisto4"},
    {"bandsCrossTempHisto5", "BandsCrossTempHisto5"},
    {"bandsCrossTempHisto6", "BandsCrossTempHisto6"},
    {"bandsCrossTempHisto7", "BandsCrossTempHisto7"},
    {"bandsCrossTempHisto8", "BandsCrossTempHisto8"},
    {"bandsCrossTempHisto9", "BandsCrossTempHisto9"},
    {"bandsCrossTempHisto10", "BandsCrossTempHisto10"},
    {"bandsCrossTempHisto11", "BandsCrossTempHisto11"},
    {"bandsCrossTempHisto12", "BandsCrossTempHisto12"},
    {"bandsCrossTempHisto13", "BandsCrossTempHisto13"},
    {"bandsCrossTempHisto14", "BandsCrossTempHisto14"},
    {"bandsCrossTempHisto15", "BandsCrossTempHisto15"},
    {"bandsCrossTempHisto16", "BandsCrossTempHisto16"},
    {"bandsCrossTempHisto17", "BandsCrossTempHisto17"},
    {"bandsCrossTempHisto18", "BandsCrossTempHisto18"},
    {"bandsCrossTempHisto19", "BandsCrossTempHisto19"},
    {"bandsCrossTempHisto20", "BandsCrossTempHisto20"},
    {"bandsCrossTempHisto21", "BandsCrossTempHisto21"},
    {"bandsCrossTempHisto22", "BandsCrossTempHisto22"},
    {"bandsCrossTempHisto23", "BandsCrossTempHisto23"},
    {"bandsCrossTempHisto24", "BandsCrossTempHisto24"},
    {"bandsCrossTempHisto25", "BandsCrossTempHisto25"},
    {"bandsCrossTempHisto26", "BandsCrossTempHisto26"},
    {"bandsCrossTempHisto27", "BandsCrossTempHisto27"},
    {"bandsCrossTempHisto28", "BandsCrossTempHisto28"},
    {"bandsCrossTempHisto29", "BandsCrossTempHisto29"},
    {"bandsCrossTempHisto30", "BandsCrossTempHisto30"},
    {"bandsCrossTempHisto31", "BandsCrossTempHisto31"},
    {"bandsCrossTempHisto32", "BandsCrossTempHisto32"},
    {"bandsCrossTempHisto33", "BandsCrossTempHisto33"},
    {"bandsCrossTempHisto34", "BandsCrossTempHisto34"},
    {"bandsCrossTempHisto35", "BandsCrossTempHisto35"},
    {"bandsCrossTempHisto36", "BandsCrossTempHisto36"},
    {"bandsCrossTempHisto37", "BandsCrossTempHisto37"},
    {"bandsCrossTempHisto38", "BandsCrossTempHisto38"},
    {"bandsCrossTempHisto39", "BandsCrossTempHisto39"},
    {"bandsCrossTempHisto40", "BandsCrossTempHisto40"},
    {"bandsCrossTempHisto41", "BandsCrossTempHisto41"},
    {"bandsCrossTempHisto42", "BandsCrossTempHisto42"},
    {"bandsCrossTempHisto43", "BandsCrossTempHisto43"},
    {"bandsCrossTempHisto44", "BandsCrossTempHisto44"},
    {"numOfAvoidedGCDueToTemp", "NumOfAvoidedGCDueToTemp"},
    {"numCrossTempUecc", "numCrossTempUecc"},
    {"bitflipAddr0", "BitFlipAddrE2E"},
    {"bitflipAddr1", "BitFlipAddrCSW"},
    {"bitflipAddr2", "BitFlipAddrECCMem"},
    {"bitflipAddr3", "BitFlipAddrParityWidget"},
    {"bitflipAddr4", "BitFlipAddrECCWidget"},
    {"bitflipCount0", "BitFlipCountE2E"},
    {"bitflipCount1", "BitFlipCountCSW"},
    {"bitflipCount2", "BitFlipCountECCMem"},
    {"bitflipCount3", "BitFlipCountParityWidget"},
    {"bitflipCount4", "BitFlipCountECCWidget"},
    {"bitflipDupes0", "BitFlipDupesE2E"},
    {"bitflipDupes1", "BitFlipDupesCSW"},
    {"bitflipDupes2", "BitFlipDupesECCMem"},
    {"bitflipDupes3", "BitFlipDupesParityWidget"},
    {"bitflipDupes4", "BitFlipDupesECCWidget"},
    {"wcacheDS_SectorsMax", "wcacheDS_SectorsMax"},
    {"wcacheDS_SectorsCur", "wcacheDS_SectorsCur"},
    {"wcacheDS_Reads", "wcacheDSReads"},
    {"wcacheWaitLogMs0", "wcacheWaitLogMs0"},
    {"wcacheWaitLogMs1", "wcacheWaitLogMs1"},
    {"wcacheWaitLogMs2", "wcacheWaitLogMs2"},
    {"wcacheWaitLogMs3", "wcacheWaitLogMs3"},
    {"wcacheWaitLogMs4", "wcacheWaitLogMs4"},
    {"wcacheWaitLogMs5", "wcacheWaitLogMs5"},
    {"wcacheWaitLogMs6", "wcacheWaitLogMs6"},
    {"wcacheWaitLogMs7", "wcacheWaitLogMs7"},
    {"wcacheWaitLogMs8", "wcacheWaitLogMs8"},
    {"wcacheWaitLogMs9", "wcacheWaitLogMs9"},
    {"wcacheDS_segsSortedLogSize0", "wcacheDS_segsSortedLogSize0"},
    {"wcacheDS_segsSortedLogSize1", "wcacheDS_segsSortedLogSize1"},
    {"wcacheDS_segsSortedLogSize2", "wcacheDS_segsSortedLogSize2"},
    {"wcacheDS_segsSortedLogSize3", "wcacheDS_segsSortedLogSize3"},
    {"wcacheDS_segsSortedLogSize4", "wcacheDS_segsSortedLogSize4"},
    {"wcacheDS_segsSortedLogSize5", "wcacheDS_segsSortedLogSize5"},
    {"wcacheDS_segsSortedLogSize6", "wcacheDS_segsSortedLogSize6"},
    {"wcacheDS_segsSortedLogSize7", "wcacheDS_segsSortedLogSize7"},
    {"wcacheDS_segsSortedLogSize8", "wcacheDS_segsSortedLogSize8"},
    {"wcacheDS_segsSortedLogSize9", "wcacheDS_segsSortedLogSize9"},
    {"indmbXferCountTo0", "indmbXferCountTo0"},
    {"indmbXferCountTo1", "indmbXferCountTo1"},
    {"indmbAccumulatedTimeBetweenXfers0", "indmbAccumulatedTimeBetweenXfers0"},
    {"indmbAccumulatedTimeBetweenXfers1", "indmbAccumulatedTimeBetweenXfers1"},
    {"indmbUnitsTotal", "indmbUnitsTotal"},
    {"indmbUnitsXfer", "indmbUnitsXfer"},
    {"indmbUnitsCache", "indmbUnitsCache"},
    {"indmbUnitsInd", "indmbUnitsInd"},
    {"gcDestinations", "gcDestinations"},
    {"gcSlcDestinations", "gcSlcDestinations"},
    {"", ""},
};

namespace {

// The part of the key that the table leaves out is added here, so "NumFlushes" becomes
// "com.ovrin.NANDInfo.NumFlushes".
std::string nandKey(const char *suffix) { return std::string("com.ovrin.NANDInfo.") + suffix; }

// The first row of each name, found by name.
const std::unordered_map<std::string, std::string> &keyMapIndex() {
    // Built on the first call and kept until the process ends. The map is never deleted, so
    // references to it stay valid even while static objects are being destroyed.
    static const auto *index = [] {
        auto *map = new std::unordered_map<std::string, std::string>;
        // emplace() does not replace an entry that exists, which is why the first of two rows with
        // the same name wins.
        for (const NandKeyMapRow *row = keyMap; row->name[0]; ++row) map->emplace(row->name, nandKey(row->key));
        return map;
    }();
    return *index;
}

// Three significant figures, a remainder of half or more rounding up.
uint64_t threeSignificantFigures(uint64_t value) {
    // Finds the power of ten that leaves three leading digits, cuts the value down to a multiple
    // of it and adds one more unit when the part cut off was large enough.
    uint32_t x = uint32_t(value);
    if (x == 0) return 0;
    int digits = 0;
    for (uint32_t v = x; v; v /= 10) ++digits;
    // Numbers up to 999 are returned exactly. This return is also needed for the arithmetic below:
    // with a unit of 1 the remainder and half the unit are both 0, so the comparison would hold
    // and 999 would become 1000.
    if (digits <= 3) return x;
    // Five digits give a unit of 100, so 12345 has a remainder of 45 and becomes 12300, while
    // 12350 has 50 and becomes 12400.
    uint64_t unit = 1;
    for (int i = 0; i < digits - 3; ++i) unit *= 10;
    const uint64_t remainder = x % unit;
    uint64_t rounded = x - remainder;
    // The carry may add a digit, as when 99950 becomes 100000; the result is still a multiple of
    // the unit.
    if (remainder >= unit / 2) rounded += unit;
    return rounded;
}

}  // namespace

// With merge set, the result is meant to be added to another dictionary, so an unsupported version
// gives nothing at all. Without it a dictionary is always returned, and a caller has to look for
// the error key to tell a failure from real figures.
std::optional<Value::Dictionary> CreateNANDInfoDictionary(const QSPStatsContext &cxt, bool merge) {
    if (cxt.exportVersion == 0) {
        if (merge) return std::nullopt;
        return Value::Dictionary{{kNANDInfoErrorKey, Value("1")},
                                 {kNANDInfoErrorMessageKey, Value("Unsupported export version")}};
    }
    Value::Dictionary d;
    // Widening to a signed 64-bit integer keeps the whole unsigned 32-bit range positive:
    // 4294967295 does not turn into -1. The 64-bit counters are passed on unsigned.
    auto u32 = [](uint32_t v) { return Value(int64_t{v}); };
    auto u64 = [](uint64_t v) { return Value(v); };
    // These three entries describe the report rather than the storage counters. Leaving them out
    // of a merge means DumpNANDInfo() does not touch entries the target already has under these
    // keys.
    if (!merge) {
        d[kNANDInfoExportVersionKey] = u32(cxt.exportVersion);
        d[kNANDInfoDriverVersionKey] = Value(int64_t{cxt.driverVersion});
        const Value demo = platform::prefs::copyValue("com.ovrin.demo-settings", "StoreDemoMode");
        // The type is checked before the value is read, so a setting that is not a boolean counts
        // as 0, just like false.
        d[kNANDInfoDemoModeKey] = Value(int64_t{demo.isBool() && demo.boolValue() ? 1 : 0});
    }
    // From here to the version check the entries are written for every nonzero export version, in
    // both modes.
    d[kNANDInfoNumVirtualBlocksKey] = u32(cxt.numVirtualBlocks);
    d[kNANDInfoPagesPerVirtualBlockKey] = u32(cxt.pagesPerVirtualBlock);
    d[kNANDInfoBytesPerPageKey] = u32(cxt.bytesPerPage);
    d[kNANDInfoNumLogicalReadsKey] = u64(cxt.hostReads);
    d[kNANDInfoNumLogicalWritesKey] = u64(cxt.hostWrites);
    d[kNANDInfoNumFreeVirtualBlocksKey] = u64(cxt.numFreeVirtualBlocks);
    d[kNANDInfoNumWearLevelOpsKey] = u64(cxt.wearLevMoves);
    d[kNANDInfoNumPhysicalReadsKey] = u64(cxt.nandReads);
    d[kNANDInfoNumPhysicalWritesKey] = u64(cxt.nandWrites);
    d[kNANDInfoNumPhysicalErasesKey] = u64(cxt.bandErases);
    d[kNANDInfoNumNodesFreeKey] = u64(cxt.IND_pool_free);
    d[kNANDInfoNumNodesTotalKey] = u64(cxt.IND_pool_count);
    // Versions up to and including 0x20001 end here, with no format time, erase histogram or named
    // statistics. A reader of the dictionary must therefore accept that the keys below can be
    // absent; they start with 0x20002.
    if (cxt.exportVersion <= 0x20001) return d;

    const uint64_t t = cxt.utilFormatTime;
    // 946684800 is the start of the year 2000 in UTC as Unix seconds. The comparison keeps the
    // unsigned subtraction from wrapping to a huge number for earlier times, which give 0 instead.
    const uint64_t since2000 = t > 946684800 ? t - 946684800 : 0;
    // 604800 seconds make a week, and the division drops a part week: a format time of 947894400
    // is 1209600 seconds after the start of 2000 and gives 2. An unset time of 0 gives 0 too, so
    // the entry alone does not tell the two apart.
    d[kNANDInfoFormatWeeksSince2000Key] = u64(t == 0 ? 0 : since2000 / 604800);
    d[kNANDInfoNumSleepOpsKey] = u64(cxt.numSleepOps);
    d[kNANDInfoHighEnduranceBlockEraseCountKey] = u64(cxt.maxHighEnduranceBlockErases);
    d[kNANDInfoBlocksPerVirtualBlock] = u32(cxt.blocksPerVirtualBlock);
    // Relies on both the key array and the histogram having at least five elements, matched by
    // position.
    for (int i = 0; i < 5; ++i) d[kNANDInfoReadsBeforeErasureKeys[i]] = u64(cxt.readCountHisto[i]);

    // Optional, so that a partition start of 0 can be told from a start that was not among the
    // statistics.
    std::optional<uint64_t> userStart, intermediateStart;
    // The first total adds up values, but the three failure totals count how many statistics are
    // nonzero. Read failures of 0, 7 and 2 in the three slots give 2, not 9, whereas 4 successful
    // refreshes and 1 failed one give 5 maintenance requests.
    uint64_t maintenance = 0, failedRead = 0, failedProg = 0, failedErase = 0;
    if (!cxt.statNames.empty() && !cxt.statValues.empty()) {
        const auto &index = keyMapIndex();
        // A name and its value share an index. When the lists differ in length the surplus is
        // ignored: 10 names with 8 values use the first 8 pairs, and nothing is read past the
        // shorter list.
        const size_t n = std::min(cxt.statNames.size(), cxt.statValues.size());
        for (size_t i = 0; i < n; ++i) {
            const std::string &name = cxt.statNames[i].text;
            const uint64_t value = cxt.statValues[i].value;
            // The names tested before the table lookup feed the computed entries and have no row
            // in the table, so they are not reported under keys of their own. A name that matches
            // neither is dropped without a message. If a table name occurs twice the later value
            // replaces the earlier one. Only the two maximum durations are rounded: a
            // "maxMemLowDuration" of 12350 is stored as 12400, while "memLowDuration" keeps its
            // exact value.
            if (name == "userPartitionStart") userStart = value;
            else if (name == "intermediatePartitionStart") intermediateStart = value;
            else if (name == "numBootBlockRefreshSuccess0" || name == "numBootBlockRefreshFail0") maintenance += value;
            else if (name == "mspBootBlockReadFail0" || name == "mspBootBlockReadFail1" || name == "mspBootBlockReadFail2")
                failedRead += value != 0;
            else if (name == "mspBootBlockProgFail0" || name == "mspBootBlockProgFail1" || name == "mspBootBlockProgFail2")
                failedProg += value != 0;
            else if (name == "mspBootBlockEraseFail0" || name == "mspBootBlockEraseFail1" ||
                     name == "mspBootBlockEraseFail2")
                failedErase += value != 0;
            else if (auto row = index.find(name); row != index.end())
                d[row->second] = u64(name == "maxMemLowDuration" || name == "maxMemChokeDuration"
                                         ? threeSignificantFigures(value)
                                         : value);
        }
    }
    // A start of 0xFFFFFFFF is treated like a missing one, so it does not enter the subtraction
    // below.
    const auto found = [](const std::optional<uint64_t> &start) { return start && *start != 0xFFFFFFFF; };
    // The size is the distance from the intermediate start to the user start: 100 and 40 give 60.
    // The subtraction is unsigned, but the conversion to a signed value makes a user start below
    // the intermediate one come out negative, so 40 and 100 give -60. Unless both starts are known
    // the key is left out.
    if (found(userStart) && found(intermediateStart))
        d[kNANDInfoIntermediatePartitionSizeKey] = Value(int64_t(*userStart - *intermediateStart));
    // Unlike the partition size, these four are written even when no matching statistic was seen,
    // so a 0 can mean either no events or no data.
    d[kNANDInfoNumMaintenanceRequestsKey] = u64(maintenance);
    d[kNANDInfoMaintenanceFailedReadKey] = u64(failedRead);
    d[kNANDInfoMaintenanceFailedProgKey] = u64(failedProg);
    d[kNANDInfoMaintenanceFailedEraseKey] = u64(failedErase);
    return d;
}

// In spite of the optional type there is always a value, because merge is off. Both kinds of
// failure use the same error key and differ in the message: a failed query says that the buffer
// could not be parsed, an export version of 0 that it is unsupported.
std::optional<Value::Dictionary> CopyNANDInfo() {
    QSPStatsContext cxt;
    const NandExporter *row = nullptr;
    // The row is used only after a successful query; on failure it may still be null, so this path
    // returns without calling release.
    if (!QueryStorageStatistics(&row, &cxt))
        return Value::Dictionary{{kNANDInfoErrorKey, Value("1")},
                                 {kNANDInfoErrorMessageKey, Value("Unable to parse buffer")}};
    auto info = CreateNANDInfoDictionary(cxt, false);
    // Release comes after the dictionary is built, since building it reads the statistic lists in
    // the context. The dictionary holds its own keys and numbers and does not refer back to the
    // context.
    row->release(&cxt);
    return info;
}

// Inserts the entry, or replaces the one already stored under the key.
void CopyDictionary(const std::string &key, const Value &value, Value::Dictionary &target) { target[key] = value; }

// Gives no sign of failure: if the query fails or the export version is 0, the target is left
// exactly as it was.
void DumpNANDInfo(Value::Dictionary &target) {
    QSPStatsContext cxt;
    const NandExporter *row = nullptr;
    if (!QueryStorageStatistics(&row, &cxt)) return;
    auto info = CreateNANDInfoDictionary(cxt, true);
    // Done before the result is checked, so the context is also released when there is nothing to
    // merge.
    row->release(&cxt);
    if (!info) return;
    // On a shared key the storage figure wins, and entries of the target under other keys stay as
    // they are.
    for (const auto &[key, value] : *info) CopyDictionary(key, value, target);
}

}  // namespace diagnostics
