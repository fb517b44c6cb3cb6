// The fixed chord's signatures, byte for byte, against files kept beside the
// tests: any change to the filters, spectra, peaks or formats shows here.
// CORVEL_UPDATE_GOLDEN=1 rewrites them; read the difference before keeping it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assistant/services/soundprint/tests/legacy_signature_reader.h"
#include "assistant/services/soundprint/tests/test_chord.h"
#include "assistant/services/soundprint/xeph_sigx.h"

namespace assistant::soundprint {
namespace {

// Puts 32 bytes on a line, so one changed byte shows as one changed line. A short last line ends
// in a newline too: 33 bytes give lines of 64 and 2 digits. No bytes give an empty string.
std::string hexLines(const std::vector<uint8_t> &bytes) {
    std::string out;
    char digits[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
        if (i % 32 == 31 || i + 1 == bytes.size()) out += '\n';
    }
    return out;
}

void expectGolden(const std::string &name, const std::string &actual) {
    const std::string path = std::string(SOUNDPRINT_GOLDEN_DIR) + "/" + name;
    // Only the exact value 1 rewrites. That path returns without comparing, so such a run passes
    // this check whatever the bytes are.
    if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path) << actual;
        return;
    }
    std::ifstream in(path);
    std::stringstream expected;
    // A golden file that cannot be opened leaves this empty, and the comparison then fails for any
    // signature with bytes in it.
    expected << in.rdbuf();
    EXPECT_EQ(actual, expected.str()) << "golden " << name;
}

std::vector<uint8_t> chordSignature(uint32_t rate, size_t samples, uint32_t options) {
    const auto chord = testing::synthesizedChord(rate, samples);
    XEPH_SIGX x;
    EXPECT_EQ(x.init(2, rate, options), kStatusOK);
    // Feeding in pieces takes the chord through several flow() calls; 16000 values go as three
    // pieces of 4410 and one of 2770.
    for (size_t at = 0; at < chord.size(); at += 4410) {
        const size_t n = std::min<size_t>(4410, chord.size() - at);
        EXPECT_EQ(x.flow(chord.data() + at, static_cast<int32_t>(n)), kStatusOK);
    }
    std::vector<uint8_t> out;
    EXPECT_EQ(x.get_signature(out), kStatusOK);
    return out;
}

TEST(GoldenSignatureTest, TheChordGivesTheSameBytesEveryRun) {
    const auto legacy = chordSignature(44100, 441000, kOptionNoTimestamp);
    std::string why;
    // The structure is checked first: a signature that does not parse stops the test before it can
    // be written as a golden.
    ASSERT_TRUE(testing::readLegacySignature(legacy, &why)) << why;
    expectGolden("chord_44100_legacy.hex", hexLines(legacy));
    expectGolden("chord_44100_new.hex", hexLines(chordSignature(44100, 441000, kOptionNoTimestamp | kOptionNewFormat)));
}

TEST(GoldenSignatureTest, ASignatureBeforeTheFirstBatchHoldsTheTentativePeaks) {
    // One second at 16 kHz is 124 frames, short of the first 256-frame batch.
    std::string why;
    auto parsed = testing::readLegacySignature(chordSignature(16000, 16000, kOptionNoTimestamp), &why);
    ASSERT_TRUE(parsed) << why;
    for (const auto &band : parsed->bands) EXPECT_FALSE(band.empty());
}

}  // namespace
}  // namespace assistant::soundprint
