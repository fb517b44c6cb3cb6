/*
 * Shows the friends who share their activity as a tiled list and keeps it in step with the friend
 * list, the sharing account and the chosen sort. The page controller asks the list manager for
 * sections under its display context, flattens them into rows_, and answers the tiled layout from
 * those rows; a friend tile then turns one friend and snapshot into rings and three lines of text.
 * Three flags choose between that list and a single setup message. They start in the initializer
 * and later change in blocks run on the main queue, and a reload has to follow each change because
 * section counts, sizes and tiles are all worked out from them.
 */
#include "apps/activity/UI/friend_list.h"

#include "apps/activity/UI/friend_detail.h"
#include "apps/activity/UI/message_tiles.h"
#include "apps/activity/UI/metric_tiles.h"
#include "apps/activity/UI/sort_picker.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;
namespace as = platform::activitysharing;

namespace {

const platform::log::Handle &sharingLog() { return as::ASLogDefault(); }

// An opaque dark gray, 29 of 255 or about 0.114 white. Friend tiles use it as their background
// colour, and the rounded background image is drawn in it too, so the two match.
std::shared_ptr<UIColor> tileGray() { return UIColor::colorWithWhiteAlpha(29 / 255.0f, 1.0f); }

std::shared_ptr<ASDisplayContext> quib() { return ASDisplayContext::displayContextWithName(as::kASDisplayContextQuib); }

// Accepts a number stored either as a real or as an integer. A missing preference, or one of
// another type such as a string, gives mode 0. The result isn't limited to the modes the tile
// knows, so users of it have to cope with other values.
int64_t storedDisplayMode() {
    platform::Value v = platform::prefs::copyValue(kFLFitRingsBundleIdentifier, kFLFriendListDisplayModeKey);
    if (v.isReal()) return FLTruncated(v.realValue());
    if (v.isInt() || v.isUInt()) return v.intValue(0);
    return 0;
}

}  // namespace

// ---- a friend's tile ----

PLATFORM_RUNTIME_REGISTER(FLFriendListTileView) {
    c.method<&FLFriendListTileView::initWithFrame>("initWithFrame:");
    // Each string here is the name the method is reached by at run time. initWithFrame: sends
    // "_setupCell" and the page sends "setFriend:snapshot:", so a renamed selector has to change
    // at both ends.
    c.method<&FLFriendListTileView::_setupCell>("_setupCell");
    c.property<&FLFriendListTileView::displayMode, &FLFriendListTileView::setDisplayMode>("displayMode");
    c.method<&FLFriendListTileView::setFriendSnapshot>("setFriend:snapshot:");
    c.method<&FLFriendListTileView::layoutSubviews>("layoutSubviews");
    c.property<&FLFriendListTileView::line1Label>("line1Label");
    c.property<&FLFriendListTileView::line2Label>("line2Label");
    c.property<&FLFriendListTileView::line3Label>("line3Label");
    c.ivar<&FLFriendListTileView::friend_>("_friend");
    c.ivar<&FLFriendListTileView::ringView_>("_ringView");
    c.ivar<&FLFriendListTileView::displayMode_>("_displayMode");
    c.ivar<&FLFriendListTileView::line1_>("_line1Label");
    c.ivar<&FLFriendListTileView::line2_>("_line2Label");
    c.ivar<&FLFriendListTileView::line3_>("_line3Label");
}

Id FLFriendListTileView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // All three states get the same gray, so the tile's background colour doesn't differ between
    // them.
    for (int64_t state : {0, 1, 2}) setBackgroundColorForState(tileGray(), state);
    send<void>(this, "_setupCell"_sel);
    return self;
}

