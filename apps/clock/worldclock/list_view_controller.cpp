/*
 * Runs the city table from the shared city list manager and swaps it for an empty-state view when
 * there are no cities. Manager callbacks take one of two paths: a time update rewrites the visible
 * cells in place, while other changes go through _reloadViews. That method puts its work off
 * unless this controller is on top of the navigation stack, and viewWillAppear calls it again to
 * catch up. Taps and selectFirstCity share one push method, which also tells the app delegate
 * which city was chosen. Snapshot preparation is a pass over the visible cells plus a flag that
 * covers cells dequeued later.
 */
#include "apps/clock/worldclock/list_view_controller.h"

#include "apps/clock/shared/logging.h"
#include "apps/clock/worldclock/app_delegate.h"
#include "apps/clock/worldclock/city_view_controller.h"
#include "apps/clock/worldclock/list_cell.h"
#include "apps/clock/worldclock/strings.h"
#include "platform/notify/center.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::cast;
using platform::runtime::sendSuper;

// The runtime finds methods by these strings, so they must match the selectors used by callers.
// For example, "_foregrounded:" is the name that init hands to the notification center.
PLATFORM_RUNTIME_REGISTER(WorldClockListViewController) {
    c.method<&WorldClockListViewController::init>("init");
    c.method<&WorldClockListViewController::viewDidLoad>("viewDidLoad");
    c.method<&WorldClockListViewController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&WorldClockListViewController::viewWillAppear>("viewWillAppear:");
    c.method<&WorldClockListViewController::viewDidAppear>("viewDidAppear:");
    c.method<&WorldClockListViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&WorldClockListViewController::didReceiveMemoryWarning>("didReceiveMemoryWarning");
    c.method<&WorldClockListViewController::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&WorldClockListViewController::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&WorldClockListViewController::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.method<&WorldClockListViewController::selectFirstCity>("selectFirstCity");
    c.method<&WorldClockListViewController::_testingTableView>("_testingTableView");
    c.method<&WorldClockListViewController::prepareForSnapshot>("prepareForSnapshot");
    c.method<&WorldClockListViewController::undoSnapshotPreparation>("undoSnapshotPreparation");
    c.method<&WorldClockListViewController::_foregrounded>("_foregrounded:");
    c.ivar<&WorldClockListViewController::_tableView>("_tableView");
    c.ivar<&WorldClockListViewController::_noContentView>("_noContentView");
}

Id WorldClockListViewController::init() {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    setTitle(TWCLocalizedString("WORLD_CLOCK", "World Clock"));
    // Remembered for the destructor, so that an object whose init never ran does not try to leave
    // the manager's client list.
    _registered = true;
    TWCCityListManager::sharedInstance()->addClient(
        std::static_pointer_cast<WorldClockListViewController>(shared_from_this()));
    QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        self, "_foregrounded:", UIApplicationWillEnterForegroundNotification, nullptr);
    return self;
}

WorldClockListViewController::~WorldClockListViewController() {
    platform::notify::Center::defaultCenter().removeObservers(this);
    // Passes the raw pointer because shared_from_this can no longer produce an owner once
    // destruction has begun.
    if (_registered) TWCCityListManager::sharedInstance()->removeClient(this);
}

std::shared_ptr<UINavigationController> WorldClockListViewController::navigation() const {
    return cast<UINavigationController>(navigationController());
}

