/*
 * Walks the HFS Plus metadata of a volume and hands its byte ranges to a callback.
 * iterate_hfs_metadata opens the raw device and wraps pread, and iterate_hfs_metadata_with runs a
 * Walker over that or another reader. The walk first checks that both volume headers agree, then
 * gathers header, journal, fork and overflow extents in one list, and then uses that list to find
 * the catalog and attribute nodes. Extents found inside those nodes are reported at once, ahead of
 * the gathered list. A non-zero answer from the callback ends the walk and becomes its result.
 */
#include "software/update/hfs_metadata.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/volume/storage.h"
#include "software/update/update_ipc.h"

namespace software::update {

namespace vol = platform::volume;

namespace {

constexpr uint16_t kHfsPlusSignature = 0x482B;
constexpr uint16_t kHfsXSignature = 0x4858;
constexpr size_t kVolumeHeaderSize = 512;
constexpr size_t kForkDataSize = 80;
// Byte offsets of the five fork descriptions in the volume header. They lie back to back, 80 bytes
// each, so the last ends at 432 + 80 = 512, the header's size. Header::forks, Header::forkBytes
// and kForkIds share this index order.
constexpr size_t kForkOffsets[] = {112, 192, 272, 352, 432};  // allocation, extents, catalog, attributes, startup
constexpr uint32_t kForkIds[] = {kHfsAllocationFileID, kHfsExtentsFileID, kHfsCatalogFileID, kHfsAttributesFileID,
                                 kHfsStartupFileID};
constexpr size_t kScanChunk = 1048576;
constexpr int8_t kLeafNode = -1;
constexpr int8_t kHeaderNode = 1;

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
// On-disk integers are big-endian. The cast comes before the shift because a byte of 0x80 or more,
// promoted to int and shifted by 24, would not fit a signed int.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// A range in device bytes, ready for the callback. The file ID decides whether findOtherMetadata
// scans the range for nodes; headers and journal carry 0 and are not scanned.
struct Extent {
    uint64_t start = 0;
    uint64_t length = 0;
    uint32_t fileId = 0;
};

// Counted in allocation blocks, so both numbers need multiplying by the volume header's block size
// before they mean bytes.
struct ExtentDescriptor {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
};

// Holds the first eight extents only; further ones of a fragmented file are found through the
// extents overflow file.
struct Fork {
    uint64_t logicalSize = 0;
    ExtentDescriptor extents[8];
};

// The raw fork bytes are kept beside the parsed forks so that run() can compare the two headers
// exactly, including fields that parseFork skips.
struct Header {
    uint16_t signature = 0;
    uint32_t journalInfoBlock = 0;
    uint32_t blockSize = 0;
    uint8_t forkBytes[5][kForkDataSize] = {};
    Fork forks[5];
};

Fork parseFork(const uint8_t *p) {
    Fork f;
    f.logicalSize = be64(p);
    // The extents start 16 bytes in, after the logical size and two 32-bit fields. Extent 7 starts
    // at 16 + 56 = 72 and ends at 80, the size of the fork data.
    for (int i = 0; i < 8; ++i) f.extents[i] = {be32(p + 16 + 8 * i), be32(p + 20 + 8 * i)};
    return f;
}

void parseExtents(const uint8_t *p, ExtentDescriptor out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = {be32(p + 8 * i), be32(p + 4 + 8 * i)};
}

Header parseHeader(const uint8_t *p) {
    Header h;
    h.signature = be16(p);
    h.journalInfoBlock = be32(p + 12);
    h.blockSize = be32(p + 40);
    for (int i = 0; i < 5; ++i) {
        std::memcpy(h.forkBytes[i], p + kForkOffsets[i], kForkDataSize);
        h.forks[i] = parseFork(p + kForkOffsets[i]);
    }
    return h;
}

// One walk over one volume. Allocation-block sizes are passed around as "abs" or read from a
// Header, while blockSize_ is the device's own block size; the two often differ and must not be
// swapped.
class Walker {
  public:
    Walker(const HfsReadFunction &read, uint64_t size, uint32_t blockSize, int fd, HfsExtentCallback callback,
           void *userData)
        : read_(read), size_(size), blockSize_(blockSize), fd_(fd), callback_(callback), userData_(userData) {}

