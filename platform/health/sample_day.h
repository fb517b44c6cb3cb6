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

}  // namespace platform::health
