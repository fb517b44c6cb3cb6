#include "heartrate/algorithms/beats/nacrel_tachogram_producer.h"

#include <cmath>
#include <limits>

#include "heartrate/algorithms/beats/tacho_numeric.h"
#include "heartrate/algorithms/beats/tachogram_alg.h"

namespace heartrate::Tachogram {

namespace {

constexpr float kSaturationLow = -5376763.0f;
constexpr float kSampleRate = 256.0f;
constexpr uint64_t kTicksPerSecond = 256;
constexpr uint8_t kOpticalStatusUsable = 3;

float toMicroamps(uint32_t code, uint8_t gain, uint32_t ohms) {
    const float counts = float(int32_t(code)) * 0x1p-24f;
    return float(double(counts) * 1e6 * (5.0 / gain) / ohms);
}

}  // namespace

struct NacrelTachogramProducer::Impl {
    LogBlobFn logBlob;
    PulseFn onPulse;
    StatsFn onStats;
    AENacrelDigipotBounds bounds;
    float statsRateHz;
    float maxHeartRate;
    bool started = false;
    uint8_t loggingFlag = 1;
    TachogramAlgConfig config{};
    TachogramAlgSensorConfig sensorConfig{};
    TachogramAlg *alg = nullptr;
    TachogramAlgFrame frame{};
    bool firstFrame = true;
    uint16_t lastCounter = 0;

    ~Impl() { TachogramAlg_Delete(alg); }

    static void logAdapter(void *context, const uint8_t *bytes, uint32_t length) {
        auto *self = static_cast<Impl *>(context);
        if (self->logBlob) self->logBlob(bytes, uint16_t(length > 0xFFFF ? 0xFFFF : length));
    }

    static void beatAdapter(void *context, const TachoBeat &beat) {
        auto *self = static_cast<Impl *>(context);
        if (!self->onPulse) return;
        Pulse p;
        p.timestamp = beat.timestamp;
        p.prevFallContrast = beat.prevFallContrast;
        p.riseContrast = beat.riseContrast;
        p.dc = beat.dc;
        p.noise = beat.noise;
        p.confidence = beat.confidence;
        p.trusted = beat.confirmed != 0;
        self->onPulse(p);
    }

    static void statsAdapter(void *context, const TachoStats &stats) {
        auto *self = static_cast<Impl *>(context);
        if (!self->onStats) return;
        Stats s;
        s.timestamp = stats.timestamp;
        s.accelMedianFiltered = self->config.accelMedian;
        s.accelSampleCount = stats.accelSampleCount;
        for (int axis = 0; axis < 3; ++axis) {
            s.accelSum[axis] = stats.accelSum[axis];
            s.accelSumSq[axis] = stats.accelSumSq[axis];
        }
        s.resetOffset = stats.resetOffset;
        s.droppedSamples = stats.droppedSamples;
        s.rejectedFrames = stats.rejectedFrames;
        s.statsRateHz = tachoSaturatingCast<uint8_t>(self->statsRateHz);
        self->onStats(s);
    }

    void buildFrame(const OvrinElementsFerroxInputSummary &in) {
        frame.saturationMask = 0;
        if (firstFrame) {
            frame.timestamp = in.frameNumber;
            firstFrame = false;
        } else {
            frame.timestamp += uint16_t(in.frameNumber - lastCounter);
        }
        lastCounter = in.frameNumber;
        frame.counter = in.frameNumber;
        frame.accelMissing = in.accelValid ? 0 : 1;
        for (int axis = 0; axis < 3; ++axis) frame.accel[axis] = in.accel[axis];

        frame.dropped = 0;
        if (in.scheduleId != kOpticalStatusUsable) {
            frame.dropped = 1;  // the samples keep their previous values
        } else {
            for (int g = 0; g < 4; ++g) {
                for (int f = 0; f < 2; ++f) {
                    frame.samples[4 * g + 2 * f] = float(in.samples[1 + g][0][f]);
                    frame.samples[4 * g + 2 * f + 1] = float(in.samples[1 + g][1][f]);
                    if (!in.slotUpdated[1 + g][f]) frame.dropped = 1;
                }
            }
        }

        if (in.signalConverged) {
            const uint8_t exponents[2] = {in.adcProfile[0].pgaGain, in.adcProfile[1].pgaGain};
            for (int k = 0; k < 2; ++k) {
                // The gain is kept in a byte: exponents beyond 7 give 0.
                sensorConfig.gainCode[k] = exponents[k] < 8 ? uint8_t(1u << exponents[k]) : 0;
                sensorConfig.ledCurrent[k] =
                    float(double(in.digipotValues[3 + k]) * (140.0 / (k ? bounds.right_grn_max : bounds.left_grn_max)) * 0.001);
            }
        }
    }
};

NacrelTachogramProducer::NacrelTachogramProducer(LogBlobFn logBlob, PulseFn onPulse, StatsFn onStats,
                                                 AENacrelDigipotBounds bounds, float statsRateHz,
                                                 float maxHeartRate)
    : impl_(std::make_unique<Impl>()) {
    Impl &d = *impl_;
    d.logBlob = std::move(logBlob);
    d.onPulse = std::move(onPulse);
    d.onStats = std::move(onStats);
    d.bounds = bounds;
    d.statsRateHz = statsRateHz;
    d.maxHeartRate = maxHeartRate;

    d.config.minBeatPeriod = 60.0f / maxHeartRate;
    d.config.peakThreshold = -std::numeric_limits<float>::infinity();
    d.config.peakCapacityUnit = 10;
    d.config.statsPeriod = 1.0f / statsRateHz;
    d.config.accelMedian = 1;
    d.config.logFn = &Impl::logAdapter;
    d.config.beatFn = &Impl::beatAdapter;
    d.config.statsFn = &Impl::statsAdapter;
    d.config.loggingEnabled = &d.loggingFlag;
    d.config.context = &d;

    d.sensorConfig.frontEndCount = 2;
    d.sensorConfig.channelCount = 4;
    d.sensorConfig.frontEnd[0] = {kSaturationLow, {24000.0f, 24000.0f}};
    d.sensorConfig.frontEnd[1] = {kSaturationLow, {75000.0f, 75000.0f}};
    d.sensorConfig.sampleRate = kSampleRate;
    d.sensorConfig.ticksPerSecond = kTicksPerSecond;
    d.sensorConfig.toMicroamps = &toMicroamps;

    if (maxHeartRate > 0 && std::isfinite(maxHeartRate) && statsRateHz > 0 && std::isfinite(statsRateHz))
        d.alg = TachogramAlg_New(&d.config, &d.sensorConfig);
}

NacrelTachogramProducer::~NacrelTachogramProducer() = default;

void NacrelTachogramProducer::ProcessSample(const OvrinElementsFerroxInputSummary &summary) {
    Impl &d = *impl_;
    d.buildFrame(summary);
    if (!d.started) {
        if (!summary.signalConverged) return;
        d.started = true;
    }
    if (d.alg) TachogramAlg_ProcessInput(d.alg, &d.frame);
}

}  // namespace heartrate::Tachogram
