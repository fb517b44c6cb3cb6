#include "system/keybag/keystore/parameters.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "platform/crypto/der.h"
#include "platform/crypto/random.h"

namespace sys {
namespace {

namespace der = platform::crypto::der;
using platform::crypto::ByteView;
using platform::crypto::wipe;

constexpr const char *kFixedKeyTexts[kPDictFixedKeyCount] = {
    "o",     "bh",    "bc",   "d",    "ad",    "acl",  "pd",   "ed",    "pad",  "tag",   "wk",    "acmh",  "ag",
    "p",     "salt",  "iter", "f",    "id",    "pub",  "kt",   "kv",    "kid",  "rk",    "rkm",   "cpo",   "ckon",
    "cup",   "cbio",  "cob",  "cag",  "pcma",  "pkofn", "prp", "dacl",  "oe",   "oe",    "od",    "os",    "odel",
    "oc",    "osgn",  "oskc", "ow",   "ouw",   "ock",  "oa",   "orwk",  "ovk",  "dbh",   "gp",    "bd",    "mua",
    "epp",   "etp",   "cf",   "osc",  "osa",   "ogss", "oga",  "sikp",  "gidp", "gidap", "ss",    "sls",   "sb",
    "sbo",   "sfa",   "sfao", "sgs",  "sas",   "sgpe", "srcd", "puts",  "puers", "pwers", "ps",   "sr",    "sesu",
    "seuu",  "sav",   "sam",  "sac",  "sasp",  "saep", "sba",  "sbe",   "sbt",  "sbdp",  "sbiv",  "iv",    "pdp",
    "pdps",  "pdpi",  "pdpt", "sert", "ses",   "uuuid", "ecdhi", "ecdhs", "ro", "rko",   "tf",
};

struct FixedKeys {
    std::array<pdict_key_buffer, kPDictFixedKeyCount> keys{};
    FixedKeys() {
        for (size_t i = 0; i < kPDictFixedKeyCount; ++i) pdict_make_key(kFixedKeyTexts[i], &keys[i]);
    }
};

const FixedKeys &fixedKeys() {
    static const FixedKeys *k = new FixedKeys;  // used until exit
    return *k;
}

// The fewest big-endian bytes of v that keep its sign.
size_t integerContent(int64_t v, uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (56 - 8 * i));
    size_t start = 0;
    const uint8_t top = out[0];
    if (top == 0x00 || top == 0xFF) {
        while (start < 7 && out[start] == top && ((out[start + 1] & 0x80) == (top & 0x80))) ++start;
    }
    std::memmove(out, out + start, 8 - start);
    return 8 - start;
}

uint8_t *allocate(size_t n) { return new (std::nothrow) uint8_t[n == 0 ? 1 : n]; }

void release(uint8_t *bytes, size_t length) {
    if (!bytes) return;
    wipe(bytes, length);
    delete[] bytes;
}

// One entry: SEQUENCE { key, value element }, pushed at the head.
int pushEntry(pdict_list *list, pdict_key key, ByteView value) {
    if (!list || !key) return -1;
    const size_t keySize = pdict_key_size(key);
    const size_t inner = keySize + value.size();
    const size_t total = der::sizeOfElement(inner);
    uint8_t *buffer = allocate(total);
    if (!buffer) return -1;
    uint8_t *end = buffer + total;
    if (!der::encodeBody(value, buffer, &end) || !der::encodeBody(ByteView(key, keySize), buffer, &end) ||
        !der::encodeTagAndLength(kDERTagSequence, inner, buffer, &end) || end != buffer) {
        release(buffer, total);
        return -1;
    }
    auto *node = new (std::nothrow) pdict_entry{list->head, buffer, total};
    if (!node) {
        release(buffer, total);
        return -1;
    }
    list->head = node;
    return 0;
}

// An encoded value element: tag, length, content.
int pushElement(pdict_list *list, pdict_key key, uint8_t tag, ByteView content) {
    const size_t size = der::sizeOfElement(content.size());
    uint8_t *element = allocate(size);
    if (!element) return -1;
    uint8_t *end = element + size;
    int r = der::encodeElement(tag, content, element, &end) && end == element ? pushEntry(list, key, ByteView(element, size)) : -1;
    release(element, size);
    return r;
}

// The key and value elements of an entry SEQUENCE's content.
bool splitEntry(ByteView content, const uint8_t **key, const uint8_t **value, const uint8_t **end) {
    const uint8_t *p = content.data(), *e = content.data() + content.size();
    const size_t keySize = der::elementSize(p, e);
    if (!keySize) return false;
    const uint8_t *v = p + keySize;
    if (!der::elementSize(v, e)) return false;
    *key = p;
    *value = v;
    *end = e;
    return true;
}

// The key of an entry the list owns.
pdict_key keyOf(const pdict_entry *e) {
    const uint8_t *p = e->bytes;
    ByteView content;
    if (!der::decodeExpected(&p, e->bytes + e->length, kDERTagSequence, &content)) return nullptr;
    return content.data();
}

// The body of a SET of the list's entries in key order, written backwards
// into [begin, *end).
bool writeEntries(const pdict_list *list, const uint8_t *begin, uint8_t **end) {
    std::vector<const pdict_entry *> entries;
    for (const pdict_entry *e = list->head; e; e = e->next) entries.push_back(e);
    std::stable_sort(entries.begin(), entries.end(), [](const pdict_entry *a, const pdict_entry *b) {
        return pdict_key_compare(keyOf(a), keyOf(b)) < 0;
    });
    // Last first, as the encoder writes backwards.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (!der::encodeBody(ByteView((*it)->bytes, (*it)->length), begin, end)) return false;
    return true;
}

size_t bodySize(const pdict_list *list) {
    size_t n = 0;
    for (const pdict_entry *e = list->head; e; e = e->next) n += e->length;
    return n;
}

int encodeSet(const pdict_list *list, bool allowEmpty, uint8_t **out, size_t *length) {
    if (!list || !out || !length || (!allowEmpty && !list->head)) return -1;
    const size_t body = bodySize(list);
    const size_t total = der::sizeOfElement(body);
    uint8_t *buffer = allocate(total);
    if (!buffer) return -1;
    uint8_t *end = buffer + total;
    if (!writeEntries(list, buffer, &end) || !der::encodeTagAndLength(kDERTagSet, body, buffer, &end) ||
        end != buffer) {
        release(buffer, total);
        return -1;
    }
    *out = buffer;
    *length = total;
    return 0;
}

// The INTEGER content as a 64-bit value (0 for 0 or more than 8 bytes).
int64_t integerValue(ByteView content) {
    if (content.empty() || content.size() > 8) return 0;
    uint64_t v = (content[0] & 0x80) ? ~uint64_t{0} : 0;
    for (uint8_t b : content) v = v << 8 | b;
    return static_cast<int64_t>(v);
}

bool elementOf(const uint8_t *value, const uint8_t *end, uint8_t *tag, ByteView *content) {
    const uint8_t *p = value;
    size_t len = 0;
    if (!value || !der::decodeTagAndLength(&p, end, tag, &len)) return false;
    *content = ByteView(p, len);
    return true;
}

}  // namespace

