#pragma once
// What one side of the link keeps until the other side has it: an SQLite
// database under the data root holding
//   - outgoing messages, until the peer acknowledges (or refuses) them or
//     they time out;
//   - incoming messages, until a local client takes them, and after that
//     their identifiers (for a week), so a message the peer sends again
//     after a reconnection is acknowledged but not delivered twice;
//   - outcomes of sends (and client acknowledgements) until a client has
//     heard them;
//   - messages delivered to the peer that wait for its client's
//     acknowledgement;
//   - an identity drawn when the file is made: outcome numbers are unique
//     under it.
// Each table is one B-tree keyed by what finds its rows, and the database
// runs in write-ahead mode: a commit survives the process being killed. One
// store is used from one serial queue.
//
// Writes are grouped into batches, one transaction and one commit each. A
// store with a commit queue commits a batch on that queue once the commit
// delay has passed since its first write (as the first write or Batch scope
// after it ends, or, on a queue gone quiet, in a block a quarter later),
// so that writes nobody waits for share a commit; one somebody waits for
// (commitSoon) is committed at once, or at the end of the outermost Batch
// scope when made inside one. Without a
// commit queue every write (or outermost scope) commits before it returns.
// A commit somebody waits for is put off only while the owner says more work
// waits on the commit queue right behind the current block (setCommitTiming):
// writes made meanwhile (sends read together, or arriving while the last
// commit ran) then share it, one transaction for all, and each waiter hears
// as it ends.
// What may happen only once a write is durable — acknowledging a message to
// its sender, telling a client its send is kept — waits with whenDurable().
//
// With a commit queue the store can apply and commit its writes on a thread
// of its own, so that a busy owner's queue pays for a write little more than
// taking its arguments: a write joins the open batch as an operation, a
// commit hands the batch over whole (one transaction, one COMMIT), and the
// writes made while it commits gather into the next, which goes once the
// owner has heard the first is done. Its waiters then run on the commit
// queue, in order. A commit due while the thread has nothing and no other
// work waits on the queue (setCommitTiming) is made on the queue itself: the
// queue would only wait, and be woken for the answer. A write that cannot be
// applied loses its batch: every waiter of it hears the code, and nothing
// else changes. Writes therefore answer as if they applied (what refuses
// them is known before: pending identifiers to the owner, duplicates of
// incoming messages to the store, from the batches not yet committed and a
// reading connection of its own); commit() itself still waits and tells. A
// read first waits until every write made before it is applied.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/relay/link/link_frame.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

struct sqlite3;

namespace platform::sqlite {
class BackgroundCheckpoint;
}

namespace platform::relay::link {

// Delivery flags of an outgoing message.
enum OutgoingFlags : uint32_t {
    kOutgoingRequireBluetooth = 1u << 0,
    kOutgoingAllowCloud = 1u << 1,
    kOutgoingEnforceRemoteTimeout = 1u << 2,
};

struct StoredMessage {
    int64_t seq = 0;          // order of arrival in the store
    std::string device;       // the peer it goes to or came from
    LinkMessage message;      // a resource's body stays in resourcePath
    // The message's frame as a binary property list, when the caller has it
    // already (the store then keeps these bytes instead of encoding again).
    Bytes encodedFrame;
    std::string resourcePath; // a file the relay made, for resources
    int64_t priority = 0;
    std::string queueOne;
    double accepted = 0;      // Unix time
    double expires = 0;       // Unix time
    uint32_t flags = 0;
    // In this process only, never stored: the local client that sent it,
    // whom its owner tells of the outcome.
    std::weak_ptr<void> sender;
};

struct StoredOutcome {
    int64_t seq = 0;
    std::string service;
    std::string identifier;
    bool delivered = false;   // a client acknowledgement, not a send result
    int64_t code = 0;         // 0: sent
    Value context;
};

class RelayStore {
  public:
    // What the store outlives: the relay's a power cut (its checkpoints sync
    // the disk); a simulated phone's only the end of its process.
    enum class Durability { kPowerCut, kProcessEnd };

