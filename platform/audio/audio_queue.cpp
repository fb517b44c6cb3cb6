/*
 * Each queue has a player thread that takes buffers from the front of a deque, waits out their
 * duration, appends their bytes to a record and puts them on a list of buffers to give back. It
 * then signals a run loop source, whose handler empties that list and calls the owner's callbacks
 * with the mutex released. The public functions change the same state under that mutex and wake
 * the player through the condition variable. Disposal ends in a fixed order: flag the state, join
 * the player, invalidate the source, free the buffers, delete the handle.
 */
#include "platform/audio/audio_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/dispatch/clock.h"

namespace platform::audio {
namespace {

// Atomic because players read it under their own queue's mutex, which the setter doesn't take. A
// player already in its timed wait isn't woken by a change and finishes that wait.
std::atomic<bool> gAtOnce{false};

}  // namespace

// The state sits behind a shared_ptr because the player and a delivery under way each hold it too,
// so it outlives the handle when a callback disposes of the queue.
struct OpaqueAudioQueue {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        AudioStreamBasicDescription format;
        // The buffer being played stays at the front until its time is up, so it can't be freed or
        // enqueued a second time meanwhile.
        std::deque<AudioQueueBufferRef> queued;
        // Buffers allocated and not yet freed. A buffer pointer from the caller is looked up here
        // before it is dereferenced.
        std::set<AudioQueueBufferRef> owned;
        std::deque<uint8_t> played;
        std::vector<AudioQueueChannelAssignment> channels;
        // A pause leaves started and running true. stopWhenEmpty asks the player to stop once the
        // deque is empty, and disposed never goes back to false.
        bool started = false, paused = false, running = false, stopWhenEmpty = false, disposed = false;
        // What the owner's loop delivers next.
        std::vector<AudioQueueBufferRef> returned;
        // A flag, not a count: a start and a stop before the loop runs give the listeners one
        // call, and they ask for the state themselves.
        bool runningChanged = false;
        std::vector<std::pair<AudioQueuePropertyListenerProc, void *>> listeners;
        AudioQueueOutputCallback callback = nullptr;
        void *userData = nullptr;
        std::shared_ptr<dispatch::RunLoopSource> source;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread player;
};

namespace {

using Shared = OpaqueAudioQueue::Shared;

void signal(Shared &s) {
    if (s.source) s.source->signal();
}

// Needs the mutex held. Starting a queue that is already running flags nothing, so the listeners
// aren't told twice.
void setRunning(Shared &s, bool running) {
    if (s.running == running) return;
    s.running = running;
    s.runningChanged = true;
}

// Runs on the owner's loop: the buffers played and the running changes.
void deliver(const std::shared_ptr<Shared> &s, AudioQueueRef queue) {
    std::vector<AudioQueueBufferRef> returned;
    bool changed;
    std::vector<std::pair<AudioQueuePropertyListenerProc, void *>> listeners;
    AudioQueueOutputCallback callback;
    void *userData;
    {
        // Copies out what the calls need, then unlocks: callbacks may call the queue's functions,
        // which take this same non-recursive mutex.
        std::lock_guard lock(s->mutex);
        if (s->disposed) return;
        returned.swap(s->returned);
        changed = s->runningChanged;
        s->runningChanged = false;
        listeners = s->listeners;
        callback = s->callback;
        userData = s->userData;
    }
    // A callback may dispose of the queue or free a buffer still to be
    // told: neither is handed on after that.
    auto stillOwned = [&](AudioQueueBufferRef b) {
        // Asked again before each call, since the one before may have changed the answer. A null
        // buffer asks about disposal alone.
        std::lock_guard lock(s->mutex);
        return !s->disposed && (!b || s->owned.count(b));
    };
    for (AudioQueueBufferRef b : returned)
        if (callback && stillOwned(b)) callback(userData, queue, b);
    // Comes after the buffers, so an immediate stop gives its buffers back before the listeners
    // hear of it.
    if (changed)
        for (const auto &[proc, data] : listeners)
            if (stillOwned(nullptr)) proc(data, queue, kAudioQueueProperty_IsRunning);
}

// The thread's whole life, with the mutex held except inside the two waits.
void play(std::shared_ptr<Shared> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [&] {
            return s->disposed || (s->started && !s->paused && (!s->queued.empty() || s->stopWhenEmpty));
        });
        if (s->disposed) return;
        // Past the wait, an empty deque can only mean that a stop was pending.
        if (s->queued.empty()) {
            // Stopping once everything has played.
            s->stopWhenEmpty = false;
            s->started = false;
            setRunning(*s, false);
            signal(*s);
            continue;
        }
        AudioQueueBufferRef b = s->queued.front();
        const auto bytesPerSecond = s->format.mSampleRate * std::max<uint32_t>(s->format.mBytesPerFrame, 1);
        // A rate of almost nothing makes a wait of ages, held to what a
        // deadline can say.
        const auto duration = dispatch::waitOfSeconds(b->mAudioDataByteSize / bytesPerSecond);
        if (!gAtOnce) {
            // A fixed deadline, so wake-ups for other changes don't lengthen the wait.
            const auto until = std::chrono::steady_clock::now() + duration;
            // A stop, reset or pause meanwhile takes the buffer back unplayed.
            s->changed.wait_until(lock, until, [&] { return s->disposed || s->paused || s->queued.empty() || s->queued.front() != b; });
            if (s->disposed) return;
            // After a pause the buffer is still at the front, and its full duration is waited
            // again on resuming.
            if (s->paused || s->queued.empty() || s->queued.front() != b) continue;
        }
        // The bytes are copied before the lock is released, because once told, the owner may
        // refill or free the buffer.
        s->queued.pop_front();
        const auto *bytes = static_cast<const uint8_t *>(b->mAudioData);
        s->played.insert(s->played.end(), bytes, bytes + b->mAudioDataByteSize);
        // Drops the oldest bytes: with 4194304 kept, a record of 4194404 loses its first 100.
        if (s->played.size() > kAudioQueuePlayedBytesKept)
            s->played.erase(s->played.begin(),
                            s->played.begin() + static_cast<std::ptrdiff_t>(s->played.size() - kAudioQueuePlayedBytesKept));
        s->returned.push_back(b);
        signal(*s);
    }
}

