#include "software/install/bp_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "software/install/bp_log.h"

namespace software {

Error _CreateErrorV(const char *function, int line, std::string_view domain, int64_t code, const Error *underlying,
                    const Value::Dictionary *details, std::optional<std::string> message) {
    Value::Dictionary info = details ? *details : Value::Dictionary{};
    if (message) info[Error::kDescriptionKey] = Value(std::move(*message));
    if (underlying) info[Error::kUnderlyingKey] = underlying->toValue();
    info[BPFunctionNameErrorKey] = Value(std::string(function ? function : ""));
    info[BPSourceFileLineErrorKey] = Value(int64_t{line});
    return Error(std::string(domain), code, std::move(info));
}

Error _CreateAndLogErrorV(const char *function, int line, std::string_view domain, int64_t code,
                          const Error *underlying, const Value::Dictionary *details,
                          std::optional<std::string> message) {
    Error error = _CreateErrorV(function, line, domain, code, underlying, details, std::move(message));
    const Value *d = error.userInfo().count(Error::kDescriptionKey) ? &error.userInfo().at(Error::kDescriptionKey)
                                                                     : nullptr;
    const std::string description = d ? d->stringValue() : std::string("(null)");
    const std::string_view fn = function ? function : "";
    if (underlying)
        BPLog(kBPLogError, fn, "%d: %@ (%@:%ld %@)", line, description, underlying->domain(),
              static_cast<long>(underlying->code()), underlying->localizedDescription());
    else
        BPLog(kBPLogError, fn, "%d: %@", line, description);
    return error;
}

std::optional<std::string> BPStringifyObject(const Value *object) {
    if (!object) return std::nullopt;
    if (const auto *s = object->asString()) return *s;
    return object->description();
}

bool BPArrayContainsOnlyClass(const Value &collection, Value::Type type) {
    if (const auto *a = collection.asArray()) {
        for (const Value &v : *a)
            if (v.type() != type) return false;
        return true;
    }
    if (const auto *d = collection.asDictionary()) {
        for (const auto &[key, v] : *d)
            if (v.type() != type) return false;
        return true;
    }
    return false;
}

bool BPBooleanValue(const Value *object, bool defaultValue) {
    if (!object) return defaultValue;
    if (object->isBool()) return *object->asBool();
    if (object->isNumber()) return object->realValue() != 0;
    return defaultValue;
}

std::optional<Value::Array> BPArrayifyThing(const Value *object, Value::Type type) {
    if (!object) return std::nullopt;
    if (const auto *a = object->asArray()) {
        if (!BPArrayContainsOnlyClass(*object, type)) return std::nullopt;
        return *a;
    }
    if (object->type() == type) return Value::Array{*object};
    return std::nullopt;
}

std::optional<Value::Dictionary> BP_dictionaryWithData(std::span<const uint8_t> bytes, Error *error) {
    auto v = platform::plist::parse(bytes);
    if (v && v->isDictionary()) return *v->asDictionary();
    platform::setError(error, Error(kBPGeneralErrorDomain, kBPPropertyListReadCorruptError));
    return std::nullopt;
}

std::optional<Value::Dictionary> BP_dictionaryWithContentsOfURL(const std::string &path, Error *error) {
    // Read whole, uncached: the file is read once and not kept in the page cache's favour.
    // Without blocking, and only a plain file: a pipe or a device put in a
    // bundle's place would hold the read for ever or never end it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        platform::setError(error, Error::make(platform::kPOSIXErrorDomain, e, platform::format("open of %s failed: %s", path, std::strerror(e))));
        return std::nullopt;
    }
    struct stat st {};
    const int statResult = ::fstat(fd, &st);
    if (statResult != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
        const int e = statResult != 0 ? errno : EINVAL;
        ::close(fd);
        platform::setError(error, Error::make(platform::kPOSIXErrorDomain, e, platform::format("read of %s failed: %s", path, std::strerror(e))));
        return std::nullopt;
    }
    Bytes bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            platform::setError(error, Error::make(platform::kPOSIXErrorDomain, e, platform::format("read of %s failed: %s", path, std::strerror(e))));
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    return BP_dictionaryWithData(bytes, error);
}

bool BP_writeToURL(const Value::Dictionary &dictionary, const std::string &path, platform::plist::Format format,
                   bool atomically, Error *error) {
    auto bytes = platform::plist::serialize(Value(dictionary), format, error);
    if (!bytes) return false;
    if (atomically) return platform::plist::writeFileAtomically(path, Value(dictionary), format, error);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int e = errno;
        platform::setError(error, Error::make(platform::kPOSIXErrorDomain, e, std::strerror(e)));
        return false;
    }
    size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            platform::setError(error, Error::make(platform::kPOSIXErrorDomain, e, std::strerror(e)));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        const int e = errno;
        platform::setError(error, Error::make(platform::kPOSIXErrorDomain, e, std::strerror(e)));
        return false;
    }
    return true;
}

}  // namespace software
