// voicesyncsvc and corvel-assistantd as the launcher runs them: the test
// plays a person at corvel-assistantd's control, and once a peer of
// voicesyncsvc without the entitlement.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "assistant/services/host/tests/host_fixture.h"
#include "platform/archive/value_objects.h"
#include "platform/assistant/provider_service.h"
#include "platform/ipc/connection.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/proxy/connection.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::occurrences;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;
using namespace platform::runtime::literals;
namespace fs = std::filesystem;
namespace ipc = platform::ipc;

constexpr const char *kAssistantd = "com.ovrin.corvel-assistantd";
const std::string kBundle = std::string(platform::assistant::kServicePluginsDevicePath) + "/" + voicesynctest::kBundleName;

class VoiceSyncE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *program : {"voicesyncsvc", "corvel-assistantd"}) {
            const std::string shipped = std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist";
            ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, program, shipped,
                                                                  std::string(CORVEL_BIN_DIR) + "/" + program));
        }
        const std::string assistantd = std::string(CORVEL_BIN_DIR) + "/corvel-assistantd";
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{assistantd,
                     {{"com.ovrin.corvel-assistantd.control", Value(true)},
                      {platform::assistant::kAssistantServiceEntitlement, Value(true)}}},
                    {fs::read_symlink("/proc/self/exe").string(), {{"com.ovrin.corvel-assistantd.control", Value(true)}}}}));
        // Started again soon after the stuck plug-in ends it, rather than a
        // second after its start.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
            root_.resolve(platform::launch::kLaunchDescriptionFolder) + "/voicesyncsvc.plist", "ThrottleInterval",
            Value(0.05)));
        voicesynctest::installTestBundle(root_.resolve(kBundle), VOICESYNC_TEST_PLUGIN_PATH);
        // A stuck plug-in is given up on soon.
        platform::prefs::setValue("com.ovrin.voicesyncsvc", "StuckPluginTimeout", Value(2.0));
        platform::prefs::synchronize("com.ovrin.voicesyncsvc");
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

    Value request(Value::Dictionary message, std::chrono::seconds timeout = 60s) {
        auto c = ipc::Connection::createForService(kAssistantd, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        Value reply = c->sendWithReplySync(Value(std::move(message)), timeout);
        c->cancel();
        return reply;
    }
    Value voicesync(const std::string &op, Value::Dictionary fields) {
        fields["request"] = Value("voicesync");
        fields["op"] = Value(op);
        if (!fields.count("path")) fields["path"] = Value(kBundle);
        return request(std::move(fields));
    }
    Value command(Value::Dictionary properties, const std::string &cls = "VSTCommand") {
        return voicesync("command", {{"class", Value(cls)},
                                     {"command", Value(Value::Dictionary{{"class", Value("Test")},
                                                                         {"properties", Value(std::move(properties))}})}});
    }
    static std::string at(const Value &v, std::initializer_list<const char *> keys) {
        const Value *cur = &v;
        for (const char *k : keys) {
            cur = cur->get(k);
            if (!cur) return "(none)";
        }
        return cur->isString() ? cur->stringValue() : cur->description();
    }

    corvel::testing::TempRoot root_;
    std::string log_;
    ChildProcess launcher_;
};

// The person's tool: its exit status says whether the plug-in carried the
// command out, a failed command's code being no success.
TEST_F(VoiceSyncE2E, TheToolExitsOneForACommandThePluginFailed) {
    const std::string tool = std::string(CORVEL_BIN_DIR) + "/corvel-assistantd";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *printed;
    };
    const Case cases[] = {
        {{"voicesync", "command", kBundle, "VSTCommand", "action=echo", "word=hi"}, 0, "\"hi\""},
        {{"voicesync", "command", kBundle, "NoSuchClass"}, 1, "\"code\": 100"},
        // A misspelt operation is bad use, named as such, whatever follows it.
        {{"voicesync", "comand", kBundle}, 2, "no operation comand"},
        {{"voicesync", "comand", kBundle, "VSTCommand"}, 2, "no operation comand"},
    };
    for (const Case &c : cases) {
        const std::string out = root_.path() + "/tool.txt";
        auto child = ChildProcess::startWithOutputIn(out, tool, c.args);
        const auto status = child.wait(90s);
        ASSERT_TRUE(status && WIFEXITED(*status)) << c.printed;
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.printed << ": " << corvel::testing::readFile(out);
        EXPECT_NE(corvel::testing::readFile(out).find(c.printed), std::string::npos) << corvel::testing::readFile(out);
    }
}

