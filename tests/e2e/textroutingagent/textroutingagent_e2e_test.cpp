// textroutingagent as the messaging daemon asks it: corvel-launchd starts
// it at the first request, the messages seeded by corvel-chatdbctl; this
// test is the daemon (entitled) and then a stranger.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "messaging/routing/textrouting_agent_controller.h"
#include "messaging/routing/textrouting_service.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

// Seeds a message database, lets a launcher run the routing agent over it, and checks the replies
// to its commands. A test calls start() first, since it builds the whole chain in order:
// entitlement policy, seeded database, launch description, launcher, then the client connection
// that ask() sends on. The seeded messages differ in age, in nanoseconds counted back from now,
// and the expected answers depend on those ages. TearDown() cancels the client before the launcher
// is stopped.
int64_t secondsAgo(double seconds) {
    return static_cast<int64_t>((Value::Date::now().secondsSinceReference - seconds) * 1e9);
}

// The four common keys are set last, so they replace the same keys in `extra`: a caller can add a
// date or `isSent`, but cannot change the flags.
Value message(const std::string &guid, const std::string &chat, Value::Dictionary extra) {
    extra["guid"] = guid;
    extra["chat"] = chat;
    extra["service"] = "Chatrel";
    extra["flags"] = 4;
    return Value(std::move(extra));
}

// start() stands in for SetUp() because the policy depends on the test. A failed ASSERT in it
// leaves only start() itself, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
// well.
class TextRoutingAgentE2ETest : public ::testing::Test {
  protected:
    void start(bool entitled) {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        std::map<std::string, Value::Dictionary> policy;
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        // Without the entitlement this program still has an entry in the policy, but an empty one.
        if (entitled) self[messaging::kTextRoutingClientEntitlement] = Value(true);
        policy[fs::canonical(TEXTROUTINGAGENT_PATH).string()] = {};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        const Value seed(Value::Dictionary{
            {"chats", Value::Array{Value(Value::Dictionary{{"guid", "c1"}, {"handles", Value::Array{Value("+15551230000")}}}),
                                   Value(Value::Dictionary{{"guid", "c2"}, {"handles", Value::Array{Value("+15551230001")}}})}},
            {"messages", Value::Array{message("failed", "c1", {{"isSent", true}, {"date", secondsAgo(30)}}),
                                      message("pending", "c2", {{"isSent", true}, {"date", secondsAgo(400)}}),
                                      message("stuck", "c1", {{"date", secondsAgo(1000)}})}},
        });
        const std::string file = root.path() + "/seed.plist";
        ASSERT_TRUE(plist::writeFileAtomically(file, seed, plist::Format::Binary));
        auto tool = ChildProcess::start(CHATDBCTL_PATH, {"seed", file});
        // The seeding has to end with status 0 before the launcher starts, or the agent could
        // answer from a database without these messages.
        auto status = tool.wait(30s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

        ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "textroutingagent", TEXTROUTINGAGENT_LAUNCH_PLIST,
                                                              TEXTROUTINGAGENT_PATH));
        launcherLog = root.path() + "/launcher.log";
        launcher = ChildProcess::startWithOutputIn(launcherLog, LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(ipc::serviceSocketPath(messaging::kTextRoutingServiceName));
        }, 30s)) << readFile(launcherLog);
        client = ipc::Connection::createForService(messaging::kTextRoutingServiceName, nullptr);
        client->setEventHandler([](const Value &) {});
        client->activate();
    }
    // Runs after a failed start() too, when there may be no client yet.
    void TearDown() override {
        if (client) client->cancel();
        corvel::testing::stopLauncher(launcher);
    }
    Value ask(Value::Dictionary request) { return client->sendWithReplySync(Value(std::move(request)), 20s); }

    // Declared first and so destroyed last: the root outlives the launcher and the client.
    corvel::testing::TempRoot root;
    ChildProcess launcher;
    std::string launcherLog;
    std::shared_ptr<ipc::Connection> client;
};

TEST_F(TextRoutingAgentE2ETest, AnswersTheMessagingDaemonFromTheDatabase) {
    ASSERT_NO_FATAL_FAILURE(start(true));
    Value route = ask({{"command", "route"}, {"GUID", "failed"}, {"chatGUID", "c1"}, {"error", 22}});
    const Value *routes = route.get(messaging::IMDMessageServicesRoutingDictionaryKey);
    ASSERT_TRUE(routes && routes->get("failed")) << route.description() << readFile(launcherLog);
    EXPECT_EQ(routes->get("failed")->get(messaging::IMDMessageServicesFlagsKey)->intValue(), 0);

    // No GUID this time, so the agent picks the messages itself. `pending` is 400 seconds old and
    // is in the answer; `failed` is only 30 seconds old and is not, and the reply has to carry a
    // positive callback interval.
    Value pending = ask({{"command", "route"}, {"error", 0}});
    const Value *pendingRoutes = pending.get(messaging::IMDMessageServicesRoutingDictionaryKey);
    ASSERT_TRUE(pendingRoutes) << pending.description();
    EXPECT_TRUE(pendingRoutes->contains("pending"));
    EXPECT_FALSE(pendingRoutes->contains("failed"));  // it waits its turn
    EXPECT_GT(pending.get(messaging::IMDMessageServicesCallbackIntervalKey)->intValue(), 0);

    // `stuck` was seeded 1000 seconds old and without `isSent`, unlike the other two messages.
    Value watchdog = ask({{"command", "watchdog"}});
    const Value *failing = watchdog.get(messaging::IMDMessageServicesWatchdogDictionaryKey);
    ASSERT_TRUE(failing) << watchdog.description();
    EXPECT_TRUE(failing->contains("stuck"));
    // Nothing expires: the empty answer.
    Value expire = ask({{"command", "expire"}});
    EXPECT_TRUE(expire.isDictionary() && expire.empty()) << expire.description();
}

TEST_F(TextRoutingAgentE2ETest, UnentitledPeersAreCut) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    Value reply = ask({{"command", "route"}, {"error", 0}});
    EXPECT_TRUE(reply.contains(ipc::kErrorKey)) << reply.description();
    // The log is written by other processes and may lag behind the reply, so it is polled rather
    // than read once.
    EXPECT_TRUE(waitUntil([&] { return readFile(launcherLog).find("does not have entitlement") != std::string::npos; },
                          20s));
}

}  // namespace
