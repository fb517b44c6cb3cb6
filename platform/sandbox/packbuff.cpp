#include "platform/sandbox/packbuff.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"

namespace platform::sandbox {

namespace {

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.platform.sandbox", "packbuff");
    return *h;
}

constexpr size_t kItemHeader = 8;
constexpr uint64_t kMaxPadded = 4294967288ull;  // 2^32 - 8

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
size_t padding(size_t length) { return (8 - length % 8) % 8; }

// Bytes from the cursor to the end of the memory; 0 when it lies outside.
size_t left(const sb_packbuff *b) {
    if (!b->item || b->item < b->item_buffer) return 0;
    const size_t at = static_cast<size_t>(b->item - b->item_buffer);
    return at < b->bytes_allocated ? b->bytes_allocated - at : 0;
}

void writeEnd(uint8_t *p) { std::memset(p, 0, kItemHeader); }

int grow(sb_packbuff *b, size_t needed) {
    // The number the sandbox answers for memory that cannot grow.
    if (b->dealloc_type != SB_PACKBUFF_DEALLOC_FREE || b->block_size == 0) return 45;
    size_t more = b->block_size;
    const size_t rounded = (needed + 7) & ~size_t{7};
    if (b->bytes_remaining + more < rounded) more += rounded;
    const size_t size = b->bytes_allocated + more;
    auto *memory = static_cast<uint8_t *>(std::realloc(b->item_buffer, size));
    if (!memory) {
        std::free(b->item_buffer);
        b->item_buffer = b->item = nullptr;
        b->bytes_allocated = b->bytes_remaining = b->bytes_used = 0;
        return ENOMEM;
    }
    b->item_buffer = memory;
    b->bytes_allocated = size;
    b->bytes_remaining = size - b->bytes_used;
    b->item = memory + b->bytes_used - kItemHeader;
    return 0;
}

int sb_packbuff_pack_item(sb_packbuff *b, uint16_t item_type, uint16_t value_type, uint32_t value, const void *data,
                          size_t length) {
    if (!b || !b->item_buffer) return EINVAL;
    if (item_type > SB_PACKBUFF_ITEM_BYTES) return EINVAL;
    const bool inlineValue = item_type == SB_PACKBUFF_ITEM_UINT32;
    const size_t dataLength = inlineValue ? 0 : length;
    if (static_cast<uint64_t>(dataLength) + padding(dataLength) >= kMaxPadded) return ERANGE;
    const size_t size = kItemHeader + dataLength + padding(dataLength);
    // The new item takes the end item's place; a new end item follows it.
    if (b->bytes_remaining < size) {
        if (int e = grow(b, size)) return e;
    }
    uint8_t *p = b->item;
    put16(p, item_type);
    put16(p + 2, value_type);
    put32(p + 4, inlineValue ? value : static_cast<uint32_t>(dataLength));
    if (dataLength) std::memcpy(p + kItemHeader, data, dataLength);
    std::memset(p + kItemHeader + dataLength, 0, padding(dataLength));
    b->item = p + size;
    writeEnd(b->item);
    b->bytes_used += size;
    b->bytes_remaining -= size;
    return 0;
}

// The cursor's item when it is of item_type; the data and its length.
int sb_packbuff_unpack_item(sb_packbuff *b, uint16_t item_type, uint32_t *value, const uint8_t **data) {
    if (!b || !b->item_buffer) return EINVAL;
    const size_t room = left(b);
    if (room < kItemHeader) return ERANGE;
    const uint8_t *p = b->item;
    if (get16(p) != item_type) return EINVAL;
    const uint32_t v = get32(p + 4);
    size_t size = kItemHeader;
    if (item_type != SB_PACKBUFF_ITEM_UINT32) {
        const uint64_t padded = static_cast<uint64_t>(v) + padding(v);
        if (padded > room - kItemHeader) return ERANGE;
        size += static_cast<size_t>(padded);
        if (item_type == SB_PACKBUFF_ITEM_STRING && (v == 0 || p[kItemHeader + v - 1] != 0)) return EINVAL;
    }
    if (size > room) return ERANGE;
    *value = v;
    if (data) *data = p + kItemHeader;
    b->item += size;
    return 0;
}

const char *deallocName(int t) {
    switch (t) {
        case SB_PACKBUFF_DEALLOC_NONE: return "None";
        case SB_PACKBUFF_DEALLOC_FREE: return "free()";
        case SB_PACKBUFF_DEALLOC_VM: return "vm_deallocate()";
        default: return "?";
    }
}

}  // namespace

