/*
 * Supplies the speech engine with heap, lock, file stream, file mapping and log functions,
 * gathered into constant tables that the getters at the end hand out. Opening calls return untyped
 * handles (a mutex, a FILE or a mapping record), which must go back only to functions of the same
 * group, since each casts without checking. Streams and mappings both find their file by asking
 * the data class for the path of a data name. A mapping is opened, mapped, unmapped and closed in
 * that order. Records whose whole file is mapped are shared by name through one process-wide
 * table, whose mutex also guards the records' counts and addresses.
 */
#include "accessibility/services/speech/vocalizer_platform.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "accessibility/services/speech/speech_log.h"
#include "accessibility/services/speech/vocalizer_data_class.h"

namespace accessibility {
namespace {

namespace ve = platform::ttsengine;
using ve::VE_STATUS;

// Memory: the system allocator; the handle is not used.
void *heapAllocate(void *, size_t size) { return std::malloc(size); }
void *heapAllocateZeroed(void *, size_t count, size_t size) { return std::calloc(count, size); }
void *heapReallocate(void *, void *pointer, size_t size) { return std::realloc(pointer, size); }
void heapFree(void *, void *pointer) { std::free(pointer); }

// Locks: recursive mutexes.
VE_STATUS lockOpen(void *, void *, void **outLock) {
    // The caller owns the new lock and gives it back through lockClose. Because it is recursive, a
    // thread may enter it again while holding it, and must leave it as many times as it entered.
    if (!outLock) return ve::kVE_ErrNullArgument;
    auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (!m) return ve::kVE_ErrNoLockMemory;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int failed = pthread_mutex_init(m, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (failed) {
        std::free(m);
        return ve::kVE_ErrLock;
    }
    *outLock = m;
    return ve::kVE_OK;
}
VE_STATUS lockClose(void *lock) {
    // A null lock counts as success here and in enter and leave, so an engine running without a
    // lock gets no error.
    if (!lock) return ve::kVE_OK;
    // The memory is freed only once the mutex is destroyed; after a failure the handle still
    // points to allocated memory.
    if (pthread_mutex_destroy(static_cast<pthread_mutex_t *>(lock)) != 0) return ve::kVE_ErrLock;
    std::free(lock);
    return ve::kVE_OK;
}
VE_STATUS lockEnter(void *lock) {
    if (!lock) return ve::kVE_OK;
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(lock)) == 0 ? ve::kVE_OK : ve::kVE_ErrLock;
}
VE_STATUS lockLeave(void *lock) {
    if (!lock) return ve::kVE_OK;
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(lock)) == 0 ? ve::kVE_OK : ve::kVE_ErrLock;
}

// Data streams.
VE_STATUS streamOpen(void *dataClass, void *, const char *name, const char *mode, void **outStream) {
    // mappingOpen relies on this check: it passes its name on untested, and a null one is refused
    // here before any record is made.
    if (!name || !mode || !outStream) return ve::kVE_ErrNullArgument;
    speechLogger().info("Looking for data %s", std::string(name));
    char path[kTTSMaxPathBytes];
    if (!TTSVocalizerDataClassGetPathForDataId(static_cast<const TTSVocalizerDataClass *>(dataClass), name, path,
                                               sizeof path))
        return ve::kVE_ErrNotFound;
    speechLogger().info("Found data at path %s", std::string(path));
    FILE *f = std::fopen(path, mode);
    if (!f) return ve::kVE_ErrFileOpen;
    *outStream = f;
    return ve::kVE_OK;
}
VE_STATUS streamClose(void *stream) {
    if (!stream) return ve::kVE_ErrNullArgument;
    return std::fclose(static_cast<FILE *>(stream)) == 0 ? ve::kVE_OK : ve::kVE_ErrClose;
}
size_t streamRead(void *buffer, size_t size, size_t count, void *stream) {
    // Counts whole elements, not bytes. A short count may mean end of file or a failure;
    // streamError tells them apart.
    return stream ? std::fread(buffer, size, count, static_cast<FILE *>(stream)) : 0;
}
size_t streamWrite(const void *buffer, size_t size, size_t count, void *stream) {
    return stream ? std::fwrite(buffer, size, count, static_cast<FILE *>(stream)) : 0;
}
VE_STATUS streamSeek(void *stream, long offset, int origin, int direction) {
    if (!stream) return ve::kVE_ErrNullArgument;
    // The direction gives the offset its sign: offset 10 with origin 2 and direction -1 lands 10
    // bytes before the end. Origins other than 1 and 2 count from the start.
    if (direction == -1) offset = -offset;
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    return std::fseek(static_cast<FILE *>(stream), offset, whence) == 0 ? ve::kVE_OK : ve::kVE_ErrSeek;
}
size_t streamSize(void *stream) {
    if (!stream) return 0;
    struct stat st {};
    // Asking the descriptor leaves the read position where it is. Zero stands for a null stream, a
    // failed query and an empty file alike.
    if (::fstat(fileno(static_cast<FILE *>(stream)), &st) != 0) return 0;
    return static_cast<size_t>(st.st_size);
}
VE_STATUS streamError(void *stream) {
    if (!stream) return ve::kVE_ErrNullArgument;
    return std::ferror(static_cast<FILE *>(stream)) ? ve::kVE_ErrStream : ve::kVE_OK;
}

// Data mapping.
struct MappingRecord {
    FILE *stream = nullptr;
    void *mappedAddress = nullptr;
    size_t fileSize = 0;
    size_t mappedLength = 0;
    // Below 1 means nothing is mapped for the engine, so an unmap before the first map is refused.
    // Each new mapping restarts it at 0 before counting itself.
    int64_t mapCount = -1;
    // Opens sharing this record; only the last close releases it.
    int openCount = 1;
    std::optional<std::string> name;
    bool wholeFile = false;
};

// The shared mapping table: data name → record, with its own hash.
struct NameHash {
    size_t operator()(const std::string &s) const {
        const size_t n = s.size();
        // Lengths 0 and 1 are handled apart because the general sum needs two characters at each
        // end. "a" gives 2 * 97 = 194, "ab" gives 97 + 98 + 98 + 97 = 390. Names that differ only
        // in the middle can collide, which the map settles by comparing the full names.
        if (n == 0) return 0;
        auto b = [&](size_t i) { return static_cast<size_t>(static_cast<signed char>(s[i])); };
        if (n == 1) return 2 * b(0);
        return b(0) + b(1) + b(n - 1) + b(n - 2);
    }
};

struct MappingTable {
    // Held for every change to the table and to the counts and addresses of records still open.
    std::mutex lock;
    std::unordered_map<std::string, MappingRecord *, NameHash> *table = nullptr;
};

MappingTable &mappings() {
    // Never destroyed, so it stays usable for calls that arrive while the process exits.
    static auto *t = new MappingTable;
    return *t;
}

VE_STATUS mappingOpen(void *dataClass, void *memoryHandle, const char *name, void **outMapping) {
    if (!outMapping) return ve::kVE_ErrNullArgument;
    const std::string key = name ? name : "";
    MappingTable &t = mappings();
    std::lock_guard guard(t.lock);
    const bool known = t.table && t.table->count(key);
    if (known) {
        MappingRecord *r = t.table->at(key);
        // Only a whole-file mapping can be shared: a window is replaced by the next map call,
        // which would pull the address from under another user.
        if (r->mappedAddress && r->wholeFile) {
            ++r->openCount;
            *outMapping = r;
            return ve::kVE_OK;
        }
    }
    void *stream = nullptr;
    if (const VE_STATUS s = streamOpen(dataClass, memoryHandle, name, "r", &stream); s != ve::kVE_OK) return s;
    auto *r = new MappingRecord;
    r->stream = static_cast<FILE *>(stream);
    if (!key.empty()) r->name = key;
    // When the name is already listed but its record could not be shared, the new record stays out
    // of the table and belongs to this caller alone.
    if (!known && !key.empty()) {
        if (!t.table) t.table = new std::unordered_map<std::string, MappingRecord *, NameHash>;
        (*t.table)[key] = r;
    }
    *outMapping = r;
    return ve::kVE_OK;
}

VE_STATUS mappingClose(void *mapping) {
    if (!mapping) return ve::kVE_ErrNullArgument;
    auto *r = static_cast<MappingRecord *>(mapping);
    MappingTable &t = mappings();
    {
        std::lock_guard guard(t.lock);
        if (r->openCount > 1) {
            --r->openCount;
            return ve::kVE_OK;
        }
        if (r->name && t.table) {
            auto it = t.table->find(*r->name);
            // An unlisted record can carry the same name as a listed one, so the pointer is
            // compared to avoid removing the other's entry.
            if (it != t.table->end() && it->second == r) t.table->erase(it);
        }
    }
    // The lock can be released by now: the record is out of the table, so no later open can find
    // it.
    VE_STATUS status = ve::kVE_OK;
    if (r->mappedAddress && ::munmap(r->mappedAddress, r->mappedLength) != 0) status = ve::kVE_ErrLock;
    if (status == ve::kVE_OK && r->stream && std::fclose(r->stream) != 0) status = ve::kVE_ErrClose;
    delete r;
    return status;
}

// Reads one byte in every 4096 so that the pages are loaded now instead of during synthesis;
// offset 0 and size 10000 touch bytes 0, 4096 and 8192. The volatile pointer keeps the compiler
// from dropping the reads. mappingMap calls this with the table lock held, so other mapping calls
// wait for it.
void preheat(const MappingRecord &r, size_t offset, size_t size) {
    speechLogger().info("-----------> Preheat: Preheating %u bytes of uselect starting at %u on same thread %s .....\n",
                        size, offset, r.name.value_or(""));
    const auto start = std::chrono::steady_clock::now();
    const volatile unsigned char *bytes = static_cast<const unsigned char *>(r.mappedAddress);
    unsigned sum = 0;
    for (size_t at = offset; at < offset + size && at < r.mappedLength; at += 4096) sum += bytes[at];
    (void)sum;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    speechLogger().info("-----------> done preheating %u bytes (%g seconds)\n", size, seconds);
}

VE_STATUS mappingMap(void *mapping, size_t offset, size_t *inOutSize, const void **outAddress) {
    if (!mapping || !outAddress) return ve::kVE_ErrNullArgument;
    auto *r = static_cast<MappingRecord *>(mapping);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // mmap accepts only page-aligned offsets, so a window starts at the page boundary below the
    // offset. With 4096-byte pages, offset 5000 gives 904: the window begins at 4096 and the
    // caller's address is 904 bytes into it.
    const size_t pageOffset = offset % page;
    const size_t asked = inOutSize ? *inOutSize : 0;
    MappingTable &t = mappings();
    std::unique_lock guard(t.lock);
    bool made = false;
    if (!r->mappedAddress || !r->wholeFile) {
        // A window still mapped is the engine's breach; drop it rather than
        // lose track of it.
        if (r->mappedAddress) {
            ::munmap(r->mappedAddress, r->mappedLength);
            r->mappedAddress = nullptr;
        }
        if (r->fileSize == 0) r->fileSize = streamSize(r->stream);
        const int fd = r->stream ? fileno(r->stream) : -1;
        if (fd >= 0 && r->fileSize > 0) {
            // The whole file is tried first, since one mapping then serves every later offset and
            // every sharer. The window below is the fallback when this fails.
            void *whole = ::mmap(nullptr, r->fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
            if (whole != MAP_FAILED) {
                r->mappedAddress = whole;
                r->mappedLength = r->fileSize;
                r->wholeFile = true;
                r->mapCount = 0;
                made = true;
            }
        }
        // A window ends with the file: pages past its end cannot be read
        // (an empty file has none to map).
        if (!made && asked != 0 && fd >= 0 && offset < r->fileSize) {
            // The test that offset is below the file size keeps this subtraction from wrapping.
            // Asking 1000 bytes at offset 5000 of a 20000-byte file maps 1000 + 904 = 1904 bytes.
            const size_t length = std::min(asked, r->fileSize - offset) + pageOffset;
            void *window = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset - pageOffset));
            if (window != MAP_FAILED) {
                r->mappedAddress = window;
                r->mappedLength = length;
                r->wholeFile = false;
                r->mapCount = 0;
                made = true;
            }
        }
    }
    // Counts a new mapping as well as the reuse of a whole-file one; a call that ends with nothing
    // mapped adds nothing.
    if (made || (r->mappedAddress && r->wholeFile)) ++r->mapCount;
    // Preheating is kept to large requests that end within the first 80 percent of the mapping: in
    // one of 10,000,000 bytes, offset plus size must stay below 8,000,000.
    if (r->mappedAddress && r->wholeFile && r->name && r->name->rfind("uselect", 0) == 0 &&
        asked > kTTSPreheatThreshold && static_cast<double>(offset + asked) < 0.8 * static_cast<double>(r->mappedLength))
        preheat(*r, offset, asked);
    const void *base = r->mappedAddress;
    const bool whole = r->wholeFile;
    const size_t mappedLength = r->mappedLength, fileSize = r->fileSize;
    guard.unlock();
    // The status is still OK here, so the caller must test the address for null. This check also
    // keeps the whole-file subtraction below from wrapping.
    if (offset > fileSize || !base) {
        *outAddress = nullptr;
        if (!base && inOutSize) *inOutSize = 0;
        return ve::kVE_OK;
    }
    size_t available;
    if (whole) {
        *outAddress = static_cast<const char *>(base) + offset;
        available = mappedLength - offset;
    } else {
        *outAddress = static_cast<const char *>(base) + pageOffset;
        available = mappedLength - pageOffset;
    }
    // A size of 0 asks for everything from the offset on, and a larger size than remains is cut
    // down. At offset 5000 of a fully mapped 20000-byte file, both 0 and 30000 become 15000.
    if (inOutSize && (*inOutSize == 0 || *inOutSize > available)) *inOutSize = available;
    return ve::kVE_OK;
}

