#include "diagnostics/usage/app_state_listener.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include "diagnostics/usage/session_persistence_manager.h"
#include "platform/analytics/analytics.h"
#include "platform/analytics/log_submission.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

#include "tests/support/app_bundles.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using diagnostics::ADApplicationStateChangeEventListener;
using diagnostics::AppRecord;

constexpr const char *kApp = "com.example.listened";

class AppStateListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        diagnostics::ADSessionPersistenceManager::resetKeys();
        listener_ = ADApplicationStateChangeEventListener::create();
    }
    void TearDown() override {
        listener_->activeBundles();  // everything queued has run
        listener_.reset();
        if (dailyStats_) dailyStats_->cancel();
        if (queue_) queue_->sync([] {});
        analytics::flush();
    }

    // An app record of that version, its bundle in a folder of its own.
    AppRecord record(const std::string &version, const std::string &type = appregistry::kBundleTypeUser,
                     bool placeholder = false, const std::string &id = kApp) {
        auto bundle = corvel::testing::simpleAppBundle(id, "V" + version + type + id);
        bundle.info["CFBundleVersion"] = version;
        EXPECT_TRUE(corvel::testing::writeAppBundle(bundle));
        appregistry::ApplicationRecord r;
        r.bundleID = id;
        r.bundleFolder = bundle.folder;
        r.bundleType = type;
        r.isPlaceholder = placeholder;
        return AppRecord(r);
    }
    static std::string vk(const std::string &version) { return std::string(kApp) + ":" + version + ":1.0"; }

    std::vector<std::string> keys(const ADApplicationStateChangeEventListener::Table &table) {
        std::vector<std::string> k;
        for (const auto &[key, session] : table) k.push_back(key + "=" + session->versionKey());
        return k;
    }
    std::vector<std::string> active() { return keys(listener_->activeBundles()); }
    std::vector<std::string> versed() { return keys(listener_->versedBundles()); }

    static Value stateInfo(Value displayID, Value state, Value pid = Value(0)) {
        return Value(Value::Dictionary{{shell::kApplicationInfoDisplayIDKey, std::move(displayID)},
                                       {shell::kApplicationInfoStateKey, std::move(state)},
                                       {shell::kApplicationInfoPIDKey, std::move(pid)}});
    }

    // A dailystatsd stand-in: what it is sent.
    void serveDailyStats() {
        queue_ = dispatch::Queue::createSerial("usage.test.dailystatsd");
        dailyStats_ = ipc::Listener::create(diagnostics::kDailyStatsService, queue_);
        ASSERT_TRUE(dailyStats_);
        dailyStats_->setEventHandler([this](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            e.peer->setEventHandler([this](const Value &event) {
                if (ipc::isErrorEvent(event)) return;
                std::lock_guard lock(mutex_);
                received_.push_back(event);
            });
            e.peer->activate();
        });
        dailyStats_->activate();
    }
    std::vector<Value> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<ADApplicationStateChangeEventListener> listener_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<ipc::Listener> dailyStats_;
    std::mutex mutex_;
    std::vector<Value> received_;
};

TEST_F(AppStateListenerTest, InstallEventsMoveSessionsBetweenTheTables) {
    listener_->applicationsDidInstall({record("1")});
    EXPECT_EQ(active(), std::vector<std::string>{std::string(kApp) + "=" + vk("1")});
    // A new version while the old one is active: the old one is put aside.
    listener_->applicationsDidInstall({record("2")});
    EXPECT_EQ(active(), std::vector<std::string>{std::string(kApp) + "=" + vk("2")});
    EXPECT_EQ(versed(), std::vector<std::string>{vk("1") + "=" + vk("1")});
    // Installing the put-aside version again makes it the active one; the other is dropped.
    listener_->applicationsDidInstall({record("1")});
    EXPECT_EQ(active(), std::vector<std::string>{std::string(kApp) + "=" + vk("1")});
    EXPECT_TRUE(versed().empty());
    // An uninstall files the active session under the uninstalled record's key.
    listener_->applicationsDidUninstall({record("3")});
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(versed(), std::vector<std::string>{vk("3") + "=" + vk("1")});
    // Started, failed and cancelled installs of a version nobody knows start one aside.
    listener_->applicationInstallsDidStart({record("4")});
    listener_->applicationsDidFailToInstall({record("4")});
    listener_->applicationInstallsDidCancel({record("5")});
    EXPECT_EQ(versed().size(), 3u);
    EXPECT_TRUE(active().empty());
}

