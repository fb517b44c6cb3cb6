/*
 * Runs the shared profile connection through installing, listing, fetching and removing, and
 * through installs that must be refused. Every test makes its own TempRoot before it touches the
 * connection, because the connection is one object for the whole process and the tests count on
 * starting with no profiles. Profiles are built by one helper and go in as bytes; what comes back
 * is read from the listing, where the device-management profile is handed out through a separate
 * pointer. One test takes away the list file's permissions, and another installs from several
 * threads at once.
 */
#include "platform/managedconfig/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/file_modes_hold.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::managedconfig;

namespace {

// The identifier is set last, so it wins over an "Identifier" passed in extra. Equal arguments are
// expected to give equal bytes, which lets a test rebuild a profile to compare it with the stored
// one.
Bytes profile(const std::string &identifier, Value::Dictionary extra = {}) {
    extra["Identifier"] = Value(identifier);
    return *plist::serialize(Value(std::move(extra)), plist::Format::Xml);
}

TEST(ProfilesTest, InstalledProfilesListInOrderWithTheDeviceManagementOneApart) {
    corvel::testing::TempRoot root;
    auto &mc = MCProfileConnection::sharedConnection();
    std::optional<MCProfileInfo> mdm;
    EXPECT_TRUE(mc.installedConfigurationProfileInfoWithOutMDMProfileInfo(&mdm).empty());
    EXPECT_FALSE(mdm);

    Error error;
    ASSERT_TRUE(mc.installProfileDataOutError(
        profile("com.example.wifi", {{"Name", Value("Wi-Fi")}, {"UUID", Value("U-1")},
                                     {"ExpiryDate", Value(Value::Date{1000.0})}}),
        &error));
    // Installed between the other two, so the listing below also shows that taking it out leaves
    // the order of the rest intact.
    ASSERT_TRUE(mc.installProfileDataOutError(profile("com.example.mdm", {{"Kind", Value("device-management")}}), &error));
    ASSERT_TRUE(mc.installProfileDataOutError(profile("com.example.mail", {{"Organization", Value("Example")}}), &error));
    // A second device-management profile is refused.
    EXPECT_FALSE(mc.installProfileDataOutError(profile("com.example.mdm2", {{"Kind", Value("device-management")}}), &error));
    // The refused profile has an identifier of its own, so it cannot count as a replacement of the
    // installed one.
    EXPECT_EQ(error.code(), kMCProfileErrorMDMInstalled);

    auto profiles = mc.installedConfigurationProfileInfoWithOutMDMProfileInfo(&mdm);
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].identifier, std::string("com.example.wifi"));
    EXPECT_EQ(profiles[0].friendlyName, std::string("Wi-Fi"));
    EXPECT_EQ(profiles[0].expiryDate, (Value::Date{1000.0}));
    EXPECT_FALSE(profiles[0].organization);
    EXPECT_EQ(profiles[1].organization, std::string("Example"));
    ASSERT_TRUE(mdm);
    EXPECT_EQ(mdm->identifier, std::string("com.example.mdm"));

    // Compares whole data, not parsed fields: a profile that was parsed and written out again in
    // another form would fail here.
    EXPECT_EQ(mc.installedProfileDataWithIdentifier(std::string("com.example.mail")), profile("com.example.mail", {{"Organization", Value("Example")}}));
    EXPECT_FALSE(mc.installedProfileDataWithIdentifier(std::string("com.example.none")));
    EXPECT_FALSE(mc.installedProfileDataWithIdentifier(std::nullopt));

    // Only the first of these three removals names an installed profile; the unknown and the
    // absent identifier must leave the list as it is.
    mc.removeProfileWithIdentifier(std::string("com.example.wifi"));
    mc.removeProfileWithIdentifier(std::string("com.example.none"));
    mc.removeProfileWithIdentifier(std::nullopt);
    profiles = mc.installedConfigurationProfileInfoWithOutMDMProfileInfo(&mdm);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].identifier, std::string("com.example.mail"));
}

