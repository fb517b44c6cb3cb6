#pragma once
// The launcher's streams of launch events: a program hears each post of a
// notification its launch description lists under LaunchEvents, those that
// started it included.
//
// The launcher queues every such post on a datagram socket it keeps for the
// program (check_in.h), whether the program runs or not, so a post made
// before the program set its handler, or while it was not running, waits
// for it; the program hears each post once. When the queue is full, later
// posts are dropped with a log line until the program reads again.
//
// Streams:
//   kNotificationEventStream             named notifications, listed as an
//                                        array of names (the event's name is
//                                        the notification's)
//   kLightweightNotificationEventStream  named notifications, by event name
//   kDistributedNotificationEventStream  distributed notifications (the
//                                        default centre), by event name
//
// Events are dictionaries:
//   {"stream": <stream>, "name": <event name>, "Notification": <notification>}
//
// A program not started by the launcher, or whose description names no
// LaunchEvents, has no stream: setEventStreamHandler answers false. Events
// of a stream that has no handler yet wait for it.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::launch {

inline constexpr const char *kNotificationEventStream = "com.ovrin.ravavud.matching";
inline constexpr const char *kLightweightNotificationEventStream = "com.ovrin.beaconryd.matching";
inline constexpr const char *kDistributedNotificationEventStream = "com.ovrin.globalnoticed.matching";
bool isKnownEventStream(std::string_view stream);
// Whether the stream's notifications are distributed ones (else named).
bool isDistributedEventStream(std::string_view stream);
// Longest name queued (an event's, or a notification's).
inline constexpr size_t kMaxEventNameLength = 1024;

using EventStreamHandler = std::function<void(const Value &event)>;

// Events of the stream go to handler on queue, in the order posted. Once
// per stream and process; false for an unknown stream, a second handler,
// or no stream.
bool setEventStreamHandler(std::string_view stream, std::shared_ptr<dispatch::Queue> queue,
                           EventStreamHandler handler);

namespace detail {
// What the launcher queues for one post: the name alone on
// kNotificationEventStream, else stream, name and notification each ended
// by a NUL but the last.
std::string encodeEvent(std::string_view stream, std::string_view name, std::string_view notification);
// The event dictionary; null for bytes that are no event.
Value decodeEvent(std::string_view bytes);
inline constexpr size_t kMaxEncodedEventLength = 3 * kMaxEventNameLength + 128;
}  // namespace detail

}  // namespace platform::launch
