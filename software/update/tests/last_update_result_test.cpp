// How a recorded "ota-result" becomes the last update's error.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/update/last_update_result.h"
#include "software/update/update_ipc.h"
#include "tests/support/test_support.h"

namespace {

using namespace software::update;

TEST(LastUpdateResultTest, OtaResultChains) {
    struct Case {
        const char *result;
        bool error;
        const char *domain;
        int64_t code;
        std::vector<int64_t> underlying;  // codes down the chain
    } cases[] = {
        {"success", false, "", 0, {}},
        {"SuCcEsS", false, "", 0, {}},
        {"crash", true, kUpdateErrorDomain, kUpdateErrorCrash, {}},
        {"PANIC", true, kUpdateErrorDomain, kUpdateErrorPanic, {}},
        {"ZUV 12;SVL 0;word", true, kStavelErrorDomain, 1106, {1106, 12}},
        {"word", true, kUpdateErrorDomain, 1106, {1106}},
        {"", true, kUpdateErrorDomain, 1106, {1106}},
        {"word;Other 5", true, "Other", 5, {5, 1106}},
        {"zuv 3", true, kUpdateErrorDomain, 3, {3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        const Value file(Value::Dictionary{{"ota-result", Value(c.result)}, {"ota-failure-reason", Value("why")}});
        auto error = last_update_error_from_result(file);
        ASSERT_EQ(bool(error), c.error);
        if (!error) continue;
        EXPECT_EQ(error->domain(), c.domain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), "OTA failed. Preserved reason: why");
        EXPECT_EQ(error->userInfo().at("ota-result"), Value(c.result));
        std::vector<int64_t> chain;
        for (auto e = error->underlying(); e; e = e->underlying()) chain.push_back(e->code());
        EXPECT_EQ(chain, c.underlying);
    }
    const auto first = last_update_error_from_result(Value(Value::Dictionary{{"ota-result", Value("ZUV 12;SVL 0;w")}}));
    EXPECT_EQ(first->underlying()->localizedDescription(), "SVL 0");
    EXPECT_EQ(first->underlying()->underlying()->domain(), kUpdateErrorDomain);
}

TEST(LastUpdateResultTest, ReadsTheRecordedFile) {
    corvel::testing::TempRoot root;
    EXPECT_FALSE(copy_last_update_error());
    const std::string path = root.resolve(kLastUpdateResultPath);
    ASSERT_TRUE(platform::paths::makeDirectories(std::filesystem::path(path).parent_path().string()));
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(Value::Dictionary{{"other", Value(1)}}),
                                                     platform::plist::Format::Xml));
    EXPECT_FALSE(copy_last_update_error());
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(Value::Dictionary{{"ota-result", Value("panic")}}),
                                                     platform::plist::Format::Xml));
    auto error = copy_last_update_error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kUpdateErrorPanic);
    EXPECT_EQ(error->localizedDescription(), "OTA failed. Preserved reason: (null)");
}

}  // namespace
