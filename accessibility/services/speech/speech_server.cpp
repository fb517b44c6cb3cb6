/*
 * Speaks queued requests one after another on a single detached thread that owns the engine
 * instance and the playback. Client calls, on whatever thread they come, do little more than
 * change shared state under one server lock and signal a run-loop source; the speech thread then
 * picks up the new record, action or flag. For a record it prepares the engine, rewrites the text
 * by the stored rules, plays it, waits for the audio buffers to come back, tells the client the
 * outcome and deletes the record. Pause, continue and stop are an action plus a mark type on the
 * active context. The lock is not recursive, so clients are told of a pause, continue or stop with
 * it free.
 */
#include "accessibility/services/speech/speech_server.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "accessibility/services/speech/speech_log.h"
#include "accessibility/services/speech/speech_server_private.h"
#include "accessibility/services/speech/vocalizer_data_class.h"
#include "accessibility/services/speech/vocalizer_engine.h"
#include "accessibility/services/speech/vocalizer_rules.h"
#include "accessibility/services/speech/voice_catalogue.h"
#include "platform/base/utf8.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace accessibility {
namespace {

namespace ve = platform::ttsengine;
namespace speech = platform::speech;
using platform::dispatch::RunLoop;
using platform::dispatch::RunLoopSource;
using platform::dispatch::RunLoopTimer;

// A run of the loop that waits "for ever": until a source is handled.
constexpr auto kForever = std::chrono::hours(24 * 365);

// State shared by the client calls and the speech thread, read and written under
// TTSSpeechServerLock. The queue owns its records: one leaves it either to the speech thread,
// which deletes it in endRecord, or to a stop that cancels it.
struct ServerState {
    bool threadStarted = false;
    std::deque<TTSSpeechClient *> pending;
    // True from the moment a record is queued until none is queued or being spoken, so a client
    // that asks between two requests sees no gap.
    bool speechActive = false;
    std::shared_ptr<RunLoopSource> wakeSource;
    RunLoop *speechRunLoop = nullptr;
    // Points at a local of _SpeechThread, so it is valid only between the thread's setup and its
    // teardown, which sets it to null under the lock.
    TTSSpeechActiveContext *active = nullptr;
    bool voiceInstalled = false;
    bool priorityRaised = false;
    // Told when a thread has torn down (for hosts and tests that wait).
    std::condition_variable threadEnded;
    // A count rather than a flag: an ending thread may start its successor under the same lock, so
    // a waiter looking at threadStarted could miss that one thread had ended.
    uint64_t threadsEnded = 0;
    // Told when a request has ended (its record is no longer active).
    std::condition_variable recordEnded;
};

// Allocated once and not freed, so the detached speech thread can still use it while the process
// runs its static destructors.
ServerState &state() {
    static auto *s = new ServerState;
    return *s;
}

// Joins surrogate pairs and turns a lone surrogate into U+FFFD, so the log gets valid UTF-8. For
// example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the index moves past both
// units.
std::string utf8Of(const std::u16string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        platform::appendUTF8(out, c);
    }
    return out;
}

// Does nothing until the speech thread has published its source and loop. No record is lost by
// that, because the thread looks at the queue before it first waits.
void wake(ServerState &s) {
    if (s.wakeSource && s.speechRunLoop) s.wakeSource->signal();
}

// Describes the built-in rule file for the voice's language. The result is not null even when
// there is no voice, language, directory or file name; it then has no search path set here, which
// _TTSSpeechLoadResourceAsset takes as nothing to load.
std::shared_ptr<speech::TTSVoiceResourceAsset> _TTSInitializeDefaultVoiceAssetResourceForVoice(
    const std::shared_ptr<TTSSpeechVoice> &voice) {
    auto asset = std::make_shared<speech::TTSVoiceResourceAsset>();
    if (!voice || !voice->language) return asset;
    const auto directory = speech::TTSGetLocalizedBuiltInResourceDirectory(*voice->language, 1);
    const char *rules = _TTSVocalizerResourceFileNameForResource(0);
    if (directory && rules) {
        asset->resourceList = {{rules, kTTSRuleMimeType}};
        asset->searchPathURL = directory->path;
    }
    return asset;
}

void _TTSSpeechClientDestroy(TTSSpeechClient *record) { delete record; }

void _SpeechThread();

// Server lock held.
void _TTSSpeechServerEnqueueClient(TTSSpeechClient *record) {
    // A null record queues nothing and just makes sure a thread exists, which is how priming and
    // the restart at the end of a thread use it.
    ServerState &s = state();
    if (record) {
        s.pending.push_back(record);
        s.speechActive = true;
    }
    // Set here rather than by the new thread: a second caller that gets the lock before the thread
    // has run must not start another one.
    if (!s.threadStarted) {
        s.threadStarted = true;
        std::thread(_SpeechThread).detach();
    }
    if (record) wake(s);
}

// Server lock held. The word marks wait while the request being spoken is
// paused or about to pause.
bool _TTSSpeechServerMarksHeld() {
    ServerState &s = state();
    return s.speechActive && s.active && s.active->record && s.active->action == 1;
}

// Server lock held.
bool _TTSSpeechServerSetActiveAction(int action, const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark) {
    // Returns false when the request is not the one being spoken, which tells a stop to look in
    // the queue instead. The actions are 1 for pause, 0 for stop and -1 for none.
    ServerState &s = state();
    if (!s.speechActive || !s.active || !s.active->record || s.active->record->request != request) return false;
    speechLogger().info("Setting the __SpeechActiveContext action to %s for mark type %s \n",
                        std::string(action == -1 ? "none" : action == 1 ? "pause" : "stop"),
                        std::string(mark == 1 ? "word" : "none"));
    // Any mark other than 1 counts as "at once". A stop with mark 1 is stored as action 0 and
    // markType 1, so the tests for an immediate stop, which want 0 and 0, do not take it as one.
    s.active->markType = mark == 1 ? 1 : 0;
    s.active->action = action;
    wake(s);
    return true;
}

