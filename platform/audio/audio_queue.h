#pragma once
// Output audio queues: buffers enqueued by their owner are played in order
// into the queue's sink (the bytes tests read back), paced in real time, or
// at once while `setPlaysAtOnce(true)` (tests). The owner hears of each
// buffer played (it is his again) and of the queue starting and stopping
// through callbacks on the run loop named at creation, which a source of
// the queue wakes: they run only while that loop runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_format.h"
#include "platform/dispatch/runloop.h"

namespace platform::audio {

struct AudioQueueBuffer {
    uint32_t mAudioDataBytesCapacity = 0;
    void *mAudioData = nullptr;
    uint32_t mAudioDataByteSize = 0;
};
using AudioQueueBufferRef = AudioQueueBuffer *;

struct OpaqueAudioQueue;
using AudioQueueRef = OpaqueAudioQueue *;

using AudioQueueOutputCallback = void (*)(void *userData, AudioQueueRef queue, AudioQueueBufferRef buffer);
using AudioQueuePropertyListenerProc = void (*)(void *userData, AudioQueueRef queue, uint32_t propertyID);

inline constexpr uint32_t kAudioQueueProperty_IsRunning = 0x6171726e;          // 'aqrn'
inline constexpr OSStatus kAudioQueueErr_InvalidBuffer = -66687;
inline constexpr OSStatus kAudioQueueErr_BufferEmpty = -66686;
inline constexpr OSStatus kAudioQueueErr_InvalidQueue = -66671;
inline constexpr OSStatus kAudioQueueErr_BufferLimit = -66668;
inline constexpr OSStatus kAudioQueueErr_CannotStart = -66681;
inline constexpr uint32_t kAudioQueueMaxBufferBytes = 1 << 20;

struct AudioQueueChannelAssignment {
    std::string deviceUID;
    uint32_t channelNumber = 0;
};

OSStatus AudioQueueNewOutputWithAudioSession(const AudioStreamBasicDescription &format, AudioQueueOutputCallback callback,
                                             void *userData, dispatch::RunLoop *callbackLoop, uint32_t flags,
                                             uint32_t sessionID, AudioQueueRef *outQueue);
OSStatus AudioQueueAllocateBuffer(AudioQueueRef queue, uint32_t bytes, AudioQueueBufferRef *outBuffer);
OSStatus AudioQueueFreeBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer);
OSStatus AudioQueueEnqueueBuffer(AudioQueueRef queue, AudioQueueBufferRef buffer);
OSStatus AudioQueueStart(AudioQueueRef queue);
OSStatus AudioQueuePause(AudioQueueRef queue);
// Plays out what is queued (nothing to do here: every buffer plays whole).
OSStatus AudioQueueFlush(AudioQueueRef queue);
// At once: the queued buffers come back unplayed and the queue stops; else
// it stops once they have played.
OSStatus AudioQueueStop(AudioQueueRef queue, bool immediate);
// The queued buffers come back unplayed; the running state stays.
OSStatus AudioQueueReset(AudioQueueRef queue);
OSStatus AudioQueueDispose(AudioQueueRef queue, bool immediate);
OSStatus AudioQueueAddPropertyListener(AudioQueueRef queue, uint32_t propertyID, AudioQueuePropertyListenerProc proc,
                                       void *userData);
OSStatus AudioQueueRemovePropertyListener(AudioQueueRef queue, uint32_t propertyID, AudioQueuePropertyListenerProc proc,
                                          void *userData);
OSStatus AudioQueueGetIsRunning(AudioQueueRef queue, uint32_t *outRunning);
OSStatus AudioQueueSetChannelAssignments(AudioQueueRef queue, const std::vector<AudioQueueChannelAssignment> &channels);
std::vector<AudioQueueChannelAssignment> AudioQueueCopyChannelAssignments(AudioQueueRef queue);
OSStatus AudioQueueGetStreamDescription(AudioQueueRef queue, AudioStreamBasicDescription *outFormat);

// The sink: the bytes the queue played last, in order, at most
// kAudioQueuePlayedBytesKept of them (a queue may play for as long as its
// process runs).
inline constexpr size_t kAudioQueuePlayedBytesKept = size_t{1} << 22;
std::vector<uint8_t> AudioQueueCopyPlayedBytes(AudioQueueRef queue);
// Process-wide: buffers play without waiting for their duration.
void setPlaysAtOnce(bool atOnce);

}  // namespace platform::audio
