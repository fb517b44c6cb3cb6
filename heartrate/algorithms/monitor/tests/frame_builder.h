#pragma once
// Builds optical and accelerometer frames as the sensor plug-in hands them to
// the monitor: dark (slot 0) and lit (slot 1) samples per emitter and
// photodiode, frame numbers, supply marks and the accelerometer arrays.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "heartrate/algorithms/monitor/ferrox_types.h"
#include "heartrate/algorithms/spectral/tests/synthetic_signal.h"

namespace heartrate::testing {

class FrameBuilder {
  public:
    static constexpr float kDark = 1000000.0f;

    explicit FrameBuilder(SignalShape shape) : m_Signal(std::move(shape)) {}

    // The next n samples. The signal of channel L0, L1, R0, R1 is dark minus
    // lit on the green emitters (3, 4) and, a tenth as strong, on the
    // infrared ones (1, 2).
    void next(uint32_t n, int32_t schedule = kFerroxScheduleGreen) {
        for (auto &b : buffers) b.assign(n, 0.0f);
        frameNumbers.resize(n);
        yanked.assign(n, 0);
        timestamps.resize(n);
        status.assign(n, 0);
        ax.resize(n);
        ay.resize(n);
        az.resize(n);
        at.resize(n);
        valid.assign(n, 1);
        float optical[4], accel[3];
        for (uint32_t i = 0; i < n; ++i) {
            timestamps[i] = at[i] = m_Signal.time();
            m_Signal.next(optical, accel);
            for (int c = 0; c < 4; ++c) {
                const int side = c / 2, pd = c % 2;
                buffer(3 + side, 0, pd)[i] = kDark;
                buffer(3 + side, 1, pd)[i] = kDark - optical[c];
                buffer(1 + side, 0, pd)[i] = kDark;
                buffer(1 + side, 1, pd)[i] = kDark - 0.1f * optical[c];
            }
            ax[i] = accel[0];
            ay[i] = accel[1];
            az[i] = accel[2];
            frameNumbers[i] = m_NextFrame++;
        }
        in = FerroxInput_t{};
        in.frameNumbers = frameNumbers.data();
        for (int e = 0; e < 8; ++e) {
            for (int k = 0; k < 4; ++k) in.channels[e * 4 + k] = (e >= 1 && e <= 4) ? buffers[e * 4 + k].data() : nullptr;
        }
        in.grnVoltYanked = reinterpret_cast<const bool *>(yanked.data());
        in.timestamps = timestamps.data();
        in.count = n;
        in.schedID = schedule;
        in.signalStatus = status.data();
        accelIn = AccelInput_t{ax.data(), ay.data(), az.data(), at.data(), reinterpret_cast<const bool *>(valid.data()), n};
    }

    float *buffer(int emitter, int slot, int pd) { return buffers[FerroxInput_t::bufferIndex(emitter, slot, pd)].data(); }
    void skipFrames(uint16_t n) { m_NextFrame = static_cast<uint16_t>(m_NextFrame + n); }
    // Continues the frame numbering of another builder (a new rate, a new signal).
    uint16_t nextFrameNumber() const { return m_NextFrame; }
    void continueNumberingAt(uint16_t next) { m_NextFrame = next; }
    // Sets one buffer of every emitter of a colour (first emitter 3 green, 1
    // infrared) and photodiode to a code, over the whole frame.
    void fill(int firstEmitter, int slot, int pd, float code) {
        for (int side = 0; side < 2; ++side) {
            float *b = buffer(firstEmitter + side, slot, pd);
            std::fill(b, b + in.count, code);
        }
    }
    double time() const { return m_Signal.time(); }
    double heartRateAt(double t) const { return m_Signal.heartRateAt(t); }

    FerroxInput_t in;
    AccelInput_t accelIn;
    std::vector<float> buffers[FerroxInput_t::kNumChannelBuffers];
    std::vector<uint16_t> frameNumbers;
    std::vector<uint8_t> yanked, status, valid;
    std::vector<double> timestamps, at;
    std::vector<float> ax, ay, az;

  private:
    SyntheticSignal m_Signal;
    uint16_t m_NextFrame = 100;
};

inline SignalShape steadyAt(double bpm) {
    SignalShape shape;
    shape.bpm = [bpm](double) { return bpm; };
    return shape;
}

}  // namespace heartrate::testing
