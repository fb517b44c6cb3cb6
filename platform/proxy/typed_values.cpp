#include "platform/proxy/typed_values.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace platform::proxy {

using runtime::Id;
using runtime::QFNumber;
using runtime::QFValue;

namespace {

constexpr size_t kMaxNesting = 8;

bool isScalarCode(char c) { return std::strchr("BcCsSiIqQfd", c) != nullptr && c != 0; }

size_t scalarSize(char c) {
    switch (c) {
        case 'B': case 'c': case 'C': return 1;
        case 's': case 'S': return 2;
        case 'i': case 'I': case 'f': return 4;
        default: return 8;  // q Q d
    }
}

// The length of the one encoding at the start of text, 0 when malformed.
size_t encodingLength(std::string_view text, size_t depth = 0) {
    if (text.empty() || depth > kMaxNesting) return 0;
    const char c = text[0];
    if (c == '{') {
        size_t i = 1;
        while (i < text.size() && text[i] != '=' && text[i] != '}' && text[i] != '{') ++i;
        if (i >= text.size() || text[i] != '=') return 0;
        ++i;
        while (i < text.size() && text[i] != '}') {
            size_t n = encodingLength(text.substr(i), depth + 1);
            if (n == 0) return 0;
            i += n;
        }
        return i < text.size() ? i + 1 : 0;
    }
    if (c == '@') {
        if (text.size() < 2 || text[1] != '?') return 1;
        if (text.size() < 3 || text[2] != '<') return 2;
        size_t i = 3;
        while (i < text.size() && text[i] != '>') {
            size_t n = encodingLength(text.substr(i), depth + 1);
            if (n == 0) return 0;
            i += n;
        }
        return i < text.size() ? i + 1 : 0;
    }
    if (isScalarCode(c) || c == 'v' || c == '#' || c == '*') return 1;
    return 0;
}

// The fields of a struct encoding; false when it is no struct of values.
bool structFields(std::string_view encoding, std::vector<std::string_view> &fields) {
    if (encoding.size() < 3 || encoding.front() != '{' || encoding.back() != '}') return false;
    size_t eq = encoding.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view body = encoding.substr(eq + 1, encoding.size() - eq - 2);
    while (!body.empty()) {
        size_t n = encodingLength(body, 1);
        if (n == 0) return false;
        fields.push_back(body.substr(0, n));
        body.remove_prefix(n);
    }
    return true;
}

std::optional<StructLayout> layoutOf(std::string_view encoding, size_t depth) {
    if (depth > kMaxNesting) return std::nullopt;
    if (encoding.size() == 1 && isScalarCode(encoding[0])) {
        size_t s = scalarSize(encoding[0]);
        return StructLayout{s, s};
    }
    std::vector<std::string_view> fields;
    if (!structFields(encoding, fields)) return std::nullopt;
    StructLayout out{0, 1};
    for (std::string_view f : fields) {
        auto l = layoutOf(f, depth + 1);
        if (!l) return std::nullopt;
        out.size = (out.size + l->alignment - 1) / l->alignment * l->alignment + l->size;
        out.alignment = std::max(out.alignment, l->alignment);
    }
    out.size = (out.size + out.alignment - 1) / out.alignment * out.alignment;
    if (out.size == 0) return std::nullopt;
    return out;
}

template <class T>
T load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(uint8_t *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

Value scalarToWire(char code, const uint8_t *p) {
    switch (code) {
        case 'B': return Value(p[0] != 0);
        case 'c': return Value(int64_t{load<int8_t>(p)});
        case 'C': return Value(uint64_t{load<uint8_t>(p)});
        case 's': return Value(int64_t{load<int16_t>(p)});
        case 'S': return Value(uint64_t{load<uint16_t>(p)});
        case 'i': return Value(int64_t{load<int32_t>(p)});
        case 'I': return Value(uint64_t{load<uint32_t>(p)});
        case 'q': return Value(load<int64_t>(p));
        case 'Q': return Value(load<uint64_t>(p));
        case 'f': return Value(double{load<float>(p)});
        default: return Value(load<double>(p));
    }
}

bool signedInRange(char code, int64_t v) {
    switch (code) {
        case 'c': return v >= INT8_MIN && v <= INT8_MAX;
        case 's': return v >= INT16_MIN && v <= INT16_MAX;
        case 'i': return v >= INT32_MIN && v <= INT32_MAX;
        default: return true;
    }
}

bool unsignedInRange(char code, uint64_t v) {
    switch (code) {
        case 'C': return v <= UINT8_MAX;
        case 'S': return v <= UINT16_MAX;
        case 'I': return v <= UINT32_MAX;
        default: return true;
    }
}

bool isSignedCode(char c) { return c == 'c' || c == 's' || c == 'i' || c == 'q'; }
bool isUnsignedCode(char c) { return c == 'C' || c == 'S' || c == 'I' || c == 'Q'; }

// A float keeps infinities and NaN, but a finite double beyond its range
// has no float value.
bool fitsFloat(double v) { return !std::isfinite(v) || std::fabs(v) <= std::numeric_limits<float>::max(); }

bool scalarFromWire(char code, const Value &wire, uint8_t *p) {
    if (code == 'B') {
        if (!wire.isBool()) return false;
        p[0] = *wire.asBool() ? 1 : 0;
        return true;
    }
    if (isSignedCode(code)) {
        if (!wire.isInt() && !wire.isUInt()) return false;
        auto v = wire.asInt();
        if (!v || !signedInRange(code, *v)) return false;
        switch (code) {
            case 'c': store(p, static_cast<int8_t>(*v)); break;
            case 's': store(p, static_cast<int16_t>(*v)); break;
            case 'i': store(p, static_cast<int32_t>(*v)); break;
            default: store(p, *v); break;
        }
        return true;
    }
    if (isUnsignedCode(code)) {
        if (!wire.isInt() && !wire.isUInt()) return false;
        auto v = wire.asUInt();
        if (!v || !unsignedInRange(code, *v)) return false;
        switch (code) {
            case 'C': store(p, static_cast<uint8_t>(*v)); break;
            case 'S': store(p, static_cast<uint16_t>(*v)); break;
            case 'I': store(p, static_cast<uint32_t>(*v)); break;
            default: store(p, *v); break;
        }
        return true;
    }
    if (!wire.isReal()) return false;
    const double v = *wire.asReal();
    if (code == 'f') {
        if (!fitsFloat(v)) return false;
        store(p, static_cast<float>(v));
    } else {
        store(p, v);
    }
    return true;
}

// Walks a struct (or scalar) laid out at p.
bool structToWire(std::string_view encoding, const uint8_t *p, Value &out, size_t depth) {
    if (encoding.size() == 1) {
        out = scalarToWire(encoding[0], p);
        return true;
    }
    std::vector<std::string_view> fields;
    if (depth > kMaxNesting || !structFields(encoding, fields)) return false;
    Value::Array values;
    size_t offset = 0;
    for (std::string_view f : fields) {
        auto l = layoutOf(f, depth + 1);
        if (!l) return false;
        offset = (offset + l->alignment - 1) / l->alignment * l->alignment;
        Value v;
        if (!structToWire(f, p + offset, v, depth + 1)) return false;
        values.push_back(std::move(v));
        offset += l->size;
    }
    out = Value(std::move(values));
    return true;
}

bool structFromWire(std::string_view encoding, const Value &wire, uint8_t *p, size_t depth) {
    if (encoding.size() == 1) return scalarFromWire(encoding[0], wire, p);
    std::vector<std::string_view> fields;
    const Value::Array *values = wire.asArray();
    if (depth > kMaxNesting || !values || !structFields(encoding, fields) || values->size() != fields.size())
        return false;
    size_t offset = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        auto l = layoutOf(fields[i], depth + 1);
        if (!l) return false;
        offset = (offset + l->alignment - 1) / l->alignment * l->alignment;
        if (!structFromWire(fields[i], (*values)[i], p + offset, depth + 1)) return false;
        offset += l->size;
    }
    return true;
}

}  // namespace

