/*
 * Keeps the phases the entry was called with, under a mutex, and passes orientation commands to
 * the one registered detector. The detector gets a pointer to a process-wide word, which can then
 * be read back atomically.
 */
#include "platform/audio/audio_server.h"

#include <atomic>
#include <mutex>

namespace platform::audio {
namespace {

std::mutex mutex;
std::vector<int> phases;
std::atomic<AudioServerOrientationDetector> detector{nullptr};
// The toolbox's word; writers store through the pointer, readers load it
// atomically.
int32_t publishedOrientation = 0;

}  // namespace

void AudioServerEntry(int phase) {
    std::lock_guard lock(mutex);
    phases.push_back(phase);
}

std::vector<int> AudioServerPhasesRun() {
    std::lock_guard lock(mutex);
    return phases;
}

void AudioServerRegisterOrientationDetector(AudioServerOrientationDetector callback) { detector = callback; }

void AudioServerSendOrientationCommand(uint32_t command, bool withTarget) {
    // Loaded once, so the pointer tested is the one called even if another thread registers
    // meanwhile.
    if (const AudioServerOrientationDetector callback = detector.load())
        callback(command, withTarget ? &publishedOrientation : nullptr);
}

int32_t AudioServerPublishedOrientation() { return __atomic_load_n(&publishedOrientation, __ATOMIC_SEQ_CST); }

}  // namespace platform::audio
