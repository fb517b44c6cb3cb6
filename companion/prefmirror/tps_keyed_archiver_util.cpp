#include "companion/prefmirror/tps_keyed_archiver_util.h"

#include "platform/log/log.h"

namespace companion {

using platform::Bytes;
using platform::Error;
using platform::runtime::Class;
using platform::runtime::Id;

namespace {

const platform::log::Handle &alog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "archive");
    return *h;
}

std::string classNames(const std::vector<Class *> &classes) {
    std::string names = "(";
    for (size_t i = 0; i < classes.size(); ++i) {
        if (i) names += ", ";
        names += classes[i] ? classes[i]->name() : "(null)";
    }
    return names + ")";
}

}  // namespace

std::optional<Bytes> TPSKeyedArchiverUtil::archiveObject(const Id &object) {
    if (!object) return std::nullopt;
    Error error;
    auto data = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(object, &error);
    if (!data) alog().error("Caught exception (%s) archiving (%@)", error.localizedDescription(), object);
    return data;
}

Id TPSKeyedArchiverUtil::unarchiveObjectOfClassesWithData(const std::vector<Class *> &classes,
                                                          const std::optional<Bytes> &data) {
    if (!data) return nullptr;
    Error error;
    Id object = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(classes, *data, &error);
    if (!object)
        alog().error("Caught exception (%s) unarchiving (%lu bytes) of expected classes (%s)",
                     error.localizedDescription(), static_cast<unsigned long>(data->size()), classNames(classes));
    return object;
}

}  // namespace companion