void WorldClockListViewController::viewDidLoad() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    // Created with an empty frame and sized a few lines below from the view's bounds;
    // viewWillLayoutSubviews keeps it matched after that.
    _tableView = make<KUICTableView>(KUICTableView::runtimeClass(), "initWithFrame:style:"_sel, CGRectZero, int64_t{0});
    _tableView->setDelegate(shared_from_this());
    _tableView->setDataSource(shared_from_this());
    // The cell class must be registered before the first reload, since
    // tableViewCellForRowAtIndexPath dequeues by this identifier and builds no cell itself.
    _tableView->registerClassForCellReuseIdentifier(WorldClockListCell::runtimeClass(), WorldClockListCell::reuseIdentifier());
    _tableView->setFrame(view()->bounds());
    _tableView->setRowHeight(WorldClockListCell::height());
    _tableView->setBackgroundColor(worldClockBackgroundColor());
    _tableView->setShowsVerticalScrollIndicator(false);
    // The first platter starts flush with the top.
    _tableView->setContentInset(UIEdgeInsetsMake(-WorldClockListCell::verticalPlatterPadding(), 0, 0, 0));
    view()->addSubview(_tableView);
}

void WorldClockListViewController::viewWillLayoutSubviews() {
    // Both views are optional here: the table is made in viewDidLoad, and the empty state is made
    // on first need and may be dropped again on a memory warning.
    if (_tableView) _tableView->setFrame(view()->bounds());
    if (_noContentView) _noContentView->setFrame(view()->bounds());
}

// While a launch image is being made the view is still created and stored, just not added to the
// hierarchy. _reloadViews can therefore use the pointer without a check in either case.
void WorldClockListViewController::_createNoContentView() {
    _noContentView = make<KUICContentUnavailableView>(KUICContentUnavailableView::runtimeClass(), "initWithFrame:"_sel,
                                                      view()->bounds());
    _noContentView->setTitle(TWCLocalizedString("NO_WORLD_CLOCK_CONTENT_TITLE_TEXT", "No World Clocks"));
    _noContentView->setMessage(
        TWCLocalizedString("NO_WORLD_CLOCK_CONTENT_BODY_TEXT", "Add World Clocks from the Clock app on your Fennik."));
    // The launch image shows no empty-state text.
    if (!TWCMakingLaunchImage()) view()->addSubview(_noContentView);
}

// Builds the view on first need, and again if didReceiveMemoryWarning has released it.
void WorldClockListViewController::_ensureNoContentView() {
    if (!_noContentView) _createNoContentView();
}

// Chooses between the table and the empty state from the manager's current list. It can be called
// at any point in the controller's life, since it returns early when the controller is not on top
// and loads the view when it has to.
void WorldClockListViewController::_reloadViews() {
    auto nav = navigation();
    // Recomputed on every call, so a later call that finds this controller on top clears the flag.
    // Having no navigation controller counts as not being on top.
    _deferredViewReload = !nav || nav->topViewController().get() != this;
    if (_deferredViewReload) return;
    // Called for its side effect of loading the view; the branch for a filled list uses _tableView
    // without a check.
    if (!isViewLoaded()) view();
    auto manager = TWCCityListManager::sharedInstance();
    if (!manager->cities().empty()) {
        // Hidden rather than released, so the empty state can come back cheaply; a memory warning
        // is what frees it.
        if (_noContentView) _noContentView->setHidden(true);
        _tableView->setHidden(false);
        _tableView->becomeFirstResponder();
        _tableView->reloadData();
    } else {
        // Must come before the setHidden call below, because the empty state may not have been
        // created yet.
        _ensureNoContentView();
        _noContentView->setHidden(false);
        if (_tableView) {
            _tableView->setHidden(true);
            if (_tableView->isFirstResponder()) _tableView->resignFirstResponder();
        }
    }
}

void WorldClockListViewController::viewWillAppear(bool animated) {
    // Read before the flag is set, so exactly one appearance counts as the first.
    const bool first = !_appearedOnce;
    _appearedOnce = true;
    // The rows have to be current before the code below looks up and selects one of them.
    _reloadViews();
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillAppear:"_sel, animated);
    // Pushed (the first appearance): the remembered city's row is selected.
    if (!first) return;
    auto delegate = CityClocksAppAppDelegate::current();
    auto selected = delegate ? delegate->selectedCity() : nullptr;
    uint64_t index = TWCCityListManager::sharedInstance()->indexOfCity(selected);
    // The section count is tested before section 0 is asked for its rows.
    if (index == TWCCityListManager::kNotFound || !_tableView || _tableView->numberOfSections() < 1) return;
    // The index comes from the manager while the row count comes from the table, and the two need
    // not agree. With 2 rows, index 1 can be selected and index 2 is left alone.
    if (static_cast<int64_t>(index) >= _tableView->numberOfRowsInSection(0)) return;
    _tableView->selectRowAtIndexPathAnimatedScrollPosition(std::make_shared<QFIndexPath>(0, int64_t(index)), animated, 0);
}

void WorldClockListViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    // A hidden table means the empty state is showing, and then the table should not take first
    // responder status.
    if (_tableView && !_tableView->isHidden()) _tableView->becomeFirstResponder();
}

void WorldClockListViewController::viewWillDisappear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
    if (_tableView && !_tableView->isHidden()) _tableView->resignFirstResponder();
}

// Frees the empty state only while it is hidden. One on screen stays, and a freed one is rebuilt
// by _ensureNoContentView.
void WorldClockListViewController::didReceiveMemoryWarning() {
    if (_noContentView && _noContentView->isHidden()) {
        _noContentView->removeFromSuperview();
        _noContentView.reset();
    }
}

int64_t WorldClockListViewController::tableViewNumberOfRowsInSection(const Id &, int64_t) {
    return static_cast<int64_t>(TWCCityListManager::sharedInstance()->cities().size());
}

Id WorldClockListViewController::tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    auto table = cast<UITableView>(tableView);
    auto path = cast<QFIndexPath>(indexPath);
    auto cell = cast<WorldClockListCell>(
        table->dequeueReusableCellWithIdentifierForIndexPath(WorldClockListCell::reuseIdentifier(), indexPath));
    // Rows are counted from cities() but filled from flatCities(), so the row is checked against
    // this list's own size before it is used as an index.
    const auto &records = TWCCityListManager::sharedInstance()->flatCities();
    // A row without a record returns the cell as it was dequeued, with no texts set here.
    if (!cell || !path || path->row() < 0 || path->row() >= static_cast<int64_t>(records.size())) return cell;
    const auto &record = records[static_cast<size_t>(path->row())];
    cell->setCity(record->name());
    cell->setTime(record->time());
    cell->setDayAndDifference(record->day(), record->difference());
    // A cell dequeued during a snapshot was not among the visible ones that prepareForSnapshot
    // went through, so it is prepared here.
    if (_preparedForSnapshot) cell->prepareForSnapshot();
    return cell;
}

void WorldClockListViewController::tableViewDidSelectRowAtIndexPath(const Id &tableView, const Id &indexPath) {
    auto path = cast<QFIndexPath>(indexPath);
    // An index path of the wrong type becomes row -1. The test below stops at the negative value
    // before the cast to unsigned, which would turn it into a huge index, and -1 is what the log
    // shows.
    int64_t row = path ? path->row() : -1;
    if (row < 0 || !_pushViewControllerForCityAtIndexAnimated(static_cast<uint64_t>(row), true))
        TTALogForCategory(TTALoggingCategoryCityClocksApp)
            .notice("Failed to push view controller for selected city at index %ld", static_cast<long>(row));
    // Runs whether or not the push succeeded, so a failed tap does not leave the row highlighted.
    if (auto table = cast<UITableView>(tableView)) table->deselectRowAtIndexPathAnimated(indexPath, true);
}

// Returns false before changing anything when the index is out of range or there is no navigation
// controller. On an empty list index 0 already fails, as 0 >= 0, which is how selectFirstCity
// reports that there is no first city.
bool WorldClockListViewController::_pushViewControllerForCityAtIndexAnimated(uint64_t index, bool animated) {
    auto manager = TWCCityListManager::sharedInstance();
    if (!manager || index >= manager->cities().size()) return false;
    auto nav = navigation();
    if (!nav) return false;
    // Held by value, so the city remains valid for the delegate call below even if the manager's
    // list changes during the push.
    auto city = manager->cities()[index];
    auto page = make<WorldClockCityViewController>(WorldClockCityViewController::runtimeClass(), "initWithCity:"_sel, city);
    if (!page) return false;
    nav->pushViewControllerAnimated(page, animated);
    // Comes after the push, so the early returns above leave the remembered city as it was.
    if (auto delegate = CityClocksAppAppDelegate::current()) delegate->setSelectedCity(city);
    return true;
}

