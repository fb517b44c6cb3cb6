#pragma once
// What one side of the link keeps until the other side has it: an SQLite
// database under the data root holding
//   - outgoing messages, until the peer acknowledges (or refuses) them or
//     they time out;
//   - incoming messages, until a local client acknowledges them;
//   - the identifiers of every message received in the last week, so a
//     message the peer sends again after a reconnection is acknowledged but
//     not delivered twice;
//   - outcomes of sends (and client acknowledgements) that no client was
//     there to hear, until one opens the service;
//   - messages delivered to the peer that wait for its client's
//     acknowledgement.
// The database runs in write-ahead mode: a commit survives the process
// being killed. One store is used from one serial queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/relay/link/link_frame.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

struct sqlite3;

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
    std::string resourcePath; // a file the relay made, for resources
    int64_t priority = 0;
    std::string queueOne;
    double accepted = 0;      // Unix time
    double expires = 0;       // Unix time
    uint32_t flags = 0;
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
    // Opens (creating) the database; null with error when it cannot.
    static std::unique_ptr<RelayStore> open(const std::string &path, Error *error = nullptr);
    ~RelayStore();
    RelayStore(const RelayStore &) = delete;
    RelayStore &operator=(const RelayStore &) = delete;

    const std::string &path() const { return path_; }

    // Fails with kRLYErrorDuplicateIdentifier when the identifier is pending
    // already, kRLYErrorNoSpace when the disk is full.
    bool addOutgoing(StoredMessage &message, Error *error = nullptr);
    bool removeOutgoing(const std::string &id);
    std::optional<StoredMessage> outgoing(const std::string &id);
    // Every pending outgoing message to the device, in arrival order.
    std::vector<StoredMessage> outgoingForDevice(const std::string &device);

    enum class AddResult { Added, Duplicate, NoSpace, Failed };
    // Keeps an incoming message and remembers its identifier; Duplicate when
    // the identifier was seen before (nothing is stored then).
    AddResult addIncoming(StoredMessage &message);
    bool removeIncoming(const std::string &device, const std::string &id);
    std::optional<StoredMessage> incoming(const std::string &device, const std::string &id);
    // Incoming messages waiting for a client: of one service, or (empty) all.
    std::vector<StoredMessage> pendingIncoming(const std::string &service = {});

    bool addOutcome(StoredOutcome &outcome);
    std::vector<StoredOutcome> outcomes(const std::string &service);
    bool removeOutcome(int64_t seq);

    // Sent messages whose peer client's acknowledgement is awaited.
    bool addAwaitingDelivery(const std::string &device, const std::string &id, const std::string &service,
                             const Value &context);
    // Takes the entry (service and context), or nothing.
    std::optional<std::pair<std::string, Value>> takeAwaitingDelivery(const std::string &device, const std::string &id);

    // Drops every message, outcome and remembered identifier of the device.
    bool forgetDevice(const std::string &device);
    // Forgets received identifiers older than the time (Unix seconds).
    void pruneSeen(double olderThan);

  private:
    struct Statements;
    RelayStore(std::string path, sqlite3 *db);
    bool exec(const char *sql);

    std::string path_;
    sqlite3 *db_ = nullptr;
    std::unique_ptr<Statements> st_;
};

}  // namespace platform::relay::link
