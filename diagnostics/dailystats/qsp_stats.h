#pragma once
// The flash-storage controller's statistics: the known storage exporters
// (driver classes), the 20-byte request the drivers take, the statistics
// buffer's parser and the context it fills.
//
// The statistics buffer is a run of records of 8-byte little-endian words:
// a header word (bytes 0-3 the record type, 4-7 the value count n) and n
// 64-bit values. The records must fill the buffer exactly (a trailing part
// of a word is ignored); types above 0x30000000 are invalid; a known type
// with another value count than its own fails the parse; unknown types are
// skipped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/devreg/devreg.h"

namespace diagnostics {

struct QSPSelectorPair {
    uint32_t sizeSelector;  // in the size query
    uint32_t dataSelector;  // in the data request
};
inline constexpr uint32_t kQSPSelectorUnavailable = 0xFFFFFFFF;

extern const QSPSelectorPair statsSelector, bandStatsSelector, defectsListSelector, telemetryListSelectors,
    taskSchedulerSelectors, snapshotSelectors, snapshotHeaderSelectors;

const QSPSelectorPair *QSPGetStatsSelectors();
const QSPSelectorPair *QSPGetDefectsListSelectors();
const QSPSelectorPair *QSPGetTelemetryListSelectors();
const QSPSelectorPair *QSPGetTaskSchedulerSelectors();
const QSPSelectorPair *QSPGetSnapshotSelectors();
const QSPSelectorPair *QSPGetSnapshotHeaderSelectors();
const QSPSelectorPair *QSPGetBandStatsSelectors();

// The request every selector-based call takes: selector, flags (bit 0 a
// size query, bit 1 "all", bits 2-9 the sub-list index), zeros.
inline constexpr size_t kQSPRequestSize = 20;
inline constexpr uint16_t kQSPRequestSizeQuery = 1;
inline constexpr uint16_t kQSPRequestAll = 2;
struct QSPRequest {
    uint8_t bytes[kQSPRequestSize];
};
QSPRequest QSPMakeRequest(uint32_t selector, uint16_t flags);

struct QSPStatNode {
    std::string text;  // at most kQSPStatNodeTextLimit characters
    uint64_t value = 0;
};
inline constexpr size_t kQSPStatNodeTextLimit = 98;

struct QSPStatsContext {
    uint32_t exportVersion = 0;
    int32_t driverVersion = 0;
    int32_t reserved[2] = {0, 0};
    uint32_t numVirtualBlocks = 0;
    uint32_t blocksPerVirtualBlock = 0;
    uint32_t pagesPerVirtualBlock = 0;
    uint32_t bytesPerPage = 0;
    uint64_t hostReads = 0;
    uint64_t hostWrites = 0;
    uint64_t numFreeVirtualBlocks = 0;
    uint64_t wearLevMoves = 0;
    uint64_t nandReads = 0;
    uint64_t nandWrites = 0;
    uint64_t bandErases = 0;
    uint64_t IND_pool_free = 0;
    uint64_t IND_pool_count = 0;
    uint64_t utilFormatTime = 0;
    uint64_t numSleepOps = 0;
    uint64_t maxHighEnduranceBlockErases = 0;
    uint64_t readCountHisto[5] = {0, 0, 0, 0, 0};
    // Parallel lists: each stored value's name and its decimal text.
    std::vector<QSPStatNode> statNames;
    std::vector<QSPStatNode> statValues;
};

// 1 on success, 0 on failure (records stored before it stay).
int QSPParseBufferToCxt(QSPStatsContext *cxt, const void *buffer, size_t size);
void QSPReleaseContext(QSPStatsContext *cxt);

struct NandExporter {
    const char *driverClassName;
    const char *characteristicsKey;
    int32_t contentDeletionSelector;  // -1: not supported
    uint32_t sizeQueryMethod;
    uint32_t dataMethod;
    const QSPSelectorPair *(*statsSelectors)();
    const QSPSelectorPair *(*defectsListSelectors)();
    const QSPSelectorPair *(*telemetryListSelectors)();
    const QSPSelectorPair *(*taskSchedulerSelectors)();
    const QSPSelectorPair *(*snapshotSelectors)();
    const QSPSelectorPair *(*snapshotHeaderSelectors)();
    const QSPSelectorPair *(*bandStatsSelectors)();
    int (*parse)(QSPStatsContext *cxt, const void *buffer, size_t size);
    void (*release)(QSPStatsContext *cxt);
};
// The rows in the order they are tried, ending with an all-empty row.
extern const NandExporter nand_exporters[];

// The first row whose driver class the registry has, with its service (a
// handle the caller releases); 0 and the empty row when none.
platform::devreg::io_service_t findNandExporter(const NandExporter **row);
// Fetches the statistics buffer and parses it into the context.
bool QueryStorageStatistics(const NandExporter **row, QSPStatsContext *cxt);

}  // namespace diagnostics
