// Paths a client names inside its containers: shared content in a system
// group container, user-managed assets, and the network agent's mapping.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "software/containers/client_connection.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/tests/containers_fixture.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using testing::ContainersTest;

// Fixture for tests that hand paths and identifiers to a client connection and check what it
// refuses as well as what it does. Containers are made by a separate installer connection, so the
// access of the client under test rests on its own identity and registered entitlements. Refusals
// are checked twice where it matters, by the error code and by the files outside the permitted
// directory still being as they were.
class PathsTest : public ContainersTest {
  protected:
    std::shared_ptr<HSMMetadata> make(uint32_t user, const std::string &id, uint64_t cls) {
        uint64_t e = kHSMSuccess;
        HSMClientConnection admin(std::string("com.ovrin.installer"), true);
        return admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            user, &id, true, cls, false, true, &e);
    }
};

TEST_F(PathsTest, StageSharedContentStaysInsideTheGroupContainer) {
    const std::string id = "com.ex.daemon", g = "systemgroup.com.ex.g";
    // Registers the group among the daemon's system group entitlements. This is what lets "daemon"
    // through below, while com.ex.other has nothing registered and is turned away.
    Value info(Value::Dictionary{
        {kHSMEntitlementsKey, Value(Value::Dictionary{{kHSMSystemGroupsEntitlement, Value(Value::Array{Value(g)})}})}});
    ASSERT_EQ(HSMCodeSigningMapping::sharedInstance()->processCodeSigningInfoForIdentifierWithOptions(info, &id, Value()),
              kHSMSuccess);
    auto c = make(kHSMSystemUserId, g, 13);
    ASSERT_TRUE(c);
    std::ofstream(c->url() + "/item") << "x";
    fs::create_directories(mobileHome() + "/outside");
    std::ofstream(mobileHome() + "/outside/secret") << "s";
    // Two ways out of the container: a link straight to a file, and a link to a directory that a
    // longer path can pass through.
    fs::create_symlink(mobileHome() + "/outside/secret", c->url() + "/linkout");
    fs::create_directory_symlink(mobileHome() + "/outside", c->url() + "/dirlink");
    HSMClientConnection daemon(id, 0, false, false, std::nullopt);
    HSMClientConnection other(std::string("com.ex.other"), 0, false, false, std::nullopt);
    struct Case {
        HSMClientConnection *who;
        const char *src;
        const char *dst;
        uint64_t code;
    };
    // A ".." is refused from the text alone as an invalid parameter, even in "a/../moved", which
    // would end up inside. The other bad paths look harmless as text and fail as invalid paths
    // once the file system is consulted, through a link at the source, a link at the destination,
    // or a missing item.
    const Case cases[] = {
        {&daemon, "../item", "moved", kHSMErrorInvalidParameter},
        {&daemon, "item", "a/../moved", kHSMErrorInvalidParameter},
        {&other, "item", "moved", kHSMErrorNotEntitled},
        {&daemon, "linkout", "moved", kHSMErrorInvalidPath},
        {&daemon, "dirlink/secret", "moved", kHSMErrorInvalidPath},
        {&daemon, "item", "dirlink/stolen", kHSMErrorInvalidPath},
        {&daemon, "missing", "moved", kHSMErrorInvalidPath},
    };
    for (const auto &t : cases) {
        // Reset for each case, so a code left from the one before cannot pass for this one's.
        uint64_t e = kHSMSuccess;
        const Value gv(g), sv(t.src), dv(t.dst);
        EXPECT_FALSE(t.who->stageSharedContentForIdentifierSourceRelativePathDestRelativePathWithError(&gv, &sv, &dv, &e))
            << t.src << " " << t.dst;
        EXPECT_EQ(e, t.code) << t.src << " " << t.dst;
    }
    EXPECT_TRUE(fs::exists(mobileHome() + "/outside/secret"));
    EXPECT_FALSE(fs::exists(mobileHome() + "/outside/stolen"));
    uint64_t e = kHSMSuccess;
    // The same item was named in several refused calls. That it can still be moved now shows that
    // none of them took it away.
    const Value gv(g), sv("item"), dv("moved");
    auto path = daemon.stageSharedContentForIdentifierSourceRelativePathDestRelativePathWithError(&gv, &sv, &dv, &e);
    ASSERT_TRUE(path) << e;
    EXPECT_EQ(*path, c->url() + "/moved");
    EXPECT_TRUE(fs::exists(c->url() + "/moved"));
}

