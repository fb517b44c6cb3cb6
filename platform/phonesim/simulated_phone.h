#pragma once
// A simulated paired phone: the other end of the wrist's relay link
// (platform/relay/link/link_frame.h). It pairs with the wrist (out-of-band
// key or PIN), keeps what it sends and receives in its own store (so it
// survives being killed), and can be told to add latency, refuse the
// wrist's messages with an error code, sleep, go out of range or reach the
// wrist only through the cloud, become the active phone, and unpair.
//
// What it receives is recorded in order, with every field of the message,
// and acknowledged; automatic replies answer protobuf requests of a service
// and type by echoing the payload, under an identifier made from the
// request's, so a request the wrist sends again (the phone killed before
// its record was written) is answered by the same reply. Companion-sync
// peers (sync_peer.h) run on its messages.
//
// The deliverable corvel-phone-sim serves one over IPC (control.h); tests
// drive that through tests/support/phone_simulator.h.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/relay/link/link_peer.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::phonesim {

// The simulator's store under the data root, when no folder is given.
inline constexpr const char *kPhoneStoreFolder = "/var/mobile/Library/PhoneSimulator";

struct PhoneIdentity {
    std::string device;  // a UUID string; made once and kept when empty
    std::string name = "Simulated Phone";
    std::string model = "Phone1,1";
    std::string hardwareModel = "P1AP";
    std::string systemName = "PhoneOS";
    bool internalInstall = false;
    std::string productVersion = "1.0";
    std::string buildVersion = "1A1";
};

// One message the phone received (or one it sent, for outcomes).
struct PhoneMessage {
    int64_t seq = 0;
    relay::link::LinkMessage message;
    double received = 0;  // Unix time
    Value toValue() const;
};

struct PhoneOutcome {
    int64_t seq = 0;
    std::string id;
    int64_t code = 0;       // 0: the wrist has it
    bool delivered = false; // the wrist's client acknowledged it
    Value toValue() const;
};

// The phone's end of a device stream the wrist opened.
struct PhoneStream {
    FileDescriptor socket;
    int64_t transport = 0;
    int64_t priority = 0;
};

struct PhoneSendOptions {
    std::string subService;
    std::string peerResponseIdentifier;
    bool expectsPeerResponse = false;
    bool wantsClientAck = false;
    bool nonWaking = false;
    int64_t priority = 200;
    double timeout = 7 * 24 * 3600.0;
    std::string queueOne;
    std::string id;  // empty: a new identifier
};

class SyncPeerHost;

class SimulatedPhone : public std::enable_shared_from_this<SimulatedPhone>, private relay::link::LinkPeerDelegate {
  public:
    struct Options {
        std::string storeFolder;  // empty: kPhoneStoreFolder under the data root
        PhoneIdentity identity;
        std::chrono::milliseconds reconnectDelay{50};
        bool inRange = true;
        // How long its store's writes may wait to share a commit (and the
        // wrist for their acknowledgements).
        std::chrono::milliseconds commitDelay{5};
    };

    static std::shared_ptr<SimulatedPhone> create(Options options, Error *error = nullptr);
    ~SimulatedPhone() override;

    const PhoneIdentity &identity() const { return identity_; }
    const std::string &storeFolder() const { return folder_; }
    std::shared_ptr<dispatch::Queue> queue() const { return queue_; }

    // Pairing. Each waits (at most the time-out) for the wrist's answer.
    bool pairWithOutOfBandKey(const Bytes &key, std::chrono::milliseconds timeout, Error *error = nullptr);
    bool beginPinPairing(std::chrono::milliseconds timeout, Error *error = nullptr);
    bool enterPin(const std::string &pin, std::chrono::milliseconds timeout, Error *error = nullptr);
    // Tells the wrist (when connected) and forgets the pairing.
    void unpair();
    bool isPaired() const;
    std::string pairingID() const;
    std::string wristID() const;

    // The link.
    void setInRange(bool inRange, bool cloud = false);
    bool isConnected() const;
    bool waitUntilConnected(std::chrono::milliseconds timeout) const;
    void setAsleep(bool asleep);
    bool isAsleep() const;
    void setLatency(std::chrono::milliseconds latency);
    // Refuse the wrist's messages (of one service, or of all when empty) with
    // the code; 0 takes them again.
    void setFailCode(int64_t code, const std::string &service = {});
    // Asks the wrist to make this phone the active one.
    void activate();

    // Sends to the wrist; kind as relay::link::PayloadKind. The message is
    // in the store when this returns true.
    bool send(const std::string &service, relay::link::PayloadKind kind, uint16_t type, bool isResponse, Bytes body,
              Value dictionary, Value metadata, const PhoneSendOptions &options, std::string *identifier,
              Error *error = nullptr);
    // Answers protobuf requests of the service and type with replyType,
    // echoing the payload, or with the given body (a phone app's scripted answer).
    void setAutoReply(const std::string &service, uint16_t type, std::optional<uint16_t> replyType,
                      std::optional<Bytes> body = std::nullopt);

