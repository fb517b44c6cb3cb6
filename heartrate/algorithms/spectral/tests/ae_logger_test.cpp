/*
 * Checks the bytes AELogger hands to its event callback and the conditions under which it sends
 * anything. The fixture installs a callback that copies every blob into a list, and the tests then
 * read lengths, tags and floats back at fixed offsets. A separate test without the fixture counts
 * calls to show that both a target and a callback are needed.
 */
#include "heartrate/algorithms/spectral/ae_logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "heartrate/algorithms/spectral/containers.h"

namespace heartrate {
namespace {

struct Blob {
    uint8_t type;
    std::vector<uint8_t> bytes;

    // Assembles the value from little-endian bytes, independent of the host's byte order: 1, 2, 0,
    // 0 reads as 513.
    uint32_t u32(size_t at) const {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(bytes[at + i]) << (8 * i);
        return v;
    }
    float f32(size_t at) const {
        const uint32_t v = u32(at);
        float f;
        std::memcpy(&f, &v, 4);
        return f;
    }
    // The length is bounded because a tag that fills all 32 bytes has no terminating zero.
    std::string tag() const { return std::string(reinterpret_cast<const char *>(&bytes[4]), strnlen(reinterpret_cast<const char *>(&bytes[4]), 32)); }
};

class AELoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PulseSensorPluginEventContext_s context;
        context.target = this;
        // The callback captures nothing and finds the fixture through target. It copies the bytes,
        // so the checks do not depend on the sender's memory staying valid.
        context.callback = [](void *target, uint8_t type, const void *data, uint16_t length) {
            auto *self = static_cast<AELoggerTest *>(target);
            const auto *p = static_cast<const uint8_t *>(data);
            self->blobs.push_back({type, std::vector<uint8_t>(p, p + length)});
        };
        logger.saveEventContext(&context);
    }

    AELogger logger;
    std::vector<Blob> blobs;
};

TEST_F(AELoggerTest, MessagesOnlyWhileLoggingAndWithTheirLayout) {
    logger.logMessage("tag", "value %d", 5);
    EXPECT_TRUE(blobs.empty());
    logger.enableLog(true);
    logger.logMessage("ZeZe_AL::setMinHR", "Setting min HR to %3d bpm.", 40);
    ASSERT_EQ(blobs.size(), 1u);
    const Blob &b = blobs[0];
    EXPECT_EQ(b.type, 5);
    const std::string text = "Setting min HR to  40 bpm.";
    // The header is a 4-byte length and a 32-byte tag, and the length counts the whole blob: 36 +
    // 26 = 62 here, with no terminator after the text.
    EXPECT_EQ(b.u32(0), 36 + text.size());
    EXPECT_EQ(b.bytes.size(), 36 + text.size());
    EXPECT_EQ(b.tag(), "ZeZe_AL::setMinHR");
    EXPECT_EQ(std::string(b.bytes.begin() + 36, b.bytes.end()), text);
    // Text beyond 1024 bytes is cut.
    logger.logMessage("t", "%s", std::string(3000, 'x').c_str());
    EXPECT_EQ(blobs.back().u32(0), 36u + 1024u);
}

TEST_F(AELoggerTest, TagsFillThirtyTwoBytes) {
    logger.enableLog(true);
    const std::string tag31(31, 'a');
    logger.logMessage(tag31.c_str(), "x");
    // A tag of 31 characters leaves one zero byte; one of 40 is cut to 32 and leaves none, with
    // the text still starting at byte 36.
    EXPECT_EQ(blobs.back().bytes[4 + 30], 'a');
    EXPECT_EQ(blobs.back().bytes[4 + 31], 0);
    const std::string tag40(40, 'b');
    logger.logMessage(tag40.c_str(), "x");
    EXPECT_EQ(blobs.back().bytes[4 + 31], 'b');
    EXPECT_EQ(blobs.back().bytes[36], 'x');
}

TEST_F(AELoggerTest, VectorsAndBuffers) {
    Buffer buffer(3, 2);
    buffer.getBuffer(0)[0] = 1;
    buffer.getBuffer(0)[2] = 3;
    buffer.getBuffer(1)[0] = 9;  // only channel 0 is sent
    logger.recordBufData("spectrum", 2.5f, &buffer);
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].type, 6);
    // A record carries an extra float at byte 36, so its samples start at 40: three of them take
    // 12 bytes, and the third sits at 48.
    EXPECT_EQ(blobs[0].u32(0), 40u + 12u);
    EXPECT_EQ(blobs[0].f32(36), 2.5f);
    EXPECT_EQ(blobs[0].f32(40), 1.0f);
    EXPECT_EQ(blobs[0].f32(48), 3.0f);
    logger.logVecData("v", {1, 2});  // logging is off
    EXPECT_EQ(blobs.size(), 1u);
    logger.enableLog(true);
    logger.logVecData("v", {1, 2});
    EXPECT_EQ(blobs.back().type, 4);
    EXPECT_EQ(blobs.back().u32(0), 36u + 8u);
    EXPECT_EQ(blobs.back().f32(40), 2.0f);
    logger.enableRecording(false);
    logger.recordVecData("r", 1.0f, {1});
    // The last blob is still the type 4 vector, which shows that the record was not sent with
    // recording off.
    EXPECT_EQ(blobs.back().type, 4);
}

TEST_F(AELoggerTest, StagedItemsAndTheirRecord) {
    logger.initLogStage("stage");
    logger.stageValData(3, 1.5f);
    logger.stageTriData(4, 1, 2, 3);
    // Each item starts with its own size in floats, including that size, followed by its id: one
    // value makes 3, three values make 5.
    EXPECT_EQ(logger.stagedValues(), (std::vector<float>{3, 3, 1.5f, 5, 4, 1, 2, 3}));
    logger.writeLogData();  // recording is on, logging off
    ASSERT_EQ(blobs.size(), 1u);
    EXPECT_EQ(blobs[0].type, 6);
    // The eight staged floats take 32 bytes, and four zero bytes close the record.
    ASSERT_EQ(blobs[0].bytes.size(), 8u * 4 + 4);
    EXPECT_EQ(blobs[0].f32(8), 1.5f);
    EXPECT_EQ(blobs[0].u32(32), 0u);
    logger.writeLogData();  // the values are kept until the next stage
    EXPECT_EQ(blobs.size(), 2u);
    logger.initLogStage(nullptr);
    EXPECT_TRUE(logger.stagedValues().empty());
}

TEST(AELogger, NothingIsSentWithoutAContext) {
    // Static, so that the lambda can count without a capture. The reset on the next line keeps a
    // repeated run in the same process correct.
    static int calls = 0;
    calls = 0;
    auto count = [](void *, uint8_t, const void *, uint16_t) { ++calls; };
    AELogger logger;
    logger.enableLog(true);
    auto everything = [&] {
        logger.logMessage("t", "x");
        logger.stageValData(1, 1);
        logger.writeLogData();
        logger.sendDataBlob(6, "abc", 3);
    };
    everything();  // no context saved
    int target = 0;
    PulseSensorPluginEventContext_s noTarget;
    noTarget.callback = count;
    logger.saveEventContext(&noTarget);
    everything();
    PulseSensorPluginEventContext_s noCallback;
    noCallback.target = &target;
    logger.saveEventContext(&noCallback);
    everything();
    EXPECT_EQ(calls, 0);
    // With a whole context the same calls are sent.
    PulseSensorPluginEventContext_s whole;
    whole.target = &target;
    whole.callback = count;
    logger.saveEventContext(&whole);
    everything();
    // Three of the four calls send a blob; stageValData only collects until writeLogData.
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace heartrate
