// The metadata file's reader and writer, and the container cache built
// from those files.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/file_manager.h"
#include "software/containers/metadata.h"
#include "software/containers/client_connection.h"
#include "software/containers/whitelist.h"
#include "software/containers/tests/containers_fixture.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using testing::ContainersTest;

// Writes metadata files by hand and checks what the reader accepts, what the writer stores and how
// the container cache and the sandbox's table follow the disk. dict builds a valid dictionary and
// containerWith places it in a folder under the root of a user and class, after which a test
// spoils one thing or looks the container up. CacheTest inherits both helpers, so its containers
// can appear on the disk without the cache having made them. The tests at the end cover the
// built-in whitelists and the lookup by UUID string.
class MetadataTest : public ContainersTest {
  protected:
    // A container directory of class c for user u holding the dictionary.
    std::string containerWith(uint32_t u, uint64_t c, const Value &dict, const std::string &name = "C1") {
        // The optional is dereferenced below without a check, so u and c must be a pair that has a
        // root. A second call with the same pair and name overwrites the first file.
        auto root = HSMGlobalConfiguration::sharedInstance().containerDirectoryURLForUserContentClassTransient(u, c, false);
        const std::string dir = *root + "/" + name;
        fs::create_directories(dir);
        // EXPECT and not ASSERT, since ASSERT can be used just in functions that return void.
        EXPECT_TRUE(platform::plist::writeFileAtomically(dir + "/" + kHSMMetadataFileName, dict,
                                                         platform::plist::Format::Binary));
        return dir;
    }
    // The identifier and UUID are fixed, so two dictionaries differ in class and persona alone.
    // Without a persona the key is left out altogether, not stored as zero.
    static Value dict(uint64_t c, std::optional<uint64_t> persona = std::nullopt) {
        Value d = Value::dictionary();
        d.set("HSMMetadataIdentifier", Value("com.ex.app"));
        d.set("HSMMetadataUUID", Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
        d.set("HSMMetadataContentClass", Value(c));
        if (persona) d.set("HSMMetadataPersona", Value(*persona));
        return d;
    }
};

TEST_F(MetadataTest, ReaderChecks) {
    struct Case {
        std::string what;
        uint32_t user;
        uint64_t dirClass;
        std::function<void(Value &)> edit;
        // Otherwise it is the error code that the reader must report.
        uint64_t expected;  // 1: accepted
    };
    const std::vector<Case> cases = {
        {"written by the daemon", 501, 2, [](Value &) {}, 1},
        {"identifier not a string", 501, 2, [](Value &d) { d.set("HSMMetadataIdentifier", Value(int64_t{3})); }, 29},
        {"uuid not a string", 501, 2, [](Value &d) { d.set("HSMMetadataUUID", Value(true)); }, 29},
        {"uuid not a uuid", 501, 2, [](Value &d) { d.set("HSMMetadataUUID", Value("nope")); }, 29},
        {"class a string", 501, 2, [](Value &d) { d.set("HSMMetadataContentClass", Value("2")); }, 29},
        {"class 0", 501, 2, [](Value &d) { d.set("HSMMetadataContentClass", Value(uint64_t{0})); }, 29},
        {"class 14", 501, 2, [](Value &d) { d.set("HSMMetadataContentClass", Value(uint64_t{14})); }, 29},
        {"persona of another user", 501, 2, [](Value &d) { d.set("HSMMetadataPersona", Value(uint64_t{502})); }, 29},
        {"info not a dictionary", 501, 2, [](Value &d) { d.set("HSMMetadataInfo", Value("x")); }, 29},
        {"assets name not a string", 501, 2,
         [](Value &d) { d.set("HSMMetadataUserManagedAssetsDirName", Value(int64_t{1})); }, 29},
        {"in another class's root", 501, 4, [](Value &) {}, 29},
        {"missing persona, 501, per-user class", 501, 2, [](Value &d) { d.remove("HSMMetadataPersona"); }, 1},
        {"missing persona, 33, bundle class", 33, 1,
         [](Value &d) {
             // The persona goes and the class is set to 1 to match the root of class 1. Otherwise
             // the class check would refuse the file first and the missing persona would go
             // untested.
             d.remove("HSMMetadataPersona");
             d.set("HSMMetadataContentClass", Value(uint64_t{1}));
         },
         1},
        {"missing persona, 499, system class: not checked", 499, 12,
         [](Value &d) {
             d.remove("HSMMetadataPersona");
             d.set("HSMMetadataContentClass", Value(uint64_t{12}));
         },
         1},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each case starts from the same valid dictionary of class 2 and user 501, so a refusal
        // comes from its own edit or from the folder it is put in.
        Value d = dict(2, 501);
        // The persona has to follow the user, or the mismatch alone would be refused, as in the
        // case with 502.
        if (c.user != 501) d.set("HSMMetadataPersona", Value(uint64_t{c.user}));
        c.edit(d);
        // The counter gives every case a folder of its own (C1, C2 and so on), since many of them
        // share one class root.
        const std::string dir = containerWith(c.user, c.dirClass, d, "C" + std::to_string(++n));
        Error error;
        // The true asks for the class to be compared with the folder's place. That is what refuses
        // the class 2 file under the root of class 4, although its content is valid.
        auto m = HSMMetadata::readAndValidateMetadataAtUrlForUserCheckClassPathError(dir, c.user, true, &error);
        if (c.expected == 1) {
            ASSERT_TRUE(m) << c.what << ": " << error.description();
            EXPECT_EQ(m->uid(), c.user);
            EXPECT_EQ(m->url(), dir);
        } else {
            EXPECT_FALSE(m) << c.what;
            EXPECT_EQ(error.code(), static_cast<int64_t>(c.expected)) << c.what;
        }
    }
}

TEST_F(MetadataTest, AFileThatIsALinkOrNotTheDaemonsIsRefused) {
    const std::string dir = containerWith(501, 2, dict(2, 501));
    Error error;
    // Shows that the file is accepted as it stands, so the refusals below come from the link and
    // the owner.
    ASSERT_TRUE(HSMMetadata::readAndValidateMetadataAtUrlForUserCheckClassPathError(dir, 501, true, &error));
    // The user moves the file aside and plants a link to one of its choice.
    const std::string file = dir + "/" + kHSMMetadataFileName;
    fs::rename(file, dir + "/real");
    // The link leads to the same valid file, so its content cannot be the reason for the refusal.
    fs::create_symlink(dir + "/real", file);
    EXPECT_FALSE(HSMMetadata::readAndValidateMetadataAtUrlForUserCheckClassPathError(dir, 501, true, &error));
    EXPECT_EQ(error.code(), 12);
    // Giving a file to another user takes root, so this half runs just there.
    if (::geteuid() == 0) {
        fs::remove(file);
        // The real file is back under its own name, so the owner is now the one thing wrong with
        // it.
        fs::rename(dir + "/real", file);
        ASSERT_EQ(::chown(file.c_str(), 501, 501), 0);
        EXPECT_FALSE(HSMMetadata::readAndValidateMetadataAtUrlForUserCheckClassPathError(dir, 501, true, &error));
        EXPECT_EQ(error.code(), 12);
    }
}

TEST_F(MetadataTest, WriteThenReadKeepsInfoValues) {
    auto &config = HSMGlobalConfiguration::sharedInstance();
    const std::string dir = *config.containerDirectoryURLForUserContentClassTransient(501, 2, false) + "/X";
    // The metadata object is built directly, without the daemon's creation path, so its folder has
    // to be made here.
    fs::create_directories(dir);
    // A nested list, an integer and a date have to come back with their types as well as their
    // values.
    Value::Dictionary info{{"list", Value(Value::Array{Value("a"), Value(int64_t{2})})},
                           {"when", Value(Value::Date::fromUnixTime(1700000000))}};
    HSMMetadata m(501, Value::Uuid::random(), 2, "com.ex.app", info, dir, std::string("assets"));
    Error error;
    ASSERT_TRUE(m.writeMetadataToDiskWithError(&error)) << error.description();
    auto back = HSMMetadata::readAndValidateMetadataAtUrlForUserCheckClassPathError(dir, 501, true, &error);
    ASSERT_TRUE(back) << error.description();
    // Wrapped in Value, the two dictionaries are compared whole, so a lost or an added key fails
    // too.
    EXPECT_EQ(Value(*back->info()), Value(info));
    EXPECT_EQ(back->uuid(), m.uuid());
    EXPECT_EQ(back->userManagedAssetsDirName(), std::optional<std::string>("assets"));
    // Read as a plain property list, past the validating reader, to see what was really stored.
    // The persona was not passed as such: it comes from the user, 501.
    auto raw = platform::plist::readFile(dir + "/" + kHSMMetadataFileName);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->get("HSMMetadataPersona")->uintValue(), 501u);
}

