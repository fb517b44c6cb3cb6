// One request's synthesis on the speech thread, inside TTSPlaybackPerform:
// the engine fills pooled queue buffers, marks are checked for pause and
// stop, word marks are scheduled for when the word is heard, and the audio
// goes to playback and to the request's WAVE file.

#include <algorithm>
#include <cstring>

#include "accessibility/services/speech/speech_log.h"
#include "accessibility/services/speech/speech_server_private.h"
#include "accessibility/services/speech/vocalizer_engine.h"

namespace accessibility {
namespace {

namespace ve = platform::ttsengine;
namespace audio = platform::audio;
namespace speech = platform::speech;

constexpr size_t kMarkRoom = 32;

struct EngineOutputUserData {
    TTSPlayback *playback = nullptr;
    TTSSpeechActiveContext *context = nullptr;
    audio::AudioQueueBufferRef buffer = nullptr;
    // Bytes of the current engine output already enqueued.
    uint32_t enqueued = 0;
    // Samples of every earlier engine output: marks count from the start
    // of the utterance.
    uint64_t samplesBefore = 0;
    ve::VE_MARKINFO marks[kMarkRoom];
};
static_assert(sizeof(EngineOutputUserData::marks) == 1280);

void writeToFile(TTSSpeechActiveContext *context, const void *bytes, uint32_t count) {
    if (!context->audioFile || context->bytesWritten + count > kTTSMaxOutputFileBytes) {
        context->bytesWritten += count;
        return;
    }
    uint32_t written = count;
    if (audio::AudioFileWriteBytes(context->audioFile, false, static_cast<int64_t>(context->bytesWritten), &written,
                                   bytes) != audio::kAudioNoErr)
        written = count;  // write errors are not reported; the offsets stay in step with playback
    context->bytesWritten += written;
}

void scheduleWord(TTSSpeechActiveContext *context, const ve::VE_MARKINFO &mark) {
    TTSSpeechClient *record = context->record;
    if (!record || !record->server) return;
    auto timer = record->server->wordCallbackTimer();
    if (!timer) return;
    const TTSRange word{mark.cntSrcPos / 2, mark.cntSrcTextLen / 2};
    const double elapsed = (TTSAbsoluteTime() - context->startTime) - context->pausedTotal;
    const double delay = mark.cntDestPos / speech::TTSPreferredHardwareSampleRate() - elapsed;
    auto request = record->request;
    auto server = record->server;
    auto list = record->replacements ? record->replacements : std::make_shared<TTSReplacementList>();
    timer->enqueueBlockWithDelayWithId(
        TTSMakeWordMarkNotification(list, word,
                                    [request, server, escapes = record->escapesAt](int m, TTSRange range) {
                                        if (!escapes.empty()) {
                                            const int64_t end = TTSVocalizerUnescapedLocation(escapes, range.location + range.length);
                                            range.location = TTSVocalizerUnescapedLocation(escapes, range.location);
                                            range.length = std::max<int64_t>(end - range.location, 0);
                                        }
                                        request->speechRequestMarkDidStartForRangeForService(
                                            m, speech::TTSRange{range.location, range.length}, server);
                                    }),
        static_cast<float>(delay), static_cast<int32_t>(word.location));
}

VE_STATUS outputReady(EngineOutputUserData *data, ve::VE_HINSTANCE instance, ve::VE_OUTDATA *out) {
    TTSSpeechActiveContext *context = data->context;
    TTSSpeechClient *record = context->record;
    if (!record || !data->buffer) return ve::kVE_OK;
    audio::AudioQueueBufferRef buffer = data->buffer;
    // What the engine says it wrote is bounded by the room it was given.
    const uint32_t room = buffer->mAudioDataBytesCapacity / std::max<uint32_t>(TTSPlaybackGetNumberOfChannels(data->playback), 1);
    const uint32_t engineBytes = static_cast<uint32_t>(std::min<size_t>(out->cntPcmBufLen, room)) & ~1u;
    const size_t markCount = std::min<size_t>(out->pMrkList ? out->cntMrkListLen : 0, kMarkRoom);
    if (context->bytesWritten == 0 && engineBytes > 0 && context->startTime == 0) {
        record->request->speechRequestDidStartForService(record->server);
        context->startTime = TTSAbsoluteTime();
    }
    buffer->mAudioDataByteSize = 0;
    uint32_t consumed = 0;
    size_t nextMark = 0;
    bool handedBack = false;  // the current buffer went to playback (or back to the pool)
    data->enqueued = 0;
    while (!context->finished && (markCount == 0 || nextMark < markCount)) {
        size_t stoppedAt = markCount;
        for (size_t k = nextMark; k < markCount; ++k) {
            const ve::VE_MARKINFO &mark = data->marks[k];
            const bool word = mark.eMrkType == ve::kVE_MarkWord;
            if (!_TTSSpeechCheckAction(context, word, true)) {
                stoppedAt = k;
                break;
            }
            if (word) scheduleWord(context, mark);
        }
        const bool stopped = stoppedAt < markCount;
        uint32_t bytes;
        if (!stopped) {
            bytes = engineBytes - consumed;
            nextMark = markCount;
        } else {
            // Up to the mark's sample, within what this output holds.
            const ve::VE_MARKINFO &mark = data->marks[stoppedAt];
            const int64_t at = 2 * (static_cast<int64_t>(mark.cntDestPos) - static_cast<int64_t>(data->samplesBefore));
            bytes = static_cast<uint32_t>(std::clamp<int64_t>(at - consumed, 0, engineBytes - consumed)) & ~1u;
            nextMark = stoppedAt;
        }
        if (bytes == 0 && stopped) {
            if (!handedBack) {
                buffer->mAudioDataByteSize = 0;
                TTSPlaybackEnqueueFullAudioQueueBuffer(data->playback, buffer);
                handedBack = true;
            }
            if (engineBytes == 0 && stoppedAt == 0) {
                speechLogger().info("No data consumed and our current buffer is empty. Marking as finished.");
                context->finished = true;
                break;
            }
            TTSPlaybackFlushForCompletion(data->playback);
            TTSVocalizerStopProcessingText(instance);
            context->error = kTTSErrorStopped;
            context->finished = true;
            break;
        }
        if (bytes == 0) break;
        if (handedBack) {
            // The old buffer is playing: the rest goes into a new one.
            audio::AudioQueueBufferRef next = TTSPlaybackDequeueAvailableAudioQueueBuffer(data->playback);
            if (!next) {
                context->error = kTTSErrorStopped;
                context->finished = true;
                break;
            }
            const uint32_t rest = std::min(engineBytes - consumed, next->mAudioDataBytesCapacity);
            std::memmove(next->mAudioData, static_cast<const uint8_t *>(out->pOutPcmBuf) + consumed, rest);
            bytes = std::min(bytes, rest);
            buffer = next;
        }
        buffer->mAudioDataByteSize = bytes;
        writeToFile(context, buffer->mAudioData, bytes);
        TTSPlaybackEnqueueFullAudioQueueBuffer(data->playback, buffer);
        handedBack = true;
        data->enqueued += bytes;
        consumed += bytes;
        if (!stopped) break;
    }
    if (!handedBack) {
        buffer->mAudioDataByteSize = 0;
        TTSPlaybackEnqueueFullAudioQueueBuffer(data->playback, buffer);
    }
    data->buffer = nullptr;
    data->samplesBefore += engineBytes / 2;
    if (!context->phonemes) context->phonemes.emplace();
    for (size_t k = 0; k < markCount; ++k)
        if (data->marks[k].eMrkType == ve::kVE_MarkPhoneme)
            TTSVocalizerAppendPhonemeToString(instance, data->marks[k].usPhoneme, &*context->phonemes);
    return ve::kVE_OK;
}

VE_STATUS _TTSSpeechEngineOutput(ve::VE_HINSTANCE instance, void *userData, ve::VE_CALLBACKMSG *message) {
    auto *data = static_cast<EngineOutputUserData *>(userData);
    if (!data || !message) return ve::kVE_OK;
    auto *out = static_cast<ve::VE_OUTDATA *>(message->pParam);
    switch (message->eMessage) {
    case ve::kVE_MsgOutBufRequest: {
        if (!out) return ve::kVE_OK;
        data->buffer = TTSPlaybackDequeueAvailableAudioQueueBuffer(data->playback);
        if (!data->buffer) {
            data->context->noBuffer = true;
            data->context->finished = true;
            TTSVocalizerStopProcessingText(instance);
            return ve::kVE_ErrOutputRefused;
        }
        const uint32_t channels = std::max<uint32_t>(TTSPlaybackGetNumberOfChannels(data->playback), 1);
        out->pOutPcmBuf = data->buffer->mAudioData;
        out->cntPcmBufLen = data->buffer->mAudioDataBytesCapacity / channels;
        out->pMrkList = data->marks;
        out->cntMrkListLen = kMarkRoom;
        return ve::kVE_OK;
    }
    case ve::kVE_MsgEndProcess:
        TTSPlaybackFlushForCompletion(data->playback);
        return ve::kVE_OK;
    case ve::kVE_MsgOutBufDone:
        if (!out) return ve::kVE_OK;
        return outputReady(data, instance, out);
    default:
        return ve::kVE_OK;
    }
}

bool stopPending(TTSSpeechActiveContext *context) {
    std::lock_guard lock(TTSSpeechServerLock());
    return context->action == 0;
}

}  // namespace

bool _TTSSpeechCheckAction(TTSSpeechActiveContext *context, bool atWordMark, bool wait) {
    TTSSpeechClient *record = context->record;
    bool pausedHere = false, firstTime = true, changed = false;
    float rate = 0, pitch = 0, volume = 0;
    int footprint = 0;
    for (;;) {
        if (context->finished || (context->terminate && *context->terminate)) return false;
        bool stop = false, waitNow = wait, tellPause = false;
        {
            std::lock_guard lock(TTSSpeechServerLock());
            if (!(context->markType == 1 && !atWordMark)) {
                if (context->action == 0) {
                    stop = true;
                } else if (context->action == 1) {
                    if (firstTime && context->markType == 0) waitNow = true;
                    if (!pausedHere && context->playback) {
                        TTSPlaybackFlushAndPause(context->playback.get());
                        tellPause = record != nullptr;
                        context->pauseTold = record != nullptr;
                    }
                    pausedHere = true;
                }
            }
            if (record && (record->rate != context->rate || record->pitch != context->pitch ||
                           record->volume != context->volume || record->footprint != context->footprint)) {
                changed = true;
                rate = record->rate;
                pitch = record->pitch;
                volume = record->volume;
                footprint = record->footprint;
            }
            firstTime = false;
            if (context->action != 1) waitNow = false;
        }
        // Told with the lock free: the client may ask the server at once.
        if (tellPause) record->request->speechRequestDidPauseForService(record->server);
        if (stop) return false;
        if (!(waitNow && pausedHere)) break;
        TTSSpeechRunLoopOnce();
        wait = waitNow;
    }
    if (changed) {
        context->error = TTSVocalizerErrorToTTSError(TTSVocalizerSetParameters(context->instance, footprint, rate, pitch, volume));
        if (context->error == 0) {
            context->footprint = footprint;
            context->rate = rate;
            context->pitch = pitch;
            context->volume = volume;
        }
    }
    if (pausedHere) {
        double pauseStart;
        {
            std::lock_guard lock(TTSSpeechServerLock());
            pauseStart = context->pauseStart;
            context->pauseTold = false;
        }
        context->pausedTotal += TTSAbsoluteTime() - pauseStart;
        if (context->playback) TTSPlaybackContinue(context->playback.get());
        if (record) record->request->speechRequestDidContinueForService(record->server);
    }
    return true;
}

void _TTSSpeechPlaybackStarted(TTSPlayback *, void *) {}

std::optional<platform::Error> _TTSSpeechPerformSynthesis(TTSPlayback *playback, void *contextPointer) {
    auto *context = static_cast<TTSSpeechActiveContext *>(contextPointer);
    TTSSpeechClient *record = context->record;
    if (!record) return std::nullopt;
    if (record->outputPath && !context->audioFile) {
        audio::AudioStreamBasicDescription format;
        if (audio::AudioQueueGetStreamDescription(TTSPlaybackGetAudioQueue(playback), &format) == audio::kAudioNoErr) {
            // The file gets the engine's samples, before they are spread
            // over the output channels.
            format.mBytesPerFrame = format.mBytesPerFrame / std::max<uint32_t>(format.mChannelsPerFrame, 1);
            format.mBytesPerPacket = format.mBytesPerFrame * std::max<uint32_t>(format.mFramesPerPacket, 1);
            format.mChannelsPerFrame = 1;
            audio::AudioFileID file = nullptr;
            if (audio::AudioFileCreateWithURL(*record->outputPath, audio::kAudioFileWAVEType, format,
                                              audio::kAudioFileFlags_EraseFile, &file) == audio::kAudioNoErr)
                context->audioFile = file;
            else
                speechLogger().error("Cannot write the speech to its output file");
        }
    }
    auto data = std::make_unique<EngineOutputUserData>();
    data->playback = playback;
    data->context = context;
    const VE_STATUS status = TTSVocalizerProcessText(context->instance, record->text, _TTSSpeechEngineOutput, data.get());
    if (status == ve::kVE_OK) return std::nullopt;
    // A stop that reached the engine as a refused buffer is a stop.
    const int code = context->error == kTTSErrorStopped || (status == ve::kVE_ErrOutputRefused && stopPending(context))
                         ? kTTSErrorStopped
                         : TTSVocalizerErrorToTTSError(status);
    if (status != ve::kVE_ErrOutputRefused) TTSLogEngineError(status, __LINE__, "couldn't process text");
    return platform::Error(speech::kTTSErrorDomain, code);
}

bool _TTSSpeechShouldContinue(TTSPlayback *, void *contextPointer) {
    return _TTSSpeechCheckAction(static_cast<TTSSpeechActiveContext *>(contextPointer), false, false);
}

void _TTSSpeechRunningChanged(TTSPlayback *, void *contextPointer, uint32_t running) {
    auto *context = static_cast<TTSSpeechActiveContext *>(contextPointer);
    if (!running && context->record) context->finished = context->playback && !TTSPlaybackIsPaused(context->playback.get());
}

}  // namespace accessibility