// Runs on the speech thread's loop after a wake. Only an immediate stop marks the context finished
// here; for anything else the signal serves to end the current wait so that the waiting code looks
// at the state again.
void _TTSSpeechWakeSourcePerform() {
    std::lock_guard lock(TTSSpeechServerLock());
    ServerState &s = state();
    if (s.active && s.active->record && s.active->action == 0 && s.active->markType == 0) s.active->finished = true;
}

// Takes the server lock itself, so a caller that already holds it would deadlock.
bool _TTSSpeechStopRequestedNow(TTSSpeechActiveContext *context) {
    std::lock_guard lock(TTSSpeechServerLock());
    return context->action == 0 && context->markType == 0;
}

// Called on a global queue, so it only leaves a flag and wakes the loop. The speech thread
// rebuilds the engine when it next finds no record to speak.
void _TTSVoiceInstalledCallback() {
    std::lock_guard lock(TTSSpeechServerLock());
    ServerState &s = state();
    s.voiceInstalled = true;
    wake(s);
}

// Server lock held.
void _TTSSpeechLoadResourceAsset(TTSSpeechActiveContext *context,
                                 const std::shared_ptr<speech::TTSVoiceResourceAsset> &asset) {
    if (!asset || !asset->searchPathURL) return;
    for (const auto &[name, mime] : asset->resourceList)
        TTSVocalizerLoadResource(context->instance, mime, *asset->searchPathURL + "/" + name);
}

// Server lock held.
void _TTSSpeechServerPrepareEngine(TTSSpeechActiveContext *context) {
    // Gives the context an engine instance that fits its record, reusing the present one where it
    // can. A null record, as at thread start, makes an instance with no voice name and the default
    // settings below. Failures while a record is set go into context->error and context->finished;
    // the caller has to look there, as nothing is returned.
    TTSSpeechClient *record = context->record;
    std::optional<std::string> language, voiceName;
    int footprint = 0, voiceType = 1, gender = 0;
    if (record) {
        language = record->language;
        footprint = record->footprint;
        voiceType = record->voiceType;
        gender = record->gender;
        voiceName = record->voiceName;
    }
    // Voice name and footprint must both match. Two requests in a row for the same voice and
    // footprint return here and keep the instance with its loaded rules; a change of footprint
    // alone goes on and rebuilds it.
    if (context->instance.pHandleData && context->voiceName && record && record->voiceName == context->voiceName &&
        record->footprint == context->footprint)
        return;
    // Not forced: the engine class stays while it serves the voice, so the
    // instance is kept across requests.
    VE_STATUS st = TTSVocalizerInitialize(language, context->resourceVariant, true, &context->instance, false, voiceType,
                                          gender, footprint, voiceName);
    if (st != ve::kVE_OK) {
        speechLogger().error("Speech: Error (hex)%x (int)%d at %s:%d\n", st, static_cast<int>(st),
                             std::string("TTSSpeechServer"), __LINE__);
        context->finished = true;
        context->error = TTSVocalizerErrorToTTSError(st);
        return;
    }
    if (context->instance.pHandleData) {
        if (!record || !record->voiceName || (record->voiceName == context->voiceName && record->footprint == context->footprint))
            return;
        // The old instance goes before the new one is created in the same slot; otherwise its
        // handle would be overwritten and could no longer be released.
        TTSVocalizerDestroyInstance(&context->instance);
        context->voiceName.reset();
    }
    context->voiceName = record ? record->voiceName : std::nullopt;
    context->footprint = record ? record->footprint : 0;
    st = TTSVocalizerCreateInstance(&context->instance, &context->voiceName, context->footprint, 0, voiceType);
    if (st != ve::kVE_OK)
        speechLogger().error("Speech: Error (hex)%x (int)%d at %s:%d\n", st, static_cast<int>(st),
                             std::string("TTSSpeechServer"), __LINE__);
    if (record) {
        // The stored rules belong to the voice just replaced, so they are emptied before the new
        // voice's resources are loaded. A request that reuses its instance does not come here and
        // keeps the rules.
        TTSVocalizerResetStoredRuleset();
        if (st == ve::kVE_OK) {
            // Resources found for the language are loaded first and the record's built-in rule
            // file after them. Either may be missing, in which case that step loads nothing.
            _TTSSpeechLoadResourceAsset(context, speech::TTSVoiceAssetManager::sharedInstance()
                                                     .voiceResourceAssetForLanguageLocalOnly(record->language.value_or(""), true));
            _TTSSpeechLoadResourceAsset(context, record->defaultResourceAsset);
            if (!TTSVocalizerIsScreenReaderProcess()) TTSVocalizerLoadProgrammaticRules(context->instance);
        }
        if (st != ve::kVE_OK) {
            context->finished = true;
            context->error = TTSVocalizerErrorToTTSError(st);
        }
    }
}

// The idle timer's information, kept on the speech thread.
struct IdleInfo {
    // On the clock of TTSAbsoluteTime, in seconds: 0.3 after the end of the latest request.
    double fireDate = 0;
    // Holds a reference just while the thread waits without a record. It is dropped after the
    // wait, so that it does not keep alive a playback the context has since replaced.
    std::shared_ptr<TTSPlayback> playback;
    bool enabled = false;
    // Set as a request ends, cleared once its idle time has come: the timer
    // is armed only for an idle time still to come.
    bool due = false;
};

// Does nothing while a request is being spoken, as the loop also runs then and the timer can come
// due in the middle of it.
void _TTSSpeechIdleTimerFired(IdleInfo *idle) {
    if (!idle->playback || !idle->enabled) return;
    if (TTSAbsoluteTime() >= idle->fireDate) {
        idle->due = false;
        if (TTSPlaybackIsUsingSharedSession(idle->playback.get())) {
            speechLogger().info("SPEECHIDLE: speech became idle - pausing\n");
            TTSPlaybackPause(idle->playback.get());
        }
    } else {
        speechLogger().info("SPEECHIDLE: ignoring idle timer\n");
        // A later request has moved the idle time. If one ends at 10.0 the timer is set for 10.3;
        // if another ends at 10.2 the idle time becomes 10.5, and the firing at 10.3 stops the
        // loop so that _SpeechThread can arm a timer for the 0.2 s left.
        RunLoop::current().stop();
    }
}

