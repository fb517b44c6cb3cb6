#include "companion/setup/finish/kw_initial_sync_progress_controller.h"

#include <algorithm>

#include "companion/setup/app/setup_log.h"
#include "platform/dispatch/queue.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

std::shared_ptr<KWInitialSyncProgressController> KWInitialSyncProgressController::sharedController() {
    static std::shared_ptr<KWInitialSyncProgressController> *shared = [] {
        auto *c = new std::shared_ptr<KWInitialSyncProgressController>(std::make_shared<KWInitialSyncProgressController>());
        Error error;
        (*c)->observerAgent_ =
            companionsync::PairedSyncStateObserver::createWithDelegateQueue(*c, dispatch::Queue::main(), &error);
        if (!(*c)->observerAgent_) KWSetupLog("No paired-sync state observer: %@", error.description());
        return c;
    }();
    return *shared;
}

void KWInitialSyncProgressController::addObserver(const std::shared_ptr<KWInitialSyncProgressDelegate> &observer) {
    if (!observer) return;
    removeObserver(observer.get());
    observers_.push_back(observer);
    KWSetupLog("Monitor Added Observer: %p", static_cast<const void *>(observer.get()));
}

void KWInitialSyncProgressController::removeObserver(const KWInitialSyncProgressDelegate *observer) {
    std::erase_if(observers_, [observer](const auto &w) {
        auto o = w.lock();
        return !o || o.get() == observer;
    });
    KWSetupLog("Monitor Removed Observer: %p", static_cast<const void *>(observer));
}

void KWInitialSyncProgressController::removeAllObservers() {
    observers_.clear();
    KWSetupLog("Monitor Removed All Observers");
}

bool KWInitialSyncProgressController::isInMigrationSync() const {
    return companionsync::currentPairedSyncState().migrationSync;
}

void KWInitialSyncProgressController::syncStateObserverDidChangeSyncState(const companionsync::PairedSyncState &s) {
    KWSetupLog("syncState: (%lld) %llu -- %@ -- %@", (long long)s.globalProgress, (unsigned long long)s.syncProgressState,
               s.activityLabel, std::string(s.migrationSync ? "YES" : "NO"));
    progressDidChangeWithState(int32_t(s.globalProgress), uint32_t(s.syncProgressState));
}

void KWInitialSyncProgressController::progressDidChangeWithState(int32_t progress, uint32_t state) {
    KWSetupLog("Monitor DidChangeProgress (%d ---> %d) with State %u", progress_, progress, state);
    progress_ = progress;
    state_ = state;
    // A copy: an observer may remove itself while it is told.
    const auto observers = observers_;
    for (const auto &w : observers) {
        auto o = w.lock();
        if (!o) continue;
        if (state == companionsync::kPairedSyncProgressStateComplete)
            o->syncDidComplete();
        else
            o->progressDidChange(float(progress) / 100.f);
    }
}

PLATFORM_RUNTIME_REGISTER(KWInitialSyncProgressViewController) {
    c.property<&KWInitialSyncProgressViewController::progress, &KWInitialSyncProgressViewController::setProgress>("progress");
    c.method<&KWInitialSyncProgressViewController::loadView>("loadView");
}

void KWInitialSyncProgressViewController::setProgress(float progress) {
    progress_ = progress;
    if (auto v = progressView()) v->setCurrentProgress(progress);
}

std::shared_ptr<setuplink::KWTrestloProgressView> KWInitialSyncProgressViewController::progressView() {
    return isViewLoaded() ? runtime::cast<setuplink::KWTrestloProgressView>(view()) : nullptr;
}

void KWInitialSyncProgressViewController::loadView() {
    auto v = make<setuplink::KWTrestloProgressView>(setuplink::KWTrestloProgressView::runtimeClass(), "initWithStyle:frame:"_sel,
                                                    int64_t(1), UIScreen::mainScreen()->bounds());
    v->setRingStyle(2);
    v->setVersion(1);
    v->setCurrentProgress(progress_);
    setView(v);
}

}  // namespace companion
