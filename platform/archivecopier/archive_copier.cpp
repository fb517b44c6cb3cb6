/*
 * Unpacks a zip or cpio archive into a destination folder with libarchive, in a single pass. For
 * each entry, copy checks the name and type, tells the caller, has EntryWriter make the folders
 * and the file below rootFd, and then writes the data block by block at its offsets. One running
 * count, unpacked, spans all entries and is held to maxUnpackedBytes before anything is written.
 * unpackedSize is a separate pass with its own reader, which adds up declared sizes and writes
 * nothing.
 */
#include "platform/archivecopier/archive_copier.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/archivecopier/entry_writer.h"
#include "platform/paths/paths.h"

namespace platform::archivecopier {
namespace {

// archive_read_free also closes the archive, so each early return releases the file.
struct ArchiveCloser {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

ArchivePtr openArchive(const std::string &path, Format format, Error *error) {
    ArchivePtr a(archive_read_new());
    if (!a) {
        setError(error, Error::make(kErrorDomain, kErrorOpen, "no archive reader"));
        return nullptr;
    }
    // The seekable zip reader works from the directory at the end of the file, so entry sizes are
    // known before any data is read. A cpio archive is read as a stream and may be compressed,
    // hence the filters.
    if (format == Format::kZip) {
        archive_read_support_format_zip_seekable(a.get());
    } else {
        archive_read_support_format_cpio(a.get());
        archive_read_support_filter_all(a.get());
    }
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        // The message is copied out of the reader here, before returning null frees it.
        setError(error, Error::make(kErrorDomain, kErrorOpen,
                                    "cannot open " + path + ": " + (archive_error_string(a.get()) ?: "")));
        return nullptr;
    }
    return a;
}

bool stopped(Action a) { return a == Action::kStop; }

}  // namespace

// Empty with error left alone means that no total can be told: the format is not zip, a size is
// missing or does not fit, or data could not be skipped. A failed open or a bad header sets error
// as well.
std::optional<uint64_t> unpackedSize(const std::string &archivePath, Format format, Error *error) {
    if (format != Format::kZip) return std::nullopt;
    ArchivePtr a = openArchive(archivePath, format, error);
    if (!a) return std::nullopt;
    uint64_t total = 0;
    struct archive_entry *entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        if (!archive_entry_size_is_set(entry)) return std::nullopt;
        const la_int64_t size = archive_entry_size(entry);
        // Comparing with the room left under UINT64_MAX avoids a sum that would wrap round to a
        // small total.
        if (size < 0 || uint64_t(size) > UINT64_MAX - total) return std::nullopt;
        total += uint64_t(size);
        if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return std::nullopt;
    }
    // The loop ends on any result but ARCHIVE_OK, so a mere warning counts as malformed here,
    // whereas copy carries on past one.
    if (r != ARCHIVE_EOF) {
        setError(error, Error::make(kErrorDomain, kErrorMalformed, archive_error_string(a.get()) ?: "malformed"));
        return std::nullopt;
    }
    return total;
}