// Rewrites the record's text by the stored rules, keeping the list.
void TTSApplyRulesets(TTSSpeechActiveContext *context) {
    // Needs the engine prepared first, since that is when the stored rules are loaded, and must
    // come before synthesis, which would otherwise speak the client's own text. The list is filled
    // without its mutex because nothing else can reach it until it is put in the record.
    TTSSpeechClient *record = context->record;
    auto list = std::make_shared<TTSReplacementList>();
    if (auto rewritten = TTSApplyRulesetsToText(record->text, TTSVocalizerStoredRules(), list->entries))
        record->text = std::move(*rewritten);
    record->replacements = std::move(list);
}

// Runs client code, so call it without the server lock, and before the record is destroyed, since
// the request and the server are read from it.
void sendStop(TTSSpeechClient *record, bool success, const std::optional<std::string> &phonemes,
              const std::optional<platform::Error> &error) {
    record->request->speechRequestDidStopWithSuccessPhonemesSpokenForServiceError(success, phonemes, record->server,
                                                                                  error);
}

std::vector<TTSChannelDescription> channelList(const std::optional<std::vector<TTSChannelDescription>> &channels) {
    return channels.value_or(std::vector<TTSChannelDescription>{});
}

// Order counts: channels 1, 2 and channels 2, 1 of the same device are different. Two unset lists
// are the same, but an unset list and an empty one are not.
bool sameChannels(const std::optional<std::vector<TTSChannelDescription>> &a,
                  const std::optional<std::vector<TTSChannelDescription>> &b) {
    if (!a && !b) return true;
    if (!a || !b || a->size() != b->size()) return false;
    for (size_t i = 0; i < a->size(); ++i)
        if ((*a)[i].deviceUID != (*b)[i].deviceUID || (*a)[i].channelNumber != (*b)[i].channelNumber) return false;
    return true;
}

// Plays the record and returns when playback has ended or failed, with the result in
// context.error. It runs without the server lock, taking it just for pauseStart, so clients can
// pause or stop meanwhile.
void _BeginSpeaking(TTSSpeechActiveContext &context) {
    TTSSpeechClient *record = context.record;
    const double sampleRate = TTSVocalizerInstanceGetSampleRate(context.instance);
    // A null session pointer stands for the shared session. Otherwise it points into the record,
    // which lives until endRecord deletes it.
    const uint32_t *session = record->useSharedSession ? nullptr : &record->audioSessionId;
    const uint32_t flags = record->queueFlags;
    // The playback of the previous request is kept only if it is still valid and agrees in audio
    // session, channels and voice type. A difference in any of them means a new one.
    bool keep = context.playback && TTSPlaybackIsValid(context.playback.get()) &&
                TTSPlaybackIsValidForAudioSessionID(context.playback.get(), session, context.sessionId) &&
                sameChannels(context.channels, record->channels) && record->voiceType == context.voiceType;
    // Differing queue flags alone do not cost a new playback: they are set on the kept one, unless
    // it uses the shared session, in which case it stays as it is.
    if (keep) {
        if (flags != TTSPlaybackAudioQueueFlags(context.playback.get()) &&
            !TTSPlaybackIsUsingSharedSession(context.playback.get()))
            TTSPlaybackSetAudioQueueFlags(context.playback.get(), flags);
    } else {
        if (context.playback) TTSPlaybackStop(context.playback.get());
        context.playback.reset();
        {
            // pauseStart is also written by TTSSpeechServerPauseRequestAtMark on the client's
            // thread, hence the lock.
            std::lock_guard lock(TTSSpeechServerLock());
            context.pauseStart = 0;
        }
        context.pausedTotal = 0;
        TTSPlaybackCallbacks callbacks;
        callbacks.started = _TTSSpeechPlaybackStarted;
        callbacks.perform = _TTSSpeechPerformSynthesis;
        callbacks.shouldContinue = _TTSSpeechShouldContinue;
        callbacks.runningChanged = _TTSSpeechRunningChanged;
        // The callbacks are given the address of the context. This holds across requests because
        // endRecord assigns into the same object rather than replacing it, and _SpeechThread drops
        // the playback before the context goes out of scope.
        context.playback = TTSPlaybackCreate(session, flags, channelList(record->channels), &callbacks, &context, sampleRate);
        if (context.playback) {
            context.sessionId = TTSPlaybackAudioSessionID(context.playback.get());
            context.channels = record->channels;
            context.voiceType = record->voiceType;
            TTSPlaybackSetUseVoiceBooster(context.playback.get(), record->useVoiceBooster);
        }
    }
    // Returning early still leads to endRecord, which tells the client and deletes the record.
    if (!context.playback) {
        speechLogger().error("%s: couldn't create playback\n", std::string("_BeginSpeaking"));
        context.error = kTTSErrorPlayback;
        context.finished = true;
        return;
    }
    TTSApplyRulesets(&context);
    TTSPlaybackResetVoiceBooster(context.playback.get());
    std::optional<platform::Error> error;
    if (!TTSPlaybackPerform(context.playback.get(), record->maintainsInput ? 3 : 2, &error)) {
        // An error in the speech domain comes from the speech code itself, so its code is kept as
        // the result. Any other failure, or one without an error object, becomes
        // kTTSErrorPlayback.
        if (error && error->domain() == speech::kTTSErrorDomain) {
            speechLogger().info("%s: speech cancelled\n", std::string("_BeginSpeaking"));
            context.error = static_cast<int>(error->code());
            // What was already synthesised is flushed for an error that is not a stop. After a
            // stop nothing more is to be heard, and endRecord resets the playback instead.
            if (context.error != kTTSErrorStopped) TTSPlaybackFlushForCompletion(context.playback.get());
        } else {
            speechLogger().error("%s: couldn't begin playback\n", std::string("_BeginSpeaking"));
            context.error = kTTSErrorPlayback;
        }
    }
    // Turning the loop here is what lets the wake source be handled while audio plays; a plain
    // blocking wait would hold it up. A stopped request skips the wait.
    if (context.error != kTTSErrorStopped)
        while (TTSPlaybackIsPlaying(context.playback.get())) TTSSpeechRunLoopOnce();
    context.finished = true;
}

