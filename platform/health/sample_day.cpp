/*
 * Builds made-up activity records for one day, or for the week that ends on it, and imports them
 * together. The day builder works by arithmetic from the day's start; the week builder calls it
 * for up to seven days, scales the Move samples of the earlier ones and joins the results. The
 * seed functions first bring any date back to the start of its day, which the builders need.
 */
#include "platform/health/sample_day.h"

#include "platform/health/store.h"
#include "platform/health/types.h"
#include "platform/runtime/calendar.h"

namespace platform::health {

namespace {
constexpr double kHour = 3600;
}

Records sampleDayRecords(double dayStart) {
    Records r;
    int64_t day = runtime::QFCalendar::dayIndex(dayStart);
    auto at = [&](double hour) { return dayStart + hour * kHour; };
    auto add = [&](const char *type, double hour, double minutes, double value) {
        r.samples.push_back(Sample{type, at(hour), at(hour) + minutes * 60, value});
    };
    // Half hours from 7:00: active energy (kcal) and exercise (minutes).
    const double energy[] = {12.5, 96.2, 14.1, 6.3, 8.4, 5.9, 11.2, 7.7, 9.8, 6.1, 18.5, 34.6, 12.2, 6.6, 13.0, 9.8};
    // Sample i starts at 7 + i / 2 hours, so the sixteenth runs from 14:30 to 15:00. The values
    // add up to 272.9 kcal, short of the 500 kcal goal below.
    for (int i = 0; i < 16; ++i) add(VKQuantityTypeIdentifierActiveEnergyBurned, 7 + i * 0.5, 30, energy[i]);
    // Adds up to 32.3 minutes, just past the goal of 30.
    const std::pair<double, double> exercise[] = {{7.5, 27.6}, {8, 3.5}, {12, 0.4}, {12.5, 0.4}, {13, 0.4}};
    for (auto [hour, minutes] : exercise) add(VKQuantityTypeIdentifierOvrinExerciseTime, hour, 30, minutes);
    // Hours from 7:00: stood in all but 11:00.
    for (int h = 7; h <= 14; ++h)
        add(VKCategoryTypeIdentifierOvrinStandHour, h, 60, h == 11 ? kStandHourIdle : kStandHourStood);
    const double steps[] = {2100, 540, 320, 880, 400, 2350, 650, 1000};
    for (int i = 0; i < 8; ++i) add(VKQuantityTypeIdentifierStepCount, 7 + i, 60, steps[i]);
    const std::pair<double, double> distance[] = {{7, 5020}, {8, 310}, {10, 420}, {12, 1730}, {14, 640}};
    for (auto [hour, metres] : distance) add(VKQuantityTypeIdentifierDistanceWalkingRunning, hour, 60, metres);
    add(VKQuantityTypeIdentifierFlightsClimbed, 9, 60, 3);
    add(VKQuantityTypeIdentifierFlightsClimbed, 13, 60, 4);

    // Agrees with the samples: 96.2 kcal is the half hour from 7:30, and 5020 m the hour from
    // 7:00.
    Workout run;
    run.activityType = 37;
    run.start = at(7.5);
    run.end = at(7.5) + 32 * 60;
    run.energyBurned = 96.2;
    run.distance = 5020;
    run.goalType = 1;
    run.goal = 5000;
    Workout walk;
    walk.activityType = 52;
    walk.start = at(12) + 10 * 60;
    walk.end = walk.start + 31 * 60;
    walk.energyBurned = 40;
    walk.distance = 1730;
    walk.indoor = true;
    r.workouts = {run, walk};

    r.goals = {Goal{VKQuantityTypeIdentifierActiveEnergyBurned, day, 500},
               Goal{VKQuantityTypeIdentifierOvrinExerciseTime, day, 30},
               Goal{VKCategoryTypeIdentifierOvrinStandHour, day, 12}};
    r.characteristics[kCharacteristicWheelchairUse] = 1;
    r.settings[kSettingHasPresentedRingExplanation] = true;
    return r;
}

Records sampleWeekRecords(double dayStart, bool onlyEmptyDays) {
    // Six earlier days of the same walk, some livelier, some quieter; the
    // day itself is the sample day unchanged.
    const double scale[] = {1.9, 0.7, 2.1, 1.2, 0.5, 1.85};
    Records week;
    for (int back = 6; back >= 0; --back) {
        // The calendar finds each day's start, since a day with a clock change is not 86400
        // seconds long.
        double start = runtime::QFCalendar::startOfDayByAddingDays(-back, dayStart);
        // The count takes in workouts too, so a day with just a workout is left out. If all seven
        // days are left out, the result is empty, settings included.
        if (onlyEmptyDays && countOfSamples(start, runtime::QFCalendar::startOfDayByAddingDays(1, start)) > 0) continue;
        Records day = sampleDayRecords(start);
        // back = 6 takes scale[0] and back = 1 takes scale[5]. Of the day's 272.9 kcal, 1.9 makes
        // about 518.5, over the goal of 500, and 0.7 makes about 191.0.
        if (back > 0)
            for (Sample &s : day.samples)
                if (s.type == VKQuantityTypeIdentifierActiveEnergyBurned) s.value *= scale[6 - back];
        week.samples.insert(week.samples.end(), day.samples.begin(), day.samples.end());
        week.workouts.insert(week.workouts.end(), day.workouts.begin(), day.workouts.end());
        week.goals.insert(week.goals.end(), day.goals.begin(), day.goals.end());
        week.characteristics = day.characteristics;
        week.settings = day.settings;
    }
    return week;
}

bool seedSampleWeek(double date, bool onlyEmptyDays, Error *error) {
    return importRecords(sampleWeekRecords(runtime::QFCalendar::startOfDay(date), onlyEmptyDays), error);
}

bool seedSampleDay(double date, Error *error) {
    return importRecords(sampleDayRecords(runtime::QFCalendar::startOfDay(date)), error);
}

}  // namespace platform::health
