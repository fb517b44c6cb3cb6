// AppListWatcher between the app registry and the simulated phone: the
// registry, the relay and the phone as processes, the bundle host started
// by the launcher and loading the installed bundle; the test installs and
// removes apps through the registry's control commands and reads what the
// phone's sync peer received.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "companion/agents/appregistry/tar_pb_messages.h"
#include "companion/agents/appregistry/tar_sy_store_serializer.h"
#include "companion/agents/appregistry/tar_sync_coordinator.h"
#include "platform/appregistry/app_registry.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/launch_description.h"
#include "platform/notify/named.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/prefs/prefs.h"
#include "platform/relay/relay_constants.h"
#include "platform/value/plist.h"
#include "tests/support/app_bundles.h"
#include "tests/support/launched_system.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/by_hand.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::occurrences;
using corvel::testing::readFile;
using corvel::testing::socketAccepting;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

namespace {

constexpr const char *kService = companion::kTARSyncServiceName;
// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

// What the phone holds, decoded: "app:<id>", "meta:<sequence>", "-<id>".
std::vector<std::string> decode(const Value &stored) {
    std::vector<std::string> out;
    companion::TARSYStoreSerializer serializer;
    if (!stored.asArray()) return out;
    for (const auto &c : *stored.asArray()) {
        const Value *d = c.get("d");
        const Value *t = c.get("t");
        if (!d || !d->isData() || (t && t->intValue() == 3)) {
            out.push_back("-" + (c.get("o") ? c.get("o")->stringValue() : std::string()));
            continue;
        }
        auto object = serializer.SYObjectWithData(*d->asData());
        if (auto app = std::dynamic_pointer_cast<companion::TARPBApplicationWrapper>(object))
            out.push_back("app:" + app->syncId());
        else if (auto meta = std::dynamic_pointer_cast<companion::TARPBWorkspaceMetadata>(object))
            out.push_back("meta:" + std::to_string(meta->sequenceNumber()));
        else
            out.push_back("?");
    }
    return out;
}

class AppListWatcherE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        auto &self = policy[fs::canonical("/proc/self/exe").string()];
        self[relay::kTRRegistryEntitlement] = Value(true);
        self[relay::kTRPairingEntitlement] = Value(true);
        policy[fs::canonical(BUNDLEHOSTD_PATH).string()] = corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-bundlehostd");
        policy[fs::canonical(APPREGISTRYD_PATH).string()] = corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-appregistryd");
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));

        ASSERT_TRUE(paired.start(root, RELAYD_PATH, PHONE_SIM_PATH));
        ASSERT_TRUE(paired.phone->syncPeer(kService, false));

        appregistryd = ChildProcess::start(APPREGISTRYD_PATH);
        ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(appregistry::kServiceName)); }));

        // The bundle where the host's description looks for it; the first
        // retry's back-off starts at a fifth of a second.
        corvel::testing::installBundle(root, APPLISTWATCHER_BUNDLE, "/System/Library/CompanionAgents/AppListWatcher.bundle");
        ASSERT_TRUE(prefs::setValue(companion::kTARPreferenceDomain, companion::kTARInitialThrottlingTimeKey, Value(0.2)));
        ASSERT_TRUE(prefs::synchronize(companion::kTARPreferenceDomain));
        // A registry killed and started again is asked to watch every 0.15 s,
        // not every second: thirty tries still span four and a half seconds,
        // many times a sanitized registry's start on a loaded machine.
        ASSERT_TRUE(prefs::setValue(appregistry::kSettingsDomain, appregistry::kWatchRetryDelayKey, Value(0.15)));
        ASSERT_TRUE(prefs::synchronize(appregistry::kSettingsDomain));
        const std::string folder = root.resolve(launch::kLaunchDescriptionFolder);
        fs::create_directories(folder);
        std::string shipped = readFile(std::string(DELIVERABLES_DIR) + "/corvel-bundlehostd/launch.plist");
        ASSERT_FALSE(shipped.empty());
        const std::string bin = fs::path(BUNDLEHOSTD_PATH).parent_path().string();
        for (size_t at; (at = shipped.find("@CORVEL_BIN@")) != std::string::npos;) shipped.replace(at, 12, bin);
        std::ofstream(folder + "/corvel-bundlehostd.plist") << shipped;
        // Started again soon after a case kills it, rather than a second after its start.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(folder + "/corvel-bundlehostd.plist", "ThrottleInterval", Value(0.05)));
        launcherLog = root.path() + "/launcher.log";
    }

    size_t hostStarts() { return occurrences(hostLog(), "Loaded /System/Library/CompanionAgents/AppListWatcher.bundle"); }
    void startHost() {
        const size_t before = hostStarts();
        launcher = corvel::testing::startLauncher(LAUNCHD_PATH, launcherLog);
        ASSERT_TRUE(waitUntil([&] { return hostStarts() > before; }, kWait)) << hostLog();
    }
    void stopHost() {
        launcher.signal(SIGTERM);
        auto status = launcher.wait(15s);
        ASSERT_TRUE(status);
    }

    void TearDown() override {
        corvel::testing::stopLauncher(launcher);
        paired.phone.reset();
        paired.registry.reset();
        for (ChildProcess *p : {&appregistryd, &paired.relayd})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(10s);
            }
    }

    int control(const std::vector<std::string> &args) {
        auto tool = ChildProcess::start(APPREGISTRYD_PATH, args);
        auto status = tool.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    void installBundle(const std::string &id, const std::string &name,
                       const std::string &type = appregistry::kBundleTypeUser) {
        auto bundle = corvel::testing::simpleAppBundle(id, name);
        ASSERT_TRUE(corvel::testing::writeAppBundle(bundle));
        ASSERT_EQ(control({"install-bundle", bundle.folder, "--type", type}), 0);
    }

    std::string hostLog() { return readFile(launcherLog); }
    // As the host last wrote it.
    int64_t persistedSequenceNumber() {
        auto v = plist::readFile(prefs::pathForDomain(companion::kTARPreferenceDomain));
        const Value *n = v ? v->get(companion::kTARWorkspaceAnchorSequenceNumberKey) : nullptr;
        return n ? n->intValue(-1) : -1;
    }
    // The phone's finished receiving sessions.
    std::vector<Value> sessions() {
        std::vector<Value> out;
        Value all = paired.phone->syncSessions(kService);
        if (all.asArray())
            for (const auto &s : *all.asArray())
                if (s.get("state") && s.get("state")->stringValue() == "finished") out.push_back(s);
        return out;
    }
    bool waitSessions(size_t n) { return waitUntil([&] { return sessions().size() >= n; }, kWait); }
    std::vector<std::string> stored() { return decode(paired.phone->syncStoredChanges(kService)); }

    TempRoot root;
    ChildProcess appregistryd, launcher;
    std::string launcherLog;
    corvel::testing::PairedPhone paired;
};

}  // namespace

