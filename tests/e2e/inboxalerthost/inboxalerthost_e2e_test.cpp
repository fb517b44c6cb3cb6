// Mail notification bodies end to end: corvel-launchd starts corvel-maild and
// InboxAlertHost from their shipped descriptions at their first clients; the
// test plays the mail notification plug-in (the host, over InboxAlertHost's
// remote-view service) and corvel-maild's tool plays the mail reaching the
// wrist.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::dict;
using corvel::testing::readFile;
using corvel::testing::ToolRun;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;

namespace {

constexpr auto kWait = 30s;

class InboxAlertHostE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(corvel::testing::installSystemImage(
            root, DELIVERABLES_DIR,
            {{{"corvel-maild", MAILD_PATH}, {"InboxAlertHost", INBOXALERTHOST_PATH}},
             {},
             {// its tool, which plays the phone's mail, holds the control as shipped
              {fs::canonical("/proc/self/exe").string(), {{"com.ovrin.InboxAlertHost.host", Value(true)}}}}}));
        launch(LAUNCHD_PATH);
        ASSERT_TRUE(launcherLogs("launch descriptions", kWait)) << readFile(launcherLog);
        // The descriptions are read before their sockets are made.
        for (const char *service : {"com.ovrin.corvel-maild", "com.ovrin.InboxAlertHost"})
            ASSERT_TRUE(waitUntil([&] {
                return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service));
            }, kWait)) << service << readFile(launcherLog);
    }
    void TearDown() override {
        if (host) host->cancel();
        LaunchedSystemTest::TearDown();
    }
    ToolRun maild(const std::vector<std::string> &args) { return run(MAILD_PATH, args); }
    bool logged(const std::string &what) { return launcherLogs(what, kWait); }

    // The host's side of the remote view.
    void connect() {
        host = platform::ipc::Connection::createForService("com.ovrin.InboxAlertHost", nullptr);
        host->setEventHandler([this](const Value &event) {
            if (platform::ipc::isErrorEvent(event)) return;
            std::lock_guard lock(mutex);
            if (const Value *name = event.get("event")) events.push_back(name->stringValue());
            cv.notify_all();
        });
        host->activate();
    }
    Value ask(std::initializer_list<std::pair<const char *, Value>> entries) {
        return host->sendWithReplySync(dict(entries), kWait);
    }
    bool heard(const std::string &event) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kWait, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
    }
    Value state() { return ask({{"op", Value("state")}}); }

    std::shared_ptr<platform::ipc::Connection> host;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
};

TEST_F(InboxAlertHostE2ETest, AMessageShownWithItsFallbackThenItsContentIsMarkedReadAndTrashed) {
    Value message = dict({{"messageId", Value("m1")}, {"from", Value("ann@example.com")}, {"subject", Value("The plan")},
                          {"accountId", Value("acct")}, {"to", Value(Value::Array{Value("me@example.com")})},
                          {"status", Value(uint64_t(1))}});
    Value account = dict({{"accountId", Value("acct")}, {"archiveInsteadOfTrash", Value(false)},
                          {"emailAddresses", Value(Value::Array{Value("me@example.com")})}});
    const std::string file = root.path() + "/m1.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(file, dict({{"message", message}, {"account", account}}),
                                                     platform::plist::Format::Xml));
    ToolRun added = maild({"add", file});
    ASSERT_EQ(added.status, 0) << added.output << readFile(launcherLog);

    connect();
    Value shown = ask({{"op", Value("show")}, {"id", Value("m1")}, {"from", Value("Ann")}, {"subject", Value("The plan")},
                       {"snippet", Value("A line of it")}, {"accountId", Value("acct")},
                       {"contentToBeSynced", Value(true)}});
    ASSERT_TRUE(shown.get("ok") && shown.get("ok")->boolValue()) << shown.description() << readFile(launcherLog);
    // The message is known, its content is not: the fallback texts wait for it.
    ASSERT_TRUE(waitUntil([&] { return state().get("messageId") && state().get("messageId")->stringValue() == "m1"; },
                          kWait))
        << state().description() << readFile(launcherLog);
    EXPECT_TRUE(logged("Content has not been received yet. Waiting... (Message Id: m1)")) << readFile(launcherLog);

    ASSERT_EQ(maild({"content", "m1", "The whole of the plan, at last."}).status, 0);
    EXPECT_TRUE(heard("messageRendered")) << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return state().get("textLength") && state().get("textLength")->intValue() > 0; },
                          kWait))
        << state().description();
    EXPECT_FALSE(state().get("fallback")->boolValue());
    // The long look comes in: the usage report carries the four flags.
    ASSERT_TRUE(ask({{"op", Value("animateIn")}, {"duration", Value(0.05)}}).get("ok")->boolValue());
    // Sent once the entry's animation is done.
    EXPECT_TRUE(waitUntil([&] {
        return logged("Sending logs to tallyd (Message Id: m1 - Local Content: 1 - Mailbox Synced: 1 - Message "
                      "Synced: 1 - Content Downloaded: 1).");
    }, kWait))
        << readFile(launcherLog);

    // Read: the store's status loses its unread bit.
    ASSERT_TRUE(ask({{"op", Value("markRead")}}).get("ok")->boolValue());
    EXPECT_TRUE(waitUntil([&] { return maild({"show", "m1"}).output == "status 0\ndeleted no\n"; }, kWait))
        << maild({"show", "m1"}).output;

    // Trashed from the action menu the host shows.
    Value items = ask({{"op", Value("actionItems")}});
    const Value *list = items.get("items");
    ASSERT_TRUE(list && list->asArray()) << items.description();
    std::optional<uint64_t> trash;
    for (size_t i = 0; i < list->asArray()->size(); ++i)
        if ((*list->asArray())[i].get("action")->stringValue().find("rash") != std::string::npos) trash = i;
    ASSERT_TRUE(trash) << items.description();
    ASSERT_TRUE(ask({{"op", Value("selectActionItem")}, {"index", Value(*trash)}}).get("ok")->boolValue());
    EXPECT_TRUE(waitUntil([&] { return maild({"show", "m1"}).output == "status 512\ndeleted yes\n"; }, kWait))
        << maild({"show", "m1"}).output << readFile(launcherLog);
    // Message texts stay out of the log.
    EXPECT_EQ(readFile(launcherLog).find("The whole of the plan"), std::string::npos);

    // Stopped and started again at its next client, the mail service lost nothing.
    const std::string started = "started <launch com.ovrin.corvel-maild: ";
    const std::string log = readFile(launcherLog);
    const size_t at = log.find(" as ", log.find(started));
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t pid = static_cast<pid_t>(std::stol(log.substr(at + 4)));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(logged("/corvel-maild> exited"))
        << readFile(launcherLog);
    EXPECT_EQ(maild({"show", "m1"}).output, "status 512\ndeleted yes\n") << readFile(launcherLog);
}

