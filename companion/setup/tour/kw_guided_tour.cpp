/*
 * Runs the tour as a navigation controller whose root is a curved list, with exercises presented
 * over it on a tap. The navigation controller makes the list, then becomes its delegate, which
 * queues the making of the exercises. A finished exercise is matched by class name and its row
 * marked. Sync progress enters through the navigation controller, fills the header and, at 1,
 * raises an alert if something covers the list; Start in that alert travels back through the
 * delegates as the end of the tour. Row numbers index both the cell data and the class names, so
 * those two must keep the same order.
 */
#include "companion/setup/tour/kw_guided_tour.h"

#include <algorithm>
#include <cmath>

#include "companion/setup/app/setup_log.h"
#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/views/shared_views.h"
#include "platform/dispatch/queue.h"
#include "platform/prefs/prefs.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::send;

namespace {
// Callers test the result for null before they read a section or row from it.
std::shared_ptr<QFIndexPath> pathOf(const Id &p) { return runtime::cast<QFIndexPath>(p); }
}  // namespace

// These strings are how the toolkit, the Done button and the timer reach the methods, so a renamed
// selector has to change at both ends. "shouldDismissExerciseFlow:" is the button's action and
// "_resetCollectionViewOffset:" the timer's. The background and foreground handlers are absent
// because the observers in init call them directly.
PLATFORM_RUNTIME_REGISTER(KWGuidedTourCurvedListViewController) {
    c.method<&KWGuidedTourCurvedListViewController::init>("init");
    c.property<&KWGuidedTourCurvedListViewController::guidedTourDelegate,
               &KWGuidedTourCurvedListViewController::setGuidedTourDelegate>("guidedTourDelegate");
    c.method<&KWGuidedTourCurvedListViewController::setProgress>("setProgress:");
    c.method<&KWGuidedTourCurvedListViewController::shouldDismissExerciseFlow>("shouldDismissExerciseFlow:");
    c.method<&KWGuidedTourCurvedListViewController::showSyncCompleteAlert>("showSyncCompleteAlert");
    c.method<&KWGuidedTourCurvedListViewController::actionSheetControllerDidDismissWithActionAtIndexPath>(
        "actionSheetController:didDismissWithActionAtIndexPath:");
    c.method<&KWGuidedTourCurvedListViewController::loadView>("loadView");
    c.method<&KWGuidedTourCurvedListViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWGuidedTourCurvedListViewController::viewDidAppear>("viewDidAppear:");
    c.method<&KWGuidedTourCurvedListViewController::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.method<&KWGuidedTourCurvedListViewController::numberOfSectionsInCollectionView>(
        "numberOfSectionsInCollectionView:");
    c.method<&KWGuidedTourCurvedListViewController::collectionViewNumberOfItemsInSection>(
        "collectionView:numberOfItemsInSection:");
    c.method<&KWGuidedTourCurvedListViewController::collectionViewCellForItemAtIndexPath>(
        "collectionView:cellForItemAtIndexPath:");
    c.method<&KWGuidedTourCurvedListViewController::collectionViewLayoutSizeForItemAtIndexPath>(
        "collectionView:layout:sizeForItemAtIndexPath:");
    c.method<&KWGuidedTourCurvedListViewController::collectionViewShouldHighlightItemAtIndexPath>(
        "collectionView:shouldHighlightItemAtIndexPath:");
    c.method<&KWGuidedTourCurvedListViewController::collectionViewDidSelectItemAtIndexPath>(
        "collectionView:didSelectItemAtIndexPath:");
    c.method<&KWGuidedTourCurvedListViewController::curvedFlowLayoutPreferredCellCountForSection>(
        "curvedFlowLayout:preferredCellCountForSection:");
    c.method<&KWGuidedTourCurvedListViewController::curvedFlowLayoutSnappingBehaviorForSection>(
        "curvedFlowLayout:snappingBehaviorForSection:");
    c.method<&KWGuidedTourCurvedListViewController::scrollViewWillBeginDragging>("scrollViewWillBeginDragging:");
    c.method<&KWGuidedTourCurvedListViewController::scrollViewDidEndDraggingWillDecelerate>(
        "scrollViewDidEndDragging:willDecelerate:");
    c.method<&KWGuidedTourCurvedListViewController::_resetCollectionViewOffset>("_resetCollectionViewOffset:");
}

