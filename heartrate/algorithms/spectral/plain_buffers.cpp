/*
 * Implements fixed-size sample buffers and rings as plain records with free functions. Samples lie
 * channel after channel in one zeroed block, and a single fill level applies to all channels.
 * Buffers are filled through raw pointers or setMem; rings take samples through enqueueData, which
 * drops the oldest once the size is reached. The windowing functions multiply by the first channel
 * of a second buffer, and the ring's version copies a stretch into a linear buffer.
 */
#include "heartrate/algorithms/spectral/plain_buffers.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace heartrate {

namespace {

// ORing keeps errors from earlier calls, so one word can collect the outcome of a whole sequence.
void fail(uint32_t *error) {
    if (error != nullptr) *error |= kBufferError;
}

// The block comes from calloc and so has to be released with free. A count of 0 gives null, which
// makes Buffer_new fail for zero channels or zero size.
float *allocFloats(uint64_t count) {
    if (count == 0 || count > (uint64_t{1} << 31)) return nullptr;
    return static_cast<float *>(std::calloc(static_cast<size_t>(count), sizeof(float)));
}

}  // namespace

Buffer_t *Buffer_new(uint32_t channels, uint32_t size, void *owner) {
    // The product is formed in 64 bits: 65536 channels of 65536 would wrap to 0 in 32 bits and
    // slip past the limit.
    float *data = allocFloats(uint64_t{channels} * size);
    if (data == nullptr) return nullptr;
    auto *b = new (std::nothrow) Buffer_t{data, owner, 0, channels, size};
    if (b == nullptr) std::free(data);
    return b;
}

// The record shares the samples but copies the fill level, so later level changes in either one do
// not reach the other. It is usable only while the source's data lives, and has to be deleted with
// an owner other than source, since a match would free the shared samples.
Buffer_t *Buffer_createChannelReference(Buffer_t *source, uint32_t c) {
    if (source == nullptr || c >= source->channels) return nullptr;
    return new (std::nothrow)
        Buffer_t{source->data + size_t{c} * source->size, source, source->numElements, 1, source->size};
}

void Buffer_delete(Buffer_t *buffer, void *owner) {
    if (buffer == nullptr) return;
    // The record goes in either case; the owner decides only about the samples. This lets a
    // channel reference be deleted without touching its source.
    if (buffer->owner == owner) std::free(buffer->data);
    delete buffer;
}

float *Buffer_getData(Buffer_t *buffer, uint32_t c, uint32_t k) {
    // Checked against the size, not the fill level, so a caller can write elements first and raise
    // the level afterwards. Buffer_getElement, by contrast, reads filled elements only.
    if (buffer == nullptr || c >= buffer->channels || k >= buffer->size) return nullptr;
    return buffer->data + size_t{c} * buffer->size + k;
}

float Buffer_getElement(const Buffer_t *buffer, uint32_t c, uint32_t k, uint32_t *error) {
    if (buffer == nullptr || c >= buffer->channels || k >= buffer->numElements) {
        fail(error);
        return 0.0f;
    }
    return buffer->data[size_t{c} * buffer->size + k];
}

uint32_t Buffer_getSize(const Buffer_t *buffer) { return buffer ? buffer->size : 0; }
uint32_t Buffer_getNumElements(const Buffer_t *buffer) { return buffer ? buffer->numElements : 0; }
uint32_t Buffer_getChannels(const Buffer_t *buffer) { return buffer ? buffer->channels : 0; }

void Buffer_setNumElements(Buffer_t *buffer, uint32_t n, uint32_t *error) {
    if (buffer == nullptr) return fail(error);
    // A level that is too large is reported and still takes effect, cut to the size.
    if (n > buffer->size) fail(error);
    buffer->numElements = std::min(n, buffer->size);
}

