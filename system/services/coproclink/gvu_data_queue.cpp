#include "system/services/coproclink/gvu_data_queue.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/log/log.h"

namespace sys {

namespace {

const platform::log::Handle &queueLog() {
    static const platform::log::Handle handle("KOP", "GVUDataQueue");
    return handle;
}

// Kept out of line: the queue's paths stay small.
[[gnu::cold, gnu::noinline]] void logOutside(const char *what, uint32_t q, uint32_t h, uint32_t t) {
    queueLog().error("%s: capacity %u, head %u, tail %u outside the region", what, q, h, t);
}

[[gnu::cold, gnu::noinline]] void logNoHeaderRoom(uint32_t q) {
    queueLog().error("queue stopped: no room for an entry header in capacity %u", q);
}

[[gnu::cold, gnu::noinline]] void logPastTail(uint32_t length, uint32_t p, uint32_t t) {
    queueLog().error("queue stopped: entry of %u bytes at %u runs past the written data (tail %u)", length, p, t);
}

GVUDataQueue *self(void *context) { return static_cast<GVUDataQueue *>(context); }

const GVUDataQueueOperations kForwardingOperations = {
    [](void *c) { self(c)->reserved1(); },
    [](void *c) { self(c)->reserved2(); },
    [](void *c, uint32_t offset, uint32_t length) { self(c)->prepareToRead(offset, length); },
    [](void *c, uint32_t offset, uint32_t length) { self(c)->publishWritten(offset, length); },
    [](void *c, uint32_t oldTail, uint32_t newTail, uint32_t head, uint32_t code, uint32_t argument,
       uint32_t magic) { self(c)->traceEnqueue(oldTail, newTail, head, code, argument, magic); },
    [](void *c) { self(c)->barrier(); },
};

const GVUDataQueueOperations kNoOperations = {};

uint32_t readU32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void writeU32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

// Scoped lock and unlock through the queue's own operations.
class QueueLock {
  public:
    explicit QueueLock(GVUDataQueue &queue) : queue_(queue) {
        if (queue_.locking_) queue_.lock();
    }
    ~QueueLock() {
        if (queue_.locking_) queue_.unlock();
    }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;

  private:
    GVUDataQueue &queue_;
};

bool GVUDataQueue::init(void *base, uint32_t size, bool reset, uint8_t alignment) {
    if (!base || alignment == 0) return false;
    const uint64_t header = uint64_t{GVUSlot8(alignment)} + 2u * alignment;
    if (size < header) return false;
    base_ = static_cast<uint8_t *>(base);
    size_ = size;
    headerAlign_ = alignment;
    entryAlign_ = alignment;
    headOffset_ = GVUSlot8(alignment);
    tailOffset_ = headOffset_ + alignment;
    dataOffset_ = headOffset_ + 2u * alignment;
    headerSlot_ = GVUHeaderSlot(alignment);
    ops_ = operations();
    opsContext_ = this;

    prepare(0, dataOffset_);
    if (reset) {
        std::memset(base_, 0, size_);
        writeU32(base_, size_ - dataOffset_);
        writeU32(base_ + 4, kGVULayoutWord);
        storeWord(headOffset_, 0);
        storeWord(tailOffset_, 0);
    }
    cachedHead_ = loadWord(headOffset_);
    publish(0, size_);
    return true;
}

const GVUDataQueueOperations *GVUDataQueue::operations() const { return &kForwardingOperations; }

const GVUDataQueueOperations *GVUDataQueueAccessor::operations() const { return &kNoOperations; }

inline uint64_t GVUDataQueue::entrySize(uint64_t length) const {
    const uint32_t b = entryAlign_;
    if ((b & (b - 1)) == 0) return (length + 15 + b) & ~uint64_t{b - 1};
    return GVUEntrySize(length, entryAlign_);
}

// Head and tail are the two words the sides hand over: read with acquire and
// written with release, so an entry's bytes are seen before the tail that
// makes it visible, and a slot is reused only after the head moved past it.
inline uint32_t GVUDataQueue::loadWord(uint32_t offset) const {
    uint8_t *p = base_ + offset;
    if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0)
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(p)).load(std::memory_order_acquire);
    uint32_t v = readU32(p);
    std::atomic_thread_fence(std::memory_order_acquire);
    return v;
}

inline void GVUDataQueue::storeWord(uint32_t offset, uint32_t value) {
    uint8_t *p = base_ + offset;
    if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(p)).store(value, std::memory_order_release);
        return;
    }
    std::atomic_thread_fence(std::memory_order_release);
    writeU32(p, value);
}

inline void GVUDataQueue::writeHeader(uint32_t at, uint32_t version, uint32_t length, uint32_t code,
                                      uint32_t argument) {
    const bool v7 = version == kGVULayoutVersion;
    const uint32_t words[4] = {v7 ? kGVUMagic : length, v7 ? length : code, v7 ? code : argument,
                               v7 ? argument : kGVUMagic};
    std::memcpy(base_ + dataOffset_ + at, words, sizeof words);
}

