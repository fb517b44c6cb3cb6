#pragma once
// Companion sync: sessions of batched changes between a store on the wrist
// and its counterpart on the paired phone, over the messaging relay. A
// service has a name (a relay service), a priority and a role (the master
// store's side starts reset syncs; a slave asks the master for one).
//
// setHasChangesAvailable and setNeedsResetSync ask for a sending session;
// the service starts it when it is resumed, paired and idle, and asks its
// delegate (service:startSession:error:). The session's delegate then hands
// over changes through syncSession:enqueueChanges:error:, which the service
// encodes with the session's serializer and sends in batches, each
// acknowledged by the peer. On the receiving side the peer's delegate
// accepts the session, resets its store first for a reset sync
// (syncSession:resetDataStoreWithError:), and applies each batch
// (syncSession:applyChanges:completion:). Either side ends with
// syncSession:didEndWithError: and service:sessionEnded:error:. A
// per-message time-out bounds every wait for the peer.
//
// A request that no session has satisfied yet is kept in the pairing's data
// store and asked for again after a restart. A master's first session with
// a phone paired while it runs, and made the active one, is a reset; one
// paired beside the active phone brings that phone none. Every delegate call runs on the
// delegate's queue; sessions call theirs on their target queue (the same one
// unless set).
//
// On the wire a session is relay dictionaries of the service, each with
// "svc" and "sy" naming the step and "session" its identifier:
//   start {reset, meta, v}        the sender's offer   → accept | refuse {error}
//   batch {seq, changes: [{t (change type), o (object identifier), d (the
//          serializer's bytes; none for a deleted object)}]}   → batchAck {seq, ok, error?}
//   end {error?}                  the sender is done (or either side gives up) → endAck
//   resetRequest                  a slave asks its master for a reset sync
// Every step waits for its answer at most the session's per-message time-out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/companionsync/sy_transport.h"
#include "platform/companionsync/sy_types.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::companionsync {

class SYService;
class SYSession;

using SYEnqueue = std::function<bool(const std::shared_ptr<SYChange> &change)>;
using SYApplyCompletion = std::function<void(bool success, const std::optional<Error> &error)>;

class SYSessionDelegate {
  public:
    virtual ~SYSessionDelegate() = default;
    // A sending session's changes: offer them to enqueue one at a time;
    // return SYChangeEnqueueMore when it refused one, SYChangeEnqueueDone
    // when all are handed over, SYChangeEnqueueCancel to cancel.
    virtual int64_t syncSessionEnqueueChangesError(const std::shared_ptr<SYSession> &, const SYEnqueue &, Error *) {
        return SYChangeEnqueueDone;
    }
    // A receiving session's batch; call completion once, on any thread.
    virtual void syncSessionApplyChangesCompletion(const std::shared_ptr<SYSession> &,
                                                   const std::vector<std::shared_ptr<SYChange>> &,
                                                   SYApplyCompletion completion) {
        completion(false, std::nullopt);
    }
    virtual bool syncSessionResetDataStoreWithError(const std::shared_ptr<SYSession> &, Error *) { return true; }
    virtual void syncSessionDidEndWithError(const std::shared_ptr<SYSession> &, const std::optional<Error> &) {}
    virtual void syncSessionSuccessfullySynced(const std::shared_ptr<SYSession> &,
                                               const std::vector<std::shared_ptr<SYChange>> &) {}
};

class SYServiceDelegate {
  public:
    virtual ~SYServiceDelegate() = default;
    // Accept (true) or refuse the session; a refusal may fill the error.
    virtual bool serviceStartSessionError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &,
                                          Error *) {
        return false;
    }
    virtual void serviceSessionEndedError(const std::shared_ptr<SYService> &, const std::shared_ptr<SYSession> &,
                                          const std::optional<Error> &) {}
    virtual void serviceEncounteredErrorContext(const std::shared_ptr<SYService> &, const Error &, const Value &) {}
    // A session arrives while another runs: the one to keep, or none to refuse the new one.
    virtual std::shared_ptr<SYSession> serviceWillPreferSessionOverSession(const std::shared_ptr<SYService> &,
                                                                          const std::shared_ptr<SYSession> &,
                                                                          const std::shared_ptr<SYSession> &) {
        return nullptr;
    }
    virtual void serviceWillSwitchFromPairingIDToPairingID(const std::shared_ptr<SYService> &, const std::string &,
                                                           const std::string &) {}
    virtual void serviceDidSwitchFromPairingIDToPairingID(const std::shared_ptr<SYService> &, const std::string &,
                                                          const std::string &) {}
    virtual void serviceTargetDeviceProximityChanged(const std::shared_ptr<SYService> &, bool) {}
    virtual void serviceDidPairDevice(const std::shared_ptr<SYService> &) {}
};

