/*
 * Builds wrist controls on top of UIView and UIWindow: a pop-up action menu, the crown's input
 * sequencer, a pair of side-by-side buttons, image lookup by device variant, and alerts. The
 * registration blocks tie selectors to C++ methods, so buttons and delegates are reached by
 * dynamic send. A menu goes from init through present, a button press and select to dismiss, while
 * two process-wide slots record the one on screen. Crown steps enter at _rotate, which updates
 * offset and velocity, tells the delegate and queues a check that later ends the turn. Alerts
 * collect actions first, make their views in loadView, place them in viewWillLayoutSubviews and
 * hand the chosen handler to the dismissal.
 */
#include "platform/ui/wrist.h"

#include <algorithm>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ui/screen_sizes.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;
using runtime::sendSuper;

namespace {
// Delegates and their methods are both optional. The null test comes first, so an empty Id never
// reaches the selector lookup.
bool responds(const Id &o, Sel sel) { return o && runtime::respondsToSelector(o, sel); }
std::weak_ptr<KUICActionController> &currentMenu() {
    // Never deleted, so no destructor runs at process exit and code running that late can still
    // use the slot. The slot is weak: it finds the menu, while shownMenu is what keeps it alive.
    static auto *w = new std::weak_ptr<KUICActionController>;
    return *w;
}
// A presented menu lives while it is shown, held by the framework as its
// window is, whoever asked for it.
std::shared_ptr<KUICActionController> &shownMenu() {
    static auto *m = new std::shared_ptr<KUICActionController>;
    return *m;
}
}  // namespace

PLATFORM_RUNTIME_REGISTER(KUICButton) { c.classMethod<&KUICButton::buttonWithType>("buttonWithType:"); }

