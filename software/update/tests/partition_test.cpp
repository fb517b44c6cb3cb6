// The partition library: geometry, table changes, the GPT form with its
// checksums, and the preflight on a file-backed VPTM disk and on an OVFS
// container, with the device registry serving the storage's tree.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "platform/devreg/server/daemon.h"
#include "platform/volume/snapshots.h"
#include "platform/volume/storage.h"
#include "platform/volume/volume.h"
#include "software/update/partition.h"
#include "tests/support/test_support.h"

namespace {

using namespace software::update;
using platform::Value;

constexpr uint32_t kBlock = 4096;

GptEntry entry(const char *name, uint64_t first, uint64_t blocks, uint8_t id) {
    GptEntry e;
    e.firstLba = first;
    e.lastLba = first + blocks - 1;
    e.uniqueGuid[0] = id;
    for (int i = 0; name[i]; ++i) e.name[i] = uint16_t(name[i]);
    return e;
}

struct Layout {
    GptHeader header;
    GptEntry entries[kVptmMaxEntries];
};

Layout layout(std::initializer_list<GptEntry> list, uint64_t firstUsable = 10, uint64_t lastUsable = 1000) {
    Layout l;
    l.header.firstUsable = firstUsable;
    l.header.lastUsable = lastUsable;
    int i = 0;
    for (const auto &e : list) l.entries[i++] = e;
    l.header.entryCount = uint32_t(i);
    return l;
}

TEST(PartitionGeometryTest, MediaLimitsAndChunks) {
    MediaGeometry g;
    EXPECT_EQ(vpartmInitMediaGeometry(nullptr, 1 << 30, 4096), -1);
    EXPECT_EQ(vpartmInitMediaGeometry(&g, uint64_t(1) << 42, 4096), -1);
    EXPECT_EQ(vpartmInitMediaGeometry(&g, 1 << 30, 2048), -1);
    EXPECT_EQ(vpartmInitMediaGeometry(&g, 1 << 30, 32768), -1);
    ASSERT_EQ(vpartmInitMediaGeometry(&g, uint64_t(1) << 30, 4096), 0);
    EXPECT_EQ(g.blockShift, 12u);
    EXPECT_EQ(g.chunkSize, uint64_t(1) << 20);  // the smallest power of two not below size / 1024
    EXPECT_EQ(g.chunkCount, 1024u);
    EXPECT_EQ(g.usableSize, (1024u - 8) * (uint64_t(1) << 20));
    ASSERT_EQ(vpartmInitMediaGeometry(&g, (uint64_t(1) << 30) + 1, 4096), 0);
    EXPECT_EQ(g.chunkSize, uint64_t(1) << 21);
}

TEST(PartitionTableTest, AdjustCreatesResizesAndDeletes) {
    MediaGeometry g;
    ASSERT_EQ(vpartmInitMediaGeometry(&g, uint64_t(1) << 30, kBlock), 0);

    // Growing the first entry moves the next one up behind it.
    Layout l = layout({entry("System", 10, 100, 1), entry("Data", 110, 200, 2)});
    ASSERT_EQ(vpartmAdjustPartition(&g, &l.header, l.entries, 0, 150 * kBlock - 1), 0);
    EXPECT_EQ(l.entries[0].lastLba, 159u);
    EXPECT_EQ(l.entries[1].firstLba, 160u);
    EXPECT_EQ(l.entries[1].lastLba, 359u);

    // A new entry goes last, named "New", of the HFS Plus type.
    ASSERT_EQ(vpartmAdjustPartition(&g, &l.header, l.entries, 2, 10 * kBlock), 0);
    EXPECT_EQ(l.header.entryCount, 3u);
    EXPECT_EQ(l.entries[2].firstLba, 360u);
    EXPECT_EQ(l.entries[2].lastLba, 369u);
    EXPECT_EQ(l.entries[2].name[0], 'N');
    EXPECT_EQ(l.entries[2].typeGuid[1], 0x53);

    // Size 0 removes it; the slot is zeroed.
    ASSERT_EQ(vpartmAdjustPartition(&g, &l.header, l.entries, 0, 0), 0);
    EXPECT_EQ(l.header.entryCount, 2u);
    EXPECT_EQ(l.entries[0].uniqueGuid[0], 2);
    EXPECT_EQ(l.entries[0].firstLba, 10u);
    EXPECT_EQ(l.entries[2].lastLba, 0u);

    struct Refusal {
        const char *name;
        int index;
        uint64_t size;
    } refusals[] = {
        {"past the count", 3, kBlock},
        {"a zero-sized new entry", 2, 0},
        {"a layout past the last usable block", 0, 2000 * uint64_t(kBlock)},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.name);
        Layout before = l;
        EXPECT_EQ(vpartmAdjustPartition(&g, &before.header, before.entries, r.index, r.size), -1);
    }
    Layout full = layout({entry("a", 10, 1, 1), entry("b", 11, 1, 2), entry("c", 12, 1, 3), entry("d", 13, 1, 4),
                          entry("e", 14, 1, 5), entry("f", 15, 1, 6), entry("g", 16, 1, 7), entry("h", 17, 1, 8)});
    EXPECT_EQ(vpartmAdjustPartition(&g, &full.header, full.entries, 8, kBlock), -1);
}

