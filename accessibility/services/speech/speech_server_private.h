#pragma once
// The speech server's records shared by the server (speech_server.cpp) and
// synthesis (speech_synthesis.cpp): the client record of one request, the
// speech thread's active context and the server lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accessibility/services/speech/speech_rulesets.h"
#include "accessibility/services/speech/speech_server.h"
#include "accessibility/services/speech/tts_playback.h"
#include "platform/audio/audio_file.h"
#include "platform/ttsengine/ve_tts.h"

namespace accessibility {

struct TTSSpeechClient {
    std::shared_ptr<TTSSpeechServer> server;
    std::shared_ptr<TTSSpeechRequest> request;
    std::u16string text;
    std::shared_ptr<platform::speech::TTSAttributedString> attributedText;
    // Where the escapes of the attributed text begin in text: word marks
    // are told in the attributed text's own positions.
    std::vector<int64_t> escapesAt;
    std::optional<std::string> outputPath;
    std::optional<std::string> voiceName;
    int footprint = 0;
    int voiceType = 0;
    int gender = 0;
    std::optional<std::string> language;
    bool maintainsInput = false;
    float rate = 1, pitch = 1, volume = 1;
    bool useSharedSession = true;
    uint32_t audioSessionId = 0;
    uint32_t queueFlags = 0;
    bool useVoiceBooster = false;
    std::optional<std::vector<TTSChannelDescription>> channels;
    std::shared_ptr<platform::speech::TTSVoiceResourceAsset> defaultResourceAsset;
    std::shared_ptr<TTSReplacementList> replacements;
};

struct TTSSpeechActiveContext {
    TTSSpeechClient *record = nullptr;
    int markType = 0;  // 0 immediately, 1 at the next word
    int action = -1;   // -1 none, 0 stop, 1 pause
    int error = 0;
    platform::ttsengine::VE_HINSTANCE instance;
    std::shared_ptr<TTSPlayback> playback;
    bool finished = false;
    bool *terminate = nullptr;
    std::string resourceVariant;
    std::optional<std::string> phonemes;
    float rate = 0, pitch = 0, volume = 0;
    std::optional<std::string> voiceName;
    int footprint = 0;
    int voiceType = 0;
    std::optional<std::vector<TTSChannelDescription>> channels;
    uint32_t sessionId = 0;
    platform::audio::AudioFileID audioFile = nullptr;
    uint64_t bytesWritten = 0;
    double startTime = 0;
    double pauseStart = 0;
    double pausedTotal = 0;
    bool noBuffer = false;
    // The request was told of a pause and not yet of its continue.
    bool pauseTold = false;
};

// The server lock: taken before the engine's.
std::mutex &TTSSpeechServerLock();
// The speech thread's context, or null; read under the server lock.
TTSSpeechActiveContext *TTSSpeechServerActiveContext();
// Waits, the server lock held by `lock`, until no request is being spoken;
// false when one still is after `seconds`.
bool TTSSpeechServerWaitUntilNotSpeaking(std::unique_lock<std::mutex> &lock, double seconds);

// The most a WAVE file of one request may hold; the rest is not written.
inline constexpr uint64_t kTTSMaxOutputFileBytes = 64ull * 1024 * 1024;

// The four playback callbacks, in the order TTSPlaybackCallbacks has them.
void _TTSSpeechPlaybackStarted(TTSPlayback *playback, void *context);
std::optional<platform::Error> _TTSSpeechPerformSynthesis(TTSPlayback *playback, void *context);
bool _TTSSpeechShouldContinue(TTSPlayback *playback, void *context);
void _TTSSpeechRunningChanged(TTSPlayback *playback, void *context, uint32_t running);
bool _TTSSpeechCheckAction(TTSSpeechActiveContext *context, bool atWordMark, bool wait);

// Runs the speech thread's run loop until one source was handled.
void TTSSpeechRunLoopOnce();

}  // namespace accessibility
