#include "platform/base/format.h"

#include <algorithm>
#include <cstdio>

#include "platform/base/numeric.h"

namespace platform {
namespace {

bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool isLength(char c) {
    return c == 'h' || c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't';
}

// Appends one conversion through snprintf with a directive we rebuilt ourselves,
// so the C library only ever sees a matching argument type.
template <class T>
void appendC(std::string &out, const std::string &directive, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, directive.c_str(), value);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), directive.c_str(), value);
    big.resize(static_cast<size_t>(n));
    out += big;
}

// The printf directive of a conversion's flags, width and precision as
// written, with the C library's length and conversion after them.
std::string directiveOf(std::string_view flags, int width, int precision, std::string_view tail) {
    std::string directive = "%";
    directive += flags;
    if (width >= 0) directive += std::to_string(width);
    if (precision >= 0) directive += "." + std::to_string(precision);
    directive += tail;
    return directive;
}

void appendUnsigned(std::string &out, unsigned long long v, unsigned base, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[24];
    size_t n = sizeof text;
    do text[--n] = digits[v % base];
    while ((v /= base) > 0);
    out.append(text + n, sizeof text - n);
}

void appendSigned(std::string &out, long long v) {
    if (v < 0) {
        out += '-';
        appendUnsigned(out, 0ULL - static_cast<unsigned long long>(v), 10, false);
    } else {
        appendUnsigned(out, static_cast<unsigned long long>(v), 10, false);
    }
}

void appendPadded(std::string &out, std::string_view text, int width, bool left, int precision) {
    if (precision >= 0 && text.size() > static_cast<size_t>(precision)) text = text.substr(0, precision);
    size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
    if (!left) out.append(pad, ' ');
    out.append(text);
    if (left) out.append(pad, ' ');
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    size_t next = 0;
    auto take = [&]() -> const FormatArg * { return next < args.size() ? &args[next++] : nullptr; };

    for (size_t i = 0; i < fmt.size(); ++i) {
        // The text up to the next conversion, at once.
        const size_t percent = fmt.find('%', i);
        if (percent != i) {
            const size_t end = percent == std::string_view::npos ? fmt.size() : percent;
            out.append(fmt.data() + i, end - i);
            if (end == fmt.size()) break;
            i = end;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        // A privacy annotation ("%{public}@", "%{private}s") is the system
        // log's business; the conversion after it is printed as usual.
        if (j < fmt.size() && fmt[j] == '{') {
            size_t close = fmt.find('}', j);
            if (close != std::string_view::npos && close - j <= 32) j = close + 1;
        }
        const size_t flagsAt = j;
        while (j < fmt.size() && isFlag(fmt[j])) ++j;
        const std::string_view flags = fmt.substr(flagsAt, j - flagsAt);
        int width = -1, precision = -1;
        auto number = [&](int &into) {
            if (j < fmt.size() && fmt[j] == '*') {
                // Held to the written digits' bound: an argument is a caller's
                // number, and a width of millions would pad out millions.
                const FormatArg *a = take();
                long long v = -1;
                if (a && a->kind() == FormatArg::Kind::Signed)
                    v = a->asSigned() < 0 ? -1 : std::min<long long>(a->asSigned(), 4096);
                else if (a && a->kind() == FormatArg::Kind::Unsigned)
                    v = static_cast<long long>(std::min<unsigned long long>(a->asUnsigned(), 4096));
                into = static_cast<int>(v);
                ++j;
                return;
            }
            int v = -1;
            while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
                v = (v < 0 ? 0 : v) * 10 + (fmt[j++] - '0');
                if (v > 4096) v = 4096;
            }
            into = v;
        };
        number(width);
        if (j < fmt.size() && fmt[j] == '.') {
            ++j;
            number(precision);
            if (precision < 0) precision = 0;
        }
        while (j < fmt.size() && isLength(fmt[j])) ++j;
        if (j >= fmt.size()) {  // dangling '%': print it as written
            out.append(fmt.substr(i));
            break;
        }
        char conv = fmt[j];
        i = j;

        // Without flags, width or precision a number is its digits alone,
        // written here; the others go through the C library.
        const bool plain = flags.empty() && width < 0 && precision < 0;
        auto directive = [&](std::string_view tail) { return directiveOf(flags, width, precision, tail); };
        bool left = flags.find('-') != std::string_view::npos;

        const FormatArg *a = take();
        if (!a) {
            out += "(missing)";
            continue;
        }
        using K = FormatArg::Kind;
        switch (conv) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'c': {
                bool isSignedConv = conv == 'd' || conv == 'i';
                if (a->kind() == K::Signed || a->kind() == K::Unsigned) {
                    if (conv == 'c') {
                        if (plain) out += static_cast<char>(static_cast<unsigned char>(static_cast<int>(a->asSigned())));
                        else appendC(out, directive("c"), static_cast<int>(a->asSigned()));
                    } else if (isSignedConv) {
                        long long v = a->kind() == K::Signed ? a->asSigned()
                                                             : static_cast<long long>(a->asUnsigned());
                        if (a->kind() == K::Unsigned && a->asUnsigned() > static_cast<uint64_t>(INT64_MAX)) {
                            if (plain) appendUnsigned(out, a->asUnsigned(), 10, false);
                            else appendC(out, directive("llu"), static_cast<unsigned long long>(a->asUnsigned()));
                        } else if (plain) {
                            appendSigned(out, v);
                        } else {
                            appendC(out, directive("lld"), v);
                        }
                    } else {
                        unsigned long long v = a->kind() == K::Unsigned
                                                   ? a->asUnsigned()
                                                   : static_cast<unsigned long long>(a->asSigned());
                        if (plain) appendUnsigned(out, v, conv == 'u' ? 10 : conv == 'o' ? 8 : 16, conv == 'X');
                        else appendC(out, directive(std::string("ll") + conv), v);
                    }
                } else if (a->kind() == K::Double) {
                    const long long v = truncatedInt64(a->asDouble());
                    if (plain) appendSigned(out, v);
                    else appendC(out, directive("lld"), v);
                } else {
                    out += "(bad arg)";
                }
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A': {
                double v;
                if (a->kind() == K::Double) v = a->asDouble();
                else if (a->kind() == K::Signed) v = static_cast<double>(a->asSigned());
                else if (a->kind() == K::Unsigned) v = static_cast<double>(a->asUnsigned());
                else {
                    out += "(bad arg)";
                    break;
                }
                appendC(out, directive(std::string_view(&conv, 1)), v);
                break;
            }
            case 's':
            case '@':
                if (a->kind() == K::String) appendPadded(out, a->asString(), width, left, precision);
                else if (a->kind() == K::Object) appendPadded(out, a->describe(), width, left, precision);
                else if (a->kind() == K::Signed) appendPadded(out, std::to_string(a->asSigned()), width, left, -1);
                else if (a->kind() == K::Unsigned) appendPadded(out, std::to_string(a->asUnsigned()), width, left, -1);
                else if (a->kind() == K::Pointer && !a->asPointer()) appendPadded(out, "(null)", width, left, -1);
                else out += "(bad arg)";
                break;
            case 'p':
                if (a->kind() == K::Pointer || a->kind() == K::Object)
                    appendC(out, directive("p"), const_cast<void *>(a->asPointer()));
                else if (a->kind() == K::Unsigned)
                    appendC(out, directive("llx"), static_cast<unsigned long long>(a->asUnsigned()));
                else out += "(bad arg)";
                break;
            default:
                out += '%';
                out += conv;
                --next;  // an unknown conversion consumes nothing
                break;
        }
    }
    return out;
}

}  // namespace platform
