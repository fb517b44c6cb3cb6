// The speech server's voices: the engine's voices of a language and the
// installed assets of each kind, their identifiers, and the description of
// the voice a request's settings name.

#include <algorithm>
#include <cstdio>

#include "accessibility/services/speech/speech_log.h"
#include "accessibility/services/speech/speech_server.h"
#include "accessibility/services/speech/speech_server_private.h"
#include "accessibility/services/speech/vocalizer_engine.h"
#include "accessibility/services/speech/voice_catalogue.h"

namespace accessibility {
namespace {

namespace speech = platform::speech;

// Erases each "-ml" and searches again from the start, so one that forms when the halves close up
// goes too: "a-m-mll" becomes "a-ml", then "a". Every pass shortens the name by three characters,
// so the loop ends.
std::string withoutMl(std::string name) {
    for (size_t at; (at = name.find("-ml")) != std::string::npos;) name.erase(at, 3);
    return name;
}

// Matches the whole code exactly: an asset listing only "en-US" does not serve "en".
bool hasLanguage(const TTSVoiceAsset &asset, const std::string &language) {
    return std::find(asset.languages.begin(), asset.languages.end(), language) != asset.languages.end();
}

// Filters the manager's answer again here, dropping null entries, assets not installed and those
// that don't list the language. The callers can therefore dereference every entry unchecked.
std::vector<std::shared_ptr<TTSVoiceAsset>> installedAssets(const std::string &language, int64_t voiceType) {
    std::vector<std::shared_ptr<TTSVoiceAsset>> kept;
    // The callback fills a local by reference and the loop below reads it straight away, so this
    // depends on the reply having run before the call returns. A reply arriving later would write
    // to a dead variable.
    speech::TTSVoiceAssetManager::sharedInstance().getCustomVoiceAssetsLocalOnlyLanguageVoiceTypeReply(
        true, language, voiceType, [&kept](const auto &assets) { kept = assets; });
    std::vector<std::shared_ptr<TTSVoiceAsset>> out;
    for (const auto &a : kept)
        if (a && a->isInstalled && hasLanguage(*a, language)) out.push_back(a);
    return out;
}

// Fills what the asset-backed kinds have in common. The voice's name and canBeDownloaded are left
// to the caller, since they differ by kind.
std::shared_ptr<TTSTennorSpeechVoice> voiceFromAsset(const TTSVoiceAsset &asset, const std::string &language,
                                                     int64_t voiceType, int64_t footprint, const std::string &nameIn,
                                                     const std::shared_ptr<TTSSpeechServer> &server) {
    auto v = std::make_shared<TTSTennorSpeechVoice>();
    // The voice carries the asset's first listed language, while the identifier below is built
    // from the language asked for. With an asset listing "en-GB", "en-US" and a request for
    // "en-US", the voice says "en-GB".
    v->language = asset.languages.empty() ? language : asset.languages.front();
    v->setVoiceType(voiceType);
    v->gender = asset.gender;
    v->footprint = footprint;
    v->service = server;
    // The identifier call gets a pointer to this local copy of the name, and nothing is read back
    // from it into the voice.
    std::optional<std::string> identifier, name = nameIn;
    tennorVoiceIdentifierFootprintVoiceTypeGenderVoiceIdVoiceName(language, static_cast<int>(footprint),
                                                                  static_cast<int>(voiceType),
                                                                  static_cast<int>(asset.gender), &identifier, &name);
    v->identifier = identifier;
    return v;
}

}  // namespace

// Holds the server lock to the end, so the engine class set up here is still the one whose names
// are read. No value means that the engine could not be initialised or that no names were filled
// in; callers treat both alike.
std::optional<std::vector<std::string>> TTSSpeechServerCopyVoiceNamesForLanguage(const std::string &language,
                                                                                 int voiceType) {
    std::unique_lock lock(TTSSpeechServerLock());
    // While a request is spoken the engine class stays: its instance is in
    // use outside the lock. A request about to end is waited for a little;
    // when the thread is idle its instance is closed if the class must be
    // made anew, and the next request opens another.
    const bool speaking = !TTSSpeechServerWaitUntilNotSpeaking(lock, 2.0);
    // Fetched after the wait, so it is the context as it stands when the engine is set up. It may
    // be null, in which case no instance is handed over.
    TTSSpeechActiveContext *active = TTSSpeechServerActiveContext();
    const VE_STATUS status = TTSVocalizerInitialize(language, "", !speaking, active ? &active->instance : nullptr, false,
                                                    voiceType, 0, 0, std::nullopt);
    if (status != 0) {
        char text[160];
        std::snprintf(text, sizeof text, "Speech: Error (hex)%x (int)%d at %s:%d\n", status, static_cast<int>(status),
                      "TTSSpeechServer", __LINE__);
        speechLogger().error("%s", std::string(text));
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> names;
    TTSVocalizerCopyAvailableVoiceNames(&names);
    return names;
}

void TTSSpeechServer::getVoicesForLanguageReply(const std::string &language,
                                               std::function<void(std::vector<std::shared_ptr<TTSSpeechVoice>>)> reply) {
    // Without a reply the engine is left untouched. Otherwise the reply runs once, before this
    // returns, with an empty list if the engine failed; the call can block while a request is
    // being spoken.
    if (!reply) return;
    std::vector<std::shared_ptr<TTSSpeechVoice>> voices;
    _handleLoadingSystemVoicesLanguageCode(voices, language);
    reply(std::move(voices));
}

void TTSSpeechServer::_handleLoadingSystemVoicesLanguageCode(std::vector<std::shared_ptr<TTSSpeechVoice>> &voices,
                                                            const std::string &language) {
    const auto names = TTSSpeechServerCopyVoiceNamesForLanguage(language, kTTSVoiceTypeSystem);
    if (!names) return;
    // One identifier for all of them: the first name's.
    std::optional<std::string> identifier;
    tennorVoiceIdentifierFootprintVoiceTypeGenderVoiceIdVoiceName(language, 1, kTTSVoiceTypeSystem, 0, &identifier,
                                                                  nullptr);
    // The voices made here differ only in name: two engine names give two voices with the same
    // identifier, so the identifier alone cannot tell them apart.
    for (const auto &name : *names) {
        auto v = std::make_shared<TTSTennorSpeechVoice>();
        v->name = name;
        v->language = language;
        v->footprint = 1;
        v->identifier = identifier;
        v->setVoiceType(kTTSVoiceTypeSystem);
        // Needs the server to be owned by a shared_ptr already; shared_from_this throws otherwise.
        // The other loaders rely on this as well.
        v->service = shared_from_this();
        v->setOverrideDefault(true);
        v->canBeDownloaded = false;
        voices.push_back(v);
    }
}

void TTSSpeechServer::_handleLoadingCombinedVoicesLanguageCode(std::vector<std::shared_ptr<TTSSpeechVoice>> &voices,
                                                              const std::string &language) {
    auto self = std::static_pointer_cast<TTSSpeechServer>(shared_from_this());
    for (const auto &asset : installedAssets(language, kTTSVoiceTypeCombined)) {
        const std::string full = asset->name.value_or("");
        // Each asset is offered in both footprints, whatever its own footprint says, so two assets
        // give four voices.
        for (int64_t footprint : {1, 2}) {
            auto v = voiceFromAsset(*asset, language, kTTSVoiceTypeCombined, footprint, full, self);
            // The identifier is built from the full name, and only the name shown loses its "-ml".
            // An asset without a name gives an empty name here, not an absent one.
            v->name = withoutMl(full);
            v->nonCombinedVoiceIdentifier = asset->identifier;
            v->canBeDownloaded = true;
            voices.push_back(v);
        }
    }
}

void TTSSpeechServer::_handleLoadingCustomVoicesLanguageCode(std::vector<std::shared_ptr<TTSSpeechVoice>> &voices,
                                                            const std::string &language) {
    auto self = std::static_pointer_cast<TTSSpeechServer>(shared_from_this());
    for (const auto &asset : installedAssets(language, kTTSVoiceTypeCustom)) {
        // Unlike the combined voices, these keep the asset's own footprint, and the identifier
        // call gets an empty name.
        auto v = voiceFromAsset(*asset, language, kTTSVoiceTypeCustom, asset->footprint, "", self);
        v->name = asset->name;
        v->canBeDownloaded = asset->footprint == 2;
        voices.push_back(v);
    }
}

void TTSSpeechServer::_handleLoadingWyvrelVoicesLanguageCode(std::vector<std::shared_ptr<TTSSpeechVoice>> &voices,
                                                            const std::string &language) {
    auto self = std::static_pointer_cast<TTSSpeechServer>(shared_from_this());
    // Follows the same steps as the custom voices apart from the kind, so a change to one loader
    // usually concerns the other.
    for (const auto &asset : installedAssets(language, kTTSVoiceTypeWyvrel)) {
        auto v = voiceFromAsset(*asset, language, kTTSVoiceTypeWyvrel, asset->footprint, "", self);
        v->name = asset->name;
        v->canBeDownloaded = asset->footprint == 2;
        voices.push_back(v);
    }
}

bool TTSSpeechServer::isVoiceValid(const std::shared_ptr<TTSSpeechVoice> &voice) {
    // The qualifier is required: inside the class the plain name finds this member, which hides
    // the namespace's function taking an identifier.
    return voice && voice->identifier && accessibility::isVoiceValid(*voice->identifier);
}

// Tries installed assets first, then the built-in directory. Completion, if given, runs once
// before this returns.
void TTSSpeechServerGetVoiceInfoForSettings(const std::string &language, int64_t footprint, int64_t gender,
                                            int64_t voiceType, const std::optional<std::string> &voiceName,
                                            const std::function<void(std::shared_ptr<TTSVoiceAsset>)> &completion) {
    std::shared_ptr<TTSVoiceAsset> asset;
    // Only the pair of footprint 1 and voice type 1 skips the asset search; footprint 2 with type
    // 1, for instance, still searches.
    if (!(footprint == 1 && voiceType == 1)) {
        std::shared_ptr<TTSVoiceAsset> found;
        // Success without an asset counts as not found and falls through to the built-in voice.
        if (speech::TTSVoiceAssetManager::sharedInstance().resourcePathForLanguageGenderFootprintVoiceNameVoiceTypeOutAsset(
                language, gender, footprint, voiceName, voiceType, &found) &&
            found) {
            if (completion) completion(found);
            return;
        }
    }
    // Gender and voice name play no part from here on: name, gender and language all follow the
    // directory's language code, which may differ from the one requested.
    if (const auto directory = speech::TTSGetLocalizedBuiltInResourceDirectory(language, footprint)) {
        asset = std::make_shared<TTSVoiceAsset>();
        asset->name = _TTSDefaultVoiceNameForLanguage(directory->languageCode);
        asset->languages = {directory->languageCode};
        asset->gender = _TTSDefaultVoiceGenderForLanguage(directory->languageCode);
        const std::string base = speech::TTSBuiltInSpeechResourcesDirectory();
        // Tests whether the path starts with the base directory. The added slash keeps siblings
        // out: with base "/a/res", "/a/res/en" gives 1 and "/a/res2/en" gives 2. The footprint
        // reported thus comes from where the directory lies, not from the argument.
        asset->footprint = directory->path.rfind(base + "/", 0) == 0 ? 1 : 2;
        asset->isInstalled = true;
        asset->isBuiltInVoice = true;
        asset->compatibilityVersion = 0;
    }
    if (completion) completion(asset);
}

}  // namespace accessibility
