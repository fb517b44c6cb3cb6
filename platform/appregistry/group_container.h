#pragma once
// Where an app's application-group container lives: one folder per group
// identifier under the shared group folder, for the apps that list it.

#include <optional>
#include <string>

#include "platform/appregistry/app_registry.h"

namespace platform::appregistry {

inline constexpr const char *kGroupContainerFolder = "/var/mobile/Containers/Shared/AppGroup";

// The device path of the group container, or nothing when the app does not
// list the group or the identifier cannot name one folder.
inline std::optional<std::string> groupContainerPath(const ApplicationRecord &record, const std::string &group) {
    if (group.empty() || group == "." || group == ".." || group.find('/') != std::string::npos ||
        group.find('\0') != std::string::npos)
        return std::nullopt;
    for (const auto &listed : record.groupContainers)
        if (listed == group) return std::string(kGroupContainerFolder) + "/" + group;
    return std::nullopt;
}

}  // namespace platform::appregistry
