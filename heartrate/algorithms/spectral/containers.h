#pragma once
// The containers the spectral estimator moves its data through: a
// multichannel float block, a power-of-two ring of samples, a ring of spectra
// on a fixed frequency grid, and the split-complex work area of the FFT.
//
// These do no checking of their own beyond keeping positions inside their
// storage: ring offsets wrap modulo the capacity, and callers keep channel
// numbers and lengths in range.

#include <cstdint>
#include <memory>
#include <vector>

namespace heartrate {

// Smallest power-of-two exponent whose power is not below n (0 for n <= 1).
uint32_t ceilLog2(uint32_t n);

// Channel-major block; element k of channel c is data[c * size + k].
class Buffer {
  public:
    Buffer(uint32_t size, uint32_t channels);

    void reset();
    float *getBuffer(uint32_t c) { return data.data() + size_t{c} * size; }
    const float *getBuffer(uint32_t c) const { return data.data() + size_t{c} * size; }
    // Copies n floats (at most size) into the start of channel c.
    void copyFromArray(uint32_t c, const float *source, uint32_t n);

    const uint32_t channels;
    const uint32_t size;
    std::vector<float> data;
};

// Ring of samples. Positions are relative to writeCount: offset 0 is the slot
// about to be written (the oldest sample once the ring is full), -1 the
// newest sample, -n the n-th newest.
class CirBuffer {
  public:
    CirBuffer(uint32_t size, uint32_t channels);

    uint32_t capacity() const { return uint32_t{1} << log2Capacity; }
    uint32_t slotOf(int64_t offset) const {
        return static_cast<uint32_t>(writeCount + static_cast<uint32_t>(offset)) & (capacity() - 1);
    }

    // Zeroes the samples; writeCount keeps its value, so positions stay valid.
    void reset();
    // Raw storage of channel c (slots, not in time order).
    float *getBuffer(uint32_t c) { return data.data() + size_t{c} * capacity(); }
    const float *getBuffer(uint32_t c) const { return data.data() + size_t{c} * capacity(); }
    // vectors holds one vector per channel; every step-th value of each is
    // written (a step of 0 counts as 1). Channels of unequal length are cut to
    // the shortest.
    void enqueueData(const std::vector<float> *vectors, uint32_t step);
    // Copies the newest `size` samples of channel c, oldest first, into out.
    void writeChannel(uint32_t c, float *out) const;
    void addOneSample(float x);
    void updateSampleAt(float x, uint32_t c, int64_t offset);
    float getLastSample() const;
    float getSampleAt(uint32_t c, int64_t offset) const;

    const uint32_t channels;
    const uint32_t size;
    const uint32_t log2Capacity;
    uint32_t writeCount = 0;
    std::vector<float> data;
};

// Ring of spectra; bin k of a slot stands for minFreq + k * binSize. The owner
// fills getNextBuffer(), tags it with setNextFftIndex() and then advances
// writeIndex itself.
class Spectrogram {
  public:
    Spectrogram(uint32_t slots, uint32_t numBins, uint32_t channels);

    // Snaps the minimum frequency down onto the grid: 0.5 Hz on a 0.015 Hz
    // grid becomes 0.495 Hz.
    void setGridInfo(float minFreq, float binSize);
    void init();
    void reset();
    Buffer *getNextBuffer() { return slots[writeIndex & slotMask()].get(); }
    void setNextFftIndex(uint8_t tag) { fftTags[writeIndex & slotMask()] = tag; }
    Buffer *getBufferAtTime(int32_t k) { return slots[slotAt(k)].get(); }
    const Buffer *getBufferAtTime(int32_t k) const { return slots[slotAt(k)].get(); }
    uint8_t getFftIndexAtTime(int32_t k) const { return fftTags[slotAt(k)]; }
    uint32_t channels() const { return slots[0]->channels; }

    const uint32_t numBins;
    float binSize = 0.0f;
    float minFreq = 0.0f;
    uint32_t writeIndex = 0;
    const uint32_t log2Slots;
    std::vector<std::unique_ptr<Buffer>> slots;
    std::vector<uint8_t> fftTags;

  private:
    uint32_t slotMask() const { return (uint32_t{1} << log2Slots) - 1; }
    uint32_t slotAt(int32_t k) const { return (writeIndex + static_cast<uint32_t>(k)) & slotMask(); }
};

// Split real/imaginary work area of a real FFT of 2^log2Length samples.
class FftBuffer {
  public:
    explicit FftBuffer(uint32_t log2Length);

    uint32_t length() const { return uint32_t{1} << log2Length; }
    void resetBuffer();
    // The newest n samples of ring channel c, oldest first, packed even/odd:
    // samples 0, 2, 4, ... into real, 1, 3, 5, ... into imag; the rest of both
    // halves is zeroed. n is cut to the length of the area.
    void copyFromBuffer(const CirBuffer &ring, uint32_t n, uint32_t c);

    const uint32_t log2Length;
    std::vector<float> storage;
    float *const real;
    float *const imag;
};

}  // namespace heartrate
