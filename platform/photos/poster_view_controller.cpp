/*
 * Shows the shared locket as a zoomable grid of square cells and keeps it current. init subscribes
 * to the two change notifications, loadView builds the views from the state at that moment, and
 * the handlers do nothing until then, so a change that comes earlier is picked up on load.
 * Whenever the grid is laid out again, the scroll view's content size must follow the grid's
 * frame, and a scrolled offset must be brought back into range. The performance tests set the zoom
 * first and then drive the scroll view by selector.
 */
#include "platform/photos/poster_view_controller.h"

#include <algorithm>

namespace platform::photos {

using namespace runtime::literals;
using runtime::send;
using runtime::sendSuper;
using ui::CGFloat;
using ui::UIView;

PLATFORM_RUNTIME_REGISTER(TPTOGridCell) {}

PLATFORM_RUNTIME_REGISTER(TPTOGridView) {
    c.property<&TPTOGridView::reader>("reader");
}

// init subscribes with the strings "locketDidChange:" and "syncStatusChanged:", so the names
// registered here must match those, colons included. Renaming only the C++ method changes nothing
// for whoever sends the selector.
PLATFORM_RUNTIME_REGISTER(TPTOPosterViewController) {
    c.method<&TPTOPosterViewController::init>("init");
    c.method<&TPTOPosterViewController::loadView>("loadView");
    c.method<&TPTOPosterViewController::prefersStatusBarHidden>("prefersStatusBarHidden");
    c.method<&TPTOPosterViewController::_displaySynchronously>("_displaySynchronously");
    c.method<&TPTOPosterViewController::_revealFullGrid>("_revealFullGrid");
    c.method<&TPTOPosterViewController::_setSyncActivityIndicatorHidden>("_setSyncActivityIndicatorHidden:");
    c.method<&TPTOPosterViewController::_performGridScrollTestIterations>("_performGridScrollTest:iterations:");
    c.method<&TPTOPosterViewController::_performGridZoomTestIterations>("_performGridZoomTest:iterations:");
    c.method<&TPTOPosterViewController::_performGridOneUpZoomTestIterations>("_performGridOneUpZoomTest:iterations:");
    c.method<&TPTOPosterViewController::_performOneUpScrollTestIterations>("_performOneUpScrollTest:iterations:");
    c.method<&TPTOPosterViewController::locketDidChange>("locketDidChange:");
    c.method<&TPTOPosterViewController::syncStatusChanged>("syncStatusChanged:");
}

void TPTOGridView::showReaderWidth(const std::shared_ptr<TPTOLocketReader> &reader, CGFloat width) {
    reader_ = reader;
    const int64_t count = reader ? reader->numberOfTotalPhotos() : 0;
    const CGFloat side = width / kGridColumns;
    // Rounds up so that a part row counts: 9 photos make (9 + 3) / 4 = 3 rows, and at width 200
    // the side is 50 and the height 150. No photos give a height of 0.
    const int64_t rows = (count + kGridColumns - 1) / kGridColumns;
    setFrame(ui::CGRectMake(0, 0, width, side * CGFloat(rows)));
    // A copy of the list, because each removal changes the view's own list while the loop runs.
    auto subviews = subviewList();
    for (auto &s : subviews) s->removeFromSuperview();
    // A null reader gives a count of 0, so the loop does not look into it. With 1000 photos the
    // frame is 250 rows high, but only the first 400 get cells, filling 100 rows.
    for (int64_t i = 0; i < std::min(count, kGridCellLimit); ++i) {
        // Photo 5 lands in column 5 % 4 = 1 and row 5 / 4 = 1.
        auto cell = ui::make<TPTOGridCell>(TPTOGridCell::runtimeClass(), "initWithFrame:"_sel,
                                           ui::CGRectMake(CGFloat(i % kGridColumns) * side,
                                                          CGFloat(i / kGridColumns) * side, side, side));
        cell->setAccessibilityIdentifier(reader->photos()[size_t(i)].uuid);
        addSubview(cell);
    }
}

Id TPTOPosterViewController::init() {
    Id self = sendSuper<Id()>(ui::UIViewController::runtimeClass(), this, "init"_sel);
    auto center = ui::QFNotificationCenter::defaultCenter();
    center->addObserverSelectorNameObject(self, "locketDidChange:", TPTOLocketDidChangeNotification, nullptr);
    center->addObserverSelectorNameObject(self, "syncStatusChanged:", TPTOSyncInfoSyncStatusChangedNotification,
                                          nullptr);
    return self;
}

TPTOPosterViewController::~TPTOPosterViewController() {
    // Takes the raw pointer, since no shared pointer to this object can be made once its
    // destructor runs.
    ui::QFNotificationCenter::defaultCenter()->removeObserverOwner(this);
}

// Uses the members directly: scrollView(), gridView() and syncActivityIndicator() call view(),
// which would ask for loading again before setView has run.
void TPTOPosterViewController::loadView() {
    const CGRect bounds = ui::UIScreen::mainScreen()->bounds();
    auto view = ui::make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, bounds);
    view->setBackgroundColor(ui::UIColor::blackColor());
    scroll_ = ui::make<ui::UIScrollView>(ui::UIScrollView::runtimeClass(), "initWithFrame:"_sel, bounds);
    scroll_->setAutoresizingMask(ui::UIViewAutoresizingFlexibleWidth | ui::UIViewAutoresizingFlexibleHeight);
    scroll_->setMinimumZoomScale(1);
    scroll_->setMaximumZoomScale(kGridMaximumZoomScale);
    grid_ = ui::make<TPTOGridView>(TPTOGridView::runtimeClass(), "initWithFrame:"_sel, bounds);
    scroll_->addSubview(grid_);
    view->addSubview(scroll_);
    indicator_ = ui::make<ui::UIActivityIndicatorView>(ui::UIActivityIndicatorView::runtimeClass(),
                                                       "initWithActivityIndicatorStyle:"_sel, int64_t{0});
    CGRect f = indicator_->frame();
    f.origin = {(bounds.size.width - f.size.width) / 2, 4};
    indicator_->setFrame(f);
    // A sibling of the scroll view and added after it, so it is drawn on top and neither scrolls
    // nor zooms with the grid.
    view->addSubview(indicator_);
    setView(view);
    const bool syncing = TPTOSyncInfo::sharedSyncInfo()->isSyncing();
    indicator_->setHidden(!syncing);
    if (syncing) indicator_->startAnimating();
    grid_->showReaderWidth(TPTOLocket::sharedLocket()->reader(), bounds.size.width);
    scroll_->setContentSize(grid_->frame().size);
}

