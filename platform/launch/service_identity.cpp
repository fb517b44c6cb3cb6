/*
 * Asks the policy about the peer's own program first. Only when that gives null and the peer holds
 * the owner entitlement are the launch descriptions read, and nothing read is kept, so each such
 * call loads the folder again.
 */
#include "platform/launch/service_identity.h"

#include <algorithm>
#include <filesystem>

#include "platform/ipc/entitlements.h"
#include "platform/launch/launch_description.h"
#include "platform/paths/paths.h"

namespace platform::launch {

Value serviceProgramEntitlement(const ipc::PeerIdentity &peer, std::string_view serviceName,
                                std::string_view entitlement) {
    if (peer.executable.empty()) return Value();
    auto &policy = ipc::EntitlementPolicy::shared();
    Value own = policy.entitlement(peer.executable, entitlement);
    // An explicit false is an answer too: only null goes on to the launch description.
    if (!own.isNull()) return own;
    if (!policy.entitlement(peer.executable, kServiceOwnerEntitlement).asBool().value_or(false)) return Value();
    for (const LaunchDescription &d : loadLaunchDescriptions(paths::resolve(kLaunchDescriptionFolder))) {
        if (std::find(d.services.begin(), d.services.end(), serviceName) == d.services.end()) continue;
        std::error_code ec;
        // A program path that cannot be resolved, such as one with no file, gives null instead of
        // a lookup by the unresolved path.
        const std::filesystem::path program = std::filesystem::canonical(d.program, ec);
        return ec ? Value() : policy.entitlement(program.string(), entitlement);
    }
    return Value();
}

bool serviceProgramHasEntitlement(const ipc::PeerIdentity &peer, std::string_view serviceName,
                                  std::string_view entitlement) {
    return serviceProgramEntitlement(peer, serviceName, entitlement).asBool().value_or(false);
}

}  // namespace platform::launch
