// The translator with the bundle's own tables: six-dot both ways against
// liblouis called directly, location maps, eight-dot tables, table switches
// and the kit code scrub.

#include <gtest/gtest.h>

#include <chrono>
#include <liblouis/liblouis.h>

#include "accessibility/services/braille/duxbury_braille_translator.h"
#include "platform/bundle/bundle.h"
#include "platform/value/value.h"
#include "tests/support/test_support.h"

namespace accessibility {
namespace {

using Map = std::vector<uint32_t>;
using platform::Value;


// Unicode braille of liblouis's own Braille ASCII translation.
std::u16string directBraille(const char *tables, const std::string &text) {
    // Widens the text byte by byte, so it suits ASCII only. The result must fit 256 cells.
    std::vector<widechar> in(text.begin(), text.end()), out(256);
    // Both lengths go in as capacities and come back as the units read and written, so the loop
    // below stops at the real output length.
    int inlen = static_cast<int>(in.size()), outlen = 256;
    EXPECT_TRUE(lou_translateString(tables, in.data(), &inlen, out.data(), &outlen, nullptr, nullptr, 0));
    std::u16string braille;
    for (int i = 0; i < outlen; ++i) braille += static_cast<char16_t>(ASCIIBrailleToUnicode(out[i]));
    return braille;
}

// Each test gets a fresh translator, so a table switched or overwritten in one test cannot affect
// the next.
class BrailleTranslatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle_ = platform::bundle::Bundle::bundleWithPathUncached(DOTSCRIPT_RESOURCES);
        // A fatal failure in SetUp keeps the test body from running with a null bundle.
        ASSERT_TRUE(bundle_);
        translator_ = DBTDuxburyBrailleTranslator::createWithBundle(bundle_);
    }
    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::bundle::Bundle> bundle_;
    std::shared_ptr<DBTDuxburyBrailleTranslator> translator_;
};

TEST_F(BrailleTranslatorTest, TablesSwitchTheirFlagsAndAnUnknownOneLeavesNone) {
    EXPECT_EQ(translator_->interfaceVersion(), 5);
    // No table is active after construction, and a translation then gives no result rather than an
    // empty string.
    EXPECT_FALSE(translator_->activeTable());
    EXPECT_FALSE(translator_->printBrailleForTextContractedEightDotLocations(u"a", false, false, nullptr));
    translator_->setActiveTable("en-us");
    EXPECT_EQ(translator_->activeTable(), "en-us");
    EXPECT_TRUE(translator_->activeTableSupportsContractedBraille());
    EXPECT_TRUE(translator_->activeTableSupportsEightDotBraille());
    EXPECT_TRUE(translator_->activeTableSupportsTechnicalBraille());
    // An unknown name clears all three flags and stops translation, yet the former name is still
    // reported. The name alone therefore does not tell whether a table is usable.
    translator_->setActiveTable("klingon");
    EXPECT_FALSE(translator_->activeTableSupportsContractedBraille());
    EXPECT_FALSE(translator_->activeTableSupportsEightDotBraille());
    EXPECT_FALSE(translator_->activeTableSupportsTechnicalBraille());
    EXPECT_EQ(translator_->activeTable(), "en-us");  // kept, as the daemon expects
    EXPECT_FALSE(translator_->printBrailleForTextContractedEightDotLocations(u"a", false, false, nullptr));
}

