/*
 * Answers account and group lookups from two fixed tables and turns their ids into host ids. A
 * lookup scans its table in order, compares names exactly and hands out a copy, or an empty
 * optional when nothing matches. The host's own user database is not consulted; only the effective
 * ids of the process are.
 */
#include "platform/users/users.h"

#include <unistd.h>

#include <array>

#include "platform/paths/paths.h"

namespace platform::users {
namespace {

struct AccountRow {
    const char *name;
    uint32_t uid;
    uint32_t gid;
    const char *home;
    const char *shell;
};

// The gid of each row also has a row in groups(); a new account needs one too if groupWithGID() is
// to find its group.
constexpr std::array<AccountRow, 8> kAccounts{{
    {"root", kRootUID, kWheelGID, "/private/var/root", "/bin/sh"},
    {"mobile", kMobileUID, kMobileUID, "/private/var/mobile", "/bin/sh"},
    {"_appwrightd", kInstallerUID, kInstallerUID, "/private/var/appwrightd", "/usr/bin/false"},
    {"_systemcontainers", kSystemContainerUID, kSystemContainerUID, "/private/var/empty", "/usr/bin/false"},
    {"nobody", kNobodyUID, kNobodyUID, "/private/var/empty", "/usr/bin/false"},
    {"_securityd", 64, 64, "/private/var/empty", "/usr/bin/false"},
    {"_wireless", 25, 25, "/private/var/wireless", "/usr/bin/false"},
    {"_datadetectors", 257, 257, "/private/var/db/datadetectors", "/usr/bin/false"},
}};

struct GroupRow {
    const char *name;
    uint32_t gid;
    std::vector<std::string> members;
};

// Built on first use and shared from then on. "mobile" is listed under systemusers because its
// account's gid is 501, while its own group needs no such entry.
const std::vector<GroupRow> &groups() {
    static const std::vector<GroupRow> rows{
        {"wheel", kWheelGID, {"root"}},
        {"mobile", kMobileUID, {}},
        {"_appwrightd", kInstallerUID, {}},
        {"_systemcontainers", kSystemContainerUID, {}},
        {"systemusers", kSystemUsersGID, {"mobile"}},
        {"nobody", kNobodyUID, {}},
        {"daemon", 1, {"root"}},
        {"sys", 3, {"root"}},
        {"_securityd", 64, {}},
        {"_wireless", 25, {}},
        {"_datadetectors", 257, {}},
    };
    return rows;
}

Account accountOf(const AccountRow &row) { return Account{row.name, row.uid, row.gid, row.home, row.shell}; }
Group groupOf(const GroupRow &row) { return Group{row.name, row.gid, row.members}; }

}  // namespace

std::optional<Account> accountNamed(std::string_view name) {
    for (const AccountRow &row : kAccounts)
        if (name == row.name) return accountOf(row);
    return std::nullopt;
}

std::optional<Account> accountWithUID(uint32_t uid) {
    for (const AccountRow &row : kAccounts)
        if (row.uid == uid) return accountOf(row);
    return std::nullopt;
}

std::optional<Group> groupNamed(std::string_view name) {
    for (const GroupRow &row : groups())
        if (name == row.name) return groupOf(row);
    return std::nullopt;
}

std::optional<Group> groupWithGID(uint32_t gid) {
    for (const GroupRow &row : groups())
        if (row.gid == gid) return groupOf(row);
    return std::nullopt;
}

std::string homePath(const Account &account) { return paths::resolve(account.homeDirectory); }

// As the superuser 33 stays 33; for a runner with id 1000 it becomes 1000, as does any other id.
uid_t hostUID(uint32_t uid) { return ::geteuid() == 0 ? static_cast<uid_t>(uid) : ::geteuid(); }

// Here too the effective user id decides, not the group: it is the superuser who can give files
// other groups.
gid_t hostGID(uint32_t gid) { return ::geteuid() == 0 ? static_cast<gid_t>(gid) : ::getegid(); }

}  // namespace platform::users
