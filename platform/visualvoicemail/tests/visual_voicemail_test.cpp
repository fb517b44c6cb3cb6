// Visual-voicemail messages as the phone sends them: what a message holds,
// and data that is not one.

#include <gtest/gtest.h>

#include "platform/value/plist.h"
#include "platform/visualvoicemail/visual_voicemail.h"

namespace {

using namespace platform::visualvoicemail;
using platform::Bytes;
using platform::Value;

// The range {5, 2} covers "me" in "call me back". The ratings differ, 2 for the transcript and 1
// for the segment.
std::shared_ptr<VVTranscript> transcript() {
    return std::make_shared<VVTranscript>(
        2, "call me back",
        std::vector<std::shared_ptr<VVTranscriptSegment>>{std::make_shared<VVTranscriptSegment>(1, VVRange{5, 2})});
}

TEST(VisualVoicemailTest, AMessageCarriesItsAudioAndTranscript) {
    auto data = VVMessageDataWithAudioTranscript(Bytes{1, 2, 3}, transcript());
    ASSERT_TRUE(data);
    auto message = VVMessage::createWithData(*data);
    ASSERT_TRUE(message && message->audio() && message->transcript());
    EXPECT_EQ(message->audio()->audioData, (Bytes{1, 2, 3}));
    // The message carries the transcript as archived bytes, so reading it back takes a second
    // decoding step.
    auto t = VVTranscript::unarchiveTranscriptWithData(message->transcript()->transcriptionData);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->confidenceRating(), 2);
    EXPECT_EQ(t->transcriptionString(), "call me back");
    ASSERT_EQ(t->segments().size(), 1u);
    EXPECT_EQ(t->segments()[0]->substringRange().location, 5);
    EXPECT_EQ(t->segments()[0]->substringRange().length, 2);

    // With neither part the data is an empty dictionary, which still counts as a message; each
    // missing key leaves its part unset.
    auto bare = VVMessage::createWithData(*VVMessageDataWithAudioTranscript(std::nullopt, nullptr));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->audio());
    EXPECT_FALSE(bare->transcript());
}

TEST(VisualVoicemailTest, DataThatIsNoMessageOrTranscriptIsRefused) {
    platform::Error error;
    EXPECT_FALSE(VVMessage::createWithData(Bytes{'x', 'y'}, &error));
    EXPECT_FALSE(error.domain().empty());
    Value wrong = Value::dictionary();
    // A well-formed dictionary whose audio is a string: the key is present, so the wrong type is
    // refused and not treated as missing audio.
    wrong.set("audio", "not data");
    EXPECT_FALSE(VVMessage::createWithData(*platform::plist::serialize(wrong, platform::plist::Format::Binary)));
    // One byte over the limit, which is refused on size before any parsing.
    EXPECT_FALSE(VVMessage::createWithData(Bytes(kVVMaxMessageBytes + 1, 0)));

    // A transcript archive whose root is of another class.
    auto other = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(
        std::make_shared<VVTranscriptSegment>(1, VVRange{0, 1}));
    ASSERT_TRUE(other);
    // Cleared so that the code checked below can only come from this call.
    error = {};
    EXPECT_FALSE(VVTranscript::unarchiveTranscriptWithData(*other, &error));
    EXPECT_EQ(error.code(), platform::archive::kErrorClassNotAllowed);
    // The transcript has a size limit of its own, checked before unarchiving.
    EXPECT_FALSE(VVTranscript::unarchiveTranscriptWithData(Bytes(kVVMaxTranscriptionBytes + 1, 0)));
}

}  // namespace
