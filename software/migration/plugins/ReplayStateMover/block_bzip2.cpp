#include "software/migration/plugins/ReplayStateMover/block_bzip2.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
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
    b.stream.shrink_to_fit();  // kept until the file's stream is written, which may be long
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
        // A whole byte's worth at a time, from the one or two bytes it spans.
        const unsigned shift = from & 7;
        for (size_t i = from >> 3; from + 8 <= to; from += 8, ++i)
            put(shift == 0 ? bytes[i] : (unsigned(bytes[i]) << shift | unsigned(bytes[i + 1]) >> (8 - shift)) & 0xffu, 8);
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

// Whether a range of bytes read again is the one read before: a quick
// hash of bytes taken in pieces of any size. A change of any one 8-byte
// word changes it always (each step is a bijection of the lane); others
// are missed about once in 2^64.
class StreamHash {
  public:
    void add(const unsigned char *p, size_t n) {
        total_ += n;
        if (held_ > 0) {
            const size_t take = std::min(n, sizeof carry_ - held_);
            std::memcpy(carry_ + held_, p, take);
            held_ += take;
            p += take;
            n -= take;
            if (held_ < sizeof carry_) return;
            mix(carry_);
            held_ = 0;
        }
        for (; n >= sizeof carry_; p += sizeof carry_, n -= sizeof carry_) mix(p);
        std::memcpy(carry_, p, n);
        held_ = n;
    }
    bool operator==(const StreamHash &o) const {
        return total_ == o.total_ && std::equal(std::begin(lanes_), std::end(lanes_), std::begin(o.lanes_)) &&
               held_ == o.held_ && std::memcmp(carry_, o.carry_, held_) == 0;
    }

  private:
    // Four lanes side by side, so that the multiplications overlap.
    void mix(const unsigned char *p) {
        for (size_t k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, p + 8 * k, 8);
            uint64_t h = (lanes_[k] ^ w) * 0x9e3779b97f4a7c15u;
            lanes_[k] = h ^ (h >> 29);
        }
    }

    uint64_t lanes_[4] = {1, 2, 3, 4};
    unsigned char carry_[32] = {};
    size_t held_ = 0;
    uint64_t total_ = 0;
};

}  // namespace

// What a compression knows of its file. The scan (finding blocks and
// starting them) is done by one at a time: `scanning` says one is.
struct GrowingBzip2::State {
    State(int fd, bool owns) : in(fd), ownsInput(owns) {}
    ~State() {
        if (ownsInput) ::close(in);
    }
    const int in;
    const bool ownsInput;
    platform::dispatch::Group group;
    platform::dispatch::Semaphore slots{static_cast<long>(kBzip2BlocksAtOnce)};
    std::mutex mutex;
    std::condition_variable idle;
    bool scanning = false, again = false, dropped = false;
    // The scan's own: where it is, the block it is in, the bytes before.
    RunCounter runs;
    off_t scanned = 0, start = 0;
    std::atomic<uint64_t> taken{0};  // scanned, for others to read
    StreamHash hash;
    std::deque<std::shared_ptr<Block>> blocks;
    Bzip2Outcome readFailure;

    void launch(const std::shared_ptr<State> &self, off_t end) {
        auto b = std::make_shared<Block>();
        b->start = start;
        b->end = end;
        blocks.push_back(b);
        slots.wait();
        group.async(platform::dispatch::Queue::global(), [self, b] {
            compressAlone(self->in, *b);
            self->slots.signal();
        });
        start = end;
    }

    // From where the last scan ended to the file's end: the blocks filled
    // meanwhile are started. False on a read failure (kept) or when the
    // handle was dropped.
    bool scan(const std::shared_ptr<State> &self) {
        std::vector<unsigned char> piece(kPiece);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (dropped) return false;
            }
            const ssize_t n = ::pread(in, piece.data(), kPiece, scanned);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                readFailure = {Failure::Read, BZ_OK, errno};
                return false;
            }
            if (n == 0) return true;
            hash.add(piece.data(), static_cast<size_t>(n));
            for (ssize_t i = 0; i < n; ++i)
                if (runs.take(piece[static_cast<size_t>(i)])) launch(self, scanned + i);
            scanned += n;
            taken = static_cast<uint64_t>(scanned);
        }
    }

    // Whether the bytes before `scanned` are still those scanned.
    bool unchanged() {
        if (readFailure.failure != Failure::None) return false;
        std::vector<unsigned char> piece(kPiece);
        StreamHash again;
        for (off_t at = 0; at < scanned;) {
            const ssize_t n = ::pread(in, piece.data(), std::min<off_t>(kPiece, scanned - at), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            again.add(piece.data(), static_cast<size_t>(n));
            at += n;
        }
        return again == hash;
    }

    Bzip2Outcome finish(const std::shared_ptr<State> &self, int out) {
        {
            std::unique_lock lock(mutex);
            idle.wait(lock, [&] { return !scanning; });
            scanning = true;
        }
        if (scanned > 0 && !unchanged()) {
            // Started afresh; blocks still under way end unused.
            blocks.clear();
            runs = RunCounter();
            scanned = start = 0;
            taken = 0;
            hash = StreamHash();
            readFailure = Bzip2Outcome();
        }
        const bool read = scan(self);
        if (read && scanned > start) launch(self, scanned);
        group.wait();
        if (!read) return readFailure;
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
        return Bzip2Outcome();
    }
};

GrowingBzip2::GrowingBzip2(int in) : state_(std::make_shared<State>(in, true)) {}

GrowingBzip2::~GrowingBzip2() {
    std::lock_guard lock(state_->mutex);
    state_->dropped = true;
}

void GrowingBzip2::advance() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->scanning) {
            state_->again = true;
            return;
        }
        state_->scanning = true;
    }
    platform::dispatch::Queue::global()->async([s = state_] {
        for (;;) {
            s->scan(s);
            std::lock_guard lock(s->mutex);
            if (!s->again || s->dropped) {
                s->scanning = false;
                s->idle.notify_all();
                return;
            }
            s->again = false;
        }
    });
}

uint64_t GrowingBzip2::taken() const { return state_->taken; }

Bzip2Outcome GrowingBzip2::finish(int out) { return state_->finish(state_, out); }

Bzip2Outcome bzip2FileInBlocks(int in, int out) {
    // Nothing of it outlives the call: finish waits for every block.
    const auto state = std::make_shared<GrowingBzip2::State>(in, false);
    return state->finish(state, out);
}

}  // namespace software