TEST(PartitionTableTest, TheGptFormCarriesBothChecksums) {
    Layout l = layout({entry("System", 10, 100, 1), entry("Data", 110, 200, 2)});
    uint8_t header[kGptHeaderSize], table[kGptTableSize];
    gpt_encode(l.header, l.entries, header, table);
    GptHeader h;
    GptEntry e[kVptmMaxEntries];
    ASSERT_TRUE(gpt_decode(header, sizeof header, table, sizeof table, &h, e));
    EXPECT_EQ(h.entryCount, 2u);
    EXPECT_EQ(e[1].firstLba, 110u);
    EXPECT_EQ(h.entriesCrc, uint32_t(crc32(0, table, 2 * kGptEntrySize)));

    auto restamp = [](uint8_t *hb) {
        std::memset(hb + 16, 0, 4);
        const uint32_t c = uint32_t(crc32(0, hb, kGptHeaderSize));
        for (int i = 0; i < 4; ++i) hb[16 + i] = uint8_t(c >> (8 * i));
    };
    struct Fault {
        const char *name;
        std::function<void(uint8_t *hb, uint8_t *tb)> spoil;
    } faults[] = {
        {"bad signature", [&](uint8_t *hb, uint8_t *) { hb[0] = 'X', restamp(hb); }},
        {"bad header checksum", [](uint8_t *hb, uint8_t *) { hb[40] ^= 1; }},
        {"bad table checksum", [](uint8_t *, uint8_t *tb) { tb[33] ^= 1; }},
        {"nine entries", [&](uint8_t *hb, uint8_t *) { hb[80] = 9, restamp(hb); }},
        {"entries of 256 bytes", [&](uint8_t *hb, uint8_t *) { hb[84] = 0, hb[85] = 1, restamp(hb); }},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.name);
        uint8_t hb[kGptHeaderSize], tb[kGptTableSize];
        std::memcpy(hb, header, sizeof hb);
        std::memcpy(tb, table, sizeof tb);
        f.spoil(hb, tb);
        EXPECT_FALSE(gpt_decode(hb, sizeof hb, tb, sizeof tb, &h, e));
    }
}

