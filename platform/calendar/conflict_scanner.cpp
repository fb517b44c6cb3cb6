/*
 * Finds the events that clash with one event by resolving its source to a store, querying that
 * store once per occurrence and merging the answers into one sorted list without repeats. A failed
 * read at either stage gives an empty result with the error set.
 */
#include "platform/calendar/conflict_scanner.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace platform::calendar {

namespace {

// What a notification shows, and how many a window may give: a busy
// calendar cannot make the look read thousands of rows.
constexpr size_t kShownTitles = 5;
constexpr size_t kEventsPerWindow = 100;
constexpr size_t kMaxWindows = 64;

}  // namespace

std::string CalConflictDetails::textForm() const {
    std::string text;
    const size_t shown = std::min(conflictingEvents.size(), kShownTitles);
    for (size_t i = 0; i < shown; ++i) {
        if (i) text += '\n';
        text += conflictingEvents[i].summary;
    }
    // Eight events give five titles and then "+3".
    if (conflictingEvents.size() > shown) text += "\n+" + std::to_string(conflictingEvents.size() - shown);
    return text;
}

CalConflictDetails conflictDetailsForEvent(CalDatabase &store, const std::string &externalURL,
                                           const std::string &sourceIdentifier, double startDate,
                                           std::optional<double> endDate,
                                           const std::vector<double> &potentialConflictDates, Error *error) {
    CalConflictDetails details;
    if (sourceIdentifier.empty() || !std::isfinite(startDate)) return details;
    std::optional<int64_t> storeID;
    Error readError;
    for (const auto &s : store.stores(&readError))
        if (s.externalIdentifier == sourceIdentifier) storeID = s.rowid;
    // Checked before storeID, so that a failed read is not taken for an unknown source, which
    // returns empty without an error.
    if (!readError.domain().empty()) {
        setError(error, readError);
        return details;
    }
    if (!storeID) return details;
    // A missing or non-finite end, or one before the start, gives 0, which makes each window a
    // single instant.
    const double duration = endDate && std::isfinite(*endDate) ? std::max(0.0, *endDate - startDate) : 0;
    std::vector<double> starts{startDate};
    for (double d : potentialConflictDates) {
        // The event's own start takes one of the 64 places, leaving 63 for other occurrences.
        if (starts.size() == kMaxWindows) break;
        if (std::isfinite(d)) starts.push_back(d);
    }
    std::set<int64_t> seen;
    for (double start : starts) {
        auto events = store.eventsInStoreOverlapping(*storeID, start, start + duration, kEventsPerWindow, &readError);
        // Conflicts read in part are not the event's conflicts.
        if (!readError.domain().empty()) {
            setError(error, readError);
            return CalConflictDetails{};
        }
        for (auto &event : events) {
            // With an empty URL nothing is skipped, otherwise all events lacking a URL would
            // match.
            if (!externalURL.empty() && event.externalURL == externalURL) continue;
            // An event spanning several windows comes back from each; the row id lets it in once.
            if (seen.insert(event.rowid).second) details.conflictingEvents.push_back(std::move(event));
        }
    }
    std::sort(details.conflictingEvents.begin(), details.conflictingEvents.end(), [](const CalEvent &a, const CalEvent &b) {
        // Row ids break ties, keeping the order of simultaneous events stable.
        return a.startDate != b.startDate ? a.startDate < b.startDate : a.rowid < b.rowid;
    });
    return details;
}

}  // namespace platform::calendar