std::shared_ptr<KUICButton> KUICButton::buttonWithType(int64_t type) {
    // Init is sent by selector and may give back null, which is passed on to the caller; the type
    // is set only on a real button.
    auto b = make<KUICButton>(KUICButton::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    if (b) b->_setButtonType(type);
    return b;
}

PLATFORM_RUNTIME_REGISTER(KUICActivityIndicatorView) {}

PLATFORM_RUNTIME_REGISTER(KUICActionItem) {
    c.classMethod<&KUICActionItem::actionItemWithImageTitleTargetAction>("actionItemWithImage:title:target:action:");
    c.property<&KUICActionItem::title, &KUICActionItem::setTitle>("title");
    c.property<&KUICActionItem::image>("image");
    c.property<&KUICActionItem::target, &KUICActionItem::setTarget>("target");
    c.property<&KUICActionItem::action, &KUICActionItem::setAction>("action");
    c.property<&KUICActionItem::itemType, &KUICActionItem::setItemType>("itemType");
    c.property<&KUICActionItem::tag, &KUICActionItem::setTag>("tag");
}

std::shared_ptr<KUICActionItem> KUICActionItem::actionItemWithImageTitleTargetAction(const std::shared_ptr<UIImage> &image,
                                                                                   const std::string &title,
                                                                                   const Id &target,
                                                                                   const std::string &action) {
    auto item = std::make_shared<KUICActionItem>();
    item->image_ = image;
    item->title_ = title;
    // The item does not keep its target alive; perform has to lock it again and copes with it
    // being gone.
    item->target_ = target;
    item->action_ = action;
    return item;
}

// Does nothing when the target has gone or no action was named. The locked Id keeps the target
// alive until the send returns.
void KUICActionItem::perform() {
    Id target = target_.lock();
    if (!target || action_.empty()) return;
    Sel sel = runtime::selector(action_);
    // The selector's argument count picks the form of the call: "reload" is sent bare, while
    // "reload:" gets this item as its argument.
    if (sel->argumentCount == 0) send<void>(target, sel);
    else send<void(Id)>(target, sel, shared_from_this());
}

PLATFORM_RUNTIME_REGISTER(KUICActionGroup) {
    c.classMethod<&KUICActionGroup::actionGroupWithActionItemsActionStyle>("actionGroupWithActionItems:actionStyle:");
    c.property<&KUICActionGroup::actionItems>("actionItems");
    c.property<&KUICActionGroup::actionStyle>("actionStyle");
    c.property<&KUICActionGroup::headerView, &KUICActionGroup::setHeaderView>("headerView");
}

std::shared_ptr<KUICActionGroup> KUICActionGroup::actionGroupWithActionItemsActionStyle(const Id &items, int64_t style) {
    auto g = std::make_shared<KUICActionGroup>();
    // Unpacked once into the group's own vector, which present and _selectItemTitled walk by index
    // or in order.
    g->items_ = objectsOf(items);
    g->style_ = style;
    return g;
}

PLATFORM_RUNTIME_REGISTER(KUICActionController) {
    c.method<&KUICActionController::initWithActionItems>("initWithActionItems:");
    c.method<&KUICActionController::initWithActionGroup>("initWithActionGroup:");
    c.property<&KUICActionController::delegate, &KUICActionController::setDelegate>("delegate");
    c.property<&KUICActionController::actionGroup>("actionGroup");
    c.method<&KUICActionController::present>("present");
    c.method<&KUICActionController::dismiss>("dismiss");
    c.property<&KUICActionController::isPresented>("presented", "isPresented");
    c.classMethod<&KUICActionController::_currentActionController>("_currentActionController");
    c.classMethod<&KUICActionController::dismissCurrentActionController>("dismissCurrentActionController");
    c.ivar<&KUICActionController::delegate_>("_delegate", "KUICActionControllerDelegate");
}

Id KUICActionController::initWithActionItems(const Id &items) {
    // Wraps the items in a group of style 0, the two-column menu, so the rest of the class deals
    // with groups only.
    group_ = KUICActionGroup::actionGroupWithActionItemsActionStyle(items, 0);
    return shared_from_this();
}

Id KUICActionController::initWithActionGroup(const std::shared_ptr<KUICActionGroup> &group) {
    // A null group becomes an empty one, because present and _selectItemTitled use group_ without
    // testing it.
    group_ = group ? group : std::make_shared<KUICActionGroup>();
    return shared_from_this();
}

void KUICActionController::present() {
    // The window doubles as the "already shown" mark, so a second present is a no-op until dismiss
    // clears it.
    if (window_) return;
    // Only one menu is up at a time. The other is dismissed before this one takes the slots, so
    // its delegate hears of the disappearance before this one's hears of the appearance.
    if (auto other = currentMenu().lock(); other && other.get() != this) other->dismiss();
    auto self = selfOf(this);
    CGRect screen = UIScreen::mainScreen()->bounds();
    window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, screen);
    // One below the alert level, so alert windows stay above the menu. It must also differ from
    // the normal level, which dismiss uses to find the window to make key again.
    window_->setWindowLevel(UIWindowLevelAlert - 1);
    window_->setBackgroundColor(UIColor::colorWithWhiteAlpha(0, 0.9f));
    CGFloat y = 8;
    // The header keeps its own size, is centred across the screen and pushes the items down: one
    // 40 points high moves y from 8 to 8 + 40 + 6 = 54.
    if (auto header = group_->headerView()) {
        CGRect f = header->frame();
        f.origin = {(screen.size.width - f.size.width) / 2, y};
        header->setFrame(f);
        window_->addSubview(header);
        y += f.size.height + 6;
    }
    // A menu (style 0) shows its items two to a row, each a round button
    // with its title below; a sheet (style 2) one to a row, the width of the
    // screen. Either way every title has the room to be read.
    const bool sheet = group_->actionStyle() == 2;
    const size_t n = group_->items_.size(), columns = sheet ? 1 : 2;
    // A menu row is 36 + 2 + 30 + 4 = 72 points: disc, gap, title, and space before the next row.
    // Buttons are made 4 shorter than their row, so 68 in a menu and 30 in a sheet.
    const CGFloat disc = 36, titleHeight = 30, rowHeight = sheet ? 34 : disc + 2 + titleHeight + 4;
    const CGFloat cell = screen.size.width / columns;
    // Integer division rounded up: 5 items in 2 columns give 6 / 2 = 3 rows, and no items give 1 /
    // 2 = 0.
    const CGFloat rows = static_cast<CGFloat>((n + columns - 1) / columns);
    // Centres the rows down the screen but never starts them above y, which would cover the
    // header. On a screen 224 high, 2 menu rows start at (224 - 144) / 2 = 40; 3 rows would start
    // at 4, so y stays at 8.
    y = std::max(y, std::floor((screen.size.height - rows * rowHeight) / 2));
    for (size_t i = 0; i < n; ++i) {
        auto item = runtime::cast<KUICActionItem>(group_->items_[i]);
        // An object that is not an item leaves its place empty. Position and tag both come from i,
        // so the tags of later buttons still match their indexes in items_.
        if (!item) continue;
        auto button = UIButton::buttonWithType(UIButtonTypeCustom);
        // A lone item on the last row of a menu sits in the middle.
        const bool alone = !sheet && i + 1 == n && n % 2 == 1;
        // With a screen 184 wide a cell is 92, so the columns start at 0 and 92 and a lone last
        // item at 46.
        const CGFloat x = alone ? (screen.size.width - cell) / 2 : static_cast<CGFloat>(i % columns) * cell;
        // The division is done on integers, before the cast, so items 0 and 1 of a menu share row
        // 0 and items 2 and 3 share row 1.
        const CGFloat top = y + static_cast<CGFloat>(i / columns) * rowHeight;
        if (sheet) {
            button->setImageForState(item->image(), UIControlStateNormal);
            button->setTitleForState(item->title(), UIControlStateNormal);
            button->titleLabel()->setFont(UIFont::systemFontOfSize(13));
            button->setFrame(CGRectMake(x + 4, top, cell - 8, rowHeight - 4));
            button->layer()->setCornerRadius(6);
            button->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.2f, 1));
        } else {
            button->setFrame(CGRectMake(x, top, cell, rowHeight - 4));
            // In a menu the title is drawn by a separate label and the button is given no title,
            // so its spoken name is set here.
            button->setAccessibilityLabel(item->title());
            auto round = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel,
                                      CGRectMake((cell - disc) / 2, 0, disc, disc));
            round->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.2f, 1));
            round->layer()->setCornerRadius(disc / 2);
            // The disc is only decoration; with interaction off it leaves touches to the button
            // that holds it.
            round->setUserInteractionEnabled(false);
            if (auto image = item->image()) {
                auto picture = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image);
                CGSize size = image->size();
                // The picture keeps its own size and is centred on whole points: one 21 wide sits
                // at floor(7.5) = 7. One larger than the disc gets a negative origin.
                picture->setFrame(CGRectMake(std::floor((disc - size.width) / 2), std::floor((disc - size.height) / 2),
                                             size.width, size.height));
                round->addSubview(picture);
            }
            button->addSubview(round);
            auto title = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel,
                                       CGRectMake(0, disc + 2, cell, titleHeight));
            title->setText(item->title());
            title->setFont(UIFont::systemFontOfSize(12));
            title->setTextColor(UIColor::whiteColor());
            title->setTextAlignment(QFTextAlignmentCenter);
            title->setNumberOfLines(2);
            button->addSubview(title);
        }
        // The button's action reaches the menu through a tag on the button.
        button->setTag(static_cast<int64_t>(i) + 1);
        button->addTargetActionForControlEvents(self, "_itemButtonPressed:", UIControlEventTouchUpInside);
        window_->addSubview(button);
    }
    window_->makeKeyAndVisible();
    // Both slots are filled before the delegate is told, so _currentActionController already
    // returns this menu inside actionControllerDidAppear:.
    currentMenu() = self;
    shownMenu() = self;
    Id d = delegate();
    if (responds(d, "actionControllerDidAppear:"_sel)) send<void(Id)>(d, "actionControllerDidAppear:"_sel, Id(self));
}

