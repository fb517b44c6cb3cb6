/*
 * Moves a received file to its declared place under the data root, checking everything it can
 * before touching the target. The target must be free of ".." and accepted by the settings, the
 * received file must be a regular file, and the resolved path must lie below the root. Parent
 * folders are then walked or made one by one, and a rename puts the file in place. Setting the
 * protection class comes last and does not affect the result.
 */
#include "companion/prefmirror/tps_file_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace companion {

namespace {

const platform::log::Handle &flog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "files");
    return *h;
}

// Compares whole components: "a/../b" is caught at its second component, while "a..b" passes. The
// loop runs to start == size so that an empty last component, as after a trailing slash, ends it
// normally.
bool hasDotDot(const std::string &path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// Makes the folders from the root down, each a real folder (never a link);
// false when one is a link or something else, or cannot be made.
bool makeParents(const std::string &root, const std::string &relativeFolder) {
    std::string path = root;
    size_t start = 0;
    while (start < relativeFolder.size()) {
        size_t end = relativeFolder.find('/', start);
        if (end == std::string::npos) end = relativeFolder.size();
        // Empty components from doubled slashes are skipped.
        if (end > start) {
            path += "/" + relativeFolder.substr(start, end - start);
            struct stat st {};
            // lstat reports a link itself, so a link to a folder fails the folder test instead of
            // being followed out of the root.
            if (::lstat(path.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return false;
            } else if (errno != ENOENT || ::mkdir(path.c_str(), 0755) != 0) {
                return false;
            } else {
                // Only folders made here get the class; existing ones keep their mode and
                // protection.
                platform::keystore::setProtectionClassOfPath(path, platform::keystore::kProtectionClassD, false);
            }
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

bool TPSRestoreBackedUpFile(const TPSSettings &settings, const std::string &target, const std::string &temporaryPath) {
    const std::string standardized = TPSStandardizedPath(target);
    // The ".." test looks at the target as it was given, while the settings are asked about the
    // standardized form.
    if (hasDotDot(target) || standardized.empty() || !settings.isBackupableFile(standardized)) {
        flog().notice("File path (%@) is not backup-able", target);
        return false;
    }
    flog().notice("Restoring file at (%@) with file at temporary location (%@)", standardized, temporaryPath);
    struct stat st {};
    // A link at the temporary location is refused too, since lstat does not follow it.
    if (::lstat(temporaryPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        flog().error("File does not exist at temporary location (%@)!!!!!!", temporaryPath);
        return false;
    }
    const std::string root = TPSStandardizedPath(platform::paths::root());
    const std::string resolved = platform::paths::resolve(standardized);
    // The slash is part of the comparison. With the root "/data", "/database/x" fails on the sixth
    // character, and "/data/" is too short because no name follows.
    if (resolved.size() <= root.size() + 1 || resolved.compare(0, root.size() + 1, root + "/") != 0) {
        flog().notice("File path (%@) is not backup-able", target);
        return false;
    }
    const std::string relative = resolved.substr(root.size() + 1);
    const size_t slash = relative.rfind('/');
    if (!makeParents(root, slash == std::string::npos ? std::string() : relative.substr(0, slash))) {
        flog().error("Failed to create parent directory (%@) with error: (%@)", standardized.substr(0, slash),
                     "a folder on the way is missing, a link or not a folder");
        return false;
    }
    // A folder at the target is refused and left with its contents.
    if (::lstat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        flog().error("Failed to remove existing file at restore path (%@) with error: (%@)", standardized,
                     "it is a folder");
        return false;
    }
    // One rename replaces the old file (or a link there, never what it
    // points to); until it succeeds the old file stays.
    // A received file on another file system is copied beside it first.
    if (::rename(temporaryPath.c_str(), resolved.c_str()) != 0) {
        const int err = errno;
        // Only EXDEV, a rename across file systems, leads to the copy; another error ends the
        // restore. The error text comes from the saved errno, since the copy may change it.
        if (err != EXDEV || !platform::paths::copyFileWhole(temporaryPath, resolved, 0600)) {
            flog().error("Failed to restore file from temporary location (%@) to (%@) with error: (%@)", temporaryPath,
                         standardized, std::strerror(err));
            return false;
        }
        ::unlink(temporaryPath.c_str());
    }
    const int result =
        platform::keystore::setProtectionClassOfPath(resolved, platform::keystore::kProtectionClassD, false);
    // The file is already in place at this point, so a failure here is logged and the restore
    // still counts as done.
    if (result != 0)
        flog().error("Failed to set protection for file (%@) with error (%@); result: (%d) ", standardized,
                     std::strerror(result), result);
    return true;
}

}  // namespace companion
