#include "messaging/agent/credential_loader.h"

#include "platform/base/format.h"
#include "platform/log/log.h"

namespace messaging {

std::string IMNewGUID() { return platform::Value::Uuid::random().string(); }

RLYCredentialLoader::RLYCredentialLoader(platform::Value command, Block block)
    : uniqueID_(IMNewGUID()), command_(std::move(command)), block_(std::move(block)) {
    static const platform::log::Handle log("com.ovrin.Messaging", "RLYCredentialsDaemon");
    log.info("Creating loader with command: %@", command_);
}

std::string RLYCredentialLoader::description() const {
    return platform::format("<RLYCredentialLoader %s>", uniqueID_);
}

}  // namespace messaging
