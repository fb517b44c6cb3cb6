// Room for an update's preparation on the data volume: one purge when short.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "platform/cachedelete/cache_delete.h"
#include "platform/devreg/server/daemon.h"
#include "platform/freespace/free_space.h"
#include "platform/paths/paths.h"
#include "platform/volume/storage.h"
#include "software/update/size_estimation.h"
#include "software/update/update_ipc.h"
#include "tests/support/hfs_image_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace software::update;

// With free space capped at 1000, each case states what is required and what should come back:
// success, the shortfall and the number of purges. The purge frees nothing, so a short case stays
// short after its one sweep. For 1500 the shortfall is 1500 - 1000 = 500, which is asked of the
// service once and then reported in both the out value and the error text.
TEST(PreparationSpaceTest, SweepsOnceWhenShortAndReportsWhatIsMissing) {
    corvel::testing::TempRoot root;
    std::filesystem::create_directories(root.resolve(kDataVolumePath));
    // Both are atomic because the purge callback writes them and the test body reads them, so the
    // test does not depend on which thread the service calls back on.
    std::atomic<int> purges{0};
    std::atomic<uint64_t> asked{0};
    // A daemon of the cache-delete service that frees nothing.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                {{platform::cachedelete::kControlEntitlement, platform::Value(true)}}}}));
    // The callback holds references to purges and asked. The daemon is declared after them and so
    // is destroyed before them.
    auto daemon = platform::cachedelete::registerService("com.ovrin.test.update-sweep", nullptr,
                                                         [&](int64_t bytes, int urgency) {
                                                             ++purges;
                                                             asked = uint64_t(bytes);
                                                             EXPECT_EQ(urgency, kPurgeUrgency);
                                                             // Zero bytes freed means the sweep cannot turn the
                                                             // 1500 case into a success.
                                                             return int64_t(0);
                                                         });
    ASSERT_TRUE(daemon);
    // The cap replaces the machine's real free space, so the boundary case of exactly 1000 is the
    // same wherever the test runs. It outlives this scope, so the last line has to lift it.
    platform::freespace::setTestCap(1000);
    struct Case {
        int64_t required;
        bool ok;
        int64_t missing;
        int purges;
    } cases[] = {
        {10, true, 0, 0},
        {1000, true, 0, 0},  // exactly what is free: no purge
        {1500, false, 500, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.required);
        purges = 0;
        // Starting at -1 shows that a successful call writes 0 itself and does not leave the out
        // value alone.
        int64_t missing = -1;
        std::optional<platform::Error> error;
        EXPECT_EQ(ensure_preparation_space(c.required, &missing, &error), c.ok);
        EXPECT_EQ(missing, c.missing);
        EXPECT_EQ(purges, c.purges);
        if (c.ok) continue;
        // Compared only when the call failed: nothing is purged in the other cases, so asked would
        // still hold its earlier value.
        EXPECT_EQ(asked, uint64_t(c.missing));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), kUpdateErrorDomain);
        EXPECT_EQ(error->code(), kUpdateErrorNoSpace);
        EXPECT_EQ(error->localizedDescription(),
                  "There is not enough space to proceed with the update. 500 is required");
    }
    std::optional<platform::Error> error;
    // 10 would fit under the cap, so the refusal comes from the null out pointer alone. It is
    // reported in the POSIX domain, not the update domain used for lack of space.
    EXPECT_FALSE(ensure_preparation_space(10, nullptr, &error));
    EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain);
    platform::freespace::setTestCap(std::nullopt);
}

using platform::Value;
// Both units are 64-bit so that products such as 15 * kGiB, about 16.1 billion, do not overflow a
// 32-bit int.
constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int64_t kGiB = int64_t(1) << 30;

