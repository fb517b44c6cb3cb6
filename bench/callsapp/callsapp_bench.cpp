// The Recents page with 100 calls from the store (loaded, laid out,
// rendered, scrolled to the bottom and rendered again) against a plain
// table of 100 rows with the same three texts, in the same run: Recents
// must cost at most 3 times the plain table.

#include <benchmark/benchmark.h>

#include <chrono>

#include "apps/phone/app/phone_app.h"
#include "apps/phone/app/recents.h"
#include "platform/callhistory/call_history.h"
#include "platform/callhistory/call_history_db.h"
#include "platform/dispatch/clock.h"
#include "platform/ui/ui.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::runtime::literals;
namespace ui = platform::ui;
namespace ch = platform::callhistory;

// Shows a Recents page and a plain table in the same window, each rendered at the top, scrolled to
// the end and rendered again, and reports the ratio of their summed times. The history is filled
// and warmed up before timing starts. Row holds the plain table's texts: name and label are taken
// beforehand from a probe Recents controller, and the time is a fixed "12:00". The plain side thus
// pays for cells, layout and drawing, but not for loading calls or working out their texts.
struct Row {
    std::string name, label, time;
};

// A row of three labels, nothing else.
class PlainRecentCell : public ui::UITableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(PlainRecentCell, ui::UITableViewCell)
    platform::runtime::Id initWithStyleReuseIdentifier(int64_t style, const std::string &identifier) {
        // The superclass initialiser runs first because the labels are added to the content view.
        // They start with empty frames and get their real ones in layoutSubviews.
        auto self = platform::runtime::sendSuper<platform::runtime::Id(int64_t, std::string)>(
            ui::UITableViewCell::runtimeClass(), this, "initWithStyle:reuseIdentifier:"_sel, style, identifier);
        for (auto *l : {&name, &label, &time}) {
            *l = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRectZero);
            contentView()->addSubview(*l);
        }
        return self;
    }
    void layoutSubviews() {
        // The superclass lays out first, so the bounds read next are the content view's current
        // ones.
        platform::runtime::sendSuper<void()>(ui::UITableViewCell::runtimeClass(), this, "layoutSubviews"_sel);
        const auto b = contentView()->bounds();
        // The name and the time both end 6 points from the right edge. At width 200 the name spans
        // 8 to 194, and the time starts at 110 and is 84 wide, again ending at 194.
        name->setFrame(ui::CGRectMake(8, 4, b.size.width - 14, 20));
        label->setFrame(ui::CGRectMake(8, 24, b.size.width * 0.55, 18));
        time->setFrame(ui::CGRectMake(b.size.width * 0.55, 24, b.size.width * 0.45 - 6, 18));
    }
    std::shared_ptr<ui::UILabel> name, label, time;
};

class PlainRecentsController : public ui::UITableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(PlainRecentsController, ui::UITableViewController)
    int64_t rows(const platform::runtime::Id &, int64_t) { return int64_t(data->size()); }
    platform::runtime::Id cell(const platform::runtime::Id &table, const platform::runtime::Id &path) {
        auto t = platform::runtime::cast<ui::UITableView>(table);
        auto p = platform::runtime::cast<ui::QFIndexPath>(path);
        // This relies on the cell class having been registered under "Plain", which the benchmark
        // does before the table is shown.
        auto c = platform::runtime::cast<PlainRecentCell>(t->dequeueReusableCellWithIdentifierForIndexPath("Plain", path));
        const Row &r = (*data)[size_t(p->row())];
        c->name->setText(r.name);
        c->label->setText(r.label);
        c->time->setText(r.time);
        return c;
    }
    // Borrowed, not owned: it must be set before the table asks for its rows, and the vector must
    // outlive the controller.
    const std::vector<Row> *data = nullptr;
};

}  // namespace

// The table reaches these methods by selector, so each name here must match the one that is sent.
PLATFORM_RUNTIME_REGISTER(PlainRecentCell) {
    c.method<&PlainRecentCell::initWithStyleReuseIdentifier>("initWithStyle:reuseIdentifier:");
    c.method<&PlainRecentCell::layoutSubviews>("layoutSubviews");
}

PLATFORM_RUNTIME_REGISTER(PlainRecentsController) {
    c.method<&PlainRecentsController::rows>("tableView:numberOfRowsInSection:");
    c.method<&PlainRecentsController::cell>("tableView:cellForRowAtIndexPath:");
}

