#pragma once
// The audio toolbox's server, as the media server host runs it: its entry
// in two phases (0 at set-up, 1 at start), and the orientation detector the
// host registers. The toolbox hands the detector a command ("strt" to
// start following the device's orientation, "paus" to pause, anything else
// to stop) and its publication target, the word it reads the current
// orientation from on its own threads.
#include <cstdint>
#include <vector>

namespace platform::audio {

using AudioServerOrientationDetector = void (*)(uint32_t command, int32_t *target);

void AudioServerEntry(int phase);
// The phases run so far in this process, in order.
std::vector<int> AudioServerPhasesRun();

void AudioServerRegisterOrientationDetector(AudioServerOrientationDetector detector);
// As the toolbox does: calls the registered detector (none: nothing) with
// the command and the toolbox's target, or a null target.
void AudioServerSendOrientationCommand(uint32_t command, bool withTarget = true);
// The word behind the target, read as the toolbox's threads read it.
int32_t AudioServerPublishedOrientation();

}  // namespace platform::audio
