#include "platform/complication/world_clock.h"

#include <unicode/datefmt.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/udisplaycontext.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>
#include <libnova/julian_day.h>
#include <libnova/ln_types.h>
#include <libnova/solar.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/locale/locale.h"
#include "platform/log/log.h"
#include "platform/timezone/timezone.h"

namespace platform::complication {

namespace {

const log::Handle &kitLog() {
    static const log::Handle handle("com.ovrin.complication", "WorldClock");
    return handle;
}

constexpr double kDay = 86400;
// The Julian day of the reference date, 2001-01-01 00:00 UTC.
constexpr double kReferenceJulianDay = 2451910.5;

// The system zone's name, read again only when its link changes.
struct ZoneCache {
    std::mutex mutex;
    std::string linkText, linkZone;
};

ZoneCache &zoneCache() {
    static auto *cache = new ZoneCache;
    return *cache;
}

int32_t secondsFromGMT(const std::string &zone, double date) {
    if (zone.empty()) return 0;
    const auto offset = timezone::offsetAt(zone, date);
    return offset ? offset->secondsFromGMT : 0;
}

// The system zone, read again only when its link changes.
std::string deviceZone() {
    const std::string link = timezone::readZoneLink();
    ZoneCache &cache = zoneCache();
    {
        std::lock_guard lock(cache.mutex);
        if (!link.empty() && link == cache.linkText) return cache.linkZone;
    }
    std::string zone = timezone::systemTimeZoneName().value_or("");
    std::lock_guard lock(cache.mutex);
    cache.linkText = link;
    cache.linkZone = zone;
    return zone;
}

// The start of the local day holding the date in the zone.
double startOfDayIn(const std::string &zone, double date) {
    const double local = date + secondsFromGMT(zone, date);
    const double midnightLocal = std::floor(local / kDay) * kDay;
    double start = midnightLocal - secondsFromGMT(zone, date);
    // The offset at midnight may differ from the one at the date.
    start = midnightLocal - secondsFromGMT(zone, start);
    return start;
}

}  // namespace

int32_t DSTDeviceSecondsFromGMT(double date) { return secondsFromGMT(deviceZone(), date); }
int32_t DSTSecondsFromGMTInZone(const std::string &zone, double date) { return secondsFromGMT(zone, date); }

namespace {
// The device's day that holds the date: [start, next). Every city asks for
// the same day each minute, so the last one is kept.
std::pair<double, double> deviceDayIn(const std::string &now, double date) {
    static std::mutex mutex;
    static std::string zone;
    static double start = 0, next = -1;
    {
        std::lock_guard lock(mutex);
        if (now == zone && date >= start && date < next) return {start, next};
    }
    const double s = startOfDayIn(now, date);
    // A day lasts 23 to 25 hours: 36 hours on is always in the next one.
    const double n = startOfDayIn(now, s + 36 * 3600);
    std::lock_guard lock(mutex);
    zone = now;
    start = s;
    next = n;
    return {s, n};
}
}  // namespace

double DSTStartOfDayForDate(double date) { return deviceDayIn(deviceZone(), date).first; }

double DSTStartOfNextDayForDate(double date) { return deviceDayIn(deviceZone(), date).second; }

DSTDeviceDay DSTDeviceDayForDate(double date) {
    const std::string zone = deviceZone();
    auto [start, next] = deviceDayIn(zone, date);
    return {start, next, secondsFromGMT(zone, date)};
}

PLATFORM_RUNTIME_REGISTER(DSTDate) { c.classMethod<&DSTDate::unmodifiedDate>("unmodifiedDate"); }

double DSTDate::unmodifiedDate() { return dispatch::currentDateSinceReferenceDate(); }

PLATFORM_RUNTIME_REGISTER(DSTWorldClockTimeFormatter) {
    c.classMethod<&DSTWorldClockTimeFormatter::dayForOffset>("dayForOffset:");
    c.classMethod<&DSTWorldClockTimeFormatter::differenceForOffsetCaps>("differenceForOffset:caps:");
}

namespace {
// The locale's word for the day that many days from today ("Today"), from
// its relative date format.
std::string relativeDayWord(int days) {
    static const char *const kEnglish[] = {"Yesterday", "Today", "Tomorrow"};
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale(locale::currentLocaleIdentifier().c_str());
    std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateInstance(
        static_cast<icu::DateFormat::EStyle>(icu::DateFormat::kMedium | icu::DateFormat::kRelative), locale));
    if (!f) return kEnglish[days + 1];
    f->setContext(UDISPCTX_CAPITALIZATION_FOR_STANDALONE, status);
    // ICU words a date against its own clock, so the day asked for is
    // counted from its now, in UTC on both sides.
    f->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    const UDate at = ucal_getNow() + days * kDay * 1000.0;
    icu::UnicodeString text;
    f->format(at, text);
    // Shown on its own: its first letter raised, as for a title.
    text.toTitle(nullptr, locale, U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE);
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8.empty() ? kEnglish[days + 1] : utf8;
}
}  // namespace

std::string DSTWorldClockTimeFormatter::dayForOffset(double offset) {
    const double now = dispatch::currentDateSinceReferenceDate();
    const double there = now + offset;
    if (there < DSTStartOfDayForDate(now)) return relativeDayWord(-1);
    if (there >= DSTStartOfNextDayForDate(now)) return relativeDayWord(1);
    return relativeDayWord(0);
}

