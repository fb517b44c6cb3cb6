#pragma once
// Sample conversion between 16-bit integer and 32-bit float PCM, and the
// voice booster: a dynamics processor working in place on float frames
// (its parameter 15 is the threshold in dB above which peaks are
// compressed 4:1, with make-up gain for half of what that takes off).

#include <cstddef>
#include <cstdint>

#include "platform/audio/audio_format.h"

namespace platform::audio {

// Sample counts; float samples are clipped to [-1, 1].
void convertInt16ToFloat(const int16_t *in, float *out, size_t samples);
void convertFloatToInt16(const float *in, int16_t *out, size_t samples);

inline constexpr uint32_t kVoiceBoosterParam_Threshold = 15;

class VoiceBooster {
  public:
    OSStatus setParameter(uint32_t id, float value);
    OSStatus setMaximumFramesPerSlice(uint32_t frames);
    OSStatus setStreamFormat(const AudioStreamBasicDescription &format);
    OSStatus initialize();
    // In place; more frames than the maximum per slice is an error.
    OSStatus render(float *frames, uint32_t frameCount);
    void reset();

  private:
    float thresholdDb_ = -12.0f;
    uint32_t maxFrames_ = 0;
    uint32_t channels_ = 0;
    bool initialized_ = false;
    float envelope_ = 0;
};

}  // namespace platform::audio
