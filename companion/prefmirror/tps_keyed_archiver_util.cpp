/*
 * Passes archiving and unarchiving to the platform helpers, giving both the same log handle so
 * that failures appear under one category.
 */
#include "companion/prefmirror/tps_keyed_archiver_util.h"

#include "platform/archive/logged_archiving.h"
#include "platform/log/log.h"

namespace companion {

using platform::Bytes;
using platform::runtime::Class;
using platform::runtime::Id;

namespace {

const platform::log::Handle &alog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "archive");
    return *h;
}

}  // namespace

std::optional<Bytes> TPSKeyedArchiverUtil::archiveObject(const Id &object) {
    return platform::archive::archivedDataLoggingFailure(object, alog());
}

// The class list is passed on unchanged, so the caller decides which types may be decoded and has
// to handle a null result.
Id TPSKeyedArchiverUtil::unarchiveObjectOfClassesWithData(const std::vector<Class *> &classes,
                                                          const std::optional<Bytes> &data) {
    return platform::archive::unarchiveObjectOfClassesLoggingFailure(classes, data, alog());
}

}  // namespace companion
