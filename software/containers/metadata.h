#pragma once
// HSMMetadata: a container's identity as its metadata file records it
// (".com.ovrin.home_silo_manager.metadata.plist" in the container
// directory), and the object every container operation passes around.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "software/containers/support.h"

namespace software {

class HSMMetadata {
  public:
    HSMMetadata(uint32_t userId, Value::Uuid uuid, uint64_t containerClass, std::string identifier,
                std::optional<Value::Dictionary> info, std::string url,
                std::optional<std::string> userManagedAssetsDirName);
    HSMMetadata(const HSMMetadata &other);

    uint32_t uid() const { return uid_; }
    void setUid(uint32_t uid) { uid_ = uid; }
    void setUserId(uint32_t uid) { uid_ = uid; }
    uint64_t containerClass() const { return containerClass_; }
    const std::string &identifier() const { return identifier_; }
    const Value::Uuid &uuid() const { return uuid_; }
    void setUuid(Value::Uuid uuid) { uuid_ = uuid; }
    const std::string &url() const { return url_; }
    void setUrl(std::string url) { url_ = std::move(url); }
    const std::optional<std::string> &userManagedAssetsDirName() const { return userManagedAssetsDirName_; }
    void setUserManagedAssetsDirName(std::optional<std::string> n) { userManagedAssetsDirName_ = std::move(n); }
    // For a holder of the container's lock (the writer holds it to write).
    const std::optional<Value::Dictionary> &info() const { return info_; }
    void setInfo(std::optional<Value::Dictionary> info);
    // The info as it is now, for a reader that holds none of the
    // container's locks: a copy, never what a writer may be replacing.
    std::optional<Value::Dictionary> infoSnapshot() const;
    bool transient() const { return transient_; }
    void setTransient(bool t) { transient_ = t; }
    bool existed() const { return existed_; }
    void setExisted(bool e) { existed_ = e; }

    std::string description() const;

    // The file's dictionary.
    Value dictionary() const;
    bool writeMetadataToDiskWithError(Error *error) const;
    // Checks the file under dir as the cache takes it; ownedBy: the only
    // owner a metadata file may have (the daemon's own user).
    static std::shared_ptr<HSMMetadata> readAndValidateMetadataAtUrlForUserCheckClassPathError(
        const std::string &dir, uint32_t userId, bool checkClassPath, Error *error);
    // The same checks over a dictionary already read (fuzzing and tests).
    static std::shared_ptr<HSMMetadata> validateMetadataDictionary(const Value &dictionary, const std::string &dir,
                                                                   uint32_t userId, bool checkClassPath,
                                                                   Error *error);

  private:
    bool transient_ = false;
    bool existed_ = false;
    uint32_t uid_;
    std::string identifier_;
    Value::Uuid uuid_;
    std::string url_;
    std::optional<std::string> userManagedAssetsDirName_;
    std::optional<Value::Dictionary> info_;
    uint64_t containerClass_;
    mutable std::mutex infoMutex_;
};

}  // namespace software
