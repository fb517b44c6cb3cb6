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

// The few dozen bytes of a typical entry are moved inline, as two
// overlapping blocks: a call into the C library costs more than the bytes.
inline void copyUpTo64(uint8_t *to, const uint8_t *from, uint32_t n) {
    if (n >= 32) {
        std::memcpy(to, from, 32);
        std::memcpy(to + n - 32, from + n - 32, 32);
    } else if (n >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

inline void zeroUpTo64(uint8_t *to, uint32_t n) {
    if (n >= 32) {
        std::memset(to, 0, 32);
        std::memset(to + n - 32, 0, 32);
    } else if (n >= 16) {
        std::memset(to, 0, 16);
        std::memset(to + n - 16, 0, 16);
    } else if (n >= 8) {
        std::memset(to, 0, 8);
        std::memset(to + n - 8, 0, 8);
    } else if (n >= 4) {
        std::memset(to, 0, 4);
        std::memset(to + n - 4, 0, 4);
    } else if (n > 0) {
        to[0] = 0;
        to[n / 2] = 0;
        to[n - 1] = 0;
    }
}

inline void copyBytes(uint8_t *to, const uint8_t *from, uint32_t n) {
    if (n <= 64) copyUpTo64(to, from, n);
    else std::memcpy(to, from, n);
}

inline void zeroBytes(uint8_t *to, uint32_t n) {
    if (n <= 64) zeroUpTo64(to, n);
    else std::memset(to, 0, n);
}

// Head and tail are the two words the sides hand over: read with acquire and
// written with release, so an entry's bytes are seen before the tail that
// makes it visible, and a slot is reused only after the head moved past it.
inline uint32_t loadWord(uint8_t *p) {
    if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0)
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(p)).load(std::memory_order_acquire);
    uint32_t v = readU32(p);
    std::atomic_thread_fence(std::memory_order_acquire);
    return v;
}

inline void storeWord(uint8_t *p, uint32_t value) {
    if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0) {
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(p)).store(value, std::memory_order_release);
        return;
    }
    std::atomic_thread_fence(std::memory_order_release);
    writeU32(p, value);
}

// The same for words known to be aligned.
inline uint32_t loadAligned(uint8_t *p) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(p)).load(std::memory_order_acquire);
}

inline void storeAligned(uint8_t *p, uint32_t value) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(p)).store(value, std::memory_order_release);
}

inline void writeHeader(uint8_t *at, uint32_t version, uint32_t length, uint32_t code, uint32_t argument) {
    const bool v7 = version == kGVULayoutVersion;
    const uint32_t words[4] = {v7 ? kGVUMagic : length, v7 ? length : code, v7 ? code : argument,
                               v7 ? argument : kGVUMagic};
    std::memcpy(at, words, sizeof words);
}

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

// The hooks a queue calls around its accesses: through its table, or, for a
// queue whose table is empty and that does not lock, none at all, so its
// paths carry no calls and no tests of the table.
struct GVUDataQueue::TableHooks {
    const GVUDataQueueOperations *ops;
    void *context;
    void prepare(uint32_t offset, uint32_t length) const {
        if (ops->prepareToRead) ops->prepareToRead(context, offset, length);
    }
    void publish(uint32_t offset, uint32_t length) const {
        if (ops->publishWritten) ops->publishWritten(context, offset, length);
    }
    void barrier() const {
        if (ops->barrier) ops->barrier(context);
    }
    void trace(uint32_t oldTail, uint32_t newTail, uint32_t head, uint32_t code, uint32_t argument) const {
        if (ops->traceEnqueue) ops->traceEnqueue(context, oldTail, newTail, head, code, argument, kGVUMagic);
    }
};

struct GVUDataQueue::NoHooks {
    void prepare(uint32_t, uint32_t) const {}
    void publish(uint32_t, uint32_t) const {}
    void barrier() const {}
    void trace(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) const {}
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
    entryMask_ = (alignment & (alignment - 1)) == 0 ? alignment - 1 : 0;
    ops_ = operations();
    opsContext_ = this;

    const GVUDataQueueOperations &ops = *ops_;
    hooked_ = locking_ || ops.prepareToRead || ops.publishWritten || ops.traceEnqueue || ops.barrier;
    direct_ = !hooked_ && reinterpret_cast<uintptr_t>(base) % alignof(uint32_t) == 0 && entryMask_ != 0 &&
              alignment >= alignof(uint32_t) && alignment <= 64;

    const TableHooks hooks{ops_, opsContext_};
    hooks.prepare(0, dataOffset_);
    if (reset) {
        std::memset(base_, 0, size_);
        writeU32(base_, size_ - dataOffset_);
        writeU32(base_ + 4, kGVULayoutWord);
        storeWord(base_ + headOffset_, 0);
        storeWord(base_ + tailOffset_, 0);
    }
    cachedHead_ = loadWord(base_ + headOffset_);
    hooks.publish(0, size_);
    return true;
}

