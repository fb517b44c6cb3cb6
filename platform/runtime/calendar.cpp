#include "platform/runtime/calendar.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/base/format.h"

namespace platform::runtime {

namespace {

constexpr double kReferenceUnix = 978307200.0;
// Far enough for any calendar question, near enough for time_t and tm_year.
constexpr double kLimit = 1e13;

bool localTime(double seconds, std::tm *out) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > kLimit) return false;
    std::time_t t = static_cast<std::time_t>(std::floor(seconds + kReferenceUnix));
    return localtime_r(&t, out) != nullptr;
}

bool fromLocal(std::tm *tm, double *out) {
    // -1 is also the second before the epoch, a local time on 31 December
    // or 1 January by the zone: only a failure leaves the weekday unset.
    tm->tm_wday = -1;
    std::time_t t = std::mktime(tm);
    if (t == static_cast<std::time_t>(-1) && tm->tm_wday == -1) return false;
    *out = static_cast<double>(t) - kReferenceUnix;
    return true;
}

// Days from 1970-01-01 to the civil date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

double secondsOf(const Id &date, bool *ok) {
    auto d = std::dynamic_pointer_cast<QFDate>(date);
    *ok = d != nullptr;
    return d ? d->timeIntervalSinceReferenceDate() : 0;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(QFDateComponents) {
    c.property<&QFDateComponents::era, &QFDateComponents::setEra>("era");
    c.property<&QFDateComponents::year, &QFDateComponents::setYear>("year");
    c.property<&QFDateComponents::month, &QFDateComponents::setMonth>("month");
    c.property<&QFDateComponents::day, &QFDateComponents::setDay>("day");
    c.property<&QFDateComponents::hour, &QFDateComponents::setHour>("hour");
    c.property<&QFDateComponents::minute, &QFDateComponents::setMinute>("minute");
    c.property<&QFDateComponents::second, &QFDateComponents::setSecond>("second");
}

std::string QFDateComponents::description() const {
    auto part = [](int64_t v) { return v == kUndefinedComponent ? std::string("-") : std::to_string(v); };
    return "<QFDateComponents " + part(year_) + "-" + part(month_) + "-" + part(day_) + " " + part(hour_) + ":" +
           part(minute_) + ":" + part(second_) + ">";
}

bool QFDateComponents::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const QFDateComponents *>(&other);
    return o && era_ == o->era_ && year_ == o->year_ && month_ == o->month_ && day_ == o->day_ && hour_ == o->hour_ &&
           minute_ == o->minute_ && second_ == o->second_;
}

PLATFORM_RUNTIME_REGISTER(QFDateInterval) {
    c.method<&QFDateInterval::initWithStartDateEndDate>("initWithStartDate:endDate:");
    c.property<&QFDateInterval::startDate>("startDate");
    c.property<&QFDateInterval::endDate>("endDate");
    c.property<&QFDateInterval::duration>("duration");
}

Id QFDateInterval::initWithStartDateEndDate(const Id &start, const Id &end) {
    bool a = false, b = false;
    double s = secondsOf(start, &a), e = secondsOf(end, &b);
    start_ = a ? s : 0;
    duration_ = a && b && e >= s ? e - s : 0;
    return shared_from_this();
}

PLATFORM_RUNTIME_REGISTER(QFCalendar) {
    c.classMethod<&QFCalendar::currentCalendar>("currentCalendar");
    c.method<&QFCalendar::componentsFromDate>("componentsFromDate:");
    c.method<&QFCalendar::dateFromComponents>("dateFromComponents:");
    c.method<&QFCalendar::startOfDayForDate>("startOfDayForDate:");
    c.method<&QFCalendar::startOfDayByAddingDaysToDate>("startOfDayByAddingDays:toDate:");
}

std::shared_ptr<QFCalendar> QFCalendar::currentCalendar() {
    static auto *calendar = new std::shared_ptr<QFCalendar>(std::make_shared<QFCalendar>());
    return *calendar;
}

std::shared_ptr<QFDateComponents> QFCalendar::componentsFromDate(const Id &date) const {
    bool ok = false;
    double s = secondsOf(date, &ok);
    std::tm tm{};
    if (!ok || !localTime(s, &tm)) return nullptr;
    auto c = std::make_shared<QFDateComponents>();
    c->setEra(tm.tm_year + 1900 > 0 ? 1 : 0);
    c->setYear(tm.tm_year + 1900);
    c->setMonth(tm.tm_mon + 1);
    c->setDay(tm.tm_mday);
    c->setHour(tm.tm_hour);
    c->setMinute(tm.tm_min);
    c->setSecond(tm.tm_sec);
    return c;
}

Id QFCalendar::dateFromComponents(const Id &components) const {
    auto c = std::dynamic_pointer_cast<QFDateComponents>(components);
    constexpr int64_t unset = QFDateComponents::kUndefinedComponent;
    if (!c || c->year() == unset || c->year() < -100000 || c->year() > 100000) return nullptr;
    auto field = [](int64_t v, int64_t fallback) {
        if (v == unset) return static_cast<int>(fallback);
        return static_cast<int>(std::clamp<int64_t>(v, -1000000, 1000000));
    };
    std::tm tm{};
    tm.tm_year = static_cast<int>(c->year() - 1900);
    tm.tm_mon = field(c->month(), 1) - 1;
    tm.tm_mday = field(c->day(), 1);
    tm.tm_hour = field(c->hour(), 0);
    tm.tm_min = field(c->minute(), 0);
    tm.tm_sec = field(c->second(), 0);
    tm.tm_isdst = -1;
    double out = 0;
    if (!fromLocal(&tm, &out)) return nullptr;
    return std::make_shared<QFDate>(out);
}

Id QFCalendar::startOfDayForDate(const Id &date) const {
    bool ok = false;
    double s = secondsOf(date, &ok);
    return ok ? std::make_shared<QFDate>(startOfDay(s)) : nullptr;
}

Id QFCalendar::startOfDayByAddingDaysToDate(int64_t days, const Id &date) const {
    bool ok = false;
    double s = secondsOf(date, &ok);
    return ok ? std::make_shared<QFDate>(startOfDayByAddingDays(days, s)) : nullptr;
}

double QFCalendar::startOfDay(double seconds) { return startOfDayByAddingDays(0, seconds); }

double QFCalendar::startOfDayByAddingDays(int64_t days, double seconds) {
    std::tm tm{};
    if (!localTime(seconds, &tm)) return seconds;
    tm.tm_mday += static_cast<int>(std::clamp<int64_t>(days, -1000000, 1000000));
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    double out = 0;
    return fromLocal(&tm, &out) ? out : seconds;
}

double QFCalendar::startOfHour(double seconds) {
    std::tm tm{};
    if (!localTime(seconds, &tm)) return seconds;
    // Keeps the date's own daylight-saving flag, so the repeated hour of a
    // clock change stays the one the date is in.
    tm.tm_min = tm.tm_sec = 0;
    double out = 0;
    return fromLocal(&tm, &out) ? out : seconds;
}

int64_t QFCalendar::dayIndex(double seconds) {
    std::tm tm{};
    if (!localTime(seconds, &tm)) return 0;
    return daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) - daysFromCivil(2001, 1, 1);
}

}  // namespace platform::runtime
