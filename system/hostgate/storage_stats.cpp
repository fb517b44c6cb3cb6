#include "system/hostgate/storage_stats.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace sys {

namespace dr = platform::devreg;

const asp_selectors statsSelector[1] = {{13, 13}};
const asp_selectors bandStatsSelector[1] = {{11, 11}};
const asp_selectors defectsListSelector[1] = {{15, 15}};
const asp_selectors telemetryListSelectors[1] = {{17, 17}};
const asp_selectors taskSchedulerSelectors[1] = {{39, 39}};
const asp_selectors snapshotSelectors[1] = {{22, 22}};
const asp_selectors snapshotHeaderSelectors[1] = {{145, 145}};
const asp_selectors *QSPGetStatsSelectors() { return statsSelector; }
const asp_selectors *QSPGetBandStatsSelectors() { return bandStatsSelector; }
const asp_selectors *QSPGetDefectsListSelectors() { return defectsListSelector; }
const asp_selectors *QSPGetTelemetryListSelectors() { return telemetryListSelectors; }
const asp_selectors *QSPGetTaskSchedulerSelectors() { return taskSchedulerSelectors; }
const asp_selectors *QSPGetSnapshotSelectors() { return snapshotSelectors; }
const asp_selectors *QSPGetSnapshotHeaderSelectors() { return snapshotHeaderSelectors; }

const nand_exporter nand_exporters[3] = {
    {"ROZEraduzi", "Device Characteristics", 5, 8, 8, QSPGetStatsSelectors, QSPGetDefectsListSelectors,
     QSPGetTelemetryListSelectors, QSPGetTaskSchedulerSelectors, QSPGetSnapshotSelectors,
     QSPGetSnapshotHeaderSelectors, QSPGetBandStatsSelectors, ASPParseBufferToCxt, QSPReleaseContext},
    {"OvrinEmbeddedNVMeController", "Controller Characteristics", -1, 9, 9, QSPGetStatsSelectors,
     QSPGetDefectsListSelectors, QSPGetTelemetryListSelectors, QSPGetTaskSchedulerSelectors, QSPGetSnapshotSelectors,
     QSPGetSnapshotHeaderSelectors, QSPGetBandStatsSelectors, ASPParseBufferToCxt, QSPReleaseContext},
    {},
};

