/*
 * Pages through the user's cities, one full-page tile each, beneath a fixed overlay of map,
 * captions and vignettes. Scrolling becomes a fractional page index, and setFractionalIndex turns
 * that into the title, the caption strengths and the vignette state. The day texts and sun schemes
 * of the two pages in play are cached and normally reread just when the page changes, so data that
 * changes in place has to go through _reloadFractionalIndex. The city list manager supplies the
 * page count and the records, and its client callbacks start the reloads. Layout places the
 * overlay around the map and ends by applying the index again.
 */
#include "apps/clock/worldclock/city_view_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "apps/clock/shared/logging.h"
#include "apps/clock/worldclock/app_delegate.h"
#include "apps/clock/worldclock/city_detail_layout.h"
#include "apps/clock/worldclock/strings.h"
#include "platform/notify/center.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::cast;
using platform::runtime::sendSuper;

namespace {
const platform::log::Handle &pagerLog() { return TTALogForCategory(TTALoggingCategoryCityClocksApp); }
// A hair below a whole page counts as that page.
constexpr double kEpsilon = 1.1920929e-7;

// The page a position is on, in single precision, where the epsilon lifts
// the float just below a whole number onto it.
float pageOf(float position) { return std::floor(position + std::numeric_limits<float>::epsilon()); }

// The day texts and sun schemes of the two cities from a page on (none
// past the last).
struct Pair {
    // Scheme 0 and an empty text stand for no city, the same values setFractionalIndex stores for
    // an empty list.
    uint32_t sunSchemes[2] = {0, 0};
    std::string dayTitles[2];
};
// Takes record page and the one after it: with three records, page 2 gives the last record and an
// empty second entry. The page must be finite, as converting an infinite float to an integer is
// undefined; a negative one is raised to 0 for the same reason.
Pair pairFrom(float page) {
    const auto &records = TWCCityListManager::sharedInstance()->flatCities();
    const size_t lower = static_cast<size_t>(std::max(0.0f, page));
    Pair pair;
    for (size_t i = 0; i < 2; ++i) {
        // A null record and an index past the end both end up as the empty entry.
        auto city = lower + i < records.size() ? records[lower + i] : nullptr;
        pair.sunSchemes[i] = city ? static_cast<uint32_t>(city->sunScheme()) : 0;
        pair.dayTitles[i] = city ? city->day() : std::string();
    }
    return pair;
}
}  // namespace

// ---- the overlay ----

PLATFORM_RUNTIME_REGISTER(WorldClockCityContainerView) {
    // loadView creates this view through the selector "initWithFrame:", so the string and that
    // call have to change together.
    c.method<&WorldClockCityContainerView::initWithFrame>("initWithFrame:");
    c.property<&WorldClockCityContainerView::vignettes>("vignettes");
    c.method<&WorldClockCityContainerView::addSubviewAtVignetteSlot>("addSubview:atVignetteSlot:");
}

// Makes the four text slots, whose position in _vignettes is their slot number. They get their
// frames and insets later, in viewDidLayoutSubviews, which has a table of four entries in the same
// order.
Id WorldClockCityContainerView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    for (int slot = 0; slot < 4; ++slot) {
        auto v = make<KUICVignetteView>(KUICVignetteView::runtimeClass(), "init"_sel);
        v->setOpaque(true);
        _vignettes.push_back(v);
        addSubview(v);
        bringSubviewToFront(v);
    }
    return self;
}

// Copies the slots into a new array, so a caller who changes the array leaves _vignettes as it is.
Id WorldClockCityContainerView::vignettes() const {
    std::vector<Id> out(_vignettes.begin(), _vignettes.end());
    return arrayOf(std::move(out));
}

// Ignores an absent view and a slot number past the last. The number is unsigned, so a negative
// argument arrives as a huge one and is turned away by the same test.
void WorldClockCityContainerView::addSubviewAtVignetteSlot(const std::shared_ptr<UIView> &view, uint64_t slot) {
    if (!view || slot >= _vignettes.size()) return;
    const auto &vignette = _vignettes[slot];
    // A page coming back puts its texts in front again; one already in front
    // (the page was the last to come) is left where it is, since a second
    // insertion changes nothing but asks the slot for layout.
    if (view->superview() == vignette) vignette->bringSubviewToFront(view);
    else vignette->addSubview(view);
}

// ---- the pager ----

