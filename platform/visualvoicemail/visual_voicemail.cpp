/*
 * Converts visual-voicemail messages to and from bytes. A message is a property-list dictionary
 * with optional audio and an optional transcript, and the transcript is itself a keyed archive
 * stored as data inside it. Reading therefore takes two steps: createWithData splits the message
 * into its parts, and unarchiveTranscriptWithData later decodes the transcript bytes through the
 * initWithCoder methods. Both check the size of the input before decoding it.
 */
#include "platform/visualvoicemail/visual_voicemail.h"

#include "platform/runtime/boxes.h"
#include "platform/value/plist.h"

namespace platform::visualvoicemail {

using runtime::QFArray;

namespace {

Error failure(int64_t code, std::string why) { return Error::make(kVVErrorDomain, code, std::move(why)); }

}  // namespace

// The two classes that travel in a keyed archive declare secure coding; VVMessage is built from a
// property list and declares no protocol.
PLATFORM_RUNTIME_REGISTER(VVTranscriptSegment) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(VVTranscript) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(VVMessage) {}

// The keys are the stored format: they must match those in initWithCoder, and renaming one would
// make existing archives unreadable. The range is flattened into two integers.
void VVTranscriptSegment::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeInt64ForKey(confidenceRating_, "confidenceRating");
    coder.encodeInt64ForKey(substringRange_.location, "location");
    coder.encodeInt64ForKey(substringRange_.length, "length");
}

bool VVTranscriptSegment::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    confidenceRating_ = coder.decodeInt64ForKey("confidenceRating");
    substringRange_ = {coder.decodeInt64ForKey("location"), coder.decodeInt64ForKey("length")};
    // The coder keeps its error, so one check after the reads covers all three.
    return !coder.error();
}

void VVTranscript::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeInt64ForKey(confidenceRating_, "confidenceRating");
    coder.encodeStringForKey(transcriptionString_, "transcriptionString");
    // The array object holds generic object pointers, so the typed segment pointers are copied
    // into a vector of those first.
    std::vector<runtime::Id> items(segments_.begin(), segments_.end());
    coder.encodeObjectForKey(std::make_shared<QFArray>(std::move(items)), "segments");
}

bool VVTranscript::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    confidenceRating_ = coder.decodeInt64ForKey("confidenceRating");
    transcriptionString_ = coder.decodeStringForKey("transcriptionString").value_or("");
    // Both classes are listed because the allowed set has to cover the array and the segments in
    // it.
    auto list = runtime::cast<QFArray>(
        coder.decodeObjectOfClassesForKey({QFArray::runtimeClass(), VVTranscriptSegment::runtimeClass()}, "segments"));
    // The error has to be checked before the null list: a null list after an error means bad data,
    // while a null list without one means a transcript with no segments.
    if (coder.error()) return false;
    segments_.clear();
    if (!list) return true;
    // Exactly kVVMaxSegments is still accepted. The check comes before the loop, so an oversized
    // list is refused without copying any of it.
    if (list->count() > kVVMaxSegments) return false;
    for (const auto &item : list->objects()) {
        auto segment = runtime::cast<VVTranscriptSegment>(item);
        // The allowed classes apply to the elements as well, so a nested array can get through
        // decoding and has to be caught here.
        if (!segment) return false;  // an array inside the array
        segments_.push_back(std::move(segment));
    }
    return true;
}

std::shared_ptr<VVTranscript> VVTranscript::unarchiveTranscriptWithData(std::span<const uint8_t> data, Error *error) {
    if (data.size() > kVVMaxTranscriptionBytes) {
        setError(error, failure(kVVErrorTooLarge, "the transcript is larger than it may be"));
        return nullptr;
    }
    return archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<VVTranscript>(data, error);
}

// On failure the result is null and error is set, either by the parser or here. Unknown keys are
// ignored.
std::shared_ptr<VVMessage> VVMessage::createWithData(std::span<const uint8_t> data, Error *error) {
    if (data.size() > kVVMaxMessageBytes) {
        setError(error, failure(kVVErrorTooLarge, "the message is larger than it may be"));
        return nullptr;
    }
    auto value = plist::parse(data, error);
    if (!value) return nullptr;
    if (!value->isDictionary()) {
        setError(error, failure(kVVErrorMalformed, "the message is no dictionary"));
        return nullptr;
    }
    auto message = std::make_shared<VVMessage>();
    // A missing key is fine, but a present one must hold data. get returns a pointer even for a
    // stored null, so a null value is refused like a string.
    if (const Value *audio = value->get("audio")) {
        if (!audio->asData()) {
            setError(error, failure(kVVErrorMalformed, "the message's audio is no data"));
            return nullptr;
        }
        // The bytes are copied, as value is destroyed when this function returns.
        message->audio_ = VVMessageAudio{*audio->asData()};
    }
    if (const Value *transcript = value->get("transcriptionData")) {
        if (!transcript->asData()) {
            setError(error, failure(kVVErrorMalformed, "the message's transcription is no data"));
            return nullptr;
        }
        // The transcript stays archived here, so damaged transcript bytes do not stop the message
        // from loading; they show up only when the transcript is unarchived.
        message->transcript_ = VVMessageTranscript{*transcript->asData()};
    }
    return message;
}

std::optional<Bytes> VVMessageDataWithAudioTranscript(const std::optional<Bytes> &audio,
                                                      const std::shared_ptr<VVTranscript> &transcript) {
    Value message = Value::dictionary();
    // Audio that is present but empty still writes the key and reads back as empty audio, unlike
    // std::nullopt, which leaves it out.
    if (audio) message.set("audio", *audio);
    if (transcript) {
        auto archived = archive::QFKeyedArchiver::archivedDataWithRootObject(transcript);
        // A transcript that cannot be archived fails the whole call, so the caller never gets a
        // message that has silently lost it.
        if (!archived) return std::nullopt;
        message.set("transcriptionData", std::move(*archived));
    }
    return plist::serialize(message, plist::Format::Binary);
}

}  // namespace platform::visualvoicemail
