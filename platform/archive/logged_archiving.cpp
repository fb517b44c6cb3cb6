/*
 * Runs keyed archiving and unarchiving so that a failure becomes one error line in the caller's
 * log and an empty result. A null object or absent data returns empty before any coding starts and
 * logs nothing, so an empty result alone does not prove that an error was logged.
 */
#include "platform/archive/logged_archiving.h"

#include <string>

namespace platform::archive {

std::optional<Bytes> archivedDataLoggingFailure(const Id &object, const log::Handle &log) {
    if (!object) return std::nullopt;
    Error error;
    auto data = QFKeyedArchiver::archivedDataWithRootObject(object, &error);
    if (!data) log.error("Caught exception (%s) archiving (%@)", error.localizedDescription(), object);
    return data;
}

Id unarchiveObjectOfClassesLoggingFailure(const std::vector<Class *> &classes, const std::optional<Bytes> &data,
                                          const log::Handle &log) {
    if (!data) return nullptr;
    Error error;
    Id object = QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(classes, *data, &error);
    if (!object) {
        // Built on failure only: classes A and B give "(A, B)", and a null entry is spelled out.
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
