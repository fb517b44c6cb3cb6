// The kit's device records and its controller against a loopback server:
// what a context sends, and every way an answer can go.

#include "platform/authkit/authentication.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "platform/value/plist.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace platform::authkit {
namespace {

using corvel::testing::HttpAnswer;

TEST(DeviceRecordTest, RoundTripsAndRejectsWhatIsNotARecord) {
    DeviceRecord d;
    d.serverFriendlyDescription = "<Phone>";
    d.linkType = 2;
    auto data = d.serializedData();
    ASSERT_TRUE(data);
    EXPECT_EQ(DeviceRecord::fromSerializedData(*data), d);
    EXPECT_FALSE(DeviceRecord::fromSerializedData(Bytes{'x', 'y'}));
    EXPECT_FALSE(DeviceRecord::fromValue(Value(Value::Dictionary{{"linkType", Value("2")}})));
    corvel::testing::TempRoot root;
    EXPECT_TRUE(DeviceRecord::currentDevice().uniqueDeviceIdentifier);
}

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { AuthenticationController::setServerURL(server_.url("/auth")); }
    void TearDown() override {
        AuthenticationController::setServerURL(std::nullopt);
        AuthenticationController::setAttestationSourceForTesting(std::nullopt);
    }
    std::pair<std::optional<Value::Dictionary>, Error> run(const AuthenticationContext &context) {
        struct Out {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<std::pair<std::optional<Value::Dictionary>, Error>> result;
        };
        auto out = std::make_shared<Out>();
        AuthenticationController().authenticateWithContextCompletion(
            context, [out](std::optional<Value::Dictionary> results, const Error &error) {
                std::lock_guard lock(out->mutex);
                out->result.emplace(std::move(results), error);
                out->cv.notify_all();
            });
        std::unique_lock lock(out->mutex);
        EXPECT_TRUE(out->cv.wait_for(lock, std::chrono::seconds(30), [&] { return out->result.has_value(); }));
        return out->result.value_or(std::make_pair(std::nullopt, Error("timed out", 0)));
    }
    void answer(const Value &v) {
        HttpAnswer a;
        a.body = *plist::serialize(v, plist::Format::Binary);
        server_.route("/auth", a);
    }
    Value sent() {
        auto requests = server_.requests();
        return requests.empty() ? Value() : plist::parse(requests.back().body).value_or(Value());
    }

    corvel::testing::TempRoot root_;
    corvel::testing::HttpTestServer server_;
};

TEST_F(ControllerTest, AnswersBecomeResultsOrErrors) {
    AuthenticationContext context;
    context.username = "a@example.com";
    context.password = "canary";
    context.isProxyingForApp = true;
    context.serviceIdentifiers = {"s1"};
    answer(Value(Value::Dictionary{{"status", Value(int64_t(0))},
                                   {"pet", Value("P")},
                                   {"service-tokens", Value(Value::Dictionary{{"s1", Value("T")}, {"s2", Value(int64_t(3))}})}}));
    auto [results, error] = run(context);
    ASSERT_TRUE(results) << error.description();
    EXPECT_EQ(results->at(kAuthenticationPasswordKey), Value("P"));
    EXPECT_EQ(results->at(kAuthenticationServiceTokensKey), Value(Value::Dictionary{{"s1", Value("T")}}));
    const Value body = sent();
    EXPECT_EQ(*body.get("password"), Value("canary"));
    EXPECT_TRUE(body.get("proxied")->boolValue());
    EXPECT_FALSE(body.get("companion-device"));
    EXPECT_EQ(context.description().find("canary"), std::string::npos);

    struct Case {
        const char *name;
        HttpAnswer answer;
        int64_t code;
    };
    HttpAnswer refused;
    refused.body = *plist::serialize(
        Value(Value::Dictionary{{"status", Value(int64_t(-5))}, {"status-message", Value("nope")}}), plist::Format::Binary);
    const Case cases[] = {
        {"refused", refused, kAuthenticationErrorRefused},
        {"not a property list", HttpAnswer::text(200, "hello"), kAuthenticationErrorBadAnswer},
        {"a server error", HttpAnswer::text(500, "down"), kAuthenticationErrorBadAnswer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_.route("/auth", c.answer);
        auto [none, failure] = run(context);
        EXPECT_FALSE(none);
        EXPECT_EQ(failure.domain(), kAuthenticationErrorDomain);
        EXPECT_EQ(failure.code(), c.code);
    }
    server_.route("/auth", refused);
    auto [none, failure] = run(context);
    ASSERT_TRUE(failure.userInfo().count("status"));
    EXPECT_EQ(failure.userInfo().at("status"), Value(int64_t(-5)));
    EXPECT_EQ(failure.localizedDescription(), "nope");

    AuthenticationController::setServerURL(std::nullopt);
    auto [unset, noServer] = run(context);
    EXPECT_EQ(noServer.code(), kAuthenticationErrorNoServer) << "no settings file under the root";
}

TEST_F(ControllerTest, ServiceTypeDesiredTokensTheAlternateIdentifierAndACancel) {
    AuthenticationContext context;
    context.username = "a@example.com";
    answer(Value(Value::Dictionary{{"status", Value(int64_t(0))}, {"altDSID", Value("alt-1")}}));
    auto [plain, plainError] = run(context);
    ASSERT_TRUE(plain) << plainError.description();
    EXPECT_EQ(plain->at(kAuthenticationAlternateDSIDKey), Value("alt-1"));
    EXPECT_FALSE(sent().get("service-type"));
    EXPECT_FALSE(sent().get("desired-tokens"));

    context.serviceType = 1;
    context.desiredInternalTokens = std::vector<std::string>{"pet"};
    answer(Value(Value::Dictionary{{"status", Value(int64_t(-7003))}}));
    auto [none, cancelled] = run(context);
    EXPECT_FALSE(none);
    EXPECT_EQ(cancelled.code(), kAuthenticationErrorUserCancelled);
    EXPECT_EQ(*sent().get("service-type"), Value(int64_t(1)));
    EXPECT_EQ(*sent().get("desired-tokens"), Value(Value::Array{Value("pet")}));
}

TEST_F(ControllerTest, AttestationIsAskedOnlyForACompanion) {
    int asked = 0;
    AuthenticationController::setAttestationSourceForTesting([&asked](const DeviceRecord &companion) {
        ++asked;
        EXPECT_EQ(companion.linkType, 2);
        return std::optional<Bytes>(Bytes{'a'});
    });
    answer(Value(Value::Dictionary{{"status", Value(int64_t(0))}}));
    AuthenticationContext context;
    context.username = "a@example.com";
    run(context);
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(sent().get("companion-attestation"));
    context.companionDevice = DeviceRecord{std::string("<Phone>"), std::nullopt, 2};
    run(context);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(*sent().get("companion-attestation"), Value(Bytes{'a'}));
    EXPECT_EQ(*sent().get("companion-device")->get("linkType"), Value(int64_t(2)));
}

}  // namespace
}  // namespace platform::authkit
