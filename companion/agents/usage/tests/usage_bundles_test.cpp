// The usage bundles as the device settings service loads them: installed
// under a test root's /System/Library/UsageBundles, loaded once by the test
// loader, asked for their usage over stores made in each test's own root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "companion/agents/usage/tus_walk.h"
#include "tests/support/test_support.h"
#include "tests/support/usage_bundle_loader.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using corvel::testing::TempRoot;
using corvel::testing::UsageBundleLoader;

class UsageBundlesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        installRoot = new TempRoot;
        const fs::path target = installRoot->resolve("/System/Library/UsageBundles");
        fs::create_directories(target);
        for (const char *name : {"InboxStorageReport", "PeopleStorageReport", "AgendaStorageReport",
                                 "CallsStorageReport", "TicketsStorageReport", "ChatStorageReport"})
            fs::copy(fs::path(BUNDLES_DIR) / (std::string(name) + ".bundle"), target / (std::string(name) + ".bundle"),
                     fs::copy_options::recursive);
        loader = new UsageBundleLoader;
        loader->load();
    }
    // The loaded code stays; its folder goes.
    static void TearDownTestSuite() {
        delete installRoot;
        installRoot = nullptr;
    }

    // A file of n bytes at the device path (folders made on the way).
    void file(const std::string &devicePath, size_t n) {
        const fs::path p = root.resolve(devicePath);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(n, 'x');
    }
    std::map<std::string, uint64_t> usage(const std::string &identifier) {
        auto u = loader->usageOf(identifier);
        EXPECT_TRUE(u) << identifier;
        std::map<std::string, uint64_t> out;
        if (u)
            for (const auto &[name, bytes] : u->categories) out[name] = bytes;
        return out;
    }

    static inline TempRoot *installRoot = nullptr;
    static inline UsageBundleLoader *loader = nullptr;
    TempRoot root;  // the stores of this test
};

TEST_F(UsageBundlesTest, EveryBundleLoadsWithItsIdentifierAndName) {
    std::map<std::string, std::string> names;
    for (const auto &u : loader->usages()) names[u.bundleIdentifier] = u.name;
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"com.ovrin.TikoMail", "com.ovrin.TikoMail"},
                                                         {"com.ovrin.PeopleApp", "Contacts"},
                                                         {"com.ovrin.TikoCalendar", "Calendar"},
                                                         {"com.ovrin.CallsApp", "Voicemail"},
                                                         {"com.ovrin.TicketFolderApp", "com.ovrin.TicketFolderApp"},
                                                         {"com.ovrin.ChatApp", "com.ovrin.ChatApp"}}));
    auto purge = loader->purge("com.ovrin.CallsApp");
    EXPECT_TRUE(purge.found);
    EXPECT_FALSE(purge.purgeable);
}

TEST_F(UsageBundlesTest, VoicemailCountsFromTwoItems) {
    EXPECT_EQ(usage("com.ovrin.CallsApp")["Voicemail"], 0u);  // no store
    file("/var/mobile/Library/Voicemail/1.amr", 10);
    EXPECT_EQ(usage("com.ovrin.CallsApp")["Voicemail"], 0u);  // one file
    file("/var/mobile/Library/Voicemail/2.amr", 20);
    EXPECT_EQ(usage("com.ovrin.CallsApp")["Voicemail"], 30u);
}

TEST_F(UsageBundlesTest, MessagesAreRoundedUpToWholeMebibytes) {
    const std::pair<size_t, uint64_t> cases[] = {{0, 0}, {1048576, 1048576}, {1048577, 2097152}};
    for (auto [bytes, reported] : cases) {
        TempRoot fresh;
        fs::create_directories(fresh.resolve("/var/mobile/Library/SMS"));
        if (bytes) {
            std::ofstream(fresh.resolve("/var/mobile/Library/SMS/sms.db"), std::ios::binary) << std::string(bytes, 'm');
        }
        EXPECT_EQ(usage("com.ovrin.ChatApp")["Messages (Saved)"], reported) << bytes;
    }
}

TEST_F(UsageBundlesTest, ContactsCountTheirStoreOnlyWhenItIsAFolderAndTheirCachesAsEntries) {
    file("/var/mobile/Library/AddressBook", 500);  // a file where the folder should be
    file("/var/mobile/Library/TwinsyncCaches/com.ovrin.private.fusel.addressbooksync.low", 7);
    auto u = usage("com.ovrin.PeopleApp");
    EXPECT_EQ(u["Contacts & Images"], 0u);
    EXPECT_EQ(u["Twinsync"], 7u);
    fs::remove(root.resolve("/var/mobile/Library/AddressBook"));
    file("/var/mobile/Library/AddressBook/AddressBook.sqlitedb", 100);
    file("/var/mobile/Library/AddressBook/Images/1.jpg", 50);
    EXPECT_EQ(usage("com.ovrin.PeopleApp")["Contacts & Images"], 150u);
}

TEST_F(UsageBundlesTest, WalksFollowNoLinksAndPassesCountRegularFilesOnly) {
    file("/var/mobile/Library/Passes/a.pkpass/pass.json", 40);
    file("/var/mobile/Library/Passes/b.pkpass/logo.png", 2);
    // A loop and a link out of the store: neither is entered nor counted.
    ASSERT_EQ(::symlink("..", root.resolve("/var/mobile/Library/Passes/a.pkpass/loop").c_str()), 0);
    file("/var/mobile/Library/Elsewhere/big", 100000);
    ASSERT_EQ(::symlink(root.resolve("/var/mobile/Library/Elsewhere").c_str(),
                        root.resolve("/var/mobile/Library/Passes/out").c_str()),
              0);
    EXPECT_EQ(usage("com.ovrin.TicketFolderApp")["Stubfold"], 42u);
    ASSERT_EQ(::symlink("..", root.resolve("/var/mobile/Library/Passes/a.pkpass/loop2").c_str()), 0);
    file("/private/var/mobile/Library/TikoMailKit/Mailboxes/INBOX/1.emlx", 300);
    ASSERT_EQ(::symlink("../..", root.resolve("/var/mobile/Library/TikoMailKit/Mailboxes/up").c_str()), 0);
    EXPECT_EQ(usage("com.ovrin.TikoMail")["Mail"], 300u);
}

TEST_F(UsageBundlesTest, CalendarReportsItsStoreUnderItsDisplayNameAndItsCaches) {
    file("/var/mobile/Library/Calendar/Calendar.sqlitedb", 64);
    file("/var/mobile/Library/TwinsyncCaches/com.ovrin.private.fusel.calendarsync.low", 3);
    file("/var/mobile/Library/TwinsyncCaches/com.ovrin.private.fusel.calendarsync.high", 4);
    auto u = usage("com.ovrin.TikoCalendar");
    EXPECT_EQ(u["Calendar"], 64u);
    EXPECT_EQ(u["Twinsync"], 7u);
}

TEST(TUSWalkTest, RoundingToMebibytes) {
    EXPECT_EQ(TUSRoundUpToMebibytes(0), 0u);
    EXPECT_EQ(TUSRoundUpToMebibytes(1), 1048576u);
    EXPECT_EQ(TUSRoundUpToMebibytes(3145728), 3145728u);
    EXPECT_EQ(TUSRoundUpToMebibytes(3145729), 4194304u);
}

}  // namespace
}  // namespace companion