std::shared_ptr<ui::QFAttributedString> DSTWorldClockTimeFormatter::differenceForOffsetCaps(double offset, bool caps) {
    const long long minutes = std::llround(offset / 60);
    const long long magnitude = minutes < 0 ? -minutes : minutes;
    char number[48];
    if (magnitude % 60 == 0)
        std::snprintf(number, sizeof number, "%s%lld", minutes < 0 ? "-" : minutes > 0 ? "+" : "", magnitude / 60);
    else
        std::snprintf(number, sizeof number, "%s%lld:%02lld", minutes < 0 ? "-" : "+", magnitude / 60, magnitude % 60);
    const std::string unit = caps ? "hrs" : "HRS";
    auto text = std::make_shared<ui::QFMutableAttributedString>(std::string(number) + unit);
    if (caps)
        text->addAttributeValueRange(DSTWorldClockCapsAttribute, std::make_shared<runtime::QFNumber>(true),
                                     text->length() - unit.size(), unit.size());
    return text;
}

PLATFORM_RUNTIME_REGISTER(DSTUIAlmanacTransitInfo) {
    c.classMethod<&DSTUIAlmanacTransitInfo::transitInfoForDateCity>("transitInfoForDate:city:");
    c.property<&DSTUIAlmanacTransitInfo::rise>("rise");
    c.property<&DSTUIAlmanacTransitInfo::set>("set");
    c.property<&DSTUIAlmanacTransitInfo::constantSun>("constantSun");
}

std::shared_ptr<DSTUIAlmanacTransitInfo> DSTUIAlmanacTransitInfo::transitInfoWithRiseSetConstantSun(
    const Id &rise, const Id &set, int64_t constantSun) {
    auto info = std::make_shared<DSTUIAlmanacTransitInfo>();
    info->rise_ = runtime::cast<runtime::QFDate>(rise);
    info->set_ = runtime::cast<runtime::QFDate>(set);
    info->constantSun_ = info->rise_ || info->set_ ? DSTConstantSunNone : constantSun;
    return info;
}

std::shared_ptr<DSTUIAlmanacTransitInfo> DSTUIAlmanacTransitInfo::transitInfoForDateCity(
    double date, const std::shared_ptr<worldclock::ALCity> &city) {
    auto info = std::make_shared<DSTUIAlmanacTransitInfo>();
    if (!city) return info;
    // The city's own day: from its local midnight.
    const double start = startOfDayIn(city->timeZone(), date);
    const double end = startOfDayIn(city->timeZone(), start + 36 * 3600);
    ln_lnlat_posn observer{city->longitude(), city->latitude()};
    ln_rst_time rst{};
    // libnova answers for the day around the Julian day it is given: ask at
    // the local day's middle and keep the events that fall inside the day.
    const double jd = kReferenceJulianDay + (start + (end - start) / 2) / kDay;
    int r = ln_get_solar_rst(jd, &observer, &rst);
    if (r == 1) {
        info->constantSun_ = DSTConstantSunUp;
        return info;
    }
    if (r == -1) {
        info->constantSun_ = DSTConstantSunDown;
        return info;
    }
    auto inDay = [&](double julian) -> Id {
        double d = (julian - kReferenceJulianDay) * kDay;
        // An event of the neighbouring day is moved into this one.
        if (d < start) d += kDay;
        if (d >= end) d -= kDay;
        if (d < start || d >= end) return nullptr;
        return std::make_shared<runtime::QFDate>(d);
    };
    info->rise_ = inDay(rst.rise);
    info->set_ = inDay(rst.set);
    return info;
}

PLATFORM_RUNTIME_REGISTER(DSTClockTimer) {
    c.classMethod<&DSTClockTimer::sharedInstance>("sharedInstance");
    c.method<&DSTClockTimer::stopMinuteUpdatesForToken>("stopMinuteUpdatesForToken:");
}

std::shared_ptr<DSTClockTimer> DSTClockTimer::sharedInstance() {
    static auto *timer = new std::shared_ptr<DSTClockTimer>(std::make_shared<DSTClockTimer>());
    return *timer;
}

int64_t DSTClockTimer::startMinuteUpdatesWithHandlerIdentificationLog(Handler handler,
                                                                     std::function<std::string()> identification) {
    const int64_t token = nextToken_++;
    clients_[token] = std::move(handler);
    kitLog().debug("Minute updates started for %s", identification ? identification().c_str() : "");
    if (!scheduled_) schedule();
    return token;
}

void DSTClockTimer::stopMinuteUpdatesForToken(int64_t token) {
    clients_.erase(token);
    if (clients_.empty()) {
        ++generation_;  // the pending tick finds nothing to do
        scheduled_ = false;
    }
}

void DSTClockTimer::schedule() {
    scheduled_ = true;
    const double now = dispatch::currentDateSinceReferenceDate();
    const double next = (std::floor(now / 60) + 1) * 60;
    const auto delay = std::chrono::nanoseconds(static_cast<int64_t>(std::ceil((next - now) * 1e9)));
    std::weak_ptr<DSTClockTimer> weak = std::static_pointer_cast<DSTClockTimer>(shared_from_this());
    const uint64_t generation = generation_;
    dispatch::Queue::main()->after(delay, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        self->tick();
    });
}

void DSTClockTimer::tick() {
    scheduled_ = false;
    const double now = dispatch::currentDateSinceReferenceDate();
    // A client may stop (or start) others from its handler.
    std::vector<int64_t> tokens;
    for (const auto &[token, handler] : clients_) tokens.push_back(token);
    for (int64_t token : tokens) {
        auto it = clients_.find(token);
        if (it == clients_.end()) continue;
        Handler h = it->second;
        h(now);
    }
    if (!clients_.empty() && !scheduled_) schedule();
}

}  // namespace platform::complication
