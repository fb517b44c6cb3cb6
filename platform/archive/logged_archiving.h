#pragma once
// Keyed archiving for callers that log a failure to their own handle and go
// on with nothing.

#include <optional>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/log/log.h"

namespace platform::archive {

// The archive of a non-null object; nothing, logged, when it cannot be made.
std::optional<Bytes> archivedDataLoggingFailure(const Id &object, const log::Handle &log);

// The object the data holds, when all of it is of the classes; null for no
// data, and null, logged with the data's size and the classes, otherwise.
Id unarchiveObjectOfClassesLoggingFailure(const std::vector<Class *> &classes, const std::optional<Bytes> &data,
                                          const log::Handle &log);

}  // namespace platform::archive
