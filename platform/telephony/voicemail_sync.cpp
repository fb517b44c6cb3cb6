/*
 * Carries voicemail changes through a companion sync session in both directions. Outgoing records
 * are queued, offered to the session one at a time and turned into binary property lists; incoming
 * bytes are checked against size limits, decoded into records and handed to the delegate. The
 * queue, the position in it and the delegate pointer share one mutex, which is released before the
 * session's callback or the delegate is called, so either may call back into the manager.
 */
#include "platform/telephony/voicemail_sync.h"

#include <charconv>

#include "platform/value/plist.h"

namespace platform::telephony {

using companionsync::SYChangeType;

namespace {

// These keys are added to the record's dictionary for the sync bytes alone; voicemailWithMessage
// does not read them.
constexpr const char *kHasBodyKey = "hasBody";
constexpr const char *kBodyNumberKey = "bodyNumber";
constexpr const char *kRecordingKey = "recording";
constexpr const char *kDescriptionKey = "description";

// A missing or mistyped value passes, because decoding turns it into an empty field anyway. The
// limit is in bytes, and a text of exactly that size fits.
bool textFits(const Value &message, const char *key, size_t limit) {
    const Value *v = message.get(key);
    return !v || !v->isString() || v->asString()->size() <= limit;
}

}  // namespace

// The decimal form matches what the apply step parses back for deletions; a change with no record
// gives "0".
std::string TPHVMSyncChange::objectIdentifier() const { return std::to_string(record_ ? record_->identifier : 0); }

std::optional<Bytes> TPHVMEncodeVoicemail(const TPHVoicemail &record) {
    Value::Dictionary d;
    record.attachToNbxObject(d);
    // True only when the record both claims a body and holds one. A body held without the claim is
    // still written below, but the decoder then ignores it.
    d[kHasBodyKey] = Value(record.hasVoicemailBody && record.voicemailBody.has_value());
    if (record.voicemailBody) {
        d[kBodyNumberKey] = Value(record.voicemailBody->voicemailNumber);
        d[kRecordingKey] = Value(record.voicemailBody->voicemailRecording);
    }
    if (!record.voicemailDescription.empty()) d[kDescriptionKey] = Value(record.voicemailDescription);
    return plist::serialize(Value(std::move(d)), plist::Format::Binary);
}

// Returns null for the whole record when any limit is broken, rather than cutting a field short.
// The total size is checked before parsing, so oversized input costs no parsing work.
std::shared_ptr<TPHVoicemail> TPHVMDecodeVoicemail(const Bytes &data) {
    if (data.size() > kMaxVoicemailChangeBytes) return nullptr;
    auto parsed = plist::parse(data);
    if (!parsed || !parsed->isDictionary()) return nullptr;
    const Value &m = *parsed;
    for (const char *key : {kVoicemailKeySender, kVoicemailKeyCallbackNumber, kVoicemailKeyDataPath, kDescriptionKey})
        if (!textFits(m, key, kMaxVoicemailTextBytes)) return nullptr;
    if (!textFits(m, kVoicemailKeyTranscript, kMaxVoicemailTranscriptBytes)) return nullptr;
    auto record = TPHVoicemail::voicemailWithMessage(m);
    if (const Value *d = m.get(kDescriptionKey); d && d->isString()) record->voicemailDescription = d->stringValue();
    const Value *has = m.get(kHasBodyKey);
    // A body that is announced must come with recording data within its limit, or the record is
    // refused; without the announcement the record decodes with no body.
    if (has && has->boolValue()) {
        const Value *recording = m.get(kRecordingKey);
        if (!recording || !recording->isData() || recording->asData()->size() > kMaxVoicemailRecordingBytes)
            return nullptr;
        const Value *number = m.get(kBodyNumberKey);
        record->hasVoicemailBody = true;
        // A missing or mistyped body number falls back to the number of the record itself.
        record->voicemailBody =
            TPHVoicemailBody{number && number->isNumber() ? number->intValue() : record->voicemailNumber,
                             *recording->asData()};
    }
    return record;
}

void TPHVMSyncSessionManager::setVmSessionDelegate(const std::shared_ptr<TPHVMSessionDelegate> &delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

// Only a weak reference is stored, so the result is null once the delegate is gone. The strong
// pointer returned keeps it alive during the caller's use of it.
std::shared_ptr<TPHVMSessionDelegate> TPHVMSyncSessionManager::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

// Null records are skipped. The lock is held for the whole batch, so batches from two threads do
// not interleave.
void TPHVMSyncSessionManager::enqueueVoicemailsWithChangeType(const std::vector<std::shared_ptr<TPHVoicemail>> &records,
                                                              SYChangeType type) {
    std::lock_guard lock(mutex_);
    for (const auto &r : records)
        if (r) outgoing_.push_back(std::make_shared<TPHVMSyncChange>(type, r));
}

int64_t TPHVMSyncSessionManager::syncSessionEnqueueChangesError(const std::shared_ptr<companionsync::SYSession> &,
                                                                const companionsync::SYEnqueue &enqueue, Error *) {
    std::unique_lock lock(mutex_);
    while (next_ < outgoing_.size()) {
        // Copied out of the queue because another thread may append, and so move the elements,
        // while the lock is released.
        auto change = outgoing_[next_];
        lock.unlock();
        const bool taken = enqueue(change);
        lock.lock();
        // The position moves on only after a change is taken. With three queued and the second
        // refused, next_ stays at 1 and the following call offers the second again.
        if (!taken) return companionsync::SYChangeEnqueueMore;
        ++next_;
    }
    return companionsync::SYChangeEnqueueDone;
}

void TPHVMSyncSessionManager::syncSessionApplyChangesCompletion(
    const std::shared_ptr<companionsync::SYSession> &session,
    const std::vector<std::shared_ptr<companionsync::SYChange>> &changes, companionsync::SYApplyCompletion completion) {
    std::vector<std::shared_ptr<TPHVMSyncChange>> out;
    for (const auto &c : changes) {
        if (auto vm = std::dynamic_pointer_cast<TPHVMSyncChange>(c)) {
            out.push_back(std::move(vm));
        } else if (c && c->changeType() == companionsync::SYChangeTypeDelete) {
            // A deletion without bytes names the record by its identifier.
            const std::string id = c->objectIdentifier();
            int64_t identifier = 0;
            auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), identifier);
            // The whole identifier must be a number: "42" gives 42, while "42a", an empty string
            // or a value too large for 64 bits drops the deletion.
            if (ec != std::errc() || end != id.data() + id.size()) continue;
            auto record = std::make_shared<TPHVoicemail>();
            record->identifier = identifier;
            out.push_back(std::make_shared<TPHVMSyncChange>(companionsync::SYChangeTypeDelete, record));
        }
    }
    auto d = delegate();
    // With nobody to apply the changes, the session is told they failed instead of being left
    // waiting.
    if (!d) return completion(false, std::nullopt);
    d->syncSessionApplyChangesCompletion(session, out, std::move(completion));
}

