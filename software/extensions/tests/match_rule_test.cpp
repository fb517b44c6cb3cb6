#include <gtest/gtest.h>

#include <cmath>

#include "platform/log/log.h"
#include "software/extensions/exd_plugin.h"
#include "software/extensions/tests/exd_fixture.h"

namespace software {
namespace {

using platform::Value;
using Dictionary = Value::Dictionary;
using Array = Value::Array;

std::shared_ptr<EXDPlugIn> ruleSubject(int64_t election, bool withContainingApp = true) {
    auto data = test::lsData({{"QFExtensionVersion", Value("2.10")},
                              {"Types", Value(Array{Value("com.ovrin.text"), Value("com.ovrin.jpeg")})},
                              {"Empty", Value("")},
                              {"Off", Value(false)},
                              {"Count", Value(3)}},
                             {}, {{"TopLevel", Value("top")}});
    data.entitlements = Dictionary{{"com.ovrin.granted", Value("any")}, {"com.ovrin.denied", Value(false)}};
    if (!withContainingApp) {
        data.containingBundleURL.reset();
        data.bundleURL = "/System/Library/PlugIns/W.appex";
    }
    auto record = EXDPlugIn::createWithLSData(data);
    record->setAnnotationLookup([election](const EXDPlugIn &) -> std::optional<Dictionary> {
        if (election < 0 && election != -1) return std::nullopt;
        return Dictionary{{"election", Value(election)}};
    });
    return record;
}

TEST(MatchRuleTest, TableOfKeysAndPatterns) {
    struct Case {
        const char *name;
        std::string key;
        Value pattern;
        bool matches;
    } cases[] = {
        {"numeric order: 2.10 >= 2.10", "QFExtensionVersion", Value(">=2.10"), true},
        {"numeric order: 2.10 >= 2.9", "QFExtensionVersion", Value(">=2.9"), true},
        {"numeric order: 2.10 > 2.9", "QFExtensionVersion", Value(">2.9"), true},
        {"numeric order: 2.10 < 2.9 is false", "QFExtensionVersion", Value("<2.9"), false},
        {"<= equal", "QFExtensionVersion", Value("<=2.10"), true},
        {"= equal", "QFExtensionVersion", Value("=2.10"), true},
        {"no operator is equality", "QFExtensionVersion", Value("2.10"), true},
        {"no operator differs", "QFExtensionVersion", Value("2.1"), false},
        {"<> with empty operand, non-empty value", "QFExtensionVersion", Value("<>"), true},
        {"<> with empty operand, empty value", "Empty", Value("<>"), false},
        {"<> other", "QFExtensionVersion", Value("<>2.10"), false},
        {"array of patterns, one matches", "QFExtensionVersion", Value(Array{Value("1"), Value(">=2")}), true},
        {"array pattern element not a string", "QFExtensionVersion", Value(Array{Value(2)}), false},
        {"UT-CONFORMS over an array value", "Types", Value("?UT-CONFORMS:com.ovrin.image"), true},
        {"UT-CONFORMS none conforms", "Types", Value("?UT-CONFORMS:com.ovrin.movie"), false},
        {"UT-IS: operand conforms to value", "Types", Value("?UT-IS:com.ovrin.utf8-plain-text"), true},
        {"unknown ? operator", "QFExtensionVersion", Value("?REGEX:.*"), false},
        {"true pattern, present", "Count", Value(true), true},
        {"number 1 pattern, present", "Count", Value(1), true},
        {"true pattern, false value", "Off", Value(true), false},
        {"false pattern, false value", "Off", Value(false), true},
        {"false pattern, absent", "Missing", Value(false), true},
        {"number 0 pattern, absent", "Missing", Value(0), true},
        {"string pattern, absent", "Missing", Value("x"), false},
        {"number value with string pattern", "Count", Value("3"), false},
        {"top-level Info value", "TopLevel", Value("top"), true},
        {"identifier", "QFExtensionIdentifier", Value("com.ovrin.host.widget"), true},
        {"uuid upper case", "com.ovrin.uuid", Value("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), true},
        {"entitlement present", "ENTITLEMENT:com.ovrin.granted", Value(true), true},
        {"entitlement false", "ENTITLEMENT:com.ovrin.denied", Value(true), false},
        {"entitlement never falls back to attributes", "ENTITLEMENT:QFExtensionVersion", Value(true), false},
        {"containing app path", "QFExtensionContainingApp", Value("/Apps/Host.app"), true},
        {"dictionary pattern", "QFExtensionVersion", Value(Dictionary{{"x", Value(1)}}), false},
    };
    auto subject = ruleSubject(1);
    for (const Case &c : cases) EXPECT_EQ(subject->matchKeyPattern(c.key, c.pattern), c.matches) << c.name;
}

TEST(MatchRuleTest, UnknownOperatorIsLogged) {
    platform::log::MemorySink sink;
    EXPECT_FALSE(ruleSubject(1)->matchKeyPattern("QFExtensionVersion", Value("?REGEX:.*")));
    EXPECT_TRUE(sink.contains("unrecognized match operator:?REGEX:.*"));
}

TEST(MatchRuleTest, ElectionIsReducedToItsLowEightBits) {
    struct Case {
        int64_t stored;
        const char *pattern;
        bool matches;
    } cases[] = {
        {1, "=1", true}, {257, "=1", true}, {2, "=1", false}, {-1, "255", true}, {-1, "=1", false},
        {-2 /* no annotation */, "=0", true}, {0, "0", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ruleSubject(c.stored)->matchKeyPattern("QFUserElection", Value(c.pattern)), c.matches)
            << c.stored << " " << c.pattern;
    EXPECT_EQ(EXDReducedElection(-1), 255);
}

TEST(MatchRuleTest, AnElectionOfAnyNumberIsMatchedByItsIntegerValue) {
    struct Case {
        Value stored;
        const char *pattern;
        bool matches;
    } cases[] = {
        {Value(1.0), "=1", true}, {Value(1.9), "1", true}, {Value(257.0), "=1", true}, {Value(-1.0), "255", true},
        {Value(UINT64_MAX), "255", true}, {Value(std::nan("")), "=0", true}, {Value(1e300), "255", true},
    };
    for (const Case &c : cases) {
        auto subject = ruleSubject(0);
        subject->setAnnotationLookup([stored = c.stored](const EXDPlugIn &) -> std::optional<Dictionary> {
            return Dictionary{{"election", stored}};
        });
        EXPECT_EQ(subject->matchKeyPattern("QFUserElection", Value(c.pattern)), c.matches)
            << c.stored.description() << " " << c.pattern;
    }
}

TEST(MatchRuleTest, ContainingAppKeyWithoutAppNeverMatches) {
    auto subject = ruleSubject(1, false);
    ASSERT_TRUE(subject);
    EXPECT_FALSE(subject->matchKeyPattern("QFExtensionContainingApp", Value(false)));
    EXPECT_FALSE(subject->matchKeyPattern("QFExtensionContainingApp", Value("<>")));
}

TEST(MatchRuleTest, DictionaryMatchesWhenEveryEntryDoes) {
    auto subject = ruleSubject(1);
    EXPECT_TRUE(subject->match(nullptr));
    Value empty = Value::dictionary();
    EXPECT_TRUE(subject->match(&empty));
    Value both(Dictionary{{"QFExtensionIdentifier", Value("com.ovrin.host.widget")}, {"QFUserElection", Value("=1")}});
    EXPECT_TRUE(subject->match(&both));
    both.set("QFExtensionVersion", Value("<2"));
    EXPECT_FALSE(subject->match(&both));
}

TEST(MatchRuleTest, HostAdmission) {
    auto data = test::lsData({}, {{kEXDHostEntitlementKey, Value("com.ovrin.may-host")}});
    auto record = EXDPlugIn::createWithLSData(data);
    struct Case {
        const char *name;
        std::optional<Dictionary> client;
        std::optional<std::string> reason;
    } cases[] = {
        {"holds the host entitlement", Dictionary{{"com.ovrin.may-host", Value(true)}}, std::nullopt},
        {"a string counts", Dictionary{{"com.ovrin.may-host", Value("yes")}}, std::nullopt},
        {"false does not count", Dictionary{{"com.ovrin.may-host", Value(false)}},
         "the host does not have the \"com.ovrin.may-host\" entitlement"},
        {"lacks it", Dictionary{}, "the host does not have the \"com.ovrin.may-host\" entitlement"},
        {"unreadable entitlements", std::nullopt, "the host does not have the \"com.ovrin.may-host\" entitlement"},
        {"restriction of another type", Dictionary{{kEXDAllowedPlugInsEntitlement, Value(Array{})}, {"com.ovrin.may-host", Value(true)}},
         "invalid host restriction entitlement"},
        {"restriction not matched",
         Dictionary{{kEXDAllowedPlugInsEntitlement, Value(Dictionary{{"QFExtensionIdentifier", Value("other")}})},
                    {"com.ovrin.may-host", Value(true)}},
         "the host's plug-in entitlement does not allow this plug-in"},
        {"restriction matched",
         Dictionary{{kEXDAllowedPlugInsEntitlement, Value(Dictionary{{"QFExtensionIdentifier", Value("com.ovrin.host.widget")}})},
                    {"com.ovrin.may-host", Value(true)}},
         std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(record->allowForClient(c.client ? &*c.client : nullptr), c.reason) << c.name;
}

}  // namespace
}  // namespace software