Id KWGuidedTourCurvedListViewController::init() {
    // First, because exercises are later made from class names, and a lookup by name can only find
    // a registered class.
    KWRegisterExerciseClasses();
    auto self = runtime::sendSuper<Id>(UIViewController::runtimeClass(), this, "init"_sel);
    flowLayout_ = std::make_shared<KUICCurvedFlowLayout>();
    flowLayout_->setDelegate(self);
    // Starts with an empty frame; viewDidLayoutSubviews gives it the real one, and the size method
    // falls back on the screen's width until then.
    collectionView_ = make<KUICCurvedCollectionView>(KUICCurvedCollectionView::runtimeClass(),
                                                     "initWithFrame:collectionViewLayout:"_sel, CGRectZero,
                                                     std::shared_ptr<UICollectionViewLayout>(flowLayout_));
    // Both cell classes are registered before the data source is set, so each identifier is known
    // by the time a cell is dequeued.
    collectionView_->registerClassForCellWithReuseIdentifier(KWGuidedTourCollectionViewCell::runtimeClass(),
                                                             KWGuidedTourCurvedListViewControllerCellID);
    collectionView_->registerClassForCellWithReuseIdentifier(KWGuidedTourCollectionViewHeaderCell::runtimeClass(),
                                                             KWGuidedTourCurvedListViewControllerHeaderCellID);
    collectionView_->setDelegate(self);
    collectionView_->setDataSource(self);
    // Read once, when the list is made: the pictures keep this orientation even if the preference
    // changes while the list lives.
    isCrownOnLeft_ = prefs::copyValue("com.ovrin.tiko", "invertUI").boolValue();
    // The observers hold the list weakly. The tokens are removed only in the destructor, which
    // would never run if the notification center's own closures kept the list alive.
    std::weak_ptr<KWGuidedTourCurvedListViewController> weak = selfOf(this);
    auto &center = notify::Center::defaultCenter();
    tokens_.push_back(center.addObserver(std::string(UIApplicationDidEnterBackgroundNotification), nullptr, nullptr,
                                         [weak](const notify::Notification &) {
                                             if (auto s = weak.lock()) s->_didEnterBackground();
                                         }));
    tokens_.push_back(center.addObserver(std::string(UIApplicationWillEnterForegroundNotification), nullptr, nullptr,
                                         [weak](const notify::Notification &) {
                                             if (auto s = weak.lock()) s->_willEnterForeground();
                                         }));
    return self;
}

KWGuidedTourCurvedListViewController::~KWGuidedTourCurvedListViewController() {
    for (auto &t : tokens_) notify::Center::defaultCenter().removeObserver(t);
    if (wristRestTimer_) wristRestTimer_->invalidate();
}

// The navigation controller is asked of the delegate by selector, not stored. Without a delegate,
// or with one that does not answer, the result is null, and callers take that to mean there is
// nothing to present on or dismiss from.
std::shared_ptr<UINavigationController> KWGuidedTourCurvedListViewController::tour() const {
    Id d = guidedTourDelegate();
    if (!d || !runtime::respondsToSelector(d, "navigationController"_sel)) return nullptr;
    return runtime::cast<UINavigationController>(send<Id>(d, "navigationController"_sel));
}

std::shared_ptr<KWPagedExerciseViewController> KWGuidedTourCurvedListViewController::makeExercise(
    const std::string &className) {
    // An unknown name gives a null class and so a null exercise; callers check before caching or
    // presenting it.
    Class *cls = runtime::classFromString(className);
    auto exercise = cls ? make<KWPagedExerciseViewController>(cls, "init"_sel) : nullptr;
    // Without this link the exercise could not report its completion to the list. The exercise
    // keeps it weakly, so caching the exercise here makes no cycle.
    if (exercise) exercise->setExerciseDelegate(std::static_pointer_cast<KWExerciseDelegate>(selfOf(this)));
    return exercise;
}

