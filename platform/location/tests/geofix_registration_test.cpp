// The location daemon's registration service as its control's clients see
// it: a wake that cannot be sent is refused, never counted as a wake of no
// agent.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/location/geofix_registration.h"
#include "tests/support/test_support.h"

namespace platform::location {
namespace {

using namespace std::chrono_literals;

class GeofixRegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{self, {{kGeofixControlEntitlement, Value(true)}}}}));
        auto listener = ipc::Listener::create(kGeofixRegistrationService, nullptr);
        ASSERT_TRUE(listener);
        server_ = GeofixRegistrationServer::createWithListener(listener, nullptr);
        ASSERT_TRUE(server_);
    }
    void TearDown() override {
        if (server_) server_->cancel();
    }
    // The daemon's answer to one control request, as the control tool gets
    // it: null for a refusal, whose reason is printed after the tool's name.
    Value control(const Value &request) { return ipc::requestOnce(kTool, kGeofixRegistrationService, request, 10s); }

    static constexpr const char *kTool = "geofix test";

    corvel::testing::TempRoot root_;
    std::shared_ptr<GeofixRegistrationServer> server_;
};

TEST_F(GeofixRegistrationTest, AWakeOfANamedClientAnswersTheAgentsTold) {
    const Value reply = control(Value::Dictionary{{"request", Value("wake")}, {"client", Value("com.ovrin.test.walker")}});
    ASSERT_TRUE(reply.isDictionary()) << reply.description();
    EXPECT_FALSE(reply.get("error")) << reply.description();
    ASSERT_TRUE(reply.get("agents"));
    EXPECT_EQ(reply.get("agents")->intValue(), 0);
}

// A name the wake message cannot carry (not UTF-8) reaches no agent: the
// control says so instead of answering a wake of none.
TEST_F(GeofixRegistrationTest, AWakeWhoseMessageCannotBeMadeIsRefused) {
    ::testing::internal::CaptureStderr();
    const Value reply =
        control(Value::Dictionary{{"request", Value("wake")}, {"client", Value(std::string("caf\xc3\xa9 \xff\xfe"))}});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reply.isNull()) << reply.description();
    // A refusal with its reason, not a missing answer.
    const std::string prefix = std::string(kTool) + ": ";
    const size_t at = said.find(prefix);
    ASSERT_NE(at, std::string::npos) << said;
    const std::string reason = said.substr(at + prefix.size(), said.find('\n', at) - at - prefix.size());
    EXPECT_FALSE(reason.empty()) << said;
    EXPECT_EQ(reason.rfind("no answer from", 0), std::string::npos) << said;
}

}  // namespace
}  // namespace platform::location
