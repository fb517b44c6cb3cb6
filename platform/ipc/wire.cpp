/*
 * Turns values into the tagged bytes of a frame body and back, and packs and checks the fixed
 * header that goes before a body. Encoding walks the value depth first and appends to the caller's
 * byte vector and descriptor list; large data can be noted by address and offset instead of
 * copied. Decoding moves one cursor through the body from front to back and charges a memory
 * budget before it builds strings, data and containers. Either direction stops at the first
 * failure, so a change to a tag, payload or depth rule on one side needs its match on the other.
 */
#include "platform/ipc/wire.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>

#include "platform/base/format.h"
#include "platform/ipc/error_event.h"

namespace platform::ipc::wire {
namespace {

// These numbers are the bytes on the wire, so renumbering one changes the format for every peer
// that speaks it.
enum Tag : uint8_t {
    kTagNull = 0x00,
    kTagFalse = 0x01,
    kTagTrue = 0x02,
    kTagInt = 0x03,
    kTagUInt = 0x04,
    kTagReal = 0x05,
    kTagString = 0x06,
    kTagData = 0x07,
    kTagDate = 0x08,
    kTagUuid = 0x09,
    kTagArray = 0x0A,
    kTagDictionary = 0x0B,
    kTagFd = 0x0C,
};

// Fixed-size little-endian fields, as single loads and stores.
inline uint16_t toLE(uint16_t v) { return htole16(v); }
inline uint32_t toLE(uint32_t v) { return htole32(v); }
inline uint64_t toLE(uint64_t v) { return htole64(v); }

// The type of v picks the toLE overload and so the number of bytes written. Going through memcpy
// lets out be unaligned, as it is after a tag byte.
template <class T>
void putLE(uint8_t *out, T v) {
    v = toLE(v);
    std::memcpy(out, &v, sizeof v);
}

// The conversion is its own inverse.
template <class T>
T getLE(const uint8_t *in) {
    T v;
    std::memcpy(&v, in, sizeof v);
    return toLE(v);
}

void fail(Error *error, int64_t code, std::string text) {
    setError(error, Error::make(kErrorDomain, code, std::move(text)));
}

// Appends to out, grown ahead in steps, so a value's many small pieces cost
// no per-piece growth of the vector; it is never resized, which would first
// fill with zeros what the body's bytes then overwrite.
class Writer {
  public:
    Writer(Bytes &out, Descriptors &fds, Error *error) : out_(out), fds_(fds), error_(error) {}
    // Passing a borrowed list switches borrowing on; the other constructor leaves borrowed_ null,
    // and then data is copied whatever its size.
    Writer(Bytes &out, Descriptors &fds, Error *error, std::vector<Borrowed> &borrowed, size_t borrowFrom)
        : out_(out), fds_(fds), error_(error), borrowed_(&borrowed), borrowFrom_(borrowFrom) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Writes one value and, through recursion, what it contains. skipKey applies only to the
    // dictionary passed in here: nested calls get an empty key, so the same key deeper down is
    // still written. After a false return, the bytes and descriptors already appended stay in
    // place.
    bool value(const Value &v, size_t depth, std::string_view skipKey) {
        switch (v.type()) {
            case Value::Type::Null: byte(kTagNull); return true;
            case Value::Type::Bool: byte(*v.asBool() ? kTagTrue : kTagFalse); return true;
            case Value::Type::Int: {
                int64_t i = *v.asInt();
                // Zigzag puts the sign in the lowest bit, so small negative numbers stay short: 0,
                // -1, 1, -2 become 0, 1, 2, 3. The left shift is done unsigned to avoid signed
                // overflow, and i >> 63 gives all ones for a negative i, which flips the other
                // bits.
                counted(kTagInt, (static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63));
                return true;
            }
            case Value::Type::UInt: counted(kTagUInt, *v.asUInt()); return true;
            case Value::Type::Real: real(kTagReal, *v.asReal()); return true;
            case Value::Type::String: bytes(kTagString, *v.asString()); return true;
            case Value::Type::Data: {
                const Bytes &d = *v.asData();
                // Data that is too small, or that comes once the list holds kMaxBorrowed entries,
                // falls through to the ordinary copy.
                if (borrowed_ && d.size() >= borrowFrom_ && borrowed_->size() < kMaxBorrowed) {
                    counted(kTagData, d.size());
                    // The offset is taken after the tag and length have been appended, so it marks
                    // where the data bytes belong. The pointer leads into the Value itself, which
                    // therefore has to outlive the writing of the frame.
                    borrowed_->push_back({out_.size(), d.data(), d.size()});
                    return true;
                }
                bytes(kTagData, std::string_view(reinterpret_cast<const char *>(d.data()), d.size()));
                return true;
            }
            case Value::Type::Date: real(kTagDate, v.asDate()->secondsSinceReference); return true;
            case Value::Type::UUID: {
                auto u = *v.asUuid();
                uint8_t piece[1 + sizeof u.bytes];
                piece[0] = kTagUuid;
                std::memcpy(piece + 1, u.bytes.data(), u.bytes.size());
                append(piece, sizeof piece);
                return true;
            }
            case Value::Type::Array: {
                // The outermost container is at depth 0, so 64 nested containers pass and the
                // 65th, at depth 64, fails. Scalars inside the 64th are not checked.
                if (depth >= kMaxDepth) return tooDeep();
                const Value::Array &a = *v.asArray();
                counted(kTagArray, a.size());
                for (const Value &e : a)
                    if (!value(e, depth + 1, {})) return false;
                return true;
            }
            case Value::Type::Dictionary: {
                if (depth >= kMaxDepth) return tooDeep();
                const Value::Dictionary &d = *v.asDictionary();
                // The count goes out before the entries, so the skipped key has to be subtracted
                // first, and only if it is present. An empty skipKey means nothing is skipped,
                // even when the dictionary has an entry with an empty key.
                size_t count = d.size();
                if (!skipKey.empty() && d.find(skipKey) != d.end()) --count;
                counted(kTagDictionary, count);
                for (const auto &[key, e] : d) {
                    if (!skipKey.empty() && key == skipKey) continue;
                    // Keys carry no tag, since a key can only be a string.
                    bytes(std::nullopt, key);
                    if (!value(e, depth + 1, {})) return false;
                }
                return true;
            }
            case Value::Type::Fd: {
                auto fd = v.asFd();
                if (!fd || !fd->valid()) {
                    fail(error_, kErrorEncoding, "an Fd value without a descriptor");
                    return false;
                }
                // The index is the list's size before the push, so the first descriptor of an
                // empty list gets 0. A descriptor that occurs twice in the value takes two
                // entries.
                counted(kTagFd, fds_.size());
                fds_.push_back(std::move(fd));
                return true;
            }
        }
        fail(error_, kErrorEncoding, "unknown value type");
        return false;
    }

