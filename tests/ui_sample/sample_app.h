#pragma once
// A small app on the toolkit, for tests only: a list of places on a wrist
// navigation stack; choosing one shows its detail with a switch and a
// button; a firm press on the list offers "Add Place".

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace sample {

using namespace platform::ui;

class SamplePlaceCell : public KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(SamplePlaceCell, KUICTableViewCell)
    Id initWithReuseIdentifier(const std::string &identifier);
    void layoutSubviews();
    std::shared_ptr<UILabel> nameLabel() const { return name_; }
    std::shared_ptr<UILabel> detailLabel() const { return detail_; }

  private:
    std::shared_ptr<UILabel> name_, detail_;
};

class SampleListController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(SampleListController, UIViewController)
    Id init();
    void loadView();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    int64_t tableViewNumberOfRowsInSection(const Id &table, int64_t section) const;
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    CGFloat tableViewHeightForRowAtIndexPath(const Id &table, const Id &indexPath) const;
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);
    bool canProvideActionController() const { return true; }
    Id actionController();
    void addPlace();
    std::shared_ptr<KUICTableView> tableView() const { return table_; }
    const std::vector<std::string> &places() const { return places_; }
    // The class rows are made of (a SamplePlaceCell or a subclass).
    static void setCellClass(Class *cls);

  private:
    std::shared_ptr<KUICTableView> table_;
    std::vector<std::string> places_;
};

class SampleDetailController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(SampleDetailController, UIViewController)
    Id initWithPlace(const std::string &place);
    void viewDidLoad();
    void viewWillLayoutSubviews();
    void toggled(const Id &sender);
    void done(const Id &sender);
    std::shared_ptr<UISwitch> alertSwitch() const { return switch_; }
    std::shared_ptr<UILabel> statusLabel() const { return status_; }

  private:
    std::string place_;
    std::shared_ptr<UILabel> title_, status_;
    std::shared_ptr<UISwitch> switch_;
    std::shared_ptr<UIButton> done_;
};

class SampleAppDelegate : public UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(SampleAppDelegate, UIResponder)
    Id init() { return shared_from_this(); }
    bool applicationDidFinishLaunchingWithOptions(const Id &application, const Id &options);
    bool applicationRunTestOptions(const Id &application, const std::string &name, const Id &options);
    std::shared_ptr<UIWindow> window() const { return window_; }
    std::shared_ptr<KUICNavigationController> navigation() const { return nav_; }

  private:
    std::shared_ptr<UIWindow> window_;
    std::shared_ptr<KUICNavigationController> nav_;
};

// Makes sure the classes are registered (the test binaries link them).
void registerSampleApp();

}  // namespace sample
