/*
 * Runs matching dictionaries through matches() and isValidMatching() against hand-made MatchViews,
 * with no registry involved. The first test holds one table against two unlike entries, so that
 * each row shows both what a key accepts and what it turns down. The second shows that a
 * dictionary of the wrong shape is reported as invalid and also matches nothing.
 */
#include <gtest/gtest.h>

#include "platform/devreg/io_types.h"
#include "platform/devreg/matching.h"

namespace {

using namespace platform;
using namespace platform::devreg;

TEST(MatchingTest, EveryKeyMustHold) {
    // The entry's own class comes first, then its superclasses. The two lists share IOService,
    // which is why matching on that class finds both entries.
    const std::vector<std::string> hidClasses{"VirtualHIDDevice", "IOHIDDevice", "IOService", "IORegistryEntry"};
    const std::vector<std::string> resourceClasses{"IOResources", "IOService", "IORegistryEntry"};
    // VendorID is stored unsigned on purpose: a row below asks for the same 0x1234 as a signed
    // number.
    const Value::Dictionary hidProps{{"PrimaryUsagePage", Value(0xFF00)},
                                     {"VendorID", Value(uint64_t{0x1234})},
                                     {"Built-In", Value(true)}};
    const Value::Dictionary resourceProps{{"IONVRAM", Value(true)}};
    // The views are given pointers to the lists and dictionaries above, which therefore have to
    // stay in scope while the views are used.
    MatchView hid{42, "sensor", &hidClasses, &hidProps};
    MatchView resources{7, "IOResources", &resourceClasses, &resourceProps};

    // One matching dictionary with the answer expected from each entry. For example, IONameMatch
    // ["x", "IOResources"] fails on "sensor" but holds for the second entry through its second
    // name, giving false, true.
    struct Case {
        const char *what;
        Value matching;
        bool hid, resources;
    } cases[] = {
        {"empty matches all", Value::dictionary(), true, true},
        {"own class", Value(Value::Dictionary{{"IOProviderClass", Value("VirtualHIDDevice")}}), true, false},
        {"a superclass", Value(Value::Dictionary{{"IOProviderClass", Value("IOService")}}), true, true},
        {"an unrelated class", Value(Value::Dictionary{{"IOProviderClass", Value("IOPMPowerSource")}}), false, false},
        {"name", Value(Value::Dictionary{{"IONameMatch", Value("sensor")}}), true, false},
        {"one of names", Value(Value::Dictionary{{"IONameMatch", Value(Value::Array{Value("x"), Value("IOResources")})}}),
         false, true},
        {"property match", Value(Value::Dictionary{{"IOPropertyMatch", Value(Value::Dictionary{{"Built-In", Value(true)}})}}),
         true, false},
        {"property match, a value differs",
         Value(Value::Dictionary{{"IOPropertyMatch", Value(Value::Dictionary{{"Built-In", Value(false)}})}}), false, false},
        {"property match, any of an array",
         Value(Value::Dictionary{{"IOPropertyMatch", Value(Value::Array{Value(Value::Dictionary{{"No", Value(1)}}),
                                                                       Value(Value::Dictionary{{"IONVRAM", Value(true)}})})}}),
         false, true},
        // Signed and unsigned numbers of one value are equal.
        {"plain key as property", Value(Value::Dictionary{{"VendorID", Value(0x1234)}}), true, false},
        {"plain key missing", Value(Value::Dictionary{{"ProductID", Value(1)}}), false, false},
        {"resource", Value(Value::Dictionary{{"IOProviderClass", Value("IOResources")}, {"IOResourceMatch", Value("IONVRAM")}}),
         false, true},
        {"resource not there", Value(Value::Dictionary{{"IOResourceMatch", Value("OvrinKeyStore")}}), false, false},
        // A property of that name on another entry is not a resource.
        {"resource key on a non-resources entry", Value(Value::Dictionary{{"IOResourceMatch", Value("Built-In")}}), false,
         false},
        {"entry ID", Value(Value::Dictionary{{"IORegistryEntryID", Value(uint64_t{42})}}), true, false},
        {"class and name together",
         Value(Value::Dictionary{{"IOProviderClass", Value("IOHIDDevice")}, {"IONameMatch", Value("other")}}), false, false},
    };
    for (const auto &c : cases) {
        // The label is printed on failure, since the line number is the same for all rows.
        EXPECT_EQ(matches(c.matching, hid), c.hid) << c.what;
        EXPECT_EQ(matches(c.matching, resources), c.resources) << c.what;
    }
}

// An empty dictionary is valid and matches everything, so a malformed one must not be treated as
// if its bad key were absent: it would then match every entry.
TEST(MatchingTest, MalformedDictionariesMatchNothing) {
    const std::vector<std::string> classes{"IOService", "IORegistryEntry"};
    const Value::Dictionary props;
    // An IOService with no properties. The bare string "IOService" names its class and still must
    // not match, because it is not a dictionary.
    MatchView entry{1, "x", &classes, &props};
    // Each dictionary here has one key with an unusable value: a wrong type, an empty name list, a
    // list holding a number, or a negative entry ID.
    const Value bad[] = {
        Value("IOService"),
        Value(Value::Dictionary{{"IOProviderClass", Value(3)}}),
        Value(Value::Dictionary{{"IONameMatch", Value(Value::Array{})}}),
        Value(Value::Dictionary{{"IONameMatch", Value(Value::Array{Value(1)})}}),
        Value(Value::Dictionary{{"IOPropertyMatch", Value("x")}}),
        Value(Value::Dictionary{{"IOPropertyMatch", Value(Value::Array{Value(1)})}}),
        Value(Value::Dictionary{{"IOResourceMatch", Value(true)}}),
        Value(Value::Dictionary{{"IORegistryEntryID", Value(-1)}}),
    };
    for (const auto &m : bad) {
        // Both calls are checked because matches() has to reject bad input by itself, even when
        // the caller did not validate first.
        EXPECT_FALSE(isValidMatching(m)) << m.description();
        EXPECT_FALSE(matches(m, entry)) << m.description();
    }
}

}  // namespace