  private:
    bool tooDeep() {
        fail(error_, kErrorEncoding, format("nesting deeper than %u", kMaxDepth));
        return false;
    }
    // Grows to at least double the capacity: with 250 of 256 bytes used, a request for 10 more
    // reserves 512, not 260. Reserving just the needed size each time could reallocate on every
    // small piece.
    void reserve(size_t n) {
        if (out_.capacity() - out_.size() < n)
            out_.reserve(std::max({out_.capacity() * 2, out_.size() + n, size_t{256}}));
    }
    void append(const uint8_t *p, size_t n) {
        reserve(n);
        out_.insert(out_.end(), p, p + n);
    }
    // Writes seven bits per byte, lowest first, with the high bit set on all but the last: 300
    // becomes 0xAC 0x02. Zero still takes one byte, and a full 64-bit value takes ten, so p needs
    // room for ten.
    static size_t putVarint(uint8_t *p, uint64_t v) {
        size_t n = 0;
        do {
            uint8_t b = v & 0x7f;
            v >>= 7;
            p[n++] = static_cast<uint8_t>(b | (v ? 0x80 : 0));
        } while (v);
        return n;
    }
    void byte(uint8_t b) { out_.push_back(b); }
    void counted(uint8_t tag, uint64_t count) {
        // One tag byte and at most ten varint bytes.
        uint8_t piece[11];
        piece[0] = tag;
        append(piece, 1 + putVarint(piece + 1, count));
    }
    void real(uint8_t tag, double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        uint8_t piece[9];
        piece[0] = tag;
        putLE(piece + 1, bits);
        append(piece, sizeof piece);
    }
    // A length and its bytes, after the tag when there is one.
    void bytes(std::optional<uint8_t> tag, std::string_view s) {
        uint8_t piece[11];
        size_t n = 0;
        if (tag) piece[n++] = *tag;
        n += putVarint(piece + n, s.size());
        // One reservation covers the length and the contents, so neither insert below has to
        // reallocate.
        reserve(n + s.size());
        out_.insert(out_.end(), piece, piece + n);
        const auto *b = reinterpret_cast<const uint8_t *>(s.data());
        out_.insert(out_.end(), b, b + s.size());
    }

