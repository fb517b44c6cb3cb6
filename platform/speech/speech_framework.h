#pragma once
// The speech framework: the voice, channel and request objects a speech
// service is handed, the voice assets and their manager, and the
// framework's helpers a service calls (rate and volume conversion, log
// options, the thread registry, the voice-installed notification, the
// built-in resource folders).
//
// A request tells its owner of progress through the observer it was given
// (TTSSpeechRequestObserver); the service calls the request, the request
// calls the observer. Positions are UTF-16 units.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"

namespace platform::speech {

using runtime::Id;

// The framework's error domain; speech services report their codes in it.
inline constexpr const char *kTTSErrorDomain = "TTSErrorDomain";

// Archived with its fields (keyed archives, secure coding).
class TTSSpeechVoice : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(TTSSpeechVoice, runtime::QFObject)
    std::string description() const override;
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;

    std::optional<std::string> name;
    std::optional<std::string> identifier;
    std::optional<std::string> language;
    int64_t gender = 0;     // 1 male, 2 female
    int64_t footprint = 0;  // 1 compact, 2 premium, ...
    bool canBeDownloaded = false;
    std::optional<std::string> nonCombinedVoiceIdentifier;
    std::weak_ptr<runtime::QFObject> service;
};

class TTSSpeechChannel : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTSSpeechChannel, runtime::QFObject)
    static std::shared_ptr<TTSSpeechChannel> initWithVoice(std::shared_ptr<TTSSpeechVoice> voice);
    std::shared_ptr<TTSSpeechVoice> voice;
};

// One output channel of the route a request may name.
struct TTSAudioSessionChannel {
    std::string owningPortUID;
    uint32_t channelNumber = 0;
    bool operator==(const TTSAudioSessionChannel &) const = default;
};

struct TTSRange {
    int64_t location = 0;
    int64_t length = 0;
    bool operator==(const TTSRange &) const = default;
};

// Text with attributes over ranges of UTF-16 units; runs may overlap.
class TTSAttributedString : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTSAttributedString, runtime::QFObject)
    struct Run {
        TTSRange range;
        std::map<std::string, std::string> attributes;
    };
    std::u16string string;
    std::vector<Run> runs;
};

// The attribute that marks a run of text as one class of text for the
// engine (a name, a number, a word to keep whole).
inline constexpr const char *kTTSSpeechTextClassAttribute = "TTSSpeechTextClass";

// The text with every stretch of units bearing the attribute enclosed in
// the bracket text, once before and once after the stretch (adjacent or
// overlapping runs make one stretch). None when a run lies outside the text.
// bracketsAt, when given, receives where each bracket begins in the result.
std::optional<std::u16string> TTSCreateStringByBracketingAttributeWithString(
    const TTSAttributedString &text, const std::string &attribute, const std::u16string &bracket,
    std::vector<int64_t> *bracketsAt = nullptr);

// What a request's owner hears. Each may be empty.
struct TTSSpeechRequestObserver {
    std::function<void()> didStart;
    std::function<void(int64_t mark, TTSRange range)> mark;
    std::function<void()> didPause;
    std::function<void()> didContinue;
    std::function<void(bool success, std::optional<std::string> phonemes, std::optional<Error> error)> didStop;
};

class TTSSpeechRequest : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTSSpeechRequest, runtime::QFObject)
    static std::shared_ptr<TTSSpeechRequest> initWithSpeechChannel(std::shared_ptr<TTSSpeechChannel> channel);
    std::string description() const override;

    std::shared_ptr<TTSSpeechChannel> speechChannel;
    std::optional<std::u16string> text;
    std::shared_ptr<TTSAttributedString> attributedText;  // spoken in place of text when set
    std::optional<std::string> outputPath;          // a path of this host (the service checks it)
    std::optional<std::string> languageCode;
    float rate = 1.0f;  // multiples of the normal rate
    float pitch = 1.0f;
    float volume = 1.0f;
    bool useRegnalStyleRate = false;
    int64_t vocalizerFootprint = 1;
    int64_t vocalizerGender = 0;
    bool maintainsInput = false;
    bool audioSessionIDIsValid = false;
    uint32_t audioSessionID = 0;
    uint32_t audioQueueFlags = 0;
    bool useVoiceBooster = false;
    std::optional<std::vector<TTSAudioSessionChannel>> channels;

    void setObserver(TTSSpeechRequestObserver observer);

    // Called by the service, on any of its threads.
    void speechRequestDidStartForService(const Id &service);
    void speechRequestMarkDidStartForRangeForService(int64_t mark, TTSRange range, const Id &service);
    void speechRequestDidPauseForService(const Id &service);
    void speechRequestDidContinueForService(const Id &service);
    void speechRequestDidStopWithSuccessPhonemesSpokenForServiceError(bool success,
                                                                      const std::optional<std::string> &phonemes,
                                                                      const Id &service,
                                                                      const std::optional<Error> &error);

  private:
    TTSSpeechRequestObserver observer();
    std::mutex mutex_;
    TTSSpeechRequestObserver observer_;
};

// A voice asset: voice data installed, or to be installed, beside the
// built-in voices.
class TTSVoiceAsset : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTSVoiceAsset, runtime::QFObject)
    std::string description() const override;

    std::optional<std::string> name;
    std::optional<std::string> identifier;
    std::vector<std::string> languages;
    int64_t gender = 0;
    int64_t footprint = 0;
    int64_t voiceType = 0;
    bool isInstalled = false;
    bool isBuiltInVoice = false;
    std::optional<std::string> masteredVersion;
    std::optional<std::string> contentVersion;
    int64_t compatibilityVersion = 0;
};