// Builds the subviews once per tile, with zero frames; layoutSubviews gives them their real
// places. The tile is dequeued for reuse, so what depends on a friend belongs in
// setFriend:snapshot: and not here.
void FLFriendListTileView::_setupCell() {
    ringView_ = make<platform::healthui::VKActivityRingView>(platform::healthui::VKActivityRingView::runtimeClass(),
                                                             "initWithFrame:"_sel, CGRectZero);
    // Clear and transparent, so the tile's gray shows behind the rings.
    ringView_->_setActivityRingViewBackgroundColor(UIColor::clearColor());
    ringView_->_setActivityRingViewBackgroundTransparent(true);
    addSubview(ringView_);
    // The loop runs over the addresses of the members, so each new label is stored straight into
    // line1_, line2_ or line3_.
    for (auto *line : {&line1_, &line2_, &line3_}) {
        *line = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        (*line)->setNumberOfLines(1);
        (*line)->setLineBreakMode(QFLineBreakByTruncatingTail);
        (*line)->setTextColor(UIColor::whiteColor());
        // Only the two value lines may tighten their letter spacing before they truncate; the name
        // line goes straight to the ellipsis.
        if (line != &line1_) (*line)->setAllowsDefaultTighteningForTruncation(true);
        addSubview(*line);
    }
    displayMode_ = 0;
}

// Fills the whole tile from one friend and one snapshot, either of which may be null. It reads
// displayMode_ as it stands now, so the mode has to be set first.
void FLFriendListTileView::setFriendSnapshot(const std::shared_ptr<ASFriend> &f,
                                             const std::shared_ptr<ASFriendActivitySnapshot> &snapshot) {
    friend_ = f;
    auto summary = snapshot ? snapshot->activitySummary() : nullptr;
    // Rings are blanked when there is no snapshot or when its goals were only carried forward. The
    // text lines don't follow this flag: with carried-forward goals they still use the snapshot's
    // own summary.
    bool empty = !snapshot || snapshot->hasCarriedForwardGoals();
    ringView_->setActivitySummaryAnimated(empty ? Id() : Id(summary), false);
    if (!summary) summary = std::make_shared<VKActivitySummary>();
    auto context = quib();
    auto line1 = std::make_shared<QFMutableAttributedString>();
    // The user's own row starts with a bullet in the key colour of the current mode. The name that
    // follows is white for everyone.
    if (f && f->isMe())
        line1->appendAttributedString(std::make_shared<QFAttributedString>(
            "\u2022", std::map<std::string, Id>{{QFFontAttributeName, context->nameFont()},
                                                {QFForegroundColorAttributeName, context->keyColorForDisplayMode(displayMode_)}}));
    line1->appendAttributedString(std::make_shared<QFAttributedString>(
        f ? f->displayName() : "",
        std::map<std::string, Id>{{QFFontAttributeName, context->nameFont()}, {QFForegroundColorAttributeName, UIColor::whiteColor()}}));
    line1_->setAttributedText(line1);
    auto fm = VUZOSharedApplication::sharedApplication()->formattingManager();
    // Needs both the friend and the snapshot, as the friend looks up workouts by the snapshot's
    // index. Without either the list is empty, and mode 4 formats its count and calories from that
    // empty list.
    auto workouts = f && snapshot ? f->workoutsForSnapshotIndex(snapshot->snapshotIndex())
                                  : std::vector<std::shared_ptr<ASFriendWorkout>>{};
    std::shared_ptr<QFAttributedString> two, three;
    // Picks the two value lines for the sort. Modes 0 and 1 share the move percentage on line two
    // and differ on line three: energy alone, or energy as progress.
    switch (displayMode_) {
        case 0:
            two = as::as_movePercentStringWithContext(summary, context);
            three = as::as_activeEnergyStringWithContextFormattingManager(summary, context, fm);
            break;
        case 1:
            two = as::as_movePercentStringWithContext(summary, context);
            three = as::as_activeEnergyProgressStringWithContextFormattingManager(summary, context, fm);
            break;
        case 2:
            two = as::as_exerciseProgressStringWithContext(summary, context);
            three = as::as_exerciseDurationStringWithContext(summary, context);
            break;
        case 3:
            two = as::as_stepsStringWithContext(summary, context);
            three = as::as_distanceStringWithContextFormattingManager(summary, context, fm);
            break;
        case 4:
            two = as::ASWorkoutCountString(workouts, context);
            three = as::ASWorkoutCaloriesString(workouts, context, fm);
            break;
        case 5:
            two = as::as_pushesStringWithContext(summary, context);
            // An empty string, not null: the check below skips null, which would leave line three
            // showing the text of the tile's previous use.
            three = std::make_shared<QFAttributedString>();
            break;
        default: break;
    }
    if (two) line2_->setAttributedText(two);
    if (three) line3_->setAttributedText(three);
    // The lines are placed by the measured height of line two, so new text calls for a new layout.
    setNeedsLayout();
}