// Takes one record through text, engine, parameters and playback. The first failing stage sets
// context.error, and the later ones are skipped. The caller runs endRecord after every return, so
// nothing is told to the client or freed here.
void speakRecord(TTSSpeechActiveContext &context, speech::TTSThreadRegistrySource &registry) {
    ServerState &s = state();
    TTSSpeechClient *record = context.record;
    registry.setBusy(true);
    context.resourceVariant = record->language.value_or("");
    if (record->attributedText) {
        // Attributed text wins over plain text: the escaped form replaces whatever text the record
        // had.
        if (auto escaped = TTSVocalizerCopyEscapedStringFromAttributedString(nullptr, *record->attributedText,
                                                                         &record->escapesAt)) {
            record->text = std::move(*escaped);
            // The text is the client's: debug only.
            if ((speech::TTSSpeechActiveLogOptions() & 1) && record->text.size() < 1024)
                speechLogger().debug("%s: Processing attributed speech job '%@'\n", std::string("_SpeechThread"),
                                     utf8Of(record->text));
        } else {
            speechLogger().error("%s: Error converting attributed job to escaped text\n", std::string("_SpeechThread"));
            context.error = kTTSErrorAttributedText;
        }
    }
    if (context.error == 0) {
        // Engine preparation is done under the server lock because canInitializeSpeech prepares
        // the engine too, from its caller's thread.
        std::lock_guard lock(TTSSpeechServerLock());
        if (!s.priorityRaised) s.priorityRaised = speech::TTSSpeechRaiseThreadPriority();
        _TTSSpeechServerPrepareEngine(&context);
    }
    if (context.error == 0) {
        float rate, pitch, volume;
        int footprint;
        {
            std::lock_guard lock(TTSSpeechServerLock());
            rate = record->rate;
            pitch = record->pitch;
            volume = record->volume;
            footprint = record->footprint;
        }
        // The context remembers the values only after the engine has taken them, so a failed call
        // leaves the earlier ones in place.
        context.error = TTSVocalizerErrorToTTSError(TTSVocalizerSetParameters(context.instance, footprint, rate, pitch, volume));
        if (context.error == 0) {
            context.rate = rate;
            context.pitch = pitch;
            context.volume = volume;
            context.footprint = footprint;
        }
    }
    if (context.error != 0) {
        // Going through 32 bits keeps a negative code short: -1 is logged as 4294967295 rather
        // than as a 64-bit number.
        platform::log::syslog(LOG_ERR, "Speech initialization error: %lu", static_cast<unsigned long>(static_cast<uint32_t>(context.error)));
        return;
    }
    {
        std::lock_guard lock(TTSSpeechServerLock());
        // A stop may have come while the engine was loading. With nothing spoken yet there is no
        // word to wait for, so a stop at the next word also ends the request here.
        if (context.action == 0) {
            context.finished = true;
            context.error = kTTSErrorStopped;
            return;
        }
    }
    _BeginSpeaking(context);
}

// Server lock held. A pause still standing as its request ends holds the
// word marks no longer: those of words a told pause cut off are dropped;
// those of a pause at the next word that found none left are told.
void _TTSSpeechEndPauseOfMarks(TTSSpeechActiveContext &context) {
    // A request without a server or a timer has no marks to release. Without this step a timer
    // paused for this request would stay paused into the next one.
    if (context.action != 1 || !context.record || !context.record->server) return;
    const auto timer = context.record->server->wordCallbackTimer();
    if (!timer) return;
    if (context.pauseTold) timer->clearQueue();
    else timer->continueQueue();
}