// --- keys ---

pdict_key pdict_fixed_key(size_t index) {
    return index < kPDictFixedKeyCount ? fixedKeys().keys[index].key() : nullptr;
}

pdict_key pdict_key_named(std::string_view text) {
    for (size_t i = 0; i < kPDictFixedKeyCount; ++i)
        if (text == kFixedKeyTexts[i]) return fixedKeys().keys[i].key();
    return nullptr;
}

int pdict_make_key(std::string_view text, pdict_key_buffer *out) {
    if (!out) return -1;
    if (text.size() > kPDictMaxKeyLength) return -11;
    out->bytes[0] = kDERTagUTF8String;
    out->bytes[1] = static_cast<uint8_t>(text.size());
    if (!text.empty()) std::memcpy(out->bytes + 2, text.data(), text.size());
    return 0;
}

size_t pdict_key_size(pdict_key key) { return key ? 2u + key[1] : 0u; }

int pdict_key_compare(pdict_key a, pdict_key b) {
    if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
    const size_t la = a[1], lb = b[1];
    const int c = std::memcmp(a + 2, b + 2, std::min(la, lb));
    if (c) return c < 0 ? -1 : 1;
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

bool pdict_key_equal(pdict_key a, pdict_key b) {
    if (!a || !b) return false;
    const size_t n = pdict_key_size(a);
    return n == pdict_key_size(b) && std::memcmp(a, b, n) == 0;
}

// --- building ---

int pdict_add_data(pdict_list *list, pdict_key key, const uint8_t *bytes, size_t length) {
    if (!bytes) return -1;
    return pushElement(list, key, kDERTagOctetString, ByteView(bytes, length));
}

int pdict_add_bool(pdict_list *list, pdict_key key, bool value) {
    const uint8_t b = value ? 0x01 : 0x00;
    return pushElement(list, key, kDERTagBoolean, ByteView(&b, 1));
}

int pdict_add_int(pdict_list *list, pdict_key key, int64_t value) {
    uint8_t content[8];
    const size_t n = integerContent(value, content);
    return pushElement(list, key, kDERTagInteger, ByteView(content, n));
}

int pdict_add_string(pdict_list *list, pdict_key key, const char *text) {
    if (!text) return -1;
    return pushElement(list, key, kDERTagUTF8String,
                       ByteView(reinterpret_cast<const uint8_t *>(text), std::strlen(text)));
}

int pdict_add_dict(pdict_list *list, pdict_key key, const pdict_list *child) {
    if (!child) return -1;
    uint8_t *set = nullptr;
    size_t length = 0;
    if (encodeSet(child, true, &set, &length) != 0) return -1;
    int r = pushEntry(list, key, ByteView(set, length));
    release(set, length);
    return r;
}

int pdict_add_data_named(pdict_list *list, std::string_view key, const uint8_t *bytes, size_t length) {
    pdict_key_buffer k;
    if (int r = pdict_make_key(key, &k)) return r;
    return pdict_add_data(list, k.key(), bytes, length);
}

int pdict_add_raw(pdict_list *list, pdict_key key, const uint8_t *value, const uint8_t *end) {
    if (!value) return -1;
    const size_t size = der::elementSize(value, end);
    if (!size) return -1;
    return pushEntry(list, key, ByteView(value, size));
}

void pdict_remove(pdict_list *list, pdict_key key) {
    if (!list || !key) return;
    pdict_entry **at = &list->head;
    while (*at) {
        pdict_entry *e = *at;
        if (pdict_key_equal(keyOf(e), key)) {
            *at = e->next;
            release(e->bytes, e->length);
            wipe(e, sizeof *e);
            delete e;
        } else {
            at = &e->next;
        }
    }
}

namespace {

struct MergeContext {
    pdict_list *list;
    int result;
};

int mergeOne(const uint8_t *key, const uint8_t *value, const uint8_t *end, void *context) {
    auto *m = static_cast<MergeContext *>(context);
    if (key[0] != kDERTagUTF8String || pdict_key_size(key) > 2 + kPDictMaxKeyLength) {
        m->result = -1;
        return 0;
    }
    pdict_remove(m->list, key);
    if (pdict_add_raw(m->list, key, value, end) != 0) {
        m->result = -1;
        return 0;
    }
    return 1;
}

}  // namespace

int pdict_merge(pdict_list *list, const uint8_t *start, const uint8_t *end) {
    if (!list || !start) return -1;
    MergeContext m{list, 0};
    if (pdict_iterate(start, end, mergeOne, &m) != 0) return -1;
    return m.result;
}

int pdict_copy(pdict_list *list, const pdict_list *source) {
    if (!list || !source) return -1;
    std::vector<const pdict_entry *> entries;
    for (const pdict_entry *e = source->head; e; e = e->next) entries.push_back(e);
    // Oldest first, so the copy keeps the source's order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        uint8_t *bytes = allocate((*it)->length);
        if (!bytes) return -1;
        std::memcpy(bytes, (*it)->bytes, (*it)->length);
        auto *node = new (std::nothrow) pdict_entry{list->head, bytes, (*it)->length};
        if (!node) {
            release(bytes, (*it)->length);
            return -1;
        }
        list->head = node;
    }
    return 0;
}

