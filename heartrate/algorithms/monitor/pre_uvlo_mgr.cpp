/*
 * Counts runs of marked samples in green frames and, in the substitution state, overwrites the
 * green buffers in place, so process has to run before anything that should see the substitute.
 * One counter serves both directions and returns to 0 at each change of state. State and counter
 * carry over between frames, so a run may span several of them.
 */
#include "heartrate/algorithms/monitor/pre_uvlo_mgr.h"

#include "heartrate/algorithms/monitor/ferrox_types.h"
#include "heartrate/algorithms/spectral/ae_logger.h"
#include "heartrate/algorithms/spectral/telemetry.h"

namespace heartrate {

PreUVLOMgr::PreUVLOMgr(AELogger *logger, int sampleRate) : m_pLogger(logger) { init(sampleRate); }

void PreUVLOMgr::init(int sampleRate) {
    m_iState = 0;
    m_iCounter = 0;
    setSampleRate(sampleRate);
}

void PreUVLOMgr::setSampleRate(int sampleRate) {
    m_iSampleRate = sampleRate;
    m_iSwitchToIrThreshold = static_cast<int>(static_cast<float>(sampleRate) * m_fSwitchToIrTime);
    m_iSwitchToGnThreshold = static_cast<int>(static_cast<float>(sampleRate) * m_fSwitchToGnTime);
}

void PreUVLOMgr::process(const FerroxInput_t &in) {
    // Infrared frames leave the counter alone too, so a run of marks continues across them.
    if (in.schedID == kFerroxScheduleInfrared) return;
    uint32_t marked = 0, switches = 0;
    for (uint32_t i = 0; i < in.count; ++i) {
        // Without a mark array every sample counts as unmarked.
        const bool yanked = in.grnVoltYanked != nullptr && in.grnVoltYanked[i];
        if (m_iState == 0) {
            if (yanked) {
                ++m_iCounter;
                ++marked;
                if (m_iCounter >= m_iSwitchToIrThreshold) {
                    m_iState = 1;
                    m_iCounter = 0;
                    ++switches;
                    if (m_pLogger) {
                        m_pLogger->logMessage("PreUVLOMgr::process",
                                              "Consecutive PreUVLO count exceeding threshold. Switching to IR");
                    }
                }
            } else {
                m_iCounter = 0;
            }
            // The sample that completes the run keeps its green value; copying begins with the
            // next one.
            continue;
        }
        // The copy below still runs for the sample that completes the return: at 256 Hz all 256
        // unmarked samples are replaced, and the 257th is green again.
        if (!yanked) {
            ++m_iCounter;
            if (m_iCounter >= m_iSwitchToGnThreshold) {
                m_iState = 0;
                m_iCounter = 0;
                if (m_pLogger) m_pLogger->logMessage("PreUVLOMgr::process", "PreUVLO events subsided. Switching back to Green");
            }
        } else {
            m_iCounter = 0;
            ++marked;
        }
        // Infrared emitter 1 stands in for green emitter 3, 2 for 4.
        for (int side = 0; side < 2; ++side) {
            for (int slot = 0; slot < 2; ++slot) {
                for (int pd = 0; pd < 2; ++pd) {
                    const float *ir = in.channels[FerroxInput_t::bufferIndex(1 + side, slot, pd)];
                    float *green = in.channels[FerroxInput_t::bufferIndex(3 + side, slot, pd)];
                    if (ir != nullptr && green != nullptr) green[i] = ir[i];
                }
            }
        }
    }
    // Totals are added once per frame rather than once per sample.
    if (marked != 0) AggregationStore::shared().addToScalar("com.ovrin.PulseSensorPlugin.PreUVLOMarkedCount", marked);
    if (switches != 0) {
        AggregationStore::shared().addToScalar("com.ovrin.PulseSensorPlugin.PreUVLOSwitchToIRCount", switches);
    }
}

}  // namespace heartrate