// Finishes a record however speakRecord left it: waits for the audio still queued, settles the
// result, tells the client, clears the context for the next record and frees this one. The order
// matters, since the client must be told while the request and server are still held.
void endRecord(TTSSpeechActiveContext &context, speech::TTSThreadRegistrySource &registry, IdleInfo &idle) {
    ServerState &s = state();
    TTSSpeechClient *record = context.record;
    if (context.audioFile) {
        platform::audio::AudioFileClose(context.audioFile);
        context.audioFile = nullptr;
    }
    // The text is the client's: debug only.
    speechLogger().debug("Speaking string: '%@', voice: %@, language: %@, footprint: %d, custom: %d",
                         utf8Of(record->text), record->voiceName.value_or("(default)"),
                         record->language.value_or("(none)"), record->footprint, record->voiceType);
    if (context.playback) {
        bool pausedHere = false;
        int idleRuns = 0;
        // Synthesis is over at this point but buffers may still be playing, so pauses and
        // continues that arrive now are handled by this loop. An immediate stop, or a context
        // marked noBuffer, leaves it at once.
        while (!TTSPlaybackCompletedAndBuffersReturned(context.playback.get())) {
            if (_TTSSpeechStopRequestedNow(&context) || context.noBuffer) break;
            int markType, action;
            bool tellPause = false, tellContinue = false;
            {
                std::lock_guard lock(TTSSpeechServerLock());
                markType = context.markType;
                action = context.action;
                // pausedHere makes each change act once: a pause that stands for many turns of the
                // loop pauses the queue and tells the client a single time. A pause at the next
                // word, markType 1, is not acted on here.
                if (!pausedHere && action == 1 && markType == 0) {
                    TTSPlaybackPauseOnly(context.playback.get());
                    tellPause = true;
                    pausedHere = true;
                    context.pauseTold = true;
                } else if (pausedHere && action == -1) {
                    TTSPlaybackUnpauseOnly(context.playback.get());
                    tellContinue = true;
                    pausedHere = false;
                    context.pauseTold = false;
                }
            }
            // Told with the lock free: the client may ask the server at once.
            if (tellPause) record->request->speechRequestDidPauseForService(record->server);
            if (tellContinue) record->request->speechRequestDidContinueForService(record->server);
            // Waits for one handled source or one second, whichever is first, so a wake from
            // pause, continue or stop is seen at once and not a second later.
            const auto result = RunLoop::current().runFor(std::chrono::seconds(1), true);
            // Buffers come back while the queue plays; a queue that returns
            // none for long while not paused will not.
            idleRuns = result == RunLoop::RunResult::TimedOut && !pausedHere ? idleRuns + 1 : 0;
            // Thirty timeouts of one second in a row. A handled source or a pause made here sets
            // the count back to 0, so a long paused request is not given up.
            if (idleRuns >= 30) {
                speechLogger().error("Playback returned no buffer for 30 s; ending the request");
                break;
            }
        }
    }
    bool reset = false;
    // An immediate stop discards the audio still queued. The flag set below keeps the later step
    // from stopping a playback that was already reset.
    if (_TTSSpeechStopRequestedNow(&context)) {
        context.error = kTTSErrorStopped;
        if (context.playback) {
            TTSPlaybackReset(context.playback.get());
            {
                std::lock_guard lock(TTSSpeechServerLock());
                context.pauseStart = 0;
            }
            context.pausedTotal = 0;
            reset = true;
        }
    }
    bool nonePending;
    {
        // Read once, and used below to choose between shutting the playback down and keeping it
        // ready for a request that already waits.
        std::lock_guard lock(TTSSpeechServerLock());
        nonePending = s.pending.empty();
        // A stop at the next word that came when no word was left to
        // synthesise still ends the request as stopped.
        if (context.action == 0) context.error = kTTSErrorStopped;
        _TTSSpeechEndPauseOfMarks(context);
    }
    if (nonePending && context.playback) {
        if (!reset) TTSPlaybackStop(context.playback.get());
        TTSPlaybackReset(context.playback.get());
    } else if (context.playback) {
        // Left completed, the playback would end the next request at once,
        // unspoken yet told as spoken.
        TTSPlaybackPrepareForNextRequest(context.playback.get());
    }
    std::optional<platform::Error> error;
    // A stop is an outcome and not a failure: the client gets success false and no error object.
    if (context.error != 0 && context.error != kTTSErrorStopped)
        error = platform::Error(speech::kTTSErrorDomain, context.error);
    sendStop(record, context.error != kTTSErrorStopped, context.phonemes, error);
    registry.setBusy(false);
    {
        std::lock_guard lock(TTSSpeechServerLock());
        // Stays true if more records wait, including any the client queued while it was being told
        // of the end.
        s.speechActive = !s.pending.empty();
        // A pause that came while the end was being told.
        _TTSSpeechEndPauseOfMarks(context);
        bool *terminate = context.terminate;
        // What is costly or belongs to the next request, such as the playback with its session and
        // channels and the engine instance with its voice, is carried over in a fresh context; the
        // other fields fall back to their defaults. A new field of the context is therefore reset
        // per request unless it is added here.
        TTSSpeechActiveContext kept;
        kept.playback = std::move(context.playback);
        kept.sessionId = context.sessionId;
        kept.instance = context.instance;
        kept.voiceName = std::move(context.voiceName);
        kept.footprint = context.footprint;
        kept.voiceType = context.voiceType;
        kept.channels = std::move(context.channels);
        // Assigned in place, because the server state and the playback callbacks hold the address
        // of this object.
        context = std::move(kept);
        context.action = -1;
        context.terminate = terminate;
        // Comes after the context has been replaced: TTSSpeechServerWaitUntilNotSpeaking tests the
        // active record, and would go back to sleep if it were still set.
        s.recordEnded.notify_all();
    }
    // Done with the lock free, since the record may hold the last reference to the request or the
    // server, whose destructors would then run here.
    _TTSSpeechClientDestroy(record);
    idle.fireDate = TTSAbsoluteTime() + 0.3;
    idle.due = true;
    idle.playback = context.playback;
}

