/*
 * Drives the extractor and its connection wrapper from raw sample bytes to finished signatures.
 * Most tests compare whole signatures byte for byte with one from a fresh extractor fed in a
 * single append. That works because the legacy format holds no timestamp, so equal audio gives
 * equal bytes. Refusals are observed through a log sink, which has to exist before the appends
 * whose messages it counts.
 */
#include "assistant/services/soundprint/asx_service.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "assistant/services/soundprint/tests/legacy_signature_reader.h"
#include "assistant/services/soundprint/tests/test_chord.h"
#include "platform/log/log.h"

namespace assistant::soundprint {
namespace {

using testing::asBytes;
using testing::readLegacySignature;
using testing::synthesizedChord;

// The reference for the comparisons below. A missing signature becomes an empty vector, so it
// cannot pass for a real one.
std::vector<uint8_t> signatureOf(uint32_t rate, const std::vector<int16_t> &samples) {
    ASXExtractor x;
    x.setSampleRate(static_cast<int32_t>(rate));
    x.appendAcousticData(asBytes(samples), static_cast<int32_t>(samples.size()));
    auto s = x.currentSignature();
    return s ? *s : std::vector<uint8_t>{};
}

// The extractor reports 8000 as its default rate but does not accept audio at it. The error is
// expected once per append, so a failed setup is tried again on the next one.
TEST(ASXExtractorTest, DefaultRateRefusesAudio) {
    platform::log::MemorySink sink;
    ASXExtractor x;
    EXPECT_EQ(x.sampleRate(), 8000);
    const auto audio = asBytes(synthesizedChord(8000, 4000));
    x.appendAcousticData(audio, 4000);
    x.appendAcousticData(audio, 4000);
    EXPECT_EQ(sink.count("Error -6 setting sample rate 8000"), 2u);
    EXPECT_FALSE(x.currentSignature());
}

// Neither setting a rate nor a reset starts a stream; only an append does.
TEST(ASXExtractorTest, NoSignatureBeforeTheFirstAppend) {
    ASXExtractor x;
    x.setSampleRate(16000);
    EXPECT_FALSE(x.currentSignature());
    x.reset();
    EXPECT_FALSE(x.currentSignature());
}

TEST(ASXExtractorTest, RateChangeDropsTheStreamAndTheSameRateKeepsIt) {
    const auto a = synthesizedChord(16000, 40000);
    const auto b = synthesizedChord(44100, 90000);
    ASXExtractor x;
    x.setSampleRate(16000);
    x.appendAcousticData(asBytes(a), static_cast<int32_t>(a.size()));
    x.setSampleRate(44100);
    x.appendAcousticData(asBytes(b), static_cast<int32_t>(b.size()));
    // Equality with a fresh 44100 Hz run shows that nothing of the earlier 16 kHz audio is left.
    EXPECT_EQ(x.currentSignature(), signatureOf(44100, b));

    ASXExtractor y;
    y.setSampleRate(16000);
    y.appendAcousticData(asBytes(a), 20000);
    y.setSampleRate(16000);
    std::vector<uint8_t> rest = asBytes(a);
    // 40000 bytes are the 20000 two-byte samples already appended.
    rest.erase(rest.begin(), rest.begin() + 40000);
    y.appendAcousticData(rest, 20000);
    // Setting the same rate again must not restart the stream, and two appends must give the same
    // signature as one.
    EXPECT_EQ(y.currentSignature(), signatureOf(16000, a));
}

TEST(ASXExtractorTest, CountsBeyondOrBelowTheDataReadOnlyWholeSamples) {
    const auto a = synthesizedChord(16000, 30000);
    const auto expected = signatureOf(16000, a);
    struct Case {
        const char *name;
        int32_t count;
        size_t extraBytes;  // a trailing odd byte is no sample
    };
    // Twice 1 << 30 does not fit an int32_t, so a byte count worked out in 32 bits would overflow.
    // In the odd case there are 60001 bytes, while 30001 samples would need 60002, so 30000 are
    // read.
    for (const Case &c : {Case{"beyond", 1 << 30, 0}, Case{"exact", 30000, 0}, Case{"odd byte", 30001, 1}}) {
        ASXExtractor x;
        x.setSampleRate(16000);
        auto bytes = asBytes(a);
        bytes.resize(bytes.size() + c.extraBytes, 0x7F);
        x.appendAcousticData(bytes, c.count);
        EXPECT_EQ(x.currentSignature(), expected) << c.name;
    }
    // A negative count reads nothing, as an empty append does.
    ASXExtractor negative, empty;
    negative.setSampleRate(16000);
    empty.setSampleRate(16000);
    negative.appendAcousticData(asBytes(a), -5);
    empty.appendAcousticData({}, 0);
    // Even an append that reads nothing starts the stream, so a signature exists afterwards.
    ASSERT_TRUE(negative.currentSignature());
    EXPECT_EQ(negative.currentSignature(), empty.currentSignature());
}

TEST(ASXExtractorTest, SignaturesWithoutAudioBetweenAreEqualAndResetStartsOver) {
    const auto a = synthesizedChord(32000, 100000);
    ASXExtractor x;
    x.setSampleRate(32000);
    x.appendAcousticData(asBytes(a), static_cast<int32_t>(a.size()));
    const auto first = x.currentSignature();
    ASSERT_TRUE(first);
    // Asking for a signature must not disturb the stream it is taken from.
    EXPECT_EQ(x.currentSignature(), first);
    std::string why;
    auto parsed = readLegacySignature(*first, &why);
    ASSERT_TRUE(parsed) << why;
    // The legacy header stores the kind shifted right by one, so 4 reads back as 2.
    EXPECT_EQ(parsed->kindBits, 2u);  // kind 4 of the three-band signature

    // The rate survives the reset: audio is appended again without setting it.
    x.reset();
    x.appendAcousticData(asBytes(a), static_cast<int32_t>(a.size()));
    EXPECT_EQ(x.currentSignature(), first);
}

// A cap of 2 s is 32000 samples at 16 kHz. The first append brings 24000, so only the first 8000
// of the second still fit.
TEST(ASXExtractorTest, StreamStopsAtItsCapAndSaysSoOnce) {
    platform::log::MemorySink sink;
    const auto a = synthesizedChord(16000, 48000);
    ASXExtractor x(2);
    x.setSampleRate(16000);
    x.appendAcousticData(asBytes(a), 24000);
    std::vector<uint8_t> rest = asBytes(a);
    rest.erase(rest.begin(), rest.begin() + 48000);
    x.appendAcousticData(rest, 24000);  // 0.5 s past the cap
    // The stream is already full here, so this append adds neither audio nor a second message.
    x.appendAcousticData(rest, 24000);
    EXPECT_EQ(sink.count("further audio is refused"), 1u);
    EXPECT_EQ(x.currentSignature(), signatureOf(16000, std::vector<int16_t>(a.begin(), a.begin() + 32000)));

    // Starting over gives the stream its full length again.
    x.reset();
    x.appendAcousticData(asBytes(a), 32000);
    // Exactly 32000 samples fill the stream without passing the cap, so the count stays at the one
    // message from before the reset.
    EXPECT_EQ(sink.count("further audio is refused"), 1u);
}

// The callback is expected to have run by the time getSignature returns, since the replies are
// checked without waiting. Before any audio the reply is null.
TEST(ASXConnectionTest, RepliesDataOrNothing) {
    ASXConnection c;
    std::vector<platform::runtime::Id> replies;
    auto collect = [&](platform::runtime::Id v) { replies.push_back(v); };
    c.getSignature(collect);
    c.setSampleRate(48000);
    const auto a = asBytes(synthesizedChord(48000, 4800));
    c.appendAcousticDataSampleCount(std::make_shared<platform::runtime::QFData>(a), 4800);
    // Null data with a positive count must be harmless to the stream, which still yields a
    // readable signature.
    c.appendAcousticDataSampleCount(nullptr, 100);
    c.getSignature(collect);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], nullptr);
    auto data = std::dynamic_pointer_cast<platform::runtime::QFData>(replies[1]);
    ASSERT_TRUE(data);
    std::string why;
    EXPECT_TRUE(readLegacySignature(data->bytes(), &why)) << why;
}

}  // namespace
}  // namespace assistant::soundprint