TEST_F(AppListWatcherE2ETest, ThePhoneGetsAResetThenDeltasAndResetsWhenTheDatabaseIsNew) {
    installBundle("com.example.one", "One");
    installBundle("com.example.internal", "Internal", appregistry::kBundleTypeInternal);
    installBundle("com.example.two", "Two");
    startHost();

    // No persisted anchor: a reset with the two syncable apps and the anchor.
    ASSERT_TRUE(waitSessions(1)) << hostLog();
    Value first = sessions()[0];
    EXPECT_TRUE(first.get("reset")->boolValue());
    ASSERT_TRUE(first.get("meta"));
    EXPECT_EQ(first.get("meta")->get(companion::TARSyncContextChangeCountKey)->intValue(), 3);
    EXPECT_EQ(stored(), (std::vector<std::string>{"app:com.example.one", "app:com.example.two", "meta:3"}));

    installBundle("com.example.three", "Three");
    ASSERT_TRUE(waitUntil([&] { return stored().size() == 5 && sessions().size() >= 2; }, kWait)) << hostLog();
    EXPECT_EQ(stored(), (std::vector<std::string>{"app:com.example.one", "app:com.example.two", "meta:3",
                                                  "app:com.example.three", "meta:4"}));
    ASSERT_EQ(control({"uninstall", "com.example.one"}), 0);
    ASSERT_TRUE(waitUntil([&] { return stored().size() == 7 && sessions().size() >= 3; }, kWait)) << hostLog();
    EXPECT_EQ(stored().at(5), "-com.example.one");
    EXPECT_EQ(stored().at(6), "meta:5");
    auto deltas = sessions();
    for (size_t i = 1; i < deltas.size(); ++i) EXPECT_FALSE(deltas[i].get("reset")->boolValue()) << i;

    // The host again, once it has kept the last anchor, the registry
    // unchanged: no reset; the next change is a delta.
    const size_t before = sessions().size();
    ASSERT_TRUE(waitUntil([&] { return persistedSequenceNumber() == 5; }, kWait)) << hostLog();
    stopHost();
    startHost();
    installBundle("com.example.four", "Four");
    // (A delta the service still owed from before may come first, empty.)
    ASSERT_TRUE(waitUntil([&] {
        auto s = stored();
        auto four = std::find(s.begin(), s.end(), "app:com.example.four");
        return four != s.end() && std::find(four, s.end(), "meta:6") != s.end();
    }, kWait)) << hostLog();
    // Both sides have ended every session.
    ASSERT_TRUE(waitUntil([&] { return persistedSequenceNumber() == 6; }, kWait)) << hostLog();
    ASSERT_TRUE(waitUntil([&] { return occurrences(hostLog(), "service:sessionEnded:error:\n") == sessions().size(); }, kWait));
    auto after = sessions();
    ASSERT_GT(after.size(), before);
    for (size_t i = before; i < after.size(); ++i) EXPECT_FALSE(after[i].get("reset")->boolValue()) << i;
    const size_t settled = after.size();

    // A new app database, or the full-sync notification: a reset each.
    auto resetsSince = [&](size_t from) {
        auto s = sessions();
        size_t n = 0;
        for (size_t i = from; i < s.size(); ++i) n += s[i].get("reset")->boolValue();
        return n;
    };
    ASSERT_EQ(control({"rebuild"}), 0);
    ASSERT_TRUE(waitUntil([&] { return resetsSince(settled) == 1; }, kWait)) << hostLog();
    const std::vector<std::string> all = {"app:com.example.two", "app:com.example.three", "app:com.example.four",
                                          "meta:7"};
    auto now = stored();
    ASSERT_GE(now.size(), all.size());
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + 4), all);
    ASSERT_EQ(notify::post(companion::kTARFullSyncNotification), notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return resetsSince(settled) == 2; }, kWait)) << hostLog();
}

