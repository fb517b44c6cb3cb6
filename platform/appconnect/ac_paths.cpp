/*
 * Derives the per-pairing folders below an app container, checks names that are to become path
 * components, and does the file work on them. The path forms of reading and writing call the
 * folder forms with AT_FDCWD, so both share one implementation. A write goes to a temporary beside
 * the target, is flushed, and then takes the target's name by rename. Reads and writes report
 * failure through their return value and describe it in the Error argument.
 */
#include "platform/appconnect/ac_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/sibling_temporary.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/paths/folder_walk.h"

namespace platform::appconnect {

namespace {

// Container "/c", pairing ID "P" and sub "Inbox/Files" give
// "/c/Library/AppChannel/P/Inbox/Files/". The pairing ID must be a plain name, so "..", or one
// with a slash in it, cannot lead to another folder. An empty container gives no path, where it
// would otherwise give one starting at the root.
std::optional<std::string> folderIn(const std::optional<std::string> &container,
                                    const std::optional<std::string> &pairingID, const char *sub) {
    if (!container || container->empty() || !pairingID || !ACIsPlainFileName(*pairingID)) return std::nullopt;
    std::string base = *container;
    if (base.back() != '/') base += '/';
    return base + "Library/AppChannel/" + *pairingID + "/" + sub + "/";
}

void posixError(Error *error, int code, const std::string &what) {
    setError(error, Error::make(kPOSIXErrorDomain, code, what + ": " + std::strerror(code)));
}

}  // namespace

std::optional<std::string> ACInboxAppContextFolderURLInContainer(const std::optional<std::string> &c,
                                                                 const std::optional<std::string> &p) {
    return folderIn(c, p, "ApplicationContext");
}
std::optional<std::string> ACFileTransfersURLInContainer(const std::optional<std::string> &c,
                                                         const std::optional<std::string> &p) {
    return folderIn(c, p, "FileTransfers");
}
std::optional<std::string> ACUserInfoTransfersInContainer(const std::optional<std::string> &c,
                                                          const std::optional<std::string> &p) {
    return folderIn(c, p, "UserInfoTransfers");
}
// Received files and the records about them live in sibling folders, Inbox/Files and
// Inbox/FileRecords, so listing one does not turn up the other.
std::optional<std::string> ACTransferredFilesURLInContainer(const std::optional<std::string> &c,
                                                            const std::optional<std::string> &p) {
    return folderIn(c, p, "Inbox/Files");
}
std::optional<std::string> ACSessionFilesURLInContainer(const std::optional<std::string> &c,
                                                        const std::optional<std::string> &p) {
    return folderIn(c, p, "Inbox/FileRecords");
}
std::optional<std::string> ACTransferredUserInfoInboxURLInContainer(const std::optional<std::string> &c,
                                                                    const std::optional<std::string> &p) {
    return folderIn(c, p, "Inbox/UserInfo");
}

// Checks the 8-4-4-4-12 layout only: dashes at 8, 13, 18 and 23, and hex digits of either case
// elsewhere. Version and variant digits are not looked at.
bool ACIsUUIDString(const std::string &text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (ch != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(ch))) {
            // The cast above matters because isxdigit is undefined for a negative char.
            return false;
        }
    }
    return true;
}

