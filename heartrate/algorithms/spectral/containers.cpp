#include "heartrate/algorithms/spectral/containers.h"

#include <algorithm>
#include <cmath>

namespace heartrate {

uint32_t ceilLog2(uint32_t n) {
    uint32_t bits = 0;
    while (bits < 31 && (uint32_t{1} << bits) < n) ++bits;
    return bits;
}

Buffer::Buffer(uint32_t size_, uint32_t channels_)
    : channels(channels_), size(size_), data(size_t{channels_} * size_, 0.0f) {}

void Buffer::reset() { std::fill(data.begin(), data.end(), 0.0f); }

void Buffer::copyFromArray(uint32_t c, const float *source, uint32_t n) {
    std::copy_n(source, std::min(n, size), getBuffer(c));
}

CirBuffer::CirBuffer(uint32_t size_, uint32_t channels_)
    : channels(channels_), size(size_), log2Capacity(ceilLog2(size_)),
      data(size_t{channels_} << log2Capacity, 0.0f) {}

void CirBuffer::reset() { std::fill(data.begin(), data.end(), 0.0f); }

void CirBuffer::enqueueData(const std::vector<float> *vectors, uint32_t step) {
    if (step == 0) step = 1;
    size_t n = vectors[0].size();
    for (uint32_t c = 1; c < channels; ++c) n = std::min(n, vectors[c].size());
    const uint32_t mask = capacity() - 1;
    for (size_t i = 0; i < n; i += step) {
        const uint32_t slot = writeCount & mask;
        for (uint32_t c = 0; c < channels; ++c) getBuffer(c)[slot] = vectors[c][i];
        ++writeCount;
    }
}

void CirBuffer::writeChannel(uint32_t c, float *out) const {
    const float *ch = getBuffer(c);
    for (uint32_t i = 0; i < size; ++i) out[i] = ch[slotOf(int64_t{i} - size)];
}

void CirBuffer::addOneSample(float x) {
    getBuffer(0)[slotOf(0)] = x;
    ++writeCount;
}

void CirBuffer::updateSampleAt(float x, uint32_t c, int64_t offset) { getBuffer(c)[slotOf(offset)] = x; }

float CirBuffer::getLastSample() const { return getBuffer(0)[slotOf(-1)]; }

float CirBuffer::getSampleAt(uint32_t c, int64_t offset) const { return getBuffer(c)[slotOf(offset)]; }

Spectrogram::Spectrogram(uint32_t slots_, uint32_t numBins_, uint32_t channels_)
    : numBins(numBins_), log2Slots(ceilLog2(slots_)) {
    const uint32_t n = uint32_t{1} << log2Slots;
    for (uint32_t i = 0; i < n; ++i) slots.push_back(std::make_unique<Buffer>(numBins_, channels_));
    fftTags.assign(n, 0);
}

void Spectrogram::setGridInfo(float minFreq_, float binSize_) {
    binSize = binSize_;
    minFreq = std::floor(minFreq_ / binSize_) * binSize_;
}

void Spectrogram::init() {
    writeIndex = 0;
    std::fill(fftTags.begin(), fftTags.end(), 0);
    reset();
}

void Spectrogram::reset() {
    for (auto &slot : slots) slot->reset();
}

FftBuffer::FftBuffer(uint32_t log2Length_)
    : log2Length(log2Length_), storage(size_t{1} << log2Length_, 0.0f), real(storage.data()),
      imag(storage.data() + storage.size() / 2) {}

void FftBuffer::resetBuffer() { std::fill(storage.begin(), storage.end(), 0.0f); }

void FftBuffer::copyFromBuffer(const CirBuffer &ring, uint32_t n, uint32_t c) {
    n = std::min(n, length());
    const float *ch = ring.getBuffer(c);
    const uint32_t half = length() / 2;
    const uint32_t pairs = n / 2;
    for (uint32_t k = 0; k < pairs; ++k) {
        real[k] = ch[ring.slotOf(int64_t{2 * k} - n)];
        imag[k] = ch[ring.slotOf(int64_t{2 * k + 1} - n)];
    }
    if (n & 1) real[pairs] = ch[ring.slotOf(-1)];
    std::fill(real + (n + 1) / 2, real + half, 0.0f);
    std::fill(imag + n / 2, imag + half, 0.0f);
}

}  // namespace heartrate
