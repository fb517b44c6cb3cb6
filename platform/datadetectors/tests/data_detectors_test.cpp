// Phone numbers found in text, with their addresses and byte ranges.

#include <gtest/gtest.h>

#include "platform/datadetectors/data_detectors.h"

namespace platform::datadetectors {
namespace {

TEST(DataDetectorsTest, PhoneNumbersComeWithTheirAddressAndByteRange) {
    const std::string text = "Caf\u00e9 at 9: call (650) 253-0000 or +44 20 7946 0958, not 12.";
    const auto found = detectPhoneNumbers(text, "US");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].text, "(650) 253-0000");
    EXPECT_EQ(found[0].url, "tel:+16502530000");
    EXPECT_EQ(text.substr(found[0].start, found[0].length), "(650) 253-0000");
    EXPECT_EQ(found[1].url, "tel:+442079460958");
    EXPECT_EQ(text.substr(found[1].start, found[1].length), found[1].text);
    EXPECT_TRUE(detectPhoneNumbers("no numbers here, 42 only", "US").empty());
    EXPECT_TRUE(detectPhoneNumbers("", "US").empty());
}

// A number's range is where it was found, not where its text first
// appears: the same digits inside a longer figure earlier on are no number.
TEST(DataDetectorsTest, ARangeIsWhereTheNumberWasFoundNotWhereItsTextFirstAppears) {
    struct Case {
        std::string text, number;
    };
    const Case cases[] = {
        {"Order 16502530000123 shipped; call 6502530000.", "6502530000"},
        {"Ref 9(650) 253-00001, or (650) 253-0000 today", "(650) 253-0000"},
    };
    for (const Case &c : cases) {
        const auto found = detectPhoneNumbers(c.text, "US");
        ASSERT_EQ(found.size(), 1u) << c.text;
        EXPECT_EQ(found[0].text, c.number);
        EXPECT_EQ(found[0].url, "tel:+16502530000");
        EXPECT_EQ(found[0].start, c.text.rfind(c.number)) << c.text;
        EXPECT_EQ(found[0].length, c.number.size());
    }
}

}  // namespace
}  // namespace platform::datadetectors
