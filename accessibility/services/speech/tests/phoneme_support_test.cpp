// IPA to engine phonemes from the bundle's maps: tied pairs, stress marks,
// symbols without an entry, missing and broken maps.

#include <gtest/gtest.h>

#include <fstream>

#include "accessibility/services/speech/phoneme_support.h"
#include "accessibility/services/speech/tests/speech_fixture.h"

namespace accessibility {
namespace {

class PhonemeSupportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle_ = testing::makeSpeechBundle(root_, "Phonemes");
        ASSERT_TRUE(bundle_);
        TTSPhonemeSupport::setResourceBundle(bundle_);
    }
    void TearDown() override { TTSPhonemeSupport::setResourceBundle(nullptr); }
    void writeMap(const std::string &language, const std::string &json) {
        std::ofstream(bundle_->bundlePath() + "/phonemeMap-" + language + ".json") << json;
    }
    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::bundle::Bundle> bundle_;
};

TEST_F(PhonemeSupportTest, TiedPairsAreOneSymbolAndStressMarksGo) {
    writeMap("xx-XX", R"({"t͡ʃ": "C", "t": "T", "ʃ": "S", "ɛ": "E", "s": "Z", "ˌ": "never"})");
    EXPECT_EQ(TTSPhonemeSupport::phonemesFromIPALanguage("t͡ʃɛs", std::string("xx-XX")), "CEZ");
    EXPECT_EQ(TTSPhonemeSupport::phonemesFromIPALanguage("ˌtɛˌs", std::string("xx-XX")), "TEZ");
    // No entry: the symbol itself.
    EXPECT_EQ(TTSPhonemeSupport::phonemesFromIPALanguage("tøs", std::string("xx-XX")), "TøZ");
    // A tie bar after the last base character stays with it as one symbol.
    EXPECT_EQ(TTSPhonemeSupport::phonemesFromIPALanguage("st͡", std::string("xx-XX")), "Zt͡");
    EXPECT_EQ(TTSPhonemeSupport::lhPhonemesFromIPALanguage("ɛ", std::string("xx-XX")), "E");
}

TEST_F(PhonemeSupportTest, TheShippedEnglishMapReadsChess) {
    EXPECT_EQ(TTSPhonemeSupport::phonemesFromIPALanguage("ˈt͡ʃɛs", std::string("en-US")), "'tSEs");
    const auto languages = TTSPhonemeSupport::supportedIPAPhonemeLanguages();
    EXPECT_EQ(languages.count("en-US"), 1u);
}

TEST_F(PhonemeSupportTest, MissingBrokenAndStrangeMapsGiveNothing) {
    EXPECT_FALSE(TTSPhonemeSupport::phonemesFromIPALanguage("a", std::string("zz-ZZ")));
    writeMap("br-BR", "{not json");
    EXPECT_FALSE(TTSPhonemeSupport::phonemesFromIPALanguage("a", std::string("br-BR")));
    writeMap("ar-AR", "[1, 2]");
    EXPECT_FALSE(TTSPhonemeSupport::phonemesFromIPALanguage("a", std::string("ar-AR")));
    EXPECT_FALSE(TTSPhonemeSupport::phonemesFromIPALanguage("a", std::string("../en-US")));
    // A missing map is looked for again at the next call.
    writeMap("zz-ZZ", R"({"a": "A", "b": 3})");
    EXPECT_EQ(TTSPhonemeSupport::phonemesFromIPALanguage("ab", std::string("zz-ZZ")), "Ab");
    EXPECT_EQ(TTSPhonemeSupport::supportedIPAPhonemeLanguages().count("zz-ZZ"), 1u);
}

}  // namespace
}  // namespace accessibility