class CacheTest : public MetadataTest {};

TEST_F(CacheTest, RebuiltFromDiskAfterARestart) {
    const std::string dir = containerWith(501, 2, dict(2, 501));
    auto &cache = HSMContainerCache::sharedInstance();
    const std::string id = "com.ex.app";
    Error error;
    // Nothing has been looked up before, so this call has to read the class root from the disk and
    // takes the rebuild count from 0 to 1.
    ASSERT_TRUE(cache.containerForUserContentClassIdentifierTransientError(501, 2, &id, false, &error))
        << error.description();
    EXPECT_EQ(cache.rebuildCount(), 1u);
    ASSERT_TRUE(cache.containerForUserContentClassIdentifierTransientError(501, 2, &id, false, &error));
    EXPECT_EQ(cache.rebuildCount(), 1u);  // the listing is not read again
    // Registered with the sandbox as its data container.
    EXPECT_EQ(platform::sandbox::userContainerMapping(501, platform::sandbox::kContainerItemTypeData, id), dir);
    restart();
    // The instance is fetched again, because the reference taken before the restart must not be
    // relied on after it.
    auto &fresh = HSMContainerCache::sharedInstance();
    auto m = fresh.containerForUserContentClassIdentifierTransientError(501, 2, &id, false, &error);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->url(), dir);
}

