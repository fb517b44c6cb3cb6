/*
 * Builds the policies as plain descriptions of a kind, a name and a few parameters, and maps each
 * to its default anchor folder. The factories that set parameters fill a mutable object and hand
 * it out as pointer to const, so a policy can be shared without changing afterwards.
 */
#include "platform/trust/policy.h"

namespace platform::trust {

std::shared_ptr<const Policy> Policy::basicX509() {
    return std::make_shared<const Policy>(Kind::kBasicX509, "basicX509");
}

std::shared_ptr<const Policy> Policy::ssl(bool server, std::string hostName) {
    auto p = std::make_shared<Policy>(Kind::kSSL, "ssl");
    p->server_ = server;
    p->hostName_ = std::move(hostName);
    return p;
}

std::shared_ptr<const Policy> Policy::hostPairing() {
    return std::make_shared<const Policy>(Kind::kHostPairing, "hostPairing");
}

std::shared_ptr<const Policy> Policy::codeSigning() {
    return std::make_shared<const Policy>(Kind::kCodeSigning, "codeSigning");
}

std::shared_ptr<const Policy> Policy::pinnedChain(std::string name, std::string intermediateMarkerOID,
                                                  std::string leafMarkerOID) {
    auto p = std::make_shared<Policy>(Kind::kPinnedChain, std::move(name));
    p->intermediateMarker_ = std::move(intermediateMarkerOID);
    p->leafMarker_ = std::move(leafMarkerOID);
    return p;
}

std::shared_ptr<const Policy> Policy::relayServer(std::string designatedHostName) {
    auto p = std::make_shared<Policy>(Kind::kSSL, "relayServer");
    p->server_ = true;
    p->hostName_ = std::move(designatedHostName);
    return p;
}

std::string Policy::defaultAnchorsFolder() const {
    switch (kind_) {
        case Kind::kBasicX509: return kSystemAnchorsFolder;
        // The name decides here: relayServer() and ssl() share a kind, so renaming the relay
        // policy in one place only would send it to the system anchors.
        case Kind::kSSL: return name_ == "relayServer" ? kRelayServerAnchorsFolder : kSystemAnchorsFolder;
        case Kind::kCodeSigning: return kCodeSigningAnchorsFolder;
        case Kind::kPinnedChain: return kMakerRootsFolder;
        // Host pairing has no anchors of its own; the caller must supply the host's root.
        case Kind::kHostPairing: return {};
    }
    return {};
}

}  // namespace platform::trust
