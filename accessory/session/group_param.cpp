/*
 * Builds, sizes, encodes and incrementally parses a list of parameters under a group ID. For
 * sending, the append methods fill pParamArray, rawLength measures the tree recursively, and
 * generateRawGroupParamBuffer writes the children in list order. For receiving, parseGroupParams
 * is a state machine that keeps its position in groupParseState and groupLenRemain, so a group may
 * arrive in pieces over several calls. Parsing fills plain parameters and creates no nested
 * groups. createWithGroupIDLen sets the starting state so that a body can be parsed without its
 * header.
 */
#include "accessory/session/group_param.h"

#include <algorithm>
#include <new>

#include "accessory/session/logging.h"
#include "accessory/session/result_codes.h"

namespace accessory {
namespace {

using platform::log::Level;

// Values of groupParseState. kStateLenHigh has to stay 0 because a default-constructed group
// starts there. The four header states follow the wire order: length high byte, length low byte,
// ID high byte, ID low byte. From kStateComplete on, the states have no case of their own in the
// parser and reach its default branch.
enum : uint32_t {
    kStateLenHigh = 0,
    kStateLenLow = 1,
    kStateIDHigh = 2,
    kStateIDLow = 3,
    kStateParams = 4,
    kStateSkip = 5,
    kStateComplete = 6,
    kStateInvalid = 225,
    kStateAllocFail = 226,
};

// Largest encoded size accepted, counting the group's own 4-byte header. A total of 0xFFF9 is
// encoded, while 0xFFFA makes both the length query and the encoder return 0.
constexpr uint32_t kMaxGroupLength = 0xFFF9;

// Turns an allocation failure into a null pointer, so the parser can record kStateAllocFail and
// return a result code instead of letting the exception out.
std::shared_ptr<Acp2Param> newParam() {
    try {
        return std::make_shared<Acp2Param>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Keeps the low 16 bits of v, high byte first: 0x1234 is stored as 12 34.
void putBE16(uint8_t *out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

// Shared tail of the append methods. A null parameter means it could not be made, and the list is
// then left as it was. The order of appending is the order of encoding, and an ID already in the
// list is neither rejected nor replaced.
int appendParam(Acp2ParamArray &array, std::shared_ptr<Acp2Param> p) {
    if (!p) return kAcp2ENOMEM;
    array.emplace_back(std::move(p));
    return kAcp2Success;
}

}  // namespace

Acp2GroupParam::Acp2GroupParam() = default;

std::shared_ptr<Acp2GroupParam> Acp2GroupParam::allocGroupParamID(uint16_t id) {
    try {
        auto g = std::make_shared<Acp2GroupParam>();
        // groupLen stays 0 here and appending children does not change it; getRawGroupParamLength
        // works out the encoded size on demand.
        g->groupID = id;
        return g;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

std::shared_ptr<Acp2GroupParam> Acp2GroupParam::createWithGroupIDLen(uint16_t id, uint16_t length) {
    std::shared_ptr<Acp2GroupParam> g = allocGroupParamID(id);
    if (!g) return g;
    // Here groupLen counts the body alone, whereas a length read from the wire includes the 4
    // header bytes. A 10-byte body gives groupLen 10 and groupLenRemain 10; the same group read
    // with its header has groupLen 14 and also 10 remaining.
    g->groupLen = length;
    g->groupLenRemain = length;
    if (length == 0) {
        g->groupParseState = kStateComplete;
    } else if (length < 4) {
        Acp2CoreLog(Level::Error, "ERROR Line:%04d: Invalid group length:%04X !", __LINE__, length);
        // The group is still returned non-null, so a null check alone does not tell the caller
        // that the length was refused.
        g->groupParseState = kStateInvalid;
    } else if (auto first = newParam()) {
        // The parser fills the last entry of the list, so a blank parameter is in place before the
        // first body byte arrives.
        g->pParamArray.emplace_back(std::move(first));
        g->groupParseState = kStateParams;
    } else {
        Acp2CoreLog(Level::Error, "ERROR: Line:%04d: Object alloc fail !", __LINE__);
        g->groupParseState = kStateAllocFail;
    }
    return g;
}

int Acp2GroupParam::allocAndAddParamID(uint16_t id) {
    return appendParam(pParamArray, Acp2Param::createParamWithID(id));
}
int Acp2GroupParam::allocAndAddParamIDWithRawDataAndRawLen(uint16_t id, const uint8_t *bytes, uint16_t length) {
    return appendParam(pParamArray, Acp2Param::createParamWithIDAndDataRaw(id, bytes, length));
}
int Acp2GroupParam::allocAndAddParamIDWithBoolData(uint16_t id, uint8_t v) {
    return appendParam(pParamArray, Acp2Param::createParamWithIDAndDataBool(id, v));
}
int Acp2GroupParam::allocAndAddParamIDWithU8Data(uint16_t id, uint8_t v) {
    return appendParam(pParamArray, Acp2Param::createParamWithIDAndDataU8(id, v));
}
int Acp2GroupParam::allocAndAddParamIDWithU16Data(uint16_t id, uint16_t v) {
    return appendParam(pParamArray, Acp2Param::createParamWithIDAndDataU16(id, v));
}
int Acp2GroupParam::allocAndAddParamIDWithU32Data(uint16_t id, uint32_t v) {
    return appendParam(pParamArray, Acp2Param::createParamWithIDAndDataU32(id, v));
}
int Acp2GroupParam::allocAndAddParamIDWithU64Data(uint16_t id, uint64_t v) {
    return appendParam(pParamArray, Acp2Param::createParamWithIDAndDataU64(id, v));
}
int Acp2GroupParam::allocAndAddParamIDWithQFData(uint16_t id, platform::Bytes data) {
    return appendParam(pParamArray, Acp2Param::createParamWithIDAndQFData(id, std::move(data)));
}
int Acp2GroupParam::allocAndAddParamIDWithQFString(uint16_t id, std::string string) {
    return appendParam(pParamArray, Acp2Param::createParamWithIDAndQFString(id, std::move(string)));
}

std::shared_ptr<Acp2GroupParam> Acp2GroupParam::allocAndAddGroupWithID(uint16_t id) {
    std::shared_ptr<Acp2GroupParam> g = allocGroupParamID(id);
    // The list and the caller share one object, so children added through the returned pointer
    // later are still encoded with the parent. If the allocation fails, nothing is appended and
    // null is returned.
    if (g) pParamArray.emplace_back(g);
    return g;
}

void Acp2GroupParam::addParamArray(const Acp2ParamArray &array) {
    // Copies the pointers, so both lists refer to the same children. The argument must not be this
    // group's own list, because a vector may not insert a range of itself.
    pParamArray.insert(pParamArray.end(), array.begin(), array.end());
}

// --- Encoding ---

uint32_t Acp2GroupParam::rawLength() const {
    // Starts from the 4 header bytes, so an empty group measures 4, and children of 6 and 9 bytes
    // bring it to 19.
    uint32_t total = 4;
    for (const Acp2ParamChild &child : pParamArray) {
        if (const auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p) {
            total += (*p)->rawLength();
        } else if (const auto *g = std::get_if<std::shared_ptr<Acp2GroupParam>>(&child); g && *g) {
            total += (*g)->rawLength();
        } else {
            Acp2CoreLog(Level::Error, "ERROR Line:%04d: Unknown parameter object type !", __LINE__);
        }
        total = std::min<uint32_t>(total, 0x10000);  // no overflow from deep or wide groups
    }
    return total;
}

uint16_t Acp2GroupParam::getRawGroupParamLength() const {
    uint32_t total = rawLength();
    // The cap in rawLength lies above kMaxGroupLength, so a capped total still counts as too long
    // and the cast cannot cut off bits.
    return total > kMaxGroupLength ? 0 : static_cast<uint16_t>(total);
}

uint16_t Acp2GroupParam::generateRawGroupParamBuffer(uint8_t *out) const {
    // No buffer size is passed in, so out must have room for getRawGroupParamLength() bytes.
    if (!out || rawLength() > kMaxGroupLength) return 0;
    // Writes the stored groupLen, not the computed size. A nested group gets its length field
    // overwritten by its parent below; for the outermost group the field stays as stored.
    putBE16(out, groupLen);
    putBE16(out + 2, groupID);
    uint32_t at = 4;
    for (const Acp2ParamChild &child : pParamArray) {
        if (const auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p) {
            at += (*p)->generateRawParamBuffer(out + at);
        } else if (const auto *g = std::get_if<std::shared_ptr<Acp2GroupParam>>(&child); g && *g) {
            // A nested group is shorter than its parent, so it passes the size check once the
            // parent has. With one 5-byte child it writes 9 bytes, and its first two bytes are
            // then replaced by 00 09.
            uint16_t n = (*g)->generateRawGroupParamBuffer(out + at);
            putBE16(out + at, (*g)->getRawGroupParamLength());
            at += n;
        }
    }
    return static_cast<uint16_t>(at);
}

// --- Parsing ---

int Acp2GroupParam::parseGroupParams(const uint8_t *data, uint16_t available, uint16_t room, uint16_t *consumed) {
    uint16_t used = 0;
    // All exits go through this lambda, so consumed is reported on errors as well as on success.
    auto done = [&](int result) {
        if (consumed) *consumed = used;
        return result;
    };
    if (!data || available == 0) return done(kAcp2EINPROGRESS);
    while (used < available) {
        // room is counted from data[0] and may exceed available, since the rest of the group can
        // come in a later call. It is taken again on each pass because used has moved.
        int roomLeft = std::max(0, static_cast<int>(room) - static_cast<int>(used));
        switch (groupParseState) {
            case kStateLenHigh:
                groupLen = static_cast<uint16_t>(data[used++] << 8);
                groupParseState = kStateLenLow;
                break;
            case kStateLenLow:
                groupLen = static_cast<uint16_t>(groupLen | data[used++]);
                // roomLeft was computed before this byte was consumed. With room 10 it was 9 and
                // is now 8, so a groupLen of 10 fits (10 - 2 = 8), while 11 is rejected before any
                // child is read.
                --roomLeft;
                if (groupLen >= 4) {
                    if (groupLen - 2 > roomLeft) {
                        Acp2CoreLog(Level::Error, "ERROR Line:%04d: Invalid param length:%04X, max:%04X !", __LINE__,
                                    groupLen, std::max(roomLeft, 0));
                        groupParseState = kStateInvalid;
                        return done(kAcp2EMSGSIZE);
                    }
                    groupLenRemain = static_cast<uint16_t>(groupLen - 4);
                    groupParseState = kStateIDHigh;
                } else {
                    // Too short to hold its own ID: what it claims is skipped.
                    Acp2CoreLog(Level::Error, "ERROR Line:%04d: Invalid param length:%04X !", __LINE__, groupLen);
                    // A length of 2 leaves nothing and completes at once; a length of 3 leaves one
                    // byte for kStateSkip to drop.
                    groupLenRemain = static_cast<uint16_t>(groupLen - 2);
                    groupParseState = kStateSkip;
                    if (groupLenRemain == 0) {
                        groupParseState = kStateComplete;
                        return done(kAcp2Success);
                    }
                }
                break;
            case kStateIDHigh:
                groupID = static_cast<uint16_t>(data[used++] << 8);
                groupParseState = kStateIDLow;
                break;
            case kStateIDLow:
                groupID = static_cast<uint16_t>(groupID | data[used++]);
                // An empty group has to finish on its last ID byte, because no further byte
                // belongs to it.
                if (groupLenRemain == 0) {
                    groupParseState = kStateComplete;
                    return done(kAcp2Success);
                }
                // A child needs at least 4 bytes, so a body of 1 to 3 bytes cannot hold one.
                if (groupLenRemain < 4) {
                    Acp2CoreLog(Level::Error, "groupID = %d, groupLen=%d, groupLenRemain=%d", groupID, groupLen,
                                groupLenRemain);
                    Acp2CoreLog(Level::Error, "ERROR: Line:%04d: Invalid parameter size:%04X !", __LINE__,
                                groupLenRemain);
                    groupParseState = kStateInvalid;
                    return done(kAcp2EMSGSIZE);
                }
                pParamArray.clear();
                if (appendParam(pParamArray, newParam()) != kAcp2Success) {
                    Acp2CoreLog(Level::Error, "ERROR: Line:%04d: Object alloc fail !", __LINE__);
                    groupParseState = kStateAllocFail;
                    return done(kAcp2ENOMEM);
                }
                groupParseState = kStateParams;
                break;
            case kStateParams: {
                // The last entry is the parameter being filled, possibly begun in an earlier call.
                // A new one is added when the list is empty or ends in a nested group.
                auto *last =
                    pParamArray.empty() ? nullptr : std::get_if<std::shared_ptr<Acp2Param>>(&pParamArray.back());
                if (!last || !*last) {
                    if (appendParam(pParamArray, newParam()) != kAcp2Success) {
                        groupParseState = kStateAllocFail;
                        return done(kAcp2ENOMEM);
                    }
                    last = std::get_if<std::shared_ptr<Acp2Param>>(&pParamArray.back());
                }
                // The child never sees bytes, or room, beyond this group's end.
                uint16_t n = std::min<uint16_t>(static_cast<uint16_t>(available - used), groupLenRemain);
                // The child is given the smaller limit: with 20 bytes of room but 12 left in this
                // group, it may claim at most 12.
                uint16_t childRoom = static_cast<uint16_t>(std::min<int>(roomLeft, groupLenRemain));
                uint16_t took = 0;
                int result = (*last)->parseParamBuffer(data + used, n, childRoom, &took);
                used = static_cast<uint16_t>(used + took);
                // The min keeps the unsigned counter from wrapping below zero.
                groupLenRemain = static_cast<uint16_t>(groupLenRemain - std::min(took, groupLenRemain));
                // The unfinished child stays last in the list, so the next call carries on inside
                // it.
                if (result == kAcp2EINPROGRESS) return done(kAcp2EINPROGRESS);
                if (result != kAcp2Success) return done(result);
                if (groupLenRemain == 0) {
                    groupParseState = kStateComplete;
                    return done(kAcp2Success);
                }
                if (groupLenRemain < 4) {
                    Acp2CoreLog(Level::Error, "ERROR Line:%04d: Invalid param length:%04X !", __LINE__,
                                groupLenRemain);
                    groupParseState = kStateInvalid;
                    return done(kAcp2EMSGSIZE);
                }
                // The next blank parameter is added even when the input ends here; the call then
                // returns kAcp2EINPROGRESS and the next one starts filling it.
                if (appendParam(pParamArray, newParam()) != kAcp2Success) {
                    Acp2CoreLog(Level::Error, "ERROR: Line:%04d: Object alloc fail !", __LINE__);
                    groupParseState = kStateAllocFail;
                    return done(kAcp2ENOMEM);
                }
                break;
            }
            case kStateSkip: {
                uint16_t n = std::min<uint16_t>(static_cast<uint16_t>(available - used), groupLenRemain);
                used = static_cast<uint16_t>(used + n);
                groupLenRemain = static_cast<uint16_t>(groupLenRemain - n);
                if (groupLenRemain == 0) {
                    groupParseState = kStateComplete;
                    return done(kAcp2Success);
                }
                break;
            }
            // A complete or failed group lands here: its input is consumed and logged byte by byte
            // and the call ends with kAcp2EINPROGRESS. Callers must therefore stop at the first
            // final result.
            default:
                Acp2CoreLog(Level::Error, "ERROR Line:%04d: Unknown param parser state !", __LINE__);
                ++used;
                break;
        }
    }
    return done(kAcp2EINPROGRESS);
}

std::string Acp2GroupParam::description() const {
    // The child count includes null entries, which the loop below leaves out. Nested groups are
    // described recursively.
    std::string text = platform::format("<Acp2GroupParam %p id:0x%04X len:%u children:%u>",
                                        static_cast<const void *>(this), groupID, groupLen, pParamArray.size());
    for (const Acp2ParamChild &child : pParamArray) {
        text += "\n  ";
        if (const auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p)
            text += (*p)->description();
        else if (const auto *g = std::get_if<std::shared_ptr<Acp2GroupParam>>(&child); g && *g)
            text += (*g)->description();
    }
    return text;
}

}  // namespace accessory
