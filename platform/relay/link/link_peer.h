#pragma once
// One side's engine for one remote device: it keeps what goes to the device
// and what came from it in the store, sends over the device's link whenever
// one is up, and turns the peer's acknowledgements into send outcomes.
//
// Nothing waits for the store on the way: a message goes on the link as it
// is accepted, and one that comes is handed on as it comes, while the store
// writes it. Only what lets the other side forget waits until the write is
// durable: the acknowledgement of an incoming message, and the word to the
// local sender that its message is kept; a commit's lone acknowledgement
// then waits up to kAckHold for the next frame to the peer to carry it.
// Killed in between, a side has acknowledged nothing it does not hold; the
// peer sends it again and the message identifier tells the receiver (and
// its clients) what they had.
//
// Outgoing messages wait in priority order (higher first, then in order of
// acceptance); at most kWindow are on the link unacknowledged, and, past
// the first, no more than kWindowBytes of them, so that a peer slow to read
// is never left more than its link holds unread. Every
// reconnection sends the unacknowledged ones again, so nothing is lost when
// either side is killed; the receiving side acknowledges again but does not
// deliver twice. A message still unacknowledged at its expiry fails with
// kRLYErrorTimedOut; a newer message of the same service and queue-one
// identifier replaces one not yet on the link (kRLYErrorReplacedByQueueOne).
// While the peer sleeps, non-waking messages wait; a cloud link carries
// only messages that allow it.
//
// Everything runs on the owner's serial queue, delegate calls included.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/relay/link/link_connection.h"
#include "platform/relay/link/link_frame.h"
#include "platform/relay/link/relay_store.h"
#include "platform/value/error.h"

namespace platform::relay::link {

class LinkPeer;

class LinkPeerDelegate {
  public:
    virtual ~LinkPeerDelegate() = default;
    // A new message, kept in the store until acknowledgeIncoming().
    virtual void linkPeerIncoming(LinkPeer &peer, const StoredMessage &message) = 0;
    // A send ended: code 0 when the peer has it, else an RLYErrorCode. The
    // outcome stays in the store until removeOutcome(outcome.seq); this copy
    // (its context with it) is the delegate's to keep.
    virtual void linkPeerOutcome(LinkPeer &peer, const StoredMessage &message, StoredOutcome outcome) = 0;
    // The peer's client acknowledged a message that asked for it (kept the same way).
    virtual void linkPeerDelivered(LinkPeer &peer, const StoredOutcome &outcome) = 0;
    // Connected, cloud or asleep changed.
    virtual void linkPeerStateChanged(LinkPeer &peer) = 0;
    // A control frame (activate, unpair, or one this engine does not know).
    virtual void linkPeerControl(LinkPeer &peer, const Value &frame) = 0;
    // 0 to take an incoming message, or the RLYErrorCode to refuse it with.
    virtual int64_t linkPeerShouldAccept(LinkPeer &, const LinkMessage &) { return 0; }
    // The context an outcome of the message carries.
    virtual Value linkPeerDeliveryContext(LinkPeer &, const StoredMessage &) { return {}; }
};

// What a local client asks to send.
struct OutgoingRequest {
    LinkMessage message;       // id, service, payload and the flags that travel
    std::string resourcePath;  // for resources: the relay's own copy of the file
    int64_t priority = 0;
    std::string queueOne;
    double timeout = 0;        // seconds, > 0
    uint32_t flags = 0;        // OutgoingFlags
    std::weak_ptr<void> sender;  // handed back with the outcome (StoredMessage::sender)
};

class LinkPeer {
  public:
    static constexpr size_t kWindow = 256;
    static constexpr size_t kWindowBytes = 16u * 1024 * 1024;
    // Unacknowledged frames past which the link is streaming.
    static constexpr size_t kStreaming = 16;
    // Acknowledgements held for a commit past which it is made at once: the
    // peer's window would otherwise stall for the commit delay.
    static constexpr size_t kAcksPerCommit = kWindow / 4;
    // Acknowledgements one "acks" frame carries at most.
    static constexpr size_t kAcksPerFrame = kWindow;
    // How long a commit's lone acknowledgement waits for the next frame to
    // the peer, which carries it, before it leaves on its own.
    static constexpr std::chrono::milliseconds kAckHold{5};

    LinkPeer(std::string device, RelayStore &store, std::shared_ptr<dispatch::Queue> queue,
             LinkPeerDelegate &delegate, std::string incomingFolder);
    ~LinkPeer();
    LinkPeer(const LinkPeer &) = delete;
    LinkPeer &operator=(const LinkPeer &) = delete;

    const std::string &device() const { return device_; }
    // The owner takes every incoming message as it comes (and keeps it whole
    // in the store) instead of acknowledging each later.
    void setTakesIncomingAtOnce(bool atOnce) { takesAtOnce_ = atOnce; }

    // Takes up what the store still holds for the device (after a restart).
    void load();

    void attach(std::shared_ptr<LinkConnection> connection, bool cloud);
    void detach();
    bool isConnected() const { return connection_ != nullptr; }
    bool isCloud() const { return cloud_; }
    bool isPeerAsleep() const { return peerAsleep_; }
    const std::shared_ptr<LinkConnection> &connection() const { return connection_; }

