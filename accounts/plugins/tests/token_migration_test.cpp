// Tokens of older releases moved into credentials: the cloud account's two
// layouts, the device locator's token from its parent, the successor types'
// items under the user name and the migrated-account identifier.

#include "accounts/plugins/ovrin_id_token_migrator.h"
#include "accounts/plugins/tests/plugin_fixture.h"

namespace accounts::testing {
namespace {

constexpr const char *kNewerCloud = "com.ovrin.account.OvrinID.ovrinid-token-nimbra";
constexpr const char *kOlderCloud = "Ovrin-token-sync";
constexpr const char *kOlderDevspot = "Ovrin-token-devspot";

class TokenMigrationTest : public PluginFixture {
  protected:
    std::optional<pa::AccountCredential> ask(pa::Account &a) {
        pa::AccountStore accounts;
        platform::Error error;
        auto c = plugin_->credentialForAccountClientStoreError(a, entitledClient(), accounts, &error);
        EXPECT_TRUE(error.domain().empty()) << error.description();
        return c;
    }
    static pa::Account successor(const std::string &id, const char *type, const char *migratedID) {
        pa::Account a = account(id, type);
        if (migratedID) a.setAccountPropertyForKey(platform::Value(migratedID), pa::kAccountPropertyMigratedAccountIdentifier);
        return a;
    }
};

TEST_F(TokenMigrationTest, OfBothCloudLayoutsOnlyTheNewerIsTakenAndDeleted) {
    pa::Account cloud = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount);
    store(cloud, credential(std::nullopt, "pw"));
    legacyItem(kOlderCloud, cloud.username, "older-token", kLegacyTokenAccessGroup);
    legacyItem(kNewerCloud, cloud.username, "newer-token");

    auto got = ask(cloud);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->token, "newer-token");
    EXPECT_EQ(got->password, "pw");
    EXPECT_EQ(storedToken(cloud), "newer-token");
    EXPECT_FALSE(legacyItemExists(kNewerCloud, cloud.username));
    EXPECT_TRUE(legacyItemExists(kOlderCloud, cloud.username, kLegacyTokenAccessGroup));
    EXPECT_TRUE(log_.contains("Found an Ovrin ID Nimbra token we can use"));

    // Without the newer one, the older one is taken next time.
    pa::Account second = account("cloud-2", pa::kAccountTypeIdentifierOvrinAccount, "b@example.com");
    store(second);
    legacyItem(kOlderCloud, second.username, "older-2", kLegacyTokenAccessGroup);
    got = ask(second);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->token, "older-2");
    EXPECT_FALSE(legacyItemExists(kOlderCloud, second.username, kLegacyTokenAccessGroup));
}

TEST_F(TokenMigrationTest, TheDeviceLocatorTokenMovesFromItsParentsItem) {
    pa::Account parent = account("cloud-1", pa::kAccountTypeIdentifierOvrinAccount);
    pa::AccountCredential parentCredential = credential("cloud-token", "pw");
    parentCredential.setCredentialItemForKey("devspot-token", pa::kCredentialItemDevspotToken);
    store(parent, parentCredential);
    pa::Account child = account("dl-1", pa::kAccountTypeIdentifierDevspot);
    child.parentAccountIdentifier = parent.identifier;
    store(child, credential(std::nullopt));
    legacyItem(kOlderDevspot, child.username, "older-devspot", kLegacyTokenAccessGroup);

    auto got = ask(child);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->token, "devspot-token");
    EXPECT_TRUE(child.authenticated);
    EXPECT_EQ(storedToken(child), "devspot-token");
    auto storedParent = pa::credentialForAccount(parent);
    ASSERT_TRUE(storedParent);
    EXPECT_FALSE(storedParent->credentialItemForKey(pa::kCredentialItemDevspotToken));
    EXPECT_EQ(storedParent->token, "cloud-token");
    // The parent's item came first, so the older layout's item is untouched.
    EXPECT_TRUE(legacyItemExists(kOlderDevspot, child.username, kLegacyTokenAccessGroup));
}

