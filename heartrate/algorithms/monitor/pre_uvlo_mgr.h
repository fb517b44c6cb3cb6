#pragma once
// When the battery nears its under-voltage lock-out the sensor pulls down the
// green LED supply and marks the affected samples. After one second of
// consecutive marked samples the infrared channels stand in for the green
// ones, until one second of unmarked samples has passed.

#include <cstdint>

namespace heartrate {

class AELogger;
struct FerroxInput_t;

class PreUVLOMgr {
  public:
    static constexpr float m_fSwitchToIrTime = 1.0f;  // seconds
    static constexpr float m_fSwitchToGnTime = 1.0f;  // seconds

    PreUVLOMgr(AELogger *logger, int sampleRate);

    void init(int sampleRate);
    // New rate and thresholds; state and counter unchanged.
    void setSampleRate(int sampleRate);
    // Infrared frames are left alone; in the substitution state every green
    // buffer takes the infrared buffer of the same side, slot and photodiode.
    void process(const FerroxInput_t &in);

    int state() const { return m_iState; }
    int counter() const { return m_iCounter; }

  private:
    int m_iState = 0;  // 0 green, 1 infrared substitution
    int m_iSampleRate = 256;
    int m_iCounter = 0;
    int m_iSwitchToIrThreshold = 256;
    int m_iSwitchToGnThreshold = 256;
    AELogger *m_pLogger;
};

}  // namespace heartrate
