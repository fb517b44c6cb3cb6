#pragma once
// Keyed archiving for callers that log a failure to their own handle and go
// on with nothing. Header-only: its callers link platform_log beside
// platform_archive.

#include <optional>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/log/log.h"

namespace platform::archive {

// The archive of a non-null object; nothing, logged, when it cannot be made.
inline std::optional<Bytes> archivedDataLoggingFailure(const Id &object, const log::Handle &log) {
    if (!object) return std::nullopt;
    Error error;
    auto data = QFKeyedArchiver::archivedDataWithRootObject(object, &error);
    if (!data) log.error("Caught exception (%s) archiving (%@)", error.localizedDescription(), object);
    return data;
}

// The object the data holds, when all of it is of the classes; null for no
// data, and null, logged with the data's size and the classes, otherwise.
inline Id unarchiveObjectOfClassesLoggingFailure(const std::vector<Class *> &classes,
                                                 const std::optional<Bytes> &data, const log::Handle &log) {
    if (!data) return nullptr;
    Error error;
    Id object = QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(classes, *data, &error);
    if (!object) {
        std::string names = "(";
        for (size_t i = 0; i < classes.size(); ++i) {
            if (i) names += ", ";
            names += classes[i] ? classes[i]->name() : "(null)";
        }
        names += ")";
        log.error("Caught exception (%s) unarchiving (%lu bytes) of expected classes (%s)",
                  error.localizedDescription(), static_cast<unsigned long>(data->size()), names);
    }
    return object;
}

}  // namespace platform::archive
