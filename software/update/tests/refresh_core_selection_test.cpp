// The refresh core the locator takes: the query's predicate and the best of
// its results.

#include <gtest/gtest.h>

#include <cmath>

#include "software/update/refresh_core_selection.h"
#include "software/update/update_ipc.h"

namespace {

using namespace software::update;
using platform::Value;

// Builds one query result. A null mastered leaves that key out, and devices counts only when
// listsDevices is set, because an asset without the key is a generic one that suits any device,
// which is not the same as one with a list.
RefreshCoreAsset asset(int64_t content, const char *mastered, int state, std::vector<const char *> devices = {},
                       bool listsDevices = false) {
    RefreshCoreAsset a;
    a.attributes[kAssetContentVersionKey] = Value(content);
    if (mastered) a.attributes[kAssetMasteredVersionKey] = Value(mastered);
    if (listsDevices) {
        Value list = Value::array();
        for (const char *d : devices) list.push(Value(d));
        a.attributes[kAssetSupportedDevicesKey] = list;
    }
    a.state = state;
    return a;
}

// Replaces the content version with a value of any type, for the cases where it is not a number.
RefreshCoreAsset withContent(RefreshCoreAsset a, Value content) {
    a.attributes[kAssetContentVersionKey] = std::move(content);
    return a;
}

// Each case is asked for "Watch5,1" and expects an index into its own list. With states 2, 1 and 4
// at equal versions the answer is index 1, the installed one. A device match outranks even that: a
// generic installed asset loses to one in state 2 that lists this device.
TEST(RefreshCoreSelectionTest, TheBestAssetOfTheResults) {
    struct Case {
        const char *name;
        std::vector<RefreshCoreAsset> assets;
        std::optional<size_t> best;
    } cases[] = {
        {"mastered 10 over 9, as numbers", {asset(3, "10", 1), asset(3, "9", 1)}, 0},
        // The query leaves such assets out; among results the newest decides the version.
        {"other devices never, even newest",
         {asset(9, "1", 1, {"Watch9,9"}, true), asset(3, "1", 1)}, std::nullopt},
        {"installed over downloading", {asset(3, "1", 2), asset(3, "1", 1), asset(3, "1", 4)}, 1},
        {"this device's over a generic one", {asset(3, "1", 1), asset(3, "1", 2, {"Watch5,1"}, true)}, 1},
        {"an older content version is left out", {asset(2, nullptr, 1, {"Watch5,1"}, true), asset(3, nullptr, 0)}, 1},
        {"nothing for this device", {asset(3, "1", 1, {"Watch9,9"}, true)}, std::nullopt},
        {"no results", {}, std::nullopt},
        {"a content version that is no number is below every other",
         {asset(3, "1", 1), withContent(asset(0, "1", 1), Value("nan")), withContent(asset(0, "1", 1), Value(std::nan("")))},
         0},
        {"a mastered version that is no number is below every other",
         {asset(3, "2", 1), asset(3, "nan", 1)}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<platform::Error> error;
        EXPECT_EQ(best_refresh_core(c.assets, "Watch5,1", &error), c.best);
        // The error is looked at only when nothing was chosen; then it must be set, also for an
        // empty list.
        if (c.best) continue;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kUpdateErrorAsset);
        EXPECT_EQ(error->localizedDescription(), "No matching refresh cores found");
    }
}

// The compatibility version has to be present and equal to 7, so an empty dictionary fails. The
// device list is optional: without it the asset matches, with it the list must name this device.
TEST(RefreshCoreSelectionTest, TheQueryWantsVersion7AndThisDeviceOrNone) {
    const Value mine(Value::Array{Value("Watch5,1")});
    const Value others(Value::Array{Value("Watch9,9")});
    struct Case {
        Value::Dictionary attributes;
        bool matches;
    } cases[] = {
        {{{kAssetCompatibilityVersionKey, Value(int64_t(7))}}, true},
        {{{kAssetCompatibilityVersionKey, Value(int64_t(7))}, {kAssetSupportedDevicesKey, mine}}, true},
        {{{kAssetCompatibilityVersionKey, Value(int64_t(7))}, {kAssetSupportedDevicesKey, others}}, false},
        {{{kAssetCompatibilityVersionKey, Value(int64_t(6))}}, false},
        {{}, false},
    };
    for (const auto &c : cases) EXPECT_EQ(refresh_core_query_matches(c.attributes, "Watch5,1"), c.matches);
}

}  // namespace
