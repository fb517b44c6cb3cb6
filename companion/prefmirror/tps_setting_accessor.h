#pragma once
// One preference domain as settingmirrord reads and writes it: in the
// ordinary preferences, or inside an app's data or group container. Values
// cross the wire as binary property lists; the two routines are here.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace companion {

class TPSSettingAccessor {
  public:
    // Null, logged, when a container is named and the app or its container
    // cannot be found. An app-group identifier counts only with a container.
    static std::shared_ptr<TPSSettingAccessor> createWithUserDefaultsDomainContainerAppGroupContainer(
        const std::string &domain, const std::optional<std::string> &container,
        const std::optional<std::string> &appGroupContainer);
    // Null for an empty domain; no path is the ordinary preferences.
    static std::shared_ptr<TPSSettingAccessor> createWithUserDefaultsDomainContainerPath(
        const std::string &domain, const std::optional<std::string> &containerPath);

    const std::string &domain() const { return domain_; }
    int64_t type() const { return type_; }
    const std::optional<std::string> &container() const { return container_; }
    const std::optional<std::string> &appGroupContainer() const { return appGroupContainer_; }
    const std::optional<std::string> &containerPath() const { return containerPath_; }
    bool hasChangesToWrite() const { return hasChangesToWrite_; }

    bool synchronize();
    bool synchronizeForReading() { return synchronize(); }
    bool synchronizeForWriting() { return hasChangesToWrite_ ? synchronize() : true; }

    // A null value: the key has none.
    platform::Value objectForKey(const std::string &key) const;
    // A null value removes the key.
    void setObjectForKey(const platform::Value &value, const std::string &key);
    std::set<std::string> copyKeyList() const;
    std::optional<platform::Bytes> serializedObjectForKeyError(const std::string &key,
                                                               platform::Error *error = nullptr) const;

    // A binary property list; nothing for a null value (no error then).
    static std::optional<platform::Bytes> serializeObjectError(const platform::Value &value,
                                                               platform::Error *error = nullptr);
    // Any property-list form; a null value (with the error) when unreadable.
    static platform::Value unserializeObjectError(const std::optional<platform::Bytes> &data,
                                                  platform::Error *error = nullptr);

  private:
    std::string domain_;
    int64_t type_ = 0;
    std::optional<std::string> container_, appGroupContainer_, containerPath_;
    bool hasChangesToWrite_ = false;
};

}  // namespace companion