enum class SYSessionState { Running, Finished, Cancelled, Failed };

class SYSession : public std::enable_shared_from_this<SYSession> {
  public:
    const std::string &identifier() const { return identifier_; }
    bool isSending() const { return sending_; }
    bool isResetSync() const { return reset_; }
    SYSessionState state() const { return state_; }
    bool wasCancelled() const { return state_ == SYSessionState::Cancelled; }

    void setDelegate(const std::shared_ptr<SYSessionDelegate> &delegate) { delegate_ = delegate; }
    std::shared_ptr<SYSessionDelegate> delegate() const { return delegate_.lock(); }
    void setSerializer(std::shared_ptr<SYSerializer> serializer) { serializer_ = std::move(serializer); }
    const std::shared_ptr<SYSerializer> &serializer() const { return serializer_; }
    void setTargetQueue(std::shared_ptr<dispatch::Queue> queue) { targetQueue_ = std::move(queue); }
    void setPerMessageTimeout(double seconds) { perMessageTimeout_ = seconds; }
    double perMessageTimeout() const { return perMessageTimeout_; }
    // Relay send options for the session's messages.
    void setOptions(Value::Dictionary options) { options_ = std::move(options); }
    const Value::Dictionary &options() const { return options_; }
    // Set by the sender; the receiver reads it.
    void setSessionMetadata(Value metadata) { metadata_ = std::move(metadata); }
    const Value &sessionMetadata() const { return metadata_; }
    // Ends the session as cancelled (on the peer too).
    void cancel();

    std::string description() const;

  private:
    friend class SYService;
    std::string identifier_;
    bool sending_ = false;
    bool reset_ = false;
    SYSessionState state_ = SYSessionState::Running;
    std::weak_ptr<SYSessionDelegate> delegate_;
    std::shared_ptr<SYSerializer> serializer_;
    std::shared_ptr<dispatch::Queue> targetQueue_;
    double perMessageTimeout_ = 120;
    Value::Dictionary options_;
    Value metadata_;
    std::weak_ptr<SYService> service_;
};

class SYService : public std::enable_shared_from_this<SYService> {
  public:
    // Over the messaging relay, under the service's name.
    static std::shared_ptr<SYService> createWithServiceNamePriorityAsMasterStoreOptions(const std::string &name,
                                                                                       int64_t priority, bool master,
                                                                                       const Value::Dictionary &options,
                                                                                       Error *error = nullptr);
    // Over a transport of the caller's.
    static std::shared_ptr<SYService> createWithTransport(std::shared_ptr<SYTransport> transport, const std::string &name,
                                                          int64_t priority, bool master);
    ~SYService();

    const std::string &name() const;
    int64_t priority() const;
    bool isMasterStore() const;

    // Delegate calls run on the queue (held weakly).
    void setDelegateQueue(const std::shared_ptr<SYServiceDelegate> &delegate, std::shared_ptr<dispatch::Queue> queue);
    // False, with SYErrorNotPaired, while no device is paired.
    bool resume(Error *error = nullptr);
    void suspend();
    bool isResumed() const;

    void setHasChangesAvailable();
    void setNeedsResetSync();
    std::shared_ptr<SYSession> currentSession() const;
    bool targetIsInProximity() const;

    // A session's messages time out after its per-message time-out; this
    // is the default given to new sessions.
    void setDefaultPerMessageTimeout(double seconds);

    struct Engine;

  private:
    struct Private {};

  public:
    SYService(Private, std::shared_ptr<Engine> engine);

  private:
    friend class SYSession;
    std::shared_ptr<Engine> e_;
};

}  // namespace platform::companionsync
