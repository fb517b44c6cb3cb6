#pragma once
// The phone's side of a companion-sync service, for the simulated phone: it
// accepts or refuses the wrist's sessions, keeps what they bring (the bytes
// of each change, as they came), and sends changes or a reset of its own.
// Its store and the sessions it saw can be read back.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/companionsync/sy_service.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::phonesim {

class SimulatedPhone;

// A change as the phone keeps it: its type, object identifier and bytes.
struct RawChange {
    int64_t type = companionsync::SYChangeTypeAdd;
    std::string object;
    Bytes data;
    Value toValue() const;
    static RawChange fromValue(const Value &v);
};

struct SyncSessionRecord {
    std::string identifier;
    bool sending = false;
    bool reset = false;
    std::string state;  // "finished", "cancelled", "failed"
    int64_t errorCode = 0;
    std::string errorDomain;
    Value meta;  // the session metadata the sender gave
    Value toValue() const;
};

class SyncPeer : public std::enable_shared_from_this<SyncPeer> {
  public:
    static std::shared_ptr<SyncPeer> create(const std::shared_ptr<SimulatedPhone> &phone, const std::string &service,
                                            bool master, const std::string &folder);
    ~SyncPeer();

    void setAcceptsSessions(bool accept);
    // Refuses the wrist's sessions with this code of the sync error domain
    // (0: the refusal of setAcceptsSessions, or none).
    void setRefuseCode(int64_t code);
    // Sends the changes in a session of its own, after those of earlier
    // sends not yet taken by a session; a reset replaces those and is sent
    // as a reset session.
    void send(std::vector<RawChange> changes, bool reset);
    // Asks the wrist for a reset (a slave) or starts one (a master).
    void requestReset();

    std::vector<RawChange> stored() const;
    std::vector<SyncSessionRecord> sessions() const;
    const std::shared_ptr<companionsync::SYService> &service() const { return service_; }

    struct Delegate;

  private:
    void save();

    std::string name_;
    std::string path_;
    std::shared_ptr<companionsync::SYService> service_;
    std::shared_ptr<Delegate> delegate_;
    std::shared_ptr<dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    bool accept_ = true;
    int64_t refuseCode_ = 0;
    std::vector<RawChange> stored_;
    std::vector<RawChange> outgoing_;
    bool outgoingReset_ = false;
    uint64_t outgoingGeneration_ = 0;  // one more at each reset, which replaces what waited
    std::vector<SyncSessionRecord> sessions_;
};

}  // namespace platform::phonesim