PLATFORM_RUNTIME_REGISTER(WorldClockCityViewController) {
    c.method<&WorldClockCityViewController::initWithCity>("initWithCity:");
    c.method<&WorldClockCityViewController::initWithCityAtIndex>("initWithCityAtIndex:");
    c.method<&WorldClockCityViewController::loadView>("loadView");
    c.method<&WorldClockCityViewController::viewDidLoad>("viewDidLoad");
    c.method<&WorldClockCityViewController::viewDidAppear>("viewDidAppear:");
    c.method<&WorldClockCityViewController::numberOfSectionsInTiledLayoutView>("numberOfSectionsInTiledLayoutView:");
    c.method<&WorldClockCityViewController::tiledLayoutViewTitleForSection>("tiledLayoutView:titleForSection:");
    c.method<&WorldClockCityViewController::tiledLayoutViewNumberOfTilesInSection>("tiledLayoutView:numberOfTilesInSection:");
    c.method<&WorldClockCityViewController::tiledLayoutViewTileAtIndexPath>("tiledLayoutView:tileAtIndexPath:");
    c.method<&WorldClockCityViewController::tiledLayoutViewSizeForTilesInSection>("tiledLayoutView:sizeForTilesInSection:");
    c.method<&WorldClockCityViewController::tiledLayoutViewInsetsForSection>("tiledLayoutView:insetsForSection:");
    c.method<&WorldClockCityViewController::tiledLayoutViewInsetsForTilesInSection>(
        "tiledLayoutView:insetsForTilesInSection:");
    c.method<&WorldClockCityViewController::tiledLayoutViewTappedCellAtIndexPath>("tiledLayoutView:tappedCellAtIndexPath:");
    c.method<&WorldClockCityViewController::tiledLayoutViewWillBeginUpdates>("tiledLayoutViewWillBeginUpdates:");
    c.method<&WorldClockCityViewController::tiledLayoutViewDidEndUpdates>("tiledLayoutViewDidEndUpdates:");
    c.method<&WorldClockCityViewController::scrollViewDidScroll>("scrollViewDidScroll:");
    c.method<&WorldClockCityViewController::scrollViewDidEndDecelerating>("scrollViewDidEndDecelerating:");
    // initWithCity registers for notifications with these three selector strings, so a rename has
    // to be made in both places.
    c.method<&WorldClockCityViewController::_backgrounded>("_backgrounded:");
    c.method<&WorldClockCityViewController::_foregrounded>("_foregrounded:");
    c.method<&WorldClockCityViewController::_handleLocaleChange>("_handleLocaleChange:");
    c.method<&WorldClockCityViewController::prepareForSnapshot>("prepareForSnapshot");
    c.method<&WorldClockCityViewController::undoSnapshotPreparation>("undoSnapshotPreparation");
    c.property<&WorldClockCityViewController::layoutView>("layoutView");
    c.property<&WorldClockCityViewController::containerView>("containerView");
    c.property<&WorldClockCityViewController::map>("map");
    c.property<&WorldClockCityViewController::sunrise>("sunrise");
    c.property<&WorldClockCityViewController::sunset>("sunset");
    c.property<&WorldClockCityViewController::sunUpAllDay>("sunUpAllDay");
    c.property<&WorldClockCityViewController::sunDownAllDay>("sunDownAllDay");
    c.property<&WorldClockCityViewController::titleView>("titleView");
    // Setting this by name runs the whole title, caption and vignette update; it is not a plain
    // store.
    c.property<&WorldClockCityViewController::fractionalIndex, &WorldClockCityViewController::setFractionalIndex>(
        "fractionalIndex");
    c.method<&WorldClockCityViewController::_reloadFractionalIndex>("_reloadFractionalIndex");
    c.method<&WorldClockCityViewController::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.property<&WorldClockCityViewController::pinnedCity, &WorldClockCityViewController::setPinnedCity>("pinnedCity");
    c.ivar<&WorldClockCityViewController::_sunrise>("_sunrise");
    c.ivar<&WorldClockCityViewController::_sunset>("_sunset");
    c.ivar<&WorldClockCityViewController::_layoutView>("_layoutView");
    c.ivar<&WorldClockCityViewController::_containerView>("_containerView");
    c.ivar<&WorldClockCityViewController::_map>("_map");
}

// Registers for the notifications and as a client of the city list, and merely remembers the city.
// The scroll to it waits for viewDidLoad, when there is a pager to move.
Id WorldClockCityViewController::initWithCity(const std::shared_ptr<WorldClockCity> &city) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    _titleView = make<KUICStatusBarCubicTitleView>(KUICStatusBarCubicTitleView::runtimeClass(), "initWithFrame:"_sel,
                                                   CGRectMake(0, 0, 72, 20));
    auto center = QFNotificationCenter::defaultCenter();
    center->addObserverSelectorNameObject(self, "_backgrounded:", UIApplicationDidEnterBackgroundNotification, nullptr);
    center->addObserverSelectorNameObject(self, "_foregrounded:", UIApplicationWillEnterForegroundNotification, nullptr);
    center->addObserverSelectorNameObject(self, "_handleLocaleChange:", QFCurrentLocaleDidChangeNotification, nullptr);
    // Tells the destructor that there is a registration to take back; without this init it leaves
    // the shared manager alone.
    _registered = true;
    // The manager keeps its clients as weak pointers, so being registered does not keep this
    // controller alive.
    TWCCityListManager::sharedInstance()->addClient(
        std::static_pointer_cast<WorldClockCityViewController>(shared_from_this()));
    _pinnedCity = city;
    return self;
}