void KUICActionController::dismiss() {
    if (!window_) return;
    // Emptying shownMenu below may drop the last outside reference; this one keeps the object
    // alive until the delegate has been told.
    auto self = selfOf(this);
    window_->setHidden(true);
    // Cleared before the delegate hears, so a dismiss from its callback returns at once and a
    // present from it opens a new window.
    window_ = nullptr;
    // The slots are emptied only if they still name this menu, so another menu's entry is left
    // alone.
    if (currentMenu().lock() == self) currentMenu().reset();
    if (shownMenu() == self) shownMenu().reset();
    // The app's window is key again.
    for (auto &w : UIWindow::allWindows())
        if (!w->isHidden() && w->windowLevel() == UIWindowLevelNormal) w->makeKeyWindow();
    Id d = delegate();
    if (responds(d, "actionControllerDidDisappear:"_sel)) send<void(Id)>(d, "actionControllerDidDisappear:"_sel, Id(self));
}

Id KUICActionController::_currentActionController() { return currentMenu().lock(); }

namespace {
// The nested on and off settings of the orb gesture; the last one pushed is in force.
std::vector<bool> &orbStack() {
    static auto *s = new std::vector<bool>();  // main thread
    return *s;
}
}  // namespace

// The window is ignored: the setting holds for the whole process. Pushes nest, so after false and
// then true, one pop brings back false.
void KUICActionController::_pushActionControllerOrbGestureEnabledInWindow(bool enabled,
                                                                           const std::shared_ptr<UIWindow> &) {
    orbStack().push_back(enabled);
}

void KUICActionController::_popActionControllerOrbGestureEnabled() {
    // A pop with nothing pushed is ignored, since pop_back on an empty vector is undefined.
    if (!orbStack().empty()) orbStack().pop_back();
}

