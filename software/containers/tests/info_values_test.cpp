// One container found by its UUID: info values, its metadata, its
// structure, a new UUID directory, disk usage and the retry test.

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "software/containers/client_connection.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/daemon.h"
#include "software/containers/file_manager.h"
#include "software/containers/tests/containers_fixture.h"
#include "software/containers/whitelist.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using testing::ContainersTest;

// Drives containers through a client connection and, in the last two tests, through the request
// dispatcher, then checks the answers, the error codes and what lies on the disk. Most tests call
// make and then address the container by user, UUID, identifier and class together, all of which
// have to match. Where a value must have reached the disk, restart() stands between the write and
// the read. The hook for the retry test's exit is shared by the whole process, so TearDown sets it
// again after each test.
class InfoValuesTest : public ContainersTest {
  protected:
    void TearDown() override {
        // One test installs a hook that counts into a local variable by reference. It has to be
        // replaced before that test's frame is forgotten, or a later call would write to a
        // variable that is gone.
        HSMClientConnection::setRetryTestExitForTesting([] { std::exit(0); });
        ContainersTest::TearDown();
    }
    // Gives null on failure and drops the error code, so callers assert on the pointer before they
    // use it. Creation is allowed, the container is not transient and locking is on.
    std::shared_ptr<HSMMetadata> make(uint32_t user, const std::string &id, uint64_t cls) {
        uint64_t e = kHSMSuccess;
        return admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            user, &id, true, cls, false, true, &e);
    }
    HSMClientConnection admin{std::string("com.ovrin.installer"), true};
};

TEST_F(InfoValuesTest, SetReadAndRemoveAValue) {
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    const std::string &id = c->identifier();
    const Value key("k"), value(uint64_t{7}), numberKey(uint64_t{1});
    uint64_t e = kHSMSuccess;
    ASSERT_TRUE(admin.setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&value, &key, 501, c->uuid(), &id, 2, true, &e));
    // After this, c is used just for its UUID and identifier, which name the container. The 7 read
    // below has to have survived the restart.
    ContainersTest::restart();
    auto v = admin.infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&key, 501, c->uuid(), &id, 2, true, &e);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->uintValue(), 7u);
    // No value removes the key.
    ASSERT_TRUE(admin.setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(nullptr, &key, 501, c->uuid(), &id, 2, true, &e));
    EXPECT_FALSE(admin.infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&key, 501, c->uuid(), &id, 2, true, &e));
    EXPECT_EQ(e, kHSMErrorInfoValueNotFound);
    // A key that is no string; a UUID that is none; a class out of range; another identifier.
    EXPECT_FALSE(admin.setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&value, &numberKey, 501, c->uuid(), &id, 2, true, &e));
    // A key of the wrong type gives InvalidParameter on both the set and the read, while a missing
    // UUID or a bad class below gives InvalidArgument.
    EXPECT_EQ(e, kHSMErrorInvalidParameter);
    EXPECT_FALSE(admin.infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&numberKey, 501, c->uuid(), &id, 2, true, &e));
    EXPECT_EQ(e, kHSMErrorInvalidParameter);
    EXPECT_FALSE(admin.infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&key, 501, std::nullopt, &id, 2, true, &e));
    EXPECT_EQ(e, kHSMErrorInvalidArgument);
    // 14 lies one past 13, the highest class used with success in these tests.
    EXPECT_FALSE(admin.infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&key, 501, c->uuid(), &id, 14, true, &e));
    EXPECT_EQ(e, kHSMErrorInvalidArgument);
    const std::string other = "com.ex.other";
    // User, UUID and class all match here and the identifier alone differs. A right UUID is not
    // enough to reach a container under a wrong name.
    EXPECT_FALSE(admin.metadataForUserWithUUIDIdentifierContainerClassWithError(501, c->uuid(), &other, 2, &e));
    EXPECT_EQ(e, kHSMErrorNotFound);
}

TEST_F(InfoValuesTest, AFailedWriteLeavesTheCachedInfoAsItWas) {
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    const std::string &id = c->identifier();
    const Value key("k"), value("v");
    // The metadata file's place taken by a folder: the write fails.
    const std::string file = c->url() + "/" + kHSMMetadataFileName;
    fs::remove(file);
    // A file cannot be renamed over a directory, so the write cannot finish. This holds for root
    // too, which a mere change of permissions would not stop.
    fs::create_directories(file + "/x");
    uint64_t e = kHSMSuccess;
    EXPECT_FALSE(admin.setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&value, &key, 501, c->uuid(), &id, 2, true, &e));
    EXPECT_EQ(e, kHSMErrorWriteFile);
    // Had the new value been put into the cached info before the write and left there, this read
    // would find "v" although the disk does not hold it.
    EXPECT_FALSE(admin.infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&key, 501, c->uuid(), &id, 2, true, &e));
    EXPECT_EQ(e, kHSMErrorInfoValueNotFound);
}

