// Create or look up: the container is assembled in staging and renamed into
// its class root, found again with "existed", and its failures leave
// nothing half-made.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/containers/containers.h"
#include "software/containers/client_connection.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/file_manager.h"
#include "software/containers/tests/containers_fixture.h"
#include "software/containers/whitelist.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using testing::ContainersTest;

class CreateOrLookupTest : public ContainersTest {
  protected:
    std::shared_ptr<HSMMetadata> make(HSMClientConnection &c, uint32_t user, const std::string &id, uint64_t cls,
                                      bool transient = false, bool create = true, uint64_t *error = nullptr) {
        uint64_t e = kHSMSuccess;
        auto m = c.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            user, &id, create, cls, transient, true, error ? error : &e);
        return m;
    }
    size_t deathRowItems() {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator(HSMGlobalConfiguration::sharedInstance().deathrowDirectory())) {
            (void)e;
            ++n;
        }
        return n;
    }
    std::shared_ptr<HSMClientConnection> shared() { return HSMClientConnection::sharedClientConnection(); }
};

TEST_F(CreateOrLookupTest, AnAppDataContainerIsMadeOnceAndFoundAgain) {
    HSMClientConnection app(std::string("com.ex.app"), 501, false, false, std::nullopt);
    auto first = make(app, 501, "com.ex.app", 2);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->existed());
    const std::string root = *HSMGlobalConfiguration::sharedInstance().containerDirectoryURLForUserContentClassTransient(501, 2, false);
    EXPECT_EQ(fs::path(first->url()).parent_path().string(), root);
    EXPECT_NE(lastPathComponent(first->url()), first->uuid().string());  // the directory has a UUID of its own
    EXPECT_TRUE(Value::Uuid::fromString(lastPathComponent(first->url())));
    EXPECT_TRUE(fs::exists(first->url() + "/" + kHSMMetadataFileName));
    const auto names = *platform::containers::standardSubdirectoryNames(2);
    for (const auto &name : names) {
        struct stat st {};
        ASSERT_EQ(::stat((first->url() + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        if (::geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 501u);
            EXPECT_EQ(st.st_gid, 501u);
        }
    }
    auto second = make(app, 501, "com.ex.app", 2);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->existed());
    EXPECT_EQ(second->uuid(), first->uuid());
    EXPECT_EQ(second->url(), first->url());
    // Nothing stays in staging.
    EXPECT_TRUE(fs::is_empty(*HSMGlobalConfiguration::sharedInstance().stagingDirectoryURLForUser(501)));
}

TEST_F(CreateOrLookupTest, ATransientContainerIsNewEachTime) {
    HSMClientConnection app(std::string("com.ex.app"), 501, false, false, std::nullopt);
    auto a = make(app, 501, "com.ex.app", 2, true);
    ASSERT_TRUE(a);
    auto b = make(app, 501, "com.ex.app", 2, true);
    ASSERT_TRUE(b);
    EXPECT_NE(a->uuid(), b->uuid());
    EXPECT_NE(a->url(), b->url());
    EXPECT_FALSE(fs::exists(a->url()));
    // The old one went to death row, whose pass then deletes it.
    HSMClientConnection::deathRowQueue()->sync([] {});
    EXPECT_EQ(deathRowItems(), 0u);
    uint64_t error = 0;
    EXPECT_FALSE(make(app, 501, "com.ex.app", 2, true, false, &error));
    EXPECT_EQ(error, kHSMErrorNotFound);
    EXPECT_FALSE(fs::exists(b->url()));
}