// With nothing pushed the gesture is enabled.
bool KUICActionController::_orbGestureEnabled() { return orbStack().empty() || orbStack().back(); }

void KUICActionController::dismissCurrentActionController() {
    if (auto c = currentMenu().lock()) c->dismiss();
}

// A delegate that implements actionController:willSelectActionItem: takes over the choice
// completely: the item's own action is then not sent. Without it the item performs its action.
void KUICActionController::select(const std::shared_ptr<KUICActionItem> &item) {
    auto self = selfOf(this);
    Id d = delegate();
    if (responds(d, "actionController:willSelectActionItem:"_sel))
        send<void(Id, Id)>(d, "actionController:willSelectActionItem:"_sel, Id(self), Id(item));
    else
        item->perform();
    // The delegate or the action may already have closed this menu, for instance by presenting
    // another. The window is then null, so this call does nothing and the new menu stays up.
    dismiss();
}

// Goes through select just as a tap does. If no title matches, it returns false and the menu stays
// open.
bool KUICActionController::_selectItemTitled(const std::string &title) {
    for (const Id &o : group_->items_)
        if (auto item = runtime::cast<KUICActionItem>(o); item && item->title() == title) {
            select(item);
            return true;
        }
    return false;
}

namespace {

void itemButtonPressed(QFObject *self, const Id &sender) {
    auto menu = runtime::cast<KUICActionController>(self->shared_from_this());
    auto button = runtime::cast<UIButton>(sender);
    if (!menu || !button) return;
    auto items = objectsOf(menu->actionGroup()->actionItems());
    // Tags count from 1, so that 0, a view's default tag, names no item. A tag of 0 gives -1,
    // which becomes a huge size_t and fails the bounds test below; one comparison thus covers both
    // ends.
    size_t index = static_cast<size_t>(button->tag() - 1);
    if (index < items.size())
        if (auto item = runtime::cast<KUICActionItem>(items[index])) menu->_selectItemTitled(item->title());
}

// A named function, not a lambda: clang 14 (the fuzz build) crashes on the
// method template inside a lambda that initialises a namespace constant.
bool installItemAction() {
    // Installs the free function under the selector that present gives its buttons. It takes the
    // receiver as a plain QFObject, hence the cast back to a menu at its start.
    runtime::replaceMethod(KUICActionController::runtimeClass(), "_itemButtonPressed:"_sel,
                           runtime::Implementation::ofInstanceMethod<&itemButtonPressed>());
    return true;
}
// Nothing reads the value; the initialiser is there for its effect, adding the method during
// static initialisation.
[[maybe_unused]] const bool kItemActionInstalled = installItemAction();

}  // namespace

// ---- the crown ----

PLATFORM_RUNTIME_REGISTER(KUICCrownInputSequencer) {
    c.property<&KUICCrownInputSequencer::delegate, &KUICCrownInputSequencer::setDelegate>("delegate");
    c.property<&KUICCrownInputSequencer::offset, &KUICCrownInputSequencer::setOffset>("offset");
    c.property<&KUICCrownInputSequencer::isIdle>("idle", "isIdle");
    c.property<&KUICCrownInputSequencer::screenSpaceMultiplier, &KUICCrownInputSequencer::setScreenSpaceMultiplier>(
        "screenSpaceMultiplier");
    c.property<&KUICCrownInputSequencer::isRunning>("running", "isRunning");
    c.method<&KUICCrownInputSequencer::start>("start");
    c.method<&KUICCrownInputSequencer::setStart>("setStart:");
    c.method<&KUICCrownInputSequencer::setEnd>("setEnd:");
    c.property<&KUICCrownInputSequencer::offsetPerRevolution, &KUICCrownInputSequencer::setOffsetPerRevolution>(
        "offsetPerRevolution");
    c.property<&KUICCrownInputSequencer::crownIndicatorMode, &KUICCrownInputSequencer::setCrownIndicatorMode>(
        "crownIndicatorMode");
    c.property<&KUICCrownInputSequencer::isCrownIndicatorVisible, &KUICCrownInputSequencer::setCrownIndicatorVisible>(
        "crownIndicatorVisible", "isCrownIndicatorVisible");
    c.method<&KUICCrownInputSequencer::stop>("stop");
    c.ivar<&KUICCrownInputSequencer::delegate_>("_delegate", "KUICCrownInputSequencerDelegate");
}

