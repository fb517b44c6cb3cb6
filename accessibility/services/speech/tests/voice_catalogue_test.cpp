// The voice catalogue: the default voice table, identifiers per kind from
// the engine's voices, and this bundle's voices.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accessibility/services/speech/vocalizer_data_class.h"
#include "accessibility/services/speech/vocalizer_engine.h"
#include "accessibility/services/speech/vocalizer_rules.h"
#include "accessibility/services/speech/voice_catalogue.h"
#include "tests/support/test_support.h"

namespace accessibility {
namespace {

// The lookup needs the full tag in its exact case: "en" and "en-us" both find nothing. A voice
// name need not equal its language, as zh-HK gives "yue". For the gender, 1 is male and 2 is
// female, the same numbers the identifier test below passes in.
TEST(VoiceCatalogueTest, EveryLanguageHasItsDefaultVoiceAndGender) {
    const char *const languages[] = {"ar-SA", "cs-CZ", "da-DK", "de-DE", "el-GR", "en-AU", "en-GB", "en-IE",
                                     "en-US", "en-ZA", "es-ES", "es-MX", "fi-FI", "fr-CA", "fr-FR", "he-IL",
                                     "hi-IN", "hu-HU", "id-ID", "it-IT", "ja-JP", "ko-KR", "nl-BE", "nl-NL",
                                     "no-NO", "pl-PL", "pt-BR", "pt-PT", "ro-RO", "ru-RU", "sk-SK", "sv-SE",
                                     "th-TH", "tr-TR", "zh-CN", "zh-HK", "zh-TW"};
    EXPECT_EQ(std::size(languages), 37u);
    for (const char *language : languages) EXPECT_TRUE(_TTSDefaultVoiceNameForLanguage(language)) << language;
    EXPECT_EQ(_TTSDefaultVoiceNameForLanguage("en-US"), "en-US");
    EXPECT_EQ(_TTSDefaultVoiceNameForLanguage("zh-HK"), "yue");
    EXPECT_FALSE(_TTSDefaultVoiceNameForLanguage("en"));
    EXPECT_FALSE(_TTSDefaultVoiceNameForLanguage("en-us"));
    EXPECT_EQ(_TTSDefaultVoiceGenderForLanguage("fr-FR"), 1);
    EXPECT_EQ(_TTSDefaultVoiceGenderForLanguage("de-DE"), 2);
}

class VoiceIdentifierTest : public ::testing::Test {
  protected:
    // Builds a small voice folder on disk: a header that lists two voices for en-US, and one data
    // file per voice. Each stream is a temporary that closes at the end of its statement, so the
    // files are complete before the engine reads them.
    void SetUp() override {
        const std::string folder = root_.resolve(kTTSBuiltInVoicesFolder) + "/en-US";
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/broker.hdr") << "defen-US\nlanguage en-US American English\n"
                                                 "voice en-GB female compact\nvoice en-US female compact\n";
        std::ofstream(folder + "/voice_en-US.dat") << "espeak en-us\n";
        std::ofstream(folder + "/voice_en-GB.dat") << "espeak en-gb\n";
    }
    // Runs before root_ is destroyed, so the engine is shut down while its voice folder still
    // exists.
    void TearDown() override {
        TTSVocalizerDestroy();
        _TTSVocalizerForgetStoredRules();
    }
    corvel::testing::TempRoot root_;
};

TEST_F(VoiceIdentifierTest, IdentifiersFollowTheirKind) {
    const auto names = TTSSpeechServerCopyVoiceNamesForLanguage("en-US", 1);
    ASSERT_TRUE(names);
    // The header file lists en-GB first, yet en-US is expected in front, so the result does not
    // simply follow the order of the file.
    EXPECT_EQ(*names, (std::vector<std::string>{"en-US", "en-GB"}));
    std::optional<std::string> id, name;
    // The numbers are footprint, voice type and gender. Footprint 1 ends the identifier in compact
    // and 2 in premium. Type 1 takes the voice from the language and also fills in the name when a
    // place for it is given.
    tennorVoiceIdentifierFootprintVoiceTypeGenderVoiceIdVoiceName("en-US", 1, 1, 2, &id, &name);
    EXPECT_EQ(id, "com.ovrin.ttsbundle.en-US-compact");
    EXPECT_EQ(name, "en-US");
    // Types 2 and 4 build the identifier from gender and language, with underscores between the
    // parts, and accept a null name pointer.
    tennorVoiceIdentifierFootprintVoiceTypeGenderVoiceIdVoiceName("en-US", 2, 2, 1, &id, nullptr);
    EXPECT_EQ(id, "com.ovrin.ttsbundle.assistant_male_en-US_premium");
    // For type 3 the name is an input: "Ava-ml" with footprint 2 becomes "Ava-ml-premium", and the
    // language does not appear in the result.
    name = "Ava-ml";
    tennorVoiceIdentifierFootprintVoiceTypeGenderVoiceIdVoiceName("en-US", 2, 3, 2, &id, &name);
    EXPECT_EQ(id, "com.ovrin.ttsbundle.Ava-ml-premium");
    tennorVoiceIdentifierFootprintVoiceTypeGenderVoiceIdVoiceName("en-US", 1, 4, 2, &id, nullptr);
    EXPECT_EQ(id, "com.ovrin.ttsbundle.wyvrel_female_en-US_compact");
    // An unknown type leaves the output untouched, so a caller that reuses the variable still sees
    // its earlier value. The preset text makes this visible.
    id = "kept";
    tennorVoiceIdentifierFootprintVoiceTypeGenderVoiceIdVoiceName("en-US", 1, 9, 2, &id, nullptr);
    EXPECT_EQ(id, "kept");
    EXPECT_TRUE(isVoiceValid("com.ovrin.ttsbundle.en-US-compact"));
    EXPECT_FALSE(isVoiceValid("com.ovrin.speech.synthesis.voice.Fred"));
    // The bundle prefix alone is not a voice; a voice part has to follow it.
    EXPECT_FALSE(isVoiceValid("com.ovrin.ttsbundle"));
}

}  // namespace
}  // namespace accessibility