// A text a property-list string cannot hold is refused, not kept as none.
TEST_F(InboxAlertHostE2ETest, AContentThatIsNotUTF8IsRefusedAndTheStoredOneKept) {
    Value message = dict({{"messageId", Value("m2")}, {"from", Value("ann@example.com")}, {"accountId", Value("acct")}});
    const std::string file = root.path() + "/m2.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(file, dict({{"message", message}}), platform::plist::Format::Xml));
    ToolRun added = maild({"add", file});
    ASSERT_EQ(added.status, 0) << added.output << readFile(launcherLog);
    ASSERT_EQ(maild({"content", "m2", "Kept as it came."}).status, 0);
    ToolRun refused = maild({"content", "m2", "Half \xe2\x82 a sign"});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("not UTF-8"), std::string::npos) << refused.output;

    connect();
    Value shown = ask({{"op", Value("show")}, {"id", Value("m2")}, {"from", Value("Ann")}, {"accountId", Value("acct")},
                       {"contentToBeSynced", Value(true)}});
    ASSERT_TRUE(shown.get("ok") && shown.get("ok")->boolValue()) << shown.description() << readFile(launcherLog);
    ASSERT_TRUE(waitUntil([&] { return state().get("textLength") && state().get("textLength")->intValue() > 0; },
                          kWait))
        << state().description() << readFile(launcherLog);
    EXPECT_EQ(state().get("textLength")->intValue(), static_cast<int64_t>(std::string("Kept as it came.").size()));
}

TEST_F(InboxAlertHostE2ETest, OnlyTheMailPluginDrivesTheBodyAndOnlyEntitledClientsReachTheMail) {
    // A program holding neither entitlement: any one-shot requester will do.
    const std::string rogue = root.path() + "/rogue";
    fs::copy_file(PHONESIM_PATH, rogue);
    ToolRun fake = run(rogue, {"ctl", "--control", "com.ovrin.InboxAlertHost", "showFake", "id=x", "body=made-up"});
    EXPECT_NE(fake.status, 0);
    EXPECT_NE(fake.output.find("missing entitlement 'com.ovrin.InboxAlertHost.host'"), std::string::npos) << fake.output;
    ToolRun mail = run(rogue, {"ctl", "--control", "com.ovrin.corvel-maild", "message", "id=m1"});
    EXPECT_NE(mail.output.find("missing entitlement 'com.ovrin.corvel-maild.client'"), std::string::npos) << mail.output;
    ToolRun control = run(rogue, {"ctl", "--control", "com.ovrin.corvel-maild", "show", "id=m1"});
    EXPECT_NE(control.output.find("missing entitlement 'com.ovrin.corvel-maild.control'"), std::string::npos)
        << control.output;
}

// The mail reaching a wrist whose store cannot be written (a full disk; here
// a folder where the store file goes): the tool is told, and the service
// keeps serving what is stored.
TEST_F(InboxAlertHostE2ETest, MailTheStoreCannotTakeIsRefusedToTheTool) {
    Value message = dict({{"messageId", Value("m3")}, {"from", Value("ann@example.com")}, {"accountId", Value("acct")},
                          {"status", Value(uint64_t(1))}});
    const std::string file = root.path() + "/m3.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(file, dict({{"message", message}}), platform::plist::Format::Xml));
    ASSERT_EQ(maild({"add", file}).status, 0) << readFile(launcherLog);
    const std::string store = root.resolve("/var/mobile/Library/Mail/corvel-maild.plist");
    ASSERT_TRUE(fs::remove(store));
    ASSERT_TRUE(fs::create_directories(store + "/held"));

    ToolRun refused = maild({"update", "m3", "0"});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("the mail store cannot be written"), std::string::npos) << refused.output;
    EXPECT_EQ(maild({"show", "m3"}).output, "status 1\ndeleted no\n");
    fs::remove_all(store);
}

}  // namespace
