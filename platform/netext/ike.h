#pragma once
// The IKE engine a VPN plug-in drives, simulated: nothing goes on the wire.
// A session takes the IKE and child configuration dictionaries; starting
// it checks them against what the simulated gateway (IKEGateway) accepts
// and, unless told otherwise, delivers the notifications of a tunnel coming
// up: the IKE configuration attributes, the child configuration, then the
// IKE and child Connected states. Tests and the VPN host's control script
// everything else (redirects, socket errors, terminations, dead-peer and
// MOBIKE outcomes, addresses) through the gateway.
//
// Notifications go to the session's handler on its dispatch queue and stop
// once the session is invalidated.

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/netext/vpn_tunnel.h"
#include "platform/value/value.h"

namespace platform::netext {

class IKESession;
using JXIPSecIKERef = std::shared_ptr<IKESession>;
using IKENotificationHandler =
    void (*)(const JXIPSecIKERef &session, uint32_t childID, uint32_t code, const Value *data, void *context);

// Notification codes: category in bits 12-15, kind in 8-11, state in 0-7.
inline constexpr uint32_t kIKENotifyCategoryIKE = 1;
enum IKENotifyKind : uint32_t {
    kIKENotifyTerminated = 0,
    kIKENotifyStatus = 1,
    kIKENotifyConfiguration = 2,
    kIKENotifyCustomPayloadReceived = 3,
    kIKENotifyRedirected = 4,
    kIKENotifySocketError = 5,
    kIKENotifyAdditionalAddresses = 6,
    kIKENotifyShortDPD = 7,
    kIKENotifyPrivateNotifyStatus = 8,
};
enum IKEState : uint32_t {
    kIKEStateDisconnected = 1,
    kIKEStateConnecting = 2,
    kIKEStateConnected = 3,
    kIKEStateDisconnecting = 4,
    kIKEStateReasserting = 5,
};
constexpr uint32_t JXIKENotificationCode(uint32_t kind, uint32_t state = 0) {
    return (kIKENotifyCategoryIKE << 12) | ((kind & 0xF) << 8) | (state & 0xFF);
}

JXIPSecIKERef JXIPSecIKECreateSessionWithInterface(int flags, const Value &ikeConfig, const Value &childConfig,
                                                   std::shared_ptr<VirtualInterface> interface,
                                                   IKENotificationHandler handler, void *context);
void JXIPSecIKESetDispatchQueue(const JXIPSecIKERef &session, std::shared_ptr<dispatch::Queue> queue);
// The child association's identifier; 0 when it cannot start.
uint32_t JXIPSecIKEStartConnection(const JXIPSecIKERef &session);
bool JXIPSecIKEInvalidateSession(const JXIPSecIKERef &session);
bool JXIPSecIKEGetLocalAddress(const JXIPSecIKERef &session, sockaddr_storage *address);
bool JXIPSecIKEGetRemoteAddress(const JXIPSecIKERef &session, sockaddr_storage *address);
bool JXIPSecIKEConnectionIsMobile(const JXIPSecIKERef &session);
bool JXIPSecIKEForceIKESARekey(const JXIPSecIKERef &session);
bool JXIPSecIKEForceChildSARekey(const JXIPSecIKERef &session, uint32_t childID);
void JXIPSecIKESendDeadPeerDetectionPacket(const JXIPSecIKERef &session, uint32_t retries,
                                           uint64_t retryIntervalMilliseconds, std::shared_ptr<dispatch::Queue> queue,
                                           std::function<void(bool success)> completion);
void JXIPSecIKEStartMOBIKEReuseSocket(const JXIPSecIKERef &session, const std::string &interfaceName,
                                      const std::optional<std::string> &serverAddress, int a, int b, int c,
                                      bool pathValid, std::shared_ptr<dispatch::Queue> queue,
                                      std::function<void(bool success, const Value &info)> completion);

// The simulated gateway the engine talks to: one per process.
class IKEGateway {
  public:
    struct Settings {
        // Names of "EncryptionAlgorithm" a proposal may offer; empty takes any.
        std::vector<std::string> acceptedEncryption;
        // "RemoteIdentifier" values the gateway answers to; empty takes any.
        std::vector<std::string> acceptedRemoteIdentifiers;
        // Bring the tunnel up by itself once a session starts.
        bool autoConnect = true;
        // The IKE association's configuration attributes (an array).
        Value ikeAttributes = Value::array();
        // The child association's configuration; null: the child
        // configuration's own traffic selectors.
        Value childConfiguration;
        bool mobile = false;
        std::string localAddress = "192.0.2.10";
        // Outcomes of the next dead-peer probes and MOBIKE exchanges, taken
        // in order; when none is left they succeed. A MOBIKE failure's
        // information is {"ReasonCode": 1}.
        std::deque<bool> deadPeerOutcomes;
        std::deque<bool> mobikeOutcomes;
    };
    struct DeadPeerProbe {
        uint32_t retries = 0;
        uint64_t retryIntervalMilliseconds = 0;
    };
    struct MobikeExchange {
        std::string interfaceName;
        std::optional<std::string> serverAddress;
        bool pathValid = false;
    };
    // What sessions showed the gateway.
    struct Seen {
        Value ikeConfig, childConfig;  // of the last session made
        int sessionsCreated = 0;
        int sessionsInvalidated = 0;
        int ikeRekeys = 0;
        int childRekeys = 0;
        std::vector<DeadPeerProbe> deadPeerProbes;
        std::vector<MobikeExchange> mobikeExchanges;
    };

    static IKEGateway &shared();

    void setSettings(Settings settings);
    Settings settings() const;
    Seen seen() const;
    // Back to the defaults, nothing seen.
    void reset();

    // The newest session not invalidated; null when there is none.
    JXIPSecIKERef currentSession() const;
    // Delivers a notification to the current session, for its IKE (child
    // false) or child association; false when there is no session.
    bool notify(uint32_t code, Value data = {}, bool child = false);

  private:
    friend class IKESession;
    friend JXIPSecIKERef JXIPSecIKECreateSessionWithInterface(int, const Value &, const Value &,
                                                              std::shared_ptr<VirtualInterface>,
                                                              IKENotificationHandler, void *);
    friend bool JXIPSecIKEInvalidateSession(const JXIPSecIKERef &);
    friend bool JXIPSecIKEForceIKESARekey(const JXIPSecIKERef &);
    friend bool JXIPSecIKEForceChildSARekey(const JXIPSecIKERef &, uint32_t);
    friend void JXIPSecIKESendDeadPeerDetectionPacket(const JXIPSecIKERef &, uint32_t, uint64_t,
                                                      std::shared_ptr<dispatch::Queue>, std::function<void(bool)>);
    friend void JXIPSecIKEStartMOBIKEReuseSocket(const JXIPSecIKERef &, const std::string &,
                                                 const std::optional<std::string> &, int, int, int, bool,
                                                 std::shared_ptr<dispatch::Queue>,
                                                 std::function<void(bool, const Value &)>);

    mutable std::mutex mutex_;
    Settings settings_;
    Seen seen_;
    std::weak_ptr<IKESession> current_;
};

}  // namespace platform::netext
