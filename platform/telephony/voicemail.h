#pragma once
// The telephony framework's voicemail record: one voicemail the paired
// phone mirrors to the wrist, with its flags, its transcript and, as it
// arrives from the phone, its recording. The voicemail service and its
// clients pass it in its dictionary form; the voicemail sync in the bytes of
// voicemail_sync.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::telephony {

// Flag bits.
inline constexpr int32_t kVoicemailFlagRead = 1;
inline constexpr int32_t kVoicemailFlagDataAvailable = 2;  // the recording is on the device
inline constexpr int32_t kVoicemailFlagHidden = 4;
inline constexpr int32_t kVoicemailFlagTrashed = 8;

struct TPHVoicemailTranscript {
    int64_t voicemailNumber = 0;
    std::string transcriptionString;
    bool operator==(const TPHVoicemailTranscript &) const = default;
};

struct TPHVoicemailBody {
    int64_t voicemailNumber = 0;
    Bytes voicemailRecording;
    bool operator==(const TPHVoicemailBody &) const = default;
};

class TPHVoicemail {
  public:
    int64_t voicemailNumber = 0;
    int64_t identifier = 0;
    int64_t remoteUID = 0;
    double date = 0;
    std::string sender;
    std::string callbackNumber;
    int32_t duration = 0;
    std::string dataPath;
    int32_t flags = 0;
    std::optional<TPHVoicemailTranscript> voicemailTranscript;

    // Only on records from the phone.
    bool hasVoicemailBody = false;
    std::optional<TPHVoicemailBody> voicemailBody;
    std::string voicemailDescription;

    bool operator==(const TPHVoicemail &) const = default;

    // Writes every field of the record (the body and description stay out).
    void attachToNbxObject(Value::Dictionary &message) const;
    Value asNbxObject() const;
    // Missing or mistyped keys give empty or zero fields.
    static std::shared_ptr<TPHVoicemail> voicemailWithMessage(const Value &message);

    // Without the caller, number or transcript: those belong in debug records only.
    std::string description() const;
    // Everything, for debug records.
    std::string debugDescription() const;
};

// The keys of the dictionary form.
inline constexpr const char *kVoicemailKeyNumber = "vmNumber";
inline constexpr const char *kVoicemailKeyIdentifier = "vmIdentifier";
inline constexpr const char *kVoicemailKeyRemoteUID = "vmRemoteUID";
inline constexpr const char *kVoicemailKeyDate = "vmDate";
inline constexpr const char *kVoicemailKeySender = "vmSender";
inline constexpr const char *kVoicemailKeyCallbackNumber = "vmCallbackNumber";
inline constexpr const char *kVoicemailKeyDuration = "vmDuration";
inline constexpr const char *kVoicemailKeyDataPath = "vmDataPath";
inline constexpr const char *kVoicemailKeyFlags = "vmFlags";
inline constexpr const char *kVoicemailKeyTranscript = "vmTranscript";

}  // namespace platform::telephony
