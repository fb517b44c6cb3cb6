// The HFS metadata walk over images the test writer makes: every metadata
// extent in its order, a journal outside the file system, headers that
// disagree, a callback that stops the walk, bad node sizes and a leaf that
// links to itself; and the walk of a file-backed disk by its device path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "platform/volume/storage.h"
#include "software/update/hfs_metadata.h"
#include "tests/support/hfs_image_writer.h"
#include "tests/support/test_support.h"

namespace {

using namespace software::update;
using corvel::testing::HfsImageSpec;
using corvel::testing::makeHfsImage;
using platform::Value;

constexpr uint64_t kB = 4096;
using Seen = std::vector<std::pair<uint64_t, uint64_t>>;

struct Collector {
    Seen seen;
    int stopAt = -1;  // answer 7 at this extent
};

int collect(int, off_t start, off_t length, void *userData) {
    auto *c = static_cast<Collector *>(userData);
    c->seen.emplace_back(uint64_t(start), uint64_t(length));
    return int(c->seen.size()) - 1 == c->stopAt ? 7 : 0;
}

int walk(const std::vector<uint8_t> &image, Collector &c) {
    auto read = [&image](uint64_t offset, uint8_t *buffer, size_t length) -> ssize_t {
        if (offset >= image.size()) return 0;
        const size_t n = std::min<size_t>(length, image.size() - offset);
        std::memcpy(buffer, image.data() + offset, n);
        return ssize_t(n);
    };
    return iterate_hfs_metadata_with(read, image.size(), 4096, -1, collect, &c);
}

HfsImageSpec fullSpec() {
    HfsImageSpec spec;
    spec.overflow = {{kHfsCatalogFileID, {{20, 2}, {30, 1}}}, {kHfsAttributesFileID, {{40, 1}}}, {16, {{50, 1}}}};
    spec.catalog = {{21, "slnk", "rhap", {{12, 1}, {14, 2}}}, {22, "hlnk", "hfs+", {{13, 1}}}};
    spec.attributes = {{23, 0x20, {{15, 1}}}, {24, 0x30, {{17, 1}, {18, 1}}}, {25, 0x10, {{19, 1}}}};
    return spec;
}

TEST(HfsMetadataTest, ReportsEveryMetadataExtentInItsOrder) {
    Collector c;
    ASSERT_EQ(walk(makeHfsImage(fullSpec()), c), 0);
    const Seen expected = {
        // Found by scanning nodes, reported at once: the symbolic link's data, then the attributes' forks.
        {12 * kB, kB}, {14 * kB, 2 * kB}, {15 * kB, kB}, {17 * kB, kB}, {18 * kB, kB},
        // Collected: the headers, the journal's info block and the journal itself, the special files...
        {0, kB}, {63 * kB, kB}, {kB, kB}, {2 * kB, 2 * kB},
        {4 * kB, kB}, {5 * kB, 2 * kB}, {7 * kB, 2 * kB}, {9 * kB, 2 * kB},
        // ...and their overflow extents, up to the first record of an ordinary file.
        {20 * kB, 2 * kB}, {30 * kB, kB}, {40 * kB, kB},
    };
    EXPECT_EQ(c.seen, expected);
}

TEST(HfsMetadataTest, EdgesOfTheWalk) {
    struct Case {
        const char *name;
        std::function<void(HfsImageSpec &)> change;
        int stopAt;
        int result;
        size_t reported;
    } cases[] = {
        {"a journal outside the file system: its info block only",
         [](HfsImageSpec &s) { s.journalInFileSystem = false; }, -1, 0, 15},
        {"headers disagreeing on the catalog: nothing reported", [](HfsImageSpec &s) { s.alternateCatalogDiffers = true; },
         -1, EINVAL, 0},
        {"a callback that stops at once", [](HfsImageSpec &) {}, 0, 7, 1},
        {"an extents node size below 512", [](HfsImageSpec &s) { s.extentsNodeSize = 256; }, -1, -1, 0},
        {"a leaf linking to itself is read once", [](HfsImageSpec &s) { s.extentsLeafLinksToItself = true; }, -1, 0, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HfsImageSpec spec = fullSpec();
        c.change(spec);
        Collector collector;
        collector.stopAt = c.stopAt;
        EXPECT_EQ(walk(makeHfsImage(spec), collector), c.result);
        EXPECT_EQ(collector.seen.size(), c.reported);
    }
}

TEST(HfsMetadataTest, WalksAFileBackedDiskByItsDevicePath) {
    corvel::testing::TempRoot root;
    auto record = platform::volume::defaultStorageRecord();
    Value disks = record["Disks"];
    disks.set("disk3", Value(uint64_t(64)));
    record["Disks"] = disks;
    ASSERT_TRUE(platform::volume::setStorageRecord(record));
    const std::vector<uint8_t> image = makeHfsImage(fullSpec());
    const int fd = platform::volume::openDevice("/dev/rdisk3", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, image.data(), image.size(), 0), ssize_t(image.size()));
    ::close(fd);
    Collector c;
    ASSERT_EQ(iterate_hfs_metadata("/dev/disk3", collect, &c), 0);
    EXPECT_EQ(c.seen.size(), 16u);
    EXPECT_EQ(iterate_hfs_metadata("/dev/disk9", collect, &c), ENOENT);
    EXPECT_EQ(iterate_hfs_metadata("/var/disk3", collect, &c), ENOENT);
}

}  // namespace