TEST_F(BrailleTranslatorTest, HelloWorldBothGradesBothWaysWithLocations) {
    translator_->setActiveTable("en-us");
    Map locations;
    auto g2 = translator_->printBrailleForTextContractedEightDotLocations(u"Hello world", true, false, &locations);
    ASSERT_TRUE(g2);
    EXPECT_EQ(*g2, directBraille("en-us-brf.dis,en-us-g2.ctb", "Hello world"));
    // Nine cells: the capital sign and the H share 0, "ello" and the space take 1 to 5, and the
    // two cells of the contracted "world" both point at its w, unit 6.
    EXPECT_EQ(locations, (Map{0, 0, 1, 2, 3, 4, 5, 6, 6}));
    auto g1 = translator_->printBrailleForTextContractedEightDotLocations(u"Hello world", false, false, &locations);
    ASSERT_TRUE(g1);
    EXPECT_EQ(*g1, directBraille("en-us-brf.dis,en-us-g1.ctb", "Hello world"));
    // Uncontracted there is one cell per character, plus the capital sign in front, which shares 0
    // with the H: twelve cells for eleven characters.
    EXPECT_EQ(locations, (Map{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // Going back, the map runs the other way: one entry per print character, holding the index of
    // a braille cell.
    auto back2 = translator_->textForPrintBrailleContractedEightDotLocations(*g2, true, false, &locations);
    ASSERT_TRUE(back2);
    EXPECT_EQ(*back2, u"Hello world");
    ASSERT_EQ(locations.size(), 11u);
    EXPECT_EQ(locations[0], 0u);   // H from the capital sign's cell
    EXPECT_EQ(locations[6], 7u);   // w from the "world" cell
    // All of "world" comes from one contraction that starts at cell 7, so its last letter points
    // there as well as its first.
    EXPECT_EQ(locations[10], 7u);
    auto back1 = translator_->textForPrintBrailleContractedEightDotLocations(*g1, false, false, &locations);
    ASSERT_TRUE(back1);
    EXPECT_EQ(*back1, u"Hello world");
    EXPECT_EQ(locations.size(), 11u);

    // Only part of the text mapped: the rest of the map still comes out.
    auto ranged = translator_->printBrailleForTextContractedEightDotLocationsTextPositionsRange(
        u"Hello world", true, false, &locations, DBTRange{6, 5});
    ASSERT_TRUE(ranged);
    // The range covers units 6 to 10, the word "world", but the map still has an entry for each
    // cell of the whole text.
    EXPECT_EQ(locations.size(), g2->size());
    EXPECT_EQ(locations.back(), 6u);
}

TEST_F(BrailleTranslatorTest, TechnicalAndUncontractedTables) {
    translator_->setActiveTable("en-us");
    Map locations;
    auto technical = translator_->printBrailleForTechnicalTextLocations(u"Hello", &locations);
    ASSERT_TRUE(technical);
    // Technical text goes through the computer braille table, so it is compared with that table
    // and not with either literary grade.
    EXPECT_EQ(*technical, directBraille("en-us-brf.dis,en-us-comp6.ctb", "Hello"));
    EXPECT_EQ(locations.size(), technical->size());

    // A table without contraction takes no prefix; "contracted" changes nothing.
    translator_->setActiveTable("en-us-g1");
    EXPECT_FALSE(translator_->activeTableSupportsContractedBraille());
    // Both flags are set here, and the result is still plain six-dot grade 1.
    auto plain = translator_->printBrailleForTextContractedEightDotLocations(u"Hello world", true, true, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, directBraille("en-us-brf.dis,en-us-g1.ctb", "Hello world"));
}

TEST_F(BrailleTranslatorTest, EightDotTablesTranslateAndFallBackToTheUndefinedSymbol) {
    translator_->setActiveTable("en-us");
    Map locations;
    // One character the table has and one it lacks. Both must give exactly one cell, so the
    // indices stay 0 and 1.
    auto eight = translator_->printBrailleForTextContractedEightDotLocations(u"A\u20ac", false, true, &locations);
    ASSERT_TRUE(eight);
    ASSERT_EQ(eight->size(), 2u);
    EXPECT_EQ((*eight)[0], 0x2841);  // dots 1 and 7: capital A in computer braille
    EXPECT_EQ((*eight)[1], 0x28FF);  // the undefined symbol
    EXPECT_EQ(locations, (Map{0, 1}));
    auto back = translator_->textForPrintBrailleContractedEightDotLocations(*eight, false, true, &locations);
    ASSERT_TRUE(back);
    // Only the first character is checked, because the undefined symbol has no print of its own to
    // return to.
    EXPECT_EQ((*back)[0], u'A');
    // Contracted output on a contracting table is six-dot.
    auto contracted = translator_->printBrailleForTextContractedEightDotLocations(u"Hello world", true, true, nullptr);
    EXPECT_EQ(*contracted, directBraille("en-us-brf.dis,en-us-g2.ctb", "Hello world"));

    // Without an undefined symbol: the empty cell.
    translator_->_eightDotTablesFromRawTable(Value(Value::Dictionary{{"145", Value(int64_t{0x64})},
                                                                     {"1", Value(Value::Array{Value(int64_t{'a'}),
                                                                                              Value("bad"),
                                                                                              Value(int64_t{0x2801})})},
                                                                     {"x9", Value(int64_t{'q'})}}));
    // The key lists the dots of the cell. Dots 1, 4 and 5 are the bits 0x01, 0x08 and 0x10,
    // together 0x19, so "145" names the cell 0x2819.
    EXPECT_EQ(translator_->eightDotTranslationTable().at('d'), 0x2819u);
    EXPECT_EQ(translator_->eightDotBackTranslationTable().at(0x2819), uint32_t{'d'});
    // A value may be a list of characters for one cell. The string in the middle is not a number,
    // and the entries on both sides of it still load.
    EXPECT_EQ(translator_->eightDotTranslationTable().at('a'), 0x2801u);
    EXPECT_EQ(translator_->eightDotTranslationTable().count(0x2801), 1u);  // the cell itself
    // "x9" names no valid cell, so its entry is dropped without spoiling the others.
    EXPECT_EQ(translator_->eightDotTranslationTable().count('q'), 0u);
}

TEST(BrailleASCIITest, CellsBothWays) {
    // Both cases of a letter give the same cell, so capitals are lost in this form and need a sign
    // of their own.
    EXPECT_EQ(ASCIIBrailleToUnicode('A'), 0x2801u);
    EXPECT_EQ(ASCIIBrailleToUnicode('a'), 0x2801u);
    EXPECT_EQ(ASCIIBrailleToUnicode(' '), 0x2800u);
    EXPECT_EQ(ASCIIBrailleToUnicode('='), 0x283Fu);
    // Control codes inside the ASCII range give the empty cell, while a value past the range gives
    // 0, which is no cell at all.
    EXPECT_EQ(ASCIIBrailleToUnicode(0x1C), 0x2800u);
    EXPECT_EQ(ASCIIBrailleToUnicode(0x7F), 0x2800u);
    EXPECT_EQ(ASCIIBrailleToUnicode(0x100), 0u);
    // Dots 7 and 8 have no place in Braille ASCII and are ignored: 0x28C1 without its top two bits
    // is 0x2801, the cell for 'A'.
    EXPECT_EQ(UnicodeToASCIIBraille(0x28C1), uint32_t{'A'});
    EXPECT_EQ(UnicodeToASCIIBraille(0x2801), uint32_t{'A'});
    EXPECT_EQ(UnicodeToASCIIBraille('A'), 0u);
    // All 64 six-dot cells survive the round trip. The opposite trip would not, since 'a' comes
    // back as 'A'.
    for (uint32_t cell = 0x2800; cell < 0x2840; ++cell) EXPECT_EQ(ASCIIBrailleToUnicode(UnicodeToASCIIBraille(cell)), cell);
}

TEST(BrailleScrubTest, KitCodesGoALoneFSStays) {
    // The literals are split because a hex escape takes every hex digit after it: "\x1f" directly
    // followed by B would read as one larger number.
    const std::u32string text = U"A\x1ctns\x1f" U"B\x1c" U"C";
    const std::vector<uint32_t> buffer(text.begin(), text.end());
    // One entry per buffer unit: the five units of the code share index 1. Scrubbing must remove
    // them from text and map together, which leaves 0, 2, 3, 4.
    Map in = {0, 1, 1, 1, 1, 1, 2, 3, 4}, out;
    const std::u16string scrubbed = DBTDuxburyBrailleTranslator::_scrubDollarCodesInBuffer(
        buffer.data(), static_cast<uint32_t>(buffer.size()), &in, &out, false);
    EXPECT_EQ(scrubbed, u"AB\x1c" u"C");
    EXPECT_EQ(out, (Map{0, 2, 3, 4}));
}

TEST(BrailleMapsTest, MergeAndMappedRanges) {
    // Without a second map the first is returned unchanged.
    EXPECT_EQ(DBTDuxburyBrailleTranslator::_mergeLocationMapWithLocationMap({5, 6, 7}, nullptr), (Map{5, 6, 7}));
    const Map second = {0, 0, 2, 9};
    // Each entry of the second map is an index into the first: 0 gives 5 and 2 gives 7. The 9 lies
    // past the first map's three entries and is kept as it is.
    EXPECT_EQ(DBTDuxburyBrailleTranslator::_mergeLocationMapWithLocationMap({5, 6, 7}, &second), (Map{5, 5, 7, 9}));
    const Map map = {0, 0, 0, 1, 2, 4};
    // Turns a range of the original text into one of the preprocessed text. Unit 1 appears in the
    // map only at position 3, so the range {1, 1} becomes {3, 1}.
    const DBTRange r = DBTDuxburyBrailleTranslator::_mappedRangeWithPreprocessedMap({1, 1}, &map);
    EXPECT_EQ(r.location, 3);
    EXPECT_EQ(r.length, 1);
    const DBTRange none = DBTDuxburyBrailleTranslator::_mappedRangeWithPreprocessedMap({DBTRange::kNotFound, 0}, &map);
    // A range that was not found stays not found and is not mistaken for a position.
    EXPECT_EQ(none.location, DBTRange::kNotFound);
    // A range to the text's end covers every unit made from it: the word
    // one character became, more units than the text had, too.
    const Map grown = {0, 1, 1, 1, 1, 2};
    const DBTRange whole = DBTDuxburyBrailleTranslator::_mappedRangeWithPreprocessedMap({0, 3}, &grown);
    EXPECT_EQ(whole.location, 0);
    EXPECT_EQ(whole.length, 6);
    // The range starts at unit 1, whose four copies begin at position 1, and takes in unit 2 after
    // them, five units in all.
    const DBTRange tail = DBTDuxburyBrailleTranslator::_mappedRangeWithPreprocessedMap({1, 2}, &grown);
    EXPECT_EQ(tail.location, 1);
    EXPECT_EQ(tail.length, 5);
}

TEST_F(BrailleTranslatorTest, TextPastTheKitsSixteenBitRangeIsRefused) {
    translator_->setActiveTable("en-us");
    const std::u16string longText(DBTDuxburyBrailleTranslator::kMaxBufferUnits, u'a');
    // The map starts with stale entries, so finding it empty shows that a refusal clears it and
    // does not just leave it alone.
    Map locations = {1, 2};
    EXPECT_FALSE(translator_->printBrailleForTextContractedEightDotLocations(longText, true, false, &locations));
    EXPECT_TRUE(locations.empty());
    // The limit holds in both directions, and a refusal must also cope with no map being asked
    // for.
    EXPECT_FALSE(translator_->textForPrintBrailleContractedEightDotLocations(longText, true, false, nullptr));
    // Just inside: translated.
    const std::u16string fits(DBTDuxburyBrailleTranslator::kMaxBufferUnits - 4 - 17, u'a');
    EXPECT_TRUE(translator_->printBrailleForTextContractedEightDotLocations(fits, false, false, nullptr));
}

TEST_F(BrailleTranslatorTest, ALongTextTranslatesWithItsLocationsInLittleTime) {
    translator_->setActiveTable("en-us");
    // As long as fits, each way, with its map: a kit translation per unit
    // took the better part of a minute here.
    const std::u16string text(DBTDuxburyBrailleTranslator::kMaxBufferUnits - 4 - 17, u'a');
    const auto start = std::chrono::steady_clock::now();
    Map locations;
    auto braille = translator_->printBrailleForTextContractedEightDotLocations(text, false, false, &locations);
    ASSERT_TRUE(braille);
    EXPECT_EQ(locations.size(), braille->size());
    // The last cell must point at the last character. An index that drifted or was cut short
    // somewhere in the long text would show here.
    EXPECT_EQ(locations.back(), text.size() - 1);
    auto back = translator_->textForPrintBrailleContractedEightDotLocations(*braille, false, false, &locations);
    ASSERT_TRUE(back);
    // The round trip must return the whole text, so a result cut short at some inner buffer limit
    // would fail.
    EXPECT_EQ(*back, text);
    EXPECT_EQ(locations.size(), text.size());
    // Generous for sanitizers and a loaded machine; the translations take
    // hundredths of a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(BrailleTranslatorTest, EmojiAndReplacementsReachTheBrailleWithTheirIndices) {
    translator_->setActiveTable("en-us");
    Map locations;
    auto braille = translator_->printBrailleForTextContractedEightDotLocations(u"a\u2318", false, false, &locations);
    ASSERT_TRUE(braille);
    // The symbol becomes its word before the kit sees it, so the braille must equal that of the
    // text with the word typed out.
    EXPECT_EQ(*braille, directBraille("en-us-brf.dis,en-us-g1.ctb", "acommand"));
    ASSERT_FALSE(locations.empty());
    // The last cell belongs to the final letter of "command", yet it points at the symbol, unit 1
    // of the original.
    EXPECT_EQ(locations.back(), 1u);
    auto emoji = translator_->printBrailleForTextContractedEightDotLocations(u"\U0001F600", false, false, &locations);
    ASSERT_TRUE(emoji);
    // The expected text has no transcriber-note codes: they surround the name on its way in and
    // must not leave cells behind.
    EXPECT_EQ(*emoji, directBraille("en-us-brf.dis,en-us-g1.ctb", "grinning face"));
}

TEST_F(BrailleTranslatorTest, EightDotBrailleOfAnEmojiIsItsNameWithoutTheNotesCodes) {
    translator_->setActiveTable("en-us");
    Map locations;
    auto emoji = translator_->printBrailleForTextContractedEightDotLocations(u"A\U0001F600b", false, true, &locations);
    auto name = translator_->printBrailleForTextContractedEightDotLocations(u"Agrinning faceb", false, true, nullptr);
    ASSERT_TRUE(emoji);
    ASSERT_TRUE(name);
    EXPECT_EQ(*emoji, *name);
    // Fifteen cells: 'A', the thirteen characters of "grinning face" and 'b'. The name points at
    // the emoji, unit 1. The emoji takes two units, so 'b' is at 3.
    Map want(15, 1);
    want.front() = 0;
    want.back() = 3;
    EXPECT_EQ(locations, want);
    // A lone separator is print like any other character.
    auto lone = translator_->printBrailleForTextContractedEightDotLocations(u"a\x1c" u"b", false, true, &locations);
    ASSERT_TRUE(lone);
    EXPECT_EQ(lone->size(), 3u);
    EXPECT_EQ(locations, (Map{0, 1, 2}));
}

TEST_F(BrailleTranslatorTest, EightDotBrailleGivesACharacterOfTwoUnitsOneCell) {
    translator_->setActiveTable("en-us");
    Map locations;
    // Not in the table: one undefined symbol, not one per unit.
    auto braille =
        translator_->printBrailleForTextContractedEightDotLocations(u"a\U0001D400b", false, true, &locations);
    ASSERT_TRUE(braille);
    ASSERT_EQ(braille->size(), 3u);
    EXPECT_EQ((*braille)[1], 0x28FF);
    // The pair occupies units 1 and 2 and gives one cell with the index of its first half, so 'b'
    // maps to 3 and not 2.
    EXPECT_EQ(locations, (Map{0, 1, 3}));
    // In the table: its own cell.
    translator_->_eightDotTablesFromRawTable(Value(Value::Dictionary{{"78", Value(int64_t{0x1D400})}}));
    braille = translator_->printBrailleForTextContractedEightDotLocations(u"\U0001D400", false, true, &locations);
    ASSERT_TRUE(braille);
    // Dots 7 and 8 are the bits 0x40 and 0x80, which makes the cell 0x28C0.
    EXPECT_EQ(*braille, u"\u28C0");
    EXPECT_EQ(locations, (Map{0}));
}

TEST_F(BrailleTranslatorTest, EightDotPrintOfBrailleMapsEachCharacterToItsOwnCell) {
    translator_->setActiveTable("en-us");
    Map locations;
    // The undefined symbol gives no print: what follows it keeps its cell.
    auto back = translator_->textForPrintBrailleContractedEightDotLocations(u"\u28FF\u2841\u28FF\u2803", false, true,
                                                                              &locations);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, u"Ab");
    // Cells 0 and 2 are undefined symbols and add neither text nor entries. 'A' and 'b' must still
    // report cells 1 and 3, so counting output characters would give the wrong indices.
    EXPECT_EQ(locations, (Map{1, 3}));
    // A character past the 16-bit range: both its units come from one cell.
    translator_->_eightDotTablesFromRawTable(Value(Value::Dictionary{{"1", Value(int64_t{0x1F600})},
                                                                     {"12", Value(int64_t{'b'})}}));
    back = translator_->textForPrintBrailleContractedEightDotLocations(u"\u2801\u2803", false, true, &locations);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, u"\U0001F600b");
    // The emoji is two units in the output, so cell 0 is listed twice to keep one entry per unit,
    // and 'b' follows with 1.
    EXPECT_EQ(locations, (Map{0, 0, 1}));
}

TEST_F(BrailleTranslatorTest, CellsAfterAWordACharacterBecameMapToTheirOwnCharacters) {
    translator_->setActiveTable("en-us");
    // One entry per letter of the replacement: seven for "command" at index 0, and thirteen for
    // "grinning face", space included, at index 2.
    const Map command(7, 0), grinning(13, 2);
    struct Case {
        std::u16string text;
        const char *print;  // what liblouis is given for the same braille
        Map locations;
    } cases[] = {
        {u"\u2318ab", "commandab", [&] { Map m = command; m.insert(m.end(), {1, 2}); return m; }()},
        {u"a\u2318b", "acommandb", Map{0, 1, 1, 1, 1, 1, 1, 1, 2}},
        {u"hi\U0001F600yo", "higrinning faceyo",
         [&] {
             // "hi" keeps 0 and 1, and the emoji takes units 2 and 3. The letters after it
             // therefore continue at 4 and 5, however long its name is.
             Map m{0, 1};
             m.insert(m.end(), grinning.begin(), grinning.end());
             m.insert(m.end(), {4, 5});
             return m;
         }()},
    };
    for (const auto &c : cases) {
        Map locations;
        // Uncontracted and without capitals, each letter gives one cell, which is what lets the
        // expected maps be written out by hand.
        auto braille = translator_->printBrailleForTextContractedEightDotLocations(c.text, false, false, &locations);
        // The print text in the message tells which case failed. A missing result ends the whole
        // test, since the checks below dereference it.
        ASSERT_TRUE(braille) << c.print;
        EXPECT_EQ(*braille, directBraille("en-us-brf.dis,en-us-g1.ctb", c.print)) << c.print;
        EXPECT_EQ(locations, c.locations) << c.print;
    }
}

}  // namespace
}  // namespace accessibility
