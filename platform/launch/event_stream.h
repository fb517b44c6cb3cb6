#pragma once
// The launcher's stream of named-notification launch events: a program
// hears each post of a name its launch description lists under
// LaunchEvents, those that started it included.
//
// The launcher queues every such post on a datagram socket it keeps for the
// program (check_in.h), whether the program runs or not, so a post made
// before the program set its handler, or while it was not running, waits
// for it; the program hears each post once. When the queue is full, later
// posts are dropped with a log line until the program reads again.
//
// Events are dictionaries:
//   {"stream": kNotificationEventStream, "name": <name>, "Notification": <name>}
//
// A program not started by the launcher, or whose description names no
// LaunchEvents, has no stream: setEventStreamHandler answers false.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::launch {

inline constexpr const char *kNotificationEventStream = "com.ovrin.ravavud.matching";
// Longest name queued.
inline constexpr size_t kMaxEventNameLength = 1024;

using EventStreamHandler = std::function<void(const Value &event)>;

// Events go to handler on queue, in the order posted. Once per process;
// false for another stream, a second handler, or no stream.
bool setEventStreamHandler(std::string_view stream, std::shared_ptr<dispatch::Queue> queue,
                           EventStreamHandler handler);

}  // namespace platform::launch