int pdict_encode(const pdict_list *list, uint8_t **out, size_t *length) { return encodeSet(list, false, out, length); }

size_t pdict_encoded_size(const pdict_list *list) {
    return list && list->head ? der::sizeOfElement(bodySize(list)) : 0;
}

bool pdict_is_empty(const pdict_list *list) { return !list || !list->head; }

void pdict_free(pdict_list *list) {
    if (!list) return;
    while (pdict_entry *e = list->head) {
        list->head = e->next;
        release(e->bytes, e->length);
        wipe(e, sizeof *e);
        delete e;
    }
}

void pdict_free_encoding(uint8_t *bytes, size_t length) { release(bytes, length); }

// --- reading ---

int pdict_iterate(const uint8_t *start, const uint8_t *end, pdict_iterate_callback callback, void *context) {
    if (!start || !callback) return -1;
    const uint8_t *p = start;
    ByteView set;
    if (!der::decodeExpected(&p, end, kDERTagSet, &set)) return -1;
    const uint8_t *q = set.data(), *setEnd = set.data() + set.size();
    while (q < setEnd) {
        ByteView entry;
        if (!der::decodeExpected(&q, setEnd, kDERTagSequence, &entry)) return -1;
        const uint8_t *key = nullptr, *value = nullptr, *entryEnd = nullptr;
        if (!splitEntry(entry, &key, &value, &entryEnd)) return -1;
        if (callback(key, value, entryEnd, context) != 1) return 0;
    }
    return 0;
}