std::shared_ptr<ui::UIScrollView> TPTOPosterViewController::scrollView() {
    // Asking for the view loads it if need be, so the member is set by the time it is returned.
    // The two accessors below rely on the same step.
    view();
    return scroll_;
}

std::shared_ptr<TPTOGridView> TPTOPosterViewController::gridView() {
    view();
    return grid_;
}

std::shared_ptr<ui::UIActivityIndicatorView> TPTOPosterViewController::syncActivityIndicator() {
    view();
    return indicator_;
}

void TPTOPosterViewController::_displaySynchronously() {
    ++synchronousDisplays_;
    auto locket = TPTOLocket::sharedLocket();
    // Comes before scrollView(), which may load the view: a first load then builds the grid from
    // the fresh reader straight away.
    locket->_reload();
    auto scroll = scrollView();
    // Compares the reader objects, not their photos. They are the same when the load or
    // locketDidChange has already shown this reader, and the cells are then not built twice.
    if (grid_->reader() != locket->reader()) {
        grid_->showReaderWidth(locket->reader(), scroll->bounds().size.width);
        scroll->setContentSize(grid_->frame().size);
        scroll->_adjustContentOffsetIfNecessary();
    }
    view()->setNeedsLayout();
    ui::runLayoutPass();
}

void TPTOPosterViewController::_revealFullGrid() {
    auto scroll = scrollView();
    // The zoom goes first because changing it can move the offset, which the next line then
    // settles.
    scroll->setZoomScale(scroll->minimumZoomScale());
    scroll->setContentOffset({0, 0});
}