// A list that is there but cannot be read is not taken for an empty one:
// an install is refused and the installed profiles stay.
TEST(ProfilesTest, AnInstallOverAListThatCannotBeReadIsRefusedAndTheListKept) {
    corvel::testing::TempRoot root;
    auto &mc = MCProfileConnection::sharedConnection();
    ASSERT_TRUE(mc.installProfileDataOutError(profile("com.example.wifi"), nullptr));
    ASSERT_TRUE(mc.installProfileDataOutError(profile("com.example.mail"), nullptr));
    const std::string path = paths::resolve(kProfilesFile);
    // With mode 0 the file still exists but cannot be opened for reading, which is a different
    // case from a list that was never written.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    {
        // Lives only for the refused install; the block ends before the mode is put back and the
        // list is read again.
        corvel::testing::FileModesHold hold;
        Error error;
        EXPECT_FALSE(mc.installProfileDataOutError(profile("com.example.vpn"), &error));
        EXPECT_EQ(error.code(), kMCProfileErrorStorage);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    std::vector<std::string> ids;
    for (const auto &info : mc.installedConfigurationProfileInfoWithOutMDMProfileInfo(nullptr))
        ids.push_back(info.identifier.value_or(""));
    // Compared unsorted, since install order must survive too. The outer parentheses keep the
    // commas of the braced list from splitting the macro's arguments.
    EXPECT_EQ(ids, (std::vector<std::string>{"com.example.wifi", "com.example.mail"}));
}

TEST(ProfilesTest, DataThatIsNoProfileIsRefusedWithItsCodeAndReason) {
    corvel::testing::TempRoot root;
    auto &mc = MCProfileConnection::sharedConnection();
    // One refused input with the code and a piece of the description it must give. The last input
    // is a single byte over the limit (1048577 spaces); spaces are no dictionary either, so
    // expecting the too-large code fixes that size is reported ahead of malformed content.
    struct Case {
        std::optional<Bytes> data;
        int64_t code;
        const char *says;
    } cases[] = {
        {std::nullopt, kMCProfileErrorMalformed, "not a property-list dictionary"},
        {Bytes{'n', 'o', 't'}, kMCProfileErrorMalformed, "not a property-list dictionary"},
        {*plist::serialize(Value(Value::Array{}), plist::Format::Binary), kMCProfileErrorMalformed,
         "not a property-list dictionary"},
        {*plist::serialize(Value(Value::Dictionary{{"Name", Value("x")}}), plist::Format::Binary),
         kMCProfileErrorNoIdentifier, "no \"Identifier\""},
        {Bytes(kMaxProfileDataSize + 1, ' '), kMCProfileErrorTooLarge, "larger than 1 MiB"},
    };
    for (const auto &c : cases) {
        // Made anew for each case, so a code left by the case before cannot satisfy the checks.
        Error error;
        EXPECT_FALSE(mc.installProfileDataOutError(c.data, &error));
        EXPECT_EQ(error.domain(), kMCProfileErrorDomain);
        EXPECT_EQ(error.code(), c.code);
        EXPECT_NE(error.description().find(c.says), std::string::npos) << error.description();
    }
    // Installing again replaces the profile of the same identifier.
    Error error;
    ASSERT_TRUE(mc.installProfileDataOutError(profile("p", {{"Name", Value("one")}}), &error));
    ASSERT_TRUE(mc.installProfileDataOutError(profile("p", {{"Name", Value("two")}}), &error));
    auto profiles = mc.installedConfigurationProfileInfoWithOutMDMProfileInfo(nullptr);
    // A count of one shows the replacement, and also that none of the refused inputs above left an
    // entry behind.
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].friendlyName, std::string("two"));
}

// Installs that start together on a device that never had a profile take
// turns as later ones do: every profile stays installed.
TEST(ProfilesTest, FirstInstallsMadeAtOnceAllStay) {
    corvel::testing::TempRoot root;
    auto &mc = MCProfileConnection::sharedConnection();
    constexpr int kInstalls = 8;
    // The count must equal the number of threads: each one waits here until the eighth arrives,
    // and with fewer threads none would go on.
    std::latch start(kInstalls);
    std::vector<std::thread> installers;
    // Ints rather than bools: vector<bool> packs its elements into shared words, so threads
    // writing neighbouring results would race.
    std::vector<int> installed(kInstalls, 0);
    for (int i = 0; i < kInstalls; ++i)
        installers.emplace_back([&, i] {
            start.arrive_and_wait();
            Error error;
            installed[i] = mc.installProfileDataOutError(profile("com.example.first-" + std::to_string(i)), &error);
        });
    // The results and the list are read only after every thread has ended.
    for (auto &t : installers) t.join();
    std::vector<std::string> identifiers;
    for (const auto &info : mc.installedConfigurationProfileInfoWithOutMDMProfileInfo(nullptr))
        identifiers.push_back(info.identifier.value_or(""));
    // The threads finish in no fixed order, so the names are sorted. The expected names are built
    // in sorted order only while the numbers have one digit: "first-10" would sort before
    // "first-2".
    std::sort(identifiers.begin(), identifiers.end());
    std::vector<std::string> expected;
    for (int i = 0; i < kInstalls; ++i) {
        EXPECT_TRUE(installed[i]) << i;
        expected.push_back("com.example.first-" + std::to_string(i));
    }
    EXPECT_EQ(identifiers, expected);
}

}  // namespace
