#pragma once
// TTSSpeechServer: the speech bundle's service. Requests queue and are
// spoken one at a time on one speech thread with its own run loop: the
// engine is prepared for the request's voice, the text rewritten by the
// stored rules, synthesised into pooled playback buffers (and a WAVE file
// when the request names one), and word marks scheduled on the word-mark
// timer for when the word is heard. Pause, continue and stop apply at once
// (mark 0) or at the next word (mark 1). Every accepted request hears of its
// end exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/services/speech/tts_timer.h"
#include "platform/runtime/runtime.h"
#include "platform/speech/speech_framework.h"

namespace accessibility {

using platform::speech::TTSSpeechRequest;
using platform::speech::TTSSpeechVoice;
using platform::speech::TTSVoiceAsset;

// Speech error codes of the server.
inline constexpr int kTTSErrorAttributedText = -4001;
inline constexpr int kTTSErrorStopped = -4002;
inline constexpr int kTTSErrorPlayback = -4005;

// The bundle's voice: the framework's voice with its kind and whether it is
// its kind's default.
class TTSTennorSpeechVoice : public TTSSpeechVoice {
  public:
    PLATFORM_RUNTIME_CLASS(TTSTennorSpeechVoice, TTSSpeechVoice)
    static bool supportsSecureCoding() { return true; }
    bool isCombinedFootprint() const { return _voiceType == 3; }
    bool isDefault() const { return _overrideDefault; }
    int64_t voiceType() const { return _voiceType; }
    void setVoiceType(int64_t type) { _voiceType = type; }
    bool overrideDefault() const { return _overrideDefault; }
    void setOverrideDefault(bool flag) { _overrideDefault = flag; }
    std::shared_ptr<TTSTennorSpeechVoice> copy() const { return std::make_shared<TTSTennorSpeechVoice>(*this); }
    void encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(platform::archive::QFKeyedUnarchiver &coder) override;

  private:
    int64_t _voiceType = 0;
    bool _overrideDefault = false;
};

// The kind of a request's voice: a voice of this bundle says; any other is
// a system voice.
int64_t TTSVoiceTypeOfVoice(const std::shared_ptr<TTSSpeechVoice> &voice);

class TTSSpeechServer : public platform::runtime::QFObject, public platform::speech::TTSSpeechService {
  public:
    PLATFORM_RUNTIME_CLASS(TTSSpeechServer, platform::runtime::QFObject)
    static std::shared_ptr<TTSSpeechServer> init();
    // Made with its word-mark timer over a new "notify-queue" (also when the
    // runtime makes it as a bundle's principal class).
    TTSSpeechServer();
    ~TTSSpeechServer() override;

    void startSpeechRequest(const std::shared_ptr<TTSSpeechRequest> &request) override;
    void pauseSpeechRequestAtMark(const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark) override;
    void continueSpeechRequest(const std::shared_ptr<TTSSpeechRequest> &request) override;
    void stopSpeechRequestAtMark(const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark) override;
    void getSpeechIsActiveReply(std::function<void(bool)> reply) override;
    void getSpeechIsActiveForRequestReply(const std::shared_ptr<TTSSpeechRequest> &request,
                                          std::function<void(bool)> reply) override;
    void getVoicesForLanguageReply(const std::string &language,
                                   std::function<void(std::vector<std::shared_ptr<TTSSpeechVoice>>)> reply) override;
    bool isVoiceValid(const std::shared_ptr<TTSSpeechVoice> &voice) override;

    // The voices of one kind for a language, appended.
    void _handleLoadingSystemVoicesLanguageCode(std::vector<std::shared_ptr<TTSSpeechVoice>> &voices,
                                                const std::string &language);
    void _handleLoadingCombinedVoicesLanguageCode(std::vector<std::shared_ptr<TTSSpeechVoice>> &voices,
                                                  const std::string &language);
    void _handleLoadingCustomVoicesLanguageCode(std::vector<std::shared_ptr<TTSSpeechVoice>> &voices,
                                                const std::string &language);
    void _handleLoadingWyvrelVoicesLanguageCode(std::vector<std::shared_ptr<TTSSpeechVoice>> &voices,
                                                const std::string &language);

    // Unit testing.
    bool canInitializeSpeech(const std::string &language);
    static std::optional<size_t> loadedVoiceResources();

    std::shared_ptr<platform::dispatch::Queue> serviceQueue() const { return _serviceQueue.lock(); }
    void setServiceQueue(const std::shared_ptr<platform::dispatch::Queue> &queue) { _serviceQueue = queue; }
    std::shared_ptr<TTSTimer> wordCallbackTimer() const { return _wordCallbackTimer; }
    void setWordCallbackTimer(std::shared_ptr<TTSTimer> timer) { _wordCallbackTimer = std::move(timer); }

  private:
    std::weak_ptr<platform::dispatch::Queue> _serviceQueue;
    std::shared_ptr<TTSTimer> _wordCallbackTimer;
};

void TTSSpeechServerStartRequestForClient(const std::shared_ptr<TTSSpeechServer> &server,
                                          const std::shared_ptr<TTSSpeechRequest> &request);
void TTSSpeechServerPauseRequestAtMark(const std::shared_ptr<TTSSpeechServer> &server,
                                       const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark);
void TTSSpeechServerContinueRequest(const std::shared_ptr<TTSSpeechServer> &server,
                                    const std::shared_ptr<TTSSpeechRequest> &request);
void TTSSpeechServerStopRequestAtMark(const std::shared_ptr<TTSSpeechServer> &server,
                                      const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark);
bool TTSSpeechServerIsSpeechActiveForClient(const std::shared_ptr<TTSSpeechServer> &server,
                                            const std::shared_ptr<TTSSpeechRequest> &request);
void TTSSpeechServerPrime();
template <class T>
bool TTSChannelLayoutChanged(const std::optional<T> &a, const std::optional<T> &b) {
    if (!a && !b) return false;
    if (!a || !b) return true;
    return !(*a == *b);
}

// Describes the voice for the settings: an installed asset, or the built-in
// voice of the language; completion gets none when neither is there.
void TTSSpeechServerGetVoiceInfoForSettings(const std::string &language, int64_t footprint, int64_t gender,
                                            int64_t voiceType, const std::optional<std::string> &voiceName,
                                            const std::function<void(std::shared_ptr<TTSVoiceAsset>)> &completion);

// Tells the speech thread to end (as the thread registry does) and waits
// until it has, at most `seconds`. Requests still queued stay for the next
// thread. For hosts and tests that must not leave the thread behind.
bool TTSSpeechServerShutDownForTesting(double seconds);

}  // namespace accessibility
