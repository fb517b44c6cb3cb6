// Rule texts: the phonetic row's form, the built-in rules per language
// (every row of them parses), and parsing and storing a rule text.

#include <gtest/gtest.h>

#include <algorithm>

#include "accessibility/services/speech/phoneme_support.h"
#include "accessibility/services/speech/tests/speech_fixture.h"
#include "accessibility/services/speech/vocalizer_data_class.h"
#include "accessibility/services/speech/vocalizer_rules.h"

namespace accessibility {
namespace {

// Counts newline characters, so a final row without a trailing "\n" would not be counted.
size_t lines(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class VocalizerRulesTest : public ::testing::Test {
  protected:
    // Rules stored by the code under test outlive a single test, so they are forgotten both here
    // and in TearDown. The check that nothing is stored before the first reset depends on this
    // clean start.
    void SetUp() override {
        bundle_ = testing::makeSpeechBundle(root_, "Rules");
        ASSERT_TRUE(bundle_);
        TTSPhonemeSupport::setResourceBundle(bundle_);
        _TTSVocalizerForgetStoredRules();
    }
    void TearDown() override {
        _TTSVocalizerForgetStoredRules();
        TTSPhonemeSupport::setResourceBundle(nullptr);
        for (auto *d : classes_) TTSVocalizerDataClassDestroy(d);
    }
    // The fixture owns each data class made here and destroys it in TearDown, so a test can use
    // the returned pointer to its end but must not destroy it.
    const TTSVocalizerDataClass *dataClass(const std::string &language, std::optional<std::string> voice = {}) {
        classes_.push_back(_TTSVocalizerDataClassCreateWithDirectory(root_.path(), language, 2, 0, 1, voice));
        return classes_.back();
    }
    // A missing result becomes an empty text, so a failed call shows up as zero lines in the
    // counts below. The false asks for the rows without the header.
    std::string rules(const std::string &language, std::optional<std::string> voice = {}) {
        return TTSVocalizerAddProgrammaticRules(dataClass(language, std::move(voice)), language, false).value_or("");
    }
    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::bundle::Bundle> bundle_;
    std::vector<TTSVocalizerDataClass *> classes_;
};

TEST_F(VocalizerRulesTest, PhoneticRowsHaveTheEnginesForm) {
    // In the expected row the opening escape is the two characters \e, while the closing one is
    // the raw byte 0x1b. The last argument controls the i after the pattern: true here gives /i,
    // false in the next check leaves it out.
    EXPECT_EQ(TTSNuanceRuleForLHP("chess", "tSEs", false, true),
              "/\\bchess\\b/i   -->   \\e\\\\toi=lhp\\\\tSEs\x1b\\\\toi=orth\\\\\n");
    // The IPA form is first turned into the engine's phonemes for the language: the stress mark
    // becomes an apostrophe and the rest becomes tSEs. A language without such a mapping gives no
    // rule at all, as xx-XX shows.
    EXPECT_EQ(TTSNuanceRuleForIPA("chess", "ˈt͡ʃɛs", std::string("en-US"), false),
              "/\\bchess\\b/   -->   \\e\\\\toi=lhp\\\\'tSEs\x1b\\\\toi=orth\\\\\n");
    EXPECT_FALSE(TTSNuanceRuleForIPA("chess", "ˈt͡ʃɛs", std::string("xx-XX"), false));
}

TEST_F(VocalizerRulesTest, BuiltInRulesFollowTheLanguage) {
    EXPECT_FALSE(TTSVocalizerAddProgrammaticRules(nullptr, "en-US", true));
    // fr-FR without a voice gives the 8 rows that serve as the base for the counts below: en-AU
    // adds 11, el-GR adds 1, and fr-FR with the named voice adds 1. A new common row changes all
    // four numbers.
    const std::string common = rules("fr-FR");
    EXPECT_EQ(lines(common), 8u);
    const std::string australian = rules("en-AU");
    EXPECT_EQ(lines(australian), 8u + 11u);
    EXPECT_NE(australian.find("screen shot$1"), std::string::npos);
    EXPECT_EQ(australian.find("negative $1"), std::string::npos);  // en-US only
    const std::string greek = rules("el-GR");
    EXPECT_EQ(lines(greek), 9u);
    EXPECT_NE(greek.find("Τηλεοπτικές εκπομπές"), std::string::npos);
    const std::string us = rules("en-US");
    EXPECT_NE(us.find("/\\bchess\\b/i   -->   \\e\\\\toi=lhp\\\\'tSEs\x1b"), std::string::npos);
    EXPECT_EQ(lines(rules("fr-FR", std::string("Yarrow-Bel"))), 9u);
    const std::string header =
        TTSVocalizerAddProgrammaticRules(dataClass("de-DE"), "de-DE", true).value_or("");
    // rfind with position 0 tests for a prefix. The first row follows "[data]" on the same line,
    // so the header adds four newlines, the blank line included, and not five.
    EXPECT_EQ(header.rfind("[header]\nlanguage = de-DE\ncharset = utf-8\n\n[data]/", 0), 0u);
}

TEST_F(VocalizerRulesTest, EveryBuiltInRowParses) {
    for (const char *language : {"en-US", "en-GB", "de-DE", "el-GR", "id-ID", "fi-FI", "ru-RU", "ja-JP", "ar-SA",
                                 "hu-HU"}) {
        // Each language starts from an empty rule set; otherwise the size checked below would
        // include the rows of the languages before it.
        TTSVocalizerResetStoredRuleset();
        const std::string text = TTSVocalizerAddProgrammaticRules(dataClass(language), language, true).value_or("");
        _TTSStoreUserRules(text);
        const auto stored = TTSVocalizerStoredRules();
        ASSERT_TRUE(stored);
        // Four lines of header; rows of one pattern share their entry
        // ("pasting" comes twice).
        const size_t expected = lines(text) - 4 - (std::string(language) == "en-US" ? 1 : 0);
        // A row the parser rejects is dropped without an error, so the only sign of it is a stored
        // count below the number of rows in the text.
        EXPECT_EQ(stored->size(), expected) << language;
    }
}

TEST_F(VocalizerRulesTest, RuleTextsParseIntoStoredExpressions) {
    _TTSStoreUserRules("/a/  -->  \"b\"\n");
    EXPECT_FALSE(TTSVocalizerStoredRules());  // nothing is stored before the first reset
    TTSVocalizerResetStoredRuleset();
    // Of these seven lines only the first and the last are stored. The others are a comment, a
    // blank line, a row with two separators, a pattern whose group never closes and a line with no
    // separator. One bad row therefore does not stop the rows after it.
    _TTSStoreUserRules("  /\\bfoo\\b/i  -->  \"bar\"  # a comment\n"
                       "# a comment line\n"
                       "\n"
                       "/x/  -->  \"y\"  -->  \"z\"\n"
                       "/(unclosed/  -->  \"q\"\n"
                       "no separator here\n"
                       "/baz/   -->   \"qux\"\n");
    const auto stored = TTSVocalizerStoredRules();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].pattern, u"\\bfoo\\b");
    EXPECT_TRUE((*stored)[0].caseInsensitive);
    // The replacement runs up to the "#" of the trailing comment, so the two spaces before it are
    // kept, while the spaces after the arrow are dropped.
    EXPECT_EQ((*stored)[0].replacement, u"\"bar\"  ");
    EXPECT_EQ((*stored)[1].pattern, u"baz");
    EXPECT_FALSE((*stored)[1].caseInsensitive);
    EXPECT_EQ((*stored)[1].replacement, u"\"qux\"");
    // After the last "[data]" only.
    TTSVocalizerResetStoredRuleset();
    // The row above "[data]" is well formed, so its position alone keeps it out. The kept row
    // shares its line with the marker, as in the header text the built-in rules produce.
    _TTSStoreUserRules("[header]\n/skipped/  -->  \"no\"\n[data]/kept/  -->  \"yes\"\n");
    ASSERT_EQ(TTSVocalizerStoredRules()->size(), 1u);
    EXPECT_EQ(TTSVocalizerStoredRules()->front().pattern, u"kept");
}

}  // namespace
}  // namespace accessibility
