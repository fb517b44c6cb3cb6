// The user database: the fixed accounts by name and id, homes under the data
// root, and the host ids an unprivileged run maps every account to.

#include "platform/users/users.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

namespace users = platform::users;

TEST(Users, FixedAccountsByNameAndByID) {
    struct Row {
        const char *name;
        uint32_t uid;
        const char *home;
    };
    const Row rows[] = {
        {"mobile", 501, "/private/var/mobile"},
        {"_appwrightd", 33, "/private/var/appwrightd"},
        {"_systemcontainers", 499, "/private/var/empty"},
        {"nobody", 4294967294u, "/private/var/empty"},
        {"root", 0, "/private/var/root"},
    };
    // Each row is looked up by name and by id, so a table whose two directions disagree fails
    // under the row's own trace.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto byName = users::accountNamed(row.name);
        ASSERT_TRUE(byName);
        EXPECT_EQ(byName->uid, row.uid);
        EXPECT_EQ(byName->gid, row.uid);
        EXPECT_EQ(byName->homeDirectory, row.home);
        auto byID = users::accountWithUID(row.uid);
        ASSERT_TRUE(byID);
        EXPECT_EQ(byID->name, row.name);
    }
    // Names match by exact case, and an empty one matches nothing. 502 and 4294967295 lie one past
    // "mobile" and "nobody", so a near miss must not be taken for either.
    EXPECT_FALSE(users::accountNamed("Mobile"));
    EXPECT_FALSE(users::accountNamed(""));
    EXPECT_FALSE(users::accountWithUID(502));
    EXPECT_FALSE(users::accountWithUID(4294967295u));
}

TEST(Users, GroupsByNameAndByID) {
    auto wheel = users::groupWithGID(0);
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel->name, "wheel");
    auto systemUsers = users::groupNamed("systemusers");
    ASSERT_TRUE(systemUsers);
    // This group has no account of its own, so it can only come from the group table.
    EXPECT_EQ(systemUsers->gid, users::kSystemUsersGID);
    EXPECT_EQ(users::groupNamed("mobile")->gid, 501u);
    EXPECT_EQ(users::groupWithGID(33)->name, "_appwrightd");
    EXPECT_FALSE(users::groupNamed("staff"));
    EXPECT_FALSE(users::groupWithGID(12345));
}

TEST(Users, HomesLieUnderTheDataRoot) {
    corvel::testing::TempRoot root;
    // The stored home begins with /private/var, yet must resolve to the same place as /var.
    EXPECT_EQ(users::homePath(*users::accountNamed(users::kMobileUserName)), root.resolve("/var/mobile"));
    EXPECT_EQ(users::homePath(*users::accountWithUID(33)), root.resolve("/var/appwrightd"));
}

TEST(Users, HostIDsAreTheAccountsOwnForTheSuperuserAndTheRunnersOtherwise) {
    // Without the superuser's rights the mapping can be tested directly, and the rest, which has
    // to change ids, is left out.
    if (::geteuid() != 0) {
        EXPECT_EQ(users::hostUID(33), ::geteuid());
        EXPECT_EQ(users::hostGID(499), ::getegid());
        return;
    }
    EXPECT_EQ(users::hostUID(33), 33u);
    EXPECT_EQ(users::hostUID(users::kNobodyUID), users::kNobodyUID);
    EXPECT_EQ(users::hostGID(501), 501u);

    // An unprivileged run (a child that gave up the superuser) maps every id
    // to its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // groups. Exit code 2 tells a failed drop from a wrong mapping, which gives 1.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const bool mapped = users::hostUID(33) == 65534 && users::hostUID(0) == 65534 &&
                            users::hostGID(users::kMobileUID) == 65534;
        ::_exit(mapped ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this comes before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
