#pragma once
// Storage statistics: the flash controller's export buffer fetched from its
// driver's user client ("NANDInfo"), the table of controller classes and
// their methods and selectors, and the parser that turns a buffer of
// numbered records into named decimal values.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/devreg/devreg.h"
#include "platform/value/value.h"

namespace sys {

// The largest export a driver may announce.
inline constexpr size_t kMaxNandExportSize = 64u << 20;

struct asp_selectors {
    uint32_t size, data;
};
extern const asp_selectors statsSelector[1];
extern const asp_selectors bandStatsSelector[1];
extern const asp_selectors defectsListSelector[1];
extern const asp_selectors telemetryListSelectors[1];
extern const asp_selectors taskSchedulerSelectors[1];
extern const asp_selectors snapshotSelectors[1];
extern const asp_selectors snapshotHeaderSelectors[1];
const asp_selectors *QSPGetStatsSelectors();
const asp_selectors *QSPGetBandStatsSelectors();
const asp_selectors *QSPGetDefectsListSelectors();
const asp_selectors *QSPGetTelemetryListSelectors();
const asp_selectors *QSPGetTaskSchedulerSelectors();
const asp_selectors *QSPGetSnapshotSelectors();
const asp_selectors *QSPGetSnapshotHeaderSelectors();

struct asp_node {
    char text[100];
    uint64_t value;
    asp_node *next;
};

struct asp_context {
    uint32_t exportVersion;
    uint32_t reserved[3];
    uint32_t unused0;
    uint32_t numVirtualBlocks, blocksPerVirtualBlock, pagesPerVirtualBlock, bytesPerPage;
    uint32_t unused1;
    uint64_t hostReads, hostWrites, numFreeVirtualBlocks, wearLevMoves, nandReads, nandWrites, bandErases;
    uint8_t unused2[24];
    uint64_t IND_pool_free, IND_pool_count, utilFormatTime, numSleepOps, maxHighEnduranceBlockErases;
    uint64_t readCountHisto[5];
    asp_node *namesHead, *namesTail;
    asp_node *valuesHead, *valuesTail;
};

bool ASPParseBufferToCxt(asp_context *context, const void *buffer, size_t length);
void QSPReleaseContext(asp_context *context);

struct nand_exporter {
    const char *className;
    const char *characteristicsProperty;
    int number;
    uint32_t sizeMethod, dataMethod;
    const asp_selectors *(*stats)();
    const asp_selectors *(*defects)();
    const asp_selectors *(*telemetry)();
    const asp_selectors *(*taskScheduler)();
    const asp_selectors *(*snapshot)();
    const asp_selectors *(*snapshotHeader)();
    const asp_selectors *(*bandStats)();
    bool (*parse)(asp_context *, const void *, size_t);
    void (*release)(asp_context *);
};
extern const nand_exporter nand_exporters[3];

platform::devreg::io_service_t findNandExporter(const nand_exporter **entry);
// Export types: 0 statistics, 1 snapshot, 2 snapshot header.
std::optional<platform::Bytes> nand_get_export_buffer(size_t *size, uint32_t exportType, int *status);
std::optional<platform::Value> gather_nand_info();

}  // namespace sys