namespace {

struct KnownKey {
    uint32_t key;
    const char *name;
    uint32_t count;
    bool checked;  // the record's count must equal count
};

constexpr KnownKey kKnownKeys[] = {
    {1, "version", 1, false},
    {2, "hostWriteXacts", 1, false},
    {3, "hostReadXacts", 1, false},
    {4, "hostWrites", 1, false},
    {5, "hostWritesDyn", 1, false},
    {6, "hostWritesStatic", 1, false},
    {7, "hostReads", 1, false},
    {8, "validLbas", 1, false},
    {9, "shutdowns", 1, false},
    {10, "boots", 1, false},
    {11, "uncleanBoots", 1, false},
    {12, "IND_pool_free", 1, false},
    {13, "IND_pool_count", 1, false},
    {14, "hostWriteLogHisto", 10, true},
    {15, "hostReadLogHisto", 10, true},
    {16, "gcWrites", 1, false},
    {17, "wearLevMoves", 1, false},
    {18, "nandWrites", 1, false},
    {19, "nandReads", 1, false},
    {20, "bandErases", 1, false},
    {22, "numPfail", 1, false},
    {23, "numEfail", 1, false},
    {24, "numRefreshes", 1, false},
    {27, "hostWritesMeta", 1, false},
    {28, "numSleepOps", 1, false},
    {30, "cntTimeWentBackWardOnBoot", 1, false},
    {31, "cntTimeWentBackWard", 1, false},
    {34, "powerOnHours", 1, false},
    {36, "smartCritWarnings", 1, false},
    {37, "numFlushes", 1, false},
    {38, "numUnmap", 1, false},
    {39, "numUnmapSec", 1, false},
    {41, "clogProgram", 1, false},
    {42, "clogPFail", 1, false},
    {43, "clogRead", 1, false},
    {44, "clogRFail", 1, false},
    {45, "maxHighEnduranceBlockErases", 1, false},
    {46, "numFactoryBad", 1, false},
    {47, "numGrownBad", 1, false},
    {48, "numFreeVirtualBlocks", 1, false},
    {49, "bytesPerPage", 1, false},
    {50, "pagesPerVirtualBlock", 1, false},
    {51, "blocksPerVirtualBlock", 1, false},
    {52, "numVirtualBlocks", 1, false},
    {53, "exportVersion", 1, false},
    {54, "ECBins", 100, true},
    {55, "RCBins", 100, true},
    {56, "utilFormatTime", 1, false},
    {57, "calendarTime", 1, false},
    {58, "wallTime", 1, false},
    {59, "cmdq_flush_us", 1, false},
    {60, "cmdq_unmap_us", 1, false},
    {61, "cmdq_pri0_r_us", 1, false},
    {62, "cmdq_pri0_w_us", 1, false},
    {63, "cmdq_pri1_r_us", 1, false},
    {64, "cmdq_pri1_w_us", 1, false},
    {65, "cmdq_pri2_r_us", 1, false},
    {66, "cmdq_pri2_w_us", 1, false},
    {67, "cmdq_pri3_r_us", 1, false},
    {68, "cmdq_pri3_w_us", 1, false},
    {69, "host_idle_ms", 1, false},
    {70, "cmd_hysteresis_window_us", 1, false},
    {71, "cmd_lowPriHoldoffDelay_us", 1, false},
    {72, "cmd_lowPriHoldoffEnabled", 1, false},
    {73, "cmd_expedite_num_success", 1, false},
    {75, "cmd_expedite_num_failures", 1, false},
    {76, "num_trimerase", 1, false},
    {77, "staticSizeInMB", 1, false},
    {80, "slcInvalidations", 1, false},
    {81, "slcGCInvalidations", 1, false},
    {82, "hostSectorsDuringGCon", 1, false},
    {83, "highWaterMarkSLCUsed", 1, false},
    {84, "intermediateBandErases", 1, false},
    {85, "intermediatePartitionStart", 1, false},
    {86, "userPartitionStart", 1, false},
    {87, "iolog_lbas", 1, false},
    {88, "bandsAgeBins", 10, true},
    {89, "intermediateBandsAgeBins", 10, true},
    {90, "qosPerCmdQ", 160, true},
    {91, "maxQosPerCmdQ", 10, true},
    {92, "shutdownDuringGC", 1, false},
    {93, "numBandsRefreshedForAgePerTier", 3, true},
    {94, "bdrDeltaHot", 20, true},
    {95, "numRefreshOnClockLoss", 1, false},
    {96, "numRefreshOnErrNandRefresh", 1, false},
    {97, "numBGRefreshMoves", 1, false},
    {98, "numBGPaddingMoves", 1, false},
    {99, "hostWritesPhoto", 1, false},
    {107, "pushSyncWrites", 1, false},
    {109, "cmd_rw_hysteresis_us", 1, false},
    {110, "photoFlowMode", 1, false},
    {111, "numBGAbortPads", 1, false},
    {112, "numBandsPaddedForAge", 1, false},
    {113, "bandsPerHostFlow", 4, true},
    {114, "bandsPerSpecialFlow", 5, true},
    {115, "secsPerHostFlow", 4, true},
    {116, "secsPerSpecialFlow", 5, true},
    {118, "overWritesPerHostFlow", 4, true},
    {119, "overWritesPerSpecialFlow", 5, true},
    {120, "padSectorsPerFlow", 10, true},
    {121, "padSizes", 4, true},
    {122, "unmapsPerHostFlow", 4, true},
    {123, "unmapsPerSpecialFlow", 5, true},
    {124, "coldestCycle", 2, true},
    {125, "hottestCycle", 2, true},
    {126, "gcLonlyWrites", 1, false},
    {127, "gcPLWrites", 1, false},
    {129, "pagesPerVirtualBlockSlc", 1, false},
    {130, "bdrPadding", 1, false},
    {131, "errInjCounters", 8, true},
    {132, "raidSuccessfulReconstructionInternal", 1, false},
    {133, "raidSuccessfulReconstructionHost", 1, false},
    {134, "raidFailedReconstructionInternal", 1, false},
    {135, "raidFailedReconstructionHost", 1, false},
    {136, "raidBandsPerHostFlow", 1, false},
    {137, "raidSecsPerHostFlow", 1, false},
    {138, "gcFreeL", 1, false},
    {139, "gcDestinations", 1, false},
    {140, "gcFragments", 1, false},
    {141, "numMemChoke", 1, false},
    {142, "maxMemChokeDuration", 1, false},
    {143, "memChokeDuration", 1, false},
    {144, "numMemExtreme", 1, false},
    {145, "maxMemExtremeDuration", 1, false},
    {146, "memExtremeDuration", 1, false},
    {147, "bandGetsExtreme", 1, false},
    {148, "bandGetsLow", 1, false},
    {149, "numHostChoke", 1, false},
    {150, "AbortSkip_AbandonFlowAfterPowerUp", 1, false},
    {151, "AbortSkip_RebuildDuringProgram", 1, false},
    {152, "AbortSkip_ProgramError", 1, false},
    {153, "AbortSkip_ReadErrorOpenBand", 1, false},
    {154, "AbortSkip_FailedRebuildingParity", 1, false},
    {155, "AbortPad_OpenRefreshBand", 1, false},
    {156, "AbortPad_CloseBands", 1, false},
    {157, "AbortPad_SetPhoto", 1, false},
    {158, "AbortPad_GcNoSource", 1, false},
    {159, "AbortPad_Format", 1, false},
    {160, "nandDiscoveryDuration", 1, false},
    {161, "coreCCEnableDuration", 1, false},
    {163, "coreOpenDuration", 1, false},
    {164, "coreWritableDuration", 1, false},
    {165, "coreClogLoadDuration", 1, false},
    {166, "bulkProgram", 1, false},
    {167, "bulkPFail", 1, false},
    {168, "bulkRead", 1, false},
    {169, "bulkRFail", 1, false},
    {170, "bulkSkipRead", 1, false},
    {171, "bulkPartial", 1, false},
    {172, "ueccReads", 1, false},
    {182, "internalUeccs", 1, false},
    {183, "e2eFail", 1, false},
    {184, "TempSensorMax", 1, true},
    {185, "TempSensorMin", 1, true},
    {186, "powerUpFromDDR", 1, false},
    {187, "numMemLow", 1, false},
    {188, "maxMemLowDuration", 1, false},
    {189, "memLowDuration", 1, false},
    {190, "numFences", 1, false},
    {191, "hostPassiveIO", 1, false},
    {192, "odtsMax", 1, false},
    {193, "defragMFromOrphans", 1, false},
    {194, "defragMFromFragments", 1, false},
    {195, "defragMTime", 1, false},
    {196, "defragMMaxTime", 1, false},
    {197, "raidFailedLbaMismatch", 1, false},
    {198, "numSyscfgWrites", 1, false},
    {199, "indmbUnitsXfer", 1, false},
    {200, "indmbUnitsCache", 1, false},
    {201, "indmbUnitsInd", 1, false},
    {202, "wcacheFS_Mbytes", 1, false},
    {203, "wcacheDS_Mbytes", 1, false},
    {204, "powerOnSeconds", 1, false},
    {205, "numUnknownTokenHostRead", 1, false},
    {206, "numUnmmapedTokenHostRead", 1, false},
    {207, "numOfThrottlingEntriesPerLevel", 16, true},
    {208, "wcacheFS_MbytesMin", 1, false},
    {209, "wcacheFS_MbytesMax", 1, false},
    {210, "prepareForShutdownFailCounter", 1, false},
    {211, "lpsrEntry", 1, false},
    {212, "lpsrExit", 1, false},
    {213, "crcInternalReadFail", 8, true},
    {214, "wcacheFSEvictCnt", 1, false},
    {215, "wcacheFSEvictSize", 1, false},
    {216, "wcacheFSWr", 1, false},
    {217, "wcacheDSWr", 1, false},
    {218, "wcacheFSEvictSizeLogDist", 10, true},
    {219, "prepareForShutdownTimeoutCounter", 1, false},
    {220, "prepareForShutdownCancelCounter", 1, false},
    {221, "RD_openBandCount", 1, false},
    {222, "RD_openBandNops", 1, false},
    {223, "RD_closedBandEvictCount", 1, false},
    {224, "RD_closedBandEvictSectors", 1, false},
    {225, "RD_closedBandFragmentCount", 1, false},
    {226, "RD_closedBandFragmentSectors", 1, false},
    {227, "wcacheFSOverWrLogSizeCnts", 10, true},
    {228, "wcacheFSOverWrSizeByFlow", 4, true},
    {229, "indmbXferCountTo", 2, true},
    {230, "indmbAccumulatedTimeBetweenXfers", 2, true},
    {231, "maxGracefulBootTimeMs", 1, false},
    {232, "maxUngracefulBootTimeMs", 1, false},
    {233, "averageGracefulBootTimeMs", 1, false},
    {234, "averageUngracefulBootTimeMs", 1, false},
    {235, "gracefulBootTimeLogMs", 8, true},
    {236, "ungracefulBootTimeLogMs", 8, true},
    {237, "CalibrationCount", 4, true},
    {238, "CalibrationLastTmp", 1, true},
    {239, "CalibrationMaxTmp", 1, true},
    {240, "CalibrationMinTmp", 1, true},
    {241, "ungracefulBootWorstIndicator", 1, false},
    {242, "metaMismatchReread", 1, false},
    {243, "numS3SleepOps", 1, false},
    {244, "odtsCurrent", 1, false},
    {245, "prefetchReads", 1, false},
    {246, "prefetchHits", 1, false},
    {247, "prefetchWritesInvalidation", 1, false},
    {248, "indmbUnitsTotal", 1, false},
    {249, "selfThrottlingEngage", 1, false},
    {250, "selfThrottlingDisengage", 1, false},
    {252, "AbortSkip_WlpMode", 1, false},
    {253, "hostWritesWlpMode", 1, false},
    {254, "numClogDoubleUnc", 1, false},
    {256, "AbortPad_WlpMode", 1, false},
    {257, "bonfireIntermediateBandErases", 1, false},
    {258, "bonfireUserBandErases", 1, false},
    {259, "bonfireIntermediateBandProgs", 1, false},
    {260, "bonfireUserBandProgs", 1, false},
    {261, "bonfireIntermediatePageReads", 1, false},
    {262, "bonfireUserPageReads", 1, false},
    {263, "refreshUtil00", 1, false},
    {264, "failToReadUtil00", 1, false},
    {265, "readCountHisto", 5, true},
    {266, "readAmpHisto", 16, true},
    {267, "totalReadAmp", 1, false},
    {268, "nvmeModeSelect", 4, true},
    {269, "numBootBlockRefreshSuccess", 8, true},
    {270, "numBootBlockRefreshFail", 8, true},
    {271, "numUnsupportedAsi", 1, false},
    {272, "NumTerminatedProgramSegs", 1, false},
    {273, "indParityPagesDrops", 1, false},
    {274, "indFlowPrograms", 1, false},
    {277, "powerBudgetSelect", 4, true},
    {278, "RxBurnBandsProgrammed", 1, false},
    {279, "RxBurnNandWrites", 1, false},
    {280, "E2EDPErrorCounters", 12, true},
    {281, "wcacheSectorsMax", 1, false},
    {282, "wcacheSectorsMin", 1, false},
    {283, "wcacheSectorsCur", 1, false},
    {284, "wcacheDS_SectorsMax", 1, false},
    {285, "wcacheDS_SectorsMin", 1, false},
    {286, "wcacheDS_SectorsCur", 1, false},
    {287, "wcacheFS_Reads", 1, false},
    {288, "wcacheDS_Reads", 1, false},
    {289, "mspBootBlockReadFail", 24, true},
    {290, "mspBootBlockProgFail", 24, true},
    {291, "mspBootBlockEraseFail", 24, true},
    {292, "bandsRefreshedOnError", 1, false},
    {298, "perHostReads", 2, true},
    {299, "perHostReadXacts", 2, true},
    {300, "perHostWrites", 2, true},
    {301, "perHostWriteXacts", 2, true},
    {302, "perHostNumFlushes", 2, true},
    {303, "perHostNumFences", 2, true},
    {304, "commitPadSectorsPerFlow", 10, true},
    {305, "wcacheDSOverWrLogSizeCnts", 10, true},
    {306, "wcacheDSOverWrSizeByFlow", 4, true},
    {307, "CmdRaisePrioiryEvents", 10, true},
    {308, "utilNumVerification", 1, false},
    {309, "utilRefreshes", 1, false},
    {310, "utilBDRErrors", 1, false},
    {311, "indBandsPerFlow", 1, false},
    {312, "secsPerIndFlow", 1, false},
    {313, "indDecodedECC", 1, false},
    {314, "numBootBlockValidateSuccess", 8, true},
    {315, "numBootBlockValidateFail", 8, true},
    {316, "clogPagesFillingPercentage", 4, true},
    {317, "bdrCalTimeAccFactor", 1, false},
    {318, "bootChainRdError", 1, false},
    {319, "bootChainBlankError", 1, false},
    {320, "bootChainRefreshError", 1, false},
    {321, "bootChainVersionError", 1, false},
    {322, "mspBootBlockMismatch", 1, false},
    {323, "mspBootBlockMismatchErr", 1, false},
    {324, "bitflipAddr", 5, true},
    {325, "bitflipCount", 5, true},
    {326, "bitflipDupes", 5, true},
    {327, "bandsMaxTempHisto", 22, true},
    {328, "bandsMinTempHisto", 22, true},
    {329, "bandsLifeTimeTempHisto", 22, true},
    {330, "bandsDeltaTempHisto", 22, true},
    {331, "bandsCrossTempHisto", 45, true},
    {332, "wcacheWaitLogMs", 10, true},
    {333, "wcacheDS_segsSortedLogSize", 10, true},
    {334, "numFirmwareWrites", 1, false},
    {335, "numBisWrites", 1, false},
    {336, "numBootChainUpdates", 1, false},
    {337, "cntCalTimeWentBackWard", 1, false},
    {338, "indBoRecoveries", 1, false},
    {340, "numCrossTempUecc", 1, false},
    {342, "numCrossTempUeccDuringLdefrag", 1, false},
    {344, "numOfAvoidedGCDueToTemp", 1, false},
    {346, "gcSlcDestinations", 1, false},
};

const KnownKey *knownKey(uint32_t key) {
    for (const KnownKey &k : kKnownKeys)
        if (k.key == key) return &k;
    return nullptr;
}

void append(asp_node **head, asp_node **tail, const std::string &text, uint64_t value) {
    auto *node = new asp_node{};
    std::snprintf(node->text, sizeof node->text, "%s", text.c_str());
    node->value = value;
    if (*tail)
        (*tail)->next = node;
    else
        *head = node;
    *tail = node;
}

void addPair(asp_context *c, const std::string &name, uint64_t value) {
    append(&c->namesHead, &c->namesTail, name, 0);
    append(&c->valuesHead, &c->valuesTail, std::to_string(value), value);
}

void storeField(asp_context *c, uint32_t key, const uint64_t *values) {
    uint64_t v = values[0];
    auto low = static_cast<uint32_t>(v);
    switch (key) {
        case 53: c->exportVersion = low; break;
        case 52: c->numVirtualBlocks = low; break;
        case 51: c->blocksPerVirtualBlock = low; break;
        case 50: c->pagesPerVirtualBlock = low; break;
        case 49: c->bytesPerPage = low; break;
        case 7: c->hostReads = v; break;
        case 4: c->hostWrites = v; break;
        case 48: c->numFreeVirtualBlocks = v; break;
        case 17: c->wearLevMoves = v; break;
        case 19: c->nandReads = v; break;
        case 18: c->nandWrites = v; break;
        case 20: c->bandErases = v; break;
        case 12: c->IND_pool_free = v; break;
        case 13: c->IND_pool_count = v; break;
        case 56: c->utilFormatTime = v; break;
        case 28: c->numSleepOps = v; break;
        case 45: c->maxHighEnduranceBlockErases = v; break;
        case 265: std::memcpy(c->readCountHisto, values, sizeof c->readCountHisto); break;
        default: break;
    }
}

uint64_t unitAt(const uint8_t *bytes, size_t index) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[index * 8 + static_cast<size_t>(i)];
    return v;
}

}  // namespace

