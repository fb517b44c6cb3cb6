/*
 * Keeps the registered completions, the list of plays and the test settings in one process-wide
 * object under one mutex. A play is recorded at once; if the sound has a completion at that
 * moment, a delayed task goes to its queue. When the delay ends the task takes the lock again and
 * looks the completion up, so a removal or a new registration in between still counts.
 */
#include "platform/medialib/system_sounds.h"

#include <map>
#include <mutex>

#include "platform/log/log.h"

namespace platform::medialib::systemsounds {

namespace {

struct Completion {
    std::shared_ptr<dispatch::Queue> queue;
    std::function<void()> block;
    // Tells this registration from a later one for the same sound.
    uint64_t generation = 0;
};

struct State {
    std::mutex mutex;
    std::map<SystemSoundID, Completion> completions;
    std::vector<SystemSoundID> played;
    std::chrono::milliseconds length{1000};
    bool finishes = true;
    uint64_t generation = 0;
};

State &state() {
    // Never deleted, so a delayed task that runs while the process exits still finds a live mutex.
    static State *s = new State;
    return *s;
}

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.medialib", "systemsound");
    return h;
}

}  // namespace

void play(SystemSoundID sound) {
    State &s = state();
    std::shared_ptr<dispatch::Queue> queue;
    std::chrono::milliseconds length;
    uint64_t generation = 0;
    {
        std::lock_guard lock(s.mutex);
        s.played.push_back(sound);
        auto it = s.completions.find(sound);
        if (it != s.completions.end() && s.finishes) {
            queue = it->second.queue;
            generation = it->second.generation;
        }
        length = s.length;
    }
    logger().info("Played system sound %u", sound);
    // No completion was registered, or sounds are set not to finish; the play is recorded either
    // way.
    if (!queue) return;
    queue->after(length, [sound, generation] {
        std::function<void()> block;
        {
            State &st = state();
            std::lock_guard lock(st.mutex);
            auto it = st.completions.find(sound);
            // A completion removed or replaced since the play is not called.
            if (it == st.completions.end() || it->second.generation != generation) return;
            block = it->second.block;
        }
        // Called with the lock released: the mutex is not recursive, and a completion may itself
        // call play or addCompletion.
        if (block) block();
    });
}

void addCompletion(SystemSoundID sound, std::shared_ptr<dispatch::Queue> queue, std::function<void()> completion) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // A null queue means the main queue.
    s.completions[sound] = Completion{queue ? std::move(queue) : dispatch::Queue::main(), std::move(completion), ++s.generation};
}

void removeCompletion(SystemSoundID sound) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.completions.erase(sound);
}

std::vector<SystemSoundID> played() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.played;
}

void setPlaybackForTesting(std::chrono::milliseconds length, bool finishes) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.length = length;
    s.finishes = finishes;
}

void resetForTesting() {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // The generation counter is not set back, so a task left from before the reset cannot match a
    // completion registered after it.
    s.completions.clear();
    s.played.clear();
    s.length = std::chrono::milliseconds(1000);
    s.finishes = true;
}

}  // namespace platform::medialib::systemsounds