void KWGuidedTourCurvedListViewController::setGuidedTourDelegate(const Id &d) {
    guidedTourDelegate_ = d;
    // Dropping the delegate also drops the cached exercises. One that is still being dismissed
    // survives through the completion closure in shouldDismissExerciseFlow.
    if (!d) {
        exercisePageControllersMapping_.clear();
        return;
    }
    // Made ahead of the first tap, one turn of the main queue each, as the
    // toolkit's objects belong to the main thread.
    std::weak_ptr<KWGuidedTourCurvedListViewController> weak = selfOf(this);
    for (const std::string &name : KWGuidedTourDataSoure::exerciseControllerClasses())
        dispatch::Queue::main()->async([weak, name] {
            // The block runs later, so both the list and its delegate are checked again. Without
            // the second check, a block still queued when the delegate was cleared would refill
            // the map that had just been emptied.
            auto self = weak.lock();
            if (!self || !self->guidedTourDelegate()) return;
            if (auto e = self->makeExercise(name)) self->exercisePageControllersMapping_[name] = e;
        });
}

std::shared_ptr<KWPagedExerciseViewController> KWGuidedTourCurvedListViewController::cachedExercise(
    const std::string &className) const {
    // Uses find rather than the index operator, which would insert a null entry on a miss and is
    // not available on a const map.
    auto it = exercisePageControllersMapping_.find(className);
    return it == exercisePageControllersMapping_.end() ? nullptr : it->second;
}

void KWGuidedTourCurvedListViewController::loadView() {
    auto v = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    v->setBackgroundColor(UIColor::blackColor());
    setView(v);
}

void KWGuidedTourCurvedListViewController::viewDidLoad() {
    view()->addSubview(collectionView_);
    collectionView_->becomeFirstResponder();
}

// Taken again on each appearance, since a page of an exercise shown over the list can become first
// responder itself.
void KWGuidedTourCurvedListViewController::viewDidAppear(bool) { collectionView_->becomeFirstResponder(); }

void KWGuidedTourCurvedListViewController::viewDidLayoutSubviews() {
    collectionView_->setFrame(view()->bounds());
    // The inset is the negated top offset, so the two always match: with an offset of -20, the
    // inset would be 20 and the list would rest with its first cell 20 points down. A layout pass
    // of this view also puts the list back to the top.
    collectionView_->setContentInset(UIEdgeInsetsMake(-kGuidedTourTopOffset.y, 0, 0, 0));
    collectionView_->setContentOffset(kGuidedTourTopOffset);
}

int64_t KWGuidedTourCurvedListViewController::collectionViewNumberOfItemsInSection(const Id &, int64_t section) const {
    // Section 0 is the single header cell and section 1 the exercises; any other section is empty.
    if (section == 0) return 1;
    return section == 1 ? static_cast<int64_t>(KWGuidedTourDataSoure::exerciseCellData().size()) : 0;
}