    // Opens (creating) the database; null with error when it cannot.
    static std::unique_ptr<RelayStore> open(const std::string &path, Error *error = nullptr,
                                            Durability durability = Durability::kPowerCut);
    ~RelayStore();
    RelayStore(const RelayStore &) = delete;
    RelayStore &operator=(const RelayStore &) = delete;

    const std::string &path() const { return path_; }
    // Drawn when the file was made (or first opened by a relay that keeps
    // one): outcome numbers are unique only under one identity.
    int64_t identity() const { return identity_; }

    // Set once, before the first write.
    void setCommitQueue(std::shared_ptr<dispatch::Queue> queue,
                        std::chrono::nanoseconds delay = std::chrono::nanoseconds::zero());
    // Asked, on the commit queue, when a commit somebody waits for is due:
    // true when other work waits there already, so the commit may run
    // behind it (and take that work's writes along).
    void setCommitTiming(std::function<bool()> workWaits) { workWaits_ = std::move(workWaits); }
    // That answer, for others on the commit queue that would rather do a
    // thing once for all the work now waiting (false without one).
    bool workWaits() const { return workWaits_ && workWaits_(); }
    // Commits the open batch. On failure its writes are gone and false is returned.
    bool commit();
    // Somebody waits for what was written: commit without the delay.
    void commitSoon();
    // Runs done once every write made so far is durable (at once when none
    // waits): with 0, or with the RLYErrorCode of a batch that could not be
    // committed (kRLYErrorNoSpace when the disk is full).
    void whenDurable(std::function<void(int64_t code)> done);
    // Waits until the writes made so far are applied (not yet committed):
    // 0, or the code of the batch that could not take one of them, which is
    // then lost (its waiters hear so first). Without a thread a write that
    // cannot apply says so itself: 0 at once.
    int64_t applied();
    // Runs fn once every whenDurable callback of the batch now finishing has
    // run (at once when none is finishing): what those callbacks gathered
    // can then leave together.
    void afterDurableCallbacks(std::function<void()> fn);
    // Writes not yet handed over to be committed.
    bool hasUncommitted() const { return inBatch_; }

    // Holds the commit of what is written meanwhile until the outermost
    // scope ends; an owner opens one around each piece of work it does.
    class Batch {
      public:
        explicit Batch(RelayStore &store);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

      private:
        RelayStore &store_;
    };

    // A sequence number for a message added later (addOutgoing keeps a
    // message's own when it has one).
    int64_t reserveSequence() { return nextSeq_++; }
    // Fails with kRLYErrorDuplicateIdentifier when the identifier is pending
    // already, kRLYErrorNoSpace when the disk is full.
    bool addOutgoing(StoredMessage &message, Error *error = nullptr);
    bool removeOutgoing(const std::string &id);
    std::optional<StoredMessage> outgoing(const std::string &id);
    // Every pending outgoing message to the device, in arrival order.
    std::vector<StoredMessage> outgoingForDevice(const std::string &device);

    enum class AddResult { Added, Duplicate, NoSpace, Failed };
    // Keeps an incoming message; Duplicate when its identifier is known
    // already (nothing changes then). taken: its client has it already, and
    // the message stays whole in the store (the phone's record of what came).
    AddResult addIncoming(StoredMessage &message, bool taken = false);
    // The client took the message; only its identifier stays.
    bool takeIncoming(const std::string &device, const std::string &id);
    // A message not yet taken (or kept whole).
    std::optional<StoredMessage> incoming(const std::string &device, const std::string &id);
    // Incoming messages waiting for a client: of one service, or (empty) all.
    std::vector<StoredMessage> pendingIncoming(const std::string &service = {});
    // Messages kept whole when taken, after the sequence number, in order
    // (at most limit of them, when given).
    std::vector<StoredMessage> keptIncoming(int64_t after = 0, size_t limit = 0);

