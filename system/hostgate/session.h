#pragma once
// The session loop of one host connection: requests read one at a time,
// dispatched through the request table, answered with the protocol's error
// vocabulary; StartSession and StopSession, and the small requests.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/peer_identity.h"
#include "platform/value/value.h"
#include "system/hostgate/lockconn.h"

namespace sys {

struct data_ark;
struct dns_context;
class HostgateSRPState;

struct connection_context {
    data_ark *valueStore = nullptr;
    void *serviceTable = nullptr;
    int type = CONN_TYPE_APPLICATION;
    lockconn conn;
    std::optional<platform::Value> pairRecord;
    std::string sessionID;
    pid_t peerPid = -1;
    // The local peer as the kernel named it at accept; its entitlements are
    // read only while it still runs that program.
    std::optional<platform::ipc::PeerIdentity> peer;
    // The current pairing challenge (Pair).
    std::optional<platform::Bytes> challenge;
    // The wireless PIN exchange of this connection.
    std::shared_ptr<HostgateSRPState> srpState;
};

// The request codes of the table; 0 for anything unknown.
enum RequestType : int {
    kRequestUnknown = 0,
    kRequestGoodbye = 1,
    kRequestQueryType = 2,
    kRequestGetValue = 3,
    kRequestGetValueCU = 4,
    kRequestSetValue = 5,
    kRequestRemoveValue = 6,
    kRequestPair = 7,
    kRequestPairCU = 8,
    kRequestUnpair = 9,
    kRequestResetPairing = 10,
    kRequestStartSession = 11,
    kRequestStopSession = 12,
    kRequestStartService = 13,
    kRequestEnterRecovery = 14,
    kRequestSaveValue = 15,
    kRequestIsHostTrusted = 16,
    kRequestEnableWirelessPairing = 17,
    kRequestCUPairingCreate = 18,
    kRequestCUPairingVerify = 19,
};

// What the daemon around the loop provides.
struct hostgate_daemon {
    // Reboots into recovery (EnterRecovery); none in tests.
    std::function<void()> enterRecovery;
    // The daemon's value store and advertising, for the wireless requests.
    data_ark *valueStore = nullptr;
    dns_context *dns = nullptr;
};

int parse_message(connection_context *ctx, const platform::Value &message, const std::string *label);
void handle_connection(std::shared_ptr<connection_context> ctx, hostgate_daemon *daemon);

// The peer's entitlement, null for host connections, for a peer whose
// program changed since accept, or when it has none.
platform::Value connection_entitlement(const connection_context *ctx, const char *name);
bool connection_has_boolean_entitlement(const connection_context *ctx, const char *name);

void handle_start_session(connection_context *ctx, const platform::Value &message);
void handle_stop_session(connection_context *ctx, const platform::Value &message);
void handle_unpair(connection_context *ctx, const platform::Value &message);
void handle_reset_pair(connection_context *ctx, const platform::Value &message);
void handle_enter_recovery(connection_context *ctx, const platform::Value &message, hostgate_daemon *daemon);
void handle_is_host_trusted(connection_context *ctx, const platform::Value &message);

// "TrustedHostAttached" set (Volatile) with its two notifications when it
// changes.
void mark_trusted_host_attached(data_ark *store, bool attached);

}  // namespace sys
