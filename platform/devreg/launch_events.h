#pragma once
// The device registry's matching launch event: a program is started when a
// service it waits for appears, and is told which one.
//
// Its launch description says so with two keys:
//
//   LaunchEvents                ["com.ovrin.devreg.matching.<Label>", …]
//   com.ovrin.devreg.matching   { "<event name>": <matching dictionary>, … }
//
// When an entry that matches one of the dictionaries is registered (or at
// the registry's start, for those already there), corvel-devregd keeps an
// event for the program and posts the named notification
// matchingLaunchEventName(Label), which makes the launcher start it. The
// program then sets its handler for the stream, which receives each kept
// event once, and later ones while the program runs:
//   {"stream": "com.ovrin.devreg.matching", "name": <event name>,
//    "IOMatchLaunchServiceID": <the entry's ID, UInt>}
// A program is known by its executable: the description's Program.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::devreg {

std::string matchingLaunchEventName(std::string_view label);

using LaunchEventHandler = std::function<void(const Value &event)>;
// False when the registry cannot be reached or the stream is unknown.
bool setEventStreamHandler(std::string_view stream, std::shared_ptr<dispatch::Queue> queue,
                           LaunchEventHandler handler);

}  // namespace platform::devreg