bool TPHVMSyncSessionManager::syncSessionResetDataStoreWithError(const std::shared_ptr<companionsync::SYSession> &session,
                                                                 Error *error) {
    auto d = delegate();
    return d ? d->syncSessionResetDataStoreWithError(session, error) : false;
}

void TPHVMSyncSessionManager::syncSessionDidEndWithError(const std::shared_ptr<companionsync::SYSession> &session,
                                                         const std::optional<Error> &error) {
    // The queue is emptied when a sending session ends, with or without an error; the end of a
    // receiving one leaves waiting changes alone. The lock ends with this block, so the delegate
    // may queue new records from its own handler.
    if (session && session->isSending()) {
        std::lock_guard lock(mutex_);
        outgoing_.clear();
        next_ = 0;
    }
    if (auto d = delegate()) d->syncSessionDidEndWithError(session, error);
}

std::optional<Bytes> TPHVMSyncSessionManager::dataFromChange(const std::shared_ptr<companionsync::SYChange> &change) {
    auto vm = std::dynamic_pointer_cast<TPHVMSyncChange>(change);
    if (!vm || !vm->voicemail()) return std::nullopt;
    return TPHVMEncodeVoicemail(*vm->voicemail());
}

// The change type comes from the caller, as the bytes hold the record alone. Bytes that fail to
// decode give null.
std::shared_ptr<companionsync::SYChange> TPHVMSyncSessionManager::changeFromDataOfType(const Bytes &data,
                                                                                      SYChangeType type) {
    auto record = TPHVMDecodeVoicemail(data);
    if (!record) return nullptr;
    return std::make_shared<TPHVMSyncChange>(type, std::move(record));
}

}  // namespace platform::telephony