void TPTOPosterViewController::_setSyncActivityIndicatorHidden(bool hidden) {
    auto indicator = syncActivityIndicator();
    indicator->setHidden(hidden);
    if (hidden) indicator->stopAnimating();
    else indicator->startAnimating();
}

void TPTOPosterViewController::locketDidChange(const Id &) {
    if (!isViewLoaded()) return;
    auto reader = TPTOLocket::sharedLocket()->reader();
    grid_->showReaderWidth(reader, scroll_->bounds().size.width);
    scroll_->setContentSize(grid_->frame().size);
    // Photos removed below a grid scrolled down: it rests on its last rows.
    scroll_->_adjustContentOffsetIfNecessary();
}

void TPTOPosterViewController::syncStatusChanged(const Id &notification) {
    // Nothing is lost by leaving early, as loadView reads the sync state itself.
    if (!isViewLoaded()) return;
    auto n = runtime::cast<ui::QFNotification>(notification);
    auto info = n ? runtime::cast<runtime::QFDictionary>(n->userInfo()) : nullptr;
    auto status = info ? runtime::cast<runtime::QFNumber>(info->objectForKey(TPTOSyncInfoSyncStatusKey)) : nullptr;
    // A notification without a readable status counts as no sync running. An indicator hidden or
    // shown by hand stays so only until the next notification arrives here.
    _setSyncActivityIndicatorHidden(!(status && status->boolValue()));
}

void TPTOPosterViewController::zoomTest(const std::string &name, int64_t iterations, CGFloat minScale,
                                        CGFloat maxScale) {
    auto scroll = scrollView();
    // Without the method no zoom is sent, and the failure is reported only if there is an
    // application to report it to.
    if (!runtime::respondsToSelector(scroll, "_performZoomTest:iterations:minScale:maxScale:"_sel)) {
        if (auto app = ui::UIApplication::sharedApplication()) app->failedTestWithFailure(name, "no zoom test");
        return;
    }
    send<void(std::string, int64_t, float, float)>(scroll, "_performZoomTest:iterations:minScale:maxScale:"_sel, name,
                                                   iterations, float(minScale), float(maxScale));
}

void TPTOPosterViewController::scrollTest(const std::string &name, int64_t iterations) {
    // Runs at least one iteration: 0 or -3 becomes 1. zoomTest passes its count on unchanged.
    send<void(std::string, int64_t, int64_t)>(scrollView(), "_performScrollTest:iterations:delta:"_sel, name,
                                              std::max<int64_t>(iterations, 1), int64_t{20});
}

void TPTOPosterViewController::_performGridScrollTestIterations(const std::string &name, int64_t iterations) {
    _revealFullGrid();
    scrollTest(name, iterations);
}

void TPTOPosterViewController::_performGridZoomTestIterations(const std::string &name, int64_t iterations) {
    _revealFullGrid();
    zoomTest(name, iterations, 1, kGridZoomTestMaxScale);
}

void TPTOPosterViewController::_performGridOneUpZoomTestIterations(const std::string &name, int64_t iterations) {
    _revealFullGrid();
    zoomTest(name, iterations, 1, kGridMaximumZoomScale);
}

// Does not go through _revealFullGrid, so the scrolling starts from whatever offset the zoom
// leaves.
void TPTOPosterViewController::_performOneUpScrollTestIterations(const std::string &name, int64_t iterations) {
    // The one-up view is the grid at its greatest zoom.
    scrollView()->setZoomScale(kGridMaximumZoomScale);
    scrollTest(name, iterations);
}

}  // namespace platform::photos
