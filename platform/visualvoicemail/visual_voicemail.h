#pragma once
// The visual-voicemail framework's message as the phone hands it to the
// wrist with a voicemail alert: the recording and, when the phone has one,
// the transcript as a keyed archive of a VVTranscript.
//
// A message's data is a binary property list {"audio": data,
// "transcriptionData": data}, both optional. Reading it is bounded
// (kVVMaxMessageBytes in all) and a transcript is read with secure
// decoding, only as VVTranscript, its segments and their texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::visualvoicemail {

inline constexpr size_t kVVMaxMessageBytes = 16 * 1024 * 1024;
// A transcript is text: far less than a recording.
inline constexpr size_t kVVMaxTranscriptionBytes = 1024 * 1024;
inline constexpr size_t kVVMaxSegments = 10000;

inline constexpr const char *kVVErrorDomain = "com.ovrin.platform.visualvoicemail";
enum VVErrorCode : int64_t { kVVErrorMalformed = 1, kVVErrorTooLarge = 2 };

struct VVRange {
    int64_t location = 0, length = 0;
};

class VVTranscriptSegment : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(VVTranscriptSegment, runtime::QFObject)
    VVTranscriptSegment() = default;
    VVTranscriptSegment(int64_t rating, VVRange range) : confidenceRating_(rating), substringRange_(range) {}
    int64_t confidenceRating() const { return confidenceRating_; }
    // In UTF-16 units of the transcription string.
    VVRange substringRange() const { return substringRange_; }
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;

  private:
    int64_t confidenceRating_ = 0;
    VVRange substringRange_;
};

class VVTranscript : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(VVTranscript, runtime::QFObject)
    VVTranscript() = default;
    VVTranscript(int64_t rating, std::string text, std::vector<std::shared_ptr<VVTranscriptSegment>> segments)
        : confidenceRating_(rating), transcriptionString_(std::move(text)), segments_(std::move(segments)) {}
    // 0 none, 1 low, 2 and 3 good enough to show.
    int64_t confidenceRating() const { return confidenceRating_; }
    const std::string &transcriptionString() const { return transcriptionString_; }
    const std::vector<std::shared_ptr<VVTranscriptSegment>> &segments() const { return segments_; }
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;

    // The transcript of an archive, or null (error set): bounded, securely.
    static std::shared_ptr<VVTranscript> unarchiveTranscriptWithData(std::span<const uint8_t> data, Error *error = nullptr);

  private:
    int64_t confidenceRating_ = 0;
    std::string transcriptionString_;
    std::vector<std::shared_ptr<VVTranscriptSegment>> segments_;
};

struct VVMessageAudio {
    Bytes audioData;
};
struct VVMessageTranscript {
    Bytes transcriptionData;
};

class VVMessage : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VVMessage, runtime::QFObject)
    // initWithData: null (error set) for data that is no message.
    static std::shared_ptr<VVMessage> createWithData(std::span<const uint8_t> data, Error *error = nullptr);
    const std::optional<VVMessageAudio> &audio() const { return audio_; }
    const std::optional<VVMessageTranscript> &transcript() const { return transcript_; }

  private:
    std::optional<VVMessageAudio> audio_;
    std::optional<VVMessageTranscript> transcript_;
};

// What the phone's side writes: a message's data from a recording and a
// transcript (either may be missing). None when the transcript does not
// archive.
std::optional<Bytes> VVMessageDataWithAudioTranscript(const std::optional<Bytes> &audio,
                                                      const std::shared_ptr<VVTranscript> &transcript);

}  // namespace platform::visualvoicemail