double KUICCrownInputSequencer::bounded(double o) const {
    // A start past the end (or NaN bounds) holds nothing back.
    if (!(start_ <= end_)) return o;
    // std::clamp needs the low bound not to exceed the high one, which the test above ensures.
    // With bounds 0 and 10, an offset of 12.5 becomes 10.
    return std::clamp(o, start_, end_);
}

// Handles one step of the crown: moves the offset, updates the velocity, tells the delegate, then
// restarts the wait that ends the turn.
void KUICCrownInputSequencer::_rotate(double delta) {
    auto self = shared_from_this();
    Id d = delegate();
    // If an offset per revolution is set, delta counts as a share of a full turn: a quarter turn
    // with perRevolution_ at 8 moves 2. Otherwise delta is just scaled, so 10 with a multiplier of
    // 0.5 moves 5.
    double step = perRevolution_ > 0 ? delta / kKUICCrownPointsPerRevolution * perRevolution_ : delta * multiplier_;
    // The sum is bounded, not the step, so turning past an end stores nothing up and turning back
    // takes effect at once.
    offset_ = bounded(offset_ + step);
    // Turns a second, eased over the steps since the crown started.
    const auto now = dispatch::monotonicNow();
    // Zero for the first step and for one that leaves idle, so the pause before a turn is not
    // counted as slow turning.
    const double seconds = lastStep_ && !idle_ ? std::chrono::duration<double>(now - *lastStep_).count() : 0;
    const double turns = delta / kKUICCrownPointsPerRevolution;
    // With no interval to measure, one frame of 1/60 second is assumed: a tenth of a turn then
    // gives 6 turns a second. Measured intervals count as at least a millisecond, so steps that
    // arrive almost together do not blow up the speed.
    const double instant = seconds > 0 ? turns / std::max(seconds, 0.001) : turns / (1.0 / 60);
    // The first step's speed is taken whole, later ones are averaged with the running value: 6
    // followed by an instant 2 gives 4.
    velocity_ = idle_ ? instant : 0.5 * velocity_ + 0.5 * instant;
    lastStep_ = now;
    if (responds(d, "crownInputSequencerOffsetDidChange:"_sel)) send<void(Id)>(d, "crownInputSequencerOffsetDidChange:"_sel, self);
    if (responds(d, "crownInputSequencerVelocityDidChange:"_sel)) send<void(Id)>(d, "crownInputSequencerVelocityDidChange:"_sel, self);
    // On the first step of a turn the offset and velocity messages go out while idle_ is still
    // true; the idle message follows once it is false.
    if (idle_) {
        idle_ = false;
        if (responds(d, "crownInputSequencerIdleDidChange:"_sel)) send<void(Id)>(d, "crownInputSequencerIdleDidChange:"_sel, self);
    }
    // Each step outdates the waits queued before it. With steps at 0, 100 and 200 ms, the checks
    // at 250 and 350 ms see an old generation and return, and the one at 450 ms ends the turn.
    uint64_t generation = ++generation_;
    // Held weakly, so a pending check does not keep the sequencer alive.
    std::weak_ptr<KUICCrownInputSequencer> weak = selfOf(this);
    dispatch::Queue::main()->after(std::chrono::milliseconds(250), [weak, generation] {
        auto s = weak.lock();
        if (!s || s->generation_ != generation || s->idle_) return;
        // State is settled before the delegate is told, so its callbacks see an idle crown with
        // zero velocity.
        s->idle_ = true;
        s->velocity_ = 0;
        Id d = s->delegate();
        if (responds(d, "crownInputSequencerIdleDidChange:"_sel)) send<void(Id)>(d, "crownInputSequencerIdleDidChange:"_sel, Id(s));
        if (responds(d, "crownInputSequencerDidEndDecelerating:"_sel))
            send<void(Id)>(d, "crownInputSequencerDidEndDecelerating:"_sel, Id(s));
    });
}

// ---- the side-by-side pair ----

