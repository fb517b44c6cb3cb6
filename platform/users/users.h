#pragma once
// The user database, namespace platform::users: the device's fixed accounts
// and groups by name and by id, and the host credentials they stand for.
//
// The ids are the device's own (the installer 33, system containers 499,
// "mobile" 501, the unprivileged "nobody" −2 as 4294967294); homes are device
// paths, resolved under the data root with paths::resolve. A process running
// as the host's superuser gives files and threads those very ids; an
// unprivileged run cannot, so hostUID() and hostGID() map every id to the
// runner's own.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::users {

inline constexpr uint32_t kRootUID = 0;
inline constexpr uint32_t kInstallerUID = 33;
inline constexpr uint32_t kSystemContainerUID = 499;
inline constexpr uint32_t kMobileUID = 501;
inline constexpr uint32_t kNobodyUID = 4294967294u;  // −2
inline constexpr uint32_t kWheelGID = 0;
inline constexpr uint32_t kSystemUsersGID = 299;

inline constexpr const char *kMobileUserName = "mobile";

struct Account {
    std::string name;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string homeDirectory;  // a device path ("/private/var/mobile")
    std::string shell;
};

struct Group {
    std::string name;
    uint32_t gid = 0;
    std::vector<std::string> members;  // account names beyond those whose own group it is
};

std::optional<Account> accountNamed(std::string_view name);
std::optional<Account> accountWithUID(uint32_t uid);
std::optional<Group> groupNamed(std::string_view name);
std::optional<Group> groupWithGID(uint32_t gid);

// The account's home under the data root.
std::string homePath(const Account &account);

// The host ids a device id is given as: the id itself when this process runs
// as the host's superuser, else the runner's own.
uid_t hostUID(uint32_t uid);
gid_t hostGID(uint32_t gid);

}  // namespace platform::users
