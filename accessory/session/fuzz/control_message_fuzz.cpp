// Accessory bytes through the control-message parser as the control session
// feeds it: in chunks of any size, dropping faulty messages and starting
// again. Every complete message must re-encode to exactly the bytes it was
// parsed from, and its parameters must survive the typed getters and being
// wrapped and parsed as group parameters.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "accessory/session/message.h"
#include "accessory/session/result_codes.h"
#include "platform/log/log.h"

using namespace accessory;

namespace {

void exerciseGroup(const platform::Bytes &bytes, int depth) {
    if (depth > 4 || bytes.size() > 0xFFFF) return;
    auto group = Acp2GroupParam::createWithGroupIDLen(1, static_cast<uint16_t>(bytes.size()));
    if (!group || bytes.empty()) return;
    uint16_t used = 0;
    int result = group->parseGroupParams(bytes.data(), static_cast<uint16_t>(bytes.size()),
                                         static_cast<uint16_t>(bytes.size()), &used);
    if (used > bytes.size()) abort();
    if (result != kAcp2Success) return;
    for (const Acp2ParamChild &child : group->getParamArray())
        if (auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child); p && *p)
            if (const platform::Bytes *inner = (*p)->getParamDataAsQFData(nullptr)) exerciseGroup(*inner, depth + 1);
}

void exerciseParams(Acp2Message &m) {
    Acp2MsgForEachParam(&m, [](Acp2Param *p, uint16_t len, const uint8_t *data, void *) {
        if (len && !data) abort();
        if (const platform::Bytes *bytes = p->getParamDataAsQFData(nullptr)) {
            if (bytes->size() != len) abort();
            exerciseGroup(*bytes, 0);
        }
        return 0;
    }, nullptr);
    int err = 0;
    for (const Acp2ParamChild &child : m.getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        uint16_t len = 0;
        (*p)->getParamDataAsRaw(&len, &err);
        (*p)->getParamDataAsNone(&err);
        switch ((*p)->getGrpParamID() % 6) {
            case 0: (*p)->getParamDataAsBool(&err); break;
            case 1: (*p)->getParamDataAsU8(&err); break;
            case 2: (*p)->getParamDataAsU16(&err); break;
            case 3: (*p)->getParamDataAsU32(&err); break;
            case 4: (*p)->getParamDataAsU64(&err); break;
            case 5: (*p)->getParamDataAsQFString(&err); break;
        }
        (void)(*p)->description();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    // The first byte picks the chunk size (0: all at once).
    size_t chunk = data[0];
    data++;
    size--;
    if (size > 0x30000) return 0;

    Acp2Message parser;
    std::vector<uint8_t> current;  // bytes of the message being parsed
    size_t at = 0;
    while (at < size) {
        size_t n = chunk ? std::min(chunk, size - at) : size - at;
        n = std::min<size_t>(n, 0xFFFF);
        uint16_t used = 0;
        int result = parser.parseMsgBuffer(1, data + at, static_cast<uint16_t>(n), &used);
        if (used > n) abort();
        current.insert(current.end(), data + at, data + at + used);
        at += used;
        if (result == kAcp2EINPROGRESS) {
            if (used != n) abort();
            continue;
        }
        if (result == kAcp2Success) {
            if (current.size() != parser.getMsgLen()) abort();
            std::vector<uint8_t> encoded(parser.getRawMsgLength());
            if (encoded.size() != current.size()) abort();
            if (parser.generateRawMsgBuffer(encoded.data()) != encoded.size()) abort();
            if (std::memcmp(encoded.data(), current.data(), encoded.size()) != 0) abort();
            exerciseParams(parser);
        } else if (used == 0) {
            abort();  // a fault always consumes the byte that showed it
        }
        parser.reinit();
        current.clear();
    }
    return 0;
}