PLATFORM_RUNTIME_REGISTER(KUICSideBySideButtonsView) {
    c.method<&KUICSideBySideButtonsView::initWithFrameControlEventsStyle>("initWithFrame:controlEvents:style:");
    c.method<&KUICSideBySideButtonsView::initWithFrame>("initWithFrame:");
    c.property<&KUICSideBySideButtonsView::primaryButton>("primaryButton");
    c.property<&KUICSideBySideButtonsView::secondaryButton>("secondaryButton");
    c.method<&KUICSideBySideButtonsView::setPrimaryButtonTitle>("setPrimaryButtonTitle:");
    c.method<&KUICSideBySideButtonsView::setSecondaryButtonTitle>("setSecondaryButtonTitle:");
    c.method<&KUICSideBySideButtonsView::setPrimaryButtonColor>("setPrimaryButtonColor:");
    c.method<&KUICSideBySideButtonsView::setSecondaryButtonColor>("setSecondaryButtonColor:");
    c.method<&KUICSideBySideButtonsView::setPrimaryButtonEnabled>("setPrimaryButtonEnabled:");
    c.method<&KUICSideBySideButtonsView::setSecondaryButtonEnabled>("setSecondaryButtonEnabled:");
    c.method<&KUICSideBySideButtonsView::viewIsButtonSubview>("viewIsButtonSubview:");
    c.method<&KUICSideBySideButtonsView::layoutSubviews>("layoutSubviews");
    c.method<&KUICSideBySideButtonsView::_primaryPressed>("_primaryPressed:");
    c.method<&KUICSideBySideButtonsView::_secondaryPressed>("_secondaryPressed:");
}

CGFloat KUICSideBySideButtonsView::defaultHeight() { return deviceVariant() == 0 ? 46 : 52; }

Id KUICSideBySideButtonsView::initWithFrameControlEventsStyle(CGRect frame, uint64_t events, int64_t style) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    style_ = style;
    // If either side is zero or negative, both are replaced by the screen's width and the default
    // height; the origin is kept. A frame 100 wide and 0 high therefore does not keep its 100.
    if (frame.size.width <= 0 || frame.size.height <= 0)
        setFrame({frame.origin, {UIScreen::mainScreen()->bounds().size.width, defaultHeight()}});
    auto button = [&](const char *action, const std::shared_ptr<UIColor> &color) {
        auto b = UIButton::buttonWithType(UIButtonTypeCustom);
        b->setBackgroundColor(color);
        b->layer()->setCornerRadius(9);
        b->setTitleColorForState(UIColor::whiteColor(), UIControlStateNormal);
        // Passing 0 for the events means touch up inside.
        b->addTargetActionForControlEvents(self, action, events ? events : UIControlEventTouchUpInside);
        addSubview(b);
        return b;
    };
    secondary_ = button("_secondaryPressed:", UIColor::colorWithWhiteAlpha(0.2f, 1));
    primary_ = button("_primaryPressed:", UIColor::systemGreenColor());
    // The buttons are made without frames, after the view got its own, so a layout pass is needed
    // to place them.
    setNeedsLayout();
    return self;
}

// Secondary on the left, primary on the right, 4 points apart: at a width of 184 each is 90 wide
// and the primary starts at 94. Both buttons must exist by now, as the init above ensures; the
// title, colour and enabled setters rely on the same.
void KUICSideBySideButtonsView::layoutSubviews() {
    CGRect b = bounds();
    CGFloat gap = 4, half = (b.size.width - gap) / 2;
    secondary_->setFrame({{0, 0}, {half, b.size.height}});
    primary_->setFrame({{half + gap, 0}, {half, b.size.height}});
}

void KUICSideBySideButtonsView::setPrimaryButtonTitle(const std::string &t) {
    primary_->setTitleForState(t, UIControlStateNormal);
}
void KUICSideBySideButtonsView::setSecondaryButtonTitle(const std::string &t) {
    secondary_->setTitleForState(t, UIControlStateNormal);
}
void KUICSideBySideButtonsView::setPrimaryButtonColor(const std::shared_ptr<UIColor> &c) {
    primary_->setBackgroundColor(c);
}
void KUICSideBySideButtonsView::setSecondaryButtonColor(const std::shared_ptr<UIColor> &c) {
    secondary_->setBackgroundColor(c);
}
void KUICSideBySideButtonsView::setPrimaryButtonEnabled(bool e) { primary_->setEnabled(e); }
void KUICSideBySideButtonsView::setSecondaryButtonEnabled(bool e) { secondary_->setEnabled(e); }

// True for either button itself as well as for views inside them; a null view gives false.
bool KUICSideBySideButtonsView::viewIsButtonSubview(const std::shared_ptr<UIView> &view) const {
    return view && (view == primary_ || view == secondary_ || view->isDescendantOfView(primary_) ||
                    view->isDescendantOfView(secondary_));
}

void KUICSideBySideButtonsView::_primaryPressed(const Id &) {
    // The callback is optional; with none set, a press does nothing.
    if (primaryAction_) primaryAction_();
}
void KUICSideBySideButtonsView::_secondaryPressed(const Id &) {
    if (secondaryAction_) secondaryAction_();
}

