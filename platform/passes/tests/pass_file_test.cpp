// Pass files as the passes daemon and other processes hand them over: what
// is read, what is refused, and the bounds outside input is held to.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/passes/pass_file.h"
#include "platform/value/plist.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace passes = platform::passes;
using platform::Value;

namespace {

// A zip of the given files.
Value::Bytes zip(const std::vector<corvel::testing::ArchiveEntry> &files) {
    return corvel::testing::archiveBytes(corvel::testing::ArchiveKind::kZip, files);
}

std::string plistText(const Value &v) {
    auto bytes = platform::plist::serialize(v, platform::plist::Format::Xml);
    // A failed serialization becomes an empty string, so the test goes on with an empty pass.plist
    // entry instead of dereferencing nothing.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(PassFileTest, ThePassDictionaryAndLogoAreRead) {
    Value d = Value::Dictionary{{"uniqueID", "BOARD-1"},
                                {"description", "Flight"},
                                {"logoText", "Corvel Air"},
                                {"style", 6},
                                {"foregroundColor", "255,255,255"},
                                {"enroute", true},
                                {"barcode", "M1"},
                                {"locations", Value::Array{Value::Dictionary{{"latitude", 48.85}, {"longitude", 2}}}}};
    auto file = passes::TTKPassFileCreateWithData(zip({{"pass.plist", plistText(d)}, {"logo.png", "PNG"}, {"notes.txt", "x"}}),
                                                  nullptr);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->record.uniqueID, "BOARD-1");
    EXPECT_EQ(file->record.localizedDescription, "Flight");
    EXPECT_EQ(file->record.style, passes::kTTKPassStyleTransit);
    EXPECT_TRUE(file->record.enroute);
    // Each of the three numbers is divided by 255, and the alpha the text leaves out becomes 1.
    EXPECT_EQ(file->record.foregroundColor, (passes::TTKColor{1, 1, 1, 1}));
    // The longitude is given as the integer 2 and must still be read as a coordinate, beside a
    // latitude that is a real number.
    EXPECT_EQ(file->record.locations, (std::vector<passes::TTKPassLocation>{{48.85, 2}}));
    EXPECT_EQ(file->record.logoImage, (Value::Bytes{'P', 'N', 'G'}));
    // The zip holds two entries beside the dictionary; notes.txt is not kept as an image, which
    // leaves logo.png alone.
    ASSERT_EQ(file->images.size(), 1u);
}

TEST(PassFileTest, WhatIsNoPassFileIsRefusedWithAReason) {
    // The smallest dictionary that is accepted, as the last check of this test shows: a unique ID
    // and nothing else.
    const Value good = Value::Dictionary{{"uniqueID", "A"}};
    // Where a limit is tested the data goes just past it: latitude 91 is one degree beyond the
    // pole, and big.png is one byte longer than kPassFileEntryMax.
    const struct {
        const char *what;
        Value::Bytes data;
    } cases[] = {
        {"nothing", {}},
        {"no zip", Value::Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"no dictionary", zip({{"logo.png", "x"}})},
        {"a dictionary that does not parse", zip({{"pass.plist", "<plist"}})},
        {"no unique ID", zip({{"pass.plist", plistText(Value::Dictionary{{"description", "x"}})}})},
        {"an ID of another type", zip({{"pass.plist", plistText(Value::Dictionary{{"uniqueID", 3}})}})},
        {"a style that is no number", zip({{"pass.plist", plistText(Value::Dictionary{{"uniqueID", "A"}, {"style", "6"}}) }})},
        {"a colour that is none", zip({{"pass.plist", plistText(Value::Dictionary{{"uniqueID", "A"}, {"backgroundColor", "red"}})}})},
        {"a place off the globe",
         zip({{"pass.plist", plistText(Value::Dictionary{{"uniqueID", "A"},
                                                         {"locations", Value::Array{Value::Dictionary{{"latitude", 91}, {"longitude", 0}}}}})}})},
        {"an entry past its bound", zip({{"pass.plist", plistText(good)}, {"big.png", std::string(passes::kPassFileEntryMax + 1, 'x')}})},
    };
    // A refusal has three parts: no file comes back, the error carries the pass file domain, and
    // it has a text that can be shown.
    for (const auto &c : cases) {
        platform::Error error;
        EXPECT_FALSE(passes::TTKPassFileCreateWithData(c.data, &error)) << c.what;
        EXPECT_EQ(error.domain(), passes::kPassFileErrorDomain) << c.what;
        EXPECT_FALSE(error.localizedDescription().empty()) << c.what;
    }
    // The dictionary plus kPassFileEntriesMax images makes one entry too many. The images are one
    // byte each, so it is their number and not their size that is refused.
    std::vector<corvel::testing::ArchiveEntry> many{{"pass.plist", plistText(good)}};
    for (size_t i = 0; i < passes::kPassFileEntriesMax; ++i) many.push_back({"e" + std::to_string(i) + ".png", "x"});
    EXPECT_FALSE(passes::TTKPassFileCreateWithData(zip(many), nullptr)) << "too many entries";
    // The same dictionary alone is read, so the refusal above is not the dictionary's doing. It
    // also shows that a caller may pass no error.
    EXPECT_TRUE(passes::TTKPassFileCreateWithData(zip({{"pass.plist", plistText(good)}}), nullptr));
}

TEST(PassFileTest, AFileIsOpenedWithoutFollowingLinks) {
    corvel::testing::TempRoot root;
    const std::string file = root.path() + "/a.pass", link = root.path() + "/link.pass";
    const auto bytes = zip({{"pass.plist", plistText(Value::Dictionary{{"uniqueID", "A"}})}});
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
    // The link leads to the very file that is read successfully below, so being a link is the one
    // reason left for its refusal.
    std::filesystem::create_symlink(file, link);
    std::vector<std::string> warnings;
    auto read = passes::TTKPassFileCreateWithPath(file, &warnings, nullptr);
    ASSERT_TRUE(read);
    // A missing logo is a warning and no refusal: the file is returned all the same.
    EXPECT_EQ(warnings, (std::vector<std::string>{"The pass has no logo.png"}));
    platform::Error error;
    EXPECT_FALSE(passes::TTKPassFileCreateWithPath(link, nullptr, &error));
    EXPECT_FALSE(passes::TTKPassFileCreateWithPath(root.path(), nullptr, &error)) << "a folder";
}

}  // namespace