    Bytes &out_;
    Descriptors &fds_;
    Error *error_;
    // Null when nothing may be borrowed. Otherwise the caller's list, whose existing entries count
    // towards kMaxBorrowed.
    std::vector<Borrowed> *borrowed_ = nullptr;
    size_t borrowFrom_ = SIZE_MAX;
};

// What decoded values take, as decoding counts it.
constexpr size_t kValueCost = sizeof(Value);
// An estimate of the node's links and bookkeeping on top of the pair. It already includes the
// entry's Value, so decoding that value charges no slot of its own.
constexpr size_t kEntryCost = sizeof(std::pair<const std::string, Value>) + 4 * sizeof(void *);  // a tree node
constexpr size_t kShortString = 15;  // kept inside the string object

// A string of 15 characters costs nothing beyond its slot; one of 16 costs 17, with the
// terminator.
size_t stringCost(size_t length) { return length > kShortString ? length + 1 : 0; }

// Data copied out of the frame a piece at a time. Copied in one block, a
// large one goes through the processor's string-copy instruction, which runs
// many times slower when the new block begins a few bytes past the frame's
// data modulo a page, as a fresh allocation and the read buffer often do
// (about 20 us instead of 1.5 for 64 KiB); pieces this small are copied by
// vector moves at full speed wherever the two lie.
Bytes copyOfData(const uint8_t *data, size_t size) {
    // The reserve above the loop's inserts keeps them from reallocating. A size of 2500 is copied
    // as 1024, 1024 and 452 bytes.
    constexpr size_t kPiece = 1024;
    Bytes out;
    out.reserve(size);
    for (size_t at = 0; at < size; at += kPiece) out.insert(out.end(), data + at, data + std::min(size, at + kPiece));
    return out;
}

// A cursor over the body, with p_ never past end_. Strings are first seen as views into the body
// and copied only once they have been charged, so the body must stay in place during decoding.
class Reader {
  public:
    Reader(std::span<const uint8_t> in, const Descriptors &fds, Error *error, size_t budget)
        : p_(in.data()), end_(in.data() + in.size()), fds_(fds), error_(error), budget_(budget) {}

    size_t left() const { return static_cast<size_t>(end_ - p_); }
    size_t spent() const { return spent_; }

    // Takes n bytes of the budget, or fails before anything is allocated.
    bool charge(size_t n) {
        // spent_ never exceeds budget_, so the subtraction cannot wrap, whereas spent_ + n could
        // for a large n.
        if (n > budget_ - spent_) {
            fail(error_, kErrorLimitExceeded, format("message decodes to more than %u bytes", budget_));
            return false;
        }
        spent_ += n;
        return true;
    }

