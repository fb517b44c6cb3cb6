// DiskZidizPlugin's provider with a recording event agent, on real files
// under a test root: path normalisation, the four kinds, and the first key
// deciding the kind.

#include "system/events/diskzidiz/disk_zidiz.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::launch;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;

// Records what the plugin sends. The provider's queue writes the maps while the test thread reads
// them, hence the mutex and the accessors that return copies.
struct Agent {
    std::mutex mutex;
    std::map<uint64_t, int> fires;
    std::map<uint64_t, std::vector<bool>> states;
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.test.diskzidiz");
    // The host's create function captures nothing, so it finds the running test's agent through
    // this static.
    static Agent *&current() {
        static Agent *a = nullptr;
        return a;
    }
    int firesOf(uint64_t t) {
        std::lock_guard lock(mutex);
        // Indexing adds a zero for an unknown token, so one that never fired reads as 0.
        return fires[t];
    }
    std::vector<bool> statesOf(uint64_t t) {
        std::lock_guard lock(mutex);
        return states[t];
    }
    // The latest state; a token whose state was never set reads as false.
    bool state(uint64_t t) {
        auto s = statesOf(t);
        return !s.empty() && s.back();
    }
};

class DiskZidizTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must precede init_DiskZidizPlugin, which calls create and stores this pointer as its
        // provider handle.
        Agent::current() = &agent;
        EventProviderHost host;
        host.create = [](const char *, nbx_event_callback_t, void *) {
            return reinterpret_cast<nbx_event_provider_t>(Agent::current());
        };
        host.getQueue = [](nbx_event_provider_t p) { return reinterpret_cast<Agent *>(p)->queue; };
        host.tokenFire = [](nbx_event_provider_t p, uint64_t token, const Value &) {
            auto *a = reinterpret_cast<Agent *>(p);
            std::lock_guard lock(a->mutex);
            ++a->fires[token];
        };
        host.tokenSetState = [](nbx_event_provider_t p, uint64_t token, bool state) {
            auto *a = reinterpret_cast<Agent *>(p);
            std::lock_guard lock(a->mutex);
            a->states[token].push_back(state);
        };
        // The host goes in before the plugin starts, or there would be no agent to make the
        // provider.
        nbx_set_event_provider_host(host);
        sys::init_DiskZidizPlugin();
    }
    void TearDown() override {
        // The plugin's records are file-level and would outlive this test, leaving streams tied to
        // an agent that is gone. Tokens that were never served are removed too, which does
        // nothing.
        agent.queue->sync([&] {
            for (uint64_t t : added) sys::DiskZidizPlugin_callback(kEventProviderActionRemove, t, nullptr, nullptr);
        });
        // On a serial queue an empty block returns only after the blocks queued ahead of it, so
        // change handlers already waiting finish before the host is cleared.
        agent.queue->sync([] {});
        nbx_set_event_provider_host({});
    }
    // Synchronous, so a state evaluated during the add is already recorded on return.
    void add(uint64_t token, Value::Dictionary descriptor) {
        added.push_back(token);
        Value d(std::move(descriptor));
        agent.queue->sync([&] { sys::DiskZidizPlugin_callback(kEventProviderActionAdd, token, &d, nullptr); });
    }
    std::string at(const std::string &devicePath) { return paths::resolve(devicePath); }

    // Declared ahead of the agent, so it is destroyed after it.
    corvel::testing::TempRoot root;
    Agent agent;
    std::vector<uint64_t> added;
};