void Buffer_setMem(Buffer_t *buffer, uint32_t start, uint32_t n, float value, uint32_t *error) {
    // start may not lie beyond the fill level, so no unfilled gap arises. With size 8 and level 5,
    // start 3 and n 4 write elements 3 to 6 and raise the level to 7.
    if (buffer == nullptr || uint64_t{start} + n > buffer->size || start > buffer->numElements) return fail(error);
    for (uint32_t c = 0; c < buffer->channels; ++c) {
        std::fill_n(buffer->data + size_t{c} * buffer->size + start, n, value);
    }
    buffer->numElements = std::max(buffer->numElements, start + n);
}

// The same factors apply to each channel; elements beyond the length of w stay as they are.
void Buffer_pMul(Buffer_t *buffer, const Buffer_t *w, uint32_t *error) {
    if (buffer == nullptr || w == nullptr || buffer->numElements < w->numElements) return fail(error);
    for (uint32_t c = 0; c < buffer->channels; ++c) {
        float *ch = buffer->data + size_t{c} * buffer->size;
        for (uint32_t k = 0; k < w->numElements; ++k) ch[k] *= w->data[k];
    }
}

void Buffer_pMulCopy(const Buffer_t *source, const Buffer_t *w, Buffer_t *destination, uint32_t *error) {
    if (source == nullptr || w == nullptr || destination == nullptr || source->numElements < w->numElements ||
        destination->channels < source->channels || destination->size < source->numElements) {
        return fail(error);
    }
    for (uint32_t c = 0; c < source->channels; ++c) {
        const float *in = source->data + size_t{c} * source->size;
        // The destination may be larger than the source, so its channel offsets use its own size.
        float *out = destination->data + size_t{c} * destination->size;
        for (uint32_t k = 0; k < w->numElements; ++k) out[k] = in[k] * w->data[k];
    }
    destination->numElements = source->numElements;
}

void Buffer_interleave2(const Buffer_t *buffer, uint32_t c, float *even, float *odd, uint32_t *error) {
    if (buffer == nullptr || even == nullptr || odd == nullptr || c >= buffer->channels ||
        buffer->numElements == 0) {
        return fail(error);
    }
    const float *ch = buffer->data + size_t{c} * buffer->size;
    // A last unpaired element is left out: 7 elements give 3 pairs. Both outputs need room for
    // this many values.
    const uint32_t half = buffer->numElements / 2;
    for (uint32_t k = 0; k < half; ++k) {
        even[k] = ch[2 * k];
        odd[k] = ch[2 * k + 1];
    }
}

void Buffer_scalarMul(Buffer_t *buffer, float factor) {
    if (buffer == nullptr) return;
    for (uint32_t c = 0; c < buffer->channels; ++c) {
        float *ch = buffer->data + size_t{c} * buffer->size;
        for (uint32_t k = 0; k < buffer->numElements; ++k) ch[k] *= factor;
    }
}

CircBuffer *CircBuffer_new(uint32_t channels, uint32_t size, void *owner) {
    // Bits of size, one fewer for a power of two: the same capacity as ceil(log2 size).
    uint32_t bits = 0;
    for (uint32_t v = size; v != 0; v >>= 1) ++bits;
    if (size != 0 && (size & (size - 1)) == 0) --bits;
    if (bits > 30) return nullptr;
    // A power-of-two capacity lets a mask replace the modulo. Size 100 gets 7 bits and 128 slots,
    // size 64 gets 6 bits and 64 slots; the ring still holds at most size samples.
    const uint32_t capacity = uint32_t{1} << bits;
    float *data = allocFloats(uint64_t{channels} * capacity);
    if (data == nullptr) return nullptr;
    auto *r = new (std::nothrow) CircBuffer{data, owner, 0, channels, size, bits, 0, capacity - 1};
    if (r == nullptr) std::free(data);
    return r;
}

void CircBuffer_delete(CircBuffer *ring, void *owner) {
    // Unlike Buffer_delete, a wrong owner leaves the record as well as the samples in place.
    if (ring == nullptr || ring->owner != owner) return;
    std::free(ring->data);
    delete ring;
}

