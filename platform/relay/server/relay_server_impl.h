#pragma once
// Internals of RelayServer, shared by its relay and registry halves. Every
// member is touched only on `queue`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/connection.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"
#include "platform/relay/link/link_connection.h"
#include "platform/relay/link/link_peer.h"
#include "platform/relay/link/relay_store.h"
#include "platform/relay/server/relay_server.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::relay::server {

const log::Handle &serverLog();

struct PairedDevice {
    std::string id;
    Value::Uuid pairingID;
    std::string name, model, productVersion, buildVersion, hardwareModel, systemName;
    bool internalInstall = false;
    Bytes linkKey;
    double pairedAt = 0;
    std::unique_ptr<link::LinkPeer> peer;
};

struct RelayClient {
    std::weak_ptr<ipc::Connection> connection;
    std::string service;  // empty until opened
};

struct RegistryClient {
    std::weak_ptr<ipc::Connection> connection;
    bool subscribed = false;
    bool mayRead = false;
    bool mayPair = false;
};

// A phone on the link socket, before and after its welcome.
struct LinkState {
    std::shared_ptr<link::LinkConnection> connection;
    enum class Stage { Hello, Pin, Open } stage = Stage::Hello;
    std::string device;  // once it has said hello
    Value hello;
    bool cloud = false;
    int pinAttempts = 0;
};

struct PendingSwitch {
    std::string to;
    uint64_t token = 0;
    std::set<ipc::Connection *> waiting;
    std::vector<std::function<void(std::optional<Error>)>> done;
    std::shared_ptr<dispatch::TimerSource> timer;
};

// A device stream waiting for the phone's end.
struct PendingStream {
    std::weak_ptr<ipc::Connection> opener;
    Value request;
    std::string device;
};

struct RelayServer::Impl : link::LinkPeerDelegate {
    RelayServerOptions options;
    std::weak_ptr<RelayServer> self;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<dispatch::Queue> notifyQueue;  // posts to the broker, off the main queue
    std::unique_ptr<link::RelayStore> store;
    std::shared_ptr<launch::ServiceListener> relayListener;
    std::shared_ptr<launch::ServiceListener> registryListener;
    int linkFd = -1;
    std::string linkPath;
    std::thread acceptThread;
    bool cancelled = false;
    // Forgets, now and then, identifiers of messages taken more than the
    // longest time-out ago: the peer sends none of them again.
    std::shared_ptr<dispatch::TimerSource> pruneTimer;

    // Registry.
    std::string wristID;
    std::vector<PairedDevice> devices;
    std::string active;
    int64_t status = 2;
    int64_t compatibilityState = 0;
    std::string advertisingMode;  // "oob", "passcode" or empty
    std::string advertisingName;
    Bytes oobKey;
    std::string pin;
    int wrongPins = 0;  // since the wrist began advertising, whatever the link
    std::optional<PendingSwitch> pendingSwitch;
    uint64_t nextToken = 1;

    std::map<ipc::Connection *, RelayClient> relayClients;
    std::map<ipc::Connection *, RegistryClient> registryClients;
    std::map<link::LinkConnection *, LinkState> links;
    std::map<std::string, PendingStream> pendingStreams;             // by token

    // relay_server.cpp
    void serveRelayPeer(const std::shared_ptr<ipc::Connection> &peer);
    void handleRelayMessage(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    void openService(const std::shared_ptr<ipc::Connection> &peer, RelayClient &client, const Value &request);
    void send(const std::shared_ptr<ipc::Connection> &peer, RelayClient &client, const Value &request);
    void cancelSend(const std::shared_ptr<ipc::Connection> &peer, RelayClient &client, const Value &request);
    void acknowledge(RelayClient &client, const Value &request);
    void openStream(const std::shared_ptr<ipc::Connection> &peer, const Value &request);
    void joinStream(const std::shared_ptr<ipc::Connection> &peer, const Value &request);
    void deliverPending(const std::shared_ptr<ipc::Connection> &peer, const std::string &service);
    void broadcastDevices(const std::vector<std::string> &changed);
    Value relayDevices() const;
    Value accountsFor(const std::string &service) const;
    std::vector<std::shared_ptr<ipc::Connection>> clientsOf(const std::string &service);
    Value incomingEvent(const link::StoredMessage &message) const;
    void postNamed(const std::string &name);
    void pruneSeen();
    void acceptLinks();
    void handleNewLink(int fd, const std::string &who, pid_t pid);
    void handleLinkFrame(link::LinkConnection *connection, const Value &frame, const Bytes &body);
    void handleLinkClosed(link::LinkConnection *connection);

    // relay_server_registry.cpp
    bool loadRegistry(Error *error);
    // leaving: a device written as gone already (and the active one then).
    bool saveRegistry(const std::string &leaving = {});
    PairedDevice *device(const std::string &id);
    PairedDevice *activeDevice();
    std::string pairingDataStore(const PairedDevice &d) const;
    Value snapshot() const;
    void serveRegistryPeer(const std::shared_ptr<ipc::Connection> &peer);
    // relay_server_cloud.cpp: the cloud services' account requests.
    void handleCloudAccountMessage(const std::shared_ptr<ipc::Connection> &peer, const std::string &op,
                                   const Value &message);
    Value::Array cloudCalls;
    void handleRegistryMessage(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    void registryEvent(const std::string &name, Value userInfo, bool secret = false);
    void setStatus(int64_t newStatus, int64_t newCompatibility);
    // The status and compatibility events for what setStatus (or its caller) changed.
    void announceStatus(bool statusChanged, bool compatibilityChanged);
    void advertise(const std::string &mode, const std::string &name);
    void endAdvertising();
    void abortPairing(const std::string &reason);
    std::optional<Error> unpair(const std::string &deviceID, bool obliterate, bool tellPhone);
    void startSwitch(const std::string &to, std::function<void(std::optional<Error>)> done);
    void switchAcknowledged(ipc::Connection *connection, uint64_t token);
    void finishSwitch();
    void handleHello(LinkState &state, const Value &frame);
    void handlePin(LinkState &state, const Value &frame);
    void completePairing(LinkState &state);
    void welcome(LinkState &state, PairedDevice &device, bool paired);
    void refuseLink(LinkState &state, int64_t code, const std::string &why);
    void failPairing(int64_t code, const std::string &why);
    void startPeer(PairedDevice &device);

    // LinkPeerDelegate
    void linkPeerIncoming(link::LinkPeer &peer, const link::StoredMessage &message) override;
    void linkPeerOutcome(link::LinkPeer &peer, const link::StoredMessage &message,
                         link::StoredOutcome outcome) override;
    void linkPeerDelivered(link::LinkPeer &peer, const link::StoredOutcome &outcome) override;
    void linkPeerStateChanged(link::LinkPeer &peer) override;
    void linkPeerControl(link::LinkPeer &peer, const Value &frame) override;
    Value linkPeerDeliveryContext(link::LinkPeer &peer, const link::StoredMessage &message) override;
};

Value errorValue(const Error &e);
Error relayError(int64_t code, std::string description);
// A client's reply carrying {ok: false, error} or {ok: true}.
void replyTo(const std::shared_ptr<ipc::Connection> &peer, const Value &request, const std::optional<Error> &error,
             Value::Dictionary extra = {});
// The same, for a reply made earlier with ipc::createReply (null: one-way).
void answer(const std::shared_ptr<ipc::Connection> &peer, Value reply, const std::optional<Error> &error);
std::string deviceFromID(const std::string &id);

}  // namespace platform::relay::server