namespace {

struct LookupContext {
    const pdict_key *keys;
    const uint8_t **values;
    size_t count;
    size_t found = 0;
    bool duplicate = false;
};

int lookupOne(const uint8_t *key, const uint8_t *value, const uint8_t *, void *context) {
    auto *l = static_cast<LookupContext *>(context);
    if (key[0] != kDERTagUTF8String) return 1;
    for (size_t i = 0; i < l->count; ++i) {
        if (!pdict_key_equal(key, l->keys[i])) continue;
        if (l->values[i]) {
            l->duplicate = true;
            return 0;
        }
        l->values[i] = value;
        if (++l->found == l->count) return 0;
    }
    return 1;
}

}  // namespace

int pdict_lookup_keys(const uint8_t *start, const uint8_t *end, const pdict_key *keys, const uint8_t **values,
                      size_t count, bool *duplicate) {
    if (!keys || !values) return -1;
    for (size_t i = 0; i < count; ++i) values[i] = nullptr;
    if (duplicate) *duplicate = false;
    LookupContext l{keys, values, count};
    int r = pdict_iterate(start, end, lookupOne, &l);
    if (duplicate) *duplicate = l.duplicate;
    return r;
}

const uint8_t *pdict_find(pdict_key key, const uint8_t *start, const uint8_t *end) {
    const uint8_t *value = nullptr;
    if (!key) return nullptr;
    pdict_lookup_keys(start, end, &key, &value, 1);
    return value;
}

bool pdict_get_int(pdict_key key, const uint8_t *start, const uint8_t *end, int64_t *out) {
    uint8_t tag = 0;
    ByteView content;
    if (!elementOf(pdict_find(key, start, end), end, &tag, &content)) return false;
    if (tag != kDERTagInteger || content.empty() || content.size() > 8) return false;
    if (out) *out = integerValue(content);
    return true;
}

bool pdict_get_bool(pdict_key key, const uint8_t *start, const uint8_t *end) {
    uint8_t tag = 0;
    ByteView content;
    if (!elementOf(pdict_find(key, start, end), end, &tag, &content)) return false;
    return tag == kDERTagBoolean && content.size() == 1 && content[0] != 0;
}

bool pdict_get_data(pdict_key key, const uint8_t *start, const uint8_t *end, const uint8_t **bytes,
                    size_t *length) {
    uint8_t tag = 0;
    ByteView content;
    if (!elementOf(pdict_find(key, start, end), end, &tag, &content) || tag != kDERTagOctetString) return false;
    if (bytes) *bytes = content.data();
    if (length) *length = content.size();
    return true;
}

const uint8_t *pdict_list_find(const pdict_list *list, pdict_key key, const uint8_t **end) {
    if (!list || !key) return nullptr;
    for (const pdict_entry *e = list->head; e; e = e->next) {
        const uint8_t *p = e->bytes;
        ByteView content;
        const uint8_t *k = nullptr, *v = nullptr, *ve = nullptr;
        if (!der::decodeExpected(&p, e->bytes + e->length, kDERTagSequence, &content) ||
            !splitEntry(content, &k, &v, &ve) || !pdict_key_equal(k, key))
            continue;
        if (end) *end = ve;
        return v;
    }
    return nullptr;
}

