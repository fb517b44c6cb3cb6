// Bytes from the phone through the serializer's decoders, and through every
// message class's reader. Whatever decodes must encode and decode to itself.

#include <cstdint>
#include <cstdlib>

#include "companion/agents/appregistry/tar_pb_messages.h"
#include "companion/agents/appregistry/tar_sy_store_serializer.h"

namespace {

// Rejected input is fine and ends here. Accepted input must survive encoding and a second decode
// with equal content and an equal hash; abort is what makes the fuzzer keep the input.
template <class M>
void roundTrip(const uint8_t *data, size_t size) {
    M m;
    if (!m.readFromData({data, size})) return;
    auto again = platform::protobuf::Message::createWithData<M>(m.data());
    if (!again || !again->isEqual(m) || again->hash() != m.hash()) std::abort();
    // Merging a message into its own copy and describing it are run only for crashes; their
    // results are not compared.
    auto copy = m.copy();
    copy->mergeFrom(m);
    (void)m.description();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the decoder: remainders 0 to 5 take one message class each, 6 and 7 the
    // serializer, so byte 14 goes to the default case.
    const uint8_t which = data[0];
    ++data, --size;
    switch (which % 8) {
        case 0: roundTrip<companion::TARPBProtoBuffMessage>(data, size); break;
        case 1: roundTrip<companion::TARPBApplicationWrapper>(data, size); break;
        case 2: roundTrip<companion::TARPBLocalizationInfo>(data, size); break;
        case 3: roundTrip<companion::TARPBApplicationStateWrapper>(data, size); break;
        case 4: roundTrip<companion::TARPBWorkspaceMetadata>(data, size); break;
        case 5: roundTrip<companion::TARPBGlanceWrapper>(data, size); break;
        default: {
            companion::TARSYStoreSerializer serializer;
            const platform::Bytes bytes(data, data + size);
            auto object = serializer.SYObjectWithData(bytes);
            auto change = serializer.changeFromDataOfType(bytes, platform::companionsync::SYChangeTypeAdd);
            // Both decoders read the same bytes, so they must accept or reject them together.
            if ((object == nullptr) != (change == nullptr)) std::abort();
            if (!object) break;
            auto encoded = serializer.dataWithSYObject(object);
            if (!encoded) std::abort();
            auto back = serializer.SYObjectWithData(*encoded);
            // Only the identifier is compared after the second decode.
            if (!back || back->syncId() != object->syncId()) std::abort();
            (void)change->objectIdentifier();
        }
    }
    return 0;
}
