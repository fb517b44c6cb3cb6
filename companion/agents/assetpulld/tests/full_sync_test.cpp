// What a full sync takes: the tag rule, the icons in app and variant order,
// and the relay's size limit, past which icons are left out instead of the
// whole response failing to go.

#include <gtest/gtest.h>

#include <map>

#include "companion/agents/assetpulld/trg_full_sync_response_operation.h"

namespace companion {
namespace {

using platform::Bytes;
using platform::Value;

TEST(TRGShowsInFullSync, HiddenAppsStayOutUnlessShownInDockSettings) {
    auto tags = [](std::vector<std::string> t) {
        Value a = Value::array();
        for (auto &s : t) a.push(Value(s));
        return a;
    };
    struct Case {
        const char *name;
        // nullopt becomes a null pointer in the call below, which is a different input from the
        // empty array in the last row.
        std::optional<Value> tags;
        bool shows;
    };
    const std::vector<Case> cases = {
        {"no tags", std::nullopt, true},
        {"not an array", Value("hidden"), true},
        {"other tags", tags({"watch", "fitness"}), true},
        {"hidden", tags({"watch", "hidden"}), false},
        {"hidden but in dock settings", tags({"showInDockSettings", "hidden"}), true},
        {"empty", tags({}), true},
    };
    // The bare string "hidden" does not hide an app, since only an array counts as tags. With both
    // tags present, showInDockSettings wins.
    for (const auto &c : cases) EXPECT_EQ(TRGShowsInFullSync(c.tags ? &*c.tags : nullptr), c.shows) << c.name;
}

TEST(TRGFullSyncResponseOperation, IconsInAppAndVariantOrderWithoutTheMissingOnes) {
    auto source = [](const std::string &id, int32_t variant) -> std::optional<Bytes> {
        // One of the four pairs has no icon. It is left out without ending the sync or leaving a
        // gap.
        if (id == "b" && variant == 40) return std::nullopt;
        return Bytes{uint8_t(id[0]), uint8_t(variant)};
    };
    // The limit of 1 << 20 bytes is far above these few icons, so only the source decides what is
    // missing. The order is a/38, a/40, b/38: the variants run inside each app.
    auto r = TRGFullSyncResponseOperation::responseForBundleIDsVariants({"a", "b"}, {38, 40}, 1 << 20, source);
    ASSERT_EQ(r->iconsCount(), 3u);
    EXPECT_EQ(r->iconsAtIndex(0)->bundleID(), "a");
    EXPECT_EQ(r->iconsAtIndex(1)->iconVariant(), 40);
    EXPECT_EQ(r->iconsAtIndex(2)->bundleID(), "b");
    EXPECT_EQ(r->iconsAtIndex(2)->iconVariant(), 38);
    // With no variants there is still a response object, only without icons.
    EXPECT_EQ(TRGFullSyncResponseOperation::responseForBundleIDsVariants({"a"}, {}, 1 << 20, source)->iconsCount(), 0u);
}

TEST(TRGFullSyncResponseOperation, StopsAddingIconsAtTheSizeLimit) {
    // The IDs are equally long and the data always 1000 bytes, so each icon adds the same size:
    // 1020 bytes of its own and 3 for its tag and length, 1023 in all.
    auto source = [](const std::string &, int32_t) -> std::optional<Bytes> { return Bytes(1000, 0xab); };
    const std::vector<std::string> ids = {"com.example.a", "com.example.b", "com.example.c"};
    const std::vector<int32_t> variants = {38, 39, 40};
    auto whole = TRGFullSyncResponseOperation::responseForBundleIDsVariants(ids, variants, 1 << 20, source);
    ASSERT_EQ(whole->iconsCount(), 9u);
    const size_t all = static_cast<const platform::protobuf::Message &>(*whole).data().size();
    // Nine icons make 9207 bytes. One byte less leaves room for eight (8184), half of it, 4603,
    // for four (4092), and 100 for none. A limit equal to the full size must still let all nine
    // in.
    for (size_t limit : {all, all - 1, all / 2, size_t(100)}) {
        auto r = TRGFullSyncResponseOperation::responseForBundleIDsVariants(ids, variants, limit, source);
        EXPECT_LE(static_cast<const platform::protobuf::Message &>(*r).data().size(), limit) << limit;
        EXPECT_EQ(r->iconsCount(), limit == all ? 9u : limit == all - 1 ? 8u : limit == 100 ? 0u : 4u) << limit;
    }
}

}  // namespace
}  // namespace companion
