/*
 * Translates parameter dictionaries to and from DER-style tag, length and content bytes, and packs
 * lists of byte strings into 4-byte aligned buffers. A dictionary is a SET of SEQUENCEs, each
 * holding a UTF-8 key and one value; encodeDictionary and encodeValue call each other for nested
 * dictionaries, as decodeDictionary and decodeValue do through readElement. The decoder takes more
 * forms than the encoder writes, such as unsorted entries or overlong integers, so re-encoding may
 * change the bytes. A failure at any level fails the whole dictionary.
 */
#include "platform/keystore/parameters.h"

#include <limits>

namespace platform::keystore {

namespace {

enum Tag : uint8_t {
    kTagBoolean = 0x01,
    kTagInteger = 0x02,
    kTagOctetString = 0x04,
    kTagUTF8String = 0x0C,
    kTagSequence = 0x30,
    kTagSet = 0x31,
};

// Encoder and decoder share this limit. The outermost dictionary is depth 1, so eight nested
// levels pass and a ninth is refused, which bounds the recursion.
constexpr int kMaxDepth = 8;
constexpr size_t kMaxKeyLength = 126;

void appendLength(Bytes &out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    // Long form: the bytes are collected lowest first and written back highest first, after a byte
    // of 0x80 plus their count. 300 (0x12C) becomes 82 01 2C.
    uint8_t bytes[8];
    int n = 0;
    for (size_t v = length; v; v >>= 8) bytes[n++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n) out.push_back(bytes[--n]);
}

void appendElement(Bytes &out, uint8_t tag, ByteView content) {
    out.push_back(tag);
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

Bytes integerContent(int64_t v) {
    Bytes be(8);
    for (int i = 0; i < 8; ++i) be[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (56 - 8 * i));
    // Stopping at index 7 keeps at least one byte, so 0 encodes as 00. 128 keeps its zero byte (00
    // 80), because 80 alone would read back as -128.
    size_t start = 0;
    // Drop a leading 0x00 or 0xFF while the next byte keeps the sign.
    while (start < 7 && ((be[start] == 0x00 && !(be[start + 1] & 0x80)) || (be[start] == 0xFF && (be[start + 1] & 0x80))))
        ++start;
    return Bytes(be.begin() + static_cast<std::ptrdiff_t>(start), be.end());
}

bool encodeDictionary(const Value::Dictionary &entries, Bytes &out, int depth);

bool encodeValue(const Value &v, Bytes &out, int depth) {
    switch (v.type()) {
        case Value::Type::Bool: {
            const uint8_t b = *v.asBool() ? 0x01 : 0x00;
            appendElement(out, kTagBoolean, ByteView(&b, 1));
            return true;
        }
        case Value::Type::Int:
        case Value::Type::UInt: {
            auto i = v.asInt();
            // The content is built from an int64_t, so a number asInt cannot give fails the
            // encoding.
            if (!i) return false;
            appendElement(out, kTagInteger, integerContent(*i));
            return true;
        }
        case Value::Type::Data: appendElement(out, kTagOctetString, *v.asData()); return true;
        case Value::Type::String: {
            const std::string &s = *v.asString();
            appendElement(out, kTagUTF8String, ByteView(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
            return true;
        }
        case Value::Type::Dictionary: return encodeDictionary(*v.asDictionary(), out, depth + 1);
        default: return false;
    }
}

bool encodeDictionary(const Value::Dictionary &entries, Bytes &out, int depth) {
    if (depth > kMaxDepth) return false;
    // Built apart from out because the SET's length precedes its content and is known only after
    // the last entry.
    Bytes body;
    // std::map orders keys as unsigned bytes, a prefix first: the key order.
    for (const auto &[key, value] : entries) {
        if (key.size() > kMaxKeyLength) return false;
        Bytes entry;
        appendElement(entry, kTagUTF8String, ByteView(reinterpret_cast<const uint8_t *>(key.data()), key.size()));
        if (!encodeValue(value, entry, depth)) return false;
        appendElement(body, kTagSequence, entry);
        crypto::wipe(entry);
    }
    appendElement(out, kTagSet, body);
    crypto::wipe(body);
    return true;
}

// One element at p (within [p, end)): its tag and content.
struct Element {
    // content points into the buffer being read, which must outlive it; next is the first byte
    // after the content.
    uint8_t tag = 0;
    ByteView content;
    const uint8_t *next = nullptr;
};

std::optional<Element> readElement(const uint8_t *p, const uint8_t *end) {
    if (end - p < 2) return std::nullopt;
    Element e;
    e.tag = p[0];
    size_t length = p[1];
    p += 2;
    if (length & 0x80) {
        const size_t n = length & 0x7f;
        // Refuses the indefinite form (n of 0) and lengths of more than four bytes. Shorter forms
        // need not be minimal: 81 05 reads as 5.
        if (n == 0 || n > 4 || static_cast<size_t>(end - p) < n) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = length << 8 | *p++;
    }
    // Compares with the bytes left before moving p, so an oversized length never forms a pointer
    // past the end.
    if (static_cast<size_t>(end - p) < length) return std::nullopt;
    e.content = ByteView(p, length);
    e.next = p + length;
    return e;
}

std::optional<Value::Dictionary> decodeDictionary(ByteView set, int depth);

std::optional<Value> decodeValue(const Element &e, int depth) {
    switch (e.tag) {
        case kTagBoolean:
            if (e.content.size() != 1) return std::nullopt;
            return Value(e.content[0] != 0);
        case kTagInteger: {
            if (e.content.empty() || e.content.size() > 8) return std::nullopt;
            // Starting from all ones extends the sign of a short negative number: 80 gives -128,
            // while 00 80 gives 128.
            uint64_t v = (e.content[0] & 0x80) ? std::numeric_limits<uint64_t>::max() : 0;
            for (uint8_t b : e.content) v = v << 8 | b;
            return Value(static_cast<int64_t>(v));
        }
        case kTagOctetString: return Value(Bytes(e.content.begin(), e.content.end()));
        case kTagUTF8String: return Value(std::string(e.content.begin(), e.content.end()));
        case kTagSet: {
            auto d = decodeDictionary(e.content, depth + 1);
            if (!d) return std::nullopt;
            return Value(std::move(*d));
        }
        default: return std::nullopt;
    }
}

std::optional<Value::Dictionary> decodeDictionary(ByteView set, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    Value::Dictionary out;
    const uint8_t *p = set.data(), *end = set.data() + set.size();
    // Each round consumes at least the two header bytes, so the loop ends; an empty SET gives an
    // empty dictionary.
    while (p < end) {
        auto entry = readElement(p, end);
        if (!entry || entry->tag != kTagSequence) return std::nullopt;
        const uint8_t *q = entry->content.data(), *qend = q + entry->content.size();
        auto key = readElement(q, qend);
        if (!key || key->tag != kTagUTF8String || key->content.size() > kMaxKeyLength) return std::nullopt;
        auto value = readElement(key->next, qend);
        // The value must end exactly where its SEQUENCE does, so an entry holds one key and one
        // value and nothing more.
        if (!value || value->next != qend) return std::nullopt;
        auto decoded = decodeValue(*value, depth);
        if (!decoded) return std::nullopt;
        std::string k(key->content.begin(), key->content.end());
        // A repeated key refuses the input instead of letting one of the two values win.
        if (out.contains(k)) return std::nullopt;
        out.emplace(std::move(k), std::move(*decoded));
        p = entry->next;
    }
    return out;
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void appendLE32(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<Bytes> encodeParameters(const Value::Dictionary &entries) {
    Bytes out;
    if (!encodeDictionary(entries, out, 1)) {
        crypto::wipe(out);
        return std::nullopt;
    }
    return out;
}

std::optional<Value::Dictionary> decodeParameters(ByteView der) {
    auto set = readElement(der.data(), der.data() + der.size());
    // The SET must span the whole input; trailing bytes are refused.
    if (!set || set->tag != kTagSet || set->next != der.data() + der.size()) return std::nullopt;
    return decodeDictionary(set->content, 1);
}

Bytes packBuffer(const std::vector<std::optional<ByteView>> &items) {
    Bytes out;
    uint32_t count = 0;
    // Absent items are neither counted nor written, so {a, none, b} unpacks as two items and
    // positions shift. A present but empty item stays, with length 0.
    for (const auto &i : items) count += i ? 1 : 0;
    appendLE32(out, count);
    for (const auto &i : items) {
        if (!i) continue;
        appendLE32(out, static_cast<uint32_t>(i->size()));
        out.insert(out.end(), i->begin(), i->end());
        // Count and lengths take four bytes each, so every item starts aligned and rounding the
        // total pads just this one: a first item of 5 bytes ends at 13, padded to 16.
        out.resize((out.size() + 3) / 4 * 4, 0);
    }
    return out;
}

std::optional<std::vector<Bytes>> unpackBuffer(ByteView buffer, size_t maxItems) {
    if (buffer.size() < 4) return std::nullopt;
    const uint32_t count = le32(buffer.data());
    if (count > maxItems) return std::nullopt;
    std::vector<Bytes> out;
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // at never exceeds buffer.size(), so this subtraction cannot wrap; the clamp at the loop's
        // end keeps that true.
        if (buffer.size() - at < 4) return std::nullopt;
        const size_t length = le32(buffer.data() + at);
        at += 4;
        if (buffer.size() - at < length) return std::nullopt;
        out.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                         buffer.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += (length + 3) / 4 * 4;
        if (at > buffer.size()) at = buffer.size();  // the last item's padding may be cut
    }
    return out;
}

}  // namespace platform::keystore
