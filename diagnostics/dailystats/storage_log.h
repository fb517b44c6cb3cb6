#pragma once
// The storage controller's detailed health lists: the write amplification,
// the validity list (into the weekly storage-status log, type "165"), three
// telemetry lists and the defects list (structured records of type 176);
// and the snapshot formatter the storage library offers other callers.
// Failures are written to standard error and make the result false.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/value/value.h"

namespace diagnostics {

inline constexpr int64_t kStorageStructuredRecordType = 176;
inline constexpr const char *kStorageStatusLogType = "165";
inline constexpr const char *kStorageStatusLogName = "StorageStatus";
inline constexpr const char *kLastStorageLogKey = "SSLastLoggedAt";
inline constexpr size_t kTelemetryChannelBytes = 4096;
inline constexpr size_t kTelemetryHeaderBytes = 32;
inline constexpr size_t kNormalisedChannelSlots = 177;
inline constexpr size_t kSnapshotRecordBytes = 252;

extern bool gForceCollectionSet;
extern bool gNeedValidityList;
extern double gCurrentUserWamp;
extern double gCurrentSysWamp;

struct QSPStatsContext;
// The user and intermediate write amplification of parsed statistics.
void ComputeWriteAmplification(const QSPStatsContext &cxt, float *user, float *sys);
// Whether the validity list is wanted at this user write amplification (the
// threshold "userWAmp" of "com.ovrin.NANDInfo" when between 0 and 10, else 2).
bool ValidityListWanted(double userWamp, bool force);

// True when every list was read and logged. The daily run passes false.
bool DumpStorageStructuredLog(bool all);

bool LogValidityList(const void *buffer, size_t size, const platform::Value &characteristics);
bool LogChannelTelemetry(const void *buffer, size_t size, const platform::Value &characteristics);
bool LogDefectsList(const void *buffer, size_t size, const platform::Value &characteristics);

// Writes the storage-status log for submission, at most once in seven days.
void NLW_WriteLog(const std::string &logType, const platform::Value::Dictionary *dictionary);
// The device's crash-reporter key ("InverseDeviceID"), else "error".
std::string GetCrashReporterKey();

uint8_t hexStringToByte(const char *characters, size_t count);
uint32_t hexStringToInt32(const char *characters, size_t count);

// Controller kinds and the decoders of one channel's raw counters into the
// normalised record.
enum class TelemetryKind { G3X, G4X, Vendor };
using ChannelDecoder = void (*)(const uint32_t *raw, uint32_t *slots);
void parseCountersAlgoGeneric(const uint32_t *raw, uint32_t *slots);
void parseCountersAlgoGenericS4(const uint32_t *raw, uint32_t *slots);
void parseCounters1xHynix(const uint32_t *raw, uint32_t *slots);
void parseCounters1xSandisk(const uint32_t *raw, uint32_t *slots);
void parseCounters1y(const uint32_t *raw, uint32_t *slots);
inline void parseOnlyAlgoGenericCounters(const uint32_t *raw, uint32_t *slots) { parseCountersAlgoGeneric(raw, slots); }
inline void parseOnlyAlgoGenericCountersS4(const uint32_t *raw, uint32_t *slots) {
    parseCountersAlgoGenericS4(raw, slots);
}
// The decoder of a controller's kind and manufacturer codes.
ChannelDecoder telemetryDecoderFor(TelemetryKind kind, uint16_t manufacturer, uint32_t vendor);

// The snapshot legend and one line per whole record into out (*length in:
// its capacity, out: what was written); 0 when it does not fit.
int QSPParseSnapshotBuffer(const void *records, size_t byteCount, char *out, size_t *length);

}  // namespace diagnostics
