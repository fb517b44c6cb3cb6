#pragma once
// Installer errors: every failure of the installation helper is an error of
// BPInstallerErrorDomain whose details say in which function and at which
// line it was made; the logging builders also write it to the helper's log.
// And the small conversions the installer reads property lists with.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/value/error.h"
#include "platform/value/plist.h"
#include "platform/value/value.h"

namespace software {

using platform::Error;
using platform::Value;
using platform::Bytes;

inline constexpr const char *BPInstallerErrorDomain = "BPInstallerErrorDomain";
inline constexpr const char *BPFunctionNameErrorKey = "FunctionName";
inline constexpr const char *BPSourceFileLineErrorKey = "SourceFileLine";
inline constexpr const char *BPPathArgumentErrorKey = "PathArgument";
inline constexpr const char *BPLibVordlErrorNumberKey = "LibVordlErrorNumber";
inline constexpr const char *BPLegacyErrorStringKey = "LegacyErrorString";

// The platform base library's general domain: code 2048, a property list
// that reads corrupt; 260, a missing file.
inline constexpr const char *kBPGeneralErrorDomain = "com.ovrin.error.general";
inline constexpr int64_t kBPPropertyListReadCorruptError = 2048;
// A file to read that is not there.
inline constexpr int64_t kBPFileReadNoSuchFileError = 260;

// The argument-list forms: the message is already formatted (none: no
// description).
Error _CreateErrorV(const char *function, int line, std::string_view domain, int64_t code, const Error *underlying,
                    const Value::Dictionary *details, std::optional<std::string> message);
Error _CreateAndLogErrorV(const char *function, int line, std::string_view domain, int64_t code,
                          const Error *underlying, const Value::Dictionary *details,
                          std::optional<std::string> message);

template <class... A>
Error _CreateError(const char *function, int line, std::string_view domain, int64_t code, const Error *underlying,
                   const Value::Dictionary *details, const char *format, const A &...args) {
    std::optional<std::string> message;
    if (format) message = platform::format(format, args...);
    return _CreateErrorV(function, line, domain, code, underlying, details, std::move(message));
}

template <class... A>
Error _CreateAndLogError(const char *function, int line, std::string_view domain, int64_t code,
                         const Error *underlying, const Value::Dictionary *details, const char *format,
                         const A &...args) {
    std::optional<std::string> message;
    if (format) message = platform::format(format, args...);
    return _CreateAndLogErrorV(function, line, domain, code, underlying, details, std::move(message));
}

// A system call's failure: the POSIX domain, the error number, not logged.
template <class... A>
Error BPPosixError(const char *function, int line, int errnum, const char *format, const A &...args) {
    return _CreateError(function, line, platform::kPOSIXErrorDomain, errnum, nullptr, nullptr, format, args...);
}

// nil gives nil; a string is itself; anything else its description.
std::optional<std::string> BPStringifyObject(const Value *object);
// Every element of the array or dictionary values is of the type (an empty
// collection too); false for anything that is not a collection.
bool BPArrayContainsOnlyClass(const Value &collection, Value::Type type);
// A number's (or a boolean's) truth; anything else gives the default.
bool BPBooleanValue(const Value *object, bool defaultValue);
// nil gives nil; an array whose elements are all of the type is itself; an
// object of the type is a one-element array; anything else nil.
std::optional<Value::Array> BPArrayifyThing(const Value *object, Value::Type type);

// A property-list file whose root is a dictionary. A file that cannot be
// read hands back the reading error (POSIX domain); one that does not parse
// or whose root is no dictionary gives kBPPropertyListReadCorruptError.
std::optional<Value::Dictionary> BP_dictionaryWithContentsOfURL(const std::string &path, Error *error);
// The same over bytes already read.
std::optional<Value::Dictionary> BP_dictionaryWithData(std::span<const uint8_t> bytes, Error *error);
// Serialises and writes (atomically when asked).
bool BP_writeToURL(const Value::Dictionary &dictionary, const std::string &path, platform::plist::Format format,
                   bool atomically, Error *error);

}  // namespace software

#define BP_ERROR(domain, code, underlying, details, ...) \
    ::software::_CreateError(__func__, __LINE__, domain, code, underlying, details, __VA_ARGS__)
#define BP_LOGGED_ERROR(code, underlying, details, ...)                                                         \
    ::software::_CreateAndLogError(__func__, __LINE__, ::software::BPInstallerErrorDomain, code, underlying, \
                                   details, __VA_ARGS__)
#define BP_POSIX_ERROR(errnum, ...) ::software::BPPosixError(__func__, __LINE__, errnum, __VA_ARGS__)
