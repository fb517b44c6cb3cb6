/*
 * Implements a value that holds one of twelve kinds of data, plus the descriptor, date and UUID
 * types it can carry. The typed accessors look into the variant v_ and answer with an empty
 * optional or null pointer on a mismatch; lookups, size() and the text output are built on them.
 * Calls that insert turn a Null into the container they need and assert on any other type.
 * Equality and description() treat numbers with care, and description() walks nested values
 * recursively into a single string.
 */
#include "platform/value/value.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>

#include "platform/base/assert.h"
#include "platform/base/format.h"

namespace platform {

// FileDescriptor

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
    // release() empties the other object before reset() stores the number, so two objects never
    // both own it. reset() also closes whatever was held here.
    if (this != &other) reset(other.release());
    return *this;
}

// Hands the number over without closing it; closing becomes the caller's duty.
int FileDescriptor::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset(int fd) {
    // Resetting to the number already held must not close it, or the object would keep a dead
    // descriptor. A negative number means nothing is held.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

FileDescriptor FileDescriptor::duplicate() const {
    if (fd_ < 0) return FileDescriptor();
    // The copy has its own number, closed on exec, but shares file offset and status flags with
    // the original. On failure fcntl returns -1, so the result is an empty descriptor.
    return FileDescriptor(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

std::string FileDescriptor::description() const { return format("<fd %d>", fd_); }

// Date and Uuid

Value::Date Value::Date::now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixTime(std::chrono::duration<double>(since).count());
}

Value::Uuid Value::Uuid::random() {
    Uuid u;
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has until all bytes are filled.
    while (got < u.bytes.size()) {
        ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Any other error switches to random_device, which refills the whole array, including
            // bytes already received, and ends the loop.
            std::random_device rd;
            for (auto &b : u.bytes) b = static_cast<uint8_t>(rd());
            break;
        }
    }
    // These two bytes keep only part of their randomness: 0xab in byte 6 becomes 0x4b, and 0xff in
    // byte 8 becomes 0xbf.
    u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
    u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return u;
}

std::optional<Value::Uuid> Value::Uuid::fromString(std::string_view text) {
    // 32 hex digits and 4 hyphens. Fixing the length first is what keeps the indexing below in
    // range.
    if (text.size() != 36) return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Uuid u;
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a hyphen
        // and i + 1 is at most 35. "E6" gives 14 and 6, joined to 0xe6.
        int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

std::string Value::Uuid::string() const {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, which are text positions 8, 13, 18 and 23, the
        // ones fromString() requires.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xf];
    }
    return s;
}

// Value

const char *Value::typeName(Type type) {
    // Without a default case, compilers that warn about enum switches can point out a new Type
    // that has no name yet.
    switch (type) {
        case Type::Null: return "null";
        case Type::Bool: return "bool";
        case Type::Int: return "int";
        case Type::UInt: return "uint";
        case Type::Real: return "real";
        case Type::String: return "string";
        case Type::Data: return "data";
        case Type::Date: return "date";
        case Type::UUID: return "uuid";
        case Type::Array: return "array";
        case Type::Dictionary: return "dictionary";
        case Type::Fd: return "fd";
    }
    return "unknown";
}

std::optional<bool> Value::asBool() const {
    if (auto *b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<int64_t> Value::asInt() const {
    if (auto *i = std::get_if<int64_t>(&v_)) return *i;
    if (auto *u = std::get_if<uint64_t>(&v_)) {
        // A larger number would turn negative in the cast, so it gives no answer instead.
        if (*u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*u);
    }
    return std::nullopt;
}

std::optional<uint64_t> Value::asUInt() const {
    if (auto *u = std::get_if<uint64_t>(&v_)) return *u;
    if (auto *i = std::get_if<int64_t>(&v_)) {
        if (*i >= 0) return static_cast<uint64_t>(*i);
    }
    return std::nullopt;
}

std::optional<double> Value::asReal() const {
    if (auto *d = std::get_if<double>(&v_)) return *d;
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (auto *i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
    if (auto *u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
    return std::nullopt;
}

std::optional<Value::Date> Value::asDate() const {
    if (auto *d = std::get_if<Date>(&v_)) return *d;
    return std::nullopt;
}

std::optional<Value::Uuid> Value::asUuid() const {
    if (auto *u = std::get_if<Uuid>(&v_)) return *u;
    return std::nullopt;
}

// Returns a share in the ownership, so the descriptor stays open while the caller keeps the
// result, even if this value goes away.
std::shared_ptr<FileDescriptor> Value::asFd() const {
    if (auto *fd = std::get_if<std::shared_ptr<FileDescriptor>>(&v_)) return *fd;
    return nullptr;
}

std::string Value::stringValue(std::string def) const {
    if (auto *s = asString()) return *s;
    return def;
}

// A null pointer means either not a dictionary or no such key. A key stored with a Null value
// still gives a real pointer.
const Value *Value::get(std::string_view key) const {
    auto *d = asDictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

Value *Value::get(std::string_view key) {
    // The cast merely takes back the const added on this line; the object was reached as
    // non-const.
    return const_cast<Value *>(static_cast<const Value *>(this)->get(key));
}

Value &Value::operator[](std::string_view key) {
    if (isNull()) v_ = Dictionary{};
    auto *d = asDictionary();
    PLATFORM_ASSERT(d != nullptr);
    auto it = d->find(key);
    // A missing key is inserted as Null, so even reading through this operator adds an entry;
    // get() does not. The key string is built only on this path.
    if (it == d->end()) it = d->emplace(std::string(key), Value()).first;
    return it->second;
}

void Value::set(std::string key, Value v) {
    if (isNull()) v_ = Dictionary{};
    auto *d = asDictionary();
    PLATFORM_ASSERT(d != nullptr);
    // Replaces the value if the key exists, unlike emplace, which would keep the old one.
    d->insert_or_assign(std::move(key), std::move(v));
}

bool Value::remove(std::string_view key) {
    auto *d = asDictionary();
    if (!d) return false;
    auto it = d->find(key);
    if (it == d->end()) return false;
    d->erase(it);
    return true;
}

const Value *Value::at(size_t index) const {
    auto *a = asArray();
    if (!a || index >= a->size()) return nullptr;
    return &(*a)[index];
}

Value *Value::at(size_t index) {
    return const_cast<Value *>(static_cast<const Value *>(this)->at(index));
}

// Taking v by value means an element of this same array can be pushed: it is copied before the
// array grows and moves its storage.
void Value::push(Value v) {
    if (isNull()) v_ = Array{};
    auto *a = asArray();
    PLATFORM_ASSERT(a != nullptr);
    a->push_back(std::move(v));
}

size_t Value::size() const {
    if (auto *a = asArray()) return a->size();
    if (auto *d = asDictionary()) return d->size();
    if (auto *s = asString()) return s->size();
    if (auto *b = asData()) return b->size();
    return 0;
}

bool Value::operator==(const Value &other) const {
    auto *i = std::get_if<int64_t>(&v_);
    auto *u = std::get_if<uint64_t>(&v_);
    auto *oi = std::get_if<int64_t>(&other.v_);
    auto *ou = std::get_if<uint64_t>(&other.v_);
    // The sign check must come first, because -1 cast to uint64_t would equal the largest UInt.
    if (i && ou) return *i >= 0 && static_cast<uint64_t>(*i) == *ou;
    if (u && oi) return *oi >= 0 && static_cast<uint64_t>(*oi) == *u;
    if (auto *d = std::get_if<double>(&v_)) {
        auto *od = std::get_if<double>(&other.v_);
        // NaN equals NaN here, so that a value always equals its copy.
        return od && (*d == *od || (std::isnan(*d) && std::isnan(*od)));
    }
    // The variant compares unequal when the kinds differ, so 1 and true are not equal. Fd values
    // are compared by pointer, not by descriptor number.
    return v_ == other.v_;
}

namespace {

void appendQuoted(std::string &out, std::string_view s) {
    out += '"';
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for negative and
    // escaped as control characters.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += format("\\x%02x", static_cast<unsigned>(c));
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

std::string describeDate(Value::Date d) {
    double unix = d.unixTime();
    // Casting a non-finite or far too large double to time_t is undefined, so such dates are
    // printed as raw seconds.
    if (!std::isfinite(unix) || std::fabs(unix) > 1e15)
        return format("<date %f>", d.secondsSinceReference);
    // Rounding down keeps the fraction positive before 1970: -0.25 splits into -1 and 750 ms,
    // printed as 23:59:59.750.
    double whole = std::floor(unix);
    auto t = static_cast<time_t>(whole);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string s = buf;
    auto ms = static_cast<int>(std::lround((unix - whole) * 1000));
    // A fraction of 0.9996 rounds to 1000 ms; it is capped at 999 rather than carried into the
    // seconds already formatted.
    if (ms >= 1000) ms = 999;
    if (ms > 0) s += format(".%03d", ms);
    return s + "Z";
}

constexpr size_t kDataShown = 64;  // longer data is cut in descriptions

// Each case dereferences its accessor unchecked, relying on type() to agree with what is stored.
// Containers recurse, so stack use grows with nesting depth.
void describe(std::string &out, const Value &v) {
    switch (v.type()) {
        case Value::Type::Null: out += "null"; break;
        case Value::Type::Bool: out += *v.asBool() ? "true" : "false"; break;
        case Value::Type::Int: out += std::to_string(*v.asInt()); break;
        case Value::Type::UInt: out += std::to_string(*v.asUInt()); break;
        case Value::Type::Real: {
            char buf[32];
            // Writes the shortest digits that read back to the same double, at most 24 characters
            // and without a terminating zero, hence the explicit length. 1.0 comes out as "1" and
            // gains ".0" below; "inf" and "nan" are recognised by their n and 1e+30 by its e.
            auto r = std::to_chars(buf, buf + sizeof buf, *v.asReal());
            std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
            out += text;
            // Keep reals recognisable as reals.
            if (text.find_first_of(".en") == std::string_view::npos) out += ".0";
            break;
        }
        case Value::Type::String: appendQuoted(out, *v.asString()); break;
        case Value::Type::Data: {
            const auto &b = *v.asData();
            out += '<';
            for (size_t i = 0; i < b.size() && i < kDataShown; ++i) {
                if (i && i % 4 == 0) out += ' ';
                out += format("%02x", static_cast<unsigned>(b[i]));
            }
            // The full length is given, so a cut description still tells how much data there is.
            if (b.size() > kDataShown) out += format(" ... %zu bytes", b.size());
            out += '>';
            break;
        }
        case Value::Type::Date: out += describeDate(*v.asDate()); break;
        case Value::Type::UUID: out += v.asUuid()->string(); break;
        case Value::Type::Array: {
            out += '[';
            bool first = true;
            for (const auto &e : *v.asArray()) {
                if (!first) out += ", ";
                first = false;
                describe(out, e);
            }
            out += ']';
            break;
        }
        case Value::Type::Dictionary: {
            out += '{';
            bool first = true;
            for (const auto &[k, e] : *v.asDictionary()) {
                if (!first) out += ", ";
                first = false;
                appendQuoted(out, k);
                out += ": ";
                describe(out, e);
            }
            out += '}';
            break;
        }
        case Value::Type::Fd: {
            // An Fd value can hold a null pointer, which is printed apart from an existing but
            // empty descriptor.
            auto fd = v.asFd();
            out += fd ? fd->description() : "<fd none>";
            break;
        }
    }
}

}  // namespace

std::string Value::description() const {
    std::string out;
    describe(out, *this);
    return out;
}

}  // namespace platform