    // Accepts a message for the device; false (with error) when it cannot be
    // taken. kept runs once it is durable in the store (or with the error
    // that lost it, and then the message is dropped).
    using Kept = std::function<void(const std::optional<Error> &error)>;
    bool enqueue(OutgoingRequest request, Error *error = nullptr, Kept kept = {});
    bool cancel(const std::string &id, Error *error = nullptr);
    bool isPending(const std::string &id) const { return pending_.count(id) != 0; }
    std::vector<StoredMessage> pendingOutgoing() const;
    // Pending sends whose sender is still there.
    size_t pendingWithSender() const;

    // The local client has taken an incoming message.
    void acknowledgeIncoming(const std::string &id);
    // The service of an incoming message no client has taken yet.
    const std::string *incomingService(const std::string &id) const;

    // A frame the owner's link handler passes on (msg, msgs, ack, acks, delivered, state,
    // and control frames for the delegate).
    // body: the frame's property-list bytes, when the caller has them.
    void handleFrame(const Value &frame, const Bytes &body = {});
    bool sendControl(const Value &frame);

    // The pairing is over: pending sends fail with kRLYErrorUnpaired and the
    // store forgets the device.
    void forget();

  private:
    struct Pending {
        // Made in its map entry from the message.
        explicit Pending(StoredMessage &&message) : stored(std::move(message)) {}
        StoredMessage stored;
        bool inFlight = false;
        size_t onLink = 0;  // bytes it took on the link, while in flight
    };
    // An incoming message waiting for its client.
    struct Waiting {
        std::string service;
        std::string resourcePath;
        bool wantsClientAck = false;
        int64_t seq = 0;  // the store's number for this one message under its identifier
    };
    using PendingEntry = std::map<std::string, Pending>::value_type;
    // ~priority, seq: the store numbers every message apart, so the key
    // alone tells messages apart; the entries point into pending_.
    using ReadyKey = std::pair<int64_t, int64_t>;
    using ExpiryKey = std::pair<double, int64_t>;  // expires, seq

    // ~ orders as a minus would, and holds every priority an integer does.
    static ReadyKey readyKey(const StoredMessage &m) { return {~m.priority, m.seq}; }
    static ExpiryKey expiryKey(const StoredMessage &m) { return {m.expires, m.seq}; }
    void track(StoredMessage stored);
    // False when nothing is pending under the identifier.
    bool finish(const std::string &id, int64_t code);
    void untrack(const std::string &id);
    void pump();
    // Pumps now, or, while more work waits right behind (sends read
    // together, the frames of one read), once after it: what that work
    // makes sendable leaves in one write. Queued only then, as a block
    // queued from another thread's turn wakes a worker to run it.
    void pumpAfterWork();
    bool sendable(const StoredMessage &m) const;
    void armExpiry();
    void expire();
    void handleMessage(const Value &frame, const Bytes &body);
    void handleAck(const Value &frame);
    void handleAcks(const Value &frame);
    void handleDelivered(const Value &frame);
    void sendAck(const std::string &id, int64_t code);
    // added: this message's record (and its file, when it has one) is in
    // the batch now finishing, and goes if that batch is lost.
    void ackWhenKept(const std::string &id, bool delivered, bool added, std::string resourcePath = {},
                     int64_t seq = 0);
    void sendOnceKept(const Value &frame);
    // The same for an acknowledgement: those of one commit leave in one frame.
    void ackOnceKept(const std::string &id, int64_t code);
    void writeKeptAfterCallbacks();
    // After a frame went to the peer: one it carried held nothing more back.
    void heldCarried();

    const std::string device_;
    RelayStore &store_;
    const std::shared_ptr<dispatch::Queue> queue_;
    LinkPeerDelegate &delegate_;
    const std::string incomingFolder_;

    std::shared_ptr<LinkConnection> connection_;
    bool cloud_ = false;
    bool peerAsleep_ = false;
    bool takesAtOnce_ = false;

    std::map<std::string, Pending> pending_;
    std::map<std::string, Waiting> waiting_;
    std::map<ReadyKey, PendingEntry *> ready_;
    std::map<ExpiryKey, PendingEntry *> expiries_;
    size_t inFlight_ = 0;
    size_t inFlightBytes_ = 0;
    bool pumpScheduled_ = false;
    // Handling the messages of one "msgs" frame; a pump was asked meanwhile.
    bool inFrameOfMany_ = false;
    bool pumpAfterFrame_ = false;
    // Due with the commit now finishing, not yet written.
    std::vector<std::pair<std::string, int64_t>> keptAcks_;
    Bytes keptFrames_;
    bool keptWriteScheduled_ = false;
    size_t acksAwaitingCommit_ = 0;
    std::shared_ptr<dispatch::TimerSource> ackHoldTimer_;  // made at the first hold
    bool ackHoldArmed_ = false;
    std::shared_ptr<dispatch::TimerSource> expiryTimer_;
    double armedFor_ = 0;
    // What waits for the store holds this weakly: the peer may go first.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Now as Unix seconds.
double unixNow();

}  // namespace platform::relay::link
