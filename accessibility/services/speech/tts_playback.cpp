/*
 * Plays synthesized speech through one audio queue, with a small pool of buffers that circulate
 * between the synthesis callback and the queue. TTSPlaybackPerform runs the callback, which takes
 * a buffer with Dequeue, fills it with 16-bit mono samples and hands it back with Enqueue; the
 * first buffer with audio starts the queue. Played buffers return through bufferDone on the run
 * loop of the creating thread, which Dequeue runs while it waits. The state field and queueStarted
 * together decide what each call may do, and they are separate because a shared-session queue
 * keeps running between requests. After a request the state is Completed, and it must return to
 * Idle before the next Perform does anything.
 */
#include "accessibility/services/speech/tts_playback.h"

#include <chrono>
#include <cstring>

#include "accessibility/services/speech/speech_log.h"
#include "platform/audio/speech_audio_session.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"

namespace accessibility {
namespace {

namespace audio = platform::audio;
using State = TTSPlaybackState;

// Called by the queue when it has finished with a buffer. The free list has no lock: the callback
// arrives on the run loop of the thread that created the playback, so Dequeue has to run on that
// thread too.
void bufferDone(void *userData, audio::AudioQueueRef, audio::AudioQueueBufferRef buffer) {
    auto *p = static_cast<TTSPlayback *>(userData);
    if (!p->freeBuffers) p->freeBuffers.emplace();
    p->freeBuffers->push_back(buffer);
}

// Tells the playback that its queue started or stopped. A stop puts the state back to Idle from
// whatever it was, Completed included. The fields are updated before the client's callback runs,
// so the client sees the new state.
void runningChanged(void *userData, audio::AudioQueueRef queue, uint32_t) {
    auto *p = static_cast<TTSPlayback *>(userData);
    uint32_t running = 0;
    audio::AudioQueueGetIsRunning(queue, &running);
    if (running == 0) {
        p->state = State::Idle;
        p->queueStarted = false;
    }
    if (p->callbacks.runningChanged) p->callbacks.runningChanged(p, p->context, running);
}

// Prepares the optional booster. On failure voiceBooster stays null and boosterReady false, and
// Enqueue then passes the samples on unprocessed, so playback works without it. It needs
// maxFramesPerSlice, channelCount and streamFormat to be set beforehand.
void setUpBooster(TTSPlayback &p) {
    auto fail = [](int status) {
        speechLogger().error("%s unable to initialize dynamics: %d", std::string("TTSPlaybackCreate"), status);
    };
    p.floatBuffer.assign(p.maxFramesPerSlice * p.channelCount, 0.0f);
    p.boosterSampleTime = 0;
    auto booster = std::make_unique<audio::VoiceBooster>();
    const auto format = audio::linearPCMFormat(p.streamFormat.mSampleRate, p.channelCount, true);
    // The list is built in full before the loop looks at it, so all four calls run in this order
    // even if an early one fails. The loop then reports the first status that is not zero.
    for (const int status : {static_cast<int>(booster->setParameter(audio::kVoiceBoosterParam_Threshold, -12.0f)),
                             static_cast<int>(booster->setMaximumFramesPerSlice(p.maxFramesPerSlice)),
                             static_cast<int>(booster->setStreamFormat(format)), static_cast<int>(booster->initialize())}) {
        if (status != 0) {
            fail(status);
            return;
        }
    }
    p.voiceBooster = std::move(booster);
    p.boosterReady = true;
}

// Maps the wanted channels to those the current audio route offers. With no wish, or no match, the
// queue keeps its default output; a partial match is logged and still used.
void selectChannels(TTSPlayback &p) {
    if (p.channels.empty()) return;
    std::vector<audio::AudioQueueChannelAssignment> assignments;
    for (const auto &output : audio::currentAudioRoute())
        for (uint32_t channel : output.channels)
            for (const auto &wanted : p.channels)
                if (wanted.deviceUID == output.uid && wanted.channelNumber == channel) assignments.push_back({output.uid, channel});
    if (assignments.size() != p.channels.size()) {
        std::string list;
        for (const auto &c : p.channels) list += (list.empty() ? "" : ", ") + c.deviceUID + ":" + std::to_string(c.channelNumber);
        speechLogger().notice("Did not find all the channels desired[%@]", list);
    }
    if (assignments.empty()) return;
    // The queue takes one assignment per channel it plays.
    assignments.resize(p.channelCount, assignments.back());
    if (const auto st = audio::AudioQueueSetChannelAssignments(p.queue, assignments); st != audio::kAudioNoErr)
        speechLogger().error("%s: error %d adding kAudioQueueProperty_ChannelAssignments state listener\n",
                             std::string("_TTSSelectChannels"), st);
}

// Ends the shared audio session only when nothing can still be sounding: the state is Idle or
// Completed and every allocated buffer is back in the pool. Clearing the token keeps a second call
// from ending the same session twice.
void releaseSessionIfDone(TTSPlayback *p) {
    if (!p->sharedSession || p->activeSessionToken == 0) return;
    if (p->state != State::Idle && p->state != State::Completed) return;
    if ((p->freeBuffers ? p->freeBuffers->size() : 0) != p->bufferCount) return;
    audio::deactivateSpeechAudioSession(p->activeSessionToken);
    p->activeSessionToken = 0;
}

// Takes back a buffer that the queue never accepted. Without this it would be missing from the
// pool for good, and the checks that compare the pool with bufferCount could never succeed.
void pool(TTSPlayback *p, audio::AudioQueueBufferRef buffer) {
    if (!p->freeBuffers) p->freeBuffers.emplace();
    p->freeBuffers->push_back(buffer);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TTSPlayback) {}

// The listener goes first, so that disposing of the queue cannot call back into an object that is
// being destroyed. The shared registry is told before the queue reference becomes invalid.
TTSPlayback::~TTSPlayback() {
    if (queue) {
        audio::AudioQueueRemovePropertyListener(queue, audio::kAudioQueueProperty_IsRunning, runningChanged, this);
        if (sharedSession) audio::deregisterSpeechAudioQueue(queue);
        audio::AudioQueueDispose(queue, true);
    }
}

// Returns null when there is no perform callback, when the sample rate is unusable or when the
// queue cannot be created. A null sessionId selects the shared session. A failed booster, listener
// or channel selection is only logged, and the playback is still returned.
std::shared_ptr<TTSPlayback> TTSPlaybackCreate(const uint32_t *sessionId, uint32_t queueFlags,
                                               const std::vector<TTSChannelDescription> &channels,
                                               const TTSPlaybackCallbacks *callbacks, void *context, double sampleRate) {
    if (!callbacks || !callbacks->perform) return nullptr;
    auto p = std::make_shared<TTSPlayback>();
    p->callbacks = *callbacks;
    p->context = context;
    p->channels = channels;
    p->channelCount = channels.empty() ? 1 : static_cast<uint32_t>(channels.size());
    p->streamFormat = audio::linearPCMFormat(sampleRate, p->channelCount, false);
    // Remembered so that TTSPlaybackIsValid can tell when the audio server's generation has moved
    // on since this playback was made.
    p->serverGeneration = audio::speechAudioServerGeneration();
    if (sessionId) {
        speechLogger().info("Using client AudioSessionID %u", *sessionId);
        p->audioSessionID = *sessionId;
        p->queueFlags = queueFlags;
    } else {
        speechLogger().info("Using shared audio session");
        p->sharedSession = true;
        p->audioSessionID = audio::speechSharedAudioSessionID();
        p->queueFlags = queueFlags | kTTSPlaybackSharedSessionFlag;
    }
    // A rate no queue buffer can hold (NaN, none, or past the largest
    // buffer) gives no playback rather than sizes cast out of range.
    const double bufferBytes = sampleRate * static_cast<double>(static_cast<float>(p->channelCount) *
                                                                static_cast<float>(p->streamFormat.mBytesPerFrame) * 0.1f);
    // The comparisons are negated because any comparison with NaN is false, so NaN is refused here
    // as well. The + 1 fits the later cast, which drops the fraction: a value below the limit plus
    // one becomes at most the limit.
    if (!(sampleRate > 0) || !(bufferBytes < static_cast<double>(audio::kAudioQueueMaxBufferBytes) + 1)) return nullptr;
    p->maxFramesPerSlice =
        static_cast<uint32_t>(static_cast<float>(p->streamFormat.mBytesPerPacket) * 0.1f * sampleRate * 0.5);
    setUpBooster(*p);
    // The queue holds a plain pointer to the playback, which the destructor makes good by
    // disposing of the queue. Its callbacks are tied to the current thread's run loop, so creation
    // belongs on the synthesis thread.
    if (audio::AudioQueueNewOutputWithAudioSession(p->streamFormat, bufferDone, p.get(), &platform::dispatch::RunLoop::current(),
                                                   p->queueFlags, p->audioSessionID, &p->queue) != audio::kAudioNoErr) {
        // Leaves no half-made queue for the destructor to take down.
        p->queue = nullptr;
        return nullptr;
    }
    p->bufferSize = static_cast<uint32_t>(bufferBytes);
    if (const auto st = audio::AudioQueueAddPropertyListener(p->queue, audio::kAudioQueueProperty_IsRunning,
                                                             runningChanged, p.get());
        st != audio::kAudioNoErr)
        speechLogger().error("%s: error %d adding running state listener\n", std::string("TTSPlaybackCreate"), st);
    selectChannels(*p);
    if (p->sharedSession) audio::registerSpeechAudioQueue(p->queue);
    return p;
}

// Hands out a buffer in this order: a free one, a new one while fewer than ten exist, or one that
// comes back during a wait. Null means that the client asked to stop or the wait ran out. The
// caller must return the buffer through Enqueue, even if it stays empty, or the playback never
// counts as finished.
audio::AudioQueueBufferRef TTSPlaybackDequeueAvailableAudioQueueBuffer(TTSPlayback *p) {
    if (!p || !p->queue) return nullptr;
    for (;;) {
        // Asked again on every round, before the pool is looked at, so a cancelled request ends
        // even when buffers are free and is noticed after each wake-up.
        if (p->callbacks.shouldContinue && !p->callbacks.shouldContinue(p, p->context)) return nullptr;
        if (p->freeBuffers && !p->freeBuffers->empty()) {
            // The oldest returned buffer is reused first.
            auto *b = p->freeBuffers->front();
            p->freeBuffers->erase(p->freeBuffers->begin());
            return b;
        }
        if (p->bufferCount < kTTSPlaybackMaxBuffers && !p->allocationFailed) {
            audio::AudioQueueBufferRef b = nullptr;
            if (audio::AudioQueueAllocateBuffer(p->queue, p->bufferSize, &b) == audio::kAudioNoErr && b) {
                ++p->bufferCount;
                return b;
            }
            if (b) audio::AudioQueueFreeBuffer(p->queue, b);
            // A failed allocation is not tried again: waits follow, each bounded.
            p->allocationFailed = true;
        }
        // Running the loop is what lets bufferDone deliver a buffer; a plain sleep on this thread
        // would block it. Any result other than a timeout or a finished loop leads to another
        // round, since the event handled may not have been a returned buffer.
        const auto result = platform::dispatch::RunLoop::current().runFor(
            platform::dispatch::waitOfSeconds(p->bufferWaitSeconds), true);
        if (result == platform::dispatch::RunLoop::RunResult::TimedOut ||
            result == platform::dispatch::RunLoop::RunResult::Finished) {
            speechLogger().error("Run loop timed out waiting for free audio buffer");
            return nullptr;
        }
    }
}

// Takes back a buffer from Dequeue, processes its samples in place, queues it and starts the queue
// if needed. On each path where the buffer is not queued it goes to the pool, so the caller must
// not touch it after this call. A buffer that arrives while Paused also resumes playback.
void TTSPlaybackEnqueueFullAudioQueueBuffer(TTSPlayback *p, audio::AudioQueueBufferRef buffer) {
    if (!p || !buffer) return;
    if (buffer->mAudioDataByteSize == 0) return pool(p, buffer);
    if ((p->state != State::Playing && p->state != State::Performing && p->state != State::Paused) || !p->queue) {
        // Not played now: it goes back to the pool, so that the completion
        // wait sees every buffer back.
        return pool(p, buffer);
    }
    // Two bytes make one sample. The smaller of size and capacity is used, so a size beyond the
    // buffer never leads to a read past its end.
    const uint32_t frames = std::min(buffer->mAudioDataByteSize, buffer->mAudioDataBytesCapacity) / 2;
    auto *samples = static_cast<int16_t *>(buffer->mAudioData);
    if (p->useBooster && p->boosterReady) {
        speechLogger().info("%s using dynamics", std::string("TTSPlaybackEnqueueFullAudioQueueBuffer"));
        // A buffer with more frames than the scratch space holds is played without the booster,
        // not cut short.
        if (frames <= p->floatBuffer.size()) {
            audio::convertInt16ToFloat(samples, p->floatBuffer.data(), frames);
            // The samples are written back only after a successful render, so a failure leaves the
            // original audio to be played.
            if (const auto st = p->voiceBooster->render(p->floatBuffer.data(), frames); st != audio::kAudioNoErr)
                speechLogger().error("%s unable to perform dynamic range compression: %d\n",
                                     std::string("TTSPlaybackEnqueueFullAudioQueueBuffer"), st);
            else
                audio::convertFloatToInt16(p->floatBuffer.data(), samples, frames);
        } else {
            speechLogger().error("%s unable to convert fixed-point buffer to floating-point: %d\n",
                                 std::string("TTSPlaybackEnqueueFullAudioQueueBuffer"), -50);
        }
        p->boosterSampleTime += frames;
    }
    // Synthesis delivers mono, and here each sample is repeated once per channel. The copy is
    // needed because the result overwrites its own input: with two channels, samples a, b become
    // a, a, b, b, and the second a lands where b was. The byte size grows with it, from 4 to 8 in
    // this example.
    if (p->channelCount > 1) {
        const std::vector<int16_t> mono(samples, samples + frames);
        uint32_t written = 0;
        for (int16_t s : mono) {
            bool full = false;
            for (uint32_t c = 0; c < p->channelCount; ++c) {
                if (written + 2 >= buffer->mAudioDataBytesCapacity) {
                    full = true;
                    break;
                }
                std::memcpy(static_cast<uint8_t *>(buffer->mAudioData) + written, &s, 2);
                written += 2;
            }
            if (full) break;
        }
        buffer->mAudioDataByteSize = written;
    }
    if (const auto st = audio::AudioQueueEnqueueBuffer(p->queue, buffer); st != audio::kAudioNoErr) {
        speechLogger().error("%s: error %d enqueueing buffer\n", std::string("TTSPlaybackEnqueueFullAudioQueueBuffer"), st);
        return pool(p, buffer);
    }
    // Only buffers handed out by Dequeue raise bufferCount, so at zero there is nothing of this
    // playback's own to start the queue for.
    if (p->bufferCount == 0) return;
    if (p->state == State::Playing && p->queueStarted) return;
    // Read before the state changes below. It keeps the started callback from firing again when a
    // paused utterance resumes.
    const bool wasPaused = p->state == State::Paused;
    // A shared-session queue may still be running from the previous request. In that case the
    // start is skipped, but the state still moves from Performing to Playing and the started
    // callback is still made for the new request.
    if (!((p->state == State::Performing || p->state == State::Paused) && p->queueStarted)) {
        if (const auto st = audio::AudioQueueStart(p->queue); st != audio::kAudioNoErr) {
            // Audio status codes are often four characters packed into one integer, highest byte
            // first: 0x21706C61 is logged as "!pla".
            const uint32_t v = static_cast<uint32_t>(st);
            const char code[5] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                                  static_cast<char>(v), 0};
            speechLogger().error("Failure starting audio queue %.4s", std::string(code));
        }
        p->queueStarted = true;
    }
    p->state = State::Playing;
    if (!wasPaused && p->callbacks.started) p->callbacks.started(p, p->context);
}

// Lets the queued audio play out and marks the request Completed. It acts only while Playing, so a
// request that produced no audio, or is paused, passes through untouched.
void TTSPlaybackFlushForCompletion(TTSPlayback *p) {
    if (!p || p->state != State::Playing || !p->queue) return;
    if (!p->queueStarted) {
        audio::AudioQueueStart(p->queue);
        p->queueStarted = true;
    }
    audio::AudioQueueFlush(p->queue);
    // The false asks for a stop after the queued buffers have played, not at once. A
    // shared-session queue is left running for the next request.
    if (!p->sharedSession) audio::AudioQueueStop(p->queue, false);
    p->state = State::Completed;
}

// Runs one request synchronously through the perform callback. A null playback, or one that is not
// Idle, returns true without calling it, so true does not prove that anything was spoken. Because
// the state ends as Completed, PrepareForNextRequest or another call that leads to Idle has to
// come before the next Perform.
bool TTSPlaybackPerform(TTSPlayback *p, uint64_t sessionToken, std::optional<platform::Error> *outError) {
    if (!p || p->state != State::Idle) return true;
    p->state = State::Performing;
    if (p->sharedSession) {
        // The new session is activated before the old one is let go, so there is no moment between
        // them without an active session.
        audio::activateSpeechAudioSession(sessionToken);
        if (p->activeSessionToken && p->activeSessionToken != sessionToken)
            audio::deactivateSpeechAudioSession(p->activeSessionToken);
        p->activeSessionToken = sessionToken;
    }
    std::optional<platform::Error> error = p->callbacks.perform(p, p->context);
    TTSPlaybackFlushForCompletion(p);
    // Flush leaves the state alone unless it was Playing; setting it here also completes requests
    // that made no sound or were stopped inside the callback.
    p->state = State::Completed;
    // Buffers are often still playing at this point. The session then stays active, to be ended by
    // a later Reset or replaced by a Perform with another token.
    releaseSessionIfDone(p);
    if (error) {
        if (outError) *outError = std::move(error);
        return false;
    }
    return true;
}

// Lets a caller poll for the real end of playback: Completed alone means only that synthesis is
// over. With three buffers allocated and two returned the answer is false; with none allocated it
// is true at once.
bool TTSPlaybackCompletedAndBuffersReturned(TTSPlayback *p) {
    if (!p) return true;
    if (p->state != State::Idle && p->state != State::Completed) return false;
    // No free list yet with buffers allocated means they are all still out.
    return (p->freeBuffers ? p->freeBuffers->size() : 0) == p->bufferCount;
}

void TTSPlaybackPauseOnly(TTSPlayback *p) {
    if (p && p->queue && p->queueStarted) audio::AudioQueuePause(p->queue);
}

void TTSPlaybackUnpauseOnly(TTSPlayback *p) {
    if (p && p->queue && !p->queueStarted) audio::AudioQueueStart(p->queue);
}

// A pause that can be resumed: the audio already queued is kept. Clearing queueStarted is
// required, because Continue refuses to act while it is set.
void TTSPlaybackFlushAndPause(TTSPlayback *p) {
    if (!p || p->state != State::Playing || !p->queue || !p->queueStarted) return;
    audio::AudioQueueFlush(p->queue);
    audio::AudioQueuePause(p->queue);
    p->queueStarted = false;
    p->state = State::Paused;
}

void TTSPlaybackContinue(TTSPlayback *p) {
    if (!p || p->state != State::Paused || !p->queue || p->queueStarted) return;
    audio::AudioQueueStart(p->queue);
    p->queueStarted = true;
    p->state = State::Playing;
}

// Unlike FlushAndPause, this drops the queued audio and ends in Idle, so Continue has no effect
// after it.
void TTSPlaybackPause(TTSPlayback *p) {
    if (!p) return;
    if (p->queue) {
        if (audio::AudioQueuePause(p->queue) != audio::kAudioNoErr) speechLogger().error("error pausing playback queue\n");
        audio::AudioQueueReset(p->queue);
    }
    p->state = State::Idle;
    p->queueStarted = false;
}

// Stops at once, without playing out what is queued. The session token is not touched here.
void TTSPlaybackStop(TTSPlayback *p) {
    if (!p) return;
    if (p->queue) audio::AudioQueueStop(p->queue, true);
    p->state = State::Idle;
    p->queueStarted = false;
}

// The state is set to Idle before the session check, because that check does nothing in any state
// but Idle or Completed.
void TTSPlaybackReset(TTSPlayback *p) {
    if (!p) return;
    if (p->queue) audio::AudioQueueReset(p->queue);
    p->state = State::Idle;
    p->queueStarted = false;
    releaseSessionIfDone(p);
}

void TTSPlaybackPrepareForNextRequest(TTSPlayback *p) {
    if (!p || p->state != State::Completed) return;
    p->state = State::Idle;
    // The shared session's queue keeps running; any other was stopped as
    // it completed and is started again by the next buffer.
    if (!p->sharedSession) p->queueStarted = false;
}

// Takes effect with the next enqueued buffer, and only if the booster was set up successfully.
void TTSPlaybackSetUseVoiceBooster(TTSPlayback *p, bool flag) {
    if (!p) return;
    speechLogger().info("%s useBooster=%s", std::string("TTSPlaybackSetUseVoiceBooster"), std::string(flag ? "true" : "false"));
    p->useBooster = flag;
}

void TTSPlaybackResetVoiceBooster(TTSPlayback *p) {
    if (!p) return;
    if (!p->voiceBooster) {
        speechLogger().error("%s unable to reset dynamic range compression audio unit: %d",
                             std::string("TTSPlaybackResetVoiceBooster"), -50);
        return;
    }
    p->voiceBooster->reset();
}

// Performing counts as playing, so this is true from the moment a request begins, before its first
// buffer is queued.
bool TTSPlaybackIsPlaying(const TTSPlayback *p) {
    return p && (p->state == State::Playing || p->state == State::Performing);
}
bool TTSPlaybackIsPaused(const TTSPlayback *p) { return p && p->state == State::Paused; }
bool TTSPlaybackIsUsingSharedSession(const TTSPlayback *p) { return p && p->sharedSession; }
uint32_t TTSPlaybackAudioSessionID(const TTSPlayback *p) { return p ? p->audioSessionID : 0; }
uint32_t TTSPlaybackAudioQueueFlags(const TTSPlayback *p) { return p ? p->queueFlags : 0; }
// Changes the recorded flags only; the existing queue was created with the earlier ones.
void TTSPlaybackSetAudioQueueFlags(TTSPlayback *p, uint32_t flags) {
    if (p) p->queueFlags = flags;
}
audio::AudioQueueRef TTSPlaybackGetAudioQueue(const TTSPlayback *p) { return p ? p->queue : nullptr; }
uint32_t TTSPlaybackGetNumberOfChannels(const TTSPlayback *p) { return p ? p->channelCount : 0; }
bool TTSPlaybackIsValid(const TTSPlayback *p) { return p && p->serverGeneration == audio::speechAudioServerGeneration(); }
// Two conditions must hold: the playback's session is the one asked for, with null standing for
// the shared session, and it also equals expectedId.
bool TTSPlaybackIsValidForAudioSessionID(const TTSPlayback *p, const uint32_t *sessionId, uint32_t expectedId) {
    if (!p) return false;
    const uint32_t wanted = sessionId ? *sessionId : audio::speechSharedAudioSessionID();
    return p->audioSessionID == wanted && p->audioSessionID == expectedId;
}

}  // namespace accessibility
