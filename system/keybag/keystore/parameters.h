#pragma once
// The key store's parameter encoding as the key bag code builds and reads
// it: dictionaries in DER (a SET of SEQUENCE entries of a UTF8String key and
// a BOOLEAN, INTEGER, OCTET STRING, UTF8String or nested SET value, in key
// order) and packed buffers of several byte strings.
//
// Builders work on an entry list (newest first) whose entries each own
// their encoding; every buffer that may hold a secret is overwritten with
// zeros before it is released. Readers take an encoded dictionary as a
// [start, end) range and never read at or past end; the values they hand
// out point into it.
//
// Keys are encoded UTF8String elements: tag 0x0C, a one-byte length (at most
// 126) and the bytes. The fixed keys are pre-encoded (pdict_key); a key
// made from text at run time goes into a pdict_key_buffer.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace sys {

enum : uint8_t {
    kDERTagBoolean = 0x01,
    kDERTagInteger = 0x02,
    kDERTagOctetString = 0x04,
    kDERTagNull = 0x05,
    kDERTagUTF8String = 0x0C,
    kDERTagGeneralizedTime = 0x18,
    kDERTagSequence = 0x30,
    kDERTagSet = 0x31,
};

inline constexpr size_t kPDictMaxKeyLength = 126;

// An encoded key element (tag, length, bytes).
using pdict_key = const uint8_t *;
// The pre-encoded fixed key of that text; null for a text not in the table.
pdict_key pdict_key_named(std::string_view text);
// The table itself, in its order ("oe" twice).
inline constexpr size_t kPDictFixedKeyCount = 102;
pdict_key pdict_fixed_key(size_t index);

// A key made from text.
struct pdict_key_buffer {
    uint8_t bytes[2 + kPDictMaxKeyLength];
    pdict_key key() const { return bytes; }
};
// 0, or -11 for a text over 126 bytes.
int pdict_make_key(std::string_view text, pdict_key_buffer *out);

// The whole size of a key element.
size_t pdict_key_size(pdict_key key);
// Key order: tags, then content bytes unsigned over the shorter length, the
// shorter first when one is a prefix of the other.
int pdict_key_compare(pdict_key a, pdict_key b);
bool pdict_key_equal(pdict_key a, pdict_key b);

struct pdict_entry {
    pdict_entry *next;
    uint8_t *bytes;  // the entry's SEQUENCE
    size_t length;
};
struct pdict_list {
    pdict_entry *head = nullptr;
};

// Each encodes one entry and puts it at the head; 0, or -1 for a missing
// list, key or value, or when memory runs out. Existing entries of the key
// stay.
int pdict_add_data(pdict_list *list, pdict_key key, const uint8_t *bytes, size_t length);
int pdict_add_bool(pdict_list *list, pdict_key key, bool value);
int pdict_add_int(pdict_list *list, pdict_key key, int64_t value);
int pdict_add_string(pdict_list *list, pdict_key key, const char *text);
int pdict_add_dict(pdict_list *list, pdict_key key, const pdict_list *child);
// The key made from text first; -11 for a text over 126 bytes.
int pdict_add_data_named(pdict_list *list, std::string_view key, const uint8_t *bytes, size_t length);
// value: an encoded element, whose tag and length give its extent within
// [value, end); -1 when it runs past end.
int pdict_add_raw(pdict_list *list, pdict_key key, const uint8_t *value, const uint8_t *end);
// Removes (and wipes) every entry of the key.
void pdict_remove(pdict_list *list, pdict_key key);
// Every entry of the encoded dictionary replaces the list's of its key;
// 0, or -1 when the dictionary does not decode.
int pdict_merge(pdict_list *list, const uint8_t *start, const uint8_t *end);
// Adds a copy of every entry of source.
int pdict_copy(pdict_list *list, const pdict_list *source);

