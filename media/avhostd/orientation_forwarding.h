#pragma once
// Device orientation for the audio toolbox: the detector it calls with a
// command ("strt", "paus", anything else to stop) and the word it reads,
// into which each change of orientation is published.

#include <cstdint>

namespace media {

// The detector the host registers with the audio toolbox.
void orientationDetectorCallback(uint32_t command, int32_t *target);
// Writes the orientation through the target when it differs from the last
// one published, under the forwarding's mutex, then a full barrier.
void publishOrientation(int32_t orientation);
// Whether updates are on and a manager exists (for tests).
bool orientationUpdatesOn();
bool orientationManagerExists();

}  // namespace media