// The registry keeps its watchers in memory: killed and started again, it
// is watched once more, and an app installed then reaches the phone.
TEST_F(AppListWatcherE2ETest, AnAppInstalledAfterTheRegistryStartedAgainReachesThePhone) {
    installBundle("com.example.one", "One");
    startHost();
    ASSERT_TRUE(waitSessions(1)) << hostLog();
    ASSERT_EQ(stored(), (std::vector<std::string>{"app:com.example.one", "meta:1"}));

    appregistryd.signal(SIGKILL);
    ASSERT_TRUE(appregistryd.wait(10s));
    appregistryd = ChildProcess::start(APPREGISTRYD_PATH);
    ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(appregistry::kServiceName)); }));
    // An install before the watch is taken again goes unheard: installed
    // again (an update) until one is heard.
    auto reached = [&] {
        auto s = stored();
        return std::find(s.begin(), s.end(), "app:com.example.late") != s.end();
    };
    for (int attempt = 0; attempt < 15 && !reached(); ++attempt) {
        installBundle("com.example.late", "Late");
        waitUntil(reached, 2s);
    }
    EXPECT_TRUE(reached()) << hostLog();
}

// What the registry takes in as it starts again (a built-in app put in
// place while it was away) is told to no watcher: the phone gets it
// through the reset the watch taken again brings, with no other change.
TEST_F(AppListWatcherE2ETest, WhatTheRegistryTookInAsItStartedAgainReachesThePhone) {
    installBundle("com.example.one", "One");
    startHost();
    ASSERT_TRUE(waitSessions(1)) << hostLog();
    ASSERT_EQ(stored(), (std::vector<std::string>{"app:com.example.one", "meta:1"}));

    appregistryd.signal(SIGKILL);
    ASSERT_TRUE(appregistryd.wait(10s));
    ASSERT_TRUE(corvel::testing::writeAppBundle(corvel::testing::simpleAppBundle("com.example.built", "Built")));
    appregistryd = ChildProcess::start(APPREGISTRYD_PATH);
    ASSERT_TRUE(waitUntil([] { return socketAccepting(ipc::serviceSocketPath(appregistry::kServiceName)); }));
    ASSERT_TRUE(appregistry::applicationForBundleID("com.example.built"));
    EXPECT_TRUE(waitUntil([&] {
        auto s = stored();
        return std::find(s.begin(), s.end(), "app:com.example.built") != s.end();
    }, kWait)) << hostLog();
}

