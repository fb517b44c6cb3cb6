#include "software/migration/plugins/ReplayStateMover/block_bzip2.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"

namespace software {

namespace {

using Failure = Bzip2Outcome::Failure;

constexpr int kBlockSize100k = 9;
// The most run-length-coded bytes the library gathers before it codes a
// block (its nblockMAX for this block size).
constexpr size_t kBlockFill = 100000 * kBlockSize100k - 19;
constexpr size_t kPiece = 32768;
constexpr uint64_t kBlockMagic = 0x314159265359;
constexpr uint64_t kEndMagic = 0x177245385090;
constexpr char kHeader[] = "BZh9";
constexpr size_t kHeaderBits = 32;

// The library's first step, followed only as far as counting: runs of 4 to
// 255 equal bytes become the 4 bytes and a count. The library checks for a
// full block after every byte it takes, and a block only grows when a run
// ends, so the byte that fills one is the first of a run still open: it
// opens the next block.
class RunCounter {
  public:
    // True when the block is full without this byte, which opens the next.
    bool take(unsigned char c) {
        if (c == ch_ && length_ < 255) {
            ++length_;
            return false;
        }
        if (ch_ < 256) filled_ += length_ < 4 ? length_ : 5;
        ch_ = c;
        length_ = 1;
        if (filled_ < kBlockFill) return false;
        filled_ = 0;
        return true;
    }

  private:
    unsigned ch_ = 256;  // none yet
    size_t length_ = 0;
    size_t filled_ = 0;
};

// n (at most 64) bits of the bytes from a bit offset, first bit highest.
uint64_t bitsAt(const unsigned char *bytes, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = at; i < at + n; ++i) v = (v << 1) | ((bytes[i >> 3] >> (7 - (i & 7))) & 1u);
    return v;
}

// One block's input and, once compressed alone, that one-block stream.
struct Block {
    off_t start = 0, end = 0;
    std::string stream;
    size_t endBit = 0;  // where the block's bits end in the stream
    uint32_t crc = 0;
    Bzip2Outcome outcome;
};

// The block's bits in its own stream: after the header, up to the end
// marker that carries its checksum (a one-block stream's combined one).
// The marker cannot match at two of the eight places padding allows, as
// it does not repeat within a shift of 7 bits.
bool locateBlock(Block &b) {
    const auto *p = reinterpret_cast<const unsigned char *>(b.stream.data());
    const size_t bits = b.stream.size() * 8;
    if (bits < kHeaderBits + 80 + 80 || std::memcmp(p, kHeader, 4) != 0 || bitsAt(p, kHeaderBits, 48) != kBlockMagic)
        return false;
    b.crc = static_cast<uint32_t>(bitsAt(p, kHeaderBits + 48, 32));
    for (size_t pad = 0; pad < 8; ++pad) {
        const size_t at = bits - pad - 80;
        if (bitsAt(p, at, 48) == kEndMagic && bitsAt(p, at + 48, 32) == b.crc && bitsAt(p, bits - pad, pad) == 0) {
            b.endBit = at;
            return true;
        }
    }
    return false;
}

void compressAlone(int in, Block &b) {
    bz_stream s;
    std::memset(&s, 0, sizeof s);
    if (const int rc = BZ2_bzCompressInit(&s, kBlockSize100k, 0, 0); rc != BZ_OK) {
        b.outcome = {Failure::Open, rc, 0};
        return;
    }
    size_t used = 0;
    b.stream.resize(static_cast<size_t>(b.end - b.start) / 4 + kPiece);
    // Codes what is in s, growing the output as it needs; BZ_RUN_OK once the
    // input is taken, BZ_STREAM_END once finished, else the library's error.
    auto code = [&](int action) {
        for (;;) {
            if (b.stream.size() - used < kPiece) b.stream.resize(b.stream.size() * 2);
            s.next_out = b.stream.data() + used;
            s.avail_out = static_cast<unsigned>(b.stream.size() - used);
            const int rc = BZ2_bzCompress(&s, action);
            used = b.stream.size() - s.avail_out;
            if (action == BZ_RUN && (rc != BZ_RUN_OK || s.avail_in == 0)) return rc;
            if (action == BZ_FINISH && rc != BZ_FINISH_OK) return rc;
        }
    };
    std::vector<char> piece(kPiece);
    int rc = BZ_RUN_OK;
    for (off_t at = b.start; at < b.end && rc == BZ_RUN_OK;) {
        const ssize_t n = ::pread(in, piece.data(), std::min<off_t>(kPiece, b.end - at), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // a file cut short meanwhile is no longer what was split
            b.outcome = {Failure::Read, BZ_OK, n < 0 ? errno : EIO};
            BZ2_bzCompressEnd(&s);
            return;
        }
        s.next_in = piece.data();
        s.avail_in = static_cast<unsigned>(n);
        rc = code(BZ_RUN);
        at += n;
    }
    if (rc == BZ_RUN_OK) rc = code(BZ_FINISH);
    BZ2_bzCompressEnd(&s);
    b.stream.resize(used);
    if (rc != BZ_STREAM_END)
        b.outcome = {Failure::Write, rc, 0};
    else if (!locateBlock(b))
        b.outcome = {Failure::Write, BZ_SEQUENCE_ERROR, 0};
}

// Bits into a descriptor, a buffer at a time.
class BitWriter {
  public:
    explicit BitWriter(int fd) : fd_(fd) {}