// The metadata is written beside itself, under a fresh name drawn at random
// (nothing planted can be under it), and renamed over the old: a hard link
// planted under the metadata's own name is replaced, not written through.
TEST_F(InfoValuesTest, AHardLinkPlantedUnderTheMetadatasNameIsNotWrittenThrough) {
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    const std::string &id = c->identifier();
    const std::string file = c->url() + "/" + kHSMMetadataFileName;
    const std::string victim = root_->path() + "/victim";
    // The victim starts as a byte-for-byte copy of valid metadata, so the container still reads as
    // usual once the link stands in for its file.
    fs::copy_file(file, victim);
    const std::string kept = corvel::testing::readFile(victim);
    fs::remove(file);
    // Both names now lead to one inode. A write in place through the metadata's name would change
    // the victim too, which the comparison with kept would show.
    ASSERT_EQ(::link(victim.c_str(), file.c_str()), 0);
    const Value key("k"), value("v");
    uint64_t e = kHSMSuccess;
    ASSERT_TRUE(admin.setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&value, &key, 501, c->uuid(), &id, 2, true, &e));
    EXPECT_EQ(corvel::testing::readFile(victim), kept);
    ContainersTest::restart();
    // The other half of the check: the new value did land under the metadata's name and is read
    // from there after a restart.
    auto v = admin.infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&key, 501, c->uuid(), &id, 2, true, &e);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->stringValue(), "v");
}

// The container is known by its metadata alone: the file is on the disk
// before it takes its name, made or rewritten, or a power loss could leave it
// empty there. Data the file system has not yet placed shows as delayed.
TEST_F(InfoValuesTest, MetadataIsOnTheDiskBeforeItIsNamed) {
    // Answers true while some data is not yet placed, false once all of the mapped extents are,
    // and nothing if the file system cannot tell. The path is opened afresh on each call, so after
    // a rewrite it is the renamed file that is examined.
    const auto delayed = [](const std::string &path) -> std::optional<bool> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A file that cannot be opened counts as delayed, so a missing file fails the test instead
        // of skipping it.
        if (fd < 0) return true;
        // The fiemap header ends in an array without a size of its own, so room for 16 extents
        // follows it. A char array has no alignment to speak of, hence the alignas. The zero fill
        // leaves the start at 0 and the flags empty. Without FIEMAP_FLAG_SYNC the query does not
        // flush the file itself, which would hide the very state looked for.
        alignas(fiemap) char buffer[sizeof(fiemap) + 16 * sizeof(fiemap_extent)] = {};
        auto *map = reinterpret_cast<fiemap *>(buffer);
        map->fm_length = FIEMAP_MAX_OFFSET;
        map->fm_extent_count = 16;
        const int mapped = ::ioctl(fd, FS_IOC_FIEMAP, map);
        ::close(fd);
        if (mapped != 0) return std::nullopt;
        // No extents at all means no block holds the data yet, which is how a file left empty by a
        // power loss would look.
        bool any = map->fm_mapped_extents == 0;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
            any = any || (map->fm_extents[i].fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN)) != 0;
        return any;
    };
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    const std::string file = c->url() + "/" + kHSMMetadataFileName;
    const std::optional<bool> made = delayed(file);
    if (!made) GTEST_SKIP() << "the file system does not map its files";
    EXPECT_FALSE(*made);
    const std::string &id = c->identifier();
    // 8192 bytes of text make the rewritten file larger than one 4096-byte block, so the rewrite
    // needs blocks of its own.
    const Value key("k"), value(std::string(8192, 'v'));
    uint64_t e = kHSMSuccess;
    ASSERT_TRUE(admin.setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&value, &key, 501, c->uuid(), &id, 2, true, &e));
    // Compared as an optional, so an answer of "cannot tell" fails here as well, now that the
    // first query has worked.
    EXPECT_EQ(delayed(file), std::optional<bool>(false));
}