VE_STATUS mappingUnmap(void *mapping) {
    if (!mapping) return ve::kVE_ErrNullArgument;
    auto *r = static_cast<MappingRecord *>(mapping);
    std::lock_guard guard(mappings().lock);
    if (r->mapCount < 1) return ve::kVE_ErrNotMapped;
    --r->mapCount;
    // A window is released at once, while a whole-file mapping stays in place even at count 0, so
    // the next map or open can reuse it until mappingClose.
    if (!r->wholeFile && r->mappedAddress) {
        const int failed = ::munmap(r->mappedAddress, r->mappedLength);
        r->mappedAddress = nullptr;
        r->mappedLength = 0;
        if (failed) return ve::kVE_ErrLock;
    }
    return ve::kVE_OK;
}

VE_STATUS mappingFreeze(void *) { return ve::kVE_OK; }

// Log.
void logError(void *, uint32_t errorNumber, uint32_t pairCount, const char *const *keys, const char *const *values) {
    std::string line = "ERROR " + std::to_string(errorNumber) + ": ";
    // Builds lines such as "ERROR 5: a=b, c=d". Null entries become empty text, and a null array
    // leaves just the number.
    for (uint32_t i = 0; i < pairCount && keys && values; ++i) {
        if (i) line += ", ";
        line += std::string(keys[i] ? keys[i] : "") + "=" + (values[i] ? values[i] : "");
        // Stops adding pairs once the line is past the limit, which the cut to 1023 characters
        // then enforces.
        if (line.size() >= 1024) break;
    }
    if (line.size() > 1023) line.resize(1023);
    speechLogger().error("%s\n", line);
}
void logDiagnostic(void *, int level, const char *message) {
    speechLogger().notice("%d: %s\n", level, std::string(message ? message : ""));
}