TEST_F(CreateOrLookupTest, SystemContainersByEntitlementAndWellKnownName) {
    auto &whitelist = HSMWhitelist::sharedWhitelist();
    const std::string known = whitelist.wellknownSystemContainers().front();
    auto m = make(*shared(), 499, known, 12);
    ASSERT_TRUE(m);
    EXPECT_EQ(lastPathComponent(m->url()), known);
    struct stat st {};
    ASSERT_EQ(::stat((m->url() + "/Library").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0707, 0u);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, kHSMNobodyUserId);
    }

    HSMClientConnection daemon(std::string("com.ex.daemon"), 0, false, false, std::nullopt);
    uint64_t error = 0;
    EXPECT_FALSE(make(daemon, 499, "com.ex.daemon", 12, false, true, &error));
    EXPECT_EQ(error, kHSMErrorNotEntitled);
    ASSERT_EQ(HSMCodeSigningMapping::sharedInstance()->processCallerRegisteredEntitlementsForIdentifier(
                  Value(Value::Dictionary{{kHSMSystemContainerEntitlement, Value(true)}}), "com.ex.daemon"),
              kHSMSuccess);
    auto own = make(daemon, 499, "com.ex.daemon", 12);
    ASSERT_TRUE(own);
    EXPECT_TRUE(Value::Uuid::fromString(lastPathComponent(own->url())));
    EXPECT_FALSE(make(daemon, 499, "com.ex.other", 12, false, true, &error));
    EXPECT_EQ(error, kHSMErrorNotEntitled);
}

TEST_F(CreateOrLookupTest, ArgumentsAndForeignIdentifiers) {
    struct Case {
        uint32_t user;
        uint64_t cls;
        uint64_t expected;
    };
    for (const Case c : {Case{501, 1, 11}, Case{501, 12, 11}, Case{501, 0, 11}, Case{501, 14, 11}, Case{33, 2, 1},
                         Case{499, 2, 1}}) {
        uint64_t error = kHSMSuccess;
        auto m = make(*shared(), c.user, "com.ex.any", c.cls, false, true, &error);
        if (c.expected == 1) {
            EXPECT_TRUE(m) << c.user << " " << c.cls;
        } else {
            EXPECT_FALSE(m);
            EXPECT_EQ(error, c.expected) << c.user << " " << c.cls;
        }
    }
    // An app without other-id lookup reaches only its own identifier.
    HSMClientConnection app(std::string("com.ex.app"), 501, false, false, std::nullopt);
    uint64_t error = 0;
    EXPECT_FALSE(make(app, 501, "com.ex.someone-else", 2, false, true, &error));
    EXPECT_EQ(error, kHSMErrorNotEntitled);
    uint64_t listError = 0;
    EXPECT_FALSE(shared()->containersForUserWithClassTransientWithError(501, 4, false, &listError));
    EXPECT_EQ(listError, kHSMErrorNotFound);
}

TEST_F(CreateOrLookupTest, AFailedCacheAddSendsTheNewContainerToDeathRow) {
    HSMClientConnection app(std::string("com.ex.app"), 501, false, false, std::nullopt);
    HSMContainerCache::sharedInstance().containerForUserContentClassIdentifierTransientError(501, 2, &*app.clientBundleIdentifier(), false, nullptr);
    HSMContainerCache::sharedInstance().failNextAddForTesting();
    uint64_t error = 0;
    // Held, so death row is seen before it is emptied.
    HSMClientConnection::deathRowQueue()->suspend();
    EXPECT_FALSE(make(app, 501, "com.ex.app", 2, false, true, &error));
    EXPECT_EQ(error, kHSMErrorCacheAdd);
    const std::string root = *HSMGlobalConfiguration::sharedInstance().containerDirectoryURLForUserContentClassTransient(501, 2, false);
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_EQ(deathRowItems(), 1u);
    HSMClientConnection::deathRowQueue()->resume();
    HSMClientConnection::deathRowQueue()->sync([] {});
    EXPECT_EQ(deathRowItems(), 0u);
    // The next request makes the one container.
    auto m = make(app, 501, "com.ex.app", 2);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->existed());
}

TEST_F(CreateOrLookupTest, AStagingFailureLeavesNothingInTheClassRoot) {
    HSMClientConnection app(std::string("com.ex.app"), 501, false, false, std::nullopt);
    // The staging root is a file: nothing can be staged.
    auto &config = HSMGlobalConfiguration::sharedInstance();
    const std::string staging = *config.stagingDirectoryURLForUser(501);
    fs::remove_all(staging);
    {
        std::ofstream(staging) << "x";
    }
    uint64_t error = 0;
    EXPECT_FALSE(make(app, 501, "com.ex.app", 2, false, true, &error));
    EXPECT_EQ(error, kHSMErrorCreateStaging);
    fs::remove(staging);
    const std::string root = *config.containerDirectoryURLForUserContentClassTransient(501, 2, false);
    EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace software