// Centres line two in the tile and stacks the others directly above and below it, all with line
// two's height. In a tile 61 high with text 16 high, line two starts at 22.5, line one at 6.5 and
// line three at 38.5.
void FLFriendListTileView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    CGFloat W = b.size.width, H = b.size.height;
    // Text starts at 42 and ends 4.5 short of the right edge, hence 46.5. The rings span 4.5 to
    // 37.5, which leaves the same 4.5 between them and the text.
    CGFloat w = W - 46.5f;
    auto two = line2_->attributedText();
    // Before a friend is set there may be no text; the height is then 0 and all three labels
    // collapse onto the middle line.
    CGFloat h = two ? two->boundingRectWithSizeOptionsContext(CGSizeMake(w, H), 0x20, nullptr).size.height : 0;
    CGFloat y = static_cast<CGFloat>(static_cast<double>(H) / 2 - static_cast<double>(h) / 2);
    line2_->setFrame(CGRectMake(42, y, w, h));
    line1_->setFrame(CGRectMake(42, y - h, w, h));
    line3_->setFrame(CGRectMake(42, y + h, w, h));
    // 16.5 is half the ring view's 33, so the rings sit centred: at a height of 61 the top is 30.5
    // - 16.5 = 14. Rounding to the view's scale keeps the edges on whole pixels.
    ringView_->setFrame(CGRectMake(4.5f, UIRoundToViewScale(CGRectGetMidY(b) - 16.5f, selfOf(this)), 33, 33));
}

// ---- the page ----

