// The passcode change, the backup bag and its keys cache, the stash and the
// class-key generation change against the key store and the device
// registry in this process.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/keystore/client.h"
#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"
#include "system/keybag/daemon/backup_keys_cache.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/lock_state.h"
#include "system/keybag/daemon/nvram.h"
#include "system/keybag/daemon/passcode_change.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/quillan.h"
#include "system/keybag/daemon/stash_backup.h"
#include "system/keybag/daemon/tests/keybag_services.h"

namespace {

using namespace sys;
namespace ks = platform::keystore;
namespace fs = std::filesystem;
using platform::Bytes;
using platform::Value;

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// One record as the key store delivers it, with a wrapped key of length
// bytes (claimed may differ).
Bytes record(uint64_t id, size_t length, std::optional<uint32_t> claimed = std::nullopt) {
    Bytes r(36 + length, 0xA5);
    for (int i = 0; i < 8; ++i) r[16 + i] = static_cast<uint8_t>(id >> (8 * (7 - i)));
    const uint32_t l = claimed.value_or(static_cast<uint32_t>(length));
    for (int i = 0; i < 4; ++i) r[32 + i] = static_cast<uint8_t>(l >> (8 * (3 - i)));
    return r;
}

class StashBackupTest : public sys::testing::KeybagServicesTest {
  protected:
    void SetUp() override {
        KeybagServicesTest::SetUp();
        gKBFirstUnlock = false;
        KBSetForegroundUserID(kKBNoUser);
        ASSERT_TRUE(platform::paths::makeDirectories(platform::paths::resolve(kBackupFolder)));
    }
    void TearDown() override {
        KBSetForegroundUserID(kKBNoUser);
        QuillanDebugWithDebugMask(0);
        KeybagServicesTest::TearDown();
    }
    // A device bag with a passcode, installed and saved as the early boot leaves it.
    void deviceBag(const std::string &passcode) {
        installDeviceBag(passcode);
        ASSERT_EQ(KBSaveSystemBagHandle(0, "/private/var/", nullptr, 0, 0), 0);
    }
    // Whether the bag the device bag file holds opens with passcode.
    bool fileOpensWith(const std::string &passcode) {
        auto bag = KBLoadSystemKeyBag();
        if (!bag) return false;
        const Bytes &keys = *(*bag)["KeyBagKeys"].asData();
        int32_t handle = 0;
        if (oks_bag_load(keys.data(), keys.size(), &handle) != 0) return false;
        const bool ok = oks_unlock_device(handle, bytes(passcode), passcode.size()) == 0;
        oks_bag_unload(handle);
        return ok;
    }
    void registerBackupBag() {
        int32_t backup = 0;
        ASSERT_EQ(oks_bag_create(ks::kBagTypeBackup, -1, bytes("bk"), 2, &backup), 0u);
        Bytes data;
        ASSERT_EQ(oks_bag_copy_data(backup, &data), 0u);
        oks_bag_unload(backup);
        ASSERT_EQ(KBRegisterBackupBag(&data, bytes("bk"), 2), 0);
    }
    uint32_t queueBackupKey(uint64_t id) {
        return ks::Client::shared().call(ks::kSelectorBackupKeyQueue,
                                         {ks::Argument::value(id), ks::Argument::value(ks::kProtectionClassA)});
    }
    void storeBatch(const std::vector<Bytes> &records) {
        Bytes batch;
        for (const Bytes &r : records) batch.insert(batch.end(), r.begin(), r.end());
        KBStoreBackupKeyBatch(batch.data(), batch.size());
    }
    sys::testing::LogLines log_;
};

TEST_F(StashBackupTest, APasscodeChangeIsSavedAndAWrongOldPasscodeSavesNothing) {
    deviceBag("1234");
    ASSERT_TRUE(fileOpensWith("1234"));
    EXPECT_EQ(KBChangeSystemSecret(0, kKBNoUser, bytes("0000"), 4, bytes("5678"), 4, nullptr), -1);
    EXPECT_TRUE(fileOpensWith("1234"));
    EXPECT_TRUE(log_.contains("Failed to change pw"));

    const Value opaque(Bytes{1, 2, 3});
    EXPECT_EQ(KBChangeSystemSecret(0, kKBNoUser, bytes("1234"), 4, bytes("5678"), 4, &opaque), 0);
    EXPECT_TRUE(fileOpensWith("5678"));
    EXPECT_FALSE(fileOpensWith("1234"));
    auto blob = KBCopyPasscodeBlob(0);
    ASSERT_TRUE(blob);
    EXPECT_EQ(*blob, opaque);
    // No new passcode: the plain path takes the passcode away.
    EXPECT_EQ(KBChangeSystemSecret(0, kKBNoUser, bytes("5678"), 4, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(fileOpensWith(""));
}

TEST_F(StashBackupTest, TheForegroundSessionChangesItsOwnBagAndSavesItsEntry) {
    deviceBag("1234");
    int32_t user = 0;
    ASSERT_EQ(oks_bag_create(ks::kBagTypeDevice, -1, bytes("alice"), 5, &user), 0u);
    ASSERT_EQ(oks_bag_set_system(user, 601, bytes("alice"), 5), 0u);
    KBSetForegroundUserID(601);
    EXPECT_EQ(KBChangeSystemSecret(kKBForegroundSessionHandle, 601, bytes("alice"), 5, bytes("alice2"), 6, nullptr), 0);
    auto entry = KBLoadUserKeybag(601);
    ASSERT_TRUE(entry);
    int32_t loaded = 0;
    const Bytes &keys = *(*entry)["KeyBagKeys"].asData();
    ASSERT_EQ(oks_bag_load(keys.data(), keys.size(), &loaded), 0u);
    EXPECT_EQ(oks_unlock_device(loaded, bytes("alice2"), 6), 0u);
    // The device bag kept its passcode.
    EXPECT_TRUE(fileOpensWith("1234"));
}

TEST_F(StashBackupTest, AnEscrowChangeSavesTheDeviceBag) {
    deviceBag("1234");
    int32_t escrow = 0;
    ASSERT_EQ(oks_bag_create(ks::kBagTypeEscrow, 0, bytes("esc"), 3, &escrow), 0u);
    Bytes record;
    ASSERT_EQ(oks_bag_copy_data(escrow, &record), 0u);
    EXPECT_EQ(KBChangeSystemSecretWithEscrow(&record, bytes("bad"), 3, bytes("9999"), 4, false, nullptr), -1);
    EXPECT_TRUE(fileOpensWith("1234"));
    EXPECT_EQ(KBChangeSystemSecretWithEscrow(&record, bytes("esc"), 3, bytes("9999"), 4, true, nullptr), 0);
    EXPECT_TRUE(fileOpensWith("9999"));
}

TEST_F(StashBackupTest, TheHashTakesFileIdentifiersAndTheTestStringOnly) {
    const uint8_t id[8] = {1, 2, 3, 4, 0x10, 0x20, 0x30, 0x40};
    uint32_t a, b;
    std::memcpy(&a, id, 4);
    std::memcpy(&b, id + 4, 4);
    EXPECT_EQ(hash_func(id, 8), a ^ b);
    EXPECT_FALSE(KBBackupCacheCorrupt());
    const char test[] = "%$sniglet^&";
    uint32_t words[3];
    std::memcpy(words, test, 12);
    EXPECT_EQ(hash_func(test, 12), words[0] ^ words[1] ^ words[2]);
    EXPECT_FALSE(KBBackupCacheCorrupt());
    for (size_t length : {size_t{0}, size_t{4}, size_t{12}, size_t{16}}) {
        const uint8_t other[16] = {9};
        EXPECT_EQ(hash_func(other, length), 0u) << length;
        EXPECT_TRUE(KBBackupCacheCorrupt());
        // The next open judges its file by the flag, then clears it.
        const std::string probe = KBBackupCachePath() + ".probe";
        DB *db = open_db(probe, true);
        EXPECT_FALSE(KBBackupCacheCorrupt());
        ASSERT_NE(db, nullptr);
        close_db(db, probe);
    }
    EXPECT_TRUE(log_.contains("IT IS POSSIBLE THE BERKELEY DBs TEST STRING CHANGED!"));
}

TEST_F(StashBackupTest, ABatchKeepsItsGoodRecordsAndStopsAtItsEnd) {
    installDeviceBag();
    storeBatch({record(1, 40), record(2, 80), record(3, 72)});
    EXPECT_TRUE(log_.contains("Found bad key (key data larger than expected) trying to skip"));
    auto first = KBBackupKeyLookup(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, record(1, 40));
    EXPECT_FALSE(KBBackupKeyLookup(2));
    auto third = KBBackupKeyLookup(3);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, record(3, 72));

    // A record that claims more than the batch holds ends the walk; a
    // length that would wrap the arithmetic changes nothing.
    storeBatch({record(4, 8), record(5, 8, 0xFFFFFFF0u)});
    storeBatch({record(6, 8), record(7, 8, 100)});
    EXPECT_TRUE(KBBackupKeyLookup(4));
    EXPECT_TRUE(KBBackupKeyLookup(6));
    EXPECT_FALSE(KBBackupKeyLookup(5));
    EXPECT_FALSE(KBBackupKeyLookup(7));
    // The file is marked clean after every close.
    uint8_t dirty = 9;
    ASSERT_EQ(::getxattr(KBBackupCachePath().c_str(), kBackupKeysDirtyAttribute, &dirty, 1), 1);
    EXPECT_EQ(dirty, 0);
}

// The identifiers a cache file holds, read straight from it.
std::set<uint64_t> storedIdentifiers(const std::string &path) {
    HASHINFO info{};
    info.bsize = 4096;
    info.ffactor = 100;
    info.nelem = 1;
    info.cachesize = 102400;
    info.hash = hash_func;
    std::set<uint64_t> ids;
    DB *db = dbopen(path.c_str(), O_RDONLY, 0600, DB_HASH, &info);
    if (!db) return ids;
    DBT k{}, v{};
    for (int r = db->seq(db, &k, &v, R_FIRST); r == 0; r = db->seq(db, &k, &v, R_NEXT)) {
        uint64_t id = 0;
        for (size_t i = 0; i < k.size; ++i) id = id << 8 | static_cast<const uint8_t *>(k.data)[i];
        ids.insert(id);
    }
    db->close(db);
    return ids;
}

TEST_F(StashBackupTest, ALookupInALongBucketTakesOutItsOwnRecordOnly) {
    installDeviceBag();
    // Identifiers below 2^24 share one bucket: a chain over many pages.
    std::vector<Bytes> batch;
    for (uint64_t id = 0; id < 1500; ++id) batch.push_back(record(id, 8 + id % 64));
    storeBatch(batch);
    const std::vector<uint64_t> taken{0, 1499, 750, 31, 32, 1000};
    for (uint64_t id : taken) {
        auto r = KBBackupKeyLookup(id);
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(*r, record(id, 8 + id % 64)) << id;
        EXPECT_FALSE(KBBackupKeyLookup(id)) << id;
    }
    // On disk once closed: only those records are gone, and the file is
    // marked clean.
    const std::set<uint64_t> left = storedIdentifiers(KBBackupCachePath());
    EXPECT_EQ(left.size(), 1500 - taken.size());
    for (uint64_t id : taken) EXPECT_EQ(left.count(id), 0u) << id;
    uint8_t dirty = 9;
    ASSERT_EQ(::getxattr(KBBackupCachePath().c_str(), kBackupKeysDirtyAttribute, &dirty, 1), 1);
    EXPECT_EQ(dirty, 0);
    // A record stored through an open file is marked dirty while it is
    // open and is on disk once closed.
    DB *db = open_db(KBBackupCachePath(), true);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(::getxattr(KBBackupCachePath().c_str(), kBackupKeysDirtyAttribute, &dirty, 1), 1);
    EXPECT_EQ(dirty, 1);
    uint8_t key[8] = {0, 0, 0, 0, 0, 0, 0x30, 0x39};
    Bytes value(kBackupKeyValueSize, 0);
    DBT k{key, 8}, v{value.data(), value.size()};
    ASSERT_EQ(db->put(db, &k, &v, 0), 0);
    close_db(db, KBBackupCachePath());
    ASSERT_EQ(::getxattr(KBBackupCachePath().c_str(), kBackupKeysDirtyAttribute, &dirty, 1), 1);
    EXPECT_EQ(dirty, 0);
    EXPECT_EQ(storedIdentifiers(KBBackupCachePath()).count(0x3039), 1u);
}

TEST_F(StashBackupTest, AStoredLengthOverItsValueIsCorrupt) {
    installDeviceBag();
    // A value whose own length claims more than the 108 bytes hold.
    DB *db = open_db(KBBackupCachePath(), true);
    ASSERT_NE(db, nullptr);
    uint8_t key[8] = {0, 0, 0, 0, 0, 0, 0, 9};
    Bytes value = record(9, 72);
    value[35] = 73;
    DBT k{key, 8}, v{value.data(), value.size()};
    ASSERT_EQ(db->put(db, &k, &v, 0), 0);
    close_db(db, KBBackupCachePath());
    EXPECT_FALSE(KBBackupKeyLookup(9));
    EXPECT_FALSE(fs::exists(KBBackupCachePath()));
}

// The cache's hash, but taking keys of any length (those it never writes).
uint32_t anyKeyHash(const void *key, size_t length) { return length == 8 || length == 12 ? hash_func(key, length) : 0; }

TEST_F(StashBackupTest, AFailedStoreRemovesTheWholeCacheAndDropsTheRestOfItsBatch) {
    installDeviceBag();
    storeBatch({record(1, 16)});
    ASSERT_EQ(KBBackupSessionStart(), 0);  // an old cache, which a failed store leaves alone
    storeBatch({record(2, 16)});
    // A record the daemon never writes, found when the store rehashes its
    // bucket as the table grows.
    {
        HASHINFO info{};
        info.bsize = 4096;
        info.ffactor = 100;
        info.nelem = 1;
        info.hash = anyKeyHash;
        DB *db = dbopen(KBBackupCachePath().c_str(), O_RDWR, 0600, DB_HASH, &info);
        ASSERT_NE(db, nullptr);
        uint8_t odd[4] = {1, 2, 3, 4};
        uint8_t value[kBackupKeyValueSize] = {};
        DBT k{odd, sizeof odd}, v{value, sizeof value};
        ASSERT_EQ(db->put(db, &k, &v, 0), 0);
        ASSERT_EQ(db->close(db), 0);
    }
    std::vector<Bytes> batch;
    for (uint64_t id = 100; id < 1100; ++id) batch.push_back(record(id, 40));
    storeBatch(batch);
    EXPECT_TRUE(log_.contains("Failed to add key to db, unlinking."));
    EXPECT_FALSE(fs::exists(KBBackupCachePath()));
    EXPECT_FALSE(KBBackupCacheCorrupt());
    EXPECT_FALSE(KBBackupKeyLookup(2));
    EXPECT_FALSE(KBBackupKeyLookup(1099));
    EXPECT_TRUE(KBBackupKeyLookup(1));
    // The next batch makes a new cache.
    storeBatch({record(3, 16)});
    EXPECT_TRUE(KBBackupKeyLookup(3));
}

TEST_F(StashBackupTest, AMissDrainsTheKeyStoreOnceAndAHitTakesTheRecord) {
    deviceBag("");
    EXPECT_EQ(queueBackupKey(77), ks::kKeyStoreNotFound);  // no backup bag registered
    registerBackupBag();
    ASSERT_EQ(queueBackupKey(77), 0u);
    auto r = KBBackupKeyLookup(77);
    ASSERT_TRUE(r);
    ASSERT_GE(r->size(), 36u);
    EXPECT_EQ((*r)[23], 77);
    EXPECT_LE(r->size(), 108u);
    EXPECT_FALSE(KBBackupKeyLookup(77));

    // A record in the old cache only is found there.
    storeBatch({record(5, 16)});
    ASSERT_EQ(KBBackupSessionStart(), 0);
    EXPECT_FALSE(fs::exists(KBBackupCachePath()));
    storeBatch({record(6, 16)});
    // A second start keeps both files as they are.
    ASSERT_EQ(KBBackupSessionStart(), 0);
    EXPECT_TRUE(fs::exists(KBBackupCachePath()));
    EXPECT_TRUE(KBBackupKeyLookup(5));
    EXPECT_TRUE(KBBackupKeyLookup(6));
    EXPECT_EQ(KBBackupSessionStop(), 0);
    EXPECT_FALSE(fs::exists(KBBackupCacheOldPath()));
    EXPECT_EQ(KBBackupSessionStop(), 0);
}

TEST_F(StashBackupTest, ABackupBagIsKeptInTheBagFileAndDroppingItEmptiesTheCache) {
    deviceBag("");
    registerBackupBag();
    auto blob = KBCopyBackupBlob(0);
    ASSERT_TRUE(blob && blob->isData());
    storeBatch({record(1, 16)});
    ASSERT_TRUE(fs::exists(KBBackupCachePath()));
    EXPECT_EQ(KBRegisterBackupBag(nullptr, nullptr, 0), 0);
    EXPECT_FALSE(KBCopyBackupBlob(0));
    EXPECT_FALSE(fs::exists(KBBackupCachePath()));
    // Bytes that are no bag are refused before the key store registers anything.
    const Bytes junk{1, 2, 3};
    EXPECT_EQ(KBRegisterBackupBag(&junk, nullptr, 0), -1);
    EXPECT_TRUE(log_.contains("Can't read OTA Backup bag"));
}

TEST_F(StashBackupTest, ADamagedCacheSurvivesUntilTheFirstUnlock) {
    deviceBag("1234");
    // A boot: the bag loaded again, locked and not yet unlocked.
    auto saved = KBLoadSystemKeyBag();
    const Bytes &keys = *(*saved)["KeyBagKeys"].asData();
    int32_t handle = 0;
    ASSERT_EQ(oks_bag_load(keys.data(), keys.size(), &handle), 0u);
    ASSERT_EQ(oks_bag_set_system(handle, 0, nullptr, 0), 0u);
    {
        std::ofstream(KBBackupCachePath()) << "not a database at all, just some bytes";
    }
    ASSERT_EQ(ks::setProtectionClassOfPath(KBBackupCachePath(), ks::kProtectionClassC), 0);
    storeBatch({record(1, 16)});
    EXPECT_EQ(corvel::testing::readFile(KBBackupCachePath()), "not a database at all, just some bytes");

    ASSERT_EQ(oks_unlock_device(0, bytes("1234"), 4), 0u);
    storeBatch({record(1, 16)});
    EXPECT_TRUE(log_.contains("db verification failed again, I give up"));
    EXPECT_TRUE(KBBackupKeyLookup(1));
}

// The class a cache file had before a lookup opens it; none: no attribute.
int classOf(const std::string &path) {
    int cls = -1;
    return ks::getProtectionClassOfPath(path, &cls) == 0 ? cls : -1;
}

TEST_F(StashBackupTest, ALookupGivesTheCacheClassCWhateverClassItHad) {
    installDeviceBag();
    for (const std::optional<int> had : {std::optional<int>{}, std::optional<int>{ks::kProtectionClassB},
                                         std::optional<int>{4}, std::optional<int>{ks::kProtectionClassC}}) {
        const std::string name = had ? std::to_string(*had) : "none";
        storeBatch({record(7, 16)});
        if (had)
            ASSERT_EQ(ks::setProtectionClassOfPath(KBBackupCachePath(), *had), 0) << name;
        else
            ASSERT_TRUE(::removexattr(KBBackupCachePath().c_str(), ks::kProtectionClassAttribute) == 0 ||
                        errno == ENODATA)
                << name;
        EXPECT_TRUE(KBBackupKeyLookup(7)) << name;
        EXPECT_EQ(classOf(KBBackupCachePath()), ks::kProtectionClassC) << name;
        EXPECT_FALSE(KBBackupKeyLookup(7)) << name;
    }
}

TEST_F(StashBackupTest, BeforeTheFirstUnlockALookupLeavesTheCacheAlone) {
    deviceBag("1234");
    storeBatch({record(1, 16), record(2, 16)});
    // A boot: the bag loaded again, locked and not yet unlocked.
    auto saved = KBLoadSystemKeyBag();
    const Bytes &keys = *(*saved)["KeyBagKeys"].asData();
    int32_t handle = 0;
    ASSERT_EQ(oks_bag_load(keys.data(), keys.size(), &handle), 0u);
    ASSERT_EQ(oks_bag_set_system(handle, 0, nullptr, 0), 0u);
    // Already class C, and of class D until the lookup gives it class C.
    EXPECT_FALSE(KBBackupKeyLookup(1));
    ASSERT_EQ(ks::setProtectionClassOfPath(KBBackupCachePath(), 4), 0);
    EXPECT_FALSE(KBBackupKeyLookup(2));
    EXPECT_EQ(classOf(KBBackupCachePath()), ks::kProtectionClassC);

    ASSERT_EQ(oks_unlock_device(0, bytes("1234"), 4), 0u);
    EXPECT_EQ(storedIdentifiers(KBBackupCachePath()), (std::set<uint64_t>{1, 2}));
    EXPECT_TRUE(KBBackupKeyLookup(1));
    EXPECT_TRUE(KBBackupKeyLookup(2));
}

TEST_F(StashBackupTest, AStashLeavesItsRestoreBagForOneLoad) {
    deviceBag("1234");
    EXPECT_FALSE(KBStashLoad());
    EXPECT_NE(KBStashCreate(0, bytes("0000"), 4, 0), 0);
    EXPECT_FALSE(KBStashLoad());
    EXPECT_EQ(KBStashCreate(0, bytes("1234"), 4, 1), 0);
    EXPECT_TRUE(log_.contains("Keybag not bound to SE - not Authorizing"));
    EXPECT_EQ(KBStashVerify(0), 1);
    EXPECT_EQ(KBStashCommit(0), 0);
    auto bag = KBStashLoad();
    ASSERT_TRUE(bag);
    int32_t handle = 0;
    EXPECT_EQ(oks_bag_load(bag->data(), bag->size(), &handle), 0u);
    EXPECT_FALSE(KBStashLoad());
    EXPECT_EQ(KBStashDestroy(), 0);
    EXPECT_EQ(KBStashVerify(0), 0);
    // A restore bag too large for any key store structure is not read.
    std::ofstream(platform::paths::resolve(kOKSRestoreBagPath)) << std::string(kRestoreBagLimit + 1, 'x');
    EXPECT_FALSE(KBStashLoad());
}

TEST_F(StashBackupTest, AGenerationChangeMapsTheKeyStoresAnswers) {
    // No device bag at all.
    EXPECT_EQ(KBChangeClassKeysGeneration(0, bytes("1234"), 4, 1), -1000);
    deviceBag("1234");
    EXPECT_EQ(KBChangeClassKeysGeneration(0, bytes("1234"), 4, 1), 0);
    EXPECT_TRUE(log_.contains("Starting transition to new system bag at handle"));
    EXPECT_TRUE(fileOpensWith("1234"));
    EXPECT_EQ(oks_unlock_device(0, bytes("1234"), 4), 0u);
    EXPECT_EQ(KBChangeClassKeysGeneration(0, bytes("0000"), 4, 0), -3);
    for (uint32_t i = 0; i < ks::KeyStore::kFreeAttempts; ++i) KBChangeClassKeysGeneration(0, bytes("0000"), 4, 0);
    EXPECT_EQ(KBChangeClassKeysGeneration(0, bytes("1234"), 4, 0), -13);
}

TEST_F(StashBackupTest, KeyRollingIsTheFirmwareVariable) {
    EXPECT_EQ(KBKeyRollingInProgress(), 0);
    ASSERT_EQ(setNVRam("enable-backstepd-dev1", "1"), 0);
    EXPECT_EQ(KBKeyRollingInProgress(), 1);
    registry_->cancel();
    registry_.reset();
    EXPECT_EQ(KBKeyRollingInProgress(), 2);
}

TEST_F(StashBackupTest, ANonZeroDebugMaskSilencesTheReportsButItsOwn) {
    EXPECT_EQ(QuillanDebugWithDebugMask(-1), 0);
    EXPECT_EQ(KBQuillanDebugMask(), ~uint64_t{0});
    EXPECT_TRUE(log_.contains("Quillan Debug changed from 0x0 to 0xffffffffffffffff"));
    EXPECT_TRUE(log_.contains("posted -1 to com.ovrin.mobile.protclassd.quillan.debug"));
    EXPECT_EQ(KBPostQuillanTally(kQuillanRecoveryRequiredMetric, 1, 0, 5), -1);
    QuillanDebugWithDebugMask(0);
    EXPECT_EQ(KBPostQuillanTally(kQuillanRecoveryRequiredMetric, 1, 0, 5), 0);
}

TEST_F(StashBackupTest, TheRecoveryValueOfAFailedChangePacksItsParts) {
    KBSEChangeFailure f{10, 0x1234507, 0x6A82, false};
    EXPECT_EQ(KBSEChangeRecoveryValue(f), uint64_t{0x0A6A82070103});
    for (int step : {2, 3, 4, 6, 7, 8, 9, 10}) {
        f.step = step;
        EXPECT_EQ(KBSEChangeRecoveryValue(f) >> 40, static_cast<uint64_t>(step));
    }
}

}  // namespace
