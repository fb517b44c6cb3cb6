#pragma once
// One city's page of the city detail. It draws only its background: its
// texts (name, big time, sunrise and sunset) live in the pager's overlay
// slots and its dot on the shared map, so the page in the middle shows its
// texts upright while a page moving away turns them about an axis behind
// the screen and fades them, like the faces of a drum.

#include <functional>
#include <memory>
#include <vector>

#include "apps/clock/worldclock/colors.h"
#include "apps/clock/worldclock/flat_city.h"
#include "apps/clock/worldclock/world_map.h"
#include "platform/complication/complication.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;
using platform::complication::DSTUITimeLabel;

class WorldClockCityContainerView;

// The texts' turn: about a horizontal axis depth points behind the layer,
// seen from 160 points away.
CATransform3D TWCCityDetailTiltTransform(float angle, float depth);

class TWCCityDetailProjectionTile : public KUICTileView,
                                    public platform::complication::DSTTimeFormatterObserver,
                                    public TTASnapshotPreparation {
  public:
    PLATFORM_RUNTIME_CLASS(TWCCityDetailProjectionTile, KUICTileView)
    ~TWCCityDetailProjectionTile() override;
    Id initWithFrame(CGRect frame);
    void _loadViews();
    std::shared_ptr<DSTUITimeLabel> _makeTimeLabel() const;
    std::shared_ptr<DSTUITimeLabel> _makePausedTimeLabel() const;
    std::shared_ptr<UILabel> _makeNoSunLabel() const;
    // Shrinks the big time to fit the width, or gives it back its size.
    void fitBigTime(CGFloat limit);
    std::shared_ptr<UILabel> _ensureSunriseNoTime();
    std::shared_ptr<UILabel> _ensureSunsetNoTime();

    std::shared_ptr<WorldClockCityContainerView> containerView() const { return _containerView.lock(); }
    void setContainerView(const std::shared_ptr<WorldClockCityContainerView> &v) { _containerView = v; }
    std::shared_ptr<TTAWorldMap> mapView() const { return _mapView.lock(); }
    void setMapView(const std::shared_ptr<TTAWorldMap> &m) { _mapView = m; }
    std::shared_ptr<WorldClockFlatCity> flatCity() const { return _flatCity; }
    void setFlatCity(const std::shared_ptr<WorldClockFlatCity> &c);
    void setBackgroundColorForState(const std::shared_ptr<UIColor> &color, uint64_t state);

    void timeFormatterTextDidChange(const Id &formatter) override;
    void _loadData();
    void willMoveToSuperview(const Id &superview);
    void layoutSubviews();
    void _layoutViewBySavingTransformWithLayoutBlock(const std::shared_ptr<UIView> &view,
                                                     const std::function<void()> &block);
    void setEasing(float easing);
    void prepareForSnapshot() override;
    void undoSnapshotPreparation() override;
    bool _isPreparedForSnapshot() const { return _preparedForSnapshot; }

    std::shared_ptr<UILabel> nameLabel() const { return _name; }
    std::shared_ptr<WorldClockMapLocationView> mapDot() const { return _mapDot; }
    std::shared_ptr<DSTUITimeLabel> timeLabel() const { return _time; }
    std::shared_ptr<DSTUITimeLabel> sunriseTime() const { return _sunriseTime; }
    std::shared_ptr<UILabel> sunriseNoTime() const { return _sunriseNoTime; }
    std::shared_ptr<DSTUITimeLabel> sunsetTime() const { return _sunsetTime; }
    std::shared_ptr<UILabel> sunsetNoTime() const { return _sunsetNoTime; }

  private:
    // Which of each sun row's labels shows, from the city's sun.
    void applySunRows();
    std::shared_ptr<UILabel> _name;
    std::shared_ptr<WorldClockMapLocationView> _mapDot;
    std::shared_ptr<DSTUITimeLabel> _time;
    std::shared_ptr<DSTUITimeLabel> _sunriseTime;
    std::shared_ptr<UILabel> _sunriseNoTime;
    std::shared_ptr<DSTUITimeLabel> _sunsetTime;
    std::shared_ptr<UILabel> _sunsetNoTime;
    // The turned texts' layers (a view keeps its layer for life), held so
    // that a scroll step takes no reference to each: the name's, the big
    // time's, and the sun rows' (times, then "--:--" labels once made).
    std::shared_ptr<CALayer> _nameLayer;
    std::shared_ptr<CALayer> _timeLayer;
    std::vector<std::shared_ptr<CALayer>> _sunLayers;
    bool _preparedForSnapshot = false;
    std::shared_ptr<WorldClockFlatCity> _flatCity;
    std::weak_ptr<WorldClockCityContainerView> _containerView;
    std::weak_ptr<TTAWorldMap> _mapView;
};

}  // namespace apps