    // A send ends: in one transaction the message goes, its outcome is kept
    // until a client has heard it, and (awaitDelivery) the peer client's
    // acknowledgement is awaited. False when that cannot be done: nothing of
    // it is kept, and the batch it joined may be given up with it.
    bool finishOutgoing(const std::string &id, StoredOutcome &outcome, bool awaitDelivery, const std::string &device);
    // The peer's client acknowledged a message: the awaited entry becomes an
    // outcome (service and context filled in); false when none was awaited.
    bool deliveredOutgoing(const std::string &device, const std::string &id, StoredOutcome &outcome);
    // Outcomes not yet heard: of one service, or (empty) all.
    std::vector<StoredOutcome> outcomes(const std::string &service = {});
    std::optional<StoredOutcome> outcome(int64_t seq);
    bool removeOutcome(int64_t seq);
    // Only an outcome of the service; false when there is none.
    bool removeOutcome(int64_t seq, const std::string &service);
    // Every one of the numbers that is an outcome of the service.
    void removeOutcomes(std::vector<int64_t> seqs, const std::string &service);

    // Drops every message, outcome and remembered identifier of the device.
    bool forgetDevice(const std::string &device);
    // Forgets identifiers of messages taken before the time (Unix seconds).
    void pruneSeen(double olderThan);
    // The files the messages held here name; nothing when they cannot be read.
    std::optional<std::set<std::string>> resourceFiles();

  private:
    struct Statements;
    struct CommitGate;
    class Write;
    struct Worker;
    RelayStore(std::string path, sqlite3 *db);
    bool exec(const char *sql);
    // The statements of body apply together or not at all, inside the batch.
    bool together(const std::function<bool()> &body);
    bool insertOutcome(StoredOutcome &outcome);
    AddResult addIncomingLater(StoredMessage &message, bool taken);
    bool beginBatch();
    void wrote();
    void checkBatch();
    // A statement of a write that must apply whole failed after others of
    // it did: the batch is rolled back and its waiters hear so.
    void loseBatch();
    void scheduleCommit();
    void commitUrgent();
    void scheduleUrgentCommit();
    void finishBatch(int64_t code);
    void runDurable(std::vector<std::function<void(int64_t)>> &done, int64_t code);
    // Commits here (without a thread) or hands the batch to the thread.
    bool startCommit();
    bool commitHere();
    // The open batch's writes to the thread; commit: and its COMMIT.
    void handOver(bool commit);
    // Waits until the thread has applied everything handed to it.
    void settle();
    // Before a read: what was written before it applied.
    void readable();
    // Runs the waiters of the batches the thread has finished, in order.
    void completeBatches();
    void runWorker();
    bool commitInline();

    std::string path_;
    Durability durability_ = Durability::kPowerCut;
    sqlite3 *db_ = nullptr;
    int64_t nextSeq_ = 1;
    int64_t nextOutcomeSeq_ = 1;
    int64_t identity_ = 0;
    std::unique_ptr<Statements> st_;

    std::shared_ptr<dispatch::Queue> commitQueue_;
    std::chrono::nanoseconds commitDelay_{0};
    std::shared_ptr<CommitGate> gate_;
    std::shared_ptr<dispatch::TimerSource> commitTimer_;  // armed while commitScheduled_
    dispatch::MonotonicTime commitDue_{};                 // the commit delay's end
    std::unique_ptr<sqlite::BackgroundCheckpoint> checkpoint_;
    bool inBatch_ = false;
    bool commitScheduled_ = false;
    bool urgentScheduled_ = false;
    std::function<bool()> workWaits_;
    bool urgent_ = false;
    int scopes_ = 0;
    std::vector<std::function<void(int64_t)>> durable_;
    int finishing_ = 0;  // finishBatch calls running (a callback may commit again)
    std::vector<std::function<void()>> afterDurable_;
    std::unique_ptr<Worker> worker_;  // with a commit queue
};

}  // namespace platform::relay::link
