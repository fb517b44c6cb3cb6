/*
 * Declares file operations as an abstract interface with one concrete class that overrides every
 * operation in it, so a caller holding the interface can be given another implementation. The
 * concrete class has no data members: a call leaves nothing in the object for the next one, and
 * any lasting effect is in the file system. Failure is reported in the form each result type
 * allows: an error number from the int methods, a plain yes or no from the bool ones, an empty
 * optional from the reads. The transfer and attribute helpers at the end are not virtual and can
 * be called only through the concrete type.
 */
#pragma once
// The cellular helpers' file operations: moves and copies to a new owner
// that merge into a directory already there, owner and mode changes over a
// tree, listings, links, property lists and data. Results are 0 or an error
// number (the operation's own where it names one).
//
// Nothing here follows a symbolic link inside a tree it walks: a walk does
// not descend through links, removal removes the link itself, and owner and
// mode changes apply to the item, never to what a link points at (a mode
// change of a link is refused: ELOOP).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace telephony {

// A pure virtual method added here leaves every implementation abstract until it overrides that
// method, so both classes have to change together.
class FileSystemInterface {
  public:
    // Virtual so that deleting an implementation through an interface pointer runs the derived
    // destructor; without it that delete would be undefined behaviour.
    virtual ~FileSystemInterface() = default;
    // Zero is success for the int methods, so `if (moveItem(a, b))` enters its branch on failure.
    virtual int moveItem(const std::string &source, const std::string &destination) = 0;
    // uid_t and gid_t are plain integers, so swapping user and group still compiles; keep the user
    // first.
    virtual int moveItemWithOwner(const std::string &source, const std::string &destination, uid_t user,
                                  gid_t group) = 0;
    virtual int moveItemTakingOwnership(const std::string &source, const std::string &destination) = 0;
    virtual int copyItem(const std::string &source, const std::string &destination) = 0;
    virtual int copyFileBetweenDirectories(const std::string &sourceDirectory, const std::string &destinationDirectory,
                                           const std::string &name) = 0;
    // The mode is a number, so write it in octal: 0755 is rwxr-xr-x, while decimal 755 equals
    // octal 01363, a quite different set of bits.
    virtual int setPermissions(const std::string &path, mode_t mode, bool wholeTree) = 0;
    virtual int setOwner(const std::string &path, uid_t user, gid_t group, bool wholeTree) = 0;
    virtual int createDirectory(const std::string &path, mode_t mode, bool withIntermediates) = 0;
    // Owner and group are account names here, not the numeric ids setOwner takes, and both are
    // strings, so the compiler won't notice them exchanged.
    virtual int createDirectoryWithOwner(const std::string &path, mode_t mode, const std::string &owner,
                                         const std::string &group, bool withIntermediates) = 0;
    virtual bool fileExists(const std::string &path) = 0;
    // The names come back through list and the return value carries only the error, so check for 0
    // before relying on the contents.
    virtual int listDirectory(const std::string &path, std::vector<std::string> &list, bool fullPaths) = 0;
    // The prefix comes first, ahead of both directories; all three are strings, so a wrong order
    // compiles.
    virtual int moveMatchingItems(const std::string &prefix, const std::string &sourceDirectory,
                                  const std::string &destinationDirectory) = 0;
    virtual int removeItem(const std::string &path) = 0;
    virtual std::string baseName(const std::string &path) = 0;
    virtual std::string dirName(const std::string &path) = 0;
    virtual std::string realPath(const std::string &path) = 0;
    virtual std::string readLink(const std::string &path) = 0;
    virtual std::optional<platform::Value> readDictionary(const std::string &path) = 0;
    // An empty optional differs from a present value of zero bytes, so test the optional itself
    // rather than the length to tell a failed read from empty data.
    virtual std::optional<platform::Bytes> readData(const std::string &path) = 0;
    virtual bool writeDictionary(const std::string &path, const platform::Value *dictionary) = 0;
    virtual bool writePropertyList(const std::string &path, const platform::Value *propertyList) = 0;
    virtual bool writeData(const std::string &path, const platform::Bytes *data) = 0;
    virtual bool isSymbolicLink(const std::string &path) = 0;
    // The link comes first and its target second, the reverse of POSIX symlink() and
    // std::filesystem::create_symlink().
    virtual int createSymbolicLink(const std::string &linkPath, const std::string &target) = 0;
    virtual bool isDirectory(const std::string &path) = 0;
    virtual bool touchFile(const std::string &path) = 0;
};

class FileSystemManager : public FileSystemInterface {
  public:
    FileSystemManager() = default;
    ~FileSystemManager() override = default;

    int moveItem(const std::string &source, const std::string &destination) override;
    int moveItemWithOwner(const std::string &source, const std::string &destination, uid_t user,
                          gid_t group) override;
    int moveItemTakingOwnership(const std::string &source, const std::string &destination) override;
    int copyItem(const std::string &source, const std::string &destination) override;
    int copyFileBetweenDirectories(const std::string &sourceDirectory, const std::string &destinationDirectory,
                                   const std::string &name) override;
    int setPermissions(const std::string &path, mode_t mode, bool wholeTree) override;
    int setOwner(const std::string &path, uid_t user, gid_t group, bool wholeTree) override;
    int createDirectory(const std::string &path, mode_t mode, bool withIntermediates) override;
    int createDirectoryWithOwner(const std::string &path, mode_t mode, const std::string &owner,
                                 const std::string &group, bool withIntermediates) override;
    bool fileExists(const std::string &path) override;
    int listDirectory(const std::string &path, std::vector<std::string> &list, bool fullPaths) override;
    int moveMatchingItems(const std::string &prefix, const std::string &sourceDirectory,
                          const std::string &destinationDirectory) override;
    int removeItem(const std::string &path) override;
    std::string baseName(const std::string &path) override;
    std::string dirName(const std::string &path) override;
    std::string realPath(const std::string &path) override;
    std::string readLink(const std::string &path) override;
    std::optional<platform::Value> readDictionary(const std::string &path) override;
    std::optional<platform::Bytes> readData(const std::string &path) override;
    bool writeDictionary(const std::string &path, const platform::Value *dictionary) override;
    bool writePropertyList(const std::string &path, const platform::Value *propertyList) override;
    bool writeData(const std::string &path, const platform::Bytes *data) override;
    bool isSymbolicLink(const std::string &path) override;
    int createSymbolicLink(const std::string &linkPath, const std::string &target) override;
    bool isDirectory(const std::string &path) override;
    bool touchFile(const std::string &path) override;

    // The attributes setAttributesRecursively applies.
    struct Attributes {
        // Optional because 0 is a real value for all three members: mode 0 grants no permissions,
        // and user 0 is root. Only an empty member can mean that no value was given, as when mode
        // holds 0644 and both ids are empty.
        std::optional<mode_t> mode;
        std::optional<uid_t> user;
        std::optional<gid_t> group;
    };
    // Both ids are required here, with no empty state as in Attributes, and copy tells a copy from
    // a move.
    int transferItem(const std::string &source, const std::string &destination, uid_t user, gid_t group, bool copy);
    // Returns nothing, so unlike transferItem it hands its caller no error number.
    void mergeTransfer(const std::string &source, const std::string &destination, bool copy);
    int setAttributesRecursively(const std::string &path, const Attributes &attributes);
};

}  // namespace telephony