sb_packbuff *sb_packbuff_new_with_tag(size_t block_size) {
    const size_t block = block_size < 8 ? 256 : block_size;
    auto *b = static_cast<sb_packbuff *>(std::calloc(1, sizeof(sb_packbuff)));
    if (!b) return nullptr;
    b->item_buffer = static_cast<uint8_t *>(std::malloc(block));
    if (!b->item_buffer) {
        std::free(b);
        return nullptr;
    }
    b->dealloc_type = SB_PACKBUFF_DEALLOC_FREE;
    b->block_size = block;
    b->bytes_allocated = block;
    b->item = b->item_buffer;
    writeEnd(b->item);
    b->bytes_used = kItemHeader;
    b->bytes_remaining = block - kItemHeader;
    return b;
}

sb_packbuff *sb_packbuff_new(size_t block_size) { return sb_packbuff_new_with_tag(block_size); }

sb_packbuff *sb_packbuff_init_with_buffer_and_tag(void *memory, size_t length, bool has_content, int dealloc_type) {
    if (!memory || (!has_content && length < kItemHeader)) return nullptr;
    auto *b = static_cast<sb_packbuff *>(std::calloc(1, sizeof(sb_packbuff)));
    if (!b) return nullptr;
    b->dealloc_type = dealloc_type;
    b->item_buffer = static_cast<uint8_t *>(memory);
    b->item = b->item_buffer;
    b->bytes_allocated = length;
    if (has_content) {
        b->bytes_used = length;
    } else {
        writeEnd(b->item);
        b->bytes_used = kItemHeader;
    }
    b->bytes_remaining = length - b->bytes_used;
    return b;
}

sb_packbuff *sb_packbuff_init_with_buffer(void *memory, size_t length, bool has_content, int dealloc_type) {
    return sb_packbuff_init_with_buffer_and_tag(memory, length, has_content, dealloc_type);
}

void sb_packbuff_free(sb_packbuff *b) {
    if (!b) return;
    if (b->dealloc_type == SB_PACKBUFF_DEALLOC_FREE) {
        std::free(b->item_buffer);
    } else if (b->dealloc_type == SB_PACKBUFF_DEALLOC_VM && b->item_buffer) {
        if (::munmap(b->item_buffer, b->bytes_allocated) != 0)
            logger().error("failed: vm_deallocate(%p, %zu)", static_cast<const void *>(b->item_buffer),
                           b->bytes_allocated);
    }
    std::free(b);
}

const uint8_t *sb_packbuff_get_bytes(const sb_packbuff *b) { return b ? b->item_buffer : nullptr; }
size_t sb_packbuff_get_size(const sb_packbuff *b) { return b ? b->bytes_used : 0; }
void sb_packbuff_set_size(sb_packbuff *b, size_t used) {
    if (!b || used > b->bytes_allocated) return;
    b->bytes_used = used;
    b->bytes_remaining = b->bytes_allocated - used;
}

int sb_packbuff_pack_uint32(sb_packbuff *b, uint16_t value_type, uint32_t value) {
    return sb_packbuff_pack_item(b, SB_PACKBUFF_ITEM_UINT32, value_type, value, nullptr, 0);
}

int sb_packbuff_pack_string(sb_packbuff *b, uint16_t value_type, const char *string, size_t length) {
    if (!string || string[length] != '\0' || std::strlen(string) != length) return EINVAL;
    return sb_packbuff_pack_item(b, SB_PACKBUFF_ITEM_STRING, value_type, 0, string, length + 1);
}

int sb_packbuff_pack_bytes(sb_packbuff *b, uint16_t value_type, const void *bytes, size_t length) {
    if (!bytes && length) return EINVAL;
    return sb_packbuff_pack_item(b, SB_PACKBUFF_ITEM_BYTES, value_type, 0, bytes, length);
}

int sb_packbuff_pack_key_with_string_value(sb_packbuff *b, uint16_t key_type, const char *key, uint16_t value_type,
                                           const char *value) {
    if (!key || !value) return EINVAL;
    if (int e = sb_packbuff_pack_string(b, key_type, key, std::strlen(key))) return e;
    return sb_packbuff_pack_string(b, value_type, value, std::strlen(value));
}

bool sb_packbuff_get_item_value_type(sb_packbuff *b, uint16_t *value_type) {
    if (!b || left(b) < kItemHeader || get16(b->item) == SB_PACKBUFF_ITEM_END) return false;
    if (value_type) *value_type = get16(b->item + 2);
    return true;
}

uint32_t sb_packbuff_unpack_uint32(sb_packbuff *b, int *error) {
    uint32_t v = 0;
    const int e = sb_packbuff_unpack_item(b, SB_PACKBUFF_ITEM_UINT32, &v, nullptr);
    if (error) *error = e;
    return e ? 0 : v;
}

