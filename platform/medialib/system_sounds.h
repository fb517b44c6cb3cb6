#pragma once
// System sounds: short sounds, some with a haptic, played by number. There
// is no speaker or actuator here: a play is recorded (and logged), and the
// sound's completion, when one is registered, runs on its queue once the
// sound's length has passed on the dispatch clock. A test can make sounds
// never finish, as when the audio service is stuck.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform::medialib {

using SystemSoundID = uint32_t;
// The sound with haptic that ends setup.
inline constexpr SystemSoundID kSystemSoundSetupComplete = 1488;

namespace systemsounds {

void play(SystemSoundID sound);
// One completion per sound; a second registration replaces the first.
void addCompletion(SystemSoundID sound, std::shared_ptr<dispatch::Queue> queue, std::function<void()> completion);
void removeCompletion(SystemSoundID sound);

// Every sound played in this process, in order.
std::vector<SystemSoundID> played();
// How long a sound takes before its completion runs (default 1 s); with
// finishes false, completions never run.
void setPlaybackForTesting(std::chrono::milliseconds length, bool finishes);
void resetForTesting();

}  // namespace systemsounds
}  // namespace platform::medialib