PLATFORM_RUNTIME_REGISTER(FLFriendListViewController) {
    c.method<&FLFriendListViewController::initWithFriendListManagerHealthStore>("initWithFriendListManager:healthStore:");
    c.method<&FLFriendListViewController::loadView>("loadView");
    c.property<&FLFriendListViewController::visibilityDelegate, &FLFriendListViewController::setVisibilityDelegate>(
        "visibilityDelegate");
    c.property<&FLFriendListViewController::statusBarTitle>("statusBarTitle");
    c.property<&FLFriendListViewController::layoutView>("layoutView");
    c.method<&FLFriendListViewController::scrollToTopAnimated>("scrollToTopAnimated:");
    c.method<&FLFriendListViewController::canProvideActionController>("canProvideActionController");
    c.method<&FLFriendListViewController::actionController>("actionController");
    c.method<&FLFriendListViewController::numberOfSectionsInTiledLayoutView>("numberOfSectionsInTiledLayoutView:");
    c.method<&FLFriendListViewController::tiledLayoutViewNumberOfTilesInSection>("tiledLayoutView:numberOfTilesInSection:");
    c.method<&FLFriendListViewController::tiledLayoutViewTitleForSection>("tiledLayoutView:titleForSection:");
    c.method<&FLFriendListViewController::tiledLayoutViewInsetsForSection>("tiledLayoutView:insetsForSection:");
    c.method<&FLFriendListViewController::tiledLayoutViewInsetsForTilesInSection>("tiledLayoutView:insetsForTilesInSection:");
    c.method<&FLFriendListViewController::tiledLayoutViewSizeForTilesInSection>("tiledLayoutView:sizeForTilesInSection:");
    c.method<&FLFriendListViewController::tiledLayoutViewTileAtIndexPath>("tiledLayoutView:tileAtIndexPath:");
    c.method<&FLFriendListViewController::tiledLayoutViewTappedCellAtIndexPath>("tiledLayoutView:tappedCellAtIndexPath:");
    c.method<&FLFriendListViewController::scrollViewWillEndDraggingWithVelocityTargetContentOffset>(
        "scrollViewWillEndDragging:withVelocity:targetContentOffset:");
    c.method<&FLFriendListViewController::sortPickerControllerDidSelectDisplayMode>("sortPickerController:didSelectDisplayMode:");
    c.method<&FLFriendListViewController::_updateSectionsForCurrentDisplayContext>("_updateSectionsForCurrentDisplayContext");
    c.method<&FLFriendListViewController::_shouldShowSetupMessage>("_shouldShowSetupMessage");
    c.method<&FLFriendListViewController::_setupMessage>("_setupMessage");
    // actionController() names this selector as the menu item's action, so the two strings have to
    // agree.
    c.method<&FLFriendListViewController::_showSortPicker>("_showSortPicker");
    c.method<&FLFriendListViewController::_getAndHandleLocalSkykitAccountStatus>("_getAndHandleLocalSkykitAccountStatus");
    c.method<&FLFriendListViewController::_checkForFakeData>("_checkForFakeData");
    c.method<&FLFriendListViewController::_friendsListChangedNotification>("_friendsListChangedNotification:");
    c.ivar<&FLFriendListViewController::manager_>("_friendListManager");
    c.ivar<&FLFriendListViewController::store_>("_healthStore");
    c.ivar<&FLFriendListViewController::client_>("_client");
    c.ivar<&FLFriendListViewController::context_>("_friendListDisplayContext");
    c.ivar<&FLFriendListViewController::hasFriends_>("_hasFriends");
    c.ivar<&FLFriendListViewController::accountActive_>("_isSkykitAccountActive");
    c.ivar<&FLFriendListViewController::demo_>("_isDemoDataEnabled");
    c.ivar<&FLFriendListViewController::accountToken_>("_friendsSkykitAccountStatusChangedToken");
    c.ivar<&FLFriendListViewController::tileSize_>("_tileSize");
    c.ivar<&FLFriendListViewController::layoutView_>("_layoutView");
    // The page makes itself the delegate of the action controller it builds and of the sort picker
    // it presents, and answers the tiled layout's delegate and data source calls.
    c.conformsTo("KUICActionControllerDelegate");
    c.conformsTo("FLFriendListSortPickerControllerDelegate");
    c.conformsTo("KUICTiledLayoutViewDelegate");
    c.conformsTo("KUICTiledLayoutViewDataSource");
}

// The order matters: the context needs its filter and mode before the sections are fetched, and
// each flag gets its starting value before the request that may change it is sent.
Id FLFriendListViewController::initWithFriendListManagerHealthStore(const std::shared_ptr<ASFriendListSectionManager> &manager,
                                                                    const std::shared_ptr<VKHealthStore> &store) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    manager_ = manager;
    store_ = store;
    client_ = make<ASClient>(ASClient::runtimeClass(), "initWithHealthStore:"_sel, store);
    hasFriends_ = manager_ && manager_->hasAnyFriendsSetup();
    context_ = std::make_shared<ASFriendListDisplayContext>();
    context_->setDisplayFilter(as::kASDisplayFilterAllActive);
    context_->setDisplayMode(storedDisplayMode());
    // Normally the view isn't loaded yet, so this just fills sections_ and rows_; the reload
    // inside is skipped.
    _updateSectionsForCurrentDisplayContext();
    // Both registrations hold the page weakly. A strong reference would keep it alive for as long
    // as it is registered, and the destructor that ends the registrations would never run.
    std::weak_ptr<FLFriendListViewController> weak = selfOf(this);
    // No queue is named here; the handler moves to the main queue itself before it touches the
    // page.
    listToken_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        as::kASFriendListChangedNotificationKey, nullptr, nullptr, [weak](const std::shared_ptr<QFNotification> &note) {
            if (auto me = weak.lock()) send<void(Id)>(me, "_friendsListChangedNotification:"_sel, Id(note));
        });
    accountActive_ = false;
    // The token is written into accountToken_, which the destructor later uses to cancel. This
    // handler runs on the main queue and merely asks for the status again, as the notification
    // carries none.
    platform::notify::registerDispatch(as::kASSkykitAccountStatusChangedNotificationKey, &accountToken_,
                                       platform::dispatch::Queue::main(), [weak](int) {
                                           if (auto me = weak.lock()) send<void>(me, "_getAndHandleLocalSkykitAccountStatus"_sel);
                                       });
    sharingLog().notice("Registered a callback for Skykit address changed notifications");
    // The registration reports later changes only, so the present status is asked for once here.
    // Until the answer arrives the account counts as inactive.
    _getAndHandleLocalSkykitAccountStatus();
    demo_ = false;
    // The check can turn demo_ on but never off, which is why it is cleared first.
    _checkForFakeData();
    return self;
}

