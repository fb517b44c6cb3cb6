/*
 * Builds error events as one-key dictionaries and recognises them by that shape; describing or
 * comparing an event first passes through isErrorEvent.
 */
#include "platform/ipc/error_event.h"

namespace platform::ipc {

Value ErrorEvent::value() const {
    Value::Dictionary d;
    d.emplace(kErrorKey, Value(name));
    return Value(std::move(d));
}

bool isErrorEvent(const Value &event) {
    const Value::Dictionary *d = event.asDictionary();
    // The size test precedes begin(), so an empty dictionary is not dereferenced.
    return d && d->size() == 1 && d->begin()->first == kErrorKey && d->begin()->second.isString();
}

std::string errorDescription(const Value &event) {
    return isErrorEvent(event) ? *event.asDictionary()->begin()->second.asString() : std::string();
}

bool operator==(const Value &event, const ErrorEvent &error) {
    return isErrorEvent(event) && *event.asDictionary()->begin()->second.asString() == error.name;
}

}  // namespace platform::ipc