bool ASPParseBufferToCxt(asp_context *c, const void *buffer, size_t length) {
    c->reserved[0] = c->reserved[1] = c->reserved[2] = 0xFFFFFFFFu;
    if (!buffer || length < 8) return false;
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    const size_t units = length / 8;
    size_t at = 0;
    auto fail = [c] {
        c->exportVersion = 0;
        return false;
    };
    while (at < units) {
        uint64_t header = unitAt(bytes, at);
        auto key = static_cast<uint32_t>(header);
        auto count = static_cast<uint32_t>(header >> 32);
        size_t left = units - at - 1;
        if (key > 0x30000000u || count > left) return fail();
        if (const KnownKey *k = knownKey(key)) {
            if (k->checked && count != k->count) return fail();
            if (count > 0) {
                uint64_t values[160];
                uint32_t taken = k->count > 1 ? k->count : 1;
                for (uint32_t i = 0; i < taken; ++i) values[i] = unitAt(bytes, at + 1 + i);
                storeField(c, key, values);
                if (taken == 1)
                    addPair(c, k->name, values[0]);
                else
                    for (uint32_t i = 0; i < taken; ++i) addPair(c, k->name + std::to_string(i), values[i]);
            }
        }
        at += static_cast<size_t>(count) + 1;
        if (at == units) return true;
    }
    return fail();
}

