// Request texts rewritten by stored rules, word marks mapped back to the
// client's text, and the service's markup strings.

#include <gtest/gtest.h>

#include <limits>

#include "accessibility/services/speech/speech_rulesets.h"
#include "accessibility/services/speech/vocalizer_rules.h"

namespace accessibility {
namespace {

class SpeechRulesetsTest : public ::testing::Test {
  protected:
    void SetUp() override { TTSVocalizerResetStoredRuleset(); }
    void TearDown() override { _TTSVocalizerForgetStoredRules(); }
    std::optional<std::u16string> apply(const std::string &ruleText, const std::u16string &text) {
        TTSVocalizerResetStoredRuleset();
        _TTSStoreUserRules(ruleText);
        return TTSApplyRulesetsToText(text, TTSVocalizerStoredRules(), list_.entries);
    }
    std::optional<TTSRange> word(int64_t location, int64_t length) {
        return TTSWordMarkRangeForClient(list_, {location, length});
    }
    TTSReplacementList list_;
};

TEST_F(SpeechRulesetsTest, NothingMatchesNothingChanges) {
    EXPECT_FALSE(TTSApplyRulesetsToText(u"hello", std::nullopt, list_.entries));
    EXPECT_FALSE(apply("/xyz/  -->  \"q\"\n", u"hello there"));
    EXPECT_TRUE(list_.entries.empty());
    EXPECT_EQ(word(6, 5), (TTSRange{6, 5}));
}

TEST_F(SpeechRulesetsTest, OverlappingMatchesAfterTheFirstAreDropped) {
    EXPECT_EQ(apply("/abc/  -->  \"X\"\n/bcd/  -->  \"Y\"\n", u"abcd"), u"Xd");
    // Chained: the middle overlaps the first, the last the middle; both go
    // though the first and the last do not overlap.
    EXPECT_EQ(apply("/abc|efg/  -->  \"X\"\n/cde/  -->  \"Y\"\n", u"abcdefg"), u"Xdefg");
    EXPECT_EQ(list_.entries.size(), 1u);
    EXPECT_EQ(apply("/ab/  -->  \"X\"\n/cd/  -->  \"Y\"\n", u"abcd"), u"XY");
    // A match inside an earlier one, past a neighbour that went, goes too;
    // so do empty matches inside or at the start of a kept one.
    EXPECT_EQ(apply("/abcdefghij/  -->  \"X\"\n/bc/  -->  \"Y\"\n/fg/  -->  \"Z\"\n", u"abcdefghij"), u"X");
    EXPECT_EQ(apply("/abc/  -->  \"X\"\n/(?=b)|(?=a)/  -->  \"-\"\n", u"abc"), u"X");
}

TEST_F(SpeechRulesetsTest, EscapesGroupsAndTheSpokenFirstWord) {
    const auto paused = apply("/hello/  -->  \"\\e\\\\pause=325\\\\ world\"\n", u"say hello");
    ASSERT_TRUE(paused);
    EXPECT_EQ(*paused, u"say \x1b\\pause=325\\ world");
    ASSERT_EQ(list_.entries.size(), 1u);
    const TTSReplacement &e = list_.entries[0];
    EXPECT_EQ(e.markupOffset, 13);
    // The spoken text starts with its space: its first component is empty.
    EXPECT_EQ(e.updatedRange, (TTSRange{17, 0}));
    EXPECT_EQ(e.originalRange, (TTSRange{4, 5}));
    EXPECT_EQ(e.replacementLength, 6);  // " world"
    EXPECT_EQ(e.fullLength, 18);
    // The word the engine reports there is the replaced range, once.
    EXPECT_EQ(word(17, 5), (TTSRange{4, 5}));
    EXPECT_FALSE(word(17, 5));

    EXPECT_EQ(apply("/(a)(b)?(c)?(x)?(y)?(z)?/  -->  \"[$1|$2|$3|$4|$5|$6|$7]\"\n", u"ac"), u"[a||c|||$6|$7]");
    EXPECT_EQ(apply("/(a)/  -->  \"$1$1\"\n", u"a"), u"a");
}

TEST_F(SpeechRulesetsTest, AGroupsTextIsNotSearchedForReferences) {
    // A client's text holding a reference is put in once per reference of
    // the rule (and its references then go with the rule's leftovers); it
    // was put in again and again inside itself, without end.
    EXPECT_EQ(apply("/(\\S+)/  -->  \"<$1>\"\n", u"ab$1"), u"<ab>");
    EXPECT_EQ(apply("/(\\S+)/  -->  \"$1 $1\"\n", u"xy$1$1"), u"xy xy");
}

TEST_F(SpeechRulesetsTest, WordsAfterReplacementsMoveBackByTheirGrowth) {
    ASSERT_EQ(apply("/aa/  -->  \"aaaaaaa\"\n/bb/  -->  \"bbbbb\"\n", u"aa bb cc dd"), u"aaaaaaa bbbbb cc dd");
    EXPECT_EQ(word(14, 2), (TTSRange{6, 2}));
    EXPECT_EQ(word(17, 2), (TTSRange{9, 2}));
    EXPECT_EQ(word(0, 7), (TTSRange{0, 2}));
    EXPECT_EQ(word(8, 5), (TTSRange{3, 2}));
}

TEST_F(SpeechRulesetsTest, AReplacementsWordsAreReportedOnceAsTheReplacedRange) {
    ASSERT_EQ(apply("/\\bny\\b/i  -->  \"new york\"\n", u"I love NY today"), u"I love new york today");
    std::vector<TTSRange> sent;
    auto list = std::make_shared<TTSReplacementList>();
    list->entries = list_.entries;
    for (TTSRange w : {TTSRange{0, 1}, TTSRange{2, 4}, TTSRange{7, 3}, TTSRange{11, 4}, TTSRange{16, 5}})
        TTSMakeWordMarkNotification(list, w, [&](int mark, TTSRange r) {
            EXPECT_EQ(mark, 1);
            sent.push_back(r);
        })();
    const std::vector<TTSRange> expected = {{0, 1}, {2, 4}, {7, 2}, {10, 5}};
    EXPECT_EQ(sent, expected);
}

TEST_F(SpeechRulesetsTest, AWordBeforeAShrinkingReplacementNeverGoesNegative) {
    ASSERT_EQ(apply("/abcdefgh/  -->  \"x\"\n", u"abcdefgh tail"), u"x tail");
    EXPECT_EQ(word(2, 4), (TTSRange{9, 4}));
    list_.entries[0].fullLength = 100;  // as a list that no longer fits its text
    const auto r = word(2, 4);
    ASSERT_TRUE(r);
    EXPECT_GE(r->location, 0);
}

TEST(SpeechMarkupTest, StringsPerTypeAndLanguage) {
    EXPECT_EQ(speechMarkupStringForTypeVoice(0, "en-US"), u" \x1b\\pause=800\\ ");
    EXPECT_EQ(speechMarkupStringForTypeVoice(6, "en-US"), u" \x1b\\pause=%d\\ ");
    EXPECT_EQ(speechMarkupStringForTypeVoice(7, "ja-JP"), u"%@");
    EXPECT_EQ(speechMarkupStringForTypeVoice(7, "zh-TW"), u"%@");
    EXPECT_EQ(speechMarkupStringForTypeVoice(7, "en-US"), u"\x1b\\tn=spell\\%@\x1b\\tn=normal\\");
    EXPECT_EQ(speechMarkupStringForTypeVoice(8, "el-GR"), u"\x1b\\tn=raw\\%@\x1b\\tn=normal\\");
    EXPECT_EQ(speechMarkupStringForTypeVoice(8, "ko-KR"), u"%@");
    EXPECT_EQ(speechMarkupStringForTypeVoice(9, "en-US"), u"\x1b\\tn=raw\\%@\x1b\\tn=normal\\");
    EXPECT_FALSE(speechMarkupStringForTypeVoice(10, "en-US"));
    EXPECT_FALSE(employSpeechMarkupForTypeLanguage(7, "en-GB"));
    EXPECT_TRUE(employSpeechMarkupForTypeLanguage(7, "de-DE"));
    EXPECT_TRUE(employSpeechMarkupForTypeLanguage(8, "en-US"));
    EXPECT_EQ(enclosedStringWithPhonemes(u"tSEs"), u"\x1b\\toi=lhp\\tSEs\x1b\\toi=orth\\");
    EXPECT_EQ(embeddedPitchMarkupForVoiceStringPitch(4, u"hi", 1.5f), u"\x1b\\pitch=150\\hi");
    EXPECT_EQ(embeddedPitchMarkupForVoiceStringPitch(1, u"hi", 1.5f), u"hi");
    EXPECT_EQ(embeddedRateMarkupForVoiceStringRate(4, u"hi", 2.0f), u"\x1b\\rate=200\\hi");
    EXPECT_EQ(embeddedRateMarkupForVoiceStringRate(2, u"hi", 2.0f), u"hi");
    EXPECT_EQ(embeddedPitchMarkupForVoiceStringPitch(4, u"hi", -0.5f), u"\x1b\\pitch=-50\\hi");
    // A pitch or rate no number can carry leaves the text unmarked.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e30f, -1e30f}) {
        EXPECT_EQ(embeddedPitchMarkupForVoiceStringPitch(4, u"hi", bad), u"hi") << bad;
    }
    EXPECT_EQ(embeddedRateMarkupForVoiceStringRate(4, u"hi", 1e30f), u"hi");
}

}  // namespace
}  // namespace accessibility