FLFriendListViewController::~FLFriendListViewController() {
    if (listToken_) QFNotificationCenter::defaultCenter()->removeObserver(listToken_);
    // Zero counts as a valid token; the initial -1 means nothing was registered, so there is
    // nothing to cancel.
    if (accountToken_ >= 0) platform::notify::cancel(accountToken_);
}

std::string FLFriendListViewController::statusBarTitle() const { return FLLocalizedString("SHARING"); }

// Asking for view() makes UIKit run loadView if it hasn't yet, and that fills layoutView_. Code
// that must not force the view to load reads layoutView_ directly and checks it for null.
std::shared_ptr<KUICTiledLayoutView> FLFriendListViewController::layoutView() {
    view();
    return layoutView_;
}

void FLFriendListViewController::loadView() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "loadView"_sel);
    // Sets up layoutView_ and returns the rectangle whose width the friend tiles take. Their
    // height is 61 or 68, depending on the device variant.
    const CGRect rest = FLLoadFriendsTiledPage(this, layoutView_);
    tileSize_ = CGSizeMake(rest.size.width, FLByVariant(61.0f, 68.0f));
}

// Leaves any pushed detail page first, so that the list is what the user sees, then scrolls it.
void FLFriendListViewController::scrollToTopAnimated(bool animated) {
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController())) nav->popToRootViewControllerAnimated(animated);
    auto layout = layoutView();
    if (!layout) return;
    // The target is one screenful at the very top of the content. Making all of it visible can
    // only be done by scrolling back to the start.
    send<void(CGRect, bool)>(layout, "scrollRectToVisible:animated:"_sel,
                             CGRectMake(0, 0, layout->contentSize().width, layout->bounds().size.height), animated);
}

Id FLFriendListViewController::actionController() {
    // Null while the setup message shows, since there is no list to sort then.
    if (!send<bool>(this, "canProvideActionController"_sel)) return nullptr;
    auto self = selfOf(this);
    auto item = KUICActionItem::actionItemWithImageTitleTargetAction(
        KUICResources::imageNamedInBundleShouldCacheUseDeviceVariant("list", nullptr, true, true), FLLocalizedString("SORT_LIST"),
        self, "_showSortPicker");
    auto controller = make<KUICActionController>(KUICActionController::runtimeClass(), "initWithActionItems:"_sel, arrayOf({item}));
    if (controller) controller->setDelegate(self);
    return controller;
}

// The setup message is one tile in one section. Otherwise the sort header and the message-all tile
// are one each, and section 1 has a tile per row.
int64_t FLFriendListViewController::tiledLayoutViewNumberOfTilesInSection(const Id &, int64_t section) const {
    if (_shouldShowSetupMessage() || section != 1) return 1;
    return static_cast<int64_t>(rows_.size());
}

