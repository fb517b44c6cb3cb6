#pragma once
// BPFileManager: every file-system operation of the installation code, on
// paths, failures as errors through an out-parameter (the POSIX domain for a
// failed system call, not logged; the installer's domain, logged). Trees are
// walked, changed and removed through directory descriptors without following
// links, never by full paths, so a link planted in a user-writable tree
// cannot redirect work done as the superuser.
//
// Extended attributes on bundles live in the "user." namespace; a missing
// one is ENODATA.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "software/install/bp_error.h"

namespace software {

inline constexpr const char *kBPPlaceholderAttribute = "user.com.ovrin.appwrightd.placeholder";
inline constexpr const char *kBPInstallTypeAttribute = "user.com.ovrin.appwrightd.installType";
inline constexpr const char *kBPUniqueInstallIDAttribute = "user.com.ovrin.appwrightd.uniqueInstallID";
inline constexpr size_t kBPPathMax = 1024;

// A listed item: its path and whether it is a directory.
struct BPFileURL {
    std::string path;
    bool isDirectory = false;
    bool operator==(const BPFileURL &) const = default;
};

// One entry of a tree walk. parentFd and name reach the entry itself (the
// root's parent is opened too); fd is the entry opened as a path only
// (O_PATH, no link followed), so changes hit exactly the inode looked at.
struct BPTraversalEntry {
    enum class Kind { Directory, DirectoryPost, File, Symlink, Other, Error };
    std::string path;
    Kind kind = Kind::Other;
    struct stat status {};
    int parentFd = -1;
    std::string name;
    int fd = -1;
    int error = 0;  // Kind::Error: what stopped this entry
};

class BPFileManager {
  public:
    static BPFileManager &defaultManager();

    bool removeItemAtURLError(const std::string *path, Error *error) const;
    bool removeItemAtURLError(const std::string &path, Error *error) const { return removeItemAtURLError(&path, error); }
    bool createDirectoryAtURLWithIntermediateDirectoriesModeClassError(const std::string &path, bool intermediates,
                                                                       mode_t mode, int protectionClass,
                                                                       Error *error) const;
    bool createDirectoryAtURLWithIntermediateDirectoriesModeError(const std::string &path, bool intermediates,
                                                                  mode_t mode, Error *error) const {
        return createDirectoryAtURLWithIntermediateDirectoriesModeClassError(path, intermediates, mode, -1, error);
    }
    bool copyItemAtURLToURLError(const std::string &from, const std::string &to, Error *error) const {
        return _copyItemAtURLToURLFailIfSrcMissingError(from, to, true, error);
    }
    bool copyItemIfExistsAtURLToURLError(const std::string &from, const std::string &to, Error *error) const {
        return _copyItemAtURLToURLFailIfSrcMissingError(from, to, false, error);
    }
    bool moveItemAtURLToURLError(const std::string &from, const std::string &to, Error *error) const {
        return _moveItemAtURLToURLFailIfSrcMissingError(from, to, true, error);
    }
    bool moveItemIfExistsAtURLToURLError(const std::string &from, const std::string &to, Error *error) const {
        return _moveItemAtURLToURLFailIfSrcMissingError(from, to, false, error);
    }
    bool _copyItemAtURLToURLFailIfSrcMissingError(const std::string &from, const std::string &to,
                                                  bool failIfSrcMissing, Error *error) const;
    bool _moveItemAtURLToURLFailIfSrcMissingError(const std::string &from, const std::string &to,
                                                  bool failIfSrcMissing, Error *error) const;
    std::optional<std::string> createTemporaryDirectoryInDirectoryURLError(const std::string &directory,
                                                                           Error *error) const;

    // Pre-order and post-order visits; the walk stays on the root's file
    // system and ends at the first entry that cannot be read.
    bool _traverseDirectoryErrorWithBlock(const std::string &root, Error *error,
                                          const std::function<bool(const BPTraversalEntry &, Error *)> &visit) const;
    // Every entry, errors included (Kind::Error), for callers that count
    // failures and go on; false when the root cannot be opened (errno set).
    static bool walkTree(const std::string &root, const std::function<void(const BPTraversalEntry &)> &visit);
    bool _removeACLAtPathIsDirError(const std::string &path, bool isDir, Error *error) const;
    bool standardizeOwnershipAtURLToUIDGIDValidateSymlinksRemoveACLsError(const std::string &root, uid_t uid,
                                                                          gid_t gid, bool validateSymlinks,
                                                                          bool removeACLs, Error *error) const;
    std::optional<std::vector<BPFileURL>> urlsForItemsInDirectoryAtURLIgnoringSymlinksError(
        const std::string &directory, bool ignoringSymlinks, Error *error) const;

    bool createSymbolicLinkAtURLWithDestinationURLError(const std::string &link, const std::string &destination,
                                                        Error *error) const;
    std::optional<std::string> destinationOfSymbolicLinkAtURLError(const std::string &link, Error *error) const;
    bool itemExistsAtURLError(const std::string &path, Error *error) const;
    bool itemExistsAtURL(const std::string &path) const { return itemExistsAtURLError(path, nullptr); }
    bool itemDoesNotExistAtURL(const std::string &path) const;
    bool dataProtectionClassOfItemAtURLClassError(const std::string &path, int *protectionClass, Error *error) const;
    bool setDataProtectionClassOfItemAtURLToClassIfPredicateError(const std::string &path, int protectionClass,
                                                                  const std::function<bool(int)> &predicate,
                                                                  Error *error) const;

    bool captureStoreDataFromDirectoryToDirectoryDoCopyFailureIsFatalWithError(const std::string &from,
                                                                               const std::string &to, bool doCopy,
                                                                               bool failureIsFatal,
                                                                               Error *error) const;
    bool markBundleAsPlaceholderWithError(const std::string &bundle, Error *error) const;
    bool bundleAtURLIsPlaceholder(const std::string &bundle) const;
    bool setInstallTypeOnBundleError(uint64_t installType, const std::string &bundle, Error *error) const;
    std::optional<uint64_t> installTypeForBundleError(const std::string &bundle, Error *error) const;
    bool setUniqueInstallIDOnBundleError(const std::string *installID, const std::string &bundle,
                                         Error *error) const;
    std::optional<std::string> uniqueInstallIDForBundleError(const std::string &bundle, Error *error) const;
    uint64_t diskUsageForURL(const std::string &path) const;

    // Path containment.
    std::optional<std::string> realPathForURLIfChildOfURL(const std::string *candidate,
                                                          const std::string *base) const;
    std::optional<std::string> _realPathForURLAllowNonExistentPathComponents(const std::string &path,
                                                                             bool allowNonExistent) const;
    std::optional<std::string> _realPathWhatExistsInPath(const std::string &path) const;
    static bool _validateSymlinkWithStartingDepthAndEndingDepth(const std::string *path, int startingDepth,
                                                               int *endingDepth);
};

// Path strings.
std::string BPStringWithFileSystemRepresentation(const char *bytes, size_t length);
std::string BPStringWithFileSystemRepresentation(const char *bytes);
bool BPContainsDotDotPathComponents(std::string_view path);

// Writes the bytes to a fresh file beside the path (mode 0644), synced and
// renamed over it, so a reader sees the old file or the whole new one; a
// failure leaves nothing behind and is a POSIX-domain error.
bool BPWriteDataToPathAtomically(const std::string &path, const Bytes &bytes, Error *error);

}  // namespace software
