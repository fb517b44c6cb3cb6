#pragma once
// DNS-SD registrations as launch events: a process sets a named event with
// a registration descriptor ("Name", "RegistrationType", "Port", ...) on a
// stream such as kRegistrationStream, and corvel-dnssdd keeps it for that
// program, even while the program is not running, until the program sets
// the event again or withdraws it (no descriptor). Nothing goes on a real
// network: browse() lists what is held, as a host on the network would
// find it.

#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::dnssd {

inline constexpr const char *kServiceName = "com.ovrin.corvel-dnssdd";
inline constexpr const char *kRegistrationStream = "com.ovrin.salutel.registration";

// Keys of an entry of browse().
inline constexpr const char *kStreamKey = "Stream";
inline constexpr const char *kEventKey = "Event";
inline constexpr const char *kOwnerKey = "Owner";  // the program's path
inline constexpr const char *kDescriptorKey = "Descriptor";

// A dictionary descriptor sets the event, null withdraws it; false when
// corvel-dnssdd did not take it.
bool setEvent(const std::string &stream, const std::string &event, const Value &descriptor, Error *error = nullptr);
// Every registration held, or none when the service cannot be asked.
std::optional<Value::Array> browse(Error *error = nullptr);

}  // namespace platform::dnssd
