#pragma once
// UploadStatsPlugin's functions, which a host looks up by name: each turns
// the facts of one chunked-storage media transfer into the metrics library's
// transfer records and, when asked, a one-line description for logging.
// The caller owns what Create makes and frees it with the matching Free.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/analytics/transfer_metrics.h"
#include "platform/runtime/boxes.h"
#include "platform/value/error.h"

namespace diagnostics::uploadstats {
using platform::analytics::OWDCHKSChunkingInfo;
using platform::analytics::OWDCHKSError;
using platform::analytics::OWDCHKSGetRequestInfo;
using platform::analytics::OWDCHKSHttpInfo;
using platform::analytics::OWDCHKSPutRequestInfo;
using platform::analytics::OWDCHKSTcpInfo;
using platform::analytics::TransferMetricsRecord;
using platform::runtime::QFNumber;

// C names, looked up by the host; declared in the namespace for the C++ side.
extern "C" {

extern const double UploadStatsPluginVersionNumber;
extern const char UploadStatsPluginVersionString[];

// Seconds since 2001-01-01 UTC to milliseconds since 1970-01-01 UTC, and
// seconds to milliseconds; rounded half away from zero.
int64_t CHKSOWDTimestampForAbsoluteTime(double absoluteTime);
int64_t CHKSOWDDurationMillisecondsForTimeInterval(double interval);

// Sets the properties named by the keys from a URL's scheme, host and port
// (−1 when it names none); nothing without a URL or with an unreadable one.
void PM_CFURLSetFromCompoundPropertyName(TransferMetricsRecord *object, const char *schemeKey,
                                         const char *hostKey, const char *portKey, const char *url);
// Sets the properties named by the keys from an error's domain and code.
void PM_CFErrorSetFromCompoundPropertyName(TransferMetricsRecord *object, const char *domainKey,
                                           const char *codeKey, const platform::Error *error);
// Appends member to the relationship `name` ("tcpInfo" → addTcpInfo:). Only
// the record classes' ten relationships are accepted; any other name, an
// empty one, or a member of the wrong kind is refused and answers false.
bool PM_AddMemberToRelationship(TransferMetricsRecord *object, const char *name,
                                const platform::runtime::Id &member);

// Booleans arrive as integers: any non-zero value is true.
bool CHKSOWDLogChunkingInfoCreate(std::shared_ptr<OWDCHKSChunkingInfo> *record, std::string *description);
bool CHKSOWDLogChunkingInfoSetup(OWDCHKSChunkingInfo *record, std::string *description, int64_t chunkCount,
                                 int64_t byteCount, double startTime, double duration, int cancelled);
void CHKSOWDLogChunkingInfoAddChunkingError(OWDCHKSChunkingInfo *record, const std::shared_ptr<OWDCHKSError> &error);
bool CHKSOWDLogChunkingInfoFree(std::shared_ptr<OWDCHKSChunkingInfo> *record, std::string *description);

// The fields uploads and downloads share, on either request record.
bool CHKSOWDLogRequestInfoSetup(TransferMetricsRecord *record, std::string *description, const char *clientId,
                                double startTime, double duration, int32_t itemCount);

bool CHKSOWDLogPutRequestInfoCreate(std::shared_ptr<OWDCHKSPutRequestInfo> *record, std::string *description);
// Each present count is set only when its flag is non-zero.
bool CHKSOWDLogPutRequestInfoSetup(OWDCHKSPutRequestInfo *record, std::string *description,
                                   int hasItemsAlreadyPresentCount, int32_t itemsAlreadyPresentCount,
                                   int hasItemsPartiallyPresentCount, int32_t itemsPartiallyPresentCount,
                                   int hasItemsNotPresentCount, int32_t itemsNotPresentCount,
                                   int32_t chunksUploaded, int allItemsSuccessful, int32_t itemCountSuccessful,
                                   int allItemsFailed, int32_t itemCountFailed, const char *skContainerId);
void CHKSOWDLogPutRequestInfoAddChunkingInfos(OWDCHKSPutRequestInfo *record,
                                              const std::shared_ptr<OWDCHKSChunkingInfo> &info);
void CHKSOWDLogPutRequestInfoAddAuthHttpInfos(OWDCHKSPutRequestInfo *record,
                                              const std::shared_ptr<OWDCHKSHttpInfo> &info);
void CHKSOWDLogPutRequestInfoAddContainerHttpInfos(OWDCHKSPutRequestInfo *record,
                                                   const std::shared_ptr<OWDCHKSHttpInfo> &info);
void CHKSOWDLogPutRequestInfoAddCompleteHttpInfos(OWDCHKSPutRequestInfo *record,
                                                  const std::shared_ptr<OWDCHKSHttpInfo> &info);
void CHKSOWDLogPutRequestInfoAddCancelError(OWDCHKSPutRequestInfo *record, const std::shared_ptr<OWDCHKSError> &error);
void CHKSOWDLogPutRequestInfoAddError(OWDCHKSPutRequestInfo *record, const std::shared_ptr<OWDCHKSError> &error);
bool CHKSOWDLogPutRequestInfoFree(std::shared_ptr<OWDCHKSPutRequestInfo> *record, std::string *description);

bool CHKSOWDLogGetRequestInfoCreate(std::shared_ptr<OWDCHKSGetRequestInfo> *record, std::string *description);
bool CHKSOWDLogGetRequestInfoSetup(OWDCHKSGetRequestInfo *record, std::string *description,
                                   int32_t itemsNeedingChunks, int64_t localBytes, int64_t resumedBytes,
                                   int allItemsSuccessful, int32_t itemCountSuccessful, int allItemsFailed,
                                   int32_t itemCountFailed, const char *skContainerId);
void CHKSOWDLogGetRequestInfoAddAuthHttpInfos(OWDCHKSGetRequestInfo *record,
                                              const std::shared_ptr<OWDCHKSHttpInfo> &info);
void CHKSOWDLogGetRequestInfoAddContainerHttpInfos(OWDCHKSGetRequestInfo *record,
                                                   const std::shared_ptr<OWDCHKSHttpInfo> &info);
void CHKSOWDLogGetRequestInfoAddCompleteHttpInfos(OWDCHKSGetRequestInfo *record,
                                                  const std::shared_ptr<OWDCHKSHttpInfo> &info);
void CHKSOWDLogGetRequestInfoAddCancelError(OWDCHKSGetRequestInfo *record, const std::shared_ptr<OWDCHKSError> &error);
void CHKSOWDLogGetRequestInfoAddError(OWDCHKSGetRequestInfo *record, const std::shared_ptr<OWDCHKSError> &error);
bool CHKSOWDLogGetRequestInfoFree(std::shared_ptr<OWDCHKSGetRequestInfo> *record, std::string *description);

bool CHKSOWDLogErrorCreate(std::shared_ptr<OWDCHKSError> *record, std::string *description);
bool CHKSOWDLogErrorSetup(OWDCHKSError *record, std::string *description, const char *domain, int32_t code);
void CHKSOWDLogErrorAddUnderlyingErrors(OWDCHKSError *record, const std::shared_ptr<OWDCHKSError> &error);
bool CHKSOWDLogErrorFree(std::shared_ptr<OWDCHKSError> *record, std::string *description);

bool CHKSOWDLogHttpInfoCreate(std::shared_ptr<OWDCHKSHttpInfo> *record, std::string *description);
// The three optional objects may be null and then stay unset.
bool CHKSOWDLogHttpInfoSetup(OWDCHKSHttpInfo *record, std::string *description, const char *url,
                             int connectionReused, double startTime, double responseReceivedDuration,
                             double duration, int32_t httpStatus, int32_t requestSize, int32_t responseSize,
                             int transactionComplete, int timedOut, int cancelled, const char *interfaceIdentifier,
                             int requiresPowerPluggedIn, int allowsDozeSyncScheduling, int allowsCellular,
                             int forceNondiscretionary, int fastFail, int32_t qualityOfService, int proxyUsed,
                             int32_t adaptiveTcpWriteTimeout, int32_t adaptiveTcpReadTimeout,
                             const QFNumber *finalTryInRequest, const QFNumber *inlineEdgeComplete,
                             const QFNumber *networkServiceType);
void CHKSOWDLogHttpInfoAddTcpInfo(OWDCHKSHttpInfo *record, const std::shared_ptr<OWDCHKSTcpInfo> &info);
void CHKSOWDLogHttpInfoAddHttpError(OWDCHKSHttpInfo *record, const std::shared_ptr<OWDCHKSError> &error);
bool CHKSOWDLogHttpInfoFree(std::shared_ptr<OWDCHKSHttpInfo> *record, std::string *description);

bool CHKSOWDLogTcpInfoCreate(std::shared_ptr<OWDCHKSTcpInfo> *record, std::string *description);
#define UPLOADSTATS_TCP_PARAMETER(snake, camel, type, format) , type snake
bool CHKSOWDLogTcpInfoSetup(OWDCHKSTcpInfo *record,
                            std::string *description PLATFORM_TCP_INFO_FIELDS(UPLOADSTATS_TCP_PARAMETER));
#undef UPLOADSTATS_TCP_PARAMETER
bool CHKSOWDLogTcpInfoFree(std::shared_ptr<OWDCHKSTcpInfo> *record, std::string *description);
}  // extern "C"
}  // namespace diagnostics::uploadstats
