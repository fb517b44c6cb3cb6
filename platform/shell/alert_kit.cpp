/*
 * Provides the parts of an alert: a table-backed action menu, a one-shot timer and a passcode
 * alert controller. The menu acts as its table's data source and delegate, builds rows from its
 * items plus an optional dismiss row, and reports a tap to its own delegate. The timer waits on a
 * dispatch queue and then messages its target. Registration ties selector names to the C++
 * methods, so those strings must stay in step with what senders use.
 */
#include "platform/shell/alert_kit.h"

#include <algorithm>
#include <chrono>

#include "platform/dispatch/clock.h"

namespace platform::shell {

using namespace runtime::literals;
using namespace platform::ui;
using runtime::send;

PLATFORM_RUNTIME_REGISTER(WUISBulletinActionMenuItem) {
    c.property<&WUISBulletinActionMenuItem::title>("title");
    c.property<&WUISBulletinActionMenuItem::target>("target");
    c.property<&WUISBulletinActionMenuItem::action>("action");
}

std::shared_ptr<WUISBulletinActionMenuItem> WUISBulletinActionMenuItem::itemWithTitleTargetAction(
    const std::string &title, const Id &target, const std::string &action) {
    auto item = std::make_shared<WUISBulletinActionMenuItem>();
    item->title_ = title;
    item->target_ = target;
    item->action_ = action;
    return item;
}

PLATFORM_RUNTIME_REGISTER(WUISBulletinActionMenu) {
    c.method<&WUISBulletinActionMenu::initWithActionItemsDismissItemDismissText>(
        "initWithActionItems:dismissItem:dismissText:");
    c.property<&WUISBulletinActionMenu::delegate, &WUISBulletinActionMenu::setDelegate>("delegate");
    c.property<&WUISBulletinActionMenu::tableView>("tableView");
    c.method<&WUISBulletinActionMenu::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&WUISBulletinActionMenu::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&WUISBulletinActionMenu::tableViewDidSelectRowAtIndexPath>("tableView:didSelectRowAtIndexPath:");
}

Id WUISBulletinActionMenu::initWithActionItemsDismissItemDismissText(const Id &items, bool dismissItem,
                                                                     const std::string &dismissText) {
    // Objects that aren't menu items are skipped, so row numbers follow the kept items and not
    // positions in the list passed in.
    for (const Id &o : objectsOf(items))
        if (auto item = runtime::cast<WUISBulletinActionMenuItem>(o)) items_.push_back(item);
    dismissItem_ = dismissItem;
    dismissText_ = dismissText.empty() ? std::string("Dismiss") : dismissText;
    return shared_from_this();
}

void WUISBulletinActionMenu::setActionItems(const Id &items) {
    items_.clear();
    for (const Id &o : objectsOf(items))
        if (auto item = runtime::cast<WUISBulletinActionMenuItem>(o)) items_.push_back(item);
    // Before the table exists there is nothing to refresh; tableView loads the current items when
    // it creates it.
    if (table_) table_->reloadData();
}

// Defines the row order for the count and the cells: items first, then the dismiss row. _selectRow
// relies on the same order, so a change here must be made there as well.
std::vector<std::string> WUISBulletinActionMenu::rowTitles() const {
    std::vector<std::string> out;
    for (const auto &i : items_) out.push_back(i->title());
    if (dismissItem_) out.push_back(dismissText_);
    return out;
}

// Built on first use. It needs shared_from_this, so the menu must already be owned by a shared_ptr
// when this is called.
std::shared_ptr<UITableView> WUISBulletinActionMenu::tableView() {
    if (!table_) {
        table_ = make<UITableView>(UITableView::runtimeClass(), "initWithFrame:"_sel,
                                   CGRectMake(0, 0, UIScreen::mainScreen()->bounds().size.width, 0));
        table_->setRowHeight(kRowHeight);
        table_->setScrollEnabled(false);
        table_->setDataSource(shared_from_this());
        table_->setDelegate(shared_from_this());
        // Comes after the data source is set, since that is where the rows are read from.
        table_->reloadData();
    }
    return table_;
}

int64_t WUISBulletinActionMenu::tableViewNumberOfRowsInSection(const Id &, int64_t) const {
    return static_cast<int64_t>(rowTitles().size());
}

Id WUISBulletinActionMenu::tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath) {
    auto t = runtime::cast<UITableView>(table);
    auto path = runtime::cast<QFIndexPath>(indexPath);
    if (!t || !path) return nullptr;
    auto cell = runtime::cast<UITableViewCell>(t->dequeueReusableCellWithIdentifier("item"));
    // The identifier must match the one dequeued above, or cells would never be reused.
    if (!cell) cell = make<UITableViewCell>(UITableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel,
                                            int64_t{0}, std::string("item"));
    const auto titles = rowTitles();
    const auto row = static_cast<size_t>(path->row());
    // The text is set on every pass because a reused cell still carries its old row's title. A row
    // past the end gets an empty title instead of reading outside the vector.
    cell->textLabel()->setText(row < titles.size() ? titles[row] : std::string());
    cell->textLabel()->setTextColor(UIColor::whiteColor());
    return cell;
}

void WUISBulletinActionMenu::tableViewDidSelectRowAtIndexPath(const Id &, const Id &indexPath) {
    if (auto path = runtime::cast<QFIndexPath>(indexPath)) _selectRow(path->row());
}