Id KWGuidedTourCurvedListViewController::collectionViewCellForItemAtIndexPath(const Id &view, const Id &indexPath) {
    auto list = runtime::cast<UICollectionView>(view);
    auto p = pathOf(indexPath);
    if (!list || !p) return nullptr;
    if (p->section() == 0) {
        auto header = runtime::cast<KWGuidedTourCollectionViewHeaderCell>(list->dequeueReusableCellWithReuseIdentifierForIndexPath(
            KWGuidedTourCurvedListViewControllerHeaderCellID, indexPath));
        // A header that comes into view later gets the stored progress here, as setProgress can
        // only reach a header it already knows.
        if (header) header->setProgress(progress_);
        // Remembered so that setProgress can update the header in place, without reloading the
        // list at each small step.
        headerCell_ = header;
        return header;
    }
    auto &rows = KWGuidedTourDataSoure::exerciseCellData();
    auto cell = runtime::cast<KWGuidedTourCollectionViewCell>(
        list->dequeueReusableCellWithReuseIdentifierForIndexPath(KWGuidedTourCurvedListViewControllerCellID, indexPath));
    // An index outside the data returns the cell unfilled. The negative test comes before the cast
    // because -1 as a size_t would be a huge number.
    if (!cell || p->item() < 0 || static_cast<size_t>(p->item()) >= rows.size()) return cell;
    const auto &data = *rows[static_cast<size_t>(p->item())];
    cell->textLabel()->setText(data.localizedName());
    cell->imageView()->setImage(UIImage::imageNamed(KWGuidedTourDataSoure::imageNameForRow(data)));
    // Worn the other way round, the pictures turn upside down with the device.
    cell->imageView()->layer()->setTransform(isCrownOnLeft_ ? CATransform3DMakeRotation(static_cast<CGFloat>(M_PI), 0, 0, 1)
                                                            : CATransform3DIdentity);
    // State 1 is what didCompleteExercise writes, so the row shows as complete at the reload that
    // follows.
    cell->setIsComplete(data.state() == 1);
    cell->setNeedsLayout();
    return cell;
}

CGSize KWGuidedTourCurvedListViewController::collectionViewLayoutSizeForItemAtIndexPath(const Id &, const Id &,
                                                                                       const Id &indexPath) const {
    auto p = pathOf(indexPath);
    // Sizes may be asked for while the collection view still has no width; the screen's width then
    // stands in, so no cell is measured against zero.
    const CGFloat w = collectionView_->bounds().size.width > 0 ? collectionView_->bounds().size.width
                                                              : UIScreen::mainScreen()->bounds().size.width;
    if (!p) return {w, 0};
    // The header's height depends on progress_, which is why setProgress must store the new value
    // before it reloads.
    if (p->section() == 0) return {w, KWGuidedTourCollectionViewHeaderCell::heightForProgress(progress_)};
    auto &rows = KWGuidedTourDataSoure::exerciseCellData();
    if (p->item() < 0 || static_cast<size_t>(p->item()) >= rows.size()) return {w, 0};
    const auto &data = *rows[static_cast<size_t>(p->item())];
    // Measured from the same image and name that the cell is filled with; change one and the other
    // has to follow, or the text will not fit its cell. A missing image counts as zero size.
    auto image = UIImage::imageNamed(KWGuidedTourDataSoure::imageNameForRow(data));
    return {w, KWGuidedTourCollectionViewCell::heightForCellWithWidthImageText(w, image ? image->size() : CGSizeZero,
                                                                                data.localizedName())};
}

bool KWGuidedTourCurvedListViewController::collectionViewShouldHighlightItemAtIndexPath(const Id &,
                                                                                       const Id &indexPath) const {
    auto p = pathOf(indexPath);
    // The header cannot be highlighted, and the selection method rejects its section as well.
    return p && p->section() == 1;
}

void KWGuidedTourCurvedListViewController::collectionViewDidSelectItemAtIndexPath(const Id &, const Id &indexPath) {
    auto p = pathOf(indexPath);
    auto nav = tour();
    auto classes = KWGuidedTourDataSoure::exerciseControllerClasses();
    // Every condition is settled before anything is shown, so a tap that cannot lead to an
    // exercise leaves no Done button behind. With three classes, items 0 to 2 pass and item 3 is
    // turned away.
    if (!p || p->section() != 1 || p->item() < 0 || static_cast<size_t>(p->item()) >= classes.size() || !nav) return;
    const std::string &name = classes[static_cast<size_t>(p->item())];
    auto exercise = cachedExercise(name);
    // The exercise may not be there yet if the tap comes before its turn on the main queue. It is
    // then made on the spot and cached, so that later taps find it.
    if (!exercise) {
        exercise = makeExercise(name);
        if (!exercise) return;
        exercisePageControllersMapping_[name] = exercise;
        KWSetupLog("Cache Miss: %@", name);
    }
    addDoneButton();
    nav->presentViewControllerAnimatedCompletion(exercise, true, nullptr);
}