UIEdgeInsets FLFriendListViewController::tiledLayoutViewInsetsForTilesInSection(const Id &, int64_t section) const {
    if (_shouldShowSetupMessage()) return UIEdgeInsetsMake(15, 2, 25, 2);
    return section == 2 ? UIEdgeInsetsMake(8, 1, 8, 1) : UIEdgeInsetsMake(2, 1, 2, 1);
}

// The setup tile fills the page, and the header is 38 high. The message-all tile is 12 taller than
// a friend tile: 73 for a friend tile of 61, 80 for one of 68.
CGSize FLFriendListViewController::tiledLayoutViewSizeForTilesInSection(const Id &, int64_t section) const {
    CGSize page = layoutView_ ? layoutView_->frame().size : CGSizeZero;
    if (_shouldShowSetupMessage()) return page;
    if (section == 0) return CGSizeMake(page.width, 38);
    if (section == 1) return tileSize_;
    return CGSizeMake(tileSize_.width, tileSize_.height + 12);
}

// Builds the tile for one position. The setup case is tested before the section number, because
// its only section is also number 0 and would otherwise be taken for the sort header.
Id FLFriendListViewController::tiledLayoutViewTileAtIndexPath(const Id &layoutId, const Id &indexPath) {
    auto layout = platform::runtime::cast<KUICTiledLayoutView>(layoutId);
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    if (!layout || !path) return nullptr;
    auto dequeue = [&](Class *cls) { return layout->dequeueTileOfClassForIndexPath(cls, indexPath); };
    bool rounded = false;
    Id tile;
    if (_shouldShowSetupMessage()) {
        auto t = platform::runtime::cast<FLTileView>(dequeue(FLTileView::runtimeClass()));
        if (!t) return nullptr;
        for (int64_t state : {0, 1, 2}) t->setBackgroundColorForState(UIColor::colorWithWhiteAlpha(1.0f, 0.2f), state);
        auto font = UIFont::systemFontOfSize(FLByVariant(15.0f, 16.0f));
        CGSize b = t->bounds().size;
        std::string message = _setupMessage();
        // Finds text attributes with which the message fits the tile less 10 points in each
        // direction, so long translations still fit.
        auto attributes = platform::fitness::VUZOComputeAttributesToFitStringsInRectangle({message}, font, CGSizeMake(b.width - 10, b.height - 10));
        auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        label->setAttributedText(std::make_shared<QFAttributedString>(message, attributes));
        // Zero means as many lines as needed. Alignment and colour come after the attributed text,
        // because assigning that text resets a label's style properties.
        label->setNumberOfLines(0);
        label->setTextAlignment(QFTextAlignmentCenter);
        label->setTextColor(UIColor::whiteColor());
        t->setContentView(label);
        tile = t;
        rounded = true;
    } else if (path->section() == 0) {
        tile = dequeue(FLFriendSortHeaderView::runtimeClass());
        auto context = quib();
        int64_t mode = context_->displayMode();
        send<void(std::string, std::shared_ptr<UIColor>)>(tile, "setSortHeaderTitle:color:"_sel, as::ASDisplayModeToString(mode),
                                                            context->titleColorForDisplayMode(mode));
    } else if (path->section() == 1) {
        tile = dequeue(FLFriendListTileView::runtimeClass());
        // The context holds 64 bits and the tile 32. Clamping keeps a stored 3000000000 at
        // 2147483647, where a plain cast would wrap it to -1294967296. The mode goes in before the
        // friend, whose text depends on it.
        send<void(int32_t)>(tile, "setDisplayMode:"_sel, static_cast<int32_t>(std::clamp<int64_t>(context_->displayMode(), INT32_MIN, INT32_MAX)));
        size_t row = static_cast<size_t>(path->row());
        // A negative row becomes a huge size_t and fails this same test, so one comparison covers
        // both ends.
        if (row < rows_.size())
            send<void(std::shared_ptr<ASFriend>, std::shared_ptr<ASFriendActivitySnapshot>)>(
                tile, "setFriend:snapshot:"_sel, rows_[row]->friendObject(), rows_[row]->snapshot());
        rounded = true;
    } else {
        tile = dequeue(FLSendMessagesView::runtimeClass());
        send<void(std::shared_ptr<ASFriendListSectionManager>)>(tile, "setFriendListManager:"_sel, manager_);
        // Passed at every dequeue, as demo data may have been turned on since the tile was last
        // used.
        send<void(bool)>(tile, "setIsDemoDataEnabled:"_sel, demo_);
    }
    if (tile && rounded) {
        // Uses the same size the layout is given for this section, so the rounded corners are
        // drawn to the tile's real proportions and aren't stretched.
        CGSize size = tiledLayoutViewSizeForTilesInSection(layoutId, path->section());
        auto image = platform::fitness::VUZOGenerateRoundedCornerImage(tileGray(), size);
        send<void(std::shared_ptr<UIView>)>(tile, "setBackgroundView:"_sel,
                                            make<UIView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image));
    }
    return tile;
}

