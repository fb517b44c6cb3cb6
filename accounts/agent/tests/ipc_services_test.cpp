// The authentication service's command dispatch, called as the listener
// calls it: the rights each command needs.

#include "accounts/agent/ipc_services.h"

#include <gtest/gtest.h>

#include "accounts/agent/account_db.h"
#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

using namespace accounts;
using platform::Value;

class IPCServicesTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::log::setStderrEnabled(false); }
    // The status report loads the account database, which saves and arms
    // its synchronisation: both end here, in the case's own root.
    void TearDown() override {
        __OvrinIDDBFlush();
        __OvrinIDDBUnloadForTesting();
        platform::log::setStderrEnabled(true);
    }

    static Value request(int64_t command, Value::Dictionary options) {
        platform::Bytes context(16, 0);
        context[8] = 1;
        return Value(Value::Dictionary{{"command", Value(command)},
                                       {"options", Value(std::move(options))},
                                       {platform::ipc::kReplyContextKey, Value(context)}});
    }
    static AgentClient client(bool administrator) {
        return AgentClient{1, [administrator](std::string_view entitlement) {
                               return entitlement == kAuthenticationClientEntitlement ||
                                      (administrator && entitlement == kAgentAdministrationEntitlement);
                           },
                           {}};
    }
    // The administrator's terminating report is run by the agent's own
    // end-to-end test, where ending the process is what it checks.

    corvel::testing::TempRoot root_;
};

TEST_F(IPCServicesTest, TheStatusReportsTerminateOptionNeedsTheAdministrationEntitlement) {
    AfterReply after = AfterReply::kNothing;
    auto reply = handleAuthenticationNBXMessage(
        request(kGetStatus, {{kOvrinIDAuthenticationStatusTerminateServer, Value(true)}}), client(false), &after);
    ASSERT_TRUE(reply);
    EXPECT_EQ(after, AfterReply::kNothing) << "a plain client ended the agent";
    EXPECT_FALSE(reply->get("success")->boolValue());
    ASSERT_TRUE(reply->get("error"));
    EXPECT_EQ(reply->get("error")->get("Code")->intValue(), 1);

    // The report itself needs no more than the client's entitlement.
    reply = handleAuthenticationNBXMessage(request(kGetStatus, {}), client(false), &after);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->get("success")->boolValue());
    EXPECT_TRUE(reply->get("status")->get("pid"));
    EXPECT_EQ(after, AfterReply::kNothing);
}

}  // namespace