std::vector<std::string> splitEncodings(std::string_view encodings) {
    std::vector<std::string> out;
    while (!encodings.empty()) {
        size_t n = encodingLength(encodings);
        if (n == 0) return {};
        out.emplace_back(encodings.substr(0, n));
        encodings.remove_prefix(n);
    }
    return out;
}

std::optional<StructLayout> structLayout(std::string_view encoding) {
    if (encoding.empty() || encoding.front() != '{') return std::nullopt;
    return layoutOf(encoding, 0);
}

std::optional<std::vector<std::string>> closureTypes(std::string_view encoding) {
    if (encoding.size() < 4 || encoding.substr(0, 3) != "@?<" || encoding.back() != '>') return std::nullopt;
    if (encodingLength(encoding) != encoding.size()) return std::nullopt;
    auto types = splitEncodings(encoding.substr(3, encoding.size() - 4));
    if (types.empty()) return std::nullopt;
    return types;
}

bool isValueEncoding(std::string_view encoding) {
    if (encoding.size() == 1) return isScalarCode(encoding[0]);
    return structLayout(encoding).has_value();
}

std::optional<Value> encodeValue(const Id &box, std::string_view encoding) {
    if (encoding.size() == 1 && isScalarCode(encoding[0])) {
        const auto *n = dynamic_cast<const QFNumber *>(box.get());
        const char code = encoding[0];
        if (!n || n->encoding() != code) return std::nullopt;
        if (code == 'B') return Value(n->boolValue());
        if (isSignedCode(code)) return Value(n->integerValue());
        if (isUnsignedCode(code)) return Value(n->unsignedIntegerValue());
        if (code == 'f' && !fitsFloat(n->doubleValue())) return std::nullopt;
        return Value(n->doubleValue());
    }
    auto layout = structLayout(encoding);
    const auto *v = dynamic_cast<const QFValue *>(box.get());
    if (!layout || !v || v->typeEncoding() != encoding || v->bytes().size() != layout->size) return std::nullopt;
    Value out;
    if (!structToWire(encoding, v->bytes().data(), out, 0)) return std::nullopt;
    return out;
}

Id decodeValue(const Value &wire, std::string_view encoding) {
    if (encoding.size() == 1 && isScalarCode(encoding[0])) {
        uint8_t raw[8] = {};
        const char code = encoding[0];
        if (!scalarFromWire(code, wire, raw)) return nullptr;
        if (code == 'B') return std::make_shared<QFNumber>(raw[0] != 0);
        if (isSignedCode(code)) return std::make_shared<QFNumber>(*wire.asInt(), code);
        if (isUnsignedCode(code)) return std::make_shared<QFNumber>(*wire.asUInt(), code);
        return std::make_shared<QFNumber>(*wire.asReal(), code);
    }
    auto layout = structLayout(encoding);
    if (!layout) return nullptr;
    std::vector<uint8_t> bytes(layout->size, 0);
    if (!structFromWire(encoding, wire, bytes.data(), 0)) return nullptr;
    return std::make_shared<QFValue>(std::string(encoding), std::move(bytes));
}

}  // namespace platform::proxy