// The body of the speech thread: set up the loop and the engine, alternate between speaking
// records and waiting, then tear down. The context, the idle information and the terminate flag
// are locals that callbacks point to, so each of those callbacks has to be detached before the
// function returns.
void _SpeechThread() {
    ServerState &s = state();
    TTSSpeechActiveContext context;
    bool terminate = false;
    context.terminate = &terminate;

    int notifyToken = 0;
    const bool observing =
        platform::notify::registerDispatch(speech::kTTSVoiceResourceInstalledNotification, &notifyToken,
                                           platform::dispatch::Queue::global(),
                                           [](int) { _TTSVoiceInstalledCallback(); }) == platform::notify::kStatusOK;

    // The thread counts as started until it has torn down: a request that
    // comes meanwhile waits for the next thread, started at the end, so two
    // threads never share the engine class, the wake source or the context.
    speech::TTSThreadRegistrySource registry([&terminate] {
        std::lock_guard lock(TTSSpeechServerLock());
        state().speechRunLoop = nullptr;
        terminate = true;
    });
    registry.attachToCurrentRunLoop();
    {
        // The source has to be made on this thread, since it belongs to the current loop. It is
        // published together with the loop and the context under one lock, so a client finds all
        // three or none.
        auto source = RunLoop::current().addSource(_TTSSpeechWakeSourcePerform);
        std::lock_guard lock(TTSSpeechServerLock());
        s.wakeSource = source;
        s.speechRunLoop = &RunLoop::current();
        s.active = &context;
        // Loads the engine ahead of the first request. A failure has no client to be told to, so
        // error and finished are cleared below; left set, the error would make the first request
        // fail unspoken.
        _TTSSpeechServerPrepareEngine(&context);
        context.error = 0;
        context.finished = false;
    }

    IdleInfo idle;
    std::shared_ptr<RunLoopTimer> idleTimer;
    while (!terminate) {
        TTSSpeechClient *record = nullptr;
        {
            std::lock_guard lock(TTSSpeechServerLock());
            // Taking the record and making it active happen under one lock, so a stop finds the
            // request either in the queue or in the context and cannot miss it in between.
            if (!s.pending.empty()) {
                record = s.pending.front();
                s.pending.pop_front();
            }
            if (!s.speechRunLoop && !terminate) s.speechRunLoop = &RunLoop::current();
            context.record = record;
            s.speechActive = record != nullptr;
            s.active = &context;
        }
        if (!record) {
            bool reinit = false;
            {
                std::lock_guard lock(TTSSpeechServerLock());
                // Looked at only when no record was taken, so the engine is not rebuilt in the
                // middle of a request. The initialisation is forced here, unlike the one in
                // _TTSSpeechServerPrepareEngine, and the cleared voice name makes the next request
                // go through preparation again.
                if (s.voiceInstalled) {
                    speechLogger().info("Re-initializing vocalizer engine because new voice was installed\n");
                    TTSVocalizerInitialize(std::nullopt, "", true, &context.instance, true, 0, 0, 0, std::nullopt);
                    context.voiceName.reset();
                    s.voiceInstalled = false;
                    reinit = true;
                }
            }
            (void)reinit;
            if (context.playback) {
                idle.playback = context.playback;
                idle.enabled = true;
                if (idleTimer && idleTimer->isValid()) {
                    speechLogger().info("SPEECHIDLE: enabling existing speech idle timer\n");
                } else if (idle.due) {
                    // Only for an idle time still to come: the pause wakes
                    // the loop, and a timer armed again for one already past
                    // would pause and wake it again without end.
                    speechLogger().info("SPEECHIDLE: engaging speech idle timer\n");
                    // The idle time may pass between the end of the request and this line; a
                    // negative delay is raised to 0 so the timer comes due at once.
                    const double delay = std::max(idle.fireDate - TTSAbsoluteTime(), 0.0);
                    idleTimer = RunLoop::current().addTimer(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
                        std::nullopt, [&idle] { _TTSSpeechIdleTimerFired(&idle); });
                }
            }
            // Waits without the lock until a source is handled or the idle timer stops the loop.
            // What woke it is not looked at: the next round checks the queue, the terminate flag
            // and voiceInstalled afresh.
            RunLoop::current().runFor(kForever, true);
            idle.playback.reset();
            idle.enabled = false;
            continue;
        }
        speakRecord(context, registry);
        endRecord(context, registry, idle);
    }

    {
        std::lock_guard lock(TTSSpeechServerLock());
        // Cleared first, under the lock, so a client call that comes during teardown finds no
        // active context and does not touch one about to disappear.
        s.active = nullptr;
        // The instance goes before the engine class it was created from. A failure is logged and
        // teardown goes on.
        if (const VE_STATUS st = TTSVocalizerDestroyInstance(&context.instance); st != ve::kVE_OK)
            TTSLogEngineError(st, __LINE__, "destroying TTS instance");
        if (const VE_STATUS st = TTSVocalizerDestroy(); st != ve::kVE_OK) TTSLogEngineError(st, __LINE__, "destroying TTS");
        s.wakeSource.reset();
    }
    if (context.playback) TTSPlaybackStop(context.playback.get());
    context.playback.reset();
    idle.playback.reset();
    // The timer's callback refers to the local idle information, so it must not be able to fire
    // once this function has returned.
    if (idleTimer) idleTimer->invalidate();
    idleTimer.reset();
    registry.willTerminate();
    registry.invalidate();
    if (observing) platform::notify::cancel(notifyToken);
    std::lock_guard lock(TTSSpeechServerLock());
    // From here a new request may start a thread. It comes last because the engine, the wake
    // source and the playback of this thread are gone by now.
    s.threadStarted = false;
    ++s.threadsEnded;
    // Requests that came while the thread ended are spoken by a new one.
    if (!s.pending.empty()) _TTSSpeechServerEnqueueClient(nullptr);
    s.threadEnded.notify_all();
}

}  // namespace

// A plain mutex: functions that take it must not be called by a holder. Like the state, it is not
// destroyed at exit.
std::mutex &TTSSpeechServerLock() {
    static auto *m = new std::mutex;
    return *m;
}

// Takes no lock itself. Hold the server lock for the call and for as long as the pointer is used,
// as the context lives on the speech thread's stack.
TTSSpeechActiveContext *TTSSpeechServerActiveContext() { return state().active; }

// The caller holds the lock, which is released during the wait and held again on return. Queued
// requests do not count, so the wait can end between two of them. Returns false if the time runs
// out while a request is still active.
bool TTSSpeechServerWaitUntilNotSpeaking(std::unique_lock<std::mutex> &lock, double seconds) {
    ServerState &s = state();
    return s.recordEnded.wait_for(lock, std::chrono::duration<double>(seconds),
                                  [&s] { return !(s.active && s.active->record); });
}

void TTSSpeechRunLoopOnce() { RunLoop::current().runFor(kForever, true); }

PLATFORM_RUNTIME_REGISTER(TTSTennorSpeechVoice) { c.conformsTo(platform::archive::kSecureCodingProtocol); }

void TTSTennorSpeechVoice::encodeWithCoder(platform::archive::QFKeyedArchiver &coder) const {
    TTSSpeechVoice::encodeWithCoder(coder);
    coder.encodeInt64ForKey(_voiceType, "voiceType");
    coder.encodeBoolForKey(_overrideDefault, "overrideDefault");
}

// The base class is read first, and its failure ends decoding before the fields here are touched.
// The keys must stay the same as in encodeWithCoder, or archives already written lose these
// values.
bool TTSTennorSpeechVoice::initWithCoder(platform::archive::QFKeyedUnarchiver &coder) {
    if (!TTSSpeechVoice::initWithCoder(coder)) return false;
    _overrideDefault = coder.decodeBoolForKey("overrideDefault");
    _voiceType = coder.decodeInt64ForKey("voiceType");
    return !coder.error();
}
PLATFORM_RUNTIME_REGISTER(TTSSpeechServer) {}

