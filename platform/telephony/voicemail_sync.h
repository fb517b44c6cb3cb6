#pragma once
// The voicemail sync session manager: the companion-sync side of voicemail
// records. It is each session's delegate and serializer: a sending session
// takes the records enqueued for it with their change types, a receiving
// one hands its decoded changes to the session delegate. The phone
// simulator encodes and decodes with the same serializer.
//
// A change's bytes are a binary property list: the record's dictionary form
// plus "hasBody", "bodyNumber", "recording" and "description". Decoding is
// bounded (kMaxVoicemailRecordingBytes, kMaxVoicemailTranscriptBytes,
// kMaxVoicemailTextBytes); a change beyond them does not decode.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/companionsync/sy_service.h"
#include "platform/companionsync/sy_types.h"
#include "platform/telephony/voicemail.h"

namespace platform::telephony {

inline constexpr size_t kMaxVoicemailRecordingBytes = 4u * 1024 * 1024;
inline constexpr size_t kMaxVoicemailTranscriptBytes = 64u * 1024;
inline constexpr size_t kMaxVoicemailTextBytes = 1024;
inline constexpr size_t kMaxVoicemailChangeBytes = kMaxVoicemailRecordingBytes + 256u * 1024;

// One change: its type and its record.
class TPHVMSyncChange : public companionsync::SYChange {
  public:
    TPHVMSyncChange(companionsync::SYChangeType type, std::shared_ptr<TPHVoicemail> record)
        : type_(type), record_(std::move(record)) {}
    std::string objectIdentifier() const override;
    companionsync::SYChangeType changeType() const override { return type_; }
    const std::shared_ptr<TPHVoicemail> &voicemail() const { return record_; }

  private:
    companionsync::SYChangeType type_;
    std::shared_ptr<TPHVoicemail> record_;
};

std::optional<Bytes> TPHVMEncodeVoicemail(const TPHVoicemail &record);
std::shared_ptr<TPHVoicemail> TPHVMDecodeVoicemail(const Bytes &data);

class TPHVMSessionDelegate {
  public:
    virtual ~TPHVMSessionDelegate() = default;
    // Call completion once.
    virtual void syncSessionApplyChangesCompletion(const std::shared_ptr<companionsync::SYSession> &session,
                                                   const std::vector<std::shared_ptr<TPHVMSyncChange>> &changes,
                                                   companionsync::SYApplyCompletion completion) = 0;
    virtual void syncSessionDidEndWithError(const std::shared_ptr<companionsync::SYSession> &session,
                                            const std::optional<Error> &error) = 0;
    virtual bool syncSessionResetDataStoreWithError(const std::shared_ptr<companionsync::SYSession> &session,
                                                    Error *error) = 0;
};

class TPHVMSyncSessionManager : public companionsync::SYSessionDelegate,
                                public companionsync::SYSerializer,
                                public std::enable_shared_from_this<TPHVMSyncSessionManager> {
  public:
    void setVmSessionDelegate(const std::shared_ptr<TPHVMSessionDelegate> &delegate);
    // Queued for the sending session; cleared when a session ends.
    void enqueueVoicemailsWithChangeType(const std::vector<std::shared_ptr<TPHVoicemail>> &records,
                                         companionsync::SYChangeType type);

    // SYSessionDelegate
    int64_t syncSessionEnqueueChangesError(const std::shared_ptr<companionsync::SYSession> &session,
                                           const companionsync::SYEnqueue &enqueue, Error *error) override;
    void syncSessionApplyChangesCompletion(const std::shared_ptr<companionsync::SYSession> &session,
                                           const std::vector<std::shared_ptr<companionsync::SYChange>> &changes,
                                           companionsync::SYApplyCompletion completion) override;
    bool syncSessionResetDataStoreWithError(const std::shared_ptr<companionsync::SYSession> &session,
                                            Error *error) override;
    void syncSessionDidEndWithError(const std::shared_ptr<companionsync::SYSession> &session,
                                    const std::optional<Error> &error) override;

    // SYSerializer
    std::optional<Bytes> dataFromChange(const std::shared_ptr<companionsync::SYChange> &change) override;
    std::shared_ptr<companionsync::SYChange> changeFromDataOfType(const Bytes &data,
                                                                  companionsync::SYChangeType type) override;

  private:
    std::shared_ptr<TPHVMSessionDelegate> delegate() const;

    mutable std::mutex mutex_;
    std::weak_ptr<TPHVMSessionDelegate> delegate_;
    std::vector<std::shared_ptr<TPHVMSyncChange>> outgoing_;
    size_t next_ = 0;
};

}  // namespace platform::telephony
