#pragma once
// TTSPlayback: the output audio queue speech plays through, its pool of at
// most 10 queue buffers of 100 ms that the synthesis thread takes and hands
// back, the optional voice booster, the output channels and the speech
// audio session around an utterance. Made on the thread that runs
// synthesis: the queue's callbacks arrive on that thread's run loop while
// it waits for a buffer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_processing.h"
#include "platform/audio/audio_queue.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accessibility {

class TTSPlayback;

struct TTSPlaybackCallbacks {
    void (*started)(TTSPlayback *playback, void *context) = nullptr;
    std::optional<platform::Error> (*perform)(TTSPlayback *playback, void *context) = nullptr;
    bool (*shouldContinue)(TTSPlayback *playback, void *context) = nullptr;
    void (*runningChanged)(TTSPlayback *playback, void *context, uint32_t running) = nullptr;
};

using TTSChannelDescription = platform::audio::AudioQueueChannelAssignment;

enum class TTSPlaybackState : int { Idle = 0, Playing = 1, Performing = 2, Paused = 3, Completed = 4 };

inline constexpr uint32_t kTTSPlaybackMaxBuffers = 10;
inline constexpr uint32_t kTTSPlaybackSharedSessionFlag = 0x40;

class TTSPlayback : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTSPlayback, platform::runtime::QFObject)
    ~TTSPlayback() override;
    bool isEqual(const QFObject &other) const override { return &other == this; }

    platform::audio::AudioQueueRef queue = nullptr;
    uint32_t serverGeneration = 0;
    std::optional<std::vector<platform::audio::AudioQueueBufferRef>> freeBuffers;
    TTSPlaybackCallbacks callbacks;
    TTSPlaybackState state = TTSPlaybackState::Idle;
    uint64_t activeSessionToken = 0;
    uint32_t bufferSize = 0;
    uint32_t bufferCount = 0;
    void *context = nullptr;
    bool queueStarted = false;
    bool sharedSession = false;
    uint32_t audioSessionID = 0;
    uint32_t queueFlags = 0;
    std::unique_ptr<platform::audio::VoiceBooster> voiceBooster;
    bool boosterReady = false;
    bool useBooster = false;
    double boosterSampleTime = 0;
    std::vector<float> floatBuffer;
    uint32_t maxFramesPerSlice = 0;
    uint32_t channelCount = 1;
    std::vector<TTSChannelDescription> channels;
    platform::audio::AudioStreamBasicDescription streamFormat;
    // How long a wait for a free buffer lasts, and whether allocating one
    // has failed (then only waits follow, each bounded).
    double bufferWaitSeconds = 2.0;
    bool allocationFailed = false;
};

std::shared_ptr<TTSPlayback> TTSPlaybackCreate(const uint32_t *sessionId, uint32_t queueFlags,
                                               const std::vector<TTSChannelDescription> &channels,
                                               const TTSPlaybackCallbacks *callbacks, void *context, double sampleRate);
bool TTSPlaybackPerform(TTSPlayback *playback, uint64_t sessionToken, std::optional<platform::Error> *outError);
platform::audio::AudioQueueBufferRef TTSPlaybackDequeueAvailableAudioQueueBuffer(TTSPlayback *playback);
void TTSPlaybackEnqueueFullAudioQueueBuffer(TTSPlayback *playback, platform::audio::AudioQueueBufferRef buffer);
void TTSPlaybackFlushForCompletion(TTSPlayback *playback);
bool TTSPlaybackCompletedAndBuffersReturned(TTSPlayback *playback);
void TTSPlaybackPauseOnly(TTSPlayback *playback);
void TTSPlaybackUnpauseOnly(TTSPlayback *playback);
void TTSPlaybackFlushAndPause(TTSPlayback *playback);
void TTSPlaybackContinue(TTSPlayback *playback);
void TTSPlaybackPause(TTSPlayback *playback);
void TTSPlaybackStop(TTSPlayback *playback);
void TTSPlaybackReset(TTSPlayback *playback);
// A playback that has played a request out, made ready for the next queued
// one without stopping its queue or ending its session.
void TTSPlaybackPrepareForNextRequest(TTSPlayback *playback);
void TTSPlaybackSetUseVoiceBooster(TTSPlayback *playback, bool flag);
void TTSPlaybackResetVoiceBooster(TTSPlayback *playback);
bool TTSPlaybackIsPlaying(const TTSPlayback *playback);
bool TTSPlaybackIsPaused(const TTSPlayback *playback);
bool TTSPlaybackIsUsingSharedSession(const TTSPlayback *playback);
uint32_t TTSPlaybackAudioSessionID(const TTSPlayback *playback);
uint32_t TTSPlaybackAudioQueueFlags(const TTSPlayback *playback);
void TTSPlaybackSetAudioQueueFlags(TTSPlayback *playback, uint32_t flags);
platform::audio::AudioQueueRef TTSPlaybackGetAudioQueue(const TTSPlayback *playback);
uint32_t TTSPlaybackGetNumberOfChannels(const TTSPlayback *playback);
inline uint32_t TTSPlaybackGetSampleSize() { return 2; }
bool TTSPlaybackIsValid(const TTSPlayback *playback);
bool TTSPlaybackIsValidForAudioSessionID(const TTSPlayback *playback, const uint32_t *sessionId, uint32_t expectedId);

}  // namespace accessibility
