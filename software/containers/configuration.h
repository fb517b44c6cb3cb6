#pragma once
// Container classes, the rules that tie them to users, and every directory
// homesilod uses: HSMGlobalConfiguration (system-wide directories and the
// per-user table) and HSMPerUserConfiguration (one per user id). Paths are
// host paths under the data root. Each accessor makes its directory again
// at every call, so one removed behind the daemon's back comes back.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "software/containers/support.h"

namespace software {

inline constexpr uint32_t kHSMBundleUserId = 33;
inline constexpr uint32_t kHSMSystemUserId = 499;
inline constexpr uint32_t kHSMNobodyUserId = 4294967294u;

inline constexpr uint64_t kHSMClassMin = 1;
inline constexpr uint64_t kHSMClassMax = 13;

// The class's directory (and printable name): "Undefined" for 0, "MAX" for
// 14 and above.
const char *containerClassDirectory(uint64_t containerClass);
bool isValidContainerClass(uint64_t containerClass);
bool isBundleClass(uint64_t containerClass);
bool isSystemClass(uint64_t containerClass);
bool isPerUserClass(uint64_t containerClass);
bool userIdIsValidForClass(uint32_t userId, uint64_t containerClass);
// 2, 4, 6, 7, 9, 10, 11 in that order.
void forEachPerUserContainerClass(const std::function<void(uint64_t)> &block);

class HSMPerUserConfiguration {
  public:
    explicit HSMPerUserConfiguration(uint32_t userId);

    uint32_t userId() const { return userId_; }
    bool existsUserBaseDirectory();
    // Empty when the user is unknown.
    const std::string &userHomeDirectory() const { return home_; }
    std::string oldLoggingPath() const;
    std::string libraryDirectory();
    std::string userBaseDirectory();
    std::string transientDirectory();
    std::string stagingDirectory();
    std::string systemContainerBackupBaseDirectory() const;
    std::string systemContainerBackupDirectory() const;
    std::string systemGroupContainerBackupDirectory() const;
    // Nothing for a class that is not per user, or a user without a home.
    std::optional<std::string> containerDirectoryURLForContentClassTransient(uint64_t containerClass, bool transient);

  private:
    // Makes the folder at relative inside the home, owned by the user.
    std::string ensure(const std::string &relative, const char *failure);
    const uint32_t userId_;
    std::string home_;
    std::recursive_mutex monitor_;
};

class HSMGlobalConfiguration {
  public:
    static HSMGlobalConfiguration &sharedInstance();
    // Forgets the shared instance so the next use reads the data root again
    // (tests that change CORVEL_ROOT).
    static void resetSharedInstanceForTesting();

    uint32_t currentMobileUserId() const { return currentMobileUserId_; }
    std::shared_ptr<HSMPerUserConfiguration> getPerUserConfigurationForUserId(uint32_t userId);
    std::shared_ptr<HSMPerUserConfiguration> getPerUserConfigurationForCurrentMobileUser();

    const std::string &homeDirectory() const { return home_; }
    std::string sharedContainersDirectory();
    std::string cachesDirectory();
    std::string libraryDirectory();
    std::string logDirectory();
    std::string stagingDirectory();
    std::string deathrowDirectory();
    std::string replaceDirectory();
    std::string pendingUpdatesDirectory();
    std::string bundleDirectory();
    std::string transientDirectory();
    std::string transientBundleDirectory();

    std::optional<std::string> globalContainerBaseURLWithContentClassTransient(uint64_t containerClass,
                                                                               bool transient);
    std::optional<std::string> containerDirectoryURLForUserContentClassTransient(uint32_t userId,
                                                                                 uint64_t containerClass,
                                                                                 bool transient);
    std::optional<std::string> stagingDirectoryURLForUser(uint32_t userId);
    const std::vector<std::string> &appUserDataItemNames() const;
    bool migrationFileExistsWithName(const std::string &name);

    HSMGlobalConfiguration();

  private:
    std::string ensure(const std::string &path, const char *failure, int protectionClass = -1);

    std::string home_;
    std::string appwrightdHome_;
    uint32_t currentMobileUserId_ = 0;
    std::map<uint32_t, std::shared_ptr<HSMPerUserConfiguration>> perUser_;
    std::recursive_mutex monitor_;
};

}  // namespace software
