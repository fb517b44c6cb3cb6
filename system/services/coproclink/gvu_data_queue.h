#pragma once
// The co-processor's shared-memory message queue: single producer, single
// consumer, in a region whose layout the co-processor side writes too.
//
//   0          capacity Q (bytes in the data area)
//   4          layout word (upper 16 bits: layout version; 7 is current)
//   S8         head: the consumer's read offset (written only by it)
//   S8 + A     tail: the producer's write offset (written only by it)
//   S8 + 2A    data area of Q bytes
//
// Every entry starts on a multiple of B with a 16-byte header (magic "KOP ",
// length, code, argument in version 7; length, code, argument, magic in any
// other) and its payload, padded to a multiple of B. An entry that does not
// fit before the end is written at 0, with a copy of its header (the wrap
// marker) at the old tail. All words are 32-bit little-endian.
//
// Everything in the region may have been written by the other side: both
// ends bound what they read by the region and stop, logged, at the first
// value that would take them outside it.

#include <cstddef>
#include <cstdint>

namespace sys {

struct GVU_iovec {
    const void *base;
    uint32_t length;
};

inline constexpr uint32_t kGVUMagic = 0x20504F4B;  // "KOP " as a little-endian word
inline constexpr uint32_t kGVULayoutWord = 0x00070006;
inline constexpr uint32_t kGVULayoutVersion = 7;
inline constexpr uint32_t kGVUMaxIovecs = 16;
inline constexpr uint32_t kGVUEntryHeaderSize = 16;

// The slot of an 8-byte field padded to the header alignment.
constexpr uint32_t GVUSlot8(uint8_t a) { return (uint32_t{a} + 7) / a * a; }
// A 16-byte entry header padded to the entry alignment.
constexpr uint32_t GVUHeaderSlot(uint8_t b) { return (uint32_t{b} + 15) / b * b; }
// The size of an entry with a payload of `length` bytes.
constexpr uint64_t GVUEntrySize(uint64_t length, uint8_t b) { return (length + b + 15) / b * b; }

// The operations table the queue code calls through, each entry taking the
// context first. init installs one forwarding to the queue's own virtuals;
// an empty entry is an operation with nothing to do.
struct GVUDataQueueOperations {
    void (*reserved1)(void *context);
    void (*reserved2)(void *context);
    void (*prepareToRead)(void *context, uint32_t offset, uint32_t length);
    void (*publishWritten)(void *context, uint32_t offset, uint32_t length);
    void (*traceEnqueue)(void *context, uint32_t oldTail, uint32_t newTail, uint32_t head, uint32_t code,
                         uint32_t argument, uint32_t magic);
    void (*barrier)(void *context);
};

class GVUDataQueue {
  public:
    using DequeueCallback = void (*)(void *context, uint32_t code, const void *payload, uint32_t length,
                                     uint32_t argument);

    GVUDataQueue() = default;
    virtual ~GVUDataQueue() = default;
    GVUDataQueue(const GVUDataQueue &) = delete;
    GVUDataQueue &operator=(const GVUDataQueue &) = delete;

    // Attaches to `size` bytes at `base` (4-byte aligned); with reset, makes
    // a fresh empty queue there. False when the region cannot hold the
    // header area or the alignment is 0.
    bool init(void *base, uint32_t size, bool reset, uint8_t alignment);

    // Writes one message of the elements' bytes; false, writing nothing,
    // when it does not fit, more than 16 elements are given or the queue
    // has no region.
    virtual bool enqueue_msg(uint32_t code, uint32_t argument, const GVU_iovec *iov, uint32_t count);
    // Hands every waiting message to the callback, oldest first. The payload
    // pointer is valid only during the call.
    virtual void dequeue_all(DequeueCallback callback, void *context);

    virtual void lock() {}
    virtual void unlock() {}
    virtual void reserved1() {}
    virtual void reserved2() {}
    virtual void prepareToRead(uint32_t offset, uint32_t length) = 0;
    virtual void publishWritten(uint32_t offset, uint32_t length) = 0;
    virtual void traceEnqueue(uint32_t oldTail, uint32_t newTail, uint32_t head, uint32_t code, uint32_t argument,
                              uint32_t magic) = 0;
    virtual void barrier() {}

    uint8_t *base() const { return base_; }
    uint32_t regionSize() const { return size_; }
    uint8_t headerAlignment() const { return headerAlign_; }
    uint8_t entryAlignment() const { return entryAlign_; }
    uint32_t cachedHead() const { return cachedHead_; }
    // The largest capacity the region leaves for the data area.
    uint32_t maxCapacity() const { return base_ ? size_ - dataOffset_ : 0; }

  protected:
    // For a queue whose lock and unlock do nothing: its paths skip the calls.
    struct Unlocked {};
    explicit GVUDataQueue(Unlocked) : locking_(false) {}
    // The table init installs: by default one forwarding to the virtuals.
    virtual const GVUDataQueueOperations *operations() const;

  private:
    friend class QueueLock;
    struct TableHooks;
    struct NoHooks;
    template <class Hooks>
    bool enqueueWith(const Hooks &hooks, uint32_t code, uint32_t argument, const GVU_iovec *iov, uint32_t count);
    template <class Hooks>
    void dequeueWith(const Hooks &hooks, DequeueCallback callback, void *context);
    bool enqueueAny(uint32_t code, uint32_t argument, const GVU_iovec *iov, uint32_t count);
    void dequeueAny(DequeueCallback callback, void *context);
    bool enqueueOne(uint32_t code, uint32_t argument, const GVU_iovec &element);
    uint64_t entrySize(uint64_t length) const;

    uint8_t *base_ = nullptr;
    const GVUDataQueueOperations *ops_ = nullptr;
    void *opsContext_ = nullptr;
    uint32_t cachedHead_ = 0;
    uint8_t headerAlign_ = 0;
    uint8_t entryAlign_ = 0;
    uint32_t size_ = 0;
    // Derived from the alignments once, at init.
    uint32_t headOffset_ = 0;
    uint32_t tailOffset_ = 0;
    uint32_t dataOffset_ = 0;
    uint32_t headerSlot_ = 0;
    // The alignment less one when it is a power of two, else 0.
    uint32_t entryMask_ = 0;
    bool locking_ = true;
    // Whether the paths lock or call the table at all: set at init.
    bool hooked_ = true;
    // No hooks, aligned head and tail words and a power-of-two alignment of
    // 4 to 64: the usual entry is then written and read with no calls.
    bool direct_ = false;
};

// A queue over memory another side owns (a mapping of the kernel's): no
// locking, no cache maintenance, no tracing, so its table is empty.
class GVUDataQueueAccessor : public GVUDataQueue {
  public:
    GVUDataQueueAccessor() : GVUDataQueue(Unlocked{}) {}
    void lock() override {}
    void unlock() override {}
    void reserved1() override {}
    void reserved2() override {}
    void prepareToRead(uint32_t, uint32_t) override {}
    void publishWritten(uint32_t, uint32_t) override {}
    void traceEnqueue(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void barrier() override {}

  protected:
    const GVUDataQueueOperations *operations() const override;
};

}  // namespace sys