const GVUDataQueueOperations *GVUDataQueue::operations() const { return &kForwardingOperations; }

const GVUDataQueueOperations *GVUDataQueueAccessor::operations() const { return &kNoOperations; }

inline uint64_t GVUDataQueue::entrySize(uint64_t length) const {
    if (entryMask_) return (length + 15 + entryAlign_) & ~uint64_t{entryMask_};
    return GVUEntrySize(length, entryAlign_);
}

// The usual calls take the direct paths below; every other case, and any
// entry those paths do not take, goes through the general rules.
bool GVUDataQueue::enqueue_msg(uint32_t code, uint32_t argument, const GVU_iovec *iov, uint32_t count) {
    if (direct_ && count == 1 && iov) return enqueueOne(code, argument, *iov);
    return enqueueAny(code, argument, iov, count);
}

[[gnu::noinline]] bool GVUDataQueue::enqueueAny(uint32_t code, uint32_t argument, const GVU_iovec *iov,
                                                uint32_t count) {
    if (!hooked_) return enqueueWith(NoHooks{}, code, argument, iov, count);
    QueueLock locked(*this);
    return enqueueWith(TableHooks{ops_, opsContext_}, code, argument, iov, count);
}

// One element of at most 64 bytes that fits where the tail is, before the
// end or the reader: the case where the general rules write at the tail,
// leave no marker and need no copy or fill of more than 64 bytes.
inline bool GVUDataQueue::enqueueOne(uint32_t code, uint32_t argument, const GVU_iovec &element) {
    uint8_t *const base = base_;
    const uint32_t length = element.length;
    const uint32_t q = readU32(base);
    const uint32_t h = loadAligned(base + headOffset_);
    const uint32_t t = loadAligned(base + tailOffset_);
    const uint32_t entry = (length + 15 + entryAlign_) & ~entryMask_;
    if (length > 64 || q > size_ - dataOffset_ || h >= q || t >= q || uint64_t{t} + entry >= (h <= t ? q : h))
        return enqueueAny(code, argument, &element, 1);

    uint8_t *const at = base + dataOffset_ + t;
    writeHeader(at, readU32(base + 4) >> 16, length, code, argument);
    // The padding is less than the alignment.
    copyUpTo64(at + kGVUEntryHeaderSize, static_cast<const uint8_t *>(element.base), length);
    zeroUpTo64(at + kGVUEntryHeaderSize + length, entry - kGVUEntryHeaderSize - length);
    storeAligned(base + tailOffset_, t + entry);
    return true;
}

void GVUDataQueue::dequeue_all(DequeueCallback callback, void *context) {
    if (!direct_) return dequeueAny(callback, context);
    // Entries that lie whole between the head and the tail, or the end, are
    // handed over here; a wrap marker, and anything the general rules would
    // stop at, is left to them.
    for (;;) {
        uint8_t *const base = base_;
        const uint32_t q = readU32(base);
        const uint32_t t = loadAligned(base + tailOffset_);
        const uint32_t h = cachedHead_;
        if (h == t) return;
        if (q > size_ - dataOffset_ || h >= q || t >= q || uint64_t{h} + kGVUEntryHeaderSize > q)
            return dequeueAny(callback, context);
        const uint8_t *const header = base + dataOffset_ + h;
        uint32_t words[4];
        std::memcpy(words, header, sizeof words);
        const bool v7 = readU32(base + 4) >> 16 == kGVULayoutVersion;
        const uint32_t length = v7 ? words[1] : words[0];
        const uint64_t end = h + ((uint64_t{length} + 15 + entryAlign_) & ~uint64_t{entryMask_});
        if (end > (h < t ? t : q)) return dequeueAny(callback, context);

        const uint32_t next = end == q ? 0 : static_cast<uint32_t>(end);
        cachedHead_ = next;
        if (callback)
            callback(context, v7 ? words[2] : words[1], header + kGVUEntryHeaderSize, length, v7 ? words[3] : words[2]);
        storeAligned(base + headOffset_, next);
    }
}

[[gnu::noinline]] void GVUDataQueue::dequeueAny(DequeueCallback callback, void *context) {
    if (!hooked_) return dequeueWith(NoHooks{}, callback, context);
    QueueLock locked(*this);
    dequeueWith(TableHooks{ops_, opsContext_}, callback, context);
}