int pdict_get_fixed(const pdict_list *list, std::string_view key, uint8_t *out, size_t length) {
    pdict_key_buffer k;
    if (!out || pdict_make_key(key, &k) != 0) return -1;
    const uint8_t *end = nullptr;
    const uint8_t *value = pdict_list_find(list, k.key(), &end);
    if (!value) return -3;
    uint8_t tag = 0;
    ByteView content;
    if (!elementOf(value, end, &tag, &content) || tag != kDERTagOctetString || content.size() != length) return -19;
    if (length) std::memcpy(out, content.data(), length);
    return 0;
}

int pdict_get_int_from_list(const pdict_list *list, pdict_key key, int64_t *out) {
    const uint8_t *end = nullptr;
    const uint8_t *value = pdict_list_find(list, key, &end);
    uint8_t tag = 0;
    ByteView content;
    if (!elementOf(value, end, &tag, &content) || tag != kDERTagInteger || content.empty() || content.size() > 8)
        return -1;
    if (out) *out = integerValue(content);
    return 0;
}

// --- element helpers ---

bool pdict_read_element(const uint8_t *p, const uint8_t *end, uint8_t tag, const uint8_t **content,
                        size_t *contentLength, const uint8_t **next) {
    ByteView c;
    const uint8_t *q = p;
    if (!p || !der::decodeExpected(&q, end, tag, &c)) return false;
    if (content) *content = c.data();
    if (contentLength) *contentLength = c.size();
    if (next) *next = q;
    return true;
}

bool pdict_read_element_into(const uint8_t *p, const uint8_t *end, uint8_t tag, uint8_t *buffer, size_t length,
                             const uint8_t **next) {
    const uint8_t *content = nullptr;
    size_t n = 0;
    if (!buffer || !pdict_read_element(p, end, tag, &content, &n, next) || n != length) return false;
    if (n) std::memcpy(buffer, content, n);
    return true;
}

bool pdict_read_unsigned(const uint8_t *p, const uint8_t *end, uint32_t *words, size_t count, const uint8_t **next) {
    const uint8_t *content = nullptr;
    size_t n = 0;
    if (!words || !pdict_read_element(p, end, kDERTagInteger, &content, &n, next)) return false;
    if (n == 0 || content[0] >= 0x80) return false;
    // A leading zero byte only keeps the sign.
    while (n > 1 && content[0] == 0) {
        ++content;
        --n;
    }
    if (n > count * 4) return false;
    std::fill(words, words + count, 0u);
    for (size_t i = 0; i < n; ++i) {
        const size_t bit = (n - 1 - i) * 8;
        words[bit / 32] |= static_cast<uint32_t>(content[i]) << (bit % 32);
    }
    return true;
}

// --- options ---

int pdict_options_encode(const uint8_t *options8, uint8_t **out, size_t *length) {
    if (!out || !length) return -23;
    if (!options8) {
        *out = nullptr;
        *length = 0;
        return 0;
    }
    pdict_list list;
    int r = pdict_add_data_named(&list, "options", options8, 8) == 0 ? pdict_encode(&list, out, length) : -1;
    pdict_free(&list);
    return r == 0 ? 0 : -23;
}

int pdict_options_decode(const uint8_t *start, const uint8_t *end, uint8_t *options8) {
    if (!start || !options8) return -1;
    std::memset(options8, 0, 8);
    pdict_key_buffer k;
    pdict_make_key("options", &k);
    const uint8_t *bytes = nullptr;
    size_t n = 0;
    if (pdict_get_data(k.key(), start, end, &bytes, &n) && n == 8) std::memcpy(options8, bytes, 8);
    return 0;
}

// --- printing ---

