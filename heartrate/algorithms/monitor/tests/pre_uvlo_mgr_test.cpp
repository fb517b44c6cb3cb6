/*
 * Checks how marks on green samples make the manager replace green data with infrared in the
 * caller's own buffers. 256 marked samples, one second at 256 Hz, switch to infrared, and 256
 * unmarked ones in a row switch back. The count and the state carry over from frame to frame, so
 * the order of the frames matters.
 */
#include "heartrate/algorithms/monitor/pre_uvlo_mgr.h"

#include <gtest/gtest.h>

#include "heartrate/algorithms/monitor/tests/frame_builder.h"
#include "heartrate/algorithms/spectral/telemetry.h"

namespace heartrate {
namespace {

class PreUVLO : public ::testing::Test {
  protected:
    PreUVLO() : frame(testing::steadyAt(70)), mgr(nullptr, 256) {}

    float green(uint32_t i) { return frame.buffer(3, 1, 0)[i]; }
    float infrared(uint32_t i) { return frame.buffer(1, 1, 0)[i]; }

    testing::FrameBuilder frame;
    PreUVLOMgr mgr;
};

TEST_F(PreUVLO, OneSecondOfMarksSwitchesToInfraredFromTheNextSample) {
    const int64_t marked = AggregationStore::shared().scalar("com.ovrin.PulseSensorPlugin.PreUVLOMarkedCount");
    frame.next(300);
    std::fill(frame.yanked.begin(), frame.yanked.end(), 1);
    // Saved before process, which overwrites the green buffer in place.
    const float beforeSwitch = green(255);
    mgr.process(frame.in);
    EXPECT_EQ(mgr.state(), 1);
    EXPECT_NE(green(254), infrared(254));
    EXPECT_EQ(green(255), beforeSwitch);      // the 256th mark switches, and is itself kept
    EXPECT_EQ(green(256), infrared(256));     // substitution starts with the next sample
    EXPECT_EQ(frame.buffer(4, 0, 1)[299], frame.buffer(2, 0, 1)[299]);
    // All 300 marks are counted, including the 44 after the switch.
    EXPECT_EQ(AggregationStore::shared().scalar("com.ovrin.PulseSensorPlugin.PreUVLOMarkedCount") - marked, 300);

    // 255 marks alone do not switch.
    PreUVLOMgr fresh(nullptr, 256);
    frame.next(255);
    std::fill(frame.yanked.begin(), frame.yanked.end(), 1);
    fresh.process(frame.in);
    EXPECT_EQ(fresh.state(), 0);
    frame.next(1);
    frame.yanked[0] = 1;
    fresh.process(frame.in);  // the count carries over from frame to frame
    EXPECT_EQ(fresh.state(), 1);
}

TEST_F(PreUVLO, OneMarkRestartsTheSecondTowardGreen) {
    frame.next(256);
    std::fill(frame.yanked.begin(), frame.yanked.end(), 1);
    mgr.process(frame.in);
    ASSERT_EQ(mgr.state(), 1);
    frame.next(456);
    // The 200 unmarked samples before this mark are lost to the count. The 255 after it fall one
    // short of a second, so the next single sample completes the switch.
    frame.yanked[200] = 1;
    mgr.process(frame.in);
    EXPECT_EQ(mgr.state(), 1);
    EXPECT_EQ(mgr.counter(), 255);
    frame.next(1);
    mgr.process(frame.in);
    EXPECT_EQ(mgr.state(), 0);
}

TEST_F(PreUVLO, InfraredFramesAreLeftAloneEvenWhileSubstituting) {
    frame.next(256);
    std::fill(frame.yanked.begin(), frame.yanked.end(), 1);
    mgr.process(frame.in);
    ASSERT_EQ(mgr.state(), 1);
    frame.next(50, kFerroxScheduleInfrared);
    const std::vector<float> before = frame.buffers[FerroxInput_t::bufferIndex(3, 1, 0)];
    mgr.process(frame.in);
    EXPECT_EQ(frame.buffers[FerroxInput_t::bufferIndex(3, 1, 0)], before);
    // The 50 unmarked infrared samples do not count toward the return to green.
    EXPECT_EQ(mgr.counter(), 0);
}

TEST_F(PreUVLO, MissingMarksOrBuffersAreSkipped) {
    frame.next(300);
    std::fill(frame.yanked.begin(), frame.yanked.end(), 1);
    // Marks still count without this buffer; there is just nothing to copy from it.
    frame.in.channels[FerroxInput_t::bufferIndex(1, 1, 0)] = nullptr;
    mgr.process(frame.in);
    ASSERT_EQ(mgr.state(), 1);
    frame.in.grnVoltYanked = nullptr;  // no marks: counts as unmarked
    mgr.process(frame.in);
    EXPECT_EQ(mgr.state(), 0);
}

}  // namespace
}  // namespace heartrate