// The disk size is cut down to whole GiB and compared with the table's keys. 15.5 GiB counts as
// 15, which is 7 from "8" and 1 from "16", so the 300 MiB entry is taken. An entry whose value is
// not a number is passed over even if its key is closer, and a padding that cannot be expressed in
// bytes gives 0. As 2^43 MiB is 2^63 bytes, it is just past the int64 maximum of 2^63 - 1.
TEST(ApplySizeTest, PaddingIsTheClosestCapacitysEntry) {
    const Value table(Value::Dictionary{
        {"SystemPartitionPadding", Value(Value::Dictionary{{"8", Value(int64_t(200))}, {"16", Value(int64_t(300))}})}});
    struct Case {
        const char *name;
        Value properties;
        int64_t diskBytes;
        int64_t padding;
    } cases[] = {
        {"15.5 GiB is 15 GB: 16 is closest", table, 15 * kGiB + kGiB / 2, 300 * kMiB},
        // Both 4 away: the entry read later ("8" after "16") wins.
        {"12 GB", table, 12 * kGiB, 200 * kMiB},
        {"a first entry that is no number",
         Value(Value::Dictionary{{"SystemPartitionPadding",
                                  Value(Value::Dictionary{{"16", Value("300")}, {"8", Value(int64_t(200))}})}}),
         15 * kGiB, 200 * kMiB},
        {"no table", Value(Value::Dictionary{}), 15 * kGiB, 0},
        {"a padding past what bytes hold",
         Value(Value::Dictionary{{"SystemPartitionPadding", Value(Value::Dictionary{{"16", Value(kMaxMiB + 1)}})}}),
         15 * kGiB, 0},
        {"a padding of 2^43 MiB, one byte past what bytes hold",
         Value(Value::Dictionary{{"SystemPartitionPadding", Value(Value::Dictionary{{"16", Value(int64_t(1) << 43)}})}}),
         15 * kGiB, 0},
        {"the largest padding bytes hold",
         Value(Value::Dictionary{{"SystemPartitionPadding", Value(Value::Dictionary{{"16", Value(kMaxMiB)}})}}),
         15 * kGiB, kMaxMiB * kMiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(padding_for_disk_size(c.properties, c.diskBytes), c.padding);
    }
}

// Without an entry in the properties the extras are the sum of the fixed parts: 25 + 1 + 80 + 5 +
// 5 + 5 = 121 MiB. The description lists the same parts, so changing one means changing both
// expectations.
TEST(ApplySizeTest, ExtrasAndTheConversionAllowance) {
    int64_t bytes = 0;
    std::string description;
    ASSERT_TRUE(RCGetSystemPartitionExtrasSizeForDevice(nullptr, Value(Value::Dictionary{}), &bytes, &description));
    EXPECT_EQ(bytes, 121 * kMiB);
    EXPECT_EQ(description, "25 Mb for OVFS padding + 1 Mb for Restore Log + 80 Mb for Baseband FW + 5 Mb for "
                           "Calibration Data + 5 Mb for KCP FW + 5 MB of wiggle room.");
    ASSERT_TRUE(RCGetSystemPartitionExtrasSizeForDevice(
        nullptr, Value(Value::Dictionary{{"SystemFirmwareExtrasSize", Value(int64_t(50))}}), &bytes, &description));
    // The entry replaces the built-in sum and is not added to it: 50, not 171.
    EXPECT_EQ(bytes, 50 * kMiB);
    // Without somewhere to put the size the call fails; the device argument is null in the
    // successful calls too.
    EXPECT_FALSE(RCGetSystemPartitionExtrasSizeForDevice(nullptr, Value(Value::Dictionary{}), nullptr, nullptr));
    // An estimate below 500 MiB gets 10 MiB on top and one of 500 or more is left as it is. The
    // result therefore does not rise steadily: 499 becomes 509 while 500 stays 500.
    EXPECT_EQ(conversion_estimate_with_allowance(499 * kMiB), 509 * kMiB);
    EXPECT_EQ(conversion_estimate_with_allowance(500 * kMiB), 500 * kMiB);
}

// The facts are, in order: OVFS or not, padding already reserved or not, block size, total blocks
// and free blocks. 256000 blocks of 4096 bytes are exactly 1000 MiB, so the first case gives 2000
// - 300 - 1000 = 700 MiB. OVFS subtracts total minus free blocks, while HFS ignores the free
// count. The last volume holds 4000 MiB, and the result stops at 0 instead of going negative.
TEST(ApplySizeTest, WhatTheSystemVolumeAlreadyHoldsIsCountedOff) {
    const int64_t need = 2000 * kMiB, padding = 300 * kMiB;
    struct Case {
        const char *name;
        SystemVolumeFacts facts;
        int64_t apply;
    } cases[] = {
        {"OVFS, reserved: the padding is not needed", {true, true, 4096, 256000, 0}, need - padding - 1000 * kMiB},
        {"OVFS, not reserved yet", {true, false, 4096, 256000, 0}, need - 1000 * kMiB},
        {"OVFS counts used blocks only", {true, false, 4096, 512000, 256000}, need - 1000 * kMiB},
        {"HFS counts the whole partition", {false, false, 4096, 256000, 200000}, need - 1000 * kMiB},
        {"a volume larger than needed", {false, false, 4096, 1024000, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply_size_from(need, padding, c.facts), c.apply);
    }
}

// A minimum that is absent, not a number, negative or too large for bytes gives the same EINVAL
// and text, so callers cannot tell these apart. Null properties have a message of their own.
TEST(ApplySizeTest, PropertiesThatCannotBeSizedAreRefused) {
    corvel::testing::TempRoot root;
    int64_t apply = 0;
    std::optional<platform::Error> error;
    EXPECT_FALSE(calculate_apply_size(nullptr, &apply, &error));
    EXPECT_EQ(error->localizedDescription(), "missing assetprops dictionary");
    for (const Value &minimum :
         {Value(), Value("12"), Value(kMaxMiB + 1), Value(int64_t(1) << 43), Value(int64_t(-1))}) {
        Value properties(Value::Dictionary{});
        // A null Value stands for the case without the entry: the key is left out, not set to
        // null.
        if (!minimum.isNull()) properties.set("MinimumSystemPartition", minimum);
        // Cleared on each pass so that an error left by the previous minimum cannot satisfy the
        // assertion below.
        error.reset();
        EXPECT_FALSE(calculate_apply_size(&properties, &apply, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), EINVAL);
        EXPECT_EQ(error->localizedDescription(), "assetprops dictionary has no MinimumSystemPartition entry");
    }
    // The largest sizes each fit, their sum does not.
    Value huge(Value::Dictionary{{"MinimumSystemPartition", Value(kMaxMiB)}, {"SystemFirmwareExtrasSize", Value(kMaxMiB)}});
    error.reset();
    EXPECT_FALSE(calculate_apply_size(&huge, &apply, &error));
    // Each size passes its own range check, so only the check on the addition can catch this. The
    // code differs from the EINVAL of a bad entry.
    EXPECT_EQ(error->code(), EOVERFLOW);
    error.reset();
    // The installation check refuses null properties with the update component's own bad-request
    // code, not with the EINVAL used for unusable entries.
    EXPECT_FALSE(ensure_installation_space(nullptr, &apply, &error));
    EXPECT_EQ(error->code(), kUpdateErrorBadRequest);
}

TEST(ApplySizeTest, OnlyAMissingReservationFileIsAbsent) {
    corvel::testing::TempRoot root;
    std::filesystem::create_directories(root.resolve("/private/var"));
    EXPECT_FALSE(overprovisioning_file_present());
    // An empty file is enough: presence is what counts, not content.
    ASSERT_TRUE(platform::paths::writeFileWhole(root.resolve(kOverprovisioningFile), ""));
    EXPECT_TRUE(overprovisioning_file_present());
    // A data volume that is a file: the test fails, not with "missing", so it counts as present.
    std::filesystem::remove_all(root.resolve("/private/var"));
    ASSERT_TRUE(platform::paths::writeFileWhole(root.resolve("/private/var"), ""));
    // Looking up a path below a regular file fails with ENOTDIR, not ENOENT, and only the latter
    // means the file is absent.
    EXPECT_TRUE(overprovisioning_file_present());
}

// The registry serving the storage's tree in this process.
class StorageTreeTest : public ::testing::Test {
  protected:
    // The record goes in before the daemon is created, so the registry comes up with the test's
    // storage already in place. Tests finish changing their record before calling this.
    void serve(const Value::Dictionary &record) {
        ASSERT_TRUE(platform::volume::setStorageRecord(record));
        platform::Error error;
        registry_ = platform::devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(registry_) << error.description();
    }
    void TearDown() override {
        // The pointer is still null if a test stopped before serve() or the daemon could not be
        // created.
        if (registry_) registry_->cancel();
    }
    // Declared before the registry, so the temporary root is destroyed after it.
    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::devreg::server::Daemon> registry_;
};

TEST_F(StorageTreeTest, PaddingFollowsDisk0sSize) {
    Value::Dictionary record = platform::volume::defaultStorageRecord();
    // The nested dictionary is copied out, changed and put back below; changing the copy alone
    // would leave the record as it was.
    Value disks = record["Disks"];
    // Disk sizes in the record are counted in 4096-byte blocks: 15.5 GiB is 4063232 of them. The
    // size then takes the same route as the first padding case, down to 15 and on to the "16"
    // entry.
    disks.set("disk0", Value(uint64_t(15 * kGiB + kGiB / 2) / 4096));
    record["Disks"] = disks;
    serve(record);
    const Value table(Value::Dictionary{
        {"SystemPartitionPadding", Value(Value::Dictionary{{"8", Value(int64_t(200))}, {"16", Value(int64_t(300))}})}});
    EXPECT_EQ(system_partition_padding(table), 300 * kMiB);
    int64_t bytes = -1;
    ASSERT_TRUE(estimate_conversion_metadata(&bytes, false));
    // The exact 0 also shows that the conversion allowance is not added when there is nothing to
    // convert.
    EXPECT_EQ(bytes, 0);  // an OVFS container is converted already
}

// Builds a disk with two HFS partitions and no OVFS volumes, writes the same image to both and
// checks that their metadata is added up.
TEST_F(StorageTreeTest, ConversionSumsTheHfsPartitionsMetadata) {
    Value::Dictionary record = platform::volume::defaultStorageRecord();
    record["Container"] = Value("");
    record["Volumes"] = Value(Value::Dictionary{});
    record["Disks"] = Value(Value::Dictionary{{"disk0", Value(uint64_t(200))}, {"disk0s2", Value(uint64_t(64))},
                                              {"disk0s3", Value(uint64_t(64))}});
    record["Partitions"] = Value(Value::Dictionary{{"disk0s2", Value("System")}, {"disk0s3", Value("Data")}});
    const std::vector<uint8_t> image = corvel::testing::makeHfsImage({});
    // Set ahead of serve() because the loop below opens the two partitions this record describes.
    // The images have to be on them before the registry is started and the estimate reads them.
    ASSERT_TRUE(platform::volume::setStorageRecord(record));
    for (const char *disk : {"/dev/rdisk0s2", "/dev/rdisk0s3"}) {
        const int fd = platform::volume::openDevice(disk, O_RDWR);
        ASSERT_GE(fd, 0);
        // Written at offset 0 so that the volume's structures land where a reader of the partition
        // looks for them; a short write ends the test.
        ASSERT_EQ(::pwrite(fd, image.data(), image.size(), 0), ssize_t(image.size()));
        ::close(fd);
    }
    serve(record);
    // Each image: both headers, the journal's info block and journal, four special files.
    const int64_t perVolume = 2 * 4096 + 4096 + 8192 + 4096 + 3 * 8192;
    int64_t bytes = 0;
    ASSERT_TRUE(estimate_conversion_metadata(&bytes, false));
    // One volume comes to 8192 + 4096 + 8192 + 4096 + 24576 = 49152 bytes, so two give 98304. The
    // allowance is added once to the sum, not once per volume.
    EXPECT_EQ(bytes, 2 * perVolume + kConversionAllowance);
    // With true only one of the two volumes is counted, and the allowance is still added in full.
    ASSERT_TRUE(estimate_conversion_metadata(&bytes, true));
    EXPECT_EQ(bytes, perVolume + kConversionAllowance);
}

}  // namespace