// Catches a null handle. A disposed one has been deleted and must not be passed in again.
bool valid(AudioQueueRef q) { return q && q->shared; }

}  // namespace

OSStatus AudioQueueNewOutputWithAudioSession(const AudioStreamBasicDescription &format, AudioQueueOutputCallback callback,
                                             void *userData, dispatch::RunLoop *callbackLoop, uint32_t, uint32_t,
                                             AudioQueueRef *outQueue) {
    // Rate and frame size are divisors when a buffer's duration is worked out. Writing the test as
    // !(rate > 0) refuses NaN as well.
    if (!outQueue || !callbackLoop || format.mFormatID != kAudioFormatLinearPCM || !(format.mSampleRate > 0) ||
        format.mBytesPerFrame == 0)
        return kAudioParamError;
    auto *q = new OpaqueAudioQueue;
    q->shared->format = format;
    q->shared->callback = callback;
    q->shared->userData = userData;
    // Weak, because the state owns the source: a strong pointer in its handler would be a cycle
    // that keeps both alive.
    std::weak_ptr<Shared> weak = q->shared;
    q->shared->source = callbackLoop->addSource([weak, q] {
        if (auto s = weak.lock()) deliver(s, q);
    });
    try {
        // Started after the source is set, so the player finds it when it signals.
        q->player = std::thread(play, q->shared);
    } catch (const std::system_error &) {
        // No room for the player: no queue, rather than the caller's end.
        q->shared->source->invalidate();
        delete q;
        return kAudioQueueErr_CannotStart;
    }
    *outQueue = q;
    return kAudioNoErr;
}

