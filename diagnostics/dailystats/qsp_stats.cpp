/*
 * Fetches the storage controller's statistics through the device registry and decodes them into a
 * QSPStatsContext. QueryStorageStatistics picks the first row of nand_exporters whose driver class
 * has a service, asks the driver for the reply size, reads the data into a buffer of that size,
 * and hands it to the row's parser. The parser walks a run of records, each a header word followed
 * by 64-bit values, and checks each against the table of known types. Accepted values go to named
 * fields and to two node lists. Parsing appends to those lists, so a context has to be released
 * before it is used again.
 */
#include "diagnostics/dailystats/qsp_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace diagnostics {
namespace {

namespace devreg = platform::devreg;

// One row of the record table. It decides which records are decoded, what their nodes are called
// and how many values they must carry.
struct QSPRecordType {
    // Matched against the low 32 bits of a record's header. Numbers with no row, such as 21, are
    // stepped over by the parser.
    uint32_t type;
    // Becomes the node text as it stands for a single value; for several values each node gets the
    // value's index added.
    const char *name;
    // Compared for equality, not as a minimum: a record with more or fewer values ends the whole
    // parse.
    uint32_t count;
};

// The records the controller exports: type, name, required value count.
const QSPRecordType kQSPRecordTypes[] = {
    {1, "version", 1},
    {2, "hostWriteXacts", 1},
    {3, "hostReadXacts", 1},
    {4, "hostWrites", 1},
    {5, "hostWritesDyn", 1},
    {6, "hostWritesStatic", 1},
    {7, "hostReads", 1},
    {8, "validLbas", 1},
    {9, "shutdowns", 1},
    {10, "boots", 1},
    {11, "uncleanBoots", 1},
    {12, "IND_pool_free", 1},
    {13, "IND_pool_count", 1},
    {14, "hostWriteLogHisto", 10},
    {15, "hostReadLogHisto", 10},
    {16, "gcWrites", 1},
    {17, "wearLevMoves", 1},
    {18, "nandWrites", 1},
    {19, "nandReads", 1},
    {20, "bandErases", 1},
    {22, "numPfail", 1},
    {23, "numEfail", 1},
    {24, "numRefreshes", 1},
    {27, "hostWritesMeta", 1},
    {28, "numSleepOps", 1},
    {30, "cntTimeWentBackWardOnBoot", 1},
    {31, "cntTimeWentBackWard", 1},
    {34, "powerOnHours", 1},
    {36, "smartCritWarnings", 1},
    {37, "numFlushes", 1},
    {38, "numUnmap", 1},
    {39, "numUnmapSec", 1},
    {41, "clogProgram", 1},
    {42, "clogPFail", 1},
    {43, "clogRead", 1},
    {44, "clogRFail", 1},
    {45, "maxHighEnduranceBlockErases", 1},
    {46, "numFactoryBad", 1},
    {47, "numGrownBad", 1},
    {48, "numFreeVirtualBlocks", 1},
    {49, "bytesPerPage", 1},
    {50, "pagesPerVirtualBlock", 1},
    {51, "blocksPerVirtualBlock", 1},
    {52, "numVirtualBlocks", 1},
    {53, "exportVersion", 1},
    {54, "ECBins", 100},
    {55, "RCBins", 100},
    {56, "utilFormatTime", 1},
    {57, "calendarTime", 1},
    {58, "wallTime", 1},
    {59, "cmdq_flush_us", 1},
    {60, "cmdq_unmap_us", 1},
    {61, "cmdq_pri0_r_us", 1},
    {62, "cmdq_pri0_w_us", 1},
    {63, "cmdq_pri1_r_us", 1},
    {64, "cmdq_pri1_w_us", 1},
    {65, "cmdq_pri2_r_us", 1},
    {66, "cmdq_pri2_w_us", 1},
    {67, "cmdq_pri3_r_us", 1},
    {68, "cmdq_pri3_w_us", 1},
    {69, "host_idle_ms", 1},
    {70, "cmd_hysteresis_window_us", 1},
    {71, "cmd_lowPriHoldoffDelay_us", 1},
    {72, "cmd_lowPriHoldoffEnabled", 1},
    {73, "cmd_expedite_num_success", 1},
    {75, "cmd_expedite_num_failures", 1},
    {76, "num_trimerase", 1},
    {77, "staticSizeInMB", 1},
    {80, "slcInvalidations", 1},
    {81, "slcGCInvalidations", 1},
    {82, "hostSectorsDuringGCon", 1},
    {83, "highWaterMarkSLCUsed", 1},
    {84, "intermediateBandErases", 1},
    {85, "intermediatePartitionStart", 1},
    {86, "userPartitionStart", 1},
    {87, "iolog_lbas", 1},
    {88, "bandsAgeBins", 10},
    {89, "intermediateBandsAgeBins", 10},
    {90, "qosPerCmdQ", 160},
    {91, "maxQosPerCmdQ", 10},
    {92, "shutdownDuringGC", 1},
    {93, "numBandsRefreshedForAgePerTier", 3},
    {94, "bdrDeltaHot", 20},
    {95, "numRefreshOnClockLoss", 1},
    {96, "numRefreshOnErrNandRefresh", 1},
    {97, "numBGRefreshMoves", 1},
    {98, "numBGPaddingMoves", 1},
    {99, "hostWritesPhoto", 1},
    {107, "pushSyncWrites", 1},
    {109, "cmd_rw_hysteresis_us", 1},
    {110, "photoFlowMode", 1},
    {111, "numBGAbortPads", 1},
    {112, "numBandsPaddedForAge", 1},
    {113, "bandsPerHostFlow", 4},
    {114, "bandsPerSpecialFlow", 5},
    {115, "secsPerHostFlow", 4},
    {116, "secsPerSpecialFlow", 5},
    {118, "overWritesPerHostFlow", 4},
    {119, "overWritesPerSpecialFlow", 5},
    {120, "padSectorsPerFlow", 10},
    {121, "padSizes", 4},
    {122, "unmapsPerHostFlow", 4},
    {123, "unmapsPerSpecialFlow", 5},
    {124, "coldestCycle", 2},
    {125, "hottestCycle", 2},
    {126, "gcLonlyWrites", 1},
    {127, "gcPLWrites", 1},
    {129, "pagesPerVirtualBlockSlc", 1},
    {130, "bdrPadding", 1},
    {131, "errInjCounters", 8},
    {132, "raidSuccessfulReconstructionInternal", 1},
    {133, "raidSuccessfulReconstructionHost", 1},
    {134, "raidFailedReconstructionInternal", 1},
    {135, "raidFailedReconstructionHost", 1},
    {136, "raidBandsPerHostFlow", 1},
    {137, "raidSecsPerHostFlow", 1},
    {138, "gcFreeL", 1},
    {139, "gcDestinations", 1},
    {140, "gcFragments", 1},
    {141, "numMemChoke", 1},
    {142, "maxMemChokeDuration", 1},
    {143, "memChokeDuration", 1},
    {144, "numMemExtreme", 1},
    {145, "maxMemExtremeDuration", 1},
    {146, "memExtremeDuration", 1},
    {147, "bandGetsExtreme", 1},
    {148, "bandGetsLow", 1},
    {149, "numHostChoke", 1},
    {150, "AbortSkip_AbandonFlowAfterPowerUp", 1},
    {151, "AbortSkip_RebuildDuringProgram", 1},
    {152, "AbortSkip_ProgramError", 1},
    {153, "AbortSkip_ReadErrorOpenBand", 1},
    {154, "AbortSkip_FailedRebuildingParity", 1},
    {155, "AbortPad_OpenRefreshBand", 1},
    {156, "AbortPad_CloseBands", 1},
    {157, "AbortPad_SetPhoto", 1},
    {158, "AbortPad_GcNoSource", 1},
    {159, "AbortPad_Format", 1},
    {160, "nandDiscoveryDuration", 1},
    {161, "coreCCEnableDuration", 1},
    {163, "coreOpenDuration", 1},
    {164, "coreWritableDuration", 1},
    {165, "coreClogLoadDuration", 1},
    {166, "bulkProgram", 1},
    {167, "bulkPFail", 1},
    {168, "bulkRead", 1},
    {169, "bulkRFail", 1},
    {170, "bulkSkipRead", 1},
    {171, "bulkPartial", 1},
    {172, "ueccReads", 1},
    {182, "internalUeccs", 1},
    {183, "e2eFail", 1},
    {184, "TempSensorMax", 1},
    {185, "TempSensorMin", 1},
    {186, "powerUpFromDDR", 1},
    {187, "numMemLow", 1},
    {188, "maxMemLowDuration", 1},
    {189, "memLowDuration", 1},
    {190, "numFences", 1},
    {191, "hostPassiveIO", 1},
    {192, "odtsMax", 1},
    {193, "defragMFromOrphans", 1},
    {194, "defragMFromFragments", 1},
    {195, "defragMTime", 1},
    {196, "defragMMaxTime", 1},
    {197, "raidFailedLbaMismatch", 1},
    {198, "numSyscfgWrites", 1},
    {199, "indmbUnitsXfer", 1},
    {200, "indmbUnitsCache", 1},
    {201, "indmbUnitsInd", 1},
    {202, "wcacheFS_Mbytes", 1},
    {203, "wcacheDS_Mbytes", 1},
    {204, "powerOnSeconds", 1},
    {205, "numUnknownTokenHostRead", 1},
    {206, "numUnmmapedTokenHostRead", 1},
    {207, "numOfThrottlingEntriesPerLevel", 16},
    {208, "wcacheFS_MbytesMin", 1},
    {209, "wcacheFS_MbytesMax", 1},
    {210, "prepareForShutdownFailCounter", 1},
    {211, "lpsrEntry", 1},
    {212, "lpsrExit", 1},
    {213, "crcInternalReadFail", 8},
    {214, "wcacheFSEvictCnt", 1},
    {215, "wcacheFSEvictSize", 1},
    {216, "wcacheFSWr", 1},
    {217, "wcacheDSWr", 1},
    {218, "wcacheFSEvictSizeLogDist", 10},
    {219, "prepareForShutdownTimeoutCounter", 1},
    {220, "prepareForShutdownCancelCounter", 1},
    {221, "RD_openBandCount", 1},
    {222, "RD_openBandNops", 1},
    {223, "RD_closedBandEvictCount", 1},
    {224, "RD_closedBandEvictSectors", 1},
    {225, "RD_closedBandFragmentCount", 1},
    {226, "RD_closedBandFragmentSectors", 1},
    {227, "wcacheFSOverWrLogSizeCnts", 10},
    {228, "wcacheFSOverWrSizeByFlow", 4},
    {229, "indmbXferCountTo", 2},
    {230, "indmbAccumulatedTimeBetweenXfers", 2},
    {231, "maxGracefulBootTimeMs", 1},
    {232, "maxUngracefulBootTimeMs", 1},
    {233, "averageGracefulBootTimeMs", 1},
    {234, "averageUngracefulBootTimeMs", 1},
    {235, "gracefulBootTimeLogMs", 8},
    {236, "ungracefulBootTimeLogMs", 8},
    {237, "CalibrationCount", 4},
    {238, "CalibrationLastTmp", 1},
    {239, "CalibrationMaxTmp", 1},
    {240, "CalibrationMinTmp", 1},
    {241, "ungracefulBootWorstIndicator", 1},
    {242, "metaMismatchReread", 1},
    {243, "numS3SleepOps", 1},
    {244, "odtsCurrent", 1},
    {245, "prefetchReads", 1},
    {246, "prefetchHits", 1},
    {247, "prefetchWritesInvalidation", 1},
    {248, "indmbUnitsTotal", 1},
    {249, "selfThrottlingEngage", 1},
    {250, "selfThrottlingDisengage", 1},
    {252, "AbortSkip_WlpMode", 1},
    {253, "hostWritesWlpMode", 1},
    {254, "numClogDoubleUnc", 1},
    {256, "AbortPad_WlpMode", 1},
    {257, "bonfireIntermediateBandErases", 1},
    {258, "bonfireUserBandErases", 1},
    {259, "bonfireIntermediateBandProgs", 1},
    {260, "bonfireUserBandProgs", 1},
    {261, "bonfireIntermediatePageReads", 1},
    {262, "bonfireUserPageReads", 1},
    {263, "refreshUtil00", 1},
    {264, "failToReadUtil00", 1},
    {265, "readCountHisto", 5},
    {266, "readAmpHisto", 16},
    {267, "totalReadAmp", 1},
    {268, "nvmeModeSelect", 4},
    {269, "numBootBlockRefreshSuccess", 8},
    {270, "numBootBlockRefreshFail", 8},
    {271, "numUnsupportedAsi", 1},
    {272, "NumTerminatedProgramSegs", 1},
    {273, "indParityPagesDrops", 1},
    {274, "indFlowPrograms", 1},
    {277, "powerBudgetSelect", 4},
    {278, "RxBurnBandsProgrammed", 1},
    {279, "RxBurnNandWrites", 1},
    {280, "E2EDPErrorCounters", 12},
    {281, "wcacheSectorsMax", 1},
    {282, "wcacheSectorsMin", 1},
    {283, "wcacheSectorsCur", 1},
    {284, "wcacheDS_SectorsMax", 1},
    {285, "wcacheDS_SectorsMin", 1},
    {286, "wcacheDS_SectorsCur", 1},
    {287, "wcacheFS_Reads", 1},
    {288, "wcacheDS_Reads", 1},
    {289, "mspBootBlockReadFail", 24},
    {290, "mspBootBlockProgFail", 24},
    {291, "mspBootBlockEraseFail", 24},
    {292, "bandsRefreshedOnError", 1},
    {298, "perHostReads", 2},
    {299, "perHostReadXacts", 2},
    {300, "perHostWrites", 2},
    {301, "perHostWriteXacts", 2},
    {302, "perHostNumFlushes", 2},
    {303, "perHostNumFences", 2},
    {304, "commitPadSectorsPerFlow", 10},
    {305, "wcacheDSOverWrLogSizeCnts", 10},
    {306, "wcacheDSOverWrSizeByFlow", 4},
    {307, "CmdRaisePrioiryEvents", 10},
    {308, "utilNumVerification", 1},
    {309, "utilRefreshes", 1},
    {310, "utilBDRErrors", 1},
    {311, "indBandsPerFlow", 1},
    {312, "secsPerIndFlow", 1},
    {313, "indDecodedECC", 1},
    {314, "numBootBlockValidateSuccess", 8},
    {315, "numBootBlockValidateFail", 8},
    {316, "clogPagesFillingPercentage", 4},
    {317, "bdrCalTimeAccFactor", 1},
    {318, "bootChainRdError", 1},
    {319, "bootChainBlankError", 1},
    {320, "bootChainRefreshError", 1},
    {321, "bootChainVersionError", 1},
    {322, "mspBootBlockMismatch", 1},
    {323, "mspBootBlockMismatchErr", 1},
    {324, "bitflipAddr", 5},
    {325, "bitflipCount", 5},
    {326, "bitflipDupes", 5},
    {327, "bandsMaxTempHisto", 22},
    {328, "bandsMinTempHisto", 22},
    {329, "bandsLifeTimeTempHisto", 22},
    {330, "bandsDeltaTempHisto", 22},
    {331, "bandsCrossTempHisto", 45},
    {332, "wcacheWaitLogMs", 10},
    {333, "wcacheDS_segsSortedLogSize", 10},
    {334, "numFirmwareWrites", 1},
    {335, "numBisWrites", 1},
    {336, "numBootChainUpdates", 1},
    {337, "cntCalTimeWentBackWard", 1},
    {338, "indBoRecoveries", 1},
    {340, "numCrossTempUecc", 1},
    {342, "numCrossTempUeccDuringLdefrag", 1},
    {344, "numOfAvoidedGCDueToTemp", 1},
    {346, "gcSlcDestinations", 1},
};


// Binary search, so a new row must go in at its place by type; a row out of order could make
// itself or others unfindable. Returns null for a type without a row, which the parser takes as a
// record to skip, not as an error.
const QSPRecordType *knownType(uint32_t type) {
    // The table is in type order.
    size_t low = 0, high = sizeof kQSPRecordTypes / sizeof kQSPRecordTypes[0];
    // A matching row, if there is one, lies in the half-open range from low up to but not
    // including high. The loop ends when that range is empty.
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (kQSPRecordTypes[mid].type == type) return &kQSPRecordTypes[mid];
        // mid has been ruled out here, so low moves past it, while high may become mid because
        // high is itself outside the range. Both branches shrink the range, so the loop
        // terminates.
        if (kQSPRecordTypes[mid].type < type) low = mid + 1;
        else high = mid;
    }
    return nullptr;
}