    // Reads one value at the cursor. out is assigned only on success; containers are built in a
    // local and moved in at the end. The slot for out itself has been charged by the caller.
    bool value(Value &out, size_t depth) {
        uint8_t tag = 0;
        if (!byte(tag)) return false;
        switch (tag) {
            case kTagNull: out = Value(); return true;
            case kTagFalse: out = Value(false); return true;
            case kTagTrue: out = Value(true); return true;
            case kTagInt: {
                uint64_t z;
                if (!varint(z)) return false;
                // Undoes the zigzag mapping. The second operand is 0 for an even z and all ones
                // for an odd one: z = 2 gives 1 ^ 0 = 1, and z = 1 gives 0 with every bit flipped,
                // which is -1.
                out = Value(static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1)));
                return true;
            }
            case kTagUInt: {
                uint64_t u;
                if (!varint(u)) return false;
                out = Value(u);
                return true;
            }
            case kTagReal: {
                double d;
                if (!real(d)) return false;
                out = Value(d);
                return true;
            }
            case kTagString: {
                std::string_view s;
                // The length is checked against the body first, then charged, and only then is the
                // string copied.
                if (!bytes(s) || !charge(stringCost(s.size()))) return false;
                out = Value(std::string(s));
                return true;
            }
            case kTagData: {
                std::string_view s;
                if (!bytes(s) || !charge(s.size())) return false;
                out = Value(copyOfData(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
                return true;
            }
            case kTagDate: {
                double d;
                if (!real(d)) return false;
                out = Value(Value::Date{d});
                return true;
            }
            case kTagUuid: {
                if (left() < 16) return truncated();
                Value::Uuid u;
                std::memcpy(u.bytes.data(), p_, 16);
                p_ += 16;
                out = Value(u);
                return true;
            }
            case kTagArray: {
                if (depth >= kMaxDepth) return tooDeep();
                uint64_t count;
                if (!varint(count)) return false;
                // Every element takes at least one byte.
                if (count > left()) return malformed("array count larger than the body");
                // The slots are paid for together, before the reserve: a one-byte null in the body
                // still takes a whole Value in memory. The count check above keeps a huge count
                // out of this product.
                if (!charge(static_cast<size_t>(count) * kValueCost)) return false;
                Value::Array a;
                a.reserve(static_cast<size_t>(count));
                for (uint64_t i = 0; i < count; ++i) {
                    a.emplace_back();
                    if (!value(a.back(), depth + 1)) return false;
                }
                out = Value(std::move(a));
                return true;
            }
            case kTagDictionary: {
                if (depth >= kMaxDepth) return tooDeep();
                uint64_t count;
                if (!varint(count)) return false;
                // Every entry takes at least two bytes (key length, tag).
                if (count > left() / 2) return malformed("dictionary count larger than the body");
                // Unlike an array, a dictionary allocates node by node, so each entry is charged
                // in the loop just before its node is made.
                Value::Dictionary d;
                for (uint64_t i = 0; i < count; ++i) {
                    std::string_view key;
                    if (!bytes(key) || !charge(kEntryCost + stringCost(key.size()))) return false;
                    // Keys come sorted from our encoder, so the hint (the end)
                    // is right with one comparison; a key already there adds
                    // nothing.
                    size_t before = d.size();
                    // Builds the key from the view and a null Value in place, which is then
                    // decoded into. Unsorted keys are accepted too; the map just has to search for
                    // their place. emplace_hint returns only an iterator, so the size tells
                    // whether anything was added.
                    auto it = d.emplace_hint(d.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                             std::forward_as_tuple());
                    if (d.size() == before) return malformed("duplicate dictionary key");
                    if (!value(it->second, depth + 1)) return false;
                }
                out = Value(std::move(d));
                return true;
            }
            case kTagFd: {
                uint64_t index;
                if (!varint(index)) return false;
                // The null check matters as well as the range, because the list holds shared
                // pointers. Two values may name the same index and then share one descriptor.
                if (index >= fds_.size() || !fds_[index]) return malformed("descriptor index out of range");
                out = Value(fds_[index]);
                return true;
            }
            default:
                return malformed(format("unknown tag 0x%x", tag));
        }
    }

  private:
    bool malformed(std::string why) {
        fail(error_, kErrorMalformedFrame, std::move(why));
        return false;
    }
    bool truncated() { return malformed("body ends inside a value"); }
    bool tooDeep() { return malformed(format("nesting deeper than %u", kMaxDepth)); }

    bool byte(uint8_t &b) {
        if (p_ >= end_) return truncated();
        b = *p_++;
        return true;
    }
    bool varint(uint64_t &v) {
        // Most counts, lengths and numbers fit one byte.
        if (p_ < end_ && !(*p_ & 0x80)) {
            v = *p_++;
            return true;
        }
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t b = 0;
            if (!byte(b)) return false;
            // Nine bytes carry 63 bits, so the tenth has room for one: only 0 and 1 pass. A
            // continuation bit there makes b at least 0x80 and is refused by the same test.
            if (shift == 63 && b > 1) return malformed("varint overflows 64 bits");
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return malformed("varint longer than 10 bytes");
    }
    bool real(double &d) {
        if (left() < 8) return truncated();
        uint64_t bits = getLE<uint64_t>(p_);
        p_ += 8;
        std::memcpy(&d, &bits, sizeof d);
        return true;
    }
    bool bytes(std::string_view &s) {
        uint64_t n;
        if (!varint(n)) return false;
        // Comparing n with what is left, rather than adding it to p_, keeps a huge length from
        // forming a pointer outside the body.
        if (n > left()) return truncated();
        s = std::string_view(reinterpret_cast<const char *>(p_), static_cast<size_t>(n));
        p_ += n;
        return true;
    }