PLATFORM_RUNTIME_REGISTER(KUICResources) {
    c.classMethod<&KUICResources::imageNamedInBundleShouldCacheUseDeviceVariant>(
        "imageNamed:inBundle:shouldCache:useDeviceVariant:");
}

// The bundle and the caching flag are accepted but play no part in the lookup. With variant set,
// "play" is tried first as "play-compact" (device variant 0) or "play-regular" (any other), and
// plain "play" is the fallback.
std::shared_ptr<UIImage> KUICResources::imageNamedInBundleShouldCacheUseDeviceVariant(const std::string &name, const Id &,
                                                                                     bool, bool variant) {
    if (variant)
        if (auto image = UIImage::imageNamed(name + (deviceVariant() == 0 ? "-compact" : "-regular"))) return image;
    return UIImage::imageNamed(name);
}


// ---- alerts ----

PLATFORM_RUNTIME_REGISTER(KUICAlertAction) {
    c.classMethod<&KUICAlertAction::actionWithTitleStyleHandler>("actionWithTitle:style:handler:");
    c.property<&KUICAlertAction::title>("title");
    c.property<&KUICAlertAction::style>("style");
}

std::shared_ptr<KUICAlertAction> KUICAlertAction::actionWithTitleStyleHandler(const std::string &title, int64_t style,
                                                                              const std::function<void()> &handler) {
    auto a = std::make_shared<KUICAlertAction>();
    a->title_ = title;
    a->style_ = style;
    a->handler_ = handler;
    return a;
}

PLATFORM_RUNTIME_REGISTER(KUICActionSheetItem) {
    c.classMethod<&KUICActionSheetItem::actionWithTitleStyleActionHandler>("actionWithTitle:style:actionHandler:");
    c.property<&KUICActionSheetItem::title>("title");
    c.property<&KUICActionSheetItem::style>("style");
}

std::shared_ptr<KUICActionSheetItem> KUICActionSheetItem::actionWithTitleStyleActionHandler(const std::string &title,
                                                                                           int64_t style,
                                                                                           const std::function<void()> &handler) {
    auto item = std::make_shared<KUICActionSheetItem>();
    item->title_ = title;
    item->style_ = style;
    item->handler_ = handler;
    return item;
}

PLATFORM_RUNTIME_REGISTER(KUICAlertSheetController) {
    c.classMethod<&KUICAlertSheetController::alertSheetControllerWithActionsMessageStyle>(
        "alertSheetControllerWithActions:message:style:");
    c.property<&KUICAlertSheetController::delegate, &KUICAlertSheetController::setDelegate>("delegate");
    c.property<&KUICAlertSheetController::style>("style");
}

std::shared_ptr<KUICAlertSheetController> KUICAlertSheetController::alertSheetControllerWithActionsMessageStyle(
    const Id &actions, const std::string &message, int64_t style) {
    auto sheet = make<KUICAlertSheetController>(KUICAlertSheetController::runtimeClass(), "init"_sel);
    if (!sheet) return nullptr;
    sheet->message_ = message;
    sheet->sheetStyle_ = style;
    // Sheet items are turned into alert actions, so layout and taps handle one kind only. Other
    // objects are skipped, and the index reported later counts the actions kept: if the second of
    // three entries is skipped, the third has index 1.
    for (const Id &a : objectsOf(actions))
        if (auto item = runtime::cast<KUICActionSheetItem>(a))
            sheet->addAction(KUICAlertAction::actionWithTitleStyleHandler(item->title(), item->style(), item->actionHandler()));
    return sheet;
}

PLATFORM_RUNTIME_REGISTER(KUICAlertController) {
    c.classMethod<&KUICAlertController::alertControllerWithTitleMessage>("alertControllerWithTitle:message:");
    c.property<&KUICAlertController::message>("message");
    c.method<&KUICAlertController::addAction>("addAction:");
    c.property<&KUICAlertController::actions>("actions");
    c.method<&KUICAlertController::loadView>("loadView");
    c.method<&KUICAlertController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&KUICAlertController::_buttonTapped>("_buttonTapped:");
}

std::shared_ptr<KUICAlertController> KUICAlertController::alertControllerWithTitleMessage(const std::string &title,
                                                                                        const std::string &message) {
    auto alert = make<KUICAlertController>(KUICAlertController::runtimeClass(), "init"_sel);
    if (!alert) return nullptr;
    alert->setTitle(title);
    alert->message_ = message;
    return alert;
}

// Null actions are dropped, as loadView and _buttonTapped use the entries without testing them.
// Actions should be added before the view loads, because that is when their buttons are made.
void KUICAlertController::addAction(const std::shared_ptr<KUICAlertAction> &action) {
    if (action) actions_.push_back(action);
}