uint32_t CircBuffer_getSize(const CircBuffer *ring) { return ring ? ring->size : 0; }
uint32_t CircBuffer_getNumSamples(const CircBuffer *ring) { return ring ? ring->numSamples : 0; }
uint32_t CircBuffer_getChannels(const CircBuffer *ring) { return ring ? ring->channels : 0; }

uint32_t CircBuffer_getCurrIdx(const CircBuffer *ring) {
    // This is the slot the next sample goes to. With mask 127, oldest 120 and 100 samples it is
    // 220 & 127 = 92.
    return ring ? (ring->oldest + ring->numSamples) & ring->mask : 0;
}

void CircBuffer_setOldestIdx(CircBuffer *ring, uint32_t slot) {
    // The sample count stays, so this shifts which slots count as filled.
    if (ring != nullptr) ring->oldest = slot & ring->mask;
}

namespace {

// Count after n more samples, dropping the oldest beyond size.
void grow(CircBuffer *ring, uint32_t newCount) {
    // With size 100, 90 samples and 20 more, newCount is 110: oldest moves on by 10 and the count
    // stays at 100.
    if (newCount > ring->size) {
        ring->oldest = (ring->oldest + (newCount - ring->size)) & ring->mask;
        newCount = ring->size;
    }
    ring->numSamples = newCount;
}

}  // namespace

void CircBuffer_enqueueData(CircBuffer *ring, const float *const *arrays, uint32_t n, uint32_t step,
                            uint32_t *error) {
    if (ring == nullptr || arrays == nullptr || n > ring->size) return fail(error);
    // All arrays are checked before the first write, so a failure leaves no channel ahead of the
    // others.
    for (uint32_t c = 0; c < ring->channels; ++c) {
        if (arrays[c] == nullptr) return fail(error);
    }
    const uint32_t capacity = ring->mask + 1;
    // Computed once for all channels, before grow moves oldest. As the capacity is at least size,
    // a write can overwrite only samples that grow then drops.
    const uint32_t first = ring->oldest + ring->numSamples;
    for (uint32_t c = 0; c < ring->channels; ++c) {
        float *ch = ring->data + size_t{c} * capacity;
        for (uint32_t i = 0; i < n; ++i) ch[(first + i) & ring->mask] = arrays[c][size_t{i} * step];
    }
    grow(ring, ring->numSamples + n);
}

void CircBuffer_setMem(CircBuffer *ring, uint32_t start, uint32_t n, float value, uint32_t *error) {
    // start counts from the oldest sample. Because start + n stays within size, grow never drops
    // anything here.
    if (ring == nullptr || n > ring->size || uint64_t{start} + n > ring->size || start > ring->numSamples) {
        return fail(error);
    }
    const uint32_t capacity = ring->mask + 1;
    for (uint32_t c = 0; c < ring->channels; ++c) {
        float *ch = ring->data + size_t{c} * capacity;
        for (uint32_t i = 0; i < n; ++i) ch[(ring->oldest + start + i) & ring->mask] = value;
    }
    grow(ring, std::max(ring->numSamples, start + n));
}

// start also counts from the oldest sample: for the newest 64 of 100 samples it is 36, and the
// destination's level becomes 100 - 36 = 64.
void CircBuffer_pMulCopy(const CircBuffer *ring, const Buffer_t *w, Buffer_t *destination, uint32_t start,
                         uint32_t c, uint32_t *error) {
    if (ring == nullptr || w == nullptr || destination == nullptr || c >= ring->channels ||
        w->numElements > ring->numSamples || start > ring->numSamples || destination->channels != 1 ||
        destination->size < w->numElements) {
        return fail(error);
    }
    const float *ch = ring->data + size_t{c} * (ring->mask + 1);
    for (uint32_t k = 0; k < w->numElements; ++k) {
        destination->data[k] = ch[(ring->oldest + start + k) & ring->mask] * w->data[k];
    }
    destination->numElements = std::min(ring->numSamples - start, destination->size);
}

}  // namespace heartrate