// The host dies while the phone is away, its session's start waiting in the
// relay; its successor starts another. Back in range the phone takes the
// first start, then the second: the one the dead host left ends there and
// the new one carries the install.
TEST_F(AppListWatcherE2ETest, ASessionTheDeadHostLeftGivesWayToItsSuccessors) {
    installBundle("com.example.one", "One");
    startHost();
    ASSERT_TRUE(waitSessions(1)) << hostLog();

    ASSERT_TRUE(paired.phone->setInRange(false));
    const std::string starting = "Starting sync session";
    const size_t before = occurrences(hostLog(), starting);
    installBundle("com.example.away", "Away");
    ASSERT_TRUE(waitUntil([&] { return occurrences(hostLog(), starting) > before; }, kWait)) << hostLog();

    // The launcher's last start of the host, by its pid.
    const std::string log = hostLog();
    const std::string mark = "corvel-bundlehostd> as ";
    const size_t at = log.rfind(mark);
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t host = static_cast<pid_t>(std::strtol(log.c_str() + at + mark.size(), nullptr, 10));
    ASSERT_GT(host, 0);
    const size_t starts = hostStarts();
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return hostStarts() > starts; }, kWait)) << hostLog();
    ASSERT_TRUE(waitUntil([&] { return occurrences(hostLog(), starting) > before + 1; }, kWait)) << hostLog();

    ASSERT_TRUE(paired.phone->setInRange(true));
    EXPECT_TRUE(waitUntil([&] {
        auto s = stored();
        return std::find(s.begin(), s.end(), "app:com.example.away") != s.end();
    }, kWait)) << hostLog();
}

// The host runs before the phone pairs, as on a fresh device: the reset
// the pairing starts reaches the phone, which is then free for the next
// install's session.
TEST_F(AppListWatcherE2ETest, AfterTheFirstPairingTheResetAndTheNextInstallReachThePhone) {
    ASSERT_TRUE(paired.phone->unpair());
    ASSERT_TRUE(waitUntil([&] { return !paired.registry->isPaired(); }, kWait));
    installBundle("com.example.one", "One");
    startHost();

    ASSERT_TRUE(paired.phone->pairByAdvertising());
    ASSERT_TRUE(waitUntil([&] { return paired.registry->isPaired(); }, kWait));
    ASSERT_TRUE(waitSessions(1)) << hostLog();
    EXPECT_EQ(stored(), (std::vector<std::string>{"app:com.example.one", "meta:1"}));

    installBundle("com.example.two", "Two");
    ASSERT_TRUE(waitUntil([&] {
        auto s = stored();
        return std::find(s.begin(), s.end(), "app:com.example.two") != s.end();
    }, kWait)) << hostLog();
}

// The host has synced with one phone and kept that anchor; a phone paired
// anew holds none of the list and gets all of it, unasked.
TEST_F(AppListWatcherE2ETest, APhonePairedAnewGetsTheWholeListThoughTheHostKeptAnAnchor) {
    installBundle("com.example.one", "One");
    startHost();
    ASSERT_TRUE(waitSessions(1)) << hostLog();
    ASSERT_TRUE(waitUntil([&] { return persistedSequenceNumber() == 1; }, kWait)) << hostLog();

    ASSERT_TRUE(paired.phone->unpair());
    ASSERT_TRUE(waitUntil([&] { return !paired.registry->isPaired(); }, kWait));
    ASSERT_TRUE(paired.phone->pairByAdvertising());
    ASSERT_TRUE(waitUntil([&] { return paired.registry->isPaired(); }, kWait));
    auto resets = [&] {
        size_t n = 0;
        for (const auto &s : sessions()) n += s.get("reset")->boolValue();
        return n;
    };
    EXPECT_TRUE(waitUntil([&] { return resets() == 2; }, kWait)) << hostLog();
    EXPECT_EQ(stored(), (std::vector<std::string>{"app:com.example.one", "meta:1"}));
}

