// The assistant's plug-ins in voicesyncsvc as the launcher runs it: the test
// plays a person at corvel-assistantd's control, which asks voicesyncsvc,
// reads the calendar store with corvel-eventstorectl and sets the home data
// with corvel-homed's control.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/assistant/now_playing_info.h"
#include "platform/assistant/provider_service.h"
#include "platform/assistant/reminder_objects.h"
#include "platform/ipc/connection.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pa = platform::assistant;

constexpr const char *kAssistantd = "com.ovrin.corvel-assistantd";
const std::string kTaskList = std::string(pa::kServicePluginsDevicePath) + "/TaskListVoicePlugin.bundle";
const std::string kHome = std::string(pa::kServicePluginsDevicePath) + "/HomeVoicePlugin.bundle";
const std::string kPlayback = std::string(pa::kServicePluginsDevicePath) + "/PlaybackVoicePlugin.bundle";

class VoicePluginsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *program : {"voicesyncsvc", "corvel-assistantd", "corvel-homed", "corvel-mediad"}) {
            const std::string shipped = std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist";
            ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, program, shipped,
                                                                  std::string(CORVEL_BIN_DIR) + "/" + program));
        }
        const std::string assistantd = std::string(CORVEL_BIN_DIR) + "/corvel-assistantd";
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{assistantd,
                     {{"com.ovrin.corvel-assistantd.control", Value(true)},
                      {pa::kAssistantServiceEntitlement, Value(true)}}},
                    {std::string(CORVEL_BIN_DIR) + "/voicesyncsvc",
                     {{"com.ovrin.corvel-homed.client", Value(true)}, {"com.ovrin.corvel-mediad.library", Value(true)}}},
                    {MEDIACTL_PATH, {{"com.ovrin.corvel-mediad.control", Value(true)}}},
                    {fs::read_symlink("/proc/self/exe").string(), {{"com.ovrin.corvel-assistantd.control", Value(true)}}}}));
        for (const char *name : {"TaskListVoicePlugin", "HomeVoicePlugin", "PlaybackVoicePlugin"}) {
            const std::string bundle = root_.resolve(std::string(pa::kServicePluginsDevicePath) + "/" + name + ".bundle");
            const std::string built = std::string(CORVEL_BUNDLES_DIR) + "/" + name + ".bundle/";
            fs::create_directories(bundle);
            fs::copy_file(built + "Info.plist", bundle + "/Info.plist");
            fs::copy_file(built + name, bundle + "/" + name);
        }
        log_ = root_.path() + "/launcher.log";
        launcher_ = ChildProcess::startWithOutputIn(log_, LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([&] { return logged("Serving com.ovrin.corvel-assistantd"); }, 60s)) << text();
    }
    void TearDown() override {
        if (launcher_.running()) {
            launcher_.signal(SIGTERM);
            launcher_.wait(20s);
        }
    }

    std::string text() const { return corvel::testing::readFile(log_); }
    bool logged(const std::string &what) const { return text().find(what) != std::string::npos; }

    Value voicesync(const std::string &op, Value::Dictionary fields, const std::string &bundle = kTaskList) {
        fields["request"] = Value("voicesync");
        fields["op"] = Value(op);
        fields["path"] = Value(bundle);
        auto c = platform::ipc::Connection::createForService(kAssistantd, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        Value reply = c->sendWithReplySync(Value(std::move(fields)), 60s);
        c->cancel();
        return reply;
    }
    // The command's answer form.
    Value command(const std::string &cls, Value::Dictionary properties, const std::string &bundle = kTaskList) {
        Value reply = voicesync("command",
                                {{"class", Value(cls)}, {"command", pa::VADaxForm("Command", std::move(properties), "g")}},
                                bundle);
        const Value *response = reply.get("response");
        return response ? *response : reply;
    }
    std::string eventstorectl(const std::vector<std::string> &args) { return tool(EVENTSTORECTL_PATH, args); }
    std::string tool(const std::string &program, const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/ctl.out";
        ChildProcess ctl = ChildProcess::startWithOutputIn(out, program, args);
        auto status = ctl.wait(60s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        return corvel::testing::readFile(out);
    }

    corvel::testing::TempRoot root_;
    std::string log_;
    ChildProcess launcher_;
};

TEST_F(VoicePluginsE2E, CommitsSearchesSnoozesAndSyncsListNames) {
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
    EXPECT_EQ(pa::VAIdentifierOf(pa::VAProperty(found, "results")->asArray()->front()), uri);

    Value snoozed = command("RemindersAssistantSnooze", {{"reminderIdentifierList", Value(Value::Array{Value(uri)})}});
    EXPECT_EQ(pa::VAClassOf(snoozed), "CommandSucceeded") << snoozed.description();
    EXPECT_NE(eventstorectl({"show", id}).find("<key>alarms</key>"), std::string::npos);

    eventstorectl({"add-list", "Groceries"});
    Value synced = voicesync("sync", {{"class", Value("RemindersAssistantSyncHandler")},
                                      {"key", Value("com.ovrin.reminder.list.name")}});
    EXPECT_EQ(synced.get("count") ? synced.get("count")->intValue() : -1, 2) << synced.description() << text();
    EXPECT_NE(synced.get("chunks") ? synced.get("chunks")->intValue() : 0, 0);
    Value again = voicesync("sync", {{"class", Value("RemindersAssistantSyncHandler")},
                                     {"key", Value("com.ovrin.reminder.list.name")}});
    EXPECT_EQ(again.get("chunks") ? again.get("chunks")->intValue() : -1, 0) << again.description();
}

TEST_F(VoicePluginsE2E, FindsListsAndRemindersWhateverTheCaseOfTheirAccentedLetters) {
    eventstorectl({"add-list", "Épicerie du Marché"});
    Value lists = command("RemindersAssistantListSearch", {{"name", Value("MARCHÉ épicerie")}});
    ASSERT_EQ(pa::VAClassOf(lists), "ReminderListSearchCompleted") << lists.description() << text();
    ASSERT_EQ(pa::VAProperty(lists, "results")->asArray()->size(), 1u) << lists.description();
    EXPECT_EQ(pa::VAStringProperty(pa::VAProperty(lists, "results")->asArray()->front(), "name"), "Épicerie du Marché");

    Value committed = command(
        "RemindersAssistantCommitReminder",
        {{"identifier", pa::VADomainForm(pa::kVAReminderObjectClass, "", {{"subject", Value("Crème brûlée")}},
                                         pa::kVAReminderGroup)}});
    ASSERT_EQ(pa::VAClassOf(committed), "DomainObjectCommitCompleted") << committed.description() << text();
    Value found = command("RemindersAssistantSearch", {{"subject", Value("CRÈME")}});
    ASSERT_EQ(pa::VAClassOf(found), "ReminderSearchCompleted") << found.description();
    EXPECT_EQ(pa::VAProperty(found, "results")->asArray()->size(), 1u) << found.description();
}

TEST_F(VoicePluginsE2E, SyncsHomesFromTheHomeDaemon) {
    Value::Array entities;
    for (const char *id : {"lamp", "door", "fan"})
        entities.emplace_back(Value::Dictionary{{"identifier", Value(id)}, {"name", Value(id)}});
    const std::string data = root_.path() + "/home.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        data,
        Value(Value::Dictionary{{"AccessoriesConfigured", Value(true)},
                                {"ConfigurationVersion", Value("12")},
                                {"ConfigurationSnapshot", Value("snap-12")},
                                {"Entities", Value(std::move(entities))}}),
        platform::plist::Format::Xml));
    tool(HOMED_PATH, {"set-data", data});
    Value synced = voicesync("sync", {{"class", Value("DKAssistantSyncHome")}, {"key", Value("com.ovrin.dwello.name")}},
                             kHome);
    EXPECT_EQ(synced.get("count") ? synced.get("count")->intValue() : -1, 3) << synced.description() << text();
    EXPECT_EQ(synced.get("anchor") ? synced.get("anchor")->stringValue() : "", "12:4") << synced.description();
    EXPECT_EQ(synced.get("validity") ? synced.get("validity")->stringValue() : "", "12:4");
}