// Built afresh on each call, so changing the returned array does not change the alert's own list.
Id KUICAlertController::actions() const { return arrayOf(std::vector<Id>(actions_.begin(), actions_.end())); }

void KUICAlertController::loadView() {
    auto self = selfOf(this);
    auto v = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    v->setBackgroundColor(UIColor::blackColor());
    auto label = [&](const std::string &text, std::shared_ptr<UIFont> font, std::shared_ptr<UIColor> color) {
        // Labels and buttons get no real frame here; viewWillLayoutSubviews places them once the
        // view's size is known.
        auto l = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
        l->setText(text);
        l->setFont(std::move(font));
        l->setTextColor(std::move(color));
        l->setTextAlignment(QFTextAlignmentCenter);
        // Zero means no limit on lines, so long text wraps and the layout gives it the height it
        // needs.
        l->setNumberOfLines(0);
        v->addSubview(l);
        return l;
    };
    titleLabel_ = label(title(), UIFont::systemFontOfSizeWeight(16, UIFontWeightSemibold), UIColor::whiteColor());
    messageLabel_ = label(message_, UIFont::systemFontOfSize(14), UIColor::lightGrayColor());
    // Drops the buttons of an earlier load, which would otherwise be laid out along with the new
    // ones.
    buttons_.clear();
    for (size_t i = 0; i < actions_.size(); ++i) {
        auto b = UIButton::buttonWithType(UIButtonTypeCustom);
        b->setTitleForState(actions_[i]->title(), UIControlStateNormal);
        b->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.2f, 1));
        b->layer()->setCornerRadius(8);
        b->setTag(static_cast<int64_t>(i) + 1);
        b->addTargetActionForControlEvents(self, "_buttonTapped:", UIControlEventTouchUpInside);
        v->addSubview(b);
        buttons_.push_back(b);
    }
    setView(v);
}

void KUICAlertController::viewWillLayoutSubviews() {
    CGRect b = view()->bounds();
    CGFloat w = b.size.width - 16, y = 12;
    for (auto &l : {titleLabel_, messageLabel_}) {
        if (!l) continue;
        // The width is fixed and the label answers with the height its text needs there; the next
        // label starts 6 points below.
        CGFloat h = l->sizeThatFits(CGSizeMake(w, 0)).height;
        l->setFrame(CGRectMake(8, y, w, h));
        y += h + 6;
    }
    CGFloat by = b.size.height - 8;
    // Stacked from the bottom up in reverse, so the first action ends on top. In a view 224 high
    // with two buttons, the last is at 216 - 36 = 180 and the first at 180 - 6 - 36 = 138.
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) {
        by -= 36;
        (*it)->setFrame(CGRectMake(8, by, w, 36));
        by -= 6;
    }
}

void KUICAlertController::_buttonTapped(const Id &sender) {
    auto button = runtime::cast<UIView>(sender);
    if (!button) return;
    // Undoes the + 1 of loadView; a tag of 0 wraps to a huge index and is turned away by the next
    // test.
    size_t i = static_cast<size_t>(button->tag() - 1);
    if (i >= actions_.size()) return;
    auto handler = actions_[i]->handler();
    // For a sheet with a delegate the handler is wrapped: the action's own handler runs first,
    // then the delegate gets the index as item i of section 0.
    if (auto sheet = runtime::cast<KUICAlertSheetController>(shared_from_this()); sheet && sheet->delegate()) {
        // Weak references, so the wrapped handler keeps neither sheet nor delegate alive; a
        // delegate gone by then is simply not told.
        std::weak_ptr<QFObject> weakSheet = sheet, weakDelegate = sheet->delegate();
        handler = [handler, weakSheet, weakDelegate, i] {
            if (handler) handler();
            Id d = weakDelegate.lock(), sheet = weakSheet.lock();
            if (d && runtime::respondsToSelector(d, "actionSheetController:didDismissWithActionAtIndexPath:"_sel))
                send<void(Id, Id)>(d, "actionSheetController:didDismissWithActionAtIndexPath:"_sel, sheet,
                                   Id(std::make_shared<QFIndexPath>(0, static_cast<int64_t>(i))));
        };
    }
    // With a presenter, the handler goes along as the dismissal's completion instead of being
    // called here. Without one there is nothing to dismiss, so it runs at once, if there is one.
    auto presenter = runtime::cast<UIViewController>(presentingViewController());
    if (presenter) presenter->dismissViewControllerAnimatedCompletion(true, handler);
    else if (handler) handler();
}

}  // namespace platform::ui