bool copy(const std::string &archivePath, const std::string &destination, const Options &options,
          const Callbacks &callbacks, Error *error) {
    // This helper and the two below return false, so a failing step can report and leave in one
    // statement.
    auto fatal = [&](int64_t code, const std::string &message) {
        if (callbacks.fatalError) callbacks.fatalError(message);
        setError(error, Error::make(kErrorDomain, code, message));
        return false;
    };
    auto fileFault = [&](int64_t code, const std::string &name, int err, const std::string &what) {
        if (callbacks.fatalFileError) callbacks.fatalFileError(name, err);
        setError(error, Error(kErrorDomain, code,
                              {{Error::kDescriptionKey, Value(what + ": " + name)}, {"errno", Value(err)}}));
        return false;
    };
    // Calls no callback: the caller asked for the stop and already knows.
    auto stop = [&] {
        setError(error, Error::make(kErrorDomain, kErrorStopped, "stopped by its caller"));
        return false;
    };

    ArchivePtr a = openArchive(archivePath, options.format, error);
    if (!a) {
        // error was filled in by openArchive, so fatal is not used here; it would replace that
        // message with a vaguer one.
        if (callbacks.fatalError) callbacks.fatalError("cannot open the archive " + archivePath);
        return false;
    }
    if (!paths::makeDirectories(destination)) return fileFault(kErrorWrite, destination, errno, "cannot make");
    const int rootFd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return fileFault(kErrorWrite, destination, errno, "cannot open");
    // Declared before writer, which uses the descriptor, and so destroyed after it.
    struct RootCloser {
        int fd;
        ~RootCloser() { ::close(fd); }
    } rootCloser{rootFd};
    EntryWriter writer(rootFd, callbacks.openFile);

    // Never above maxUnpackedBytes: each step checks before adding.
    uint64_t unpacked = 0;
    struct archive_entry *entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // After ARCHIVE_WARN the entry is still usable; anything worse ends the whole copy.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return fatal(kErrorMalformed, std::string("the archive is malformed: ") +
                                              (archive_error_string(a.get()) ?: "unknown"));
        const char *rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        const mode_t type = archive_entry_filetype(entry);
        auto parts = components(name);
        if (!parts) return fileFault(kErrorUnsafeEntry, name, EPERM, "refused an entry outside the destination");
        // Links are refused outright: a later entry could otherwise be written through one to a
        // place outside the destination.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
            return fileFault(kErrorUnsafeEntry, name, EPERM, "refused an entry that is no plain file or folder");

        // Joined again from the checked components, so callbacks see this path and not the raw
        // name from the archive.
        std::string relative;
        for (const auto &p : *parts) relative += (relative.empty() ? "" : "/") + p;
        const std::string full = destination + "/" + relative;
        const ItemType itemType = type == AE_IFDIR ? ItemType::kDirectory : ItemType::kFile;
        // A stop takes effect before this entry is created; copy itself removes nothing that
        // earlier entries wrote.
        if (callbacks.fileStarted && stopped(callbacks.fileStarted(full, itemType))) return stop();

        if (itemType == ItemType::kDirectory) {
            // A folder entry ends here, with no fileFinished call for it.
            if (writer.parentOf(*parts, true) < 0) return fileFault(kErrorWrite, name, errno, "cannot make");
            continue;
        }
        const int dir = writer.parentOf(*parts, false);
        if (dir < 0) return fileFault(kErrorWrite, name, errno, "cannot make the folder of");
        // The mask drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755. An
        // entry with no permission bits at all gets 0644.
        const mode_t mode = archive_entry_perm(entry) & 0777;
        const int fd = writer.openFile(dir, parts->back().c_str(), mode ? mode : 0644);
        if (fd < 0) return fileFault(kErrorWrite, name, errno, "cannot create");
        struct FdCloser {
            int fd;
            ~FdCloser() { ::close(fd); }
        } fdCloser{fd};

        uint64_t written = 0;
        for (;;) {
            const void *buffer = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int d = archive_read_data_block(a.get(), &buffer, &size, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d != ARCHIVE_OK && d != ARCHIVE_WARN)
                return fatal(kErrorMalformed, std::string("the archive is malformed: ") +
                                                  (archive_error_string(a.get()) ?: "unknown"));
            // Blocks must come in rising order without overlap; one that starts before the end of
            // the last would also break the subtractions below.
            if (offset < 0 || uint64_t(offset) < written) return fatal(kErrorMalformed, "the archive is malformed");
            // Holes count as bytes unpacked: they take room too.
            const uint64_t end = uint64_t(offset) + size;
            // With a limit of 100, unpacked 90 and written 10, a block of 4 at offset 15 ends at
            // 19 and adds 9, hole included, which fits the 10 left. Subtracting from the limit
            // cannot wrap, as unpacked never exceeds it.
            if (options.maxUnpackedBytes && end - written > *options.maxUnpackedBytes - unpacked)
                return fatal(kErrorTooLarge, "the archive unpacks to more than it claims");
            unpacked += end - written;
            // Writing at the offset leaves any skipped range as a hole that reads as zeros. A
            // short write counts as a failure and is not retried.
            if (::pwrite(fd, buffer, size, offset) != static_cast<ssize_t>(size))
                return fileFault(kErrorWrite, name, errno, "cannot write");
            written = end;
            if (callbacks.fileUpdated && stopped(callbacks.fileUpdated(full, written))) return stop();
        }
        // A file may end in a hole that no block covers: with 100 declared and 60 written,
        // ftruncate extends it to 100 and the 40 are counted too. A missing size becomes -1 and
        // skips this.
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        if (declared > 0 && uint64_t(declared) > written) {
            if (options.maxUnpackedBytes && uint64_t(declared) - written > *options.maxUnpackedBytes - unpacked)
                return fatal(kErrorTooLarge, "the archive unpacks to more than it claims");
            if (::ftruncate(fd, declared) != 0) return fileFault(kErrorWrite, name, errno, "cannot write");
            unpacked += uint64_t(declared) - written;
            written = uint64_t(declared);
        }
        if (options.copyResources) {
            const char *xname = nullptr;
            const void *xvalue = nullptr;
            size_t xsize = 0;
            archive_entry_xattr_reset(entry);
            while (archive_entry_xattr_next(entry, &xname, &xvalue, &xsize) == ARCHIVE_OK) {
                // Only names in the "user." namespace are applied, and the result is not looked
                // at, so a file system without such attributes does not fail the copy.
                if (xname && std::strncmp(xname, "user.", 5) == 0) ::fsetxattr(fd, xname, xvalue, xsize, 0);
            }
        }
        // Gets the path relative to the destination, unlike fileStarted and fileUpdated, which get
        // the full one. The descriptor is still open during this call.
        if (callbacks.fileFinished && stopped(callbacks.fileFinished(relative, written))) return stop();
    }
    return true;
}

}  // namespace platform::archivecopier