TEST_F(VoiceSyncE2E, RunsCommandsSyncsSnapshotsClearingAndMaintenanceInAPlugin) {
    EXPECT_FALSE(logged("voicesyncsvc launched"));
    Value echoed = command({{"action", Value("echo")}, {"word", Value("hi")}});
    EXPECT_EQ(at(echoed, {"response", "echo", "word"}), "hi") << echoed.description() << text();
    EXPECT_EQ(occurrences(text(), "++++ voicesyncsvc launched"), 1u);
    EXPECT_EQ(at(command({}, "NoSuchClass"), {"code"}), "100");

    Value synced = voicesync("sync", {{"class", Value("VSTSync")}, {"key", Value("items-250")}});
    EXPECT_EQ(at(synced, {"chunks"}), "3") << synced.description();
    EXPECT_EQ(at(synced, {"anchor"}), "250");
    EXPECT_EQ(at(synced, {"count"}), "250");
    // From where the assistant stands nothing moves.
    Value again = voicesync("sync", {{"class", Value("VSTSync")}, {"key", Value("items-250")}});
    EXPECT_EQ(at(again, {"chunks"}), "0") << again.description();
    EXPECT_EQ(at(again, {"count"}), "250");

    Value snapshot = voicesync("snapshot", {{"class", Value("VSTSync")}, {"key", Value("lists")}});
    EXPECT_EQ(at(snapshot, {"snapshot", "key"}), "lists") << snapshot.description();

    EXPECT_EQ(at(voicesync("clear", {{"class", Value("VSTClearing")}}), {"sent"}), "true");
    EXPECT_TRUE(waitUntil([&] { return logged("VSTClearing cleared"); }, 30s)) << text();
    EXPECT_EQ(at(voicesync("maintenance", {{"class", Value("VSTMaintenance")}}), {"done"}), "true");
    EXPECT_TRUE(logged("VSTMaintenance done"));
    EXPECT_EQ(at(voicesync("preheat", {}), {"sent"}), "true");

    // The plug-in's calls back reach the assistant daemon.
    request({{"request", Value("voicesync-set")}, {"locked", Value(true)}});
    EXPECT_EQ(at(command({{"action", Value("lock")}}), {"response", "locked"}), "true");
    EXPECT_EQ(at(command({{"action", Value("forward")}}), {"response", "response", "class"}), "CommandSucceeded");
    Value state = request({{"request", Value("voicesync-state")}});
    EXPECT_EQ(at(state, {"keys", "items-250", "anchor"}), "250") << state.description();
    EXPECT_EQ(occurrences(text(), "++++ voicesyncsvc launched"), 1u);
}

TEST_F(VoiceSyncE2E, RefusesAPeerWithoutTheEntitlement) {
    // Started by the launch event, without a request.
    int token = -1;
    platform::notify::registerCheck("com.ovrin.assistant.service.launch", &token);
    ASSERT_EQ(platform::notify::post("com.ovrin.assistant.service.launch"), platform::notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return logged("Received NBX event from ravavud: com.ovrin.assistant.service.launch"); },
                          60s))
        << text();
    platform::notify::cancel(token);

    auto connection = platform::proxy::Connection::createWithServiceName(platform::assistant::kAssistantServiceServiceName);
    connection->setRemoteObjectInterface(platform::assistant::providerServiceInterface());
    connection->resume();
    std::promise<bool> failed;
    connection->remoteObjectProxy()->callWithReply(
        "doCommandForServicePath:className:infoDictionary:reply:"_sel,
        {std::make_shared<platform::runtime::QFString>(platform::paths::resolve(kBundle)),
         std::make_shared<platform::runtime::QFString>("VSTCommand"),
         platform::archive::objectFromValue(Value(Value::Dictionary{}))},
        [&](const std::vector<platform::runtime::Id> &, const std::optional<platform::Error> &error) {
            failed.set_value(error.has_value());
        });
    auto future = failed.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_TRUE(waitUntil(
        [&] { return logged("Rejecting connection from pid " + std::to_string(getpid()) + " because it does not have entitlment"); },
        30s))
        << text();
    connection->invalidate();
}

TEST_F(VoiceSyncE2E, AStuckSyncEndsTheProcessAfterTheNoticeAndTheNextRequestStartsItAgain) {
    // Read as voicesyncsvc starts, at the first request below; the stuck
    // sync is the only one watched here, so it is given up on sooner.
    platform::prefs::setValue("com.ovrin.voicesyncsvc", "StuckPluginTimeout", Value(0.25));
    platform::prefs::synchronize("com.ovrin.voicesyncsvc");
    EXPECT_EQ(at(command({{"action", Value("nothing")}}), {"error"}), "(none)");
    // The stuck sync's own request is answered with an error once the host has gone.
    auto stuck = std::async(std::launch::async, [this] {
        return voicesync("sync", {{"class", Value("VSTSync")}, {"key", Value("stuck")}});
    });
    ASSERT_TRUE(waitUntil([&] { return logged("Sync timed out, restarting as soon as there are no outstanding commands"); },
                          60s))
        << text();
    ASSERT_TRUE(waitUntil([&] { return logged("voicesyncsvc will end for the stuck plug-in at"); }, 60s)) << text();
    ASSERT_TRUE(waitUntil([&] { return logged("exited with status 1"); }, 60s)) << text();
    ASSERT_EQ(stuck.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(stuck.get().get("error"));
    Value state = request({{"request", Value("voicesync-state")}});
    EXPECT_EQ(at(state, {"stuck"}).find(voicesynctest::kBundleName) != std::string::npos, true) << state.description();

    EXPECT_EQ(at(command({{"action", Value("echo")}}), {"response", "echo", "action"}), "echo") << text();
    EXPECT_EQ(occurrences(text(), "++++ voicesyncsvc launched"), 2u);
}

}  // namespace
