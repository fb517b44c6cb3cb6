// Group containers follow the entitlements of the identities that name
// them: made at the first lookup, removed with the last reference.

#include <filesystem>

#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/daemon.h"
#include "software/containers/group_manager.h"
#include "software/containers/tests/containers_fixture.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using testing::ContainersTest;

// Follows group and system containers from the entitlements registered for an identity to the
// folders on disk. entitle() replaces what an identity holds, and that call itself removes
// containers that have lost their last reference; pathsOf() connects as the identity and makes the
// containers it names. Tests therefore entitle, look up and keep the paths, then entitle with less
// and check the disk. The mapping, the group manager and the container cache are shared instances,
// so each step sees what earlier ones left.
class GroupManagerTest : public ContainersTest {
  protected:
    static void entitle(const std::string &id, Value::Dictionary entitlements) {
        Value info(Value::Dictionary{{kHSMEntitlementsKey, Value(std::move(entitlements))}});
        // An ASSERT in a helper returns from the helper alone, so a test carries on after a
        // failure here.
        ASSERT_EQ(HSMCodeSigningMapping::sharedInstance()->processCodeSigningInfoForIdentifierWithOptions(info, &id, Value()),
                  kHSMSuccess);
    }
    static Value groups(std::initializer_list<const char *> g) {
        Value::Array a;
        for (const char *s : g) a.emplace_back(s);
        return Value(std::move(a));
    }
    static Value::Dictionary pathsOf(const std::string &id, uint32_t user = 501) {
        // The connection is built with 501 whatever user is asked for; user picks whose groups are
        // looked up.
        HSMClientConnection client(id, 501, false, false, std::nullopt);
        uint64_t e = kHSMSuccess;
        const Value v(id);
        // A failed lookup gives an empty map and drops the error code, so callers notice it by the
        // size or a missing key.
        return HSMGroupManager::defaultManager()
            .groupContainerPathsForUserClientConnectionIdentifierWithError(user, client, &v, &e)
            .value_or(Value::Dictionary{});
    }
};

TEST_F(GroupManagerTest, TwoAppsNamingAGroupKeepItUntilBothDropIt) {
    entitle("com.ex.a", {{kHSMAppGroupsEntitlement, groups({"group.com.ex.g", "group.com.ex.a"})}});
    entitle("com.ex.b", {{kHSMAppGroupsEntitlement, groups({"group.com.ex.g"})}});
    auto a = pathsOf("com.ex.a");
    ASSERT_EQ(a.size(), 2u);
    const std::string g = a["group.com.ex.g"].stringValue();
    // Both apps must get the same path: the group has one container, not one for each app.
    EXPECT_EQ(pathsOf("com.ex.b")["group.com.ex.g"].stringValue(), g);
    EXPECT_TRUE(fs::is_directory(g));
    // The new set has no group key, so com.ex.a drops both groups. The shared one stays because
    // com.ex.b still names it, while group.com.ex.a had no other holder.
    entitle("com.ex.a", {{"other", Value(true)}});
    EXPECT_TRUE(fs::is_directory(g));
    EXPECT_FALSE(fs::exists(a["group.com.ex.a"].stringValue()));
    entitle("com.ex.b", {});
    EXPECT_FALSE(fs::exists(g));
}

TEST_F(GroupManagerTest, ReconcileRemovesWhatNoIdentityNames) {
    entitle("com.ex.a", {{kHSMAppGroupsEntitlement, groups({"group.com.ex.keep"})}});
    const std::string keep = pathsOf("com.ex.a")["group.com.ex.keep"].stringValue();
    HSMClientConnection admin(std::string("com.ovrin.installer"), true);
    const std::string orphanId = "group.com.ex.orphan";
    uint64_t e = kHSMSuccess;
    // Made directly as class 7, without any identity naming the group. No entitlement change will
    // ever drop it, so it takes the reconcile below to remove it.
    auto orphan = admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        501, &orphanId, true, 7, false, true, &e);
    ASSERT_TRUE(orphan);
    HSMGroupManager::defaultManager().reconcileGroupContainersOfType(kHSMGroupTypeApplication);
    EXPECT_TRUE(fs::is_directory(keep));
    EXPECT_FALSE(fs::exists(orphan->url()));
}