namespace {

constexpr int kDumpDepth = 9;

void dumpHex(FILE *out, ByteView bytes) {
    for (uint8_t b : bytes) std::fprintf(out, "%02x", b);
    std::fputc('\n', out);
}

// Prints the elements in [p, end) at one level.
void dumpElements(const uint8_t *p, const uint8_t *end, int indent, int countdown, FILE *out);

void dumpElement(uint8_t tag, ByteView c, int indent, int countdown, FILE *out) {
    if (countdown <= 0) return;
    const size_t n = c.size();
    switch (tag) {
        case kDERTagBoolean:
            std::fprintf(out, "%*.*s%d BOOLEAN(%zu) %i\n", indent, indent, "", countdown, n, n ? c[0] : 0);
            break;
        case kDERTagInteger:
            std::fprintf(out, "%*.*s%d INTEGER(%zu) %lli\n", indent, indent, "", countdown, n,
                         static_cast<long long>(integerValue(c)));
            break;
        case kDERTagOctetString:
            std::fprintf(out, "%*.*s%d DATA(%zu) ", indent, indent, "", countdown, n);
            dumpHex(out, c);
            break;
        case kDERTagNull: std::fprintf(out, "%*.*s%d NULL(%zu)\n", indent, indent, "", countdown, n); break;
        case kDERTagUTF8String:
            std::fprintf(out, "%*.*s%d STRING(%zu) %*.*s\n", indent, indent, "", countdown, n, static_cast<int>(n),
                         static_cast<int>(n), reinterpret_cast<const char *>(c.data()));
            break;
        case kDERTagGeneralizedTime:
            std::fprintf(out, "%*.*s%d TIME(%zu)\n", indent, indent, "", countdown, n);
            break;
        case kDERTagSequence:
            std::fprintf(out, "%*.*s%d ARRAY(%zu)\n", indent, indent, "", countdown, n);
            dumpElements(c.data(), c.data() + n, indent + 1, countdown - 1, out);
            break;
        case kDERTagSet: {
            std::fprintf(out, "%*.*s%d DICTIONARY(%zu)\n", indent, indent, "", countdown, n);
            const uint8_t *q = c.data(), *e = c.data() + n;
            const int ci = indent + 1, cc = countdown - 1;
            while (q < e && cc > 0) {
                ByteView entry;
                const uint8_t *k = nullptr, *v = nullptr, *ve = nullptr;
                if (!der::decodeExpected(&q, e, kDERTagSequence, &entry) || !splitEntry(entry, &k, &v, &ve)) break;
                // The key's own length, which may take more than one byte.
                ByteView text;
                if (!elementOf(k, ve, nullptr, &text)) break;
                const int kl = static_cast<int>(text.size());
                std::fprintf(out, "%*.*s%d Key: %*.*s\n", ci, ci, "", cc, kl, kl,
                             reinterpret_cast<const char *>(text.data()));
                dumpElements(v, ve, ci + 1, cc - 1, out);
            }
            break;
        }
        default:
            std::fprintf(out, "%*.*s%d UNKNOWN TAG %lx(%zu) ", indent, indent, "", countdown,
                         static_cast<unsigned long>(tag), n);
            dumpHex(out, c);
            break;
    }
}

void dumpElements(const uint8_t *p, const uint8_t *end, int indent, int countdown, FILE *out) {
    while (p && p < end) {
        uint8_t tag = 0;
        size_t len = 0;
        if (!der::decodeTagAndLength(&p, end, &tag, &len)) return;
        dumpElement(tag, ByteView(p, len), indent, countdown, out);
        p += len;
    }
}

}  // namespace

void pdict_dump(const uint8_t *start, const uint8_t *end, FILE *out) {
    if (!out) return;
    dumpElements(start, end, 0, kDumpDepth, out);
}

// --- packed buffers ---

int pdict_pack(const pdict_pack_item *items, size_t count, uint8_t **out, size_t *length) {
    if (!out || !length || (count && !items)) return -1;
    size_t total = 4;
    uint32_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!items[i].bytes) continue;
        if (items[i].length > UINT32_MAX - 3) return -1;
        total += 4 + (items[i].length + 3) / 4 * 4;
        ++n;
    }
    uint8_t *buffer = allocate(total);
    if (!buffer) return -1;
    std::memset(buffer, 0, total);
    auto le32 = [](uint8_t *p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    le32(buffer, n);
    size_t at = 4;
    for (size_t i = 0; i < count; ++i) {
        if (!items[i].bytes) continue;
        le32(buffer + at, static_cast<uint32_t>(items[i].length));
        at += 4;
        if (items[i].length) std::memcpy(buffer + at, items[i].bytes, items[i].length);
        at += (items[i].length + 3) / 4 * 4;
    }
    *out = buffer;
    *length = total;
    return 0;
}

}  // namespace sys
