/*
 * Picks the root screen from the photo count and keeps the network indicator in step with the
 * sync, both driven by notifications subscribed to at launch. The launch method has to run first,
 * since it makes window_, which the screen update uses unchecked. Locket notifications lead back
 * to that same update, while sync notifications set syncInProgress_, which the snapshot callback
 * reads later to choose its path. The album controller is made on first need, so code that merely
 * refreshes it tests zoomVC_ and leaves an unmade one alone.
 */
#include "media/AlbumViewerApp/app_delegate.h"

#include "media/AlbumViewerApp/performance_testing_helper.h"
#include "media/AlbumViewerApp/zoom_test.h"
#include "platform/value/value.h"

namespace media {

using namespace platform::runtime::literals;
using platform::photos::TPTOLocket;
using platform::photos::TPTOPosterViewController;
using platform::runtime::send;
using platform::ui::KUICApplication;
using platform::ui::UIApplication;

namespace {

// Reason 3: the system takes the app back to its primary screen.
constexpr int64_t kSnapshotReasonReturnToPrimaryUI = 3;

void setNetworkActivityIndicatorVisible(bool visible) {
    if (auto app = UIApplication::sharedApplication()) app->setNetworkActivityIndicatorVisible(visible);
}

}  // namespace

// Allocated on the first call and not deleted, so code that logs during static destruction still
// finds a live handle.
platform::log::Handle &tikophotos_log_app() {
    static auto *handle = new platform::log::Handle("com.ovrin.tikophotos", "app");
    return *handle;
}

// The runtimeClass() calls are the point of the loop; their results are discarded.
void registerAlbumViewerClasses() {
    for (auto cls : {TPTOAppDelegate::runtimeClass(), TPTOEmptyViewController::runtimeClass(),
                     TPTOPerformanceTestingHelper::runtimeClass(), ZoomTestParameters::runtimeClass(),
                     TPTOPosterViewController::runtimeClass(), platform::photos::TPTOGridView::runtimeClass(),
                     platform::photos::TPTOGridCell::runtimeClass(), TPTOLocket::runtimeClass(),
                     platform::photos::TPTOLocketReader::runtimeClass(),
                     platform::photos::TPTOSyncInfo::runtimeClass(),
                     platform::photos::TPTOSnapshotService::runtimeClass()})
        (void)cls;
    installZoomTest();
}

// These strings are what send() and the notification center look up at run time, so a changed name
// must also change where it is used, such as "locketChanged:" in the launch method. The compiler
// does not catch a mismatch.
PLATFORM_RUNTIME_REGISTER(TPTOAppDelegate) {
    c.method<&TPTOAppDelegate::init>("init");
    c.method<&TPTOAppDelegate::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
    c.method<&TPTOAppDelegate::applicationWillEnterForeground>("applicationWillEnterForeground:");
    c.method<&TPTOAppDelegate::applicationRunTestOptions>("application:runTest:options:");
    c.method<&TPTOAppDelegate::prepareForSnapshotWithReasonUserInfoCompletion>(
        "prepareForSnapshotWithReason:userInfo:completion:");
    c.method<&TPTOAppDelegate::_updateZoomOffsetWithLocket>("_updateZoomOffsetWithLocket:");
    c.method<&TPTOAppDelegate::locketChanged>("locketChanged:");
    c.method<&TPTOAppDelegate::syncChanged>("syncChanged:");
    c.property<&TPTOAppDelegate::window>("window");
    c.property<&TPTOAppDelegate::emptyVC>("emptyVC");
    c.property<&TPTOAppDelegate::zoomVC>("zoomVC");
    c.conformsTo("KUICSnapshotDelegate");
}

// Launch registers this object as an observer, so it is withdrawn here before its memory goes. A
// raw pointer serves because shared_from_this() no longer works in a destructor.
TPTOAppDelegate::~TPTOAppDelegate() { platform::ui::QFNotificationCenter::defaultCenter()->removeObserverOwner(this); }

std::shared_ptr<TPTOEmptyViewController> TPTOAppDelegate::emptyVC() {
    if (!emptyVC_)
        emptyVC_ = platform::ui::make<TPTOEmptyViewController>(TPTOEmptyViewController::runtimeClass(), "init"_sel);
    return emptyVC_;
}

// Calling this creates the album, so a caller that wants it only if it already exists reads
// zoomVC_ instead. The controller stays held here while the placeholder is the root.
std::shared_ptr<TPTOPosterViewController> TPTOAppDelegate::zoomVC() {
    if (!zoomVC_)
        zoomVC_ = platform::ui::make<TPTOPosterViewController>(TPTOPosterViewController::runtimeClass(), "init"_sel);
    return zoomVC_;
}

bool TPTOAppDelegate::applicationDidFinishLaunchingWithOptions(const Id &, const Id &options) {
    tikophotos_log_app().debug("Launch options: %@", options);
    window_ = platform::ui::make<platform::ui::UIWindow>(platform::ui::UIWindow::runtimeClass(), "initWithFrame:"_sel,
                                                         platform::ui::UIScreen::mainScreen()->bounds());
    auto center = platform::ui::QFNotificationCenter::defaultCenter();
    Id self = shared_from_this();
    center->addObserverSelectorNameObject(self, "locketChanged:", platform::photos::TPTOLocketDidChangeNotification,
                                          nullptr);
    center->addObserverSelectorNameObject(self, "syncChanged:",
                                          platform::photos::TPTOSyncInfoSyncStatusChangedNotification, nullptr);
    // A sync already running when the app starts shows as one that starts now.
    syncInProgress_ = platform::photos::TPTOSyncInfo::sharedSyncInfo()->isSyncing();
    if (syncInProgress_) setNetworkActivityIndicatorVisible(true);
    // Sets the first root controller before the window is made visible, so it does not appear
    // without content.
    send<void(Id)>(self, "_updateZoomOffsetWithLocket:"_sel, Id(TPTOLocket::sharedLocket()));
    window_->makeKeyAndVisible();
    // Set by now if the update above found photos. With a count of 0 and no earlier request for
    // the album it is still null, and nothing is drawn.
    if (zoomVC_) send<void()>(zoomVC_, "_displaySynchronously"_sel);
    if (auto app = KUICApplication::sharedKUICApplication()) app->setSnapshotDelegate(self);
    return true;
}

// A null or foreign object, a locket without a reader and a count of 0 all lead to the
// placeholder; a count of 1 is enough for the album.
void TPTOAppDelegate::_updateZoomOffsetWithLocket(const Id &locketId) {
    auto locket = platform::runtime::cast<TPTOLocket>(locketId);
    auto reader = locket ? locket->reader() : nullptr;
    const bool photos = reader && reader->numberOfTotalPhotos() > 0;
    auto app = UIApplication::sharedApplication();
    if (photos) {
        window_->setRootViewController(zoomVC());
        if (app) app->setStatusBarHidden(true);
    } else {
        window_->setRootViewController(emptyVC());
        if (app) app->setStatusBarHidden(false);
    }
}

void TPTOAppDelegate::locketChanged(const Id &notification) {
    auto n = platform::runtime::cast<platform::ui::QFNotification>(notification);
    // A notification that arrives before launch has made the window is dropped, because the update
    // would dereference a null window_. Launch reads the shared locket itself.
    if (!window_ || !n) return;
    send<void(Id)>(shared_from_this(), "_updateZoomOffsetWithLocket:"_sel, n->object());
}

void TPTOAppDelegate::syncChanged(const Id &notification) {
    auto n = platform::runtime::cast<platform::ui::QFNotification>(notification);
    auto info = n ? platform::runtime::cast<platform::runtime::QFDictionary>(n->userInfo()) : nullptr;
    auto status = info ? platform::runtime::cast<platform::runtime::QFNumber>(
                             info->objectForKey(platform::photos::TPTOSyncInfoSyncStatusKey))
                       : nullptr;
    // A notification without a readable status counts as no sync running, which also turns the
    // indicator off.
    syncInProgress_ = status && status->boolValue();
    setNetworkActivityIndicatorVisible(syncInProgress_);
}

void TPTOAppDelegate::applicationWillEnterForeground(const Id &) {
    if (zoomVC_) send<void()>(zoomVC_, "_displaySynchronously"_sel);
}

bool TPTOAppDelegate::applicationRunTestOptions(const Id &, const std::string &name, const Id &options) {
    // The tests drive the album only while the platform's test harness runs.
    if (!UIApplication::_testHooksEnabled()) {
        tikophotos_log_app().error("Test hooks are off; not running %s", name);
        return false;
    }
    // zoomVC() makes the album if there is none yet, even when the helper then rejects the name.
    // It does not become the window's root here.
    return TPTOPerformanceTestingHelper::sharedHelper()->runTestOptionsPosterViewController(name, options, zoomVC());
}

// The work is queued behind the snapshot service's pending updates and completion is called from
// that callback, on either of its two paths. An empty completion is allowed.
void TPTOAppDelegate::prepareForSnapshotWithReasonUserInfoCompletion(int64_t reason, const Id &,
                                                                     const std::function<void()> &completion) {
    if (reason == kSnapshotReasonReturnToPrimaryUI) {
        tikophotos_log_app().notice("Return to primary UI");
        if (zoomVC_) send<void()>(zoomVC_, "_revealFullGrid"_sel);
    }
    // A random identifier per request ties its "Prepare" log line to its "Ready" line when
    // requests overlap.
    const std::string identifier = platform::Value::Uuid::random().string();
    tikophotos_log_app().notice("Prepare for snapshot: %s", identifier);
    // Held weakly so that a waiting callback does not keep the delegate alive; completion is
    // copied, so it can still be called after the delegate is gone.
    std::weak_ptr<TPTOAppDelegate> weak = platform::ui::selfOf(this);
    platform::photos::TPTOSnapshotService::sharedService()->performAfterPendingUpdates(
        [weak, identifier, completion](bool finished) {
            auto self = weak.lock();
            // Read when the callback runs, so an album made after the request is included. Without
            // a delegate this is null and the sends below are skipped.
            auto poster = self ? self->zoomVC_ : nullptr;
            // A sync that starts while the request waits counts too, since the flag is read here
            // and not at the time of the request.
            if (finished && self && !self->syncInProgress_) {
                if (poster) send<void()>(poster, "_displaySynchronously"_sel);
                tikophotos_log_app().notice("Ready for snapshot: %s", identifier);
                if (completion) completion();
                return;
            }
            // The indicator is hidden before completion runs and set again after it, so the order
            // of these three steps matters. With a sync running the last send passes !(true),
            // which is false, and shows it again; with none running it passes true and it stays
            // hidden.
            if (poster) send<void(bool)>(poster, "_setSyncActivityIndicatorHidden:"_sel, true);
            tikophotos_log_app().notice("Ready for snapshot (but sync is in progress): %s", identifier);
            if (completion) completion();
            // Back as the sync has it (shown while one runs).
            if (poster) send<void(bool)>(poster, "_setSyncActivityIndicatorHidden:"_sel, !(self && self->syncInProgress_));
        });
}

}  // namespace media