// An index past the list gives null before anything is registered; with an empty list that
// includes index 0.
Id WorldClockCityViewController::initWithCityAtIndex(uint64_t index) {
    const auto &cities = TWCCityListManager::sharedInstance()->cities();
    if (index >= cities.size()) return nullptr;
    return initWithCity(cities[index]);
}

// The client is removed by raw pointer because shared_from_this cannot be used any more once
// destruction has begun.
WorldClockCityViewController::~WorldClockCityViewController() {
    auto viewed = _layoutView ? _getViewedCity() : nullptr;
    pagerLog().notice("Unloading city view with viewed city = %@", viewed ? viewed->unlocalizedCityName() : "(null)");
    platform::notify::Center::defaultCenter().removeObservers(this);
    if (_registered) TWCCityListManager::sharedInstance()->removeClient(this);
}

// Stacks two siblings of the same frame: the pager, and over it the overlay. Being outside the
// pager, the overlay stays in place while the pages move beneath it.
void WorldClockCityViewController::loadView() {
    pagerLog().notice("Loading city view at pinned city = %@",
                      _pinnedCity ? _pinnedCity->unlocalizedCityName() : std::string("(null)"));
    sendSuper<void()>(UIViewController::runtimeClass(), this, "loadView"_sel);
    auto root = view();
    root->setBackgroundColor(worldClockBackgroundColor());
    CGRect b = root->bounds();
    auto app = KUICApplication::sharedKUICApplication();
    const CGFloat strip = app ? app->statusBarFrame().size.height : 0;
    // Leaves the status bar strip free: a root 200 high with a strip of 20 gives a frame from 20
    // down, 180 high. A strip taller than the root gives height 0, not a negative one.
    CGRect below{{b.origin.x, b.origin.y + strip}, {b.size.width, std::max<CGFloat>(0, b.size.height - strip)}};

    _layoutView = make<KUICTiledLayoutView>(KUICTiledLayoutView::runtimeClass(), "initWithFrame:"_sel, below);
    _layoutView->setDecelerationRate(0.99f);
    _layoutView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    // The data source has to be in place before viewDidLoad, where the scroll to the pinned city
    // forces a layout that asks for the tiles.
    _layoutView->setDataSource(shared_from_this());
    _layoutView->setDelegate(shared_from_this());
    _layoutView->setBackgroundColor(UIColor::blackColor());
    _layoutView->setPagingEnabled(true);
    _layoutView->setCrownInputScrollDirection(2);
    root->addSubview(_layoutView);

    _containerView = make<WorldClockCityContainerView>(WorldClockCityContainerView::runtimeClass(), "initWithFrame:"_sel,
                                                       below);
    // The overlay covers the pager completely, so it must let touches through or the pages could
    // not be dragged.
    _containerView->setUserInteractionEnabled(false);
    root->addSubview(_containerView);

    _map = make<TTAWorldMap>(TTAWorldMap::runtimeClass(), "init"_sel);
    _map->setUserInteractionEnabled(false);
    _map->setOpaque(true);
    _containerView->addSubview(_map);
    // The vignettes were added when the container was made, so the map, added after them, would
    // cover them if it were not sent to the back.
    _containerView->sendSubviewToBack(_map);

    auto font = UIFont::systemFontOfSizeWeight(TWCCityDetailLayoutConstantsForCurrentDevice().textFontSize,
                                               UIFontWeightMedium);
    // Makes one overlay label with text but no size; viewDidLayoutSubviews sizes and places it.
    auto caption = [&](const char *key, const char *fallback) {
        auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        label->setTextColor(worldClockSecondaryTextColor());
        label->setFont(font);
        label->setText(TWCLocalizedString(key, fallback));
        _containerView->addSubview(label);
        _containerView->bringSubviewToFront(label);
        return label;
    };
    _sunrise = caption("SUNRISE", "Sunrise");
    _sunset = caption("SUNSET", "Sunset");
    // The all-day captions share the sunrise caption's look but may wrap onto a second line. They
    // start invisible, since the sun scheme of the page is not known until setFractionalIndex has
    // run.
    auto allDay = [&](const char *key, const char *fallback) {
        auto label = caption(key, fallback);
        label->setFont(_sunrise->font());
        label->setTextColor(_sunrise->textColor());
        label->setAlpha(0);
        label->setNumberOfLines(2);
        label->setLineBreakMode(QFLineBreakByWordWrapping);
        return label;
    };
    _sunUpAllDay = allDay("SUNUP", "Sun up all day");
    _sunDownAllDay = allDay("SUNDOWN", "Sun down all day");
}

void WorldClockCityViewController::viewDidLoad() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLoad"_sel);
    // Not animated, so the view first appears already on its city. The pinned city stays set here,
    // unlike at the end of an update.
    _scrollToCityAnimated(_pinnedCity, false);
}

void WorldClockCityViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    // Done on appearing and not on loading, because a view can become first responder only once it
    // is in a window.
    _layoutView->becomeFirstResponder();
}

