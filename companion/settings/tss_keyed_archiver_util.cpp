/*
 * Archives objects to bytes or files and reads them back, sending archiving failures to one shared
 * log category. The file functions build on the in-memory ones, so both routes apply the same
 * class list and the same logging.
 */
#include "companion/settings/tss_keyed_archiver_util.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/appconnect/ac_paths.h"
#include "platform/archive/logged_archiving.h"
#include "platform/log/log.h"

namespace companion {

using platform::Bytes;
using platform::Error;
using platform::runtime::Class;
using platform::runtime::Id;

namespace {

// The handle is created on first use and never freed, so it can still be used while other statics
// are being destroyed.
const platform::log::Handle &alog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikosystemsettings", "archive");
    return *h;
}

}  // namespace

std::optional<Bytes> TSSKeyedArchiverUtil::archiveObject(const Id &object) {
    return platform::archive::archivedDataLoggingFailure(object, alog());
}

Id TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData(const std::vector<Class *> &classes,
                                                          const std::optional<Bytes> &data) {
    return platform::archive::unarchiveObjectOfClassesLoggingFailure(classes, data, alog());
}

// A file that cannot be opened gives null without a log entry. An empty file does not end here:
// its zero bytes go on to the unarchiver like any other data.
Id TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithFile(const std::vector<Class *> &classes, const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return unarchiveObjectOfClassesWithData(classes, data);
}

bool TSSKeyedArchiverUtil::archiveObjectToFileOptionsError(const Id &object, const std::string &path, bool atomically,
                                                           Error *error) {
    // Archiving comes before the file is touched, so an object that cannot be archived leaves an
    // existing file as it was.
    auto data = archiveObject(object);
    if (!data) {
        if (error) *error = Error::make(platform::archive::kErrorDomain, platform::archive::kErrorNotCodable,
                                        "nothing to archive");
        return false;
    }
    // A fresh, exclusive temporary file that is synced and renamed into place.
    if (atomically) return platform::appconnect::ACWriteDataToURLAtomically(path, *data, error);
    // This route truncates the old contents at once, so a failed write can leave the file empty or
    // partial. The stream is closed before it is tested because buffered bytes may only reach the
    // file then; the one test covers a failed open, write or close.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data->data()), static_cast<std::streamsize>(data->size()));
    out.close();
    if (!out) {
        if (error) *error = Error::make(platform::kPOSIXErrorDomain, EIO, "cannot write " + path);
        return false;
    }
    return true;
}

}  // namespace companion