void KWGuidedTourCurvedListViewController::addDoneButton() {
    // Over everything at the top of the screen, where the status bar shows
    // the app's context.
    auto nav = tour();
    std::shared_ptr<UIView> host = nav && nav->isViewLoaded() ? nav->view()->window() : nullptr;
    // Before the view is in a window there is none to add to, so the navigation controller's own
    // view serves instead.
    if (!host && nav) host = nav->view();
    if (!host) return;
    // The bar takes the status bar's height, or 19 points when there is no shared application to
    // ask.
    const CGRect bar = CGRectMake(0, 0, host->bounds().size.width, KUICApplication::sharedKUICApplication()
                                                                           ? KUICApplication::sharedKUICApplication()->statusBarFrame().size.height
                                                                           : 19);
    // Made once and reused. The action is added inside this block too, so showing the button again
    // does not register it a second time.
    if (!doneButton_) {
        doneButton_ = UIButton::buttonWithType(1);
        doneButton_->setTintColor(KWEditionWhiteColor());
        doneButton_->setTitleForState(KWLocalizedString("DONE"), UIControlStateNormal);
        doneButton_->addTargetActionForControlEvents(selfOf(this), "shouldDismissExerciseFlow:",
                                                     UIControlEventTouchUpInside);
    }
    doneButton_->sizeToFit();
    const CGFloat w = doneButton_->bounds().size.width;
    const bool rtl = UIApplication::userInterfaceLayoutDirectionIsRightToLeft();
    // Sits at the leading edge. In a right-to-left layout, a bar 160 wide and a button 50 wide
    // give x = 110; otherwise x is 0.
    doneButton_->setFrame(CGRectMake(rtl ? bar.size.width - w : 0, 0, w, bar.size.height));
    doneButton_->setAlpha(0);
    host->addSubview(doneButton_);
    // The closure holds the button alone, so the animation does not keep the list alive.
    auto button = doneButton_;
    UIView::animateWithDurationAnimations(0.35, [button] { button->setAlpha(1); });
}

void KWGuidedTourCurvedListViewController::shouldDismissExerciseFlow(const Id &sender) {
    KWSetupLog("shouldDismissExerciseFlow: (sender: %@)", sender ? sender->description() : std::string("(null)"));
    auto nav = tour();
    Id presented = nav ? nav->presentedViewController() : nullptr;
    auto exercise = runtime::cast<KWPagedExerciseViewController>(presented);
    // Anything other than an exercise is logged and left as it is, Done button included.
    if (!exercise) {
        KWSetupLog("Guided Tour had the wrong presented controller type! (%@)",
                   presented ? presented->description() : std::string("(null)"));
        return;
    }
    if (auto button = doneButton_)
        UIView::animateWithDurationAnimationsCompletion(
            0.2, [button] { button->setAlpha(0); },
            [button](bool) {
                button->removeFromSuperview();
                // Alpha goes back to 1 once the button is out of the view tree, so the faded value
                // is not left on the reused button.
                button->setAlpha(1);
            });
    // The reset waits for the end of the dismissal, so the user does not see the pages jump while
    // the exercise slides away. The closure holds the exercise strongly, so it lives until then
    // even if the cache is cleared.
    nav->dismissViewControllerAnimatedCompletion(true, [exercise] { exercise->prepareForReuse(); });
}

// Only marks the row; the exercise stays on screen until shouldDismissExerciseFlow is called.
void KWGuidedTourCurvedListViewController::didCompleteExercise(const std::shared_ptr<KWPagedExerciseViewController> &exercise) {
    const std::string name = exercise ? exercise->objectClass()->name() : std::string();
    auto classes = KWGuidedTourDataSoure::exerciseControllerClasses();
    auto it = std::find(classes.begin(), classes.end(), name);
    if (it == classes.end()) {
        KWSetupLog("didCompleteExercise: %@ not found in data model!!", name);
        return;
    }
    // The position among the class names is the position in the cell data: a match on the second
    // name gives 1 and marks the second row.
    KWGuidedTourDataSoure::exerciseCellData()[static_cast<size_t>(it - classes.begin())]->setState(1);
    collectionView_->reloadData();
}

