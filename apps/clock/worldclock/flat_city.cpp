/*
 * Turns one city into display values that are made on request and cached. A time change moves the
 * record to a date and drops just the values that a new minute, offset or day makes stale; a
 * locale change drops the worded ones. The getters then fill whatever is empty from the stored
 * date and offset. initWithCity sets the city and runs the first time change, so it has to come
 * before the getters.
 */
#include "apps/clock/worldclock/flat_city.h"

#include <cmath>

#include "platform/dispatch/clock.h"

namespace apps {

using namespace platform::complication;
using namespace platform::runtime::literals;


PLATFORM_RUNTIME_REGISTER(WorldClockFlatCity) {
    c.method<&WorldClockFlatCity::initWithCity>("initWithCity:");
    c.property<&WorldClockFlatCity::city>("city");
    c.property<&WorldClockFlatCity::name>("name");
    c.property<&WorldClockFlatCity::timeZone>("timeZone");
    c.property<&WorldClockFlatCity::time>("time");
    c.property<&WorldClockFlatCity::day>("day");
    c.property<&WorldClockFlatCity::difference>("difference");
    c.property<&WorldClockFlatCity::transitInfo>("transitInfo");
    c.property<&WorldClockFlatCity::sunScheme>("sunScheme");
    c.property<&WorldClockFlatCity::formatter>("formatter");
    c.method<&WorldClockFlatCity::timeChanged>("timeChanged:");
    c.method<&WorldClockFlatCity::timeChangedNow>("timeChanged");
    c.method<&WorldClockFlatCity::localeChanged>("localeChanged");
}

Id WorldClockFlatCity::initWithCity(const std::shared_ptr<WorldClockCity> &city) {
    // A null city stops here, because name() and transitInfo() use _city unchecked.
    if (!city) return nullptr;
    _city = city;
    _timeZone = city->timeZone();
    timeChangedNow();
    return shared_from_this();
}

std::shared_ptr<WorldClockFlatCity> WorldClockFlatCity::flatCityWithCity(const std::shared_ptr<WorldClockCity> &city) {
    auto record = std::make_shared<WorldClockFlatCity>();
    return platform::runtime::cast<WorldClockFlatCity>(record->initWithCity(city));
}

void WorldClockFlatCity::timeChangedNow() { timeChanged(platform::dispatch::currentDateSinceReferenceDate()); }

void WorldClockFlatCity::timeChanged(double date) {
    const DSTDeviceDay device = DSTDeviceDayForDate(date);
    // Seconds the city is ahead of the device: GMT+9 seen from GMT+1 gives 32400 - 3600 = 28800.
    // It is worked out again on each call, so a daylight saving change in either zone shows up as
    // a new offset.
    const double offset = double(DSTSecondsFromGMTInZone(_timeZone, date)) - double(device.secondsFromGMT);
    if (offset != _offset) {
        _offset = offset;
        _difference.reset();
    }
    // Zones are whole minutes from GMT, so a minute is the same everywhere.
    if (!_hasDate || std::floor(date / 60) != std::floor(_date / 60)) {
        // Reached on the first date and whenever the minute differs from the kept one: 125 and 179
        // are both minute 2, 180 starts minute 3. _date therefore holds the first date seen in its
        // minute, not the latest.
        _hasDate = true;
        _date = date;
        _time.reset();
        _transitInfo.reset();
    }
    // The city's wall clock on the device's scale, comparable with the bounds of the device's day.
    // For a day from 0 to 86400, date 72000 and offset 28800 give 100800, so the city is already
    // in tomorrow.
    const double there = date + _offset;
    int64_t dayOffset = 0;
    if (there < device.start) dayOffset = -1;
    else if (there > device.next) dayOffset = 1;
    if (dayOffset != _dayOffset) {
        _dayOffset = dayOffset;
        _hasDay = false;
    }
}

void WorldClockFlatCity::localeChanged() {
    // The day word is worded in the locale too: it goes with the others.
    _hasName = false;
    _time.reset();
    _difference.reset();
    _transitInfo.reset();
    _hasDay = false;
}

std::string WorldClockFlatCity::name() {
    if (!_hasName) {
        _name = _city->name();
        _hasName = true;
    }
    return _name;
}

std::string WorldClockFlatCity::timeZone() {
    if (!_hasTimeZoneName) {
        _timeZoneName = _city->timeZone();
        _hasTimeZoneName = true;
    }
    return _timeZoneName;
}

std::shared_ptr<DSTTimeFormatter> WorldClockFlatCity::formatter() {
    if (!_timeFormatter) {
        _timeFormatter = std::make_shared<DSTTimeFormatter>();
        _timeFormatter->setTimeZone(_timeZone);
        _timeFormatter->setSuppressesDesignatorWhitespace(true);
        _timeFormatter->setPausedForReason(true, "AlwaysPaused");
    }
    return _timeFormatter;
}

std::shared_ptr<QFAttributedString> WorldClockFlatCity::time() {
    if (!_time) {
        auto f = formatter();
        f->setOverrideDate(std::make_shared<platform::runtime::QFDate>(_date));
        // Copied into a mutable string so the designator can be marked; the list cell looks for
        // that mark to set the run in small caps. Without a designator the text stays unmarked.
        auto text = std::make_shared<platform::ui::QFMutableAttributedString>(f->timeAndDesignatorText()->string());
        DSTRange r = f->designatorRangeInTimeAndDesignatorText();
        if (r.location != kDSTNotFound)
            text->addAttributeValueRange(DSTTimeDesignatorAttribute, std::make_shared<platform::runtime::QFNumber>(true),
                                         r.location, r.length);
        _time = text;
    }
    return _time;
}

std::string WorldClockFlatCity::day() {
    if (!_hasDay) {
        _day = DSTWorldClockTimeFormatter::dayForOffset(_offset);
        _hasDay = true;
    }
    return _day;
}

std::shared_ptr<QFAttributedString> WorldClockFlatCity::difference() {
    if (!_difference) _difference = DSTWorldClockTimeFormatter::differenceForOffsetCaps(_offset, true);
    return _difference;
}

std::shared_ptr<DSTUIAlmanacTransitInfo> WorldClockFlatCity::transitInfo() {
    if (!_transitInfo)
        _transitInfo = DSTUIAlmanacTransitInfo::transitInfoForDateCity(platform::dispatch::currentDateSinceReferenceDate(),
                                                                       _city->alCity());
    return _transitInfo;
}

TTAMapCoordinate WorldClockFlatCity::worldMapCoordinates() const {
    auto al = _city->alCity();
    // The invalid pair stands for no place, since 0, 0 is a real point on the map.
    if (!al) return kTTAInvalidMapCoordinate;
    return {double(al->latitude()), double(al->longitude())};
}

uint64_t WorldClockFlatCity::sunScheme() {
    auto info = transitInfo();
    // One event is enough: a day with a rise and no set still counts as rise and set. With
    // neither, constantSun decides, and any value but down means up all day.
    if (info->rise() || info->set()) return TWCSunSchemeRiseSet;
    return info->constantSun() == DSTConstantSunDown ? TWCSunSchemeDownAllDay : TWCSunSchemeUpAllDay;
}

std::string WorldClockFlatCity::description() const {
    return "<WorldClockFlatCity " + (_city ? _city->timeZone() : std::string()) + ">";
}

}  // namespace apps