// Reads eight bytes as a little-endian number. Going byte by byte makes the result independent of
// the host's byte order and of the pointer's alignment. The caller must make sure that eight bytes
// are there.
uint64_t word(const uint8_t *at) {
    uint64_t v = 0;
    // Starts at the highest byte so that byte 0 ends up lowest: 10 27 followed by six zero bytes
    // (hex) gives 0x2710, which is 10000.
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

// Takes the text by value so that it can be shortened and then moved into the list without
// touching the caller's string.
void appendNode(std::vector<QSPStatNode> &list, std::string text, uint64_t value) {
    // Longer text is cut, not refused, so two long names that differ only past the limit would end
    // up with the same text.
    if (text.size() > kQSPStatNodeTextLimit) text.resize(kQSPStatNodeTextLimit);
    list.push_back({std::move(text), value});
}

// Stores one record that the parser has already checked; values must point at n complete 64-bit
// words. A type that occurs twice overwrites its field, so the later record wins there, but adds
// its nodes to the lists a second time.
void SetStatFromRecord(QSPStatsContext *cxt, uint32_t type, const char *name, const uint8_t *values, uint32_t n) {
    // With n at zero there may be no bytes behind the header, so nothing is read. The rows in the
    // table all ask for at least one value, so the parser does not pass zero.
    const uint64_t first = n ? word(values) : 0;
    switch (type) {
        // This field and the four geometry fields below are 32 bits wide and keep the low half of
        // the value; the node lists still get all 64 bits.
        case 53: cxt->exportVersion = uint32_t(first); break;
        case 52: cxt->numVirtualBlocks = uint32_t(first); break;
        case 51: cxt->blocksPerVirtualBlock = uint32_t(first); break;
        case 50: cxt->pagesPerVirtualBlock = uint32_t(first); break;
        case 49: cxt->bytesPerPage = uint32_t(first); break;
        case 7: cxt->hostReads = first; break;
        case 4: cxt->hostWrites = first; break;
        case 48: cxt->numFreeVirtualBlocks = first; break;
        case 17: cxt->wearLevMoves = first; break;
        case 19: cxt->nandReads = first; break;
        case 18: cxt->nandWrites = first; break;
        case 20: cxt->bandErases = first; break;
        case 12: cxt->IND_pool_free = first; break;
        case 13: cxt->IND_pool_count = first; break;
        case 56: cxt->utilFormatTime = first; break;
        case 28: cxt->numSleepOps = first; break;
        case 45: cxt->maxHighEnduranceBlockErases = first; break;
        case 265:
            // Bounded both by the five array slots and by n, so neither the array nor the record
            // is overrun. Each value starts 8 bytes after the one before.
            for (uint32_t i = 0; i < 5 && i < n; ++i) cxt->readCountHisto[i] = word(values + 8 * i);
            break;
        // Types without a field of their own are still kept, through the nodes appended below.
        default: break;
    }
    // Runs for each record, including those that also filled a field. Both lists grow by one node
    // per value, so equal positions in statNames and statValues belong together.
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t value = word(values + 8 * i);
        // A single value keeps the plain name, as in "boots"; record 265 with its five values
        // gives "readCountHisto0" to "readCountHisto4".
        appendNode(cxt->statNames, n == 1 ? std::string(name) : name + std::to_string(i), value);
        appendNode(cxt->statValues, std::to_string(value), value);
    }
}

}  // namespace

