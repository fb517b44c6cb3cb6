#pragma once
// A group parameter: an ordered list of children (parameters and, when
// building, nested groups) under one 16-bit group ID. A message's
// parameters are its top-level group; a received group parameter arrives as
// a QFData parameter whose bytes a handler wraps in a group made with
// createWithGroupIDLen and parses.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "accessory/session/param.h"

namespace accessory {

class Acp2GroupParam;
using Acp2ParamChild = std::variant<std::shared_ptr<Acp2Param>, std::shared_ptr<Acp2GroupParam>>;
using Acp2ParamArray = std::vector<Acp2ParamChild>;

class Acp2GroupParam {
  public:
    Acp2GroupParam();  // ID 0, length 0, parsing its own header first

    // A new empty group with that ID.
    static std::shared_ptr<Acp2GroupParam> allocGroupParamID(uint16_t groupID);
    // A group whose header is known, ready to parse `length` bytes of body.
    // A length of 1 to 3 is refused (the group stays failed); 0 is an empty,
    // complete group.
    static std::shared_ptr<Acp2GroupParam> createWithGroupIDLen(uint16_t groupID, uint16_t length);

    // Each appends a new parameter: 0, or 12 when none could be made.
    int allocAndAddParamID(uint16_t paramID);
    int allocAndAddParamIDWithRawDataAndRawLen(uint16_t paramID, const uint8_t *bytes, uint16_t length);
    int allocAndAddParamIDWithBoolData(uint16_t paramID, uint8_t value);
    int allocAndAddParamIDWithU8Data(uint16_t paramID, uint8_t value);
    int allocAndAddParamIDWithU16Data(uint16_t paramID, uint16_t value);
    int allocAndAddParamIDWithU32Data(uint16_t paramID, uint32_t value);
    int allocAndAddParamIDWithU64Data(uint16_t paramID, uint64_t value);
    int allocAndAddParamIDWithQFData(uint16_t paramID, platform::Bytes data);
    int allocAndAddParamIDWithQFString(uint16_t paramID, std::string string);
    // Appends a nested group and returns it for the caller to fill.
    std::shared_ptr<Acp2GroupParam> allocAndAddGroupWithID(uint16_t groupID);

    uint16_t getGroupID() const { return groupID; }
    void setGroupID(uint16_t id) { groupID = id; }
    uint16_t getGroupLen() const { return groupLen; }
    const Acp2ParamArray &getParamArray() const { return pParamArray; }
    void setParamArray(Acp2ParamArray array) { pParamArray = std::move(array); }
    void addParamArray(const Acp2ParamArray &array);

    // 4 plus every child's encoded length; 0 when that reaches 0xFFFA.
    uint16_t getRawGroupParamLength() const;
    // Writes the header (groupLen, groupID) and every child, patching the
    // length of each nested group; returns the bytes written, 0 when the
    // group is too long to encode.
    uint16_t generateRawGroupParamBuffer(uint8_t *out) const;

    // Same contract as Acp2Param::parseParamBuffer.
    int parseGroupParams(const uint8_t *data, uint16_t available, uint16_t room, uint16_t *consumed);

    std::string description() const;

  private:
    friend class Acp2Message;
    uint32_t rawLength() const;  // uncapped; 0 marks a child that cannot be encoded

    uint16_t groupID = 0;
    uint16_t groupLen = 0;
    uint16_t groupLenRemain = 0;
    uint32_t groupParseState = 0;
    Acp2ParamArray pParamArray;
};

}  // namespace accessory
