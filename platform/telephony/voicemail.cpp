/*
 * Turns a voicemail record into its dictionary form and back, and prints it for logs. Writing goes
 * through attachToNbxObject, which asNbxObject wraps around an empty dictionary; reading goes
 * through voicemailWithMessage, which checks the type of each value before taking it. A transcript
 * crosses as bare text, so its voicemail number is rebuilt from the record's own.
 */
#include "platform/telephony/voicemail.h"

#include "platform/base/format.h"

namespace platform::telephony {

namespace {

// Gives 0 for a missing key and for a value that is not a number, so a caller cannot tell either
// from a stored 0.
int64_t integer(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->isNumber() ? v->intValue() : 0;
}

std::string text(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->isString() ? v->stringValue() : std::string();
}

}  // namespace

// Writes into the caller's dictionary: the record's keys are overwritten and unrelated ones stay,
// which lets the sync encoder add its own beside them.
void TPHVoicemail::attachToNbxObject(Value::Dictionary &message) const {
    message[kVoicemailKeyNumber] = Value(voicemailNumber);
    message[kVoicemailKeyIdentifier] = Value(identifier);
    message[kVoicemailKeyRemoteUID] = Value(remoteUID);
    message[kVoicemailKeyDate] = Value(date);
    message[kVoicemailKeySender] = Value(sender);
    message[kVoicemailKeyCallbackNumber] = Value(callbackNumber);
    message[kVoicemailKeyDuration] = Value(static_cast<int64_t>(duration));
    message[kVoicemailKeyDataPath] = Value(dataPath);
    message[kVoicemailKeyFlags] = Value(static_cast<int64_t>(flags));
    // Without a transcript the key is erased, so a dictionary used before does not keep the text
    // of an earlier record.
    if (voicemailTranscript)
        message[kVoicemailKeyTranscript] = Value(voicemailTranscript->transcriptionString);
    else
        message.erase(kVoicemailKeyTranscript);
}

Value TPHVoicemail::asNbxObject() const {
    Value::Dictionary d;
    attachToNbxObject(d);
    return Value(std::move(d));
}

// Never returns null: a message that is not a dictionary gives a record with its default fields.
std::shared_ptr<TPHVoicemail> TPHVoicemail::voicemailWithMessage(const Value &message) {
    auto v = std::make_shared<TPHVoicemail>();
    if (!message.isDictionary()) return v;
    v->voicemailNumber = integer(message, kVoicemailKeyNumber);
    v->identifier = integer(message, kVoicemailKeyIdentifier);
    v->remoteUID = integer(message, kVoicemailKeyRemoteUID);
    // Read as a real number here, since the integer helper would lose the fraction of a second.
    if (const Value *d = message.get(kVoicemailKeyDate); d && d->isNumber()) v->date = d->realValue();
    v->sender = text(message, kVoicemailKeySender);
    v->callbackNumber = text(message, kVoicemailKeyCallbackNumber);
    v->duration = static_cast<int32_t>(integer(message, kVoicemailKeyDuration));
    v->dataPath = text(message, kVoicemailKeyDataPath);
    v->flags = static_cast<int32_t>(integer(message, kVoicemailKeyFlags));
    // Needs voicemailNumber to be set already. An empty string still makes a transcript that is
    // present, unlike a missing key.
    if (const Value *t = message.get(kVoicemailKeyTranscript); t && t->isString())
        v->voicemailTranscript = TPHVoicemailTranscript{v->voicemailNumber, t->stringValue()};
    return v;
}

std::string TPHVoicemail::description() const {
    return platform::format("<voicemail number=%lld identifier=%lld date=%f duration=%d flags=%d transcript=%s>",
                            static_cast<long long>(voicemailNumber), static_cast<long long>(identifier), date,
                            duration, flags, voicemailTranscript ? "yes" : "no");
}

// The recording appears as its size in bytes alone; body=0 stands for no body as well as for an
// empty recording.
std::string TPHVoicemail::debugDescription() const {
    return platform::format("<voicemail number=%lld identifier=%lld remoteUID=%lld date=%f sender=%s callback=%s "
                            "duration=%d path=%s flags=%d transcript=%s body=%zu>",
                            static_cast<long long>(voicemailNumber), static_cast<long long>(identifier),
                            static_cast<long long>(remoteUID), date, sender, callbackNumber, duration, dataPath,
                            flags, voicemailTranscript ? voicemailTranscript->transcriptionString : std::string(),
                            voicemailBody ? voicemailBody->voicemailRecording.size() : size_t(0));
}

}  // namespace platform::telephony
