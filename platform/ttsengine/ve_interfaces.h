/*
 * Defines plain tables of function pointers through which the speech engine reaches its platform,
 * with the status codes those functions hand back. A lock, stream or mapping starts with its
 * table's open, which passes an opaque pointer out through the last argument; the table's other
 * calls then take that pointer. The heap and log tables have no open, and take the caller's handle
 * on each call instead. All error codes here have the top bit set.
 */
#pragma once
// The speech engine's side of its platform: the service tables an engine
// is handed at initialisation (memory, locks, data streams, data mapping,
// log) and the status codes they return. Statuses are unsigned 32-bit
// values; 0 is success.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform::ttsengine {

using VE_STATUS = uint32_t;

inline constexpr VE_STATUS kVE_OK = 0;
inline constexpr VE_STATUS kVE_ErrNoClass = 0x80000002;
inline constexpr VE_STATUS kVE_ErrFileOpen = 0x80000003;
inline constexpr VE_STATUS kVE_ErrStream = 0x80000004;
inline constexpr VE_STATUS kVE_ErrNoOutput = 0x80000006;
inline constexpr VE_STATUS kVE_ErrNullArgument = 0x80000007;
inline constexpr VE_STATUS kVE_ErrNoBytes = 0x8000000e;
inline constexpr VE_STATUS kVE_ErrNotMapped = 0x80000011;
inline constexpr VE_STATUS kVE_ErrNotFound = 0x80000014;
inline constexpr VE_STATUS kVE_ErrClose = 0x80000103;
inline constexpr VE_STATUS kVE_ErrSeek = 0x80000104;
inline constexpr VE_STATUS kVE_ErrNoLockMemory = 0x80000108;
inline constexpr VE_STATUS kVE_ErrLock = 0x8000010e;

struct VE_HEAP_INTERFACE {
    void *(*allocate)(void *memoryHandle, size_t size);
    void *(*allocateZeroed)(void *memoryHandle, size_t count, size_t size);
    void *(*reallocate)(void *memoryHandle, void *pointer, size_t size);
    void (*free)(void *memoryHandle, void *pointer);
};

struct VE_CRITSEC_INTERFACE {
    VE_STATUS (*open)(void *classHandle, void *memoryHandle, void **outLock);
    VE_STATUS (*close)(void *lock);
    VE_STATUS (*enter)(void *lock);
    VE_STATUS (*leave)(void *lock);
};

// Calls to read take the stream last and return a size_t, not a status, so an element size of 1
// makes the result a byte count. The voice lookup in ve_tts.cpp needs open, read and close, and
// finds no voice if one of them is null.
struct VE_DATA_STREAM_INTERFACE {
    VE_STATUS (*open)(void *dataClass, void *memoryHandle, const char *name, const char *mode, void **outStream);
    VE_STATUS (*close)(void *stream);
    size_t (*read)(void *buffer, size_t size, size_t count, void *stream);
    VE_STATUS (*seek)(void *stream, long offset, int origin, int direction);
    size_t (*size)(void *stream);
    VE_STATUS (*error)(void *stream);
    size_t (*write)(const void *buffer, size_t size, size_t count, void *stream);
};

struct VE_DATA_MAPPING_INTERFACE {
    VE_STATUS (*open)(void *dataClass, void *memoryHandle, const char *name, void **outMapping);
    VE_STATUS (*close)(void *mapping);
    VE_STATUS (*map)(void *mapping, size_t offset, size_t *inOutSize, const void **outAddress);
    VE_STATUS (*unmap)(void *mapping);
    VE_STATUS (*freeze)(void *mapping);
};

struct VE_LOG_INTERFACE {
    // The arrays keys and values run in parallel, with pairCount entries each.
    void (*error)(void *logHandle, uint32_t errorNumber, uint32_t pairCount, const char *const *keys,
                  const char *const *values);
    void (*diagnostic)(void *logHandle, int level, const char *message);
};

}  // namespace platform::ttsengine
