#pragma once
// A small world map: the app's equirectangular "WorldMap" image (twice as
// wide as high), a night mask darkening where the sun is down, its edge the
// day/night terminator redrawn as it moves a pixel column, and a location
// dot with an optional accessory view beside it.

#include <memory>
#include <vector>

#include "apps/clock/worldclock/flat_city.h"
#include "platform/runtime/key_value.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

// A coordinate's place on the map view's image (latitude scaled against
// half the width).
CGPoint TTAWorldMapPointForCoordinate(const std::shared_ptr<UIView> &mapView, double latitude, double longitude);
CGPoint TTAWorldMapPointForCoordinateInWidth(CGFloat width, double latitude, double longitude);

// The terminator at a fractional day of the year (1.0 at the start of
// 1 January, GMT): the sun's declination and the 361 projected points from
// longitude -180 to 180, rotated to start where the curve wraps.
struct TTAWorldMapTerminator {
    double declination = 0, hourAngle = 0;
    std::vector<CGPoint> points;
    size_t wrapIndex = 0;  // 0 when the curve does not wrap
};
TTAWorldMapTerminator TTAWorldMapTerminatorForDay(double dayOfYear, CGFloat width);
// The fractional day of the year of a date (seconds since the reference date).
double TTAWorldMapDayOfYear(double date);

class WorldClockMapLocationView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(WorldClockMapLocationView, UIView)
    Id initWithFrameAndStrokeWidth(CGRect frame, float strokeWidth);
    Id initWithFrame(CGRect frame);
    Id initWithCoder(const Id &coder);
    void drawRect(CGRect rect);
    float strokeWidth() const { return _strokeWidth; }

  private:
    float _strokeWidth = 5;
};

class TTAWorldMap : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TTAWorldMap, UIView)
    ~TTAWorldMap() override;
    Id init();

    void positionLocationViewForLocation(const std::shared_ptr<UIView> &view, TTAMapCoordinate location);
    TTAMapCoordinate location() const { return _location; }
    void setLocation(TTAMapCoordinate location);
    std::shared_ptr<UIView> locationAccessory() const { return _locationAccessory; }
    void setLocationAccessory(const std::shared_ptr<UIView> &accessory);
    void setLocationAccessoryAnimated(TTAMapCoordinate location, const std::shared_ptr<UIView> &accessory, bool animated);
    bool updatesTerminator() const { return _updatesTerminator; }
    void setUpdatesTerminator(bool updates);
    void layoutSubviews();
    void _significantTimeChange(const Id &notification);
    void _updateTerminator();
    void _scheduleUpdateTerminatorTimer();
    void _cancelUpdateTerminatorTimer();
    void _positionDotAndAccessory();

    std::shared_ptr<UIImageView> map() const { return _map; }
    std::shared_ptr<UIImageView> nightMask() const { return _nightMask; }
    std::shared_ptr<WorldClockMapLocationView> dot() const { return _dot; }
    std::shared_ptr<QFTimer> updateTerminatorTimer() const { return _updateTerminatorTimer; }
    bool shouldImmediatelyUpdateTerminator() const { return _shouldImmediatelyUpdateTerminator; }
    std::shared_ptr<UIView> _accessoryContainer() const { return _locationAccessoryContainer; }
    // The last terminator drawn (for tests and the dump).
    const TTAWorldMapTerminator &_lastTerminator() const { return _terminator; }

  private:
    TTAMapCoordinate _location = kTTAInvalidMapCoordinate;
    std::shared_ptr<UIView> _locationAccessory, _locationAccessoryContainer;
    std::unique_ptr<platform::runtime::Observation> _accessoryObservation;
    bool _updatesTerminator = true, _modifyingAccessoryFrame = false, _shouldImmediatelyUpdateTerminator = false;
    std::shared_ptr<UIImageView> _map, _nightMask;
    std::shared_ptr<WorldClockMapLocationView> _dot;
    std::shared_ptr<QFTimer> _updateTerminatorTimer;
    TTAWorldMapTerminator _terminator;
};

}  // namespace apps
