#include "apps/activity/UI/friend_detail.h"

#include "apps/activity/UI/message_tiles.h"
#include "apps/activity/UI/metric_tiles.h"
#include "apps/activity/UI/ring_details_view.h"
#include "apps/activity/UI/ring_views.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;
namespace as = platform::activitysharing;

PLATFORM_RUNTIME_REGISTER(FLFriendDetailViewController) {
    c.method<&FLFriendDetailViewController::initWithFriendListManagerFriendSnapshotIsDemoModeEnabled>(
        "initWithFriendListManager:friend:snapshot:isDemoModeEnabled:");
    c.property<&FLFriendDetailViewController::statusBarTitle>("statusBarTitle");
    c.property<&FLFriendDetailViewController::layoutView>("layoutView");
    c.method<&FLFriendDetailViewController::loadView>("loadView");
    c.method<&FLFriendDetailViewController::viewDidAppear>("viewDidAppear:");
    c.method<&FLFriendDetailViewController::numberOfSectionsInTiledLayoutView>("numberOfSectionsInTiledLayoutView:");
    c.method<&FLFriendDetailViewController::tiledLayoutViewNumberOfTilesInSection>("tiledLayoutView:numberOfTilesInSection:");
    c.method<&FLFriendDetailViewController::tiledLayoutViewTitleForSection>("tiledLayoutView:titleForSection:");
    c.method<&FLFriendDetailViewController::tiledLayoutViewInsetsForSection>("tiledLayoutView:insetsForSection:");
    c.method<&FLFriendDetailViewController::tiledLayoutViewInsetsForTilesInSection>("tiledLayoutView:insetsForTilesInSection:");
    c.method<&FLFriendDetailViewController::tiledLayoutViewSizeForTilesInSection>("tiledLayoutView:sizeForTilesInSection:");
    c.method<&FLFriendDetailViewController::tiledLayoutViewTileAtIndexPath>("tiledLayoutView:tileAtIndexPath:");
    c.method<&FLFriendDetailViewController::tiledLayoutViewTappedCellAtIndexPath>("tiledLayoutView:tappedCellAtIndexPath:");
    c.method<&FLFriendDetailViewController::scrollViewWillEndDraggingWithVelocityTargetContentOffset>(
        "scrollViewWillEndDragging:withVelocity:targetContentOffset:");
    c.method<&FLFriendDetailViewController::_friendDataUpdated>("_friendDataUpdated:");
    c.method<&FLFriendDetailViewController::_unitPreferencesDidChange>("_unitPreferencesDidChange");
    c.ivar<&FLFriendDetailViewController::manager_>("_friendListManager");
    c.ivar<&FLFriendDetailViewController::friend_>("_friend");
    c.ivar<&FLFriendDetailViewController::snapshot_>("_activitySnapshot");
    c.ivar<&FLFriendDetailViewController::wheelchair_>("_isWheelchairUser");
    c.ivar<&FLFriendDetailViewController::tileSize_>("_tileSize");
    c.ivar<&FLFriendDetailViewController::demo_>("_isDemoModeEnabled");
    c.ivar<&FLFriendDetailViewController::layoutView_>("_layoutView");
    c.conformsTo("KUICTiledLayoutViewDelegate");
    c.conformsTo("KUICTiledLayoutViewDataSource");
}

Id FLFriendDetailViewController::initWithFriendListManagerFriendSnapshotIsDemoModeEnabled(
    const std::shared_ptr<ASFriendListSectionManager> &manager, const std::shared_ptr<ASFriend> &f,
    const std::shared_ptr<ASFriendActivitySnapshot> &snapshot, bool demo) {
    Id self = sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
    manager_ = manager;
    friend_ = f;
    uuid_ = f ? f->UUID() : "";
    snapshot_ = snapshot;
    day_ = snapshot ? snapshot->snapshotIndex() : 0;
    demo_ = demo;
    readDay();
    setTitle(statusBarTitle());
    std::weak_ptr<FLFriendDetailViewController> weak = selfOf(this);
    auto center = QFNotificationCenter::defaultCenter();
    // Both may be told on another thread; the page changes on the main one.
    auto onMain = [weak](const char *selector) {
        return [weak, selector](const std::shared_ptr<QFNotification> &note) {
            platform::dispatch::Queue::main()->async([weak, selector, note] {
                if (auto me = weak.lock()) send<void(Id)>(me, platform::runtime::selector(selector), Id(note));
            });
        };
    };
    observerTokens_.push_back(center->addObserverForNameObjectQueueUsingBlock(as::kASFriendListChangedNotificationKey, nullptr,
                                                                              nullptr, onMain("_friendDataUpdated:")));
    observerTokens_.push_back(center->addObserverForNameObjectQueueUsingBlock(
        platform::fitness::kVUZOFitnessUnitPreferencesDidChangeNotification, nullptr, nullptr, [weak](const auto &) {
            platform::dispatch::Queue::main()->async([weak] {
                if (auto me = weak.lock()) send<void>(me, "_unitPreferencesDidChange"_sel);
            });
        }));
    return self;
}

