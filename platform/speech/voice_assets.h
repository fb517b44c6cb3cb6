#pragma once
// Voice assets from the asset catalogue (catalogfetchd, asset type
// kTTSVoiceAssetType): the voices it knows of, filled into the shared
// TTSVoiceAssetManager with each installed one's folder, their installation
// through the catalogue, and a host's following of installations.
//
// A voice's catalogue entry carries, beside the catalogue's own keys:
//   "VoiceName", "VoiceIdentifier"  strings (at most kTTSMaxVoiceAssetTextBytes)
//   "Languages"                     array of language codes (1 to kTTSMaxVoiceAssetLanguages)
//   "VoiceType"                     2 custom, 3 combined, 4 48 kHz
//   "Gender"                        0 to 2;  "Footprint": 0 to 6
//   "MasteredVersion"               string, optional
// and "_ContentVersion", "_CompatibilityVersion" as numbers, optional.
// The installed asset's folder holds the voice's files.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/speech/speech_framework.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::speech {

inline constexpr const char *kTTSVoiceAssetType = "com.ovrin.FetchAsset.VoiceServices.Voice";
// The catalogue's clients name themselves in their requests.
inline constexpr const char *kTTSVoiceAssetClientName = "speech";
inline constexpr size_t kTTSMaxVoiceAssetTextBytes = 256;
inline constexpr size_t kTTSMaxVoiceAssetLanguages = 16;

inline constexpr const char *kTTSVoiceAssetErrorDomain = "TTSVoiceAssetErrorDomain";
enum TTSVoiceAssetError : int64_t {
    kTTSVoiceAssetErrorNotFound = 1,      // the catalogue knows no voice of that identifier
    kTTSVoiceAssetErrorNotStarted = 2,    // the download could not be asked for
    kTTSVoiceAssetErrorNotInstalled = 3,  // the download ended without installing it
};

// The voice a catalogue entry describes; none for an entry that is no voice
// (a key missing, of the wrong kind or out of bounds).
std::shared_ptr<TTSVoiceAsset> TTSVoiceAssetFromCatalogAttributes(const Value &attributes);

class TTSVoiceAssetCatalog {
  public:
    using Completion = std::function<void(const std::optional<Error> &error)>;

    // Fills the shared manager with the voices of the catalogue's local
    // information. False with the error when the catalogue cannot be asked;
    // the manager then keeps what it had.
    static bool reload(Error *error = nullptr);

    // Installs the voice with that identifier. The completion runs once, on
    // another thread: with none once the voice is installed (this process's
    // manager reloaded and kTTSVoiceResourceInstalledNotification posted;
    // at once, without either, when it already was), else with the error
    // (the catalogue's own when it could not be asked).
    static void installVoiceAssetWithIdentifier(const std::string &identifier, Completion completion);

    // Reloads now and after each kTTSVoiceResourceInstalledNotification,
    // one reload at a time, for as long as the returned object lives.
    static std::shared_ptr<void> follow();
};

}  // namespace platform::speech