// With a single section, a tile's row is the city's index in the manager's list;
// _scrollToCityAnimated and the tile lookup both build on that.
int64_t WorldClockCityViewController::numberOfSectionsInTiledLayoutView(const Id &) { return 1; }
Id WorldClockCityViewController::tiledLayoutViewTitleForSection(const Id &, int64_t) { return nullptr; }

// setFractionalIndex limits the page position by this same count, so the two must keep using the
// same list.
int64_t WorldClockCityViewController::tiledLayoutViewNumberOfTilesInSection(const Id &, int64_t) {
    return static_cast<int64_t>(TWCCityListManager::sharedInstance()->cities().size());
}

// Gives null for a foreign view, a path of another class or a failed dequeue. Dequeued tiles are
// reused, so the overlay, the map and the record are handed over on every call; all pages share
// the one overlay and map.
Id WorldClockCityViewController::tiledLayoutViewTileAtIndexPath(const Id &view, const Id &indexPath) {
    auto layout = cast<KUICTiledLayoutView>(view);
    auto path = cast<QFIndexPath>(indexPath);
    if (!layout || !path) return nullptr;
    auto tile = cast<TWCCityDetailProjectionTile>(
        layout->dequeueTileOfClassForIndexPath(TWCCityDetailProjectionTile::runtimeClass(), indexPath));
    if (!tile) return nullptr;
    tile->setBackgroundColorForState(worldClockBackgroundColor(), 0);
    tile->setContainerView(_containerView);
    tile->setMapView(_map);
    const auto &records = TWCCityListManager::sharedInstance()->flatCities();
    // The page count comes from cities() while the content comes from flatCities(), so the row is
    // checked against the list it indexes.
    if (path->row() >= 0 && path->row() < static_cast<int64_t>(records.size()))
        tile->setFlatCity(records[static_cast<size_t>(path->row())]);
    return tile;
}

CGSize WorldClockCityViewController::tiledLayoutViewSizeForTilesInSection(const Id &, int64_t) {
    return KUICTileSizeFullPage;
}
UIEdgeInsets WorldClockCityViewController::tiledLayoutViewInsetsForSection(const Id &, int64_t) { return UIEdgeInsetsZero; }
UIEdgeInsets WorldClockCityViewController::tiledLayoutViewInsetsForTilesInSection(const Id &, int64_t) {
    return UIEdgeInsetsMake(5, 0, 5, 0);
}
void WorldClockCityViewController::tiledLayoutViewTappedCellAtIndexPath(const Id &, const Id &) {}

// Remembers the city on screen before the rows change, so that it can be found again by identity
// and not by row. If it was at row 1 and a city is inserted above it, tiledLayoutViewDidEndUpdates
// scrolls to row 2.
void WorldClockCityViewController::tiledLayoutViewWillBeginUpdates(const Id &) { _pinnedCity = _getViewedCity(); }

void WorldClockCityViewController::tiledLayoutViewDidEndUpdates(const Id &) {
    _scrollToCityAnimated(_pinnedCity, false);
    // Released so that the pin lasts for one update; the next one takes the city then on screen.
    _pinnedCity.reset();
}

void WorldClockCityViewController::scrollViewDidScroll(const Id &scrollView) {
    // Our own pager, on every step, needs no look at its class.
    std::shared_ptr<UIScrollView> other;
    const UIScrollView *scroller = _layoutView.get();
    if (!scroller || scrollView.get() != static_cast<const QFObject *>(scroller)) {
        other = cast<UIScrollView>(scrollView);
        scroller = other.get();
    }
    if (!scroller) return;
    CGFloat h = scroller->bounds().size.height;
    // An offset of 270 on pages 180 high is index 1.5. A pager that has no height yet counts as
    // page 0, which also avoids the division by zero.
    setFractionalIndex(h > 0 ? scroller->contentOffset().y / h : 0);
}

// Passes the city on to the app delegate when the pager comes to rest, so pages merely flicked
// past do not become the selected city.
void WorldClockCityViewController::scrollViewDidEndDecelerating(const Id &) {
    // With no page under the middle the remembered city stays.
    auto city = _getViewedCity();
    if (!city) return;
    pagerLog().debug("current viewed city is %@", city->name());
    if (auto delegate = CityClocksAppAppDelegate::current()) delegate->setSelectedCity(city);
}

// A scroll view's bounds start at its content offset, so the middle of the bounds is the content
// point in the middle of the screen. At offset 180 with pages 180 high that is y 270, inside page
// 1.
std::shared_ptr<TWCCityDetailProjectionTile> WorldClockCityViewController::_getViewedTile() const {
    if (!_layoutView) return nullptr;
    CGRect b = _layoutView->bounds();
    Id path = _layoutView->indexPathAtPoint({b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2});
    return path ? cast<TWCCityDetailProjectionTile>(_layoutView->tileAtIndexPath(path)) : nullptr;
}

