/*
 * Declares a controller with three roles: a view controller, a client of the city list manager and
 * a participant in snapshots. The last two arrive as virtual overrides, while the view and table
 * methods are plain members that the runtime reaches by selector. Four flags carry state between
 * these roles, chiefly to decide whether cells may be updated now and how new cells are set up.
 */
#pragma once
// The world clock's first screen: a row per city with its name, time, day
// and offset, refreshed in place each minute; an empty state without
// cities; a tap opens the city pager on that city.

#include <memory>

#include "apps/clock/worldclock/city_list_manager.h"
#include "apps/clock/worldclock/colors.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

class WorldClockListViewController : public UIViewController,
                                     public TTASnapshotPreparation,
                                     public TWCCityListManagerClientProtocol {
  public:
    PLATFORM_RUNTIME_CLASS(WorldClockListViewController, UIViewController)
    ~WorldClockListViewController() override;
    Id init();
    void viewDidLoad();
    void viewWillLayoutSubviews();
    void viewWillAppear(bool animated);
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    void didReceiveMemoryWarning();

    int64_t tableViewNumberOfRowsInSection(const Id &tableView, int64_t section);
    Id tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &tableView, const Id &indexPath);

    // Pushes without animation and returns false when there is no city or no navigation
    // controller.
    bool selectFirstCity();
    std::shared_ptr<KUICTableView> _testingTableView() const { return _tableView; }
    std::shared_ptr<KUICContentUnavailableView> _noContentViewForTesting() const { return _noContentView; }

    void prepareForSnapshot() override;
    void undoSnapshotPreparation() override;

    void citiesDidHandleTimeUpdate() override;
    void citiesDidHandleSignificantTimeChange() override;
    void citiesDidHandleLocaleChange() override;
    void citiesReloadedDidMutateIsEmpty(bool mutated, bool isEmpty) override;

    void _foregrounded(const Id &notification);
    void _reloadViews();
    bool _pushViewControllerForCityAtIndexAnimated(uint64_t index, bool animated);

  private:
    void _createNoContentView();
    void _ensureNoContentView();
    std::vector<std::shared_ptr<UITableViewCell>> visibleCells() const;
    // Null while the controller is outside a navigation stack; callers check it.
    std::shared_ptr<UINavigationController> navigation() const;

    std::shared_ptr<KUICTableView> _tableView;
    // Null until the empty state is first needed, and again after a memory warning frees it.
    std::shared_ptr<KUICContentUnavailableView> _noContentView;
    // While true, time updates leave the cells alone; the next _reloadViews call sets it afresh.
    bool _deferredViewReload = false;
    // While true, cells are prepared for the snapshot as they are dequeued.
    bool _preparedForSnapshot = false;
    bool _registered = false;
    // Limits the selection of the remembered city's row to the first appearance.
    bool _appearedOnce = false;
};

}  // namespace apps