TEST_F(GroupManagerTest, SystemGroupsForUser499AndTheOlderKey) {
    // The newer key is present but empty and the older one names a group. The single path expected
    // below shows that an empty new list does not hide the old one.
    entitle("com.ex.daemon", {{kHSMSystemGroupsEntitlement, Value(Value::Array{})},
                              {kHSMSystemGroupContainersEntitlement, groups({"systemgroup.com.ex.old"})}});
    auto paths = pathsOf("com.ex.daemon", kHSMSystemUserId);
    ASSERT_EQ(paths.size(), 1u);
    const std::string p = paths["systemgroup.com.ex.old"].stringValue();
    // 13 is the class for system groups, so the container must lie directly in that class's folder
    // for the system user.
    const auto root = HSMGlobalConfiguration::sharedInstance().containerDirectoryURLForUserContentClassTransient(
        kHSMSystemUserId, 13, false);
    ASSERT_TRUE(root);
    EXPECT_EQ(fs::path(p).parent_path().string(), *root);
    // Its old list still counts: dropping it removes the container.
    entitle("com.ex.daemon", {});
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(GroupManagerTest, ASystemContainerNoLongerGrantedGoes) {
    const std::string id = "com.ex.daemon";
    entitle(id, {{kHSMSystemContainerEntitlement, Value(true)}});
    HSMClientConnection daemon(id, 0, true, false, std::nullopt);
    uint64_t e = kHSMSuccess;
    // Class 12 is a system container, here under the daemon's own identifier. It must exist before
    // the entitlement is withdrawn.
    auto c = daemon.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        kHSMSystemUserId, &id, true, 12, false, true, &e);
    ASSERT_TRUE(c) << e;
    entitle(id, {});
    EXPECT_FALSE(fs::exists(c->url()));
    // The cache entry has to go with the folder, or a later lookup could return a path that no
    // longer exists.
    EXPECT_FALSE(HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierUuidString(
        kHSMSystemUserId, 12, id, c->uuid().string()));
}

TEST_F(GroupManagerTest, CommandsOverTheDispatcher) {
    entitle("com.ex.app", {{kHSMAppGroupsEntitlement, groups({"group.com.ex.g"})}});
    HSMCaller caller;
    caller.signingIdentifier = "com.ex.app";
    caller.euid = 501;
    // Captures caller by reference, so entitlements assigned to it later apply to the sends that
    // follow.
    auto send = [&](Value::Dictionary d, Value *reply) {
        Value r = Value::dictionary();
        HSMDispatchRequest(Value(std::move(d)), r, caller);
        *reply = r;
        // Read without a null check, so the reply must carry ReplyError on success too.
        return r.get("ReplyError")->uintValue();
    };
    Value reply;
    // UserID 1 stands for the caller's own user, here 501. Command 13 is served without the
    // general entitlement.
    ASSERT_EQ(send({{"Command", Value(13u)}, {"UserID", Value(1u)}}, &reply), kHSMSuccess);
    EXPECT_TRUE(reply.get("ReplyGroupContainerDict")->get("group.com.ex.g"));
    // Command 14, unlike 13, is refused without this entitlement.
    caller.entitlements = Value::Dictionary{{"com.ovrin.private.HomeSiloManager.allowed", Value(true)}};
    ASSERT_EQ(send({{"Command", Value(14u)}, {"UserID", Value(1u)}}, &reply), kHSMSuccess);
    ASSERT_EQ(reply.get("ReplyGroupIdentifiersArray")->asArray()->size(), 1u);
    // An Identifier of the wrong type is an error, not treated as absent.
    EXPECT_EQ(send({{"Command", Value(14u)}, {"UserID", Value(1u)}, {"Identifier", Value(7u)}}, &reply),
              kHSMErrorInvalidArgument);
    // A system group the caller is entitled to comes from the group manager.
    entitle("com.ex.app", {{kHSMSystemGroupsEntitlement, groups({"systemgroup.com.ex.s"})}});
    ASSERT_EQ(send({{"Command", Value(17u)}, {"GroupIdentifier", Value("systemgroup.com.ex.s")}}, &reply), kHSMSuccess);
    EXPECT_TRUE(fs::is_directory(reply.get("ReplyPath")->stringValue()));
    // Needs neither a user nor a group in the request; the reply is keyed by group identifier.
    ASSERT_EQ(send({{"Command", Value(16u)}}, &reply), kHSMSuccess);
    EXPECT_TRUE(reply.get("ReplyGroupContainerDict")->get("systemgroup.com.ex.s"));
}

}  // namespace
}  // namespace software
