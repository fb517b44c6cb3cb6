#pragma once
// One processing block (normally a second) of the older sensor's frames,
// gathered column by column so that the heart-rate monitor's input record
// can point straight into the columns. Buffers are allocated once, for the
// capacity given at initialisation, and reused; reinitialisation never
// enlarges them (at most 256 samples).
//
// A channel column holds each sample's 32-bit integer while the block is
// gathered; convertToFloat turns the stored samples into 32-bit floats in
// the same memory before the block is handed on. Read integers with
// sampleAt until then.

#include <cstdint>
#include <memory>
#include <string>

#include "heartrate/algorithms/monitor/ferrox_types.h"
#include "platform/sensor/ferrox_records.h"

namespace heartrate {

class FerroxAlgorithmsSampleTable {
  public:
    static constexpr uint32_t kEmitters = 6;
    static constexpr uint32_t kMaxSamples = 256;

    // Null when a buffer cannot be allocated or the capacity is 0.
    static std::shared_ptr<FerroxAlgorithmsSampleTable> initWithSampleCapacityPtSampleRate(uint32_t seconds,
                                                                                          uint32_t rate);

    // Beyond 256 samples it logs and keeps its capacity and rate; the count
    // is cleared either way.
    void reinitializeWithSampleCapacityPtSampleRate(uint32_t seconds, uint32_t rate);
    // The space left.
    uint32_t addSampleAtTime(const platform::sensor::OvrinElementsFerroxInputSummary &summary, uint64_t time);
    void reset() { samples_ = 0; }

    uint32_t count() const { return samples_; }
    uint32_t samples() const { return samples_; }
    uint32_t available() const { return capacity_ - samples_; }
    uint32_t capacity() const { return capacity_; }

    // The column, or null beyond emitter 5, slot 1 or diode 1.
    float *emitterSlotDiode(uint32_t emitter, uint32_t slot, uint32_t diode);
    // A stored sample of a column, as the integer it was stored as.
    int32_t sampleAt(uint32_t emitter, uint32_t slot, uint32_t diode, uint32_t index) const;
    // The column's first count stored integers, as floats, in place.
    static void convertToFloat(float *column, uint32_t count);
    // The gathered block as the monitor's input records, pointing into the
    // table: slot columns of every emitter and the second photodiode's of
    // the active ones, converted to floats. The table is empty afterwards;
    // the columns stay valid until the next sample is added.
    void takeBlock(FerroxInput_t &in, AccelInput_t &accel);

    float *accelData(uint32_t axis) { return axis < 3 ? accel_[axis].get() : nullptr; }
    uint16_t *frameNumbers() { return frameNumbers_.get(); }
    double *timestamps() { return timestamps_.get(); }
    bool *grnVoltYanked() { return grnVoltYanked_.get(); }
    double *accelTimes() { return accelTimes_.get(); }
    bool *accelValid() { return accelValid_.get(); }
    uint8_t *signalStatus() { return signalStatus_.get(); }

    uint32_t sampleRate() const { return sampleRate_; }
    uint32_t seconds() const { return seconds_; }
    uint8_t actives() const { return actives_; }
    uint8_t schedID() const { return schedID_; }
    void setSchedID(uint8_t id) { schedID_ = id; }

    std::string description() const;

    FerroxAlgorithmsSampleTable() = default;

  private:
    bool allocate(uint32_t entries);

    std::unique_ptr<uint16_t[]> frameNumbers_;
    std::unique_ptr<float[]> channels_[kEmitters][2][2];
    int32_t previousChannel_[kEmitters][2][2] = {};
    std::unique_ptr<bool[]> grnVoltYanked_;
    std::unique_ptr<double[]> timestamps_;
    uint32_t capacity_ = 0;
    std::unique_ptr<float[]> accel_[3];
    std::unique_ptr<double[]> accelTimes_;
    std::unique_ptr<bool[]> accelValid_;
    std::unique_ptr<uint8_t[]> signalStatus_;
    uint32_t sampleRate_ = 0;
    uint32_t seconds_ = 0;
    uint32_t samples_ = 0;
    uint8_t actives_ = 0;
    uint8_t schedID_ = 6;
    uint32_t allocated_ = 0;
};

}  // namespace heartrate