// A storage record and the registry serving its tree, in this process.
class PartitionDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_partition_logging_function([this](const std::string &m) {
            std::lock_guard lock(mutex_);
            log_ += m + "\n";
        });
    }
    void TearDown() override {
        if (registry_) registry_->cancel();
        set_partition_logging_function(nullptr);
    }
    void serveRegistry() {
        platform::Error error;
        registry_ = platform::devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry_) << error.description();
    }
    // disk0s1 managed by VPTM, with the table given.
    void makeVptmDisk(Layout l) {
        Value::Dictionary record = platform::volume::defaultStorageRecord();
        record["Container"] = Value("");
        record["Volumes"] = Value(Value::Dictionary{});
        record["Disks"] = Value(Value::Dictionary{{"disk0", Value(uint64_t(1100))}, {"disk0s1", Value(uint64_t(1024))}});
        record["Partitions"] = Value(Value::Dictionary{
            {"disk0s1", Value(Value::Dictionary{{"Name", Value("VPTM")},
                                                {"Content Hint", Value("VirtualPartitionManager_Media")}})}});
        ASSERT_TRUE(platform::volume::setStorageRecord(record));
        const int fd = platform::volume::openDevice("/dev/rdisk0s1", O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> blocks(3 * kBlock, 0);
        const uint32_t label = kVptmLabel;
        for (int i = 0; i < 4; ++i) blocks[kVptmLabelOffset + i] = uint8_t(label >> (8 * i));
        gpt_encode(l.header, l.entries, blocks.data() + kBlock, blocks.data() + 2 * kBlock);
        ASSERT_EQ(::pwrite(fd, blocks.data(), blocks.size(), 0), ssize_t(blocks.size()));
        ::close(fd);
    }
    Layout readDisk() {
        Layout l;
        const int fd = platform::volume::openDevice("/dev/rdisk0s1", O_RDONLY);
        std::vector<uint8_t> blocks(2 * kBlock);
        EXPECT_EQ(::pread(fd, blocks.data(), blocks.size(), kBlock), ssize_t(blocks.size()));
        ::close(fd);
        EXPECT_TRUE(gpt_decode(blocks.data(), kBlock, blocks.data() + kBlock, kBlock, &l.header, l.entries));
        return l;
    }
    bool logged(const std::string &what) {
        std::lock_guard lock(mutex_);
        return log_.find(what) != std::string::npos;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::devreg::server::Daemon> registry_;
    std::mutex mutex_;
    std::string log_;
};

TEST_F(PartitionDiskTest, OvfsMediaProbesAndLeavesTheTableAlone) {
    serveRegistry();
    ASSERT_TRUE(_probe_media());
    const ProbeResults probe = probe_results();
    EXPECT_TRUE(probe.isOvfs);
    EXPECT_EQ(probe.ovfsContainer, "/dev/disk0s1");
    EXPECT_EQ(probe.system, "/dev/disk0s1s1");
    EXPECT_EQ(probe.data, "/dev/disk0s1s2");
    EXPECT_EQ(probe.update, "");
    EXPECT_TRUE(is_storage_ovfs());
    EXPECT_EQ(maximize_data_partition("/private/var"), 0);
    EXPECT_EQ(delete_update_partition("/var/DiroziDurevivoDerazi/mnt2"), 0);
    EXPECT_TRUE(logged("media is ovfs formatted"));
}

TEST_F(PartitionDiskTest, WithoutDisk0EveryRoleIsEmpty) {
    Value::Dictionary record = platform::volume::defaultStorageRecord();
    ASSERT_TRUE(platform::volume::setStorageRecord(record));
    // No registry serving: there is no "disk0" to find.
    ASSERT_TRUE(_probe_media());
    EXPECT_TRUE(logged("unable to find service for disk0"));
    const ProbeResults probe = probe_results();
    EXPECT_FALSE(probe.isOvfs);
    EXPECT_EQ(probe.system, "");
    EXPECT_EQ(probe.wholeDisk, "/dev/disk0");
}

TEST_F(PartitionDiskTest, VptmDiskDeletesTheUpdatePartitionAndKnowsWhenDataIsAtItsLargest) {
    // The disk is full: System, Data and Update use every usable block.
    makeVptmDisk(layout({entry("System", 10, 100, 1), entry("Data", 110, 841, 2), entry("Update", 951, 50, 3)}));
    serveRegistry();
    ASSERT_TRUE(_probe_media());
    EXPECT_FALSE(probe_results().isOvfs);
    EXPECT_EQ(probe_results().wholeDisk, "/dev/disk0s1");

    uint64_t overflow = 0;
    EXPECT_EQ(adjust_partition_preflight(kRoleData, ~uint64_t(0), &overflow, "/private/var"), 1);
    EXPECT_EQ(~overflow + 1, 841u * kBlock);  // the complement is the largest size that fits
    EXPECT_EQ(adjust_partition_preflight(kRoleScratch, 0, &overflow, nullptr), 1);
    EXPECT_TRUE(logged("deletion of partition 4 disallowed"));

    ASSERT_EQ(delete_update_partition("/var/DiroziDurevivoDerazi/mnt2"), 0);
    Layout after = readDisk();
    ASSERT_EQ(after.header.entryCount, 2u);
    EXPECT_EQ(after.entries[1].uniqueGuid[0], 2);
    EXPECT_TRUE(logged("Wrote GPT header back to disk"));
    EXPECT_EQ(delete_update_partition("/var/DiroziDurevivoDerazi/mnt2"), 0);
    EXPECT_TRUE(logged("update partition does not exist"));

    // Now there is room, but an unmounted data volume cannot be grown.
    EXPECT_EQ(maximize_data_partition("/private/var"), 1);
    EXPECT_TRUE(logged("maximizing data partition to"));
    EXPECT_TRUE(logged("filesystem must be mounted"));
}

TEST_F(PartitionDiskTest, DataAlreadyAtItsLargestIsNoChange) {
    makeVptmDisk(layout({entry("System", 10, 100, 1), entry("Data", 110, 891, 2)}));
    serveRegistry();
    EXPECT_EQ(maximize_data_partition("/private/var"), 0);
    EXPECT_TRUE(logged("no change in size"));
}

TEST_F(PartitionDiskTest, AVptmDiskWithABrokenTableIsRefused) {
    Layout l = layout({entry("System", 10, 100, 1), entry("Update", 110, 50, 3)});
    makeVptmDisk(l);
    const int fd = platform::volume::openDevice("/dev/rdisk0s1", O_RDWR);
    const uint8_t spoil = 0xFF;
    ASSERT_EQ(::pwrite(fd, &spoil, 1, 2 * kBlock + 40), 1);  // the table no longer matches its checksum
    ::close(fd);
    serveRegistry();
    EXPECT_EQ(delete_update_partition("/var/DiroziDurevivoDerazi/mnt2"), 1);
    EXPECT_TRUE(logged("are not valid"));
}

TEST_F(PartitionDiskTest, AMountedDataVolumeIsGrownIntoTheFreeBlocks) {
    // Data (unique GUID 02000000-…) is mounted as HFS; 100 blocks are free behind it.
    Layout l = layout({entry("System", 10, 100, 1), entry("Data", 110, 791, 2)});
    makeVptmDisk(l);
    Value::Dictionary record = platform::volume::copyStorageRecord();
    Value partitions = record["Partitions"];
    partitions.set("disk0s3", Value(Value::Dictionary{{"Name", Value("Data")},
                                                      {"UUID", Value("00000002-0000-0000-0000-000000000000")}}));
    record["Partitions"] = partitions;
    Value disks = record["Disks"];
    disks.set("disk0s3", Value(uint64_t(16)));
    record["Disks"] = disks;
    ASSERT_TRUE(platform::volume::setStorageRecord(record));
    ASSERT_EQ(platform::volume::mountVolume("/dev/disk0s3", "/mnt/data", "hfs"), 0);
    serveRegistry();

    // As osrefreshcleaner runs it: the other volumes stay mounted.
    unmount_all_partitions_when_resizing(false);
    const int grown = maximize_data_partition("/mnt/data");
    unmount_all_partitions_when_resizing(true);
    ASSERT_EQ(grown, 0) << log_;
    EXPECT_TRUE(logged("matched 00000002-0000-0000-0000-000000000000 on"));
    const Layout after = readDisk();
    EXPECT_EQ(after.entries[1].lastLba - after.entries[1].firstLba + 1, 891u);
    const auto resizes = platform::volume::copyFileSystemResizes();
    ASSERT_EQ(resizes.size(), 1u);
    EXPECT_EQ(resizes[0].second, 891u * kBlock);
    EXPECT_TRUE(logged("expanding HFS filesystem on"));
}

}  // namespace