void KWGuidedTourCurvedListViewController::setProgress(float progress) {
    if (auto header = headerCell()) header->setProgress(progress);
    // Stored before the reload below, because both the header's size and a freshly dequeued header
    // read it.
    progress_ = progress;
    // At 0.6 only the header changes. At 1 the list reloads too, and the alert may follow.
    if (progress < 1) return;
    // The header grows to its completed height.
    collectionView_->reloadData();
    auto nav = tour();
    // The alert is for a user inside an exercise, who cannot see the header.
    // syncCompleteController_ keeps a repeated call with 1 from stacking a second sheet on the
    // first.
    if (nav && nav->presentedViewController() && !syncCompleteController_) showSyncCompleteAlert();
}

void KWGuidedTourCurvedListViewController::showSyncCompleteAlert() {
    KWSetupLog("showSyncCompleteAlert");
    auto nav = tour();
    // The sheet goes up from the presented controller, as the navigation controller is already
    // presenting that one.
    auto over = nav ? runtime::cast<UIViewController>(nav->presentedViewController()) : nullptr;
    if (!over) return;
    std::weak_ptr<KWGuidedTourCurvedListViewController> weak = selfOf(this);
    std::weak_ptr<QFObject> sheetRef;
    // The handlers only log. What Start does is decided in the dismissal callback, from the row
    // number.
    auto start = KUICActionSheetItem::actionWithTitleStyleActionHandler(KWLocalizedString("START_BUTTON"), 0, [] {
        KWSetupLog("User Selected Start");
    });
    auto dismiss = KUICActionSheetItem::actionWithTitleStyleActionHandler(KWLocalizedString("DISMISS_BUTTON"), 0, [] {
        KWSetupLog("User Selected Dismiss");
    });
    auto sheet = KUICAlertSheetController::alertSheetControllerWithActionsMessageStyle(
        arrayOf(std::vector<Id>{start, dismiss}), KWLocalizedString("ZIDIZ_READY_TITLE"), 2);
    // Returns before the sheet is recorded, so a failure here does not block a later attempt.
    if (!sheet) return;
    sheet->setDelegate(selfOf(this));
    syncCompleteController_ = sheet;
    over->presentViewControllerAnimatedCompletion(sheet, true, nullptr);
}

void KWGuidedTourCurvedListViewController::actionSheetControllerDidDismissWithActionAtIndexPath(const Id &,
                                                                                              const Id &indexPath) {
    auto p = pathOf(indexPath);
    // Without an index path the row is -1, which ends like Dismiss: the sheet is forgotten and the
    // tour goes on.
    const int64_t row = p ? p->row() : -1;
    KWSetupLog("actionSheetController:didDismissWithActionAtIndexPath: %@", std::to_string(row));
    // Cleared whichever row was chosen, and before the delegate is told, since telling it may end
    // the tour.
    syncCompleteController_ = nullptr;
    if (row == 0)
        if (Id d = guidedTourDelegate(); d && runtime::respondsToSelector(d, "guidedTourDidRequestDismissal"_sel))
            send<void>(d, "guidedTourDidRequestDismissal"_sel);
}

void KWGuidedTourCurvedListViewController::scrollViewWillBeginDragging(const Id &) {
    // Passed on as a notification, so a listener needs no pointer to the list; the end of the drag
    // is posted the same way.
    notify::Center::defaultCenter().post(GTKUICCurvedCollectionViewWillBeginDragging);
}

void KWGuidedTourCurvedListViewController::scrollViewDidEndDraggingWillDecelerate(const Id &, bool) {
    notify::Center::defaultCenter().post(GTKUICCurvedCollectionViewDidEndDragging);
}

