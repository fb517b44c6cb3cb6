#pragma once
// The rules of the phone's alert contents on the wrist: which missed-call
// or voicemail alert gets which actions, header and page; the voicemail
// record a visual-voicemail bulletin stands for and where its audio goes;
// the transcript with its unsure words blanked; and the message action's
// address.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/telephony/voicemail.h"
#include "platform/ui/graphics.h"
#include "platform/value/value.h"

namespace telephony {

inline constexpr const char *kContextContactInfo = "contactInfo";
inline constexpr const char *kContextVoicemailDuration = "voicemailDuration";
inline constexpr const char *PHLastTabTypeKey = "PHLastTabTypeKey";
inline constexpr int64_t PHCorePairenClientID = 11;
inline constexpr const char *PHCorePairenBundleIdentifier = "com.ovrin.CallsApp";
// The audio a voicemail alert may write, unless its setting says otherwise.
inline constexpr size_t kTPHDefaultMaxVoicemailAudioBytes = 10 * 1024 * 1024;

enum class TPHAlertAction { ReturnCall, ReturnVidoraAudioCall, MessageBack };

// What one section subtype gets.
struct TPHAlertSubtype {
    std::vector<TPHAlertAction> actions;  // for a voicemail: only when it is a visual one
    std::optional<std::string> subtitleKey, launchURL;  // none: no custom info
    int64_t tab = 2;                                     // the phone app's page to hand over to
    std::optional<int64_t> assistantService;
};
TPHAlertSubtype TPHAlertSubtypeInfo(int64_t subtype);

// A subtype-3 bulletin whose record identifier starts with "voicemail".
bool TPHIsVisualVoicemail(int64_t subtype, const std::string &recordID);
// The last word of the record identifier (split at single spaces), read as
// a number the way strtoll reads one: 0 without leading digits.
int64_t TPHVoicemailNumberFromRecordID(const std::string &recordID);

// The record a visual voicemail stands for; none for any other bulletin.
std::shared_ptr<platform::telephony::TPHVoicemail> TPHVoicemailRecordForBulletin(int64_t subtype,
                                                                              const std::string &recordID,
                                                                              const platform::Value &context,
                                                                              bool hasTranscription);
// Writes the audio whole to the record's own "%lld.amr" under the voicemail
// folder, at most maxBytes; false (logged) when it is larger, the path is
// not the record's, or the write fails.
bool TPHWriteVoicemailAudio(const platform::telephony::TPHVoicemail &record, const platform::Bytes &audio,
                            size_t maxBytes = kTPHDefaultMaxVoicemailAudioBytes);

struct TPHTranscriptSegment {
    int64_t confidenceRating = 0;
    // In UTF-16 units of the transcription string.
    int64_t location = 0, length = 0;
};

// Each unsure segment (rating 1) becomes an underlined run of as many
// no-break spaces joined by word joiners; ranges are those of the original
// text. A segment whose range falls outside the text, or starts before the
// end of one already blanked, is skipped.
std::shared_ptr<platform::ui::QFAttributedString> PHVoicemailFormatTranscript(
    const std::string &transcription, const std::vector<TPHTranscriptSegment> &segments);

// "sms:" with the contact information percent-encoded as its path.
std::string TPHMessageBackURL(const std::string &contactInfo);

}  // namespace telephony
