#include "accessory/session/param.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "accessory/session/logging.h"
#include "accessory/session/result_codes.h"

namespace accessory {
namespace {

using platform::log::Level;

enum : uint32_t {
    kStateLenHigh = 0,
    kStateLenLow = 1,
    kStateIDHigh = 2,
    kStateIDLow = 3,
    kStateData = 4,
    kStateSkip = 5,
    kStateComplete = 6,
    kStateInvalid = 225,
    kStateAllocFail = 226,
};

std::shared_ptr<Acp2Param> makeParam() {
    try {
        return std::make_shared<Acp2Param>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void putBE(uint8_t *out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint64_t getBE(const uint8_t *in, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | in[i];
    return v;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUTF8(const uint8_t *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

void setErr(int *err, int v) {
    if (err) *err = v;
}

}  // namespace

const char *Acp2ParamTypeName(Acp2ParamType type) {
    switch (type) {
        case Acp2ParamType::None: return "None";
        case Acp2ParamType::Raw: return "Raw";
        case Acp2ParamType::Bool: return "Bool";
        case Acp2ParamType::U8: return "U8";
        case Acp2ParamType::U16: return "U16";
        case Acp2ParamType::U32: return "U32";
        case Acp2ParamType::U64: return "U64";
        case Acp2ParamType::Int8: return "Int8";
        case Acp2ParamType::Int16: return "Int16";
        case Acp2ParamType::Int32: return "Int32";
        case Acp2ParamType::Int64: return "Int64";
        case Acp2ParamType::QFData: return "QFData";
        case Acp2ParamType::QFString: return "QFString";
    }
    return "Unknown";
}

Acp2Param::Acp2Param() = default;

std::shared_ptr<Acp2Param> Acp2Param::createParamWithID(uint16_t id) {
    auto p = makeParam();
    if (p) p->paramID = id;
    return p;
}

std::shared_ptr<Acp2Param> Acp2Param::createParamWithIDAndDataRaw(uint16_t id, const uint8_t *bytes,
                                                                   uint16_t length) {
    auto p = makeParam();
    if (!p) return p;
    p->paramID = id;
    if (!bytes || length == 0) return p;  // a None parameter with the ID
    if (length <= 8) {
        std::memcpy(p->paramInteger.u8Raw, bytes, length);
        p->paramRawLen = static_cast<uint8_t>(length);
        p->paramType = Acp2ParamType::Raw;
        return p;
    }
    try {
        p->pQFParamData = platform::Bytes(bytes, bytes + length);
        p->paramType = Acp2ParamType::QFData;
    } catch (const std::bad_alloc &) {
        Acp2CoreLog(Level::Error, "ERROR: Line:%04d: Object alloc fail !", __LINE__);
    }
    return p;
}

#define ACP2_INLINE_CREATOR(Name, CType, Member, TypeTag)                                      \
    std::shared_ptr<Acp2Param> Acp2Param::createParamWithIDAndData##Name(uint16_t id, CType v) { \
        auto p = makeParam();                                                                  \
        if (!p) return p;                                                                      \
        p->paramID = id;                                                                       \
        p->paramInteger.Member = v;                                                            \
        p->paramType = Acp2ParamType::TypeTag;                                                 \
        return p;                                                                              \
    }
ACP2_INLINE_CREATOR(Bool, uint8_t, u8, Bool)
ACP2_INLINE_CREATOR(U8, uint8_t, u8, U8)
ACP2_INLINE_CREATOR(U16, uint16_t, u16, U16)
ACP2_INLINE_CREATOR(U32, uint32_t, u32, U32)
ACP2_INLINE_CREATOR(U64, uint64_t, u64, U64)
ACP2_INLINE_CREATOR(Int8, int8_t, int8, Int8)
ACP2_INLINE_CREATOR(Int16, int16_t, int16, Int16)
ACP2_INLINE_CREATOR(Int32, int32_t, int32, Int32)
ACP2_INLINE_CREATOR(Int64, int64_t, int64, Int64)
#undef ACP2_INLINE_CREATOR

std::shared_ptr<Acp2Param> Acp2Param::createParamWithIDAndQFData(uint16_t id, platform::Bytes data) {
    auto p = makeParam();
    if (!p) return p;
    p->paramID = id;
    p->pQFParamData = std::move(data);
    p->paramType = Acp2ParamType::QFData;
    return p;
}

std::shared_ptr<Acp2Param> Acp2Param::createParamWithIDAndQFString(uint16_t id, std::string string) {
    auto p = makeParam();
    if (!p) return p;
    p->paramID = id;
    p->pQFParamData = std::move(string);
    p->paramType = Acp2ParamType::QFString;
    return p;
}

// --- Typed reading ---

template <class T>
T Acp2Param::getInteger(Acp2ParamType type, int *err) {
    if (paramType == Acp2ParamType::QFData) {
        const platform::Bytes *bytes = std::get_if<platform::Bytes>(&pQFParamData);
        if (bytes && bytes->size() == sizeof(T)) {
            T v = static_cast<T>(getBE(bytes->data(), sizeof(T)));
            if constexpr (sizeof(T) == 1) paramInteger.u8 = v;
            if constexpr (sizeof(T) == 2) paramInteger.u16 = v;
            if constexpr (sizeof(T) == 4) paramInteger.u32 = v;
            if constexpr (sizeof(T) == 8) paramInteger.u64 = v;
            paramType = type;
            pQFParamData = std::monostate{};
            setErr(err, kAcp2Success);
            return v;
        }
    }
    if (paramType == type) {
        setErr(err, kAcp2Success);
        if constexpr (sizeof(T) == 1) return paramInteger.u8;
        if constexpr (sizeof(T) == 2) return paramInteger.u16;
        if constexpr (sizeof(T) == 4) return paramInteger.u32;
        if constexpr (sizeof(T) == 8) return paramInteger.u64;
    }
    setErr(err, kAcp2ENODATA);
    return 0;
}

void Acp2Param::getParamDataAsNone(int *err) {
    const platform::Bytes *bytes = std::get_if<platform::Bytes>(&pQFParamData);
    bool none = paramType == Acp2ParamType::None ||
                (paramType == Acp2ParamType::QFData && (!bytes || bytes->empty()));
    setErr(err, none ? kAcp2Success : kAcp2ENODATA);
}

const uint8_t *Acp2Param::getParamDataAsRaw(uint16_t *length, int *err) {
    uint16_t n = 0;
    const uint8_t *p = nullptr;
    int code = kAcp2ENODATA;
    if (paramType == Acp2ParamType::QFData) {
        if (const platform::Bytes *bytes = std::get_if<platform::Bytes>(&pQFParamData)) {
            p = bytes->data();
            n = static_cast<uint16_t>(std::min<size_t>(bytes->size(), 0xFFFF));
        }
        code = kAcp2Success;
    } else if (paramType == Acp2ParamType::Raw) {
        p = paramInteger.u8Raw;
        n = paramRawLen;
        code = kAcp2Success;
    }
    if (length) *length = n;
    setErr(err, code);
    return n ? p : nullptr;
}

bool Acp2Param::getParamDataAsBool(int *err) { return getInteger<uint8_t>(Acp2ParamType::Bool, err) != 0; }
uint8_t Acp2Param::getParamDataAsU8(int *err) { return getInteger<uint8_t>(Acp2ParamType::U8, err); }
uint16_t Acp2Param::getParamDataAsU16(int *err) { return getInteger<uint16_t>(Acp2ParamType::U16, err); }
uint32_t Acp2Param::getParamDataAsU32(int *err) { return getInteger<uint32_t>(Acp2ParamType::U32, err); }
uint64_t Acp2Param::getParamDataAsU64(int *err) { return getInteger<uint64_t>(Acp2ParamType::U64, err); }

const platform::Bytes *Acp2Param::getParamDataAsQFData(int *err) {
    if (paramType == Acp2ParamType::QFData) {
        setErr(err, kAcp2Success);
        return std::get_if<platform::Bytes>(&pQFParamData);
    }
    setErr(err, paramType == Acp2ParamType::None ? kAcp2Success : kAcp2ENODATA);
    return nullptr;
}

const std::string *Acp2Param::getParamDataAsQFString(int *err) {
    if (paramType == Acp2ParamType::QFString) {
        const std::string *s = std::get_if<std::string>(&pQFParamData);
        setErr(err, s ? kAcp2Success : kAcp2ENODATA);
        return s;
    }
    if (paramType == Acp2ParamType::QFData) {
        const platform::Bytes *bytes = std::get_if<platform::Bytes>(&pQFParamData);
        if (bytes && !bytes->empty() && bytes->back() == 0) {
            size_t end = static_cast<size_t>(std::find(bytes->begin(), bytes->end(), 0) - bytes->begin());
            if (isUTF8(bytes->data(), end)) {
                std::string text(reinterpret_cast<const char *>(bytes->data()), end);
                pQFParamData = std::move(text);
                paramType = Acp2ParamType::QFString;
                setErr(err, kAcp2Success);
                return std::get_if<std::string>(&pQFParamData);
            }
        }
    }
    setErr(err, kAcp2ENODATA);
    return nullptr;
}

void Acp2Param::setParamDataPtr(Acp2ParamData data) {
    pQFParamData = std::move(data);
    if (std::holds_alternative<platform::Bytes>(pQFParamData)) {
        paramType = Acp2ParamType::QFData;
    } else if (std::holds_alternative<std::string>(pQFParamData)) {
        paramType = Acp2ParamType::QFString;
    } else {
        paramType = Acp2ParamType::None;
        Acp2CoreLog(Level::Info, "INFO: [Acp2Param setParamDataPtr] Unknown data type !");
    }
}

// --- Encoding ---

uint32_t Acp2Param::rawLength() const {
    switch (paramType) {
        case Acp2ParamType::None: return 4;
        case Acp2ParamType::Raw: return paramRawLen + 4u;
        case Acp2ParamType::Bool:
        case Acp2ParamType::U8:
        case Acp2ParamType::Int8: return 5;
        case Acp2ParamType::U16:
        case Acp2ParamType::Int16: return 6;
        case Acp2ParamType::U32:
        case Acp2ParamType::Int32: return 8;
        case Acp2ParamType::U64:
        case Acp2ParamType::Int64: return 12;
        case Acp2ParamType::QFData: {
            const platform::Bytes *b = std::get_if<platform::Bytes>(&pQFParamData);
            return static_cast<uint32_t>(std::min<size_t>(b ? b->size() : 0, 0x10000)) + 4;
        }
        case Acp2ParamType::QFString: {
            const std::string *s = std::get_if<std::string>(&pQFParamData);
            return static_cast<uint32_t>(std::min<size_t>(s ? s->size() : 0, 0x10000)) + 5;
        }
    }
    Acp2CoreLog(Level::Error, "[Acp2Param getRawParamLength] Unknown param type:%02X",
                static_cast<uint32_t>(paramType));
    return 4;
}

uint16_t Acp2Param::getRawParamLength() const { return static_cast<uint16_t>(std::min<uint32_t>(rawLength(), 0xFFFF)); }

uint16_t Acp2Param::generateRawParamBuffer(uint8_t *out) const {
    uint32_t len = rawLength();
    if (!out || len > 0xFFFF) return 0;  // the length field cannot say it
    putBE(out, len, 2);
    putBE(out + 2, paramID, 2);
    uint8_t *v = out + 4;
    switch (paramType) {
        case Acp2ParamType::None: break;
        case Acp2ParamType::Raw:
            std::memcpy(v, paramInteger.u8Raw, paramRawLen);
            v += paramRawLen;
            break;
        case Acp2ParamType::Bool:
        case Acp2ParamType::U8:
        case Acp2ParamType::Int8: *v++ = paramInteger.u8; break;
        case Acp2ParamType::U16:
        case Acp2ParamType::Int16:
            putBE(v, paramInteger.u16, 2);
            v += 2;
            break;
        case Acp2ParamType::U32:
        case Acp2ParamType::Int32:
            putBE(v, paramInteger.u32, 4);
            v += 4;
            break;
        case Acp2ParamType::U64:
        case Acp2ParamType::Int64:
            putBE(v, paramInteger.u64, 8);
            v += 8;
            break;
        case Acp2ParamType::QFData:
            if (const platform::Bytes *b = std::get_if<platform::Bytes>(&pQFParamData)) {
                if (!b->empty()) std::memcpy(v, b->data(), b->size());
                v += b->size();
            }
            break;
        case Acp2ParamType::QFString:
            if (const std::string *s = std::get_if<std::string>(&pQFParamData)) {
                std::memcpy(v, s->data(), s->size());
                v += s->size();
            }
            *v++ = 0;
            break;
    }
    uint32_t written = static_cast<uint32_t>(v - out);
    if (written != len) Acp2CoreLog(Level::Error, "ERROR: Line:%04d: rawLen != 0: %04X", __LINE__, len - written);
    return static_cast<uint16_t>(written);
}

// --- Parsing ---

int Acp2Param::parseParamBuffer(const uint8_t *data, uint16_t available, uint16_t room, uint16_t *consumed) {
    uint16_t used = 0;
    auto done = [&](int result) {
        if (consumed) *consumed = used;
        return result;
    };
    if (!data || available == 0) return done(kAcp2EINPROGRESS);
    if (paramParseState > kStateSkip) {
        Acp2CoreLog(Level::Error, "ERROR Line:%04d: Unknown param parser state !", __LINE__);
        return done(kAcp2EOPNOTSUPP);
    }
    while (used < available) {
        switch (paramParseState) {
            case kStateLenHigh:
                paramLen = static_cast<uint16_t>(data[used++] << 8);
                paramParseState = kStateLenLow;
                break;
            case kStateLenLow: {
                paramLen = static_cast<uint16_t>(paramLen | data[used++]);
                int roomLeft = std::max(0, static_cast<int>(room) - static_cast<int>(used));
                if (paramLen < 4) {
                    Acp2CoreLog(Level::Error, "ERROR Line:%04d: Invalid param length:%04X !", __LINE__, paramLen);
                    paramParseState = kStateInvalid;
                    return done(kAcp2EMSGSIZE);
                }
                if (paramLen - 2 > roomLeft) {
                    Acp2CoreLog(Level::Error, "ERROR Line:%04d: Invalid param length:%04X, max:%04X !", __LINE__,
                                paramLen, roomLeft);
                    paramParseState = kStateInvalid;
                    return done(kAcp2EMSGSIZE);
                }
                paramLenRemain = static_cast<uint16_t>(paramLen - 4);
                paramParseState = kStateIDHigh;
                break;
            }
            case kStateIDHigh:
                paramID = static_cast<uint16_t>(data[used++] << 8);
                paramParseState = kStateIDLow;
                break;
            case kStateIDLow:
                paramID = static_cast<uint16_t>(paramID | data[used++]);
                if (paramLen == 4) {
                    paramParseState = kStateComplete;
                    paramType = Acp2ParamType::None;
                    return done(kAcp2Success);
                }
                try {
                    platform::Bytes fresh;
                    fresh.reserve(paramLenRemain);  // bounded by the container's room, checked above
                    pQFParamData = std::move(fresh);
                } catch (const std::bad_alloc &) {
                    Acp2CoreLog(Level::Error, "ERROR: Line:%04d: Object alloc fail !", __LINE__);
                    paramType = Acp2ParamType::None;
                    paramParseState = kStateAllocFail;
                    return done(kAcp2ENOMEM);
                }
                paramType = Acp2ParamType::QFData;
                paramParseState = kStateData;
                break;
            case kStateData: {
                uint16_t n = std::min<uint16_t>(static_cast<uint16_t>(available - used), paramLenRemain);
                platform::Bytes &bytes = std::get<platform::Bytes>(pQFParamData);
                bytes.insert(bytes.end(), data + used, data + used + n);
                used = static_cast<uint16_t>(used + n);
                paramLenRemain = static_cast<uint16_t>(paramLenRemain - n);
                if (paramLenRemain == 0) {
                    paramParseState = kStateComplete;
                    return done(kAcp2Success);
                }
                break;
            }
            case kStateSkip: {
                uint16_t n = std::min<uint16_t>(static_cast<uint16_t>(available - used), paramLenRemain);
                used = static_cast<uint16_t>(used + n);
                paramLenRemain = static_cast<uint16_t>(paramLenRemain - n);
                if (paramLenRemain == 0) {
                    paramParseState = kStateComplete;
                    return done(kAcp2Success);
                }
                break;
            }
        }
    }
    return done(kAcp2EINPROGRESS);
}

std::string Acp2Param::description() const {
    // Data and text are described by their length only: parameters carry
    // certificates, keys and passphrases, and descriptions go to logs.
    std::string value;
    switch (paramType) {
        case Acp2ParamType::None: value = "none"; break;
        case Acp2ParamType::Raw: value = platform::format("raw(len=%u)", paramRawLen); break;
        case Acp2ParamType::Bool: value = paramInteger.u8 ? "true" : "false"; break;
        case Acp2ParamType::U8: value = platform::format("0x%02X", paramInteger.u8); break;
        case Acp2ParamType::U16: value = platform::format("0x%04X", paramInteger.u16); break;
        case Acp2ParamType::U32: value = platform::format("0x%08X", paramInteger.u32); break;
        case Acp2ParamType::U64: value = platform::format("0x%016llX", paramInteger.u64); break;
        case Acp2ParamType::Int8: value = platform::format("%d", paramInteger.int8); break;
        case Acp2ParamType::Int16: value = platform::format("%d", paramInteger.int16); break;
        case Acp2ParamType::Int32: value = platform::format("%d", paramInteger.int32); break;
        case Acp2ParamType::Int64: value = platform::format("%lld", paramInteger.int64); break;
        case Acp2ParamType::QFData: {
            const platform::Bytes *b = std::get_if<platform::Bytes>(&pQFParamData);
            value = platform::format("data(len=%u)", b ? b->size() : 0);
            break;
        }
        case Acp2ParamType::QFString: {
            const std::string *s = std::get_if<std::string>(&pQFParamData);
            value = platform::format("string(len=%u)", s ? s->size() : 0);
            break;
        }
    }
    return platform::format("<Acp2Param %p id:0x%04X len:%u type:%s value:%s>", static_cast<const void *>(this),
                            paramID, paramLen, Acp2ParamTypeName(paramType), value);
}

}  // namespace accessory