bool ACIsPlainFileName(const std::string &name) {
    // 255 bytes is the usual Linux limit for one name.
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    // A std::string can hold a NUL, but a system call stops reading there, so the name checked
    // would differ from the name opened.
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// A path ending in a slash gives an empty string, and one without a slash comes back whole.
std::string ACLastPathComponent(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes a whole tree, or a symbolic link without its target. Errors are dropped, so a caller
// that must know has to look afterwards.
void ACDeleteItemAtURL(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool ACCreateDirectoryAtURL(const std::string &path, Error *error) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // What counts is whether a directory is there in the end: one that someone else made in the
    // meantime is a success despite the error code.
    if (ec && !std::filesystem::is_directory(path)) {
        posixError(error, ec.value(), "cannot create " + path);
        return false;
    }
    return true;
}

bool ACItemExistsAtURL(const std::string &path) {
    struct stat st;
    // lstat does not follow a link, so a dangling link counts as existing. Any failure reads as
    // absent, including a parent that may not be searched.
    return ::lstat(path.c_str(), &st) == 0;
}

bool ACWriteDataToURLAtomically(const std::string &path, const Bytes &data, Error *error) {
    return ACWriteDataAtomicallyInFolder(AT_FDCWD, path, data, error);
}

// Readers see either the old file or the whole new one, because the rename swaps them in one step.
// With a descriptor such as 7 and path "x" the target is "/proc/self/fd/7/x", which stays in the
// opened folder even if that folder is renamed meanwhile.
bool ACWriteDataAtomicallyInFolder(int folder, const std::string &path, const Bytes &data, Error *error) {
    // Beside the file, through the folder's descriptor when one is given.
    const std::string target = folder == AT_FDCWD ? path : "/proc/self/fd/" + std::to_string(folder) + "/" + path;
    // A temporary of its own, locked while written; one a writer killed
    // midway left (under whatever process) goes first.
    removeAbandonedSiblingTemporaries(target);
    std::string temp;
    // Owner-only, as made.
    const int fd = createSiblingTemporary(target, &temp);
    if (fd < 0) {
        posixError(error, errno, "cannot write " + path);
        return false;
    }
    size_t done = 0;
    // A write may take fewer bytes than asked: of 10 bytes, 4 and then 6 finish in two rounds. An
    // interrupted call is simply repeated.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close and unlink can overwrite it. A write that returns 0 sets
            // no errno, so EIO stands in and the loop cannot spin.
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            posixError(error, e, "cannot write " + path);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The class is recorded where the file system keeps attributes.
    keystore::setProtectionClass(fd, keystore::kProtectionClassC);
    // Close whatever fsync says, so a failed flush does not leak the descriptor.
    const int syncErr = ::fsync(fd) != 0 ? errno : 0;
    const int closeErr = ::close(fd) != 0 ? errno : 0;
    if (syncErr != 0 || closeErr != 0) {
        // The flush error is reported first, as the earlier of the two.
        const int e = syncErr != 0 ? syncErr : closeErr;
        ::unlink(temp.c_str());
        posixError(error, e, "cannot write " + path);
        return false;
    }
    // The rename waits for a successful flush; done earlier, a power loss could leave the name on
    // data that never reached the disk.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        posixError(error, e, "cannot write " + path);
        return false;
    }
    return true;
}

std::optional<Bytes> ACReadDataAtURL(const std::string &path, size_t maxSize, Error *error) {
    return ACReadDataInFolder(AT_FDCWD, path, maxSize, error);
}

std::optional<Bytes> ACReadDataInFolder(int folder, const std::string &path, size_t maxSize, Error *error) {
    // Opened without waiting, so a pipe under the name is refused below
    // rather than holding the reader until something writes to it.
    const int fd = paths::openFileBelow(folder, path, O_RDONLY);
    if (fd < 0) {
        posixError(error, errno, "cannot read " + path);
        return std::nullopt;
    }
    struct stat st;
    // The checks use the open descriptor, so they apply to the very file that is read. The size is
    // tested before memory is set aside for it, and a file of exactly maxSize bytes passes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > maxSize) {
        ::close(fd);
        posixError(error, EINVAL, "not a file of at most " + std::to_string(maxSize) + " bytes: " + path);
        return std::nullopt;
    }
    // Sized from fstat, so bytes appended later are not read. An empty file gives empty Bytes,
    // which is distinct from the empty optional of a failure.
    Bytes out(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            posixError(error, e, "cannot read " + path);
            return std::nullopt;
        }
        if (n == 0) break;  // the file shrank since fstat
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // Cuts off the zero-filled tail left when the file turned out shorter than fstat said.
    out.resize(done);
    return out;
}

}  // namespace platform::appconnect
