#pragma once
// One world city made ready for the screens: its name, time, day word and
// hours ahead or behind the device, map position and sun times, each made
// on first use and kept until a time or locale change makes it stale.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/complication/world_clock.h"
#include "platform/ui/ui.h"
#include "platform/worldclock/worldclock.h"

namespace apps {

using platform::complication::DSTTimeFormatter;
using platform::complication::DSTUIAlmanacTransitInfo;
using platform::ui::Id;
using platform::ui::QFAttributedString;
using platform::ui::QFObject;
using platform::worldclock::WorldClockCity;

// Latitude, then longitude, in degrees; -180, -180 is no place.
struct TTAMapCoordinate {
    static constexpr const char *kRuntimeEncoding = "{TTAMapCoordinate=dd}";
    double latitude = -180, longitude = -180;
    bool operator==(const TTAMapCoordinate &) const = default;
};
inline constexpr TTAMapCoordinate kTTAInvalidMapCoordinate{-180, -180};

enum TWCSunScheme : uint64_t {
    TWCSunSchemeRiseSet = 0,
    TWCSunSchemeDownAllDay = 1,
    TWCSunSchemeUpAllDay = 2,
};

class WorldClockFlatCity : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WorldClockFlatCity, QFObject)
    Id initWithCity(const std::shared_ptr<WorldClockCity> &city);
    static std::shared_ptr<WorldClockFlatCity> flatCityWithCity(const std::shared_ptr<WorldClockCity> &city);

    std::shared_ptr<WorldClockCity> city() const { return _city; }
    std::string name();
    std::string timeZone();
    std::shared_ptr<QFAttributedString> time();
    std::string day();
    std::shared_ptr<QFAttributedString> difference();
    std::shared_ptr<DSTUIAlmanacTransitInfo> transitInfo();
    TTAMapCoordinate worldMapCoordinates() const;
    uint64_t sunScheme();
    std::shared_ptr<DSTTimeFormatter> formatter();
    // Until the next time change (tests of the rarest skies).
    void _setTransitInfo(const std::shared_ptr<DSTUIAlmanacTransitInfo> &info) { _transitInfo = info; }

    // The time moved on to the date (seconds since the reference date).
    void timeChanged(double date);
    void timeChangedNow();
    void localeChanged();

    double offset() const { return _offset; }
    int64_t dayOffset() const { return _dayOffset; }
    double date() const { return _date; }
    std::string description() const override;

  private:
    std::shared_ptr<WorldClockCity> _city;
    std::string _timeZone;
    bool _hasDate = false;
    double _date = 0;
    double _offset = 0;
    int64_t _dayOffset = 0;
    std::shared_ptr<DSTTimeFormatter> _timeFormatter;
    std::string _name, _timeZoneName, _day;
    bool _hasName = false, _hasTimeZoneName = false, _hasDay = false;
    std::shared_ptr<QFAttributedString> _time, _difference;
    std::shared_ptr<DSTUIAlmanacTransitInfo> _transitInfo;
};

}  // namespace apps