TEST_F(DiskZidizTest, PathsAreNormalisedUnderTheRootAndParentsWatchedOnlyWhereNeeded) {
    struct Case {
        const char *path;
        std::optional<std::string> device;  // where it is watched, as a device path
        bool rootZidiz;
    } cases[] = {
        {"/var/mobile/Library/Preferences/x.plist", "/var/mobile/Library/Preferences/x.plist", false},
        {"/private/var/mobile/Library/Preferences/x.plist", "/var/mobile/Library/Preferences/x.plist", false},
        {"/var/mobile/Library/Preferences/sub/x.plist", "/var/mobile/Library/Preferences/sub/x.plist", true},
        {"/private/etc/hosts", "/etc/hosts", false},
        {"/var/db/", "/var/db", true},
        {"/var/mobile/../../../../etc/passwd", "/etc/passwd", false},
        {"relative/x", std::nullopt, false},
        {"~/Library/x", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto &c : cases) {
        bool rootZidiz = false;
        auto p = sys::normalizeZidizPath(c.path, &rootZidiz);
        ASSERT_EQ(p.has_value(), c.device.has_value()) << c.path;
        if (!p) continue;
        EXPECT_EQ(*p, at(*c.device)) << c.path;
        EXPECT_EQ(rootZidiz, c.rootZidiz) << c.path;
        EXPECT_EQ(p->rfind(root.path(), 0), 0u) << "stays under the root: " << c.path;
    }
    bool rootZidiz = false;
    // "rel" is relative and 1 is no string, so both are dropped. "/var/db/a" lies directly in a
    // well-known folder but "/var/db/x/y" does not, and that one path sets the flag.
    Value list = sys::normalizeZidizValue(
        Value(Value::Array{Value("rel"), Value(1), Value("/var/db/a"), Value("/var/db/x/y")}), &rootZidiz);
    EXPECT_EQ(list, Value(Value::Array{Value(at("/var/db/a")), Value(at("/var/db/x/y"))}));
    EXPECT_TRUE(rootZidiz);
    // "yes" is not a boolean, so its path is dropped. What remains lies directly in "/var/db/", so
    // the flag left true by the list above is set back to false.
    Value states = sys::normalizeZidizValue(
        Value(Value::Dictionary{{"/var/db/a", Value(true)}, {"/var/db/b", Value("yes")}}), &rootZidiz);
    EXPECT_EQ(states, Value(Value::Dictionary{{at("/var/db/a"), Value(true)}}));
    EXPECT_FALSE(rootZidiz);
    // A number is no usable value, and a null flag pointer is accepted.
    EXPECT_TRUE(sys::normalizeZidizValue(Value(3), nullptr).isNull());
    EXPECT_TRUE(sys::normalizeZidizValue(Value(Value::Array{Value("rel")}), nullptr).isNull());
}

TEST_F(DiskZidizTest, TheFirstKeyDecidesAndEachKindAnswersChanges) {
    // Made in advance, so that token 3's first false comes from reading an empty directory and not
    // from failing to open one.
    fs::create_directories(at("/var/db/queue"));
    // Path and ZidizPaths both: served as Path, fired on a change.
    add(1, {{"Path", Value("/var/db/watched")}, {"ZidizPaths", Value("/var/db/watched")}});
    add(2, {{"ZidizPaths", Value("/var/db/pulsed")}});
    add(3, {{"QueueDirectories", Value("/var/db/queue")}});
    add(4, {{"PathState", Value(Value::Dictionary{{"/var/db/A", Value(true)}, {"/var/db/B", Value(false)}})}});
    // No known key, so no record is made and the token must stay silent to the end.
    add(5, {{"Nothing", Value("/var/db/x")}});
    // Exactly one state each, from the evaluation inside add; no change has happened yet.
    EXPECT_EQ(agent.statesOf(3), std::vector<bool>{false}) << "a queue of . and .. only";
    EXPECT_EQ(agent.statesOf(4), std::vector<bool>{true}) << "neither: B is absent";

    // The watched files do not exist until now, so these writes also show that a path can be
    // watched before it is created.
    std::ofstream(at("/var/db/watched")) << "x";
    std::ofstream(at("/var/db/pulsed")) << "x";
    std::ofstream(at("/var/db/queue/item")) << "x";
    std::ofstream(at("/var/db/A")) << "x";
    std::ofstream(at("/var/db/B")) << "x";
    // At least one, since creating and writing a file may arrive as more than one batch.
    ASSERT_TRUE(waitUntil([&] { return agent.firesOf(1) >= 1; }));
    ASSERT_TRUE(waitUntil([&] { return agent.statesOf(2).size() >= 2; }));
    // Only the first pulse is compared, because further batches would add more pairs.
    EXPECT_EQ((std::vector<bool>{agent.statesOf(2)[0], agent.statesOf(2)[1]}), (std::vector<bool>{true, false}));
    ASSERT_TRUE(waitUntil([&] { return agent.state(3); }));
    EXPECT_TRUE(agent.statesOf(1).empty()) << "Path only fires";

    // Both present: true (A is). A gone and B present: false.
    fs::remove(at("/var/db/A"));
    ASSERT_TRUE(waitUntil([&] { return !agent.state(4); }));
    fs::remove(at("/var/db/queue/item"));
    ASSERT_TRUE(waitUntil([&] { return !agent.state(3); }));
    // Checked last, after the other tokens have answered their changes.
    EXPECT_EQ(agent.firesOf(5), 0);
    EXPECT_TRUE(agent.statesOf(5).empty());
}

}  // namespace