    int run();

  private:
    // The device block holding the offset, the wanted bytes moved to the start.
    bool getBlock(uint64_t offset, std::vector<uint8_t> &buffer, size_t length);
    // Bytes of a range: aligned ranges directly, others through whole blocks.
    ssize_t readRange(uint64_t offset, uint8_t *out, size_t length);
    void add(uint64_t start, uint64_t length, uint32_t fileId) { extents_.push_back({start, length, fileId}); }
    // Without a callback the answer is 0, so the walk still runs to its end and its return value
    // tells whether the metadata could be read.
    int report(uint64_t start, uint64_t length) {
        return callback_ ? callback_(fd_, off_t(start), off_t(length), userData_) : 0;
    }
    bool addJournal(const Header &h, uint32_t infoBlock, const char *which);
    int walkExtentsFile(const Header &h, const char *which);
    // The device offset of a byte of a file through its eight extents; false when outside them.
    static bool locate(const Fork &fork, uint32_t allocationBlockSize, uint64_t fileOffset, uint64_t *deviceOffset);
    bool readNode(const Fork &fork, uint32_t allocationBlockSize, uint32_t node, uint32_t nodeSize,
                  std::vector<uint8_t> &out);
    int findOtherMetadata(const Header &h);
    int scanNode(const uint8_t *node, uint32_t nodeSize, uint32_t fileId, uint32_t allocationBlockSize);