// Maps a row back to what it stands for. With three items and a dismiss row, rows 0 to 2 report an
// item, row 3 reports the dismissal and row 4 does nothing. The item's own target and action are
// not called here; acting on them is left to the delegate.
void WUISBulletinActionMenu::_selectRow(int64_t row) {
    Id d = delegate();
    // The sign is checked before the cast below, which would turn -1 into a huge index.
    if (row < 0 || !d) return;
    const auto r = static_cast<size_t>(row);
    if (r < items_.size()) {
        // Each delegate method is optional: one that the delegate doesn't respond to is skipped.
        if (runtime::respondsToSelector(d, "bulletinActionMenu:didSelectItem:"_sel))
            send<void(Id, Id)>(d, "bulletinActionMenu:didSelectItem:"_sel, shared_from_this(), Id(items_[r]));
    } else if (dismissItem_ && r == items_.size()) {
        if (runtime::respondsToSelector(d, "didDismissBulletinActionMenu:"_sel))
            send<void(Id)>(d, "didDismissBulletinActionMenu:"_sel, shared_from_this());
    }
}

PLATFORM_RUNTIME_REGISTER(WHLSPersistentTimer) {
    c.method<&WHLSPersistentTimer::initWithFireDateServiceIdentifierTargetSelectorUserInfo>(
        "initWithFireDate:serviceIdentifier:target:selector:userInfo:");
    c.property<&WHLSPersistentTimer::fireDate>("fireDate");
    c.property<&WHLSPersistentTimer::userVisible, &WHLSPersistentTimer::setUserVisible>("userVisible");
    c.property<&WHLSPersistentTimer::minimumEarlyFireProportion, &WHLSPersistentTimer::setMinimumEarlyFireProportion>(
        "minimumEarlyFireProportion");
    c.method<&WHLSPersistentTimer::invalidate>("invalidate");
    c.property<&WHLSPersistentTimer::isValid>("isValid");
}

Id WHLSPersistentTimer::initWithFireDateServiceIdentifierTargetSelectorUserInfo(const Id &fireDate,
                                                                               const std::string &serviceIdentifier,
                                                                               const Id &target,
                                                                               const std::string &selector,
                                                                               const Id &userInfo) {
    fireDate_ = fireDate;
    service_ = serviceIdentifier;
    target_ = target;
    selector_ = selector;
    userInfo_ = userInfo;
    return shared_from_this();
}

// Arms the timer at most once; a further call, a null queue or an invalidated timer is ignored.
// The fire date is read here, so the wait is fixed from this moment.
void WHLSPersistentTimer::scheduleInQueue(const std::shared_ptr<dispatch::Queue> &queue) {
    if (!queue || !valid_ || scheduled_) return;
    scheduled_ = true;
    auto date = runtime::cast<runtime::QFDate>(fireDate_);
    // A fire date that isn't a date object counts as 0, the reference date itself.
    const double at = date ? date->timeIntervalSinceReferenceDate() : 0;
    // A date 60 seconds ahead waits 60; one 40 seconds past gives -40, which is raised to 0 so
    // that it fires without delay.
    const double wait = std::max(0.0, at - dispatch::currentDateSinceReferenceDate());
    // The queued block holds the timer weakly, so scheduling doesn't keep it alive: if its owner
    // lets go before the fire date, nothing is sent.
    std::weak_ptr<WHLSPersistentTimer> weak = std::static_pointer_cast<WHLSPersistentTimer>(shared_from_this());
    // A fire date of ages from now must not wrap into the past.
    queue->after(dispatch::waitOfSeconds(wait), [weak] {
        auto self = weak.lock();
        if (!self || !self->valid_) return;
        // Cleared before the message goes out, so the target already sees the timer as no longer
        // valid when it is called.
        self->valid_ = false;
        // The target is held weakly too; if it has gone, the timer ends without a message.
        Id target = self->target_.lock();
        const auto sel = runtime::selector(self->selector_);
        if (target && runtime::respondsToSelector(target, sel)) send<void(Id)>(target, sel, Id(self));
    });
}

// Doesn't remove the queued block, which still runs at its time, finds valid_ false and returns.
// Nothing sets valid_ back, so an invalidated timer can't be scheduled again.
void WHLSPersistentTimer::invalidate() { valid_ = false; }

PLATFORM_RUNTIME_REGISTER(WUISPasscodeAlertViewController) {
    c.method<&WUISPasscodeAlertViewController::init>("init");
    c.method<&WUISPasscodeAlertViewController::loadView>("loadView");
}

Id WUISPasscodeAlertViewController::init() {
    // Goes through the parent's initializer with this class's fixed service name, so callers have
    // no name to supply.
    return runtime::sendSuper<Id(std::string)>(WUISAlertViewController::runtimeClass(), this, "initWithServiceName:"_sel,
                                               std::string(kServiceName));
}

// Created on first use and then kept, so content added before loadView runs is in the same view
// that loadView later installs.
std::shared_ptr<UIView> WUISPasscodeAlertViewController::contentView() {
    if (!content_) content_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    return content_;
}

void WUISPasscodeAlertViewController::loadView() {
    auto v = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    v->setBackgroundColor(UIColor::blackColor());
    // The content sits inside a separate black root view, so it can be changed without touching
    // the background.
    v->addSubview(contentView());
    setView(v);
}

void WUISPasscodeAlertViewController::_cancel() {
    // Without a delegate a cancel does nothing; the controller doesn't dismiss itself here.
    if (auto d = delegate())
        d->alertViewControllerDidCancel(std::static_pointer_cast<WUISPasscodeAlertViewController>(shared_from_this()));
}

}  // namespace platform::shell
