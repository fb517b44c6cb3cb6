/*
 * Process-wide state behind one mutex, which the functions lock for a single read or change; the
 * session ID is a constant and needs no lock. Lists are returned as copies, so callers hold no
 * reference into the state.
 */
#include "platform/audio/speech_audio_session.h"

#include <algorithm>
#include <mutex>

namespace platform::audio {
namespace {

struct Session {
    std::mutex mutex;
    uint32_t generation = 1;
    uint64_t activeToken = 0;
    std::vector<const void *> queues;
    std::vector<AudioRouteOutput> route{{"Speaker", {1, 2}}};
};

// Created on first use and never deleted, so it can still be used while static objects are being
// destroyed at exit.
Session &session() {
    static auto *s = new Session;
    return *s;
}

}  // namespace

uint32_t speechAudioServerGeneration() {
    std::lock_guard lock(session().mutex);
    return session().generation;
}

void restartSpeechAudioServer() {
    std::lock_guard lock(session().mutex);
    ++session().generation;
}

uint32_t speechSharedAudioSessionID() { return 0x7370636b; }

void activateSpeechAudioSession(uint64_t token) {
    std::lock_guard lock(session().mutex);
    session().activeToken = token;
}

void deactivateSpeechAudioSession(uint64_t token) {
    std::lock_guard lock(session().mutex);
    // A late call from an earlier holder does nothing: after activating 1 and then 2, deactivating
    // 1 leaves 2 active.
    if (session().activeToken == token) session().activeToken = 0;
}

uint64_t speechAudioSessionActiveToken() {
    std::lock_guard lock(session().mutex);
    return session().activeToken;
}

void registerSpeechAudioQueue(const void *queue) {
    std::lock_guard lock(session().mutex);
    session().queues.push_back(queue);
}

void deregisterSpeechAudioQueue(const void *queue) {
    std::lock_guard lock(session().mutex);
    auto &q = session().queues;
    // Removes every entry for the queue, though registering twice counts it twice.
    q.erase(std::remove(q.begin(), q.end(), queue), q.end());
}

size_t speechAudioQueueCount() {
    std::lock_guard lock(session().mutex);
    return session().queues.size();
}

std::vector<AudioRouteOutput> currentAudioRoute() {
    std::lock_guard lock(session().mutex);
    return session().route;
}

void setCurrentAudioRoute(std::vector<AudioRouteOutput> route) {
    std::lock_guard lock(session().mutex);
    session().route = std::move(route);
}

}  // namespace platform::audio
