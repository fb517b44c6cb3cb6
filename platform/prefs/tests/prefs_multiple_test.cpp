/*
 * Exercises the calls that do more than one plain set in a single step: a batch of sets and
 * removals, a value made only when the stored one is not accepted, and a change computed from the
 * current value. Every case works in its own temporary root, so its domain starts out empty.
 * Results are read back through the ordinary calls, while counters show what a return value
 * cannot: how often a value was made, and how many writes took place.
 */
#include "platform/prefs/prefs_multiple.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;

TEST(PrefsMultipleTest, SetsAndRemovesInOneWrite) {
    corvel::testing::TempRoot root;
    const char *domain = "com.example.multiple";
    ASSERT_TRUE(platform::prefs::setValue(domain, "old", Value(1)));
    ASSERT_TRUE(platform::prefs::setValue(domain, "gone", Value(2)));
    // Here "old" goes from 1 to 3, "new" is added and "gone" is dropped. The null for "nothing"
    // and the removal of "absent" concern keys that do not exist, and the call still succeeds.
    ASSERT_TRUE(platform::prefs::setMultiple(domain, {{"new", Value("n")}, {"old", Value(3)}, {"nothing", Value()}},
                                             {"gone", "absent"}));
    EXPECT_EQ(platform::prefs::copyKeyList(domain), (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(platform::prefs::copyValue(domain, "old").intValue(), 3);
    // One empty key fails the call, and a bad domain fails it even when there are only removals.
    EXPECT_FALSE(platform::prefs::setMultiple(domain, {{"", Value(1)}}, {}));
    EXPECT_FALSE(platform::prefs::setMultiple("bad/domain", {}, {"x"}));
}

TEST(PrefsMultipleTest, CopyOrSetKeepsWhatIsAcceptedAndStoresWhatIsMadeOtherwise) {
    corvel::testing::TempRoot root;
    const char *domain = "com.example.made";
    int made = 0;
    const auto isText = [](const Value &v) { return v.isString(); };
    // Every call yields a different text, so the result itself tells which call made it.
    const auto make = [&] { return Value("made-" + std::to_string(++made)); };
    EXPECT_EQ(platform::prefs::copyOrSetValue(domain, "id", isText, make), Value("made-1"));
    EXPECT_EQ(platform::prefs::copyOrSetValue(domain, "id", isText, make), Value("made-1"));
    // A number does not pass isText, so the stored 5 is treated like a missing value and replaced
    // by "made-2".
    ASSERT_TRUE(platform::prefs::setValue(domain, "id", Value(5)));
    EXPECT_EQ(platform::prefs::copyOrSetValue(domain, "id", isText, make), Value("made-2"));
    EXPECT_EQ(platform::prefs::copyValue(domain, "id"), Value("made-2"));
    EXPECT_EQ(made, 2);

    platform::Error error;
    EXPECT_TRUE(platform::prefs::copyOrSetValue(domain, "", isText, make, &error).isNull());
    EXPECT_EQ(error.code(), platform::prefs::kErrorInvalidKey);
    EXPECT_TRUE(platform::prefs::copyOrSetValue("bad/domain", "id", isText, make).isNull());
    // Still 2: for a refused key or domain, nothing is made.
    EXPECT_EQ(made, 2);
}

// Writers changing one value at once each see the others' changes.
TEST(PrefsMultipleTest, ChangesOfOneValueAtOnceAreNoneLost) {
    corvel::testing::TempRoot root;
    const char *domain = "com.example.changed";
    std::vector<std::thread> writers;
    // Six writers adding 1 twenty times each give 120, and any lost update would leave less. The
    // first change finds no value, which intValue counts as 0.
    for (int w = 0; w < 6; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(platform::prefs::changeValue(domain, "count", [](Value &v) {
                    v = Value(v.intValue() + 1);
                    return true;
                }));
        });
    for (auto &w : writers) w.join();
    EXPECT_EQ(platform::prefs::copyValue(domain, "count").intValue(), 120);

    // A change refused writes nothing; a null value removes the key.
    const uint64_t before = platform::prefs::localChangeCount();
    // Returning false from the callback is a decision not to write, not a failure: the call still
    // returns true, and the 0 put in v is dropped.
    EXPECT_TRUE(platform::prefs::changeValue(domain, "count", [](Value &v) {
        v = Value(0);
        return false;
    }));
    EXPECT_EQ(platform::prefs::localChangeCount(), before);
    EXPECT_EQ(platform::prefs::copyValue(domain, "count").intValue(), 120);
    EXPECT_TRUE(platform::prefs::changeValue(domain, "count", [](Value &v) {
        v = Value();
        return true;
    }));
    EXPECT_TRUE(platform::prefs::copyValue(domain, "count").isNull());
    EXPECT_TRUE(platform::prefs::changeValue(domain, "absent", [](Value &v) { return v.isNull(); }));
    // Only the removal of "count" is counted. Leaving the absent key null changes nothing, so it
    // adds no write.
    EXPECT_EQ(platform::prefs::localChangeCount(), before + 1);
    EXPECT_FALSE(platform::prefs::changeValue(domain, "", [](Value &) { return true; }));
    EXPECT_FALSE(platform::prefs::changeValue("bad/domain", "x", [](Value &) { return true; }));
}

}  // namespace
