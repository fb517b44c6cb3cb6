#pragma once
// The plain-function twins of Buffer and CirBuffer, used by the procedural
// side of the heart-rate code. They check their arguments: every function that
// can fail takes, last, an optional error word into which it ORs
// kBufferError, and leaves the container unchanged unless stated otherwise. A
// null error word only suppresses the report; the range checks stay.
//
// Ownership: a record remembers the owner it was created for, and its data is
// freed only by a delete that names the same owner.

#include <cstdint>

namespace heartrate {

constexpr uint32_t kBufferError = 0x20000000;

// Channel c starts at data + c * size; numElements is the fill level per channel.
struct Buffer_t {
    float *data;
    void *owner;
    uint32_t numElements;
    uint32_t channels;
    uint32_t size;
};

// Ring: sample i after the oldest is at slot (oldest + i) & mask.
struct CircBuffer {
    float *data;
    void *owner;
    uint32_t numSamples;
    uint32_t channels;
    uint32_t size;
    uint32_t log2Capacity;
    uint32_t oldest;
    uint32_t mask;
};

Buffer_t *Buffer_new(uint32_t channels, uint32_t size, void *owner);
// One-channel record over channel c of source, owned by source.
Buffer_t *Buffer_createChannelReference(Buffer_t *source, uint32_t c);
void Buffer_delete(Buffer_t *buffer, void *owner);
// Pointer to element k of channel c; null when out of range.
float *Buffer_getData(Buffer_t *buffer, uint32_t c, uint32_t k);
float Buffer_getElement(const Buffer_t *buffer, uint32_t c, uint32_t k, uint32_t *error);
uint32_t Buffer_getSize(const Buffer_t *buffer);
uint32_t Buffer_getNumElements(const Buffer_t *buffer);
uint32_t Buffer_getChannels(const Buffer_t *buffer);
void Buffer_setNumElements(Buffer_t *buffer, uint32_t n, uint32_t *error);
void Buffer_setMem(Buffer_t *buffer, uint32_t start, uint32_t n, float value, uint32_t *error);
void Buffer_pMul(Buffer_t *buffer, const Buffer_t *w, uint32_t *error);
void Buffer_pMulCopy(const Buffer_t *source, const Buffer_t *w, Buffer_t *destination, uint32_t *error);
void Buffer_interleave2(const Buffer_t *buffer, uint32_t c, float *even, float *odd, uint32_t *error);
void Buffer_scalarMul(Buffer_t *buffer, float factor);

CircBuffer *CircBuffer_new(uint32_t channels, uint32_t size, void *owner);
void CircBuffer_delete(CircBuffer *ring, void *owner);
uint32_t CircBuffer_getSize(const CircBuffer *ring);
uint32_t CircBuffer_getNumSamples(const CircBuffer *ring);
uint32_t CircBuffer_getChannels(const CircBuffer *ring);
uint32_t CircBuffer_getCurrIdx(const CircBuffer *ring);
void CircBuffer_setOldestIdx(CircBuffer *ring, uint32_t slot);
// arrays holds one array per channel of at least (n - 1) * step + 1 values.
void CircBuffer_enqueueData(CircBuffer *ring, const float *const *arrays, uint32_t n, uint32_t step,
                            uint32_t *error);
void CircBuffer_setMem(CircBuffer *ring, uint32_t start, uint32_t n, float value, uint32_t *error);
void CircBuffer_pMulCopy(const CircBuffer *ring, const Buffer_t *w, Buffer_t *destination, uint32_t start,
                         uint32_t c, uint32_t *error);

}  // namespace heartrate
