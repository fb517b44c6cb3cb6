// Compressed bodies as tests make and read them.

#include "tests/support/gzip_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using corvel::testing::gunzip;
using corvel::testing::gzip;

TEST(GzipText, UnpacksWhatItPacks) {
    // The last case is larger than one step of the reader's buffer.
    for (const std::string &text : {std::string(), std::string("{\"a\":1}"), std::string(200000, 'x')}) {
        const platform::Bytes packed = gzip(text);
        EXPECT_EQ(gunzip(packed), platform::Bytes(text.begin(), text.end())) << text.size();
    }
}

TEST(GzipText, GivesNothingForABrokenStream) {
    const platform::Bytes whole = gzip(std::string(1000, 'y'));
    struct Case {
        const char *name;
        platform::Bytes data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"not gzip", {'p', 'l', 'a', 'i', 'n'}},
        {"cut short", platform::Bytes(whole.begin(), whole.end() - 6)},
    };
    for (const Case &c : cases) EXPECT_TRUE(gunzip(c.data).empty()) << c.name;
}

}  // namespace
