// The phone's bytes through the five resource-message readers. Input: one
// byte choosing the reader, then the message. What decodes writes again and
// decodes to an equal message.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "companion/agents/assetpulld/RPC/proto/trg_pb_messages.h"

namespace {

using platform::protobuf::Message;

template <class M>
bool complete(const M &) {
    return true;
}

bool complete(const companion::TRGPBIcon &m) { return m.hasBundleID() && m.hasData(); }

bool complete(const companion::TRGPBFullSyncResponse &m) {
    for (const auto &icon : m.icons())
        if (!complete(*icon)) return false;
    return true;
}

template <class M>
void check(std::span<const uint8_t> bytes) {
    auto m = Message::createWithData<M>(bytes);
    if (!m) return;
    (void)m->description();
    (void)m->hash();
    if (!complete(*m)) return;  // an incomplete icon is never written
    const Message &message = *m;  // an icon's own data() is its field
    auto again = Message::createWithData<M>(message.data());
    if (!again) std::abort();
    // Floats: a NaN scale is never equal to itself, so then the bytes must be.
    if (!again->isEqual(*m) && static_cast<const Message &>(*again).data() != message.data()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: check<companion::TRGPBIcon>(bytes); break;
        case 1: check<companion::TRGPBResourceRequest>(bytes); break;
        case 2: check<companion::TRGPBResourceResponse>(bytes); break;
        case 3: check<companion::TRGPBFullSyncRequest>(bytes); break;
        case 4: check<companion::TRGPBFullSyncResponse>(bytes); break;
    }
    return 0;
}