// A plain TTSSpeechVoice and a null voice both count as system voices, since the cast gives null
// for either.
int64_t TTSVoiceTypeOfVoice(const std::shared_ptr<TTSSpeechVoice> &voice) {
    if (auto ours = std::dynamic_pointer_cast<TTSTennorSpeechVoice>(voice)) return ours->voiceType();
    return kTTSVoiceTypeSystem;
}

// The queue is serial, so the word marks of this server are told one at a time and in order.
TTSSpeechServer::TTSSpeechServer()
    : _wordCallbackTimer(TTSTimer::initWithDispatchQueue(platform::dispatch::Queue::createSerial("notify-queue"))) {}

std::shared_ptr<TTSSpeechServer> TTSSpeechServer::init() { return std::make_shared<TTSSpeechServer>(); }

TTSSpeechServer::~TTSSpeechServer() { setWordCallbackTimer(nullptr); }

// shared_from_this needs the server to be owned by a shared_ptr, as init arranges. On a server
// made in another way, such as a local object, this call throws.
void TTSSpeechServer::startSpeechRequest(const std::shared_ptr<TTSSpeechRequest> &request) {
    TTSSpeechServerStartRequestForClient(std::static_pointer_cast<TTSSpeechServer>(shared_from_this()), request);
}
void TTSSpeechServer::pauseSpeechRequestAtMark(const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark) {
    TTSSpeechServerPauseRequestAtMark(std::static_pointer_cast<TTSSpeechServer>(shared_from_this()), request, mark);
}
void TTSSpeechServer::continueSpeechRequest(const std::shared_ptr<TTSSpeechRequest> &request) {
    TTSSpeechServerContinueRequest(std::static_pointer_cast<TTSSpeechServer>(shared_from_this()), request);
}
void TTSSpeechServer::stopSpeechRequestAtMark(const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark) {
    TTSSpeechServerStopRequestAtMark(std::static_pointer_cast<TTSSpeechServer>(shared_from_this()), request, mark);
}
void TTSSpeechServer::getSpeechIsActiveReply(std::function<void(bool)> reply) {
    if (!reply) return;
    bool active;
    {
        std::lock_guard lock(TTSSpeechServerLock());
        active = state().speechActive;
    }
    // Called after the lock is released, so the reply may call the server again without a
    // deadlock.
    reply(active);
}
void TTSSpeechServer::getSpeechIsActiveForRequestReply(const std::shared_ptr<TTSSpeechRequest> &request,
                                                       std::function<void(bool)> reply) {
    if (reply) reply(TTSSpeechServerIsSpeechActiveForClient(std::static_pointer_cast<TTSSpeechServer>(shared_from_this()), request));
}

// Tries the engine with a context and record of its own that enter neither the queue nor the
// server state, then judges by the error left in the context. It blocks the caller while the
// engine loads, and holds the server lock for that time, so other speech calls wait too.
bool TTSSpeechServer::canInitializeSpeech(const std::string &language) {
    TTSSpeechActiveContext context;
    TTSSpeechClient record;
    record.footprint = 1;
    record.voiceType = 1;
    record.gender = 2;
    record.language = language;
    auto voice = std::make_shared<TTSSpeechVoice>();
    voice->name = _TTSDefaultVoiceNameForLanguage(language);
    record.voiceName = voice->name;
    record.request = TTSSpeechRequest::initWithSpeechChannel(speech::TTSSpeechChannel::initWithVoice(voice));
    context.record = &record;
    {
        std::lock_guard lock(TTSSpeechServerLock());
        _TTSSpeechServerPrepareEngine(&context);
    }
    if (context.instance.pHandleData) TTSVocalizerDestroyInstance(&context.instance);
    speechLogger().info("Testing: %@ = %ld", voice->name.value_or("(none)"), static_cast<long>(context.error));
    return context.error == 0;
}

std::optional<size_t> TTSSpeechServer::loadedVoiceResources() { return TTSVocalizerLoadedResources(); }

void TTSSpeechServerStartRequestForClient(const std::shared_ptr<TTSSpeechServer> &server,
                                          const std::shared_ptr<TTSSpeechRequest> &request) {
    // A request with neither kind of text is dropped without the client being told.
    if (!server || !request || (!request->text && !request->attributedText)) return;
    std::lock_guard lock(TTSSpeechServerLock());
    auto *record = new (std::nothrow) TTSSpeechClient;
    if (!record) return;
    record->request = request;
    record->server = server;
    // A request with only attributed text gets an empty string here, which speakRecord later
    // replaces with the escaped form.
    record->text = TTSSpeechCopyStringSubsitutingTones(request->text).value_or(u"");
    if (request->attributedText)
        record->attributedText = std::make_shared<platform::speech::TTSAttributedString>(*request->attributedText);
    record->outputPath = request->outputPath;
    std::shared_ptr<TTSSpeechVoice> voice = request->speechChannel ? request->speechChannel->voice : nullptr;
    // An empty name is treated as no name, so the engine is not asked for a voice called "".
    if (voice && voice->name && !voice->name->empty()) record->voiceName = voice->name;
    record->footprint = static_cast<int>(request->vocalizerFootprint);
    record->voiceType = static_cast<int>(TTSVoiceTypeOfVoice(voice));
    record->gender = static_cast<int>(request->vocalizerGender);
    record->language = request->languageCode;
    record->maintainsInput = request->maintainsInput;
    record->rate = speech::TTSSpeechConvertRate(request->rate, request->useRegnalStyleRate);
    record->pitch = request->pitch;
    record->volume = speech::TTSSpeechModulateVolume(request->volume);
    // The session id counts only when the request marks it valid; otherwise the shared session is
    // used and the id copied below is ignored.
    record->useSharedSession = !request->audioSessionIDIsValid;
    record->audioSessionId = request->audioSessionID;
    record->queueFlags = request->audioQueueFlags;
    record->useVoiceBooster = request->useVoiceBooster;
    if (request->channels) {
        std::vector<TTSChannelDescription> channels;
        for (const auto &c : *request->channels) channels.push_back({c.owningPortUID, c.channelNumber});
        record->channels = std::move(channels);
    }
    if (voice) {
        // Works on a copy, so that filling in a missing language from the request does not alter
        // the client's voice.
        auto v = std::make_shared<TTSSpeechVoice>(*voice);
        if (!v->language) v->language = request->languageCode;
        record->defaultResourceAsset = _TTSInitializeDefaultVoiceAssetResourceForVoice(v);
    }
    // From here the speech thread will own and in the end delete the record. The log below can
    // still read it because the lock is held until return and the thread takes records under that
    // same lock.
    _TTSSpeechServerEnqueueClient(record);
    // Request texts are the user's: only at debug level.
    if ((speech::TTSSpeechActiveLogOptions() & 1) && record->text.size() < 1024)
        speechLogger().debug(
            "%s: Processing speech request '%@' language: %s footprint: %ld rate: %f pitch: %f volume: %f voiceType: %d "
            "gender: %ld sessionID %d\n",
            std::string("TTSSpeechServerStartRequestForClient"), utf8Of(record->text),
            record->language.value_or("NULL"), static_cast<long>(record->footprint), record->rate, record->pitch,
            record->volume, record->voiceType, static_cast<long>(record->gender), record->audioSessionId);
}

