#pragma once
// The base of the setup screens that are scrolling lists: a full-screen
// wrist table in a white container, which takes the crown while shown and
// scrolls from a drag anywhere on the screen; section headers and footers
// in the framework's look. Subclasses answer the table's questions.

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Id;

class WelkoTableViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WelkoTableViewController, platform::ui::UIViewController)
    Id init();
    void loadView();
    // Where subclasses register their cells; the base registers none.
    void configureTableView(const Id &) {}
    void viewDidLayoutSubviews();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    Id contentScrollView() const { return tableView_; }
    std::shared_ptr<platform::ui::KUICTableView> tableView() const { return tableView_; }
    std::shared_ptr<platform::ui::UIView> containerView() const { return containerView_; }

    // Table defaults.
    int64_t numberOfSectionsInTableView(const Id &) { return 0; }
    int64_t tableViewNumberOfRowsInSection(const Id &, int64_t) { return 0; }
    Id tableViewCellForRowAtIndexPath(const Id &, const Id &) { return nullptr; }
    bool tableViewShouldDrawTopSeparatorForSection(const Id &, int64_t section) { return section != 0; }
    bool tableViewCanEditRowAtIndexPath(const Id &, const Id &) { return false; }
    // A header view always (empty text for no title); a footer view only for a title.
    Id tableViewViewForHeaderInSection(const Id &table, int64_t section);
    Id tableViewViewForFooterInSection(const Id &table, int64_t section);

  protected:
    std::shared_ptr<platform::ui::KUICTableHeaderFooterView> headerFooterView(const Id &table, const std::string &text,
                                                                             bool header);
    std::shared_ptr<platform::ui::UIView> containerView_;
    std::shared_ptr<platform::ui::KUICTableView> tableView_;
};

}  // namespace companion