// Null when no tile is under the middle, or when the tile there has no record yet.
std::shared_ptr<WorldClockCity> WorldClockCityViewController::_getViewedCity() const {
    auto tile = _getViewedTile();
    return tile && tile->flatCity() ? tile->flatCity()->city() : nullptr;
}

void WorldClockCityViewController::_scrollToCityAnimated(const std::shared_ptr<WorldClockCity> &city, bool animated) {
    if (!_layoutView) return;
    // The pages must be laid out to be found.
    _layoutView->layoutIfNeeded();
    // For a city that is not listed, such as one just deleted, the target is the present offset,
    // which still goes through the adjustment below.
    uint64_t index = TWCCityListManager::sharedInstance()->indexOfCity(city);
    CGPoint target = index == TWCCityListManager::kNotFound
                         ? _layoutView->contentOffset()
                         : _layoutView->contentOffsetForIndexPathVerticalGravity(
                               std::make_shared<QFIndexPath>(0, static_cast<int64_t>(index)), 0.5f);
    target = _layoutView->adjustTargetContentOffsetVerticalGravity(target, 0.5f);
    _layoutView->setContentOffsetAnimated(target, animated);
}

std::shared_ptr<platform::complication::DSTUITimeLabel> WorldClockCityViewController::_newTimeLabel() const {
    auto label = platform::complication::DSTUITimeLabel::labelWithOptions(2);
    label->timeFormatter()->setSuppressesDesignatorWhitespace(true);
    label->timeFormatter()->setUseNarrowDesignatorTextForGerman(true);
    return label;
}

// Paused, so the text does not move on by itself while viewDidLayoutSubviews measures it at set
// times.
std::shared_ptr<platform::complication::DSTUITimeLabel> WorldClockCityViewController::_newPausedTimeLabel() const {
    auto label = _newTimeLabel();
    label->setPaused(true);
    return label;
}

// A new day, here or in a city of the pair, gives the pair new day texts
// (and near the poles perhaps a new sun): the title and captions follow.
void WorldClockCityViewController::citiesDidHandleTimeUpdate() { _reloadPairIfChanged(); }

// Compares fresh records with the cached pair, because setFractionalIndex does not reread them
// while the page stays the same. If the second city passes midnight, its day text differs and the
// whole index is applied again.
void WorldClockCityViewController::_reloadPairIfChanged() {
    // Infinity marks an index not yet set: there is no cached pair to compare, and pairFrom cannot
    // take an infinite page.
    if (std::isinf(_fractionalIndex)) return;
    const Pair now = pairFrom(pageOf(_fractionalIndex));
    for (size_t i = 0; i < 2; ++i)
        if (now.dayTitles[i] != _dayTitles[i] || now.sunSchemes[i] != _sunSchemes[i]) return _reloadFractionalIndex();
}

void WorldClockCityViewController::citiesDidHandleSignificantTimeChange() {
    if (_layoutView) _layoutView->reloadData();
    _reloadPairIfChanged();
}

// Renews just the tiles. The sunrise and sunset captions follow in _handleLocaleChange, and the
// layout it asks for rereads the day texts.
void WorldClockCityViewController::citiesDidHandleLocaleChange() {
    if (_layoutView) _layoutView->reloadData();
}

void WorldClockCityViewController::citiesReloadedDidMutateIsEmpty(bool mutated, bool isEmpty) {
    // An unchanged list needs nothing, and an emptied one leaves the pager as it stands.
    if (!mutated || isEmpty || !_layoutView) return;
    // The update bracket belongs with tiledLayoutViewWillBeginUpdates and
    // tiledLayoutViewDidEndUpdates, which keep the viewed city on screen across the reload.
    _layoutView->beginUpdates();
    _layoutView->reloadData();
    _layoutView->endUpdatesAnimatedBounceForPinnedRow(false, false);
    // A different city may now be at the same offset; the index alone would look unchanged and the
    // old day texts would stay.
    _reloadFractionalIndex();
}

void WorldClockCityViewController::_backgrounded(const Id &) {
    if (_map) _map->setUpdatesTerminator(false);
}

void WorldClockCityViewController::_foregrounded(const Id &) {
    if (_map) _map->setUpdatesTerminator(true);
    // Has no effect unless prepareForSnapshot ran since the last undo.
    undoSnapshotPreparation();
}

void WorldClockCityViewController::_handleLocaleChange(const Id &) {
    // The block runs later on the main queue, so it holds the controller weakly and gives up if
    // the controller is gone by then.
    std::weak_ptr<WorldClockCityViewController> weak =
        std::static_pointer_cast<WorldClockCityViewController>(shared_from_this());
    platform::dispatch::Queue::main()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The fit check starts again from the full captions of the new
        // locale, without the icons an earlier check put up.
        self->_checkedNeedSunImages = false;
        if (self->_sunrise) self->_sunrise->setText(TWCLocalizedString("SUNRISE", "Sunrise"));
        if (self->_sunset) self->_sunset->setText(TWCLocalizedString("SUNSET", "Sunset"));
        for (auto *icon : {&self->_sunriseImage, &self->_sunsetImage})
            if (*icon) {
                (*icon)->removeFromSuperview();
                // Cleared as well as removed, because viewDidLayoutSubviews takes a held sunset
                // icon as the sign that there are icons to place.
                icon->reset();
            }
        // The loaded test comes first because asking a view controller for its view would load it.
        if (self->isViewLoaded()) self->view()->setNeedsLayout();
    });
}

