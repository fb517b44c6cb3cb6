/*
 * Builds a volume in a zeroed byte vector, so fields that stay 0 are not written. makeHfsImage
 * fills a 512-byte header on the side, lays the journal info and three B-trees straight into their
 * blocks, and copies the header in last, near both ends. Numbers are stored big-endian, as HFS
 * Plus keeps them on disk.
 */
#include "tests/support/hfs_image_writer.h"

#include <cstring>

namespace corvel::testing {

namespace {

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put64(uint8_t *p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}
void putExtents(uint8_t *p, const HfsImageSpec::Extents &extents) {
    for (size_t i = 0; i < extents.size() && i < 8; ++i) {
        put32(p + 8 * i, extents[i].first);
        put32(p + 8 * i + 4, extents[i].second);
    }
}
// The clump size at offset 8 stays 0. Start 7 with 2 blocks of 4096 bytes gives a logical size of
// 8192, a total of 2 blocks and one extent (7, 2).
void putFork(uint8_t *p, uint32_t start, uint32_t blocks, uint32_t blockSize) {
    put64(p, uint64_t(blocks) * blockSize);
    put32(p + 12, blocks);
    put32(p + 16, start);
    put32(p + 20, blocks);
}

// A B-tree of two nodes at the block: the header node and one leaf.
struct Tree {
    uint8_t *header;
    uint8_t *leaf;
    uint32_t nodeSize;
    uint16_t count = 0;
    size_t used = 14;

    Tree(uint8_t *at, uint32_t size, uint16_t headerNodeSize) : header(at), leaf(at + size), nodeSize(size) {
        header[8] = 1;  // header node
        put16(header + 10, 3);
        put32(header + 16, 1);  // root
        put32(header + 24, 1);  // first leaf
        put32(header + 28, 1);  // last leaf
        put16(header + 32, headerNodeSize ? headerNodeSize : uint16_t(size));
        put32(header + 36, 2);  // nodes
        leaf[8] = 0xFF;         // leaf
        leaf[9] = 1;
    }
    // Records grow up from the 14-byte node descriptor while their 2-byte offsets grow down from
    // the node's end. In a 4096-byte node a first record of 76 bytes lies at 14 with its offset at
    // 4094, the second at 90 with its offset at 4092. The caller must keep the two from meeting.
    uint8_t *record(size_t length) {
        uint8_t *r = leaf + used;
        put16(leaf + nodeSize - 2 * (count + 1), uint16_t(used));
        used += length + (length & 1);
        ++count;
        put16(leaf + 10, count);
        return r;
    }
};

}  // namespace

std::vector<uint8_t> makeHfsImage(const HfsImageSpec &spec) {
    const uint32_t bs = spec.blockSize;
    // The attributes tree ends with block 10, so totalBlocks must be at least 11.
    std::vector<uint8_t> image(size_t(bs) * spec.totalBlocks, 0);
    auto block = [&](uint32_t n) { return image.data() + size_t(n) * bs; };

    uint8_t header[512] = {};
    put16(header, 0x482B);
    put16(header + 2, 4);
    put32(header + 12, spec.journal ? 1 : 0);
    put32(header + 40, bs);
    put32(header + 44, spec.totalBlocks);
    putFork(header + 112, 4, 1, bs);  // allocation
    putFork(header + 192, 5, 2, bs);  // extents overflow
    putFork(header + 272, 7, 2, bs);  // catalog
    putFork(header + 352, 9, 2, bs);  // attributes

    if (spec.journal) {
        uint8_t *info = block(1);
        put32(info, spec.journalInFileSystem ? 1 : 2);
        put64(info + 36, uint64_t(2) * bs);
        put64(info + 44, uint64_t(2) * bs);
    }

    Tree extents(block(5), bs, spec.extentsNodeSize);
    for (const auto &r : spec.overflow) {
        uint8_t *rec = extents.record(12 + 64);
        // The key length leaves out its own two bytes. Fork type and start block stay 0, which is
        // the data fork from its first block.
        put16(rec, 10);
        put32(rec + 4, r.fileId);
        putExtents(rec + 12, r.extents);
    }
    if (spec.extentsLeafLinksToItself) put32(extents.leaf, 1);

    Tree catalog(block(7), bs, 0);
    for (const auto &f : spec.catalog) {
        uint8_t *rec = catalog.record(8 + 248);
        put16(rec, 6);
        uint8_t *file = rec + 8;
        put16(file, 2);
        put32(file + 8, f.fileId);
        std::memcpy(file + 48, f.type, 4);
        std::memcpy(file + 52, f.creator, 4);
        putExtents(file + 88 + 16, f.dataFork);
    }

    Tree attributes(block(9), bs, 0);
    for (const auto &a : spec.attributes) {
        uint8_t *rec = attributes.record(14 + 8 + 80);
        put16(rec, 12);
        put32(rec + 4, a.fileId);
        uint8_t *data = rec + 14;
        put32(data, a.recordType);
        // Fork data carries 16 bytes of sizes between the 8-byte start of the record and its
        // extents.
        putExtents(data + (a.recordType == 0x20 ? 24 : 8), a.extents);
    }

    std::memcpy(image.data() + 1024, header, sizeof header);
    // Changed only after the primary header is copied, so the two disagree: the catalog's first
    // extent has 3 blocks here and 2 there.
    if (spec.alternateCatalogDiffers) put32(header + 272 + 20, 3);  // the catalog one block longer
    std::memcpy(image.data() + image.size() - 1024, header, sizeof header);
    return image;
}

}  // namespace corvel::testing