// The list as one dictionary in key order, in a buffer of exactly its size
// (new[]; the caller wipes and deletes it). -1 for an empty list or a
// missing argument.
int pdict_encode(const pdict_list *list, uint8_t **out, size_t *length);
size_t pdict_encoded_size(const pdict_list *list);
bool pdict_is_empty(const pdict_list *list);
void pdict_free(pdict_list *list);
// Wipes and deletes a buffer pdict_encode or pdict_options_encode made.
void pdict_free_encoding(uint8_t *bytes, size_t length);

// Readers of an encoded dictionary. The callback gets (key element, value
// element, end, context) per entry in order and returns 1 to go on.
using pdict_iterate_callback = int (*)(const uint8_t *key, const uint8_t *value, const uint8_t *end, void *context);
// 0 when the whole SET was walked (or the callback stopped it), -1 when an
// element does not decode.
int pdict_iterate(const uint8_t *start, const uint8_t *end, pdict_iterate_callback callback, void *context);
// One pass: values[i] is the value element of keys[i], or null. A key found
// twice sets *duplicate and ends the pass, the first value kept.
int pdict_lookup_keys(const uint8_t *start, const uint8_t *end, const pdict_key *keys, const uint8_t **values,
                      size_t count, bool *duplicate = nullptr);
const uint8_t *pdict_find(pdict_key key, const uint8_t *start, const uint8_t *end);
// The value must be an INTEGER of 1 to 8 bytes; sign-extended.
bool pdict_get_int(pdict_key key, const uint8_t *start, const uint8_t *end, int64_t *out);
// True only for a one-byte BOOLEAN with a non-zero byte.
bool pdict_get_bool(pdict_key key, const uint8_t *start, const uint8_t *end);
// An OCTET STRING; *bytes points into the dictionary.
bool pdict_get_data(pdict_key key, const uint8_t *start, const uint8_t *end, const uint8_t **bytes,
                    size_t *length);
// From a list (one built by pdict_merge): an OCTET STRING of exactly length
// bytes copied into out. 0, -3 when the key is missing, -19 for another
// length or type, -1 for a key text over 126 bytes or no buffer.
int pdict_get_fixed(const pdict_list *list, std::string_view key, uint8_t *out, size_t length);
// An INTEGER entry of a list; 0, or -1.
int pdict_get_int_from_list(const pdict_list *list, pdict_key key, int64_t *out);
// The value element of the newest entry of the key in a list, with its end.
const uint8_t *pdict_list_find(const pdict_list *list, pdict_key key, const uint8_t **end);

// Element helpers.
// An element of the tag: its content and the position after it; false when
// it does not decode or has another tag.
bool pdict_read_element(const uint8_t *p, const uint8_t *end, uint8_t tag, const uint8_t **content,
                        size_t *contentLength, const uint8_t **next);
// Only when the content length equals length; copies it into buffer.
bool pdict_read_element_into(const uint8_t *p, const uint8_t *end, uint8_t tag, uint8_t *buffer, size_t length,
                             const uint8_t **next);
// An unsigned INTEGER (first content byte below 0x80, length not 0) into
// words 32-bit words, least significant word first; false when it does not
// fit.
bool pdict_read_unsigned(const uint8_t *p, const uint8_t *end, uint32_t *words, size_t count, const uint8_t **next);

// A dictionary {"options": 8 bytes}; no bytes: none, length 0, success.
// -23 for missing outputs or a failed encoding.
int pdict_options_encode(const uint8_t *options8, uint8_t **out, size_t *length);
// "options" back into 8 bytes (zeroed first; left zero when missing or of
// another size); -1 for no input or no buffer.
int pdict_options_decode(const uint8_t *start, const uint8_t *end, uint8_t *options8);

// A debugging aid: the value tree at [start, end), one line per element.
void pdict_dump(const uint8_t *start, const uint8_t *end, FILE *out = stdout);

// The packed buffer of the items that have a pointer (new[]; the caller
// wipes and deletes it with pdict_free_encoding). An item with a pointer and
// length 0 is an empty item.
struct pdict_pack_item {
    const uint8_t *bytes;
    size_t length;
};
int pdict_pack(const pdict_pack_item *items, size_t count, uint8_t **out, size_t *length);

}  // namespace sys