namespace {

void BM_RecentsAgainstPlainTable(benchmark::State &state) {
    corvel::testing::TempRoot root;
    auto clock = platform::dispatch::TestClock::install();
    ui::setMainBundlePath(CALLSAPP_RESOURCES_DIR);
    apps::registerCallsAppClasses();
    auto db = ch::CallHistoryDBClientHandle::createForClient();
    if (!db) return state.SkipWithError("no call history");
    // Every third call from 0 is missed, which makes 34 missed and 66 incoming. Each has its own
    // number, and the dates are a minute apart.
    for (int i = 0; i < 100; ++i) {
        ch::CHRecentCall call;
        call.setUniqueId("bench-" + std::to_string(i));
        call.setCallerId("+1555" + std::to_string(1000 + i));
        call.setCallStatus(i % 3 ? ch::kCHCallStatusConnectedIncoming : ch::kCHCallStatusMissed);
        call.setCallType(ch::kCHCallTypeTelephony);
        call.setCallCategory(ch::kCHCallCategoryAudio);
        call.setServiceProvider(std::string(ch::kCHServiceProviderTelephony));
        call.setDate(1.7e9 + i * 60);
        // Saving is requested with the last record only, so the 100 calls are written together.
        if (!db->createCallRecordErrorSave(call, nullptr, i == 99)) return state.SkipWithError("cannot record");
    }
    ui::UIApplication::launch("KUICApplication", "");
    apps::TPHRecentViewController::warmUpRecentCallHistory();
    auto window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel,
                                         ui::UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    // The same three texts for the plain table.
    std::vector<Row> rows;
    {
        auto probe = ui::make<apps::TPHRecentViewController>(apps::TPHRecentViewController::runtimeClass(), "init"_sel);
        for (const auto &call : probe->_recentCalls())
            rows.push_back({apps::TPHRecentViewController::_nameForRecentCall(*call),
                            apps::TPHRecentViewController::_labelForRecentCall(*call), "12:00"});
    }
    // The ratio is only fair with equal row counts, so a history that yields more or fewer than
    // 100 entries ends the run.
    if (rows.size() != 100) return state.SkipWithError("the history has no 100 calls");

    auto showAndScroll = [&](const std::shared_ptr<ui::UIViewController> &page,
                             const std::shared_ptr<ui::UIScrollView> &scroll) {
        window->setRootViewController(page);
        ui::input::settle();
        // The caller owns the surface that renderScreen returns. Only the drawing matters here, so
        // it is destroyed at once.
        cairo_surface_destroy(ui::renderScreen());
        const auto content = scroll->contentSize().height, height = scroll->bounds().size.height;
        // Scrolls so that the content's end meets the bottom edge: content 4000 high in a view of
        // 400 gives offset 3600. Content shorter than the view stays at 0 instead of getting a
        // negative offset.
        scroll->setContentOffset(ui::CGPointMake(0, content > height ? content - height : 0));
        ui::input::settle();
        cairo_surface_destroy(ui::renderScreen());
    };
    using Clock = std::chrono::steady_clock;
    double recents = 0, plain = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        auto page = ui::make<apps::TPHRecentViewController>(apps::TPHRecentViewController::runtimeClass(), "init"_sel);
        // Asking for the view makes the page load it inside the timed part, before its table view
        // is fetched.
        page->view();
        showAndScroll(page, page->viewAsKUICTableView());
        auto b = Clock::now();
        auto table = ui::make<PlainRecentsController>(PlainRecentsController::runtimeClass(), "init"_sel);
        // The rows are set before the first call to tableView(), so the data is in place whenever
        // the table starts asking for it.
        table->data = &rows;
        table->tableView()->registerClassForCellReuseIdentifier(PlainRecentCell::runtimeClass(), "Plain");
        showAndScroll(table, table->tableView());
        auto c = Clock::now();
        recents += std::chrono::duration<double>(b - a).count();
        plain += std::chrono::duration<double>(c - b).count();
    }
    if (plain > 0) state.counters["recents_over_plain"] = recents / plain;
    // The window and the page it holds go before the application state is reset. The framework may
    // call this function again, and each call launches the application anew.
    window.reset();
    ui::UIApplication::_reset();
}
BENCHMARK(BM_RecentsAgainstPlainTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
