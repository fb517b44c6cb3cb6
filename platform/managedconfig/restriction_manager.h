#pragma once
// The configuration-profile service's restriction manager (effective
// boolean settings) and the owners it sets to the mobile user.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/value/error.h"

namespace platform::managedconfig {

// The restriction manager's answers: 1 explicitly yes, 2 explicitly no,
// 0 no data.
enum MCRestrictedBoolValue : int { MCRestrictedBoolNoData = 0, MCRestrictedBoolExplicitYes = 1, MCRestrictedBoolExplicitNo = 2 };

class MCRestrictionManager {
  public:
    static MCRestrictionManager &sharedManager();
    // From the effective settings (managed_config.h).
    int effectiveRestrictedBoolForSetting(std::string_view setting) const;

  private:
    MCRestrictionManager() = default;
};

// The device path's owner set to the mobile user (its group unchanged),
// the last component never followed when it is a link. False, with errno's
// error, when it cannot be.
bool setOwnerToMobile(const std::string &devicePath, Error *error = nullptr);
// Every entry below the directory given to the mobile user, walked by
// directory descriptors: links are changed themselves and never followed,
// so nothing outside the directory changes. The number of entries changed;
// -1 (with the error) when the directory itself cannot be opened.
int64_t setOwnerOfContentsToMobile(const std::string &devicePath, Error *error = nullptr);

}  // namespace platform::managedconfig
