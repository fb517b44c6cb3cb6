#include "telephony/alerts/alert_contents.h"

#include <unicode/unistr.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/runtime/boxes.h"

namespace telephony {

using platform::telephony::TPHVoicemail;

namespace {

const platform::log::Handle &alertLog() {
    static const platform::log::Handle handle("com.ovrin.CallsApp", "general");
    return handle;
}

constexpr const char *kVoicemailFolder = "/var/mobile/Library/Voicemail/";

}  // namespace

TPHAlertSubtype TPHAlertSubtypeInfo(int64_t subtype) {
    const std::string missed = "BB_DATAPROVIDER_MISSED_CALL", recents = "vocarra-recents:";
    using A = TPHAlertAction;
    switch (subtype) {
        case 0: return {{A::ReturnCall, A::MessageBack}, missed, recents, 2, 1};
        case 1: return {{A::ReturnVidoraAudioCall, A::MessageBack}, missed, recents, 2, 2};
        case 2: return {{A::ReturnVidoraAudioCall, A::MessageBack}, missed, recents, 2, 3};
        case 3: return {{A::ReturnCall, A::MessageBack}, "PLAYBACK_VOICEMAIL", "vocarra-voicemails:", 5, 1};
        case 4: return {{}, missed, recents, 2, std::nullopt};
        default: return {{}, std::nullopt, std::nullopt, 2, std::nullopt};
    }
}

bool TPHIsVisualVoicemail(int64_t subtype, const std::string &recordID) {
    return subtype == 3 && recordID.rfind("voicemail", 0) == 0;
}

int64_t TPHVoicemailNumberFromRecordID(const std::string &recordID) {
    const size_t space = recordID.rfind(' ');
    const std::string word = space == std::string::npos ? recordID : recordID.substr(space + 1);
    errno = 0;
    const long long n = std::strtoll(word.c_str(), nullptr, 10);
    return int64_t(n);
}

std::shared_ptr<TPHVoicemail> TPHVoicemailRecordForBulletin(int64_t subtype, const std::string &recordID,
                                                            const platform::Value &context, bool hasTranscription) {
    if (!TPHIsVisualVoicemail(subtype, recordID)) return nullptr;
    const int64_t number = TPHVoicemailNumberFromRecordID(recordID);
    const platform::Value *contact = context.get(kContextContactInfo);
    const platform::Value *duration = context.get(kContextVoicemailDuration);
    auto record = std::make_shared<TPHVoicemail>();
    record->callbackNumber = contact && contact->isString() ? contact->stringValue() : std::string();
    record->dataPath = platform::format("%s%lld.amr", kVoicemailFolder, (long long)number);
    record->date = 0;
    // A duration past what the record holds saturates.
    const double seconds = duration ? duration->realValue() : 0;
    // Not a number is no duration.
    record->duration = seconds >= 2147483647.0 ? 2147483647 : !(seconds > 0) ? 0 : int32_t(seconds);
    record->flags = platform::telephony::kVoicemailFlagDataAvailable;
    record->identifier = number;
    record->remoteUID = number;
    record->sender = record->callbackNumber;
    record->voicemailNumber = number;
    if (hasTranscription) record->voicemailTranscript = platform::telephony::TPHVoicemailTranscript{number, {}};
    return record;
}

bool TPHWriteVoicemailAudio(const TPHVoicemail &record, const platform::Bytes &audio, size_t maxBytes) {
    // Only the record's own recording, directly in the folder.
    const std::string expected = platform::format("%s%lld.amr", kVoicemailFolder, (long long)record.voicemailNumber);
    if (record.dataPath != expected) {
        alertLog().error("writing out voicemailBody: <private> is not the voicemail's own recording");
        return false;
    }
    if (audio.size() > maxBytes) {
        alertLog().error("writing out voicemailBody: %zu bytes, more than %zu", audio.size(), maxBytes);
        return false;
    }
    const std::string path = platform::paths::resolve(record.dataPath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!platform::paths::writeFileWhole(path, std::string_view(reinterpret_cast<const char *>(audio.data()), audio.size()),
                                         0600)) {
        alertLog().error("writing out voicemailBody %s failed", record.dataPath);
        return false;
    }
    return true;
}

std::shared_ptr<platform::ui::QFAttributedString> PHVoicemailFormatTranscript(
    const std::string &transcription, const std::vector<TPHTranscriptSegment> &segments) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(transcription);
    const int64_t original = text.length();
    struct Blank {
        int32_t start, length;
    };
    std::vector<Blank> blanks;
    int64_t shift = 0, end = 0;
    for (const auto &segment : segments) {
        if (segment.confidenceRating != 1) continue;
        const int64_t location = segment.location, length = segment.length;
        // Ranges are those of the text before any replacement.
        if (location < 0 || length <= 0 || length > original || location > original - length) continue;
        // The shift holds only past what was replaced: a range reaching back
        // into it would blank the blanks again.
        if (location < end) continue;
        end = location + length;
        icu::UnicodeString blank;
        for (int64_t i = 0; i < length; ++i) {
            if (i) blank.append(char16_t(0x2060));
            blank.append(char16_t(0x00A0));
        }
        const int32_t at = int32_t(location - shift);
        text.replace(at, int32_t(length), blank);
        blanks.push_back({at, blank.length()});
        shift += length - (2 * length - 1);
    }
    std::string out;
    text.toUTF8String(out);
    auto result = std::make_shared<platform::ui::QFAttributedString>(out);
    // The attributed text counts in UTF-8 bytes.
    for (const auto &b : blanks) {
        std::string before, run;
        text.tempSubString(0, b.start).toUTF8String(before);
        text.tempSubString(b.start, b.length).toUTF8String(run);
        result->addAttributeValueRange(platform::ui::QFUnderlineStyleAttributeName,
                                       std::make_shared<platform::runtime::QFNumber>(
                                           int64_t(platform::ui::QFUnderlineStyleSingle)),
                                       before.size(), run.size());
    }
    return result;
}

std::string TPHMessageBackURL(const std::string &contactInfo) {
    // The path keeps what a path may hold unescaped; everything else, "/"
    // among it, is escaped so the address cannot grow parts of its own.
    static const char *kHex = "0123456789ABCDEF";
    std::string out = "sms:";
    for (unsigned char c : contactInfo) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '@') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace telephony
