// The print preprocessors: composition, replacements from the strings
// table, emoji names in transcriber notes, Japanese readings, and the maps.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "accessibility/services/braille/print_preprocessors.h"
#include "platform/bundle/bundle.h"
#include "tests/support/test_support.h"

namespace accessibility {
namespace {

using Map = std::vector<uint32_t>;


// A map holds one entry per output unit, and the entry is the index of the input unit it came
// from.
TEST(ComposedCharactersPreprocessorTest, ComposesWhereFormCHasOneUnit) {
    DBTComposedCharactersPreprocessor p;
    Map map;
    EXPECT_EQ(p.preprocessPrintStringWithLocationMap(u"e\u0301", &map), u"\u00e9");
    EXPECT_EQ(map, Map{0});
    // The accent at index 2 joins the e at 1, so the composed unit maps to 1 and b keeps its own
    // index 3: the jump in the map shows where two units became one.
    EXPECT_EQ(p.preprocessPrintStringWithLocationMap(u"ae\u0301b", &map), u"a\u00e9b");
    EXPECT_EQ(map, (Map{0, 1, 3}));
    // A waving hand with a skin tone does not compose: four units, their own indices.
    const std::u16string hand = u"x\U0001F44B\U0001F3FD";
    EXPECT_EQ(p.preprocessPrintStringWithLocationMap(hand, &map), hand);
    EXPECT_EQ(map, (Map{0, 1, 2, 3, 4}));
    // A null map is accepted when the caller wants the text alone.
    EXPECT_EQ(p.preprocessPrintStringWithLocationMap(u"", nullptr), u"");
}

class UnicodePreprocessorTest : public ::testing::Test {
  protected:
    // Writes a small bundle to disk and opens it. The counter goes into both the folder name and
    // the identifier, so two bundles in one test stay apart. Each stream is a temporary that
    // closes at the end of its statement, so the files are complete before the bundle is opened.
    std::shared_ptr<platform::bundle::Bundle> bundleWith(const std::string &strings) {
        const std::string folder = root_.path() + "/R" + std::to_string(++count_) + ".bundle";
        std::filesystem::create_directories(folder + "/en.lproj");
        std::ofstream(folder + "/Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>t.r"
            << count_ << "</string></dict></plist>";
        if (!strings.empty())
            std::ofstream(folder + "/en.lproj/CharacterReplacements.strings")
                << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" << strings << "</dict></plist>";
        return platform::bundle::Bundle::bundleWithPathUncached(folder);
    }
    corvel::testing::TempRoot root_;
    int count_ = 0;
};

TEST_F(UnicodePreprocessorTest, ReplacesTheSymbolsWithTheTablesWordsOrTheirKeys) {
    auto bundle = bundleWith("<key>command.key</key><string>cmd</string>");
    ASSERT_TRUE(bundle);
    DBTUnicodePrintPreprocessor p(bundle);
    Map map;
    EXPECT_EQ(p.preprocessPrintStringWithLocationMap(u"\u2318C", &map), u"cmdC");
    // One symbol grew to three units, and all three point back at index 0.
    EXPECT_EQ(map, (Map{0, 0, 0, 1}));
    EXPECT_EQ(p.preprocessPrintStringWithLocationMap(u"a\u21e7b", &map), u"ashift.keyb");
    // One unit for a, nine for shift.key and one for b make 11; b was the third input unit, hence
    // 2 at the back.
    EXPECT_EQ(map.size(), 11u);
    EXPECT_EQ(map.front(), 0u);
    EXPECT_EQ(map[1], 1u);
    EXPECT_EQ(map.back(), 2u);

    // No strings file is written here, so the lookup has no words and the key itself becomes the
    // text.
    DBTUnicodePrintPreprocessor bare(bundleWith(""));
    EXPECT_EQ(bare.preprocessPrintStringWithLocationMap(u"\u2318C", &map), u"command.keyC");
    EXPECT_EQ(bare.preprocessPrintStringWithLocationMap(u"plain", &map), u"plain");
    EXPECT_EQ(map, (Map{0, 1, 2, 3, 4}));
}

TEST(EmojiPreprocessorTest, AnEmojiBecomesItsNameInTranscriberNoteCodes) {
    corvel::testing::TempRoot root;  // the preprocessor starts the notification broker
    DBTEmojiPrintPreprocessor p;
    Map map;
    const std::u16string out = p.preprocessPrintStringWithLocationMap(u"hi \U0001F600!", &map);
    const std::u16string expected = u"hi " + kDBTTranscriberNoteStart + u"grinning face" + kDBTTranscriberNoteEnd + u"!";
    EXPECT_EQ(out, expected);
    ASSERT_EQ(map.size(), expected.size());
    EXPECT_EQ(map[2], 2u);
    // The emoji is a surrogate pair at input units 3 and 4. Both note codes and the name between
    // them map to its first unit, and the exclamation mark follows at 5.
    for (size_t i = 3; i + 1 < map.size(); ++i) EXPECT_EQ(map[i], 3u);
    EXPECT_EQ(map.back(), 5u);
    // Digits are not emoji on their own.
    EXPECT_EQ(p.preprocessPrintStringWithLocationMap(u"route 66 #1", nullptr), u"route 66 #1");
}

TEST(JapanesePreprocessorTest, KanjiWordsAreReadInHiraganaKanaAndLatinStay) {
    DBTJapanesePrintPreprocessor p("ja_JP");
    Map map;
    // The dictionary reads 日本 as ニッポン.
    EXPECT_EQ(p.preprocessPrintStringWithLocationMap(u"日本", &map), u"にっぽん");
    // Four kana come from one two-character word, so they all map to where the word starts rather
    // than to single kanji.
    EXPECT_EQ(map, (Map{0, 0, 0, 0}));
    EXPECT_EQ(p.preprocessPrintStringWithLocationMap(u"ひらがな", &map), u"ひらがな");
    EXPECT_EQ(map, (Map{0, 1, 2, 3}));
    EXPECT_EQ(p.preprocessPrintStringWithLocationMap(u"カタカナ abc", &map), u"カタカナ abc");
    const std::u16string mixed = p.preprocessPrintStringWithLocationMap(u"abc 東京", &map);
    EXPECT_EQ(mixed, u"abc とうきょう");
    // The word starts after three letters and a space, so its last kana maps to 4.
    EXPECT_EQ(map.back(), 4u);
}

}  // namespace
}  // namespace accessibility