TEST_F(CacheTest, AContainerRemovedBehindTheDaemonGives44OnceThen21) {
    const std::string dir = containerWith(501, 2, dict(2, 501));
    auto &cache = HSMContainerCache::sharedInstance();
    const std::string id = "com.ex.app";
    Error error;
    // Brings the container into the cache, so that the removal below leaves an entry without a
    // folder.
    ASSERT_TRUE(cache.containerForUserContentClassIdentifierTransientError(501, 2, &id, false, &error));
    fs::remove_all(dir);
    // The first lookup still finds the entry, notices that its folder is gone, drops it and
    // reports 44. The second finds no entry and reports 21, like any unknown identifier.
    EXPECT_FALSE(cache.containerForUserContentClassIdentifierTransientError(501, 2, &id, false, &error));
    EXPECT_EQ(error.code(), 44);
    EXPECT_FALSE(cache.containerForUserContentClassIdentifierTransientError(501, 2, &id, false, &error));
    EXPECT_EQ(error.code(), 21);
    // The sandbox's mapping has to go along with the entry, or it would still point at a folder
    // that no longer exists.
    EXPECT_FALSE(platform::sandbox::userContainerMapping(501, platform::sandbox::kContainerItemTypeData, id));
}

TEST_F(CacheTest, InvalidClassesAndTheSandboxTable) {
    auto &cache = HSMContainerCache::sharedInstance();
    const std::string id = "com.ex.app";
    Error error;
    EXPECT_FALSE(cache.containerForUserContentClassIdentifierTransientError(501, 14, &id, false, &error));
    EXPECT_EQ(error.code(), 47);
    // A missing identifier gives the same 47 as a class out of range.
    EXPECT_FALSE(cache.containerForUserContentClassIdentifierTransientError(501, 2, nullptr, false, &error));
    EXPECT_EQ(error.code(), 47);
    // Asking for all containers where there are none is an error, 21, and not an empty list.
    EXPECT_FALSE(cache.allContainersForUserContentClassTransientError(501, 2, false, &error));
    EXPECT_EQ(error.code(), 21);
    namespace sb = platform::sandbox;
    const std::string path = "/x";
    struct Case {
        uint64_t c;
        uint32_t user, expectedUser;
        uint64_t itemType;
    };
    // Classes 12 and 13 are asked for as user 499 but recorded under user 0, while classes 7 and 4
    // keep user 501. Looking them up under the caller's number would miss the first two.
    for (const Case c : {Case{12, 499, 0, sb::kContainerItemTypeSystem}, Case{13, 499, 0, sb::kContainerItemTypeSystemGroup},
                         Case{7, 501, 501, sb::kContainerItemTypeAppGroup}, Case{4, 501, 501, sb::kContainerItemTypeData}}) {
        ASSERT_TRUE(HSMContainerCache::setSandboxContainerMappingForUserIdentifierContainerClassUrl(c.user, "id.t", c.c, &path));
        EXPECT_EQ(sb::userContainerMapping(c.expectedUser, c.itemType, "id.t"), path) << c.c;
    }
    // Class 1 is accepted, but class 0, just below the valid range, is refused.
    EXPECT_TRUE(HSMContainerCache::setSandboxContainerMappingForUserIdentifierContainerClassUrl(33, "id.b", 1, &path));
    EXPECT_FALSE(HSMContainerCache::setSandboxContainerMappingForUserIdentifierContainerClassUrl(33, "id.b", 0, &path));
    // Transient containers are never told to the sandbox.
    auto m = std::make_shared<HSMMetadata>(501, Value::Uuid::random(), 2, "id.transient", std::nullopt, "/t", std::nullopt);
    // The last true asks for the sandbox to be updated, yet no mapping appears: being transient
    // outweighs the request.
    ASSERT_TRUE(cache.addContainerMetadataForUserUrlTransientUpdateSandboxError(m, 501, "/t", true, true, &error));
    EXPECT_FALSE(sb::userContainerMapping(501, sb::kContainerItemTypeData, "id.transient"));
}

}  // namespace
}  // namespace software