TEST_F(PathsTest, UserManagedAssets) {
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    HSMClientConnection app(std::string("com.ex.app"), 501, false, false, std::nullopt);
    const Value id("com.ex.app"), other("com.ex.other");
    // Starts as true so that the false expected below must have been written by the call, which
    // happens even though the call fails.
    bool existed = true;
    uint64_t e = kHSMSuccess;
    // Create is false here, so an asset directory that does not exist yet is an error and is not
    // made on the way.
    EXPECT_FALSE(app.userManagedAssetsPathForUserIdentifierIsRelativeCreateIfNecessaryExistedWithError(501, &id, true, false, &existed, &e));
    EXPECT_EQ(e, kHSMErrorUserManagedPathNotFound);
    EXPECT_FALSE(existed);
    // The app may not ask on behalf of another identifier. Create is true, so the refusal is not
    // for want of a directory.
    EXPECT_FALSE(app.userManagedAssetsPathForUserIdentifierIsRelativeCreateIfNecessaryExistedWithError(501, &other, true, true, &existed, &e));
    EXPECT_EQ(e, kHSMErrorInvalidParameter);
    auto rel = app.userManagedAssetsPathForUserIdentifierIsRelativeCreateIfNecessaryExistedWithError(501, &id, true, true, &existed, &e);
    ASSERT_TRUE(rel) << e;
    // Reports the state before the call: false for the directory just made, true when it is asked
    // for again below.
    EXPECT_FALSE(existed);
    const std::string prefix = "Library/com.ovrin.UserManagedAssets.";
    ASSERT_EQ(rel->rfind(prefix, 0), 0u);
    // The name ends in six characters that vary, so the test checks the prefix and the length and
    // then reuses the returned path.
    EXPECT_EQ(rel->size(), prefix.size() + 6);
    // After the restart the same directory must be found again without creating it, so its varying
    // name cannot live in memory alone.
    restart();
    auto again = app.userManagedAssetsPathForUserIdentifierIsRelativeCreateIfNecessaryExistedWithError(501, &id, false, false, &existed, &e);
    ASSERT_TRUE(again);
    EXPECT_TRUE(existed);
    // With the relative flag false the result is the container's path, a slash and the relative
    // path returned earlier.
    EXPECT_EQ(*again, c->url() + "/" + *rel);
    struct stat st {};
    ASSERT_EQ(::stat(again->c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, so they must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Deleting: ".", ".." out, a missing asset and a link out are refused.
    std::ofstream(*again + "/asset") << "a";
    std::ofstream(c->url() + "/Library/other") << "o";
    // The asset directory lies directly in Library, so "../other" and "up/other" both lead to
    // Library/other, one by text and one through a link. That file exists, so neither can fail
    // merely for being missing.
    fs::create_directory_symlink(c->url() + "/Library", *again + "/up");
    struct Case {
        const char *path;
        uint64_t code;
    };
    const Case cases[] = {{".", kHSMErrorInvalidPath},
                          {"../other", kHSMErrorInvalidPath},
                          {"missing", kHSMErrorInvalidPath},
                          {"up/other", kHSMErrorInvalidPath}};
    for (const auto &t : cases) {
        const Value p(t.path);
        EXPECT_FALSE(app.deleteUserManagedAssetForUserIdentifierRelativePathWithError(501, &id, &p, &e)) << t.path;
        EXPECT_EQ(e, t.code) << t.path;
    }
    // An error code alone would not show that the file survived, so it is looked for directly.
    EXPECT_TRUE(fs::exists(c->url() + "/Library/other"));
    const Value asset("asset");
    ASSERT_TRUE(app.deleteUserManagedAssetForUserIdentifierRelativePathWithError(501, &id, &asset, &e));
    EXPECT_FALSE(fs::exists(*again + "/asset"));
}

TEST_F(PathsTest, NetworkAgentMappingOnlyForTheTunnelSession) {
    const Value id("com.ex.vpn");
    HSMClientConnection someone(std::string("com.ex.someone"), 0, true, false, std::nullopt);
    uint64_t e = kHSMSuccess;
    // Both connections are built with the same arguments apart from the identifier, and the class
    // is one that works below. The refusal thus depends on who is calling.
    EXPECT_FALSE(someone.setNetRelayForUserIdentifierContainerClassWithError(501, &id, 6, &e));
    EXPECT_EQ(e, kHSMErrorInvalidCommand);
    HSMClientConnection tunnel(std::string("com.ovrin.tunnelsessiond"), 0, true, false, std::nullopt);
    // The right caller with the wrong class gets a different error: class 4 is an invalid
    // argument, while class 6 is accepted further down.
    EXPECT_FALSE(tunnel.setNetRelayForUserIdentifierContainerClassWithError(501, &id, 4, &e));
    EXPECT_EQ(e, kHSMErrorInvalidArgument);
    const std::string plain = "com.ex.vpn";
    HSMClientConnection admin(std::string("com.ovrin.installer"), true);
    // Shows that no container of class 6 exists beforehand, so the lookup at the end can succeed
    // only through what the tunnel's call set up.
    EXPECT_FALSE(admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        501, &plain, false, 6, false, true, &e));
    // Cleared because the failed calls above may have left a code in it, and the next assertion
    // prints it.
    e = kHSMSuccess;
    ASSERT_TRUE(tunnel.setNetRelayForUserIdentifierContainerClassWithError(501, &id, 6, &e)) << e;
    EXPECT_TRUE(admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        501, &plain, false, 6, false, true, &e));
}

}  // namespace
}  // namespace software
