// VolumeEventsPlugin with a recording event agent: low-space flags from
// thresholds and the test cap, through the broker, with LowDisk's least
// interval on the test clock.

#include "system/events/volumeevents/volume_events_plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/freespace/free_space.h"
#include "platform/freespace/volume_events.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using namespace platform::launch;
using corvel::testing::waitUntil;
namespace freespace = platform::freespace;

struct Agent {
    std::mutex mutex;
    std::map<uint64_t, std::vector<uint64_t>> fired;  // token → flags fired
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.test.volumeevents");
    void *context = nullptr;
    static Agent *&current() {
        static Agent *a = nullptr;
        return a;
    }
    size_t count(uint64_t t) {
        std::lock_guard lock(mutex);
        return fired[t].size();
    }
    uint64_t last(uint64_t t) {
        std::lock_guard lock(mutex);
        return fired[t].empty() ? 0 : fired[t].back();
    }
};

// The plug-in follows the volume once per process, through the broker of
// the root it first saw: the root and the agent are the process's too, so
// repeated runs hear the same source.
struct Process {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();
    Agent agent;
    Process() {
        Agent::current() = &agent;
        EventProviderHost host;
        host.create = [](const char *, nbx_event_callback_t, void *context) {
            Agent::current()->context = context;
            return reinterpret_cast<nbx_event_provider_t>(Agent::current());
        };
        host.getQueue = [](nbx_event_provider_t p) { return reinterpret_cast<Agent *>(p)->queue; };
        host.tokenFire = [](nbx_event_provider_t p, uint64_t token, const Value &payload) {
            auto *a = reinterpret_cast<Agent *>(p);
            std::lock_guard lock(a->mutex);
            a->fired[token].push_back(payload.get("_Flags")->uintValue());
        };
        nbx_set_event_provider_host(host);
        sys::init_VolumeEventsPlugin();
    }
    static Process &shared() {
        static auto *p = new Process;
        return *p;
    }
};

TEST(VolumeEventsPlugin, FlagsReachTheTokensThatAskAndLowDiskKeepsItsInterval) {
    Process &process = Process::shared();
    Agent &agent = process.agent;
    ASSERT_TRUE(agent.context);
    auto clock = dispatch::TestClock::install();
    {
        std::lock_guard lock(agent.mutex);
        agent.fired.clear();
    }
    const std::pair<uint64_t, Value::Dictionary> requests[] = {
        {1, {{"LowDisk", Value(600)}}},      {2, {{"LowDisk", Value(true)}}},
        {3, {{"VeryLowDisk", Value(true)}}}, {4, {{"LowDisk", Value(false)}}},
        {5, {{"NearLowDisk", Value(true)}}}, {6, {{"DesiredDisk", Value(1)}}},
        // Ages in seconds; in nanoseconds a multiple of 2^64.
        {7, {{"LowDisk", Value(int64_t{1} << 62)}}},
    };
    agent.queue->sync([&] {
        for (const auto &[token, d] : requests) {
            Value descriptor(d);
            sys::VolumeEventsPlugin_callback(kEventProviderActionAdd, token, &descriptor, agent.context);
        }
    });
    size_t seen = 0;
    auto settle = [&] {
        // Waits until token 5, which hears every event here, has heard this one.
        ++seen;
        ASSERT_TRUE(waitUntil([&] { return agent.count(5) >= seen; }));
        agent.queue->sync([] {});
    };

    // Low and near low: the thresholds' announcement is the first event.
    freespace::setTestCap(500);
    ASSERT_TRUE(freespace::setVolumeThresholds(
        {{freespace::kVQLowDisk, 1000}, {freespace::kVQVeryLowDisk, 100}, {freespace::kVQNearLowDisk, 5000}}));
    settle();
    EXPECT_EQ(agent.count(1), 1u);
    EXPECT_EQ(agent.last(1), freespace::kVQLowDisk | freespace::kVQNearLowDisk) << "the event's flags";

    clock->advance(10s);
    ASSERT_TRUE(freespace::volumeChanged());
    settle();
    EXPECT_EQ(agent.count(1), 1u) << "low disk again within 600 s";
    EXPECT_EQ(agent.count(7), 1u) << "low disk again within ages";
    EXPECT_EQ(agent.count(2), agent.count(5)) << "no interval: every low-disk event";
    EXPECT_EQ(agent.count(3), 0u);

    freespace::setTestCap(50);  // very low as well: fired at once
    ASSERT_TRUE(freespace::volumeChanged());
    settle();
    EXPECT_EQ(agent.count(1), 2u);
    EXPECT_EQ(agent.count(3), 1u);
    EXPECT_EQ(agent.last(3), freespace::kVQLowDisk | freespace::kVQVeryLowDisk | freespace::kVQNearLowDisk);

    freespace::setTestCap(500);
    clock->advance(600s);
    ASSERT_TRUE(freespace::volumeChanged());
    settle();
    EXPECT_EQ(agent.count(1), 3u) << "the interval has passed";
    EXPECT_EQ(agent.count(7), 2u) << "only the very-low event passed the interval of ages";
    EXPECT_EQ(agent.count(4), 0u) << "LowDisk false asks nothing";
    EXPECT_EQ(agent.count(6), 0u) << "DesiredDisk takes true only";

    agent.queue->sync([&] {
        for (const auto &[token, d] : requests)
            sys::VolumeEventsPlugin_callback(kEventProviderActionRemove, token, nullptr, agent.context);
    });
    freespace::setTestCap(std::nullopt);
    // Quietly: an announcement now could reach the next run's tokens.
    std::filesystem::remove(paths::resolve(freespace::kVolumeThresholdsFile));
}

}  // namespace
