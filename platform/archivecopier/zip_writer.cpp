/*
 * Writes a file or folder as a zip archive to an open descriptor through libarchive. The options
 * are checked first, then all items are listed and sorted, and only then is the archive started,
 * so a refused option or an unreadable source writes nothing. Each item gets a header made from
 * its lstat data, and regular files with contents are copied in after it. The first error stops
 * the work, returns false and may leave a partial archive behind.
 */
#include "platform/archivecopier/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/archivecopier/archive_copier.h"

namespace platform::archivecopier {
namespace {

namespace fs = std::filesystem;

// Frees the writer on every way out, including the early returns after an error.
struct ArchiveCloser {
    void operator()(archive *a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};

// Returns false so that a caller can report an error and leave in one statement.
bool fail(Error *error, ErrorCode code, const std::string &message) {
    setError(error, Error::make(kErrorDomain, code, message));
    return false;
}

// libarchive may fail, or take less than it is given, without a message.
std::string whyNot(archive *a) {
    const char *text = archive_error_string(a);
    return text ? text : "unknown";
}

// The items under source in a stable order: folders before what they hold.
std::vector<fs::path> itemsOf(const fs::path &source, Error *error, bool *ok) {
    std::vector<fs::path> items{source};
    std::error_code ec;
    // Does not follow links: a source that is itself a link is listed as that one link, even when
    // its target is missing.
    const auto status = fs::symlink_status(source, ec);
    if (ec || !fs::exists(status)) {
        *ok = fail(error, kErrorOpen, "cannot read " + source.string());
        return {};
    }
    if (fs::is_directory(status)) {
        // Without the follow option, links to folders are listed but not entered, so a link cannot
        // lead the walk outside the source or round in circles.
        fs::recursive_directory_iterator it(source, fs::directory_options::none, ec), end;
        for (; !ec && it != end; it.increment(ec)) items.push_back(it->path());
        if (ec) {
            *ok = fail(error, kErrorOpen, "cannot read " + source.string() + ": " + ec.message());
            return {};
        }
        // Sorting starts behind the source, which stays first. A folder's path is the beginning of
        // the paths below it and so sorts before them.
        std::sort(items.begin() + 1, items.end());
    }
    *ok = true;
    return items;
}

// Copies one regular file's bytes into the current entry: the size its
// header gave at most, since the entry takes no more. What a writer still
// appends (a log) is left for the next archive.
bool writeData(archive *a, const fs::path &path, uint64_t size, Error *error) {
    // O_NOFOLLOW makes the open fail if a link has taken the file's place since it was listed.
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return fail(error, kErrorOpen, "cannot read " + path.string());
    char buffer[64 * 1024];
    bool ok = true;
    for (uint64_t left = size; left > 0;) {
        // Reads no more than what is left of the listed size: 100000 bytes come as 65536 and then
        // 34464, even if the file has grown meanwhile.
        const ssize_t n = read(in, buffer, static_cast<size_t>(std::min<uint64_t>(sizeof buffer, left)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = fail(error, kErrorOpen, "cannot read " + path.string());
            break;
        }
        // The file has become shorter than listed; copying ends here without an error.
        if (n == 0) break;
        // A short count is a failure as well, as the bytes not taken would be missing from the
        // entry.
        if (archive_write_data(a, buffer, static_cast<size_t>(n)) != n) {
            ok = fail(error, kErrorWrite, "cannot write the archive: " + whyNot(a));
            break;
        }
        left -= static_cast<uint64_t>(n);
    }
    close(in);
    return ok;
}

}  // namespace

bool writeZipArchive(int fd, const std::string &source, const ZipWriterOptions &options, Error *error) {
    if (options.noCentralDirectory) return fail(error, kErrorOpen, "archives without a central directory are not written");
    const bool store = options.compressionOptions == "Store";
    if (!store && options.compressionOptions != "TryRecompress")
        return fail(error, kErrorOpen, "unknown compression options " + options.compressionOptions);
    bool listed = false;
    const fs::path root = fs::path(source).lexically_normal();
    // "/a/logs/" ends in an empty file name, and its parent path is "/a/logs". Without this step
    // the parent used below would be the folder itself, and its name would be missing from the
    // entries.
    const fs::path base = root.has_filename() ? root : root.parent_path();
    const std::vector<fs::path> items = itemsOf(base, error, &listed);
    if (!listed) return false;

    std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
    // The steps run in order and stop at the first failure. A last block size of 1 turns off
    // padding, so the output ends with the archive's own last record. libarchive does not close a
    // descriptor opened this way; it stays with the caller.
    if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_option(a.get(), "zip", "compression", store ? "store" : "deflate") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK || archive_write_open_fd(a.get(), fd) != ARCHIVE_OK)
        return fail(error, kErrorWrite, a ? "cannot start the archive: " + whyNot(a.get()) : std::string("no archive writer"));
    // Names are taken relative to the parent, so "/a/logs/x" is stored as "logs/x".
    const fs::path parent = base.parent_path();
    for (const fs::path &item : items) {
        struct stat st {};
        // The size read here goes into the header and also limits the copying below, so the two
        // agree.
        if (lstat(item.c_str(), &st) != 0) return fail(error, kErrorOpen, "cannot read " + item.string());
        const bool dir = S_ISDIR(st.st_mode), file = S_ISREG(st.st_mode), link = S_ISLNK(st.st_mode);
        // Sockets, pipes and devices are left out; opening a pipe for reading could block.
        if (!dir && !file && !link) continue;
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        std::string name = item.lexically_relative(parent).generic_string();
        if (dir) name += '/';
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_copy_stat(entry.get(), &st);
        // Must come after the stat data is copied, which would otherwise put the real owner back.
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        if (link) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(item, ec);
            if (ec) return fail(error, kErrorOpen, "cannot read " + item.string());
            archive_entry_set_symlink(entry.get(), target.c_str());
            // lstat gives a link the length of its target as size, but no data is written for it.
            archive_entry_set_size(entry.get(), 0);
        }
        // Warnings are let through: libarchive's codes fall with severity, so only those below
        // ARCHIVE_WARN are failures.
        if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN)
            return fail(error, kErrorWrite, "cannot write the archive: " + whyNot(a.get()));
        if (file && st.st_size > 0 && !writeData(a.get(), item, static_cast<uint64_t>(st.st_size), error)) return false;
    }
    // Closing writes the central directory, so the archive is complete only once this has
    // succeeded.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return fail(error, kErrorWrite, "cannot finish the archive: " + whyNot(a.get()));
    return true;
}

}  // namespace platform::archivecopier
