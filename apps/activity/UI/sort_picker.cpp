/*
 * Shows a table of friend-list display modes to sort by, and draws the header that names the sort
 * in use. The picker asks the section manager for the modes valid under the context's filter once,
 * at initialisation, and then uses that vector for both drawing and selection, so a row number is
 * an index into it. Choosing a row tells the delegate and then dismisses; a tap on the status bar
 * title dismisses without telling it. The header takes its text and colour from its caller and
 * measures the label at the next layout pass.
 */
#include "apps/activity/UI/sort_picker.h"

#include "platform/locale/locale.h"

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;
namespace as = platform::activitysharing;

namespace {
const char *const kCellIdentifier = "KUICTableViewCell";
}

// ---- the picker ----

PLATFORM_RUNTIME_REGISTER(FLFriendListSortPickerController) {
    c.method<&FLFriendListSortPickerController::initWithFriendListManagerDisplayContext>(
        "initWithFriendListManager:displayContext:");
    c.property<&FLFriendListSortPickerController::delegate, &FLFriendListSortPickerController::setDelegate>("delegate");
    c.method<&FLFriendListSortPickerController::loadView>("loadView");
    c.method<&FLFriendListSortPickerController::viewDidLoad>("viewDidLoad");
    c.method<&FLFriendListSortPickerController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    // The status bar observer in viewDidLoad sends this selector by name, so the string here and
    // the one there must stay the same.
    c.method<&FLFriendListSortPickerController::_cancelButtonPressed>("_cancelButtonPressed:");
    c.method<&FLFriendListSortPickerController::numberOfSectionsInTableView>("numberOfSectionsInTableView:");
    c.method<&FLFriendListSortPickerController::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&FLFriendListSortPickerController::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&FLFriendListSortPickerController::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
    c.method<&FLFriendListSortPickerController::isBeingDismissed>("isBeingDismissed");
    c.ivar<&FLFriendListSortPickerController::manager_>("_friendListManager");
    c.ivar<&FLFriendListSortPickerController::context_>("_friendListDisplayContext");
}

// The token is set in viewDidLoad, so it is empty for a picker whose view was never loaded.
FLFriendListSortPickerController::~FLFriendListSortPickerController() {
    if (cancelToken_) QFNotificationCenter::defaultCenter()->removeObserver(cancelToken_);
}

Id FLFriendListSortPickerController::initWithFriendListManagerDisplayContext(
    const std::shared_ptr<ASFriendListSectionManager> &manager, const std::shared_ptr<ASFriendListDisplayContext> &context) {
    Id self = send<Id(int64_t)>(this, "initWithStyle:"_sel, int64_t{0});
    manager_ = manager;
    context_ = context;
    // This must follow the assignment of manager_, which the helper reads. Without a context the
    // filter is 0. The result is not rebuilt here if the context's filter changes later.
    visibleModes_ = _buildVisibleDisplayModesForDisplayFilter(context ? context->displayFilter() : 0);
    return self;
}

std::vector<int64_t> FLFriendListSortPickerController::_buildVisibleDisplayModesForDisplayFilter(int64_t filter) const {
    std::vector<int64_t> modes;
    // The order in which the manager reports modes becomes the row order: modes 3 then 1 put 3 at
    // row 0 and 1 at row 1. The block captures a local vector by reference, so it must not be kept
    // beyond this call. With no manager the list stays empty.
    if (manager_) manager_->enumerateValidDisplayModesForFilterUsingBlock(filter, [&](int64_t mode) { modes.push_back(mode); });
    return modes;
}

void FLFriendListSortPickerController::loadView() {
    sendSuper<void()>(KUICTableViewController::runtimeClass(), this, "loadView"_sel);
    // The class has to be registered before the first cell is dequeued, under the same identifier
    // that tableViewCellForRowAtIndexPath uses.
    tableView()->registerClassForCellReuseIdentifier(KUICTableViewCell::runtimeClass(), kCellIdentifier);
}

void FLFriendListSortPickerController::viewDidLoad() {
    sendSuper<void()>(KUICTableViewController::runtimeClass(), this, "viewDidLoad"_sel);
    auto item = kuic_applicationStatusBarItem();
    item->setTitleColor(UIColor::whiteColor());
    item->setTitle(FLLocalizedString("Cancel"));
    item->setTitleInteractive(true);
    // The notification centre keeps the block. A strong pointer in it would keep the picker alive,
    // and the destructor that removes the observer would never run.
    std::weak_ptr<FLFriendListSortPickerController> weak = selfOf(this);
    // The null object accepts the notification from any sender, and the null queue runs the block
    // on the thread that posts it.
    cancelToken_ = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        KUICStatusBarTitleTappedNotification, nullptr, nullptr, [weak](const std::shared_ptr<QFNotification> &note) {
            if (auto me = weak.lock()) send<void(Id)>(me, "_cancelButtonPressed:"_sel, Id(note));
        });
}

void FLFriendListSortPickerController::viewWillLayoutSubviews() {
    sendSuper<void()>(KUICTableViewController::runtimeClass(), this, "viewWillLayoutSubviews"_sel);
    // Once dismissal has begun the table keeps its frame, so a layout pass during the animation
    // does not shift it.
    if (dismissing_) return;
    auto app = KUICApplication::sharedKUICApplication();
    CGFloat bar = app ? app->statusBarFrame().size.height : 0;
    auto table = tableView();
    CGRect f = table->frame();
    // Starts the table below the status bar and ends it at the bottom of the screen: with a bar of
    // 20 and a screen height of 200, y is 20 and the height 180. The x and width are kept.
    table->setFrame(CGRectMake(f.origin.x, bar, f.size.width, UIScreen::mainScreen()->bounds().size.height - bar));
}