template <class Hooks>
bool GVUDataQueue::enqueueWith(const Hooks &hooks, uint32_t code, uint32_t argument, const GVU_iovec *iov,
                               uint32_t count) {
    if (!base_ || count > kGVUMaxIovecs || (count > 0 && !iov)) return false;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += iov[i].length;

    // Copied once: the writes into the region below could alias the members.
    uint8_t *const base = base_;
    const uint32_t dataOffset = dataOffset_, headOffset = headOffset_, tailOffset = tailOffset_;
    const uint32_t headerSlot = headerSlot_, headerAlign = headerAlign_;
    uint8_t *const data = base + dataOffset;

    hooks.prepare(0, dataOffset);
    const uint32_t q = readU32(base);
    const uint32_t version = readU32(base + 4) >> 16;
    const uint32_t h = loadWord(base + headOffset);
    const uint32_t t = loadWord(base + tailOffset);
    // The consumer's words decide where we write: never past the region.
    if (q > size_ - dataOffset || h >= q || t >= q) {
        logOutside("enqueue refused", q, h, t);
        return false;
    }
    const uint64_t e = entrySize(total);
    if (e > q) return false;
    const uint32_t entry = static_cast<uint32_t>(e);
    const uint32_t length = static_cast<uint32_t>(total);

    // Most entries fit where the tail is, before the end or the reader;
    // only the others need the wrap rules.
    uint32_t w = t;
    uint32_t n = t + entry;
    bool wrapped = false;
    if (uint64_t{t} + entry >= (h <= t ? q : h)) {
        wrapped = h <= t && uint64_t{t} + entry > q && h != 0;
        if (wrapped) w = 0;
        n = w + entry;
        if (h <= n || q < n) {
            if (w < h) return false;
            if (n >= q && !(h != 0 && n == q)) return false;
        }
    }

    writeHeader(data + w, version, length, code, argument);
    uint8_t *out = data + w + kGVUEntryHeaderSize;
    if (count == 1) {
        copyBytes(out, static_cast<const uint8_t *>(iov[0].base), length);
        out += length;
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            if (iov[i].length) std::memcpy(out, iov[i].base, iov[i].length);
            out += iov[i].length;
        }
    }
    zeroBytes(out, entry - kGVUEntryHeaderSize - length);
    hooks.publish(dataOffset + w, entry);

    if (wrapped && uint64_t{t} + headerSlot <= q) {
        writeHeader(data + t, version, length, code, argument);
        hooks.publish(dataOffset + t, headerSlot);
    }

    if (n == q) n = 0;
    hooks.barrier();
    storeWord(base + tailOffset, n);
    hooks.publish(tailOffset, headerAlign);
    hooks.prepare(headOffset, headerAlign);
    hooks.trace(t, n, h, code, argument);
    return true;
}

template <class Hooks>
void GVUDataQueue::dequeueWith(const Hooks &hooks, DequeueCallback callback, void *context) {
    if (!base_) return;
    uint8_t *const base = base_;
    const uint32_t dataOffset = dataOffset_, headOffset = headOffset_, tailOffset = tailOffset_;
    const uint32_t headerSlot = headerSlot_, headerAlign = headerAlign_;
    const uint32_t maxCapacity = size_ - dataOffset;
    const uint8_t *const data = base + dataOffset;
    for (;;) {
        hooks.prepare(0, dataOffset);
        const uint32_t q = readU32(base);
        const uint32_t version = readU32(base + 4) >> 16;
        const uint32_t t = loadWord(base + tailOffset);
        hooks.barrier();
        const uint32_t h = cachedHead_;
        if (h == t) return;
        if (q > maxCapacity || h >= q || t >= q) {
            logOutside("queue stopped", q, h, t);
            return;
        }

        uint32_t p = h;
        if (uint64_t{p} + kGVUEntryHeaderSize > q) p = 0;
        hooks.prepare(dataOffset + p, std::min(headerSlot, q - p));
        if (uint64_t{p} + kGVUEntryHeaderSize > q) {
            logNoHeaderRoom(q);
            return;
        }
        // The header is read whole, as it was written.
        uint32_t words[4];
        std::memcpy(words, data + p, sizeof words);
        const bool v7 = version == kGVULayoutVersion;
        const uint32_t length = v7 ? words[1] : words[0];
        const uint64_t e = entrySize(length);
        if (p + e > q) p = 0;  // the header was a wrap marker
        // An entry lies between the head and the tail in ring order: with the
        // head before the tail it ends at or before the tail; past it, it ends
        // at or before the end, or, wrapped, at or before the tail.
        const uint64_t end = p + e;
        const bool inside = p == h ? end <= (h < t ? t : q) : h > t && p == 0 && end <= t;
        if (!inside) {
            logPastTail(length, p, t);
            return;
        }
        hooks.prepare(dataOffset + p, static_cast<uint32_t>(e));
        const uint8_t *header = data + p;
        std::memcpy(words, header, sizeof words);
        const uint32_t code = v7 ? words[2] : words[1];
        const uint32_t argument = v7 ? words[3] : words[2];

        uint32_t next = static_cast<uint32_t>(end);
        if (next == q) next = 0;
        cachedHead_ = next;
        if (callback) callback(context, code, header + kGVUEntryHeaderSize, length, argument);
        storeWord(base + headOffset, next);
        hooks.publish(headOffset, headerAlign);
    }
}

}  // namespace sys
