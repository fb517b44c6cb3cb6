// The key bag step of a run and the monitor app, against a scripted
// alternate-system-app service.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "software/migration/dm_migration_state.h"
#include "software/migration/key_bag_unlock.h"

namespace {

using namespace software;

// An app whose every activation runs the test's script on a queue of its own.
struct ScriptedApp : AlternateSystemApp {
    std::weak_ptr<AlternateSystemAppDelegate> delegate;
    std::function<void(AlternateSystemAppDelegate &, int activation)> script;
    std::atomic<int> activations{0}, terminations{0};
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("scripted-app");
    void setDelegate(std::weak_ptr<AlternateSystemAppDelegate> d) override { delegate = std::move(d); }
    void activate() override {
        const int n = ++activations;
        auto d = delegate;
        auto s = script;
        queue->async([d, s, n] {
            if (auto x = d.lock(); x && s) s(*x, n);
        });
    }
    void terminate() override { ++terminations; }
};

class KeyBagTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DMMigrationState::sharedInstance()._reset();
        DMKeyBagServices s;
        s.loadKeyStash = [this] { return stash_.load(); };
        s.deviceHasBeenUnlockedSinceBoot = [this] { return unlocked_.load(); };
        s.createAlternateSystemApp = [this](const std::string &id) -> std::shared_ptr<AlternateSystemApp> {
            std::lock_guard<std::mutex> lock(mutex_);
            created_.push_back(id);
            return app_;
        };
        s.postNotification = [this](const std::string &name) {
            std::lock_guard<std::mutex> lock(mutex_);
            posted_.push_back(name);
        };
        s.monitorTerminateTimeout = 0.3;
        DMSetKeyBagServices(s);
    }
    void TearDown() override {
        DMSetKeyBagServices({});
        DMMigrationState::sharedInstance()._reset();
    }
    std::vector<std::string> created() {
        std::lock_guard<std::mutex> lock(mutex_);
        return created_;
    }

    std::atomic<int> stash_{0};
    std::atomic<bool> unlocked_{false};
    std::shared_ptr<ScriptedApp> app_ = std::make_shared<ScriptedApp>();
    std::mutex mutex_;
    std::vector<std::string> created_, posted_;
    platform::log::MemorySink sink_;
};

TEST_F(KeyBagTest, AStashThatLoadsOrAnEarlierUnlockShowsNothing) {
    DMUnlockKeyBag();
    EXPECT_TRUE(sink_.contains("Keybag loaded successfully"));
    stash_ = 2;
    unlocked_ = true;
    DMUnlockKeyBag();
    EXPECT_TRUE(sink_.contains("Unable to load keybag. Load result 2"));
    EXPECT_TRUE(created().empty());
    EXPECT_FALSE(sink_.contains("Waiting"));
    EXPECT_FALSE(DMMigrationState::sharedInstance().migrationPhaseDescription());
}

TEST_F(KeyBagTest, TheUnlockScreenComesBackUntilTheDeviceIsUnlocked) {
    stash_ = 2;
    app_->script = [this](AlternateSystemAppDelegate &d, int n) {
        d.alternateSystemAppDidLaunch();
        if (n == 1) d.alternateSystemAppDidExitWithStatus(0);      // still locked
        else if (n == 2) d.alternateSystemAppDidExitWithStatus(1);
        else if (n == 3) d.alternateSystemAppDidTerminateWithSignal(9);
        else {
            unlocked_ = true;
            d.alternateSystemAppDidExitWithStatus(0);
        }
    };
    std::thread waiting([] { DMUnlockKeyBag(); });
    waiting.join();
    EXPECT_EQ(created(), std::vector<std::string>{"com.ovrin.Gatedeck"});
    EXPECT_EQ(app_->activations, 4);
    EXPECT_EQ(app_->terminations, 1);
    EXPECT_TRUE(sink_.contains("We need to unlock the device. Bringing up the unlock screen..."));
    EXPECT_TRUE(sink_.contains("Unlock screen exited with code 0, but we're still not unlocked! Bringing it up again."));
    EXPECT_TRUE(sink_.contains("Unlock screen exited with code 1. Bringing it up again."));
    EXPECT_TRUE(sink_.contains("Unlock screen terminated with signal 9. Bringing it up again."));
    EXPECT_TRUE(sink_.contains("Unlocked. Continuing..."));
    EXPECT_EQ(DMMigrationState::sharedInstance().migrationPhaseDescription(), "Waiting for user unlock");
}

TEST_F(KeyBagTest, AnUnlockScreenThatCannotLaunchIsTriedAgainWithGrowingPauses) {
    auto clock = platform::dispatch::TestClock::install();
    stash_ = 2;
    app_->script = [this](AlternateSystemAppDelegate &d, int n) {
        if (n < 9) {
            d.alternateSystemAppDidFailToLaunchWithError(platform::Error::make("test", 1, "no app"));
        } else {
            unlocked_ = true;
            d.alternateSystemAppDidExitWithStatus(0);
        }
    };
    std::atomic<bool> done{false};
    std::thread waiting([&] {
        DMUnlockKeyBag();
        done = true;
    });
    while (!done) clock->advance(std::chrono::milliseconds(250));
    waiting.join();
    EXPECT_EQ(app_->activations, 9);
    EXPECT_EQ(sink_.count("Unlock screen com.ovrin.Gatedeck failed to launch with error"), 8u);
    // Pauses that double from a second up to a minute.
    for (const char *pause : {"in 1 seconds", "in 2 seconds", "in 4 seconds", "in 8 seconds", "in 16 seconds",
                              "in 32 seconds"})
        EXPECT_EQ(sink_.count(std::string("Launching the unlock screen again ") + pause), 1u) << pause;
    EXPECT_EQ(sink_.count("Launching the unlock screen again in 60 seconds"), 2u);
}

TEST_F(KeyBagTest, AMonitorThatNeverLaunchesIsAskedToQuitAndTerminatedAtTheDeadline) {
    app_->script = nullptr;  // it never reports anything
    auto monitor = MonitorApp::initWithMigrator(nullptr);
    monitor->activate();
    const auto began = std::chrono::steady_clock::now();
    monitor->terminate();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(took, 0.29);
    EXPECT_EQ(created(), std::vector<std::string>{"com.ovrin.DataMigrationMonitor"});
    EXPECT_EQ(app_->terminations, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(posted_, std::vector<std::string>{"com.ovrin.DataMigrationMonitor.terminate"});
}

TEST_F(KeyBagTest, AMonitorThatQuitsEndsTheWaitAtOnce) {
    app_->script = [](AlternateSystemAppDelegate &d, int) { d.alternateSystemAppDidLaunch(); };
    auto monitor = MonitorApp::initWithMigrator(nullptr);
    monitor->activate();
    std::thread quitting([this] {
        // The monitor quits once it has been asked.
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!posted_.empty()) break;
            }
            std::this_thread::yield();
        }
        if (auto d = app_->delegate.lock()) d->alternateSystemAppDidExitWithStatus(0);
    });
    monitor->terminate();
    quitting.join();
    EXPECT_TRUE(sink_.contains("Monitor launched"));
    EXPECT_TRUE(sink_.contains("Monitor exited with status 0."));
}

}  // namespace
