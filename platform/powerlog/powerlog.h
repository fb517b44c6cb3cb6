#pragma once
// The power log: processes register events (an event class, a name and a
// payload dictionary) that the power log keeps with the time they arrived.
// Here the events are kept in one SQLite store under the data root, which
// every process writes and tests read back.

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

// Logs the event; false (and a log line) when the store cannot be written
// or the payload is not a dictionary that a property list can hold.
bool PLLogRegisteredEvent(int32_t eventClass, const std::string &name, const Value &payload);

// The events logged so far, oldest first, optionally of one name only.
std::vector<RegisteredEvent> registeredEvents(const std::string &name = {});

}  // namespace platform::powerlog
