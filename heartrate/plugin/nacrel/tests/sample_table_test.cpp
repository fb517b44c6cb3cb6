#include <gtest/gtest.h>

#include "heartrate/plugin/nacrel/ferrox_algorithms_sample_table.h"
#include "platform/log/log.h"

namespace heartrate {
namespace {

using platform::sensor::OvrinElementsFerroxInputSummary;

OvrinElementsFerroxInputSummary frame(uint16_t number, int32_t base) {
    OvrinElementsFerroxInputSummary s;
    s.frameNumber = number;
    for (int e = 0; e < 6; ++e) {
        s.emitterActive[e] = true;
        for (int k = 0; k < 2; ++k) {
            s.slotUpdated[e][k] = true;
            for (int d = 0; d < 2; ++d) s.samples[e][k][d] = base + e * 100 + k * 10 + d;
        }
    }
    s.accel[2] = 1.0f;
    s.accelTimestamp = number / 256.0;
    s.accelValid = true;
    s.signalStatus = 7;
    s.greenVoltageYanked = number % 2;
    return s;
}

TEST(SampleTable, ABlockFillsToItsCapacityAndReinitialisingNeverGrowsIt) {
    auto table = FerroxAlgorithmsSampleTable::initWithSampleCapacityPtSampleRate(1, 256);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->capacity(), 256u);
    EXPECT_EQ(table->schedID(), 6);
    EXPECT_EQ(table->seconds(), 0u);
    table->reinitializeWithSampleCapacityPtSampleRate(1, 64);
    EXPECT_EQ(table->capacity(), 64u);
    EXPECT_EQ(table->sampleRate(), 64u);
    for (uint16_t n = 0; n < 63; ++n) EXPECT_EQ(table->addSampleAtTime(frame(n, 1000), n), 63u - n);
    EXPECT_EQ(table->addSampleAtTime(frame(63, 1000), 63), 0u);
    EXPECT_EQ(table->available(), 0u);
    platform::log::MemorySink sink;
    EXPECT_EQ(table->addSampleAtTime(frame(64, 1000), 64), 0u);
    EXPECT_TRUE(sink.contains("cannot buffer a sample; not enough room"));
    EXPECT_EQ(table->count(), 64u);

    // 2 s at 256 Hz is more than the buffers hold: refused, the count cleared.
    table->reinitializeWithSampleCapacityPtSampleRate(2, 256);
    EXPECT_TRUE(sink.contains("attempt to reinit with more than 256 samples"));
    EXPECT_EQ(table->capacity(), 64u);
    EXPECT_EQ(table->sampleRate(), 64u);
    EXPECT_EQ(table->count(), 0u);
    table->reinitializeWithSampleCapacityPtSampleRate(1, 256);
    EXPECT_EQ(table->capacity(), 256u);
    // A table made for fewer samples never grows past them either.
    auto small = FerroxAlgorithmsSampleTable::initWithSampleCapacityPtSampleRate(1, 64);
    small->reinitializeWithSampleCapacityPtSampleRate(1, 256);
    EXPECT_EQ(small->capacity(), 64u);
    EXPECT_FALSE(FerroxAlgorithmsSampleTable::initWithSampleCapacityPtSampleRate(0, 256));
}

TEST(SampleTable, ColumnsHoldEachChannelInactiveEmittersZeroAndMissingSlotsRepeat) {
    auto table = FerroxAlgorithmsSampleTable::initWithSampleCapacityPtSampleRate(1, 256);
    // The first frame without a new sample in a slot repeats 0.
    auto first = frame(10, 5000);
    first.slotUpdated[2][1] = false;
    table->addSampleAtTime(first, 111);
    EXPECT_EQ(table->sampleAt(2, 1, 0, 0), 0);
    EXPECT_EQ(table->sampleAt(2, 0, 1, 0), 5201);

    auto second = frame(11, 6000);
    second.emitterActive[4] = false;
    second.slotUpdated[1][0] = false;
    table->addSampleAtTime(second, 222);
    for (uint32_t k = 0; k < 2; ++k)
        for (uint32_t d = 0; d < 2; ++d) EXPECT_EQ(table->sampleAt(4, k, d, 1), 0);
    EXPECT_EQ(table->sampleAt(1, 0, 1, 1), 5101);  // repeats the last stored
    EXPECT_EQ(table->sampleAt(1, 1, 1, 1), 6111);
    EXPECT_EQ(table->actives(), 0x3F);  // emitter 4 was active before
    EXPECT_EQ(table->frameNumbers()[1], 11);
    EXPECT_EQ(table->timestamps()[1], 222.0);
    EXPECT_TRUE(table->grnVoltYanked()[1]);
    EXPECT_EQ(table->signalStatus()[1], 7);
    EXPECT_EQ(table->accelData(2)[1], 1.0f);
    EXPECT_EQ(table->emitterSlotDiode(6, 0, 0), nullptr);
    EXPECT_EQ(table->emitterSlotDiode(0, 2, 0), nullptr);
    EXPECT_EQ(table->accelData(3), nullptr);

    float *column = table->emitterSlotDiode(3, 1, 0);
    FerroxAlgorithmsSampleTable::convertToFloat(column, table->count());
    EXPECT_EQ(column[0], 5310.0f);
    EXPECT_EQ(column[1], 6310.0f);
    // reset keeps the active emitters; reinitialising clears them.
    table->reset();
    EXPECT_EQ(table->count(), 0u);
    EXPECT_EQ(table->actives(), 0x3F);
    table->reinitializeWithSampleCapacityPtSampleRate(1, 256);
    EXPECT_EQ(table->actives(), 0);
}

}  // namespace
}  // namespace heartrate