void KWGuidedTourCurvedListViewController::_didEnterBackground() {
    auto nav = tour();
    // With an exercise up, the list keeps its place and no timer is started.
    if (nav && nav->presentedViewController()) return;
    // Cancelling the old timer first leaves at most one pending, even if the app goes to the
    // background twice in a row.
    if (wristRestTimer_) wristRestTimer_->invalidate();
    wristRestTimer_ = QFTimer::scheduledTimerWithTimeIntervalTargetSelectorUserInfoRepeats(
        kGuidedTourWristRestSeconds, selfOf(this), "_resetCollectionViewOffset:", nullptr, false);
}

void KWGuidedTourCurvedListViewController::_resetCollectionViewOffset(const Id &timer) {
    if (auto t = runtime::cast<QFTimer>(timer)) t->invalidate();
    // Cleared so that the foreground handler and the destructor do not deal with a timer that has
    // already fired.
    wristRestTimer_ = nullptr;
    collectionView_->setContentOffsetAnimated(kGuidedTourTopOffset, true);
}

// Coming back before the timer fires cancels the reset, so after a short absence the list is where
// the user left it.
void KWGuidedTourCurvedListViewController::_willEnterForeground() {
    if (wristRestTimer_) wristRestTimer_->invalidate();
    wristRestTimer_ = nullptr;
}

// --- The tour ---

PLATFORM_RUNTIME_REGISTER(KWGuidedTourViewController) {
    c.method<&KWGuidedTourViewController::init>("init");
    c.property<&KWGuidedTourViewController::tourDelegate, &KWGuidedTourViewController::setTourDelegate>("tourDelegate");
    // Registered with a getter only. The list's tour() asks for it by this selector and depends on
    // it for presenting and dismissing.
    c.property<&KWGuidedTourViewController::navigationController>("navigationController");
    c.method<&KWGuidedTourViewController::_usesTransitionController>("_usesTransitionController");
    c.method<&KWGuidedTourViewController::viewDidLoad>("viewDidLoad");
    c.method<&KWGuidedTourViewController::setProgress>("setProgress:");
    c.method<&KWGuidedTourViewController::guidedTourDidRequestDismissal>("guidedTourDidRequestDismissal");
}

Id KWGuidedTourViewController::init() {
    // The navigation controller's own set-up sends init again.
    if (initializing_) return runtime::sendSuper<Id>(UINavigationController::runtimeClass(), this, "init"_sel);
    initializing_ = true;
    // Made before the superclass is initialised, because it is passed in as the root view
    // controller.
    list_ = make<KWGuidedTourCurvedListViewController>(KWGuidedTourCurvedListViewController::runtimeClass(), "init"_sel);
    auto self = runtime::sendSuper<Id(const std::shared_ptr<UIViewController> &)>(
        UINavigationController::runtimeClass(), this, "initWithRootViewController:"_sel,
        std::shared_ptr<UIViewController>(list_));
    initializing_ = false;
    // Comes last: setting the delegate queues the making of the exercises, and the list sends its
    // requests to self from here on.
    list_->setGuidedTourDelegate(self);
    return self;
}

void KWGuidedTourViewController::viewDidLoad() {
    runtime::sendSuper<void()>(UINavigationController::runtimeClass(), this, "viewDidLoad"_sel);
    view()->setBackgroundColor(UIColor::blackColor());
}

void KWGuidedTourViewController::setProgress(float progress) {
    // Progress that arrives before the list exists is dropped, not stored.
    if (list_) list_->setProgress(progress);
}

void KWGuidedTourViewController::guidedTourDidRequestDismissal() {
    // Does not close anything itself: it passes the request to the tour's own delegate, and if
    // that does not answer the selector nothing happens.
    if (Id d = tourDelegate(); d && runtime::respondsToSelector(d, "didCompleteTour"_sel))
        send<void>(d, "didCompleteTour"_sel);
}

void KWRegisterGuidedTourClasses() {
    KWRegisterExerciseClasses();
    for (runtime::Class *cls :
         {KWGuidedTourViewController::runtimeClass(), KWGuidedTourCurvedListViewController::runtimeClass(),
          KWGuidedTourCollectionViewCell::runtimeClass(), KWGuidedTourCollectionViewHeaderCell::runtimeClass()})
        (void)cls;
}

}  // namespace companion