void TTSSpeechServerPauseRequestAtMark(const std::shared_ptr<TTSSpeechServer> &server,
                                       const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark) {
    // The marks stop before the speech thread can see the pause and report
    // it, so no mark due before the pause is told after it.
    const auto timer = server ? server->wordCallbackTimer() : nullptr;
    if (timer) timer->pauseQueue();
    {
        std::lock_guard lock(TTSSpeechServerLock());
        // The result is not needed: if the request is not the active one nothing is changed, and
        // the test below lets the marks go on.
        _TTSSpeechServerSetActiveAction(1, request, mark);
        if (state().active) state().active->pauseStart = TTSAbsoluteTime();
        // A pause of a request that is not being spoken holds no marks.
        if (timer && !_TTSSpeechServerMarksHeld()) timer->continueQueue();
    }
}

void TTSSpeechServerContinueRequest(const std::shared_ptr<TTSSpeechServer> &server,
                                    const std::shared_ptr<TTSSpeechRequest> &request) {
    const auto timer = server ? server->wordCallbackTimer() : nullptr;
    std::lock_guard lock(TTSSpeechServerLock());
    // Comes before the test below: with the action back at -1 the marks no longer count as held
    // and the timer goes on. For a request that is not active the action stays as it was.
    _TTSSpeechServerSetActiveAction(-1, request, 0);
    // A continue of another request leaves the paused one's marks held.
    if (timer && !_TTSSpeechServerMarksHeld()) timer->continueQueue();
}

void TTSSpeechServerStopRequestAtMark(const std::shared_ptr<TTSSpeechServer> &server,
                                      const std::shared_ptr<TTSSpeechRequest> &request, int64_t mark) {
    TTSSpeechClient *cancelled = nullptr;
    {
        std::lock_guard lock(TTSSpeechServerLock());
        ServerState &s = state();
        // The active request is only told to stop; the speech thread ends it and informs the
        // client later. A request still in the queue is removed and reported right here, on the
        // caller's thread.
        if (_TTSSpeechServerSetActiveAction(0, request, mark)) {
            speechLogger().info("%s: active client cancelled\n", std::string("TTSSpeechServerStopRequestAtMark"));
        } else {
            // Removes the first record of the request and stops looking, so a request started
            // twice loses one queued record per call.
            for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
                if ((*it)->request != request) continue;
                cancelled = *it;
                s.pending.erase(it);
                speechLogger().info("%s: queued client cancelled\n", std::string("TTSSpeechServerStopRequestAtMark"));
                // With the last queued record gone and none being spoken, no endRecord will follow
                // to clear the flag.
                if (s.pending.empty() && !(s.active && s.active->record)) s.speechActive = false;
                break;
            }
        }
    }
    // Told with the lock free: the client may ask or start again at once.
    if (cancelled) {
        sendStop(cancelled, false, std::nullopt, std::nullopt);
        _TTSSpeechClientDestroy(cancelled);
    }
    if (server && server->wordCallbackTimer()) server->wordCallbackTimer()->clearQueue();
}

bool TTSSpeechServerIsSpeechActiveForClient(const std::shared_ptr<TTSSpeechServer> &,
                                            const std::shared_ptr<TTSSpeechRequest> &request) {
    std::lock_guard lock(TTSSpeechServerLock());
    ServerState &s = state();
    // A null request asks whether anything is queued or being spoken. A given request counts as
    // active only while it is being spoken, not while it waits in the queue.
    if (!request) return s.speechActive;
    return s.active && s.active->record && s.active->record->request == request;
}

// Starts the thread ahead of time so the engine is loaded before the first request. With a thread
// already there it does nothing.
void TTSSpeechServerPrime() {
    std::lock_guard lock(TTSSpeechServerLock());
    if (!state().threadStarted) _TTSSpeechServerEnqueueClient(nullptr);
}

// Asks the speech threads to end and waits until none is left. Returns false when the time runs
// out, with a thread possibly still at work. The deadline is tested after a 200 ms wait has passed
// without news, so the call can last somewhat longer than asked.
bool TTSSpeechServerShutDownForTesting(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock lock(TTSSpeechServerLock());
    ServerState &s = state();
    // A thread that ends with requests queued starts another: end that too.
    while (s.threadStarted || s.active) {
        const uint64_t ended = s.threadsEnded;
        // The termination callback registered by _SpeechThread takes the server lock, so the lock
        // must be free while the registry is called.
        lock.unlock();
        speech::TTSThreadRegistryTerminateAll();
        lock.lock();
        // The thread may not have registered yet: ask again now and then.
        while (s.threadsEnded == ended)
            if (s.threadEnded.wait_for(lock, std::chrono::milliseconds(200)) == std::cv_status::timeout) {
                if (std::chrono::steady_clock::now() > end) return false;
                lock.unlock();
                speech::TTSThreadRegistryTerminateAll();
                lock.lock();
            }
    }
    return true;
}

}  // namespace accessibility