TEST_F(AppStateListenerTest, SystemInternalHiddenPlaceholderAndUnknownKindsChangeNothing) {
    for (const char *type : {"System", "Internal", "Hidden"}) listener_->applicationsDidInstall({record("1", type)});
    listener_->applicationsDidInstall({record("1", appregistry::kBundleTypeUser, true)});
    for (uint32_t word : {0u, 0x60000u, 0xF0000u}) listener_->addProxyEventAt(record("1"), word, 100);
    EXPECT_TRUE(active().empty());
    EXPECT_TRUE(versed().empty());
}

TEST_F(AppStateListenerTest, DuplicatedMetadataReportsASimulatedCrashAndGoesOn) {
    listener_->applicationsDidInstall({record("1")});
    listener_->applicationsDidUninstall({record("2")});      // the version 1 session filed under version 2
    listener_->applicationInstallsDidCancel({record("1")});  // a version 1 session aside
    listener_->applicationsDidInstall({record("2")});        // the version 1 session active again
    log::MemorySink sink;
    listener_->applicationsDidUninstall({record("1")});  // version 1 both active and aside
    EXPECT_EQ(active().size(), 1u);
    EXPECT_EQ(versed().size(), 1u);
    EXPECT_TRUE(sink.contains("dumping session data:\nActive:\n"));
    ASSERT_TRUE(analytics::flush());
    auto crashes = analytics::records(analytics::kSimulatedCrashRecordKind);
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].get("code")->uintValue(), 0xdeadb0deu);
    EXPECT_EQ(crashes[0].get("reason")->stringValue(), "Session SimCrash -- LS event 20000 metadata is duplicated: " + vk("1"));
    EXPECT_EQ(crashes[0].get("pid")->intValue(), getpid());
}

TEST_F(AppStateListenerTest, StateReportsUpdateTheActiveSessionAndMalformedOnesAreDropped) {
    listener_->applicationStateChanged(stateInfo(Value(kApp), Value(32)));  // obscured counts as foreground
    listener_->applicationStateChanged(stateInfo(Value(kApp), Value(4), Value("not a pid")));
    for (const Value &bad : {stateInfo(Value(7), Value(8)), stateInfo(Value("com.example.other"), Value("8")),
                             Value(Value::Dictionary{{shell::kApplicationInfoStateKey, Value(8)}})})
        listener_->applicationStateChanged(bad);
    // No shell answers for the web app's process: dropped, not waited on for ever.
    listener_->applicationStateChanged(stateInfo(Value(diagnostics::kWebAppDisplayIdentifier), Value(8), Value(1)));
    auto table = listener_->activeBundles();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, kApp);
    EXPECT_EQ(table.begin()->second->appstate().state, diagnostics::kAppStateBackgroundRunning);
    ASSERT_TRUE(analytics::flush());
    EXPECT_EQ(analytics::scalarValue(std::string("appLaunchCount.") + kApp), 1);
    EXPECT_EQ(analytics::scalarValue(std::string("appActivationCount.") + kApp), 1);
    EXPECT_TRUE(analytics::scalarValue(std::string("appActiveTime.") + kApp));
    EXPECT_FALSE(listener_->model().empty());
}

