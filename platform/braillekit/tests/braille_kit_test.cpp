// The kit over liblouis: table files naming liblouis tables, control codes
// copied through and switching grades, positions, and refusals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <liblouis/liblouis.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/braillekit/braille_kit.h"
#include "tests/support/pipe_waits.h"
#include "tests/support/test_support.h"

namespace platform::braillekit {
namespace {

// Each char becomes one unit, so only ASCII paths and table texts come out right.
std::u32string wide(const std::string &s) { return std::u32string(s.begin(), s.end()); }

// Codes such as 0x1c and 0x1f are below 0x80 and survive, so tests can compare them; anything
// higher shows as a question mark.
std::string narrow(const BRLTRN_WCHAR *s) {
    std::string out;
    for (; *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

class BrailleKitTest : public ::testing::Test {
  protected:
    std::string write(const std::string &name, const std::string &text) {
        const std::string path = root_.path() + "/" + name;
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // its path is handed on.
        std::ofstream(path) << text;
        return path;
    }
    int create(const std::string &btb, const std::string &sct, BRLTRN_HANDLE *handle) {
        // The names are fixed, so each create overwrites the files of the one before. The wide
        // strings are named locals because the call below takes raw pointers into them.
        const auto b = wide(write("t.btb", btb)), s = wide(write("t.sct", sct)), c = wide(write("chitab.txt", ""));
        return BRLTRN_CreateW(reinterpret_cast<const BRLTRN_WCHAR *>(b.c_str()),
                              reinterpret_cast<const BRLTRN_WCHAR *>(s.c_str()), handle, 0,
                              reinterpret_cast<const BRLTRN_WCHAR *>(c.c_str()));
    }
    // Returns a value, so it can only EXPECT; callers follow with ASSERT_TRUE on the handle. The
    // comment after the grade2 table is there on purpose: a table line may carry one.
    BRLTRN_HANDLE make(bool backward) {
        BRLTRN_HANDLE h = nullptr;
        EXPECT_EQ(create(std::string("direction ") + (backward ? "backward" : "forward") +
                             "\ngrade1 en-us-g1.ctb\ngrade2 en-us-g2.ctb  # contracted\ncomputer en-us-comp6.ctb\n",
                         "display en-us-brf.dis\n", &h),
                  kBRLTRN_Success);
        return h;
    }
    // Output text and where each input position lands.
    std::pair<std::string, std::vector<int>> translate(BRLTRN_HANDLE h, const std::u32string &in) {
        // Makes one call for each input index and keeps only the position from it. The text comes
        // from the last call, which passes null for the position and so covers that case too. An
        // empty input gives an empty position list.
        std::vector<BRLTRN_WCHAR> out(256);
        std::vector<int> positions;
        for (size_t i = 0; i < in.size(); ++i) {
            uint16_t p = 0;
            EXPECT_EQ(BRLTRN_TranslateString(h, reinterpret_cast<const BRLTRN_WCHAR *>(in.c_str()), out.data(), 256,
                                             static_cast<uint16_t>(i), &p),
                      kBRLTRN_Success);
            positions.push_back(p);
        }
        EXPECT_EQ(BRLTRN_TranslateString(h, reinterpret_cast<const BRLTRN_WCHAR *>(in.c_str()), out.data(), 256, 0,
                                         nullptr),
                  kBRLTRN_Success);
        return {narrow(out.data()), positions};
    }
    // liblouis called directly, for comparison.
    static std::string direct(const char *tables, const std::string &text, bool backward) {
        std::vector<widechar> in(text.begin(), text.end()), out(256);
        // Both lengths go in as sizes and come back from liblouis as units read and units written,
        // so outlen says below how much of the buffer is text.
        int inlen = static_cast<int>(in.size()), outlen = 256;
        const int ok = backward ? lou_backTranslateString(tables, in.data(), &inlen, out.data(), &outlen, nullptr,
                                                          nullptr, 0)
                                : lou_translateString(tables, in.data(), &inlen, out.data(), &outlen, nullptr,
                                                      nullptr, 0);
        EXPECT_TRUE(ok);
        out.resize(outlen);
        // narrow stops at a zero, which liblouis's counted output need not have.
        out.push_back(0);
        return narrow(out.data());
    }

    corvel::testing::TempRoot root_;
};

TEST_F(BrailleKitTest, GradesFollowTheCodesAndMatchLibLouis) {
    BRLTRN_HANDLE h = make(false);
    ASSERT_TRUE(h);
    const std::string g2 = direct("en-us-brf.dis,en-us-g2.ctb", "Hello world", false);
    const std::string g1 = direct("en-us-brf.dis,en-us-g1.ctb", "Hello world", false);
    // If the two grades gave the same text, the checks below could not tell which table was used.
    ASSERT_NE(g1, g2);
    EXPECT_EQ(translate(h, U"\x1cg2\x1fHello world").first, "\x1cg2\x1f" + g2);
    EXPECT_EQ(translate(h, U"\x1cg1\x1fHello world").first, "\x1cg1\x1f" + g1);
    // No code: grade 1.
    EXPECT_EQ(translate(h, U"Hello world").first, g1);
    // Two codes in a row are both copied, and the text after them goes through the table named
    // computer.
    EXPECT_EQ(translate(h, U"\x1ctcs\x1f\x1cts\x1fHello").first,
              "\x1ctcs\x1f\x1cts\x1f" + direct("en-us-brf.dis,en-us-comp6.ctb", "Hello", false));
    BRLTRN_Destroy(h);
}

TEST_F(BrailleKitTest, PositionsOfCodesAndTextLandWhereLibLouisPutsThem) {
    BRLTRN_HANDLE h = make(false);
    ASSERT_TRUE(h);
    // ",HELLO _W": the capital sign before H, "world" one cell.
    auto [text, positions] = translate(h, U"\x1cg2\x1fHello world");
    // Skips the four copied units of the grade code: 0x1c, g, 2, 0x1f.
    ASSERT_EQ(text.substr(4), ",HELLO _W");
    // One entry for each of the 15 input units. The code maps to itself at 0 to 3. H lands on its
    // capital sign at 4, which pushes e to 6. All five letters of the contracted word land at 11,
    // where its braille begins.
    const std::vector<int> expected = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 11, 11, 11, 11};
    EXPECT_EQ(positions, expected);
    uint16_t end = 0;
    std::vector<BRLTRN_WCHAR> out(64);
    const std::u32string in = U"\x1cg2\x1fHello world";
    // A position equal to the input's length is allowed and asks for the end of the output.
    ASSERT_EQ(BRLTRN_TranslateString(h, reinterpret_cast<const BRLTRN_WCHAR *>(in.c_str()), out.data(), 64,
                                     static_cast<uint16_t>(in.size()), &end),
              kBRLTRN_Success);
    // Four units of code and nine of braille make 13.
    EXPECT_EQ(end, 13);
    BRLTRN_Destroy(h);
}

TEST_F(BrailleKitTest, EveryPositionAtOnceIsWhatACallPerPositionGives) {
    // Both directions run, since positions are mapped separately for translation and
    // back-translation.
    for (bool backward : {false, true}) {
        BRLTRN_HANDLE h = make(backward);
        ASSERT_TRUE(h);
        const std::u32string in = backward ? U"\x1cg2\x1f,HELLO _W" : U"\x1cg2\x1fHello world \x1cg1\x1fand\x1c";
        auto [text, each] = translate(h, in);
        uint16_t end = 0;
        std::vector<BRLTRN_WCHAR> one(256), all(256);
        ASSERT_EQ(BRLTRN_TranslateString(h, reinterpret_cast<const BRLTRN_WCHAR *>(in.c_str()), one.data(), 256,
                                         static_cast<uint16_t>(in.size()), &end),
                  kBRLTRN_Success);
        // translate asks for indexes below the length only. The list from the single call has one
        // entry more, for the end, so that one is added here before comparing.
        each.push_back(end);
        std::vector<uint16_t> positions;
        ASSERT_EQ(BRLTRN_TranslateStringPositions(h, reinterpret_cast<const BRLTRN_WCHAR *>(in.c_str()), all.data(),
                                                  256, &positions),
                  kBRLTRN_Success);
        EXPECT_EQ(narrow(all.data()), text) << backward;
        EXPECT_EQ(std::vector<int>(positions.begin(), positions.end()), each) << backward;
        // Three units cannot hold even the four-unit code at the front, so the call must refuse
        // whatever the tables produce.
        EXPECT_EQ(BRLTRN_TranslateStringPositions(h, reinterpret_cast<const BRLTRN_WCHAR *>(in.c_str()), all.data(), 3,
                                                  &positions),
                  kBRLTRN_ErrorOutputFull);
        BRLTRN_Destroy(h);
    }
}

TEST_F(BrailleKitTest, BackTranslationReadsBrailleASCII) {
    BRLTRN_HANDLE h = make(true);
    ASSERT_TRUE(h);
    // Written out by hand, so the result does not lean on liblouis alone: the comma is read as a
    // capital sign and the contraction is opened.
    EXPECT_EQ(translate(h, U"\x1cg2\x1f,HELLO _W").first, "\x1cg2\x1fHello world");
    EXPECT_EQ(translate(h, U"\x1cg1\x1f,HELLO ,WORLD").first,
              "\x1cg1\x1f" + direct("en-us-brf.dis,en-us-g1.ctb", ",HELLO ,WORLD", true));
    BRLTRN_Destroy(h);
}

TEST_F(BrailleKitTest, ALoneFSAndUnknownCodesGoThroughAsTheyAre) {
    BRLTRN_HANDLE h = make(false);
    ASSERT_TRUE(h);
    // The expected output is built from liblouis's own translation of one letter, so the test does
    // not fix how many cells that letter takes.
    const std::string letter = direct("en-us-brf.dis,en-us-g1.ctb", "a", false);
    // The literal is split because a hex escape takes in every hex digit after it; unsplit, the
    // letter a would become part of the escape.
    const auto [text, positions] = translate(h, U"a\x1c" U"a");
    EXPECT_EQ(text, letter + "\x1c" + letter);
    // With a one-cell letter this is 0, 1, 2: the lone separator takes one output unit, and the
    // next letter follows it.
    EXPECT_EQ(positions, (std::vector<int>{0, static_cast<int>(letter.size()), static_cast<int>(letter.size()) + 1}));
    // Unknown codes are copied and leave the grade as it was, so the letter between them is still
    // in grade 1.
    EXPECT_EQ(translate(h, U"\x1ctns\x1f" U"a\x1ctne\x1f").first, "\x1ctns\x1f" + letter + "\x1ctne\x1f");
    BRLTRN_Destroy(h);
}

TEST_F(BrailleKitTest, RefusesBadTablesArgumentsAndOverflow) {
    BRLTRN_HANDLE h = nullptr;
    struct Case {
        const char *btb, *sct;
        int status;
    };
    // A table name with a path in it is a syntax error, whether absolute or climbing with two
    // dots. So are an unknown or missing direction, no grade at all, and an empty display file. A
    // well-formed name that liblouis cannot find is a load error instead.
    const Case cases[] = {
        {"direction forward\ngrade1 /etc/passwd\n", "display en-us-brf.dis\n", kBRLTRN_ErrorTableSyntax},
        {"direction forward\ngrade1 ../tables/en-us-g1.ctb\n", "display en-us-brf.dis\n", kBRLTRN_ErrorTableSyntax},
        {"direction sideways\ngrade1 en-us-g1.ctb\n", "display en-us-brf.dis\n", kBRLTRN_ErrorTableSyntax},
        {"grade1 en-us-g1.ctb\n", "display en-us-brf.dis\n", kBRLTRN_ErrorTableSyntax},
        {"direction forward\n", "display en-us-brf.dis\n", kBRLTRN_ErrorTableSyntax},
        {"direction forward\ngrade1 en-us-g1.ctb\n", "", kBRLTRN_ErrorTableSyntax},
        {"direction forward\ngrade1 no-such-table.ctb\n", "display en-us-brf.dis\n", kBRLTRN_ErrorTableLoad},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(create(c.btb, c.sct, &h), c.status) << c.btb;
        // A refused create must leave no handle behind.
        EXPECT_EQ(h, nullptr);
    }
    const std::u32string missing = wide(root_.path() + "/none.btb");
    const auto *m = reinterpret_cast<const BRLTRN_WCHAR *>(missing.c_str());
    EXPECT_EQ(BRLTRN_CreateW(m, m, &h, 0, m), kBRLTRN_ErrorTableFile);
    // Same missing paths as the line above but another status: the nonzero fourth argument is
    // refused before any file is opened.
    EXPECT_EQ(BRLTRN_CreateW(m, m, &h, 1, m), kBRLTRN_ErrorArgument);
    EXPECT_EQ(BRLTRN_CreateW(nullptr, m, &h, 0, m), kBRLTRN_ErrorArgument);

    h = make(false);
    ASSERT_TRUE(h);
    const std::u32string in = U"Hello world";
    const auto *input = reinterpret_cast<const BRLTRN_WCHAR *>(in.c_str());
    // The fill value shows which units a call has written.
    std::vector<BRLTRN_WCHAR> out(64, 0x55);
    EXPECT_EQ(BRLTRN_TranslateString(h, input, out.data(), 5, 0, nullptr), kBRLTRN_ErrorOutputFull);
    // The first unit past the capacity of 5 must keep its fill, even though the call failed.
    EXPECT_EQ(out[5], 0x55u);
    // The text has 11 units, so 11 would be its end and 12 is the first position out of range.
    EXPECT_EQ(BRLTRN_TranslateString(h, input, out.data(), 64, 12, nullptr), kBRLTRN_ErrorPosition);
    EXPECT_EQ(BRLTRN_TranslateString(nullptr, input, out.data(), 64, 0, nullptr), kBRLTRN_ErrorArgument);
    EXPECT_EQ(BRLTRN_Destroy(h), kBRLTRN_Success);
    EXPECT_EQ(BRLTRN_Destroy(nullptr), kBRLTRN_Success);
}

// A pipe where a table file should be is no table file: the handle is
// refused at once rather than waiting for something to write into it.
TEST_F(BrailleKitTest, APipeInPlaceOfATableFileIsRefusedNotWaitedFor) {
    const std::string btb = write("t.btb", "direction forward\ngrade1 en-us-g1.ctb\n");
    const std::string sct = write("t.sct", "display en-us-brf.dis\n");
    const std::string pipe = root_.path() + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::string btb, sct, chitab;
    };
    // The pipe takes each of the three places in turn, with ordinary files in the others.
    const Case cases[] = {{pipe, sct, btb}, {btb, pipe, btb}, {btb, sct, pipe}};
    for (const Case &c : cases) {
        // The case is copied into the task, so the task does not depend on the loop's variable. A
        // future from std::async waits for its task when destroyed, so no create outlives its turn
        // of the loop.
        auto created = std::async(std::launch::async, [c] {
            const auto b = wide(c.btb), s = wide(c.sct), t = wide(c.chitab);
            BRLTRN_HANDLE h = nullptr;
            const int status = BRLTRN_CreateW(reinterpret_cast<const BRLTRN_WCHAR *>(b.c_str()),
                                              reinterpret_cast<const BRLTRN_WCHAR *>(s.c_str()), &h, 0,
                                              reinterpret_cast<const BRLTRN_WCHAR *>(t.c_str()));
            // The handle is expected to be null here, which Destroy accepts.
            BRLTRN_Destroy(h);
            return std::pair(status, h == nullptr);
        });
        if (!corvel::testing::cameWithoutWaitingOn(pipe, created, std::chrono::seconds(30))) continue;
        EXPECT_EQ(created.get(), std::pair(kBRLTRN_ErrorTableFile, true));
    }
}

}  // namespace
}  // namespace platform::braillekit