    const uint8_t *p_;
    const uint8_t *end_;
    const Descriptors &fds_;
    Error *error_;
    const size_t budget_;
    size_t spent_ = 0;
};

}  // namespace

// out needs room for kHeaderSize bytes. Each field's type sets its width here, so widening one in
// Header would overwrite its neighbour. Nothing is validated; the limits are checked on reading.
void writeHeader(const Header &h, uint8_t *out) {
    putLE(out, h.length);
    out[4] = kVersion;
    out[5] = h.flags;
    putLE(out + 6, h.descriptorCount);
    putLE(out + 8, h.messageId);
    putLE(out + 16, h.replyTo);
}

std::optional<Header> readHeader(std::span<const uint8_t> bytes, Error *error) {
    if (bytes.size() < kHeaderSize) {
        fail(error, kErrorMalformedFrame, "short header");
        return std::nullopt;
    }
    const uint8_t *p = bytes.data();
    Header h;
    // The fields all lie within the size checked above, so they can be read before the version is
    // known. The first failed check below decides the error, and a body length of exactly
    // kMaxBodySize passes.
    h.length = getLE<uint32_t>(p);
    h.flags = p[5];
    h.descriptorCount = getLE<uint16_t>(p + 6);
    h.messageId = getLE<uint64_t>(p + 8);
    h.replyTo = getLE<uint64_t>(p + 16);
    if (p[4] != kVersion) {
        fail(error, kErrorMalformedFrame, format("unknown frame version %u", p[4]));
    } else if (h.flags & ~kFlagWantsReply) {
        fail(error, kErrorMalformedFrame, format("unknown frame flags 0x%x", h.flags));
    } else if (h.length > kMaxBodySize) {
        fail(error, kErrorMalformedFrame, format("frame body of %u bytes over the limit", h.length));
    } else if (h.descriptorCount > kMaxDescriptors) {
        fail(error, kErrorMalformedFrame, format("frame with %u descriptors", h.descriptorCount));
    } else if (h.messageId == 0) {
        fail(error, kErrorMalformedFrame, "frame with message id 0");
    } else {
        return h;
    }
    return std::nullopt;
}

bool encodeValue(const Value &value, Bytes &out, Descriptors &fds, Error *error,
                 std::string_view skipTopLevelKey) {
    // Descriptor indexes continue from what fds already holds, so it should start empty for each
    // frame.
    Writer w(out, fds, error);
    return w.value(value, 0, skipTopLevelKey);
}

bool encodeValueBorrowing(const Value &value, Bytes &out, Descriptors &fds, std::vector<Borrowed> &borrowed,
                          size_t borrowFrom, Error *error, std::string_view skipTopLevelKey) {
    // Borrowed offsets count from the start of out, including bytes that were there before the
    // call.
    Writer w(out, fds, error, borrowed, borrowFrom);
    return w.value(value, 0, skipTopLevelKey);
}

std::optional<Value> decodeValue(std::span<const uint8_t> body, const Descriptors &fds,
                                 Error *error, size_t budget, size_t *cost) {
    Reader r(body, fds, error, budget);
    Value v;
    // The outermost value has no container to pay for its slot, so it is charged here; a lone null
    // therefore costs sizeof(Value). An empty body fails in the read that follows.
    if (!r.charge(kValueCost) || !r.value(v, 0)) return std::nullopt;
    // Set before the check for trailing bytes, so cost can be filled in even when that check then
    // fails.
    if (cost) *cost = r.spent();
    if (r.left() != 0) {
        fail(error, kErrorMalformedFrame, "bytes after the value");
        return std::nullopt;
    }
    return v;
}

}  // namespace platform::ipc::wire