    // What it received, after the given sequence number.
    std::vector<PhoneMessage> received(int64_t after = 0, size_t limit = 0) const;
    // Waits for the first message after the sequence number the predicate takes.
    std::optional<PhoneMessage> waitForMessage(const std::function<bool(const PhoneMessage &)> &predicate,
                                               std::chrono::milliseconds timeout, int64_t after = 0) const;
    std::vector<PhoneOutcome> outcomes(int64_t after = 0) const;
    std::optional<PhoneOutcome> waitForOutcome(const std::string &id, std::chrono::milliseconds timeout) const;
    // Messages still waiting to go to the wrist.
    size_t pendingCount() const;

    // Device streams: the wrist opens one by name; the phone answers at once
    // and keeps its end until a phone service takes it (the first of that
    // name, waiting at most the time-out).
    std::optional<PhoneStream> takeStream(const std::string &name, std::chrono::milliseconds timeout);

    // Observers of incoming messages (the sync peers), called on queue().
    using MessageObserver = std::function<void(const PhoneMessage &)>;
    void addMessageObserver(MessageObserver observer);
    using OutcomeObserver = std::function<void(const PhoneOutcome &)>;
    void addOutcomeObserver(OutcomeObserver observer);
    std::string description() const;

    struct Pairing;

  private:
    struct Private {};

  public:
    SimulatedPhone(Private, Options options);

  private:
    // LinkPeerDelegate
    void linkPeerIncoming(relay::link::LinkPeer &peer, const relay::link::StoredMessage &message) override;
    void linkPeerOutcome(relay::link::LinkPeer &peer, const relay::link::StoredMessage &message,
                         relay::link::StoredOutcome outcome) override;
    void linkPeerDelivered(relay::link::LinkPeer &peer, const relay::link::StoredOutcome &outcome) override;
    void linkPeerStateChanged(relay::link::LinkPeer &peer) override;
    void linkPeerControl(relay::link::LinkPeer &peer, const Value &frame) override;
    int64_t linkPeerShouldAccept(relay::link::LinkPeer &peer, const relay::link::LinkMessage &message) override;

    bool open(Error *error);
    bool sendOnQueue(const std::string &service, relay::link::PayloadKind kind, uint16_t type, bool isResponse,
                     Bytes body, Value dictionary, Value metadata, const PhoneSendOptions &options,
                     std::string *identifier, Error *error = nullptr);
    void loadState();
    void saveState();
    void startPeer();
    void connectSoon(std::chrono::milliseconds delay);
    void connectNow();
    void handleFrame(const std::shared_ptr<relay::link::LinkConnection> &connection, const Value &frame,
                     const Bytes &body);
    void handleClosed(const std::shared_ptr<relay::link::LinkConnection> &connection);
    PhoneMessage phoneMessage(const relay::link::StoredMessage &message) const;
    void noteOutcome(const relay::link::StoredOutcome &outcome);
    void onQueue(const std::function<void()> &work) const;
    bool waitForPairing(std::chrono::milliseconds timeout, Error *error);
    void joinStream(const Value &frame);

    Options options_;
    PhoneIdentity identity_;
    std::string folder_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<dispatch::Queue> inbound_;  // frames wait here for the latency
    std::unique_ptr<relay::link::RelayStore> store_;

    // Queue state.
    std::unique_ptr<relay::link::LinkPeer> peer_;
    std::shared_ptr<relay::link::LinkConnection> connection_;
    bool welcomed_ = false;
    bool connectScheduled_ = false;
    std::chrono::milliseconds backoff_{50};
    std::unique_ptr<Pairing> pairing_;
    struct AutoReply {
        uint16_t type = 0;
        std::optional<Bytes> body;
    };
    std::map<std::pair<std::string, uint16_t>, AutoReply> autoReplies_;
    std::vector<MessageObserver> messageObservers_;
    std::vector<OutcomeObserver> outcomeObservers_;
    std::string failService_;
    int64_t failCode_ = 0;
    std::shared_ptr<ipc::Connection> relayClient_;  // where the phone's stream ends join

    // Shared with waiting threads.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string wrist_, pairingID_;
    Bytes linkKey_;
    bool inRange_ = true;
    bool cloud_ = false;
    bool asleep_ = false;
    bool connected_ = false;
    std::chrono::milliseconds latency_{0};
    std::optional<std::pair<bool, Error>> pairingResult_;  // set by the wrist's answer
    bool pinRequested_ = false;
    int64_t lastReceived_ = 0;
    int64_t lastOutcome_ = 0;
    std::multimap<std::string, PhoneStream> streams_;
};

}  // namespace platform::phonesim
