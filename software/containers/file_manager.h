#pragma once
// HSMFileManager: the one place homesilod touches the file system below
// whole containers. Paths are absolute host paths (device paths already
// resolved under the data root). Changes of owner, mode and access lists in
// trees a user can write are made through directory descriptors, never by
// full path and never through a symbolic link.
//
// Access lists: the extended model's allow entries for the group
// "systemusers" become POSIX ACL entries of that group; entries that are
// inherited (file- or directory-inherit) become default entries, and an
// inherit-only entry is a default entry alone (CONTRIBUTING.md says how the
// permission bits map).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "software/containers/support.h"

namespace software {

inline constexpr const char *kHSMMetadataFileName = ".com.ovrin.home_silo_manager.metadata.plist";

// One entry of a walk.
struct HSMTreeEntry {
    std::string path;
    int depth = 0;          // the root is 0
    struct stat st {};
    bool postOrder = false;  // a directory's second visit, after its contents
    int parentFd = -1;       // the directory holding it (-1 for the root)
    std::string name;        // its name in parentFd (the root's whole path)
};

class HSMFileManager {
  public:
    static HSMFileManager &defaultManager();

    bool removeItemAtURLError(const std::string &url, Error *error);

    // owner 0 leaves the owner; protectionClass -1 leaves the class.
    bool createDirectoryAtURLWithIntermediateDirectoriesModeOwnerClassError(const std::string &url,
                                                                            bool intermediates, mode_t mode,
                                                                            uint32_t owner, int protectionClass,
                                                                            Error *error);
    // The same with intermediate directories for a path relative to base,
    // walked on descriptors: a symbolic link at any component below base is
    // refused (ELOOP or ENOTDIR), never followed. For folders inside what a
    // user may change, such as its home.
    bool createDirectoryBeneathURLWithIntermediateDirectoriesModeOwnerError(const std::string &base,
                                                                          const std::string &relative, mode_t mode,
                                                                          uint32_t owner, Error *error);
    bool createDirectoryAtURLWithIntermediateDirectoriesModeOwnerError(const std::string &url, bool intermediates,
                                                                       mode_t mode, uint32_t owner, Error *error) {
        return createDirectoryAtURLWithIntermediateDirectoriesModeOwnerClassError(url, intermediates, mode, owner, -1,
                                                                                  error);
    }
    bool createDirectoryAtURLWithIntermediateDirectoriesModeClassError(const std::string &url, bool intermediates,
                                                                       mode_t mode, int protectionClass,
                                                                       Error *error) {
        return createDirectoryAtURLWithIntermediateDirectoriesModeOwnerClassError(url, intermediates, mode, 0,
                                                                                  protectionClass, error);
    }
    bool createDirectoryAtURLWithIntermediateDirectoriesModeError(const std::string &url, bool intermediates,
                                                                  mode_t mode, Error *error) {
        return createDirectoryAtURLWithIntermediateDirectoriesModeOwnerClassError(url, intermediates, mode, 0, -1,
                                                                                  error);
    }

    bool copyItemAtURLToURLError(const std::string &src, const std::string &dst, Error *error) {
        return _copyItemAtURLToURLFailIfSrcMissingError(src, dst, true, error);
    }
    bool copyItemIfExistsAtURLToURLError(const std::string &src, const std::string &dst, Error *error) {
        return _copyItemAtURLToURLFailIfSrcMissingError(src, dst, false, error);
    }
    bool moveItemAtURLToURLError(const std::string &src, const std::string &dst, Error *error) {
        return _moveItemAtURLToURLFailIfSrcMissingError(src, dst, true, error);
    }
    bool moveItemIfExistsAtURLToURLError(const std::string &src, const std::string &dst, Error *error) {
        return _moveItemAtURLToURLFailIfSrcMissingError(src, dst, false, error);
    }
    bool _copyItemAtURLToURLFailIfSrcMissingError(const std::string &src, const std::string &dst,
                                                  bool failIfSrcMissing, Error *error);
    bool _moveItemAtURLToURLFailIfSrcMissingError(const std::string &src, const std::string &dst,
                                                  bool failIfSrcMissing, Error *error);