constexpr ve::VE_HEAP_INTERFACE kHeap = {heapAllocate, heapAllocateZeroed, heapReallocate, heapFree};
constexpr ve::VE_CRITSEC_INTERFACE kLocks = {lockOpen, lockClose, lockEnter, lockLeave};
// These tables are filled by position, so the order must follow the interface's members; write
// comes last here, not next to read.
constexpr ve::VE_DATA_STREAM_INTERFACE kStreams = {streamOpen, streamClose, streamRead, streamSeek,
                                                   streamSize, streamError, streamWrite};
constexpr ve::VE_DATA_MAPPING_INTERFACE kMappings = {mappingOpen, mappingClose, mappingMap, mappingUnmap, mappingFreeze};
constexpr ve::VE_LOG_INTERFACE kLog = {logError, logDiagnostic};

}  // namespace

// The getters return pointers to constants with static lifetime, so the engine may keep them and
// nobody frees them.
const ve::VE_HEAP_INTERFACE *TTSVocalizerGetHeapImpl() { return &kHeap; }
const ve::VE_CRITSEC_INTERFACE *TTSVocalizerGetCriticalSectionImpl() { return &kLocks; }
const ve::VE_DATA_STREAM_INTERFACE *TTSVocalizerGetDataStreamImpl() { return &kStreams; }
const ve::VE_DATA_MAPPING_INTERFACE *TTSVocalizerGetDataMappingImpl() { return &kMappings; }
const ve::VE_LOG_INTERFACE *TTSVocalizerGetLogImpl() { return &kLog; }

}  // namespace accessibility