bool GVUDataQueue::enqueue_msg(uint32_t code, uint32_t argument, const GVU_iovec *iov, uint32_t count) {
    QueueLock locked(*this);
    if (!base_ || count > kGVUMaxIovecs || (count > 0 && !iov)) return false;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += iov[i].length;

    prepare(0, dataOffset_);
    const uint32_t q = readU32(base_);
    const uint32_t version = readU32(base_ + 4) >> 16;
    const uint32_t h = loadWord(headOffset_);
    const uint32_t t = loadWord(tailOffset_);
    // The consumer's words decide where we write: never past the region.
    if (q > maxCapacity() || h >= q || t >= q) {
        logOutside("enqueue refused", q, h, t);
        return false;
    }
    const uint64_t e = entrySize(total);
    if (e > q) return false;
    const uint32_t entry = static_cast<uint32_t>(e);
    const uint32_t length = static_cast<uint32_t>(total);

    uint32_t w = t;
    const bool wrapped = h <= t && uint64_t{t} + entry > q && h != 0;
    if (wrapped) w = 0;
    uint32_t n = w + entry;
    if (h <= n || q < n) {
        if (w < h) return false;
        if (n >= q && !(h != 0 && n == q)) return false;
    }

    writeHeader(w, version, length, code, argument);
    uint8_t *out = base_ + dataOffset_ + w + kGVUEntryHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        if (iov[i].length) std::memcpy(out, iov[i].base, iov[i].length);
        out += iov[i].length;
    }
    std::memset(out, 0, entry - kGVUEntryHeaderSize - length);
    publish(dataOffset_ + w, entry);

    const uint32_t markerSize = headerSlot_;
    if (wrapped && uint64_t{t} + markerSize <= q) {
        writeHeader(t, version, length, code, argument);
        publish(dataOffset_ + t, markerSize);
    }

    if (n == q) n = 0;
    if (ops_->barrier) ops_->barrier(opsContext_);
    storeWord(tailOffset_, n);
    publish(tailOffset_, headerAlign_);
    prepare(headOffset_, headerAlign_);
    if (ops_->traceEnqueue) ops_->traceEnqueue(opsContext_, t, n, h, code, argument, kGVUMagic);
    return true;
}

void GVUDataQueue::dequeue_all(DequeueCallback callback, void *context) {
    QueueLock locked(*this);
    if (!base_) return;
    const uint32_t headerSlot = headerSlot_;
    for (;;) {
        prepare(0, dataOffset_);
        const uint32_t q = readU32(base_);
        const uint32_t version = readU32(base_ + 4) >> 16;
        const uint32_t t = loadWord(tailOffset_);
        if (ops_->barrier) ops_->barrier(opsContext_);
        const uint32_t h = cachedHead_;
        if (h == t) return;
        if (q > maxCapacity() || h >= q || t >= q) {
            logOutside("queue stopped", q, h, t);
            return;
        }

        uint32_t p = h;
        if (uint64_t{p} + kGVUEntryHeaderSize > q) p = 0;
        prepare(dataOffset_ + p, std::min(headerSlot, q - p));
        if (uint64_t{p} + kGVUEntryHeaderSize > q) {
            logNoHeaderRoom(q);
            return;
        }
        // The header is read whole, as it was written.
        uint32_t words[4];
        std::memcpy(words, base_ + dataOffset_ + p, sizeof words);
        const bool v7 = version == kGVULayoutVersion;
        const uint32_t length = v7 ? words[1] : words[0];
        const uint64_t e = entrySize(length);
        if (p + e > q) p = 0;  // the header was a wrap marker
        // An entry lies between the head and the tail in ring order: with the
        // head before the tail it ends at or before the tail; past it, it ends
        // at or before the end, or, wrapped, at or before the tail.
        const uint64_t end = p + e;
        const bool inside = h <= t ? p == h && end <= t : (p == h ? end <= q : p == 0 && end <= t);
        if (!inside) {
            logPastTail(length, p, t);
            return;
        }
        prepare(dataOffset_ + p, static_cast<uint32_t>(e));
        const uint8_t *header = base_ + dataOffset_ + p;
        std::memcpy(words, header, sizeof words);
        const uint32_t code = v7 ? words[2] : words[1];
        const uint32_t argument = v7 ? words[3] : words[2];

        uint32_t next = static_cast<uint32_t>(end);
        if (next == q) next = 0;
        cachedHead_ = next;
        if (callback) callback(context, code, header + kGVUEntryHeaderSize, length, argument);
        storeWord(headOffset_, next);
        publish(headOffset_, headerAlign_);
    }
}

}  // namespace sys
