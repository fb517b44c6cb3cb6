// Start-up maintenance: staging emptied at every start; after a boot the
// transient roots go and class roots keep only containers.

#include <filesystem>

#include "software/containers/client_connection.h"
#include "software/containers/configuration.h"
#include "software/containers/tests/containers_fixture.h"
#include "software/containers/whitelist.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using testing::ContainersTest;

// Lays out containers and stray folders, runs one of the connection's two clean-up calls and
// checks what is left on the disk. The stray folders are made directly in the file system, so the
// daemon has no metadata for them.
class MaintenanceTest : public ContainersTest {
  protected:
    std::shared_ptr<HSMMetadata> make(uint32_t user, const std::string &id, uint64_t cls, bool transient = false) {
        uint64_t e = kHSMSuccess;
        return admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            user, &id, true, cls, transient, true, &e);
    }
    // Takes the optional's value unchecked, so the user and class must be a pair that has a
    // directory.
    static std::string root(uint32_t user, uint64_t cls) {
        return *HSMGlobalConfiguration::sharedInstance().containerDirectoryURLForUserContentClassTransient(user, cls, false);
    }
    HSMClientConnection admin{std::string("com.ovrin.installer"), true};
};

TEST_F(MaintenanceTest, AfterABootOrphansAndTransientsGo) {
    auto kept = make(501, "com.ex.app", 2);
    auto transient = make(501, "com.ex.t", 2, true);
    const std::string sys = HSMWhitelist::sharedWhitelist().wellknownSystemContainers().front();
    auto wellKnown = make(kHSMSystemUserId, sys, 12);
    ASSERT_TRUE(kept && transient && wellKnown);
    const std::string data = root(501, 2), system = root(kHSMSystemUserId, 12);
    // One stray has an ordinary name and the other a proper UUID: the form of the name does not
    // save a folder without metadata.
    const std::string foo = data + "/foo", bare = data + "/" + Value::Uuid::random().string();
    fs::create_directories(foo);
    fs::create_directories(bare);
    const std::string other = HSMWhitelist::sharedWhitelist().wellknownSystemContainers().back();
    ASSERT_NE(other, sys);
    // A well-known name does not save it either. Unlike sys, this one was not created through the
    // connection.
    fs::create_directories(system + "/" + other);
    admin.rebootContainerManagerCleanup();
    EXPECT_FALSE(fs::exists(foo));
    EXPECT_FALSE(fs::exists(bare));
    EXPECT_FALSE(fs::exists(system + "/" + other));
    EXPECT_TRUE(fs::exists(kept->url()));
    EXPECT_TRUE(fs::exists(wellKnown->url()));
    EXPECT_FALSE(fs::exists(transient->url()));
}

TEST_F(MaintenanceTest, EveryStartEmptiesStaging) {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    const std::string global = config.stagingDirectory() + "/left";
    const std::string perUser = *config.stagingDirectoryURLForUser(config.currentMobileUserId()) + "/left";
    fs::create_directories(global);
    fs::create_directories(perUser);
    admin.containerManagerCleanup();
    EXPECT_FALSE(fs::exists(global));
    EXPECT_FALSE(fs::exists(perUser));
    // The empty block waits its turn behind deletions already queued. Without it the folder could
    // be checked before they have run.
    HSMClientConnection::deathRowQueue()->sync([] {});
    EXPECT_TRUE(fs::is_empty(config.deathrowDirectory()));
}

}  // namespace
}  // namespace software
