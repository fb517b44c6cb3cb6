// Reading a keyed archive must reject, never crash on, any bytes, and give
// only objects of the allowed classes; what it accepts must archive again.
#include <cstdio>
#include <cstdlib>

#include "platform/archive/error_object.h"
#include "platform/archive/keyed_archive.h"
#include "platform/archive/value_objects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    using namespace platform::archive;
    static const std::vector<runtime::Class *> allowed = [] {
        std::vector<runtime::Class *> classes = propertyListClasses();
        classes.push_back(QFError::runtimeClass());
        return classes;
    }();
    Error error;
    runtime::Id object = QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(allowed, {data, size}, &error);
    if (!object) return 0;
    bool isAllowed = false;
    for (runtime::Class *cls : allowed) isAllowed = isAllowed || runtime::isKindOfClass(object, cls);
    if (!isAllowed) {
        std::fprintf(stderr, "an object of a class not allowed: %s\n", object->description().c_str());
        std::abort();
    }
    (void)object->description();
    (void)valueFromObject(object);
    // A string that is not UTF-8 may pass the reader and not the writer of
    // property lists; anything else the archiver refuses is a fault.
    if (!QFKeyedArchiver::archivedDataWithRootObject(object, &error) && error.domain() == kErrorDomain) {
        std::fprintf(stderr, "an accepted archive does not archive again: %s\n", error.description().c_str());
        std::abort();
    }
    return 0;
}
