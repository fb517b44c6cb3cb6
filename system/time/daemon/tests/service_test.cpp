// What the daemon loads at start: the rules files and the time-source
// plug-ins, whose code comes only from their folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "platform/archive/value_objects.h"
#include "platform/bundle/bundle.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/runtime/runtime.h"
#include "platform/value/plist.h"
#include "system/time/daemon/daemon_service.h"
#include "system/time/daemon/tests/core_fixture.h"

namespace {

using namespace sys;
using platform::Value;
namespace fs = std::filesystem;
namespace rt = platform::runtime;

// Adds to the core fixture a folder for time-source plug-ins and a helper that fills it with
// loadable bundles.
class ServiceTest : public sys::testing::CoreFixture {
  protected:
    // The base SetUp has to be called by hand because this override replaces it.
    void SetUp() override {
        CoreFixture::SetUp();
        sources = platform::paths::resolve("/System/Library/Time/TimeSources");
        fs::create_directories(sources);
    }
    // A bundle of the sample plug-ins with its principal class and rules.
    std::string bundle(const std::string &folder, const char *principal, Value::Dictionary systemRules = {}) {
        // The checks in this helper are EXPECT and not ASSERT, since an ASSERT returns without a
        // value and this function has to return the folder's path.
        fs::create_directories(folder);
        EXPECT_TRUE(platform::plist::writeFileAtomically(
            folder + "/Info.plist",
            Value(Value::Dictionary{{"CFBundleIdentifier", Value(std::string("com.ovrin.test.") + principal)},
                                    {"CFBundleExecutable", Value("Sample")},
                                    {"PrincipalClass", Value(principal)}}),
            platform::plist::Format::Xml));
        // Each bundle gets a copy of the same library, under the name that CFBundleExecutable
        // gives. Which sample class a bundle stands for is decided by PrincipalClass alone.
        fs::copy_file(SAMPLE_TIME_SOURCE_PATH, folder + "/Sample", fs::copy_options::overwrite_existing);
        // Without rules no rules file is written, so a bundle can also stand for a plug-in that
        // brings none.
        if (!systemRules.empty()) {
            EXPECT_TRUE(platform::plist::writeFileAtomically(folder + "/SystemTimeRules.plist", Value(systemRules),
                                                             platform::plist::Format::Xml));
        }
        return folder;
    }
    std::string sources;
};

TEST_F(ServiceTest, MissingRulesAreEmptyAndPluginRulesMergeInWalkOrder) {
    Value rules = TMLoadRules(root.path() + "/nowhere.plist");
    EXPECT_TRUE(rules.isDictionary() && rules.empty());
    EXPECT_TRUE(sink.contains("rules plist not found"));

    // Makes a rule with just a reliability number, so that the number tells which bundle a merged
    // rule came from.
    auto tier = [](int64_t n) { return Value(Value::Dictionary{{"AvailableReliability", Value(n)}}); };
    bundle(sources + "/A.bundle", "SamplePlainSource", {{"NTP", tier(1)}, {"GPS", tier(2)}});
    // This bundle lies one folder deeper, so its rule is found only if the walk goes down into
    // subfolders. Both bundles have a rule for NTP: 1 from A and 9 from B, and the later 9
    // replaces the 1.
    bundle(sources + "/nested/B.bundle", "SamplePlainSource", {{"NTP", tier(9)}});
    Value system = Value(Value::Dictionary{{"Default", tier(40)}}), zone = Value::dictionary();
    // Both dictionaries are changed in place. The Default entry put in beforehand has to survive
    // the merge, and the zone rules stay empty because neither bundle has any.
    TMMergePluginRules(sources, system, zone);
    EXPECT_EQ(system.get("NTP")->get("AvailableReliability")->intValue(), 9);  // met later
    EXPECT_EQ(system.get("GPS")->get("AvailableReliability")->intValue(), 2);
    EXPECT_TRUE(system.get("Default"));
    EXPECT_TRUE(zone.empty());
    EXPECT_TRUE(sink.contains("Loaded 2 rules from 'SystemTimeRules'"));
}

TEST_F(ServiceTest, PluginsAreMadeByTheInitialiserTheyAnswerAndOnlyFromTheirFolder) {
    makeCore();
    bundle(sources + "/1Core.bundle", "SampleCoreSource");
    bundle(sources + "/2Clock.bundle", "SampleClockSource");
    bundle(sources + "/3Plain.bundle", "SamplePlainSource");
    bundle(sources + "/4Refusing.bundle", "SampleRefusingSource");
    // A bundle that lies elsewhere, linked into the folder, is not loaded.
    const std::string outside = bundle(root.path() + "/elsewhere/Outside.bundle", "SamplePlainSource");
    fs::create_directory_symlink(outside, sources + "/5Outside.bundle");

    const size_t made = onQueue([&] { return TMLoadPlugins(sources, clock, core); });
    // Five entries lie in the folder: the refusing one returns null from its initialiser and the
    // linked one is not loaded, which leaves three.
    EXPECT_EQ(made, 3u);
    auto plugins = onQueue([&] { return core->plugins(); });
    ASSERT_EQ(plugins.size(), 3u);
    // The digits in the folder names set the expected order, so the index tells which bundle a
    // plug-in came from. Each madeBy answer names the initialiser its class offers, down to plain
    // init for the class that has no other.
    EXPECT_EQ(rt::send<std::string()>(plugins[0], rt::selector("madeBy")), "initWithClock:daemonCore:");
    // The sample reads this flag from the core inside its initialiser, so true shows that the core
    // already answers plug-ins while they are being made.
    EXPECT_TRUE(rt::send<bool()>(plugins[0], rt::selector("sawAutomaticTime")));
    EXPECT_TRUE(rt::send<bool()>(plugins[0], rt::selector("hasClock")));
    EXPECT_EQ(rt::send<std::string()>(plugins[1], rt::selector("madeBy")), "initWithClock:");
    EXPECT_EQ(rt::send<std::string()>(plugins[2], rt::selector("madeBy")), "init");
    EXPECT_TRUE(sink.contains("Loading plugin via [SampleCoreSource -initWithClock:daemonCore:]"));
    EXPECT_TRUE(sink.contains("Cannot load " + sources + "/5Outside.bundle"));
}

TEST_F(ServiceTest, APluginsClaimReachesTheCoreThroughItsInterface) {
    makeCore();
    Value claim = ntpClaim();
    // The claim is given a current coarse monotonic time under TMRtcTime and loses its TMMachTime,
    // so it has to be accepted on the former alone.
    claim.set("TMRtcTime", Value(onQueue([&] { return clock->coarseMonotonicTime(); })));
    claim.remove("TMMachTime");
    auto object = platform::archive::objectFromValue(claim);
    // The claim goes in by selector and as a runtime object, the way a plug-in calls the core, and
    // not through a C++ method.
    run([&] { rt::send<void(rt::Id)>(core, rt::selector("setSourceTime:"), object); });
    settle();
    EXPECT_TRUE(onQueue([&] { return core->timeSynthesizer()->isRun(); }));
}

// Who may give a command: a client whose entitlement is the boolean true,
// or one running as root while the setting admits root; the two questions
// are open to every client.
TEST_F(ServiceTest, ClientsAreAdmittedByTheEntitlementOrAsRootWhileTheSettingSaysSo) {
    struct Case {
        // No value means that the entitlement is left out of the policy, which is a different case
        // from one that is present and false.
        std::optional<Value> entitlement;
        bool admitRoot;
        const char *command;
        bool admitted;
    };
    // The rows that admit root depend on who runs the tests, so their expected answer is worked
    // out here and holds for root and for other users.
    const bool runsAsRoot = ::geteuid() == 0;
    // The string "true" and the number 1 are both refused, so the entitlement's type counts as
    // well as its value. An empty command is refused like a command that needs rights.
    const Case cases[] = {
        {Value(true), false, "TMSetSourceTime", true},
        {Value(false), false, "TMSetSourceTime", false},
        {Value("true"), false, "TMGetReferenceTime", false},
        {Value(int64_t{1}), false, "TMGetReferenceTime", false},
        {std::nullopt, false, "TMSetSourceTime", false},
        {std::nullopt, false, "", false},
        {Value(false), true, "TMSetSourceTime", runsAsRoot},
        {std::nullopt, true, "TMGetReferenceTime", runsAsRoot},
        {std::nullopt, false, "TMIsAutomaticTimeEnabled", true},
        {Value(false), false, "TMIsAutomaticTimeZoneEnabled", true},
    };
    // The client and the listener live in this one process, so the policy is written for the
    // test's own executable.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::mutex mutex;
    std::shared_ptr<platform::ipc::Connection> peer;
    auto listener = platform::ipc::Listener::create("com.ovrin.test.clocksyncd-auth", nullptr);
    ASSERT_TRUE(listener);
    listener->setEventHandler([&](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        event.peer->setEventHandler([](const Value &) {});
        event.peer->activate();
        // The event handler may run on another thread than the test, so peer is read and written
        // under the mutex.
        std::lock_guard lock(mutex);
        peer = event.peer;
    });
    listener->activate();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + (c.entitlement ? c.entitlement->description() : "none") +
                     (c.admitRoot ? " root admitted" : ""));
        Value::Dictionary entitlements;
        if (c.entitlement) entitlements[kTMEntitlement] = *c.entitlement;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self, entitlements}}));
        setPreference(kTMAuthorizeRootClientsKey, Value(c.admitRoot));
        {
            std::lock_guard lock(mutex);
            // Clears the peer of the round before; otherwise the wait below would end at once with
            // the old connection, made under other entitlements.
            peer.reset();
        }
        auto client = platform::ipc::Connection::createForService("com.ovrin.test.clocksyncd-auth", nullptr);
        client->setEventHandler([](const Value &) {});
        client->activate();
        ASSERT_TRUE(client->send(Value(Value::Dictionary{{"TMCommand", Value(c.command)}})));
        ASSERT_TRUE(corvel::testing::waitUntil([&] {
            std::lock_guard lock(mutex);
            return peer != nullptr;
        }));
        // Takes its own reference under the lock, so the check and the cancel can use the
        // connection without holding the mutex.
        std::shared_ptr<platform::ipc::Connection> server;
        {
            std::lock_guard lock(mutex);
            server = peer;
        }
        // The check is called directly with the row's command; the message sent above serves to
        // bring the connection to the listener.
        EXPECT_EQ(TMClientIsAuthorized(*server, c.command, *prefs), c.admitted);
        client->cancel();
        server->cancel();
    }
    // The event handler refers to the local mutex and peer, so the listener is cancelled before
    // they go out of scope.
    listener->cancel();
}

}  // namespace