TEST_F(VoicePluginsE2E, TurnsSubtitlesOnAtThePlayer) {
    tool(MEDIACTL_PATH, {"now-playing", "video", "Harbour Lights"});
    Value options = command("TPVGetAudioTracksAndSubtitleOptions", {}, kPlayback);
    ASSERT_EQ(pa::VAClassOf(options), "VideoGetAudioTracksAndSubtitleOptionsCompleted")
        << options.description() << text();
    const Value *list = pa::VAProperty(options, "languageOptions");
    ASSERT_TRUE(list && list->asArray());
    EXPECT_EQ(list->asArray()->size(), 4u);

    Value on = command("TPVTurnOnSubtitles", {{"desiredOptionId", Value("sub-fr")}}, kPlayback);
    EXPECT_EQ(pa::VAClassOf(on), "CommandSucceeded") << on.description();
    EXPECT_EQ(tool(MEDIACTL_PATH, {"now-playing", "commands"}), "27 type=1 id=sub-fr\n");

    tool(MEDIACTL_PATH, {"now-playing", "statuses", "3", "2"});
    Value failed = command("TPVTurnOffSubtitles", {}, kPlayback);
    EXPECT_EQ(pa::VAProperty(failed, "errorCode") ? pa::VAProperty(failed, "errorCode")->intValue() : 0,
              pa::VANPCommandFailedErrorCode)
        << failed.description();
}

}  // namespace
