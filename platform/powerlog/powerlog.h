#pragma once
// The power log: processes register events (an event class, a name and a
// payload dictionary) that the power log keeps with the time they arrived.
// Here the events are kept in one SQLite store under the data root, which
// every process writes and tests read back. A process's events are written
// behind it, in batches, by a thread of its own; its reads and its exit
// wait for what it logged before, another process sees them a moment later.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::powerlog {

inline constexpr const char *kStorePath = "/var/db/powerlog/registered_events.sqlite";

// The registered-event classes.
inline constexpr int32_t kPLEventClassAudioVideoHost = 28;

struct RegisteredEvent {
    int64_t number = 0;  // in the order they were logged
    int32_t eventClass = 0;
    std::string name;
    Value payload;  // a dictionary
    double timestamp = 0;  // seconds since 1970
};

// Logs the event; false when the payload is not a dictionary. One that
// cannot be stored (a property list cannot hold it, the store cannot be
// written) is logged as an error when it is written.
bool PLLogRegisteredEvent(int32_t eventClass, const std::string &name, const Value &payload);

// Returns once every event this process logged so far is in the store.
void flush();

// The events logged so far, oldest first, optionally of one name only.
std::vector<RegisteredEvent> registeredEvents(const std::string &name = {});

}  // namespace platform::powerlog
