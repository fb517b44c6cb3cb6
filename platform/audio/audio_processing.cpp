/*
 * Converts samples between 16-bit integers and floats, and evens out speech loudness with a
 * compressor that works in place on interleaved floats. A booster needs a slice size and a channel
 * count before initialize accepts it, and render refuses to run until then. Its envelope carries
 * over from one slice to the next until reset.
 */
#include "platform/audio/audio_processing.h"

#include <algorithm>
#include <cmath>

namespace platform::audio {

void convertInt16ToFloat(const int16_t *in, float *out, size_t samples) {
    for (size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(in[i]) / 32768.0f;
}

void convertFloatToInt16(const float *in, int16_t *out, size_t samples) {
    for (size_t i = 0; i < samples; ++i) {
        const float v = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], -1.0f, 1.0f);
        // 1.0 scales to 32768, one more than 16 bits hold, and is held to 32767; -1.0 fits exactly
        // as -32768.
        out[i] = static_cast<int16_t>(std::clamp<long>(std::lrint(v * 32768.0f), -32768, 32767));
    }
}

OSStatus VoiceBooster::setParameter(uint32_t id, float value) {
    // Written as a negated range test so that a NaN, which fails both comparisons, is refused too.
    if (id != kVoiceBoosterParam_Threshold || !(value <= 0.0f && value >= -60.0f)) return kAudioParamError;
    thresholdDb_ = value;
    return kAudioNoErr;
}

OSStatus VoiceBooster::setMaximumFramesPerSlice(uint32_t frames) {
    if (frames == 0 || frames > (1u << 20)) return kAudioParamError;
    maxFrames_ = frames;
    return kAudioNoErr;
}

OSStatus VoiceBooster::setStreamFormat(const AudioStreamBasicDescription &format) {
    if (format.mFormatID != kAudioFormatLinearPCM || !(format.mFormatFlags & kAudioFormatFlagIsFloat) ||
        format.mBitsPerChannel != 32 || format.mChannelsPerFrame == 0)
        return kAudioFileUnsupportedDataFormatError;
    channels_ = format.mChannelsPerFrame;
    return kAudioNoErr;
}

OSStatus VoiceBooster::initialize() {
    if (maxFrames_ == 0 || channels_ == 0) return kAudioParamError;
    initialized_ = true;
    return kAudioNoErr;
}

OSStatus VoiceBooster::render(float *frames, uint32_t frameCount) {
    if (!initialized_ || !frames) return kAudioParamError;
    if (frameCount > maxFrames_) return kAudioParamError;
    const float threshold = std::pow(10.0f, thresholdDb_ / 20.0f);
    // At a threshold of -20 dB, threshold is 0.1 and makeup 7.5 dB, about 2.37. With the envelope
    // at 0.5 the gain is (0.1 + 0.4 / 4) / 0.5 = 0.4, so a sample of 0.5 leaves as about 0.47.
    const float makeup = std::pow(10.0f, -thresholdDb_ * 0.75f / 2.0f / 20.0f);
    for (size_t i = 0; i < static_cast<size_t>(frameCount) * channels_; ++i) {
        // A sample that is no number would hold the envelope there for good:
        // silence for one not a number, full scale for an infinite one.
        const float x = std::isnan(frames[i])      ? 0.0f
                        : std::isinf(frames[i])    ? std::copysign(1.0f, frames[i])
                                                   : frames[i];
        const float level = std::fabs(x);
        // Rises at once to a louder sample and falls slowly, by a thousandth of the difference per
        // sample. All channels share it.
        envelope_ = level > envelope_ ? level : envelope_ * 0.999f + level * 0.001f;
        float gain = 1.0f;
        if (envelope_ > threshold) gain = (threshold + (envelope_ - threshold) / 4.0f) / envelope_;
        frames[i] = std::clamp(x * gain * makeup, -1.0f, 1.0f);
    }
    return kAudioNoErr;
}

void VoiceBooster::reset() { envelope_ = 0; }

}  // namespace platform::audio
