#pragma once
// The calendar of the process's time zone (the TZ environment, else the
// host's): dates split into era, year, month, day, hour, minute and second,
// and put together again, days begun and days counted. Dates are QFDate
// seconds since the reference date; a day is a calendar day, so it lasts 23
// or 25 hours where the clocks change.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/boxes.h"
#include "platform/runtime/registration.h"

namespace platform::runtime {

// What the calendar reads a date as; an unset field is kUndefinedComponent.
class QFDateComponents : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFDateComponents, QFObject)
    static constexpr int64_t kUndefinedComponent = INT64_MAX;

    int64_t era() const { return era_; }
    void setEra(int64_t v) { era_ = v; }
    int64_t year() const { return year_; }
    void setYear(int64_t v) { year_ = v; }
    int64_t month() const { return month_; }
    void setMonth(int64_t v) { month_ = v; }
    int64_t day() const { return day_; }
    void setDay(int64_t v) { day_ = v; }
    int64_t hour() const { return hour_; }
    void setHour(int64_t v) { hour_ = v; }
    int64_t minute() const { return minute_; }
    void setMinute(int64_t v) { minute_ = v; }
    int64_t second() const { return second_; }
    void setSecond(int64_t v) { second_ = v; }

    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    int64_t era_ = kUndefinedComponent, year_ = kUndefinedComponent, month_ = kUndefinedComponent,
            day_ = kUndefinedComponent, hour_ = kUndefinedComponent, minute_ = kUndefinedComponent,
            second_ = kUndefinedComponent;
};

// A stretch of time: a start date and a duration in seconds.
class QFDateInterval : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFDateInterval, QFObject)
    QFDateInterval() = default;
    QFDateInterval(double start, double duration) : start_(start), duration_(duration) {}
    Id initWithStartDateEndDate(const Id &start, const Id &end);
    Id startDate() const { return std::make_shared<QFDate>(start_); }
    Id endDate() const { return std::make_shared<QFDate>(start_ + duration_); }
    double duration() const { return duration_; }
    double startSeconds() const { return start_; }

  private:
    double start_ = 0, duration_ = 0;
};

class QFCalendar : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(QFCalendar, QFObject)
    static std::shared_ptr<QFCalendar> currentCalendar();

    // Every component of the date (null for a date the calendar cannot
    // place, far outside the years it knows).
    std::shared_ptr<QFDateComponents> componentsFromDate(const Id &date) const;
    // The first moment that has the components; unset ones count from the
    // start (month and day 1, time 0). Null when the year is unset.
    Id dateFromComponents(const Id &components) const;
    Id startOfDayForDate(const Id &date) const;
    // The start of the day that many days after (or before) the date's.
    Id startOfDayByAddingDaysToDate(int64_t days, const Id &date) const;

    // The same on plain seconds since the reference date. A date the
    // calendar cannot place comes back unchanged.
    static double startOfDay(double seconds);
    static double startOfDayByAddingDays(int64_t days, double seconds);
    // The start of the hour the date is in.
    static double startOfHour(double seconds);
    // Days from 1 January 2001 to the date's day, counted in calendar days.
    static int64_t dayIndex(double seconds);
};

}  // namespace platform::runtime