    // Held by reference: the reader has to outlive the walker.
    const HfsReadFunction &read_;
    uint64_t size_;
    uint32_t blockSize_;
    int fd_;
    HfsExtentCallback callback_;
    void *userData_;
    // Filled by add() in the order of discovery and reported last by run(), so an error met while
    // gathering returns before any of these ranges is reported.
    std::vector<Extent> extents_;
};

bool Walker::getBlock(uint64_t offset, std::vector<uint8_t> &buffer, size_t length) {
    if (offset >= size_) return false;
    const uint64_t base = offset / blockSize_ * blockSize_;
    std::vector<uint8_t> block(blockSize_);
    // A short read still counts as success: it is logged and the rest of the block is zeroed. Only
    // a negative result fails.
    const ssize_t n = read_(base, block.data(), block.size());
    if (n < 0) return false;
    if (size_t(n) != block.size()) log_update_message(false, "GetBlock: pread returned %zd", n);
    std::fill(block.begin() + std::max<ssize_t>(n, 0), block.end(), 0);
    const size_t skip = size_t(offset - base);
    buffer.assign(length, 0);
    // Copies no further than the end of this one block; if the wanted length runs past it, the
    // remaining bytes stay zero.
    std::memcpy(buffer.data(), block.data() + skip, std::min(length, block.size() - skip));
    return true;
}

ssize_t Walker::readRange(uint64_t offset, uint8_t *out, size_t length) {
    if (offset >= size_) return 0;
    // Clamped to the volume's end, so the result may be shorter than asked. Callers compare it
    // with the length they wanted.
    length = size_t(std::min<uint64_t>(length, size_ - offset));
    if (offset % blockSize_ == 0 && length % blockSize_ == 0) return read_(offset, out, length);
    // Raw devices take whole blocks only, so the range is widened on both sides. With 512-byte
    // blocks, 100 bytes at 1000 become the range 512 to 1536, and the wanted bytes start 488 into
    // it.
    const uint64_t base = offset / blockSize_ * blockSize_;
    const uint64_t end = (offset + length + blockSize_ - 1) / blockSize_ * blockSize_;
    std::vector<uint8_t> aligned(size_t(end - base));
    const ssize_t n = read_(base, aligned.data(), aligned.size());
    if (n < 0) return n;
    const size_t skip = size_t(offset - base);
    if (size_t(n) <= skip) return 0;
    const size_t got = std::min(length, size_t(n) - skip);
    std::memcpy(out, aligned.data() + skip, got);
    return ssize_t(got);
}

bool Walker::addJournal(const Header &h, uint32_t infoBlock, const char *which) {
    const uint64_t offset = uint64_t(infoBlock) * h.blockSize;
    std::vector<uint8_t> info;
    // The 52 bytes cover the fields used below: flags at 0, the journal's offset at 36 and its
    // length at 44, eight bytes each.
    if (offset >= size_ || !getBlock(offset, info, 52)) {
        log_update_message(false, "cannot get %s header's copy of journal info block", which);
        return false;
    }
    add(offset, blockSize_, 0);
    // The info block itself is recorded in any case; the journal's range is taken from it only
    // when the lowest flag bit is set.
    if (be32(info.data()) & 1) add(be64(info.data() + 36), be64(info.data() + 44), 0);
    return true;
}

bool Walker::locate(const Fork &fork, uint32_t abs, uint64_t fileOffset, uint64_t *deviceOffset) {
    // Walks the extents while counting the file blocks they cover. With 4096-byte blocks and
    // extents {10, 2} and {50, 4}, file offset 12388 is block 3: it passes the first extent and
    // lands on device block 51, giving 51 * 4096 + 100 = 208996.
    const uint64_t fileBlock = fileOffset / abs;
    uint64_t first = 0;
    for (const auto &e : fork.extents) {
        if (fileBlock < first + e.blockCount) {
            *deviceOffset = (uint64_t(e.startBlock) + (fileBlock - first)) * abs + fileOffset % abs;
            return true;
        }
        first += e.blockCount;
    }
    return false;
}

bool Walker::readNode(const Fork &fork, uint32_t abs, uint32_t node, uint32_t nodeSize, std::vector<uint8_t> &out) {
    out.assign(nodeSize, 0);
    // A node smaller than a block is cut out of its block; a larger one is
    // read block by block, each found through the extents.
    for (uint32_t done = 0; done < nodeSize;) {
        const uint64_t fileOffset = uint64_t(node) * nodeSize + done;
        uint64_t device = 0;
        if (!locate(fork, abs, fileOffset, &device)) {
            log_update_message(false, "Cannot find block %u in extents overflow file", unsigned(fileOffset / abs));
            return false;
        }
        // Each piece stops at the end of an allocation block, since the next one may lie in
        // another extent. An 8192-byte node over 4096-byte blocks takes two pieces; a 512-byte
        // node over them takes one.
        const uint32_t piece = std::min<uint32_t>(nodeSize - done, abs - uint32_t(fileOffset % abs));
        // A piece cut short by the end of the volume fails the whole node, so callers don't parse
        // a partly filled buffer.
        if (readRange(device, out.data() + done, piece) != ssize_t(piece)) {
            log_update_message(false, "Cannot read block %llu in extents overflow file",
                               static_cast<unsigned long long>(device / abs));
            return false;
        }
        done += piece;
    }
    return true;
}

// Adds the overflow extents of the volume's own files by following the chain of leaf nodes. An
// unreadable or unexpected header node gives 0 and the walk goes on without them; a bad node size
// or an unreadable leaf gives -1, which run() returns.
int Walker::walkExtentsFile(const Header &h, const char *which) {
    const Fork &fork = h.forks[1];
    const uint32_t abs = h.blockSize;
    std::vector<uint8_t> header;
    const uint64_t headerOffset = uint64_t(fork.extents[0].startBlock) * abs;
    if (fork.extents[0].blockCount == 0 || headerOffset >= size_ || !getBlock(headerOffset, header, 512)) {
        log_update_message(false, "Cannot get btree header node for extents file for %s header", which);
        return 0;
    }
    if (int8_t(header[8]) != kHeaderNode) {
        log_update_message(false, "Root node is not a header node (%x)", unsigned(header[8]));
        return 0;
    }
    // Offsets count from the node's start: its 14-byte descriptor comes first, then the B-tree
    // header record with the first leaf at 24 and the node size at 32.
    const uint32_t nodeSize = be16(header.data() + 32);
    uint32_t node = be32(header.data() + 24);
    // Node sizes are powers of two from 512 to 32768.
    if (nodeSize < 512 || nodeSize > 32768 || (nodeSize & (nodeSize - 1)) != 0) {
        log_update_message(false, "cannot allocate buffer for node");
        return -1;
    }
    // Forward links never lead to more nodes than the file or the device holds.
    uint64_t remaining = std::min(fork.logicalSize / nodeSize, size_ / nodeSize + 1);
    std::vector<uint8_t> buffer;
    std::set<uint32_t> visited;
    while (node != 0) {
        // Two stops for a damaged chain: the budget bounds its length and the set catches a link
        // back to a node already read. Both end the scan with 0 and keep the extents found so far.
        if (remaining-- == 0 || !visited.insert(node).second) return 0;
        if (!readNode(fork, abs, node, nodeSize, buffer)) {
            log_update_message(false, "Cannot get node %u", node);
            return -1;
        }
        if (int8_t(buffer[8]) != kLeafNode) return 0;
        const uint16_t records = be16(buffer.data() + 10);
        for (uint16_t r = 0; r < records; ++r) {
            // The offset table at the node's end, below its descriptor never.
            if (2 * (size_t(r) + 1) + 14 > nodeSize) return 0;
            // Record offsets are stored backwards from the node's end: in a 4096-byte node, record
            // 0 has its offset at byte 4094 and record 1 at 4092.
            const uint16_t offset = be16(buffer.data() + nodeSize - 2 * (size_t(r) + 1));
            // Room for a 12-byte key and eight extents of 8 bytes, checked before the key is read.
            // The actual key length is checked again below.
            if (size_t(offset) + 12 + 64 > nodeSize) return 0;
            const uint8_t *record = buffer.data() + offset;
            const uint16_t keyLength = be16(record);
            const uint32_t fileId = be32(record + 4);
            // Records are sorted by file ID and ordinary files start at 16, so the first larger ID
            // means no system file follows.
            if (fileId > 15) {
                log_update_message(false, "Done scanning extents overflow file");
                return 0;
            }
            // The data follows the 2-byte length field and the key, on an even offset: a key
            // length of 10 gives 12, one of 11 gives 13, rounded up to 14.
            size_t data = 2 + size_t(keyLength);
            data += data & 1;
            if (size_t(offset) + data + 64 > nodeSize) return 0;
            ExtentDescriptor found[8];
            parseExtents(record + data, found);
            for (const auto &e : found)
                if (e.startBlock != 0 && e.blockCount != 0) add(uint64_t(e.startBlock) * abs, uint64_t(e.blockCount) * abs, fileId);
        }
        // The descriptor starts with the forward link; 0 marks the last leaf.
        node = be32(buffer.data());
    }
    return 0;
}

// Reports extents that catalog and attribute leaves describe, without adding them to the list.
// Records that don't fit the node are skipped, whereas a bad offset ends this node only. A
// non-zero return is the callback's answer.
int Walker::scanNode(const uint8_t *node, uint32_t nodeSize, uint32_t fileId, uint32_t abs) {
    if (int8_t(node[8]) != kLeafNode) return 0;
    const uint16_t records = be16(node + 10);
    for (uint16_t r = 0; r < records; ++r) {
        if (2 * (size_t(r) + 1) + 14 > nodeSize) return 0;
        const uint16_t offset = be16(node + nodeSize - 2 * (size_t(r) + 1));
        if (size_t(offset) + 8 > nodeSize) return 0;
        const uint8_t *record = node + offset;
        size_t data = 2 + size_t(be16(record));
        data += data & 1;
        if (fileId == kHfsCatalogFileID) {
            // A file record of a symbolic link: its data fork's extents.
            if (offset + data + 168 > nodeSize) continue;
            const uint8_t *file = record + data;
            // Type 2 is a file record, and the two four-letter codes are the file type and creator
            // that mark a symbolic link.
            if (be16(file) != 2 || std::memcmp(file + 48, "slnk", 4) != 0 || std::memcmp(file + 52, "rhap", 4) != 0)
                continue;
            ExtentDescriptor found[8];
            // The data fork starts at 88 and its extents 16 bytes later, so they end at 88 + 16 +
            // 64 = 168, the length checked above.
            parseExtents(file + 88 + 16, found);
            for (const auto &e : found) {
                if (e.startBlock == 0 || e.blockCount == 0) break;
                if (int answer = report(uint64_t(e.startBlock) * abs, uint64_t(e.blockCount) * abs)) return answer;
            }
        } else {
            if (offset + data + 8 > nodeSize) continue;
            const uint8_t *attr = record + data;
            const uint32_t type = be32(attr);
            size_t at = 0;
            // Type 0x30 holds overflow extents right after an 8-byte head. Type 0x20 holds fork
            // data there, whose extents come 16 bytes further on. Other types, such as inline
            // values, have no extents to report.
            if (type == 0x30) at = 8;
            else if (type == 0x20) at = 8 + 16;
            else continue;
            if (offset + data + at + 64 > nodeSize) continue;
            ExtentDescriptor found[8];
            parseExtents(attr + at, found);
            for (const auto &e : found) {
                if (e.startBlock == 0 || e.blockCount == 0) continue;
                if (int answer = report(uint64_t(e.startBlock) * abs, uint64_t(e.blockCount) * abs)) return answer;
            }
        }
    }
    return 0;
}

int Walker::findOtherMetadata(const Header &h) {
    const uint32_t abs = h.blockSize;
    // A size stays 0 when the file is empty or its header node can't be used; the scan below then
    // passes over that file's extents rather than failing the walk.
    uint32_t nodeSizes[2] = {0, 0};  // catalog, attributes
    const int forks[2] = {2, 3};
    const char *couldNot[2] = {"Could not read catalog header node", "Could not read attributes file header node"};
    const char *notHeader[2] = {"Did not read header node for catalog as expected",
                                "Did not read header node for attributes file as expected"};
    for (int i = 0; i < 2; ++i) {
        const Fork &fork = h.forks[forks[i]];
        if (fork.logicalSize == 0) continue;
        std::vector<uint8_t> header;
        const uint64_t offset = uint64_t(fork.extents[0].startBlock) * abs;
        if (offset >= size_ || !getBlock(offset, header, 512)) {
            log_update_message(false, "%s", couldNot[i]);
            continue;
        }
        if (int8_t(header[8]) != kHeaderNode) {
            log_update_message(false, "%s", notHeader[i]);
            continue;
        }
        const uint32_t nodeSize = be16(header.data() + 32);
        if (nodeSize >= 512 && nodeSize <= 32768 && (nodeSize & (nodeSize - 1)) == 0) nodeSizes[i] = nodeSize;
    }
    // The list already includes overflow extents, because run() calls walkExtentsFile first; a
    // fragmented catalog is therefore scanned beyond its first eight extents.
    for (const auto &e : std::vector<Extent>(extents_)) {
        const uint32_t nodeSize = e.fileId == kHfsCatalogFileID ? nodeSizes[0]
                                  : e.fileId == kHfsAttributesFileID ? nodeSizes[1] : 0;
        if (nodeSize == 0) continue;
        for (uint64_t done = 0; done < e.length;) {
            // Accepted node sizes are powers of two up to 32768, so a full chunk of 1048576 bytes
            // holds whole nodes, 32 of the largest size. A tail shorter than one node is left out.
            const size_t chunk = size_t(std::min<uint64_t>(kScanChunk / nodeSize * nodeSize, e.length - done));
            if (chunk < nodeSize) break;
            std::vector<uint8_t> buffer(chunk);
            const ssize_t n = readRange(e.start + done, buffer.data(), chunk);
            // A short or failed read gives up on this extent only; the loop goes on with the next
            // one.
            if (n != ssize_t(chunk)) {
                log_update_message(false, "Attempted to read %zu bytes, only read %zd, skipping node scan", chunk, n);
                break;
            }
            for (size_t at = 0; at + nodeSize <= chunk; at += nodeSize)
                if (int answer = scanNode(buffer.data() + at, nodeSize, e.fileId, abs)) return answer;
            done += chunk;
        }
    }
    return 0;
}

// Returns 0, an errno value, -1 from walkExtentsFile, or whatever non-zero value the callback
// gave.
int Walker::run() {
    // The headers sit 1024 bytes from either end, so 2048 is the least size at which the
    // subtraction below stays at or after the primary header.
    if (size_ < 2048 || blockSize_ == 0) return EINVAL;
    std::vector<uint8_t> primaryBytes, alternateBytes;
    if (!getBlock(1024, primaryBytes, kVolumeHeaderSize)) {
        log_update_message(false, "cannot get primary volume header for device %s", "");
        return EIO;
    }
    if (!getBlock(size_ - 1024, alternateBytes, kVolumeHeaderSize)) {
        log_update_message(false, "cannot get alternate volume header for device %s", "");
        return EIO;
    }
    const Header primary = parseHeader(primaryBytes.data());
    const Header alternate = parseHeader(alternateBytes.data());
    // Headers that disagree on the journal or on a fork leave no telling which is right, so the
    // walk stops before anything is reported.
    if (primary.journalInfoBlock != alternate.journalInfoBlock) return EINVAL;
    for (int i = 0; i < 5; ++i)
        if (std::memcmp(primary.forkBytes[i], alternate.forkBytes[i], kForkDataSize) != 0) return EINVAL;
    // Offsets come from block numbers times this: a zero size is no volume.
    if (primary.blockSize == 0 || alternate.blockSize == 0) return EINVAL;

    if (primary.signature != kHfsPlusSignature && primary.signature != kHfsXSignature)
        log_update_message(false, "primary volume header signature = %x, invalid", unsigned(primary.signature));
    if (alternate.signature != kHfsPlusSignature && alternate.signature != kHfsXSignature)
        log_update_message(false, "alternate volume header signature = %x, invalid", unsigned(alternate.signature));
    // Recorded as the whole device block around the header: with 512-byte blocks it starts at
    // 1024, with 4096-byte blocks at 0.
    add(1024 / blockSize_ * blockSize_, blockSize_, 0);
    add((size_ - 1024) / blockSize_ * blockSize_, blockSize_, 0);

    if (primary.journalInfoBlock != 0 && !addJournal(primary, primary.journalInfoBlock, "primary")) return EIO;
    if (alternate.journalInfoBlock != 0 && alternate.journalInfoBlock != primary.journalInfoBlock &&
        !addJournal(alternate, alternate.journalInfoBlock, "alternate"))
        return EIO;

    // The fork bytes were found equal above, so byte ranges can differ only through the headers'
    // block sizes: start block 10 is byte 40960 at 4096 but 81920 at 8192. Both readings are then
    // recorded and the extents file is walked for each.
    bool differs = false;
    for (int i = 0; i < 5; ++i) {
        for (int k = 0; k < 8; ++k) {
            const ExtentDescriptor &p = primary.forks[i].extents[k];
            const ExtentDescriptor &a = alternate.forks[i].extents[k];
            if (p.blockCount == 0) continue;
            add(uint64_t(p.startBlock) * primary.blockSize, uint64_t(p.blockCount) * primary.blockSize, kForkIds[i]);
            if (uint64_t(a.startBlock) * alternate.blockSize != uint64_t(p.startBlock) * primary.blockSize ||
                uint64_t(a.blockCount) * alternate.blockSize != uint64_t(p.blockCount) * primary.blockSize) {
                add(uint64_t(a.startBlock) * alternate.blockSize, uint64_t(a.blockCount) * alternate.blockSize,
                    kForkIds[i]);
                differs = true;
            }
        }
    }
    if (int r = walkExtentsFile(primary, "primary"); r != 0) return r;
    if (differs)
        if (int r = walkExtentsFile(alternate, "alternate"); r != 0) return r;
    // Runs after both extents walks, as it scans the gathered list, and before the loop below, so
    // symbolic link and attribute extents reach the callback first.
    if (int r = findOtherMetadata(primary)) return r;
    for (const auto &e : extents_)
        if (int r = report(e.start, e.length)) return r;
    return 0;
}

}  // namespace

int iterate_hfs_metadata_with(const HfsReadFunction &read, uint64_t size, uint32_t blockSize, int fd,
                              HfsExtentCallback callback, void *userData) {
    // The walker lives only for this call, which keeps its reference to the reader valid.
    Walker walker(read, size, blockSize, fd, callback, userData);
    return walker.run();
}

int iterate_hfs_metadata(const char *device, HfsExtentCallback callback, void *userData) {
    if (!device) return EINVAL;
    std::string path = device;
    if (vol::diskFile(path).empty()) {
        log_update_message(false, "cannot open device %s", device);
        return ENOENT;
    }
    // Switches to the raw device by replacing the first nine characters: "/dev/disk2s1" becomes
    // "/dev/rdisk2s1". A raw name is kept as given.
    if (path.rfind("/dev/disk", 0) == 0) path = "/dev/rdisk" + path.substr(9);
    else if (path.rfind("/dev/rdisk", 0) != 0) {
        log_update_message(false, "device name `%s' does not fit pattern", device);
        return EINVAL;
    }
    const int fd = vol::openDevice(path, O_RDONLY);
    if (fd < 0) {
        // Saved at once, since logging may change errno.
        const int e = errno;
        log_update_message(false, "cannot open raw device %s", path);
        return e;
    }
    // Closes the descriptor on every return below, after the walk and its callbacks have finished
    // with it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ::flock(fd, LOCK_SH);
    uint32_t blockSize = 0;
    uint64_t blockCount = 0;
    if (vol::diskControl(fd, vol::DiskControl::kGetBlockSize, &blockSize) != 0) {
        // ENOTTY means the file doesn't answer disk requests at all; after any other failure the
        // walk assumes 512-byte blocks.
        if (errno == ENOTTY) {
            log_update_message(false, "raw device %s is not a raw device", path);
            return EINVAL;
        }
        blockSize = 512;
    }
    if (vol::diskControl(fd, vol::DiskControl::kGetBlockCount, &blockCount) != 0) {
        const int e = errno;
        log_update_message(false, "cannot get size of device %s", path);
        return e;
    }
    // Keeps reading until the length is met or the end is reached. Interrupted reads are retried,
    // and an error after some bytes returns those bytes, so -1 means nothing was read.
    HfsReadFunction read = [fd](uint64_t offset, uint8_t *buffer, size_t length) -> ssize_t {
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(fd, buffer + done, length - done, off_t(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return done ? ssize_t(done) : -1;
            if (n == 0) break;
            done += size_t(n);
        }
        return ssize_t(done);
    };
    return iterate_hfs_metadata_with(read, uint64_t(blockSize) * blockCount, blockSize, fd, callback, userData);
}

}  // namespace software::update
