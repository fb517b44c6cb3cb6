// A mail notification's message text adjusted for the long look: a 20 kB
// message with a quoted block at either end, against copying the same
// attributed string, measured in the same run. The goal of adjust_over_copy
// is at most 3.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "notifications/mail/tmbc_notification_content_view.h"
#include "platform/mailkit/mail_kit.h"

namespace {

namespace ui = platform::ui;
namespace mk = platform::mailkit;

// Each side of adjust_over_copy is timed over this many texts and divided by it, which evens out
// the noise of a single short call.
constexpr int kRounds = 200;

// Paragraphs of about 100 bytes, each under a style of its own: 5 kB quoted,
// 10 kB new, 5 kB quoted.
std::shared_ptr<ui::QFMutableAttributedString> message() {
    auto text = std::make_shared<ui::QFMutableAttributedString>();
    auto add = [&](int count, int64_t level, const char *words) {
        for (int i = 0; i < count; ++i) {
            auto style = mk::TMKParagraphStyle::defaultParagraphStyle();
            style->quoteLevel = level;
            std::string paragraph;
            while (paragraph.size() < 99) paragraph += words;
            // The words are repeated until there are at least 99 bytes, then cut to exactly 99;
            // the newline added below makes 100. So 50 paragraphs come to 5,000 bytes, and the
            // three calls at the end to 20,000.
            paragraph.resize(99);
            text->appendAttributedString(std::make_shared<ui::QFAttributedString>(
                paragraph + "\n", std::map<std::string, platform::runtime::Id>{{ui::QFParagraphStyleAttributeName, style}}));
        }
    };
    add(50, 1, "earlier words quoted ");
    add(100, 0, "the new part of the message ");
    add(50, 2, "older words quoted twice ");
    return text;
}

std::shared_ptr<ui::QFMutableAttributedString> copyOf(const ui::QFMutableAttributedString &text) {
    return std::make_shared<ui::QFMutableAttributedString>(text);
}

// The source is never adjusted itself. The adjustment changes a text in place, so each benchmark
// works on copies, and one view with its sender and subject set serves them all.
struct Rig {
    std::shared_ptr<ui::QFMutableAttributedString> source = message();
    std::shared_ptr<notifications::TMBCNotificationContentView> view = [] {
        auto v = std::make_shared<notifications::TMBCNotificationContentView>();
        v->setMessageFrom("ann@example.com");
        v->setMessageSubject("The plan");
        return v;
    }();
    void adjust(ui::QFMutableAttributedString &text) { view->messageContentViewAdjustedAttributedString(nullptr, text); }
};

Rig &rig() {
    // Made on first use and left allocated on purpose of use until exit, so no destructor of it
    // runs while the process shuts down.
    static Rig *r = new Rig;
    return *r;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AdjustMessage(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Each iteration needs an untouched copy, since an adjusted text would give the next call
        // different work. Copying is the baseline's work, so it stays outside the timer.
        auto text = copyOf(*rig().source);
        state.ResumeTiming();
        rig().adjust(*text);
        benchmark::DoNotOptimize(text->length());
    }
}

void BM_raw_CopyMessage(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(copyOf(*rig().source)->length());
}

void BM_AdjustOverCopy(benchmark::State &state) {
    double adjustTime = 0, copyTime = 0;
    for (auto _ : state) {
        std::vector<std::shared_ptr<ui::QFMutableAttributedString>> copies;
        // All copies are made before the clock starts, so the first time holds adjustments alone.
        for (int i = 0; i < kRounds; ++i) copies.push_back(copyOf(*rig().source));
        auto start = std::chrono::steady_clock::now();
        for (auto &c : copies) rig().adjust(*c);
        adjustTime = seconds(start) / kRounds;
        // The message contains no dots, so a line starting with "..." can only come from the
        // adjustment. A view that did nothing would otherwise look very fast.
        if (copies.front()->string().find("\n...") == std::string::npos)
            return state.SkipWithError("the trailing quote was not collapsed");
        // The adjusted texts are freed before the second clock starts. The vector keeps its
        // capacity, so the copy time has no regrowth of it either.
        copies.clear();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) copies.push_back(copyOf(*rig().source));
        copyTime = seconds(start) / kRounds;
    }
    // 600 microseconds to adjust against 200 to copy gives 3, the most the goal allows.
    state.counters["adjust_over_copy"] = copyTime > 0 ? adjustTime / copyTime : 0;
}

BENCHMARK(BM_AdjustMessage);
BENCHMARK(BM_raw_CopyMessage);
// One iteration is enough: the body does its own 200 rounds, and a further one would only
// overwrite both times.
BENCHMARK(BM_AdjustOverCopy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
