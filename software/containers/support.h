#pragma once
// What every part of homesilod shares: its error codes and error objects
// (domain HSMErrorDomain), and its one leveled file logger (3 error,
// 5 notice, 7 debug; each line names its function).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/log/file_logger.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

using platform::Error;
using platform::Value;

inline constexpr const char *HSMErrorDomain = "HSMErrorDomain";
inline constexpr const char *kHSMPOSIXErrorDomain = "NSPOSIXErrorDomain";

// Error codes; 1 is success.
enum HSMErrorCode : uint64_t {
    kHSMSuccess = 1,
    kHSMErrorRemoveOrMoveAside = 4,
    kHSMErrorRemoveTransient = 5,
    kHSMErrorCreateSubDir = 6,
    kHSMErrorCreateStaging = 7,
    kHSMErrorMoveStagingToLive = 8,
    kHSMErrorRemoveStaging = 9,
    kHSMErrorInvalidPath = 10,
    kHSMErrorInvalidArgument = 11,
    kHSMErrorReadPlist = 12,
    kHSMErrorMoveOldToStaging = 14,
    kHSMErrorReplaceMove = 15,
    kHSMErrorDestroyItem = 17,
    kHSMErrorNilIdentifier = 18,
    kHSMErrorNotFound = 21,
    kHSMErrorSameContainer = 22,
    kHSMErrorClassMismatch = 23,
    kHSMErrorInfoValueNotFound = 24,
    kHSMErrorExists = 27,
    kHSMErrorDeleteContainer = 28,
    kHSMErrorInvalidStoredValue = 29,
    kHSMErrorReplaceFileInfo = 33,
    kHSMErrorWriteFile = 34,
    kHSMErrorReplaceRecover = 35,
    kHSMErrorRemoveFile = 36,
    kHSMErrorInvalidParameter = 38,
    kHSMErrorException = 40,
    kHSMErrorMoveItem = 41,
    kHSMErrorCacheRebuild = 43,
    kHSMErrorCacheInconsistent = 44,
    kHSMErrorCacheAdd = 45,
    kHSMErrorCacheRemove = 46,
    kHSMErrorCacheInvalid = 47,
    kHSMErrorMoveToNewUUIDDir = 48,
    kHSMErrorInvalidCommand = 49,
    kHSMErrorNotEntitled = 55,
    kHSMErrorUserMismatch = 56,
    kHSMErrorInputCount = 60,
    kHSMErrorLockedNoRetry = 61,
    kHSMErrorChangeOwner = 62,
    kHSMErrorACL = 63,
    kHSMErrorSharedContentMove = 64,
    kHSMErrorDatabase = 66,
    kHSMErrorNotInDatabase = 67,
    kHSMErrorUnexpectedChanges = 68,
    kHSMErrorSuperseded = 69,
    kHSMErrorUserManagedPathNotFound = 71,
};

// The daemon's logger (null until openHSMLogger). Without one, levels 3
// and 5 still reach the platform log and level 7 is dropped.
void setHSMLogger(std::shared_ptr<platform::log::FileLogger> logger);
std::shared_ptr<platform::log::FileLogger> hsmLogger();
void HSMLogWrite(int level, std::string_view function, std::string message);
bool HSMLogEnabled(int level);
template <class... A>
void HSMLog(int level, std::string_view function, std::string_view fmt, const A &...args) {
    if (HSMLogEnabled(level)) HSMLogWrite(level, function, platform::format(fmt, args...));
}
#define HSMLOG(level, ...) ::software::HSMLog(level, __func__, __VA_ARGS__)

// An error of HSMErrorDomain: its user info holds the description,
// "FunctionName", "SourceFileLine", the underlying error when given, and
// userInfo's entries. Logged at level 3 when asked.
Error createErrorWithDescription(std::string_view function, int line, const char *domain, uint64_t code,
                                 const Error *underlying, const Value::Dictionary *userInfo, bool log,
                                 std::string description);
template <class... A>
Error createError(std::string_view function, int line, uint64_t code, const Error *underlying, bool log,
                  std::string_view fmt, const A &...args) {
    return createErrorWithDescription(function, line, HSMErrorDomain, code, underlying, nullptr, log,
                                      platform::format(fmt, args...));
}
// A POSIX-domain error whose code is errnum.
template <class... A>
Error createPOSIXError(std::string_view function, int line, int errnum, std::string_view fmt, const A &...args) {
    return createErrorWithDescription(function, line, kHSMPOSIXErrorDomain, static_cast<uint64_t>(errnum), nullptr,
                                      nullptr, false, platform::format(fmt, args...));
}
#define HSM_ERROR(code, log, ...) ::software::createError(__func__, __LINE__, code, nullptr, log, __VA_ARGS__)
#define HSM_ERROR_U(code, underlying, log, ...) \
    ::software::createError(__func__, __LINE__, code, underlying, log, __VA_ARGS__)
#define HSM_POSIX_ERROR(errnum, ...) ::software::createPOSIXError(__func__, __LINE__, errnum, __VA_ARGS__)

inline bool isPOSIXError(const Error &e, int errnum) {
    return e.domain() == kHSMPOSIXErrorDomain && e.code() == errnum;
}
// An error's code as the daemon answers it.
inline uint64_t hsmCode(const Error &e) { return static_cast<uint64_t>(e.code()); }

// Whether this is an internal build (device fact "InternalBuild").
bool isInternalBuild();

}  // namespace software
