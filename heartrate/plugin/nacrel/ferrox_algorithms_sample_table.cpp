/*
 * Gathers sensor frames into parallel columns, one row per sample, and hands a finished block on
 * as pointers into those columns. Creation allocates every column once; adding a sample fills row
 * samples_ and advances it, and takeBlock converts the channel columns to floats and sets samples_
 * back to 0. Until then the channel columns hold the bytes of integers although their type is
 * float. The last channel values and the mask of active emitters outlive a block.
 */
#include "heartrate/plugin/nacrel/ferrox_algorithms_sample_table.h"

#include <cstring>
#include <new>

#include "heartrate/plugin/link/log_channels.h"

namespace heartrate {

namespace {

template <class T>
bool allocateInto(std::unique_ptr<T[]> &p, uint32_t n) {
    // The trailing parentheses zero the array, and nothrow turns a failed allocation into a null
    // pointer, which the caller sees as false instead of an exception.
    p.reset(new (std::nothrow) T[n]());
    return p != nullptr;
}

}  // namespace

std::shared_ptr<FerroxAlgorithmsSampleTable> FerroxAlgorithmsSampleTable::initWithSampleCapacityPtSampleRate(
    uint32_t seconds, uint32_t rate) {
    // Multiplied in 64 bits so that a large request is refused and not wrapped: 65536 × 65536
    // would be 0 in 32 bits.
    const uint64_t capacity = uint64_t{seconds} * rate;
    if (capacity == 0 || capacity > UINT32_MAX) return nullptr;
    auto table = std::shared_ptr<FerroxAlgorithmsSampleTable>(new (std::nothrow) FerroxAlgorithmsSampleTable);
    if (!table || !table->allocate(static_cast<uint32_t>(capacity))) return nullptr;
    table->sampleRate_ = rate;
    table->capacity_ = static_cast<uint32_t>(capacity);
    return table;
}

bool FerroxAlgorithmsSampleTable::allocate(uint32_t n) {
    // The chain stops at the first failure. Columns already allocated are owned by the table and
    // freed with it.
    bool ok = allocateInto(frameNumbers_, n) && allocateInto(grnVoltYanked_, n) && allocateInto(timestamps_, n) &&
              allocateInto(accelTimes_, n) && allocateInto(accelValid_, n) && allocateInto(signalStatus_, n);
    for (auto &e : channels_)
        for (auto &s : e)
            for (auto &d : s) ok = ok && allocateInto(d, n);
    for (auto &a : accel_) ok = ok && allocateInto(a, n);
    // Remembers the real length of the columns, which later limits how far reinitialisation may
    // raise the capacity.
    allocated_ = ok ? n : 0;
    return ok;
}

void FerroxAlgorithmsSampleTable::reinitializeWithSampleCapacityPtSampleRate(uint32_t seconds, uint32_t rate) {
    const uint64_t capacity = uint64_t{seconds} * rate;
    // Both limits must hold. A table created for 64 samples refuses 128, though that is under
    // kMaxSamples, because the rows would run past the columns.
    if (capacity <= kMaxSamples && capacity <= allocated_) {
        sampleRate_ = rate;
        seconds_ = seconds;
        capacity_ = static_cast<uint32_t>(capacity);
    } else {
        ae_get_log().error("attempt to reinit with more than %u samples", kMaxSamples);
    }
    samples_ = 0;
    // The mask is cleared here and not in takeBlock, so an emitter seen active in one block still
    // counts as active in the next.
    actives_ = 0;
}

uint32_t FerroxAlgorithmsSampleTable::addSampleAtTime(const platform::sensor::OvrinElementsFerroxInputSummary &s,
                                                      uint64_t time) {
    // A refused sample changes nothing and returns 0. The sample that takes the last row returns 0
    // as well.
    if (samples_ >= capacity_) {
        ae_get_log().error("cannot buffer a sample; not enough room");
        return 0;
    }
    const uint32_t n = samples_;
    frameNumbers_[n] = s.frameNumber;
    for (uint32_t e = 0; e < kEmitters; ++e) {
        const bool active = s.emitterActive[e];
        if (active) actives_ |= static_cast<uint8_t>(1u << e);
        for (uint32_t k = 0; k < 2; ++k) {
            const bool updated = s.slotUpdated[e][k];
            for (uint32_t d = 0; d < 2; ++d) {
                // An inactive emitter counts as 0, and if its slot is marked updated that 0
                // becomes the value to repeat. The remembered values start at 0 and carry over
                // between blocks: after an updated 100, a row without an update stores 100 again,
                // even as the first row of a new block.
                int32_t v = active ? s.samples[e][k][d] : 0;
                // A slot without a new sample repeats the last one stored.
                if (updated) previousChannel_[e][k][d] = v;
                else v = previousChannel_[e][k][d];
                // Copies the bytes without converting, so the integer stays exact even where a
                // float could not represent it.
                std::memcpy(&channels_[e][k][d][n], &v, sizeof v);
            }
        }
    }
    timestamps_[n] = static_cast<double>(time);
    grnVoltYanked_[n] = s.greenVoltageYanked;
    for (int a = 0; a < 3; ++a) accel_[a][n] = s.accel[a];
    accelTimes_[n] = s.accelTimestamp;
    accelValid_[n] = s.accelValid;
    signalStatus_[n] = s.signalStatus;
    samples_ = n + 1;
    return capacity_ - samples_;
}

float *FerroxAlgorithmsSampleTable::emitterSlotDiode(uint32_t emitter, uint32_t slot, uint32_t diode) {
    if (emitter >= kEmitters || slot > 1 || diode > 1) return nullptr;
    return channels_[emitter][slot][diode].get();
}

int32_t FerroxAlgorithmsSampleTable::sampleAt(uint32_t emitter, uint32_t slot, uint32_t diode, uint32_t index) const {
    // Only rows of the current block can be read. After takeBlock the count is 0, so converted
    // floats are not misread as integers. A 0 may also be a genuine sample.
    if (emitter >= kEmitters || slot > 1 || diode > 1 || index >= samples_) return 0;
    int32_t v;
    std::memcpy(&v, &channels_[emitter][slot][diode][index], sizeof v);
    return v;
}

void FerroxAlgorithmsSampleTable::convertToFloat(float *column, uint32_t count) {
    if (!column) return;
    for (uint32_t k = 0; k < count; ++k) {
        int32_t v;
        // The value is taken out before its own four bytes are overwritten. Converting a row twice
        // would ruin it: 1 becomes 1.0f, whose bits read as an integer are 1065353216.
        std::memcpy(&v, &column[k], sizeof v);
        column[k] = static_cast<float>(v);
    }
}

void FerroxAlgorithmsSampleTable::takeBlock(FerroxInput_t &in, AccelInput_t &accel) {
    in = FerroxInput_t{};
    const uint32_t n = samples_;
    for (uint32_t e = 0; e < kEmitters; ++e)
        for (uint32_t k = 0; k < 2; ++k)
            for (uint32_t d = 0; d < 2; ++d) {
                // The first photodiode is passed on for every emitter, the second only where the
                // emitter's bit is set: with actives_ 0x04, only emitter 2 gets its second.
                // Skipped columns are not converted either.
                if (d != 0 && !(actives_ & (1u << e))) continue;
                float *column = emitterSlotDiode(e, k, d);
                convertToFloat(column, n);
                in.channels[FerroxInput_t::bufferIndex(static_cast<int>(e), static_cast<int>(k),
                                                       static_cast<int>(d))] = column;
            }
    // These pointers are borrowed: the table still owns the columns and must outlive both records.
    in.frameNumbers = frameNumbers_.get();
    in.timestamps = timestamps_.get();
    in.count = n;
    in.schedID = schedID_;
    in.signalStatus = signalStatus_.get();
    in.grnVoltYanked = grnVoltYanked_.get();
    accel = AccelInput_t{accel_[0].get(), accel_[1].get(), accel_[2].get(), accelTimes_.get(), accelValid_.get(), n};
    samples_ = 0;
}

std::string FerroxAlgorithmsSampleTable::description() const {
    // The first timestamp is read only when a sample exists, since a table that was never
    // allocated has no column to read.
    return platform::format("<FerroxAlgorithmsSampleTable: 0x%llx> PPG %u/%u actives 0x%02x sched %u first %.6f count %u",
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)), samples_, capacity_, actives_, schedID_,
                            samples_ ? timestamps_[0] : 0.0, samples_);
}

}  // namespace heartrate
