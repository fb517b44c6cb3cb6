#pragma once
// One parameter of an accessory message: a 16-bit parameter ID and a typed
// value, with its incremental parser and its encoder.
//
// On the wire a parameter is its length (2 bytes, header included), its ID
// (2 bytes) and length − 4 bytes of data, all big-endian. A received
// parameter holds its data as bytes (QFData) or nothing (None); the typed
// getters convert it on first read, and the parameter keeps the type it was
// first read as.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "platform/value/value.h"

namespace accessory {

enum class Acp2ParamType : uint32_t {
    None = 0,
    Raw = 1,
    Bool = 2,
    U8 = 3,
    U16 = 4,
    U32 = 5,
    U64 = 6,
    Int8 = 7,
    Int16 = 8,
    Int32 = 9,
    Int64 = 10,
    QFData = 11,
    QFString = 12,
};

const char *Acp2ParamTypeName(Acp2ParamType type);

union Acp2ParamDataInteger_ {
    uint64_t u64;
    uint32_t u32;
    uint16_t u16;
    uint8_t u8;
    int64_t int64;
    int32_t int32;
    int16_t int16;
    int8_t int8;
    uint8_t u8Raw[8];
};

// The data object of a parameter: nothing, bytes (QFData) or text (QFString).
using Acp2ParamData = std::variant<std::monostate, platform::Bytes, std::string>;

class Acp2Param {
  public:
    Acp2Param();  // ID 0, type None, ready to parse

    static std::shared_ptr<Acp2Param> createParamWithID(uint16_t paramID);
    // 1 to 8 bytes are kept inline (Raw); more become a data object (QFData).
    static std::shared_ptr<Acp2Param> createParamWithIDAndDataRaw(uint16_t paramID, const uint8_t *bytes,
                                                                  uint16_t length);
    // The byte is stored as given, not normalised to 0 or 1.
    static std::shared_ptr<Acp2Param> createParamWithIDAndDataBool(uint16_t paramID, uint8_t value);
    static std::shared_ptr<Acp2Param> createParamWithIDAndDataU8(uint16_t paramID, uint8_t value);
    static std::shared_ptr<Acp2Param> createParamWithIDAndDataU16(uint16_t paramID, uint16_t value);
    static std::shared_ptr<Acp2Param> createParamWithIDAndDataU32(uint16_t paramID, uint32_t value);
    static std::shared_ptr<Acp2Param> createParamWithIDAndDataU64(uint16_t paramID, uint64_t value);
    static std::shared_ptr<Acp2Param> createParamWithIDAndDataInt8(uint16_t paramID, int8_t value);
    static std::shared_ptr<Acp2Param> createParamWithIDAndDataInt16(uint16_t paramID, int16_t value);
    static std::shared_ptr<Acp2Param> createParamWithIDAndDataInt32(uint16_t paramID, int32_t value);
    static std::shared_ptr<Acp2Param> createParamWithIDAndDataInt64(uint16_t paramID, int64_t value);
    static std::shared_ptr<Acp2Param> createParamWithIDAndQFData(uint16_t paramID, platform::Bytes data);
    static std::shared_ptr<Acp2Param> createParamWithIDAndQFString(uint16_t paramID, std::string string);

    // Typed getters. *err (when given) is 0, or 96 when the parameter holds
    // no value of that type.
    void getParamDataAsNone(int *err);
    // Bytes of a QFData or Raw parameter (null and count 0 otherwise).
    const uint8_t *getParamDataAsRaw(uint16_t *length, int *err);
    bool getParamDataAsBool(int *err);
    uint8_t getParamDataAsU8(int *err);
    uint16_t getParamDataAsU16(int *err);
    uint32_t getParamDataAsU32(int *err);
    uint64_t getParamDataAsU64(int *err);
    // The bytes of a QFData parameter; null for None (code 0) and for any other type (96).
    const platform::Bytes *getParamDataAsQFData(int *err);
    // The text of a QFString parameter, or of a QFData one that ends in a 0
    // byte and is UTF-8 up to its first 0 byte (it then becomes QFString).
    const std::string *getParamDataAsQFString(int *err);

    uint16_t getGrpParamID() const { return paramID; }
    void setGrpParamID(uint16_t id) { paramID = id; }
    uint16_t getGrpParamLen() const { return paramLen; }
    Acp2ParamType getParamType() const { return paramType; }
    const Acp2ParamData &getParamDataPtr() const { return pQFParamData; }
    // Bytes make the parameter QFData, text QFString, nothing None (logged).
    void setParamDataPtr(Acp2ParamData data);

    // Encoded length, header included; 0xFFFF for a value too long to encode.
    uint16_t getRawParamLength() const;
    // Writes the encoded parameter (getRawParamLength bytes); returns the
    // count written, 0 when it cannot be encoded.
    uint16_t generateRawParamBuffer(uint8_t *out) const;

    // Consumes up to `available` bytes; `room` is what is left of the
    // container from data onwards. Returns 0 when the parameter is complete,
    // 36 when it wants more bytes, 40 for a length that is out of range,
    // 12 or 102.
    int parseParamBuffer(const uint8_t *data, uint16_t available, uint16_t room, uint16_t *consumed);

    std::string description() const;

  private:
    friend class Acp2GroupParam;
    // Length of the encoded parameter without the 16-bit cap.
    uint32_t rawLength() const;
    template <class T>
    T getInteger(Acp2ParamType type, int *err);

    uint16_t paramID = 0;
    uint16_t paramLen = 0;
    uint16_t paramLenRemain = 0;
    Acp2ParamType paramType = Acp2ParamType::None;
    Acp2ParamDataInteger_ paramInteger{};
    uint8_t paramRawLen = 0;
    uint32_t paramParseState = 0;
    Acp2ParamData pQFParamData;
};

}  // namespace accessory