// Opens the detail page for another person's row. Taps on the header, the setup message or the
// user's own row do nothing, and the row is checked against rows_ before use.
void FLFriendListViewController::tiledLayoutViewTappedCellAtIndexPath(const Id &, const Id &indexPath) {
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    if (!path || _shouldShowSetupMessage() || path->section() != 1 || path->row() < 0) return;
    size_t row = static_cast<size_t>(path->row());
    if (row >= rows_.size()) return;
    auto f = rows_[row]->friendObject();
    if (!f || f->isMe()) return;
    auto detail = make<UIViewController>(FLFriendDetailViewController::runtimeClass(),
                                         "initWithFriendListManager:friend:snapshot:isDemoModeEnabled:"_sel, manager_, f,
                                         rows_[row]->snapshot(), demo_);
    if (auto nav = platform::runtime::cast<UINavigationController>(navigationController())) nav->pushViewControllerAnimated(detail, true);
}

void FLFriendListViewController::scrollViewWillEndDraggingWithVelocityTargetContentOffset(const Id &scrollView, CGPoint,
                                                                                          CGPointPointer target) {
    auto dragged = platform::runtime::cast<KUICTiledLayoutView>(scrollView);
    // Writing through the pointer changes where the scroll will come to rest; the layout picks the
    // adjusted offset.
    if (dragged && target.pointer) *target.pointer = dragged->adjustTargetContentOffsetVerticalGravity(*target.pointer, 0);
}

void FLFriendListViewController::sortPickerControllerDidSelectDisplayMode(const Id &, int64_t mode) {
    // Written under the same key that storedDisplayMode() reads, so the next page created starts
    // with this sort.
    platform::prefs::setValue(kFLFitRingsBundleIdentifier, kFLFriendListDisplayModeKey, platform::Value(mode));
    context_->setDisplayMode(mode);
    _updateSectionsForCurrentDisplayContext();
}

void FLFriendListViewController::_updateSectionsForCurrentDisplayContext() {
    // Three steps in a fixed order: fetch the sections, flatten them, then reload, as the reload
    // makes the layout ask for counts and tiles from rows_. Without a manager the list is empty.
    sections_ = manager_ ? manager_->sectionsForDisplayContext(context_) : std::vector<std::shared_ptr<ASFriendListSection>>{};
    rows_ = _flattenedRows();
    if (isViewLoaded() && layoutView_) layoutView_->reloadData();
}

// Joins the rows of all sections in order, because the page shows them as one section. With
// sections of 1 and 3 rows, tile 1 is the first row of the second section.
std::vector<std::shared_ptr<ASFriendListRow>> FLFriendListViewController::_flattenedRows() const {
    std::vector<std::shared_ptr<ASFriendListRow>> out;
    for (const auto &section : sections_) out.insert(out.end(), section->rows().begin(), section->rows().end());
    return out;
}

// Demo data overrides both other conditions. Friends set up with an inactive account still give
// the message; with demo_ on, the list shows whatever the other two flags say.
bool FLFriendListViewController::_shouldShowSetupMessage() const { return !(hasFriends_ && accountActive_) && !demo_; }

