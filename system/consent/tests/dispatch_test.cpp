/*
 * Sends request dictionaries straight to the consent daemon's handler and checks the reply, the
 * log and the stored rows, with no connection between processes. Each request carries a made-up
 * peer whose entitlements decide what it may do. A reply starts as an empty dictionary, so an
 * empty reply is how both a refusal and an unusable request show; tests tell the two apart by the
 * peer's entitlements or by the log. Rows are put in with db_statement, on the same store that the
 * handler reads.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/ipc/refusal_log.h"
#include "platform/log/log.h"
#include "system/consent/dispatch.h"
#include "system/consent/tests/consent_fixture.h"

namespace sys {
namespace {

using platform::Value;

// The entitlement set is copied into the lambda, so the check stays valid after this function
// returns. The pid 42 shows up again in the expected refusal line.
RequestPeer peer(std::set<std::string> entitlements = {}) {
    RequestPeer p;
    p.token.pid = 42;
    p.token.uid = 501;
    p.hasEntitlement = [entitlements](std::string_view name) { return entitlements.count(std::string(name)) > 0; };
    return p;
}

RequestPeer manager() { return peer({kCNSManagerEntitlement}); }

// The handler fills in a reply it is given. It starts as an empty dictionary, so empty() on the
// result means that the handler added nothing.
Value handle(const RequestPeer &from, Value::Dictionary message) {
    Value reply = Value::Dictionary{};
    consentd_handle_request(from, Value(std::move(message)), reply);
    return reply;
}

class Dispatch : public testing::ConsentTest {
  protected:
    // The base must run first, as it sets HOME and resets the store. The refusal log is shared by
    // the whole process, so without a new policy refusals from earlier tests could affect what is
    // logged here.
    void SetUp() override {
        ConsentTest::SetUp();
        // Every case's refusals of its peers are logged afresh.
        platform::ipc::RefusalLog::shared().setPolicy(platform::ipc::RefusalLog::Policy{});
    }
};

TEST_F(Dispatch, MessagesWithoutOrWithAnUnknownFunctionGetAnEmptyReply) {
    EXPECT_TRUE(handle(manager(), {}).empty());
    platform::log::MemorySink sink;
    EXPECT_TRUE(handle(manager(), {{"function", "CNSAccessFly"}}).empty());
    EXPECT_TRUE(sink.contains("Ignoring unknown request ("));
    // A function given as a number is treated like a missing name: no reply content and no
    // failure.
    EXPECT_TRUE(handle(manager(), {{"function", Value(int64_t{7})}}).empty());
}

// A huge request is logged by its beginning, not whole.
TEST_F(Dispatch, AHugeRequestMakesNoHugeLogLine) {
    platform::log::MemorySink sink;
    // 1 << 20 is 1,048,576 characters, about 500 times the longest log message allowed below.
    const std::string huge(1 << 20, 'A');
    for (const char *function : {"CNSAccessGetOverride", "CNSAccessFly"}) {
        SCOPED_TRACE(function);
        // Cleared before the request and not after it, so the records of the last round, the
        // unknown function, are still there for the check after the loop.
        sink.clear();
        handle(peer(), {{"function", function}, {"service", Value(huge)}});
        // Without this the loop over the records would pass on an empty log and prove nothing.
        ASSERT_FALSE(sink.records().empty());
        for (const auto &record : sink.records()) EXPECT_LE(record.message.size(), 2048u) << record.message.substr(0, 80);
    }
    EXPECT_TRUE(sink.contains("Ignoring unknown request ("));
}

TEST_F(Dispatch, AnyoneReadsAnOverrideButOnlyManagersReadRecords) {
    Value reply = handle(peer(), {{"function", "CNSAccessGetOverride"}, {"service", "kCNSServiceCamera"}});
    // The result says that the question was answered; the answer itself is in override. A caller
    // needs both to tell "no override" from a refused request.
    EXPECT_TRUE(reply.get("result")->boolValue());
    EXPECT_FALSE(reply.get("override")->boolValue());
    // An override is just the presence of a row for the service; there is no flag to set.
    ASSERT_FALSE(db_statement("INSERT INTO access_overrides VALUES ('kCNSServiceCamera')"));
    reply = handle(peer(), {{"function", "CNSAccessGetOverride"}, {"service", "kCNSServiceCamera"}});
    EXPECT_TRUE(reply.get("override")->boolValue());

    // The sink is made only now, so it sees the refusal and none of the requests before it.
    platform::log::MemorySink sink;
    EXPECT_TRUE(handle(peer(), {{"function", "CNSAccessCopyInformation"}, {"service", "kCNSServiceCamera"}}).empty());
    EXPECT_TRUE(sink.contains("Refusing CNSAccessCopyInformation from unprivileged client (pid 42)"));
}

TEST_F(Dispatch, AnUnknownServiceGetsAnEmptyReply) {
    for (const char *function : {"CNSAccessCopyInformation", "CNSAccessCopyBundleIdentifiersForService",
                                 "CNSAccessCopyBundleIdentifiersDisabledForService", "CNSAccessGetOverride"}) {
        SCOPED_TRACE(function);
        // The peer is a manager, so the empty replies come from the service name and not from a
        // lack of rights. A name for all services is not taken here, names are case-sensitive, and
        // a missing name counts as unknown.
        EXPECT_TRUE(handle(manager(), {{"function", function}, {"service", "kCNSServiceAll"}}).empty());
        EXPECT_TRUE(handle(manager(), {{"function", function}, {"service", "kcnsservicecamera"}}).empty());
        EXPECT_TRUE(handle(manager(), {{"function", function}}).empty());
    }
}

TEST_F(Dispatch, ManagersListTheClientsAllowedAndDenied) {
    // Three camera rows differ in client_type and allowed: com.a is an allowed bundle, com.b a
    // denied one, and /bin/tool an allowed path. The photo row gives com.a a second service for
    // the lookup by bundle.
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', 'com.a', 0, 1, 1, NULL, NULL),"
                              "('kCNSServiceCamera', 'com.b', 0, 0, 2, NULL, NULL),"
                              "('kCNSServiceCamera', '/bin/tool', 1, 1, 1, NULL, NULL),"
                              "('kCNSServicePhotos', 'com.a', 0, 0, 1, NULL, NULL)"));
    ASSERT_FALSE(db_statement("INSERT INTO access_times VALUES ('kCNSServicePhotos', 'com.a', 0, 1234, NULL)"));
    Value on = handle(manager(), {{"function", "CNSAccessCopyBundleIdentifiersForService"},
                                  {"service", "kCNSServiceCamera"}});
    // The allowed /bin/tool is absent because this list holds bundle clients only, that is rows
    // with client_type 0. Comparing descriptions compares the whole array at once.
    EXPECT_EQ(on.get("clients")->description(), Value(Value::Array{"com.a"}).description());
    Value off = handle(manager(), {{"function", "CNSAccessCopyBundleIdentifiersDisabledForService"},
                                   {"service", "kCNSServiceCamera"}});
    EXPECT_EQ(off.get("clients")->description(), Value(Value::Array{"com.b"}).description());

    Value services = handle(manager(), {{"function", "CNSAccessCopyInformationForBundle"},
                                        {"client_type", "bundle"},
                                        {"client", "com.a"}});
    ASSERT_TRUE(services.get("services"));
    ASSERT_EQ(services.get("services")->size(), 2u);
    int64_t lastUsed = -1;
    for (size_t i = 0; i < 2; ++i) {
        const Value *entry = services.get("services")->at(i);
        // The entries are told apart by service, so the test does not depend on their order.
        if (entry->get("service")->stringValue() == "kCNSServicePhotos") {
            EXPECT_FALSE(entry->get("granted")->boolValue());
            lastUsed = entry->get("last_used")->intValue();
        } else {
            EXPECT_TRUE(entry->get("granted")->boolValue());
            // The camera has no row in access_times, and a client that was never recorded as using
            // a service reads as 0.
            EXPECT_EQ(entry->get("last_used")->intValue(), 0);
        }
    }
    EXPECT_EQ(lastUsed, 1234);
    // The same request without client_type: the client's name alone does not say which kind of
    // client is meant.
    EXPECT_TRUE(handle(manager(), {{"function", "CNSAccessCopyInformationForBundle"}, {"client", "com.a"}}).empty());
}

TEST_F(Dispatch, PathClientsAreListedWhileTheirExecutableExists) {
    // One file is really created and the other path is only named. Both get a row, so the missing
    // file is the one reason for the second client to be left out.
    const std::string tool = root_.path() + "/tool";
    std::ofstream(tool) << "x";
    const std::string gone = root_.path() + "/gone";
    ASSERT_FALSE(db_statement(
        "INSERT INTO access VALUES ('kCNSServiceCamera', ?1, 1, 1, 1, NULL, NULL), ('kCNSServiceCamera', ?2, 1, 0, 1, "
        "NULL, NULL)",
        [&](sqlite3_stmt *s) {
            db_bind_text(s, 1, tool);
            db_bind_text(s, 2, gone);
        }));
    Value reply = handle(manager(), {{"function", "CNSAccessCopyInformation"}, {"service", "kCNSServiceCamera"}});
    ASSERT_TRUE(reply.get("clients"));
    ASSERT_EQ(reply.get("clients")->size(), 1u);
    // A path client is reported under the key path.
    EXPECT_EQ(reply.get("clients")->at(0)->get("path")->stringValue(), tool);
    EXPECT_TRUE(reply.get("clients")->at(0)->get("granted")->boolValue());
}

TEST_F(Dispatch, TestOperationsCompareByPrefix) {
    struct Case {
        const char *operation;
        bool result;
    } cases[] = {{"SyncFull", false}, {"SyncStatusAndMore", false}, {"Nonsense", false}, {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        Value reply = handle(manager(), {{"function", "CNSTestInternal"}, {"operation", c.operation}});
        // The result must be present even when it is false, as an empty reply has the separate
        // meaning of a refusal, checked at the end of this test.
        ASSERT_TRUE(reply.get("result"));
        EXPECT_EQ(reply.get("result")->boolValue(), c.result);
    }
    platform::log::MemorySink sink;
    handle(manager(), {{"function", "CNSTestInternal"}, {"operation", "Nonsense"}});
    EXPECT_TRUE(sink.contains("Unsupported internal test operation: Nonsense"));
    EXPECT_TRUE(handle(peer(), {{"function", "CNSTestInternal"}, {"operation", "SyncFull"}}).empty());
}

// Record changes that lack what they need (a client, a policy, a sender
// that is an app) get an empty reply; those that have it change records.
TEST_F(Dispatch, RecordChangesWithoutWhatTheyNeedGetEmptyReplies) {
    // Each function gets the same message, which names a service but no client and no policy. The
    // peer holds both entitlements, so an empty reply is not due to the lack of either.
    for (const char *function : {"CNSAccessSetInternal", "CNSAccessDeclarePolicy",
                                 "CNSAccessSelectPolicyForExtensionWithIdentifier", "CNSAccessResetPoliciesExcept",
                                 "CNSAccessRequest"}) {
        SCOPED_TRACE(function);
        EXPECT_TRUE(handle(peer({kCNSManagerEntitlement, kCNSPolicyOverrideEntitlement}),
                           {{"function", function}, {"service", "kCNSServiceCamera"}, {"override", true}})
                        .empty());
    }
    // These two need nothing beyond the service and the override flag. The same message is sent
    // twice, first without the manager entitlement and then with it, so the entitlement alone
    // makes the difference.
    for (const char *function : {"CNSAccessSetOverride", "CNSAccessResetInternal"}) {
        SCOPED_TRACE(function);
        EXPECT_TRUE(handle(peer(), {{"function", function}, {"service", "kCNSServiceCamera"}, {"override", true}})
                        .empty());
        Value reply = handle(peer({kCNSManagerEntitlement}),
                             {{"function", function}, {"service", "kCNSServiceCamera"}, {"override", true}});
        EXPECT_TRUE(reply.get("result") && reply.get("result")->boolValue());
    }
    // After all these requests the store must still answer; false means the statement succeeded.
    EXPECT_EQ(db_statement("SELECT 1"), false);
}

}  // namespace
}  // namespace sys