OSStatus AudioQueueAllocateBuffer(AudioQueueRef q, uint32_t bytes, AudioQueueBufferRef *outBuffer) {
    if (!valid(q) || !outBuffer) return kAudioParamError;
    if (bytes == 0 || bytes > kAudioQueueMaxBufferBytes) return kAudioQueueErr_BufferLimit;
    auto *b = new AudioQueueBuffer;
    b->mAudioData = std::calloc(1, bytes);
    if (!b->mAudioData) {
        delete b;
        return kAudioQueueErr_BufferLimit;
    }
    // mAudioDataByteSize stays 0, and the owner must set it before enqueueing.
    b->mAudioDataBytesCapacity = bytes;
    std::lock_guard lock(q->shared->mutex);
    q->shared->owned.insert(b);
    *outBuffer = b;
    return kAudioNoErr;
}

OSStatus AudioQueueFreeBuffer(AudioQueueRef q, AudioQueueBufferRef b) {
    if (!valid(q)) return kAudioQueueErr_InvalidQueue;
    std::lock_guard lock(q->shared->mutex);
    if (!q->shared->owned.count(b) || std::find(q->shared->queued.begin(), q->shared->queued.end(), b) != q->shared->queued.end())
        return kAudioQueueErr_InvalidBuffer;
    q->shared->owned.erase(b);
    // A buffer played but not yet told of may be freed. It leaves this list too, or the callback
    // would be handed a dead pointer.
    auto &r = q->shared->returned;
    r.erase(std::remove(r.begin(), r.end(), b), r.end());
    std::free(b->mAudioData);
    delete b;
    return kAudioNoErr;
}

OSStatus AudioQueueEnqueueBuffer(AudioQueueRef q, AudioQueueBufferRef b) {
    if (!valid(q)) return kAudioQueueErr_InvalidQueue;
    std::lock_guard lock(q->shared->mutex);
    // Ownership is tested first, so an unknown pointer is refused without being read.
    if (!q->shared->owned.count(b) || b->mAudioDataByteSize > b->mAudioDataBytesCapacity) return kAudioQueueErr_InvalidBuffer;
    if (b->mAudioDataByteSize == 0) return kAudioQueueErr_BufferEmpty;
    if (std::find(q->shared->queued.begin(), q->shared->queued.end(), b) != q->shared->queued.end())
        return kAudioQueueErr_InvalidBuffer;
    q->shared->queued.push_back(b);
    q->shared->changed.notify_all();
    return kAudioNoErr;
}

// Also resumes a paused queue, and calls off a stop that was waiting for the queue to empty.
OSStatus AudioQueueStart(AudioQueueRef q) {
    if (!valid(q)) return kAudioQueueErr_InvalidQueue;
    std::lock_guard lock(q->shared->mutex);
    q->shared->started = true;
    q->shared->paused = false;
    q->shared->stopWhenEmpty = false;
    setRunning(*q->shared, true);
    signal(*q->shared);
    q->shared->changed.notify_all();
    return kAudioNoErr;
}

OSStatus AudioQueuePause(AudioQueueRef q) {
    if (!valid(q)) return kAudioQueueErr_InvalidQueue;
    std::lock_guard lock(q->shared->mutex);
    q->shared->paused = true;
    q->shared->changed.notify_all();
    return kAudioNoErr;
}

OSStatus AudioQueueFlush(AudioQueueRef q) { return valid(q) ? kAudioNoErr : kAudioQueueErr_InvalidQueue; }

namespace {

// Needs the mutex held. A buffer in the middle of playing comes back too: the player wakes, finds
// it gone from the front and doesn't record it.
void returnQueued(Shared &s) {
    for (AudioQueueBufferRef b : s.queued) s.returned.push_back(b);
    s.queued.clear();
    signal(s);
    s.changed.notify_all();
}

}  // namespace

OSStatus AudioQueueStop(AudioQueueRef q, bool immediate) {
    if (!valid(q)) return kAudioQueueErr_InvalidQueue;
    std::lock_guard lock(q->shared->mutex);
    Shared &s = *q->shared;
    // A paused or unstarted queue would never empty by itself, so it stops at once even when not
    // asked to.
    if (immediate || !s.started || s.paused) {
        returnQueued(s);
        s.started = false;
        s.paused = false;
        s.stopWhenEmpty = false;
        setRunning(s, false);
        signal(s);
    } else {
        s.stopWhenEmpty = true;
        s.changed.notify_all();
    }
    return kAudioNoErr;
}

