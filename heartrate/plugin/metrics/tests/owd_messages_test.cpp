// The telemetry messages on the wire, and their copy, merge, equality and
// hash rules.

#include <gtest/gtest.h>

#include "heartrate/plugin/metrics/owd_messages.h"

namespace heartrate {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(OWDMessagesTest, KnownEncodings) {
    OWDFerroxFALKernelUse fal;
    fal.setMinutesInKernel2(60);
    // A tag is the field number times 8 plus the wire type: field 4 as a varint gives 0x20, and
    // 0x3C is 60.
    EXPECT_EQ(fal.data(), (Bytes{0x20, 0x3C}));
    OWDFerroxQuorliteMeasurement q;
    EXPECT_EQ(q.data(), Bytes{});
    q.setIsAlert(false);
    EXPECT_EQ(q.data(), (Bytes{0x18, 0x00}));
    OWDFerroxLarkspinSession s;
    for (uint32_t c : {5u, 300u}) {
        auto b = std::make_shared<OWDFerroxLarkspinHeartBeat>();
        b->setConfidencePercentage(c);
        s.addHeartBeat(b);
    }
    // Tag 0x4A is field 9, length-delimited (9 × 8 + 2). The value 300 needs two varint bytes,
    // 0xAC 0x02 (44 + 2 × 128), so the second beat is 3 bytes long where the first is 2.
    EXPECT_EQ(s.data(), (Bytes{0x4A, 0x02, 0x10, 0x05, 0x4A, 0x03, 0x10, 0xAC, 0x02}));
    auto back = platform::protobuf::Message::createWithData<OWDFerroxLarkspinSession>(s.data());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(s));
}

TEST(OWDMessagesTest, UnknownFieldsAreSkippedAndBrokenOnesFail) {
    // field 2 = 7, field 40 (length-delimited, 3 bytes), field 5 = 1
    const Bytes withUnknown{0x10, 0x07, 0xC2, 0x02, 0x03, 1, 2, 3, 0x28, 0x01};
    OWDFerroxFALKernelUse m;
    // The tag bytes 0xC2 0x02 decode to 66 + 2 × 128 = 322, which is 40 × 8 + 2. The reader must
    // step over exactly three bytes to find field 5 again.
    EXPECT_TRUE(m.readFromData(withUnknown));
    EXPECT_EQ(m.MinutesInKernel0(), 7u);
    EXPECT_EQ(m.MinutesInKernel3(), 1u);
    EXPECT_FALSE(m.hasMinutesInKernel1());
    OWDFerroxFALKernelUse cut;
    // The unknown field claims 9 bytes but one is left, so even a skipped field must fit the data.
    EXPECT_FALSE(cut.readFromData(Bytes{0x10, 0x07, 0xC2, 0x02, 0x09, 1}));
    // A heart beat that does not read fails the session.
    OWDFerroxLarkspinSession s;
    // The final 0x80 announces another varint byte, but the beat's two bytes end there.
    EXPECT_FALSE(s.readFromData(Bytes{0x4A, 0x02, 0x10, 0x80}));
}

TEST(OWDMessagesTest, EqualityHashCopyAndMerge) {
    OWDFerroxQuorliteMeasurement a, b;
    a.setBpmThreshold(0);
    EXPECT_FALSE(a.isEqual(b));  // present 0 against absent
    b.setBpmThreshold(0);
    EXPECT_TRUE(a.isEqual(b));
    OWDFerroxFALKernelUse other;
    EXPECT_FALSE(a.isEqual(other));
    OWDFerroxFALKernelUse h;
    h.setMinutesInKernel0(1);
    h.setMinutesInKernel1(2);
    // The products wrap at 32 bits, the second to 1013904226. Field numbers play no part, so
    // swapping the two values would give the same hash.
    EXPECT_EQ(h.hash(), static_cast<uint32_t>(1u * 2654435761u) ^ static_cast<uint32_t>(2u * 2654435761u));

    auto beat = [](uint32_t c) {
        auto b = std::make_shared<OWDFerroxLarkspinHeartBeat>();
        b->setConfidencePercentage(c);
        return b;
    };
    OWDFerroxLarkspinSession two, three;
    two.addHeartBeat(beat(1));
    two.addHeartBeat(beat(2));
    for (uint32_t c : {3u, 4u, 5u}) three.addHeartBeat(beat(c));
    three.setNumMovementErrors(9);
    auto deep = three.copy();
    EXPECT_TRUE(deep->isEqual(three));
    EXPECT_NE(deep->heartBeatAtIndex(0).get(), three.heartBeatAtIndex(0).get());
    two.mergeFrom(three);
    // The two beats already there stay, and the other three are added to them.
    EXPECT_EQ(two.heartBeatsCount(), 5u);
    EXPECT_EQ(two.NumMovementErrors(), 9u);
    OWDFerroxLarkspinSession target;
    target.addHeartBeat(beat(7));
    OWDFerroxLarkspinSession empty;
    empty.setSessionLengthInSeconds(4);
    empty.copyTo(target);  // no beats: the target keeps its own
    EXPECT_EQ(target.heartBeatsCount(), 1u);
    three.copyTo(target);
    // The same pointer shows that the beat is shared, and that the target's earlier beat was
    // replaced, not added to.
    EXPECT_EQ(target.heartBeatAtIndex(0).get(), three.heartBeatAtIndex(0).get());
    // The source has no session length, so the 4 from the earlier copy survives.
    EXPECT_EQ(target.SessionLengthInSeconds(), 4u);
    EXPECT_TRUE(three.dictionaryRepresentation().get("heartBeat"));
}

}  // namespace
}  // namespace heartrate
