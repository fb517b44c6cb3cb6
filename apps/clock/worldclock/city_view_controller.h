#pragma once
// The city detail: one full page per city in a vertical paged tile
// scroller, under a fixed overlay that holds what the user reads (the
// world map, the four vignette slots the tiles place their texts in, and
// the sun captions). Reloads of the city list keep the viewed city in view.

#include <memory>
#include <string>
#include <vector>

#include "apps/clock/worldclock/city_detail_tile.h"
#include "apps/clock/worldclock/city_list_manager.h"
#include "apps/clock/worldclock/colors.h"
#include "apps/clock/worldclock/world_map.h"
#include "platform/complication/complication.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

class WorldClockCityContainerView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(WorldClockCityContainerView, UIView)
    Id initWithFrame(CGRect frame);
    // Slots 0 to 3: city names, big times, sunrise times, sunset times.
    Id vignettes() const;
    const std::vector<std::shared_ptr<KUICVignetteView>> &vignetteList() const { return _vignettes; }
    void addSubviewAtVignetteSlot(const std::shared_ptr<UIView> &view, uint64_t slot);

  private:
    std::vector<std::shared_ptr<KUICVignetteView>> _vignettes;
};

class WorldClockCityViewController : public UIViewController,
                                     public TTASnapshotPreparation,
                                     public TWCCityListManagerClientProtocol {
  public:
    PLATFORM_RUNTIME_CLASS(WorldClockCityViewController, UIViewController)
    ~WorldClockCityViewController() override;
    Id initWithCity(const std::shared_ptr<WorldClockCity> &city);
    // Null past the end of the list.
    Id initWithCityAtIndex(uint64_t index);
    void loadView();
    void viewDidLoad();
    void viewDidAppear(bool animated);

    // The scroller's data source and delegate.
    int64_t numberOfSectionsInTiledLayoutView(const Id &view);
    Id tiledLayoutViewTitleForSection(const Id &view, int64_t section);
    int64_t tiledLayoutViewNumberOfTilesInSection(const Id &view, int64_t section);
    Id tiledLayoutViewTileAtIndexPath(const Id &view, const Id &indexPath);
    CGSize tiledLayoutViewSizeForTilesInSection(const Id &view, int64_t section);
    UIEdgeInsets tiledLayoutViewInsetsForSection(const Id &view, int64_t section);
    UIEdgeInsets tiledLayoutViewInsetsForTilesInSection(const Id &view, int64_t section);
    void tiledLayoutViewTappedCellAtIndexPath(const Id &view, const Id &indexPath);
    void tiledLayoutViewWillBeginUpdates(const Id &view);
    void tiledLayoutViewDidEndUpdates(const Id &view);
    void scrollViewDidScroll(const Id &scrollView);
    void scrollViewDidEndDecelerating(const Id &scrollView);

    std::shared_ptr<TWCCityDetailProjectionTile> _getViewedTile() const;
    std::shared_ptr<WorldClockCity> _getViewedCity() const;
    void _scrollToCityAnimated(const std::shared_ptr<WorldClockCity> &city, bool animated);
    std::shared_ptr<platform::complication::DSTUITimeLabel> _newTimeLabel() const;
    std::shared_ptr<platform::complication::DSTUITimeLabel> _newPausedTimeLabel() const;
    // The page position: the pair of cities around it drives the titles,
    // the sun captions' cross-fade and the slots' edge fading.
    void _reloadFractionalIndex();
    // The pair read again when its cities' day texts or sun changed.
    void _reloadPairIfChanged();
    void viewDidLayoutSubviews();

    void citiesDidHandleTimeUpdate() override;
    void citiesDidHandleSignificantTimeChange() override;
    void citiesDidHandleLocaleChange() override;
    void citiesReloadedDidMutateIsEmpty(bool mutated, bool isEmpty) override;

    void _backgrounded(const Id &notification);
    void _foregrounded(const Id &notification);
    void _handleLocaleChange(const Id &notification);
    void prepareForSnapshot() override;
    void undoSnapshotPreparation() override;

    std::shared_ptr<KUICTiledLayoutView> layoutView() const { return _layoutView; }
    std::shared_ptr<WorldClockCityContainerView> containerView() const { return _containerView; }
    std::shared_ptr<TTAWorldMap> map() const { return _map; }
    std::shared_ptr<UILabel> sunrise() const { return _sunrise; }
    std::shared_ptr<UILabel> sunset() const { return _sunset; }
    std::shared_ptr<UILabel> sunUpAllDay() const { return _sunUpAllDay; }
    std::shared_ptr<UILabel> sunDownAllDay() const { return _sunDownAllDay; }
    std::shared_ptr<UIImageView> sunriseImage() const { return _sunriseImage; }
    std::shared_ptr<UIImageView> sunsetImage() const { return _sunsetImage; }
    bool checkedNeedSunImages() const { return _checkedNeedSunImages; }
    void setCheckedNeedSunImages(bool c) { _checkedNeedSunImages = c; }
    float maxSunTimeWidth() const { return _maxSunTimeWidth; }
    std::shared_ptr<WorldClockCity> pinnedCity() const { return _pinnedCity; }
    void setPinnedCity(const std::shared_ptr<WorldClockCity> &c) { _pinnedCity = c; }
    std::shared_ptr<KUICStatusBarCubicTitleView> titleView() const { return _titleView; }
    float fractionalIndex() const { return _fractionalIndex; }
    void setFractionalIndex(float x);
    uint32_t _sunSchemeAt(size_t i) const { return i < 2 ? _sunSchemes[i] : 0; }
    const std::string &_dayTitleAt(size_t i) const { return _dayTitles[i < 2 ? i : 0]; }

  private:
    uint32_t _sunSchemes[2] = {0, 0};
    std::string _dayTitles[2];
    bool _preparedForSnapshot = false;
    bool _checkedNeedSunImages = false;
    std::shared_ptr<KUICTiledLayoutView> _layoutView;
    std::shared_ptr<WorldClockCityContainerView> _containerView;
    std::shared_ptr<TTAWorldMap> _map;
    std::shared_ptr<UILabel> _sunrise;
    std::shared_ptr<UIImageView> _sunriseImage;
    std::shared_ptr<UILabel> _sunset;
    std::shared_ptr<UIImageView> _sunsetImage;
    std::shared_ptr<UILabel> _sunUpAllDay;
    std::shared_ptr<UILabel> _sunDownAllDay;
    float _maxSunTimeWidth = 0;
    std::shared_ptr<WorldClockCity> _pinnedCity;
    std::shared_ptr<KUICStatusBarCubicTitleView> _titleView;
    float _fractionalIndex = 0;
    // The vignettes follow the page position on the next turn of the main
    // queue: one update queued at a time, showing the latest position.
    bool _vignetteUpdateQueued = false;
    bool _vignettesAtRest = true;
    bool _registered = false;
};

}  // namespace apps
