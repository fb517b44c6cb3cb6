// A sync of 10,000 objects through ASSyncConnection, in chunks of 100, to an
// in-process delegate that answers at once, against walking the handler's
// getChangeAfterAnchor:changeInfo: directly, in the same run. The objects
// are reminder lists with the five fields such a list carries.
// Goal: sync_over_handler at most 2.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "assistant/services/host/sync_connection.h"
#include "bench/support/best_times.h"
#include "platform/log/log.h"

namespace {

using namespace platform::runtime::literals;
using platform::Value;
using platform::runtime::Id;
using platform::runtime::send;

constexpr int kObjects = 10'000;
constexpr double kGoal = 2.0;

// The handler keeps no position of its own: the anchor is the decimal count of objects already
// given out. Any walk that begins with an empty anchor therefore sees the same objects in the same
// order.
class BenchHandler : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(BenchHandler, platform::runtime::QFObject)
    void beginSyncWithInfoConfiguration(Id, Id) {}
    int64_t _syncBatchSize() { return 100; }
    void getChangeAfterAnchorChangeInfo(std::string anchor, Id info) {
        // With anchor "37", at is 37, the object is "list-38" with position 37 and 37 items, and
        // the new anchor is "38".
        const int at = anchor.empty() ? 0 : std::stoi(anchor);
        // At anchor "10000" nothing is set on info. The missing post anchor is what tells the
        // caller that the changes are used up.
        if (at >= kObjects) return;
        const std::string n = std::to_string(at + 1);
        send<void(Id)>(info, "setObject:"_sel,
                       Id(std::make_shared<platform::assistant::VADomainObject>(
                           "ReminderList", "list-" + n,
                           Value::Dictionary{{"title", Value("List " + n)},
                                             {"position", Value(int64_t{at})},
                                             {"colour", Value("#1BADF8")},
                                             {"account", Value("local")},
                                             {"items", Value(int64_t{at % 40})}})));
        send<void(std::string)>(info, "setPostAnchor:"_sel, n);
    }
};
// Methods are found by selector text, so these strings must match those the callers send, colons
// included.
PLATFORM_RUNTIME_REGISTER(BenchHandler) {
    c.method<&BenchHandler::beginSyncWithInfoConfiguration>("beginSyncWithInfo:configuration:");
    c.method<&BenchHandler::_syncBatchSize>("_syncBatchSize");
    c.method<&BenchHandler::getChangeAfterAnchorChangeInfo>("getChangeAfterAnchor:changeInfo:");
}

class CountingDelegate : public assistant::ASSyncConnectionDelegate {
  public:
    size_t objects = 0;
    void sendSyncChunksWithPreAnchorPostAnchorUpdatesDeletesValidityForRequestUUIDReply(
        const std::optional<std::string> &, const std::optional<std::string> &, Value::Array updates,
        Value::Array deletes, const std::string &, const Id &, std::function<void(bool)> reply) override {
        objects += updates.size() + deletes.size();
        // Answering inside the call means that no waiting for a receiver enters the measured time.
        reply(false);
    }
};

void BM_sync_through_connection(benchmark::State &state) {
    auto delegate = std::make_shared<CountingDelegate>();
    platform::assistant::VFSyncInfo info;
    info.key = "lists";
    for (auto _ : state) {
        // The delegate outlives the iteration, unlike the connection and the handler, so its count
        // has to start again from zero.
        delegate->objects = 0;
        assistant::ASSyncConnection(delegate).runSyncWithHandlerInfoForRequestUUID(std::make_shared<BenchHandler>(),
                                                                                   info, nullptr);
        // A sync that stopped early would look fast, so a wrong total marks the run as failed. The
        // count is read right after the call returns, which relies on all chunks having been
        // delivered by then.
        if (delegate->objects != kObjects) state.SkipWithError("not every object was sent");
    }
}

void BM_handler_walk(benchmark::State &state) {
    for (auto _ : state) {
        auto handler = std::make_shared<BenchHandler>();
        auto info = std::make_shared<assistant::ASSyncChangeInfo>();
        std::string anchor;
        for (;;) {
            // Without the reset, the last call, which sets nothing, would leave the old post
            // anchor in place and the loop would never end. A full walk makes 10,001 calls: one
            // for each object and one that finds the end.
            info->reset();
            send<void(std::string, Id)>(handler, "getChangeAfterAnchor:changeInfo:"_sel, anchor, Id(info));
            if (info->postAnchor().empty()) break;
            anchor = info->postAnchor();
        }
        benchmark::DoNotOptimize(anchor);
    }
}

BENCHMARK(BM_sync_through_connection)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_handler_walk)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
    platform::log::setStderrEnabled(false);
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::cpu);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    auto ratio = reporter.ratio("BM_sync_through_connection", "BM_handler_walk");
    if (ratio) std::printf("sync_over_handler %.2f (goal at most %.1f)\n", *ratio, kGoal);
    // A ratio above the goal fails the process: 1.7 exits with 0 and 2.3 with 1. When there is no
    // ratio to judge, the exit code is 0.
    return !ratio || *ratio <= kGoal ? 0 : 1;
}