FLFriendDetailViewController::~FLFriendDetailViewController() {
    for (const Id &token : observerTokens_) QFNotificationCenter::defaultCenter()->removeObserver(token);
}

void FLFriendDetailViewController::readDay() {
    wheelchair_ = snapshot_ && platform::fitness::VUZOIsWheelchairUserForWheelchairUse(snapshot_->wheelchairUse());
    workouts_ = friend_ && snapshot_ ? friend_->workoutsForSnapshotIndex(snapshot_->snapshotIndex())
                                     : std::vector<std::shared_ptr<ASFriendWorkout>>{};
}

std::string FLFriendDetailViewController::statusBarTitle() const { return friend_ ? friend_->displayName() : ""; }

CGRect FLLoadFriendsTiledPage(UIViewController *controller, std::shared_ptr<KUICTiledLayoutView> &layoutView) {
    CGRect screen = UIScreen::mainScreen()->bounds();
    auto root = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, screen);
    controller->setView(root);
    CGRect bar, rest;
    auto app = KUICApplication::sharedKUICApplication();
    CGRectDivide(screen, &bar, &rest, app ? app->statusBarFrame().size.height : 0, CGRectMinYEdge);
    auto self = selfOf(controller);
    layoutView = make<KUICTiledLayoutView>(KUICTiledLayoutView::runtimeClass(), "initWithFrame:"_sel, rest);
    layoutView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    layoutView->setDataSource(self);
    layoutView->setDelegate(self);
    root->addSubview(layoutView);
    return rest;
}

void FLFriendDetailViewController::loadView() {
    sendSuper<void()>(UIViewController::runtimeClass(), this, "loadView"_sel);
    const CGRect rest = FLLoadFriendsTiledPage(this, layoutView_);
    send<void(int64_t)>(layoutView_, "setContentInsetAdjustmentBehavior:"_sel, int64_t{2});
    tileSize_ = CGSizeMake(rest.size.width, UIRoundToViewScale(rest.size.height / 3, layoutView_));
}

