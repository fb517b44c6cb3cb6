#include "software/install/bp_bundle_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/archive/error_object.h"
#include "platform/runtime/boxes.h"
#include "software/install/bp_error.h"
#include "software/install/bp_file_manager.h"

namespace software {

using platform::archive::QFKeyedArchiver;
using platform::archive::QFKeyedUnarchiver;
using platform::runtime::QFDate;
using platform::runtime::QFString;

PLATFORM_RUNTIME_REGISTER(BPBundleMetadata) { c.conformsTo(platform::archive::kSecureCodingProtocol); }

namespace {

std::optional<Bytes> readWhole(const std::string &path, Error *error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT)
            platform::setError(error, Error::make(kBPGeneralErrorDomain, kBPFileReadNoSuchFileError,
                                                  platform::format("The file %s couldn't be opened because there is no such file.", path),
                                                  Error::make(platform::kPOSIXErrorDomain, e, std::strerror(e))));
        else
            platform::setError(error, Error::make(platform::kPOSIXErrorDomain, e, std::strerror(e)));
        return std::nullopt;
    }
    Bytes bytes;
    uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            platform::setError(error, Error::make(platform::kPOSIXErrorDomain, e, std::strerror(e)));
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::shared_ptr<BPBundleMetadata> BPBundleMetadata::metadataFromURLError(const std::string &path, Error *error) {
    Error readError;
    const std::optional<Bytes> bytes = readWhole(path, &readError);
    if (!bytes) {
        if (readError.domain() == kBPGeneralErrorDomain && readError.code() == kBPFileReadNoSuchFileError) {
            platform::setError(error, std::move(readError));
            return nullptr;
        }
        platform::setError(error, BP_LOGGED_ERROR(130, &readError, nullptr, "Failed to read bundle metadata from %@", path));
        return nullptr;
    }
    Error decodeError;
    auto record = QFKeyedUnarchiver::unarchiveObjectOfClassWithData<BPBundleMetadata>(*bytes, &decodeError);
    if (!record) {
        platform::setError(error, BP_LOGGED_ERROR(130, nullptr, nullptr, "Got exception while decoding metadata at %@ : %@",
                                                  path, decodeError.localizedDescription()));
        return nullptr;
    }
    return record;
}

bool BPBundleMetadata::serializeToURLError(const std::string &path, Error *error) const {
    Error archiveError;
    auto bytes = QFKeyedArchiver::archivedDataWithRootObject(copy(), &archiveError);
    if (!bytes) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Got exception while serializing BPBundleMetadata to %@ : %@",
                                                  path, archiveError.localizedDescription()));
        return false;
    }
    Error writeError;
    if (!BPWriteDataToPathAtomically(path, *bytes, &writeError)) {
        platform::setError(error, BP_LOGGED_ERROR(4, &writeError, nullptr, "Failed to write serialized BPBundleMetadata to %@", path));
        return false;
    }
    return true;
}

void BPBundleMetadata::encodeWithCoder(QFKeyedArchiver &coder) const {
    coder.encodeObjectForKey(installDate_ ? std::make_shared<QFDate>(installDate_->secondsSinceReference) : nullptr, "installDate");
    coder.encodeObjectForKey(installBuildVersion_ ? std::make_shared<QFString>(*installBuildVersion_) : nullptr,
                             "installBuildVersion");
    coder.encodeInt64ForKey(installType_, "installType");
    coder.encodeInt64ForKey(placeholderFailureReason_, "placeholderFailureReason");
    coder.encodeObjectForKey(placeholderFailureUnderlyingError_
                                 ? std::make_shared<platform::archive::QFError>(*placeholderFailureUnderlyingError_)
                                 : nullptr,
                             "placeholderFailureUnderlyingError");
    coder.encodeInt64ForKey(placeholderFailureUnderlyingErrorSource_, "placeholderFailureUnderlyingErrorSource");
}

bool BPBundleMetadata::initWithCoder(QFKeyedUnarchiver &coder) {
    if (auto date = coder.decodeObjectOfClassForKey<QFDate>("installDate"))
        installDate_ = platform::Value::Date{date->timeIntervalSinceReferenceDate()};
    if (auto build = coder.decodeObjectOfClassForKey<QFString>("installBuildVersion")) installBuildVersion_ = build->string();
    installType_ = static_cast<uint32_t>(coder.decodeInt64ForKey("installType"));
    placeholderFailureReason_ = static_cast<uint32_t>(coder.decodeInt64ForKey("placeholderFailureReason"));
    if (auto e = coder.decodeObjectOfClassForKey<platform::archive::QFError>("placeholderFailureUnderlyingError"))
        placeholderFailureUnderlyingError_ = e->error();
    placeholderFailureUnderlyingErrorSource_ =
        static_cast<uint32_t>(coder.decodeInt64ForKey("placeholderFailureUnderlyingErrorSource"));
    return !coder.error();
}

bool BPBundleMetadata::isEqual(const platform::runtime::QFObject &other) const {
    if (this == &other) return true;
    const auto *o = dynamic_cast<const BPBundleMetadata *>(&other);
    if (!o) return false;
    return installDate_ == o->installDate_ && installBuildVersion_ == o->installBuildVersion_ &&
           installType_ == o->installType_ && placeholderFailureReason_ == o->placeholderFailureReason_ &&
           placeholderFailureUnderlyingError_ == o->placeholderFailureUnderlyingError_ &&
           placeholderFailureUnderlyingErrorSource_ == o->placeholderFailureUnderlyingErrorSource_;
}

std::string BPBundleMetadata::description() const {
    return platform::format("<BPBundleMetadata installDate = %s installBuildVersion = %s installType = %u "
                            "placeholderFailureReason = %u placeholderFailureUnderlyingErrorSource = %u>",
                            installDate_ ? platform::Value(*installDate_).description() : std::string("(null)"),
                            installBuildVersion_.value_or("(null)"), installType_, placeholderFailureReason_,
                            placeholderFailureUnderlyingErrorSource_);
}

}  // namespace software
