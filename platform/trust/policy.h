#pragma once
// Trust policies: what a chain must satisfy beyond reaching an anchor, and
// which anchors it is held to when the caller names none.
//
//   basicX509      any certificate chain to the system anchors
//   ssl            a TLS server (named host or IP address) or client
//   hostPairing    a host's pairing chain; anchors must be given (its root)
//   codeSigning    leaf usable for code signing; the code-signing anchors
//   pinnedChain    the chain ends at one of the maker's roots, its first
//                  intermediate carries one marker extension and its leaf
//                  another
//
// Anchor folders (device paths, under the data root), each holding PEM or
// DER certificate files:

#include <memory>
#include <string>

namespace platform::trust {

inline constexpr const char *kSystemAnchorsFolder = "/etc/corvel/trust/anchors";
inline constexpr const char *kMakerRootsFolder = "/etc/corvel/trust/maker-roots";
inline constexpr const char *kCodeSigningAnchorsFolder = "/etc/corvel/trust/codesigning-anchors";
// The messaging relay's servers are pinned to the authorities here alone.
inline constexpr const char *kRelayServerAnchorsFolder = "/etc/corvel/trust/relay-anchors";

class Policy {
  public:
    enum class Kind { kBasicX509, kSSL, kHostPairing, kCodeSigning, kPinnedChain };

    static std::shared_ptr<const Policy> basicX509();
    // server: the leaf must be a TLS server for hostName (a DNS name or an
    // IP address; empty checks no name). Otherwise a TLS client.
    static std::shared_ptr<const Policy> ssl(bool server, std::string hostName = {});
    static std::shared_ptr<const Policy> hostPairing();
    static std::shared_ptr<const Policy> codeSigning();
    static std::shared_ptr<const Policy> pinnedChain(std::string name, std::string intermediateMarkerOID,
                                                     std::string leafMarkerOID);
    // A TLS server of the messaging relay for the designated host, anchored
    // only in kRelayServerAnchorsFolder (named "relayServer").
    static std::shared_ptr<const Policy> relayServer(std::string designatedHostName);

    Kind kind() const { return kind_; }
    // The pinned chain's name; the kind's name otherwise.
    const std::string &name() const { return name_; }
    bool server() const { return server_; }
    const std::string &hostName() const { return hostName_; }
    const std::string &intermediateMarkerOID() const { return intermediateMarker_; }
    const std::string &leafMarkerOID() const { return leafMarker_; }
    // The device path of the anchors used when the caller sets none; empty
    // when the policy has none of its own.
    std::string defaultAnchorsFolder() const;

    Policy(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  private:
    Kind kind_;
    std::string name_;
    bool server_ = false;
    std::string hostName_, intermediateMarker_, leafMarker_;
};

using PolicyRef = std::shared_ptr<const Policy>;

}  // namespace platform::trust
