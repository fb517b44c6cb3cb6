#pragma once
// The flash-storage controller's health statistics as the NAND info
// dictionary: counters under "com.ovrin.NANDInfo.<name>", read through the
// device registry from the first storage exporter present.

#include <optional>
#include <string>

#include "diagnostics/dailystats/qsp_stats.h"
#include "platform/value/value.h"

namespace diagnostics {

#define DIAGNOSTICS_NAND_INFO_KEY(suffix) "com.ovrin.NANDInfo." suffix
inline constexpr const char *kNANDInfoErrorKey = DIAGNOSTICS_NAND_INFO_KEY("Error");
inline constexpr const char *kNANDInfoErrorMessageKey = DIAGNOSTICS_NAND_INFO_KEY("ErrorMessage");
inline constexpr const char *kNANDInfoExportVersionKey = DIAGNOSTICS_NAND_INFO_KEY("ExportVersion");
inline constexpr const char *kNANDInfoDriverVersionKey = DIAGNOSTICS_NAND_INFO_KEY("DriverVersion");
inline constexpr const char *kNANDInfoDemoModeKey = DIAGNOSTICS_NAND_INFO_KEY("DemoMode");
inline constexpr const char *kNANDInfoNumVirtualBlocksKey = DIAGNOSTICS_NAND_INFO_KEY("NumVirtualBlocks");
inline constexpr const char *kNANDInfoPagesPerVirtualBlockKey = DIAGNOSTICS_NAND_INFO_KEY("PagesPerVirtualBlock");
inline constexpr const char *kNANDInfoBytesPerPageKey = DIAGNOSTICS_NAND_INFO_KEY("BytesPerPage");
inline constexpr const char *kNANDInfoNumLogicalReadsKey = DIAGNOSTICS_NAND_INFO_KEY("NumLogicalReads");
inline constexpr const char *kNANDInfoNumLogicalWritesKey = DIAGNOSTICS_NAND_INFO_KEY("NumLogicalWrites");
inline constexpr const char *kNANDInfoNumFreeVirtualBlocksKey = DIAGNOSTICS_NAND_INFO_KEY("NumFreeVirtualBlocks");
inline constexpr const char *kNANDInfoNumWearLevelOpsKey = DIAGNOSTICS_NAND_INFO_KEY("NumWearLevelOps");
inline constexpr const char *kNANDInfoNumPhysicalReadsKey = DIAGNOSTICS_NAND_INFO_KEY("NumPhysicalReads");
inline constexpr const char *kNANDInfoNumPhysicalWritesKey = DIAGNOSTICS_NAND_INFO_KEY("NumPhysicalWrites");
inline constexpr const char *kNANDInfoNumPhysicalErasesKey = DIAGNOSTICS_NAND_INFO_KEY("NumPhysicalErases");
inline constexpr const char *kNANDInfoNumNodesFreeKey = DIAGNOSTICS_NAND_INFO_KEY("NodesFree");
inline constexpr const char *kNANDInfoNumNodesTotalKey = DIAGNOSTICS_NAND_INFO_KEY("NodesTotal");
// Whole weeks since 2000, although the key says days.
inline constexpr const char *kNANDInfoFormatWeeksSince2000Key = DIAGNOSTICS_NAND_INFO_KEY("formatDaysSince2000");
inline constexpr const char *kNANDInfoNumSleepOpsKey = DIAGNOSTICS_NAND_INFO_KEY("NumSleepOps");
inline constexpr const char *kNANDInfoHighEnduranceBlockEraseCountKey =
    DIAGNOSTICS_NAND_INFO_KEY("HighEnduranceBlockEraseCount");
inline constexpr const char *kNANDInfoBlocksPerVirtualBlock = DIAGNOSTICS_NAND_INFO_KEY("BlocksPerVirtualBlock");
inline constexpr const char *kNANDInfoIntermediatePartitionSizeKey =
    DIAGNOSTICS_NAND_INFO_KEY("IntermediatePartitionSize");
inline constexpr const char *kNANDInfoNumMaintenanceRequestsKey = DIAGNOSTICS_NAND_INFO_KEY("NumMaintenanceRequests");
inline constexpr const char *kNANDInfoMaintenanceFailedReadKey =
    DIAGNOSTICS_NAND_INFO_KEY("MaintenanceRequestsFailedRead");
inline constexpr const char *kNANDInfoMaintenanceFailedProgKey =
    DIAGNOSTICS_NAND_INFO_KEY("MaintenanceRequestsFailedProg");
inline constexpr const char *kNANDInfoMaintenanceFailedEraseKey =
    DIAGNOSTICS_NAND_INFO_KEY("MaintenanceRequestsFailedErase");
inline constexpr const char *kNANDInfoReadsBeforeErasureKeys[5] = {
    DIAGNOSTICS_NAND_INFO_KEY("ReadsBeforeErasure0"), DIAGNOSTICS_NAND_INFO_KEY("ReadsBeforeErasure50000"),
    DIAGNOSTICS_NAND_INFO_KEY("ReadsBeforeErasure100000"), DIAGNOSTICS_NAND_INFO_KEY("ReadsBeforeErasure150000"),
    DIAGNOSTICS_NAND_INFO_KEY("ReadsBeforeErasure200000")};
#undef DIAGNOSTICS_NAND_INFO_KEY

// A stat's node name and the suffix of the key it is reported under.
struct NandKeyMapRow {
    const char *name;
    const char *key;
};
// Ends with an empty name.
extern const NandKeyMapRow keyMap[];

// The NAND info of a parsed context; merge form leaves out the export and
// driver versions and the demo mode, and gives nothing for export version 0.
std::optional<platform::Value::Dictionary> CreateNANDInfoDictionary(const QSPStatsContext &cxt, bool merge);
// The NAND info dictionary, or one holding the error keys.
std::optional<platform::Value::Dictionary> CopyNANDInfo();
// Adds the NAND info pairs (merge form) to target; nothing when the query fails.
void DumpNANDInfo(platform::Value::Dictionary &target);
void CopyDictionary(const std::string &key, const platform::Value &value, platform::Value::Dictionary &target);

}  // namespace diagnostics