// A second phone paired while the first stays the active one: the first
// already holds the list, and its next session is the next change alone.
TEST_F(AppListWatcherE2ETest, ASecondPhonePairedBesideTheActiveOneSendsItNoReset) {
    installBundle("com.example.one", "One");
    startHost();
    ASSERT_TRUE(waitSessions(1)) << hostLog();
    ASSERT_TRUE(waitUntil([&] { return persistedSequenceNumber() == 1; }, kWait)) << hostLog();
    const std::string active = paired.registry->getActivePairedDevice()->pairingID()->string();

    corvel::testing::PhoneSimulator::Options options;
    options.program = PHONE_SIM_PATH;
    options.name = "second";
    auto second = corvel::testing::PhoneSimulator::start(root, options);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->pairByAdvertising());
    ASSERT_TRUE(waitUntil([&] { return paired.registry->getPairedDevices().size() == 2; }, kWait));
    ASSERT_EQ(paired.registry->getActivePairedDevice()->pairingID()->string(), active);
    // The host has heard of the pairing before the change is made.
    ASSERT_TRUE(waitUntil([&] { return occurrences(hostLog(), "serviceDidPairDevice:") == 1; }, kWait)) << hostLog();

    installBundle("com.example.two", "Two");
    ASSERT_TRUE(waitSessions(2)) << hostLog();
    const auto all = sessions();
    EXPECT_FALSE(all[1].get("reset")->boolValue()) << hostLog();
    const auto s = stored();
    EXPECT_NE(std::find(s.begin(), s.end(), "app:com.example.two"), s.end()) << hostLog();
}

TEST_F(AppListWatcherE2ETest, ARetryableRefusalBringsAResetAfterTheBackOffACancelNone) {
    installBundle("com.example.one", "One");
    startHost();
    ASSERT_TRUE(waitSessions(1)) << hostLog();

    ASSERT_TRUE(paired.phone->syncPeer(kService, false, true, 1003));
    ASSERT_EQ(notify::post(companion::kTARFullSyncNotification), notify::kStatusOK);
    ASSERT_TRUE(waitUntil([&] { return hostLog().find("Scheduling retry") != std::string::npos; }, kWait)) << hostLog();
    ASSERT_TRUE(paired.phone->syncPeer(kService, false, true, 0));
    // Nothing else asks for it: the retry is the throttler's, a reset.
    ASSERT_TRUE(waitSessions(2)) << hostLog();
    EXPECT_TRUE(sessions()[1].get("reset")->boolValue());

    ASSERT_TRUE(paired.phone->syncPeer(kService, false, true, 2008));
    ASSERT_EQ(notify::post(companion::kTARFullSyncNotification), notify::kStatusOK);
    const std::string cancelled = "service:sessionEnded:error: com.ovrin.companionsync.error error 2008";
    ASSERT_TRUE(waitUntil([&] { return hostLog().find(cancelled) != std::string::npos; }, kWait)) << hostLog();
    // The end handling logs its retry, if any, before it returns to idle.
    const std::string log = hostLog();
    const size_t at = log.find(cancelled);
    const size_t next = log.find("service:sessionEnded", at + cancelled.size());
    EXPECT_EQ(log.substr(at, next == std::string::npos ? std::string::npos : next - at).find("Scheduling retry"),
              std::string::npos);
}

TEST_F(AppListWatcherE2ETest, TheHostLoadsNoBundleFromOutsideItsAllowedFolders) {
    const std::string log = root.path() + "/host.log";
    auto host = ChildProcess::startWithOutputIn(
        log, BUNDLEHOSTD_PATH,
        {"--allow", "/System/Library/Elsewhere", "/System/Library/CompanionAgents/AppListWatcher.bundle"});
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("Cannot load") != std::string::npos; }, kWait)) << readFile(log);
    EXPECT_EQ(readFile(log).find("Loaded"), std::string::npos);
    host.signal(SIGTERM);
    auto status = host.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(log);
}

// The bundle host run by hand with no bundle to load is bad use, as its
// usage says, not a host that runs with nothing in it.
TEST(BundleHostByHand, WithoutABundleItPrintsTheUsageAndEnds) {
    corvel::testing::TempRoot root;
    for (const auto &run : corvel::testing::runByHand(BUNDLEHOSTD_PATH, {{}, {"--allow", "/System/Library/CompanionAgents"}}, root.path())) {
        EXPECT_FALSE(run.keptRunning) << run.output;
        EXPECT_TRUE(run.endedWith(2)) << (run.status ? *run.status : -1) << "\n" << run.output;
        EXPECT_NE(run.output.find("usage: corvel-bundlehostd --allow FOLDER... BUNDLE..."), std::string::npos) << run.output;
    }
}