OSStatus AudioQueueReset(AudioQueueRef q) {
    if (!valid(q)) return kAudioQueueErr_InvalidQueue;
    std::lock_guard lock(q->shared->mutex);
    // With a stop pending, the emptied deque lets the player complete it.
    returnQueued(*q->shared);
    return kAudioNoErr;
}

OSStatus AudioQueueDispose(AudioQueueRef q, bool) {
    if (!valid(q)) return kAudioQueueErr_InvalidQueue;
    {
        std::lock_guard lock(q->shared->mutex);
        q->shared->disposed = true;
        q->shared->changed.notify_all();
    }
    // Joined with the mutex released, since the player needs it to see the flag. The buffers are
    // freed afterwards because the player may be reading one until then.
    q->player.join();
    if (q->shared->source) q->shared->source->invalidate();
    for (AudioQueueBufferRef b : q->shared->owned) {
        std::free(b->mAudioData);
        delete b;
    }
    delete q;
    return kAudioNoErr;
}

OSStatus AudioQueueAddPropertyListener(AudioQueueRef q, uint32_t id, AudioQueuePropertyListenerProc proc, void *data) {
    if (!valid(q) || !proc) return kAudioParamError;
    if (id != kAudioQueueProperty_IsRunning) return kAudioParamError;
    std::lock_guard lock(q->shared->mutex);
    q->shared->listeners.emplace_back(proc, data);
    return kAudioNoErr;
}

OSStatus AudioQueueRemovePropertyListener(AudioQueueRef q, uint32_t, AudioQueuePropertyListenerProc proc, void *data) {
    if (!valid(q)) return kAudioQueueErr_InvalidQueue;
    std::lock_guard lock(q->shared->mutex);
    auto &l = q->shared->listeners;
    // Removes every equal pair, so one added twice goes in a single call. A delivery under way
    // works on its own copy of the list.
    l.erase(std::remove(l.begin(), l.end(), std::make_pair(proc, data)), l.end());
    return kAudioNoErr;
}

OSStatus AudioQueueGetIsRunning(AudioQueueRef q, uint32_t *out) {
    if (!valid(q) || !out) return kAudioParamError;
    std::lock_guard lock(q->shared->mutex);
    *out = q->shared->running ? 1 : 0;
    return kAudioNoErr;
}

OSStatus AudioQueueSetChannelAssignments(AudioQueueRef q, const std::vector<AudioQueueChannelAssignment> &channels) {
    if (!valid(q)) return kAudioQueueErr_InvalidQueue;
    std::lock_guard lock(q->shared->mutex);
    // One assignment per channel: a stereo queue takes exactly two.
    if (channels.size() != q->shared->format.mChannelsPerFrame) return kAudioParamError;
    q->shared->channels = channels;
    return kAudioNoErr;
}

std::vector<AudioQueueChannelAssignment> AudioQueueCopyChannelAssignments(AudioQueueRef q) {
    if (!valid(q)) return {};
    std::lock_guard lock(q->shared->mutex);
    return q->shared->channels;
}

OSStatus AudioQueueGetStreamDescription(AudioQueueRef q, AudioStreamBasicDescription *out) {
    // No lock, because the format is written once, before the player starts.
    if (!valid(q) || !out) return kAudioParamError;
    *out = q->shared->format;
    return kAudioNoErr;
}

std::vector<uint8_t> AudioQueueCopyPlayedBytes(AudioQueueRef q) {
    if (!valid(q)) return {};
    std::lock_guard lock(q->shared->mutex);
    return std::vector<uint8_t>(q->shared->played.begin(), q->shared->played.end());
}

void setPlaysAtOnce(bool atOnce) { gAtOnce = atOnce; }

}  // namespace platform::audio
