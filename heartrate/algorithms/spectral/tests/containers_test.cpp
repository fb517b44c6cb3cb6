/*
 * Pins down how the sample rings, the spectrogram, the FFT buffer and the plain C-style buffers
 * index, fill, wrap and refuse data. Many inputs are ramps, so a value read back tells which
 * sample it was. The plain functions report failure through an error word, which the tests set
 * back to zero after an expected error so that a stale one cannot pass for the next result. Plain
 * objects are deleted with the same owner pointer they were created with, except where ownership
 * itself is tested.
 */
#include "heartrate/algorithms/spectral/containers.h"
#include "heartrate/algorithms/spectral/plain_buffers.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace heartrate {
namespace {

std::vector<float> ramp(size_t n, float start = 0) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(CirBuffer, CapacityIsThePowerOfTwoNotBelowTheSize) {
    EXPECT_EQ(CirBuffer(1500, 1).capacity(), 2048u);
    EXPECT_EQ(CirBuffer(2048, 1).capacity(), 2048u);
    EXPECT_EQ(CirBuffer(1, 1).capacity(), 1u);
}

TEST(CirBuffer, PositionsAreRelativeToTheWriteCountAcrossWraps) {
    CirBuffer ring(1500, 2);
    // Channel 1 is channel 0 plus 10000, so a value also tells its channel. The 3000 samples
    // exceed the capacity of 2048, so this one call wraps.
    std::vector<float> ch[2] = {ramp(3000), ramp(3000, 10000)};
    ring.enqueueData(ch, 1);
    EXPECT_EQ(ring.writeCount, 3000u);
    EXPECT_EQ(ring.getSampleAt(0, -1), 2999.0f);
    EXPECT_EQ(ring.getSampleAt(1, -1), 12999.0f);
    // The oldest sample still held is 3000 - 2048 = 952.
    EXPECT_EQ(ring.getSampleAt(0, -2048), 952.0f);
    // Offset 0 is the oldest sample once the ring is full.
    EXPECT_EQ(ring.getSampleAt(0, 0), 952.0f);
    std::vector<float> out(1500);
    // The copy covers the 1500 samples asked for at construction, not the 2048 of the capacity, so
    // it starts at 3000 - 1500 = 1500, plus 10000 for the channel.
    ring.writeChannel(1, out.data());
    EXPECT_EQ(out.front(), 11500.0f);
    EXPECT_EQ(out.back(), 12999.0f);
    ring.updateSampleAt(-5.0f, 1, -1);
    EXPECT_EQ(ring.getSampleAt(1, -1), -5.0f);
    ring.addOneSample(7.0f);
    EXPECT_EQ(ring.getLastSample(), 7.0f);
    // A reset zeroes the samples but keeps positions.
    ring.reset();
    EXPECT_EQ(ring.writeCount, 3001u);
    EXPECT_EQ(ring.getSampleAt(0, -1), 0.0f);
}

TEST(CirBuffer, EnqueueWithAStepKeepsEveryStepthSample) {
    CirBuffer ring(256, 1);
    std::vector<float> in[1] = {ramp(1000)};
    // Samples 0, 4, ..., 996 are kept, which makes 1000 / 4 = 250.
    ring.enqueueData(in, 4);
    EXPECT_EQ(ring.writeCount, 250u);
    EXPECT_EQ(ring.getSampleAt(0, -1), 996.0f);
    EXPECT_EQ(ring.getSampleAt(0, -250), 0.0f);
}

TEST(CirBuffer, ChannelsOfUnequalLengthAreCutToTheShortest) {
    CirBuffer ring(16, 2);
    std::vector<float> in[2] = {ramp(10), ramp(4)};
    ring.enqueueData(in, 1);
    EXPECT_EQ(ring.writeCount, 4u);
}

TEST(Spectrogram, GridSnapsDownAndSlotsRingByWriteIndex) {
    Spectrogram s(3, 550, 1);  // 4 slots
    s.setGridInfo(0.5f, 0.015f);
    // 0.5 / 0.015 is 33.3, and 33 whole steps give 0.495. Likewise 0.23 snaps to 15 steps, 0.225.
    EXPECT_FLOAT_EQ(s.minFreq, 0.495f);
    s.setGridInfo(0.23f, 0.015f);
    EXPECT_FLOAT_EQ(s.minFreq, 0.225f);
    ASSERT_EQ(s.slots.size(), 4u);
    // Each slot is filled before the write index moves on, because the time offsets count back
    // from that index. The fifth pass reuses the first of the four slots.
    for (int k = 0; k < 5; ++k) {
        s.getNextBuffer()->getBuffer(0)[0] = float(k);
        s.setNextFftIndex(uint8_t(k & 1));
        ++s.writeIndex;
    }
    EXPECT_EQ(s.getBufferAtTime(-1)->getBuffer(0)[0], 4.0f);
    EXPECT_EQ(s.getFftIndexAtTime(-1), 0);
    EXPECT_EQ(s.getBufferAtTime(-2)->getBuffer(0)[0], 3.0f);
    EXPECT_EQ(s.getFftIndexAtTime(-2), 1);
    s.init();
    EXPECT_EQ(s.writeIndex, 0u);
    EXPECT_EQ(s.getBufferAtTime(-1)->getBuffer(0)[0], 0.0f);
}

TEST(FftBuffer, CopyFromBufferPacksEvenAndOddAndZeroPads) {
    CirBuffer ring(4096, 1);
    std::vector<float> in[1] = {ramp(3000, 1)};
    ring.enqueueData(in, 1);
    FftBuffer fft(12);  // 4096 floats, 2048 per half
    // The filler makes padding that was never written show up as -1 instead of passing for zero.
    std::fill(fft.storage.begin(), fft.storage.end(), -1.0f);
    // Samples alternate between the halves, so 2048 of them fill 1024 places in each and the other
    // 1024 must be zeroed.
    fft.copyFromBuffer(ring, 2048, 0);
    // The newest 2048 samples are 953 ... 3000.
    EXPECT_EQ(fft.real[0], 953.0f);
    EXPECT_EQ(fft.imag[0], 954.0f);
    EXPECT_EQ(fft.real[1023], 2999.0f);
    EXPECT_EQ(fft.imag[1023], 3000.0f);
    for (int k = 1024; k < 2048; ++k) {
        ASSERT_EQ(fft.real[k], 0.0f);
        ASSERT_EQ(fft.imag[k], 0.0f);
    }
}

TEST(PlainBuffer, RangeChecksReportAndChangeNothing) {
    int owner = 0;
    Buffer_t *b = Buffer_new(2, 8, &owner);
    ASSERT_NE(b, nullptr);
    uint32_t err = 0;
    // One call sets the range in both channels and raises the shared fill level to 4.
    Buffer_setMem(b, 0, 4, 1.5f, &err);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(Buffer_getNumElements(b), 4u);
    EXPECT_EQ(Buffer_getElement(b, 1, 3, &err), 1.5f);
    Buffer_setMem(b, 6, 3, 9.0f, &err);  // beyond the size
    EXPECT_EQ(err, kBufferError);
    EXPECT_EQ(Buffer_getNumElements(b), 4u);
    err = 0;
    // Element 5 fits the size of 8, so the refusal comes from the gap it would leave after element
    // 3.
    Buffer_setMem(b, 5, 1, 9.0f, &err);  // starts beyond the fill level
    EXPECT_EQ(err, kBufferError);
    err = 0;
    EXPECT_EQ(Buffer_getElement(b, 0, 4, &err), 0.0f);  // past the fill level
    EXPECT_EQ(err, kBufferError);
    err = 0;
    EXPECT_EQ(Buffer_getElement(b, 2, 0, &err), 0.0f);  // no such channel
    EXPECT_EQ(err, kBufferError);
    err = 0;
    // Unlike the refused writes above, a count that is too large still takes effect, cut to the
    // size of 8, besides raising the error.
    Buffer_setNumElements(b, 9, &err);
    EXPECT_EQ(err, kBufferError);
    EXPECT_EQ(Buffer_getNumElements(b), 8u);
    Buffer_setMem(b, 0, 8, 0.0f, nullptr);  // a null error word still checks
    Buffer_setMem(b, 0, 9, 5.0f, nullptr);
    EXPECT_EQ(Buffer_getElement(b, 0, 7, nullptr), 0.0f);
    EXPECT_EQ(Buffer_getData(b, 0, 8), nullptr);
    Buffer_delete(b, &owner);
}

TEST(PlainBuffer, ProductsInterleaveAndScale) {
    Buffer_t *b = Buffer_new(2, 6, nullptr);
    Buffer_t *w = Buffer_new(1, 6, nullptr);
    Buffer_t *out = Buffer_new(2, 6, nullptr);
    for (uint32_t k = 0; k < 6; ++k) {
        b->data[k] = float(k);
        // Channels lie one after the other, each taking the full size of 6, so channel 1 starts at
        // index 6.
        b->data[6 + k] = float(10 + k);
    }
    b->numElements = 6;
    Buffer_setMem(w, 0, 3, 2.0f, nullptr);
    uint32_t err = 0;
    // The single channel of w scales both channels of b: 2 * 2 = 4 and 11 * 2 = 22. The result
    // takes its fill level of 6 from b although w holds only 3.
    Buffer_pMulCopy(b, w, out, &err);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(Buffer_getNumElements(out), 6u);
    EXPECT_EQ(out->data[2], 4.0f);
    EXPECT_EQ(out->data[6 + 1], 22.0f);
    Buffer_pMul(b, w, &err);
    EXPECT_EQ(b->data[1], 2.0f);
    EXPECT_EQ(b->data[3], 3.0f);  // beyond w's fill level: unchanged
    Buffer_scalarMul(b, 0.5f);
    // This element was beyond w's fill level, so only the scalar touched it: 15 * 0.5.
    EXPECT_EQ(b->data[6 + 5], 7.5f);
    float even[3], odd[3];
    // Despite the name, the channel is split: even indices go to one array and odd ones to the
    // other, three each.
    Buffer_interleave2(b, 1, even, odd, &err);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(even[1], b->data[6 + 2]);
    EXPECT_EQ(odd[2], b->data[6 + 5]);
    Buffer_interleave2(b, 2, even, odd, &err);
    EXPECT_EQ(err, kBufferError);
    err = 0;
    w->numElements = 6;
    b->numElements = 5;
    Buffer_pMul(b, w, &err);  // the buffer holds fewer elements than w
    EXPECT_EQ(err, kBufferError);
    Buffer_delete(b, nullptr);
    Buffer_delete(w, nullptr);
    Buffer_delete(out, nullptr);
}

TEST(PlainBuffer, AChannelReferenceFreesOnlyItsRecord) {
    int owner = 0;
    Buffer_t *b = Buffer_new(3, 4, &owner);
    Buffer_setMem(b, 0, 4, 3.0f, nullptr);
    Buffer_t *ref = Buffer_createChannelReference(b, 2);
    ASSERT_NE(ref, nullptr);
    // Channel 2 starts after two channels of 4 elements, and the reference points into that
    // storage without copying it.
    EXPECT_EQ(ref->data, b->data + 8);
    EXPECT_EQ(Buffer_getNumElements(ref), 4u);
    Buffer_delete(ref, &owner);  // not the reference's owner: the data stays
    EXPECT_EQ(Buffer_getElement(b, 2, 3, nullptr), 3.0f);
    EXPECT_EQ(Buffer_createChannelReference(b, 3), nullptr);
    Buffer_delete(b, &owner);  // sanitizers check that this frees the data once
    Buffer_delete(nullptr, &owner);
}

TEST(PlainRing, EnqueueDropsTheOldestWhenFull) {
    int owner = 0;
    CircBuffer *r = CircBuffer_new(1, 128, &owner);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mask, 127u);
    const std::vector<float> data = ramp(256);
    const float *arrays[1] = {data.data()};
    uint32_t err = 0;
    CircBuffer_enqueueData(r, arrays, 128, 1, &err);
    EXPECT_EQ(CircBuffer_getNumSamples(r), 128u);
    EXPECT_EQ(r->oldest, 0u);
    const float *later[1] = {data.data() + 128};
    // Ten new samples on a full ring push out ten old ones. The newest, 137, lands in slot (10 +
    // 127) & 127 = 9.
    CircBuffer_enqueueData(r, later, 10, 1, &err);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(CircBuffer_getNumSamples(r), 128u);
    EXPECT_EQ(r->oldest, 10u);
    EXPECT_EQ(r->data[(r->oldest + 127) & r->mask], 137.0f);
    // The oversized block is refused as a whole, so the oldest position stays at 10.
    CircBuffer_enqueueData(r, arrays, 129, 1, &err);  // more than the size
    EXPECT_EQ(err, kBufferError);
    EXPECT_EQ(r->oldest, 10u);
    // A size that is not a power of two keeps its count at the size.
    CircBuffer *odd = CircBuffer_new(2, 100, &owner);
    EXPECT_EQ(odd->mask, 127u);
    const float *two[2] = {data.data(), data.data()};
    // The fourth argument is a step: each call takes 0, 2, ..., 118. After 120 writes the ring
    // keeps 100, so the oldest is at 20 and the newest at 119, holding 118.
    CircBuffer_enqueueData(odd, two, 60, 2, nullptr);
    CircBuffer_enqueueData(odd, two, 60, 2, nullptr);
    EXPECT_EQ(CircBuffer_getNumSamples(odd), 100u);
    EXPECT_EQ(odd->oldest, 20u);
    EXPECT_EQ(CircBuffer_getCurrIdx(odd), 120u);
    EXPECT_EQ(odd->data[(odd->oldest + 99) & odd->mask], 118.0f);
    CircBuffer_delete(odd, nullptr);  // wrong owner: nothing happens
    CircBuffer_delete(odd, &owner);
    CircBuffer_delete(r, &owner);
}