void FLFriendDetailViewController::viewDidAppear(bool animated) {
    sendSuper<void(bool)>(UIViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    if (layoutView_) layoutView_->becomeFirstResponder();
}

int64_t FLFriendDetailViewController::tiledLayoutViewNumberOfTilesInSection(const Id &, int64_t section) const {
    if (section != 1) return 1;
    return 5 - (wheelchair_ ? 1 : 0) + static_cast<int64_t>(workouts_.size());
}

UIEdgeInsets FLFriendDetailViewController::tiledLayoutViewInsetsForTilesInSection(const Id &, int64_t section) const {
    return section == 0 ? UIEdgeInsetsZero : UIEdgeInsetsMake(2, 1, 2, 1);
}

CGSize FLFriendDetailViewController::tiledLayoutViewSizeForTilesInSection(const Id &, int64_t section) const {
    CGSize page = layoutView_ ? layoutView_->frame().size : CGSizeZero;
    if (section == 0) return page;
    if (section == 2) return FLFriendSharingInfoView::sizeThatFitsWithFriendForSize(friend_, page);
    return tileSize_;
}

Id FLFriendDetailViewController::tiledLayoutViewTileAtIndexPath(const Id &layoutId, const Id &indexPath) {
    auto layout = platform::runtime::cast<KUICTiledLayoutView>(layoutId);
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    if (!layout || !path) return nullptr;
    auto dequeue = [&](Class *cls) { return layout->dequeueTileOfClassForIndexPath(cls, indexPath); };
    // A friend the list no longer knows reads as nothing at all.
    auto s = snapshot_ ? snapshot_ : ASFriendActivitySnapshot::snapshotWithValues({});
    if (path->section() == 0) {
        Id tile = dequeue(FLThreeRingView::runtimeClass());
        send<void(double, bool)>(tile, "setEnergyBurnedRingPercentage:animated:"_sel, s->energyBurnedGoalPercentage(), true);
        send<void(double, bool)>(tile, "setBriskMinutesRingPrecentage:animated:"_sel, s->briskMinutesGoalPercentage(), true);
        send<void(double, bool)>(tile, "setActiveHoursRingPercentage:animated:"_sel, s->activeHoursGoalPercentage(), true);
        return tile;
    }
    if (path->section() == 2) {
        Id tile = dequeue(FLFriendSharingInfoView::runtimeClass());
        send<void(std::shared_ptr<ASFriend>)>(tile, "setFriend:"_sel, friend_);
        send<void(bool)>(tile, "setDemoDataEnabled:"_sel, demo_);
        return tile;
    }
    int64_t row = path->row();
    Id tile;
    auto details = [&](int32_t type, double value, double goal, double fraction) {
        tile = dequeue(FLActivityRingDetailsView::runtimeClass());
        send<void(int32_t)>(tile, "setupForRingType:"_sel, type);
        if (type == 2) send<void(bool)>(tile, "setWheelchairUser:"_sel, wheelchair_);
        send<void(double, double, double, bool)>(tile, "setValue:goal:percentage:animated:"_sel, value, goal, fraction, true);
    };
    if (row == 0) {
        auto unit = VUZOSharedApplication::sharedApplication()->unitManager()->userActiveEnergyBurnedUnit();
        auto inUnit = [&](double kcal) { return FLValueIn(VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), kcal), unit); };
        details(0, inUnit(s->energyBurned()), inUnit(s->energyBurnedGoal()), s->energyBurnedGoalPercentage());
    } else if (row == 1) {
        details(1, s->briskMinutes(), s->briskMinutesGoal(), s->briskMinutesGoalPercentage());
    } else if (row == 2) {
        details(2, s->activeHours(), s->activeHoursGoal(), s->activeHoursGoalPercentage());
    } else if (row == 3) {
        tile = dequeue(FLStepView::runtimeClass());
        send<void(int64_t)>(tile, "setSteps:"_sel, static_cast<int64_t>(FLTruncated32(s->stepCount())));
        send<void(int64_t)>(tile, "setPushCount:"_sel, static_cast<int64_t>(FLTruncated32(s->pushCount())));
        send<void(bool)>(tile, "setWheelchairUser:"_sel, wheelchair_);
    } else if (row == 4 && !wheelchair_) {
        tile = dequeue(FLDistanceView::runtimeClass());
        send<void(std::shared_ptr<VKQuantity>)>(
            tile, "setDistance:"_sel, VKQuantity::quantityWithUnitDoubleValue(VKUnit::meterUnit(), s->walkingAndRunningDistance()));
    } else {
        tile = dequeue(FLWorkoutView::runtimeClass());
        send<void(std::shared_ptr<VUZOFormattingManager>)>(tile, "setFormattingManager:"_sel,
                                                           VUZOSharedApplication::sharedApplication()->formattingManager());
        size_t at = static_cast<size_t>(row - (wheelchair_ ? 4 : 5));
        send<void(Id)>(tile, "setWorkout:"_sel, at < workouts_.size() ? Id(workouts_[at]->vkWorkoutFromFriendWorkout()) : Id());
    }
    if (tile) {
        auto image = platform::fitness::VUZOGenerateRoundedCornerImage(UIColor::colorWithWhiteAlpha(29 / 255.0f, 1.0f), tileSize_);
        send<void(std::shared_ptr<UIView>)>(tile, "setBackgroundView:"_sel,
                                            make<UIView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image));
    }
    return tile;
}

void FLFriendDetailViewController::scrollViewWillEndDraggingWithVelocityTargetContentOffset(const Id &scrollView, CGPoint,
                                                                                            CGPointPointer target) {
    auto dragged = platform::runtime::cast<KUICTiledLayoutView>(scrollView);
    if (dragged && target.pointer) *target.pointer = dragged->adjustTargetContentOffsetVerticalGravity(*target.pointer, 0);
}

void FLFriendDetailViewController::_friendDataUpdated(const Id &) {
    friend_ = manager_ ? manager_->friendWithUUID(uuid_) : nullptr;
    // The page stays on its day; a friend gone leaves it empty until they are back.
    snapshot_ = friend_ ? friend_->snapshotWithGoalsCarriedForwardForSnapshotIndex(day_) : nullptr;
    readDay();
    if (layoutView_) layoutView_->reloadData();
}

void FLFriendDetailViewController::_unitPreferencesDidChange() {
    if (!layoutView_) return;
    layoutView_->reloadDataInSectionItemIndexes(1, FLNumber(int64_t{0}));
    if (!wheelchair_) layoutView_->reloadDataInSectionItemIndexes(1, FLNumber(int64_t{4}));
}

}  // namespace apps
