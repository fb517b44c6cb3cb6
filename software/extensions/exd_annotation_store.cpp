/*
 * Keeps the annotations in memory as one dictionary and mirrors it to a versioned XML property
 * list. Construction tries the store file, then the copy in the shared container, and otherwise
 * starts empty. Lookups read memory alone, while a change is checked, merged into memory and
 * followed by a save of the whole dictionary. Loading replaces the memory copy only after the file
 * has been read and parsed and its version accepted. A flag set at construction makes a later save
 * move an unloadable file aside first.
 */
#include "software/extensions/exd_annotation_store.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/containers/containers.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/extensions/ex_error.h"
#include "software/extensions/ex_log.h"
#include "software/extensions/exd_trace.h"

namespace software {

using platform::Value;

namespace {

// Store files are a few kilobytes; anything far larger is no store file.
constexpr std::streamoff kMaxStoreFileSize = 16 * 1024 * 1024;

// Gives the whole file, or none with the error set. A missing file gets a code of its own, since
// the constructor takes that for a normal first start and anything else for a damaged store.
std::optional<platform::Bytes> readBytes(const std::string &path, platform::Error *error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Copied at once, before another call can change errno.
        int code = errno;
        if (code == ENOENT)
            platform::setError(error, platform::Error::make(kEXGeneralErrorDomain, kEXFileReadNoSuchFileError,
                                                            "The file does not exist."));
        else
            platform::setError(error, platform::Error(platform::kPOSIXErrorDomain, code));
        return std::nullopt;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // tellg answers -1 on failure, so the sign is tested before the value serves as a size. A file
    // of exactly 16777216 bytes still passes.
    if (size < 0 || size > kMaxStoreFileSize) {
        platform::setError(error, platform::Error(platform::kPOSIXErrorDomain, size < 0 ? EISDIR : EFBIG));
        return std::nullopt;
    }
    in.seekg(0, std::ios::beg);
    platform::Bytes bytes(static_cast<size_t>(size));
    // An empty file skips the read and gives empty bytes; the parser decides what to make of them.
    if (size > 0 && !in.read(reinterpret_cast<char *>(bytes.data()), size)) {
        platform::setError(error, platform::Error(platform::kPOSIXErrorDomain, EIO));
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

EXDAnnotationStore::EXDAnnotationStore(const std::optional<std::string> &path)
    : annotationsURL_(path ? *path : defaultDatabaseURL()) {
    platform::Error error;
    if (loadDbError(annotationsURL_, &error)) return;
    bool missing = error.domain() == kEXGeneralErrorDomain && error.code() == kEXFileReadNoSuchFileError;
    if (!missing) {
        EXLogOps().error("unable to load annotation database:%@ error:%@ (resetting)", annotationsURL_, error);
        setAsideBeforeSave_ = true;
    }
    annotations_.clear();
    // A failed container lookup is no reason to stop: start empty.
    auto container = containerURL();
    if (!container) return;
    platform::Error sharedError;
    if (!loadDbError(*container + "/" + kEXDAnnotationsFileName, &sharedError)) {
        annotations_.clear();
        return;
    }
    EXLogOps().info("migrating shared annotations");
    platform::Error saveError;
    // Written to the store's own path at once, so the next start finds the annotations there
    // without the container. If this fails they stay in memory and go out with the next save.
    if (!saveDb(&saveError))
        EXLogOps().error("unable to save migrated annotations to %@ error:%@", annotationsURL_, saveError);
}

std::optional<Value::Dictionary> EXDAnnotationStore::annotationForIdentifier(const std::string &key) const {
    auto found = annotations_.find(key);
    // An entry that is not a dictionary reads as no annotation.
    if (found == annotations_.end() || !found->second.asDictionary()) return std::nullopt;
    return *found->second.asDictionary();
}

void EXDAnnotationStore::setAnnotationForAnnotationKey(const std::optional<Dictionary> &annotation,
                                                       const std::string &key) {
    if (annotation) {
        Dictionary merged = annotationForIdentifier(key).value_or(Dictionary{});
        // Keys the change does not name stay: stored {a: 1, b: 2} changed by {b: 3} becomes {a: 1,
        // b: 3}.
        for (const auto &entry : *annotation) merged[entry.first] = entry.second;
        // A value the store file cannot hold (a null, a string that is no
        // text, a date past the format) would fail every save from now on.
        platform::Error invalid;
        // A trial run on a merged copy, before memory is touched, so a refused change leaves the
        // earlier annotation in place.
        if (!platform::plist::serialize(Value(merged), platform::plist::Format::Xml, &invalid)) {
            EXLogOps().error("refused annotation for %@ that cannot be stored: %@", key, invalid);
            return;
        }
        annotations_[key] = Value(std::move(merged));
    } else {
        annotations_.erase(key);
    }
    platform::Error error;
    if (!saveDb(&error)) EXLogOps().error("unable to save annotations:%@ error:%@", annotationsURL_, error);
}

bool EXDAnnotationStore::loadDbError(const std::string &path, platform::Error *error) {
    auto bytes = readBytes(path, error);
    if (!bytes) return false;
    auto root = platform::plist::parse(*bytes, error);
    if (!root) return false;
    const Value *versionValue = root->get(kEXDAnnotationsVersionKey);
    // A file without a version counts as version 0 and is refused, as is any version but 16.
    int64_t version = versionValue ? versionValue->intValue(0) : 0;
    if (version != kEXDAnnotationsVersion) {
        platform::setError(error, EXMakeErrorWithFormat(kEXErrorDatabaseVersion, "found database version %d needed version %d",
                                                        version, kEXDAnnotationsVersion));
        return false;
    }
    const Value *data = root->get(kEXDAnnotationsDataKey);
    // The right version without a data dictionary loads as an empty store and counts as success.
    annotations_ = data && data->asDictionary() ? *data->asDictionary() : Dictionary{};
    EXD_TRACE2(db__load, path.c_str(), static_cast<uint64_t>(annotations_.size()));
    return true;
}

bool EXDAnnotationStore::saveDb(platform::Error *error) {
    if (setAsideBeforeSave_) {
        // Keep what could not be read for whoever looks into it later.
        std::string aside = annotationsURL_ + ".bad";
        if (std::rename(annotationsURL_.c_str(), aside.c_str()) == 0 || errno == ENOENT) setAsideBeforeSave_ = false;
        else EXLogOps().error("unable to move %@ aside: %d", annotationsURL_, errno);
    }
    auto slash = annotationsURL_.rfind('/');
    // For "/var/db/name" this makes "/var/db"; for "/name" or a bare name there is no folder to
    // make.
    if (slash != std::string::npos && slash > 0) platform::paths::makeDirectories(annotationsURL_.substr(0, slash));
    // The whole dictionary goes out, so this save also carries changes that an earlier failed one
    // left in memory.
    Dictionary root;
    root[kEXDAnnotationsVersionKey] = Value(kEXDAnnotationsVersion);
    root[kEXDAnnotationsDataKey] = Value(annotations_);
    return platform::plist::writeFileAtomically(annotationsURL_, Value(std::move(root)), platform::plist::Format::Xml,
                                                error, 0644);
}

std::string EXDAnnotationStore::defaultDatabaseURL() { return platform::paths::resolve(kEXDAnnotationsDefaultPath); }

std::optional<std::string> EXDAnnotationStore::containerURL() {
    uint64_t code = 0;
    auto path = platform::containers::createOrLookupContainerPathForCurrentUser(
        platform::containers::kClassInternalDaemonData, kEXDContainerIdentifier, true, &code);
    if (!path) {
        EXLogOps().error("failed to get storage container: error=%llu", code);
        return std::nullopt;
    }
    return *path;
}

}  // namespace software