void FLFriendListSortPickerController::dismiss(const std::function<void()> &completion) {
    // Set before the dismissal starts, because a layout pass may come as soon as it does.
    dismissing_ = true;
    dismissViewControllerAnimatedCompletion(true, completion);
}

// The delegate hears nothing on this path, so cancelling reports no choice of mode.
void FLFriendListSortPickerController::_cancelButtonPressed(const Id &) { dismiss(nullptr); }

Id FLFriendListSortPickerController::tableViewCellForRowAtIndexPath(const Id &tableId, const Id &indexPath) {
    auto table = platform::runtime::cast<UITableView>(tableId);
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    if (!table || !path) return nullptr;
    auto cell = platform::runtime::cast<KUICTableViewCell>(table->dequeueReusableCellWithIdentifierForIndexPath(kCellIdentifier, indexPath));
    // A negative row turns into a huge unsigned value here, so the single upper-bound test below
    // catches it too. A row out of range gets its cell back unconfigured.
    size_t row = static_cast<size_t>(path->row());
    if (!cell || row >= visibleModes_.size()) return cell;
    int64_t mode = visibleModes_[row];
    cell->textLabel()->setText(as::ASDisplayModeToString(mode));
    // Without a context no row counts as current, and all of them stay selectable.
    bool current = context_ && mode == context_->displayMode();
    // The alpha is set, not multiplied: a reused cell comes back whole.
    cell->setBackgroundPillColor(cell->backgroundPillColor()->colorWithAlphaComponent(current ? 0.5f : 1.0f));
    // Written in both cases, since a reused cell may have been disabled for the current mode
    // earlier. The mode already in use is dimmed and cannot be tapped.
    cell->setUserInteractionEnabled(!current);
    return cell;
}

void FLFriendListSortPickerController::tableViewDidSelectRowAtIndexPath(const Id &tableId, const Id &indexPath) {
    auto path = platform::runtime::cast<QFIndexPath>(indexPath);
    if (!path || static_cast<size_t>(path->row()) >= visibleModes_.size()) return;
    int64_t mode = visibleModes_[static_cast<size_t>(path->row())];
    // The choice is reported before the dismissal begins. With no delegate the picker still
    // closes.
    if (Id d = delegate())
        send<void(Id, int64_t)>(d, "sortPickerController:didSelectDisplayMode:"_sel, Id(selfOf(this)), mode);
    // The completion runs after the animation, when the table may be gone, so it is held weakly
    // and the deselection is skipped in that case.
    std::weak_ptr<UITableView> table = platform::runtime::cast<UITableView>(tableId);
    dismiss([table, indexPath] {
        if (auto t = table.lock()) t->deselectRowAtIndexPathAnimated(indexPath, false);
    });
}

// ---- the header ----

PLATFORM_RUNTIME_REGISTER(FLFriendSortHeaderView) {
    c.method<&FLFriendSortHeaderView::initWithFrame>("initWithFrame:");
    c.method<&FLFriendSortHeaderView::setSortHeaderTitleColor>("setSortHeaderTitle:color:");
    c.method<&FLFriendSortHeaderView::layoutSubviews>("layoutSubviews");
    c.ivar<&FLFriendSortHeaderView::separator_>("_separatorView");
    c.ivar<&FLFriendSortHeaderView::titleLabel_>("_titleLabel");
}

Id FLFriendSortHeaderView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // The same black for these three states keeps the tile's background from changing between
    // them.
    for (int64_t state : {0, 1, 2}) setBackgroundColorForState(UIColor::blackColor(), state);
    separator_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, frame.size.width, 1));
    // The float divisor matters: 62 / 255.0f is about 0.24, a dark grey, while integer division
    // would give 0, black.
    separator_->setBackgroundColor(UIColor::colorWithWhiteAlpha(62 / 255.0f, 1.0f));
    titleLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    titleLabel_->setNumberOfLines(2);
    titleLabel_->setFont(UIFont::systemFontOfSize(12));
    titleLabel_->setTextColor(UIColor::whiteColor());
    addSubview(separator_);
    addSubview(titleLabel_);
    return self;
}

void FLFriendSortHeaderView::setSortHeaderTitleColor(const std::string &title, const std::shared_ptr<UIColor> &color) {
    using platform::locale::localizedUppercaseString;
    // The newline belongs to the grey caption, so the sort title starts on the second of the
    // label's two lines, in the caller's colour.
    auto text = std::make_shared<QFMutableAttributedString>(
        localizedUppercaseString(FLLocalizedString("SORTED_BY")) + "\n",
        std::map<std::string, Id>{{QFForegroundColorAttributeName, UIColor::lightGrayColor()}});
    text->appendAttributedString(std::make_shared<QFAttributedString>(
        localizedUppercaseString(title), std::map<std::string, Id>{{QFForegroundColorAttributeName, color}}));
    titleLabel_->setAttributedText(text);
    // New text can change the label's height, which layoutSubviews measures.
    setNeedsLayout();
}

void FLFriendSortHeaderView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    CGFloat W = bounds().size.width;
    separator_->setFrame(CGRectMake(0, 0, W, 0.5f));
    // Sizing comes first because the frame set below reuses the fitted height but replaces the
    // width.
    titleLabel_->sizeToFit();
    // The margins are equal, so both directions give the same x: for W = 100 the reversed case is
    // 100 - 2 - 96 = 2, and the label spans 2 to 98 either way.
    CGFloat x = _shouldReverseLayoutDirection() ? W - 2 - (W - 4) : 2;
    titleLabel_->setFrame(CGRectMake(x, 5, W - 4, titleLabel_->frame().size.height));
}

}  // namespace apps
