#pragma once
// The archive copier: unpacks a zip or a cpio archive (gzip, bzip2, xz or
// no compression, detected) from a file into a folder, with callbacks at
// the start, progress and end of every item, and a way for any of them to
// stop the copy. Reading is libarchive's.
//
// Archives are outside input. An entry is refused, and the copy fails,
// when its name is empty, absolute or holds a ".." component, or when it is
// a link, a device, a fifo or a socket; nothing is ever written through a
// symbolic link (every folder on the way is opened without following one),
// so nothing lands outside the destination. A bound on the bytes unpacked
// (Options::maxUnpackedBytes) stops an archive that holds more than it
// claims. Modes keep only the permission bits; owners are the caller's.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/error.h"

namespace platform::archivecopier {

inline constexpr const char *kErrorDomain = "com.ovrin.platform.archivecopier";
enum ErrorCode : int64_t {
    kErrorOpen = 1,         // the archive cannot be opened or is not of the format
    kErrorMalformed = 2,    // the archive breaks part-way through
    kErrorUnsafeEntry = 3,  // an entry refused by the rules above
    kErrorTooLarge = 4,     // more bytes than maxUnpackedBytes
    kErrorWrite = 5,        // the destination cannot be written (user info "errno")
    kErrorStopped = 6,      // a callback answered Stop
};

enum class Format {
    kZip,
    kCpio,  // compression detected
};

// Numbered as the copier's callers know them: a folder is 2.
enum class ItemType : int { kFile = 1, kDirectory = 2 };

enum class Action { kContinue, kStop };

struct Callbacks {
    // The copy cannot go on (the archive broke, a bound was passed).
    std::function<void(const std::string &message)> fatalError;
    // One item cannot be unpacked: its path in the archive and an errno.
    std::function<void(const std::string &path, int error)> fatalFileError;
    // Before an item: its full destination path and kind.
    std::function<Action(const std::string &path, ItemType type)> fileStarted;
    // While a file is written: bytes of it written so far.
    std::function<Action(const std::string &path, uint64_t bytes)> fileUpdated;
    // After a file: its path relative to the destination, and its size.
    std::function<Action(const std::string &relativePath, uint64_t size)> fileFinished;
    // Opens each file to be written (openat(2) arguments); the default is openat.
    std::function<int(int directoryFd, const char *name, int flags, mode_t mode)> openFile;
};

struct Options {
    Format format = Format::kZip;
    // Extended attributes of the user namespace are copied too.
    bool copyResources = true;
    std::optional<uint64_t> maxUnpackedBytes;
};

// The sum of the entries' sizes, when the archive says them up front (a
// zip's directory); empty when it cannot tell without unpacking.
std::optional<uint64_t> unpackedSize(const std::string &archivePath, Format format, Error *error = nullptr);

// Unpacks into destination (made when missing). False, with the error,
// when anything failed or a callback stopped it; what was unpacked before
// stays for the caller to clean up.
bool copy(const std::string &archivePath, const std::string &destination, const Options &options,
          const Callbacks &callbacks, Error *error = nullptr);

}  // namespace platform::archivecopier
