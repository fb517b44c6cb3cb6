#pragma once
// One accessory control message and its incremental parser and encoder.
//
// Wire format (big-endian): 0x40 0x40 ("@@"), the message length (header of
// 6 bytes included), the message ID, then the parameters back to back. The
// top-level group keeps its own length and ID where the message keeps its
// length and ID, two bytes into the buffer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "accessory/session/group_param.h"
#include "accessory/session/param.h"

namespace accessory {

class Acp2Connection;

class Acp2Message : public std::enable_shared_from_this<Acp2Message> {
  public:
    Acp2Message();  // ID 0, empty top-level group
    explicit Acp2Message(uint16_t msgID);
    static std::shared_ptr<Acp2Message> createMsgWithID(uint16_t msgID);

    // Back to the state before the first byte, without parameters.
    void reinit();

    // Each appends a parameter to the top level: 0, or 12.
    int createParamWithID(uint16_t paramID);
    int createParamWithIDAndDataRaw(uint16_t paramID, const uint8_t *bytes, uint16_t length);
    int createParamWithIDAndDataBool(uint16_t paramID, uint8_t value);
    int createParamWithIDAndDataU8(uint16_t paramID, uint8_t value);
    int createParamWithIDAndDataU16(uint16_t paramID, uint16_t value);
    int createParamWithIDAndDataU32(uint16_t paramID, uint32_t value);
    int createParamWithIDAndDataU64(uint16_t paramID, uint64_t value);
    int createParamWithIDAndDataInt8(uint16_t paramID, int8_t value);
    int createParamWithIDAndDataInt16(uint16_t paramID, int16_t value);
    int createParamWithIDAndDataInt32(uint16_t paramID, int32_t value);
    int createParamWithIDAndDataInt64(uint16_t paramID, int64_t value);
    int createParamWithIDAndQFData(uint16_t paramID, platform::Bytes data);
    int createParamWithIDAndQFString(uint16_t paramID, std::string string);
    std::shared_ptr<Acp2GroupParam> allocAndAddGroupWithID(uint16_t groupID);

    uint16_t getMsgID() const { return msgID; }
    void setMsgID(uint16_t id) { msgID = id; }
    uint16_t getMsgLen() const { return msgLen; }
    uint64_t getMsgTimestampMs() const { return msgTimestampMs; }
    uint16_t getParamCount() const;
    const Acp2ParamArray &getParamArray() const;
    const std::shared_ptr<Acp2GroupParam> &getGroupParams() const { return pGroupParams; }
    void setGroupParams(std::shared_ptr<Acp2GroupParam> group) { pGroupParams = std::move(group); }

    // Encoded length; 0 when the message is too long to encode.
    uint16_t getRawMsgLength() const;
    // Writes getRawMsgLength bytes; returns the count, 0 when nothing was written.
    uint16_t generateRawMsgBuffer(uint8_t *out) const;

    // Consumes bytes of one message, keeping its state between calls: 0 when
    // the message is complete, 36 for more, 40, 91, 12 for a fault in the
    // bytes, 102 when called in a finished state or without data.
    int parseMsgBuffer(uint64_t timestampMs, const uint8_t *data, uint16_t length, uint16_t *consumed);

    // Sends on the connection's control session; -1 (logged) without a
    // connection or control session.
    int sendMessageOnConnection(const std::shared_ptr<Acp2Connection> &connection);
    int sendMessageOnConnectionWithMessageID(const std::shared_ptr<Acp2Connection> &connection, uint16_t msgID);
    // As above, and removes the parameters once the message was accepted.
    int sendAndClearMessageOnConnection(const std::shared_ptr<Acp2Connection> &connection);
    int sendAndClearMessageOnConnectionWithMessageID(const std::shared_ptr<Acp2Connection> &connection,
                                                     uint16_t msgID);
    void clearMessage();

    std::string description() const;

  private:
    int append(std::shared_ptr<Acp2Param> param);

    uint64_t msgTimestampMs = 0;
    uint16_t msgLen = 0;
    uint16_t msgID = 0;
    uint16_t msgLenRemain = 0;
    uint32_t msgParseState = 0;
    std::shared_ptr<Acp2GroupParam> pGroupParams;
};

// Called for each parameter with its data length and bytes (0 and null when
// it holds no data object); a nonzero result stops the walk.
using Acp2MsgForEachParamCallback =
    std::function<int(Acp2Param *param, uint16_t length, const uint8_t *data, void *context)>;

// Walks the top-level parameters of a message, or the children of a group,
// in order; returns the first nonzero callback result, else 0. Nested groups
// are not parameters and are passed over.
int Acp2MsgForEachParam(Acp2Message *message, const Acp2MsgForEachParamCallback &callback, void *context);
int Acp2MsgForEachParam(Acp2GroupParam *group, const Acp2MsgForEachParamCallback &callback, void *context);

}  // namespace accessory