TEST_F(AppStateListenerTest, AWebAppReportedByTheShellIsLookedUpByItsProcess) {
    constexpr const char *kWebClip = "com.example.webclip";
    // A shell stand-in: it takes the watch and names the web app's process.
    auto queue = dispatch::Queue::createSerial("usage.test.shell");
    auto shellService = ipc::Listener::create(shell::kShellServiceName, queue);
    ASSERT_TRUE(shellService);
    std::vector<std::shared_ptr<ipc::Connection>> peers;  // on the queue
    std::shared_ptr<ipc::Connection> watcher;              // under mutex_
    shellService->setEventHandler([&](const ipc::ListenerEvent &e) {
        if (!e.peer) return;
        peers.push_back(e.peer);
        std::weak_ptr<ipc::Connection> weak = e.peer;
        e.peer->setEventHandler([&, weak](const Value &message) {
            auto peer = weak.lock();
            if (!peer || ipc::isErrorEvent(message)) return;
            const std::string type = message.get("requestType") ? message.get("requestType")->stringValue() : "";
            Value reply = ipc::createReply(message);
            if (type == "watch") {
                reply.set("result", Value(true));
                std::lock_guard lock(mutex_);
                watcher = peer;
            } else if (type == "info" && message.get("pid")) {
                shell::ApplicationInfo info{kWebClip, diagnostics::kAppStateForegroundRunning,
                                            static_cast<int32_t>(message.get("pid")->intValue())};
                reply.set("info", shell::applicationInfoToValue(info));
            }
            peer->send(reply);
        });
        e.peer->activate();
    });
    shellService->activate();

    auto listener = ADApplicationStateChangeEventListener::create();
    std::shared_ptr<ipc::Connection> watching;
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(mutex_);
        return (watching = watcher) != nullptr;
    }));
    shell::ApplicationInfo change{diagnostics::kWebAppDisplayIdentifier, diagnostics::kAppStateForegroundRunning,
                                  static_cast<int32_t>(::getpid())};
    watching->send(Value(Value::Dictionary{{"applicationStateChanged", shell::applicationInfoToValue(change)}}));
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return listener->activeBundles().count(kWebClip) == 1; }));
    EXPECT_EQ(listener->activeBundles().count(diagnostics::kWebAppDisplayIdentifier), 0u);

    listener.reset();
    shellService->cancel();
    queue->sync([&] {
        for (auto &peer : peers) peer->cancel();
        peers.clear();
    });
}

TEST_F(AppStateListenerTest, TheLoggingNotificationSendsTheActiveAppsAndEmptiesTheTables) {
    serveDailyStats();
    listener_->applicationStateChanged(stateInfo(Value(kApp), Value(8), Value(getpid())));
    listener_->applicationStateChanged(stateInfo(Value(kApp), Value(4), Value(getpid())));
    listener_->applicationStateChanged(stateInfo(Value("com.example.idle"), Value(4)));
    ASSERT_EQ(active().size(), 2u);
    log::MemorySink sink;
    notify::post(diagnostics::kDailyStatsLoggingNotification);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return received().size() == 1; }));
    EXPECT_TRUE(sink.contains("gathering app info for dailystatsd"));
    EXPECT_TRUE(sink.contains("sending 1 app infos to dailystatsd"));
    const Value message = received()[0];
    EXPECT_EQ(*message.get("operation"), Value(2));
    const Value *apps = message.get("app_data");
    ASSERT_TRUE(apps && apps->size() == 1);
    EXPECT_EQ(*apps->at(0)->get("bundle_id"), Value(kApp));
    EXPECT_EQ(*apps->at(0)->get("arch"), Value(sizeof(void *) == 8 ? 2 : 1));
    EXPECT_TRUE(active().empty());

    // Tasking off: still sent, with nothing in it, and the tables still emptied.
    ASSERT_TRUE(analytics::setTaskingValue(diagnostics::kActivatedAppInfoTaskingKey, Value(false)));
    listener_->applicationsDidInstall({record("1")});
    notify::post(diagnostics::kDailyStatsLoggingNotification);
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return received().size() == 2; }));
    EXPECT_EQ(*received()[1].get("app_data"), Value::array());
    EXPECT_TRUE(sink.contains("ActivatedApp data disabled via tasking"));
    EXPECT_TRUE(active().empty());
}

}  // namespace
