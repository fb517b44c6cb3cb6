#pragma once
// The companion-sync serializer of the app registry: a payload record goes
// into an envelope and back. Anything else, the framework's deleted-object
// record included, has no bytes of ours. It has no state.

#include <cstdint>
#include <memory>
#include <optional>

#include "companion/agents/appregistry/tar_pb_messages.h"
#include "platform/companionsync/sy_types.h"

namespace companion {

class TARSYStoreSerializer final : public platform::companionsync::SYSerializer {
  public:
    std::optional<Bytes> dataWithSYObject(const std::shared_ptr<platform::companionsync::SYObject> &object) override;
    // The first present of the envelope's application, workspace-metadata and
    // glance records; null for bytes that do not decode or an empty envelope.
    std::shared_ptr<platform::companionsync::SYObject> SYObjectWithData(const Bytes &data) override;
    std::optional<Bytes> dataFromChange(const std::shared_ptr<platform::companionsync::SYChange> &change) override;
    // The change type is not looked at.
    std::shared_ptr<platform::companionsync::SYChange> changeFromDataOfType(
        const Bytes &data, platform::companionsync::SYChangeType type) override;
    // Neither the protocol version nor the change type is looked at.
    std::shared_ptr<platform::companionsync::SYChange> decodeChangeDataFromProtocolVersionOfType(
        const Bytes &data, int64_t protocolVersion, platform::companionsync::SYChangeType type) override;
};

}  // namespace companion
