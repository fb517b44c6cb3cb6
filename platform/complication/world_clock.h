#pragma once
// The complication kit's world-clock part: the day word and the hours ahead
// or behind for a city's offset from the device, the sun's rise and set for
// an almanac city, the device-local day's bounds, the real current date,
// and minute ticks on the main queue.
//
// Dates are seconds since the reference date (2001-01-01 UTC), on the
// dispatch library's clock (the test clock's under a test clock). The
// device's zone is the system zone (UTC when none is set).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/complication/complication.h"
#include "platform/worldclock/worldclock.h"

namespace platform::complication {

// The attributed-string keys of the runs the world clock shows in small
// capitals: the hours word of a difference, and a time's AM/PM designator.
inline constexpr const char *DSTWorldClockCapsAttribute = "DSTWorldClockCapsAttribute";
inline constexpr const char *DSTTimeDesignatorAttribute = "DSTTimeDesignatorAttribute";

// The start of the device-local day holding the date, and of the day after.
double DSTStartOfDayForDate(double date);
double DSTStartOfNextDayForDate(double date);
// Both, with the device zone's seconds from GMT at the date, read at once.
struct DSTDeviceDay {
    double start = 0, next = 0;
    int32_t secondsFromGMT = 0;
};
DSTDeviceDay DSTDeviceDayForDate(double date);
// The device zone's seconds from GMT at a date, and a zone's (0 for one
// the database does not hold).
int32_t DSTDeviceSecondsFromGMT(double date);
int32_t DSTSecondsFromGMTInZone(const std::string &zone, double date);

class DSTDate : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(DSTDate, runtime::QFObject)
    // Now, without any time travel the kit applies.
    static double unmodifiedDate();
};

class DSTWorldClockTimeFormatter : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(DSTWorldClockTimeFormatter, runtime::QFObject)
    // "Today", "Tomorrow" or "Yesterday" in the user's locale: where a
    // city that far ahead of the device (seconds) is, against the device's
    // day now.
    static std::string dayForOffset(double offset);
    // "+5HRS", "-3:30HRS", "0HRS"; with caps the hours word is lower case
    // and bears DSTWorldClockCapsAttribute, for small capitals.
    static std::shared_ptr<ui::QFAttributedString> differenceForOffsetCaps(double offset, bool caps);
};

enum DSTConstantSun : int64_t {
    DSTConstantSunNone = 0,  // it rises or sets that day
    DSTConstantSunUp = 1,    // up all day
    DSTConstantSunDown = 2,  // down all day
};

// The sun's rise and set on the city's local day holding the date (with
// libnova), or which way it stays when it does neither.
class DSTUIAlmanacTransitInfo : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(DSTUIAlmanacTransitInfo, runtime::QFObject)
    // An absent city has no rise, no set and no constant sun.
    static std::shared_ptr<DSTUIAlmanacTransitInfo> transitInfoForDateCity(
        double date, const std::shared_ptr<worldclock::ALCity> &city);
    // One as given: dates (QFDates) or null, and the constant sun.
    static std::shared_ptr<DSTUIAlmanacTransitInfo> transitInfoWithRiseSetConstantSun(const Id &rise, const Id &set,
                                                                                     int64_t constantSun);
    // QFDates, or null.
    Id rise() const { return rise_; }
    Id set() const { return set_; }
    int64_t constantSun() const { return constantSun_; }

  private:
    Id rise_, set_;
    int64_t constantSun_ = DSTConstantSunNone;
};

// Ticks at each new minute of the current date, on the main queue.
class DSTClockTimer : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(DSTClockTimer, runtime::QFObject)
    static std::shared_ptr<DSTClockTimer> sharedInstance();
    using Handler = std::function<void(double date)>;
    // A token for stopMinuteUpdatesForToken; identification names the
    // client in the kit's log.
    int64_t startMinuteUpdatesWithHandlerIdentificationLog(Handler handler,
                                                          std::function<std::string()> identification);
    void stopMinuteUpdatesForToken(int64_t token);
    size_t _clientCount() const { return clients_.size(); }

  private:
    void schedule();
    void tick();
    std::map<int64_t, Handler> clients_;
    int64_t nextToken_ = 1;
    uint64_t generation_ = 0;  // a schedule made for an older set is dropped
    bool scheduled_ = false;
};

}  // namespace platform::complication