namespace software {
namespace {

TEST(Whitelist, ListsAreKeptApartAndNameTheirDirectoriesByIdentifier) {
    const auto customer = HSMWhitelist::builtIn(false);
    const auto internal = HSMWhitelist::builtIn(true);
    EXPECT_EQ(customer.wellknownSystemContainers().size(), 2u);
    EXPECT_EQ(customer.wellknownSystemGroupContainers().size(), 8u);
    // The internal list has one group more, 9 against 8. The code coverage group checked at the
    // end is in this list and not in the customer's.
    EXPECT_EQ(internal.wellknownSystemGroupContainers().size(), 9u);
    const std::string system = customer.wellknownSystemContainers().front();
    EXPECT_TRUE(customer.containerIdIsWellknownClass(system, 12));
    // An identifier counts as well-known just with the class of its own list, so a system
    // container's name is refused as a group (13) and as class 2.
    EXPECT_FALSE(customer.containerIdIsWellknownClass(system, 13));
    EXPECT_FALSE(customer.containerIdIsWellknownClass(system, 2));
    EXPECT_EQ(customer.wellknownContainerForIdClass(system, 12), system);
    for (const auto &g : customer.wellknownSystemGroupContainers()) {
        // rfind from position 0 can match just at the start, so this tests for a prefix.
        EXPECT_EQ(g.rfind("systemgroup.", 0), 0u);
        EXPECT_EQ(customer.wellknownSystemGroupContainerForId(g), g);
    }
    EXPECT_FALSE(customer.systemGroupContainerIdIsWellknown("systemgroup.com.ovrin.codecoverage"));
    EXPECT_TRUE(internal.systemGroupContainerIdIsWellknown("systemgroup.com.ovrin.codecoverage"));
}

class CacheByUuidTest : public testing::ContainersTest {};

TEST_F(CacheByUuidTest, AContainerByIdentifierAndUuidString) {
    auto shared = HSMClientConnection::sharedClientConnection();
    uint64_t error = 0;
    const std::string id = "com.ex.app";
    // This container and the transient one below share user, identifier and class, and exist side
    // by side. The UUID is what tells them apart.
    auto live = shared->createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        501, &id, true, 2, false, true, &error);
    auto transient = shared->createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        501, &id, true, 2, true, true, &error);
    ASSERT_TRUE(live && transient);
    auto &cache = HSMContainerCache::sharedInstance();
    // No transient flag is passed, so the lookup has to search both kinds. The flag on the result
    // shows which one it found.
    auto found = cache.containerForUserContentClassIdentifierUuidString(501, 2, id, transient->uuid().string());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->transient());
    found = cache.containerForUserContentClassIdentifierUuidString(501, 2, id, live->uuid().string());
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->transient());
    // The identifier matches two containers here, but a UUID that belongs to neither gives
    // nothing: there is no falling back to the identifier.
    EXPECT_FALSE(cache.containerForUserContentClassIdentifierUuidString(501, 2, id, Value::Uuid::random().string()));
}

}  // namespace
}  // namespace software
