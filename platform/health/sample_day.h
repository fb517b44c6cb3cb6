#pragma once
// A sample day of activity for a walker who has seen the ring explanation:
// a Move goal of 500 kcal, samples every half hour from 7:00 to 15:00 (Move,
// Exercise, stand hours, steps, distance, flights) and two workouts, an
// outdoor run in the morning and an indoor walk at noon. What `./dev run`
// and the tests start from.

#include "platform/health/records.h"

namespace platform::health {

// The records of the sample day that begins at dayStart.
Records sampleDayRecords(double dayStart);
// Writes them for the day the date is in.
bool seedSampleDay(double date, Error *error = nullptr);
// The sample day on the day and the six before it, the earlier days' Move
// scaled (1.9, 0.7, 2.1, 1.2, 0.5, 1.85 of the day's, oldest first), so that
// a week's graph has days above and below the goal. Days that already hold
// samples are left out when asked.
Records sampleWeekRecords(double dayStart, bool onlyEmptyDays = false);
bool seedSampleWeek(double date, bool onlyEmptyDays = false, Error *error = nullptr);

}  // namespace platform::health