std::string FLFriendListViewController::_setupMessage() const {
    // The account comes first, so a user with neither an account nor friends is told about signing
    // in. The empty string isn't reached while the setup message is due.
    if (!accountActive_) return FLLocalizedString("NOT_SIGNED_INTO_CLOUD");
    if (!hasFriends_) return FLLocalizedString("NO_FITNESS_FRIENDS_SETUP");
    return "";
}

void FLFriendListViewController::_showSortPicker() {
    auto picker = make<UIViewController>(FLFriendListSortPickerController::runtimeClass(),
                                         "initWithFriendListManager:displayContext:"_sel, manager_, context_);
    if (!picker) return;
    // The choice comes back through sortPickerController:didSelectDisplayMode:, so the delegate is
    // set before the picker appears.
    send<void(Id)>(picker, "setDelegate:"_sel, Id(selfOf(this)));
    presentViewControllerAnimatedCompletion(picker, true, nullptr);
}

void FLFriendListViewController::_getAndHandleLocalSkykitAccountStatus() {
    if (!client_) return;
    std::weak_ptr<FLFriendListViewController> weak = selfOf(this);
    client_->skykitAccountStatusWithCompletion([weak](bool active, bool success, const Id &error) {
        // A failed request leaves accountActive_ as it was, so a passing error doesn't swap the
        // list for the setup message.
        if (error || !success) {
            sharingLog().error("Failed to fetch account status: %{public}@", error);
            return;
        }
        platform::dispatch::Queue::main()->async([weak, active] {
            auto me = weak.lock();
            // The page may have gone while the request ran, and an unchanged status needs no
            // reload.
            if (!me || active == me->accountActive_) return;
            sharingLog().notice("Ravav Activity App received new Skykit account status: %zd", static_cast<int64_t>(active));
            me->accountActive_ = active;
            // Reloading is enough: rows_ was kept while the message showed, and the flag alone
            // decides which of the two appears.
            if (me->layoutView_) me->layoutView_->reloadData();
        });
    });
}

void FLFriendListViewController::_checkForFakeData() {
    if (!store_) return;
    std::weak_ptr<FLFriendListViewController> weak = selfOf(this);
    store_->_shouldGenerateDemoDataPreferenceIsSet([weak](bool set) {
        if (!set) return;
        // The flag and the layout are changed on the main queue, whatever queue the answer came
        // on.
        platform::dispatch::Queue::main()->async([weak] {
            auto me = weak.lock();
            if (!me) return;
            sharingLog().notice("Demo data enabled");
            me->demo_ = true;
            if (me->layoutView_) me->layoutView_->reloadData();
        });
    });
}

void FLFriendListViewController::_friendsListChangedNotification(const Id &) {
    auto self = selfOf(this);
    // Holds the page strongly, so it lives until this block has run.
    platform::dispatch::Queue::main()->async([self] {
        auto app = UIApplication::sharedApplication();
        bool backgrounded = app && app->applicationState() == UIApplicationStateBackground;
        Id delegate = self->visibilityDelegate();
        bool visible = delegate && send<bool>(delegate, "isFriendListCurrentlyVisible"_sel);
        sharingLog().notice("Friend list changed, backgrounded=%d visible=%d", backgrounded ? 1 : 0, visible ? 1 : 0);
        // Work is skipped only if the app is in the background and the list isn't visible. With
        // backgrounded=1 and visible=1 the update goes ahead; without a delegate the list counts
        // as not visible.
        if (!visible && backgrounded) {
            sharingLog().notice("App state is backgrounded - don't update friend list UI");
            return;
        }
        // Set before the update below, whose reload consults it to choose between message and
        // list.
        self->hasFriends_ = self->manager_ && self->manager_->hasAnyFriendsSetup();
        sharingLog().notice("App state is foreground, hasFriends=%d - update UI", self->hasFriends_ ? 1 : 0);
        send<void>(self, "_updateSectionsForCurrentDisplayContext"_sel);
    });
}

}  // namespace apps
