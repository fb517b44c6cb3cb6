/*
 * Reads XML and binary property lists into Values or a Tree and writes them back, with libplist
 * doing the parsing and the formatting. Incoming bytes pass a scan, then libplist, and then either
 * a full conversion by toValue() or, for a Tree, a check that refuses the same lists but keeps the
 * nodes, which Items read on demand. Outgoing Values and hand-made Nodes become libplist nodes,
 * which write() turns into bytes. Failures come back as an empty or false result with the optional
 * Error filled in, and the file functions at the end build on these paths.
 */
#include "platform/value/plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/sibling_temporary.h"
#include "platform/base/utf8.h"
#include "platform/value/plist_read.h"

namespace platform::plist {

namespace {

// libplist takes 32-bit lengths.
constexpr size_t kMaxInput = std::numeric_limits<uint32_t>::max();
// Objects a binary property list may share between several containers are
// expanded on reading; this caps how many nodes the sharing may add.
constexpr uint64_t kMaxSharedExpansion = uint64_t{1} << 20;
// Dates are exchanged with libplist as 32-bit seconds since the reference date.
constexpr double kMinDate = -2147483648.0;
// One past the largest 32-bit second: 2147483647.5 still passes a test with <, 2147483648 does
// not.
constexpr double kMaxDate = 2147483648.0;  // exclusive

Error makeError(int64_t code, std::string description) {
    return Error::make(kErrorDomain, code, std::move(description));
}

// Returns false so that a bool function can set the error and leave in one statement; a null error
// is fine.
bool fail(Error *error, int64_t code, std::string description) {
    setError(error, makeError(code, std::move(description)));
    return false;
}

std::nullopt_t failEmpty(Error *error, int64_t code, std::string description) {
    fail(error, code, std::move(description));
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Checks made before libplist sees the bytes. libplist's readers recurse once
// per nesting level (a deep enough file overflows the stack), expand objects
// that a binary file shares between containers without bound, and read
// malformed numbers and dates in XML as zero or a wrapped value. These scans
// are cheap and reject all of that up front.

struct ScanResult {
    int64_t code = 0;  // 0 when acceptable
    std::string description;
    static ScanResult ok() { return {}; }
};

ScanResult scanError(int64_t code, std::string description) {
    return {code, std::move(description)};
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimXml(std::string_view s) {
    while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Accepts an optional sign, then decimal digits or 0x with hexadecimal ones, if the value fits 64
// bits: up to 18446744073709551615 unsigned and down to -9223372036854775808.
bool validXmlInteger(std::string_view text) {
    std::string_view s = trimXml(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // "0x1F" goes on as "1F" in base 16. A bare "0x" is too short for this branch and falls to the
    // leading-zero test, which refuses it, while a lone "0" gets past both.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.size() > 1 && s[0] == '0') {
        return false;  // libplist would read a leading zero as octal
    }
    if (s.empty()) return false;
    uint64_t magnitude = 0;
    // from_chars() takes no sign for an unsigned type, so a second one as in "+-5" fails here. So
    // do an overflow and a stop before the end, as in "12a".
    auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    // 2 to the 63rd is the magnitude of INT64_MIN, the lowest value a negative integer can have.
    return !negative || magnitude <= uint64_t{1} << 63;
}

// strtod() needs a terminated string, hence the copy. The text counts as a number only when all of
// it is consumed: "1.5e3" is, "1.5x" stops at the x.
bool validXmlReal(std::string_view text) {
    std::string s(trimXml(text));
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    (void)std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

// Days from 1970-01-01 to a Gregorian date, counted in 400-year eras of 146097 days, with years
// starting in March so that the leap day comes last. For 2001-01-01 the year becomes 2000, era 5,
// yoe 0 and doy 306, and 5 * 146097 + 306 - 719468 = 11323.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is first moved down by 399. January of
    // year 0 becomes year -1, and -400 / 400 gives era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SS[.fff]Z"; out-of-range dates are unsupported.
ScanResult checkXmlDate(std::string_view text) {
    std::string_view s = trimXml(text);
    auto digits = [&](size_t at, size_t n, int &out) {
        // Tested before any character is read, so a short text cannot lead past its end.
        if (at + n > s.size()) return false;
        out = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    bool shape = s.size() >= 20 && digits(0, 4, y) && s[4] == '-' && digits(5, 2, mo) &&
                 s[7] == '-' && digits(8, 2, d) && s[10] == 'T' && digits(11, 2, h) &&
                 s[13] == ':' && digits(14, 2, mi) && s[16] == ':' && digits(17, 2, sec) &&
                 s.back() == 'Z';
    // Twenty characters are the form without a fraction. A longer text needs a point at index 19
    // and at least one digit before the Z, so an ending of ".5Z" (22 characters) passes and ".Z"
    // (21) does not.
    if (shape && s.size() > 20) {
        // Optional fraction (libplist keeps whole seconds in XML).
        shape = s[19] == '.' && s.size() > 21;
        for (size_t i = 20; shape && i + 1 < s.size(); ++i) shape = s[i] >= '0' && s[i] <= '9';
    }
    if (!shape) return scanError(kErrorMalformed, "malformed date");
    static const int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table. February counts 29 days here, with common
    // years caught below, and second 60 is let through as a leap second.
    if (mo < 1 || mo > 12 || d < 1 || d > kDaysInMonth[mo - 1] || h > 23 || mi > 59 || sec > 60) {
        return scanError(kErrorMalformed, "malformed date");
    }
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return scanError(kErrorMalformed, "malformed date");
    int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    double unix = static_cast<double>(days) * 86400.0 + h * 3600.0 + mi * 60.0 + sec;
    double ref = unix - Value::Date::kUnixOffset;
    if (ref < kMinDate || ref >= kMaxDate) return scanError(kErrorUnsupported, "date out of range");
    return ScanResult::ok();
}

// White space is allowed because data may be wrapped over several lines; empty text stands for no
// bytes.
bool validXmlBase64(std::string_view text) {
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=' || isXmlSpace(c);
        if (!ok) return false;
    }
    return true;
}

// Goes from one '<' to the next with nothing but a depth count, so it needs no recursion whatever
// the nesting. Names of closing tags are not matched with opening ones: the scan's part is the
// depth and the text of numbers, dates and data, and the structure is left to libplist.
ScanResult scanXml(std::string_view s) {
    if (s.find('\0') != std::string_view::npos)
        return scanError(kErrorMalformed, "NUL character in XML");
    // Elements around the deepest container: <plist> above, a scalar below.
    const size_t maxElementDepth = kMaxDepth + 2;
    size_t depth = 0;
    size_t i = 0;
    auto skipPast = [&](std::string_view terminator) {
        size_t at = s.find(terminator, i);
        if (at == std::string_view::npos) return false;
        i = at + terminator.size();
        return true;
    };
    while ((i = s.find('<', i)) != std::string_view::npos) {
        std::string_view rest = s.substr(i);
        // This test and the one for CDATA come before the one for "<!", which would match both and
        // stop at the first '>' within them.
        if (rest.starts_with("<!--")) {
            if (!skipPast("-->")) return scanError(kErrorMalformed, "unterminated comment");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            if (!skipPast("]]>")) return scanError(kErrorMalformed, "unterminated CDATA section");
            continue;
        }
        if (rest.starts_with("<?")) {
            if (!skipPast("?>"))
                return scanError(kErrorMalformed, "unterminated processing instruction");
            continue;
        }
        if (rest.starts_with("<!")) {  // DOCTYPE, possibly with an internal subset
            size_t close = s.find('>', i);
            size_t bracket = s.find('[', i);
            // An internal subset holds declarations with a '>' of their own, so the end is looked
            // for only after the ']'. A '[' beyond the first '>' belongs to later text and is
            // ignored.
            if (bracket != std::string_view::npos && bracket < close) {
                i = bracket;
                if (!skipPast("]")) return scanError(kErrorMalformed, "unterminated declaration");
                close = s.find('>', i);
            }
            if (close == std::string_view::npos)
                return scanError(kErrorMalformed, "unterminated declaration");
            i = close + 1;
            continue;
        }
        if (rest.starts_with("</")) {
            if (depth == 0) return scanError(kErrorMalformed, "unbalanced closing tag");
            --depth;
            if (!skipPast(">")) return scanError(kErrorMalformed, "unterminated tag");
            continue;
        }
        // An opening tag: its name, then up to '>' past any quoted attribute values.
        size_t nameEnd = i + 1;
        while (nameEnd < s.size() && !isXmlSpace(s[nameEnd]) && s[nameEnd] != '/' &&
               s[nameEnd] != '>')
            ++nameEnd;
        std::string_view name = s.substr(i + 1, nameEnd - i - 1);
        size_t j = nameEnd;
        char quote = 0;
        // A '>' inside quotes does not end the tag: with an attribute a="1>2" the loop runs on to
        // the next one. A quote is closed only by its own kind.
        for (; j < s.size(); ++j) {
            if (quote) {
                if (s[j] == quote) quote = 0;
            } else if (s[j] == '"' || s[j] == '\'') {
                quote = s[j];
            } else if (s[j] == '>') {
                break;
            }
        }
        if (j >= s.size()) return scanError(kErrorMalformed, "unterminated tag");
        // j is at least i + 1, so the character before it exists. A self-closing element has no
        // content and leaves depth alone.
        bool selfClosing = s[j - 1] == '/';
        i = j + 1;
        bool numeric = name == "integer" || name == "real" || name == "date";
        if (selfClosing) {
            if (numeric) return scanError(kErrorMalformed, format("empty <%s>", name));
            continue;
        }
        if (++depth > maxElementDepth) return scanError(kErrorTooDeep, "nesting too deep");
        if (numeric || name == "data") {
            // Scalars hold plain text up to their closing tag.
            size_t end = s.find('<', i);
            std::string closing = format("</%s", name);
            // The next tag has to be this element's own closing one, so a comment or a child
            // inside a number is refused.
            if (end == std::string_view::npos ||
                s.substr(end).substr(0, closing.size()) != closing) {
                return scanError(kErrorMalformed, format("malformed <%s>", name));
            }
            std::string_view text = s.substr(i, end - i);
            if (name == "integer" && !validXmlInteger(text))
                return scanError(kErrorMalformed, "malformed integer");
            if (name == "real" && !validXmlReal(text))
                return scanError(kErrorMalformed, "malformed real");
            if (name == "data" && !validXmlBase64(text))
                return scanError(kErrorMalformed, "malformed data");
            if (name == "date") {
                ScanResult r = checkXmlDate(text);
                if (r.code) return r;
            }
            // i rests on the '<' of the closing tag, so the main loop takes that tag and lowers
            // depth again.
            i = end;
        }
    }
    return ScanResult::ok();
}

// Checks the trailer of a binary list and then each object that the top one reaches. run() has to
// come before the two questions are asked, as both answer false until then. The bytes are borrowed
// and must outlive the scanner.
class BinaryScanner {
  public:
    explicit BinaryScanner(std::span<const uint8_t> b) : b_(b) {}

    // After run(): whether an object the top reaches is a UID, and whether
    // a dictionary may hold a key twice (libplist keeps both entries).
    bool reachesUid() const { return reachesUid_; }
    bool keysMayRepeat() const { return keysMayRepeat_; }

    // The last 32 bytes are the trailer: offset size at +6, reference size at +7, then the object
    // count, the top object and the position of the offset table as 8-byte numbers. With the
    // 8-byte header in front, a list takes at least 40 bytes.
    ScanResult run() {
        if (b_.size() < 8 + 32) return scanError(kErrorMalformed, "truncated binary property list");
        trailer_ = b_.size() - 32;
        offsetSize_ = b_[trailer_ + 6];
        refSize_ = b_[trailer_ + 7];
        uint64_t count = readBE(trailer_ + 8, 8);
        uint64_t top = readBE(trailer_ + 16, 8);
        uint64_t table = readBE(trailer_ + 24, 8);
        // Comes before the division by offsetSize_ below; eight bytes are also the most that
        // readBE() can return.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
            return scanError(kErrorMalformed, "bad offset or reference size");
        }
        // The table's position is bounded before it is subtracted, so the difference cannot wrap,
        // and dividing instead of multiplying keeps a huge count from overflowing. This also ties
        // count_ to the size of the file, and with it the arrays that walk() allocates.
        if (table < 8 || table > trailer_ || count == 0 ||
            count > (trailer_ - table) / offsetSize_) {
            return scanError(kErrorMalformed, "bad offset table");
        }
        if (top >= count) return scanError(kErrorMalformed, "bad top object");
        count_ = count;
        table_ = table;
        return walk(top);
    }

  private:
    enum : uint8_t { kUnseen, kOpen, kDone };

    struct Object {
        uint8_t kind = 0;     // high nibble of the marker
        uint64_t length = 0;  // entries of a container, bytes of data, characters of a string
        uint64_t refs = 0;    // child references (keys then values for a dictionary)
        uint64_t first = 0;   // position of the first reference or character
    };

    // Big-endian: the bytes 01 02 read as 258. Bounds are not checked, so the caller must know
    // that at + n lies within the bytes.
    uint64_t readBE(uint64_t at, unsigned n) const {
        uint64_t v = 0;
        for (unsigned k = 0; k < n; ++k) v = v << 8 | b_[at + k];
        return v;
    }

    // k must be below o.refs, which load() has shown to fit before the trailer. The result may
    // still be count_ or more, so callers test it.
    uint64_t ref(const Object &o, uint64_t k) const {
        return readBE(o.first + k * refSize_, refSize_);
    }

    // Reads the marker and the length of object i, checking that the object
    // lies inside the file.
    ScanResult load(uint64_t i, Object &o) const {
        // i must be below count_, or this reads outside the table. The test that follows puts at
        // below trailer_, so pos never exceeds trailer_ and the subtractions further down cannot
        // wrap.
        uint64_t at = readBE(table_ + i * offsetSize_, offsetSize_);
        if (at < 8 || at >= trailer_)
            return scanError(kErrorMalformed, "object offset out of range");
        uint8_t marker = b_[at];
        o.kind = marker >> 4;
        uint64_t pos = at + 1;
        if (o.kind == 0x3) {  // date: a big-endian double
            if (trailer_ - pos < 8) return scanError(kErrorMalformed, "truncated date");
            uint64_t bits = readBE(pos, 8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            // Negated as a whole so that a NaN, which fails both comparisons, is refused too.
            if (!(d >= kMinDate && d < kMaxDate))
                return scanError(kErrorUnsupported, "date out of range");
            return ScanResult::ok();
        }
        if (marker == 0x14) {  // 128-bit integer: only values that fit 64 bits
            if (trailer_ - pos < 16) return scanError(kErrorMalformed, "truncated integer");
            // The upper eight bytes must be zero: 18446744073709551615 passes, one more does not,
            // nor does a negative number spread over 16 bytes.
            if (readBE(pos, 8) != 0) return scanError(kErrorUnsupported, "integer out of range");
            return ScanResult::ok();
        }
        bool container = o.kind == 0xA || o.kind == 0xC || o.kind == 0xD;
        if (!container && o.kind != 0x4 && o.kind != 0x5 && o.kind != 0x6) return ScanResult::ok();
        uint64_t n = marker & 0x0f;
        // A low nibble of 15 says that the count follows as an integer of 1, 2, 4 or 8 bytes. For
        // the bytes 5F 10 14 the width is 1, n is 20, and the characters start three bytes after
        // at.
        if (n == 0x0f) {
            if (pos >= trailer_) return scanError(kErrorMalformed, "truncated length");
            uint8_t intMarker = b_[pos++];
            if ((intMarker & 0xf0) != 0x10 || (intMarker & 0x0f) > 3) {
                return scanError(kErrorMalformed, "bad length");
            }
            unsigned width = 1u << (intMarker & 0x0f);
            if (trailer_ - pos < width) return scanError(kErrorMalformed, "truncated length");
            n = readBE(pos, width);
            pos += width;
        }
        // The bytes one entry takes: a dictionary entry is two references, a UTF-16 character two
        // bytes. Comparing n with a quotient avoids a product that could overflow. Marker D2 with
        // one-byte references needs 4 bytes and gives refs 4, two keys and then two values.
        uint64_t unit = container ? refSize_ * (o.kind == 0xD ? 2 : 1) : (o.kind == 0x6 ? 2 : 1);
        if (n > (trailer_ - pos) / unit) return scanError(kErrorMalformed, "length out of range");
        o.length = n;
        o.first = pos;
        if (container) o.refs = o.kind == 0xD ? 2 * n : n;
        return ScanResult::ok();
    }

    // libplist aborts on a dictionary key holding a NUL character.
    bool keyHasNul(const Object &key) const {
        unsigned unit = key.kind == 0x6 ? 2 : 1;
        for (uint64_t k = 0; k < key.length; ++k) {
            if (readBE(key.first + k * unit, unit) == 0) return true;
        }
        return false;
    }

    // Whether two of a dictionary's keys may read as the same text: the same
    // object, or ASCII strings of the same bytes. Many keys, and UTF-16 ones
    // (which libplist converts, odd units and all), are taken to repeat
    // rather than compared.
    bool mayRepeatKey(const Object &dict) const {
        const uint64_t n = dict.refs / 2;
        // Sixteen keys make at most 120 pairs. A needless yes only costs Item::get() its direct
        // lookup, while a wrong no could make it return the earlier of two equal keys.
        if (n > 16) return true;
        for (uint64_t a = 0; a < n; ++a) {
            const uint64_t ka = ref(dict, a);
            Object x;
            // A key that does not load is refused by the walk itself.
            if (ka >= count_ || load(ka, x).code) continue;
            if (x.kind != 0x5) return true;
            for (uint64_t b = a + 1; b < n; ++b) {
                const uint64_t kb = ref(dict, b);
                if (ka == kb) return true;
                Object y;
                if (kb >= count_ || load(kb, y).code) continue;
                if (y.kind != 0x5) return true;
                if (x.length == y.length && std::memcmp(b_.data() + x.first, b_.data() + y.first, x.length) == 0)
                    return true;
            }
        }
        return false;
    }

    // Depth-first over the object graph without recursion: rejects cycles,
    // nesting deeper than kMaxDepth, references out of range, dictionary keys
    // that are not strings, and sharing that expands past the cap.
    ScanResult walk(uint64_t top) {
        // A container is kOpen while it is on the stack and kDone afterwards; other objects go
        // straight to kDone. Each object is thus entered once however often it is shared, and its
        // height and node count stand in for walking it again.
        std::vector<uint8_t> state(count_, kUnseen);
        std::vector<uint16_t> height(count_, 0);  // containers below and including this one
        std::vector<uint64_t> nodes(count_, 0);   // nodes after expansion
        struct Frame {
            uint64_t index;
            Object object;
            uint64_t next;
        };
        // Grown as the nesting needs: most lists are a few levels deep, and
        // room for the deepest allowed would be a large allocation per parse.
        std::vector<Frame> stack;

        auto enter = [&](uint64_t i) -> ScanResult {
            Object o;
            ScanResult r = load(i, o);
            if (r.code) return r;
            if (o.kind == 0xA || o.kind == 0xC || o.kind == 0xD) {
                // The stack holds the containers around this one, so kMaxDepth of them already
                // leave no room.
                if (stack.size() >= kMaxDepth) return scanError(kErrorTooDeep, "nesting too deep");
                if (o.kind == 0xD && !keysMayRepeat_) keysMayRepeat_ = mayRepeatKey(o);
                state[i] = kOpen;
                stack.push_back({i, o, 0});
            } else {
                if (o.kind == 0x8) reachesUid_ = true;
                state[i] = kDone;
                nodes[i] = 1;
            }
            return ScanResult::ok();
        };

        ScanResult r = enter(top);
        if (r.code) return r;
        while (!stack.empty()) {
            Frame &f = stack.back();
            if (f.next < f.object.refs) {
                uint64_t child = ref(f.object, f.next);
                bool isKey = f.object.kind == 0xD && f.next < f.object.refs / 2;
                // next is advanced and isKey settled before enter(), whose push_back may move the
                // frames and leave f dangling; f is not used again in this round.
                ++f.next;
                if (child >= count_)
                    return scanError(kErrorMalformed, "object reference out of range");
                // An open object is one that encloses the current position, so a reference to it
                // closes a loop.
                if (state[child] == kOpen)
                    return scanError(kErrorMalformed, "object graph has a cycle");
                if (state[child] == kDone) {
                    // A shared object may have been finished near the top and be met again further
                    // down. With 3 containers open and a height of 2 it would reach level 5, and
                    // that is the number held against kMaxDepth.
                    if (stack.size() + height[child] > kMaxDepth)
                        return scanError(kErrorTooDeep, "nesting too deep");
                } else {
                    r = enter(child);
                    if (r.code) return r;
                }
                if (isKey) {
                    Object key;
                    r = load(child, key);
                    if (r.code) return r;
                    if (key.kind != 0x5 && key.kind != 0x6)
                        return scanError(kErrorMalformed, "dictionary key is not a string");
                    if (keyHasNul(key))
                        return scanError(kErrorMalformed, "dictionary key holds a NUL character");
                }
                continue;
            }
            // All children are done: total them up.
            uint16_t h = 0;
            // One for the container itself, plus each child as often as it is referred to. An
            // array of 3 numbers counts 4, and an array holding that one twice counts 1 + 4 + 4 =
            // 9.
            uint64_t total = 1;
            for (uint64_t k = 0; k < f.object.refs; ++k) {
                uint64_t child = ref(f.object, k);
                h = std::max(h, height[child]);
                total += nodes[child];
                // Tested after each addition, so lists that double at every level are stopped long
                // before total could overflow.
                if (total > count_ + kMaxSharedExpansion) {
                    return scanError(kErrorMalformed, "shared objects expand too far");
                }
            }
            height[f.index] = static_cast<uint16_t>(h + 1);
            nodes[f.index] = total;
            state[f.index] = kDone;
            stack.pop_back();
        }
        return ScanResult::ok();
    }

    std::span<const uint8_t> b_;
    uint64_t trailer_ = 0;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    uint64_t count_ = 0;
    uint64_t table_ = 0;
    bool reachesUid_ = false;
    bool keysMayRepeat_ = false;
};

// ---------------------------------------------------------------------------
// Conversion between libplist nodes and Values.

struct NodeDeleter {
    // plist_free() frees a node with everything below it, so a NodePtr may only hold a node that
    // no container has taken over.
    void operator()(void *node) const {
        if (node) plist_free(static_cast<plist_t>(node));
    }
};
using NodePtr = std::unique_ptr<void, NodeDeleter>;

// An integer node that libplist marks as unsigned above INT64_MAX. Only its
// XML reader makes one, so that is how we get it.
NodePtr bigUnsignedNode(uint64_t u) {
    std::string xml = format("<plist version=\"1.0\"><integer>%llu</integer></plist>", u);
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    return NodePtr(node);
}

// libplist splits a time as (whole seconds toward zero, magnitude of the
// fraction), so a time within a second before the reference date reads as
// the one as far after it. Only then is the date itself looked at, as the
// big-endian double a binary list of it alone holds after its marker.
double dateOf(plist_t node) {
    int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    const double fraction = std::abs(usec) / 1e6;
    // A time of -0.25 arrives as (0, 250000), just as 0.25 does, so only here is the sign in
    // doubt. In the binary form the marker is byte 8, after the header, and the double is bytes 9
    // to 16.
    if (sec == 0 && usec != 0) {
        char *out = nullptr;
        uint32_t length = 0;
        plist_to_bin(node, &out, &length);
        std::unique_ptr<char, decltype(&std::free)> owner(out, &std::free);
        if (out && length >= 17 && static_cast<uint8_t>(out[8]) == 0x33) {
            uint64_t bits = 0;
            for (int k = 9; k < 17; ++k) bits = bits << 8 | static_cast<uint8_t>(out[k]);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (d < 0) return -fraction;
        }
    }
    // The fraction is a magnitude and moves the time away from zero on either side: (-1, 500000)
    // is -1.5.
    return sec < 0 ? sec - fraction : sec + fraction;
}

// Recurses once per container, depth being the number of containers around node. A refusal
// anywhere below discards what was built and returns empty, with the error the innermost call set.
// The result holds copies, so the nodes may be freed afterwards.
std::optional<Value> toValue(plist_t node, size_t depth, Error *error) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            if (u > static_cast<uint64_t>(INT64_MAX)) {
                // Either a negative integer or an unsigned one above INT64_MAX;
                // libplist tells them apart only by comparing with an unsigned node.
                NodePtr big = bigUnsignedNode(u);
                // -1 and 18446744073709551615 both arrive as 64 one bits. The comparison holds
                // only for a node marked unsigned; otherwise the cast below turns the bits back
                // into -1.
                if (big && plist_compare_node_value(node, big.get())) return Value(u);
            }
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            uint64_t len = 0;
            const char *p = plist_get_string_ptr(node, &len);
            return Value(std::string(p ? p : "", p ? len : 0));
        }
        case PLIST_DATA: {
            uint64_t len = 0;
            const char *p = plist_get_data_ptr(node, &len);
            auto *bytes = reinterpret_cast<const uint8_t *>(p);
            return Value(Value::Bytes(bytes, bytes + (p ? len : 0)));
        }
        case PLIST_DATE: return Value(Value::Date{dateOf(node)});
        case PLIST_ARRAY: {
            if (depth >= kMaxDepth) return failEmpty(error, kErrorTooDeep, "nesting too deep");
            Value::Array array;
            uint32_t n = plist_array_get_size(node);
            array.reserve(n);
            for (uint32_t i = 0; i < n; ++i) {
                plist_t item = plist_array_get_item(node, i);
                if (!item) return failEmpty(error, kErrorMalformed, "missing array element");
                auto v = toValue(item, depth + 1, error);
                if (!v) return std::nullopt;
                array.push_back(std::move(*v));
            }
            return Value(std::move(array));
        }
        case PLIST_DICT: {
            if (depth >= kMaxDepth) return failEmpty(error, kErrorTooDeep, "nesting too deep");
            Value::Dictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (!it) return failEmpty(error, kErrorMalformed, "unreadable dictionary");
            // The iterator and the key strings are the caller's to free, whereas item still
            // belongs to the dictionary. A null item marks the end.
            std::unique_ptr<void, decltype(&std::free)> iterOwner(it, &std::free);
            for (;;) {
                char *key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
                if (!item) break;
                if (!key) return failEmpty(error, kErrorMalformed, "dictionary key missing");
                auto v = toValue(item, depth + 1, error);
                if (!v) return std::nullopt;
                // When a key comes twice the later entry replaces the earlier one; Item::get() and
                // Item::entries() keep to the same rule.
                dict.insert_or_assign(std::string(key), std::move(*v));
            }
            return Value(std::move(dict));
        }
        case PLIST_UID: return failEmpty(error, kErrorUnsupported, "UID values are not supported");
        default: return failEmpty(error, kErrorMalformed, "unknown value type");
    }
}

NodePtr fromValue(const Value &v, size_t depth, Error *error);

// Keys reach libplist as C strings, so a NUL inside one would cut it short and might make it equal
// to another key.
bool checkKey(const std::string &key, Error *error) {
    if (key.find('\0') != std::string::npos) return fail(error, kErrorUnsupported, "key holds a NUL character");
    if (!isValidUTF8(key)) return fail(error, kErrorUnsupported, "key is not valid UTF-8");
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Nodes made one by one.

struct NodeAccess {
    // get() lends the pointer and leaves the Node its owner; release() hands it over and empties
    // the Node.
    static plist_t get(const Node &node) { return static_cast<plist_t>(node.node_); }
    static NodePtr release(Node &&node) { return NodePtr(std::exchange(node.node_, nullptr)); }
};

// The old node is freed before the new one is taken. Without the self-assignment test, a Node
// moved onto itself would keep a pointer to the node it has just freed.
Node &Node::operator=(Node &&other) noexcept {
    if (this != &other) {
        if (node_) plist_free(static_cast<plist_t>(node_));
        node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
}

Node::~Node() {
    if (node_) plist_free(static_cast<plist_t>(node_));
}

Node Node::boolean(bool b) { return Node(plist_new_bool(b ? 1 : 0)); }

// The cast keeps the bits, so -1 is passed as 18446744073709551615 and toValue() casts it back.
Node Node::integer(int64_t i) { return Node(plist_new_uint(static_cast<uint64_t>(i))); }

// Up to INT64_MAX a plain node will do. Above it a plain node would read back as a negative
// number, so one marked unsigned is made.
Node Node::unsignedInteger(uint64_t u, Error *error) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return Node(plist_new_uint(u));
    NodePtr big = bigUnsignedNode(u);
    if (!big) {
        fail(error, kErrorUnsupported, "unsigned integer could not be encoded");
        return Node();
    }
    return Node(big.release());
}

Node Node::real(double d) { return Node(plist_new_real(d)); }

Node Node::string(const std::string &s, Error *error) {
    // The text is passed as a C string, so whatever followed a NUL would be lost.
    if (s.find('\0') != std::string::npos) {
        fail(error, kErrorUnsupported, "string holds a NUL character");
        return Node();
    }
    if (!isValidUTF8(s)) {
        fail(error, kErrorUnsupported, "string is not valid UTF-8");
        return Node();
    }
    return Node(plist_new_string(s.c_str()));
}

Node Node::data(std::span<const uint8_t> bytes, Error *error) {
    if (bytes.size() > kMaxInput) {
        fail(error, kErrorUnsupported, "data too large");
        return Node();
    }
    return Node(plist_new_data(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

Node Node::date(double t, Error *error) {
    if (!(t >= kMinDate && t < kMaxDate)) {
        fail(error, kErrorUnsupported, "date out of range");
        return Node();
    }
    // Rounding down keeps the fraction from being negative: -0.25 becomes second -1 and 750000
    // microseconds.
    double whole = std::floor(t);
    auto usec = static_cast<int32_t>(std::lround((t - whole) * 1e6));
    auto sec = static_cast<int64_t>(whole);
    // Rounding can fill up the second: 0.9999996 gives 1000000 microseconds, which is carried over
    // to (1, 0).
    if (usec >= 1000000) {
        usec -= 1000000;
        ++sec;
    }
    // The carry may have reached 2147483648, which the cast to 32 bits could not hold, hence a
    // second range test.
    if (sec >= static_cast<int64_t>(kMaxDate)) {
        fail(error, kErrorUnsupported, "date out of range");
        return Node();
    }
    return Node(plist_new_date(static_cast<int32_t>(sec), usec));
}

Node Node::array() { return Node(plist_new_array()); }

Node Node::dictionary() { return Node(plist_new_dict()); }

// The array takes over the node, and the exchange empties item so that its destructor does not
// free the node as well. An empty item, as a failed maker returns, is dropped without an error.
void Node::append(Node item) {
    if (!node_ || !item) return;
    plist_array_append_item(static_cast<plist_t>(node_), std::exchange(item.node_, nullptr));
}

bool Node::set(const std::string &key, Node item, Error *error) {
    // With an empty Node on either side the error is left untouched, so what a failed maker of
    // item wrote there stays. A refused item is freed by its own destructor.
    if (!node_ || !item || !checkKey(key, error)) return false;
    plist_dict_set_item(static_cast<plist_t>(node_), key.c_str(), std::exchange(item.node_, nullptr));
    return true;
}

namespace {

// The reverse of toValue(), again one recursion per container. A null result means refusal with
// the error set, and containers built halfway are freed by their NodePtr. A UUID is written as its
// text and so reads back as a string.
NodePtr fromValue(const Value &v, size_t depth, Error *error) {
    auto failed = [&](int64_t code, std::string description) {
        fail(error, code, std::move(description));
        return NodePtr();
    };
    auto owned = [](Node node) { return NodeAccess::release(std::move(node)); };
    switch (v.type()) {
        case Value::Type::Null:
            return failed(kErrorUnsupported, "null cannot be stored in a property list");
        case Value::Type::Fd:
            return failed(kErrorUnsupported,
                          "file descriptors cannot be stored in a property list");
        case Value::Type::Bool: return owned(Node::boolean(*v.asBool()));
        case Value::Type::Int: return owned(Node::integer(*v.asInt()));
        case Value::Type::UInt: return owned(Node::unsignedInteger(*v.asUInt(), error));
        case Value::Type::Real: return owned(Node::real(*v.asReal()));
        case Value::Type::String: return owned(Node::string(*v.asString(), error));
        case Value::Type::UUID: return owned(Node::string(v.asUuid()->string(), error));
        case Value::Type::Data: return owned(Node::data(*v.asData(), error));
        case Value::Type::Date: return owned(Node::date(v.asDate()->secondsSinceReference, error));
        case Value::Type::Array: {
            if (depth >= kMaxDepth) return failed(kErrorTooDeep, "nesting too deep");
            NodePtr node(plist_new_array());
            for (const auto &e : *v.asArray()) {
                NodePtr item = fromValue(e, depth + 1, error);
                if (!item) return NodePtr();
                plist_array_append_item(node.get(), item.release());
            }
            return node;
        }
        case Value::Type::Dictionary: {
            if (depth >= kMaxDepth) return failed(kErrorTooDeep, "nesting too deep");
            NodePtr node(plist_new_dict());
            for (const auto &[key, e] : *v.asDictionary()) {
                if (!checkKey(key, error)) return NodePtr();
                NodePtr item = fromValue(e, depth + 1, error);
                if (!item) return NodePtr();
                plist_dict_set_item(node.get(), key.c_str(), item.release());
            }
            return node;
        }
    }
    return failed(kErrorUnsupported, "unknown value type");
}

}  // namespace

// Counting starts at depth, so containers that the caller has already put around this value can be
// included in the limit.
Node Node::value(const Value &v, size_t depth, Error *error) { return Node(fromValue(v, depth, error).release()); }

namespace {

// The error number is kept beside the text because isUnreadableFileError() needs it to tell a
// missing file from other failures.
Error ioError(const char *what, const std::string &path, int err) {
    Value::Dictionary info;
    info.emplace(Error::kDescriptionKey, format("%s %s: %s", what, path, std::strerror(err)));
    info.emplace("path", path);
    info.emplace("errno", err);
    return Error(kErrorDomain, kErrorIO, std::move(info));
}

bool writeAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        // write() may take fewer bytes than asked, so p and n move on by what it took, and an
        // interrupted call is repeated. On failure errno is still that of write(), for the
        // caller's message.
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

namespace {

// What the checks before libplist learnt of a list.
struct Scanned {
    bool binary = false;
    bool reachesUid = false;    // binary only
    // Stays true for XML, whose keys no scanner compares, so that Item::get() uses the lookup that
    // copes with repeated ones.
    bool keysMayRepeat = true;  // known only of binary lists
};

// The list's nodes, after the checks made before libplist sees the bytes.
NodePtr parseNodes(std::span<const uint8_t> bytes, Error *error, Scanned *scanned = nullptr) {
    if (bytes.size() > kMaxInput) {
        fail(error, kErrorMalformed, "property list too large");
        return NodePtr();
    }
    const auto *chars = reinterpret_cast<const char *>(bytes.data());
    auto length = static_cast<uint32_t>(bytes.size());
    // Whatever does not begin with "bplist" is taken for XML, even input too short to tell.
    bool binary = bytes.size() >= 6 && std::memcmp(chars, "bplist", 6) == 0;
    ScanResult scan;
    if (binary) {
        BinaryScanner scanner(bytes);
        scan = scanner.run();
        if (scanned) *scanned = {true, scanner.reachesUid(), scanner.keysMayRepeat()};
    } else {
        scan = scanXml(std::string_view(chars, bytes.size()));
    }
    if (scan.code) {
        fail(error, scan.code, std::move(scan.description));
        return NodePtr();
    }

    plist_t root = nullptr;
    if (binary) {
        plist_from_bin(chars, length, &root);
    } else if (!bytes.empty()) {
        plist_from_xml(chars, length, &root);
    }
    NodePtr owner(root);
    // Empty input passes the XML scan, is kept from libplist and ends here as a malformed XML
    // list.
    if (!root)
        fail(error, kErrorMalformed, binary ? "malformed binary property list" : "malformed XML property list");
    return owner;
}

// Refuses what toValue refuses, with its errors and in its order, without
// making anything.
bool check(plist_t node, size_t depth, Error *error) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN:
        case PLIST_UINT:
        case PLIST_REAL:
        case PLIST_STRING:
        case PLIST_KEY:
        case PLIST_DATA:
        case PLIST_DATE: return true;
        case PLIST_ARRAY: {
            if (depth >= kMaxDepth) return fail(error, kErrorTooDeep, "nesting too deep");
            uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                plist_t item = plist_array_get_item(node, i);
                if (!item) return fail(error, kErrorMalformed, "missing array element");
                if (!check(item, depth + 1, error)) return false;
            }
            return true;
        }
        case PLIST_DICT: {
            if (depth >= kMaxDepth) return fail(error, kErrorTooDeep, "nesting too deep");
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (!it) return fail(error, kErrorMalformed, "unreadable dictionary");
            std::unique_ptr<void, decltype(&std::free)> iterOwner(it, &std::free);
            for (;;) {
                plist_t item = nullptr;
                // No key string is asked for, which spares a copy per entry; the key node is
                // looked at through the item instead.
                plist_dict_next_item(node, it, nullptr, &item);
                if (!item) return true;
                plist_t key = plist_dict_item_get_key(item);
                if (!key || plist_get_node_type(key) != PLIST_KEY)
                    return fail(error, kErrorMalformed, "dictionary key missing");
                if (!check(item, depth + 1, error)) return false;
            }
        }
        case PLIST_UID: return fail(error, kErrorUnsupported, "UID values are not supported");
        default: return fail(error, kErrorMalformed, "unknown value type");
    }
}

bool isContainer(plist_t node) {
    const plist_type type = plist_get_node_type(node);
    return type == PLIST_ARRAY || type == PLIST_DICT;
}

// Calls f(key node, value) for each entry in the list's order.
template <class F>
void forEachEntry(plist_t node, F f) {
    // A null node gives no calls at all, which Item::entries() relies on.
    if (!node || plist_get_node_type(node) != PLIST_DICT) return;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    if (!it) return;
    std::unique_ptr<void, decltype(&std::free)> iterOwner(it, &std::free);
    for (;;) {
        plist_t item = nullptr;
        plist_dict_next_item(node, it, nullptr, &item);
        if (!item) return;
        f(plist_dict_item_get_key(item), item);
    }
}

}  // namespace

std::optional<Value> parse(std::span<const uint8_t> bytes, Error *error) {
    NodePtr root = parseNodes(bytes, error);
    if (!root) return std::nullopt;
    return toValue(root.get(), 0, error);
}

// Keeps libplist's nodes instead of converting them. The Tree takes over the root, and the Items
// point into its nodes, so they must not outlive it.
std::optional<Tree> parseTree(std::span<const uint8_t> bytes, Error *error) {
    Scanned scanned;
    NodePtr root = parseNodes(bytes, error, &scanned);
    if (!root) return std::nullopt;
    if (scanned.binary) {
        // Of what toValue refuses, the scan leaves only a UID to a binary
        // list, and saw every object libplist read.
        if (scanned.reachesUid) {
            fail(error, kErrorUnsupported, "UID values are not supported");
            return std::nullopt;
        }
    } else if (!check(static_cast<plist_t>(root.get()), 0, error)) {
        return std::nullopt;
    }
    return Tree(root.release(), !scanned.keysMayRepeat);
}

// keysUnique_ describes the list under root_, so the two move together.
Tree &Tree::operator=(Tree &&other) noexcept {
    if (this != &other) {
        if (root_) plist_free(static_cast<plist_t>(root_));
        root_ = std::exchange(other.root_, nullptr);
        keysUnique_ = other.keysUnique_;
    }
    return *this;
}

Tree::~Tree() {
    if (root_) plist_free(static_cast<plist_t>(root_));
}

// An Item without a node, as get() gives for an absent key, answers Null instead of failing.
Value::Type Item::type() const {
    if (!node_) return Value::Type::Null;
    switch (plist_get_node_type(static_cast<plist_t>(node_))) {
        case PLIST_BOOLEAN: return Value::Type::Bool;
        case PLIST_UINT: return value().type();  // Int or UInt, as toValue tells them apart
        case PLIST_REAL: return Value::Type::Real;
        case PLIST_STRING:
        case PLIST_KEY: return Value::Type::String;
        case PLIST_DATA: return Value::Type::Data;
        case PLIST_DATE: return Value::Type::Date;
        case PLIST_ARRAY: return Value::Type::Array;
        case PLIST_DICT: return Value::Type::Dictionary;
        default: return Value::Type::Null;
    }
}

// The scalars' accessors go through the Value of the one node, so they
// answer as Value's do.
std::optional<bool> Item::asBool() const {
    // Containers are turned away first, since value() would convert all that lies below one only
    // to answer no.
    if (!node_ || isContainer(static_cast<plist_t>(node_))) return std::nullopt;
    return value().asBool();
}

std::optional<int64_t> Item::asInt() const {
    if (!node_ || isContainer(static_cast<plist_t>(node_))) return std::nullopt;
    return value().asInt();
}

std::optional<uint64_t> Item::asUInt() const {
    if (!node_ || isContainer(static_cast<plist_t>(node_))) return std::nullopt;
    return value().asUInt();
}

std::optional<double> Item::asReal() const {
    if (!node_ || isContainer(static_cast<plist_t>(node_))) return std::nullopt;
    return value().asReal();
}

// The view points at the node's own bytes, so it lasts no longer than the Tree. A string without a
// pointer gives an empty view, not nullopt, which means "not a string".
std::optional<std::string_view> Item::asString() const {
    if (!node_) return std::nullopt;
    const plist_type type = plist_get_node_type(static_cast<plist_t>(node_));
    if (type != PLIST_STRING && type != PLIST_KEY) return std::nullopt;
    // Read as toValue reads it.
    uint64_t length = 0;
    const char *p = plist_get_string_ptr(static_cast<plist_t>(node_), &length);
    return p ? std::string_view(p, length) : std::string_view();
}

std::optional<std::span<const uint8_t>> Item::asData() const {
    if (!node_ || plist_get_node_type(static_cast<plist_t>(node_)) != PLIST_DATA) return std::nullopt;
    uint64_t length = 0;
    const char *p = plist_get_data_ptr(static_cast<plist_t>(node_), &length);
    // Data of no bytes is still data, so the answer is an empty span and not nullopt.
    if (!p) return std::span<const uint8_t>();
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(p), length);
}

Item Item::get(std::string_view key) const {
    if (!node_ || plist_get_node_type(static_cast<plist_t>(node_)) != PLIST_DICT) return Item();
    // No key of a list holds a NUL, and the comparisons stop at one.
    if (key.find('\0') != std::string_view::npos) return Item();
    const std::string wanted(key);
    // With no key held twice, libplist's own lookup finds the right entry; an absent key gives a
    // null pointer and so an empty Item.
    if (keysUnique_) return Item(plist_dict_get_item(static_cast<plist_t>(node_), wanted.c_str()), true);
    // libplist finds the first of a key held twice.
    Item found;
    forEachEntry(static_cast<plist_t>(node_), [&](plist_t keyNode, plist_t item) {
        // Each match overwrites the one before, so the later of two equal keys wins.
        if (keyNode && plist_key_val_compare(keyNode, wanted.c_str()) == 0) found = Item(item, false);
    });
    return found;
}

std::vector<Item> Item::items() const {
    std::vector<Item> items;
    if (!node_ || plist_get_node_type(static_cast<plist_t>(node_)) != PLIST_ARRAY) return items;
    const uint32_t n = plist_array_get_size(static_cast<plist_t>(node_));
    items.reserve(n);
    plist_array_iter it = nullptr;
    plist_array_new_iter(static_cast<plist_t>(node_), &it);
    if (!it) return items;
    std::unique_ptr<void, decltype(&std::free)> iterOwner(it, &std::free);
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(static_cast<plist_t>(node_), it, &item);
        if (!item) break;
        // The flag speaks for the whole list, so children inherit it.
        items.push_back(Item(item, keysUnique_));
    }
    return items;
}

std::vector<std::pair<std::string, Item>> Item::entries() const {
    std::vector<std::pair<std::string, Item>> entries;
    if (node_ && plist_get_node_type(static_cast<plist_t>(node_)) == PLIST_DICT)
        entries.reserve(plist_dict_get_size(static_cast<plist_t>(node_)));
    forEachEntry(static_cast<plist_t>(node_), [&](plist_t keyNode, plist_t item) {
        char *key = nullptr;
        if (keyNode) plist_get_key_val(keyNode, &key);
        std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
        entries.emplace_back(key ? std::string(key) : std::string(), Item(item, keysUnique_));
    });
    // Lists written in key order need no sort, nor its scratch memory.
    const auto byKey = [](const auto &a, const auto &b) { return a.first < b.first; };
    // Equal keys must keep the list's order for the step below. From b=2, a=1, a=3 the sort makes
    // a=1, a=3, b=2, and the loop then drops a=1 because the next entry has the same key.
    if (!std::is_sorted(entries.begin(), entries.end(), byKey))
        std::stable_sort(entries.begin(), entries.end(), byKey);
    // Of a key held twice the later value stays, as a Dictionary's insert_or_assign keeps it.
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.resize(kept);
    return entries;
}

// Converts the node and all below it into a copy of its own. A refusal comes out as Null, with no
// error to tell why.
Value Item::value() const {
    if (!node_) return Value();
    return toValue(static_cast<plist_t>(node_), 0, nullptr).value_or(Value());
}

namespace {

// libplist allocates out; it is copied into Bytes and freed on either way out.
std::optional<Bytes> write(plist_t root, Format format, Error *error) {
    char *out = nullptr;
    uint32_t length = 0;
    if (format == Format::Xml) {
        plist_to_xml(root, &out, &length);
    } else {
        plist_to_bin(root, &out, &length);
    }
    if (!out || length == 0) {
        std::free(out);
        return failEmpty(error, kErrorUnsupported, "property list could not be written");
    }
    Bytes bytes(reinterpret_cast<uint8_t *>(out), reinterpret_cast<uint8_t *>(out) + length);
    std::free(out);
    return bytes;
}

}  // namespace

std::optional<Bytes> serialize(const Value &value, Format format, Error *error) {
    NodePtr root = fromValue(value, 0, error);
    if (!root) return std::nullopt;
    return write(root.get(), format, error);
}

std::optional<Bytes> serialize(const Node &root, Format format, Error *error) {
    // An empty Node is what a failed maker leaves behind, so it is refused before libplist sees
    // it.
    if (!root) return failEmpty(error, kErrorUnsupported, "there is no property list to write");
    return write(NodeAccess::get(root), format, error);
}

std::optional<Value> readFile(const std::string &path, Error *error) {
    // Without waiting, and only a plain file: a pipe put where a list is
    // looked for would hold the open for ever, a device the read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        setError(error, ioError("cannot open", path, errno));
        return std::nullopt;
    }
    FileDescriptor owner(fd);
    Bytes bytes;
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file examined is the one that is read.
    if (::fstat(fd, &st) != 0) {
        setError(error, ioError("cannot read", path, errno));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        // No call has failed here, so errno says nothing and a fitting number is chosen for the
        // message and for isUnreadableFileError().
        setError(error, ioError("cannot read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
        return std::nullopt;
    }
    // Only a hint: the file may change size meanwhile, so the loop reads until read() returns 0.
    if (st.st_size > 0) bytes.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), kMaxInput));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            {
                setError(error, ioError("cannot read", path, errno));
                return std::nullopt;
            }
        }
        if (n == 0) break;
        // Tested before the bytes are added, so the buffer never outgrows what a 32-bit length can
        // state.
        if (bytes.size() + static_cast<size_t>(n) > kMaxInput) {
            return failEmpty(error, kErrorMalformed,
                             platform::format("%s: property list too large", path));
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return parse(bytes, error);
}

bool writeFileAtomically(const std::string &path, const Value &value, Format format, Error *error,
                         mode_t mode) {
    // Comes before anything on disk is touched, so a value that no list can hold leaves the old
    // file as it was.
    auto bytes = serialize(value, format, error);
    if (!bytes) return false;

    size_t slash = path.rfind('/');
    // "a/b.plist" gives "a" and "b.plist", "/x" gives "/" and "x", and a bare "x" lies in ".". A
    // path ending in a slash has an empty base and is refused.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return fail(error, kErrorIO, platform::format("%s: not a file path", path));
    // What a writer killed in the middle left beside the file goes first:
    // it would pile up with every such write and take the room of this one.
    platform::removeAbandonedSiblingTemporaries(path);

    std::string temp;
    int fd = platform::createSiblingTemporary(path, &temp);
    if (fd < 0) {
        setError(error, ioError("cannot create temporary file for", path, errno));
        return false;
    }
    FileDescriptor owner(fd);
    auto abandon = [&](const char *what) {
        // Saved first, since closing and unlinking may change errno. The file at path still has
        // its former contents whenever this runs.
        int err = errno;
        owner.reset();
        ::unlink(temp.c_str());
        setError(error, ioError(what, path, err));
        return false;
    };
    // Set through the descriptor, the mode is not narrowed by the umask, and it holds before the
    // file appears under its final name.
    if (::fchmod(fd, mode) != 0) return abandon("cannot set mode of");
    if (!writeAll(fd, bytes->data(), bytes->size())) return abandon("cannot write");
    // Has to precede the rename, or after a crash the final name could stand for contents that
    // never reached the disk.
    if (::fsync(fd) != 0) return abandon("cannot sync");
    // The descriptor is given up before the close, so that a failing one is not followed by a
    // second close in abandon().
    if (::close(owner.release()) != 0) return abandon("cannot close");
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("cannot rename over");

    // Make the rename itself durable.
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a directory that cannot be opened does not change the
    // result.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// True for a file that is there but could not be read; a missing one (ENOENT) and errors about the
// contents give false. An I/O error without a number, such as the one for a path ending in a
// slash, counts as unreadable.
bool isUnreadableFileError(const Error &error) {
    if (error.domain() != kErrorDomain || error.code() != kErrorIO) return false;
    auto err = error.userInfo().find("errno");
    return err == error.userInfo().end() || err->second.intValue() != ENOENT;
}

}  // namespace platform::plist
