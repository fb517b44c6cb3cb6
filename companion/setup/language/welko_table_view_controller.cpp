#include "companion/setup/language/welko_table_view_controller.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using runtime::respondsToSelector;
using runtime::send;

PLATFORM_RUNTIME_REGISTER(WelkoTableViewController) {
    c.method<&WelkoTableViewController::init>("init");
    c.method<&WelkoTableViewController::loadView>("loadView");
    c.method<&WelkoTableViewController::configureTableView>("configureTableView:");
    c.method<&WelkoTableViewController::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.method<&WelkoTableViewController::viewDidAppear>("viewDidAppear:");
    c.method<&WelkoTableViewController::viewWillDisappear>("viewWillDisappear:");
    c.method<&WelkoTableViewController::contentScrollView>("contentScrollView");
    c.method<&WelkoTableViewController::numberOfSectionsInTableView>("numberOfSectionsInTableView:");
    c.method<&WelkoTableViewController::tableViewNumberOfRowsInSection>("tableView:numberOfRowsInSection:");
    c.method<&WelkoTableViewController::tableViewCellForRowAtIndexPath>("tableView:cellForRowAtIndexPath:");
    c.method<&WelkoTableViewController::tableViewShouldDrawTopSeparatorForSection>("tableView:shouldDrawTopSeparatorForSection:");
    c.method<&WelkoTableViewController::tableViewCanEditRowAtIndexPath>("tableView:canEditRowAtIndexPath:");
    c.method<&WelkoTableViewController::tableViewViewForHeaderInSection>("tableView:viewForHeaderInSection:");
    c.method<&WelkoTableViewController::tableViewViewForFooterInSection>("tableView:viewForFooterInSection:");
}

Id WelkoTableViewController::init() {
    return runtime::sendSuper<Id()>(UIViewController::runtimeClass(), this, "init"_sel);
}

void WelkoTableViewController::loadView() {
    containerView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    containerView_->setBackgroundColor(UIColor::whiteColor());
    setView(containerView_);
    tableView_ = make<KUICTableView>(KUICTableView::runtimeClass(), "initWithFrame:style:"_sel, containerView_->bounds(), int64_t(1));
    send<void(Id)>(this, "configureTableView:"_sel, Id(tableView_));
    tableView_->setDataSource(shared_from_this());
    tableView_->setDelegate(shared_from_this());
    tableView_->setBackgroundColor(UIColor::clearColor());
    tableView_->setSeparatorStyle(0);
    tableView_->setClipsToBounds(false);
    // A drag anywhere on the screen scrolls the list.
    containerView_->addGestureRecognizer(tableView_->panGestureRecognizer());
    containerView_->addSubview(tableView_);
}

void WelkoTableViewController::viewDidLayoutSubviews() {
    if (tableView_ && containerView_) tableView_->setFrame(containerView_->bounds());
}

void WelkoTableViewController::viewDidAppear(bool) {
    if (!tableView_) return;
    tableView_->becomeFirstResponder();
    tableView_->layoutIfNeeded();
    if (tableView_->contentSize().height > tableView_->bounds().size.height) tableView_->flashScrollIndicators();
}

void WelkoTableViewController::viewWillDisappear(bool) {
    if (tableView_) tableView_->resignFirstResponder();
}

std::shared_ptr<KUICTableHeaderFooterView> WelkoTableViewController::headerFooterView(const Id &table, const std::string &text,
                                                                                      bool header) {
    auto view = make<KUICTableHeaderFooterView>(KUICTableHeaderFooterView::runtimeClass(), "initWithReuseIdentifier:"_sel,
                                                std::string(KUICTableHeaderFooterViewIdentifier));
    view->setSectionHeader(header);
    if (runtime::cast<KUICTableView>(table)) view->setTableView(table);
    view->setText(text);
    return view;
}

Id WelkoTableViewController::tableViewViewForHeaderInSection(const Id &table, int64_t section) {
    std::string title;
    if (respondsToSelector(shared_from_this(), "tableView:titleForHeaderInSection:"_sel))
        title = send<std::string(Id, int64_t)>(this, "tableView:titleForHeaderInSection:"_sel, table, section);
    return headerFooterView(table, title, true);
}

Id WelkoTableViewController::tableViewViewForFooterInSection(const Id &table, int64_t section) {
    std::string title;
    if (respondsToSelector(shared_from_this(), "tableView:titleForFooterInSection:"_sel))
        title = send<std::string(Id, int64_t)>(this, "tableView:titleForFooterInSection:"_sel, table, section);
    if (title.empty()) return nullptr;
    return headerFooterView(table, title, false);
}

}  // namespace companion
