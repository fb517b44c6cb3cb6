#include "companion/agents/appregistry/tar_sy_store_serializer.h"

namespace companion {

using platform::companionsync::SYChange;
using platform::companionsync::SYChangeType;
using platform::companionsync::SYObject;

namespace {

// The envelope around a payload record, or none for any other object.
template <class P>
std::optional<Bytes> envelopeFor(const std::shared_ptr<P> &payload) {
    TARPBProtoBuffMessage envelope;
    if (auto app = std::dynamic_pointer_cast<TARPBApplicationWrapper>(payload)) envelope.setApplicationWrapper(app);
    else if (auto meta = std::dynamic_pointer_cast<TARPBWorkspaceMetadata>(payload)) envelope.setWorkspaceMetadata(meta);
    else if (auto glance = std::dynamic_pointer_cast<TARPBGlanceWrapper>(payload)) envelope.setGlanceWrapper(glance);
    else return std::nullopt;
    return envelope.data();
}

// Application record first, then workspace metadata, then glance.
template <class P>
std::shared_ptr<P> payloadOf(const Bytes &data) {
    auto envelope = platform::protobuf::Message::createWithData<TARPBProtoBuffMessage>(data);
    if (!envelope) return nullptr;
    if (envelope->hasApplicationWrapper()) return envelope->applicationWrapper();
    if (envelope->hasWorkspaceMetadata()) return envelope->workspaceMetadata();
    if (envelope->hasGlanceWrapper()) return envelope->glanceWrapper();
    return nullptr;
}

}  // namespace

std::optional<Bytes> TARSYStoreSerializer::dataWithSYObject(const std::shared_ptr<SYObject> &object) {
    return envelopeFor(object);
}

std::shared_ptr<SYObject> TARSYStoreSerializer::SYObjectWithData(const Bytes &data) { return payloadOf<SYObject>(data); }

std::optional<Bytes> TARSYStoreSerializer::dataFromChange(const std::shared_ptr<SYChange> &change) {
    return envelopeFor(change);
}

std::shared_ptr<SYChange> TARSYStoreSerializer::changeFromDataOfType(const Bytes &data, SYChangeType) {
    return payloadOf<SYChange>(data);
}

std::shared_ptr<SYChange> TARSYStoreSerializer::decodeChangeDataFromProtocolVersionOfType(const Bytes &data, int64_t,
                                                                                         SYChangeType type) {
    return changeFromDataOfType(data, type);
}

}  // namespace companion