bool WorldClockListViewController::selectFirstCity() { return _pushViewControllerForCityAtIndexAnimated(0, false); }

// Empty before the table exists, which lets the snapshot methods run at that stage. Callers cast
// each cell again to the type they need.
std::vector<std::shared_ptr<UITableViewCell>> WorldClockListViewController::visibleCells() const {
    std::vector<std::shared_ptr<UITableViewCell>> out;
    if (!_tableView) return out;
    for (const Id &o : objectsOf(_tableView->visibleCells()))
        if (auto c = cast<UITableViewCell>(o)) out.push_back(c);
    return out;
}

void WorldClockListViewController::prepareForSnapshot() {
    for (const auto &c : visibleCells())
        if (auto cell = cast<WorldClockListCell>(Id(c))) cell->prepareForSnapshot();
    // From here on, newly dequeued cells are prepared as well, until undoSnapshotPreparation
    // clears the flag.
    _preparedForSnapshot = true;
}

void WorldClockListViewController::undoSnapshotPreparation() {
    // Makes repeated calls do nothing, which matters because _foregrounded calls this on each
    // return to the foreground, snapshot or not.
    if (!_preparedForSnapshot) return;
    for (const auto &c : visibleCells())
        if (auto cell = cast<WorldClockListCell>(Id(c))) cell->undoSnapshotPreparation();
    _preparedForSnapshot = false;
}

void WorldClockListViewController::_foregrounded(const Id &) { undoSnapshotPreparation(); }

// Rewrites the time and day texts of the rows on screen without reloading the table, so selection
// and scroll position are not disturbed. Rows off screen need nothing, since they read the current
// record when they are dequeued.
void WorldClockListViewController::citiesDidHandleTimeUpdate() {
    // While a reload is put off, the rows may no longer line up with the records, so writing by
    // row number could put one city's time beside another's name.
    if (_deferredViewReload || !_tableView || _tableView->isHidden()) return;
    const auto &records = TWCCityListManager::sharedInstance()->flatCities();
    for (const Id &p : objectsOf(_tableView->indexPathsForVisibleRows())) {
        auto path = cast<QFIndexPath>(p);
        // The table may still show more rows than there are records. With 2 records, a visible row
        // 2 is skipped and rows 0 and 1 are updated.
        if (!path || path->row() < 0 || path->row() >= static_cast<int64_t>(records.size())) continue;
        auto cell = cast<WorldClockListCell>(_tableView->cellForRowAtIndexPath(p));
        if (!cell) continue;
        const auto &record = records[static_cast<size_t>(path->row())];
        cell->setTime(record->time());
        cell->setDayAndDifference(record->day(), record->difference());
    }
}

// This and the locale change go through the full reload because city names are set only in
// tableViewCellForRowAtIndexPath; the in-place update would leave an old name standing.
void WorldClockListViewController::citiesDidHandleSignificantTimeChange() { _reloadViews(); }
void WorldClockListViewController::citiesDidHandleLocaleChange() { _reloadViews(); }

void WorldClockListViewController::citiesReloadedDidMutateIsEmpty(bool mutated, bool isEmpty) {
    auto nav = navigation();
    // Popping comes before the reload because _reloadViews acts only when this controller is on
    // top. It depends on isEmpty alone, so an empty list closes a city page even when mutated is
    // false.
    if (isEmpty && nav && nav->topViewController().get() != this) nav->popToRootViewControllerAnimated(true);
    if (mutated) _reloadViews();
}

}  // namespace apps
