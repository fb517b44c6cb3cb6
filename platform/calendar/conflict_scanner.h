#pragma once
// The calendar services' conflict scanner: which events of the user's
// calendars overlap an event that a notification shows.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/calendar/cal_database.h"

namespace platform::calendar {

struct CalConflictDetails {
    // By start date; each event once.
    std::vector<CalEvent> conflictingEvents;
    // The events' titles, one a line, the first few of them and "+N" for
    // the rest; empty without conflicts.
    std::string textForm() const;
};

// The events of the store whose external identifier is sourceIdentifier
// that overlap the event: from startDate to endDate (an instant without
// one) and, lasting as long, from each of the potential conflict dates
// (the event's other occurrences). The event itself (externalURL) is no
// conflict of its own. None, with error, when the events cannot all be read.
CalConflictDetails conflictDetailsForEvent(CalDatabase &store, const std::string &externalURL,
                                           const std::string &sourceIdentifier, double startDate,
                                           std::optional<double> endDate,
                                           const std::vector<double> &potentialConflictDates, Error *error = nullptr);

}  // namespace platform::calendar
