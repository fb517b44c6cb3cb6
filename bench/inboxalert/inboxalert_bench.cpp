// A mail notification's body shown through the body service's controller
// (the message and its content from the mail service, set-up, text
// adjustment, render, long look and action menu) against the same content
// rendered in a bare content view, measured in the same run. The goal of
// service_over_view is at most 1.5.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "notifications/mail/tmbc_remote_message_body_server_view_controller.h"
#include "platform/log/log.h"
#include "platform/mailkit/mail_kit.h"
#include "platform/ui/input.h"

namespace {

namespace ui = platform::ui;
namespace mk = platform::mailkit;
using namespace platform::runtime::literals;
using notifications::TMBCNotificationContentView;
using notifications::TMBCRemoteMessageBodyServerViewController;

constexpr int kRounds = 200;
constexpr int kBatches = 5;

std::string body() {
    std::string text;
    while (text.size() < 4000) text += "A line of the message, long enough to wrap on the wrist.\n";
    return text;
}

// The mail service answers at once, as a local one does.
struct LocalMailService : mk::TMKMailService {
    mk::TMKMessage message;
    void requestMessageWithId(const std::string &) override {
        if (auto d = delegate()) d->tikoMailServiceDidReplyWithMessage(this, message);
    }
};

struct Rig {
    std::string text = body();
    std::shared_ptr<LocalMailService> service = std::make_shared<LocalMailService>();
    std::shared_ptr<notifications::TMBCRemoteMessageBodyHost> host =
        std::make_shared<notifications::TMBCRemoteMessageBodyHost>();
    std::shared_ptr<TMBCRemoteMessageBodyServerViewController> controller;
    Rig() {
        // Both sides are measured without the log's terminal output.
        platform::log::setStderrEnabled(false);
        service->message.messageId = "m1";
        service->message.from = "ann@example.com";
        service->message.subject = "The plan";
        service->message.accountId = "acct";
        service->message.to = {"me@example.com"};
        service->message.status = mk::kTMKMessageStateUnread;
        mk::TMKMessageContent content;
        content.messageId = "m1";
        content.mainAlternativeValid = true;
        content.textData = mk::archiveMessageText(text);
        mk::TMKContentStore::sharedStore().setContent(content);
        mk::TMKMailService::setClientMaker([s = service] { return s; });
        controller = TMBCRemoteMessageBodyServerViewController::createWithHost(host);
    }
    size_t throughService() {
        controller->showMessageWithIDFallbackFromFallbackSubjectFallbackMessageSnippetFallbackAccountIdContentToBeSynced(
            "m1", "Ann", "The plan", "A line", "acct", true);
        ui::input::settle();
        controller->animateInLongLookWithDuration(0.3);
        return controller->contentView()->actionItems().size();
    }
    size_t bareView() {
        auto view = ui::make<TMBCNotificationContentView>(TMBCNotificationContentView::runtimeClass(),
                                                          "initWithFrame:"_sel, ui::UIScreen::mainScreen()->bounds());
        notifications::TMBCMessage m;
        m.from = "ann@example.com";
        m.subject = "The plan";
        view->setUpWithMessageRealIconResolveNames(m, true, true);
        auto stored = mk::TMKContentStore::sharedStore().contentForMessageId("m1");
        view->setMessageContentText("m1", *mk::unarchiveMessageText(stored->textData));
        ui::input::settle();
        view->animateInLongLookWithDurationCompletion(0.3, nullptr);
        return view->actionItems().size();
    }
};

Rig &rig() {
    static Rig *r = new Rig;
    return *r;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ShowThroughService(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(rig().throughService());
}

void BM_raw_RenderInBareView(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(rig().bareView());
}

void BM_ServiceOverView(benchmark::State &state) {
    double serviceTime = 0, viewTime = 0;
    for (auto _ : state) {
        // Batches of each in turn, the best batch of each kept: a busy
        // machine slows one batch, not one side.
        for (int batch = 0; batch < kBatches; ++batch) {
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kRounds / kBatches; ++i) benchmark::DoNotOptimize(rig().throughService());
            const double service = seconds(start) / (kRounds / kBatches);
            if (rig().controller->contentView()->messageContentText() != rig().text)
                return state.SkipWithError("the content was not shown");
            start = std::chrono::steady_clock::now();
            for (int i = 0; i < kRounds / kBatches; ++i) benchmark::DoNotOptimize(rig().bareView());
            const double view = seconds(start) / (kRounds / kBatches);
            if (batch == 0 || service < serviceTime) serviceTime = service;
            if (batch == 0 || view < viewTime) viewTime = view;
        }
    }
    state.counters["service_over_view"] = viewTime > 0 ? serviceTime / viewTime : 0;
}

BENCHMARK(BM_ShowThroughService);
BENCHMARK(BM_raw_RenderInBareView);
BENCHMARK(BM_ServiceOverView)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