const char *sb_packbuff_unpack_string(sb_packbuff *b, size_t *length, int *error) {
    uint32_t v = 0;
    const uint8_t *data = nullptr;
    const int e = sb_packbuff_unpack_item(b, SB_PACKBUFF_ITEM_STRING, &v, &data);
    if (error) *error = e;
    if (e) return nullptr;
    // The length up to the first NUL: what a C reader of it sees.
    if (length) *length = ::strnlen(reinterpret_cast<const char *>(data), v);
    return reinterpret_cast<const char *>(data);
}

size_t sb_packbuff_unpack_bytes(sb_packbuff *b, const void **bytes, int *error) {
    uint32_t v = 0;
    const uint8_t *data = nullptr;
    const int e = sb_packbuff_unpack_item(b, SB_PACKBUFF_ITEM_BYTES, &v, &data);
    if (error) *error = e;
    if (e) return 0;
    if (bytes) *bytes = data;
    return v;
}

int sb_packbuff_unpack_key_with_string_value(sb_packbuff *b, const char **key, uint16_t *value_type,
                                             const char **value, size_t *value_length) {
    int e = 0;
    const char *k = sb_packbuff_unpack_string(b, nullptr, &e);
    if (e) return e;
    uint16_t type = 0;
    if (!sb_packbuff_get_item_value_type(b, &type)) return EINVAL;
    const char *v = sb_packbuff_unpack_string(b, value_length, &e);
    if (e) return e;
    if (key) *key = k;
    if (value_type) *value_type = type;
    if (value) *value = v;
    return 0;
}

int sb_packbuff_skip_item(sb_packbuff *b) {
    if (!b || left(b) < kItemHeader) return ERANGE;
    const uint16_t type = get16(b->item);
    if (type == SB_PACKBUFF_ITEM_END || type > SB_PACKBUFF_ITEM_BYTES) return EINVAL;
    uint32_t v = 0;
    return sb_packbuff_unpack_item(b, type, &v, nullptr);
}

void sb_packbuff_print(const sb_packbuff *b) {
    if (!b) return;
    std::printf("packbuff: %p\n", static_cast<const void *>(b));
    std::printf("  block_size:      %zu\n", b->block_size);
    std::printf("  dealloc_type:    %s\n", deallocName(b->dealloc_type));
    std::printf("  bytes_allocated: %zu\n", b->bytes_allocated);
    std::printf("  bytes_used:      %zu\n", b->bytes_used);
    std::printf("  bytes_remaining: %zu\n", b->bytes_remaining);
    std::printf("  item_buffer %p, item: %p\n", static_cast<const void *>(b->item_buffer), static_cast<const void *>(b->item));
    const uint8_t *p = b->item_buffer;
    const uint8_t *end = b->item_buffer + b->bytes_used;
    for (int n = 0; p && p + kItemHeader <= end; ++n) {
        const char *mark = p == b->item ? "*" : " ";
        const uint16_t type = get16(p);
        const uint32_t v = get32(p + 4);
        if (type == SB_PACKBUFF_ITEM_END) {
            std::printf("%s%3d: %p -- END\n", mark, n, static_cast<const void *>(p));
            return;
        }
        std::printf("%s%3d:%p -- value type %u --", mark, n, static_cast<const void *>(p), get16(p + 2));
        if (type == SB_PACKBUFF_ITEM_UINT32) {
            std::printf("inline value: %u\n", v);
            p += kItemHeader;
            continue;
        }
        if (type > SB_PACKBUFF_ITEM_BYTES) {
            std::printf("*Unknown item type* %u\n", type);
            return;
        }
        const size_t pad = padding(v);
        if (static_cast<uint64_t>(v) + pad > static_cast<uint64_t>(end - p - kItemHeader)) {
            std::printf(">> item pointer exceeds end of buffer. <<\n");
            return;
        }
        if (type == SB_PACKBUFF_ITEM_STRING)
            std::printf("string (%p, %u pad bytes, size: %u): \n     `%.*s'\n", static_cast<const void *>(p + kItemHeader),
                        static_cast<unsigned>(pad), v, static_cast<int>(v ? v - 1 : 0),
                        reinterpret_cast<const char *>(p + kItemHeader));
        else
            std::printf("bytes (%p, %u pad bytes, size: %u)\n", static_cast<const void *>(p + kItemHeader),
                        static_cast<unsigned>(pad), v);
        p += kItemHeader + v + pad;
    }
    std::printf(">> item pointer overflow. <<\n");
}

}  // namespace platform::sandbox