TEST_F(InfoValuesTest, MetadataStructureAndANewUUIDDirectory) {
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    const std::string &id = c->identifier();
    const std::string oldUrl = c->url();
    fs::remove_all(oldUrl + "/Documents");
    uint64_t e = kHSMSuccess;
    ASSERT_TRUE(admin.recreateDefaultStructureForUserWithUUIDIdentifierContainerClassWithError(501, c->uuid(), &id, 2, &e));
    EXPECT_TRUE(fs::is_directory(oldUrl + "/Documents"));
    // The container moves to another directory but keeps its UUID: the lookup below still uses the
    // one from c. Its url() is the old path, so the new one has to come from fresh metadata.
    ASSERT_TRUE(admin.regenerateDirectoryUUIDForUserWithInternalUUIDIdentifierContainerClassWithError(501, c->uuid(), &id, 2, &e));
    auto m = admin.metadataForUserWithUUIDIdentifierContainerClassWithError(501, c->uuid(), &id, 2, &e);
    ASSERT_TRUE(m);
    EXPECT_NE(m->url(), oldUrl);
    EXPECT_FALSE(fs::exists(oldUrl));
    EXPECT_TRUE(fs::is_directory(m->url() + "/Documents"));
    // The move stays within the same parent folder, that is, the root of the same user and class.
    EXPECT_EQ(fs::path(m->url()).parent_path(), fs::path(oldUrl).parent_path());
    // A well-known system container is not named by a UUID: 11.
    const std::string sys = HSMWhitelist::sharedWhitelist().wellknownSystemContainers().front();
    auto s = make(499, sys, 12);
    ASSERT_TRUE(s);
    EXPECT_FALSE(admin.regenerateDirectoryUUIDForUserWithInternalUUIDIdentifierContainerClassWithError(499, s->uuid(), &sys, 12, &e));
    EXPECT_EQ(e, kHSMErrorInvalidArgument);
}

TEST_F(InfoValuesTest, DiskUsageOfABundleIsStoredOfDataMeasuredEachTime) {
    auto b = make(33, "com.ex.app", 1);
    auto d = make(501, "com.ex.app", 2);
    ASSERT_TRUE(b && d);
    uint64_t e = kHSMSuccess;
    // This first measurement is the one kept for the bundle. It must come before the big file is
    // written, or b1 would already include it.
    const uint64_t b1 = admin.diskUsageForUserIdUuidIdentifierContainerClassWithError(33, b->uuid(), &b->identifier(), 1, &e);
    const uint64_t d1 = admin.diskUsageForUserIdUuidIdentifierContainerClassWithError(501, d->uuid(), &d->identifier(), 2, &e);
    const std::string big(1 << 20, 'x');
    // Each file's blocks settled on disk before it is measured.
    for (const std::string &file : {b->url() + "/big", d->url() + "/Documents/big"}) {
        // The stream is a temporary, closed and flushed at the end of this statement, so fsync
        // below finds all of the bytes in the file.
        std::ofstream(file, std::ios::binary) << big;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file;
        EXPECT_EQ(::fsync(fd), 0) << file;
        ::close(fd);
    }
    // The bundle has grown by 1048576 bytes and still reports b1, while the data container below
    // must report at least that much more than d1. It is a lower bound because the file system may
    // add blocks of its own.
    EXPECT_EQ(admin.diskUsageForUserIdUuidIdentifierContainerClassWithError(33, b->uuid(), &b->identifier(), 1, &e), b1);
    EXPECT_GE(admin.diskUsageForUserIdUuidIdentifierContainerClassWithError(501, d->uuid(), &d->identifier(), 2, &e),
              d1 + (1u << 20));
    e = kHSMSuccess;
    // A failure returns 0, which an empty container might return too, so the code is what tells
    // them apart. It is reset above so that the one seen comes from this call.
    EXPECT_EQ(admin.diskUsageForUserIdUuidIdentifierContainerClassWithError(501, Value::Uuid::random(), &d->identifier(), 2, &e), 0u);
    EXPECT_EQ(e, kHSMErrorNotFound);
}

TEST_F(InfoValuesTest, RetryTestCountsDownThenDeletesItsContainer) {
    int exits = 0;
    // Counting in place of exiting keeps the test process alive past the calls that would end it.
    HSMClientConnection::setRetryTestExitForTesting([&] { ++exits; });
    uint64_t e = kHSMSuccess;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(admin.retryTestForUserWithNumCrashesWithError(501, 2, &e));
        // Plays the relaunch after an exit. With 2 crashes asked for, the first call brings exits
        // to 1 and the second to 2. The third finds the count used up, leaves exits at 2 and
        // deletes the container.
        ContainersTest::restart();
    }
    EXPECT_EQ(exits, 2);
    ASSERT_TRUE(admin.retryTestForUserWithNumCrashesWithError(501, 2, &e));
    EXPECT_EQ(exits, 2);
    const std::string id = "com.ovrin.retryTest";
    // Creation is off in this lookup, so null shows that the container is gone. With creation on,
    // a new one would hide that.
    EXPECT_FALSE(admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
        501, &id, false, 2, false, true, &e));
}

