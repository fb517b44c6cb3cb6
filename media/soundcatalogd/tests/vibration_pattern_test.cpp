// The vibration pattern model: which representations are valid, the
// patterns made from durations and components, their length and their
// repeating form.

#include "media/soundcatalogd/vibration_pattern.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace media {
namespace {

using platform::runtime::Id;
using platform::runtime::QFArray;
using platform::runtime::QFDictionary;
using platform::runtime::QFNumber;
using platform::runtime::QFString;
using platform::runtime::cast;

// The encoding matters as much as the value: validation accepts an intensity encoded as 'd' or 'f'
// and refuses an integer one.
Id real(double v, char encoding = 'd') { return std::make_shared<QFNumber>(v, encoding); }
Id integer(int64_t v, char encoding = 'q') { return std::make_shared<QFNumber>(v, encoding); }
// Picks the bool constructor, so the number is a flag and not an integer 1. Validation tells the
// two apart, as a pattern must begin with a flag.
Id flag(bool v) { return std::make_shared<QFNumber>(v); }
Id array(std::vector<Id> items) { return std::make_shared<QFArray>(std::move(items)); }
std::shared_ptr<QFDictionary> dict(QFDictionary::Entries entries) {
    return std::make_shared<QFDictionary>(std::move(entries));
}

// The "VibePattern" entries as numbers, flags as 1 and 0.
std::vector<int64_t> vibePattern(const std::shared_ptr<QFDictionary> &representation) {
    std::vector<int64_t> values;
    const auto list = cast<QFArray>(representation->objectForKey("VibePattern"));
    // A representation without the list, such as a simple or an atoms one, gives an empty vector.
    // Entries are taken to be numbers, so use this only on valid patterns.
    if (list)
        for (const Id &item : list->objects()) values.push_back(cast<QFNumber>(item)->integerValue());
    return values;
}

// Intensity must lie above 0 and at most 1: 0.5 and 1.0 pass, 0 and 1.5 fail, and an integer 1
// fails by its encoding. It also needs a VibePattern or an on and off duration beside it, while a
// non-empty Atoms list is valid without any intensity.
TEST(VibrationPatternTest, WhichRepresentationsAreValid) {
    const struct {
        const char *what;
        Id object;
        bool valid;
    } cases[] = {
        {"empty vibe pattern", dict({{"Intensity", real(1.0)}, {"VibePattern", array({})}}), true},
        {"intensity alone", dict({{"Intensity", real(1.0)}}), false},
        {"intensity 0", dict({{"Intensity", real(0)}, {"VibePattern", array({})}}), false},
        {"intensity 1.5", dict({{"Intensity", real(1.5)}, {"VibePattern", array({})}}), false},
        {"intensity as an integer", dict({{"Intensity", integer(1)}, {"VibePattern", array({})}}), false},
        {"intensity as a float", dict({{"Intensity", real(0.5, 'f')}, {"VibePattern", array({})}}), true},
        {"on, off", dict({{"Intensity", real(1.0)}, {"VibePattern", array({flag(true), integer(200, 'i'), flag(false), integer(100)})}}), true},
        {"odd count", dict({{"Intensity", real(1.0)}, {"VibePattern", array({flag(true), integer(200), flag(false)})}}), true},
        {"duration first", dict({{"Intensity", real(1.0)}, {"VibePattern", array({integer(200), flag(true)})}}), false},
        {"text duration", dict({{"Intensity", real(1.0)}, {"VibePattern", array({flag(true), std::make_shared<QFString>("200")})}}), false},
        {"simple", dict({{"Intensity", real(1.0)}, {"OnDuration", real(0.5)}, {"OffDuration", real(0.5, 'f')}}), true},
        {"simple with integer off", dict({{"Intensity", real(1.0)}, {"OnDuration", real(0.5)}, {"OffDuration", integer(1)}}), false},
        {"atoms without intensity", dict({{"Atoms", array({std::make_shared<QFString>("tap")})}}), true},
        {"empty atoms", dict({{"Atoms", array({})}}), false},
        {"not a dictionary", array({}), false},
        {"nothing", nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TLVibrationPattern::isValidVibrationPatternPropertyListRepresentation(c.object), c.valid) << c.what;
    // The factory validates too and returns null for a bad representation, so callers must check
    // its result.
    EXPECT_FALSE(TLVibrationPattern::createWithPropertyListRepresentation(dict({{"Intensity", real(1.0)}})));
}

TEST(VibrationPatternTest, PatternsMadeFromDurationsAndComponents) {
    // Seconds turn into milliseconds, vibrations and pauses taking turns: 0.25 gives 1, 250 and
    // 0.1 gives 0, 100. The zero ends the list, so the 0.5 after it is dropped.
    auto complex = TLVibrationPattern::complexVibrationPatternWithDurationsForVibrationsAndPauses({0.25, 0.1, 0, 0.5});
    ASSERT_TRUE(complex);
    EXPECT_EQ(vibePattern(complex->propertyListRepresentation()), (std::vector<int64_t>{1, 250, 0, 100}));
    // A zero in first place leaves no entries at all, and the result is null instead of an empty
    // pattern.
    EXPECT_FALSE(TLVibrationPattern::complexVibrationPatternWithDurationsForVibrationsAndPauses({0, 0.25}));
    auto clamped = TLVibrationPattern::complexVibrationPatternWithDurationsForVibrationsAndPauses({1e12});
    // 1e12 seconds would be 1e15 ms, far above INT32_MAX, so the duration is clamped rather than
    // wrapped.
    EXPECT_EQ(vibePattern(clamped->propertyListRepresentation()), (std::vector<int64_t>{1, INT32_MAX}));

    auto simple = TLVibrationPattern::simpleVibrationPatternWithVibrationDurationPauseDuration(0.4, 0.2);
    ASSERT_TRUE(simple);
    auto on = cast<QFNumber>(simple->propertyListRepresentation()->objectForKey("OnDuration"));
    EXPECT_EQ(on->encoding(), 'f');
    // The durations are stored as floats, so the sum of 0.4 and 0.2 is compared in float
    // precision.
    EXPECT_FLOAT_EQ(static_cast<float>(*simple->_computedDuration()), 0.6f);
    EXPECT_FALSE(TLVibrationPattern::simpleVibrationPatternWithVibrationDurationPauseDuration(0.4, 0));

    // Components replace the simple form with a vibe pattern.
    simple->appendVibrationComponentWithDurationIsPause(0.3, false);
    // A component of no length adds nothing; otherwise a 0, 0 pair would show up between the two
    // real entries below.
    simple->appendVibrationComponentWithDurationIsPause(0, true);
    simple->appendVibrationComponentWithDurationIsPause(0.05, true);
    const auto appended = simple->propertyListRepresentation();
    EXPECT_FALSE(appended->objectForKey("OnDuration"));
    EXPECT_EQ(vibePattern(appended), (std::vector<int64_t>{1, 300, 0, 50}));
    // The length now comes from the new entries alone: 300 + 50 ms is 0.35 s, with nothing left of
    // the earlier 0.6 s.
    EXPECT_DOUBLE_EQ(*simple->_computedDuration(), 0.35);

    auto none = TLVibrationPattern::noneVibrationPattern();
    // A lone pause of 100 ms, so a pattern may open with a false flag.
    EXPECT_EQ(vibePattern(none->propertyListRepresentation()), (std::vector<int64_t>{0, 100}));
    TLVibrationPattern plain;
    EXPECT_EQ(plain.propertyListRepresentation()->count(), 1u);
}

TEST(VibrationPatternTest, RepeatingFormsLastAboutThreeMinutes) {
    auto seven = TLVibrationPattern::complexVibrationPatternWithDurationsForVibrationsAndPauses({0.5, 0.2});
    // One round lasts 0.7 s, and 180 / 0.7 is about 257.1. Only whole rounds are kept, so 257
    // copies of the four entries are expected.
    EXPECT_EQ(vibePattern(seven->_artificiallyRepeatingPropertyListRepresentation()).size(), 257u * 4);
    auto long_ = TLVibrationPattern::complexVibrationPatternWithDurationsForVibrationsAndPauses({150, 50});
    // At 200 s one round already passes three minutes, yet it must still appear once rather than
    // zero times.
    EXPECT_EQ(vibePattern(long_->_artificiallyRepeatingPropertyListRepresentation()).size(), 4u);
    // Entries of no length repeat within a bound.
    auto zero = TLVibrationPattern::createWithPropertyListRepresentation(
        dict({{"Intensity", real(1)}, {"VibePattern", array({flag(true), integer(0), flag(false), integer(1)})}}));
    // A round lasts 1 ms, so three minutes would take 180000 rounds, or 720000 entries. The bound
    // stops it at 360000 entries, which is 90000 rounds.
    EXPECT_EQ(vibePattern(zero->_artificiallyRepeatingPropertyListRepresentation()).size(), 360000u);
    // Durations at the integer limit add up to a long pattern, played once.
    auto huge = TLVibrationPattern::createWithPropertyListRepresentation(dict(
        {{"Intensity", real(1)},
         {"VibePattern", array({flag(true), integer(INT64_MAX), flag(false), real(1e300)})}}));
    ASSERT_TRUE(huge);
    // INT64_MAX ms is about 9.2e15 s, below 1e16 on its own. The check therefore passes only if
    // the 1e300 entry counts as well and the sum does not wrap around.
    EXPECT_GT(*huge->_computedDuration(), 1e16);
    EXPECT_EQ(vibePattern(huge->_artificiallyRepeatingPropertyListRepresentation()).size(), 4u);

    // The sink has to exist before the duration is asked for, or the message logged by that call
    // would be missed.
    platform::log::MemorySink sink;
    auto atoms = TLVibrationPattern::createWithPropertyListRepresentation(dict({{"Atoms", array({flag(true)})}}));
    ASSERT_TRUE(atoms);
    // Atoms have no computable length, so the result is empty and not 0.
    EXPECT_FALSE(atoms->_computedDuration());
    bool logged = false;
    for (const auto &record : sink.records()) logged |= record.message.find("atoms. This is invalid.") != std::string::npos;
    EXPECT_TRUE(logged);
    // Without a length there is no number of rounds to work out, so an atoms pattern is marked as
    // looped instead of being copied.
    auto looped = atoms->_artificiallyRepeatingPropertyListRepresentation();
    EXPECT_TRUE(cast<QFNumber>(looped->objectForKey("Looped"))->boolValue());

    auto simple = TLVibrationPattern::simpleVibrationPatternWithVibrationDurationPauseDuration(0.4, 0.2);
    // A simple pattern has no entry list to copy, and its repeating form equals its plain one. The
    // comparison is by content.
    EXPECT_TRUE(simple->_artificiallyRepeatingPropertyListRepresentation()->isEqual(*simple->propertyListRepresentation()));
}

}  // namespace
}  // namespace media
