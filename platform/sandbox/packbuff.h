#pragma once
// The packed buffer of the sandbox's container upcall: 8-byte-aligned items
// (item type u16, value type u16, value or length u32, then the data padded
// with zeros to 8), little-endian, always ending with an 8-byte end item.
// Readers never leave the buffer; every function answers 0 or an errno.

#include <cstddef>
#include <cstdint>

namespace platform::sandbox {

enum sb_packbuff_item_type : uint16_t {
    SB_PACKBUFF_ITEM_END = 0,
    SB_PACKBUFF_ITEM_UINT32 = 1,
    SB_PACKBUFF_ITEM_STRING = 2,
    SB_PACKBUFF_ITEM_BYTES = 3,
};

enum sb_packbuff_dealloc_type : int {
    SB_PACKBUFF_DEALLOC_NONE = 0,  // borrowed memory
    SB_PACKBUFF_DEALLOC_FREE = 1,  // the object grows and frees it
    SB_PACKBUFF_DEALLOC_VM = 2,    // memory handed over with a message
};

struct sb_packbuff {
    int dealloc_type;
    size_t block_size;
    size_t bytes_allocated;
    size_t bytes_remaining;
    size_t bytes_used;
    uint8_t *item_buffer;
    uint8_t *item;  // writing: the current end item; reading: the cursor
};

sb_packbuff *sb_packbuff_new_with_tag(size_t block_size);
sb_packbuff *sb_packbuff_new(size_t block_size);
// has_content: for reading (used = length); else for writing (an end item).
sb_packbuff *sb_packbuff_init_with_buffer_and_tag(void *memory, size_t length, bool has_content, int dealloc_type);
sb_packbuff *sb_packbuff_init_with_buffer(void *memory, size_t length, bool has_content, int dealloc_type);
void sb_packbuff_free(sb_packbuff *buffer);
const uint8_t *sb_packbuff_get_bytes(const sb_packbuff *buffer);
size_t sb_packbuff_get_size(const sb_packbuff *buffer);
void sb_packbuff_set_size(sb_packbuff *buffer, size_t used);

int sb_packbuff_pack_uint32(sb_packbuff *buffer, uint16_t value_type, uint32_t value);
// length without the NUL; the string must end exactly there.
int sb_packbuff_pack_string(sb_packbuff *buffer, uint16_t value_type, const char *string, size_t length);
int sb_packbuff_pack_bytes(sb_packbuff *buffer, uint16_t value_type, const void *bytes, size_t length);
int sb_packbuff_pack_key_with_string_value(sb_packbuff *buffer, uint16_t key_type, const char *key,
                                           uint16_t value_type, const char *value);

// False at the end item (or a cursor outside the buffer).
bool sb_packbuff_get_item_value_type(sb_packbuff *buffer, uint16_t *value_type);
uint32_t sb_packbuff_unpack_uint32(sb_packbuff *buffer, int *error);
const char *sb_packbuff_unpack_string(sb_packbuff *buffer, size_t *length, int *error);
size_t sb_packbuff_unpack_bytes(sb_packbuff *buffer, const void **bytes, int *error);
int sb_packbuff_unpack_key_with_string_value(sb_packbuff *buffer, const char **key, uint16_t *value_type,
                                             const char **value, size_t *value_length);
int sb_packbuff_skip_item(sb_packbuff *buffer);
void sb_packbuff_print(const sb_packbuff *buffer);

}  // namespace platform::sandbox
