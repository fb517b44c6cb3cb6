#pragma once
// The platform's data queue: a region of memory a user client's owner
// shares with the client (IOConnectMapMemory), the owner enqueuing, one
// client dequeuing. Little-endian 32-bit words:
//
//   0   queue size: bytes of the entry area
//   4   head: where the consumer reads next (written only by it)
//   8   tail: where the producer writes next (written only by it)
//   12  the entry area: entries of a size word and that many bytes, each
//       starting at a multiple of 4
//
// Empty when head equals tail. An entry that does not fit before the end
// goes to offset 0, and, where a size word still fits at the old tail, that
// word holds its size so the consumer sees it does not fit either. The
// producer never lets the tail reach the head from below.
//
// Every call takes the region's real size: the words the other side wrote
// are bounded by it, and an entry that claims more than is there is
// refused (kIOReturnError) without moving the head.

#include <cstddef>
#include <cstdint>

#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"

namespace platform::devreg {

inline constexpr size_t kIODataQueueHeaderSize = 12;
inline constexpr size_t kIODataQueueEntryHeaderSize = 4;

// Makes an empty queue of the whole region (4-byte aligned, larger than
// the header): kIOReturnBadArgument otherwise.
IOReturn IODataQueueInitialize(void *memory, size_t regionSize);
// Producer: kIOReturnNoSpace when the entry does not fit now (or ever).
IOReturn IODataQueueEnqueue(void *memory, size_t regionSize, const void *data, uint32_t dataSize);
// Consumer.
bool IODataQueueDataAvailable(const void *memory, size_t regionSize);
// Takes the next entry into data, of *dataSize bytes, and sets *dataSize to
// its size. kIOReturnUnderrun when empty; kIOReturnNoSpace (the entry
// stays, *dataSize its size) when it is larger than the buffer. With no
// data buffer the entry is taken and dropped.
IOReturn IODataQueueDequeue(void *memory, size_t regionSize, void *data, uint32_t *dataSize);
// Takes the port's pending notification, waiting for one unless the queue
// has data; kIOReturnAborted when the port is destroyed.
IOReturn IODataQueueWaitForAvailableData(void *memory, size_t regionSize, const IONotificationPortRef &port);

}  // namespace platform::devreg
