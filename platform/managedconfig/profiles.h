#pragma once
// Installed configuration profiles. A profile is a property list (a
// dictionary, at most kMaxProfileDataSize bytes) with its "Identifier" and
// optionally "UUID", "Name", "Description", "Organization", "ExpiryDate"
// (a date) and "Kind" ("configuration", the default, or
// "device-management": at most one such profile is installed). The data is
// kept byte for byte in kProfilesFile under the root, in install order;
// corvel-managedconfigctl installs, lists and removes profiles too.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::managedconfig {

inline constexpr const char *kProfilesFile = "/var/db/managedconfig/profiles.plist";
inline constexpr size_t kMaxProfileDataSize = 1 << 20;
inline constexpr const char *kMCProfileErrorDomain = "MCProfileErrorDomain";
enum MCProfileError : int64_t {
    kMCProfileErrorMalformed = 1000,        // not a property-list dictionary
    kMCProfileErrorTooLarge = 1001,         // more than kMaxProfileDataSize bytes
    kMCProfileErrorNoIdentifier = 1002,     // no "Identifier" string
    kMCProfileErrorMDMInstalled = 1003,     // another device-management profile is installed
    kMCProfileErrorStorage = 1004,          // the installed profiles could not be read or written
};
inline constexpr const char *kProfileKindDeviceManagement = "device-management";

struct MCProfileInfo {
    std::optional<std::string> friendlyName, profileDescription, identifier, UUID, organization;
    std::optional<Value::Date> expiryDate;
    bool operator==(const MCProfileInfo &) const = default;
};

// The profile's record read from its data; nothing (with the error) when
// the data is no profile. isDeviceManagement, when given, tells its kind.
std::optional<MCProfileInfo> profileInfoWithData(std::span<const uint8_t> data, bool *isDeviceManagement = nullptr,
                                                 Error *error = nullptr);

class MCProfileConnection {
  public:
    static MCProfileConnection &sharedConnection();

    // The configuration profiles in install order; the device-management
    // one, when installed, goes to mdm instead.
    std::vector<MCProfileInfo> installedConfigurationProfileInfoWithOutMDMProfileInfo(std::optional<MCProfileInfo> *mdm);
    std::optional<Bytes> installedProfileDataWithIdentifier(const std::optional<std::string> &identifier);
    // Replaces an installed profile of the same identifier.
    bool installProfileDataOutError(const std::optional<Bytes> &data, Error *error);
    // Nothing happens for an identifier that is not installed.
    void removeProfileWithIdentifier(const std::optional<std::string> &identifier);

    // The service's checks and notices: recorded in the process and
    // logged, as nothing here acts on carrier profiles or the unlock.
    void performBootTimeChecks();
    void checkCarrierProfile();
    void ravavuDeviceUnlocked();
    // What was asked, in order ("performBootTimeChecks", …).
    std::vector<std::string> recordedCalls() const;
    void clearRecordedCalls();

  private:
    void record(const char *call);
};

}  // namespace platform::managedconfig
