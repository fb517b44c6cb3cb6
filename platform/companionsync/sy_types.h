#pragma once
// Companion sync: the changes a session carries, the serializer that turns
// them into bytes, change types and the framework's error codes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::companionsync {

inline constexpr const char *SYErrorDomain = "com.ovrin.companionsync.error";

// Error codes in SYErrorDomain. A session that ends with one marked
// retryable may simply be tried again later.
enum SYErrorCode : int64_t {
    SYErrorNotPaired = 1001,            // no paired device to sync with
    SYErrorDeviceUnavailable = 1002,    // retryable: the peer cannot be reached now
    SYErrorSendFailed = 1003,           // retryable: a session message could not be sent
    SYErrorTransportFailed = 1004,      // retryable: the relay failed underneath
    SYErrorPeerBusy = 1005,             // retryable: the peer is in another session or not resumed
    SYErrorSessionRefused = 2006,       // retryable: the peer's delegate refused the session
    SYErrorTimeout = 2007,              // retryable: no answer within the per-message time-out
    SYErrorCancelled = 2008,            // cancelled by a delegate
    SYErrorSessionInterrupted = 2011,   // retryable: the peer ended the session midway
    SYErrorApplyFailed = 2015,          // retryable: the peer could not apply a batch
    SYErrorPeerRestarted = 2016,        // retryable: the peer lost the session (it restarted)
    SYErrorMalformedMessage = 2020,     // a session message that does not decode
    SYErrorLostCollision = 2023,        // both sides started a session; the other one won
};

enum SYChangeType : int64_t {
    SYChangeTypeAdd = 1,
    SYChangeTypeUpdate = 2,
    SYChangeTypeDelete = 3,
};

// A change a session carries. Classes of the subsystems implement it.
class SYChange {
  public:
    virtual ~SYChange() = default;
    virtual std::string objectIdentifier() const = 0;
    virtual std::string sequencer() const { return {}; }
    virtual SYChangeType changeType() const = 0;
};

// An object the store synchronises, named by its sync identifier.
class SYObject {
  public:
    virtual ~SYObject() = default;
    virtual std::string syncId() const = 0;
};

// The framework's own record of a deleted object: it travels without bytes
// of the serializer's.
class SYDeletedObject : public SYChange, public SYObject {
  public:
    explicit SYDeletedObject(std::string syncId) : syncId_(std::move(syncId)) {}
    std::string syncId() const override { return syncId_; }
    std::string objectIdentifier() const override { return syncId_; }
    SYChangeType changeType() const override { return SYChangeTypeDelete; }

  private:
    std::string syncId_;
};

// Turns changes into bytes and back; a session uses the one it is given.
class SYSerializer {
  public:
    virtual ~SYSerializer() = default;
    virtual std::optional<Bytes> dataFromChange(const std::shared_ptr<SYChange> &change) = 0;
    virtual std::shared_ptr<SYChange> changeFromDataOfType(const Bytes &data, SYChangeType type) = 0;
    virtual std::optional<Bytes> dataWithSYObject(const std::shared_ptr<SYObject> &) { return std::nullopt; }
    virtual std::shared_ptr<SYObject> SYObjectWithData(const Bytes &) { return nullptr; }
    virtual std::optional<Bytes> encodeSYChangeForBackwardCompatibilityProtocolVersion(
        const std::shared_ptr<SYChange> &change, int64_t) {
        return dataFromChange(change);
    }
    virtual std::shared_ptr<SYChange> decodeChangeDataFromProtocolVersionOfType(const Bytes &data, int64_t,
                                                                              SYChangeType type) {
        return changeFromDataOfType(data, type);
    }
};

// What syncSession:enqueueChanges:error: returns.
inline constexpr int64_t SYChangeEnqueueMore = 1;    // the enqueue closure took no more; call again
inline constexpr int64_t SYChangeEnqueueDone = 2;    // every change is handed over
inline constexpr int64_t SYChangeEnqueueCancel = 3;  // cancel the session

}  // namespace platform::companionsync