// Both halves of each pair are the same number, so a size query and a data request for the same
// statistics differ only in the flags that QSPMakeRequest packs.
const QSPSelectorPair statsSelector{13, 13};
const QSPSelectorPair bandStatsSelector{11, 11};
const QSPSelectorPair defectsListSelector{15, 15};
const QSPSelectorPair telemetryListSelectors{17, 17};
const QSPSelectorPair taskSchedulerSelectors{39, 39};
const QSPSelectorPair snapshotSelectors{22, 22};
const QSPSelectorPair snapshotHeaderSelectors{145, 145};

// The getters share one signature so that exporter rows can hold them as function pointers. They
// return the address of a namespace-level constant, so the caller has nothing to free.
const QSPSelectorPair *QSPGetStatsSelectors() { return &statsSelector; }
const QSPSelectorPair *QSPGetDefectsListSelectors() { return &defectsListSelector; }
const QSPSelectorPair *QSPGetTelemetryListSelectors() { return &telemetryListSelectors; }
const QSPSelectorPair *QSPGetTaskSchedulerSelectors() { return &taskSchedulerSelectors; }
const QSPSelectorPair *QSPGetSnapshotSelectors() { return &snapshotSelectors; }
const QSPSelectorPair *QSPGetSnapshotHeaderSelectors() { return &snapshotHeaderSelectors; }
const QSPSelectorPair *QSPGetBandStatsSelectors() { return &bandStatsSelector; }