void QSPReleaseContext(asp_context *c) {
    for (asp_node *head : {c->namesHead, c->valuesHead})
        while (head) {
            asp_node *next = head->next;
            delete head;
            head = next;
        }
    std::memset(static_cast<void *>(c), 0, sizeof *c);
}

dr::io_service_t findNandExporter(const nand_exporter **entry) {
    for (const nand_exporter *e = nand_exporters; e->className; ++e) {
        dr::io_service_t s = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching(e->className));
        if (s) {
            if (entry) *entry = e;
            return s;
        }
    }
    return 0;
}

std::optional<platform::Bytes> nand_get_export_buffer(size_t *size, uint32_t exportType, int *status) {
    *size = 0;
    *status = 5;
    const nand_exporter *entry = nullptr;
    dr::io_service_t service = findNandExporter(&entry);
    if (!service) {
        std::fprintf(stderr, "Could not get matching DevReg service for exporting classes\n");
        return std::nullopt;
    }
    dr::io_connect_t connection = 0;
    *status = dr::IOServiceOpen(service, 0, &connection);
    if (*status != dr::kIOReturnSuccess) {
        std::fprintf(stderr, "Could not get connection to service\n");
        dr::IOObjectRelease(service);
        return std::nullopt;
    }
    auto done = [&](std::optional<platform::Bytes> result) {
        if (dr::IOServiceClose(connection) != dr::kIOReturnSuccess)
            std::fprintf(stderr, "Could not close connection to service\n");
        dr::IOObjectRelease(service);
        return result;
    };
    const asp_selectors *(*listOf)() = nullptr;
    switch (exportType) {
        case 0: listOf = entry->stats; break;
        case 1: listOf = entry->snapshot; break;
        case 2: listOf = entry->snapshotHeader; break;
        default: std::fprintf(stderr, "Unrecognized export type %u\n", exportType); break;
    }
    const asp_selectors *list = listOf ? listOf() : nullptr;
    if (list && list->size == 0xFFFFFFFFu) {
        *status = 5;
        return done(std::nullopt);
    }
    uint8_t input[20] = {};
    auto setInput = [&input](uint32_t selector, uint16_t flags) {
        std::memset(input, 0, sizeof input);
        std::memcpy(input, &selector, 4);
        std::memcpy(input + 4, &flags, 2);
    };
    if (list) setInput(list->size, 1);
    uint32_t announced = 0;
    size_t outSize = sizeof announced;
    int rc = dr::IOConnectCallStructMethod(connection, entry->sizeMethod, list ? input : nullptr, list ? sizeof input : 0,
                                           &announced, &outSize);
    if (rc != dr::kIOReturnSuccess) {
        std::fprintf(stderr, "IOConnectCallStructMethod: %d\n", rc);
        *status = rc;
        return done(std::nullopt);
    }
    if (announced == 0) return done(std::nullopt);
    // The driver's size is not trusted with an allocation of any size.
    if (announced > kMaxNandExportSize) {
        std::fprintf(stderr, "Could not malloc %zd bytes\n", static_cast<size_t>(announced));
        *status = 5;
        return done(std::nullopt);
    }
    platform::Bytes buffer(announced);
    if (list) setInput(list->data, 0);
    size_t got = buffer.size();
    rc = dr::IOConnectCallStructMethod(connection, entry->dataMethod, list ? input : nullptr, list ? sizeof input : 0,
                                       buffer.data(), &got);
    if (rc != dr::kIOReturnSuccess) {
        std::fprintf(stderr, "Could not retrieve data from driver for selector %u\n", list ? list->data : 0u);
        *status = rc;
        return done(std::nullopt);
    }
    *status = 0;
    buffer.resize(std::min(got, buffer.size()));
    *size = buffer.size();
    return done(std::move(buffer));
}

std::optional<platform::Value> gather_nand_info() {
    size_t size = 0;
    int status = 0;
    auto buffer = nand_get_export_buffer(&size, 0, &status);
    if (!buffer) return std::nullopt;
    return platform::Value(std::move(*buffer));
}

}  // namespace sys
