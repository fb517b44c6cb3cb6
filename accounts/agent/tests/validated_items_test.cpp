#include "accounts/agent/validated_items.h"

#include <gtest/gtest.h>

#include "accounts/agent/agent_services.h"
#include "platform/dispatch/clock.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace accounts {
namespace {

using platform::Value;
using namespace std::chrono_literals;

class ValidatedItemsTest : public ::testing::Test {
  protected:
    void SetUp() override { __OvrinIDDBRemoveValidatedItemsForTesting(); }
    void TearDown() override { __OvrinIDDBRemoveValidatedItemsForTesting(); }

    static Value item(const char *kind, Value value, std::optional<double> interval = std::nullopt) {
        Value::Dictionary d{{"matched", Value(kind)}, {"value", std::move(value)}};
        if (interval) d["ValidInterval"] = Value(*interval);
        return Value(d);
    }
    static size_t found(const Value::Dictionary &request) {
        auto result = __OvrinIDDBCopyValidatedItems(&request);
        return result ? result->size() : 0;
    }
    void store(Value::Array items) { ASSERT_TRUE(__OvrinIDDBStoreValidatedItems(&items)); }

    corvel::testing::TempRoot root;
    std::unique_ptr<platform::dispatch::TestClock> clock = platform::dispatch::TestClock::install();
    const Value::Dictionary certAbc{{"cert", Value(Value::Array{Value("abc")})}};
};

TEST_F(ValidatedItemsTest, ItemsLastTheirInterval) {
    store({item("cert", Value("abc")), item("mail", Value("m"), 0.0)});
    Value::Dictionary mail{{"mail", Value(Value::Array{Value("m")})}};
    EXPECT_EQ(found(mail), 1u);
    clock->setCurrentDate(clock->date() + 1s);
    EXPECT_EQ(found(mail), 0u) << "an interval of 0 holds within its second only";

    clock->setCurrentDate(clock->date() + 13 * 24h);
    auto result = __OvrinIDDBCopyValidatedItems(&certAbc);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->front().get("ValidDate")->isDate());
    clock->setCurrentDate(clock->date() + 2 * 24h);
    EXPECT_EQ(found(certAbc), 0u);
}

TEST_F(ValidatedItemsTest, ItemsWithoutBothTextsOrBadRequestsFindNothing) {
    store({item("cert", Value(7)), Value("stray"), Value(Value::Dictionary{{"value", Value("x")}})});
    EXPECT_EQ(__OvrinIDDBValidatedItemsCount(), 0u);
    store({item("cert", Value("abc"))});
    EXPECT_EQ(found({{"cert", Value("abc")}}), 0u);
    EXPECT_EQ(found({{"cert", Value(Value::Array{Value(1), Value("abc"), Value("abc")})}}), 2u)
        << "non-texts skipped, a repeated value found twice";
    EXPECT_FALSE(__OvrinIDDBCopyValidatedItems(nullptr));
}

TEST_F(ValidatedItemsTest, StoringAgainKeepsTheNewer) {
    store({item("cert", Value("abc"), 100.0)});
    clock->setCurrentDate(clock->date() + 60s);
    store({item("cert", Value("abc"), 100.0)});
    EXPECT_EQ(__OvrinIDDBValidatedItemsCount(), 1u);
    clock->setCurrentDate(clock->date() + 60s);
    EXPECT_EQ(found(certAbc), 1u) << "valid from the second store";
}

TEST_F(ValidatedItemsTest, ExpiredRecordsGoAndTheOldestMakeRoom) {
    ASSERT_TRUE(platform::prefs::setValue(kOvrinIDAuthPrefsDomain, kOvrinIDValidatedItemsLimitKey, Value(2)));
    store({item("cert", Value("short"), 10.0)});
    clock->setCurrentDate(clock->date() + 20s);
    store({item("cert", Value("a"))});
    EXPECT_EQ(__OvrinIDDBValidatedItemsCount(), 1u) << "the expired record was dropped";
    clock->setCurrentDate(clock->date() + 1s);
    store({item("cert", Value("b")), item("cert", Value("c"))});
    EXPECT_EQ(__OvrinIDDBValidatedItemsCount(), 2u);
    EXPECT_EQ(found({{"cert", Value(Value::Array{Value("a")})}}), 0u) << "the oldest went first";
    EXPECT_EQ(found({{"cert", Value(Value::Array{Value("b"), Value("c")})}}), 2u);
}

}  // namespace
}  // namespace accounts
