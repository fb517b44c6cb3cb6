// TaskListVoicePlugin in voicesyncsvc as the launcher runs it: the test
// plays a person at corvel-assistantd's control, which asks voicesyncsvc,
// and reads the calendar store with corvel-eventstorectl.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/assistant/provider_service.h"
#include "platform/assistant/reminder_objects.h"
#include "platform/ipc/connection.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pa = platform::assistant;

constexpr const char *kAssistantd = "com.ovrin.corvel-assistantd";
// A path as the daemons see it. Requests carry it unchanged, while SetUp resolves it under the
// temporary root to find where to copy the files.
const std::string kBundle = std::string(pa::kServicePluginsDevicePath) + "/TaskListVoicePlugin.bundle";

class TaskListE2E : public ::testing::Test {
  protected:
    // Launch descriptions, entitlements and the bundle are all put in place before the launcher
    // starts, so the daemons find them from the beginning.
    void SetUp() override {
        for (const char *program : {"voicesyncsvc", "corvel-assistantd"}) {
            const std::string shipped = std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist";
            ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, program, shipped,
                                                                  std::string(CORVEL_BIN_DIR) + "/" + program));
        }
        const std::string assistantd = std::string(CORVEL_BIN_DIR) + "/corvel-assistantd";
        // Entitlements are granted by executable path. The test connects to the control service
        // itself, so its own binary, found through /proc/self/exe, needs the control entitlement
        // as well.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{assistantd,
                     {{"com.ovrin.corvel-assistantd.control", Value(true)},
                      {pa::kAssistantServiceEntitlement, Value(true)}}},
                    {fs::read_symlink("/proc/self/exe").string(), {{"com.ovrin.corvel-assistantd.control", Value(true)}}}}));
        const std::string bundle = root_.resolve(kBundle);
        fs::create_directories(bundle);
        for (const char *file : {"Info.plist", "TaskListVoicePlugin"})
            fs::copy_file(std::string(TASKLIST_BUNDLE_DIR) + "/" + file, bundle + "/" + file);
        log_ = root_.path() + "/launcher.log";
        launcher_ = ChildProcess::startWithOutputIn(log_, LAUNCHD_PATH);
        // The log line is the sign that the service can be reached; requests sent earlier could
        // find nobody serving. On a timeout the whole log is printed.
        ASSERT_TRUE(waitUntil([&] { return logged("Serving com.ovrin.corvel-assistantd"); }, 60s)) << text();
    }
    // Also runs when an assertion in SetUp fails, possibly before the launcher was started, hence
    // the check.
    void TearDown() override {
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
    }

    std::string text() const { return corvel::testing::readFile(log_); }
    bool logged(const std::string &what) const { return text().find(what) != std::string::npos; }

    // Sends one request over a connection of its own and blocks for up to 60 seconds. The fields
    // are taken by value, and the three keys set here replace entries of the same name.
    Value voicesync(const std::string &op, Value::Dictionary fields) {
        fields["request"] = Value("voicesync");
        fields["op"] = Value(op);
        fields["path"] = Value(kBundle);
        auto c = platform::ipc::Connection::createForService(kAssistantd, nullptr);
        // The answer comes back through the synchronous send, so events on the connection are
        // ignored.
        c->setEventHandler([](const Value &) {});
        c->activate();
        Value reply = c->sendWithReplySync(Value(std::move(fields)), 60s);
        c->cancel();
        return reply;
    }
    // The command's answer form.
    Value command(const std::string &cls, Value::Dictionary properties) {
        Value reply = voicesync("command", {{"class", Value(cls)},
                                            {"command", pa::VADaxForm("Command", std::move(properties), "g")}});
        // Without a response the whole reply is returned, so the caller's failed class check
        // prints what did arrive. The pointer leads into the local reply, so the result is
        // returned as a copy.
        const Value *response = reply.get("response");
        return response ? *response : reply;
    }
    // Waits for the tool to exit before reading, so the output is complete. The check is non-fatal
    // because a fatal one can't be used in a function that returns a value.
    std::string eventstorectl(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/ctl.out";
        ChildProcess ctl = ChildProcess::startWithOutputIn(out, EVENTSTORECTL_PATH, args);
        auto status = ctl.wait(60s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        return corvel::testing::readFile(out);
    }

    // Declared before the launcher, so it is destroyed after it: members go in reverse order.
    corvel::testing::TempRoot root_;
    std::string log_;
    ChildProcess launcher_;
};

TEST_F(TaskListE2E, CommitsSearchesSnoozesAndSyncsListNames) {
    Value committed = command(
        "RemindersAssistantCommitReminder",
        {{"identifier", pa::VADomainForm(pa::kVAReminderObjectClass, "", {{"subject", Value("Buy stamps")}},
                                         pa::kVAReminderGroup)}});
    ASSERT_EQ(pa::VAClassOf(committed), "DomainObjectCommitCompleted") << committed.description() << text();
    const std::string uri = pa::VAStringProperty(committed, "identifier");
    const std::string listed = eventstorectl({"reminders"});
    EXPECT_NE(listed.find("\tBuy stamps"), std::string::npos) << listed;
    const std::string id = uri.substr(uri.find("://") + 3);

    Value found = command("RemindersAssistantSearch", {{"subject", Value("stamps")}});
    ASSERT_EQ(pa::VAClassOf(found), "ReminderSearchCompleted") << found.description();
    ASSERT_EQ(pa::VAProperty(found, "results")->asArray()->size(), 1u);
    // The single hit must carry the identifier the commit returned, which ties the search to that
    // reminder and not just to its subject.
    EXPECT_EQ(pa::VAIdentifierOf(pa::VAProperty(found, "results")->asArray()->front()), uri);

    Value snoozed = command("RemindersAssistantSnooze", {{"reminderIdentifierList", Value(Value::Array{Value(uri)})}});
    EXPECT_EQ(pa::VAClassOf(snoozed), "CommandSucceeded") << snoozed.description();
    EXPECT_NE(eventstorectl({"show", id}).find("<key>alarms</key>"), std::string::npos);

    eventstorectl({"add-list", "Groceries"});
    Value synced = voicesync("sync", {{"class", Value("RemindersAssistantSyncHandler")},
                                      {"key", Value("com.ovrin.reminder.list.name")}});
    // Each fallback is a value its check rejects, -1 against 2 here and 0 against "not 0" below,
    // so a missing field fails. Only one list was added, yet 2 are expected, so the count must
    // include an entry besides Groceries.
    EXPECT_EQ(synced.get("count") ? synced.get("count")->intValue() : -1, 2) << synced.description() << text();
    EXPECT_NE(synced.get("chunks") ? synced.get("chunks")->intValue() : 0, 0);
    // Nothing changed since the first sync, so the same request must yield no chunks. Here the
    // fallback is -1, since 0 would let a missing field pass.
    Value again = voicesync("sync", {{"class", Value("RemindersAssistantSyncHandler")},
                                     {"key", Value("com.ovrin.reminder.list.name")}});
    EXPECT_EQ(again.get("chunks") ? again.get("chunks")->intValue() : -1, 0) << again.description();
}

}  // namespace