    // n at most 32.
    void put(uint64_t v, size_t n) {
        held_ = (held_ << n) | (v & ((uint64_t(1) << n) - 1));
        live_ += n;
        while (live_ >= 8) {
            live_ -= 8;
            buffer_.push_back(static_cast<char>(held_ >> live_));
        }
        held_ &= (uint64_t(1) << live_) - 1;
        if (buffer_.size() >= 65536) flush();
    }
    void putBits(const unsigned char *bytes, size_t from, size_t to) {
        for (; from + 8 <= to; from += 8) put(bitsAt(bytes, from, 8), 8);
        if (from < to) put(bitsAt(bytes, from, to - from), to - from);
    }
    // Pads the last byte with zeros and writes what is left; false (errno
    // kept) when a write failed.
    bool finish() {
        if (live_ > 0) put(0, 8 - live_);
        flush();
        if (failed_) errno = error_;
        return !failed_;
    }

  private:
    void flush() {
        const char *p = buffer_.data();
        size_t left = buffer_.size();
        while (left > 0 && !failed_) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = true;
                error_ = n < 0 ? errno : EIO;
                break;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        buffer_.clear();
    }

    int fd_;
    uint64_t held_ = 0;
    size_t live_ = 0;
    std::string buffer_;
    bool failed_ = false;
    int error_ = 0;
};

}  // namespace

Bzip2Outcome bzip2FileInBlocks(int in, int out) {
    Bzip2Outcome outcome;
    std::deque<std::shared_ptr<Block>> blocks;
    platform::dispatch::Group group;
    platform::dispatch::Semaphore slots(static_cast<long>(kBzip2BlocksAtOnce));
    auto launch = [&](off_t start, off_t end) {
        auto b = std::make_shared<Block>();
        b->start = start;
        b->end = end;
        blocks.push_back(b);
        slots.wait();
        group.async(platform::dispatch::Queue::global(), [b, in, &slots] {
            compressAlone(in, *b);
            slots.signal();
        });
    };

    std::vector<unsigned char> piece(kPiece);
    RunCounter runs;
    off_t at = 0, start = 0;
    for (;;) {
        const ssize_t n = ::pread(in, piece.data(), kPiece, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            outcome = {Failure::Read, BZ_OK, errno};
            break;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (!runs.take(piece[static_cast<size_t>(i)])) continue;
            launch(start, at + i);
            start = at + i;
        }
        at += n;
    }
    if (outcome.failure == Failure::None && at > start) launch(start, at);
    group.wait();
    if (outcome.failure != Failure::None) return outcome;
    for (const auto &b : blocks)
        if (b->outcome.failure != Failure::None) return b->outcome;

    BitWriter writer(out);
    for (const char *c = kHeader; *c; ++c) writer.put(static_cast<unsigned char>(*c), 8);
    uint32_t combined = 0;
    for (const auto &b : blocks) {
        combined = ((combined << 1) | (combined >> 31)) ^ b->crc;
        writer.putBits(reinterpret_cast<const unsigned char *>(b->stream.data()), kHeaderBits, b->endBit);
        b->stream = std::string();
    }
    writer.put(kEndMagic >> 24, 24);
    writer.put(kEndMagic, 24);
    writer.put(combined, 32);
    if (!writer.finish()) return {Failure::Write, BZ_IO_ERROR, errno};
    return outcome;
}

}  // namespace software