// Resources to load into an engine: file name → MIME type, in a folder.
class TTSVoiceResourceAsset : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTSVoiceResourceAsset, runtime::QFObject)
    std::vector<std::pair<std::string, std::string>> resourceList;
    std::optional<std::string> searchPathURL;  // a host path
};

// The voice assets: those a host or test adds, and those of the asset
// catalogue (platform_speech_assets fills them in; not installed ones too,
// without a folder).
class TTSVoiceAssetManager {
  public:
    static TTSVoiceAssetManager &sharedInstance();

    // Replies before it returns.
    void getCustomVoiceAssetsLocalOnlyLanguageVoiceTypeReply(
        bool localOnly, const std::string &language, int64_t voiceType,
        const std::function<void(const std::vector<std::shared_ptr<TTSVoiceAsset>> &)> &reply);
    // The folder of an installed asset matching the settings, and the asset.
    std::optional<std::string> resourcePathForLanguageGenderFootprintVoiceNameVoiceTypeOutAsset(
        const std::string &language, int64_t gender, int64_t footprint, const std::optional<std::string> &voiceName,
        int64_t voiceType, std::shared_ptr<TTSVoiceAsset> *outAsset);
    std::shared_ptr<TTSVoiceResourceAsset> voiceResourceAssetForLanguageLocalOnly(const std::string &language,
                                                                                  bool localOnly);

    void addAsset(std::shared_ptr<TTSVoiceAsset> asset, std::string folder);
    // Replaces the catalogue's assets (each with its folder, empty when not
    // installed); the added ones stay.
    void setCatalogAssets(std::vector<std::pair<std::shared_ptr<TTSVoiceAsset>, std::string>> assets);
    void addResourceAsset(std::string language, std::shared_ptr<TTSVoiceResourceAsset> asset);
    void removeAll();

  private:
    struct Installed {
        std::shared_ptr<TTSVoiceAsset> asset;
        std::string folder;
        bool fromCatalog = false;
    };
    std::mutex mutex_;
    std::vector<Installed> assets_;
    std::vector<std::pair<std::string, std::shared_ptr<TTSVoiceResourceAsset>>> resources_;
};

// Posted on the system-wide notification center when a voice asset is
// installed.
inline constexpr const char *kTTSVoiceResourceInstalledNotification = "com.ovrin.speech.voice-resource-installed";

// The built-in voices' folder of a language (a host path) and the language
// code it resolved to; none when none is installed.
struct TTSBuiltInResourceDirectory {
    std::string path;
    std::string languageCode;
};
std::optional<TTSBuiltInResourceDirectory> TTSGetLocalizedBuiltInResourceDirectory(const std::string &language,
                                                                                   int64_t engineFootprint);
// The folder every built-in voice lies under, a host path.
std::string TTSBuiltInSpeechResourcesDirectory();

// The engine's rate scale (multiples of normal) for a request's rate; the
// alternative switch selects the alternative scale, the same here.
float TTSSpeechConvertRate(float rate, bool alternative);
// The request's volume as the service applies it (0 to 1).
float TTSSpeechModulateVolume(float volume);
// The hardware sample rate the speech route runs at.
double TTSPreferredHardwareSampleRate();
// Bit 0: log request texts (debug level only).
uint32_t TTSSpeechActiveLogOptions();
void TTSSpeechSetActiveLogOptions(uint32_t options);
// Raises the calling thread's scheduling priority as far as the process may.
bool TTSSpeechRaiseThreadPriority();

// The thread registry: a speech thread registers a source that the process
// signals to make it end (the handler runs on the thread's run loop), and
// marks it busy while it speaks.
class TTSThreadRegistrySource {
  public:
    TTSThreadRegistrySource(std::function<void()> terminate);
    ~TTSThreadRegistrySource();
    void setBusy(bool busy);
    bool busy() const { return busy_; }
    void willTerminate();
    void invalidate();
    // The thread calls this when it runs its loop.
    void attachToCurrentRunLoop();

  private:
    std::function<void()> terminate_;
    std::atomic<bool> busy_{false};
    std::shared_ptr<void> source_;
};
// Tells every registered speech thread to end.
void TTSThreadRegistryTerminateAll();

// What a speech service offers the framework. The controls return at once;
// results come through the request's callbacks or the reply.
class TTSSpeechService {
  public:
    virtual ~TTSSpeechService() = default;
    virtual void startSpeechRequest(const std::shared_ptr<TTSSpeechRequest> &request) = 0;
    virtual void pauseSpeechRequestAtMark(const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark) = 0;
    virtual void continueSpeechRequest(const std::shared_ptr<TTSSpeechRequest> &request) = 0;
    virtual void stopSpeechRequestAtMark(const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark) = 0;
    virtual void getSpeechIsActiveReply(std::function<void(bool)> reply) = 0;
    virtual void getSpeechIsActiveForRequestReply(const std::shared_ptr<TTSSpeechRequest> &request,
                                                  std::function<void(bool)> reply) = 0;
    virtual void getVoicesForLanguageReply(
        const std::string &language, std::function<void(std::vector<std::shared_ptr<TTSSpeechVoice>>)> reply) = 0;
    virtual bool isVoiceValid(const std::shared_ptr<TTSSpeechVoice> &voice) = 0;
};

}  // namespace platform::speech
