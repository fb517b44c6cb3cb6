// "route" with error 0 over 10,000 stored candidates (the listing, each
// candidate's chat and attachments, and the downgrade rules) against the
// listing query alone, in the same run: route_over_query.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "messaging/routing/textrouting_agent_controller.h"
#include "platform/chatdb/chat_database.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

namespace cd = platform::chatdb;
using platform::Value;

constexpr int kCandidates = 10000;

void BM_RouteOverCandidates(benchmark::State &state) {
    corvel::testing::processTempRoot();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(platform::paths::resolve(cd::kChatDatabasePath)).parent_path(), ec);
    auto db = cd::ChatDatabase::open();
    if (!db) return state.SkipWithError("no store");
    const int64_t sent = static_cast<int64_t>((Value::Date::now().secondsSinceReference - 100) * 1e9);
    db->beginTransaction();
    for (int i = 0; i < kCandidates; ++i) {
        cd::ChatRecord chat;
        chat.guid = "chat" + std::to_string(i);
        chat.handles = {"+1555" + std::to_string(1000000 + i)};
        db->addChat(chat);
        cd::MessageRecord m;
        m.guid = "m" + std::to_string(i);
        m.service = "Chatrel";
        m.flags = cd::kMessageFlagFromMe;
        m.isSent = true;
        m.date = sent;
        m.text = "hello";
        db->addMessage(m, chat.guid);
    }
    db->commitTransaction();

    auto queue = platform::dispatch::Queue::createSerial("bench main");
    auto &controller = messaging::textroutingagentController::sharedInstance();
    controller.setMainQueue(queue);
    using Clock = std::chrono::steady_clock;
    double routeSeconds = 0, querySeconds = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        std::promise<double> done;
        controller.checkForPendingRoutingWithHandler(
            [&done](const std::optional<Value> &, double interval) { done.set_value(interval); });
        const double interval = done.get_future().get();
        benchmark::DoNotOptimize(interval);
        auto b = Clock::now();
        auto listed = db->undeliveredOneToOneChatrelMessagesAbove(0);
        benchmark::DoNotOptimize(listed);
        auto c = Clock::now();
        if (listed.size() != kCandidates) return state.SkipWithError("the listing lost candidates");
        routeSeconds += std::chrono::duration<double>(b - a).count();
        querySeconds += std::chrono::duration<double>(c - b).count();
    }
    if (querySeconds > 0) state.counters["route_over_query"] = routeSeconds / querySeconds;
    queue->sync([] {});
}

}  // namespace

BENCHMARK(BM_RouteOverCandidates)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