    std::optional<std::string> createTemporaryDirectoryInDirectoryURLWithNamePrefixError(const std::string &parent,
                                                                                         const std::string &prefix,
                                                                                         Error *error);
    std::optional<std::string> createTemporaryDirectoryInDirectoryURLError(const std::string &parent, Error *error) {
        return createTemporaryDirectoryInDirectoryURLWithNamePrefixError(parent, "temp.", error);
    }

    // Walks the tree without following links or crossing mount points; the
    // visitor sees each directory before and after its contents, and stops
    // the walk by answering false (its error is the result).
    bool _traverseDirectoryErrorWithBlock(const std::string &root, Error *error,
                                          const std::function<bool(const HSMTreeEntry &, Error *)> &visitor);

    bool setTopLevelSystemContainerACLAtURLError(const std::string &url, Error *error);
    bool standardizeACLsAtURLIsSystemContainerError(const std::string &url, bool isSystemContainer, Error *error);
    bool standardizeACLsForSystemContainerAtURLError(const std::string &url, Error *error) {
        return standardizeACLsAtURLIsSystemContainerError(url, true, error);
    }
    bool standardizeAllSystemContainerACLsAtURLError(const std::string &url, Error *error);
    bool standardizeOwnershipAtURLToUIDGIDError(const std::string &url, uint32_t uid, uint32_t gid, Error *error);

    // The items of the directory (names beginning with "." left out), as paths.
    std::optional<std::vector<std::string>> urlsForItemsInDirectoryAtURLError(const std::string &url, Error *error);
    bool itemExistsAtURL(const std::string &url);
    bool itemDoesNotExistAtURL(const std::string &url);

    bool dataProtectionClassOfItemAtURLClassError(const std::string &url, int *protectionClass, Error *error);
    bool setDataProtectionClassOfItemAtURLToClassIfPredicateError(const std::string &url, int protectionClass,
                                                                  const std::function<bool(int)> &predicate,
                                                                  Error *error);

    void printDirectoryStructureAtURL(const std::string &url);
    // Bytes allocated below the directory, each hard-linked file once.
    uint64_t diskUsageForURL(const std::string &url);

    // The resolved path of suspicious when it lies inside base, else nothing.
    std::optional<std::string> realPathForURLIfChildOfURL(const std::string &suspicious, const std::string &base);
    std::optional<std::string> _realPathForURLAllowNonExistentPathComponents(const std::string &url, bool allow);
    std::optional<std::string> _realPathWhatExistsInPath(const std::string &path);
    static bool _validateSymlinkWithStartingDepthAndEndingDepth(const std::string &path, unsigned startingDepth,
                                                                unsigned *endingDepth);

    // Tests: copying a file of this name fails with errnum (empty: none).
    static void setCopyFaultForTesting(std::string name, int errnum);
    // Tests: removing an item of this name fails with errnum (empty: none).
    static void setRemoveFaultForTesting(std::string name, int errnum);
};

// Dictionary and path utilities.
// Writes the dictionary as a binary property list; atomic: through a
// temporary file and a rename. The file is always made afresh: it never
// writes through a link, symbolic or hard, or a file already there.
bool HSM_writeToURLWithOptionsError(const Value &dictionary, const std::string &url, bool atomic, Error *error);
// Reads a property-list dictionary. When ownedBy is given, a file that is a
// link, not a regular file, or not owned by that user is refused.
std::optional<Value> HSM_dictionaryWithContentsOfURLOptionsError(const std::string &url, Error *error,
                                                                 std::optional<uid_t> ownedBy = std::nullopt);
bool containsDotDotPathComponents(const std::string &path);
std::vector<std::string> pathComponents(const std::string &path);
std::string lastPathComponent(const std::string &path);
std::string deletingLastPathComponent(const std::string &path);
std::string appendingPathComponent(const std::string &path, const std::string &component);

}  // namespace software
