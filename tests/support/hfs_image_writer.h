#pragma once
// HFS Plus volume images for tests of the metadata walk: the two volume
// headers, a journal, the special files and small B-trees (a header node
// and one leaf each) of the extents overflow file, the catalog and the
// attributes file, in allocation blocks laid out in this order:
//
//   0 volume header (at byte 1024)   1 journal info block   2-3 journal
//   4 allocation file   5-6 extents overflow   7-8 catalog   9-10 attributes
//   last block: the alternate header (at size - 1024)

#include <cstdint>
#include <utility>
#include <vector>

namespace corvel::testing {

struct HfsImageSpec {
    using Extents = std::vector<std::pair<uint32_t, uint32_t>>;  // start block, block count
    uint32_t blockSize = 4096;  // allocation block, and the B-trees' node size
    uint32_t totalBlocks = 64;
    bool journal = true;
    bool journalInFileSystem = true;
    struct OverflowRecord {
        uint32_t fileId;
        Extents extents;
    };
    std::vector<OverflowRecord> overflow;
    struct CatalogFile {
        uint32_t fileId;
        const char *type;     // "slnk"
        const char *creator;  // "rhap"
        Extents dataFork;
    };
    std::vector<CatalogFile> catalog;
    struct Attribute {
        uint32_t fileId;
        uint32_t recordType;  // 0x20 fork data, 0x30 extents, 0x10 inline
        Extents extents;
    };
    std::vector<Attribute> attributes;
    // Faults.
    bool alternateCatalogDiffers = false;
    uint16_t extentsNodeSize = 0;  // the extents B-tree header's node size (0: blockSize)
    bool extentsLeafLinksToItself = false;
};

std::vector<uint8_t> makeHfsImage(const HfsImageSpec &spec);

}  // namespace corvel::testing
