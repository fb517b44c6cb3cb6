#include "accessory/session/message.h"

#include <algorithm>
#include <new>

#include "accessory/session/connection.h"
#include "accessory/session/logging.h"
#include "accessory/session/result_codes.h"
#include "accessory/session/session.h"

namespace accessory {
namespace {

using platform::log::Level;

enum : uint32_t {
    kStateStart1 = 0,
    kStateStart2 = 1,
    kStateLenHigh = 2,
    kStateLenLow = 3,
    kStateIDHigh = 4,
    kStateIDLow = 5,
    kStateParams = 6,
    kStateComplete = 7,
    kStateParamsFailed = 8,
    kStateNotAMessage = 224,
    kStateInvalid = 225,
    kStateAllocFail = 226,
};

constexpr uint8_t kStartByte = 0x40;

const Acp2ParamArray &emptyArray() {
    static const Acp2ParamArray *a = new Acp2ParamArray;
    return *a;
}

int forEach(const Acp2ParamArray &array, const Acp2MsgForEachParamCallback &callback, void *context) {
    if (!callback) return 0;
    for (const Acp2ParamChild &child : array) {
        const auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        Acp2Param *param = p->get();
        const auto *bytes = std::get_if<platform::Bytes>(&param->getParamDataPtr());
        uint16_t length = bytes ? static_cast<uint16_t>(std::min<size_t>(bytes->size(), 0xFFFF)) : 0;
        int result = callback(param, length, length ? bytes->data() : nullptr, context);
        if (result != 0) return result;
    }
    return 0;
}

}  // namespace

Acp2Message::Acp2Message() : pGroupParams(std::make_shared<Acp2GroupParam>()) {}

Acp2Message::Acp2Message(uint16_t id) : Acp2Message() { msgID = id; }

std::shared_ptr<Acp2Message> Acp2Message::createMsgWithID(uint16_t id) {
    try {
        return std::make_shared<Acp2Message>(id);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void Acp2Message::reinit() {
    msgTimestampMs = 0;
    msgLen = 0;
    msgID = 0;
    msgLenRemain = 0;
    msgParseState = kStateStart1;
    if (pGroupParams)
        pGroupParams->setParamArray({});
    else
        pGroupParams = std::make_shared<Acp2GroupParam>();
}

int Acp2Message::append(std::shared_ptr<Acp2Param> param) {
    if (!param) return kAcp2ENOMEM;
    if (!pGroupParams) pGroupParams = std::make_shared<Acp2GroupParam>();
    pGroupParams->pParamArray.emplace_back(std::move(param));
    return kAcp2Success;
}

int Acp2Message::createParamWithID(uint16_t id) { return append(Acp2Param::createParamWithID(id)); }
int Acp2Message::createParamWithIDAndDataRaw(uint16_t id, const uint8_t *bytes, uint16_t length) {
    return append(Acp2Param::createParamWithIDAndDataRaw(id, bytes, length));
}
int Acp2Message::createParamWithIDAndDataBool(uint16_t id, uint8_t v) {
    return append(Acp2Param::createParamWithIDAndDataBool(id, v));
}
int Acp2Message::createParamWithIDAndDataU8(uint16_t id, uint8_t v) {
    return append(Acp2Param::createParamWithIDAndDataU8(id, v));
}
int Acp2Message::createParamWithIDAndDataU16(uint16_t id, uint16_t v) {
    return append(Acp2Param::createParamWithIDAndDataU16(id, v));
}
int Acp2Message::createParamWithIDAndDataU32(uint16_t id, uint32_t v) {
    return append(Acp2Param::createParamWithIDAndDataU32(id, v));
}
int Acp2Message::createParamWithIDAndDataU64(uint16_t id, uint64_t v) {
    return append(Acp2Param::createParamWithIDAndDataU64(id, v));
}
int Acp2Message::createParamWithIDAndDataInt8(uint16_t id, int8_t v) {
    return append(Acp2Param::createParamWithIDAndDataInt8(id, v));
}
int Acp2Message::createParamWithIDAndDataInt16(uint16_t id, int16_t v) {
    return append(Acp2Param::createParamWithIDAndDataInt16(id, v));
}
int Acp2Message::createParamWithIDAndDataInt32(uint16_t id, int32_t v) {
    return append(Acp2Param::createParamWithIDAndDataInt32(id, v));
}
int Acp2Message::createParamWithIDAndDataInt64(uint16_t id, int64_t v) {
    return append(Acp2Param::createParamWithIDAndDataInt64(id, v));
}
int Acp2Message::createParamWithIDAndQFData(uint16_t id, platform::Bytes data) {
    return append(Acp2Param::createParamWithIDAndQFData(id, std::move(data)));
}
int Acp2Message::createParamWithIDAndQFString(uint16_t id, std::string string) {
    return append(Acp2Param::createParamWithIDAndQFString(id, std::move(string)));
}

std::shared_ptr<Acp2GroupParam> Acp2Message::allocAndAddGroupWithID(uint16_t id) {
    if (!pGroupParams) pGroupParams = std::make_shared<Acp2GroupParam>();
    return pGroupParams->allocAndAddGroupWithID(id);
}

uint16_t Acp2Message::getParamCount() const {
    return pGroupParams ? static_cast<uint16_t>(std::min<size_t>(pGroupParams->getParamArray().size(), 0xFFFF)) : 0;
}

const Acp2ParamArray &Acp2Message::getParamArray() const {
    return pGroupParams ? pGroupParams->getParamArray() : emptyArray();
}

void Acp2Message::clearMessage() {
    if (pGroupParams) pGroupParams->setParamArray({});
}

// --- Encoding ---

uint16_t Acp2Message::getRawMsgLength() const {
    if (!pGroupParams) return 6;
    uint32_t group = pGroupParams->getRawGroupParamLength();
    if (group == 0 || group + 2 >= 0x10000) return 0;
    return static_cast<uint16_t>(group + 2);
}

uint16_t Acp2Message::generateRawMsgBuffer(uint8_t *out) const {
    uint32_t length = getRawMsgLength();
    if (!out || length < 6) return 0;
    if (length >= 0x10000) {
        Acp2CoreLog(Level::Error, "ERROR: Line %04d: Msg raw length exceeds valid range: %04X !", __LINE__, length);
        return 0;
    }
    if (pGroupParams) pGroupParams->generateRawGroupParamBuffer(out + 2);
    out[0] = kStartByte;
    out[1] = kStartByte;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    out[4] = static_cast<uint8_t>(msgID >> 8);
    out[5] = static_cast<uint8_t>(msgID);
    return static_cast<uint16_t>(length);
}

// --- Parsing ---

int Acp2Message::parseMsgBuffer(uint64_t timestampMs, const uint8_t *data, uint16_t length, uint16_t *consumed) {
    if (!data || length == 0 || !consumed || msgParseState >= kStateComplete) {
        if (consumed) *consumed = 0;
        return kAcp2EOPNOTSUPP;
    }
    uint16_t used = 0;
    int result = kAcp2EINPROGRESS;
    for (;;) {
        if (msgParseState >= kStateComplete) {
            Acp2CoreLog(Level::Error, "ERROR Line:%04d: Invalid parse state:%02X !", __LINE__, msgParseState);
            result = kAcp2EOPNOTSUPP;
            break;
        }
        switch (msgParseState) {
            case kStateStart1:
            case kStateStart2:
                if (data[used++] != kStartByte) {
                    msgParseState = kStateNotAMessage;
                    result = kAcp2ENOMSG;
                } else {
                    ++msgParseState;
                }
                break;
            case kStateLenHigh:
                msgLen = static_cast<uint16_t>(data[used++] << 8);
                msgParseState = kStateLenLow;
                break;
            case kStateLenLow:
                msgLen = static_cast<uint16_t>(msgLen | data[used++]);
                if (msgLen < 6) {
                    Acp2CoreLog(Level::Error, "ERROR Line:%04d: Invalid msg length !", __LINE__);
                    msgParseState = kStateInvalid;
                    result = kAcp2EMSGSIZE;
                } else {
                    msgLenRemain = static_cast<uint16_t>(msgLen - 6);
                    msgParseState = kStateIDHigh;
                }
                break;
            case kStateIDHigh:
                msgID = static_cast<uint16_t>(data[used++] << 8);
                msgParseState = kStateIDLow;
                break;
            case kStateIDLow:
                msgID = static_cast<uint16_t>(msgID | data[used++]);
                if (msgLenRemain == 0) {
                    msgParseState = kStateComplete;
                    result = kAcp2Success;
                } else if (msgLenRemain < 4) {
                    Acp2CoreLog(Level::Error, "ERROR Line:%04d: Invalid msg length !", __LINE__);
                    msgParseState = kStateInvalid;
                    result = kAcp2EMSGSIZE;
                } else if (auto group = Acp2GroupParam::createWithGroupIDLen(msgID, msgLenRemain)) {
                    pGroupParams = std::move(group);
                    msgParseState = kStateParams;
                } else {
                    Acp2CoreLog(Level::Error, "ERROR: Line:%04d: Object alloc fail !", __LINE__);
                    msgParseState = kStateAllocFail;
                    result = kAcp2ENOMEM;
                }
                break;
            case kStateParams: {
                uint16_t n = std::min<uint16_t>(msgLenRemain, static_cast<uint16_t>(length - used));
                uint16_t took = 0;
                int group = n ? pGroupParams->parseGroupParams(data + used, n, msgLenRemain, &took) : kAcp2Success;
                took = std::min(took, n);
                used = static_cast<uint16_t>(used + took);
                msgLenRemain = static_cast<uint16_t>(msgLenRemain - took);
                if (group == kAcp2EINPROGRESS) {
                    result = kAcp2EINPROGRESS;
                } else if (group == kAcp2Success && msgLenRemain == 0) {
                    msgTimestampMs = timestampMs;
                    msgParseState = kStateComplete;
                    result = kAcp2Success;
                } else if (group == kAcp2Success) {
                    result = kAcp2EINPROGRESS;
                } else {
                    Acp2CoreLog(Level::Error, "ERROR Line:%04d: Group param parse fail:%08X !", __LINE__, group);
                    msgParseState = kStateParamsFailed;
                    result = group;
                }
                break;
            }
        }
        if (used >= length || result != kAcp2EINPROGRESS || msgParseState == kStateComplete) break;
    }
    *consumed = used;
    return result;
}

// --- Sending ---

int Acp2Message::sendMessageOnConnection(const std::shared_ptr<Acp2Connection> &connection) {
    if (!connection) {
        Acp2CoreLog(Level::Fault, "[Acp2Message sendMessageOnConnection] no connection for msgID:%04X", msgID);
        return -1;
    }
    std::shared_ptr<Acp2Session> session = connection->ControlSession();
    if (!session) {
        Acp2CoreLog(Level::Fault, "[Acp2Message sendMessageOnConnection] no control session for msgID:%04X", msgID);
        return -1;
    }
    return session->transmitAcp2Msg(this);
}

int Acp2Message::sendMessageOnConnectionWithMessageID(const std::shared_ptr<Acp2Connection> &connection,
                                                      uint16_t id) {
    msgID = id;
    return sendMessageOnConnection(connection);
}

int Acp2Message::sendAndClearMessageOnConnection(const std::shared_ptr<Acp2Connection> &connection) {
    int result = sendMessageOnConnection(connection);
    if (result == kAcp2Success)
        clearMessage();
    else
        Acp2CoreLog(Level::Fault, "[Acp2Message sendAndClearMessageOnConnection] msgID:%04X send failed: %d", msgID,
                    result);
    return result;
}

int Acp2Message::sendAndClearMessageOnConnectionWithMessageID(const std::shared_ptr<Acp2Connection> &connection,
                                                              uint16_t id) {
    msgID = id;
    return sendAndClearMessageOnConnection(connection);
}

std::string Acp2Message::description() const {
    return platform::format("<Acp2Message %p msgID:0x%04X len:%u> %@", static_cast<const void *>(this), msgID, msgLen,
                            pGroupParams);
}

int Acp2MsgForEachParam(Acp2Message *message, const Acp2MsgForEachParamCallback &callback, void *context) {
    return message ? forEach(message->getParamArray(), callback, context) : 0;
}

int Acp2MsgForEachParam(Acp2GroupParam *group, const Acp2MsgForEachParamCallback &callback, void *context) {
    return group ? forEach(group->getParamArray(), callback, context) : 0;
}

}  // namespace accessory