TEST_F(TokenMigrationTest, SuccessorTypesTakeTheNewestValidTokenAndRemoveEveryItem) {
    pa::Account game = successor("game-1", pa::kAccountTypeIdentifierGameNetwork, "old-shared");
    store(game);
    // Three items: two under the user name (in two groups), one under the
    // migrated-account identifier; the first is rewritten last, so newest.
    legacyItem(kLegacyPlayhallTokenService, game.username, "first", kLegacyTokenAccessGroup);
    legacyItem(kLegacyPlayhallTokenService, game.username, "second", pa::kCredentialKeychainAccessGroup);
    legacyItem(kLegacyPlayhallTokenService, "old-shared", "third", kLegacyTokenAccessGroup);
    legacyItem(kLegacyPlayhallTokenService, game.username, "newest", kLegacyTokenAccessGroup);
    // Later still, but not UTF-8: no candidate.
    legacyItem(kLegacyPlayhallTokenService, "old-shared", platform::Bytes{0xC3, 0x28}, pa::kCredentialKeychainAccessGroup);

    auto got = ask(game);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->token, "newest");
    EXPECT_EQ(storedToken(game), "newest");
    EXPECT_FALSE(legacyItemExists(kLegacyPlayhallTokenService, game.username));
    EXPECT_FALSE(legacyItemExists(kLegacyPlayhallTokenService, "old-shared"));
    EXPECT_TRUE(game.accountPropertyForKey(pa::kAccountPropertyMigratedAccountIdentifier).isNull());
    EXPECT_TRUE(log_.contains("found 3 tokens in the keychain with service name " +
                              std::string(kLegacyPlayhallTokenService)));
    // The account is saved without the property.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        auto saved = pa::AccountStore().accountWithIdentifier(game.identifier);
        return saved && saved->accountPropertyForKey(pa::kAccountPropertyMigratedAccountIdentifier).isNull();
    }));
}

TEST_F(TokenMigrationTest, NoMigratorWithoutTheIdentifierAndNoServiceForVideoCalls) {
    pa::Account game = successor("game-1", pa::kAccountTypeIdentifierGameNetwork, nullptr);
    store(game);
    legacyItem(kLegacyPlayhallTokenService, game.username, "left-alone");
    EXPECT_FALSE(ask(game));
    EXPECT_TRUE(legacyItemExists(kLegacyPlayhallTokenService, game.username));

    pa::Account video = successor("video-1", pa::kAccountTypeIdentifierVideoCall, "old-shared");
    store(video);
    EXPECT_FALSE(ask(video));
    EXPECT_EQ(video.accountPropertyForKey(pa::kAccountPropertyMigratedAccountIdentifier).stringValue(), "old-shared");
    EXPECT_TRUE(log_.contains("OvrinIDTokenMigrator could not figure out a service name for this account's token"));
}

TEST_F(TokenMigrationTest, ARelayTokenUnderTheFirstServiceIsNotLostToAnEmptySecond) {
    pa::Account relay = successor("relay-1", pa::kAccountTypeIdentifierMessagingRelay, "old-shared");
    store(relay, credential(std::nullopt));
    legacyItem(kLegacyRelayTokenServiceFirst, "old-shared", "relay-token");
    auto got = ask(relay);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->token, "relay-token");
    EXPECT_FALSE(legacyItemExists(kLegacyRelayTokenServiceFirst, "old-shared"));

    // Under both services the newest wins, whichever service holds it.
    pa::Account other = successor("relay-2", pa::kAccountTypeIdentifierMessagingRelay, "old-2");
    other.username = "second@example.com";
    store(other);
    legacyItem(kLegacyRelayTokenServiceSecond, "old-2", "older");
    legacyItem(kLegacyRelayTokenServiceFirst, other.username, "newer");
    got = ask(other);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->token, "newer");
    EXPECT_FALSE(legacyItemExists(kLegacyRelayTokenServiceSecond, "old-2"));
}

}  // namespace
}  // namespace accounts::testing