TEST(PlainRing, WindowedCopyAndSetMemChecks) {
    CircBuffer *r = CircBuffer_new(1, 8, nullptr);
    const std::vector<float> data = ramp(8, 1);
    const float *arrays[1] = {data.data()};
    CircBuffer_enqueueData(r, arrays, 6, 1, nullptr);
    Buffer_t *w = Buffer_new(1, 4, nullptr);
    Buffer_setMem(w, 0, 4, 2.0f, nullptr);
    Buffer_t *out = Buffer_new(1, 8, nullptr);
    uint32_t err = 0;
    // The window starts 2 samples after the oldest and covers 3 to 6, each doubled.
    CircBuffer_pMulCopy(r, w, out, 2, 0, &err);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(Buffer_getNumElements(out), 4u);
    EXPECT_EQ(out->data[0], 6.0f);
    EXPECT_EQ(out->data[3], 12.0f);
    Buffer_t *two = Buffer_new(2, 8, nullptr);
    CircBuffer_pMulCopy(r, w, two, 0, 0, &err);  // destination must have one channel
    EXPECT_EQ(err, kBufferError);
    err = 0;
    CircBuffer_setMem(r, 7, 1, 0.0f, &err);  // starts beyond the count
    EXPECT_EQ(err, kBufferError);
    err = 0;
    // The range overwrites two held samples and appends two, taking the count from 6 to 8.
    CircBuffer_setMem(r, 4, 4, -1.0f, &err);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(CircBuffer_getNumSamples(r), 8u);
    EXPECT_EQ(r->data[7], -1.0f);
    Buffer_delete(two, nullptr);
    Buffer_delete(out, nullptr);
    Buffer_delete(w, nullptr);
    CircBuffer_delete(r, nullptr);
}

}  // namespace
}  // namespace heartrate
