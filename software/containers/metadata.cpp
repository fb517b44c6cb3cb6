/*
 * Turns a container's identity into the dictionary kept in its metadata file, and back. Writing
 * passes dictionary() to the shared property list writer; reading ends in
 * validateMetadataDictionary, which either rejects the dictionary with an error or builds a new
 * object from it. The URL and the transient and existed flags are not stored: the URL is taken
 * from the directory that was read, and the flags start out false. Only the info is guarded by the
 * object's mutex, so the other fields rely on the callers for locking.
 */
#include "software/containers/metadata.h"

#include <unistd.h>

#include "software/containers/configuration.h"
#include "software/containers/file_manager.h"

namespace software {

HSMMetadata::HSMMetadata(uint32_t userId, Value::Uuid uuid, uint64_t containerClass, std::string identifier,
                         std::optional<Value::Dictionary> info, std::string url,
                         std::optional<std::string> userManagedAssetsDirName)
    : uid_(userId),
      identifier_(std::move(identifier)),
      uuid_(uuid),
      url_(std::move(url)),
      userManagedAssetsDirName_(std::move(userManagedAssetsDirName)),
      info_(std::move(info)),
      containerClass_(containerClass) {}

// Written out because a std::mutex cannot be copied: the copy gets a mutex of its own, and the
// info is taken through infoSnapshot(), under the mutex of the source. A field added to the class
// has to be added here too, or copies will not carry it.
HSMMetadata::HSMMetadata(const HSMMetadata &other)
    : transient_(other.transient_),
      existed_(other.existed_),
      uid_(other.uid_),
      identifier_(other.identifier_),
      uuid_(other.uuid_),
      url_(other.url_),
      userManagedAssetsDirName_(other.userManagedAssetsDirName_),
      info_(other.infoSnapshot()),
      containerClass_(other.containerClass_) {}

void HSMMetadata::setInfo(std::optional<Value::Dictionary> info) {
    std::lock_guard lock(infoMutex_);
    info_ = std::move(info);
}

std::optional<Value::Dictionary> HSMMetadata::infoSnapshot() const {
    std::lock_guard lock(infoMutex_);
    // The returned copy is built before the guard lets go, so a concurrent setInfo() cannot change
    // it halfway.
    return info_;
}

std::string HSMMetadata::description() const {
    return platform::format("<HSMMetadata uid: %u, id: %@, class: %llu, uuid: %@, url: %@, transient: %d>", uid_,
                            identifier_, containerClass_, uuid_.string(), url_, transient_ ? 1 : 0);
}

Value HSMMetadata::dictionary() const {
    Value d = Value::dictionary();
    // Reads info_ without taking the mutex, so the caller has to keep setInfo() out meanwhile, as
    // with info(). Absent info writes no key, and loading then gives absent info again, not an
    // empty dictionary.
    if (info_) d.set("HSMMetadataInfo", Value(*info_));
    d.set("HSMMetadataContentClass", Value(containerClass_));
    d.set("HSMMetadataPersona", Value(uint64_t{uid_}));
    d.set("HSMMetadataIdentifier", Value(identifier_));
    d.set("HSMMetadataUUID", Value(uuid_.string()));
    if (userManagedAssetsDirName_) d.set("HSMMetadataUserManagedAssetsDirName", Value(*userManagedAssetsDirName_));
    return d;
}

bool HSMMetadata::writeMetadataToDiskWithError(Error *error) const {
    // Through the shared atomic writer, beside the file: synced before it
    // takes the name (a power loss never leaves the container with an empty
    // one), and a temporary a killed writer left goes with the next write.
    const std::string final = appendingPathComponent(url_, kHSMMetadataFileName);
    Error writeError;
    if (!HSM_writeToURLWithOptionsError(dictionary(), final, true, &writeError)) {
        if (error)
            *error = HSM_ERROR(kHSMErrorWriteFile, true, "Failed to write metadata dictionary to URL %@ : %@:%ld", final,
                               writeError.domain(), writeError.code());
        return false;
    }
    return true;
}

std::shared_ptr<HSMMetadata> HSMMetadata::readAndValidateMetadataAtUrlForUserCheckClassPathError(
    const std::string &dir, uint32_t userId, bool checkClassPath, Error *error) {
    // The directory belongs to its user, who may plant anything there: the
    // file is taken only when it is a plain file the daemon wrote.
    Error readError;
    auto d = HSM_dictionaryWithContentsOfURLOptionsError(appendingPathComponent(dir, kHSMMetadataFileName),
                                                         &readError, ::geteuid());
    if (!d) {
        // The detail in readError is not passed on: a missing file and an unreadable one both come
        // back as kHSMErrorReadPlist.
        if (error) *error = HSM_ERROR(kHSMErrorReadPlist, true, "Failed to read metadata at URL %@", dir);
        return nullptr;
    }
    return validateMetadataDictionary(*d, dir, userId, checkClassPath, error);
}

std::shared_ptr<HSMMetadata> HSMMetadata::validateMetadataDictionary(const Value &d, const std::string &dir,
                                                                     uint32_t userId, bool checkClassPath,
                                                                     Error *error) {
    auto fail = [&](Error e) {
        if (error) *error = std::move(e);
        return nullptr;
    };
    if (!d.isDictionary()) return fail(HSM_ERROR(kHSMErrorReadPlist, true, "Failed to read metadata at URL %@", dir));
    // Printed for a missing key in the messages below, where there is no value to describe.
    const Value null;
    const Value *identifier = d.get("HSMMetadataIdentifier");
    if (!identifier || !identifier->isString())
        return fail(HSM_ERROR(kHSMErrorInvalidStoredValue, true, "Invalid metadata Identifier: %@ at %@",
                              (identifier ? *identifier : null).description(), dir));
    const Value *uuidText = d.get("HSMMetadataUUID");
    if (!uuidText || !uuidText->isString())
        return fail(HSM_ERROR(kHSMErrorInvalidStoredValue, true, "Invalid metadata UUID String: %@ at %@",
                              (uuidText ? *uuidText : null).description(), dir));
    auto uuid = Value::Uuid::fromString(*uuidText->asString());
    if (!uuid)
        return fail(HSM_ERROR(kHSMErrorInvalidStoredValue, true, "Invalid metadata UUID: %@ at %@",
                              *uuidText->asString(), dir));
    const Value *cls = d.get("HSMMetadataContentClass");
    if (!cls || !cls->isNumber())
        return fail(HSM_ERROR(kHSMErrorInvalidStoredValue, true, "Invalid metadata Class: %@ at %@",
                              (cls ? *cls : null).description(), dir));
    // A number that asUInt() gives no value for becomes 0 and is left to the class check below.
    const uint64_t containerClass = cls->asUInt().value_or(0);
    if (!isValidContainerClass(containerClass))
        return fail(HSM_ERROR(kHSMErrorInvalidStoredValue, true, "Invalid metadata Content Class: %ld at %@",
                              containerClass, dir));
    // A stored persona has to equal userId. One that is not an unsigned number becomes 2^40, which
    // no 32-bit user id can equal, so it is rejected below. A file without a persona passes: the
    // two branches fill in the id userId already has, and otherwise there is nothing to compare.
    const Value *persona = d.get("HSMMetadataPersona");
    std::optional<uint64_t> personaId;
    if (persona) {
        // Anything but a number fits no user.
        personaId = persona->asUInt().value_or(uint64_t{1} << 40);
    } else if (userId == 501 && isPerUserClass(containerClass)) {
        personaId = 501;
    } else if (userId == 33 && isBundleClass(containerClass)) {
        personaId = 33;
    }
    // Compared in 64 bits, so a stored 4294967797 (2^32 + 501) is not cut down to 501.
    if (personaId && *personaId != userId)
        return fail(HSM_ERROR(kHSMErrorInvalidStoredValue, true, "Incorrect UserId: %@, expecting: %u for %@ at %@",
                              persona ? persona->description() : std::to_string(*personaId), userId,
                              *identifier->asString(), dir));
    const Value *info = d.get("HSMMetadataInfo");
    if (info && !info->isDictionary())
        return fail(HSM_ERROR(kHSMErrorInvalidStoredValue, true, "Invalid metadata Info: %@ at %@",
                              info->description(), dir));
    const Value *assets = d.get("HSMMetadataUserManagedAssetsDirName");
    if (assets && !assets->isString())
        return fail(HSM_ERROR(kHSMErrorInvalidStoredValue, true,
                              "Invalid metadata User Managed Dir Name String: %@ at %@", assets->description(), dir));
    // Checks that the directory lies where its class belongs. For /r/A/B/X the last three
    // components are dropped, the class directory is appended to /r, and the result must equal the
    // parent, /r/A/B. So it matches only when the class directory is A/B.
    if (checkClassPath) {
        auto c = pathComponents(dir);
        std::string expected;
        // With three components or fewer no prefix is left, and the class directory alone is
        // compared with the parent.
        if (c.size() > 3) {
            c.resize(c.size() - 3);
            for (const auto &x : c) expected = expected.empty() ? x : appendingPathComponent(expected, x);
        }
        expected = appendingPathComponent(expected, containerClassDirectory(containerClass));
        if (expected != deletingLastPathComponent(dir))
            return fail(HSM_ERROR(kHSMErrorInvalidStoredValue, true, "Invalid metadata-URLs should match: %@ : %@", dir,
                                  expected));
    }
    std::optional<Value::Dictionary> infoDict;
    if (info) infoDict = *info->asDictionary();
    std::optional<std::string> assetsName;
    if (assets) assetsName = *assets->asString();
    // The object gets the caller's userId, so a file without a persona still yields a definite
    // owner.
    return std::make_shared<HSMMetadata>(userId, *uuid, containerClass, *identifier->asString(), std::move(infoDict),
                                         dir, std::move(assetsName));
}

}  // namespace software