TEST_F(InfoValuesTest, CommandsOverTheDispatcher) {
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    HSMCaller caller;
    caller.signingIdentifier = "com.ovrin.installer";
    caller.entitlements = Value::Dictionary{{"com.ovrin.private.HomeSiloManager.allowed", Value(true)}};
    // Adds the fields that name the container to the command's own and returns the error code from
    // the reply. The dictionary is taken by value because it is filled in and then moved into the
    // request.
    auto send = [&](uint64_t command, Value::Dictionary d, Value *reply = nullptr) {
        d["Command"] = Value(command);
        d["ContainerClass"] = Value(uint64_t{2});
        d["UserID"] = Value(uint64_t{501});
        d["UUID"] = Value(c->uuid());
        d["Identifier"] = Value("com.ex.app");
        Value r = Value::dictionary();
        HSMDispatchRequest(Value(std::move(d)), r, caller);
        if (reply) *reply = r;
        return r.get("ReplyError")->uintValue();
    };
    Value reply;
    EXPECT_EQ(send(5, {{"Key", Value("k")}, {"Value", Value("v")}}), kHSMSuccess);
    // Reads back what command 5 has just stored, so the order of these two matters.
    ASSERT_EQ(send(6, {{"Key", Value("k")}}, &reply), kHSMSuccess);
    EXPECT_EQ(reply.get("ReplyInfoValue")->stringValue(), "v");
    ASSERT_EQ(send(7, {{"InfoDictRequested", Value(true)}}, &reply), kHSMSuccess);
    EXPECT_EQ(reply.get("ReplyPath")->stringValue(), c->url());
    EXPECT_FALSE(reply.get("ReplyTransient")->boolValue());
    EXPECT_TRUE(reply.get("ReplyInfoDictionary")->isDictionary());
    ASSERT_EQ(send(23, {}, &reply), kHSMSuccess);
    EXPECT_GT(reply.get("ReplyDiskUsage")->uintValue(), 0u);
    EXPECT_EQ(send(22, {}), kHSMSuccess);
}

TEST_F(InfoValuesTest, RequestsReadingTheInfoWhileAnotherSetsAValueReadAWholeInfo) {
    auto c = make(501, "com.ex.app", 2);
    ASSERT_TRUE(c);
    HSMCaller caller;
    // (Unsigned: a signed caller's entitlements would be registered, under
    // the lock of all containers, with each request.)
    caller.entitlements = Value::Dictionary{{"com.ovrin.private.HomeSiloManager.allowed", Value(true)}};
    // Builds a fresh request on each call and just reads c, so the three threads can share it.
    auto request = [&](uint64_t command, Value::Dictionary d) {
        d["Command"] = Value(command);
        d["ContainerClass"] = Value(uint64_t{2});
        d["UserID"] = Value(uint64_t{501});
        d["UUID"] = Value(c->uuid());
        d["Identifier"] = Value("com.ex.app");
        return Value(std::move(d));
    };
    // Requests of three connections run at once: one keeps replacing the
    // info, one copies it into its reply, one reads the protection class
    // recorded in it. What makes the chances is the number of replacements:
    // larger values only lengthen each copy and each write alike.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Keys run from k100 to k199: i = 0 and i = 100 both write k100. The first hundred rounds
        // make the info grow and the second hundred replace lists already there.
        for (int i = 0; i < 200; ++i) {
            Value::Array list;
            for (int j = 0; j < 16; ++j) list.emplace_back("value " + std::to_string(i) + "." + std::to_string(j));
            Value r = Value::dictionary();
            HSMDispatchRequest(request(5, {{"Key", Value("k" + std::to_string(100 + i % 100))}, {"Value", Value(std::move(list))}}),
                               r, caller);
        }
        // Set after the last write, this ends the other two loops, so they keep reading for as
        // long as there are writes.
        done = true;
    });
    std::thread protection([&] {
        while (!done) {
            Value r = Value::dictionary();
            HSMDispatchRequest(request(21, {{"DataProtectionClass", Value(int64_t{0})}}), r, caller);
            EXPECT_EQ(r.get("ReplyError")->uintValue(), kHSMSuccess);
        }
    });
    int answered = 0;
    while (!done) {
        Value r = Value::dictionary();
        HSMDispatchRequest(request(7, {{"InfoDictRequested", Value(true)}}), r, caller);
        const Value *info = r.get("ReplyInfoDictionary");
        // A reply without the dictionary is passed over and not counted. The check on answered at
        // the end makes sure that the loop did examine some.
        if (!info) continue;
        ASSERT_TRUE(info->isDictionary());
        for (const auto &[key, value] : *info->asDictionary()) {
            // "k" and three digits make 4 characters, and each list was written with 16 entries. A
            // copy taken halfway through a replacement could show another length or type.
            ASSERT_EQ(key.size(), 4u);
            ASSERT_TRUE(value.isArray());
            ASSERT_EQ(value.asArray()->size(), 16u);
        }
        ++answered;
    }
    // Both threads hold references to locals of this test, so they have to end before it returns.
    writer.join();
    protection.join();
    EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace software
