// The cookie store's reading of folded Set-Cookie fields, registration
// answers and device provisioning's statuses and file.

#include "platform/accounts/cloud_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>

#include "platform/accounts/account_store.h"

#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace platform::accounts {
namespace {

TEST(CookieStoreTest, FoldedFieldsReplacementsAndRemovals) {
    CookieStore store;
    // The comma inside the Expires date must not split the field, while the one before "b=2" must.
    // Path, Expires and HttpOnly are attributes and make no cookies; "=x" has no name and "junk"
    // no equals sign, so both are dropped.
    store.setCookiesFromHeader("a=1; Path=/; Expires=Wed, 21 Oct 2037 07:28:00 GMT, b=2; HttpOnly, =x, junk", "h");
    store.setCookiesFromHeader("c=3", "other");
    EXPECT_EQ(store.cookies(), (std::vector<Cookie>{{"a", "1", "h"}, {"b", "2", "h"}, {"c", "3", "other"}}));
    // A replaced cookie moves to the end, which is why "a" now follows "c"; an empty value removes
    // the cookie, here "b".
    store.setCookiesFromHeader("a=9, b=", "h");
    EXPECT_EQ(store.cookies(), (std::vector<Cookie>{{"c", "3", "other"}, {"a", "9", "h"}}));
    EXPECT_EQ(CookieStore::requestHeaderFieldsWithCookies(store.cookies()),
              (Value::Dictionary{{"Cookie", Value("c=3; a=9")}}));
    // Without cookies there is no Cookie field at all, not an empty one.
    EXPECT_TRUE(CookieStore::requestHeaderFieldsWithCookies({}).empty());
}

TEST(CloudRegistrationTest, AnswersAndTheirErrors) {
    EXPECT_FALSE(CloudRegistrationResponse::fromValue(Value("x")));
    // The status has to be a number: the string "0" is not converted, and the answer is rejected.
    EXPECT_FALSE(CloudRegistrationResponse::fromValue(Value(Value::Dictionary{{"status", Value("0")}})));
    auto ok = CloudRegistrationResponse::fromValue(
        Value(Value::Dictionary{{"status", Value(int64_t(0))}, {"qsa-action", Value(kQSAActionSynchronize)}}));
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->error);
    EXPECT_EQ(ok->qsaAction, kQSAActionSynchronize);
    auto refused = CloudRegistrationResponse::fromValue(
        Value(Value::Dictionary{{"status", Value(int64_t(-22406))}, {"status-message", Value("2FA")}}));
    // A refusal still parses as a response; the error sits inside it and keeps the server's own
    // status in its user info.
    ASSERT_TRUE(refused && refused->error);
    EXPECT_EQ(refused->error->userInfo().at(kErrorDetailProtocolError), Value(int64_t(-22406)));
    EXPECT_EQ(refused->error->localizedDescription(), "2FA");

    // No settings file under the root: nothing is sent.
    corvel::testing::TempRoot root;
    struct Out {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Error> error;
    };
    // Shared with the handler, so that an answer arriving after the wait below has timed out still
    // finds its mutex alive.
    auto out = std::make_shared<Out>();
    registerCloudAccountWithQSA(AccountStore(), Account(), {}, [out](std::optional<CloudRegistrationResponse> r, const Error &e) {
        EXPECT_FALSE(r);
        std::lock_guard lock(out->mutex);
        out->error = e;
        out->cv.notify_all();
    });
    std::unique_lock lock(out->mutex);
    // The predicate covers a handler that ran before the wait began, whose notification nobody
    // heard.
    ASSERT_TRUE(out->cv.wait_for(lock, std::chrono::seconds(30), [&] { return out->error.has_value(); }));
    EXPECT_EQ(out->error->code(), kCloudSetupErrorNoServer);
}

TEST(DeviceProvisioningTest, StatusesAndTheOwnerOnlyFile) {
    corvel::testing::TempRoot root;
    DeviceProvisioning p("Q-1");
    EXPECT_EQ(p.synchronizeProvisioningWithData({1}), kProvisioningErrorNotProvisioned);
    EXPECT_EQ(p.provisionDeviceWithData({}), kProvisioningErrorNoData);
    // An empty identifier gives the same status as empty data.
    EXPECT_EQ(DeviceProvisioning("").provisionDeviceWithData({1}), kProvisioningErrorNoData);
    EXPECT_FALSE(p.provisioningInformation().count("provisioning-digest"));
    ASSERT_EQ(p.provisionDeviceWithData({1, 2}), 0);
    EXPECT_TRUE(p.isProvisioned());
    // Provisioning belongs to one identifier: "Q-2" is untouched by what "Q-1" stored.
    EXPECT_FALSE(DeviceProvisioning("Q-2").isProvisioned());
    const auto info = p.provisioningInformation();
    EXPECT_EQ(info.at("qvid"), Value("Q-1"));
    EXPECT_TRUE(info.count("provisioning-digest"));
    EXPECT_EQ(p.synchronizeProvisioningWithData({3}), 0);
    // The identifier is the same, so the difference shows that synchronizing changed the stored
    // data.
    EXPECT_NE(p.provisioningInformation(), info);
    for (const auto &entry : std::filesystem::directory_iterator(paths::resolve(kProvisioningFolder))) {
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        // The mask leaves out the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(p.eraseProvisioning(), 0);
    EXPECT_FALSE(p.isProvisioned());
}

}  // namespace
}  // namespace platform::accounts