// Builds the input block for a driver call: selector in bytes 0 to 3, flags in bytes 4 and 5, both
// lowest byte first.
QSPRequest QSPMakeRequest(uint32_t selector, uint16_t flags) {
    // Value-initialised, so bytes that are not written below go to the driver as zero instead of
    // stack leftovers.
    QSPRequest request{};
    // Selector 145 is 0x91, so the four bytes become 91 00 00 00.
    for (int i = 0; i < 4; ++i) request.bytes[i] = uint8_t(selector >> (8 * i));
    request.bytes[4] = uint8_t(flags);
    request.bytes[5] = uint8_t(flags >> 8);
    return request;
}

// Order is preference: when services exist for both classes, the earlier row is used. The row with
// the null class name ends the search and must stay last; its function pointers are null, so none
// may be called through it.
const NandExporter nand_exporters[] = {
    {"QSPStorage", "Device Characteristics", 5, 8, 8, QSPGetStatsSelectors, QSPGetDefectsListSelectors,
     QSPGetTelemetryListSelectors, QSPGetTaskSchedulerSelectors, QSPGetSnapshotSelectors,
     QSPGetSnapshotHeaderSelectors, QSPGetBandStatsSelectors, QSPParseBufferToCxt, QSPReleaseContext},
    {"OvrinEmbeddedNVMeController", "Controller Characteristics", -1, 9, 9, QSPGetStatsSelectors,
     QSPGetDefectsListSelectors, QSPGetTelemetryListSelectors, QSPGetTaskSchedulerSelectors,
     QSPGetSnapshotSelectors, QSPGetSnapshotHeaderSelectors, QSPGetBandStatsSelectors, QSPParseBufferToCxt,
     QSPReleaseContext},
    {nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Returns 1 only when the records use up the buffer's whole words exactly, otherwise 0. For
// example, 24 bytes are 3 words: a type 53 record with one value takes two, and a zero word after
// it reads as unknown type 0 with no values and takes the third, so the parse succeeds.
int QSPParseBufferToCxt(QSPStatsContext *cxt, const void *buffer, size_t size) {
    if (!cxt) return 0;
    // Set before the buffer is looked at, so these hold -1 even when it is empty; no record type
    // writes to them.
    cxt->driverVersion = -1;
    cxt->reserved[0] = cxt->reserved[1] = -1;
    // Counts whole words left to read; up to 7 odd bytes at the end are ignored.
    size_t w = size / 8;
    // Must come before the loop, which reads a header straight away and computes w - 1. This
    // return leaves exportVersion as the caller had it.
    if (w == 0 || !buffer) return 0;
    const auto *at = static_cast<const uint8_t *>(buffer);
    for (;;) {
        // The low half is the type and the high half the number of values that follow:
        // 0x0000000500000109 is type 265 with 5 values.
        const uint64_t header = word(at);
        const auto type = uint32_t(header), n = uint32_t(header >> 32);
        // w still includes the header, so at most w - 1 values can follow. With 3 words left, a
        // count of 2 fits and a count of 3 stops the parse before anything past the end is read.
        if (type > 0x30000000 || n > w - 1) break;
        if (const QSPRecordType *known = knownType(type)) {
            // A known type with another count means the layout is not the expected one, so parsing
            // stops instead of storing values under wrong names.
            if (known->count != n) break;
            SetStatFromRecord(cxt, type, known->name, at + 8, n);
        }
        // Unknown types are passed over by their own count. The check above guarantees 1 + n <= w,
        // so this unsigned subtraction cannot wrap.
        w -= 1 + size_t(n);
        // Tested before the pointer moves on, so the next header is read only if at least one word
        // remains.
        if (w == 0) return 1;
        at += 8 * (1 + size_t(n));
    }
    // Reached only from a break. Zero marks the context as unusable even if a version record had
    // been stored; CreateNANDInfoDictionary gives nothing for version 0 in merge form. Other
    // fields and nodes from earlier records stay until the context is released.
    cxt->exportVersion = 0;
    return 0;
}

// Assigns a fresh context, which empties both node lists and resets the fields. The object itself
// still belongs to the caller and can be parsed into again.
void QSPReleaseContext(QSPStatsContext *cxt) {
    if (cxt) *cxt = QSPStatsContext{};
}

// Returns the service of the first exporter present, which the caller must release, or 0 if there
// is none. row may be null.
devreg::io_service_t findNandExporter(const NandExporter **row) {
    const NandExporter *at = nand_exporters;
    devreg::io_service_t service = 0;
    for (; at->driverClassName; ++at) {
        service = devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault,
                                                      devreg::IOServiceMatching(at->driverClassName));
        if (service) break;
    }
    // Without a match this is the terminating row, not null, so a caller has to judge success by
    // the returned service.
    if (row) *row = at;
    return service;
}

// Returns true only if the driver delivered data and the parser accepted all of it. A false result
// can still leave cxt partly filled, since the parser stores records as it goes.
bool QueryStorageStatistics(const NandExporter **rowOut, QSPStatsContext *cxt) {
    const NandExporter *row = nullptr;
    const devreg::io_service_t service = findNandExporter(&row);
    // Handed out before the first failure check, so rowOut is set on every path and may point at
    // the terminating row.
    if (rowOut) *rowOut = row;
    if (!service) {
        std::fprintf(stderr, "Could not get matching DevReg service for exporting classes\n");
        return false;
    }
    devreg::io_connect_t connect = 0;
    if (devreg::IOServiceOpen(service, 0, &connect) != devreg::kIOReturnSuccess) {
        std::fprintf(stderr, "Could not get connection to service\n");
        // No connection exists yet at this point, so the service reference is all there is to give
        // back.
        devreg::IOObjectRelease(service);
        return false;
    }
    bool result = false;
    // A row without a selector function leaves pair null; both driver calls then go out with no
    // input block and are told apart by method number alone.
    const QSPSelectorPair *pair = row->statsSelectors ? row->statsSelectors() : nullptr;
    // A row that has a selector function but yields a null pair or an unavailable selector skips
    // the query; result stays false, and the connection is still closed below.
    if (!row->statsSelectors || (pair && pair->sizeSelector != kQSPSelectorUnavailable)) {
        uint32_t reported = 0;
        size_t outSize = sizeof reported;
        // The size query flag makes this request ask for the length of the reply; the data request
        // further down uses flags 0.
        const QSPRequest sizeQuery = QSPMakeRequest(pair ? pair->sizeSelector : 0, kQSPRequestSizeQuery);
        const devreg::IOReturn status = devreg::IOConnectCallStructMethod(
            connect, row->sizeQueryMethod, pair ? sizeQuery.bytes : nullptr, pair ? kQSPRequestSize : 0, &reported,
            &outSize);
        // A reply shorter than four bytes counts as failure too, because reported would then not
        // hold a complete size.
        if (status != devreg::kIOReturnSuccess || outSize < sizeof reported) {
            std::fprintf(stderr, "IOConnectCallStructMethod: %d", status);
        } else {
            const long page = sysconf(_SC_PAGESIZE);
            void *buffer = nullptr;
            // A size of zero is turned away before allocating. posix_memalign needs a power of two
            // as alignment, so 4096 stands in if sysconf gives no page size.
            if (reported == 0 || posix_memalign(&buffer, size_t(page > 0 ? page : 4096), reported) != 0) {
                std::fprintf(stderr, "Could not valloc %zd bytes", size_t(reported));
            } else {
                // Goes in as the buffer's capacity and comes back as the bytes delivered. The
                // parser gets this count, not reported, because the buffer is not initialised and
                // a shorter reply leaves its tail unwritten.
                size_t got = reported;
                const QSPRequest data = QSPMakeRequest(pair ? pair->dataSelector : 0, 0);
                if (devreg::IOConnectCallStructMethod(connect, row->dataMethod, pair ? data.bytes : nullptr,
                                                      pair ? kQSPRequestSize : 0, buffer,
                                                      &got) != devreg::kIOReturnSuccess) {
                    std::fprintf(stderr, "Could not retrieve data from driver for selector %x\n",
                                 pair ? pair->dataSelector : 0);
                } else {
                    result = row->parse(cxt, buffer, got) != 0;
                }
                // Reached after a failed read as well as after parsing. The parser has copied
                // values and text into cxt, so nothing there points into the buffer.
                std::free(buffer);
            }
        }
    }
    // Shared exit for every path after a successful open. A failed close is only logged and does
    // not change the result, and the service is released after the connection made from it.
    if (devreg::IOServiceClose(connect) != devreg::kIOReturnSuccess)
        std::fprintf(stderr, "Could not close connection to service\n");
    devreg::IOObjectRelease(service);
    return result;
}

}  // namespace diagnostics