void WorldClockCityViewController::prepareForSnapshot() {
    // A page pushed for the snapshot has its tiles once laid out.
    if (isViewLoaded()) view()->layoutIfNeeded();
    if (auto tile = _getViewedTile()) tile->prepareForSnapshot();
    // Set even when no tile was found, so the matching undo still runs and clears it.
    _preparedForSnapshot = true;
}

void WorldClockCityViewController::undoSnapshotPreparation() {
    if (!_preparedForSnapshot) return;
    if (auto tile = _getViewedTile()) tile->undoSnapshotPreparation();
    _preparedForSnapshot = false;
}

// ---- the page position ----

void WorldClockCityViewController::_reloadFractionalIndex() {
    // Infinity differs from every index setFractionalIndex can store, so the pair is reread even
    // if the page is the same as before.
    _fractionalIndex = std::numeric_limits<float>::infinity();
    CGFloat h = _layoutView ? _layoutView->bounds().size.height : 0;
    setFractionalIndex(h > 0 ? _layoutView->contentOffset().y / h : 0);
}

// Applies a page position to everything that depends on it. At 1.25 the pair is cities 1 and 2,
// and f, the share of the lower page, is 0.75: the title is city 1's day and the captions are
// weighted 0.75 to 0.25.
void WorldClockCityViewController::setFractionalIndex(float x) {
    auto manager = TWCCityListManager::sharedInstance();
    // As many pages as the data source answers.
    const int64_t n = static_cast<int64_t>(manager->cities().size());
    // Far overscroll, or nothing finite, rests on an end page.
    if (!std::isfinite(x)) x = std::isnan(x) || x < 0 ? 0.0f : float(std::max<int64_t>(n - 1, 0));
    // With three cities, 2.4 becomes 2 and -0.3 becomes 0, so overscroll shows the end page at
    // rest. An empty list is page 0.
    x = n > 0 ? std::clamp(x, 0.0f, float(n - 1)) : 0.0f;
    // An equal index skips the rereading alone; the title and the alphas below are written on
    // every call.
    if (x != _fractionalIndex) {
        const float a = pageOf(_fractionalIndex);
        const float b = pageOf(x);
        const bool unset = std::isinf(_fractionalIndex);
        _fractionalIndex = x;
        // Going from 1.2 to 1.7 stays on page 1 and keeps the cached pair; going on to 2.1 rereads
        // it. This keeps most scroll steps from touching the records.
        if (n > 0 && (unset || a != b)) {
            Pair pair = pairFrom(b);
            for (size_t i = 0; i < 2; ++i) {
                _sunSchemes[i] = pair.sunSchemes[i];
                _dayTitles[i] = std::move(pair.dayTitles[i]);
            }
        } else if (n == 0) {
            _sunSchemes[0] = _sunSchemes[1] = 0;
            _dayTitles[0].clear();
            _dayTitles[1].clear();
        }
    }
    // fmod keeps the sign of its first argument, hence the added 1: for 1.25 it gives -0.25, which
    // becomes 0.75. On a whole page f is 0 and not 1, so every use below has to treat rest
    // separately.
    double f = std::fmod(1.0 - double(x), 1.0);
    if (f < 0) f += 1;
    // The float just below 2 leaves f at about 1.19e-7, which counts as rest, in step with pageOf,
    // which puts it on page 2.
    const bool atRest = std::fabs(f) <= kEpsilon;

    // Kept in a member, so the queued block reads the latest state and not the one at the time of
    // queuing.
    _vignettesAtRest = atRest;
    if (_containerView && !_vignetteUpdateQueued) {
        // At most one block waits at a time, however many scroll steps come before it runs.
        _vignetteUpdateQueued = true;
        std::weak_ptr<WorldClockCityViewController> weak =
            std::static_pointer_cast<WorldClockCityViewController>(shared_from_this());
        platform::dispatch::Queue::main()->async([weak] {
            auto self = weak.lock();
            if (!self) return;
            // Lowered before the container test, so that an early return does not block later
            // updates.
            self->_vignetteUpdateQueued = false;
            if (!self->_containerView) return;
            for (auto &slot : self->_containerView->vignetteList()) slot->setVignetteVisible(!self->_vignettesAtRest);
        });
    }
    // The city with more of the screen names the page.
    const std::string &title = _dayTitles[atRest || f >= 0.5 ? 0 : 1];
    if (this->title() != title) setTitle(title);
    // Two neighbours with the same day text need no transition, so the progress is held at 1 and
    // the title stands still.
    const bool same = !_dayTitles[0].empty() && _dayTitles[0] == _dayTitles[1];
    if (_titleView) _titleView->setIncomingTitleCurrentTitleProgress(_dayTitles[0], _dayTitles[1], atRest || same ? 1.0 : f);

    double w[3] = {0, 0, 0};
    // Limited to 2 so that a larger scheme value cannot index past the three weights.
    const uint32_t lowerScheme = std::min<uint32_t>(_sunSchemes[0], 2), nextScheme = std::min<uint32_t>(_sunSchemes[1], 2);
    // At rest f is about 0 and would give the page's own scheme no weight. With equal schemes the
    // second assignment below would overwrite the first. Both cases give the one scheme full
    // weight.
    if (atRest || lowerScheme == nextScheme) {
        w[lowerScheme] = 1;
    } else {
        w[lowerScheme] = f;
        w[nextScheme] = 1 - f;
    }
    // The fourth power makes captions fade early: weight 0.75 gives about 0.32 and 0.5 gives about
    // 0.06, so halfway between pages two different captions are both nearly gone and do not
    // overlap visibly.
    auto alpha = [](double weight) { return float(weight * weight * weight * weight); };
    for (UIView *v : {static_cast<UIView *>(_sunrise.get()), static_cast<UIView *>(_sunset.get()),
                      static_cast<UIView *>(_sunriseImage.get()), static_cast<UIView *>(_sunsetImage.get())})
        if (v) v->setAlpha(alpha(w[TWCSunSchemeRiseSet]));
    if (_sunUpAllDay) _sunUpAllDay->setAlpha(alpha(w[TWCSunSchemeUpAllDay]));
    if (_sunDownAllDay) _sunDownAllDay->setAlpha(alpha(w[TWCSunSchemeDownAllDay]));
}

// ---- the overlay's layout ----

void WorldClockCityViewController::viewDidLayoutSubviews() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "viewDidLayoutSubviews"_sel);
    // loadView makes these two along with the captions, which is why the captions are used without
    // a test further down.
    if (!_containerView || !_map) return;
    // Zero means not measured yet; later layouts reuse the stored width.
    if (_maxSunTimeWidth == 0) {
        // The widest time of a sun row: a morning and an afternoon time
        // with the widest digits.
        auto probe = _newPausedTimeLabel();
        CGFloat widest = 0;
        for (int hour : {0, 12}) {
            // Gives 58 minutes past hour 0 and past hour 12: 3480 and 46680 seconds after the
            // start of the day. Both are measured, as the morning and afternoon designators can
            // differ in width.
            double date = platform::complication::DSTStartOfDayForDate(platform::dispatch::currentDateSinceReferenceDate()) +
                          hour * 3600.0 + 58 * 60.0;
            probe->timeFormatter()->setOverrideDate(std::make_shared<platform::runtime::QFDate>(date));
            probe->sizeToFit();
            widest = std::max(widest, probe->bounds().size.width);
        }
        _maxSunTimeWidth = float(widest);
    }
    const auto k = TWCCityDetailLayoutConstantsForCurrentDevice();
    auto root = view();
    const bool rtl = root->_shouldReverseLayoutDirection();
    const CGFloat V = root->bounds().size.width;

    CGRect mapFrame = _map->frame();
    // Read before the map is moved to the origin, while M is read after. A map at y 10 and 80 high
    // gives B 90 and M 80; once it sits at the origin the two agree. The slots are placed from B,
    // the captions from M.
    const CGFloat B = CGRectGetMaxY(mapFrame);
    mapFrame.origin = CGPointZero;
    _map->setFrame(mapFrame);
    const CGFloat M = CGRectGetMaxY(_map->frame());

    struct Slot {
        CGFloat top, height;
        UIEdgeInsets insets;
    };
    // In slot order: name, big time, then the two sun rows. Each top adds up the baselines above
    // it: with B 90, nameBaselineOffset 20 and bigTimeSlotOffset 5, the second slot starts at 115.
    const Slot slots[4] = {
        {B + k.nameSlotOffset, k.nameBaselineOffset + 4, UIEdgeInsetsMake(3, 0, 3, 0)},
        {B + k.nameBaselineOffset + k.bigTimeSlotOffset, k.bigTimeBaselineOffset + 2, UIEdgeInsetsMake(3, 0, 4, 0)},
        {B + k.nameBaselineOffset + k.bigTimeBaselineOffset + k.sunSlotOffset + 1, k.sunRowPitch,
         UIEdgeInsetsMake(2, 0, 3, 0)},
        {B + k.nameBaselineOffset + k.bigTimeBaselineOffset + k.sunRowPitch + k.sunSlotOffset, k.sunRowPitch,
         UIEdgeInsetsMake(3, 0, 3, 0)},
    };
    const CGFloat overlayWidth = _containerView->bounds().size.width;
    const auto &vignettes = _containerView->vignetteList();
    bool slotsMoved = false;
    for (size_t i = 0; i < vignettes.size() && i < 4; ++i) {
        CGRect frame = CGRectMake(0, slots[i].top, overlayWidth, slots[i].height);
        // Compared before the new frame is set, and remembered if any slot differs, so a layout
        // that moves nothing does not force the tiles to lay out again.
        slotsMoved = slotsMoved || !(vignettes[i]->frame() == frame);
        vignettes[i]->setFrame(frame);
        vignettes[i]->setVignetteInsets(slots[i].insets);
    }
    // The tiles place their texts in the slots: once more where they now are.
    if (slotsMoved && _layoutView)
        for (auto &tile : platform::ui::objectsOf(_layoutView->visibleTiles()))
            if (auto t = cast<TWCCityDetailProjectionTile>(tile)) {
                // Marking comes first because layoutIfNeeded does nothing on a view that is not
                // marked. Together they move the texts in the same pass as the slots.
                t->setNeedsLayout();
                t->layoutIfNeeded();
            }

    _sunrise->sizeToFit();
    _sunset->sizeToFit();
    // The caption must leave room for the widest time and both margins: with V 180, a time of 60
    // and margins of 8, that is 104, so a caption 110 wide is replaced. The flag keeps the
    // shortened text from being judged again until a locale change clears it.
    if (!_checkedNeedSunImages && _sunrise->bounds().size.width > V - _maxSunTimeWidth - 2 * k.sideMargin) {
        _checkedNeedSunImages = true;
        const std::string sun = TWCLocalizedString("SUN", "Sun");
        _sunrise->setText(sun);
        _sunrise->sizeToFit();
        _sunset->setText(sun);
        _sunset->sizeToFit();
        // Colours the icon like its caption and adds it beside it in the same parent. If the image
        // is not found, the view is made without one.
        auto icon = [&](const char *name, const std::shared_ptr<UILabel> &caption) -> std::shared_ptr<UIImageView> {
            auto image = UIImage::imageNamed(name);
            auto flat = image ? image->_flatImageWithColor(caption->textColor()) : nullptr;
            auto view = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, flat);
            if (auto parent = caption->superview()) parent->addSubview(view);
            return view;
        };
        _sunriseImage = icon("Sunrise", _sunrise);
        _sunsetImage = icon("Sunset", _sunset);
    }
    // Puts the caption's last baseline at M + baseline: with M 80, baseline 24 and a label whose
    // own baseline is 14 down, the top is 90. Right to left, a caption 50 wide in V 180 with
    // margin 8 starts at 122.
    auto placeCaption = [&](const std::shared_ptr<UILabel> &caption, CGFloat baseline) {
        CGSize size = caption->bounds().size;
        CGFloat x = rtl ? V - size.width - k.sideMargin : k.sideMargin;
        caption->setFrame(CGRectMake(x, M + baseline - TWCLastLineBaseline(caption), size.width, size.height));
    };
    placeCaption(_sunrise, k.captionBaselineOffset);
    placeCaption(_sunset, k.captionBaselineOffset + k.sunsetCaptionPitch);
    if (_sunsetImage) {
        auto placeIcon = [&](const std::shared_ptr<UIImageView> &icon, const std::shared_ptr<UILabel> &caption) {
            if (!icon) return;
            CGRect c = caption->frame();
            CGSize size = icon->image() ? icon->image()->size() : icon->bounds().size;
            // Distance from the leading edge of the screen to the caption's far side. Right to
            // left, a caption from 122 to 172 in V 180 gives 58; with gap 4 and an icon 12 wide, x
            // is 106 and the icon ends 4 before the caption.
            CGFloat trailing = rtl ? V - c.origin.x : CGRectGetMaxX(c);
            CGFloat x = rtl ? V - size.width - (trailing + k.sunIconGap) : trailing + k.sunIconGap;
            // The icon's bottom edge stands on the caption's baseline.
            CGFloat top = c.origin.y + TWCLastLineBaseline(caption) - size.height;
            icon->setFrame(CGRectMake(x, top, size.width, size.height));
        };
        placeIcon(_sunriseImage, _sunrise);
        placeIcon(_sunsetImage, _sunset);
    }
    for (auto &caption : {_sunUpAllDay, _sunDownAllDay}) {
        const CGFloat width = std::max<CGFloat>(0, V - 2 * k.sideMargin);
        CGSize fits = caption->sizeThatFits(CGSizeMake(width, std::numeric_limits<float>::max()));
        CGRect frame = CGRectMake(rtl ? V - width - k.sideMargin : k.sideMargin, 0, width, fits.height);
        // Set twice on purpose: the baseline depends on how the text wraps, so the caption gets
        // its final size first and its top afterwards. The last line then stands on the sunrise
        // caption's baseline.
        caption->setFrame(frame);
        frame.origin.y = M + k.captionBaselineOffset - TWCLastLineBaseline(caption);
        caption->setFrame(frame);
    }
    // Last, because the page height may have changed and icons made above still need their alpha.
    _reloadFractionalIndex();
}

}  // namespace apps
